// The app's timing rules on a clock the test drives: event stream pacing
// and the idle shutdown.
#include "app/events.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace kv {
namespace {

using namespace std::chrono_literals;

// The pacer and idle checks add their offsets to this fixed point, so their results don't depend
// on when or how fast the test runs.
const AppTime t0{std::chrono::hours(1)};

TEST(StreamPacer, SendsOnTokensAndTicksByTheRules) {
  struct Case {
    const char* what;
    bool running;
    StreamWake wake;
    AppDuration since;
    bool send;
    // Compared only in rows where send is true; the 0ms in the other rows is never looked at.
    AppDuration hold;
  };
  // A token may send at any time, but holdBack keeps 120 ms between snapshots: 50 ms after the
  // last one it answers 120 - 50 = 70 ms. An idle tick has to be past 10 s, not just at it.
  const Case cases[] = {
      {"token at once is held to 120 ms", false, StreamWake::Token, 0ms, true, 120ms},
      {"token after 50 ms waits the rest", false, StreamWake::Token, 50ms, true, 70ms},
      {"token after 120 ms goes at once", false, StreamWake::Token, 120ms, true, 0ms},
      {"tick while a job runs", true, StreamWake::Tick, 400ms, true, 0ms},
      {"tick while idle, 400 ms", false, StreamWake::Tick, 400ms, false, 0ms},
      {"tick while idle, exactly 10 s", false, StreamWake::Tick, 10s, false, 0ms},
      {"tick while idle, past 10 s: keep-alive", false, StreamWake::Tick, 10s + 1ms, true, 0ms},
      {"end never sends", true, StreamWake::End, 20s, false, 0ms},
  };
  for (const Case& c : cases) {
    StreamPacer pacer;
    // The running flag given here decides which limit later ticks are measured against.
    pacer.sent(t0, c.running);
    EXPECT_EQ(pacer.wantsSnapshot(c.wake, t0 + c.since), c.send) << c.what;
    if (c.send) EXPECT_EQ(pacer.holdBack(t0 + c.since), c.hold) << c.what;
  }
}

TEST(StreamPacer, SleepsUntilATickCouldSend) {
  StreamPacer pacer;
  pacer.sent(t0, true);
  EXPECT_EQ(pacer.untilTick(t0 + 120ms), 280ms);
  // The tick was due at 400 ms, so at 500 ms the answer stops at zero instead of going negative.
  EXPECT_EQ(pacer.untilTick(t0 + 500ms), 0ms);
  EXPECT_TRUE(pacer.wantsSnapshot(StreamWake::Tick, t0 + 400ms));
  pacer.sent(t0, false);
  AppDuration sleep = pacer.untilTick(t0 + 120ms);
  // The idle limit has to be exceeded, so the first tick that sends is at 10,001 ms. Seen from 120
  // ms that leaves 9,881 ms, and waking one millisecond sooner would send nothing.
  EXPECT_EQ(sleep, 10s + 1ms - 120ms);
  EXPECT_FALSE(pacer.wantsSnapshot(StreamWake::Tick, t0 + 120ms + sleep - 1ms));
  EXPECT_TRUE(pacer.wantsSnapshot(StreamWake::Tick, t0 + 120ms + sleep));
}

TEST(StreamQueue, HoldsOneTokenSoABurstCoalesces) {
  StreamQueue queue;
  for (int i = 0; i < 10; ++i) queue.put();
  EXPECT_EQ(queue.wait(0ms), StreamWake::Token);
  // The wait before took the one token that ten puts had left, so this one times out and reports a
  // tick.
  EXPECT_EQ(queue.wait(0ms), StreamWake::Tick);
  queue.put();
  queue.end();
  // The end wins over the token still queued, and neither call sits out its hour.
  EXPECT_EQ(queue.wait(1h), StreamWake::End);
  EXPECT_FALSE(queue.pause(1h));
}

TEST(StreamQueue, ATokenFromAnotherThreadWakesAWait) {
  StreamQueue queue;
  std::thread putter([&] { queue.put(); });
  // The put may come before or after the wait begins; both orders must give Token. A Tick here
  // would mean that the whole hour went by.
  EXPECT_EQ(queue.wait(1h), StreamWake::Token);
  putter.join();
}

TEST(IdleRule, LimitsAsATable) {
  const AppDuration week = std::chrono::hours(24 * 7);
  struct Case {
    const char* what;
    IdleFacts facts;
    AppDuration after;  // since start, which is also the idle mark
    bool due;
  };
  auto local = [](bool seen, bool noOpen) { return IdleFacts{.hub = false, .noOpen = noOpen, .seen = seen}; };
  auto hub = [](bool seen, bool exists, bool running) {
    return IdleFacts{.hub = true, .seen = seen, .jobExists = exists, .jobRunning = running};
  };
  // Limits are tested in pairs where there is one: exactly at the limit the app stays, just past
  // it the shutdown is due.
  const Case cases[] = {
      {"local, never seen, 180 s", local(false, false), 180s, false},
      {"local, never seen, past 180 s", local(false, false), 181s, true},
      {"local, seen, 12 s", local(true, false), 12s, false},
      {"local, seen, past 12 s", local(true, false), 13s, true},
      {"local --no-open runs until quit", local(false, true), week * 2, false},
      {"hub, unseen, 10 min", hub(false, false, false), 10min, false},
      {"hub, unseen, past 10 min", hub(false, false, false), 10min + 1s, true},
      {"hub --no-open still idles", IdleFacts{.hub = true, .noOpen = true}, 10min + 1s, true},
      {"hub, seen, 30 min", hub(true, false, false), 30min, false},
      {"hub, seen, past 30 min", hub(true, false, false), 30min + 1s, true},
      {"hub, a finished job, 12 h", hub(true, true, false), 12h, false},
      {"hub, a finished job, past 12 h", hub(true, true, false), 12h + 1s, true},
      {"hub, a running job, for ever", hub(true, true, true), week * 4, false},
      {"hub, past 7 days without a running job", hub(true, true, false), week + 1s, true},
  };
  for (const Case& c : cases) {
    IdleFacts facts = c.facts;
    facts.started = t0;
    facts.idleSince = t0;
    EXPECT_EQ(idleShutdownDue(facts, t0 + c.after), c.due) << c.what;
  }
  // An open stream keeps every app, and the idle time counts from its end.
  IdleFacts open = local(true, false);
  open.started = open.idleSince = t0;
  open.clients = 1;
  EXPECT_FALSE(idleShutdownDue(open, t0 + 1h));
  open.clients = 0;
  open.idleSince = t0 + 1h;
  EXPECT_FALSE(idleShutdownDue(open, t0 + 1h + 12s));
  EXPECT_TRUE(idleShutdownDue(open, t0 + 1h + 13s));
  // The week counts from the start, not from the last stream.
  IdleFacts old = hub(true, false, false);
  // At the check the app has been idle for one second, far less than 30 minutes, so only its age
  // can make the shutdown due.
  old.started = t0;
  old.idleSince = t0 + week;
  EXPECT_TRUE(idleShutdownDue(old, t0 + week + 1s));
}

}  // namespace
}  // namespace kv
