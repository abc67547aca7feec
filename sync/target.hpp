// The file system under the Receiver. Everything the Receiver changes at the
// target goes through an open folder and a single name inside it, never
// through a path text and never through a symbolic link: a Sender that sends
// a link "x -> /etc" and then a folder "x/y" meets a link that is not
// followed, so nothing outside the target root can be created, written,
// changed or removed. target_unix.cpp implements it with descriptors,
// target_windows.cpp with handles and reparse-point-aware calls.
// Objects are used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/path.hpp"
#include "sync/walk.hpp"
#include "sys/held.hpp"

namespace kv {

// A file opened at the target: a partial file being written or resumed, or
// a file whose content or metadata is examined.
class TargetFile {
 public:
  virtual ~TargetFile() = default;
  // Reads at most buf.size() bytes from the current position; 0 at the end.
  [[nodiscard]] virtual Result<std::size_t> read(std::span<char> buf) = 0;
  [[nodiscard]] virtual Status write(std::string_view data) = 0;
  // Cuts the file to `length` bytes; writing continues there.
  [[nodiscard]] virtual Status truncate(std::int64_t length) = 0;
  [[nodiscard]] virtual Status setOwner(std::uint32_t uid, std::uint32_t gid) = 0;
  [[nodiscard]] virtual Status setMode(std::uint32_t mode) = 0;
  // Sets the modification time; the access time is left as it is.
  [[nodiscard]] virtual Status setMtime(std::int64_t mtime) = 0;
  [[nodiscard]] virtual Status close() = 0;
};

enum class FileAccess : unsigned char { Read, ReadWrite };

// What a removal of a folder tree leaves standing, and whether it changes
// anything at all.
struct RemovalRules {
  // The removed entry's path as `keep` sees it; the paths inside follow
  // from it, "/" between names.
  std::string_view rel;
  // Entries inside that stay, with the folders that hold them; none when empty.
  std::function<bool(std::string_view name, std::string_view rel)> keep;
  // Nothing is changed; the count says what a removal would do.
  bool dryRun = false;
};

// What a removal did, or would do.
struct RemovalCount {
  // 1 when the whole entry went; otherwise the entries that went inside
  // it, a folder that went with its content counted once.
  std::int64_t removed = 0;
  // Entries inside that stayed because the rules keep them.
  std::int64_t kept = 0;
};

// One open folder below (or at) the target root. Names are single local
// names: never empty, ".", ".." or containing a separator (refused with
// EINVAL as a last line of defence).
class TargetFolder {
 public:
  virtual ~TargetFolder() = default;

  // Examines an entry without following a link.
  [[nodiscard]] virtual Result<FileInfo> examine(const std::string& name) = 0;
  // Opens the folder at `rel` below this one ("/" between names), element by
  // element; fails when any element is not a folder, a link included.
  [[nodiscard]] virtual Result<std::unique_ptr<TargetFolder>> openFolder(std::string_view rel) = 0;
  // Appends the names of the entries, "." and ".." left out, sorted by bytes.
  [[nodiscard]] virtual Status readNames(NameList& names) = 0;

  // Creates a folder; the process's file-creation mask applies to `mode`.
  [[nodiscard]] virtual Status makeFolder(const std::string& name, std::uint32_t mode) = 0;
  // Removes a file, a link (not what it points to) or an empty folder.
  [[nodiscard]] virtual Status removeEntry(const std::string& name) = 0;
  // Removes an entry with everything inside except what the rules keep;
  // never crosses into another mounted file system (fails there with the
  // mount-point error instead). Whatever stays keeps its parent folders,
  // and the first failure is returned once everything else was dealt with.
  [[nodiscard]] virtual Status removeTree(const std::string& name, const RemovalRules& rules,
                                          RemovalCount& count) = 0;
  // The same, keeping nothing.
  [[nodiscard]] Status removeTree(const std::string& name) {
    RemovalCount count;
    return removeTree(name, RemovalRules{}, count);
  }

