// The transfer session as a front end meets it: the pure rules (jobs from
// several sources, path styles, the reconnect pauses, the job's counters)
// as tables, and whole transfers through a TCP proxy that breaks the
// connection, against a listening peer served in this process, with the
// pauses before a reconnect made instant.
#include "transfer/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/net_helpers.hpp"
#include "support/cutting_proxy.hpp"
#include "support/random.hpp"
#include "support/support.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What a session told its front end, in order.
class Recorder final : public Reporter {
 public:
  void note(Tone tone, std::string_view text) override {
    std::lock_guard lock(mu_);
    notes_.emplace_back(tone, std::string(text));
  }
  void stage(std::string_view title) override { note(Tone::Info, "== " + std::string(title)); }
  void plan(const Plan& plan) override { plans_ += static_cast<int>(plan.jobs.size()); }
  void progress(const ProgressCounters&) override {}
  void progressEnded() override {}

  std::vector<std::pair<Tone, std::string>> notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  [[nodiscard]] int plannedJobs() const { return plans_; }

 private:
  std::mutex mu_;
  std::vector<std::pair<Tone, std::string>> notes_;
  int plans_ = 0;
};

void put(const std::string& path, const std::string& content) {
  test::makeDirs(fs::path(path).parent_path());
  test::writeFile(path, content);
}

TEST(TransferSession, JobsFromSeveralSources) {
  auto one = buildJobs({"/srv/www/"}, "/ziel", PathSystem::Posix, PathSystem::Posix);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::vector<Job>{{"/srv/www/", "/ziel"}}));
  auto two = buildJobs({"/a/www/", "/b/site"}, "D:\\Ziel\\", PathSystem::Posix, PathSystem::Windows);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<Job>{{"/a/www/", "D:\\Ziel\\www"}, {"/b/site", "D:\\Ziel\\site"}}));
  auto fromWindows = buildJobs({"C:\\Daten\\x", "C:\\y"}, "/ziel", PathSystem::Windows, PathSystem::Posix);
  ASSERT_TRUE(fromWindows);
  EXPECT_EQ((*fromWindows)[0].dst, "/ziel/x");
  auto renamed = buildJobs({"/a/con", "/a/b"}, "D:\\Z", PathSystem::Posix, PathSystem::Windows);
  ASSERT_TRUE(renamed);
  EXPECT_NE((*renamed)[0].dst, "D:\\Z\\con");

  auto same = buildJobs({"a/www", "b/WWW"}, "/z", PathSystem::Posix, PathSystem::Posix);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().text(),
            "Zwei Quellen heißen \"WWW\" und würden im Ziel im selben Ordner landen. Bitte einzeln übertragen.");
  auto drive = buildJobs({"C:", "/x"}, "/z", PathSystem::Windows, PathSystem::Posix);
  ASSERT_FALSE(drive);
  EXPECT_EQ(drive.error().text(),
            "Bei mehreren Quellen braucht jede einen Ordnernamen – \"C:\" hat keinen. Bitte einzeln übertragen.");
  EXPECT_FALSE(buildJobs({"/", "/x"}, "/z", PathSystem::Posix, PathSystem::Posix));
}

TEST(TransferSession, PathStyles) {
  for (const char* w : {"C:\\Daten", "c:/x", "D:", "\\\\server\\share"}) EXPECT_TRUE(looksWindows(w)) << w;
  for (const char* p : {"/var/www", "C:x", "1:\\", "relative", ""}) EXPECT_FALSE(looksWindows(p)) << p;
  auto win = checkPathStyle("C:\\Daten", PathSystem::Posix, "Die Quelle");
  ASSERT_FALSE(win);
  EXPECT_EQ(win.error().text(), "Die Quelle \"C:\\Daten\" sieht nach einem Windows-Pfad aus, der Server ist aber Linux");
  auto lin = checkPathStyle("/var/www", PathSystem::Windows, "Das Ziel");
  ASSERT_FALSE(lin);
  EXPECT_EQ(lin.error().text(), "Das Ziel \"/var/www\" sieht nach einem Linux-Pfad aus, der Server ist aber Windows");
  EXPECT_TRUE(checkPathStyle("/var/www", PathSystem::Posix, "Das Ziel"));
  EXPECT_TRUE(checkPathStyle("D:\\www", PathSystem::Windows, "Das Ziel"));
}

TEST(TransferSession, ReconnectPausesGrowToAMinute) {
  const std::chrono::seconds want[] = {5s, 10s, 20s, 40s, 60s, 60s, 60s};
  for (int done = 0; done < static_cast<int>(std::size(want)); ++done)
    EXPECT_EQ(reconnectPause(done), want[done]) << done;
}

