#include "sync/sender.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <mutex>
#include <deque>
#include <condition_variable>
#include <cerrno>
#include <thread>

#include "core/lang.hpp"
#include "sync/mirror_guard.hpp"
#include "sync/filter.hpp"
#include "sync/names.hpp"
#include "sync/transfer_queue.hpp"
#include "sync/walk.hpp"
#include "sys/sys.hpp"
#include "sys/time_grain.hpp"

namespace kv {
namespace {

#ifdef _WIN32
constexpr bool kOnWindows = true;
constexpr char kOwnOs[] = "windows";
#else
constexpr bool kOnWindows = false;
constexpr char kOwnOs[] = "posix";
#endif

// A file changed in the tick of the stamping clock that its read begins in
// is read once that tick is over. A change time further ahead than this is
// another machine's clock (a network file system), which waiting cannot fix.
constexpr std::int64_t kSettleWindowNanos = 50'000'000;
constexpr int kSettleRounds = 3;

Error sourceError(const std::string& src, const Error& cause) {
  return Error::plain(trf("Quelle {}: {}", "Source {}: {}", src, errText(cause)));
}

Error badNumber() { return errProto("ungültige Datei-Nummer vom Empfänger", "invalid file number from the receiver"); }

std::int64_t timeGrainOf(const Held& held) {
#ifdef _WIN32
  return timeGrainOfHandle(held.handle());
#else
  return timeGrainOfDescriptor(held.fd());
#endif
}

// The file's version before its first byte is read. A write in the same tick
// of the stamping clock as this look would move neither of its times, so a
// file changed just now is looked at again once that tick is over: a few
// milliseconds, only for files changed a moment before they are read.
// `clock` is the stamping clock read before the file was opened.
Result<FileVersion> versionBeforeReading(SourceFile& source, std::int64_t clock) {
  FileVersion version = KV_TRY(source.version());
  for (int round = 0; round < kSettleRounds; ++round) {
    if (version.ctime < clock || version.ctime - clock >= kSettleWindowNanos) break;
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kSettleWindowNanos);
    while (fileStampClock() <= version.ctime && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    clock = fileStampClock();
    version = KV_TRY(source.version());
  }
  return version;
}

// Reads a regular file block by block. Once as much was read as the file
// held when it was listed, a short read is its end: a small file costs one
// read call. Before that a short read is retried, as some file systems return
// them in the middle of a file.
class BlockReader {
 public:
  BlockReader(SourceFile& file, std::int64_t listedSize) : file_(file), listedSize_(listedSize) {}

  Result<std::size_t> read(char* buf, std::size_t size) {
    std::size_t got = 0;
    while (got < size && !atEnd_) {
      std::size_t n = KV_TRY(file_.read(std::span<char>(buf + got, size - got)));
      if (n == 0) {
        atEnd_ = true;
        break;
      }
      got += n;
      total_ += static_cast<std::int64_t>(n);
      if (got < size && total_ >= listedSize_) atEnd_ = true;
    }
    return got;
  }

 private:
  SourceFile& file_;
  std::int64_t listedSize_;
  std::int64_t total_ = 0;
  bool atEnd_ = false;
};

// Files at least this large are read ahead.
constexpr std::int64_t kReadAheadMin = 4 * kMaxBlock;

// Reads and hashes a file's blocks on a thread of its own, a few blocks
// ahead of the sending thread, which meanwhile compresses and sends: reading
// and hashing then add nothing to the time on the sending path. The reader
// and the hash belong to the reading thread until the pipe is destroyed.
class ReadAheadPipe {
 public:
  ReadAheadPipe(BlockReader& reader, ContentHash& hash) : reader_(reader), hash_(hash) {
    for (auto& buffer : buffers_) buffer.resize(static_cast<std::size_t>(kMaxBlock));
    thread_ = std::thread([this] { produce(); });
  }
  ~ReadAheadPipe() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  ReadAheadPipe(const ReadAheadPipe&) = delete;
  ReadAheadPipe& operator=(const ReadAheadPipe&) = delete;

  // The next block, empty at the end; valid until the next call.
  Result<std::string_view> next() {
    std::unique_lock lock(mu_);
    if (holding_) {
      holding_ = false;
      ++taken_;
      changed_.notify_all();
    }
    changed_.wait(lock, [&] { return read_ > taken_ || done_; });
    if (read_ == taken_) {
      if (!status_) return fail(status_.error());
      return std::string_view();
    }
    holding_ = true;
    std::size_t slot = taken_ % kSlots;
    return std::string_view(buffers_[slot].data(), sizes_[slot]);
  }

