// Held files and folders on Linux: descriptors. A path beneath a held
// folder is opened in one openat2 call confined to it where the kernel has
// that; a link, a missing name or an older kernel is handled by a walk name
// by name with O_NOFOLLOW that follows links by hand and refuses every one
// that leads out.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <cerrno>
#include <string>
#include <utility>

#include "core/path.hpp"
#include "sys/errors.hpp"
#include "sys/fd.hpp"
#include "sys/held.hpp"

namespace kv {

struct HeldAccess {
  static Held make(UniqueFd fd, HeldKind kind, std::string path) {
    Held held;
    held.fd_ = fd.release();
    held.kind_ = kind;
    held.path_ = std::move(path);
    return held;
  }
};

namespace {

const LocalText kLeaves{"der Weg führt aus dem freigegebenen Ordner", "the way leads out of the shared folder"};

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinkHops = 40;
// Folders on the way kept open at most; those further up are opened again by
// name when ".." climbs back to them.
constexpr std::size_t kOpenLevels = 16;
// A name that keeps changing between looking at it and opening it.
constexpr int kMaxAttempts = 4;

std::atomic<bool> haveOpenat2{true};

HeldKind kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return HeldKind::Folder;
  if (S_ISREG(mode)) return HeldKind::File;
  return HeldKind::Other;
}

std::string joinText(const std::string& base, std::string_view name) {
  std::string out = base;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// A readable descriptor for what `pathFd` (O_PATH) refers to: the folder for
// listing, a regular file for reading. Others keep the O_PATH descriptor. A
// file is opened through the descriptor's own entry in /proc, which reaches
// exactly that file; without /proc through `reopen`, and taken only when it
// is still the same file.
Result<Held> readableFrom(UniqueFd pathFd, const struct stat& st, std::string path,
                          const std::function<int()>& reopen) {
  HeldKind kind = kindOf(st.st_mode);
  if (kind == HeldKind::Folder) {
    UniqueFd fd(::openat(pathFd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return fail(sysError(errno, "open", path));
    return HeldAccess::make(std::move(fd), kind, std::move(path));
  }
  if (kind == HeldKind::File) {
    std::string self = "/proc/self/fd/" + std::to_string(pathFd.get());
    UniqueFd fd(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid() && errno == ENOENT) fd.reset(reopen());
    if (!fd.valid()) return fail(sysError(errno, "open", path));
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return fail(sysError(errno, "stat", path));
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) return fail(sysError(EAGAIN, "open", path));
    return HeldAccess::make(std::move(fd), kind, std::move(path));
  }
  return HeldAccess::make(std::move(pathFd), kind, std::move(path));
}

// Appends the names of `rel` to `pending` so that the first is taken first
// from the back; empty names and "." are left out.
void pushElements(std::vector<std::string>& pending, std::string_view rel) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at <= rel.size();) {
    std::size_t end = std::min(rel.find('/', at), rel.size());
    std::string_view part = rel.substr(at, end - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    at = end + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.emplace_back(*it);
}

// The walk name by name. Levels are the folders entered below the root,
// each opened from the one before with O_NOFOLLOW, so each is a real folder
// inside the hold.
class BeneathWalk {
 public:
  BeneathWalk(const Held& root, std::span<const std::string> rootTexts, MissingFolders create)
      : root_(root), rootTexts_(rootTexts), create_(create) {}

  Result<HeldLookup> run(std::string_view rel) {
    pushElements(pending_, rel);
    int attempts = 0;
    while (!pending_.empty()) {
      std::string name = std::move(pending_.back());
      pending_.pop_back();
      if (name == "..") {
        if (levels_.empty()) return fail(Error::localized(kLeaves));
        levels_.pop_back();
        continue;
      }
      int at = KV_TRY(currentFd());
      struct stat st {};
      if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return fail(sysError(errno, "stat", pathOf(name)));
        if (create_ == MissingFolders::Leave) return missing(std::move(name));
        if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST)
          return fail(sysError(errno, "mkdir", pathOf(name)));
        KV_TRY(again(std::move(name), attempts));
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        KV_TRY(followLink(at, name));
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        UniqueFd fd(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) {
          // Something else took its place meanwhile: look again.
          if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) {
            KV_TRY(again(std::move(name), attempts));
            continue;
          }
          return fail(sysError(errno, "open", pathOf(name)));
        }
        attempts = 0;
        levels_.push_back(Level{std::move(name), std::move(fd)});
        limitOpen();
        continue;
      }
      // A file ends the way; a name after it cannot exist.
      if (!pending_.empty()) return fail(sysError(ENOTDIR, "open", pathOf(name)));
      UniqueFd fd(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.valid()) return fail(sysError(errno, "open", pathOf(name)));
      struct stat self {};
      if (::fstat(fd.get(), &self) != 0) return fail(sysError(errno, "stat", pathOf(name)));
      if (S_ISLNK(self.st_mode) || S_ISDIR(self.st_mode)) {
        KV_TRY(again(std::move(name), attempts));
        continue;
      }
      HeldLookup out;
      out.entry = KV_TRY(readableFrom(std::move(fd), self, pathOf(name), [&] {
        return ::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      }));
      return out;
    }
    HeldLookup out;
    out.entry = KV_TRY(currentFolder());
    return out;
  }