// A file that an earlier attempt finished is up to date for the last one and
// counts as transferred; a resumed prefix counts as travelled only as far as
// an earlier attempt of this run sent it.
TEST(TransferSession, AJobCountsWhatItsEarlierAttemptsCarried) {
  AttemptResult last;
  last.receiver.okFiles = 1;
  last.receiver.okBytes = 1000;
  last.receiver.resumedBytes = 400;
  last.receiver.skippedFiles = 3;
  last.receiver.skippedBytes = 30;
  last.receiver.failed = 2;
  last.sender.wireBytes = 900;
  last.sender.changed = 1;
  SummaryCounts c = jobCounts(last, Carried{.files = 1, .bytes = 13, .partial = 300}, false);
  EXPECT_EQ(c.files, 2);
  EXPECT_EQ(c.bytes, 1000 - 400 + 300 + 13);
  EXPECT_EQ(c.upToDate, 2);
  EXPECT_EQ(c.resumed, 400);
  EXPECT_EQ(c.failed, 2);
  EXPECT_EQ(c.wireBytes, 900);
  EXPECT_EQ(c.changed, 1);

  Summary sum;
  sum.add(c);
  sum.add(c);
  for (auto field : kSummaryCounts) EXPECT_EQ(sum.*field, 2 * (c.*field));
}

// The first connection through the proxy breaks in the middle of the large
// file; what follows depends on the retries and on the pause.
TEST(TransferSession, ALostConnectionIsResumedOrGivenUp) {
  struct Case {
    const char* what;
    int retries;
    bool pauseRunsOut;  // false: an interrupt comes during the pause
    std::vector<std::chrono::seconds> pauses;
  } const cases[] = {
      {"resumed after the first pause", 5, true, {5s}},
      {"given up without retries", 0, true, {}},
      {"interrupted during the pause", 5, false, {5s}},
  };
  test::TestListener listener;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir work;
    const std::string src = work / "quelle", dst = work / "ziel";
    put(src + "/klein.txt", "vorher fertig");
    put(src + "/gross.bin", test::randomBytes(24 << 20, 3));
    test::CuttingProxy proxy(listener.port(), 12 << 20);
    ConnSpec spec;
    spec.mode = ConnMode::Direct;
    spec.host = "127.0.0.1";
    spec.port = proxy.port();
    spec.key = test::kTestKey;
    Recorder out;
    Session session(out, spec);
    std::vector<std::chrono::seconds> pauses;
    session.setPause([&](std::chrono::seconds pause) {
      pauses.push_back(pause);
      return c.pauseRunsOut;
    });
    ASSERT_TRUE(session.connect());
    TransferOpts opts;
    opts.compress = "off";
    opts.retries = c.retries;
    opts.logDir = work / "logs";
    TransferOutcome outcome = session.transfer(Direction::Push, {{src, dst}}, {}, opts);
    session.close();
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(proxy.cuts(), 1);
    ASSERT_TRUE(outcome.summary);
    EXPECT_TRUE(outcome.summary->retried);
    EXPECT_EQ(out.plannedJobs(), 1);
    const auto notes = out.notes();
    const std::pair<Tone, std::string> lost{Tone::Warning, "Verbindung unterbrochen."};
    EXPECT_NE(std::find(notes.begin(), notes.end(), lost), notes.end());
    std::string log = test::readFile(outcome.summary->logPath);
    EXPECT_NE(log.find("INFO   [lokal] Verbindung unterbrochen: "), std::string::npos) << log;

    if (c.retries == 0) {
      ASSERT_TRUE(outcome.error);
      EXPECT_TRUE(outcome.error->text().starts_with("Die Verbindung ist abgerissen und ließ sich nicht "
                                                    "wiederherstellen ("))
          << outcome.error->text();
      EXPECT_EQ(proxy.connections(), 1);
      continue;
    }
    const std::pair<Tone, std::string> retry{Tone::Info, "Neuer Versuch 1 von 5 in 5 Sekunden ..."};
    auto retryAt = std::find(notes.begin(), notes.end(), retry);
    ASSERT_NE(retryAt, notes.end());
    if (!c.pauseRunsOut) {
      ASSERT_TRUE(outcome.error);
      EXPECT_TRUE(outcome.error->is(errInterrupted)) << outcome.error->text();
      EXPECT_EQ(proxy.connections(), 1);
      continue;
    }
    ASSERT_FALSE(outcome.error) << outcome.error->text();
    ASSERT_NE(retryAt + 1, notes.end());
    EXPECT_EQ(*(retryAt + 1), (std::pair<Tone, std::string>{Tone::Ok, "Wieder verbunden – es geht dort weiter, wo "
                                                                       "die Übertragung stehen geblieben ist."}));
    EXPECT_EQ(proxy.connections(), 2);
    // Everything travelled in this run, the part sent before the cut included.
    EXPECT_EQ(outcome.summary->files, 2);
    EXPECT_EQ(outcome.summary->bytes, (24 << 20) + 13);
    EXPECT_GT(outcome.summary->resumed, 0);
    EXPECT_EQ(test::treeSnapshot(dst), test::treeSnapshot(src));
  }
}

}  // namespace
}  // namespace kv
