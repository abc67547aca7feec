// The Receiver's file data: partial files created or resumed, data blocks
// inflated and written, every file verified against the Sender's digest
// before its owner, mode and time are set through the open descriptor and it
// replaces the final name in one rename; and what is left when a
// conversation breaks.
#include <libdeflate.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/lang.hpp"
#include "sync/receiver.hpp"
#include "sys/errors.hpp"

namespace kv {
namespace {

// A partial file at least this long is kept for the next attempt to resume.
constexpr std::int64_t kKeepPartial = 1024 * 1024;
constexpr auto kDrainLimit = std::chrono::seconds(600);

}  // namespace

Status Receiver::receiveFiles(Plans& plans) {
  BatchAckMsg ack;
  std::set<std::int64_t> retried;
  Progress* progress = config_.progress;
  while (true) {
    auto frame = KV_TRY(ch_.recv());
    switch (frame.type) {
      case kFrameData:
      case kFrameDataDeflate: {
        if (!in_) return fail(errProto("Daten ohne Datei", "data without a file"));
        std::string_view data = frame.payload;
        if (frame.type == kFrameDataDeflate) data = KV_TRY(inflate(data));
        if (progress) progress->bytesMoved(static_cast<std::int64_t>(data.size()), static_cast<std::int64_t>(data.size()));
        if (in_->file) KV_TRY(writeIncoming(data));
        break;
      }
      case kFrameError:
        return fail(remoteFromPayload(frame.payload));
      case kFrameFile: {
        auto msg = KV_TRY(decode<FileMsg>(frame.payload));
        auto plan = plans.find(msg.id);
        // Data may start only where a checked partial file or target file
        // ends, or at 0; the offset asked for holds for the first sending
        // alone, since a failed attempt removes what it started from.
        const bool offsetAsked = plan != plans.end() && (msg.offset == 0 || msg.offset == plan->second.resume);
        if (!offsetAsked || in_) return fail(errProto("unerwartete Datei", "unexpected file"));
        KV_TRY(openIncoming(msg.id, plan->second, msg.offset));
        plan->second.resume = 0;
        break;
      }
      case kFrameBatchEnd: {
        auto msg = KV_TRY(decode<BatchEndMsg>(frame.payload));
        // A file still open here never got its end: the Sender is out of step.
        if (in_) return fail(unexpectedFrameError(frame.type));
        ack.logs = std::move(logs_);
        logs_.clear();
        const bool done = msg.final && ack.retry.empty();
        KV_TRY(ch_.sendMsg(kFrameBatchAck, ack));
        auto flushed = ch_.flush();
        if (!flushed) return fail(Error::connLost(flushed.error()));
        ack = BatchAckMsg{};
        if (done) return {};
        break;
      }
      case kFrameFileEnd: {
        auto end = KV_TRY(decode<FileEndMsg>(frame.payload));
        if (!in_ || end.id != in_->id) return fail(errProto("unerwartetes Dateiende", "unexpected end of file"));
        const std::int64_t n = in_->n;
        switch (commit(end, retried)) {
          case Outcome::Committed:
            ++ack.ok;
            ack.bytes += n;
            if (progress) progress->fileDone(0);
            break;
          case Outcome::Retry:
            ack.retry.push_back(end.id);
            if (progress) progress->retried(0, n);
            break;
          case Outcome::Failed:
            ++ack.failed;
            if (progress) progress->fileDone(0);
            break;
        }
        break;
      }
      case kFrameFileErr: {
        auto msg = KV_TRY(decode<FileErrMsg>(frame.payload));
        auto plan = plans.find(msg.id);
        std::string rel = plan != plans.end() ? plan->second.rel() : "?";
        const bool current = in_ && in_->id == msg.id;
        if (withdraw_ && msg.changed) {
          // What came was no one version of the file: it never reaches the
          // final name. The Sender reports the file itself when it gives up.
          if (current) {
            if (progress) progress->retried(0, in_->n);
            closeIncoming(true);
          }
          if (!msg.again && progress) progress->fileDone(0);
          break;
        }
        if (current) closeIncoming(true);
        ++ack.failed;
        ++stats_.failed;
        logf(LogLevel::Error,
             trf("{}: in der Quelle nicht lesbar ({})", "{}: not readable on the source ({})", rel, msg.msg));
        if (progress) progress->fileDone(0);
        break;
      }
      default:
        return fail(unexpectedFrameError(frame.type));
    }
  }
}

// A failure to start the file fails only this file, unless it ends the
// synchronisation (a full disk, a refusal); its data is then dropped.
Status Receiver::openIncoming(std::int64_t id, const FilePlan& plan, std::int64_t off) {
  Incoming& in = in_.emplace();
  in.id = id;
  in.plan = plan;
  hash_.reset();
  if (config_.progress) config_.progress->current(plan.rel());
  auto started = startIncoming(off);
  if (started) return {};
  if (started.error().kind() == ErrorKind::Fatal) return started;
  if (isDiskFull(started.error()))
    return fail(Error::fatal(trf("Am Ziel ist kein Speicherplatz mehr frei (beim Anlegen von {})",
                                 "The target disk is full (while creating {})", plan.rel())));
  in.failure = std::move(started).error();
  return {};
}

// Three ways to start: a new partial file; one that begins as a copy of the
// existing target file; an earlier partial file read through the digest.
Status Receiver::startIncoming(std::int64_t off) {
  Incoming& in = *in_;
  in.folder = KV_TRY(openFolder(*in.plan.folderRel));
  if (off < 1) {
    in.file = KV_TRY(in.folder->createFile(in.plan.tmp));
    return {};
  }
  in.retryable = true;
  in.file = KV_TRY(in.plan.fromTarget ? startFromTarget(off) : startFromPartial(off));
  in.n = off;
  in.off = off;
  if (config_.progress) config_.progress->bytesMoved(off, 0);
  return {};
}

// Copies the first `off` bytes of the target file into a new partial file
// through the digest, as if an earlier attempt had left them there.
Result<std::unique_ptr<TargetFile>> Receiver::startFromTarget(std::int64_t off) {
  const FilePlan& plan = in_->plan;
  auto partial = KV_TRY(in_->folder->createFile(plan.tmp));
  auto copied = [&]() -> Status {
    auto source = KV_TRY(in_->folder->openFile(plan.name, FileAccess::Read));
    std::int64_t got = 0;
    Status written;
    while (got < off && written) {
      std::size_t want =
          static_cast<std::size_t>(std::min<std::int64_t>(off - got, static_cast<std::int64_t>(buf_.size())));
      auto read = source->read(std::span<char>(buf_.data(), want));
      if (!read) {
        written = fail(read.error());
        break;
      }
      if (*read == 0) break;
      std::string_view block(buf_.data(), *read);
      written = partial->write(block);
      hash_.update(block);
      got += static_cast<std::int64_t>(*read);
    }
    (void)source->close();
    if (!written) return written;
    if (got != off)
      return fail(
          Error::plain(std::string(tr("Zieldatei ist kürzer als erwartet", "target file is shorter than expected"))));
    return {};
  }();
  if (!copied) {
    (void)partial->close();
    if (isDiskFull(copied.error()))
      return fail(Error::fatal(trf("Am Ziel ist kein Speicherplatz mehr frei (beim Schreiben von {})",
                                   "The target disk is full (while writing {})", plan.rel())));
    return fail(std::move(copied).error());
  }
  return partial;
}

// Reads the first `off` bytes of an earlier partial file through the digest
// and cuts it there: writing continues at `off`.
Result<std::unique_ptr<TargetFile>> Receiver::startFromPartial(std::int64_t off) {
  auto file = KV_TRY(in_->folder->openFile(in_->plan.tmp, FileAccess::ReadWrite));
  auto checked = [&]() -> Status {
    std::int64_t got = 0;
    while (got < off) {
      std::size_t want =
          static_cast<std::size_t>(std::min<std::int64_t>(off - got, static_cast<std::int64_t>(buf_.size())));
      auto read = KV_TRY(file->read(std::span<char>(buf_.data(), want)));
      if (read == 0) break;
      hash_.update(std::string_view(buf_.data(), read));
      got += static_cast<std::int64_t>(read);
    }
    if (got != off)
      return fail(
          Error::plain(std::string(tr("Teil-Datei ist kürzer als erwartet", "partial file is shorter than expected"))));
    return file->truncate(off);
  }();
  if (!checked) {
    (void)file->close();
    return fail(std::move(checked).error());
  }
  return file;
}

Status Receiver::writeIncoming(std::string_view data) {
  Incoming& in = *in_;
  auto written = in.file->write(data);
  if (written) {
    hash_.update(data);
    in.n += static_cast<std::int64_t>(data.size());
    return {};
  }
  if (!in.failure) in.failure = written.error();
  if (isDiskFull(written.error()))
    return fail(Error::fatal(trf("Am Ziel ist kein Speicherplatz mehr frei (beim Schreiben von {})",
                                 "The target disk is full (while writing {})", in.plan.rel())));
  // The rest of this file's data is dropped; commit reports the failure.
  (void)in.file->close();
  in.file.reset();
  return {};
}

Result<std::string_view> Receiver::inflate(std::string_view block) {
  if (!inflater_) {
    inflater_ = libdeflate_alloc_decompressor();
    if (!inflater_) return fail(sysError(ENOMEM, "inflate"));
    zout_.resize(static_cast<std::size_t>(kMaxBlock));
  }
  std::size_t produced = 0;
  // An output buffer of exactly one block: a stream that would inflate to
  // more fails with "insufficient space".
  auto result =
      libdeflate_deflate_decompress(inflater_, block.data(), block.size(), zout_.data(), zout_.size(), &produced);
  if (result != LIBDEFLATE_SUCCESS) return fail(errProto("komprimierter Block defekt", "compressed block is corrupt"));
  return std::string_view(zout_.data(), produced);
}

Receiver::Outcome Receiver::commit(const FileEndMsg& end, std::set<std::int64_t>& retried) {
  Incoming& in = *in_;
  const FilePlan& plan = in.plan;
  bool mismatch = false;
  if (!in.failure && (hash_.digest() != end.hash || in.n != end.size)) {
    in.failure = Error::plain(std::string(tr("Prüfsumme stimmt nicht überein", "checksum mismatch")));
    mismatch = true;
  }
  if (!in.failure && in.file) {
    // Set through the open descriptor of the verified partial file, before
    // it gets its final name: nothing else can be in its place.
    if (auto owners = ownerFor(plan.uid, plan.gid)) {
      if (auto set = in.file->setOwner(owners->uid, owners->gid); !set)
        logf(LogLevel::Warning, trf("{}: Besitzer konnte nicht gesetzt werden ({})", "{}: owner could not be set ({})",
                                    plan.rel(), errText(set.error())));
    }
    if (system_ != PathSystem::Windows)
      (void)in.file->setMode(applyMode_ ? (plan.mode & 07777) : (0666u & ~config_.umask));
    (void)in.file->setMtime(end.mtime != 0 ? end.mtime : plan.mtime);
  }
  if (in.file) {
    auto closed = in.file->close();
    in.file.reset();
    if (!closed && !in.failure) in.failure = closed.error();
  }

  Outcome outcome = Outcome::Committed;
  if (in.failure) {
    if (in.folder) (void)in.folder->removeEntry(plan.tmp);
    if ((mismatch || in.retryable) && retried.insert(in.id).second) {
      outcome = Outcome::Retry;
    } else {
      ++stats_.failed;
      logf(LogLevel::Error, fmt::format("{}: {}", plan.rel(), errText(*in.failure)));
      outcome = Outcome::Failed;
    }
  } else if (auto replaced = replace(*in.folder, plan.tmp, plan.name, plan.rel()); !replaced) {
    (void)in.folder->removeEntry(plan.tmp);
    ++stats_.failed;
    logf(LogLevel::Error, fmt::format("{}: {}", plan.rel(), errText(replaced.error())));
    outcome = Outcome::Failed;
  } else {
    ++stats_.okFiles;
    stats_.okBytes += in.n;
    stats_.resumedBytes += in.off;
  }
  in_.reset();
  return outcome;
}

Status Receiver::replace(TargetFolder& folder, const std::string& tmp, const std::string& name,
                         const std::string& rel) {
  auto renamed = folder.rename(tmp, name);
  if (renamed) return {};
  auto info = folder.examine(name);
  if (!info) return renamed;
  if (info->type != FileType::Folder) {
    if (system_ != PathSystem::Windows) return renamed;
    if (info->type == FileType::File)
      KV_TRY(folder.makeWritable(name));
    else
      KV_TRY(folder.removeEntry(name));
  } else if (config_.opts.deleteExtras) {
    KV_TRY(removeTree(folder, name, rel));
  } else {
    forgetFolders(rel);
    if (!folder.removeEntry(name))
      return fail(Error::plain(std::string(tr("am Ziel liegt ein nicht leerer Ordner mit diesem Namen",
                                              "a non-empty folder with this name exists at the target"))));
  }
  return folder.rename(tmp, name);
}

void Receiver::fixMeta(TargetFolder& folder, const std::string& name, const FileInfo& info, const Entry& entry) {
  if (config_.opts.dryRun) return;
  bool ownerChanged = false;
  if (system_ != PathSystem::Windows) {
    if (auto owners = ownerFor(entry.uid, entry.gid); owners && (owners->uid != info.uid || owners->gid != info.gid))
      ownerChanged = folder.setOwnerOf(name, owners->uid, owners->gid).has_value();
  }
  // A new owner clears the set-id bits, so the mode is set again then.
  if (applyMode_ && (ownerChanged || info.mode != (entry.mode & 07777)))
    (void)folder.setModeOf(name, entry.mode & 07777);
  if (!sameTime(info.mtime, entry.mtime)) (void)folder.setMtimeOf(name, entry.mtime);
}

void Receiver::closeIncoming(bool removePartial) {
  if (in_->file) (void)in_->file->close();
  if (removePartial && in_->folder) (void)in_->folder->removeEntry(in_->plan.tmp);
  in_.reset();
}

void Receiver::abortIncoming() {
  if (!in_) return;
  const bool keep = in_->n >= kKeepPartial && !in_->failure;
  unfinished_ = keep ? in_->n - in_->off : 0;
  closeIncoming(!keep);
}

void Receiver::fatalDrain(const std::string& text) {
  ch_.sendErr(text);
  // The Sender reads our E only where it waits for an answer (after B, b or
  // e); until then its frames are read and dropped, so that it is never
  // stuck writing. A watchdog ends a drain that takes too long by closing
  // the channel, which also ends a read that is blocked.
  std::mutex mutex;
  std::condition_variable wake;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!wake.wait_for(lock, kDrainLimit, [&] { return finished; })) ch_.close();
  });
  while (true) {
    auto frame = ch_.recvRaw();
    if (!frame || frame->type == kFrameBatch || frame->type == kFrameBatchEnd || frame->type == kFrameSyncEnd) break;
  }
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  wake.notify_all();
  watchdog.join();
}

}  // namespace kv
