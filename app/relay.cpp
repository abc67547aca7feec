/*
 * Carries a file sync or a database copy from one agent to the other, with the app in the middle.
 * In both cases the target is asked first, and the source gets its request only after the target
 * has accepted. A sync uses two threads, one for each direction, which read the passing frames for
 * progress and logs and forward them unchanged. A database copy forwards the export on the calling
 * thread, while a second thread waits for the import's single answer. When forwarding breaks off,
 * both connections are closed, since a thread could otherwise wait for ever on the one still open.
 */
#include "app/relay.hpp"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/channel.hpp"
#include "core/frames.hpp"
#include "core/lang.hpp"
#include "net/transport.hpp"

namespace kv {

// Functions rather than constants, so that the name follows the language set at the time of the
// call.
std::string sourceSide() { return std::string(tr("Quelle", "Source")); }
std::string targetSide() { return std::string(tr("Ziel", "Target")); }

Error sideError(std::string side, Error inner) { return Error::side(std::move(side), std::move(inner)); }

namespace {

// The agents hear these in German whatever the app's language: they are
// only the reason an agent stops waiting, and land in its own log.
constexpr std::string_view kSourceRefused = "Die Quelle hat die Übertragung abgelehnt.";
constexpr std::string_view kSourceAborted = "Die Quelle hat abgebrochen.";
constexpr std::string_view kTargetAborted = "Das Ziel hat abgebrochen.";
constexpr std::string_view kExportNotStarted = "Der Export konnte nicht gestartet werden";

// A thread that is always waited for.
class JoiningThread {
 public:
  explicit JoiningThread(std::function<void()> body) : thread_(std::move(body)) {}
  JoiningThread(const JoiningThread&) = delete;
  JoiningThread& operator=(const JoiningThread&) = delete;
  // The bodies used below capture local variables by reference. A JoiningThread therefore has to
  // be declared after everything its body uses, so that it is joined before those variables go.
  ~JoiningThread() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

void closeBoth(Remote& src, Remote& dst) {
  src.channel().close();
  dst.channel().close();
}

// The state both forwarding threads of one sync share: what the current
// batch holds, to count the Receiver's answers against it.
struct BatchFiles {
  std::mutex mu;
  // A file's id in the frames is its index in both vectors, which are filled in step and hold one
  // batch at a time.
  std::vector<std::int64_t> sizes;  // GUARDED_BY(mu)
  std::vector<std::string> names;   // GUARDED_BY(mu)
};

// Forwards both directions of one sync; forwardSender and forwardReceiver run at the same time on
// two threads. Each receives from one channel and is the only one to send on the other, so the
// batch is all they share here under a lock. Progress and the log hook are called from both
// threads and must stand that. The remotes and the hook are held by reference and have to outlive
// the relay.
class SyncRelay {
 public:
  SyncRelay(Remote& src, Remote& dst, Progress* progress, const SideLogHook& logHook, const RecvOpts& recvOpts)
      : src_(src), dst_(dst), progress_(progress), logHook_(logHook), dryRun_(recvOpts.dryRun) {}

