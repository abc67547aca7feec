// The Receiver's file system on Linux. Every folder is an open descriptor and
// every change is made relative to one with a single name, without following
// a link in that name: openat with O_NOFOLLOW, mkdirat, unlinkat, renameat,
// symlinkat, fchownat and utimensat with AT_SYMLINK_NOFOLLOW, fchmod on
// descriptors. Deeper folders are opened with openat2 confined below the
// folder (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), a few thousand bytes of
// path per call, where the kernel has it, otherwise element by element with
// O_NOFOLLOW.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/lang.hpp"
#include "sync/target.hpp"
#include "sys/errors.hpp"
#include "sys/fd.hpp"
#include "sys/time_grain.hpp"

namespace kv {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
constexpr std::size_t kDirentBuffer = 64 * 1024;

constexpr LocalText kMountPoint{"dort ist ein anderes Dateisystem eingehängt – es wird nicht gelöscht",
                                "another file system is mounted there – it is not deleted"};

Error lastError(const char* op, const std::string& name) { return sysError(errno, op, name); }

// A last line of defence: the Receiver only ever passes checked local names.
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Status checkName(const std::string& name) {
  if (!plainName(name)) return fail(sysError(EINVAL, "open", name));
  return {};
}

struct timespec mtimeSpec(std::int64_t mtime) {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(mtime / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(mtime % 1'000'000'000);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1'000'000'000;
    ts.tv_sec -= 1;
  }
  return ts;
}

Status retryChown(int fd, const char* name, std::uint32_t uid, std::uint32_t gid, int flags, const std::string& what) {
  int rc;
  do rc = name ? ::fchownat(fd, name, uid, gid, flags) : ::fchown(fd, uid, gid);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(lastError("chown", what));
  return {};
}

// The names of an open folder, read from its start.
Status listNames(int fd, NameList& names) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(lastError("getdents64", ""));
  // One buffer per thread; a recursive removal lists folder after folder.
  thread_local std::vector<char> buffer(kDirentBuffer);
  while (true) {
    ssize_t got = ::getdents64(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(lastError("getdents64", ""));
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      auto* d = reinterpret_cast<struct dirent64*>(buffer.data() + at);
      at += d->d_reclen;
      std::string_view name(d->d_name);
      if (name != "." && name != "..") names.add(name);
    }
  }
  names.sort();
  return {};
}

// What removeTree needs of an entry, without following a link.
struct EntryKind {
  bool folder = false;
  dev_t device = 0;
  ino_t inode = 0;
  bool mountRoot = false;  // the root of a mount, also of a bind mount on the same device
};

Result<EntryKind> entryKind(int dirfd, const char* name) {
  struct statx sx {};
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO, &sx) != 0)
    return fail(lastError("stat", name));
  EntryKind kind;
  kind.folder = S_ISDIR(sx.stx_mode);
  kind.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  kind.inode = static_cast<ino_t>(sx.stx_ino);
  kind.mountRoot = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  return kind;
}

// Removes a folder tree depth first with one descriptor open at a time,
// however deep it is. A folder is left through its own "..", which must be
// the very folder it was entered from (device and inode): the way back
// costs one step per level and is never walked again from the top, so the
// removal of a chain n folders deep costs in proportion to n. Entries the
// rules keep stay, and so do the folders that hold them and every folder
// whose removal failed.
class TreeRemoval {
 public:
  TreeRemoval(int topParent, dev_t device, const RemovalRules& rules)
      : topParent_(topParent), device_(device), rules_(rules), rel_(rules.rel) {}

  Status remove(const std::string& name, ino_t inode, RemovalCount& count) {
    if (enter(topParent_, name, inode)) {
      while (!levels_.empty()) {
        Level& level = levels_.back();
        if (level.next < level.names.size()) {
          visit(std::string(level.names[level.next++]));
        } else {
          leave();
        }
      }
    }
    count.removed += removed_;
    count.kept += kept_;
    if (first_) return fail(*first_);
    return {};
  }

 private:
  struct Level {
    std::string name;
    ino_t inode = 0;
    UniqueFd fd;  // open for the deepest level only
    NameList names;
    std::size_t next = 0;
    std::size_t relEnd = 0;       // rel_ of this folder is its first relEnd bytes
    std::int64_t removed = 0;     // entries of this folder that went, with their content
    bool stays = false;           // something inside stays, so the folder does too
  };

