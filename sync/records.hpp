// The records and frames of the sync protocol between a Sender and a
// Receiver, the limits both sides keep to (batches, data blocks, transfer
// window, compression), the statistics each side reports at the end, and the
// progress events with the counters a display reads. The conversation itself is driven
// by the Sender and the Receiver; this header only fixes what travels.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/frames.hpp"
#include "core/json.hpp"
#include "core/requests.hpp"  // LogItem

namespace kv {

// ---- limits -----------------------------------------------------------------

// File content per data frame, and the most a compressed block may inflate to.
inline constexpr std::int64_t kMaxBlock = 512 * 1024;
// Blocks shorter than this are never compressed.
inline constexpr std::int64_t kMinCompressBlock = 512;
// Entries per DirRec; a longer folder listing is split into chunks.
inline constexpr std::size_t kMaxChunkEntries = 2000;
// A batch is sent once its entries plus one per DirRec exceed this …
inline constexpr std::size_t kBatchEntryLimit = 1999;
// … or it holds more DirRecs than this …
inline constexpr std::size_t kBatchDirLimit = 399;
// … or its estimated JSON size exceeds this.
inline constexpr std::int64_t kBatchSizeLimit = 1048575;
inline constexpr std::int64_t kEntrySizeEstimate = 56;       // per entry, plus name and target lengths
inline constexpr std::int64_t kPathElementSizeEstimate = 64;  // per DirRec, times (path elements + 1)
// A transfer pass ends after the file during which its wire bytes reach this;
// each file counts its data frames plus kFileWindowCost.
inline constexpr std::int64_t kTransferWindow = 256 * 1024 * 1024;
inline constexpr std::int64_t kFileWindowCost = 64 * 1024;

// ---- records ----------------------------------------------------------------

// Receives a note for the operator: its level and a text in the language of
// the side that made it.
using LogFn = std::function<void(LogLevel level, const std::string& text)>;

// What a side can do beyond the first version of this conversation. Each
// side lists its own in SyncBegin and SyncReady; a feature is used only when
// both list it, so that either side may be older.
//
// "withdraw": an x frame after a file's data may say that the source changed
// while it was read (FileErrMsg::changed) and that the file follows again in
// this batch (FileErrMsg::again); the Receiver then drops what came of it
// without counting it.
inline constexpr std::string_view kFeatureWithdraw = "withdraw";

// Frame G.
struct SyncBegin {
  bool single = false;  // the source is one file
  std::string os;       // "windows" or "posix"
  bool ci = false;      // the sender's names ignore letter case
  std::vector<std::string> excludes;  // patterns in force, the default pattern included
  std::vector<std::string> anchored;  // anchored default excludes
  bool haveTotals = false;
  std::int64_t totalFiles = 0;
  std::int64_t totalBytes = 0;
  // The step in which the source's file system keeps modification times, in
  // nanoseconds; 0 when unknown, and from senders that do not tell it.
  std::int64_t timeGrain = 0;
  std::vector<std::string> features{};
  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    return std::tuple{field("single", &SyncBegin::single, OmitEmpty),
                      field("os", &SyncBegin::os),
                      field("ci", &SyncBegin::ci, OmitEmpty),
                      field("excludes", &SyncBegin::excludes, OmitEmpty),
                      field("anchored", &SyncBegin::anchored, OmitEmpty),
                      field("have_totals", &SyncBegin::haveTotals, OmitEmpty),
                      field("total_files", &SyncBegin::totalFiles, OmitEmpty),
                      field("total_bytes", &SyncBegin::totalBytes, OmitEmpty),
                      field("time_grain", &SyncBegin::timeGrain, OmitEmpty),
                      field("features", &SyncBegin::features, OmitEmpty)};
  }
};

// Frame R.
struct SyncReady {
  std::string dst;        // the target root
  std::int64_t free = 0;  // free bytes at the target, -1 when unknown
  std::vector<std::string> features{};
  // Only from a Receiver that mirrors: its running system (a digest, see
  // mirror_guard.hpp) and which folder its opened target root is, so that a
  // Sender on the same system can refuse a target that holds its source.
  std::string system{};
  std::uint64_t rootVolume = 0;
  std::uint64_t rootFile = 0;
  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    return std::tuple{field("dst", &SyncReady::dst), field("free", &SyncReady::free),
                      field("features", &SyncReady::features, OmitEmpty), field("system", &SyncReady::system, OmitEmpty),
                      field("root_volume", &SyncReady::rootVolume, OmitEmpty),
                      field("root_file", &SyncReady::rootFile, OmitEmpty)};
  }
};

// Whether a list of features names `feature`.
[[nodiscard]] bool hasFeature(const std::vector<std::string>& features, std::string_view feature);

