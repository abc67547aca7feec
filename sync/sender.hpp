// The Sender: the source side of a transfer. It walks the source tree,
// streams the listings in batches, sends the content of every file the
// Receiver asks for (compressed where that pays, hashed for verification,
// paced to a bandwidth limit), re-sends what the Receiver asks to retry and
// ends with its statistics. The source is held open from the start: files
// are read through the folder they were listed in, below that hold, so a
// link or folder swapped in after listing is reported, never followed.
//
// Threads: run() owns the channel; a tree is walked on a second thread that
// hands listings over through a bounded queue, and notes (logLocal included)
// may come from that thread. Progress is shared through its atomic fields.
// endedFiles/endedBytes are read after run() has returned.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/requests.hpp"
#include "core/channel.hpp"
#include "sync/block_compressor.hpp"
#include "sync/compress_choice.hpp"
#include "sync/notes.hpp"
#include "sync/records.hpp"
#include "sync/walk.hpp"
#include "sys/accounts.hpp"
#include "sys/held.hpp"

namespace kv {


// Paces bytes to a rate. After a pause it catches up at most 300 ms worth of
// bytes, so the average never exceeds the rate.
class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Throttle(double bytesPerSecond) : rate_(bytesPerSecond) {}
  void spend(std::int64_t bytes);

 private:
  double rate_;
  Clock::time_point allow_{};
};

struct SenderConfig {
  std::string src{};        // resolved source path: a folder or one file
  // The source already held open (an agent resolves it within its jail);
  // without it the Sender opens `src` itself, following links, as the
  // operator's own path.
  std::shared_ptr<Held> held{};
  SendOpts opts{};          // an empty compress means "auto"
  std::string peerOS{};     // the Receiver's system: "windows" or "posix"
  // The file digest both peers agreed on; SHA-256 unless both announced XXH3.
  DigestKind digest = DigestKind::Sha256;
  Progress* progress = nullptr;
  LogFn logLocal{};         // the Sender's own notes, as they are made
  LogFn logPeer{};          // notes that arrive from the Receiver
  AccountSources accounts{};  // where owner names are looked up
  // For tests: called on the sending thread after each block of a file was
  // read and before it goes out, with the file's rel and how much of it was
  // read so far, so that a test can change the file at a known point.
  std::function<void(const std::string& rel, std::int64_t read)> afterBlock{};
};

class Sender {
 public:
  Sender(Channel& ch, SenderConfig config);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Runs the whole conversation; returns the Receiver's statistics.
  [[nodiscard]] Result<ReceiverStats> run();

  [[nodiscard]] const SenderStats& stats() const { return stats_; }
  // Files read to the end and their bytes (resumed prefixes included), less
  // those the Receiver asked to retry: what an interrupted attempt achieved.
  [[nodiscard]] std::int64_t endedFiles() const { return endedFiles_; }
  [[nodiscard]] std::int64_t endedBytes() const { return endedBytes_; }
  // Content sent of the file that was being sent when run() failed, its
  // resumed prefix not included: what may wait in a partial file now.
  [[nodiscard]] std::int64_t unfinishedBytes() const { return inFlight_; }

 private:
  struct BatchFile {
    std::string rel;   // relative path below the source root, "/" between local names
    std::int64_t size = 0;
  };
  struct SendResult {
    std::int64_t wireBytes = 0;     // data frames, headers included
    std::int64_t contentBytes = 0;  // content read and sent, without a resumed prefix
    std::int64_t offset = 0;
    bool changed = false;  // the source changed while it was read
    bool again = false;    // withdrawn: the file is to be sent once more
  };
  // Whether a file whose source changed while it was read may be sent once more.
  enum class OnChange : bool { GiveUp, SendAgain };
  // The --compress option, read once: "auto" lets CompressionChoice decide.
  enum class Compression { Off, On, Auto };

  void note(LogLevel level, std::string text);
  [[nodiscard]] Result<ReceiverStats> runConversation();
  // Ends the conversation when the Receiver mirrors into the source or a
  // folder that holds it, before anything was listed (mirror_guard.hpp).
  [[nodiscard]] Status refuseTargetHoldingSource(const SyncReady& ready, const Held& source);
  [[nodiscard]] Status pumpFile(Held file, const FileInfo& info);
  [[nodiscard]] Status pumpTree(Held root, const Filter& filter);
  // The notes made so far, for the next record that carries them.
  [[nodiscard]] std::vector<LogItem> takeNotes();
  [[nodiscard]] Status addFolder(DirListing& listing);
  [[nodiscard]] Status exchange();
  template <class T>
  [[nodiscard]] Result<T> awaitReply(char expected) {
    auto started = std::chrono::steady_clock::now();
    auto reply = recvAs<T>(ch_, expected);
    replyNanos_ +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
    return reply;
  }
  [[nodiscard]] Status checkNumber(std::int64_t id) const;
  [[nodiscard]] Result<SendResult> sendFile(std::int64_t id, const BatchFile& file, std::int64_t offset,
                                            OnChange onChange);
  [[nodiscard]] Status sendContent(std::int64_t id, SourceFile& source, const BatchFile& file, std::int64_t offset,
                                   const FileVersion& before, SendResult& result);
  [[nodiscard]] Status reportChanged(std::int64_t id, const BatchFile& file, OnChange onChange, SendResult& result);
  void peerNotes(const std::vector<LogItem>& logs);
  void announceOwner(std::uint32_t uid, std::uint32_t gid);

  Channel& ch_;
  SenderConfig config_;
  SenderStats stats_;
  std::mutex notesMutex_;  // notes come from the walking thread too
  std::vector<LogItem> notes_;  // guarded by notesMutex_
  NoteLimit noteLimit_;         // guarded by notesMutex_
  NoteLimit peerLimit_;         // the Receiver's notes; sending thread only
  std::unique_ptr<Throttle> throttle_;
  bool onWindows_ = false;
  bool withdraw_ = false;     // both sides can take back a file that changed while it was read
  Compression compression_ = Compression::Auto;
  bool tryCompress_ = false;  // for the file being sent
  CompressionChoice choice_;  // "auto" mode
  std::int64_t throttleNanos_ = 0;  // time the bandwidth limit held the sending back
  // Time spent waiting for the Receiver's answers, which come once what was
  // sent before has crossed the link and been dealt with: waiting for the
  // way out as much as a blocked write is.
  std::int64_t replyNanos_ = 0;

  // The batch being assembled.
  BatchMsg batch_;
  std::vector<BatchFile> files_;
  std::size_t batchEntries_ = 0;  // entries plus one per DirRec
  std::int64_t batchEstimate_ = 0;
  std::set<std::uint32_t> usersSeen_, groupsSeen_;
  AccountLookup accounts_;

  // Files are opened below this second hold of a source folder (the walk
  // uses the first one on its own thread); a single-file source is read
  // from its own hold every time it is sent.
  std::unique_ptr<WalkFolder> sourceRoot_;
  std::unique_ptr<SourceFile> single_;

  std::vector<char> buffer_;  // one 512 KiB block, reused for every read
  BlockCompressor compressor_;

  std::int64_t endedFiles_ = 0;
  std::int64_t endedBytes_ = 0;
  std::int64_t inFlight_ = 0;  // content sent of the file being sent; 0 between files
};

}  // namespace kv
