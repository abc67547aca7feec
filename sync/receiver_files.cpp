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

namespace kv {
namespace {

// A partial file at least this long is kept for the next attempt to resume.
constexpr std::int64_t kKeepPartial = 1024 * 1024;
constexpr auto kDrainLimit = std::chrono::seconds(600);

}  // namespace

Status Receiver::receiveFiles(const Plans& plans) {
  BatchAckMsg ack;
  std::set<std::int64_t> retried;
  Progress* progress = config_.progress;
  while (true) {
    auto frame = KV_TRY(ch_.recv());
    switch (frame.type) {
      case kFrameData:
      case kFrameDataDeflate: {
        if (!in_.active) return fail(errProto("Daten ohne Datei", "data without a file"));
        std::string_view data = frame.payload;
        if (frame.type == kFrameDataDeflate) data = KV_TRY(inflate(data));
        if (progress) progress->bytesMoved(static_cast<std::int64_t>(data.size()), static_cast<std::int64_t>(data.size()));
        if (in_.file) KV_TRY(writeIncoming(data));
        break;
      }
      case 'E':
        return fail(remoteFromPayload(frame.payload));
      case kFrameFile: {
        auto msg = KV_TRY(decode<FileMsg>(frame.payload));
        auto plan = plans.find(msg.id);
        if (plan == plans.end() || in_.active) return fail(errProto("unerwartete Datei", "unexpected file"));
        KV_TRY(openIncoming(msg.id, plan->second, msg.offset));
        break;
      }
      case kFrameBatchEnd: {
        auto msg = KV_TRY(decode<BatchEndMsg>(frame.payload));
        // A file still open here never got its end: the Sender is out of step.
        if (in_.active) return fail(unexpectedFrameError(frame.type));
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
        if (!in_.active || end.id != in_.id) return fail(errProto("unerwartetes Dateiende", "unexpected end of file"));
        const std::int64_t n = in_.n;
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
        const bool current = in_.active && in_.id == msg.id;
        if (withdraw_ && msg.changed) {
          // What came was no one version of the file: it never reaches the
          // final name. The Sender reports the file itself when it gives up.
          if (current) {
            if (progress) progress->retried(0, in_.n);
            closeIncoming(true);
          }
          if (!msg.again && progress) progress->fileDone(0);
          break;
        }
        if (current) closeIncoming(true);
        ++ack.failed;
        ++stats_.failed;
        logf("e", trf("{}: in der Quelle nicht lesbar ({})", "{}: not readable on the source ({})", rel, msg.msg));
        if (progress) progress->fileDone(0);
        break;
      }
      default:
        return fail(unexpectedFrameError(frame.type));
    }
  }
}

Status Receiver::openIncoming(std::int64_t id, const FilePlan& plan, std::int64_t off) {
  in_ = Incoming{};
  in_.active = true;
  in_.id = id;
  in_.plan = plan;
  hash_.reset();
  if (config_.progress) config_.progress->current(plan.rel());

  auto opened = [&]() -> Status {
    in_.folder = KV_TRY(openFolder(*plan.folderRel));
    if (off < 1) {
      in_.file = KV_TRY(in_.folder->createFile(plan.tmp));
      return {};
    }
    in_.retryable = true;
    if (plan.seed == off) {
      auto file = KV_TRY(in_.folder->createFile(plan.tmp));
      if (auto seeded = seedIncoming(*file, off); !seeded) {
        (void)file->close();
        if (isDiskFull(seeded.error()))
          return fail(Error::fatal(trf("Am Ziel ist kein Speicherplatz mehr frei (beim Schreiben von {})",
                                       "The target disk is full (while writing {})", plan.rel())));
        return seeded;
      }
      in_.file = std::move(file);
      in_.n = off;
      in_.off = off;
      if (config_.progress) config_.progress->bytesMoved(off, 0);
      return {};
    }
    auto file = KV_TRY(in_.folder->openFile(plan.tmp, FileAccess::ReadWrite));
    std::int64_t got = 0;
    while (got < off) {
      std::size_t want =
          static_cast<std::size_t>(std::min<std::int64_t>(off - got, static_cast<std::int64_t>(buf_.size())));
      auto read = file->read(std::span<char>(buf_.data(), want));
      if (!read) {
        (void)file->close();
        return fail(read.error());
      }
      if (*read == 0) break;
      hash_.update(std::string_view(buf_.data(), *read));
      got += static_cast<std::int64_t>(*read);
    }
    if (got != off) {
      (void)file->close();
      return fail(
          Error::plain(std::string(tr("Teil-Datei ist kürzer als erwartet", "partial file is shorter than expected"))));
    }
    if (auto cut = file->truncate(off); !cut) {
      (void)file->close();
      return fail(cut.error());
    }
    in_.file = std::move(file);
    in_.n = off;
    in_.off = off;
    if (config_.progress) config_.progress->bytesMoved(off, 0);
    return {};
  }();
  if (!opened) {
    in_.err = errText(opened.error());
    if (opened.error().kind() == ErrorKind::Fatal) return opened;
    if (isDiskFull(opened.error()))
      return fail(Error::fatal(trf("Am Ziel ist kein Speicherplatz mehr frei (beim Anlegen von {})",
                                   "The target disk is full (while creating {})", plan.rel())));
  }
  return {};
}

// Copies the first `off` bytes of the target file into the new partial file
// through the hash, as if an earlier attempt had left them there.
Status Receiver::seedIncoming(TargetFile& partial, std::int64_t off) {
  auto source = KV_TRY(in_.folder->openFile(in_.plan.name, FileAccess::Read));
  std::int64_t got = 0;
  Status copied;
  while (got < off && copied) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(off - got, static_cast<std::int64_t>(buf_.size())));
    auto read = source->read(std::span<char>(buf_.data(), want));
    if (!read) {
      copied = fail(read.error());
      break;
    }
    if (*read == 0) break;
    std::string_view block(buf_.data(), *read);
    copied = partial.write(block);
    hash_.update(block);
    got += static_cast<std::int64_t>(*read);
  }
  (void)source->close();
  if (!copied) return copied;
  if (got != off)
    return fail(Error::plain(std::string(tr("Zieldatei ist kürzer als erwartet", "target file is shorter than expected"))));
  return {};
}