 private:
  struct Level {
    std::string name;
    UniqueFd fd;  // O_PATH; closed for levels far above the current one
  };

  Status again(std::string name, int& attempts) {
    if (++attempts > kMaxAttempts) return fail(sysError(EAGAIN, "open", pathOf(name)));
    pending_.push_back(std::move(name));
    return {};
  }

  // The path of a name in the current folder, for messages; the current
  // folder itself for an empty name.
  std::string pathOf(std::string_view name) const {
    std::string out = rootTexts_.empty() ? root_.path() : rootTexts_.front();
    for (const auto& level : levels_) out = joinText(out, level.name);
    return name.empty() ? out : joinText(out, name);
  }

  Result<int> currentFd() {
    if (levels_.empty()) return root_.fd();
    if (levels_.back().fd.valid()) return levels_.back().fd.get();
    std::size_t from = levels_.size() - 1;
    while (from > 0 && !levels_[from - 1].fd.valid()) --from;
    for (std::size_t i = from; i < levels_.size(); ++i) {
      int parent = i == 0 ? root_.fd() : levels_[i - 1].fd.get();
      UniqueFd fd(::openat(parent, levels_[i].name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.valid()) return fail(sysError(errno, "open", levels_[i].name));
      levels_[i].fd = std::move(fd);
      // The one above served as the parent only, unless it is among the last
      // kOpenLevels: however long the chain opened again, no more stay open.
      if (i > 0 && i - 1 + kOpenLevels < levels_.size()) levels_[i - 1].fd.reset();
    }
    return levels_.back().fd.get();
  }

  void limitOpen() {
    if (levels_.size() > kOpenLevels) levels_[levels_.size() - 1 - kOpenLevels].fd.reset();
  }

  Status followLink(int at, const std::string& name) {
    if (++hops_ > kMaxLinkHops) return fail(sysError(ELOOP, "open", pathOf(name)));
    std::string target(256, '\0');
    while (true) {
      ssize_t got = ::readlinkat(at, name.c_str(), target.data(), target.size());
      if (got < 0) return fail(sysError(errno, "readlink", pathOf(name)));
      if (static_cast<std::size_t>(got) < target.size()) {
        target.resize(static_cast<std::size_t>(got));
        break;
      }
      target.resize(target.size() * 2);
    }
    if (target.empty()) return fail(sysError(ENOENT, "readlink", pathOf(name)));
    if (target.front() != '/') {
      pushElements(pending_, target);
      return {};
    }
    // An absolute target counts only where it names a place inside the hold.
    std::string clean = cleanPath(target, PathSystem::Posix);
    for (const auto& text : rootTexts_) {
      std::string base = cleanPath(text, PathSystem::Posix);
      if (!withinPath(clean, base, PathSystem::Posix)) continue;
      levels_.clear();
      pushElements(pending_, std::string_view(clean).substr(base.size()));
      return {};
    }
    return fail(Error::localized(kLeaves));
  }

  Result<Held> currentFolder() {
    if (levels_.empty()) return root_.duplicate();
    std::string path = pathOf("");
    int at = KV_TRY(currentFd());
    UniqueFd fd(::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return fail(sysError(errno, "open", path));
    return HeldAccess::make(std::move(fd), HeldKind::Folder, std::move(path));
  }

  Result<HeldLookup> missing(std::string name) {
    HeldLookup out;
    out.entry = KV_TRY(currentFolder());
    out.missing.push_back(std::move(name));
    while (!pending_.empty()) {
      out.missing.push_back(std::move(pending_.back()));
      pending_.pop_back();
    }
    return out;
  }

  const Held& root_;
  std::span<const std::string> rootTexts_;
  MissingFolders create_;
  std::vector<Level> levels_;
  std::vector<std::string> pending_;  // names still to go, the next one last
  int hops_ = 0;
};

// The common case in one call: everything exists and nothing on the way is a
// link out of the hold. Anything else is left to the walk (nullopt).
std::optional<Held> openBeneathAtOnce(const Held& root, std::string_view rel, const std::string& path) {
  if (!haveOpenat2.load(std::memory_order_relaxed)) return std::nullopt;
  std::string text(rel);
  struct open_how how {};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long got = ::syscall(SYS_openat2, root.fd(), text.c_str(), &how, sizeof how);
  if (got < 0) {
    if (errno == ENOSYS) haveOpenat2.store(false, std::memory_order_relaxed);
    return std::nullopt;
  }
  UniqueFd fd(static_cast<int>(got));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  // Without /proc the walk name by name opens the file instead.
  auto held = readableFrom(std::move(fd), st, path, [] {
    errno = ENOENT;
    return -1;
  });
  if (!held) return std::nullopt;
  return std::move(*held);
}

}  // namespace

Held::Held(Held&& other) noexcept
    : kind_(other.kind_), path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

Held& Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    kind_ = other.kind_;
    path_ = std::move(other.path_);
  }
  return *this;
}