 private:
  static constexpr std::size_t kSlots = 3;

  void produce() {
    std::unique_lock lock(mu_);
    while (true) {
      changed_.wait(lock, [&] { return read_ - taken_ < kSlots || stop_; });
      if (stop_) return;
      std::size_t slot = read_ % kSlots;
      lock.unlock();
      auto got = reader_.read(buffers_[slot].data(), buffers_[slot].size());
      if (got && *got > 0) hash_.update(std::string_view(buffers_[slot].data(), *got));
      lock.lock();
      if (!got || *got == 0) {
        if (!got) status_ = fail(std::move(got).error());
        done_ = true;
        changed_.notify_all();
        return;
      }
      sizes_[slot] = *got;
      ++read_;
      changed_.notify_all();
    }
  }

  BlockReader& reader_;
  ContentHash& hash_;
  std::array<std::vector<char>, kSlots> buffers_;
  std::array<std::size_t, kSlots> sizes_{};
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t read_ = 0;   // blocks read, GUARDED_BY(mu_)
  std::size_t taken_ = 0;  // blocks the sending thread is done with, GUARDED_BY(mu_)
  bool holding_ = false;   // the sending thread holds block taken_
  bool done_ = false;      // the end or a failure was reached
  bool stop_ = false;
  Status status_;
  std::thread thread_;
};

}  // namespace

void Throttle::spend(std::int64_t bytes) {
  if (rate_ <= 0) return;
  auto now = Clock::now();
  auto slack = std::chrono::milliseconds(300);
  if (allow_ < now - slack) allow_ = now - slack;
  allow_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(static_cast<double>(bytes) / rate_));
  if (allow_ > now) std::this_thread::sleep_until(allow_);
}

Sender::Sender(Channel& ch, SenderConfig config)
    : ch_(ch),
      config_(std::move(config)),
      onWindows_(kOnWindows),
      accounts_(config_.accounts),
      buffer_(static_cast<std::size_t>(kMaxBlock)) {
  if (config_.opts.compress.empty()) config_.opts.compress = "auto";
  const std::string& mode = config_.opts.compress;
  compression_ = mode == "auto" ? Compression::Auto : mode == "on" ? Compression::On : Compression::Off;
  if (config_.opts.bwLimit > 0) throttle_ = std::make_unique<Throttle>(static_cast<double>(config_.opts.bwLimit));
}

Sender::~Sender() = default;

void Sender::note(LogLevel level, std::string text) {
  std::lock_guard lock(notesMutex_);
  if (!noteLimit_.admit(text)) return;
  if (config_.logLocal) config_.logLocal(level, text);
  notes_.push_back(LogItem{std::string(logLevelCode(level)), std::move(text)});
}

Status Sender::refuseTargetHoldingSource(const SyncReady& ready, const Held& source) {
  auto holds = mirrorTargetHolds(ready, source);
  if (holds && !*holds) return {};
  Error refusal =
      holds ? Error::plain(trf("Das Ziel {} enthält die Quelle {} – Spiegeln (--delete) würde die Quelle löschen. "
                               "Bitte ein Ziel wählen, das die Quelle nicht enthält, oder ohne --delete übertragen.",
                               "The target {} contains the source {} – mirroring (--delete) would delete the source. "
                               "Please choose a target that does not contain the source, or transfer without --delete.",
                               ready.dst, config_.src))
            : sourceError(config_.src, holds.error());
  // The Receiver waits for the first batch: it learns here that none comes.
  ch_.sendErr(refusal.text());
  return fail(Error::reported(std::move(refusal)));
}

std::vector<LogItem> Sender::takeNotes() {
  std::lock_guard lock(notesMutex_);
  std::vector<LogItem> out = std::move(notes_);
  notes_.clear();
  noteLimit_.frameDone();
  return out;
}

void Sender::peerNotes(const std::vector<LogItem>& logs) {
  if (!config_.logPeer) return;
  for (const auto& item : logs) {
    std::string text = item.text;
    if (peerLimit_.admit(text)) config_.logPeer(logLevelOf(item.level), text);
  }
  peerLimit_.frameDone();
}