  void remember(Error err) {
    if (!levels_.empty()) levels_.back().stays = true;
    if (!first_) first_ = std::move(err);
  }

  bool enter(int parent, const std::string& name, ino_t inode) {
    UniqueFd fd(::openat(parent, name.c_str(), kFolderFlags));
    if (!fd.valid()) {
      remember(lastError("open", name));
      return false;
    }
    struct stat self {};
    if (::fstat(fd.get(), &self) != 0) {
      remember(lastError("stat", name));
      return false;
    }
    // Not the folder that was examined: swapped, or another file system mounted since.
    if (self.st_dev != device_) {
      remember(mountPointError());
      return false;
    }
    if (self.st_ino != inode) {
      remember(sysError(ENOENT, "open", name));
      return false;
    }
    Level level;
    level.name = name;
    level.inode = inode;
    level.relEnd = rel_.size();
    if (auto listed = listNames(fd.get(), level.names); !listed) {
      remember(listed.error());
      return false;
    }
    level.fd = std::move(fd);
    // The folder above is reached again through ".." on the way back.
    if (!levels_.empty()) levels_.back().fd.reset();
    levels_.push_back(std::move(level));
    return true;
  }

  void visit(const std::string& child) {
    const std::size_t mark = rel_.size();
    if (!rel_.empty()) rel_ += '/';
    rel_ += child;
    if (rules_.keep && rules_.keep(child, rel_)) {
      ++kept_;
      levels_.back().stays = true;
      rel_.resize(mark);
      return;
    }
    const int fd = levels_.back().fd.get();
    auto kind = entryKind(fd, child.c_str());
    if (kind && kind->folder) {
      if (kind->device != device_ || kind->mountRoot) {
        remember(mountPointError());
      } else if (enter(fd, child, kind->inode)) {
        return;  // rel_ now ends with the folder entered
      }
    } else if (!kind) {
      remember(kind.error());
    } else if (!rules_.dryRun && ::unlinkat(fd, child.c_str(), 0) != 0) {
      remember(lastError("remove", child));
    } else {
      ++levels_.back().removed;
    }
    rel_.resize(mark);
  }

  // Every entry of the deepest folder was dealt with: it goes unless
  // something inside stayed, which then keeps its parents too.
  void leave() {
    Level done = std::move(levels_.back());
    levels_.pop_back();
    rel_.resize(levels_.empty() ? rules_.rel.size() : levels_.back().relEnd);
    int parent = topParent_;
    if (!levels_.empty()) {
      if (auto up = parentOf(done); !up) {
        // The folder was moved away meanwhile: what is left above stays.
        remember(up.error());
        abandon();
        removed_ += done.removed;
        return;
      }
      parent = levels_.back().fd.get();
    }
    done.fd.reset();
    if (!done.stays && !rules_.dryRun && ::unlinkat(parent, done.name.c_str(), AT_REMOVEDIR) != 0) {
      remember(lastError("remove", done.name));
      done.stays = true;
    }
    if (done.stays) {
      if (!levels_.empty()) levels_.back().stays = true;
      removed_ += done.removed;
    } else if (levels_.empty()) {
      removed_ += 1;
    } else {
      ++levels_.back().removed;
    }
  }

  // Opens the folder above `done` through its "..": it must be the one
  // entered before it, now the deepest of levels_.
  Status parentOf(const Level& done) {
    Level& above = levels_.back();
    UniqueFd fd(::openat(done.fd.get(), "..", kFolderFlags));
    if (!fd.valid()) return fail(lastError("open", above.name));
    struct stat self {};
    if (::fstat(fd.get(), &self) != 0) return fail(lastError("stat", above.name));
    if (self.st_dev != device_ || self.st_ino != above.inode) return fail(sysError(ENOENT, "open", above.name));
    above.fd = std::move(fd);
    return {};
  }

  // Gives up the folders still open: each of them stays, and what went
  // inside them is counted.
  void abandon() {
    for (const Level& level : levels_) removed_ += level.removed;
    levels_.clear();
  }

  int topParent_;
  dev_t device_;
  const RemovalRules& rules_;
  std::string rel_;  // the path of the entry being dealt with, as the rules see it
  std::vector<Level> levels_;
  std::int64_t removed_ = 0;
  std::int64_t kept_ = 0;
  std::optional<Error> first_;
};

