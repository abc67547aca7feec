// Screen formats, the rate meter's sliding window and the progress line text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

#include "cli/ui.hpp"
#include "sync/records.hpp"

namespace kv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using TimePoint = std::chrono::steady_clock::time_point;

// Compares screen texts with exact expected strings, in German notation: dots group thousands and
// a comma marks decimals, though the percentage keeps a point. RateMeter and ProgressView read
// time through a function supplied by FakeClock, so the tests step time by hand and can expect
// exact rates. Both keep samples between calls, which makes the order of clock steps and updates
// part of each expectation; a new history needs a new object. Durations and file times are given
// in nanoseconds.
constexpr std::int64_t kSecond = 1'000'000'000;
// Has no positive counterpart in 64 bits, so a formatter that simply negated its input would
// overflow on it.
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

// A clock that stands still until the test moves it.
struct FakeClock {
  TimePoint now{};
  // The returned function holds a pointer to this clock, so later changes to now are seen through
  // it, and the clock must outlive every meter or view using it.
  SteadyClock fn() {
    return [this] { return now; };
  }
};

TEST(Formats, FmtInt) {
  struct Case {
    std::int64_t n;
    const char* want;
  };
  // The sign must not count as a digit when grouping: -999 has no dot.
  for (const Case& c : std::initializer_list<Case>{{0, "0"},
                                                    {999, "999"},
                                                    {1000, "1.000"},
                                                    {1234567, "1.234.567"},
                                                    {-1234, "-1.234"},
                                                    {-999, "-999"},
                                                    {kMin64, "-9.223.372.036.854.775.808"}}) {
    EXPECT_EQ(fmtInt(c.n), c.want) << c.n;
  }
}

TEST(Formats, FmtBytes) {
  constexpr std::int64_t kKB = 1024, kMB = kKB * 1024, kPB = kMB * kMB * 1024;
  struct Case {
    std::int64_t n;
    const char* want;
  };
  // Two decimals below 10, one below 100, none from there on. PB is the largest unit, so values
  // beyond it just grow: 2^63 / 2^50 gives 8192 PB. Negative sizes show as 0 B.
  for (const Case& c : std::initializer_list<Case>{{-5, "0 B"},
                                                    {0, "0 B"},
                                                    {1023, "1023 B"},
                                                    {1024, "1,00 KB"},
                                                    {1536, "1,50 KB"},
                                                    {10240, "10,0 KB"},
                                                    {102400, "100 KB"},
                                                    {1023 * kKB, "1023 KB"},
                                                    {kMB, "1,00 MB"},
                                                    {kMB * 1024 * 5 / 2, "2,50 GB"},
                                                    {kPB, "1,00 PB"},
                                                    {kPB * 1024, "1024 PB"},
                                                    {kMax64, "8192 PB"}}) {
    EXPECT_EQ(fmtBytes(c.n), c.want) << c.n;
  }
}

TEST(Formats, FmtDurRoundsHalfUp) {
  struct Case {
    std::int64_t nanos;
    const char* want;
  };
  // Rounding comes before the split into fields, so 59.5 s carries into the minutes and 3725.5 s
  // becomes 3726 s, 1:02:06. Hours are not turned into days, and negative durations show as zero.
  for (const Case& c : std::initializer_list<Case>{{0, "0:00:00"},
                                                    {kSecond / 2 - 1, "0:00:00"},
                                                    {kSecond / 2, "0:00:01"},
                                                    {59 * kSecond + kSecond / 2, "0:01:00"},
                                                    {3725 * kSecond + kSecond / 2, "1:02:06"},
                                                    {100 * 3600 * kSecond, "100:00:00"},
                                                    {-5 * kSecond, "0:00:00"},
                                                    {kMin64, "0:00:00"}}) {
    EXPECT_EQ(fmtDur(c.nanos), c.want) << c.nanos;
  }
}

// Sets TZ for one test and puts the old value back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // Copied into a string, because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    // A variable that was not set has to be removed again; setting it to an empty text would not
    // be the same state.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Formats, FmtTimeInLocalTime) {
  struct Case {
    const char* zone;
    std::int64_t nanos;
    const char* want;
  };
  // A POSIX rule written out in full, so no installed zone data is needed. The sign is reversed
  // there: CET-1 is one hour ahead of UTC, and summer time runs from the last Sunday in March to
  // the last in October.
  const char* berlin = "CET-1CEST,M3.5.0,M10.5.0/3";
  // Exactly 0 shows as "-", yet one nanosecond before it is a real time and must round down to
  // 23:59 of the day before. The two Berlin rows cover winter (+1 h) and summer (+2 h).
  for (const Case& c : std::initializer_list<Case>{{"UTC0", 0, "-"},
                                                    {"UTC0", 1741356300 * kSecond, "07.03.2025 14:05"},
                                                    {"UTC0", 1741356300 * kSecond + 999, "07.03.2025 14:05"},
                                                    {berlin, 1741356300 * kSecond, "07.03.2025 15:05"},
                                                    {berlin, 1751371500 * kSecond, "01.07.2025 14:05"},
                                                    {"UTC0", -1, "31.12.1969 23:59"}}) {
    // Lives for one round of the loop, so the old zone is back before the next case sets its own.
    ZoneGuard zone(c.zone);
    EXPECT_EQ(fmtTime(c.nanos), c.want) << c.zone << " " << c.nanos;
  }
}

