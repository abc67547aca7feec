// The tree walker: reads a source tree depth first, one folder at a time, and
// hands each folder's listing to a callback, deciding for every entry whether
// it is excluded, how it is named for the target and what kind it is, and
// counting and noting everything it skips. It never holds more than the
// folders still to be visited and one listing, so huge trees stream.
// The file system underneath is a small interface (WalkSystem): the local one
// opens every folder relative to its already open parent without following
// links, so renames during the walk cannot lead it outside the tree, and a
// file is read later through the folder its listing came from, never by a
// path text. The folder scan that summarises a tree lives in scan.hpp.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/path.hpp"
#include "sync/filter.hpp"
#include "sync/names.hpp"
#include "sync/records.hpp"
#include "sys/held.hpp"

namespace kv {

// ---- file information -------------------------------------------------------

enum class FileType : unsigned char {
  File,       // a regular file
  Folder,
  Link,       // a symbolic link
  Special,    // device, named pipe or socket
  Irregular,  // anything else the system reports (Windows: junctions, mount points, other reparse points)
};

struct FileInfo {
  FileType type = FileType::Irregular;
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // nanoseconds since 1970-01-01 UTC
  std::uint32_t mode = 0;  // permission bits with set-uid 04000, set-gid 02000, sticky 01000 (0 on Windows)
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// The metadata of a folder as it travels. Without owner and mode (a sender on
// Windows) only the time is filled.
[[nodiscard]] DirMeta metaOf(const FileInfo& info, bool withOwnerAndMode);

#ifndef _WIN32
// The walker's view of a Linux status record.
[[nodiscard]] FileInfo fileInfoFromStat(const struct stat& st);
#else
// The walker's view of an open Windows handle (a HANDLE): type by reparse
// tag and attributes, size and time. False, with the thread's last error
// set, when Windows cannot say.
[[nodiscard]] bool fileInfoFromHandle(void* handle, FileInfo& info);
#endif

// Examines a local path, following links.
[[nodiscard]] Result<FileInfo> examinePath(const std::string& path);
// Examines a held file or folder.
[[nodiscard]] Result<FileInfo> examineHeld(const Held& held);

// A source file whose path changed kind between listing and reading: a link
// or something other than a file in its place or on its way. It is reported,
// never followed.
[[nodiscard]] Error changedSinceListing();
[[nodiscard]] bool isChangedSinceListing(const Error& err);

// ---- the walk ---------------------------------------------------------------

// One folder as the walker delivers it. The vectors entries and rels run in
// parallel, in listing order (names sorted by bytes). Entries are reached
// later through their relative path below the walked root (openFileBelow),
// not through a path text, so that nothing swapped in meanwhile is followed.
struct DirListing {
  std::vector<std::string> wire;  // wire names of the folder's path elements; empty for the root
  std::string rel;                // the folder below the root, "/" between elements; empty for the root
  DirMeta meta;
  std::vector<Entry> entries;
  std::vector<std::string> rels;   // relative path of each entry (local names, "/" between elements)
  std::string err;                 // why the folder could not be listed (completely); empty when it could
};

struct WalkOptions {
  bool targetWindows = false;  // names are adjusted and numbered for a Windows target
  bool systemsDiffer = false;  // source and target are of different families: links are skipped
  bool ownerAndMode = false;   // fill mode, uid and gid (a sender not on Windows)
  bool digests = false;        // hash every file (the checksum option)
  DigestKind digestKind = DigestKind::Sha256;  // with what, as both peers agreed
};

// Called with a note's level and its text in the current language.
using WalkNoteFn = std::function<void(LogLevel level, std::string text)>;
// Receives every folder's listing exactly once, a folder before its
// subfolders. It may take the vectors' contents; the walker refills the same
// object for the next folder. An error stops the walk and is returned.
using WalkFolderFn = std::function<Status(DirListing& listing)>;

class WalkSystem;

// Walks the tree below `root` (a folder; the root itself may be a link).
// Counts into `counters` the fields excluded, unreadable, renamed,
// linksSkipped, specials, junctions and dirs (every listed folder, the root
// included). Fails only when the root cannot be examined (a System error
// naming the root) or with the error of the folder callback; every other
// problem becomes a note, a counter and an entry of kind "x" or a listing
// with `err`. `note` may be empty.
[[nodiscard]] Status walkTree(const std::string& root, const Filter& filter, const WalkOptions& options,
                              SenderStats& counters, const WalkNoteFn& note, const WalkFolderFn& onFolder);
// The same below a folder already held open (an agent's request resolved
// within its jail); its information comes from the hold, not from a path.
[[nodiscard]] Status walkTree(Held root, const Filter& filter, const WalkOptions& options, SenderStats& counters,
                              const WalkNoteFn& note, const WalkFolderFn& onFolder);
// The same walk over another file system (the Windows layer, a fake in tests).
[[nodiscard]] Status walkTree(WalkSystem& system, const std::string& root, const Filter& filter,
                              const WalkOptions& options, SenderStats& counters, const WalkNoteFn& note,
                              const WalkFolderFn& onFolder);

// ---- the file-system layer under the walker ---------------------------------

// One version of a file's content as the system describes it: which file it
// is, its length and both its times (the change time moves with every write
// and cannot be set back). The same version before and after reading means
// that nothing wrote to the file in between, except within the tick of the
// clock that stamps those times (fileStampClock, sys/time_grain.hpp).
struct FileVersion {
  std::uint64_t device = 0;  // volume serial number on Windows
  std::uint64_t file = 0;    // inode, or file index on Windows
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t ctime = 0;
  bool operator==(const FileVersion&) const = default;
};

// A regular file opened for reading at the source. Used by one thread at a time.
class SourceFile {
 public:
  virtual ~SourceFile() = default;
  // Reads at most buf.size() bytes from the current position; 0 at the end.
  [[nodiscard]] virtual Result<std::size_t> read(std::span<char> buf) = 0;
  // Back to the start, for a file that is sent once more.
  [[nodiscard]] virtual Status rewind() = 0;
  // The version as it is now. The first call after the file was opened may
  // answer with what the open itself examined, as nothing was read since.
  [[nodiscard]] virtual Result<FileVersion> version() = 0;
};

// The digest of a source file from its current position to its end (the
// file digest when it is at its start); empty when reading fails.
[[nodiscard]] std::string hashSource(SourceFile& file, DigestKind kind = DigestKind::Sha256);

// The names of one folder in one buffer, reused folder after folder so that
// reading a folder allocates only when it is larger than every one before.
class NameList {
 public:
  void clear() {
    bytes_.clear();
    spans_.clear();
  }
  void add(std::string_view name);
  // Byte order, as memcmp compares.
  void sort();
  [[nodiscard]] std::size_t size() const { return spans_.size(); }
  [[nodiscard]] std::string_view operator[](std::size_t i) const {
    return {bytes_.data() + spans_[i].first, spans_[i].second};
  }
  // The same name with a terminating zero byte, for system calls.
  [[nodiscard]] const char* cString(std::size_t i) const { return bytes_.data() + spans_[i].first; }