// Removes the entry `name` of the folder `parentfd`, whose device is `parentDevice`.
Status removeTree(int parentfd, const std::string& name, dev_t parentDevice, const RemovalRules& rules,
                  RemovalCount& count) {
  auto kind = entryKind(parentfd, name.c_str());
  if (!kind) {
    if (kind.error().sysErrno() == ENOENT) return {};
    return fail(kind.error());
  }
  if (!kind->folder) {
    if (!rules.dryRun && ::unlinkat(parentfd, name.c_str(), 0) != 0) return fail(lastError("remove", name));
    ++count.removed;
    return {};
  }
  if (kind->device != parentDevice || kind->mountRoot) return fail(mountPointError());
  return TreeRemoval(parentfd, kind->device, rules).remove(name, kind->inode, count);
}

// Whether openat2 is worth trying; cleared the first time the kernel lacks it.
std::atomic<bool> haveOpenat2{true};

class PosixFile final : public TargetFile {
 public:
  PosixFile(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  Result<std::size_t> read(std::span<char> buf) override {
    while (true) {
      ssize_t got = ::read(fd_.get(), buf.data(), buf.size());
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return fail(lastError("read", name_));
    }
  }

  Status write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t put = ::write(fd_.get(), data.data(), data.size());
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return fail(lastError("write", name_));
      data.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
  }

  Status truncate(std::int64_t length) override {
    if (::ftruncate(fd_.get(), length) != 0) return fail(lastError("truncate", name_));
    if (::lseek(fd_.get(), length, SEEK_SET) < 0) return fail(lastError("seek", name_));
    return {};
  }

  Status setOwner(std::uint32_t uid, std::uint32_t gid) override {
    return retryChown(fd_.get(), nullptr, uid, gid, 0, name_);
  }

  Status setMode(std::uint32_t mode) override {
    if (::fchmod(fd_.get(), static_cast<mode_t>(mode & 07777)) != 0) return fail(lastError("chmod", name_));
    return {};
  }

  Status setMtime(std::int64_t mtime) override {
    struct timespec times[2] = {{0, UTIME_OMIT}, mtimeSpec(mtime)};
    if (::futimens(fd_.get(), times) != 0) return fail(lastError("utimes", name_));
    return {};
  }

  Status close() override {
    int fd = fd_.release();
    // Linux releases the descriptor even when close reports EINTR.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(lastError("close", name_));
    return {};
  }

 private:
  UniqueFd fd_;
  std::string name_;
};

class PosixFolder final : public TargetFolder {
 public:
  explicit PosixFolder(UniqueFd fd) : fd_(std::move(fd)) {}

  Result<FileInfo> examine(const std::string& name) override {
    KV_TRY(checkName(name));
    struct stat st {};
    if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(lastError("stat", name));
    return fileInfoFromStat(st);
  }

  Result<std::unique_ptr<TargetFolder>> openFolder(std::string_view rel) override {
    std::vector<std::string> elements;
    for (std::size_t at = 0; at <= rel.size();) {
      std::size_t end = std::min(rel.find('/', at), rel.size());
      std::string element(rel.substr(at, end - at));
      KV_TRY(checkName(element));
      elements.push_back(std::move(element));
      at = end + 1;
    }
    std::string relText(rel);
    if (haveOpenat2.load(std::memory_order_relaxed)) {
      auto opened = openInPieces(relText);
      if (opened) return std::unique_ptr<TargetFolder>(new PosixFolder(std::move(*opened)));
      int err = opened.error().sysErrno();
      if (err == ENOSYS) haveOpenat2.store(false, std::memory_order_relaxed);
      // EAGAIN: a rename raced the lookup. The element-by-element walk
      // below gives the answer then; any other failure is the answer.
      if (err != ENOSYS && err != EAGAIN) return fail(opened.error());
    }
    UniqueFd current;
    int at = fd_.get();
    for (const auto& element : elements) {
      UniqueFd next(::openat(at, element.c_str(), kFolderFlags));
      if (!next.valid()) return fail(lastError("open", relText));
      current = std::move(next);
      at = current.get();
    }
    return std::unique_ptr<TargetFolder>(new PosixFolder(std::move(current)));
  }

  Status readNames(NameList& names) override { return listNames(fd_.get(), names); }

  Status makeFolder(const std::string& name, std::uint32_t mode) override {
    KV_TRY(checkName(name));
    if (::mkdirat(fd_.get(), name.c_str(), static_cast<mode_t>(mode & 07777)) != 0)
      return fail(lastError("mkdir", name));
    return {};
  }

