// The timing rules of the app: how often an event stream sends the state
// (at most every 120 ms, at least every 400 ms while a job runs, every 10
// seconds as a keep-alive otherwise), the wake-up queue of one stream, and
// when an unused app ends itself. The rules are pure functions of a clock
// that tests replace.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace kv {

using AppTime = std::chrono::steady_clock::time_point;
using AppDuration = std::chrono::steady_clock::duration;

// The app's sense of time: real by default, driven by hand in tests.
class AppClock {
 public:
  virtual ~AppClock() = default;
  [[nodiscard]] virtual AppTime now() const = 0;
};
// The steady clock of the system.
[[nodiscard]] const AppClock& systemAppClock();

inline constexpr std::chrono::milliseconds kStreamMinGap{120};
inline constexpr std::chrono::milliseconds kStreamTick{400};
inline constexpr std::chrono::seconds kStreamKeepAlive{10};
inline constexpr std::size_t kMaxStreams = 32;

// Why a stream woke up.
enum class StreamWake : unsigned char { Token, Tick, End };

// The pacing of one event stream.
class StreamPacer {
 public:
  // A snapshot went out at `at`; `jobRunning` is what it showed.
  void sent(AppTime at, bool jobRunning) {
    last_ = at;
    running_ = jobRunning;
  }
  // Whether this wake-up leads to a snapshot: a notification always; a tick
  // while the last snapshot showed a running job, or once the keep-alive
  // time has passed.
  [[nodiscard]] bool wantsSnapshot(StreamWake wake, AppTime now) const {
    if (wake == StreamWake::Token) return true;
    if (wake != StreamWake::Tick) return false;
    return running_ || now - last_ > kStreamKeepAlive;
  }
  // How long a stream may sleep before a tick could send: 400 ms after the
  // last snapshot while a job runs, just past the keep-alive time otherwise.
  // A stream that waits for this instead of ticking every 400 ms wakes only
  // when a tick would send.
  [[nodiscard]] AppDuration untilTick(AppTime now) const {
    AppTime due = running_ ? last_ + kStreamTick : last_ + kStreamKeepAlive + std::chrono::milliseconds(1);
    return due > now ? due - now : AppDuration::zero();
  }
  // How long to hold the next snapshot back so that two are at least the
  // minimum gap apart.
  [[nodiscard]] AppDuration holdBack(AppTime now) const {
    AppDuration since = now - last_;
    return since < kStreamMinGap ? AppDuration(kStreamMinGap) - since : AppDuration::zero();
  }

 private:
  AppTime last_{};
  bool running_ = false;
};

// One stream's queue of wake-up tokens: it holds at most one, so
// notifications that come while one waits coalesce, and putting never
// waits for the stream.
class StreamQueue {
 public:
  // Never blocks beyond the queue's own short lock.
  void put() {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      token_ = true;
      wake = waitingForToken_;
    }
    // A stream sleeping out its minimum gap takes the token when it wakes
    // by itself: waking it for every notification of a busy job would cost
    // 32 streams a wake-up each, each time.
    if (wake) cv_.notify_one();
  }
  // Ends every wait from now on.
  void end() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_one();
  }
  // Waits for a token, the end, or the time limit (a tick); takes the token.
  [[nodiscard]] StreamWake wait(AppDuration limit) {
    std::unique_lock lock(mu_);
    waitingForToken_ = true;
    cv_.wait_for(lock, limit, [&] { return token_ || ended_; });
    waitingForToken_ = false;
    if (ended_) return StreamWake::End;
    if (!token_) return StreamWake::Tick;
    token_ = false;
    return StreamWake::Token;
  }
  // Sleeps the given time unless the queue ends first; false when it ended.
  [[nodiscard]] bool pause(AppDuration span) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, span, [&] { return ended_; });
  }
  [[nodiscard]] bool hasToken() {
    std::lock_guard lock(mu_);
    return token_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool token_ = false;
  bool ended_ = false;
  bool waitingForToken_ = false;
};

// What the idle rule looks at.
struct IdleFacts {
  bool hub = false;
  bool noOpen = false;  // --no-open: outside hub mode the app then runs until quit
  bool seen = false;    // a stream was ever opened
  int clients = 0;      // streams open now
  bool jobExists = false;
  bool jobRunning = false;
  AppTime started{};
  AppTime idleSince{};  // the last stream's end, the start until then
};

// How long the app may stay without a stream; none = for ever.
[[nodiscard]] std::optional<AppDuration> idleLimit(const IdleFacts& facts, AppTime now);
// Whether the app ends itself now.
[[nodiscard]] bool idleShutdownDue(const IdleFacts& facts, AppTime now);

}  // namespace kv
