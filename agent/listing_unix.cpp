// Linux folders for the listing: the held folder's descriptor, its entries
// read from it and examined relative to it, never by the path again.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/listing.hpp"
#include "sys/errors.hpp"

namespace kv {

namespace {

class UnixFolder final : public ListedFolder {
 public:
  UnixFolder(Held folder, LinkIsFolder linkIsFolder)
      : folder_(std::move(folder)), linkIsFolder_(std::move(linkIsFolder)) {}

  Status forEach(const std::function<void(std::string_view, bool)>& visit) override {
    // The stream gets its own descriptor, so the held one stays open for fstatat.
    int copy = ::fcntl(folder_.fd(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fail(sysError(errno, "open", folder_.path()));
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
      int err = errno;
      ::close(copy);
      return fail(sysError(err, "open", folder_.path()));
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
    if (err != 0) return fail(sysError(err, "readdir", folder_.path()));
    return {};
  }

 private:
  bool isFolder(const char* name, unsigned char type) const {
    if (type == DT_DIR) return true;
    if (type != DT_LNK && type != DT_UNKNOWN) return false;
    struct stat st {};
    if (type == DT_UNKNOWN) {
      if (::fstatat(folder_.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
      if (!S_ISLNK(st.st_mode)) return S_ISDIR(st.st_mode);
    }
    if (linkIsFolder_) return linkIsFolder_(name);
    // A link counts by its target; a broken one, or one we cannot follow, as a file.
    return ::fstatat(folder_.fd(), name, &st, 0) == 0 && S_ISDIR(st.st_mode);
  }

  Held folder_;
  LinkIsFolder linkIsFolder_;
};

}  // namespace

std::unique_ptr<ListedFolder> ListedFolder::of(Held folder, LinkIsFolder linkIsFolder) {
  return std::make_unique<UnixFolder>(std::move(folder), std::move(linkIsFolder));
}

}  // namespace kv