Result<ReceiverStats> Sender::run() {
  std::int64_t wireStart = -1;
  auto result = [&]() -> Result<ReceiverStats> {
    Held held;
    if (config_.held) {
      held = std::move(*config_.held);
      config_.held.reset();
    } else {
      auto opened = holdPath(config_.src);
      if (!opened) return fail(sourceError(config_.src, opened.error()));
      held = std::move(*opened);
    }
    auto examined = examineHeld(held);
    if (!examined) return fail(sourceError(config_.src, examined.error()));
    const FileInfo& info = *examined;
    bool isDir = info.type == FileType::Folder;
    if (!isDir && info.type != FileType::File)
      return fail(Error::plain(trf("Quelle {} ist weder Datei noch Ordner", "Source {} is neither a file nor a folder",
                                   config_.src)));

    std::vector<std::string> patterns = config_.opts.excludes;
    std::vector<std::string> anchored;
    if (config_.opts.defaultExcludes) {
      patterns.emplace_back(kDefaultExcludePattern);
      if (isDir) anchored = defaultAnchored(config_.src, runningPathSystem());
    }
    auto filter = KV_TRY(newFilter(patterns, anchored, onWindows_));

    SyncBegin begin;
    begin.single = !isDir;
    begin.os = kOwnOs;
    begin.ci = onWindows_;
    begin.excludes = patterns;
    begin.anchored = anchored;
    begin.haveTotals = config_.opts.haveTotals;
    begin.totalFiles = config_.opts.totalFiles;
    begin.totalBytes = config_.opts.totalBytes;
    begin.timeGrain = timeGrainOf(held);
    begin.features = {std::string(kFeatureWithdraw)};
    KV_TRY(ch_.sendMsg(kFrameSyncBegin, begin));
    // The count starts after SyncBegin, so the G frame itself is not in it.
    wireStart = ch_.wire();

    auto ready = KV_TRY(recvAs<SyncReady>(ch_, kFrameSyncReady));
    withdraw_ = hasFeature(ready.features, kFeatureWithdraw);
    if (isDir) KV_TRY(refuseTargetHoldingSource(ready, held));
    if (config_.progress) config_.progress->phase(ProgressPhase::Sync);

    if (isDir) {
      KV_TRY(pumpTree(std::move(held), filter));
    } else {
      KV_TRY(pumpFile(std::move(held), info));
    }

    SyncEnd end;
    stats_.wireBytes = ch_.wire() - wireStart;
    end.stats = stats_;
    end.logs = takeNotes();
    {
      std::lock_guard lock(notesMutex_);
      if (auto more = noteLimit_.summary()) {
        if (config_.logLocal) config_.logLocal(logLevelOf(more->level), more->text);
        end.logs.push_back(std::move(*more));
      }
    }
    KV_TRY(ch_.sendMsg(kFrameSyncEnd, end));
    auto done = KV_TRY(recvAs<SyncDone>(ch_, kFrameSyncDone));
    peerNotes(done.logs);
    if (auto more = peerLimit_.summary(); more && config_.logPeer) config_.logPeer(logLevelOf(more->level), more->text);
    return done.stats;
  }();
  // Whatever way the run ends, the wire count covers what went out after SyncBegin.
  if (wireStart >= 0) stats_.wireBytes = ch_.wire() - wireStart;
  return result;
}

namespace {

// Listings handed from the walking thread to the sending one. Bounded by the
// entries and path elements it holds, so the walk runs at most about two
// batches ahead, also in a chain of folders thousands deep.
class ListingQueue {
 public:
  static constexpr std::size_t kMaxQueuedEntries = 2 * kMaxChunkEntries + 1;

  static std::size_t weight(const DirListing& listing) { return listing.entries.size() + listing.wire.size(); }

  // Walking thread: waits for room; false once the consumer gave up.
  bool push(DirListing&& listing) {
    std::unique_lock lock(mutex_);
    std::size_t size = weight(listing);
    room_.wait(lock, [&] { return stopped_ || queued_ == 0 || queued_ + size <= kMaxQueuedEntries; });
    if (stopped_) return false;
    queued_ += size;
    items_.push_back(std::move(listing));
    ready_.notify_one();
    return true;
  }
  // Walking thread: the walk is over with this outcome.
  void finish(Status outcome) {
    std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
    done_ = true;
    ready_.notify_one();
  }
  // Sending thread: the next listing, or nothing when the walk is over.
  std::optional<DirListing> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || done_; });
    if (items_.empty()) return std::nullopt;
    DirListing out = std::move(items_.front());
    items_.pop_front();
    queued_ -= weight(out);
    room_.notify_one();
    return out;
  }
  // Sending thread: stop the walk (the channel failed).
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    room_.notify_all();
  }
  Status outcome() {
    std::lock_guard lock(mutex_);
    return outcome_;
  }

 private:
  std::mutex mutex_;  // guards everything below
  std::condition_variable ready_, room_;
  std::deque<DirListing> items_;
  std::size_t queued_ = 0;
  bool done_ = false, stopped_ = false;
  Status outcome_;
};

}  // namespace

