// Deadlines on any byte stream: a blocked read ends when the time is up,
// and a deadline cancelled in time leaves the stream alone.
#include <gtest/gtest.h>

#include <future>

#include "sys/deadline.hpp"
#include "sys/stream.hpp"

namespace kv {
namespace {

TEST(Deadline, ClosesTheStreamWhenTheTimeIsUp) {
  auto [a, b] = memoryPipePair();
  std::shared_ptr<ByteStream> stream(std::move(a));
  auto start = std::chrono::steady_clock::now();
  Deadline deadline(stream, std::chrono::milliseconds(200));
  char buf[8];
  auto r = stream->readSome(buf);
  EXPECT_FALSE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
  EXPECT_TRUE(deadline.expired());
}

TEST(Deadline, CancelledInTimeLeavesTheStreamOpen) {
  auto [a, b] = memoryPipePair();
  std::shared_ptr<ByteStream> stream(std::move(a));
  std::vector<std::unique_ptr<Deadline>> many;
  for (int i = 0; i < 100; ++i) many.push_back(std::make_unique<Deadline>(stream, std::chrono::milliseconds(150 + i)));
  for (auto& d : many) d->cancel();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  for (auto& d : many) EXPECT_FALSE(d->expired());
  ASSERT_TRUE(b->writeAll("ok"));
  char buf[8];
  auto r = stream->readSome(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2u);
}

}  // namespace
}  // namespace kv