  Status removeEntry(const std::string& name) override {
    KV_TRY(checkName(name));
    if (::unlinkat(fd_.get(), name.c_str(), 0) == 0) return {};
    if (errno != EISDIR) return fail(lastError("remove", name));
    if (::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR) != 0) return fail(lastError("remove", name));
    return {};
  }

  Status removeTree(const std::string& name, const RemovalRules& rules, RemovalCount& count) override {
    KV_TRY(checkName(name));
    struct stat self {};
    if (::fstat(fd_.get(), &self) != 0) return fail(lastError("stat", name));
    return kv::removeTree(fd_.get(), name, self.st_dev, rules, count);
  }

  Result<std::unique_ptr<TargetFile>> createFile(const std::string& name) override {
    KV_TRY(checkName(name));
    // O_EXCL never opens what is already there, a link included; an old
    // entry of that name is removed (the link itself) and creation tried once more.
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    UniqueFd fd(::openat(fd_.get(), name.c_str(), flags, 0600));
    if (!fd.valid() && errno == EEXIST) {
      if (::unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) return fail(lastError("remove", name));
      fd.reset(::openat(fd_.get(), name.c_str(), flags, 0600));
    }
    if (!fd.valid()) return fail(lastError("open", name));
    return std::unique_ptr<TargetFile>(new PosixFile(std::move(fd), name));
  }

  Result<std::unique_ptr<TargetFile>> openFile(const std::string& name, FileAccess access) override {
    KV_TRY(checkName(name));
    int flags = (access == FileAccess::Read ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    UniqueFd fd(::openat(fd_.get(), name.c_str(), flags));
    if (!fd.valid()) return fail(lastError("open", name));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(lastError("stat", name));
    if (!S_ISREG(st.st_mode)) return fail(sysError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "open", name));
    // A second name elsewhere would let a write here change a file outside.
    if (access == FileAccess::ReadWrite && st.st_nlink > 1) return fail(sysError(EMLINK, "open", name));
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return std::unique_ptr<TargetFile>(new PosixFile(std::move(fd), name));
  }

  Status rename(const std::string& from, const std::string& to) override {
    KV_TRY(checkName(from));
    KV_TRY(checkName(to));
    if (::renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str()) != 0)
      return fail(sysError(errno, "rename", from, to));
    return {};
  }

  Status makeWritable(const std::string& name) override { return checkName(name); }

  Status makeLink(const std::string& name, const std::string& target) override {
    KV_TRY(checkName(name));
    if (::symlinkat(target.c_str(), fd_.get(), name.c_str()) != 0)
      return fail(sysError(errno, "symlink", target, name));
    return {};
  }

  Result<std::string> readLink(const std::string& name) override {
    KV_TRY(checkName(name));
    std::string target(256, '\0');
    while (true) {
      ssize_t got = ::readlinkat(fd_.get(), name.c_str(), target.data(), target.size());
      if (got < 0) return fail(lastError("readlink", name));
      if (static_cast<std::size_t>(got) < target.size()) {
        target.resize(static_cast<std::size_t>(got));
        return target;
      }
      target.resize(target.size() * 2);
    }
  }

  Status setOwnerOf(const std::string& name, std::uint32_t uid, std::uint32_t gid) override {
    KV_TRY(checkName(name));
    return retryChown(fd_.get(), name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW, name);
  }

  Status setModeOf(const std::string& name, std::uint32_t mode) override {
    KV_TRY(checkName(name));
    // With AT_SYMLINK_NOFOLLOW the C library changes the mode through an
    // O_PATH|O_NOFOLLOW descriptor and refuses a link, so a link put in the
    // file's place is never followed.
    if (::fchmodat(fd_.get(), name.c_str(), static_cast<mode_t>(mode & 07777), AT_SYMLINK_NOFOLLOW) != 0)
      return fail(lastError("chmod", name));
    return {};
  }

  Status setMtimeOf(const std::string& name, std::int64_t mtime) override {
    KV_TRY(checkName(name));
    struct timespec times[2] = {{0, UTIME_OMIT}, mtimeSpec(mtime)};
    if (::utimensat(fd_.get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return fail(lastError("utimes", name));
    return {};
  }

  Status setOwner(std::uint32_t uid, std::uint32_t gid) override {
    return retryChown(fd_.get(), nullptr, uid, gid, 0, ".");
  }

  Status setMode(std::uint32_t mode) override {
    if (::fchmod(fd_.get(), static_cast<mode_t>(mode & 07777)) != 0) return fail(lastError("chmod", "."));
    return {};
  }

  Status setMtime(std::int64_t mtime) override {
    struct timespec times[2] = {{0, UTIME_OMIT}, mtimeSpec(mtime)};
    if (::futimens(fd_.get(), times) != 0) return fail(lastError("utimes", "."));
    return {};
  }

  Result<FolderId> identity() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return fail(lastError("stat", "."));
    return FolderId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }

  std::int64_t timeGrain() override { return timeGrainOfDescriptor(fd_.get()); }

  Result<std::unique_ptr<TargetFolder>> openParent() override {
    UniqueFd fd(::openat(fd_.get(), "..", kFolderFlags));
    if (!fd.valid()) return fail(lastError("open", ".."));
    return std::unique_ptr<TargetFolder>(new PosixFolder(std::move(fd)));
  }

  Result<std::string> realPath() override {
    std::string link = "/proc/self/fd/" + std::to_string(fd_.get());
    std::string target(4096, '\0');
    ssize_t got = ::readlink(link.c_str(), target.data(), target.size());
    if (got < 0 || static_cast<std::size_t>(got) >= target.size()) return fail(lastError("readlink", link));
    target.resize(static_cast<std::size_t>(got));
    // A folder removed while open reads as "/path (deleted)"; it is nowhere.
    if (!target.starts_with('/')) return fail(sysError(ENOENT, "readlink", link));
    return target;
  }

 private:
  // Opens `rel` below this folder in as few openat2 calls as the length of
  // one path allows, each confined below the folder before it and following
  // no link, so that a folder thousands deep costs a handful of calls.
  Result<UniqueFd> openInPieces(const std::string& rel) {
    constexpr std::size_t kPiece = 3072;  // well below PATH_MAX
    UniqueFd current;
    int at = fd_.get();
    for (std::size_t start = 0; start < rel.size();) {
      std::size_t end = rel.size();
      if (end - start > kPiece) {
        end = rel.rfind('/', start + kPiece);
        if (end == std::string::npos || end <= start) end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
      }
      std::string piece = rel.substr(start, end - start);
      struct open_how how {};
      how.flags = kFolderFlags;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      long fd = ::syscall(SYS_openat2, at, piece.c_str(), &how, sizeof how);
      if (fd < 0) return fail(lastError("open", rel));
      current = UniqueFd(static_cast<int>(fd));
      at = current.get();
      start = end + 1;
    }
    return current;
  }

  UniqueFd fd_;
};