Status Receiver::writeIncoming(std::string_view data) {
  auto written = in_.file->write(data);
  if (written) {
    hash_.update(data);
    in_.n += static_cast<std::int64_t>(data.size());
    return {};
  }
  if (in_.err.empty()) in_.err = errText(written.error());
  if (isDiskFull(written.error()))
    return fail(Error::fatal(trf("Am Ziel ist kein Speicherplatz mehr frei (beim Schreiben von {})",
                                 "The target disk is full (while writing {})", in_.plan.rel())));
  // The rest of this file's data is discarded; commit reports the failure.
  (void)in_.file->close();
  in_.file.reset();
  return {};
}

Result<std::string_view> Receiver::inflate(std::string_view block) {
  if (!inflater_) {
    inflater_ = libdeflate_alloc_decompressor();
    if (!inflater_) return fail(Error::system(ENOMEM, "inflate"));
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
  const FilePlan& plan = in_.plan;
  in_.active = false;
  bool mismatch = false;
  if (in_.err.empty() && (hash_.digest() != end.hash || in_.n != end.size)) {
    in_.err = tr("Prüfsumme stimmt nicht überein", "checksum mismatch");
    mismatch = true;
  }
  if (in_.err.empty() && in_.file) {
    // Set through the open descriptor of the verified partial file, before
    // it gets its final name: nothing else can be in its place.
    if (auto owners = ownerFor(plan.uid, plan.gid)) {
      if (auto set = in_.file->setOwner(owners->uid, owners->gid); !set)
        logf("w", trf("{}: Besitzer konnte nicht gesetzt werden ({})", "{}: owner could not be set ({})", plan.rel(),
                      errText(set.error())));
    }
    if (system_ != PathSystem::Windows)
      (void)in_.file->setMode(applyMode_ ? (plan.mode & 07777) : (0666u & ~config_.umask));
    (void)in_.file->setMtime(end.mtime != 0 ? end.mtime : plan.mtime);
  }
  if (in_.file) {
    auto closed = in_.file->close();
    in_.file.reset();
    if (!closed && in_.err.empty()) in_.err = errText(closed.error());
  }

  Outcome outcome = Outcome::Committed;
  if (!in_.err.empty()) {
    if (in_.folder) (void)in_.folder->removeEntry(plan.tmp);
    if ((mismatch || in_.retryable) && retried.insert(in_.id).second) {
      outcome = Outcome::Retry;
    } else {
      ++stats_.failed;
      logf("e", fmt::format("{}: {}", plan.rel(), in_.err));
      outcome = Outcome::Failed;
    }
  } else if (auto replaced = replace(*in_.folder, plan.tmp, plan.name, plan.rel()); !replaced) {
    (void)in_.folder->removeEntry(plan.tmp);
    ++stats_.failed;
    logf("e", fmt::format("{}: {}", plan.rel(), errText(replaced.error())));
    outcome = Outcome::Failed;
  } else {
    ++stats_.okFiles;
    stats_.okBytes += in_.n;
    stats_.resumedBytes += in_.off;
  }
  in_ = Incoming{};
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
  if (in_.file) (void)in_.file->close();
  if (removePartial && in_.folder) (void)in_.folder->removeEntry(in_.plan.tmp);
  in_ = Incoming{};
}

void Receiver::abortIncoming() {
  if (!in_.active) return;
  const bool keep = in_.n >= kKeepPartial && in_.err.empty();
  unfinished_ = keep ? in_.n - in_.off : 0;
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
