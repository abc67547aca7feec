#include "sync/compress_choice.hpp"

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

bool CompressionChoice::tryFile(std::string_view extension, std::string_view folder) {
  Kind* byExtension = nullptr;
  Kind* byFolder = nullptr;
  // Both are asked, so that each counts its skipped files.
  bool extensionOK = admit(extensions_, extension, byExtension);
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

bool CompressionChoice::compressNext() const {
  // Compressed first: at the start the pipes are empty and writes do not
  // wait, which flatters whichever way goes first, and on a slow link that
  // must be the compressed one.
  if (ways_[1].seen < kSampleBytes) return true;
  if (ways_[0].seen < kSampleBytes) return false;
  bool compressedBetter = ways_[1].cost() < ways_[0].cost();
  return exploring_ ? !compressedBetter : compressedBetter;
}

void CompressionChoice::measured(bool compressed, std::int64_t contentBytes, std::int64_t nanos) {
  if (contentBytes <= 0) return;
  Way& way = ways_[compressed ? 1 : 0];
  double keep = std::exp2(-static_cast<double>(contentBytes) / static_cast<double>(kHalfLifeBytes));
  way.bytes = way.bytes * keep + static_cast<double>(contentBytes);
  way.nanos = way.nanos * keep + static_cast<double>(nanos);
  way.seen += contentBytes;
  if (ways_[0].seen < kSampleBytes || ways_[1].seen < kSampleBytes) return;
  if (exploring_) {
    exploreLeft_ -= contentBytes;
    if (exploreLeft_ <= 0) exploring_ = false;
    return;
  }
  credit_ += contentBytes;
  if (credit_ >= kSampleBytes * kExploreShare) {
    credit_ = 0;
    exploring_ = true;
    exploreLeft_ = kSampleBytes;
  }
}

}  // namespace kv