// A folder's own metadata. Windows senders send 0 for mode, uid and gid.
struct DirMeta {
  std::int64_t mtime = 0;
  std::uint32_t mode = 0;  // permission bits with set-uid 04000, set-gid 02000, sticky 01000
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  bool operator==(const DirMeta&) const = default;
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("t", &DirMeta::mtime), field("m", &DirMeta::mode), field("u", &DirMeta::uid),
                      field("g", &DirMeta::gid)};
  }
};

// What a listing entry is; the wire names it by one letter. An entry of a
// letter this side does not know is passed over like a skipped one.
enum class EntryKind : std::uint8_t {
  Unknown,  // written as ""
  File,     // "f"
  Dir,      // "d"
  Link,     // "l"
  Skipped,  // "x": present at the source but not transferred
};

[[nodiscard]] constexpr std::string_view jsonText(EntryKind kind) {
  switch (kind) {
    case EntryKind::File: return "f";
    case EntryKind::Dir: return "d";
    case EntryKind::Link: return "l";
    case EntryKind::Skipped: return "x";
    case EntryKind::Unknown: break;
  }
  return "";
}

constexpr void fromJsonText(std::string_view text, EntryKind& kind) {
  kind = text == "f"   ? EntryKind::File
         : text == "d" ? EntryKind::Dir
         : text == "l" ? EntryKind::Link
         : text == "x" ? EntryKind::Skipped
                       : EntryKind::Unknown;
}

struct Entry {
  std::string name;  // wire name
  EntryKind kind = EntryKind::Unknown;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string target;    // link target, wire form
  bool linkDir = false;  // Windows senders: the link points to a folder
  std::string hash;      // file digest, only with the checksum option
  [[nodiscard]] bool isFile() const { return kind == EntryKind::File; }
  bool operator==(const Entry&) const = default;
  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    return std::tuple{field("n", &Entry::name),
                      field("k", &Entry::kind),
                      field("s", &Entry::size, OmitEmpty),
                      field("t", &Entry::mtime, OmitEmpty),
                      field("m", &Entry::mode, OmitEmpty),
                      field("u", &Entry::uid, OmitEmpty),
                      field("g", &Entry::gid, OmitEmpty),
                      field("l", &Entry::target, OmitEmpty),
                      field("ld", &Entry::linkDir, OmitEmpty),
                      field("h", &Entry::hash, OmitEmpty)};
  }
};

// One folder, or one chunk of a long folder listing. `path` and `entries`
// are written as [] when empty: the root has an empty path.
struct DirRec {
  std::vector<std::string> path;  // wire names below the root
  std::optional<DirMeta> meta;    // on the first chunk only
  std::vector<Entry> entries;
  bool more = false;  // further chunks of the same folder follow
  std::string err;    // the listing at the source is incomplete (short error text)
  bool operator==(const DirRec&) const = default;
  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    return std::tuple{field("p", &DirRec::path), field("m", &DirRec::meta, OmitEmpty), field("e", &DirRec::entries),
                      field("more", &DirRec::more, OmitEmpty), field("err", &DirRec::err, OmitEmpty)};
  }
};

// Frame B. Files are numbered 0, 1, … through the dirs and their entries in order.
struct BatchMsg {
  std::vector<DirRec> dirs;
  std::map<std::uint32_t, std::string> users;   // names of numbers met first in this batch
  std::map<std::uint32_t, std::string> groups;
  std::vector<LogItem> logs;
  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    return std::tuple{field("dirs", &BatchMsg::dirs, json::NullIfEmpty), field("users", &BatchMsg::users, OmitEmpty),
                      field("groups", &BatchMsg::groups, OmitEmpty), field("logs", &BatchMsg::logs, OmitEmpty)};
  }
};

// The number of file entries of a batch: its file numbers are 0 … count − 1.
[[nodiscard]] std::int64_t fileCount(const BatchMsg& batch);

// Frame N. `ids` is [] when the receiver wants nothing.
struct NeedMsg {
  std::vector<std::int64_t> ids;               // wanted file numbers, in batch order
  std::map<std::int64_t, std::int64_t> resume;  // file number → offset to send from
  std::vector<LogItem> logs;
  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    return std::tuple{field("ids", &NeedMsg::ids), field("resume", &NeedMsg::resume, OmitEmpty),
                      field("logs", &NeedMsg::logs, OmitEmpty)};
  }
};

// Frame F.
struct FileMsg {
  std::int64_t id = 0;
  std::int64_t offset = 0;  // where the data starts (a resumed partial file)
  static constexpr auto jsonFields() {
    return std::tuple{json::field("id", &FileMsg::id), json::field("off", &FileMsg::offset, json::OmitEmpty)};
  }
};

