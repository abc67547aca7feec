// How the Sender's "auto" compression decides, block by block, whether
// compressing pays. It learns which kinds of files (extension and size
// class) and which folders do not shrink in this conversation and stops
// trying them, with a re-try now and then. And it weighs what a content
// byte costs each way, measured over stretches of the conversation:
// plain, the time per byte while plain blocks alone go; compressed, while
// compressed holds, the time per content byte its stretches carried; while
// plain holds, a model of it (the Sender's own work and its waiting for
// answers, the compressor's, and the writes' waiting for the smaller share
// on the wire), fed by short compressed turns now and then. Data that
// shrinks a lot starts compressed, and a plain turn measures the link when
// the figures of compressed are in. Buffers along the way (pipes, socket
// buffers, a shaped link's allowance) fill with plain blocks at first and
// make plain look as cheap as the Sender's own work; a peer still
// inflating compressed data makes it look dear for a moment. A plain turn
// therefore ends early only once plain is dear beyond such a moment, and
// finds plain cheap only in its last stretch; and where plain was found
// much dearer, turns are rare, since each one costs a few MiB at plain's
// price.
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
  // Compressed holds from the start where the sample shrank to this share.
  static constexpr double kStartCompressed = 0.25;
  // Bytes of the chosen way between turns of the other: the first after a
  // change of mind, doubling up to the last (about 1 byte in 129 while
  // plain holds); plain turns may come later still (below).
  static constexpr std::int64_t kFirstCheck = 2 << 20;
  static constexpr std::int64_t kLastCheck = 64 << 20;
  // Stretches end after this many wire bytes (several of the channel's
  // write buffers), those holding compressed blocks also after this many
  // content bytes; their figures are averaged with a half-life of this
  // many more.
  static constexpr std::int64_t kWaitStretch = 1 << 20;
  static constexpr std::int64_t kHeldStretch = 4 << 20;
  static constexpr std::int64_t kWaitHalfLife = 4 << 20;
  // A plain stretch that costs more than compressed would, by more than
  // this moment, is taken as soon as it has this many wire bytes; in a
  // plain turn, one that looks cheap counts only as the last of this many.
  static constexpr std::int64_t kEarlyStretch = 256 << 10;
  static constexpr double kSettleNanos = 25e6;
  static constexpr int kTurnStretches = 3;
  // A plain turn while compressed holds costs about this many bytes at
  // plain's cost; turns are spaced so that this stays about this share of
  // compressed's time (at most the last value in content bytes apart).
  static constexpr std::int64_t kTurnBytes = 2 * kWaitStretch;
  static constexpr double kTurnShare = 0.02;
  static constexpr std::int64_t kLastPlainTurn = std::int64_t{1} << 30;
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
  // A block of a file being tried went out plain (never while the first
  // bytes are sampled: compressNext() says compressed then).
  void plain(std::int64_t contentBytes);
  // The channel's totals after any frame: bytes sent, nanoseconds its
  // writes (and a bandwidth limit) held the Sender up and nanoseconds it
  // waited for the peer's answers; and the time now on a steady clock in
  // nanoseconds.
  void channel(std::int64_t wireBytes, std::int64_t writeNanos, std::int64_t replyNanos, std::int64_t nowNanos);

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
  [[nodiscard]] std::int64_t plainTurnSpacing() const;
  [[nodiscard]] bool plainLosesAlready(double wire, double elapsed, double waited) const;
  void restart(std::int64_t wireBytes, std::int64_t waitNanos, std::int64_t nowNanos);

  std::unordered_map<std::string, Kind> extensions_, folders_;
  Kind* currentExtension_ = nullptr;  // the kinds of the file tried last
  Kind* currentFolder_ = nullptr;
  Average compressNanos_;       // per content byte, by content bytes
  Average ratio_;               // wire bytes per content byte
  // Stretches of plain blocks: time per wire byte, and the part of it the
  // Sender's writes were not waiting.
  Average elapsed_, busy_;
  // Stretches while compressed holds: time per content byte they carried.
  Average held_;
  std::int64_t stretchSaved_ = 0;  // content bytes less wire bytes of this stretch's compressed blocks
  std::int64_t compressedSeen_ = 0;
  // The channel's totals and the clock where the stretch began.
  struct Mark {
    std::int64_t wire = 0, wait = 0, time = -1;
  };
  Mark stretch_;
  std::int64_t replyMark_ = 0;  // the answers' share of the waiting where the stretch began
  bool stretchCompressed_ = false;  // a compressed block went out in this stretch
  bool restartStretch_ = false;     // the next frame starts a stretch
  // Where the choice stands: the sample of the first compressed bytes, then
  // one way holding with now and then a turn of the other.
  enum class State { Sampling, PlainHolds, CompressedTurn, CompressedHolds, PlainTurn };
  State state_ = State::Sampling;
  [[nodiscard]] bool favoursCompressed() const {
    return state_ == State::CompressedHolds || state_ == State::PlainTurn;
  }
  [[nodiscard]] bool inTurn() const { return state_ == State::CompressedTurn || state_ == State::PlainTurn; }
  // The way that holds, without a turn.
  void hold(bool compressed) { state_ = compressed ? State::CompressedHolds : State::PlainHolds; }
  int turnStretches_ = 0;       // plain turn: stretches of it so far
  std::int64_t checkLeft_ = 0;  // compressed turn: bytes left in it
  std::int64_t checkEvery_ = kFirstCheck;
  std::int64_t untilCheck_ = kFirstCheck;  // bytes of the chosen way before the next turn
};

}  // namespace kv
