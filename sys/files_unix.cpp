#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "sys/fd.hpp"
#include "sys/files.hpp"

namespace kv {

namespace {

class UnixAppendFile final : public AppendFile {
 public:
  UnixAppendFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Status write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error::system(errno, "write", path_));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  UniqueFd fd_;
  std::string path_;
};

}  // namespace

std::string tempFolder() {
  const char* dir = std::getenv("TMPDIR");
  std::string out = dir && *dir ? dir : "/tmp";
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

std::string programFile() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) == buf.size()) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

Status makeFolders(const std::string& path) {
  if (path.empty()) return fail(Error::system(ENOENT, "mkdir", path));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::system(ENOTDIR, "mkdir", path));
  }
  std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) KV_TRY(makeFolders(path.substr(0, slash)));
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return fail(Error::system(errno, "mkdir", path));
  return {};
}

Result<std::unique_ptr<AppendFile>> AppendFile::open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644));
  if (!fd.valid()) return fail(Error::system(errno, "open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::system(errno, "stat", path));
  if (!S_ISREG(st.st_mode)) return fail(Error::system(EINVAL, "open", path));
  if (st.st_uid != ::geteuid()) return fail(Error::system(EPERM, "open", path));
  ::fcntl(fd.get(), F_SETFL, O_WRONLY | O_APPEND);
  return std::unique_ptr<AppendFile>(new UnixAppendFile(std::move(fd), path));
}

Result<std::string> readWholeFd(int fd, const std::string& path) {
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::system(errno, "read", path));
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace kv
