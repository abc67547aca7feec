// The "auto" compression's choice against simulated links: what it learns
// about kinds of files, and which way it sends when the link or the
// compressor is the slower part.
#include "sync/compress_choice.hpp"

#include <gtest/gtest.h>

namespace kv {
namespace {

// A simulated link and compressor. The Sender's own work costs a
// nanosecond per content byte; its work and the link overlap, and its
// writes wait when the link is the slower part.
struct Link {
  double linkPerWireByte;  // ns the link takes per byte
  double compressPerByte;  // ns the compressor spends per content byte
  double ratio;            // compressed size / content size
  // Bytes the way to the link holds (pipes, socket buffers): a write waits
  // only once they are full, so plain blocks after a while of compressed
  // ones go out at first as if the link were fast.
  double buffer = 0;
};

// A Sender's view of a channel over a simulated link.
struct Sim {
  CompressionChoice choice;
  std::int64_t wire = 0;
  std::int64_t waited = 0;
  std::int64_t now = 0;
  double queued = 0;  // bytes in the buffer

  // Sends `blocks` blocks of 64 KiB over the link; returns the content
  // bytes that went compressed.
  std::int64_t send(const Link& link, int blocks) {
    const std::int64_t block = 64 * 1024;
    std::int64_t compressedBytes = 0;
    for (int i = 0; i < blocks; ++i) {
      std::int64_t busy = block;
      bool tried = choice.tryFile(".txt", block, "src");
      bool compressing = tried && choice.compressNext();
      std::int64_t frame = block;
      if (compressing) {
        // What does not shrink by an eighth goes plain.
        bool shrank = link.ratio < 0.875;
        choice.learn(shrank);
        if (shrank) frame = static_cast<std::int64_t>(static_cast<double>(block) * link.ratio);
        auto nanos = static_cast<std::int64_t>(static_cast<double>(block) * link.compressPerByte);
        choice.compressed(block, frame, nanos);
        busy += nanos;
        compressedBytes += block;
      } else if (tried) {
        choice.plain(block);
      }
      wire += frame;
      std::int64_t wait = 0;
      if (link.buffer > 0) {
        // The link drains the buffer while the Sender works.
        queued = std::max(0.0, queued - static_cast<double>(busy) / link.linkPerWireByte);
        queued += static_cast<double>(frame);
        if (queued > link.buffer) {
          wait = static_cast<std::int64_t>((queued - link.buffer) * link.linkPerWireByte);
          queued = link.buffer;
        }
      } else {
        wait = std::max<std::int64_t>(
            0, static_cast<std::int64_t>(static_cast<double>(frame) * link.linkPerWireByte) - busy);
      }
      waited += wait;
      now += busy + wait;
      choice.channel(wire, waited, 0, now);
    }
    return compressedBytes;
  }
};

constexpr std::int64_t kMiB = 1 << 20;

TEST(CompressionChoice, FollowsWhicheverWayIsClearlyCheaper) {
  struct Case {
    const char* name;
    Link link;
    bool expectCompressed;
  } cases[] = {
      {"pipe, faster than the Sender", {0.3, 3.0, 0.3}, false},
      {"pipe, peer slower than the Sender", {6.0, 5.0, 0.4}, false},
      {"100 Mbit/s", {80.0, 3.0, 0.3}, true},
      {"100 Mbit/s, a busy machine's slow compressor", {80.0, 20.0, 0.4}, true},
      {"100 Mbit/s, hardly shrinks", {80.0, 3.0, 0.99}, false},
      {"1 Gbit/s, shrinks well", {8.0, 3.0, 0.2}, true},
      // Cheaper by less than the margin: the peer's inflating is not counted.
      {"1 Gbit/s, compressed barely cheaper", {8.0, 5.5, 0.4}, false},
      // Behind 2 MiB of buffers: the start and the plain turns fill them
      // at the speed of the Sender before the link shows.
      {"pipe behind buffers", {0.3, 3.0, 0.3, 2.0 * (1 << 20)}, false},
      {"100 Mbit/s behind buffers, the compressor the slower part", {80.0, 8.0, 0.08, 2.0 * (1 << 20)}, true},
      {"100 Mbit/s behind buffers, the link the slower part", {80.0, 3.0, 0.4, 2.0 * (1 << 20)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim;
    // The start: data that shrinks goes compressed until a plain turn has
    // measured the link, which costs a few MiB of plain.
    const int blocks = 2000;
    const double total = blocks * 64.0 * 1024;
    double start = static_cast<double>(sim.send(c.link, blocks));
    if (c.expectCompressed) {
      EXPECT_GT(start, total - 8 * kMiB);
    }
    // After it, plain goes with only its compressed turns (about 1 byte in
    // 129), and a kind that does not shrink is hardly tried; compressed
    // goes with plain turns the rarer the dearer plain was found.
    double share = static_cast<double>(sim.send(c.link, blocks)) / total;
    if (c.expectCompressed) {
      EXPECT_GT(share, 0.97);
    } else {
      EXPECT_LT(share, 0.02);
    }
  }
}

TEST(CompressionChoice, NoticesAChangeOfTheLinkAndShrugsOffAStall) {
  const Link pipe{0.3, 5.0, 0.4};
  const Link wan{80.0, 5.0, 0.4};
  Sim sim;
  // The start (0.5 MiB sampled, then 2 MiB compressed before the first
  // plain turn) and the compressed turns: 0.5 MiB after 2, 4, ... 64 MiB.
  EXPECT_LE(sim.send(pipe, 2000), 6 * kMiB);
  // The link slows down: noticed within its first MiB or two.
  EXPECT_GE(sim.send(wan, 64), 32 * 64 * 1024);
  // Plain, found dearer by half, is tried again about every 100 MiB.
  EXPECT_GE(sim.send(wan, 2000), 2000 * 64 * 1024 - 2 * kMiB);
  // The link speeds up again: compressed holds until the next plain turn.
  EXPECT_LE(sim.send(pipe, 4000), 120 * kMiB);
  EXPECT_FALSE(sim.choice.compressNext());

  // A stall of 60 ms during plain blocks of a fast pipe may turn the choice,
  // but only for a few MiB: the first plain turn after the change of mind
  // measures the pipe again.
  Sim calm, stalled;
  for (Sim* s : {&calm, &stalled}) (void)s->send(pipe, 2000);
  stalled.waited += 60'000'000;
  stalled.now += 60'000'000;
  EXPECT_LE(stalled.send(pipe, 2000), calm.send(pipe, 2000) + 8 * kMiB);
  EXPECT_FALSE(stalled.choice.compressNext());
}

TEST(CompressionChoice, StopsTryingKindsThatDoNotShrinkAndRetriesNowAndThen) {
  const std::int64_t size = 10'000;
  CompressionChoice choice;
  // Two misses in a row stop an extension; a success elsewhere does not help it.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(choice.tryFile(".dat", size, "data" + std::to_string(i)));
    choice.learn(false);
  }
  ASSERT_TRUE(choice.tryFile(".txt", size, "data0"));
  choice.learn(true);
  int tried = 0;
  for (int i = 0; i < 64; ++i)
    if (choice.tryFile(".dat", size, "more" + std::to_string(i))) {
      ++tried;
      choice.learn(false);
    }
  // Re-tried after 8 skipped files, then after 16, then 32.
  EXPECT_EQ(tried, 3);
  // One that shrinks again is tried every time from then on.
  while (!choice.tryFile(".dat", size, "again")) {
  }
  choice.learn(true);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(choice.tryFile(".dat", size, "again" + std::to_string(i)));

  // Small object files that do not shrink stop only small ones: large ones
  // of the same extension, where repeats lie further apart, are still tried.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(choice.tryFile(".o", 1'500, "obj" + std::to_string(i)));
    choice.learn(false);
  }
  EXPECT_FALSE(choice.tryFile(".o", 1'000, "obj2"));
  EXPECT_TRUE(choice.tryFile(".o", 60'000, "obj3"));
  choice.learn(true);

  // A folder of noise, whatever the extensions.
  for (const char* extension : {".a", ".b"}) {
    ASSERT_TRUE(choice.tryFile(extension, size, "noise"));
    choice.learn(false);
  }
  EXPECT_FALSE(choice.tryFile(".c", size, "noise"));
  EXPECT_TRUE(choice.tryFile(".c", size, "elsewhere"));
}

}  // namespace
}  // namespace kv
