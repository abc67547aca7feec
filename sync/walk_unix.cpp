// The walker's file system on Linux: every folder is an open descriptor,
// entries are examined and subfolders opened relative to it, never following
// a link in the last element, so neither path length nor a rename during the
// walk can send it somewhere else.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sync/walk.hpp"
#include "sys/fd.hpp"

namespace kv {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;
// getdents64 fills this much per call; big enough that one call usually
// reads a whole ordinary folder.
constexpr std::size_t kDirentBuffer = 64 * 1024;
constexpr std::size_t kFirstLinkBuffer = 256;

class PosixFolder final : public WalkFolder {
 public:
  explicit PosixFolder(UniqueFd fd) : fd_(std::move(fd)) {}

  Status readNames(NameList& names) override {
    // One buffer per thread: a walk reads folder after folder.
    thread_local std::unique_ptr<char[]> buffer(new char[kDirentBuffer]);
    while (true) {
      ssize_t got = ::getdents64(fd_.get(), buffer.get(), kDirentBuffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(Error::system(errno, "getdents64"));
      if (got == 0) return {};
      for (ssize_t at = 0; at < got;) {
        auto* d = reinterpret_cast<struct dirent64*>(buffer.get() + at);
        at += d->d_reclen;
        std::string_view name(d->d_name);
        if (name == "." || name == "..") continue;
        names.add(name);
      }
    }
  }

  Result<FileInfo> examine(const char* name, FollowLinks follow) override {
    struct stat st {};
    if (::fstatat(fd_.get(), name, &st, follow == FollowLinks::Yes ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
      return fail(Error::system(errno, "stat", name));
    return fileInfoFromStat(st);
  }

  Status readLink(const char* name, std::string& target) override {
    std::size_t size = kFirstLinkBuffer;
    while (true) {
      target.resize(size);
      ssize_t got = ::readlinkat(fd_.get(), name, target.data(), size);
      if (got < 0) return fail(Error::system(errno, "readlink", name));
      if (static_cast<std::size_t>(got) < size) {
        target.resize(static_cast<std::size_t>(got));
        return {};
      }
      size *= 2;  // possibly cut: try again with more room
    }
  }

  Result<std::unique_ptr<WalkFolder>> openChild(const char* name) override {
    int fd = ::openat(fd_.get(), name, kFolderFlags | O_NOFOLLOW);
    if (fd < 0) return fail(Error::system(errno, "open", name));
    return std::make_unique<PosixFolder>(UniqueFd(fd));
  }

 private:
  UniqueFd fd_;
};

class PosixWalkSystem final : public WalkSystem {
 public:
  PathSystem system() const override { return PathSystem::Posix; }

  Result<FileInfo> examinePath(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(Error::system(errno, "stat", path));
    return fileInfoFromStat(st);
  }

  Result<std::unique_ptr<WalkFolder>> openRoot(const std::string& path) override {
    // The root may itself be a link to the folder the operator means.
    int fd = ::open(path.c_str(), kFolderFlags);
    if (fd < 0) return fail(Error::system(errno, "open", path));
    return std::make_unique<PosixFolder>(UniqueFd(fd));
  }
};

}  // namespace

WalkSystem& localWalkSystem() {
  static PosixWalkSystem system;
  return system;
}

FileInfo fileInfoFromStat(const struct stat& st) {
  FileInfo info;
  switch (st.st_mode & S_IFMT) {
    case S_IFREG: info.type = FileType::File; break;
    case S_IFDIR: info.type = FileType::Folder; break;
    case S_IFLNK: info.type = FileType::Link; break;
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK: info.type = FileType::Special; break;
    default: info.type = FileType::Irregular; break;
  }
  info.size = static_cast<std::int64_t>(st.st_size);
  info.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // Linux numbers the set-uid, set-gid and sticky bits as they travel.
  info.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  return info;
}

Result<FileInfo> examineDescriptor(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::system(errno, "fstat"));
  return fileInfoFromStat(st);
}

}  // namespace kv
