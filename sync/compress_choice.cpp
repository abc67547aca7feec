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
  if (compressNanos_.mean() < 0 || elapsed_.mean() < 0) return -1;
  // Taken as if nothing overlapped: the Sender's own work, the
  // compressor's, and plain's waiting for the smaller share on the wire.
  // Where the link is the slower part that overstates the cost; where the
  // peer is (its waiting does not shrink with the wire bytes, and it has
  // the inflating to do besides), it understates it.
  double waited = std::max(0.0, elapsed_.mean() - busy_.mean());
  return compressNanos_.mean() + busy_.mean() + ratio_.mean() * waited;
}

bool CompressionChoice::compressNext() const {
  if (compressedSeen_ < kSampleBytes) return true;
  return checking_ ? !favourCompressed_ : favourCompressed_;
}

void CompressionChoice::decide() {
  if (compressedSeen_ < kSampleBytes || elapsed_.mean() < 0) return;
  bool cheaper = compressedCost() * kMargin < plainCost();
  if (cheaper == favourCompressed_) return;
  // A change of mind is checked again soon.
  favourCompressed_ = cheaper;
  checking_ = false;
  checkEvery_ = untilCheck_ = kFirstCheck;
  // Plain waited long enough to lose: taken as waiting for the link until
  // a stretch of compressed blocks shows otherwise.
  linkBound_ = cheaper;
}

void CompressionChoice::countDown(std::int64_t contentBytes) {
  if (checking_) return;
  untilCheck_ -= contentBytes;
  if (untilCheck_ > 0) return;
  checking_ = true;
  checkLeft_ = kSampleBytes;
  checkEvery_ = std::min(checkEvery_ * 2, kLastCheck);
  untilCheck_ = checkEvery_;
}

void CompressionChoice::compressed(std::int64_t contentBytes, std::int64_t wireBytes, std::int64_t nanos) {
  if (contentBytes <= 0) return;
  stretchCompressed_ = true;
  bool turn = checking_ && !favourCompressed_;
  if (turn && checkLeft_ == kSampleBytes) {
    // A turn after a while of plain speaks for the data of now.
    compressNanos_ = ratio_ = Average{};
  }
  double keep = std::exp2(-static_cast<double>(contentBytes) / static_cast<double>(kHalfLifeBytes));
  auto bytes = static_cast<double>(contentBytes);
  compressNanos_.add(bytes, static_cast<double>(nanos), keep);
  ratio_.add(bytes, static_cast<double>(wireBytes), keep);
  compressedSeen_ += contentBytes;
  if (turn) {
    checkLeft_ -= contentBytes;
    if (checkLeft_ > 0) return;
    checking_ = false;
    decide();
  } else if (favourCompressed_ && !linkBound_) {
    countDown(contentBytes);
  }
}

void CompressionChoice::plain(std::int64_t contentBytes) {
  if (contentBytes > 0 && !favourCompressed_) countDown(contentBytes);
}

void CompressionChoice::channel(std::int64_t wireBytes, std::int64_t waitNanos, std::int64_t nowNanos) {
  if (timeMark_ < 0) timeMark_ = nowNanos;
  std::int64_t wire = wireBytes - wireMark_;
  if (wire < kWaitStretch) return;
  auto waited = static_cast<double>(waitNanos - waitMark_);
  auto elapsed = static_cast<double>(nowNanos - timeMark_);
  bool plainOnly = !stretchCompressed_;
  wireMark_ = wireBytes;
  waitMark_ = waitNanos;
  timeMark_ = nowNanos;
  stretchCompressed_ = false;
  if (plainOnly) {
    bool turn = checking_ && favourCompressed_;
    if (turn) elapsed_ = busy_ = Average{};  // the link of now
    double keep = std::exp2(-static_cast<double>(wire) / static_cast<double>(kWaitHalfLife));
    elapsed_.add(static_cast<double>(wire), elapsed, keep);
    busy_.add(static_cast<double>(wire), std::max(0.0, elapsed - waited), keep);
    if (turn) checking_ = false;
    decide();
  } else if (favourCompressed_ && !checking_) {
    linkBound_ = waited >= kLinkBound * elapsed;
  }
}

}  // namespace kv
