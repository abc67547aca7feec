// The Receiver: the target side of a transfer. It prepares the target root,
// follows the Sender's folder records batch by batch, creates folders, plans
// which files to take (and from which offset a partial file, or the target
// file itself when it may be the start of the new version, resumes),
// receives them into partial files, verifies and commits them with owner,
// mode and time, makes links, mirrors deletions with guards, and applies
// folder metadata deepest first. Every name, path and link from the Sender
// is treated as hostile: all changes go through TargetFolder (target.hpp),
// one checked name at a time below an open folder, never through a link.
// Everything a conversation keeps is bounded (paths and names by the file
// system's own limits, owner names, notes, the names of one folder kept for
// mirroring), and every frame costs time in proportion to its size.
//
// Threads: a Receiver runs on one thread; only Progress is shared, through
// its atomic fields. stats() and peerStats() are read after run() returned.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/requests.hpp"
#include "core/channel.hpp"
#include "sync/filter.hpp"
#include "sync/names.hpp"
#include "sync/notes.hpp"
#include "sync/records.hpp"
#include "sync/target.hpp"
#include "sys/accounts.hpp"
#include "sys/sys.hpp"

struct libdeflate_decompressor;

namespace kv {


// A relative path on the wire longer than this is refused: Windows' own
// limit for a whole path, and far beyond what Linux tools can name at once.
inline constexpr std::size_t kMaxRelPath = 32767;
// Owner and group names longer than Linux allows (LOGIN_NAME_MAX), and more
// named owners in one conversation than any tree has, are refused.
inline constexpr std::size_t kMaxOwnerName = 256;
inline constexpr std::size_t kMaxOwnerNames = 65536;
// Names of one folder kept for mirroring; a folder with more entries is not
// mirrored (a warning says so).
inline constexpr std::size_t kMaxMirrorNames = 1'000'000;
// Links waiting for the end of the conversation (Windows) before they are
// made at once.
inline constexpr std::size_t kMaxDeferredLinks = 4096;
// A link target this long is refused (PATH_MAX on Linux counts its zero byte).
inline constexpr std::size_t kMaxLinkTarget = 4096;

struct ReceiverConfig {
  std::string root{};  // the resolved target folder
  // Reaches the target root within an agent's jail: held open beneath the
  // jail, missing folders made the same way. Without it the root is opened
  // and made by its path, as the operator's own.
  std::function<Result<HeldLookup>(MissingFolders)> holdRoot{};
  RecvOpts opts{};
  Progress* progress = nullptr;
  LogFn logLocal{};                // the Receiver's own notes, as they are made
  LogFn logPeer{};                 // notes that arrive from the Sender
  std::string jail{};              // the link-resolved jail of the agent's policy; empty when not confined
  bool isAgent = false;            // inside an agent: a fatal error is sent to the Sender, then frames are drained
  unsigned umask = 0;              // processUmask() on Linux, 0 on Windows
  TargetSystem* system = nullptr;  // the target's file system; null means the running system's
  // Whether an existing target file may serve as the start of its new
  // version (an appended log, a file whose time alone changed). The final
  // digest tells the Sender whether the target held that prefix, so this is
  // only for a Sender that may read the target anyway.
  bool reuseTarget = true;
  AccountSources accounts{};  // where owner names are looked up
  // The file digest both peers agreed on; SHA-256 unless both announced XXH3.
  DigestKind digest = DigestKind::Sha256;
};

// A fixed owner from the --chown option.
struct ChownOwner {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  bool operator==(const ChownOwner&) const = default;
};

// "user", "user:group" or "user.group"; names or decimal numbers. Without a
// group the user's primary group, or the user number when there is none.
// A name containing a dot counts as a whole when such an account exists.
[[nodiscard]] Result<ChownOwner> parseChown(std::string_view text, const AccountTable& users,
                                            const AccountTable& groups);
// The same against this system's accounts (Linux).
[[nodiscard]] Result<ChownOwner> parseChown(std::string_view text, AccountLookup& accounts);

class Receiver {
 public:
  Receiver(Channel& ch, ReceiverConfig config);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Runs the whole conversation, from SyncBegin to SyncDone. Inside an agent
  // a failure other than a lost connection or the Sender's own error has
  // already been sent as E and comes back as a Reported error.
  [[nodiscard]] Status run();

  [[nodiscard]] const ReceiverStats& stats() const { return stats_; }
  // The Sender's statistics from SyncEnd (zero until it arrived).
  [[nodiscard]] const SenderStats& peerStats() const { return peerStats_; }
  // Content received of the file that was being received when run()
  // failed and that waits in its partial file for the next attempt, its
  // resumed prefix not included; 0 when none was kept.
  [[nodiscard]] std::int64_t unfinishedBytes() const { return unfinished_; }