// Frame f.
struct FileEndMsg {
  std::int64_t id = 0;
  std::int64_t size = 0;   // the whole file as read, a resumed prefix included
  std::int64_t mtime = 0;  // the source's modification time when reading ended
  std::string hash;        // digest of the whole content
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("id", &FileEndMsg::id), field("size", &FileEndMsg::size),
                      field("mtime", &FileEndMsg::mtime), field("hash", &FileEndMsg::hash)};
  }
};

// Frame x. With "withdraw" agreed, `changed` says that the source changed
// while it was read, which is no read failure, and `again` that the file
// follows once more in this batch.
struct FileErrMsg {
  std::int64_t id = 0;
  std::string msg;  // why the source could not be read (short text)
  bool changed = false;
  bool again = false;
  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    return std::tuple{field("id", &FileErrMsg::id), field("msg", &FileErrMsg::msg),
                      field("changed", &FileErrMsg::changed, OmitEmpty), field("again", &FileErrMsg::again, OmitEmpty)};
  }
};

// Frame b.
struct BatchEndMsg {
  bool final = false;  // no file of this batch is left in the sender's queue
  static constexpr auto jsonFields() { return std::tuple{json::field("final", &BatchEndMsg::final)}; }
};

// Frame a. Counts since the previous acknowledgement.
struct BatchAckMsg {
  std::int64_t ok = 0;
  std::int64_t bytes = 0;
  std::int64_t failed = 0;
  std::vector<std::int64_t> retry;  // file numbers to send again
  std::vector<LogItem> logs;
  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    return std::tuple{field("ok", &BatchAckMsg::ok), field("bytes", &BatchAckMsg::bytes),
                      field("failed", &BatchAckMsg::failed), field("retry", &BatchAckMsg::retry, OmitEmpty),
                      field("logs", &BatchAckMsg::logs, OmitEmpty)};
  }
};

struct SenderStats {
  std::int64_t sentFiles = 0;
  std::int64_t sentBytes = 0;
  std::int64_t wireBytes = 0;
  std::int64_t upToDateFiles = 0;
  std::int64_t upToDateBytes = 0;
  std::int64_t failed = 0;
  std::int64_t wouldFiles = 0;
  std::int64_t wouldBytes = 0;
  std::int64_t excluded = 0;
  std::int64_t unreadable = 0;
  std::int64_t renamed = 0;
  std::int64_t linksSkipped = 0;
  std::int64_t specials = 0;
  std::int64_t junctions = 0;
  std::int64_t dirs = 0;
  std::int64_t changed = 0;  // files that changed at the source while they were read, and were not taken
  bool operator==(const SenderStats&) const = default;
  static constexpr auto jsonFields() {
    using json::field;
    using S = SenderStats;
    return std::tuple{field("sent_files", &S::sentFiles),         field("sent_bytes", &S::sentBytes),
                      field("wire_bytes", &S::wireBytes),         field("uptodate_files", &S::upToDateFiles),
                      field("uptodate_bytes", &S::upToDateBytes), field("failed", &S::failed),
                      field("would_files", &S::wouldFiles),       field("would_bytes", &S::wouldBytes),
                      field("excluded", &S::excluded),            field("unreadable", &S::unreadable),
                      field("renamed", &S::renamed),              field("links_skipped", &S::linksSkipped),
                      field("specials", &S::specials),            field("junctions", &S::junctions),
                      field("dirs", &S::dirs),                    field("changed", &S::changed, json::OmitEmpty)};
  }
};

struct ReceiverStats {
  std::int64_t okFiles = 0;
  std::int64_t okBytes = 0;
  std::int64_t skippedFiles = 0;
  std::int64_t skippedBytes = 0;
  std::int64_t keptNewer = 0;
  std::int64_t failed = 0;
  std::int64_t dirsCreated = 0;
  std::int64_t links = 0;
  std::int64_t deleted = 0;
  std::int64_t wouldFiles = 0;
  std::int64_t wouldBytes = 0;
  std::int64_t resumedBytes = 0;
  // Entries that mirroring left at the target because the filter excludes them.
  std::int64_t keptExcluded = 0;
  bool operator==(const ReceiverStats&) const = default;
  static constexpr auto jsonFields() {
    using json::field;
    using R = ReceiverStats;
    return std::tuple{field("ok_files", &R::okFiles),       field("ok_bytes", &R::okBytes),
                      field("skipped_files", &R::skippedFiles), field("skipped_bytes", &R::skippedBytes),
                      field("kept_newer", &R::keptNewer),   field("failed", &R::failed),
                      field("dirs_created", &R::dirsCreated), field("links", &R::links),
                      field("deleted", &R::deleted),        field("would_files", &R::wouldFiles),
                      field("would_bytes", &R::wouldBytes), field("resumed_bytes", &R::resumedBytes),
                      field("kept_excluded", &R::keptExcluded, json::OmitEmpty)};
  }
};

