/*
 * Supplies the real clock and decides when an app without an open event stream ends itself, by
 * comparing the limit from idleLimit with the time since the last stream ended.
 */
#include "app/events.hpp"

namespace kv {

namespace {

class SystemAppClock final : public AppClock {
 public:
  [[nodiscard]] AppTime now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const AppClock& systemAppClock() {
  static const SystemAppClock clock;
  return clock;
}

std::optional<AppDuration> idleLimit(const IdleFacts& facts, AppTime now) {
  using namespace std::chrono;
  if (!facts.hub) {
    if (facts.seen) return seconds(12);
    return seconds(180);
  }
  // Asked before the week's limit, so a running job keeps even an old session alive.
  if (facts.jobRunning) return std::nullopt;
  // A hub session left for a week is ended whatever it holds.
  if (now - facts.started > hours(24 * 7)) return AppDuration::zero();
  if (facts.jobExists) return hours(12);
  if (facts.seen) return minutes(30);
  return minutes(10);
}

bool idleShutdownDue(const IdleFacts& facts, AppTime now) {
  if (!facts.hub && facts.noOpen) return false;
  if (facts.clients > 0) return false;
  auto limit = idleLimit(facts, now);
  return limit && now - facts.idleSince > *limit;
}

}  // namespace kv
