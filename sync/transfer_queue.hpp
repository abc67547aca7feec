// The files of one batch that the Sender sends, in their order: those the
// Receiver asked for, then those sent again (withdrawn after a change while
// they were read, or asked for once more in an acknowledgement). It owns no
// I/O: the Sender takes numbers from it and tells it how each send went.
// A number waits at most once at a time and comes back a bounded number of
// times, so a Receiver repeating numbers cannot make the queue grow.
// Threads: the Sender's sending thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv {

class TransferQueue {
 public:
  // A Receiver asks to retry a file once per batch; one that asks again and
  // again for the same file is out of step.
  static constexpr int kMaxRetries = 2;
  // A file that changes while it is read is sent this many times more before
  // it is reported as changed: a file saved once settles, one written all
  // the time (a live database, a growing log) does not.
  static constexpr int kChangedRetries = 2;

  // `wanted`: valid, distinct numbers below `files`, in the Receiver's order.
  TransferQueue(std::vector<std::int64_t> wanted, std::size_t files) : order_(std::move(wanted)), files_(files) {
    for (std::int64_t id : order_) files_[index(id)].waiting = true;
  }

  [[nodiscard]] bool empty() const { return head_ == order_.size(); }
  // The next number to send; it no longer waits.
  [[nodiscard]] std::int64_t take() {
    std::int64_t id = order_[head_++];
    files_[index(id)].waiting = false;
    return id;
  }
  // Whether a change while the file is read may still lead to sending it again.
  [[nodiscard]] bool maySendAgain(std::int64_t id) const { return files_[index(id)].changes < kChangedRetries; }
  // What the last send of the file read, resumed prefix included: taken
  // back from the progress when it is sent again.
  void sent(std::int64_t id, std::int64_t read) { files_[index(id)].lastRead = read; }
  [[nodiscard]] std::int64_t lastRead(std::int64_t id) const { return files_[index(id)].lastRead; }
  // Withdrawn after a change: to the end, so that the files before it give
  // it time to settle.
  void sendAgain(std::int64_t id) {
    ++files_[index(id)].changes;
    requeue(id);
  }

  enum class Retry { Queued, AlreadyWaiting, TooOften };
  // The Receiver asks for the file once more.
  [[nodiscard]] Retry retry(std::int64_t id) {
    File& file = files_[index(id)];
    if (file.waiting) return Retry::AlreadyWaiting;
    if (++file.retries > kMaxRetries) return Retry::TooOften;
    requeue(id);
    return Retry::Queued;
  }

 private:
  struct File {
    std::int64_t lastRead = 0;
    unsigned char retries = 0;
    unsigned char changes = 0;
    bool waiting = false;
  };
  static std::size_t index(std::int64_t id) { return static_cast<std::size_t>(id); }
  void requeue(std::int64_t id) {
    files_[index(id)].waiting = true;
    order_.push_back(id);
  }

  std::vector<std::int64_t> order_;
  std::size_t head_ = 0;
  std::vector<File> files_;
};

}  // namespace kv