  // Sender frames, old server → new server, up to and with SyncEnd.
  Status forwardSender(SenderStats& stats) {
    Channel& in = src_.channel();
    Channel& out = dst_.channel();
    std::int64_t currentBytes = 0;  // of the file whose data flows; this thread only
    while (true) {
      auto frame = in.recvRaw();
      if (!frame) return fail(sideError(sourceSide(), frame.error()));
      const char type = frame->type;
      const std::string_view payload = frame->payload;
      switch (type) {
        case kFrameBatch:
          // The batch is recorded before the frame is sent on, so the target's answer to it cannot
          // arrive before its sizes are known. A payload that does not decode is still forwarded;
          // only the counting misses it.
          if (BatchMsg batch; json::decodeInto(payload, batch)) takeBatch(batch);
          break;
        case kFrameData:
          currentBytes += static_cast<std::int64_t>(payload.size());
          moved(static_cast<std::int64_t>(payload.size()));
          break;
        case kFrameDataDeflate:
          // A block's full size until the file's end corrects the estimate.
          currentBytes += kMaxBlock;
          moved(kMaxBlock);
          break;
        case kFrameFile:
          if (FileMsg file; json::decodeInto(payload, file)) {
            // Counting starts at the resumed offset, so that the file's end corrects only what is
            // really off: for a file of 1000 bytes resumed at 400, 600 bytes of plain data lead to
            // a correction of 0.
            currentBytes = file.offset;
            {
              std::lock_guard lock(batch_.mu);
              // The id comes from the agent, so its range is checked before it is used as an
              // index.
              if (progress_ && file.id >= 0 && file.id < static_cast<std::int64_t>(batch_.names.size()))
                progress_->current(batch_.names[static_cast<std::size_t>(file.id)]);
            }
            // A resumed prefix counts as dealt with, not as travelled.
            if (progress_ && file.offset != 0) progress_->bytesMoved(file.offset, 0);
          }
          break;
        case kFrameFileEnd:
          if (FileEndMsg end; json::decodeInto(payload, end)) {
            // Settles the estimate and may be negative: if 300 bytes were counted for a file of
            // 250, this reports -50.
            moved(end.size - currentBytes);
            currentBytes = end.size;
            // The bytes have been reported already, so only the number of files goes up.
            if (progress_) progress_->fileDone(0);
          }
          break;
        case kFrameFileErr:
          // A file that failed at the source is finished as well.
          if (FileErrMsg failure; progress_ && json::decodeInto(payload, failure)) progress_->fileDone(0);
          break;
        case kFrameSyncEnd:
          if (SyncEnd end; json::decodeInto(payload, end)) {
            stats = end.stats;
            passLogs(sourceSide(), end.logs);
          }
          break;
        case kFrameError:
          // The source's error frame is not passed on: the target gets a fixed text, while the
          // caller gets the source's own message.
          out.sendErr(kSourceAborted);
          return fail(sideError(sourceSide(), remoteErr(payload)));
        // Frames without a meaning for the relay still travel on below.
        default:
          break;
      }
      if (auto sent = out.send(type, payload); !sent) return fail(sideError(targetSide(), sent.error()));
      // Data goes out with the next control frame, in large writes.
      if (type != kFrameData && type != kFrameDataDeflate) {
        if (auto flushed = out.flush(); !flushed)
          return fail(sideError(targetSide(), Error::connLost(flushed.error())));
      }
      // Tested after sending and flushing, because the target needs the closing frame as well.
      if (type == kFrameSyncEnd) return {};
    }
  }

  // Receiver frames, new server → old server, up to and with SyncDone.
  Status forwardReceiver(ReceiverStats& stats) {
    Channel& in = dst_.channel();
    Channel& out = src_.channel();
    while (true) {
      auto frame = in.recvRaw();
      if (!frame) return fail(sideError(targetSide(), frame.error()));
      const char type = frame->type;
      const std::string_view payload = frame->payload;
      switch (type) {
        case kFrameNeed:
          if (NeedMsg need; json::decodeInto(payload, need)) {
            // Counted before the frame is forwarded, while batch_ still holds the batch that the
            // answer is about; once the source has the answer, it may go on to the next one. The
            // same goes for takeBack below.
            countUnneeded(need.ids);
            passLogs(targetSide(), need.logs);
          }
          break;
        case kFrameBatchAck:
          if (BatchAckMsg ack; json::decodeInto(payload, ack)) {
            takeBack(ack.retry);
            passLogs(targetSide(), ack.logs);
          }
          break;
        case kFrameSyncDone:
          if (SyncDone done; json::decodeInto(payload, done)) {
            stats = done.stats;
            passLogs(targetSide(), done.logs);
          }
          break;
        case kFrameError:
          out.sendErr(kTargetAborted);
          return fail(sideError(targetSide(), remoteErr(payload)));
        default:
          break;
      }
      if (auto sent = out.send(type, payload); !sent) return fail(sideError(sourceSide(), sent.error()));
      // The source may be waiting for this answer, so each frame is flushed at once instead of
      // staying in the buffer.
      if (auto flushed = out.flush(); !flushed) return fail(sideError(sourceSide(), Error::connLost(flushed.error())));
      if (type == kFrameSyncDone) return {};
    }
  }