// The walk runs on its own thread while this one sends batches and file
// data, so listing the next folders overlaps with the Receiver writing the
// current ones. Frames still leave in the order the protocol fixes: only
// this thread touches the channel.
Status Sender::pumpTree(Held root, const Filter& filter) {
  // A second hold of the same folder for this thread: files are opened below it.
  auto second = root.duplicate();
  if (!second) return fail(sourceError(config_.src, second.error()));
  auto adopted = adoptSourceFolder(std::move(*second));
  if (!adopted) return fail(sourceError(config_.src, adopted.error()));
  sourceRoot_ = std::move(*adopted);

  WalkOptions wo;
  wo.systemsDiffer = pathSystemOf(config_.peerOS) != runningPathSystem();
  wo.targetWindows = pathSystemOf(config_.peerOS) == PathSystem::Windows && !onWindows_;
  wo.ownerAndMode = !onWindows_;
  wo.digests = config_.opts.checksum;
  wo.digestKind = config_.digest;

  ListingQueue queue;
  SenderStats walkCounters;  // written by the walking thread only, merged after it ended
  std::thread walker([&, lang = std::string(currentLang())] {
    // The walk's notes go to the peer, in the language of this conversation.
    ThreadLang conversationLang(lang);
    auto outcome = walkTree(
        std::move(root), filter, wo, walkCounters,
        [this](LogLevel level, std::string text) { note(level, std::move(text)); },
        [&](DirListing& listing) -> Status {
          DirListing copy;
          copy.wire = std::move(listing.wire);
          copy.rel = std::move(listing.rel);
          copy.meta = listing.meta;
          copy.entries = std::move(listing.entries);
          copy.rels = std::move(listing.rels);
          copy.err = std::move(listing.err);
          if (!queue.push(std::move(copy))) return fail(Error::plain("stopped"));
          return {};
        });
    queue.finish(std::move(outcome));
  });

  Status sending;
  while (auto listing = queue.pop()) {
    sending = addFolder(*listing);
    if (!sending) {
      queue.stop();
      break;
    }
  }
  walker.join();
  stats_.excluded += walkCounters.excluded;
  stats_.unreadable += walkCounters.unreadable;
  stats_.renamed += walkCounters.renamed;
  stats_.linksSkipped += walkCounters.linksSkipped;
  stats_.specials += walkCounters.specials;
  stats_.junctions += walkCounters.junctions;
  stats_.dirs += walkCounters.dirs;
  if (!sending) return sending;
  Status walked = queue.outcome();
  if (!walked) {
    if (walked.error().kind() == ErrorKind::System) return fail(sourceError(config_.src, walked.error()));
    return walked;
  }
  if (!batch_.dirs.empty()) KV_TRY(exchange());
  return {};
}

Status Sender::pumpFile(Held file, const FileInfo& info) {
  std::string base = config_.src.substr(config_.src.find_last_of(onWindows_ ? "/\\" : "/") + 1);
  auto adopted = adoptSourceFile(std::move(file));
  if (!adopted) return fail(sourceError(config_.src, adopted.error()));
  single_ = std::move(*adopted);
  Entry entry;
  entry.name = (pathSystemOf(config_.peerOS) == PathSystem::Windows && !onWindows_) ? winSafeName(base) : toWire(base);
  entry.kind = EntryKind::File;
  entry.size = info.size;
  entry.mtime = info.mtime;
  if (!onWindows_) {
    entry.mode = info.mode;
    entry.uid = info.uid;
    entry.gid = info.gid;
  }
  if (config_.opts.checksum) entry.hash = hashSource(*single_, config_.digest);
  if (!onWindows_) announceOwner(entry.uid, entry.gid);
  DirRec rec;
  rec.entries.push_back(std::move(entry));
  batch_.dirs.push_back(std::move(rec));
  files_.push_back(BatchFile{base, info.size});
  return exchange();
}

