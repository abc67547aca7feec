// Linux secret files: an O_TMPFILE file (no name, gone with our last
// descriptor, a crash included) that a child opens as /proc/self/fd/N from
// a descriptor it inherits at N. Where the file system or kernel lacks
// O_TMPFILE, or /proc is not mounted, a named file in a fresh 0700 folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sys/errors.hpp"
#include "sys/fd.hpp"
#include "sys/files.hpp"
#include "sys/secret_file.hpp"

namespace kv {

namespace {

Status writeAllTo(int fd, std::string_view content, const std::string& what) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError(errno, "write", what));
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Whether a child could open the file through /proc: checked on our own
// descriptor, which the child's copy mirrors.
bool reachableThroughProc(int fd) {
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  UniqueFd probe(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return probe.valid();
}

}  // namespace

Result<std::unique_ptr<SecretFile>> SecretFile::create(std::string_view prefix, std::string_view suffix,
                                                       std::string_view content) {
  std::unique_ptr<SecretFile> file(new SecretFile());
  std::string folder = tempFolder();

  UniqueFd unnamed(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (unnamed.valid() && ::fchmod(unnamed.get(), 0600) == 0 && reachableThroughProc(unnamed.get())) {
    KV_TRY(writeAllTo(unnamed.get(), content, folder));
    file->fd_ = unnamed.release();
    return file;
  }
  unnamed.reset();

  std::string privateFolder = folder + "/" + std::string(prefix) + "XXXXXX";
  if (!::mkdtemp(privateFolder.data())) return fail(sysError(errno, "mkdir", folder));
  file->folder_ = privateFolder;
  std::string path = privateFolder + "/" + std::string(prefix) + "XXXXXX" + std::string(suffix);
  UniqueFd named(::mkstemps(path.data(), static_cast<int>(suffix.size())));
  if (!named.valid()) return fail(sysError(errno, "create", path));
  file->path_ = path;
  if (::fchmod(named.get(), 0600) != 0) return fail(sysError(errno, "chmod", path));
  auto written = writeAllTo(named.get(), content, path);
  int closeResult = ::close(named.release());
  int closeErrno = errno;
  if (!written && closeResult != 0)
    return fail(Error::plain(written.error().text() + "; " + sysError(closeErrno, "close", path).text()));
  if (!written) return fail(written.error());
  if (closeResult != 0) return fail(sysError(closeErrno, "close", path));
  return file;
}

SecretFile::~SecretFile() { remove(); }

std::string SecretFile::passTo(ChildSpec& spec) const {
  if (fd_ < 0) return path_;
  int number = 3;
  for (const auto& passed : spec.passFds) number = std::max(number, passed.second + 1);
  spec.passFds.emplace_back(fd_, number);
  return "/proc/self/fd/" + std::to_string(number);
}

void SecretFile::remove() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  if (!folder_.empty()) ::rmdir(folder_.c_str());
  folder_.clear();
}

}  // namespace kv
