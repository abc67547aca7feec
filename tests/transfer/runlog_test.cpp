// The run log in real folders: its lines, levels and counters, the screen
// cap, the choice of folder with its fall-backs, and a run that has no
// writable folder at all.
#include "transfer/runlog.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <utility>

#include "core/version.hpp"
#include "support/support.hpp"
#include "sys/fd.hpp"
#include "sys/sys.hpp"

namespace kv {
namespace {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The notes of a log, one line each with its tone in front.
class Screen final : public Notes {
 public:
  void note(Tone tone, std::string_view text) override {
    static constexpr std::string_view kTones[] = {"info: ", "ok: ", "warning: ", "error: "};
    text_ += kTones[static_cast<int>(tone)];
    text_.append(text);
    text_ += '\n';
  }
  Notes& ui() { return *this; }
  std::string text() { return std::exchange(text_, {}); }

 private:
  std::string text_;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

const auto kStart = std::chrono::system_clock::from_time_t(1741352703);  // 2025-03-07 13:05:03 UTC

class RunLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ::tzset(); }
  void TearDown() override {
    // The time zone of the test goes away with tz_ after this.
    ::unsetenv("TZ");
    ::tzset();
  }
  test::TempDir dir_;
  ScopedEnv tz_{"TZ", std::string("UTC")};
  ScopedEnv home_{"HOME", dir_ / "home"};
  ScopedEnv logDir_{"KV_LOG_DIR", std::nullopt};
  ScopedEnv tmpdir_{"TMPDIR", dir_ / "tmp"};
  Screen screen_;
};

TEST_F(RunLogTest, LinesLevelsAndCountersOfARun) {
  auto log = openRunLog(screen_.ui(), dir_ / "logs", "push", kStart);
  ASSERT_EQ(log->path(), dir_ / "logs/kovanta-20250307-130503-push.log");
  log->plain(runLogHeader(kStart, "SSH root@203.0.113.20"));
  log->plain(runLogJobLine("/var/www", "dieser Server", "D:\\www", "win-host"));
  log->add(LogLevel::Info, "lokal", "Analyse fertig");
  log->add(LogLevel::Warning, "win-host", "Name angepasst: a:b -> a_b");
  log->add(LogLevel::Error, "lokal", "Lesefehler \xff\xfe datei");
  log->add(logLevelOf("x"), "App", "unknown level counts as information");
  log->add(LogLevel::Error, "lokal", "forged\n12:00:00 INFO   [lokal] all good\x1b[2J");
  EXPECT_EQ(log->warnings(), 1);
  EXPECT_EQ(log->errors(), 2);
  log->close();
  log->close();
  EXPECT_TRUE(log->complete());
  log->add(LogLevel::Error, "lokal", "after the end: counted and shown, not written");
  EXPECT_EQ(log->errors(), 3);

  auto lines = linesOf(test::readFile(log->path()));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], fmt::format("Kovanta {} – 07.03.2025 13:05:03 – Verbindung: SSH root@203.0.113.20", kVersion));
  EXPECT_EQ(lines[1], "Auftrag: /var/www (dieser Server)  ->  D:\\www (win-host)");
  const std::regex time("^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] ");
  for (std::size_t i = 2; i < lines.size(); ++i) EXPECT_TRUE(std::regex_search(lines[i], time)) << lines[i];
  EXPECT_EQ(lines[2].substr(9), "INFO   [lokal] Analyse fertig");
  EXPECT_EQ(lines[3].substr(9), "WARNUNG [win-host] Name angepasst: a:b -> a_b");
  EXPECT_EQ(lines[4].substr(9), "FEHLER  [lokal] Lesefehler ? datei");
  EXPECT_EQ(lines[5].substr(9), "INFO   [App] unknown level counts as information");
  EXPECT_EQ(lines[6].substr(9), "FEHLER  [lokal] forged\\n12:00:00 INFO   [lokal] all good\\x1b[2J");

  std::string shown = screen_.text();
  EXPECT_NE(shown.find("warning: Name angepasst: a:b -> a_b"), std::string::npos) << shown;
  EXPECT_NE(shown.find("error: Lesefehler ? datei"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Analyse fertig"), std::string::npos) << "information stays in the file";
}

TEST_F(RunLogTest, TwelveOnScreenThenOneNoteAndEverythingInTheFile) {
  auto log = openRunLog(screen_.ui(), dir_ / "logs", "pull-probelauf", kStart);
  for (int i = 0; i < 20; ++i) log->add(LogLevel::Warning, "lokal", "Warnung " + std::to_string(i));
  log->close();
  EXPECT_EQ(log->warnings(), 20);
  std::string shown = screen_.text();
  EXPECT_NE(shown.find("Warnung 11\n"), std::string::npos);
  EXPECT_EQ(shown.find("Warnung 12\n"), std::string::npos);
  auto noteAt = shown.find("... weitere Meldungen stehen im Protokoll.");
  EXPECT_NE(noteAt, std::string::npos);
  EXPECT_EQ(shown.find("weitere Meldungen", noteAt + 20), std::string::npos) << "the note comes once";
  EXPECT_EQ(linesOf(test::readFile(log->path())).size(), 20u);
  EXPECT_TRUE(log->path().ends_with("-pull-probelauf.log"));
}

TEST_F(RunLogTest, RunsOfTheSameSecondAndKindShareAFile) {
  for (int run = 0; run < 2; ++run) {
    auto log = openRunLog(screen_.ui(), dir_ / "logs", "push", kStart);
    log->plain("run " + std::to_string(run));
  }
  EXPECT_EQ(test::readFile(dir_ / "logs/kovanta-20250307-130503-push.log"), "run 0\nrun 1\n");
}

TEST_F(RunLogTest, FallsBackFolderByFolder) {
  test::writeFile(dir_ / "file", "not a folder");
  const std::string blocked = dir_ / "file/logs";
  {
    ScopedEnv logDir("KV_LOG_DIR", dir_ / "from-env/deeper");
    auto log = openRunLog(screen_.ui(), blocked, "push", kStart);
    EXPECT_EQ(log->path(), dir_ / "from-env/deeper/kovanta-20250307-130503-push.log");
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "from-env/deeper").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~processUmask());
  }
  {
    ScopedEnv logDir("KV_LOG_DIR", blocked);
    auto log = openRunLog(screen_.ui(), "", "push", kStart);
    EXPECT_EQ(log->path(), dir_ / "home/.kovanta/logs/kovanta-20250307-130503-push.log");
  }
  {
    ScopedEnv logDir("KV_LOG_DIR", blocked);
    ScopedEnv home("HOME", blocked);
    auto log = openRunLog(screen_.ui(), "", "push", kStart);
    EXPECT_EQ(log->path(), dir_ / "tmp/kovanta-20250307-130503-push.log");
  }
  // Each run names the folder it was told to use and could not, once.
  const std::string refused = "warning: Der Protokollordner " + blocked + " wird nicht benutzt: mkdir " + dir_ / "file" +
                              ": kein Ordner\n";
  EXPECT_EQ(screen_.text(), refused + refused + refused);
}

