// Files and folders held open by the program, and paths resolved beneath a
// held folder so that neither a link nor ".." nor a rename in the meantime
// can lead out of it. A shared folder (the agent's jail) is held once; every
// path requested in it is then opened beneath that hold, never by its text
// again. held_unix.cpp uses descriptors (openat2 with RESOLVE_BENEATH where
// the kernel has it, otherwise element by element with O_NOFOLLOW);
// held_windows.cpp uses handles opened without FILE_SHARE_DELETE, so that no
// folder on the way can be renamed or replaced while it is held.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kv {

enum class HeldKind : unsigned char { Folder, File, Other };

// Which folder an open folder is: device and inode on Linux, volume serial
// number and file index on Windows. Comparable within one running system only.
struct FolderId {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  bool operator==(const FolderId&) const = default;
};

// One open folder or file. A folder is open for listing and for opening
// entries beneath it, a regular file for reading, anything else only for
// examining. Move-only; any thread may use it, one at a time.
class Held {
 public:
  Held() = default;
  Held(Held&&) noexcept;
  Held& operator=(Held&&) noexcept;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held();

  [[nodiscard]] bool valid() const;
  [[nodiscard]] HeldKind kind() const { return kind_; }
  // The path it was reached by, cleaned; for messages, and on Windows for the
  // calls that need a path (the folders on the way are held meanwhile).
  [[nodiscard]] const std::string& path() const { return path_; }
  // A second descriptor or handle of the same file or folder.
  [[nodiscard]] Result<Held> duplicate() const;

#ifdef _WIN32
  [[nodiscard]] void* handle() const { return handle_; }
#else
  [[nodiscard]] int fd() const { return fd_; }
  // Gives the descriptor to the caller; this object is empty afterwards.
  [[nodiscard]] int release();
#endif

 private:
  friend struct HeldAccess;
  HeldKind kind_ = HeldKind::Other;
  std::string path_;
#ifdef _WIN32
  void* handle_ = reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));
  // The folders on the way, held so that none of them can be renamed away.
  std::shared_ptr<const void> chain_;
#else
  int fd_ = -1;
#endif
};

// Opens a path as given, following links: the operator's own paths and the
// shared folder itself.
[[nodiscard]] Result<Held> holdPath(const std::string& path);

// What exists of a path below a held folder.
struct HeldLookup {
  Held entry;                        // the path itself, or the deepest existing folder on its way
  std::vector<std::string> missing;  // the names below `entry` that do not exist yet, in order
};

enum class MissingFolders : bool { Leave, Create };

// Resolves `rel` (names separated by "/", on Windows also "\") beneath the
// folder `root`. ".." and links are followed by hand: a relative link as the
// file system would, an absolute one only when its target lies within one of
// `rootTexts` (the paths by which `root` is known), and only as long as the
// way never leaves `root`. With MissingFolders::Create the missing names are
// made as folders, beneath the hold as well, and the last one is returned.
// Fails with an error for which leavesHeldFolder() is true when the way
// leads out.
[[nodiscard]] Result<HeldLookup> holdBeneath(const Held& root, std::string_view rel,
                                             std::span<const std::string> rootTexts, MissingFolders create);

// holdBeneath always by the walk name by name that it falls back to where
// the kernel cannot do it in one call: the same answers, more system calls.
[[nodiscard]] Result<HeldLookup> holdBeneathNameByName(const Held& root, std::string_view rel,
                                                       std::span<const std::string> rootTexts,
                                                       MissingFolders create);

// Whether an error of holdBeneath means that the way leads out of the hold.
[[nodiscard]] bool leavesHeldFolder(const Error& err);
// Whether an error says that a path does not exist (nor a folder on its way).
[[nodiscard]] bool isNotFound(const Error& err);
// The error for a way that runs through something that is not a folder.
[[nodiscard]] Error notAFolder(const std::string& path);

// Where the held entry really is now, every link resolved (for messages and
// containment checks); fails for an entry removed meanwhile.
[[nodiscard]] Result<std::string> realPathOf(const Held& held);

// Whether `outer` is the held folder itself or a folder above it: the walk
// goes up through ".." from the open folder, as the kernel resolves it
// (across mount points, never through a path text), to the root. Linux;
// on Windows it is never asked (see runningSystemId) and says no.
[[nodiscard]] Result<bool> heldWithin(const Held& held, const FolderId& outer);

// Free space on the volume of a held entry (see diskFree in sys.hpp).
[[nodiscard]] Result<std::int64_t> freeBytesOf(const Held& held);

}  // namespace kv