TEST(RateMeter, SlidingWindowOfEightSeconds) {
  FakeClock clock;
  RateMeter meter(clock.fn());
  struct Step {
    milliseconds at;
    std::int64_t value;
    double want;
  };
  // At 10 s the sample from 2 s is exactly 8 s old and still counts, which gives the 300 in the
  // sum. At 60 s the older remaining sample is 1000 from 31 s, hence 3000 / 29.
  for (const Step& s : std::initializer_list<Step>{
           {milliseconds(0), 0, 0},          // one sample: no rate yet
           {milliseconds(0), 50, 0},         // no time has passed
           {milliseconds(1000), 100, 100},   // 100 bytes in 1 s since the first sample
           {milliseconds(2000), 300, 150},
           {milliseconds(10000), 1100, 100},  // samples older than 8 s dropped: (1100 - 300) / 8
           {milliseconds(30000), 1100, 0},    // standing still: the two newest remain, no growth
           {milliseconds(31000), 1000, 0},    // a falling value is no rate
           {milliseconds(60000), 4000, 3000.0 / 29},  // two samples are kept however old
       }) {
    // Steps are absolute times from the clock's zero, not distances from the previous step.
    clock.now = TimePoint(s.at);
    EXPECT_DOUBLE_EQ(meter.update(s.value), s.want) << s.at.count();
  }
}

// The bar has 22 cells: 10 % is 2.2 cells and shows 2, 33.3 % is 7.33 and shows 7.
std::string bar(int filled) {
  std::string out;
  for (int i = 0; i < 22; ++i) out += i < filled ? "█" : "░";
  return out;
}

TEST(ProgressView, RendersScanTotalsAndOpenEndedProgress) {
  FakeClock clock;
  ProgressView view(clock.fn());

  ProgressFigures scan;
  scan.phase = ProgressPhase::Scan;
  scan.scanFiles = 1234;
  scan.scanBytes = 1536;
  EXPECT_EQ(view.render(scan), "  Analysiere Quelle ... 1.234 Dateien, 1,50 KB");

  // Zero of zero must come out as 100 %, not as a division by zero.
  ProgressFigures empty;
  empty.phase = ProgressPhase::Sync;
  empty.haveTotals = true;
  EXPECT_EQ(view.render(empty), "  100.0% " + bar(22) + "  0 B / 0 B  |  0 / 0 Dateien");

  // A fresh view: the scan and the empty line above fed no samples into it.
  ProgressView transfer(clock.fn());
  ProgressFigures p;
  p.phase = ProgressPhase::Sync;
  p.haveTotals = true;
  p.totalBytes = 10 * 1024 * 1024;
  p.totalFiles = 4;
  p.files = 1;
  p.bytes = 1024 * 1024;
  // Two separate counters: bytes drives the percentage and the remaining time, xfer the displayed
  // speed. With a single sample neither a speed nor a remaining time is shown.
  p.xfer = 1024 * 1024;
  // The two bytes that are not valid UTF-8 come out as one "?".
  p.current = "bilder/a\xff\xfe.jpg";
  EXPECT_EQ(transfer.render(p),
            "   10.0% " + bar(2) + "  1,00 MB / 10,0 MB  |  1 / 4 Dateien  |  bilder/a?.jpg");

  clock.now += seconds(2);
  p.files = 2;
  p.bytes = 5 * 1024 * 1024;  // pace 2 MB/s, 5 MB left: 2.5 s, shown as 3 s
  p.xfer = 3 * 1024 * 1024;   // speed 1 MB/s
  p.current.clear();
  EXPECT_EQ(transfer.render(p),
            "   50.0% " + bar(11) + "  5,00 MB / 10,0 MB  |  2 / 4 Dateien  |  1,00 MB/s  |  Rest 0:00:03");

  // xfer stays at 3 MB, so the speed is (3 - 1) MB over the 4 s since the first sample, 512 KB/s.
  clock.now += seconds(2);
  p.bytes = p.totalBytes;  // done: no remaining time
  p.files = 4;
  EXPECT_EQ(transfer.render(p),
            "  100.0% " + bar(22) + "  10,0 MB / 10,0 MB  |  4 / 4 Dateien  |  512 KB/s");

  // With no bytes in total, the percentage comes from the files instead: 1 of 3.
  ProgressView byFiles(clock.fn());
  ProgressFigures files;
  files.haveTotals = true;
  files.totalFiles = 3;
  files.files = 1;
  EXPECT_EQ(byFiles.render(files), "   33.3% " + bar(7) + "  0 B / 0 B  |  1 / 3 Dateien");

  // The shared counters of a running transfer give the same line.
  ProgressCounters shared;
  shared.phase(ProgressPhase::Sync);
  shared.totals(3, 0);
  shared.fileDone(0);
  ProgressView live(clock.fn());
  // Rendering byFiles again adds a second sample, but the clock has not moved, so there is still
  // no speed to show.
  EXPECT_EQ(live.render(shared), byFiles.render(files));
  shared.phase(ProgressPhase::Scan);
  shared.scanned(2, 2048);
  EXPECT_EQ(live.render(shared), "  Analysiere Quelle ... 2 Dateien, 2,00 KB");

  // Without totals there is no percentage, bar or "/ total", just what has been done so far.
  ProgressView open(clock.fn());
  ProgressFigures noTotals;
  noTotals.bytes = 1024 * 1024;
  noTotals.files = 7;
  noTotals.current = "a/b.txt";
  EXPECT_EQ(open.render(noTotals), "  1,00 MB  |  7 Dateien  |  a/b.txt");
}

}  // namespace
}  // namespace kv