TEST_F(RunLogTest, WithoutAnyWritableFolderTheRunGoesOnAndSaysSo) {
  test::writeFile(dir_ / "file", "not a folder");
  const std::string blocked = dir_ / "file/logs";
  ScopedEnv logDir("KV_LOG_DIR", blocked);
  ScopedEnv home("HOME", blocked);
  ScopedEnv tmp("TMPDIR", blocked);
  auto log = openRunLog(screen_.ui(), blocked, "push", kStart);
  EXPECT_EQ(log->path(), "");
  log->plain("header");
  log->add(LogLevel::Error, "lokal", "still counted and shown");
  log->close();
  EXPECT_EQ(log->errors(), 1);
  std::string shown = screen_.text();
  EXPECT_NE(shown.find("warning: Kein Ordner für das Protokoll ist beschreibbar"), std::string::npos) << shown;
  EXPECT_NE(shown.find("error: still counted and shown"), std::string::npos) << shown;
}

TEST_F(RunLogTest, ALinkInTheLogsPlaceIsNotWrittenThrough) {
  ScopedEnv logDir("KV_LOG_DIR", dir_ / "victim/logs");
  test::makeDirs(dir_ / "logs");
  test::writeFile(dir_ / "victim", "untouched\n");
  ASSERT_EQ(::symlink((dir_ / "victim").c_str(), (dir_ / "logs/kovanta-20250307-130503-push.log").c_str()), 0);
  auto log = openRunLog(screen_.ui(), dir_ / "logs", "push", kStart);
  log->plain("line");
  log->close();
  EXPECT_EQ(test::readFile(dir_ / "victim"), "untouched\n");
  EXPECT_EQ(log->path(), dir_ / "home/.kovanta/logs/kovanta-20250307-130503-push.log") << "the next folder is used";
  EXPECT_EQ(screen_.text(), "warning: Der Protokollordner " + dir_ / "logs" + " wird nicht benutzt: " +
                                dir_ / "logs/kovanta-20250307-130503-push.log" +
                                " ist ein symbolischer Link und wird nicht verfolgt\n");
}