  // A new, empty file with mode 0600 for writing; whatever had the name
  // before (a stale partial file, a link) is removed first, never opened.
  [[nodiscard]] virtual Result<std::unique_ptr<TargetFile>> createFile(const std::string& name) = 0;
  // An existing regular file; a link, a folder or a file with further hard
  // links is refused.
  [[nodiscard]] virtual Result<std::unique_ptr<TargetFile>> openFile(const std::string& name, FileAccess access) = 0;
  // Renames within this folder, replacing a file or link of the new name.
  [[nodiscard]] virtual Status rename(const std::string& from, const std::string& to) = 0;
  // Windows: clears the read-only attribute of a file (elsewhere nothing).
  [[nodiscard]] virtual Status makeWritable(const std::string& name) = 0;

  [[nodiscard]] virtual Status makeLink(const std::string& name, const std::string& target) = 0;
  // The target of the link `name`; fails when it is not a link.
  [[nodiscard]] virtual Result<std::string> readLink(const std::string& name) = 0;

  // Metadata of an entry, never through a link in its place (the owner of a
  // link is the link's own).
  [[nodiscard]] virtual Status setOwnerOf(const std::string& name, std::uint32_t uid, std::uint32_t gid) = 0;
  [[nodiscard]] virtual Status setModeOf(const std::string& name, std::uint32_t mode) = 0;
  [[nodiscard]] virtual Status setMtimeOf(const std::string& name, std::int64_t mtime) = 0;

  // Metadata of this folder itself.
  [[nodiscard]] virtual Status setOwner(std::uint32_t uid, std::uint32_t gid) = 0;
  [[nodiscard]] virtual Status setMode(std::uint32_t mode) = 0;
  [[nodiscard]] virtual Status setMtime(std::int64_t mtime) = 0;

  // Where this folder really is, every link resolved (for the jail check).
  [[nodiscard]] virtual Result<std::string> realPath() = 0;

  [[nodiscard]] virtual Result<FolderId> identity() = 0;
  // The step in which this folder's file system keeps modification times,
  // in nanoseconds (sys/time_grain.hpp); kGrainUnknown when it cannot tell.
  [[nodiscard]] virtual std::int64_t timeGrain() = 0;
  // The folder that holds this one, reached in one step (through ".." on
  // Linux). It may not be the one expected when something was moved
  // meanwhile: the caller compares its identity.
  [[nodiscard]] virtual Result<std::unique_ptr<TargetFolder>> openParent() = 0;
};

class TargetSystem {
 public:
  virtual ~TargetSystem() = default;
  // The system whose rules apply: names, separators, letter case, links.
  [[nodiscard]] virtual PathSystem system() const = 0;
  // Whether an error says that the entry, or a folder on its way, does not exist.
  [[nodiscard]] virtual bool notFound(const Error& err) const = 0;
  // Examines the target root, following links.
  [[nodiscard]] virtual Result<FileInfo> examineRoot(const std::string& path) = 0;
  // Creates the target root with every missing parent (mode 0777 before the mask).
  [[nodiscard]] virtual Status makeRoot(const std::string& path) = 0;
  // Opens the target root (which may itself be a link to a folder).
  [[nodiscard]] virtual Result<std::unique_ptr<TargetFolder>> openRoot(const std::string& path) = 0;
  // The target root held open already (an agent's request resolved within
  // its jail). Only the running system's file system can take one.
  [[nodiscard]] virtual Result<std::unique_ptr<TargetFolder>> adoptRoot(Held folder);
  // The step in which the file system under the target root keeps times.
  [[nodiscard]] virtual std::int64_t timeGrain(TargetFolder& root) { return root.timeGrain(); }
};

// The running system's file system.
[[nodiscard]] TargetSystem& localTargetSystem();

// The mount-point refusal of removeTree.
[[nodiscard]] Error mountPointError();

}  // namespace kv