 private:
  void moved(std::int64_t bytes) {
    // Negative corrections pass as well; only zero is left out.
    if (progress_ && bytes != 0) progress_->bytesMoved(bytes, bytes);
  }

  void passLogs(const std::string& side, const std::vector<LogItem>& logs) {
    if (logHook_ && !logs.empty()) logHook_(side, logs);
  }

  void takeBatch(const BatchMsg& batch) {
    {
      std::lock_guard lock(batch_.mu);
      batch_.sizes.clear();
      batch_.names.clear();
      std::string folder;
      for (const DirRec& dir : batch.dirs) {
        folder.clear();
        for (const auto& part : dir.path) {
          if (!folder.empty()) folder += '/';
          folder += part;
        }
        for (const Entry& entry : dir.entries) {
          // Only files take an id: the entries a.txt, a folder sub and b.txt give the ids 0 and 1.
          // Recording anything else would shift the ids that follow.
          if (!entry.isFile()) continue;
          batch_.sizes.push_back(entry.size);
          // The path parts "a" and "b" with the entry "c.txt" give "a/b/c.txt"; in the top folder
          // the name stands alone.
          batch_.names.push_back(folder.empty() ? entry.name : folder + "/" + entry.name);
        }
      }
    }
    // Called after the lock is released, so a slow hook does not hold up the other thread's
    // counting.
    passLogs(sourceSide(), batch.logs);
  }

  // Files the Receiver does not ask for are up to date: done at once. A dry
  // run asks for files it will not get, so there every file is done.
  void countUnneeded(const std::vector<std::int64_t>& ids) {
    if (!progress_) return;
    std::lock_guard lock(batch_.mu);
    // Marking by index makes repeated ids harmless, and ids outside the batch are ignored. With
    // sizes 10, 20, 30 and the single id 1, the files of 10 and 30 bytes are done at once; in a
    // dry run all three are.
    std::vector<bool> wanted(batch_.sizes.size(), false);
    for (std::int64_t id : ids)
      if (id >= 0 && id < static_cast<std::int64_t>(wanted.size())) wanted[static_cast<std::size_t>(id)] = true;
    for (std::size_t j = 0; j < batch_.sizes.size(); ++j)
      if (!wanted[j] || dryRun_) progress_->fileDone(batch_.sizes[j]);
  }

  // Files to be sent again no longer count as done.
  void takeBack(const std::vector<std::int64_t>& retry) {
    if (!progress_) return;
    std::lock_guard lock(batch_.mu);
    for (std::int64_t id : retry)
      if (id >= 0 && id < static_cast<std::int64_t>(batch_.sizes.size()))
        progress_->retried(1, batch_.sizes[static_cast<std::size_t>(id)]);
  }

  Remote& src_;
  Remote& dst_;
  Progress* progress_;
  const SideLogHook& logHook_;
  const bool dryRun_;
  BatchFiles batch_;
};

// The results of two threads in the order they ended.
class TwoResults {
 public:
  void put(Status status) {
    std::lock_guard lock(mu_);
    results_.push_back(std::move(status));
    ready_.notify_all();
  }
  // Index 0 is the result of whichever thread ended first, index 1 that of the other. The call
  // waits until that result is there and returns a copy, so the order of the threads needs no
  // further bookkeeping.
  Status take(std::size_t index) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return results_.size() > index; });
    return results_[index];
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<Status> results_;  // GUARDED_BY(mu_)
};

}  // namespace

