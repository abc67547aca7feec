// The "auto" compression's choice against simulated links: what it learns
// about kinds of files, and which way it sends when the link or the
// compressor is the slower part.
#include "sync/compress_choice.hpp"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(CompressionChoice, FollowsWhicheverWayIsCheaper) {
  struct Case {
    const char* link;
    double waitPerWireByte;   // ns the channel's writes wait per byte
    double compressPerByte;   // ns the compressor spends per content byte
    double ratio;             // compressed size / content size
    bool expectCompressed;
  } cases[] = {
      {"pipe, writes never wait", 0.0, 3.0, 0.3, false},
      {"pipe, busy peer", 0.5, 3.0, 0.3, false},
      {"100 Mbit/s", 80.0, 3.0, 0.3, true},
      {"100 Mbit/s, hardly shrinks", 80.0, 3.0, 0.99, false},
      {"1 Gbit/s, shrinks well", 8.0, 3.0, 0.2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    CompressionChoice choice;
    const std::int64_t block = 64 * 1024;
    std::int64_t compressedBytes = 0, total = 0;
    for (int i = 0; i < 4000; ++i) {
      bool tried = choice.tryFile(".txt", "src");
      bool compressing = tried && choice.compressNext();
      if (compressing) choice.learn(c.ratio < 0.875);
      double nanos = compressing ? block * (c.compressPerByte + c.ratio * c.waitPerWireByte)
                                 : block * c.waitPerWireByte;
      if (tried) choice.measured(compressing, block, static_cast<std::int64_t>(nanos));
      if (i >= 2000) {
        total += block;
        if (compressing) compressedBytes += block;
      }
    }
    // After the start, the less favoured way gets only its small share.
    double share = static_cast<double>(compressedBytes) / static_cast<double>(total);
    if (c.expectCompressed) {
      EXPECT_GT(share, 0.9);
    } else {
      EXPECT_LT(share, 0.1);
    }
  }
}

TEST(CompressionChoice, StopsTryingKindsThatDoNotShrinkAndRetriesNowAndThen) {
  CompressionChoice choice;
  // Two misses in a row stop an extension; a success elsewhere does not help it.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(choice.tryFile(".dat", "data" + std::to_string(i)));
    choice.learn(false);
  }
  ASSERT_TRUE(choice.tryFile(".txt", "data0"));
  choice.learn(true);
  int tried = 0;
  for (int i = 0; i < 64; ++i)
    if (choice.tryFile(".dat", "more" + std::to_string(i))) {
      ++tried;
      choice.learn(false);
    }
  // Re-tried after 8 skipped files, then after 16, then 32.
  EXPECT_EQ(tried, 3);
  // One that shrinks again is tried every time from then on.
  while (!choice.tryFile(".dat", "again")) {
  }
  choice.learn(true);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(choice.tryFile(".dat", "again" + std::to_string(i)));

  // A folder of noise, whatever the extensions.
  for (const char* extension : {".a", ".b"}) {
    ASSERT_TRUE(choice.tryFile(extension, "noise"));
    choice.learn(false);
  }
  EXPECT_FALSE(choice.tryFile(".c", "noise"));
  EXPECT_TRUE(choice.tryFile(".c", "elsewhere"));
}

}  // namespace
}  // namespace kv
