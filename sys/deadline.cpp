#include "sys/deadline.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace kv {

struct Deadline::Entry {
  std::shared_ptr<ByteStream> stream;
  std::chrono::steady_clock::time_point when;
  bool armed = true;    // GUARDED_BY(Timers::mu)
  bool expired = false; // GUARDED_BY(Timers::mu)
};

namespace {

// The process's timer thread, started with the first deadline and joined
// when the program ends.
class Timers {
  using Clock = std::chrono::steady_clock;

 public:
  static Timers& instance() {
    static Timers timers;
    return timers;
  }

  void add(const std::shared_ptr<Deadline::Entry>& entry) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    queue_.emplace(entry->when, entry);
    // A write deadline is set and cancelled around every piece an event
    // stream sends: the thread is woken only when it would otherwise sleep
    // past the new time, not once per deadline.
    if (entry->when < wakeAt_) {
      wakeAt_ = entry->when;
      changed_.notify_one();
    }
  }

  void cancel(const std::shared_ptr<Deadline::Entry>& entry) {
    std::lock_guard lock(mu_);
    if (!entry->armed) return;
    entry->armed = false;
    auto [first, last] = queue_.equal_range(entry->when);
    for (auto it = first; it != last; ++it) {
      if (it->second == entry) {
        queue_.erase(it);
        break;
      }
    }
    // No wake-up: sleeping until a cancelled time only costs one look at
    // the queue then.
  }

  bool expired(const Deadline::Entry& entry) {
    std::lock_guard lock(mu_);
    return entry.expired;
  }

  ~Timers() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      changed_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  Timers() = default;

  void run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        wakeAt_ = Clock::time_point::max();
        changed_.wait(lock);
        continue;
      }
      auto next = queue_.begin();
      // A copy: the entry may be cancelled and erased while this waits.
      const auto when = next->first;
      if (Clock::now() < when) {
        wakeAt_ = when;
        changed_.wait_until(lock, when);
        continue;
      }
      auto entry = next->second;
      queue_.erase(next);
      entry->armed = false;
      entry->expired = true;
      // Closed under the lock, so that cancel() returning means the stream
      // stays open. Closing only signals the stream; it does not block.
      entry->stream->close();
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Deadline::Entry>> queue_;  // GUARDED_BY(mu_)
  // When the thread wakes next by itself; the earliest time it was told.
  Clock::time_point wakeAt_ = Clock::time_point::min();  // GUARDED_BY(mu_)
  bool stopping_ = false;  // GUARDED_BY(mu_)
  std::thread thread_;
};

}  // namespace

Deadline::Deadline(std::shared_ptr<ByteStream> stream, std::chrono::steady_clock::duration after)
    : entry_(std::make_shared<Entry>()) {
  entry_->stream = std::move(stream);
  entry_->when = std::chrono::steady_clock::now() + after;
  Timers::instance().add(entry_);
}

Deadline::~Deadline() { cancel(); }

void Deadline::cancel() { Timers::instance().cancel(entry_); }

bool Deadline::expired() const { return Timers::instance().expired(*entry_); }

}  // namespace kv
