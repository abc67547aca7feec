// How the Sender's "auto" compression decides, block by block, whether
// compressing pays. It learns which kinds of files (extension and size
// class) and which folders do not shrink in this conversation and stops
// trying them, with a re-try now and then. And it weighs what a content
// byte costs each way. Plain: the time per byte while plain blocks go,
// taken over stretches long enough that the channel's own buffering evens
// out, and the part of it the channel's writes did not wait. Compressed:
// the Sender's own work, the compressor's, and plain's waiting for the
// smaller share that goes on the wire. The compressor's speed and the
// data's ratio are measured on compressed blocks. While plain holds, a short compressed turn now and
// then keeps them current; while compressed holds and its writes wait for
// the link, plain would only wait longer, and only when they hardly wait
// (the compressor is the slower part, or the link got faster) does a plain
// turn now and then measure the link again.
// Owns no I/O; the Sender measures. Threads: the Sender's sending thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kv {

class CompressionChoice {
 public:
  // The first content bytes of files worth trying go compressed, as does
  // every later turn that keeps the compressor's figures current.
  static constexpr std::int64_t kSampleBytes = 512 << 10;
  // Bytes of the chosen way between turns of the other: the first after a
  // change of mind, doubling up to the last (about 1 byte in 129 while
  // plain holds).
  static constexpr std::int64_t kFirstCheck = 2 << 20;
  static constexpr std::int64_t kLastCheck = 64 << 20;
  // The plain way is measured over stretches of this many wire bytes
  // (several of the channel's write buffers) with plain blocks alone,
  // averaged with a half-life of this many more.
  static constexpr std::int64_t kWaitStretch = 1 << 20;
  static constexpr std::int64_t kWaitHalfLife = 4 << 20;
  // While compressed holds, its writes waiting this share of the time show
  // that the link, not the compressor, is the slower part.
  static constexpr double kLinkBound = 0.1;
  // The compressor's figures are averaged with this half-life in its bytes.
  static constexpr std::int64_t kHalfLifeBytes = 4 << 20;
  // Compressed is chosen only while it is this much cheaper: the peer's
  // inflating and the processor time both sides spend do not show in what
  // the Sender measures.
  static constexpr double kMargin = 1.25;
  // Files of a kind that did not shrink this often in a row are not tried...
  static constexpr int kMissesToStop = 2;
  // ...except every n-th of them, n growing from the first to the last value.
  static constexpr int kFirstRetry = 8;
  static constexpr int kLastRetry = 1024;
  // Remembered kinds at most (folders may be millions); beyond, the oldest knowledge is dropped.
  static constexpr std::size_t kMaxKinds = 20000;

  // Whether to try compressing a file of this extension (lower-case, dot
  // included) and size in this folder at all. Small files of a kind often
  // fail to shrink where its large ones shrink well, so sizes are told
  // apart by classes growing fourfold from 2 KiB to 128 KiB.
  [[nodiscard]] bool tryFile(std::string_view extension, std::int64_t size, std::string_view folder);
  // The first compressed block of the file tried last shrank enough, or not.
  void learn(bool shrank);
  // Whether the next block of a file being tried is to be compressed.
  [[nodiscard]] bool compressNext() const;
  // A block of a file being tried went out compressed: its content bytes,
  // its bytes on the wire and the compressor's time.
  void compressed(std::int64_t contentBytes, std::int64_t wireBytes, std::int64_t nanos);
  // A block of a file being tried went out plain.
  void plain(std::int64_t contentBytes);
  // The channel's totals after any frame: bytes sent and nanoseconds its
  // writes (and a bandwidth limit) held the Sender up; and the time now on
  // a steady clock in nanoseconds.
  void channel(std::int64_t wireBytes, std::int64_t waitNanos, std::int64_t nowNanos);

  // Cost of a content byte each way in nanoseconds (negative while unknown).
  [[nodiscard]] double plainCost() const;
  [[nodiscard]] double compressedCost() const;

 private:
  struct Kind {
    int misses = 0;      // files in a row that did not shrink
    int skipped = 0;     // files not tried since the last try
    int retryAfter = kFirstRetry;
  };
  struct Average {
    double weight = 0;
    double sum = 0;
    void add(double w, double value, double keep) {
      weight = weight * keep + w;
      sum = sum * keep + value;
    }
    [[nodiscard]] double mean() const { return weight > 0 ? sum / weight : -1; }
  };
  bool admit(std::unordered_map<std::string, Kind>& kinds, std::string_view key, Kind*& slot);
  static void update(Kind* kind, bool shrank);
  void decide();
  void countDown(std::int64_t contentBytes);

  std::unordered_map<std::string, Kind> extensions_, folders_;
  Kind* currentExtension_ = nullptr;  // the kinds of the file tried last
  Kind* currentFolder_ = nullptr;
  Average compressNanos_;       // per content byte, by content bytes
  Average ratio_;               // wire bytes per content byte
  // Stretches of plain blocks: time per wire byte, and the part of it the
  // Sender was not waiting for the channel.
  Average elapsed_, busy_;
  std::int64_t compressedSeen_ = 0;
  // The channel's totals and the clock at the end of the last stretch.
  std::int64_t wireMark_ = 0, waitMark_ = 0, timeMark_ = -1;
  bool stretchCompressed_ = false;  // a compressed block went out in this stretch
  bool linkBound_ = false;          // the last stretch while compressed holds waited for the link
  bool favourCompressed_ = false;
  bool checking_ = false;       // a turn of the other way is on
  std::int64_t checkLeft_ = 0;  // compressed turn: bytes left in it
  std::int64_t checkEvery_ = kFirstCheck;
  std::int64_t untilCheck_ = kFirstCheck;  // bytes of the chosen way before the next turn
};

}  // namespace kv