 private:
  std::string bytes_;                                      // every name followed by a zero byte
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // offset and length of each name
};

enum class FollowLinks : bool { No, Yes };

// One open folder of the tree. Names are local names (UTF-8 on Windows)
// given as zero-terminated texts. Used by one thread at a time.
class WalkFolder {
 public:
  virtual ~WalkFolder() = default;
  // Appends every entry name except "." and ".."; on failure the names read
  // before it stay in `names`.
  [[nodiscard]] virtual Status readNames(NameList& names) = 0;
  [[nodiscard]] virtual Result<FileInfo> examine(const char* name, FollowLinks follow) = 0;
  // The target text of the link `name`, into `target`.
  [[nodiscard]] virtual Status readLink(const char* name, std::string& target) = 0;
  // Opens the subfolder `name`; fails when it is no longer a folder (a link
  // put in its place is not followed).
  [[nodiscard]] virtual Result<std::unique_ptr<WalkFolder>> openChild(const char* name) = 0;
  // Opens the regular file `name` for reading; a link or anything else in
  // its place fails with changedSinceListing().
  [[nodiscard]] virtual Result<std::unique_ptr<SourceFile>> openFile(const char* name);
  // Opens the regular file at `rel` below this folder ("/" between names)
  // for reading without following a link anywhere on the way; a way or file
  // that is no longer what was listed fails with changedSinceListing().
  [[nodiscard]] virtual Result<std::unique_ptr<SourceFile>> openFileBelow(std::string_view rel);
};

class WalkSystem {
 public:
  virtual ~WalkSystem() = default;
  // The system whose path separator joins local paths and whose links carry
  // the folder mark (`ld`, Windows only).
  [[nodiscard]] virtual PathSystem system() const = 0;
  [[nodiscard]] virtual Result<FileInfo> examinePath(const std::string& path) = 0;  // following links
  [[nodiscard]] virtual Result<std::unique_ptr<WalkFolder>> openRoot(const std::string& path) = 0;
};

// The file system of the running system (walk_unix.cpp, walk_windows.cpp).
[[nodiscard]] WalkSystem& localWalkSystem();
// A held folder or regular file of the running system as the walker's folder
// or as a source file.
[[nodiscard]] Result<std::unique_ptr<WalkFolder>> adoptSourceFolder(Held folder);
[[nodiscard]] Result<std::unique_ptr<SourceFile>> adoptSourceFile(Held file);

}  // namespace kv