RelayResult relaySync(Remote& src, Remote& dst, const std::string& srcPath, const std::string& dstPath,
                      Progress* progress, const SideLogHook& logHook, const SendOpts& sendOpts,
                      const RecvOpts& recvOpts) {
  RelayResult result;
  auto failed = [&](Error e) {
    result.status = fail(std::move(e));
    return result;
  };
  Channel& srcCh = src.channel();
  Channel& dstCh = dst.channel();

  auto receiving = [&]() -> Status {
    // The Receiver has to be ready before the source is told to send. Each agent also learns the
    // other's operating system with its request.
    KV_TRY(dstCh.sendMsg(kFrameReceiveRequest, RecvReq{dstPath, recvOpts, src.peer().os}));
    (void)KV_TRY(recvAs<OKMsg>(dstCh, kFrameAccepted));
    return {};
  }();
  if (!receiving) return failed(sideError(targetSide(), receiving.error()));

  if (auto sent = srcCh.sendMsg(kFrameSendRequest, SendReq{srcPath, sendOpts, dst.peer().os}); !sent)
    return failed(sideError(sourceSide(), sent.error()));
  if (auto accepted = recvAs<OKMsg>(srcCh, kFrameAccepted); !accepted) {
    // The new server's Receiver already waits for a Sender.
    dstCh.sendErr(kSourceRefused);
    return failed(sideError(sourceSide(), accepted.error()));
  }

  SyncRelay relay(src, dst, progress, logHook, recvOpts);
  TwoResults results;
  {
    // The results and the relay are declared outside this block and the threads inside it. Leaving
    // the block joins both, so the statistics they write into result are complete before it is
    // returned.
    JoiningThread senderSide([&] { results.put(relay.forwardSender(result.ss)); });
    JoiningThread receiverSide([&] { results.put(relay.forwardReceiver(result.rs)); });
    Status first = results.take(0);
    if (!first) {
      // Closing both ends the other thread, whatever it waits for.
      closeBoth(src, dst);
      (void)results.take(1);
      // The first error is the one reported. The other thread's error, if there is one, may only
      // be a consequence of the closing and is dropped.
      result.status = std::move(first);
    } else {
      Status second = results.take(1);
      // Both threads have ended here, so this wakes nobody; it gives up connections on which one
      // direction broke off before its last frame.
      if (!second) closeBoth(src, dst);
      result.status = std::move(second);
    }
  }
  return result;
}