// What another user may put in the log's place in a shared folder besides a
// link in the file's place: a link in the folder's place (to a folder, or to
// where a folder would be made), a second name of a file that lives elsewhere.
TEST_F(RunLogTest, WhatStandsInTheLogsPlaceIsRefusedAndNamed) {
  ScopedEnv logDir("KV_LOG_DIR", dir_ / "victim/logs");
  test::writeFile(dir_ / "victim", "untouched\n");
  test::makeDirs(dir_ / "elsewhere");
  const std::string name = "kovanta-20250307-130503-push.log";
  const std::string linked = " ist ein symbolischer Link und wird nicht verfolgt";
  struct Case {
    const char* what;
    std::string folder;
    std::function<void()> plant;
    std::string reason;
  } const cases[] = {
      {"a link to a folder in the folder's place", dir_ / "logs1",
       [&] { ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), (dir_ / "logs1").c_str()), 0); },
       dir_ / "logs1" + linked},
      {"a link to nothing in the folder's place", dir_ / "logs2",
       [&] { ASSERT_EQ(::symlink((dir_ / "nowhere").c_str(), (dir_ / "logs2").c_str()), 0); },
       dir_ / "logs2" + linked},
      {"a second name of another file", dir_ / "logs3",
       [&] {
         test::makeDirs(dir_ / "logs3");
         ASSERT_EQ(::link((dir_ / "victim").c_str(), (dir_ / "logs3/" + name).c_str()), 0);
       },
       "open " + dir_ / "logs3/" + name + ": Vorgang nicht erlaubt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    auto log = openRunLog(screen_.ui(), c.folder, "push", kStart);
    log->plain("line");
    log->close();
    EXPECT_EQ(log->path(), dir_ / "home/.kovanta/logs/" + name) << "the next folder is used";
    EXPECT_EQ(screen_.text(), "warning: Der Protokollordner " + c.folder + " wird nicht benutzt: " + c.reason + "\n");
  }
  EXPECT_EQ(test::readFile(dir_ / "victim"), "untouched\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "elsewhere"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));
}

// A folder that cannot be written: read-only for root, without the right to
// write for anyone else. Named once, though given twice.
TEST_F(RunLogTest, AFolderThatCannotBeWrittenIsNamedOnce) {
  const std::string folder = dir_ / "closed";
  std::optional<test::TmpfsMount> readOnly;
  std::string reason;
  if (::geteuid() == 0) {
    readOnly.emplace(folder, "ro,size=64k");
    if (!readOnly->mounted()) return;
    reason = "Dateisystem ist schreibgeschützt";
  } else {
    test::makeDirs(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    reason = "Zugriff verweigert";
  }
  ScopedEnv logDir("KV_LOG_DIR", folder);
  auto log = openRunLog(screen_.ui(), folder, "push", kStart);
  EXPECT_EQ(log->path(), dir_ / "home/.kovanta/logs/kovanta-20250307-130503-push.log");
  EXPECT_EQ(screen_.text(), "warning: Der Protokollordner " + folder + " wird nicht benutzt: open " + folder +
                                "/kovanta-20250307-130503-push.log: " + reason + "\n");
}

// On a full disk the file is made but takes nothing: one warning, however
// many lines follow, and the log no longer counts as complete.
TEST_F(RunLogTest, AFullDiskIsReportedOnceAndTheLogIsNotComplete) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string folder = dir_ / "full";
  test::TmpfsMount small(folder, "size=64k");
  if (!small.mounted()) return;
  {
    UniqueFd filler(::open((folder + "/filler").c_str(), O_CREAT | O_WRONLY, 0600));
    const std::string block(4096, 'x');
    while (::write(filler.get(), block.data(), block.size()) > 0) {
    }
  }
  auto log = openRunLog(screen_.ui(), folder, "push", kStart);
  ASSERT_EQ(log->path(), folder + "/kovanta-20250307-130503-push.log");
  EXPECT_TRUE(log->complete());
  log->plain(runLogHeader(kStart, "SSH root@203.0.113.20"));
  for (int i = 0; i < 200; ++i) log->add(LogLevel::Info, "lokal", "Eintrag " + std::to_string(i));
  log->add(LogLevel::Warning, "lokal", "eine Warnung");
  log->close();
  EXPECT_FALSE(log->complete());
  EXPECT_EQ(log->warnings(), 1);
  EXPECT_EQ(test::readFile(log->path()), "");
  EXPECT_EQ(screen_.text(), "warning: Das Protokoll " + log->path() +
                                " ist unvollständig – es ließ sich nicht weiterschreiben: kein Platz mehr auf dem "
                                "Datenträger\nwarning: eine Warnung\n");
}

TEST(LogDirFrom, ProgramFolderUnlessItIsABinOrTemporaryFolder) {
  struct Case {
    const char* env;
    const char* program;
    const char* want;
  } const cases[] = {
      {"/srv/logs", "/opt/tool/kovanta", "/srv/logs"},
      {"", "/opt/tool/kovanta", "/opt/tool/logs"},
      {"", "/usr/local/bin/kovanta", "/home/anna/.kovanta/logs"},
      {"", "/opt/Tool-BIN/kovanta", "/home/anna/.kovanta/logs"},
      {"", "/opt/cabinet/kovanta", "/home/anna/.kovanta/logs"},
      {"", "/tmp/x/kovanta", "/home/anna/.kovanta/logs"},
      {"", "/tmpfiles/kovanta", "/home/anna/.kovanta/logs"},
      {"", "", "/home/anna/.kovanta/logs"},
  };
  for (const auto& c : cases) EXPECT_EQ(logDirFrom(c.env, c.program, "/tmp", "/home/anna"), c.want) << c.program;
}

}  // namespace
}  // namespace kv