void Sender::announceOwner(std::uint32_t uid, std::uint32_t gid) {
  if (usersSeen_.insert(uid).second) {
    std::string name = accounts_.userName(uid);
    if (!name.empty()) batch_.users[uid] = std::move(name);
  }
  if (groupsSeen_.insert(gid).second) {
    std::string name = accounts_.groupName(gid);
    if (!name.empty()) batch_.groups[gid] = std::move(name);
  }
}

Status Sender::addFolder(DirListing& listing) {
  const std::size_t total = listing.entries.size();
  std::size_t start = 0;
  bool first = true;
  do {
    std::size_t count = std::min(total - start, kMaxChunkEntries);
    DirRec rec;
    rec.path = listing.wire;
    if (first) rec.meta = listing.meta;
    rec.more = start + count < total;
    rec.err = listing.err;
    rec.entries.reserve(count);
    std::int64_t estimate = static_cast<std::int64_t>(rec.path.size() + 1) * kPathElementSizeEstimate;
    for (std::size_t i = start; i < start + count; ++i) {
      Entry& e = listing.entries[i];
      estimate += static_cast<std::int64_t>(e.name.size() + e.target.size()) + kEntrySizeEstimate;
      if (e.isFile()) files_.push_back(BatchFile{std::move(listing.rels[i]), e.size});
      rec.entries.push_back(std::move(e));
    }
    if (!onWindows_) {
      if (rec.meta) announceOwner(rec.meta->uid, rec.meta->gid);
      for (const auto& e : rec.entries) announceOwner(e.uid, e.gid);
    }
    batchEntries_ += count + 1;
    batchEstimate_ += estimate;
    batch_.dirs.push_back(std::move(rec));
    if (batchEntries_ > kBatchEntryLimit || batch_.dirs.size() > kBatchDirLimit || batchEstimate_ > kBatchSizeLimit)
      KV_TRY(exchange());
    start += count;
    first = false;
  } while (start < total);
  return {};
}

Status Sender::checkNumber(std::int64_t id) const {
  if (id < 0 || id >= static_cast<std::int64_t>(files_.size())) return fail(badNumber());
  return {};
}

Status Sender::exchange() {
  batch_.logs = takeNotes();
  KV_TRY(ch_.sendMsg(kFrameBatch, batch_));
  batch_ = BatchMsg{};
  batchEntries_ = 0;
  batchEstimate_ = 0;

  auto need = KV_TRY(awaitReply<NeedMsg>(kFrameNeed));
  peerNotes(need.logs);

  std::vector<char> wanted(files_.size(), 0);
  for (std::int64_t id : need.ids) {
    KV_TRY(checkNumber(id));
    if (wanted[static_cast<std::size_t>(id)]) return fail(badNumber());
    wanted[static_cast<std::size_t>(id)] = 1;
  }
  Progress* prog = config_.progress;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (wanted[i]) continue;
    stats_.upToDateFiles++;
    stats_.upToDateBytes += files_[i].size;
    if (prog) prog->fileDone(files_[i].size);
  }

  if (config_.opts.dryRun) {
    for (std::int64_t id : need.ids) {
      const auto& f = files_[static_cast<std::size_t>(id)];
      stats_.wouldFiles++;
      stats_.wouldBytes += f.size;
      if (prog) prog->fileDone(f.size);
    }
  } else if (!need.ids.empty()) {
    TransferQueue queue(std::move(need.ids), files_.size());
    while (true) {
      std::int64_t passWire = 0;
      while (!queue.empty() && passWire < kTransferWindow) {
        std::int64_t id = queue.take();
        std::int64_t offset = 0;
        if (auto it = need.resume.find(id); it != need.resume.end()) {
          offset = std::max<std::int64_t>(it->second, 0);
          need.resume.erase(it);
        }
        const OnChange onChange = queue.maySendAgain(id) ? OnChange::SendAgain : OnChange::GiveUp;
        auto sent = KV_TRY(sendFile(id, files_[static_cast<std::size_t>(id)], offset, onChange));
        queue.sent(id, sent.offset + sent.contentBytes);
        passWire += sent.wireBytes + kFileWindowCost;
        if (sent.again) {
          // Withdrawn: it counts when it ends.
          queue.sendAgain(id);
          if (prog) prog->retried(0, queue.lastRead(id));
          continue;
        }
        if (prog) prog->fileDone(0);
      }
      KV_TRY(ch_.sendMsg(kFrameBatchEnd, BatchEndMsg{queue.empty()}));
      auto ack = KV_TRY(awaitReply<BatchAckMsg>(kFrameBatchAck));
      peerNotes(ack.logs);
      stats_.sentFiles += ack.ok;
      stats_.sentBytes += ack.bytes;
      stats_.failed += ack.failed;
      bool retrying = false;
      for (std::int64_t id : ack.retry) {
        KV_TRY(checkNumber(id));
        switch (queue.retry(id)) {
          case TransferQueue::Retry::AlreadyWaiting:
            continue;
          case TransferQueue::Retry::TooOften:
            return fail(badNumber());
          case TransferQueue::Retry::Queued:
            break;
        }
        retrying = true;
        if (prog) prog->retried(1, queue.lastRead(id));
        endedFiles_ -= 1;
        endedBytes_ -= files_[static_cast<std::size_t>(id)].size;
      }
      if (queue.empty() && !retrying) break;
    }
  }
  files_.clear();
  return {};
}

