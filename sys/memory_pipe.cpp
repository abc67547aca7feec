#include "sys/stream.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "sys/errors.hpp"

namespace kv {

namespace {

// Both directions of an in-memory pipe pair. Guarded by `mutex`; either end
// may be used from its own reading and writing threads.
struct PipeShared {
  struct Direction {
    std::vector<char> ring;
    std::size_t head = 0;  // next byte to read
    std::size_t size = 0;  // bytes buffered
  };
  explicit PipeShared(std::size_t capacity) {
    dir[0].ring.resize(capacity);
    dir[1].ring.resize(capacity);
  }
  std::mutex mutex;
  std::condition_variable changed;
  Direction dir[2];        // dir[i] carries bytes written by end i
  bool closed[2] = {false, false};
};

class MemoryEnd final : public ByteStream {
 public:
  MemoryEnd(std::shared_ptr<PipeShared> shared, int side) : shared_(std::move(shared)), side_(side) {}
  ~MemoryEnd() override { close(); }

  Result<std::size_t> readSome(std::span<char> buf) override {
    if (buf.empty()) return 0;
    std::unique_lock lock(shared_->mutex);
    auto& d = shared_->dir[1 - side_];
    shared_->changed.wait(lock, [&] { return d.size > 0 || shared_->closed[side_] || shared_->closed[1 - side_]; });
    if (shared_->closed[side_]) return fail(Error::connLost());
    if (d.size == 0) return 0;  // the peer closed and everything was read
    std::size_t n = std::min(buf.size(), d.size);
    std::size_t cap = d.ring.size();
    std::size_t first = std::min(n, cap - d.head);
    std::memcpy(buf.data(), d.ring.data() + d.head, first);
    std::memcpy(buf.data() + first, d.ring.data(), n - first);
    d.head = (d.head + n) % cap;
    d.size -= n;
    shared_->changed.notify_all();
    return n;
  }

  Status writeAll(std::string_view data) override {
    std::unique_lock lock(shared_->mutex);
    auto& d = shared_->dir[side_];
    std::size_t cap = d.ring.size();
    while (!data.empty()) {
      shared_->changed.wait(lock, [&] { return d.size < cap || shared_->closed[0] || shared_->closed[1]; });
      if (shared_->closed[side_]) return fail(Error::connLost());
      if (shared_->closed[1 - side_]) return fail(sysError(kErrBrokenPipe, "write"));
      std::size_t n = std::min(data.size(), cap - d.size);
      std::size_t tail = (d.head + d.size) % cap;
      std::size_t first = std::min(n, cap - tail);
      std::memcpy(d.ring.data() + tail, data.data(), first);
      std::memcpy(d.ring.data(), data.data() + first, n - first);
      d.size += n;
      data.remove_prefix(n);
      shared_->changed.notify_all();
    }
    return {};
  }

  void close() override {
    std::lock_guard lock(shared_->mutex);
    shared_->closed[side_] = true;
    shared_->changed.notify_all();
  }

 private:
  std::shared_ptr<PipeShared> shared_;
  int side_;
};

}  // namespace

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> memoryPipePair(std::size_t capacity) {
  auto shared = std::make_shared<PipeShared>(capacity);
  return {std::make_unique<MemoryEnd>(shared, 0), std::make_unique<MemoryEnd>(shared, 1)};
}

}  // namespace kv
