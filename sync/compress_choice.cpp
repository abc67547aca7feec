#include "sync/compress_choice.hpp"

#include <algorithm>
#include <cmath>

namespace kv {

bool CompressionChoice::admit(std::unordered_map<std::string, Kind>& kinds, std::string_view key, Kind*& slot) {
  if (kinds.size() >= kMaxKinds && !kinds.contains(std::string(key))) {
    // Pointers into the map die with it; the current file's are reset too.
    kinds.clear();
    currentExtension_ = currentFolder_ = nullptr;
  }
  Kind& kind = kinds[std::string(key)];
  slot = &kind;
  if (kind.misses < kMissesToStop) return true;
  if (++kind.skipped < kind.retryAfter) return false;
  kind.skipped = 0;
  return true;
}

bool CompressionChoice::tryFile(std::string_view extension, std::int64_t size, std::string_view folder) {
  int sizeClass = 0;
  for (std::int64_t bound = 2 << 10; sizeClass < 4 && size >= bound; bound <<= 2) ++sizeClass;
  std::string kind(extension);
  kind += '/';
  kind += static_cast<char>('0' + sizeClass);
  Kind* byExtension = nullptr;
  Kind* byFolder = nullptr;
  // Both are asked, so that each counts its skipped files.
  bool extensionOK = admit(extensions_, kind, byExtension);
  bool folderOK = admit(folders_, folder, byFolder);
  currentExtension_ = byExtension;
  currentFolder_ = byFolder;
  return extensionOK && folderOK;
}

void CompressionChoice::update(Kind* kind, bool shrank) {
  if (!kind) return;
  if (shrank) {
    *kind = Kind{};
    return;
  }
  // A re-try that failed again waits twice as long for the next one.
  if (kind->misses >= kMissesToStop) kind->retryAfter = std::min(kind->retryAfter * 2, kLastRetry);
  ++kind->misses;
}

void CompressionChoice::learn(bool shrank) {
  update(currentExtension_, shrank);
  update(currentFolder_, shrank);
  currentExtension_ = currentFolder_ = nullptr;
}

double CompressionChoice::plainCost() const { return elapsed_.mean(); }

double CompressionChoice::compressedCost() const {
  // While compressed holds, its own stretches tell its cost best: they hold
  // what the model leaves out, such as the peer inflating on a shared
  // processor.
  if (favoursCompressed() && held_.mean() >= 0) return held_.mean();
  if (compressNanos_.mean() < 0 || elapsed_.mean() < 0) return -1;
  // Taken as if nothing overlapped: the Sender's own work and its waiting
  // for answers, the compressor's, and plain's waiting for its writes for
  // the smaller share on the wire. Where the link is the slower part that
  // overstates the cost; where the peer is (its waiting does not shrink
  // with the wire bytes, and it has the inflating to do besides), it
  // understates it.
  double waited = std::max(0.0, elapsed_.mean() - busy_.mean());
  return compressNanos_.mean() + busy_.mean() + ratio_.mean() * waited;
}

bool CompressionChoice::compressNext() const {
  switch (state_) {
    case State::Sampling:
    case State::CompressedHolds:
    case State::CompressedTurn:
      return true;
    case State::PlainHolds:
    case State::PlainTurn:
      return false;
  }
  return false;
}

void CompressionChoice::decide() {
  if (state_ == State::Sampling || elapsed_.mean() < 0) return;
  bool cheaper = compressedCost() * kMargin < plainCost();
  if (cheaper == favoursCompressed()) return;
  // A change of mind is checked again soon, unless the check costs much.
  hold(cheaper);
  // Compressed is measured afresh each time it holds.
  if (cheaper) held_ = Average{};
  checkEvery_ = untilCheck_ = kFirstCheck;
  if (cheaper) untilCheck_ = std::max(untilCheck_, plainTurnSpacing());
}

void CompressionChoice::countDown(std::int64_t contentBytes) {
  if (inTurn()) return;
  untilCheck_ -= contentBytes;
  if (untilCheck_ > 0) return;
  // A plain turn is judged against compressed's own figures.
  if (favoursCompressed() && held_.mean() < 0) return;
  state_ = favoursCompressed() ? State::PlainTurn : State::CompressedTurn;
  checkLeft_ = kSampleBytes;
  turnStretches_ = 0;
  restartStretch_ = true;
  checkEvery_ = std::min(checkEvery_ * 2, kLastCheck);
  untilCheck_ = checkEvery_;
  if (favoursCompressed()) untilCheck_ = std::max(untilCheck_, plainTurnSpacing());
}

std::int64_t CompressionChoice::plainTurnSpacing() const {
  // Where plain was found many times dearer, re-trying it pays only if the
  // link got that much faster, which is rare.
  double plainNanos = plainCost();
  double compressedNanos = compressedCost();
  if (plainNanos <= 0 || compressedNanos <= 0 || plainNanos <= compressedNanos) return 0;
  double spacing = static_cast<double>(kTurnBytes) * (plainNanos - compressedNanos) / compressedNanos / kTurnShare;
  return static_cast<std::int64_t>(std::min(spacing, static_cast<double>(kLastPlainTurn)));
}

bool CompressionChoice::plainLosesAlready(double wire, double elapsed, double writeWaited) const {
  // Buffers along the way only make plain look cheaper than it is, so a
  // part of a stretch that is dear already is taken at its word, after
  // allowing for the peer catching up with compressed data or a moment
  // without the processor.
  double compressedNanos = -1;
  if (favoursCompressed() && held_.mean() >= 0) {
    compressedNanos = held_.mean();
  } else if (compressNanos_.mean() >= 0) {
    double busy = std::max(0.0, elapsed - writeWaited) / wire;
    compressedNanos = compressNanos_.mean() + busy + ratio_.mean() * (writeWaited / wire);
  }
  return compressedNanos >= 0 && compressedNanos * kMargin * wire + kSettleNanos < elapsed;
}

void CompressionChoice::compressed(std::int64_t contentBytes, std::int64_t wireBytes, std::int64_t nanos) {
  if (contentBytes <= 0) return;
  stretchCompressed_ = true;
  stretchSaved_ += contentBytes - wireBytes;
  bool turn = state_ == State::CompressedTurn;
  if (turn && checkLeft_ == kSampleBytes) {
    // A turn after a while of plain speaks for the data of now.
    compressNanos_ = ratio_ = Average{};
  }
  double keep = std::exp2(-static_cast<double>(contentBytes) / static_cast<double>(kHalfLifeBytes));
  auto bytes = static_cast<double>(contentBytes);
  compressNanos_.add(bytes, static_cast<double>(nanos), keep);
  ratio_.add(bytes, static_cast<double>(wireBytes), keep);
  // Plain blocks after the sample or a compressed turn are measured from
  // the next frame on, not lost in a stretch that held compressed ones.
  bool sampled = compressedSeen_ < kSampleBytes && compressedSeen_ + contentBytes >= kSampleBytes;
  compressedSeen_ += contentBytes;
  if (sampled) {
    restartStretch_ = true;
    // Data that shrinks a lot starts compressed: on a slow link every plain
    // byte spent learning it would cost the most, while on a fast one the
    // first plain turn finds out after a few MiB. Data that shrinks less
    // starts plain, which short runs over a fast link prefer and a slow
    // link hardly notices.
    const bool shrinksALot = ratio_.mean() < kStartCompressed;
    hold(shrinksALot);
    if (shrinksALot) held_ = Average{};
    return;
  }
  if (turn) {
    checkLeft_ -= contentBytes;
    if (checkLeft_ > 0) return;
    hold(false);
    restartStretch_ = true;
    decide();
  } else if (state_ == State::CompressedHolds) {
    countDown(contentBytes);
  }
}

void CompressionChoice::plain(std::int64_t contentBytes) {
  if (contentBytes > 0 && state_ != State::Sampling && !favoursCompressed()) countDown(contentBytes);
}

void CompressionChoice::restart(std::int64_t wireBytes, std::int64_t waitNanos, std::int64_t nowNanos) {
  stretch_ = Mark{wireBytes, waitNanos, nowNanos};
  stretchCompressed_ = restartStretch_ = false;
  stretchSaved_ = 0;
}

void CompressionChoice::channel(std::int64_t wireBytes, std::int64_t writeNanos, std::int64_t replyNanos,
                                std::int64_t nowNanos) {
  const std::int64_t waitNanos = writeNanos + replyNanos;
  if (stretch_.time < 0 || restartStretch_) {
    restart(wireBytes, waitNanos, nowNanos);
    replyMark_ = replyNanos;
    return;
  }
  std::int64_t wire = wireBytes - stretch_.wire;
  if (wire < kEarlyStretch) return;
  auto waited = static_cast<double>(waitNanos - stretch_.wait);
  auto elapsed = static_cast<double>(nowNanos - stretch_.time);
  const bool plainOnly = !stretchCompressed_;
  // The answers' waiting, unlike the writes', does not shrink with the wire
  // bytes: it is the peer's work and the link's turn-around.
  auto replies = static_cast<double>(replyNanos - replyMark_);
  const bool dear = plainOnly && plainLosesAlready(static_cast<double>(wire), elapsed, waited - replies);
  // Compressed stretches end by the content they carried too, so that the
  // first plain turn comes after a few MiB where compressed holds from the start.
  const bool full = wire >= kWaitStretch || (!plainOnly && wire + stretchSaved_ >= kHeldStretch);
  if (!full && !dear) return;
  const bool turn = plainOnly && state_ == State::PlainTurn;
  auto saved = static_cast<double>(stretchSaved_);
  restart(wireBytes, waitNanos, nowNanos);
  replyMark_ = replyNanos;
  if (plainOnly) {
    // A plain turn's stretch that looks cheap may have gone into buffers
    // along a slow link that drained while compressed went, and they may
    // hold more than one stretch: only the last one's word counts.
    if (turn && !dear && ++turnStretches_ < kTurnStretches) return;
    if (turn) elapsed_ = busy_ = Average{};  // the link of now
    double keep = std::exp2(-static_cast<double>(wire) / static_cast<double>(kWaitHalfLife));
    elapsed_.add(static_cast<double>(wire), elapsed, keep);
    busy_.add(static_cast<double>(wire), std::max(0.0, elapsed - (waited - replies)), keep);
    if (turn) hold(true);
    decide();
    if (turn && favoursCompressed()) untilCheck_ = std::max(untilCheck_, plainTurnSpacing());
  } else if (state_ == State::CompressedHolds) {
    // By the content the stretch carried, plain blocks and metadata included.
    double carried = static_cast<double>(wire) + saved;
    held_.add(carried, elapsed, std::exp2(-carried / static_cast<double>(kWaitHalfLife)));
  }
}

}  // namespace kv