Result<Sender::SendResult> Sender::sendFile(std::int64_t id, const BatchFile& file, std::int64_t offset,
                                            OnChange onChange) {
  SendResult result;
  result.offset = offset;
  inFlight_ = 0;
  if (config_.progress) config_.progress->current(file.rel);
  // Read before the file is looked at: a change after that look gets a
  // stamp of at least this clock.
  const std::int64_t clock = fileStampClock();

  // A file of a tree is opened below the source root without following any
  // link on the way; what was swapped in after listing is reported, not read.
  std::unique_ptr<SourceFile> opened;
  SourceFile* source = single_.get();
  Status ready;
  if (single_) {
    ready = single_->rewind();
  } else if (auto below = sourceRoot_->openFileBelow(file.rel)) {
    opened = std::move(*below);
    source = opened.get();
  } else {
    ready = fail(below.error());
  }
  Result<FileVersion> before =
      ready ? versionBeforeReading(*source, clock) : Result<FileVersion>(fail(ready.error()));
  if (!before) {
    KV_TRY(ch_.sendMsg(kFrameFileErr, FileErrMsg{id, errText(before.error())}));
    return result;
  }
  KV_TRY(ch_.sendMsg(kFrameFile, FileMsg{id, offset}));
  // The Receiver rebuilds the digest of its resumed prefix meanwhile.
  if (offset > 0) KV_TRY(ch_.flush());
  auto st = sendContent(id, *source, file, offset, *before, result);
  if (!st) {
    // A failure that is not the channel's: the file could not be read.
    if (st.error().kind() == ErrorKind::System) {
      inFlight_ = 0;
      KV_TRY(ch_.sendMsg(kFrameFileErr, FileErrMsg{id, errText(st.error())}));
      return result;
    }
    return fail(std::move(st).error());
  }
  if (result.changed) KV_TRY(reportChanged(id, file, onChange, result));
  return result;
}

// What was read is no one version of the file: its data must not reach the
// final name. Where the Receiver can take it back the file is sent once
// more; otherwise, or when it keeps changing, it is failed with x, so the
// target keeps what it had and the next run sends the file again.
Status Sender::reportChanged(std::int64_t id, const BatchFile& file, OnChange onChange, SendResult& result) {
  inFlight_ = 0;
  std::string why(tr("während der Übertragung geändert", "changed during the transfer"));
  if (withdraw_ && onChange == OnChange::SendAgain) {
    result.again = true;
    note(LogLevel::Info, trf("{}: während der Übertragung geändert – wird erneut gesendet",
                             "{}: changed during the transfer – sent again", file.rel));
    return ch_.sendMsg(kFrameFileErr, FileErrMsg{id, std::move(why), true, true});
  }
  ++stats_.changed;
  note(LogLevel::Warning, trf("{}: während der Übertragung geändert – nicht übertragen",
                              "{}: changed during the transfer – not transferred", file.rel));
  return ch_.sendMsg(kFrameFileErr, FileErrMsg{id, std::move(why), withdraw_, false});
}