Held::~Held() {
  if (fd_ >= 0) ::close(fd_);
}

bool Held::valid() const { return fd_ >= 0; }

int Held::release() { return std::exchange(fd_, -1); }

Result<Held> Held::duplicate() const {
  // A folder gets a descriptor of its own: a copy made by dup would share the
  // reading position, and two sessions listing the shared folder at once
  // would each get part of its names.
  UniqueFd fd(kind_ == HeldKind::Folder ? ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                        : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
  if (!fd.valid()) return fail(sysError(errno, "dup", path_));
  return HeldAccess::make(std::move(fd), kind_, path_);
}

Result<Held> holdPath(const std::string& path) {
  std::string clean = cleanPath(path, PathSystem::Posix);
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd.valid()) return fail(sysError(errno, "open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sysError(errno, "stat", path));
  return readableFrom(std::move(fd), st, std::move(clean),
                      [&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
}

namespace {

bool trivialRel(std::string_view rel) {
  for (std::size_t at = 0; at <= rel.size();) {
    std::size_t end = std::min(rel.find('/', at), rel.size());
    std::string_view part = rel.substr(at, end - at);
    if (!part.empty() && part != ".") return false;
    at = end + 1;
  }
  return true;
}

Result<HeldLookup> holdBeneathBy(const Held& root, std::string_view rel, std::span<const std::string> rootTexts,
                                 MissingFolders create, bool atOnce) {
  if (root.kind() != HeldKind::Folder) return fail(notAFolder(root.path()));
  if (trivialRel(rel)) {
    HeldLookup out;
    out.entry = KV_TRY(root.duplicate());
    return out;
  }
  if (atOnce) {
    if (auto held = openBeneathAtOnce(root, rel, cleanPath(joinText(root.path(), rel), PathSystem::Posix))) {
      HeldLookup out;
      out.entry = std::move(*held);
      return out;
    }
  }
  BeneathWalk walk(root, rootTexts, create);
  return walk.run(rel);
}

}  // namespace

Result<HeldLookup> holdBeneath(const Held& root, std::string_view rel, std::span<const std::string> rootTexts,
                               MissingFolders create) {
  return holdBeneathBy(root, rel, rootTexts, create, true);
}

Result<HeldLookup> holdBeneathNameByName(const Held& root, std::string_view rel,
                                         std::span<const std::string> rootTexts, MissingFolders create) {
  return holdBeneathBy(root, rel, rootTexts, create, false);
}

bool leavesHeldFolder(const Error& err) { return err.is(kLeaves); }

bool isNotFound(const Error& err) { return err.sysErrno() == ENOENT; }

Error notAFolder(const std::string& path) { return sysError(ENOTDIR, "open", path); }

Result<std::string> realPathOf(const Held& held) {
  std::string link = "/proc/self/fd/" + std::to_string(held.fd());
  std::string target(4096, '\0');
  while (true) {
    ssize_t got = ::readlink(link.c_str(), target.data(), target.size());
    if (got < 0) return fail(sysError(errno, "readlink", held.path()));
    if (static_cast<std::size_t>(got) < target.size()) {
      target.resize(static_cast<std::size_t>(got));
      break;
    }
    target.resize(target.size() * 2);
  }
  // An entry removed while open has no place any more (its text then ends
  // in " (deleted)", which a real name may do too, so the count decides).
  struct stat st {};
  if (!target.starts_with('/') || (::fstat(held.fd(), &st) == 0 && st.st_nlink == 0))
    return fail(sysError(ENOENT, "readlink", held.path()));
  return target;
}

Result<bool> heldWithin(const Held& held, const FolderId& outer) {
  struct stat here {};
  if (::fstat(held.fd(), &here) != 0) return fail(sysError(errno, "stat", held.path()));
  UniqueFd current;
  int at = held.fd();
  while (FolderId{static_cast<std::uint64_t>(here.st_dev), static_cast<std::uint64_t>(here.st_ino)} != outer) {
    UniqueFd parent(::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return fail(sysError(errno, "open", held.path()));
    struct stat above {};
    if (::fstat(parent.get(), &above) != 0) return fail(sysError(errno, "stat", held.path()));
    // The root is its own parent.
    if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) return false;
    here = above;
    current = std::move(parent);
    at = current.get();
  }
  return true;
}

Result<std::int64_t> freeBytesOf(const Held& held) {
  struct statvfs vfs {};
  if (::fstatvfs(held.fd(), &vfs) != 0) return fail(sysError(errno, "statfs", held.path()));
  return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

}  // namespace kv
