// Linux folders for the listing: one descriptor for the folder, its entries
// read from it and examined relative to it, and its real place read from
// the descriptor, never from the path again.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/listing.hpp"
#include "sys/fd.hpp"

namespace kv {

namespace {

class UnixFolder final : public ListedFolder {
 public:
  UnixFolder(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Result<std::string> realPath() override {
    std::string link = "/proc/self/fd/" + std::to_string(fd_.get());
    std::string buf(4096, '\0');
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return fail(Error::system(errno, "readlink", path_));
    if (static_cast<std::size_t>(n) == buf.size()) return fail(Error::system(ENAMETOOLONG, "readlink", path_));
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

  Status forEach(const std::function<void(std::string_view, bool)>& visit) override {
    // The stream gets its own descriptor, so fd_ stays valid for fstatat.
    int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fail(Error::system(errno, "open", path_));
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
      int err = errno;
      ::close(copy);
      return fail(Error::system(err, "open", path_));
    }
    ::rewinddir(dir);
    while (true) {
      errno = 0;
      struct dirent* ent = ::readdir(dir);
      if (!ent) break;
      const char* name = ent->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      visit(name, isFolder(name, ent->d_type));
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0) return fail(Error::system(err, "readdir", path_));
    return {};
  }

 private:
  bool isFolder(const char* name, unsigned char type) const {
    if (type == DT_DIR) return true;
    if (type != DT_LNK && type != DT_UNKNOWN) return false;
    // A link counts by its target; a broken one, or one we cannot follow, as a file.
    struct stat st {};
    return ::fstatat(fd_.get(), name, &st, 0) == 0 && S_ISDIR(st.st_mode);
  }

  UniqueFd fd_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<ListedFolder>> ListedFolder::open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return fail(Error::system(errno, "open", path));
  return std::unique_ptr<ListedFolder>(new UnixFolder(std::move(fd), path));
}

}  // namespace kv