DBRelayResult relayDB(Remote& src, Remote& dst, const DBCreds& dstCreds, const DBCreds& srcCreds,
                      const std::vector<std::string>& databases, Progress* progress) {
  DBRelayResult result;
  auto failed = [&](Error e) {
    result.status = fail(std::move(e));
    return result;
  };
  // Closes the connections before failing. Once importReply runs, a return from this function
  // waits for that thread in its destructor, and only the import's answer or a closed connection
  // ends its recvRaw. A plain failed is therefore right only before the thread starts or after its
  // answer has come.
  auto closedWith = [&](Error e) {
    closeBoth(src, dst);
    return failed(std::move(e));
  };
  Channel& srcCh = src.channel();
  Channel& dstCh = dst.channel();

  auto importing = [&]() -> Status {
    KV_TRY(dstCh.sendMsg(kFrameLoadRequest, DBLoadReq{dstCreds, databases}));
    (void)KV_TRY(recvAs<OKMsg>(dstCh, kFrameDumpAccepted));
    return {};
  }();
  if (!importing) return failed(sideError(targetSide(), importing.error()));

  if (auto sent = srcCh.sendMsg(kFrameDumpRequest, DBDumpReq{srcCreds, databases}); !sent)
    return failed(sideError(sourceSide(), sent.error()));
  if (auto started = recvAs<OKMsg>(srcCh, kFrameDumpAccepted); !started) {
    // The import already waits for data: end it, so that its session goes on.
    if (dstCh.sendMsg(kFrameDumpEnd, DBEnd{std::string(kExportNotStarted), 0}) && dstCh.flush()) (void)dstCh.recv();
    return failed(sideError(sourceSide(), started.error()));
  }

  // The import answers once, at its end; an answer before the export ended
  // means it failed early.
  std::mutex importMu;
  std::optional<Result<DBRes>> importResult;  // GUARDED_BY(importMu)
  std::condition_variable importArrived;
  // Lets the forwarding loop look once per frame without taking the lock. It is set after the
  // result is stored, so a loop that sees it gets its answer from waitImport at once.
  std::atomic<bool> importEnded{false};
  JoiningThread importReply([&] {
    // Each way the wait can end, a broken connection included, becomes a Result. importResult is
    // thus set in every case, and waitImport does not wait for an answer that will never come.
    Result<DBRes> res = [&]() -> Result<DBRes> {
      auto frame = KV_TRY(dstCh.recvRaw());
      if (frame.type == kFrameLoadResult) return decode<DBRes>(frame.payload);
      if (frame.type == kFrameError) return fail(remoteErr(frame.payload));
      return fail(errProto("unerwartete Antwort beim Import", "unexpected reply to the import"));
    }();
    std::lock_guard lock(importMu);
    importResult = std::move(res);
    importEnded = true;
    importArrived.notify_all();
  });
  auto waitImport = [&]() -> Result<DBRes> {
    std::unique_lock lock(importMu);
    importArrived.wait(lock, [&] { return importResult.has_value(); });
    // Returns a copy, so the stored result stays in place.
    return *importResult;
  };

  while (true) {
    // Checked between frames: an import that ends while the loop waits for the source is noticed
    // only after the next frame. The export is still running then, so both connections are closed
    // to stop it.
    if (importEnded) {
      auto early = waitImport();
      closeBoth(src, dst);
      if (!early) return failed(sideError(targetSide(), early.error()));
      return failed(sideError(targetSide(), Error::plain(early->err)));
    }
    auto frame = srcCh.recvRaw();
    if (!frame) return closedWith(sideError(sourceSide(), frame.error()));
    switch (frame->type) {
      case kFrameDumpData:
      case kFrameDumpDeflate:
        // Data goes on as it came, compressed or not, and is not flushed here.
        if (auto sent = dstCh.send(frame->type, frame->payload); !sent)
          return closedWith(sideError(targetSide(), sent.error()));
        break;
      case kFrameDumpProgress:
        // These frames are for the app's display and are not forwarded to the import.
        if (ScanProg prog; progress && json::decodeInto(frame->payload, prog)) progress->scanned(0, prog.bytes);
        break;
      case kFrameError:
        return closedWith(sideError(sourceSide(), remoteErr(frame->payload)));
      case kFrameDumpEnd: {
        auto end = decode<DBEnd>(frame->payload);
        if (!end) return closedWith(end.error());
        auto forwarded = [&]() -> Status {
          // The end frame goes on unchanged, so an error the export reports in it reaches the
          // import too. The flush after it also pushes out data that is still buffered.
          KV_TRY(dstCh.send(kFrameDumpEnd, frame->payload));
          return dstCh.flush();
        }();
        if (!forwarded) return closedWith(sideError(targetSide(), forwarded.error()));
        // Waits only after the end frame is out, because the import gives its answer at its end
        // and would otherwise still be waiting for data.
        auto imported = waitImport();
        if (!imported) return closedWith(sideError(targetSide(), imported.error()));
        if (progress) progress->scanned(0, end->bytes);
        // The source's error comes first, since a failed export can be the very reason why the
        // import failed. Both sides have finished their part here, so the connections stay open.
        if (!end->err.empty()) return failed(sideError(sourceSide(), Error::plain(end->err)));
        // Taken over before the import's error is looked at, so the notes reach the caller even if
        // the import failed.
        result.notes = imported->notes;
        if (!imported->err.empty()) return failed(sideError(targetSide(), Error::plain(imported->err)));
        return result;
      }
      default:
        // Unlike the sync, which forwards unknown frames, the export accepts only the types above;
        // anything else ends the copy and closes both connections.
        return closedWith(errProto(fmt::format("unerwarteter Frame {} beim Export", quoteByte(frame->type)),
                                   fmt::format("unexpected frame {} in the export", quoteByte(frame->type))));
    }
  }
}

}  // namespace kv
