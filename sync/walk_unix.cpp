// The walker's file system on Linux: every folder is an open descriptor,
// entries are examined and subfolders opened relative to it, never following
// a link in the last element, so neither path length nor a rename during the
// walk can send it somewhere else. Files are opened later below the walked
// root in one openat2 call that follows no link (element by element with
// O_NOFOLLOW where the kernel lacks it).
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "sync/walk.hpp"
#include "sys/errors.hpp"
#include "sys/fd.hpp"

namespace kv {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;
// getdents64 fills this much per call; big enough that one call usually
// reads a whole ordinary folder.
constexpr std::size_t kDirentBuffer = 64 * 1024;
constexpr std::size_t kFirstLinkBuffer = 256;
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::atomic<bool> haveOpenat2{true};

// What an open on the way to a listed file says when the way has changed:
// a link (ELOOP), a file where a folder was (ENOTDIR), a step out (EXDEV).
Error openError(int err, std::string_view what) {
  if (err == ELOOP || err == ENOTDIR || err == EXDEV) return changedSinceListing();
  return sysError(err, "open", std::string(what));
}

FileVersion versionOf(const struct stat& st) {
  return FileVersion{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

class PosixSourceFile final : public SourceFile {
 public:
  PosixSourceFile(UniqueFd fd, const struct stat& opened) : fd_(std::move(fd)), opened_(versionOf(opened)) {}

  Result<std::size_t> read(std::span<char> buf) override {
    while (true) {
      ssize_t got = ::read(fd_.get(), buf.data(), buf.size());
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return fail(sysError(errno, "read"));
    }
  }

  Status rewind() override {
    opened_.reset();
    if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return fail(sysError(errno, "seek"));
    return {};
  }

  Result<FileVersion> version() override {
    // The open's own examination saves a call per file: a file is opened
    // just before it is read.
    if (opened_) {
      FileVersion first = *opened_;
      opened_.reset();
      return first;
    }
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return fail(sysError(errno, "stat"));
    return versionOf(st);
  }

 private:
  UniqueFd fd_;
  std::optional<FileVersion> opened_;  // until the first version() or rewind()
};

// A descriptor opened without following a link becomes a source file only
// when it is a regular file; a FIFO put in its place did not block (O_NONBLOCK).
Result<std::unique_ptr<SourceFile>> regularFile(UniqueFd fd, std::string_view what) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sysError(errno, "stat", std::string(what)));
  if (!S_ISREG(st.st_mode)) return fail(changedSinceListing());
  return std::unique_ptr<SourceFile>(new PosixSourceFile(std::move(fd), st));
}

class PosixFolder final : public WalkFolder {
 public:
  explicit PosixFolder(UniqueFd fd) : fd_(std::move(fd)) {}

  Status readNames(NameList& names) override {
    // One buffer per thread: a walk reads folder after folder.
    thread_local std::unique_ptr<char[]> buffer(new char[kDirentBuffer]);
    while (true) {
      ssize_t got = ::getdents64(fd_.get(), buffer.get(), kDirentBuffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(sysError(errno, "getdents64"));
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
      return fail(sysError(errno, "stat", name));
    return fileInfoFromStat(st);
  }

  Status readLink(const char* name, std::string& target) override {
    std::size_t size = kFirstLinkBuffer;
    while (true) {
      target.resize(size);
      ssize_t got = ::readlinkat(fd_.get(), name, target.data(), size);
      if (got < 0) return fail(sysError(errno, "readlink", name));
      if (static_cast<std::size_t>(got) < size) {
        target.resize(static_cast<std::size_t>(got));
        return {};
      }
      size *= 2;  // possibly cut: try again with more room
    }
  }

  Result<std::unique_ptr<WalkFolder>> openChild(const char* name) override {
    int fd = ::openat(fd_.get(), name, kFolderFlags | O_NOFOLLOW);
    if (fd < 0) return fail(sysError(errno, "open", name));
    return std::make_unique<PosixFolder>(UniqueFd(fd));
  }

  Result<std::unique_ptr<SourceFile>> openFile(const char* name) override {
    UniqueFd fd(::openat(fd_.get(), name, kFileFlags));
    if (!fd.valid()) return fail(openError(errno, name));
    return regularFile(std::move(fd), name);
  }

  Result<std::unique_ptr<SourceFile>> openFileBelow(std::string_view rel) override {
    std::string text(rel);
    if (haveOpenat2.load(std::memory_order_relaxed)) {
      struct open_how how {};
      how.flags = kFileFlags;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      long got = ::syscall(SYS_openat2, fd_.get(), text.c_str(), &how, sizeof how);
      if (got >= 0) return regularFile(UniqueFd(static_cast<int>(got)), text);
      if (errno == ENOSYS) haveOpenat2.store(false, std::memory_order_relaxed);
      // EAGAIN: a rename raced the lookup; ENAMETOOLONG: deeper than one
      // path may be long. The walk name by name answers then.
      if (errno != ENOSYS && errno != EAGAIN && errno != ENAMETOOLONG) return fail(openError(errno, text));
    }
    UniqueFd current;
    int at = fd_.get();
    std::size_t start = 0;
    for (std::size_t slash = text.find('/'); slash != std::string::npos; slash = text.find('/', start)) {
      std::string element = text.substr(start, slash - start);
      UniqueFd next(::openat(at, element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.valid()) return fail(openError(errno, text));
      current = std::move(next);
      at = current.get();
      start = slash + 1;
    }
    UniqueFd fd(::openat(at, text.c_str() + start, kFileFlags));
    if (!fd.valid()) return fail(openError(errno, text));
    return regularFile(std::move(fd), text);
  }

 private:
  UniqueFd fd_;
};

class PosixWalkSystem final : public WalkSystem {
 public:
  PathSystem system() const override { return PathSystem::Posix; }

  Result<FileInfo> examinePath(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(sysError(errno, "stat", path));
    return fileInfoFromStat(st);
  }

  Result<std::unique_ptr<WalkFolder>> openRoot(const std::string& path) override {
    // The root may itself be a link to the folder the operator means.
    int fd = ::open(path.c_str(), kFolderFlags);
    if (fd < 0) return fail(sysError(errno, "open", path));
    return std::make_unique<PosixFolder>(UniqueFd(fd));
  }
};

}  // namespace

WalkSystem& localWalkSystem() {
  static PosixWalkSystem system;
  return system;
}

Result<FileInfo> examineHeld(const Held& held) {
  struct stat st {};
  if (::fstat(held.fd(), &st) != 0) return fail(sysError(errno, "stat", held.path()));
  return fileInfoFromStat(st);
}

Result<std::unique_ptr<WalkFolder>> adoptSourceFolder(Held folder) {
  if (folder.kind() != HeldKind::Folder) return fail(sysError(ENOTDIR, "open", folder.path()));
  return std::unique_ptr<WalkFolder>(new PosixFolder(UniqueFd(folder.release())));
}

Result<std::unique_ptr<SourceFile>> adoptSourceFile(Held file) {
  std::string path = file.path();
  if (file.kind() != HeldKind::File) return fail(sysError(EINVAL, "open", path));
  return regularFile(UniqueFd(file.release()), path);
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

}  // namespace kv