 private:
  // A folder on the way from the root to the one being filled. Its rel is
  // the first relLength bytes of the rel of the deepest one (stackRel_), so
  // that a chain thousands deep does not keep thousands of copies of its path.
  struct OpenDir {
    std::size_t relLength = 0;
    std::optional<DirMeta> meta;
    bool created = false;
    std::optional<FolderId> id;  // the folder as it was entered
  };
  // A folder left, waiting for its metadata; relText holds its rel as a prefix.
  struct LeftDir {
    std::shared_ptr<const std::string> relText;
    OpenDir dir;
    [[nodiscard]] std::string_view rel() const { return std::string_view(*relText).substr(0, dir.relLength); }
  };
  struct FilePlan {
    std::shared_ptr<const std::string> folderRel;  // shared by the files of one record
    std::string name;  // local name in that folder
    std::string tmp;   // the partial file's name in that folder
    [[nodiscard]] std::string rel() const { return folderRel->empty() ? name : *folderRel + "/" + name; }
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    std::uint32_t mode = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    // The offset asked for in Need; 0 when the file is wanted whole. The
    // Sender may send from there or from 0, never from anywhere else.
    std::int64_t resume = 0;
    // The resumed prefix is the start of the existing target file, copied
    // into a new partial file, rather than an earlier partial file.
    bool fromTarget = false;
  };
  using Plans = std::unordered_map<std::int64_t, FilePlan>;
  // What the plan of one file came to; counted in one place (account).
  enum class FileDecision { Failed, UpToDate, KeptNewer, WouldTake, Take };
  struct PlannedFile {
    FileDecision decision = FileDecision::Failed;
    std::optional<FilePlan> plan;  // with Take
  };
  // The folder of the record being planned, shared by its files and links.
  struct RecordFolder {
    std::shared_ptr<const std::string> rel;
    TargetFolder* folder = nullptr;  // null in a dry run into a missing folder
    // Created by this conversation: it holds only what was put there, so
    // its files need no look-up.
    bool fresh = false;
  };
  // The folder whose records are being followed, with the names it holds at
  // the Sender, kept for mirroring up to kMaxMirrorNames.
  struct CurrentFolder {
    std::string rel;
    std::unordered_set<std::string> names;
    bool tooMany = false;  // more entries than can be kept: nothing is deleted here
    void keep(std::string name);
  };
  // The file whose data is arriving.
  struct Incoming {
    std::int64_t id = 0;
    FilePlan plan;  // a copy: the batch's plans are gone when a failed batch unwinds
    std::shared_ptr<TargetFolder> folder;
    // The partial file being written; null once the file has failed, when
    // the rest of its data is dropped.
    std::unique_ptr<TargetFile> file;
    std::int64_t off = 0;
    std::int64_t n = 0;
    std::optional<Error> failure;  // why the file cannot be committed
    bool retryable = false;        // a resumed file that failed is sent again whole
  };
  struct DeferredLink {
    std::shared_ptr<const std::string> folderRel;  // shared by the links of one folder
    std::string name;
    std::string target;
    std::int64_t parentMtime = 0;
  };
  enum class Outcome { Committed, Retry, Failed };
  // Modification times this close are the same where a side cannot tell how
  // finely its file system keeps them (and with senders that do not say).
  static constexpr std::int64_t kLegacyTimeTolerance = 2'000'000'000;
  struct Owners {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
  };

  // Preparation and the conversation (receiver.cpp).
  [[nodiscard]] Status runConversation();
  [[nodiscard]] Status prepare(const SyncBegin& begin);
  [[nodiscard]] std::int64_t timeToleranceFor(std::int64_t senderGrain);
  [[nodiscard]] bool sameTime(std::int64_t a, std::int64_t b) const;
  [[nodiscard]] Status checkJail(const std::string& rel, TargetFolder& folder);
  [[nodiscard]] Status loop();
  [[nodiscard]] Status handleBatch(BatchMsg& batch);
  void failRecordFiles(const DirRec& dir, std::int64_t& fileNumber);
  [[nodiscard]] bool belowBad(const std::string& rel);
  [[nodiscard]] Status enterDir(const std::string& rel, const std::optional<DirMeta>& meta);
  void leaveAll();
  void finishPending();
  [[nodiscard]] std::shared_ptr<TargetFolder> reachLeft(const LeftDir& left, const LeftDir* previous,
                                                         const std::shared_ptr<TargetFolder>& previousFolder);
  void finishAll();
  void makeDeferredLinks();
  [[nodiscard]] Status acceptOwners(const BatchMsg& batch);
  void peerNotes(const std::vector<LogItem>& logs);
  [[nodiscard]] std::vector<LogItem> takeLogs();
  [[nodiscard]] std::optional<Owners> ownerFor(std::uint32_t uid, std::uint32_t gid);
  [[nodiscard]] PlannedFile planFile(const RecordFolder& where, const std::string& name, const Entry& entry);
  void account(std::int64_t id, const Entry& entry, PlannedFile planned, Plans& plans, NeedMsg& need);
  void finishCurrent(const DirRec& dir);
  [[nodiscard]] std::string hashOf(TargetFolder& folder, const std::string& name);
  void logf(LogLevel level, std::string text);
  [[nodiscard]] static Error unexpectedFrameError(char type);
  void settle(std::int64_t size);