// Frame e.
struct SyncEnd {
  SenderStats stats;
  std::vector<LogItem> logs;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("stats", &SyncEnd::stats), json::field("logs", &SyncEnd::logs, json::OmitEmpty)};
  }
};

// Frame d.
struct SyncDone {
  ReceiverStats stats;
  std::vector<LogItem> logs;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("stats", &SyncDone::stats), json::field("logs", &SyncDone::logs, json::OmitEmpty)};
  }
};

// ---- compression ------------------------------------------------------------

// The extension of a relative path: from the last dot of its last element,
// dot included; empty when that element has no dot.
[[nodiscard]] std::string_view pathExtension(std::string_view relPath);
// Whether the extension (any letter case) belongs to a format that is
// already compressed (archives, images, audio, video, office files, fonts).
[[nodiscard]] bool incompressibleExtension(std::string_view extension);

// ---- progress ---------------------------------------------------------------

// What a transfer's progress is about: the analysis before it, or the
// synchronisation itself.
enum class ProgressPhase { None, Scan, Sync };

// The events of a running transfer as its Sender, Receiver or analysis
// reports them, to a sink: the counters a display reads (ProgressCounters),
// or the event stream of an app's job. Events come from the one thread that
// runs the step. The Sender and Receiver report every data block, so no
// sink may take a lock or allocate in bytesMoved.
class Progress {
 public:
  virtual ~Progress() = default;
  virtual void phase(ProgressPhase phase) = 0;
  // Totals known in advance.
  virtual void totals(std::int64_t files, std::int64_t bytes) = 0;
  // The analysis before a transfer has come this far.
  virtual void scanned(std::int64_t files, std::int64_t bytes) = 0;
  // The file being sent or received now (relative path).
  virtual void current(std::string_view rel) = 0;
  // Content dealt with: `moved` bytes read and sent, or received, within
  // `dealt` (the rest is a prefix resumed from an earlier attempt).
  virtual void bytesMoved(std::int64_t dealt, std::int64_t moved) = 0;
  // A file ended: sent, up to date, kept or failed; `bytes` of its content
  // count with it that bytesMoved did not report (up to date, dry run).
  virtual void fileDone(std::int64_t bytes) = 0;
  // Work that will be done again: `files` ended files and `bytes` of content
  // dealt with are taken back (a file sent again, an attempt that a lost
  // connection ended).
  virtual void retried(std::int64_t files, std::int64_t bytes) = 0;
};

// The figures of a transfer's progress at one moment.
struct ProgressFigures {
  ProgressPhase phase = ProgressPhase::None;
  std::string current;
  bool haveTotals = false;
  std::int64_t totalFiles = 0;
  std::int64_t totalBytes = 0;
  std::int64_t files = 0;  // sent, up to date, kept or failed
  std::int64_t bytes = 0;  // dealt with, up-to-date files and resumed prefixes included
  std::int64_t xfer = 0;   // file content actually read and sent, or received
  std::int64_t scanFiles = 0;
  std::int64_t scanBytes = 0;
};

// The events summed up for a display that reads them at its own pace, from
// any thread: the counters are relaxed atomics, the current file's name is
// guarded by textMutex_.
class ProgressCounters final : public Progress {
 public:
  void phase(ProgressPhase phase) override { phase_.store(phase, std::memory_order_relaxed); }
  // haveTotals is set after the numbers.
  void totals(std::int64_t files, std::int64_t bytes) override;
  void scanned(std::int64_t files, std::int64_t bytes) override;
  void current(std::string_view rel) override;
  void bytesMoved(std::int64_t dealt, std::int64_t moved) override {
    bytes_.fetch_add(dealt, std::memory_order_relaxed);
    xfer_.fetch_add(moved, std::memory_order_relaxed);
  }
  void fileDone(std::int64_t bytes) override {
    files_.fetch_add(1, std::memory_order_relaxed);
    if (bytes != 0) bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void retried(std::int64_t files, std::int64_t bytes) override {
    files_.fetch_sub(files, std::memory_order_relaxed);
    bytes_.fetch_sub(bytes, std::memory_order_relaxed);
  }

  // Each figure read once.
  [[nodiscard]] ProgressFigures figures() const;

 private:
  std::atomic<ProgressPhase> phase_{ProgressPhase::None};
  std::atomic<bool> haveTotals_{false};
  std::atomic<std::int64_t> totalFiles_{0};
  std::atomic<std::int64_t> totalBytes_{0};
  std::atomic<std::int64_t> files_{0};
  std::atomic<std::int64_t> bytes_{0};
  std::atomic<std::int64_t> xfer_{0};
  std::atomic<std::int64_t> scanFiles_{0};
  std::atomic<std::int64_t> scanBytes_{0};
  mutable std::mutex textMutex_;
  std::string current_;
};

}  // namespace kv