class PosixTargetSystem final : public TargetSystem {
 public:
  PathSystem system() const override { return PathSystem::Posix; }

  bool notFound(const Error& err) const override {
    int code = err.sysErrno();
    return code == ENOENT || code == ENOTDIR;
  }

  Result<FileInfo> examineRoot(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(lastError("stat", path));
    return fileInfoFromStat(st);
  }

  Status makeRoot(const std::string& path) override {
    std::string clean = cleanPath(path, PathSystem::Posix);
    for (std::size_t at = 1; at <= clean.size(); ++at) {
      if (at != clean.size() && clean[at] != '/') continue;
      std::string prefix = clean.substr(0, at);
      if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return fail(lastError("mkdir", prefix));
    }
    struct stat st {};
    if (::stat(clean.c_str(), &st) != 0) return fail(lastError("mkdir", clean));
    if (!S_ISDIR(st.st_mode)) return fail(sysError(ENOTDIR, "mkdir", clean));
    return {};
  }

  Result<std::unique_ptr<TargetFolder>> openRoot(const std::string& path) override {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return fail(lastError("open", path));
    return std::unique_ptr<TargetFolder>(new PosixFolder(std::move(fd)));
  }

  Result<std::unique_ptr<TargetFolder>> adoptRoot(Held folder) override {
    if (folder.kind() != HeldKind::Folder) return fail(sysError(ENOTDIR, "open", folder.path()));
    return std::unique_ptr<TargetFolder>(new PosixFolder(UniqueFd(folder.release())));
  }
};

}  // namespace

Result<std::unique_ptr<TargetFolder>> TargetSystem::adoptRoot(Held folder) {
  return fail(sysError(ENOSYS, "open", folder.path()));
}

TargetSystem& localTargetSystem() {
  static PosixTargetSystem system;
  return system;
}

Error mountPointError() { return Error::localized(kMountPoint); }

}  // namespace kv
