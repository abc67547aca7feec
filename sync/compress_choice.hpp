// How the Sender's "auto" compression decides, block by block, whether
// compressing pays. It learns which extensions and folders do not shrink in
// this conversation and stops trying them, with a re-try now and then; and
// it compares what a content byte costs sent plain and sent compressed -
// the time spent compressing plus the time the channel's writes waited for
// the link or the peer - so that it compresses only while that shortens the
// transfer. A small share of the bytes keeps going the other way, so a
// change of the link is noticed. Owns no I/O; the Sender measures.
// Threads: the Sender's sending thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kv {

class CompressionChoice {
 public:
  // Plain and compressed bytes are first measured in turns of this many
  // content bytes; later this many go the less favoured way now and then.
  static constexpr std::int64_t kSampleBytes = 1 << 20;
  // The less favoured way gets one byte in this many.
  static constexpr std::int64_t kExploreShare = 32;
  // What one way cost is remembered with this half-life in its own bytes.
  static constexpr std::int64_t kHalfLifeBytes = 8 << 20;
  // Files of a kind that did not shrink this often in a row are not tried...
  static constexpr int kMissesToStop = 2;
  // ...except every n-th of them, n growing from the first to the last value.
  static constexpr int kFirstRetry = 8;
  static constexpr int kLastRetry = 1024;
  // Remembered kinds at most (folders may be millions); beyond, the oldest knowledge is dropped.
  static constexpr std::size_t kMaxKinds = 20000;

  // Whether to try compressing a file of this extension (lower-case, dot
  // included) in this folder at all.
  [[nodiscard]] bool tryFile(std::string_view extension, std::string_view folder);
  // The first compressed block of the file tried last shrank enough, or not.
  void learn(bool shrank);
  // Whether the next block of a file being tried is to be compressed.
  [[nodiscard]] bool compressNext() const;
  // One block went out: compressed or not, its content bytes, and the time
  // spent compressing and waiting for the channel since the last block.
  void measured(bool compressed, std::int64_t contentBytes, std::int64_t nanos);

  // Cost of a content byte each way in nanoseconds (negative while unknown).
  [[nodiscard]] double plainCost() const { return ways_[0].cost(); }
  [[nodiscard]] double compressedCost() const { return ways_[1].cost(); }

 private:
  struct Kind {
    int misses = 0;      // files in a row that did not shrink
    int skipped = 0;     // files not tried since the last try
    int retryAfter = kFirstRetry;
  };
  struct Way {
    double bytes = 0;
    double nanos = 0;
    std::int64_t seen = 0;  // content bytes ever sent this way
    [[nodiscard]] double cost() const { return bytes > 0 ? nanos / bytes : -1; }
  };
  bool admit(std::unordered_map<std::string, Kind>& kinds, std::string_view key, Kind*& slot);
  static void update(Kind* kind, bool shrank);

  std::unordered_map<std::string, Kind> extensions_, folders_;
  Kind* currentExtension_ = nullptr;  // the kinds of the file tried last
  Kind* currentFolder_ = nullptr;
  Way ways_[2];            // plain, compressed
  std::int64_t credit_ = 0;  // bytes the less favoured way is owed
  bool exploring_ = false;
  std::int64_t exploreLeft_ = 0;
};

}  // namespace kv
