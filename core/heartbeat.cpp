#include "core/heartbeat.hpp"

#include <algorithm>
#include <atomic>
#include <set>

namespace kv {

using std::chrono::milliseconds;

namespace {

constexpr milliseconds kSilence{60'000};
constexpr milliseconds kKeepAlive{20'000};
constexpr milliseconds kSilenceWithoutKeepAlives{30 * 60'000};

std::atomic<std::int64_t> testSilenceMs{0};

}  // namespace

Liveness liveness(bool peerKeepsAlive) {
  Liveness normal{peerKeepsAlive ? kSilence : kSilenceWithoutKeepAlives, kKeepAlive};
  std::int64_t test = testSilenceMs.load();
  if (test <= 0) return normal;
  // The same proportions as the normal times, so a test sees what a user would.
  milliseconds silence{peerKeepsAlive ? test : test * 30};
  return {silence, milliseconds{std::max<std::int64_t>(1, test / 3)}};
}

void scaleLivenessForTests(milliseconds silence) { testSilenceMs.store(silence.count()); }

struct Heartbeat::Watched {
  Channel* ch;
  milliseconds silence;
  bool expired = false;  // GUARDED_BY(Watch::mu_)
};

namespace {

// The process's watch over every Heartbeat, started with the first and joined
// when the program ends.
class Watch {
 public:
  static Watch& instance() {
    static Watch watch;
    return watch;
  }

  void add(const std::shared_ptr<Heartbeat::Watched>& w) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    watched_.insert(w);
    changed_.notify_one();
  }

  // After this returns the watch no longer touches w's channel.
  void remove(const std::shared_ptr<Heartbeat::Watched>& w) {
    std::lock_guard lock(mu_);
    watched_.erase(w);
  }

  bool expired(const Heartbeat::Watched& w) {
    std::lock_guard lock(mu_);
    return w.expired;
  }

  ~Watch() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      changed_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  Watch() = default;

  void run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (watched_.empty()) {
        changed_.wait(lock);
        continue;
      }
      // A look several times per bound keeps the overshoot small.
      milliseconds tick{1000};
      for (auto it = watched_.begin(); it != watched_.end();) {
        const auto& w = *it;
        tick = std::min(tick, std::max(milliseconds{20}, w->silence / 8));
        if (w->ch->stalledFor() >= w->silence) {
          w->expired = true;
          // Under the lock, so that remove() returning means the channel
          // is left alone. Closing only signals the stream.
          w->ch->abandon(Error::localized(errSilent));
          it = watched_.erase(it);
        } else {
          ++it;
        }
      }
      changed_.wait_for(lock, tick);
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::shared_ptr<Heartbeat::Watched>> watched_;  // GUARDED_BY(mu_)
  bool stopping_ = false;                                  // GUARDED_BY(mu_)
  std::thread thread_;
};

}  // namespace

Heartbeat::Heartbeat(Channel& ch, bool keepAlives) : ch_(ch) {
  Liveness times = liveness(keepAlives);
  watched_ = std::make_shared<Watched>(Watched{&ch, times.silence});
  Watch::instance().add(watched_);
  if (keepAlives) pulse_ = std::thread([this, every = times.keepAlive] { pulse(every); });
}

Heartbeat::~Heartbeat() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    wake_.notify_all();
  }
  // A keep-alive blocked in a full connection ends when the watch, still on
  // duty here, gives the channel up.
  if (pulse_.joinable()) pulse_.join();
  Watch::instance().remove(watched_);
}

bool Heartbeat::expired() const { return Watch::instance().expired(*watched_); }

void Heartbeat::pulse(milliseconds every) {
  std::unique_lock lock(mu_);
  while (!stop_) {
    auto now = std::chrono::steady_clock::now();
    auto due = ch_.lastWrite() + every;
    if (now >= due) {
      lock.unlock();
      bool sent = static_cast<bool>(ch_.sendKeepAlive());
      lock.lock();
      if (!sent) return;
      // A write that was under way kept the time unchanged: look again a
      // little later instead of at once.
      due = std::max(ch_.lastWrite() + every, now + every / 4);
    }
    wake_.wait_until(lock, due, [&] { return stop_; });
  }
}

}  // namespace kv