Status Sender::sendContent(std::int64_t id, SourceFile& source, const BatchFile& file, std::int64_t offset,
                           const FileVersion& before, SendResult& result) {
  ContentHash hash(config_.digest);
  Progress* prog = config_.progress;
  BlockReader reader(source, file.size);
  std::int64_t prefixRead = 0;
  while (prefixRead < offset) {
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(offset - prefixRead, kMaxBlock));
    std::size_t n = KV_TRY(reader.read(buffer_.data(), want));
    if (n == 0) break;  // the source shrank: the digest will not match and the file is retried
    hash.update(std::string_view(buffer_.data(), n));
    prefixRead += static_cast<std::int64_t>(n);
  }
  if (prog) prog->bytesMoved(prefixRead, 0);

  const bool automatic = compression_ == Compression::Auto;
  if (compression_ == Compression::On) {
    tryCompress_ = true;
  } else if (automatic) {
    std::string_view extension = pathExtension(file.rel);
    std::size_t cut = file.rel.rfind('/');
    std::string_view folder = cut == std::string::npos ? std::string_view() : std::string_view(file.rel).substr(0, cut);
    tryCompress_ =
        !incompressibleExtension(extension) && choice_.tryFile(lowerName(extension), file.size - offset, folder);
  } else {
    tryCompress_ = false;
  }
  bool firstTry = true;
  // A test that changes the file at a known block reads block by block.
  std::optional<ReadAheadPipe> ahead;
  if (!config_.afterBlock && file.size - offset >= kReadAheadMin) ahead.emplace(reader, hash);
  while (true) {
    std::string_view block;
    if (ahead) {
      block = KV_TRY(ahead->next());
    } else {
      std::size_t got = KV_TRY(reader.read(buffer_.data(), buffer_.size()));
      block = std::string_view(buffer_.data(), got);
      hash.update(block);
    }
    const std::size_t n = block.size();
    if (n == 0) break;
    if (config_.afterBlock)
      config_.afterBlock(file.rel, prefixRead + result.contentBytes + static_cast<std::int64_t>(n));
    std::string_view frame = block;
    char type = kFrameData;
    // In "auto" mode the blocks of a file worth trying tell the choice how
    // they went: compressed ones the compressor's speed and the ratio, plain
    // ones how long plain has held.
    const bool measuring = automatic && tryCompress_ && n >= static_cast<std::size_t>(kMinCompressBlock);
    const bool compressing = tryCompress_ && n >= static_cast<std::size_t>(kMinCompressBlock) &&
                             (!automatic || choice_.compressNext());
    std::int64_t compressNanos = 0;
    if (compressing) {
      auto started = std::chrono::steady_clock::now();
      std::string_view packed = compressor_.compress(block, n - n / 8 - 1);
      if (!packed.empty()) {
        frame = packed;
        type = kFrameDataDeflate;
      } else if (automatic) {
        tryCompress_ = false;
      }
      if (automatic && firstTry) choice_.learn(!packed.empty());
      firstTry = false;
      compressNanos =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
    }
    // A send failure is the channel's and ends the exchange.
    auto sent = ch_.send(type, frame);
    if (!sent) return fail(Error::connLost(std::move(sent).error()));
    auto frameBytes = static_cast<std::int64_t>(frame.size()) + 5;
    if (measuring) {
      if (compressing) {
        choice_.compressed(static_cast<std::int64_t>(n), frameBytes, compressNanos);
      } else {
        choice_.plain(static_cast<std::int64_t>(n));
      }
    }
    if (prog) prog->bytesMoved(static_cast<std::int64_t>(n), static_cast<std::int64_t>(n));
    if (throttle_) {
      // A bandwidth limit is a slow link too.
      auto before = std::chrono::steady_clock::now();
      throttle_->spend(frameBytes);
      throttleNanos_ +=
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - before).count();
    }
    // Every frame's waiting counts, whether its file was tried or not.
    if (automatic) {
      choice_.channel(ch_.wire(), ch_.writeNanos() + throttleNanos_, replyNanos_,
                      std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count());
    }
    result.contentBytes += static_cast<std::int64_t>(n);
    result.wireBytes += frameBytes;
    inFlight_ = result.contentBytes;
  }
  ahead.reset();

  // The same version after the last read as before the first, and all of
  // it read: the bytes sent are that version. The digest alone proves only
  // that what was read arrived.
  FileVersion after = KV_TRY(source.version());
  std::int64_t size = prefixRead + result.contentBytes;
  if (after != before || after.size != size) {
    result.changed = true;
    return {};
  }
  inFlight_ = 0;
  endedFiles_ += 1;
  endedBytes_ += size;
  return ch_.sendMsg(kFrameFileEnd, FileEndMsg{id, size, after.mtime, hash.digest()});
}

}  // namespace kv
