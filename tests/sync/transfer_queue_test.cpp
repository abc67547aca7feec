// The Sender's queue of one batch: the Receiver's order first, files sent
// again at the end, and a bounded number of comebacks per file whatever a
// Receiver repeats.
#include "sync/transfer_queue.hpp"

#include <gtest/gtest.h>

namespace kv {
namespace {

std::vector<std::int64_t> drain(TransferQueue& queue) {
  std::vector<std::int64_t> taken;
  while (!queue.empty()) taken.push_back(queue.take());
  return taken;
}

TEST(TransferQueue, KeepsTheReceiversOrderAndPutsFilesSentAgainAtTheEnd) {
  TransferQueue queue({2, 0, 3}, 4);
  EXPECT_EQ(queue.take(), 2);
  queue.sent(2, 100);
  queue.sendAgain(2);
  EXPECT_EQ(queue.lastRead(2), 100);
  EXPECT_EQ(drain(queue), (std::vector<std::int64_t>{0, 3, 2}));
  EXPECT_EQ(queue.retry(3), TransferQueue::Retry::Queued);
  EXPECT_EQ(queue.retry(0), TransferQueue::Retry::Queued);
  EXPECT_EQ(drain(queue), (std::vector<std::int64_t>{3, 0}));
}

TEST(TransferQueue, AFileComesBackOnlySoOften) {
  TransferQueue queue({1}, 2);
  EXPECT_EQ(queue.take(), 1);
  EXPECT_EQ(queue.retry(1), TransferQueue::Retry::Queued);
  // Named twice in one acknowledgement: it waits once.
  EXPECT_EQ(queue.retry(1), TransferQueue::Retry::AlreadyWaiting);
  EXPECT_EQ(drain(queue), std::vector<std::int64_t>{1});
  EXPECT_EQ(queue.retry(1), TransferQueue::Retry::Queued);
  EXPECT_EQ(drain(queue), std::vector<std::int64_t>{1});
  EXPECT_EQ(queue.retry(1), TransferQueue::Retry::TooOften);
  EXPECT_TRUE(queue.empty());

  // A file that keeps changing is sent again twice, then given up.
  TransferQueue changing({0}, 1);
  int sends = 0;
  while (!changing.empty()) {
    std::int64_t id = changing.take();
    ++sends;
    if (changing.maySendAgain(id)) changing.sendAgain(id);
  }
  EXPECT_EQ(sends, 1 + TransferQueue::kChangedRetries);
}

}  // namespace
}  // namespace kv