  // The open folders below the root (receiver.cpp): a few kept open, the
  // rest opened again from the nearest open ancestor without following links.
  [[nodiscard]] Result<std::shared_ptr<TargetFolder>> openFolder(const std::string& rel);
  void forgetFolders(const std::string& rel);
  [[nodiscard]] std::string joinRel(const std::string& folderRel, const std::string& name) const;
  [[nodiscard]] std::string displayRel(const std::string& rel) const;
  [[nodiscard]] std::string localPath(const std::string& rel) const;

  // File data, commit, links and deletion (receiver_files.cpp, receiver_tree.cpp).
  [[nodiscard]] Status receiveFiles(Plans& plans);
  [[nodiscard]] Status openIncoming(std::int64_t id, const FilePlan& plan, std::int64_t off);
  [[nodiscard]] Status startIncoming(std::int64_t off);
  [[nodiscard]] Result<std::unique_ptr<TargetFile>> startFromTarget(std::int64_t off);
  [[nodiscard]] Result<std::unique_ptr<TargetFile>> startFromPartial(std::int64_t off);
  [[nodiscard]] Status writeIncoming(std::string_view data);
  [[nodiscard]] Result<std::string_view> inflate(std::string_view block);
  [[nodiscard]] Outcome commit(const FileEndMsg& end, std::set<std::int64_t>& retried);
  [[nodiscard]] Status replace(TargetFolder& folder, const std::string& tmp, const std::string& name,
                               const std::string& rel);
  void fixMeta(TargetFolder& folder, const std::string& name, const FileInfo& info, const Entry& entry);
  void doSymlink(const RecordFolder& where, const std::string& name, const Entry& entry,
                 const std::optional<DirMeta>& folderMeta);
  bool makeLink(TargetFolder& folder, const std::string& name, const std::string& target, const std::string& rel);
  void deleteExtras(const std::string& rel, const std::unordered_set<std::string>& names);
  [[nodiscard]] Status removeTree(TargetFolder& folder, const std::string& name, const std::string& rel);
  void closeIncoming(bool removePartial);
  void abortIncoming();
  void fatalDrain(const std::string& text);

  Channel& ch_;
  ReceiverConfig config_;
  TargetSystem& fs_;
  PathSystem system_;
  ReceiverStats stats_;
  SenderStats peerStats_;

  bool srcPosix_ = false;
  bool single_ = false;
  bool withdraw_ = false;  // the Sender may take back a file that changed while it was read
  // Times at most this far apart are the same: less than one step of the
  // coarser of the two file systems' clocks.
  std::int64_t timeTolerance_ = kLegacyTimeTolerance;
  std::int64_t unfinished_ = 0;
  Filter filter_;
  std::vector<LogItem> logs_;
  NoteLimit noteLimit_;  // the Receiver's own notes
  NoteLimit peerLimit_;  // the Sender's notes, handed to logPeer
  // The Sender's user and group numbers that have a name here, mapped to the
  // local numbers of those names; kept only where owners are set.
  std::unordered_map<std::uint32_t, std::uint32_t> uidMap_, gidMap_;
  std::size_t ownerNames_ = 0;
  AccountLookup accounts_;  // names from the Sender, so its look-ups are bounded
  bool canChown_ = false;
  bool applyMode_ = false;
  std::optional<ChownOwner> chown_;
  bool rootExisted_ = false;
  std::int64_t freeBytes_ = -1;  // at the target root or its nearest existing folder; -1 when unknown

  std::shared_ptr<TargetFolder> rootFolder_;  // null only in a dry run into a missing root
  // Recently used folders by rel, most recent first; at most kCachedFolders.
  std::list<std::pair<std::string, std::shared_ptr<TargetFolder>>> folderCache_;
  std::unordered_map<std::string, decltype(folderCache_)::iterator> folderIndex_;

  std::shared_ptr<const std::string> stackRel_;  // the rel of the deepest folder of stack_
  std::vector<OpenDir> stack_;
  std::vector<LeftDir> pending_;
  std::optional<CurrentFolder> current_;
  // The folder that could not be created and whose subtree the Sender is
  // still listing; files below it fail. The walk is depth first, so one is
  // enough: a record outside it means its subtree is over.
  std::optional<std::string> badFolder_;

  std::optional<Incoming> in_;
  ContentHash hash_;
  std::vector<DeferredLink> links_;
  std::vector<char> buf_;  // 512 KiB, for reading partial files and digests
  libdeflate_decompressor* inflater_ = nullptr;
  std::vector<char> zout_;  // inflated block
};

}  // namespace kv
