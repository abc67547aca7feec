// push, pull and scan as an operator meets them: the real binary against a
// real `kovanta listen` on 127.0.0.1 and against the private sshd, every
// option, the exit codes, a connection cut in the middle of a large file
// (a TCP proxy of the test drops it) and Ctrl+C by a real SIGINT. The
// reconnects run the command in this process, where their pauses can pass
// at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <regex>
#include <thread>

#include "cli/transfer.hpp"
#include "cli/ui.hpp"
#include "core/format.hpp"
#include "core/version.hpp"
#include "net/net_helpers.hpp"
#include "support/cutting_proxy.hpp"
#include "support/random.hpp"
#include "support/short_liveness.hpp"
#include "support/ssh_fixture.hpp"
#include "support/support.hpp"
#include "sync/names.hpp"
#include "sys/fd.hpp"
#include "sys/sys.hpp"

namespace kv {
namespace {

using test::randomBytes;

namespace fs = std::filesystem;
using test::RunningListener;
using test::RunOptions;
using test::RunResult;

// In the unnamed namespace, so the helper of the same name in another test file does not clash
// with it at link time.
bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A file with its missing folders.
void put(const std::string& path, const std::string& content) {
  // The folders come first, since opening a file for writing does not create its parents.
  test::makeDirs(fs::path(path).parent_path());
  test::writeFile(path, content);
}

// The tree most of the tests here copy. Their expected texts count on it: 4 files, 3 subfolders
// (a, a/b, leer) and 1 symbolic link. A file added here changes "4 Dateien in 3 Unterordnern" and
// the summaries as well.
void buildTree(const std::string& root) {
  test::makeDirs(root + "/a/b");
  test::makeDirs(root + "/leer");
  put(root + "/index.html", "<h1>Hallo</h1>\n");
  put(root + "/a/Umlaute äöü.txt", "äöü");
  // Random bytes hardly shrink, the 300000 equal letters after them shrink to almost nothing, so
  // both sides of the compression get something to do.
  put(root + "/a/b/zufall.bin", randomBytes(700000, 1));
  put(root + "/a/b/text.log", std::string(300000, 'k'));
  // The target is stored as written and resolved from the folder of the link: a/start.html leads
  // to index.html in the root.
  fs::create_symlink("../index.html", root + "/a/start.html");
}

// A file's time set back, so a later change of content is seen by size or time.
void setTime(const std::string& path, std::int64_t seconds) {
  // Counted from now, so -3600 is one hour ago. Only the modification time changes, not the
  // content.
  fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(seconds));
}

// The common part of the tests that run push and pull. A derived fixture says through connection()
// how the other side is reached, and run() puts the command line together from it.
class Transfer : public ::testing::Test {
 protected:
  // Runs push or pull with the connection options and --log-dir in front.
  RunResult run(const std::string& word, std::vector<std::string> args, const RunOptions& extra = {}) {
    std::vector<std::string> all = {word};
    // Kept in a variable because connection() returns a new vector on each call, and begin and end
    // must come from the same one.
    auto conn = connection();
    all.insert(all.end(), conn.begin(), conn.end());
    all.push_back("--log-dir");
    all.push_back(logs_);
    all.insert(all.end(), args.begin(), args.end());
    RunOptions opts = extra;
    // Replaces what the caller may have set in unsetEnv. A key, a language or a colour setting
    // from the shell that runs the tests would otherwise change the output that the tests compare.
    opts.unsetEnv = {"KV_KEY", "KV_LANG", "NO_COLOR"};
    // 60 is taken to mean that the caller set nothing, and it is doubled for whole transfers.
    // Someone who asks for exactly 60 gets 120 too.
    if (opts.timeoutSeconds == 60) opts.timeoutSeconds = 120;
    return test::runKovanta(all, opts);
  }
  virtual std::vector<std::string> connection() = 0;

  // Must stay in front of logs_, which is built from it: members are initialised in the order of
  // their declaration.
  test::TempDir work_;
  // Only a name at first. The folder comes into being with the first run that starts a transfer,
  // and one test below checks that it is still missing after failures.
  std::string logs_ = work_ / "logs";
};

// Starts a listener of its own for each test. As a member of the derived class it is destroyed
// before work_, so the process is gone before its folders are removed.
class OverListen : public Transfer {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, so tests running side by side do not get in each
    // other's way. The chosen one is read back below.
    listener_ = std::make_unique<RunningListener>(
        std::vector<std::string>{"listen", "--bind", "127.0.0.1", "--port", "0", "--key", test::kTestKey});
    // The listener is taken as ready once this line is in its output. A push started earlier could
    // meet a port that is not open yet.
    ASSERT_TRUE(listener_->waitFor("Beenden mit Strg+C.")) << listener_->out();
    port_ = listener_->port();
    ASSERT_GT(port_, 0);
  }
  std::vector<std::string> connection() override {
    return {"--peer", fmt::format("kv://127.0.0.1:{}/{}", port_, test::kTestKey)};
  }
  // Behind a pointer, because it can only be started in SetUp and because a test may end it early
  // with reset().
  std::unique_ptr<RunningListener> listener_;
  int port_ = 0;
};

TEST_F(OverListen, PushRerunAndPullBack) {
  std::string src = work_ / "quelle", dst = work_ / "ziel", back = work_ / "zurueck";
  buildTree(src);
  // The same fallback the output is expected to use when the machine has no name.
  std::string host = hostName().empty() ? "Gegenseite" : hostName();

  RunResult first = run("push", {src, dst});
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  std::string head = fmt::format("Kovanta {}", kVersion);
  std::string underline;
  // One stroke per byte of the heading. This equals one per character, as the heading is plain
  // ASCII.
  for (std::size_t i = 0; i < head.size(); ++i) underline += "─";
  EXPECT_TRUE(first.out.starts_with("\n" + head + "\n" + underline + "\n  Verbinde: Kovanta-Gegenstelle 127.0.0.1:"))
      << first.out;
  EXPECT_TRUE(has(first.out, fmt::format("  [OK] Verbunden mit {} (", host))) << first.out;
  EXPECT_TRUE(has(first.out, fmt::format("\nPlan\n────\n  Quelle (dieser Server):  {}\n  Ziel   ({}):  {}\n", src,
                                         host, dst)))
      << first.out;
  EXPECT_TRUE(has(first.out, "\nAnalyse der Quelle\n")) << first.out;
  // The numbers of buildTree. The link is not among the files; it has a line of its own in the
  // summary.
  EXPECT_TRUE(has(first.out, "  4 Dateien in 3 Unterordnern, zusammen ")) << first.out;
  EXPECT_TRUE(has(first.out, "\nÜbertragung\n")) << first.out;
  EXPECT_TRUE(has(first.out, "  Übertragen:            4 Dateien (")) << first.out;
  EXPECT_TRUE(has(first.out, "  Symlinks angelegt:     1\n")) << first.out;
  EXPECT_TRUE(has(first.out, "  Protokoll:             " + logs_ + "/kovanta-")) << first.out;
  EXPECT_TRUE(first.out.ends_with("\n  [OK] Alles übertragen und geprüft.\n")) << first.out;
  // What the user is to read goes to standard output; a clean run leaves the error output empty.
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(test::treeSnapshot(dst), test::treeSnapshot(src));

  std::vector<std::string> logFiles;
  for (const auto& e : fs::directory_iterator(logs_)) logFiles.push_back(e.path().filename());
  // One run writes one log. It is an ASSERT because the next lines use the first element.
  ASSERT_EQ(logFiles.size(), 1u);
  // Date, time and the command word form the name, for example kovanta-20240131-120000-push.log.
  EXPECT_TRUE(std::regex_match(logFiles[0], std::regex(R"(kovanta-\d{8}-\d{6}-push\.log)"))) << logFiles[0];
  std::string log = test::readFile(logs_ + "/" + logFiles[0]);
  EXPECT_TRUE(log.starts_with(fmt::format("Kovanta {} – ", kVersion))) << log;
  // The log names both sides in full, with the same host name as the plan on the screen.
  EXPECT_TRUE(has(log, fmt::format("Auftrag: {} (dieser Server)  ->  {} ({})\n", src, dst, host))) << log;

  RunResult again = run("push", {src, dst});
  ASSERT_EQ(again.exitCode, 0) << again.out;
  // The second run finds size and time unchanged and sends nothing, yet it still counts the 4
  // files as compared.
  EXPECT_TRUE(has(again.out, "  Übertragen:            0 Dateien (0 B)\n")) << again.out;
  EXPECT_TRUE(has(again.out, "  Bereits aktuell:       4 Dateien\n")) << again.out;

  // Pulls the copy, not the original, so the tree has passed through both directions when it is
  // compared with src.
  RunResult pull = run("pull", {dst, back});
  ASSERT_EQ(pull.exitCode, 0) << pull.out;
  EXPECT_TRUE(has(pull.out, fmt::format("  Quelle ({}):  {}\n  Ziel   (dieser Server):  {}\n", host, dst, back)))
      << pull.out;
  EXPECT_EQ(test::treeSnapshot(back), test::treeSnapshot(src));
  RunResult pullAgain = run("pull", {"--no-scan", dst, back});
  ASSERT_EQ(pullAgain.exitCode, 0) << pullAgain.out;
  // --no-scan drops the analysis from the output. The comparison with the target still takes
  // place, as the next check shows.
  EXPECT_FALSE(has(pullAgain.out, "Analyse der Quelle")) << pullAgain.out;
  EXPECT_TRUE(has(pullAgain.out, "  Bereits aktuell:       4 Dateien\n")) << pullAgain.out;
}

TEST_F(OverListen, EveryOptionEndToEnd) {
  // One row is a whole end-to-end run: prepare fills the folders, args builds the command line
  // from their paths, and check looks at the result. The loop at the end gives each row fresh
  // folders.
  struct Case {
    std::string name;
    std::function<void(const std::string& src, const std::string& dst)> prepare;
    std::function<std::vector<std::string>(const std::string& src, const std::string& dst)> args;
    std::function<void(const std::string& src, const std::string& dst, const RunResult& r)> check;
    // Last and with a default, so the rows for push can leave it out and only those for pull name
    // it.
    std::string word = "push";
  };
  // The check for a complete copy. Some rows call it from their own check, the row for --compress
  // off uses it directly.
  auto same = [](const std::string& src, const std::string& dst, const RunResult& r) {
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(test::treeSnapshot(dst), test::treeSnapshot(src)) << r.out;
  };
  std::vector<Case> cases = {
      {"one file lands in the target folder", [](auto& src, auto&) { put(src + "/einzeln.txt", "1"); },
       [](auto& src, auto& dst) { return std::vector<std::string>{src + "/einzeln.txt", dst}; },
       [](auto&, auto& dst, const RunResult& r) {
         EXPECT_EQ(r.exitCode, 0) << r.out;
         // The target is always taken as a folder: the file lands inside dst, it does not become
         // dst.
         EXPECT_EQ(test::readFile(dst + "/einzeln.txt"), "1");
         EXPECT_TRUE(has(r.out, "  Einzelne Datei, 1 B, geändert ")) << r.out;
       }},
      {"several sources each into a subfolder",
       [](auto& src, auto&) {
         put(src + "/x/www/a.txt", "a");
         put(src + "/y/site/b.txt", "b");
       },
       [](auto& src, auto& dst) { return std::vector<std::string>{src + "/x/www/", src + "/y/site", dst}; },
       [](auto&, auto& dst, const RunResult& r) {
         EXPECT_EQ(r.exitCode, 0) << r.out;
         // With more than one source each gets a subfolder named after its last part. The slash at
         // the end of x/www/ does not change that.
         EXPECT_EQ(test::readFile(dst + "/www/a.txt"), "a");
         EXPECT_EQ(test::readFile(dst + "/site/b.txt"), "b");
         EXPECT_TRUE(has(r.out, "  Auftrag 2 von 2: ")) << r.out;
       }},
      {"two sources of the same name",
       [](auto& src, auto&) {
         test::makeDirs(src + "/a/www");
         test::makeDirs(src + "/b/WWW");
       },
       [](auto& src, auto& dst) { return std::vector<std::string>{src + "/a/www", src + "/b/WWW", dst}; },
       [](auto&, auto& dst, const RunResult& r) {
         // "www" and "WWW" are treated as the same name although this file system keeps them
         // apart. On a target that ignores case, the two would flow into one folder.
         EXPECT_EQ(r.exitCode, 2);
         EXPECT_TRUE(has(r.out, "  [OK] Verbunden mit ")) << r.out;
         EXPECT_TRUE(r.out.ends_with("  [FEHLER] Zwei Quellen heißen \"WWW\" und würden im Ziel im selben Ordner "
                                     "landen. Bitte einzeln übertragen.\n"))
             << r.out;
         // The refusal comes after the connection but before the first folder is created.
         EXPECT_FALSE(fs::exists(dst));
       }},
      {"--delete mirrors",
       [](auto& src, auto& dst) {
         put(src + "/bleibt.txt", "1");
         put(dst + "/weg.txt", "alt");
         // Nested and empty, so the mirroring also has to remove folders from the inside out.
         test::makeDirs(dst + "/alter/ordner");
       },
       [](auto& src, auto& dst) { return std::vector<std::string>{"--delete", src, dst}; },
       [&](auto& src, auto& dst, const RunResult& r) {
         same(src, dst, r);
         EXPECT_TRUE(has(r.out, "Spiegeln (am Ziel löschen, was in der Quelle fehlt)")) << r.out;
         EXPECT_TRUE(has(r.out, "  Am Ziel gelöscht:      ")) << r.out;
       }},
      {"--delete keeps excluded entries and the folders that hold them",
       [](auto& src, auto& dst) {
         put(src + "/bleibt.txt", "1");
         put(dst + "/sub/s.log", "log");
         put(dst + "/sub/a.txt", "alt");
       },
       [](auto& src, auto& dst) { return std::vector<std::string>{"--delete", "--exclude", "*.log", src, dst}; },
       [](auto&, auto& dst, const RunResult& r) {
         EXPECT_EQ(r.exitCode, 0) << r.out;
         // sub holds an excluded file and therefore stays with it, while a.txt beside it goes.
         // That makes 1 deleted and 1 kept; the folder counts in neither line.
         EXPECT_EQ(test::readFile(dst + "/sub/s.log"), "log");
         EXPECT_FALSE(fs::exists(dst + "/sub/a.txt"));
         EXPECT_TRUE(has(r.out, "  Am Ziel gelöscht:      1 Eintrag\n"
                                "  Am Ziel behalten:      1 Eintrag (ausgeschlossen, beim Spiegeln nicht gelöscht)\n"))
             << r.out;
       }},
      {"--delete into a folder that holds the source is refused",
       [](auto& src, auto&) { put(src + "/sub/f.txt", "einzige Kopie"); },
       [](auto& src, auto&) { return std::vector<std::string>{"--delete", src + "/sub", src}; },
       [](auto& src, auto&, const RunResult& r) {
         EXPECT_EQ(r.exitCode, 2) << r.out;
         // The source is the folder sub inside the target. Mirrored, the target would lose what
         // the source lacks, and that includes sub itself with the only copy.
         EXPECT_EQ(test::readFile(src + "/sub/f.txt"), "einzige Kopie");
         EXPECT_TRUE(has(r.out, fmt::format("  [FEHLER] Das Ziel {} enthält die Quelle {}/sub – Spiegeln (--delete) "
                                            "würde die Quelle löschen. Bitte ein Ziel wählen, das die Quelle nicht "
                                            "enthält, oder ohne --delete übertragen.\n",
                                            src, src)))
             << r.out;
       }},
      {"pull --delete into a folder that holds the source is refused",
       [](auto& src, auto&) { put(src + "/sub/f.txt", "einzige Kopie"); },
       [](auto& src, auto&) { return std::vector<std::string>{"--delete", src + "/sub", src}; },
       [](auto& src, auto&, const RunResult& r) {
         EXPECT_EQ(r.exitCode, 2) << r.out;
         // The same in the other direction. Here the files would be deleted by the side that runs
         // the command, so that side has to notice it as well.
         EXPECT_EQ(test::readFile(src + "/sub/f.txt"), "einzige Kopie");
         EXPECT_TRUE(has(r.out, " enthält die Quelle " + src + "/sub – Spiegeln (--delete) würde die Quelle löschen."))
             << r.out;
       },
       "pull"},
      {"--dry-run changes nothing",
       [](auto& src, auto& dst) {
         put(src + "/neu.txt", "1");
         put(dst + "/weg.txt", "alt");
       },
       [](auto& src, auto& dst) { return std::vector<std::string>{"-n", "--delete", src, dst}; },
       [&](auto&, auto& dst, const RunResult& r) {
         EXPECT_EQ(r.exitCode, 0) << r.out;
         // Both halves of the plan must stay undone: the new file is not created and the surplus
         // one not removed, while the summary still counts them.
         EXPECT_FALSE(fs::exists(dst + "/neu.txt"));
         EXPECT_TRUE(fs::exists(dst + "/weg.txt"));
         EXPECT_TRUE(has(r.out, "\nProbelauf – es wird nichts verändert\n")) << r.out;
         EXPECT_TRUE(has(r.out, "  Würde übertragen:      1 Datei (1 B)\n")) << r.out;
         EXPECT_TRUE(has(r.out, "  Würde löschen:         1 Eintrag\n")) << r.out;
         // The log of a dry run has its own ending, so it cannot be mistaken for the log of a real
         // one.
         EXPECT_TRUE(has(r.out, "-push-probelauf.log\n")) << r.out;
         EXPECT_TRUE(r.out.ends_with("  [OK] Probelauf abgeschlossen.\n")) << r.out;
       }},
      {"--checksum finds a change size and time hide",
       [](auto& src, auto& dst) {
         // "neu" and "alt" have the same length, and both files get the same age below. Only the
         // content tells them apart.
         put(src + "/f.txt", "neu");
         put(dst + "/f.txt", "alt");
         setTime(src + "/f.txt", -100);
         setTime(dst + "/f.txt", -100);
       },
       [](auto& src, auto& dst) { return std::vector<std::string>{"-c", src, dst}; },
       [&](auto& src, auto& dst, const RunResult& r) {
         same(src, dst, r);
         EXPECT_TRUE(has(r.out, "Vergleich per Prüfsumme")) << r.out;
       }},
      {"--keep-newer keeps the newer target file",
       [](auto& src, auto& dst) {
         put(src + "/f.txt", "quelle");
         put(dst + "/f.txt", "neuer am ziel");
         // An hour old, while the target file was written just now. The lengths differ too (6 and
         // 13 bytes), so the source would be copied without the option.
         setTime(src + "/f.txt", -3600);
       },
       [](auto& src, auto& dst) { return std::vector<std::string>{"--keep-newer", src, dst}; },
       [](auto&, auto& dst, const RunResult& r) {
         EXPECT_EQ(r.exitCode, 0) << r.out;
         EXPECT_EQ(test::readFile(dst + "/f.txt"), "neuer am ziel");
         EXPECT_TRUE(has(r.out, "  Neuer am Ziel:         1 Datei behalten\n")) << r.out;
       }},
      {"--exclude and the default excludes",
       [](auto& src, auto&) {
         // Three entries fall out: a.log by its pattern, the folder cache by its name and
         // halb.kvpart by the default excludes. The folder counts once, whatever it holds, which
         // gives the 3 checked below.
         put(src + "/a.log", "log");
         put(src + "/cache/c.txt", "c");
         put(src + "/keep.txt", "k");
         put(src + "/halb.kvpart", "p");
       },
       [](auto& src, auto& dst) { return std::vector<std::string>{"--exclude", "*.log", src, "--exclude=cache", dst}; },
       [](auto&, auto& dst, const RunResult& r) {
         EXPECT_EQ(r.exitCode, 0) << r.out;
         EXPECT_TRUE(fs::exists(dst + "/keep.txt"));
         EXPECT_FALSE(fs::exists(dst + "/a.log"));
         EXPECT_FALSE(fs::exists(dst + "/cache"));
         EXPECT_FALSE(fs::exists(dst + "/halb.kvpart"));
         EXPECT_TRUE(has(r.out, "Ausschlüsse: *.log, cache")) << r.out;
         EXPECT_TRUE(has(r.out, "  Ausgeschlossen:        3 Einträge\n")) << r.out;
       }},
      {"--no-default-excludes", [](auto& src, auto&) { put(src + "/halb.kvpart", "p"); },
       [](auto& src, auto& dst) { return std::vector<std::string>{"--no-default-excludes", src, dst}; },
       [&](auto& src, auto& dst, const RunResult& r) { same(src, dst, r); }},
      {"--compress on, --bwlimit", [](auto& src, auto&) { buildTree(src); },
       [](auto& src, auto& dst) {
         // 80 Mbit/s are 10 MB per second, so the tree of about one megabyte takes no noticeable
         // time.
         return std::vector<std::string>{"--compress", "on", "--bwlimit", "80", src, dst};
       },
       [&](auto& src, auto& dst, const RunResult& r) {
         same(src, dst, r);
         EXPECT_TRUE(has(r.out, "Bandbreite max. 80 Mbit/s")) << r.out;
       }},
      {"--compress off", [](auto& src, auto&) { buildTree(src); },
       [](auto& src, auto& dst) { return std::vector<std::string>{"--compress=off", src, dst}; }, same},
      {"pull of one file", [](auto& src, auto&) { put(src + "/einzeln.txt", "1"); },
       [](auto& src, auto& dst) { return std::vector<std::string>{src + "/einzeln.txt", dst}; },
       [](auto&, auto& dst, const RunResult& r) {
         EXPECT_EQ(r.exitCode, 0) << r.out;
         EXPECT_EQ(test::readFile(dst + "/einzeln.txt"), "1");
       },
       "pull"},
      {"pull with --delete and --exclude",
       [](auto& src, auto& dst) {
         buildTree(src);
         put(dst + "/weg.txt", "alt");
       },
       [](auto& src, auto& dst) { return std::vector<std::string>{"--delete", "--exclude", "*.log", src, dst}; },
       [](auto&, auto& dst, const RunResult& r) {
         EXPECT_EQ(r.exitCode, 0) << r.out;
         EXPECT_FALSE(fs::exists(dst + "/weg.txt"));
         // text.log is excluded, so the copy differs from the source on purpose; single files are
         // checked instead of the whole tree.
         EXPECT_FALSE(fs::exists(dst + "/a/b/text.log"));
         EXPECT_TRUE(fs::exists(dst + "/a/b/zufall.bin"));
       },
       "pull"},
  };
  // Only root may give files to another user, so these two rows exist only there. For other users
  // the test simply has fewer cases.
  if (::geteuid() == 0) {
    cases.push_back({"--chown sets the owner", [](auto& src, auto&) { put(src + "/f.txt", "1"); },
                     [](auto& src, auto& dst) { return std::vector<std::string>{"--chown", "nobody:nogroup", src, dst}; },
                     [](auto&, auto& dst, const RunResult& r) {
                       EXPECT_EQ(r.exitCode, 0) << r.out;
                       struct stat st {};
                       ASSERT_EQ(::stat((dst + "/f.txt").c_str(), &st), 0);
                       // The number that stands for nobody on the system the test runs on.
                       EXPECT_EQ(st.st_uid, 65534u);
                       EXPECT_TRUE(has(r.out, "Besitzer am Ziel: nobody:nogroup")) << r.out;
                     }});
    cases.push_back({"--no-owner keeps the target's user",
                     [](auto& src, auto&) {
                       put(src + "/f.txt", "1");
                       // The file gets a foreign owner first. Without this the check could not
                       // tell whether the owner was left out or happened to be the same.
                       ASSERT_EQ(::chown((src + "/f.txt").c_str(), 65534, 65534), 0);
                     },
                     [](auto& src, auto& dst) { return std::vector<std::string>{"--no-owner", src, dst}; },
                     [](auto&, auto& dst, const RunResult& r) {
                       EXPECT_EQ(r.exitCode, 0) << r.out;
                       struct stat st {};
                       ASSERT_EQ(::stat((dst + "/f.txt").c_str(), &st), 0);
                       // 0 because the listener, which creates the file, runs as root here.
                       EXPECT_EQ(st.st_uid, 0u);
                     }});
  }
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The running number gives each case its own pair of folders, so nothing left by one case can
    // be found by the next.
    std::string src = work_ / fmt::format("src{}", n), dst = work_ / fmt::format("dst{}", n);
    ++n;
    // Only the source is created. The target stays missing unless prepare makes it, and the row
    // with the two equal names relies on that.
    test::makeDirs(src);
    c.prepare(src, dst);
    RunResult r = run(c.word, c.args(src, dst));
    c.check(src, dst, r);
    // Holds for the refused runs as well: their errors are part of the normal output.
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(OverListen, FailuresSayWhatHappened) {
  std::string src = work_ / "quelle";
  put(src + "/f.txt", "1");
  // A plain file, used below as a target where a folder is needed.
  put(work_ / "datei", "x");
  struct Case {
    std::string word;
    std::vector<std::string> args;
    std::string tail;
  };
  std::string host = hostName().empty() ? "Gegenseite" : hostName();
  // Each row fails before the transfer starts, some on this side and some on the other. Where the
  // cause is a system error, only the beginning of the line is compared.
  const Case cases[] = {
      {"push", {src, work_ / "datei"},
       fmt::format("  [FEHLER] Das Ziel {} auf {} ist eine Datei – bitte einen Ordner angeben\n", work_ / "datei", host)},
      {"push", {work_ / "fehlt", work_ / "z"},
       fmt::format("  [FEHLER] Quelle {}: ", work_ / "fehlt")},
      {"pull", {"C:\\Daten", work_ / "z"},
       "  [FEHLER] Die Quelle \"C:\\Daten\" sieht nach einem Windows-Pfad aus, der Server ist aber Linux\n"},
      {"pull", {work_ / "fehlt", work_ / "z"},
       fmt::format("  [FEHLER] Die Quelle {} gibt es auf {} nicht\n", work_ / "fehlt", host)},
      {"pull", {src, work_ / "datei"},
       fmt::format("  [FEHLER] Das Ziel {} ist eine Datei – bitte einen Ordner angeben\n", work_ / "datei")},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.word, c.args);
    // 2 means that nothing was transferred, in contrast to 1 for a run that finished with gaps.
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_TRUE(has(r.out, c.tail)) << r.out;
  }
  // Works only as long as the runs above have all failed, since a single started transfer would
  // create the folder.
  EXPECT_FALSE(fs::exists(logs_)) << "no run log before the transfer starts";

  // A closed port: nothing listens there once the listener is gone.
  int port = port_;
  // port_ keeps its value, so connection() still names the address on which nobody answers any
  // more.
  listener_.reset();
  RunResult closed = run("push", {src, work_ / "z"});
  EXPECT_EQ(closed.exitCode, 2);
  // The bracket holds the reason given by the system. It is left open here, so that its wording
  // does not matter.
  EXPECT_TRUE(has(closed.out, fmt::format("  [FEHLER] Keine Verbindung zu 127.0.0.1:{} möglich (", port))) << closed.out;
  EXPECT_TRUE(has(closed.out, "\n      Läuft dort der Kovanta-Agent und ist der Port in der Firewall offen?\n"))
      << closed.out;
}

// A --log-dir that is a link is not followed and is named; a log on a full
// disk is named as incomplete, once in a warning and in the summary.
TEST_F(OverListen, ALogFolderThatCannotServeIsNamedAndAShortLogIsNotCalledComplete) {
  std::string src = work_ / "quelle";
  put(src + "/index.html", "<h1>Hallo</h1>\n");
  // Builds its own command line, because run() would always pass logs_ as the folder for the logs.
  auto push = [&](const std::string& logDir, const std::string& dst) {
    std::vector<std::string> args = {"push"};
    for (auto& a : connection()) args.push_back(a);
    for (const auto& a : {std::string("--log-dir"), logDir, src, dst}) args.push_back(a);
    RunOptions opts;
    opts.unsetEnv = {"KV_KEY", "KV_LANG", "NO_COLOR"};
    // The place the log moves to when the wanted folder is refused; the check of the summary below
    // expects it there.
    opts.env["KV_LOG_DIR"] = work_ / "fallback";
    return test::runKovanta(args, opts);
  };

  test::makeDirs(work_ / "elsewhere");
  fs::create_symlink(work_ / "elsewhere", work_ / "linked");
  RunResult linked = push(work_ / "linked", work_ / "ziel1");
  // A log folder that cannot be used costs a warning, not the transfer.
  EXPECT_EQ(linked.exitCode, 0) << linked.out << linked.err;
  EXPECT_TRUE(has(linked.out, "  [!] Der Protokollordner " + work_ / "linked" + " wird nicht benutzt: " +
                                  work_ / "linked" + " ist ein symbolischer Link und wird nicht verfolgt\n"))
      << linked.out;
  EXPECT_TRUE(has(linked.out, "  Protokoll:             " + work_ / "fallback/kovanta-")) << linked.out;
  // Nothing was written through the link, not even a file created and then given up.
  EXPECT_TRUE(fs::is_empty(work_ / "elsewhere"));

  // Skipping ends the test here. The part about the link above has already run, and a failure in
  // it still counts.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string full = work_ / "full";
  test::TmpfsMount small(full, "size=64k");
  if (!small.mounted()) return;
  {
    UniqueFd filler(::open((full + "/filler").c_str(), O_CREAT | O_WRONLY, 0600));
    // Writes whole blocks until the 64 KiB are used up and write reports an error. A shortened
    // write returns a positive number and the loop goes on, so the last gap is filled as well.
    const std::string block(4096, 'x');
    while (::write(filler.get(), block.data(), block.size()) > 0) {
    }
  }
  RunResult cut = push(full, work_ / "ziel2");
  // The files are copied and verified, so the exit code stays 0 even though the log broke off.
  EXPECT_EQ(cut.exitCode, 0) << cut.out << cut.err;
  std::smatch found;
  // Takes the path of the log from the summary for the checks below. The pattern ends at the first
  // space, so it needs a temporary folder without spaces in its name.
  ASSERT_TRUE(std::regex_search(cut.out, found, std::regex("Protokoll:             (\\S+) \\(unvollständig\\)\n")))
      << cut.out;
  const std::string path = found[1];
  EXPECT_TRUE(path.starts_with(full + "/kovanta-")) << path;
  const std::string warning = "  [!] Das Protokoll " + path +
                              " ist unvollständig – es ließ sich nicht weiterschreiben: kein Platz mehr auf dem "
                              "Datenträger\n";
  auto first = cut.out.find(warning);
  EXPECT_NE(first, std::string::npos) << cut.out;
  // Searches again one character behind the first hit. The log fails on each further line, but the
  // user is to read the warning once.
  EXPECT_EQ(cut.out.find(warning, first + 1), std::string::npos) << "once";
}

// A file the running user cannot read ends the run with exit code 1. Root
// reads everything, so there the command runs as nobody.
TEST_F(OverListen, UnreadableFileGivesExitCodeOne) {
  std::string src = work_ / "quelle", dst = work_ / "ziel";
  put(src + "/ok.txt", "1");
  put(src + "/geheim.txt", "2");
  ::chmod((src + "/geheim.txt").c_str(), 0);
  // Not through run(), because as root the command has to be started by another program.
  std::vector<std::string> args = {"push"};
  for (auto& a : connection()) args.push_back(a);
  // Created beforehand, so that its mode can be opened below. Otherwise nobody could not write the
  // log.
  test::makeDirs(logs_);
  // nobody has to pass through work_, read src and write to logs_. The target needs no such mode,
  // since the listener creates it and still runs as the user of the test.
  for (const auto& p : {work_.path(), src, logs_}) ::chmod(p.c_str(), 0777);
  for (auto a : {"--log-dir", logs_.c_str(), src.c_str(), dst.c_str()}) args.push_back(a);
  RunOptions opts;
  opts.unsetEnv = {"KV_KEY", "KV_LANG"};
  RunResult r;
  if (::geteuid() == 0) {
    // 65534 for user and group, and no further groups: a group left over from root could still
    // open the file.
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     test::kovantaBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The home folder of root is closed to nobody, so the command gets one it may use.
    opts.env["HOME"] = work_.path();
    r = test::runProgram(argv, opts);
  } else {
    r = test::runKovanta(args, opts);
  }
  // 1 says that the run went to its end but not everything arrived. The readable file beside it
  // must be there, which the last check confirms.
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "  Fehlgeschlagen:        1 Eintrag – siehe Protokoll\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("  [!] Abgeschlossen, aber nicht alles konnte übertragen werden. Ein erneuter Lauf "
                              "überträgt nur das Fehlende.\n"))
      << r.out;
  EXPECT_EQ(test::readFile(dst + "/ok.txt"), "1");
}

// ---- a connection cut in the middle of a file ----

using test::CuttingProxy;

TEST_F(OverListen, RetriesZeroGivesUpAtOnce) {
  std::string src = work_ / "quelle", dst = work_ / "ziel";
  // 8 MiB through a proxy that cuts after 2 MiB, so the break falls into the middle of the file.
  // Compression is off below to keep the amount on the line equal to the amount in the file.
  put(src + "/gross.bin", randomBytes(8 << 20, 4));
  CuttingProxy proxy(port_, 2 << 20);
  RunOptions opts;
  opts.unsetEnv = {"KV_KEY", "KV_LANG"};
  // The address names the port of the proxy, which is why this does not go through run() and
  // connection().
  RunResult r = test::runKovanta({"push", "--peer", fmt::format("kv://127.0.0.1:{}/{}", proxy.port(), test::kTestKey),
                                  "--retries", "0", "--compress", "off", "--log-dir", logs_, src, dst},
                                 opts);
  EXPECT_EQ(r.exitCode, 2) << r.out;
  EXPECT_TRUE(has(r.out, "  [FEHLER] Die Verbindung ist abgerissen und ließ sich nicht wiederherstellen (")) << r.out;
  // The advice to start again and the path of the log follow directly on the reason.
  EXPECT_TRUE(has(r.out, ").\n      Einfach später erneut starten – bereits Übertragenes wird übersprungen.\n  "
                         "Protokoll: "))
      << r.out;
}

// ---- a connection that stops moving, and one cut while it is set up ----

// Both ends watch with a silence bound of 2 seconds instead of a minute.
constexpr int kShortSilenceMs = 2000;
// For processes that are started, as they take the bound from their environment. Code in this
// process gets the same value through ShortLiveness.
const std::map<std::string, std::string> kShortSilence = {{"KV_TEST_SILENCE_MS", std::to_string(kShortSilenceMs)}};

// push or pull as the command runs it, but in this process, so that the
// pauses before a reconnect pass at once; the screen still names their
// length. The program itself has no way to shorten them.
RunResult runWithoutPauses(const std::vector<std::string>& args, const std::string& screenFile) {
  RunResult r;
  {
    UniqueFd screen(::open(screenFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // Without a screen file the command is not run, and the caller finds an empty output.
    if (!screen.valid()) return r;
    UI ui(screen.get(), -1, TermFacts{});
    // The first argument is the command word, the rest go on as its options. The last parameter is
    // called with the length of each pause; it returns at once, so the screen still says 5 seconds
    // but no time passes.
    r.exitCode = cmdTransfer(ui, args.at(0), {args.begin() + 1, args.end()}, [](std::chrono::seconds) { return true; });
  }
  // Read only after the block above has ended the UI and closed the file. err stays unset, since
  // just the screen is caught here.
  r.out = test::readFile(screenFile);
  return r;
}

// Like OverListen, but the listener gets the short silence bound through its environment. The side
// that runs the command has to be given its bound separately.
class OverWatchfulListen : public Transfer {
 protected:
  void SetUp() override {
    listener_ = std::make_unique<RunningListener>(
        std::vector<std::string>{"listen", "--bind", "127.0.0.1", "--port", "0", "--key", test::kTestKey},
        kShortSilence);
    ASSERT_TRUE(listener_->waitFor("Beenden mit Strg+C.")) << listener_->out();
    port_ = listener_->port();
  }
  std::vector<std::string> connection() override {
    return {"--peer", fmt::format("kv://127.0.0.1:{}/{}", port_, test::kTestKey)};
  }
  std::unique_ptr<RunningListener> listener_;
  int port_ = 0;
};

TEST_F(OverWatchfulListen, AStalledConnectionIsGivenUpAndResumedAndTheListenerLetsItsSessionGo) {
  RunningListener& listener = *listener_;
  std::string src = work_ / "quelle", dst = work_ / "ziel", back = work_ / "zurueck";
  put(src + "/klein.txt", "vorher fertig");
  RunOptions opts;
  opts.unsetEnv = {"KV_KEY", "KV_LANG"};
  opts.env = kShortSilence;
  // A first session starts the threads a listener keeps for good.
  ASSERT_EQ(run("push", {src, dst}, opts).exitCode, 0);
  // From here on the transfers run in this process, where the environment given to a started
  // program has no effect. Both ends need the short bound, as each of them has to notice the stall
  // by itself.
  test::ShortLiveness shortly(kShortSilenceMs);
  // The count of threads is taken after the first session has ended. Its own threads would
  // otherwise raise the value that later counts are compared with.
  ASSERT_TRUE(listener.waitFor("Sitzung mit 127.0.0.1 beendet")) << listener.out();
  const long resting = listener.status("Threads");
  auto threadsBackToRest = [&] {
    long now = listener.status("Threads");
    // 200 rounds of 50 ms, so at most about 10 seconds. The last count is returned in either case,
    // and a failed check then shows how many threads remained.
    for (int i = 0; i < 200 && now > resting; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      now = listener.status("Threads");
    }
    return now;
  };

  // Added after the first session, so it is the only file left to send and the stall must fall
  // into it.
  put(src + "/gross.bin", randomBytes(24 << 20, 6));
  struct Case {
    const char* word;
    std::string from, to;
  };
  // The order counts: the pull reads from dst, which holds the large file only after the push.
  for (const Case& c : {Case{"push", src, dst}, Case{"pull", dst, back}}) {
    SCOPED_TRACE(c.word);
    // Stops passing data after 12 of the 24 MiB but keeps its connections open. Neither end sees a
    // closed socket; only the silence tells them.
    CuttingProxy proxy(port_, 12 << 20, CuttingProxy::Fault::Stall);
    RunResult r = runWithoutPauses({c.word, "--peer", fmt::format("kv://127.0.0.1:{}/{}", proxy.port(), test::kTestKey),
                                    "--compress", "off", "--log-dir", logs_, c.from, c.to},
                                   work_ / "screen.txt");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(proxy.cuts(), 1);
    // The stalled connection and the one that resumed the work. A third would mean that the new
    // one broke as well.
    EXPECT_EQ(proxy.connections(), 2);
    EXPECT_TRUE(has(r.out, "  [!] Verbindung unterbrochen.\n  Neuer Versuch 1 von 5 in 5 Sekunden ...\n  [OK] Wieder "
                           "verbunden"))
        << r.out;
    // Equal trees show that the file was joined correctly from the part before the stall and the
    // part after it.
    EXPECT_EQ(test::treeSnapshot(c.to), test::treeSnapshot(src));
    // The listener gave up the stalled session on its own, while the proxy
    // still holds both of its sockets open.
    EXPECT_LE(threadsBackToRest(), resting) << listener.out();
    EXPECT_TRUE(has(listener.out(), "Abgebrochen: Verbindung wurde getrennt (es kommen keine Daten mehr an)"))
        << listener.out();
  }
  std::string log;
  // Both runs wrote into the same folder, so the texts of their logs are simply put together. The
  // log gives the cause, which the screen leaves out.
  for (const auto& e : fs::directory_iterator(logs_)) log += test::readFile(e.path());
  EXPECT_TRUE(has(log, "INFO   [lokal] Verbindung unterbrochen: Verbindung wurde getrennt (es kommen keine Daten mehr an)"))
      << log;
}

TEST_F(OverListen, AConnectionResetWhileItIsSetUpIsTriedAgain) {
  std::string src = work_ / "quelle", dst = work_ / "ziel";
  put(src + "/klein.txt", "angekommen");
  // Within the TLS handshake.
  CuttingProxy proxy(port_, 200, CuttingProxy::Fault::Reset);
  RunResult r = runWithoutPauses({"push", "--peer", fmt::format("kv://127.0.0.1:{}/{}", proxy.port(), test::kTestKey),
                                  "--log-dir", logs_, src, dst},
                                 work_ / "screen.txt");
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(proxy.cuts(), 1);
  // The first connection fell, the second carried the whole run. Nothing had been transferred
  // before the cut, so there is nothing to resume.
  EXPECT_EQ(proxy.connections(), 2);
  // During the set-up the screen names the cause, unlike a break in the middle of a transfer.
  EXPECT_TRUE(has(r.out, "  [!] Verbindung unterbrochen: Verbindung wurde getrennt (während des Verbindungsaufbaus"))
      << r.out;
  // A cut handshake must not be read as an answer from a foreign program. That would be a final
  // error and would prevent the second attempt.
  EXPECT_FALSE(has(r.out, "antwortet nicht wie ein Kovanta-Agent")) << r.out;
  EXPECT_TRUE(has(r.out, "  Neuer Versuch 1 von 5 in 5 Sekunden ...\n")) << r.out;
  EXPECT_EQ(test::treeSnapshot(dst), test::treeSnapshot(src));

  // Without retries the same cut ends the run with that text.
  RunOptions opts;
  opts.unsetEnv = {"KV_KEY", "KV_LANG"};
  // A new proxy, because the first one has already made its cut and would let this run pass.
  CuttingProxy again(port_, 200, CuttingProxy::Fault::Reset);
  // The real program can be used here: without retries there is no pause to wait for.
  RunResult once = test::runKovanta({"push", "--peer", fmt::format("kv://127.0.0.1:{}/{}", again.port(), test::kTestKey),
                                     "--retries", "0", "--log-dir", logs_, src, dst},
                                    opts);
  EXPECT_EQ(once.exitCode, 2) << once.out;
  EXPECT_TRUE(has(once.out, "  [FEHLER] Verbindung wurde getrennt (während des Verbindungsaufbaus")) << once.out;
}

// ---- peers from before XXH3-128 digests ----

// One side does not announce xxh128 (switched off as an older program would
// lack it): both then verify with SHA-256, a resumed partial file and a
// grown target file included, and --checksum still finds a changed file.
TEST(OldDigestPeer, CopiesAndResumesWithEitherSideOld) {
  // Given to just one of the two processes in each round. The other one offers both digests and
  // has to settle for the common one.
  const std::map<std::string, std::string> old = {{"KV_TEST_NO_XXH128", "1"}};
  for (bool oldAgent : {true, false}) {
    SCOPED_TRACE(oldAgent ? "old agent" : "old controller");
    test::TempDir work;
    RunningListener listener({"listen", "--bind", "127.0.0.1", "--port", "0", "--key", test::kTestKey},
                             oldAgent ? old : std::map<std::string, std::string>{});
    ASSERT_TRUE(listener.waitFor("Beenden mit Strg+C.")) << listener.out();
    std::string src = work / "quelle", dst = work / "ziel", back = work / "zurueck";
    // 3 MiB, of which the target already has the first one as a partial file.
    const std::string image = randomBytes(3 << 20, 11);
    std::string log;
    // Stops with the first line that reaches 2 MiB, so the log is at least that long and the 1.5
    // MiB taken from it below are a true beginning.
    for (int i = 0; log.size() < (2 << 20); ++i) log += fmt::format("Zeile {} von vielen\n", i);
    put(src + "/bild.bin", image);
    put(src + "/app.log", log);
    put(src + "/klein.txt", "klein");
    // An interrupted copy of the image and yesterday's log.
    put(dst + "/" + tmpName("bild.bin"), image.substr(0, 1 << 20));
    // Lies under its final name, not as a partial file: a file that has grown at its end since the
    // last copy.
    put(dst + "/app.log", log.substr(0, (3 << 20) / 2));

    RunOptions opts;
    opts.unsetEnv = {"KV_KEY", "KV_LANG"};
    // The listener got its environment above when it is the old side; otherwise the commands
    // started here play the old one.
    if (!oldAgent) opts.env = old;
    auto run = [&](const std::string& word, std::vector<std::string> args) {
      std::vector<std::string> all = {word, "--peer", fmt::format("kv://127.0.0.1:{}/{}", listener.port(), test::kTestKey),
                                      "--log-dir", work / "logs"};
      all.insert(all.end(), args.begin(), args.end());
      return test::runKovanta(all, opts);
    };
    RunResult pushed = run("push", {src, dst});
    ASSERT_EQ(pushed.exitCode, 0) << pushed.out << pushed.err;
    // 1 MiB of the image plus 1.5 MiB of the log, so both beginnings were accepted after the check
    // with the older digest.
    EXPECT_TRUE(has(pushed.out, "  Davon fortgesetzt:     " + fmtBytes((1 << 20) + (3 << 20) / 2) + " lagen schon am Ziel"))
        << pushed.out;
    EXPECT_EQ(test::treeSnapshot(dst), test::treeSnapshot(src));

    // Same size and time, other content: only the digests tell them apart.
    put(back + "/bild.bin", randomBytes(3 << 20, 12));
    // Set after the content was written, since writing gives the file a new time. With size and
    // time equal, a plain pull would call it up to date.
    fs::last_write_time(back + "/bild.bin", fs::last_write_time(dst + "/bild.bin"));
    RunResult pulled = run("pull", {"--checksum", dst, back});
    ASSERT_EQ(pulled.exitCode, 0) << pulled.out << pulled.err;
    EXPECT_EQ(test::treeSnapshot(back), test::treeSnapshot(src));
  }
}

// ---- Ctrl+C ----

TEST_F(OverListen, CtrlCEndsWithin3SecondsAndARerunCompletes) {
  std::string src = work_ / "quelle", dst = work_ / "ziel";
  // 16 MiB at the 40 Mbit/s set below take about 3.4 seconds. That leaves enough time to interrupt
  // the run in the middle of the file.
  std::string content = randomBytes(16 << 20, 5);
  put(src + "/gross.bin", content);
  // An older version at the target, to show that an interrupted copy does not damage it.
  put(dst + "/gross.bin", "die alte Fassung");
  std::vector<std::string> args = {"push", "--peer", fmt::format("kv://127.0.0.1:{}/{}", port_, test::kTestKey),
                                   "--bwlimit", "40", "--log-dir", logs_, src, dst};
  RunningListener push(args);  // any running kovanta with its output collected
  // Login and analysis are over once this heading appears, so the wait after it counts from the
  // start of the sending.
  ASSERT_TRUE(push.waitFor("\nÜbertragung\n", std::chrono::seconds(20))) << push.out();
  // About 7.5 MB have travelled by then, a little less than half of the file.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(push.pid(), SIGINT), 0);
  // Allows 10 seconds and more than the limit checked below, so a slow end is reported as too slow
  // and not as a missing exit code.
  int code = push.wait(10);
  auto took = std::chrono::steady_clock::now() - sent;
  // 128 + 2, the usual code of a program ended by SIGINT.
  EXPECT_EQ(code, 130) << push.out();
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_TRUE(push.out().ends_with("  [!] Abgebrochen. Beim nächsten Start geht es dort weiter – bereits "
                                   "Übertragenes wird übersprungen.\n"))
      << push.out();
  // The old file is still whole: the new one waits in a partial file.
  ASSERT_TRUE(listener_->waitFor("Sitzung mit 127.0.0.1 beendet")) << listener_->out();
  // Looked at only after the session has ended on the listener, which might otherwise still be
  // writing.
  EXPECT_EQ(test::readFile(dst + "/gross.bin"), "die alte Fassung");
  struct stat partial {};
  // Its size is needed below. It tells how much of the file the second run may skip.
  ASSERT_EQ(::stat((dst + "/" + tmpName("gross.bin")).c_str(), &partial), 0);

  // Only what travels now counts as transferred; the rest lay at the target.
  RunResult again = run("push", {src, dst});
  ASSERT_EQ(again.exitCode, 0) << again.out;
  // The two lines must add up to the whole file: what the partial file held is counted as resumed,
  // the rest as transferred.
  EXPECT_TRUE(has(again.out, "  Übertragen:            1 Datei (" + fmtBytes((16 << 20) - partial.st_size) + ")\n"))
      << again.out;
  EXPECT_TRUE(has(again.out, "  Davon fortgesetzt:     " + fmtBytes(partial.st_size) + " lagen schon am Ziel"))
      << again.out;
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print 16 MiB of random bytes on a
  // difference.
  EXPECT_TRUE(test::readFile(dst + "/gross.bin") == content);
  EXPECT_EQ(test::treeSnapshot(dst), test::treeSnapshot(src));
}

// ---- the private sshd ----

class OverSSH : public Transfer {
 protected:
  // Points server_ at the server for the tests; the fixture only borrows it and does not end it.
  void SetUp() override {
    test::takeTestSSHServer(server_);
  }
  std::vector<std::string> connection() override {
    // Nothing may depend on the user's own ssh setup: no question is asked, only the given key is
    // offered, and the host key must be in the file of the test server.
    return {"--ssh",     fmt::format("{}@127.0.0.1:{}", server_->user, server_->port),
            "--ssh-key", server_->dir + "/id_plain",
            "--ssh-opt", "BatchMode=yes",
            "--ssh-opt", "IdentitiesOnly=yes",
            "--ssh-opt", "StrictHostKeyChecking=yes",
            "--ssh-opt", "UserKnownHostsFile=" + server_->dir + "/known_hosts",
            "--ssh-opt", "GlobalKnownHostsFile=/dev/null"};
  }
  // Not owned. It is set before connection() is called, because SetUp runs before the body of a
  // test.
  const test::TestSSHServer* server_ = nullptr;
};

TEST_F(OverSSH, PushRerunPullAndOptions) {
  std::string src = work_ / "quelle", dst = work_ / "ziel", back = work_ / "zurueck";
  buildTree(src);
  RunResult first = run("push", {src, dst});
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  EXPECT_TRUE(has(first.out, fmt::format("  Verbinde: SSH {}@127.0.0.1 (Port {}) ...\n", server_->user, server_->port)))
      << first.out;
  EXPECT_TRUE(first.out.ends_with("\n  [OK] Alles übertragen und geprüft.\n")) << first.out;
  EXPECT_EQ(test::treeSnapshot(dst), test::treeSnapshot(src));

  RunResult again = run("push", {src, dst});
  ASSERT_EQ(again.exitCode, 0) << again.out;
  EXPECT_TRUE(has(again.out, "  Bereits aktuell:       4 Dateien\n")) << again.out;

  // One surplus file at the target and one new file that the pattern excludes. The mirroring must
  // remove the first and leave the second behind.
  put(dst + "/extra.txt", "weg");
  put(src + "/a/neu.log", "neu");
  // --delete does not touch a/b/text.log, which the first push brought: it matches the pattern and
  // is therefore kept at the target.
  RunResult mirror = run("push", {"--delete", "--exclude", "*.log", "--checksum", "--compress", "on", "--bwlimit",
                                  "100", src, dst});
  ASSERT_EQ(mirror.exitCode, 0) << mirror.out;
  EXPECT_FALSE(fs::exists(dst + "/extra.txt"));
  EXPECT_FALSE(fs::exists(dst + "/a/neu.log"));

  RunResult pull = run("pull", {"--no-scan", dst, back});
  ASSERT_EQ(pull.exitCode, 0) << pull.out;
  // The new log never reached dst, so it is taken out of the source before the trees are compared.
  fs::remove(src + "/a/neu.log");
  EXPECT_EQ(test::treeSnapshot(back), test::treeSnapshot(src));
  // After the comparison, since it puts a further folder into back.
  RunResult pullFile = run("pull", {dst + "/index.html", back + "/einzeln"});
  ASSERT_EQ(pullFile.exitCode, 0) << pullFile.out;
  EXPECT_EQ(test::readFile(back + "/einzeln/index.html"), "<h1>Hallo</h1>\n");

  // The agent that ssh started on this very machine mirrors into the folder
  // that holds the source: refused before anything is deleted.
  const std::string before = test::treeSnapshot(dst);
  // dst/a lies inside dst, so a mirrored dst would lose the folder a that is being read.
  RunResult holds = run("push", {"--delete", dst + "/a", dst});
  EXPECT_EQ(holds.exitCode, 2) << holds.out;
  EXPECT_TRUE(has(holds.out, fmt::format("  [FEHLER] Das Ziel {} enthält die Quelle {}/a – Spiegeln (--delete) würde "
                                         "die Quelle löschen.",
                                         dst, dst)))
      << holds.out;
  // The snapshot from before the call proves that not a single entry was removed before the
  // refusal.
  EXPECT_EQ(test::treeSnapshot(dst), before);

  // Written out in full, because connection() would offer the right key.
  RunResult wrongKey = test::runKovanta(
      {"push", "--ssh", fmt::format("{}@127.0.0.1:{}", server_->user, server_->port), "--ssh-key",
       server_->dir + "/id_wrong", "--ssh-opt", "BatchMode=yes", "--ssh-opt", "IdentitiesOnly=yes", "--ssh-opt",
       "UserKnownHostsFile=" + server_->dir + "/known_hosts", src, dst});
  EXPECT_EQ(wrongKey.exitCode, 2) << wrongKey.out;
  EXPECT_TRUE(has(wrongKey.out, "  [FEHLER] ")) << wrongKey.out;
}

TEST_F(OverSSH, AKeptAgentIsSaidInTheSummaryAndAPlainRunRemovesIt) {
  // A login whose home folder is the test's own.
  const std::string home = work_ / "home", kept = home + "/.kovanta-agent/kovanta";
  test::makeDirs(home);
  // Another key than in connection(): with it the login takes the home folder from KV_TEST_HOME,
  // which keeps the agent away from the real one.
  std::vector<std::string> login = {
      "push", "--ssh", fmt::format("{}@127.0.0.1:{}", server_->user, server_->port), "--ssh-key",
      server_->dir + "/id_scenario", "--ssh-opt", "BatchMode=yes", "--ssh-opt", "IdentitiesOnly=yes", "--ssh-opt",
      "UserKnownHostsFile=" + server_->dir + "/known_hosts", "--ssh-opt", "SetEnv=KV_TEST_HOME=" + home,
      "--log-dir", logs_};
  std::string src = work_ / "quelle", dst = work_ / "ziel";
  buildTree(src);
  const std::string said =
      "  Agent behalten:        in ~/.kovanta-agent auf dem anderen Server (ein Lauf ohne --keep-agent entfernt ihn)\n";
  // The first run leaves the agent, the second meets one that is already there, and the third has
  // to remove it. The last step needs the two before it.
  for (bool keep : {true, true, false}) {
    auto args = login;
    if (keep) args.push_back("--keep-agent");
    args.push_back(src);
    args.push_back(dst);
    RunResult r = test::runKovanta(args);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // Compared with keep, so the line must appear in the first two runs and must be missing from
    // the third.
    EXPECT_EQ(has(r.out, said), keep) << r.out;
    EXPECT_EQ(fs::exists(kept), keep);
  }
  EXPECT_EQ(test::treeSnapshot(dst), test::treeSnapshot(src));
}

TEST_F(OverSSH, NewTargetFoldersGetTheModesOfAPull) {
  // The agent creates folders with the login's file-creation mask, as this
  // program does, not with the private one of the shell that started it.
  std::string src = work_ / "quelle";
  buildTree(src);
  // Three missing levels. Over ssh the agent on the other side creates them, in the pull below
  // this program does.
  RunResult push = run("push", {src, work_ / "hin/neu/ziel"});
  ASSERT_EQ(push.exitCode, 0) << push.out << push.err;
  RunResult pull = run("pull", {src, work_ / "her/neu/ziel"});
  ASSERT_EQ(pull.exitCode, 0) << pull.out << pull.err;
  auto mode = [](const std::string& path) {
    struct stat st {};
    // Leaves the permission bits and drops the file type. A missing folder gives 0; the two exit
    // codes checked above rule out that both are missing.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  // Compares hin with her and hin/neu with her/neu. The last level is left out, because it stands
  // for the source folder.
  for (const char* folder : {"", "/neu"})
    EXPECT_EQ(mode(work_ / "hin" + folder), mode(work_ / "her" + folder)) << folder;
}

TEST_F(OverSSH, TheAgentsErrorIsShownOnce) {
  std::string src = work_ / "quelle", target = work_ / "datei/ziel";
  buildTree(src);
  // A file where the target path needs a folder, so the agent cannot create datei/ziel.
  put(work_ / "datei", "kein Ordner");
  RunResult r = run("push", {src, target});
  EXPECT_EQ(r.exitCode, 2) << r.out;
  // Told by the agent and printed by this side, which puts "Gegenseite" in front to show where it
  // happened.
  EXPECT_TRUE(has(r.out, "  [FEHLER] Gegenseite: Zielordner " + target + " kann nicht angelegt werden: ")) << r.out;
  // The agent's error output reaches this terminal through ssh.
  EXPECT_FALSE(has(r.err, "kann nicht angelegt werden")) << r.err;
}

TEST_F(OverSSH, AnAgentWhoseControllerDiedStaysSilent) {
  std::string src = work_ / "quelle", dst = work_ / "ziel";
  put(src + "/gross.bin", randomBytes(16 << 20, 6));
  std::vector<std::string> args = {"push"};
  auto conn = connection();
  args.insert(args.end(), conn.begin(), conn.end());
  // 16 MiB at 40 Mbit/s last more than 3 seconds, long enough to find the agent at work on the
  // file.
  args.insert(args.end(), {"--bwlimit", "40", "--log-dir", logs_, src, dst});
  RunningListener push(args);
  ASSERT_TRUE(push.waitFor("\nÜbertragung\n", std::chrono::seconds(60))) << push.out();
  // Killed once the agent is writing: in the middle of the file.
  auto writing = [&] {
    // The target may not exist yet. With an error code the iterator is then simply at its end
    // instead of throwing, and the search counts as not yet writing.
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dst, ec))
      if (entry.is_regular_file(ec) && entry.file_size(ec) > 0) return true;
    return false;
  };
  // 60 seconds are a limit for slow machines; the loop ends as soon as the first bytes are on the
  // disk.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!writing() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(writing()) << push.out();
  // SIGKILL cannot be caught, so the command has no chance to say goodbye. The agent notices
  // nothing but the end of its input.
  ASSERT_EQ(::kill(push.pid(), SIGKILL), 0);
  (void)push.wait(30);
  // Its ssh lives on until the agent has seen the end of its input.
  EXPECT_FALSE(has(push.err(), "Verbindung wurde getrennt")) << push.err();
}

TEST_F(OverSSH, CtrlCWhileConnectingEndsWith130AndLeavesNothing) {
  std::string src = work_ / "quelle", agentTmp = work_ / "agent-tmp";
  buildTree(src);
  // Empty at the start, so both the folder of the bootstrap and its removal can be read from it.
  test::makeDirs(agentTmp);
  // The login script's "stall" keeps the bootstrap waiting, its folder
  // made, until the connection ends.
  RunningListener push({"push", "--ssh", fmt::format("{}@127.0.0.1:{}", server_->user, server_->port), "--ssh-key",
                        server_->dir + "/id_scenario", "--ssh-opt", "BatchMode=yes", "--ssh-opt", "IdentitiesOnly=yes",
                        "--ssh-opt", "UserKnownHostsFile=" + server_->dir + "/known_hosts", "--ssh-opt",
                        "SetEnv=TMPDIR=" + agentTmp + " KV_TEST_SCENARIO=stall", "--log-dir", logs_, src,
                        work_ / "ziel"});
  // Waits up to 60 seconds until the folder is empty or filled, as asked, and looks once more at
  // the end, so a change in the last round still counts.
  auto settled = [&](bool empty) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fs::is_empty(agentTmp) != empty && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fs::is_empty(agentTmp) == empty;
  };
  // An entry in the folder shows that the bootstrap runs on the server. Only then does Ctrl+C meet
  // a connection that is being set up.
  ASSERT_TRUE(settled(false)) << push.out();
  ASSERT_EQ(::kill(push.pid(), SIGINT), 0);
  EXPECT_EQ(push.wait(30), 130) << push.out();
  // Compared from the line about connecting, which proves that nothing was printed between it and
  // the message about the interruption.
  EXPECT_TRUE(push.out().ends_with(fmt::format("  Verbinde: SSH {}@127.0.0.1 (Port {}) ...\n  [!] Abgebrochen. Beim "
                                               "nächsten Start geht es dort weiter – bereits Übertragenes wird "
                                               "übersprungen.\n",
                                               server_->user, server_->port)))
      << push.out();
  // The server cleans up on its own after the connection has ended, so this too has to wait.
  EXPECT_TRUE(settled(true)) << "left on the server";
}

// The processes the server runs for this test's sessions through ssh (the
// bootstrap shell, the agent): their environment holds the temporary folder
// sent along with SetEnv, which nothing else on this machine has.
std::vector<int> serverProcesses(const std::string& tmp) {
  std::vector<int> found;
  // Compared with a whole variable below, so a folder whose name merely begins the same way does
  // not match.
  const std::string wanted = std::string("TMPDIR=") + tmp;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    // Only the entries named by a number are processes; /proc holds many others.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    // The variables in environ are separated by zero bytes, not by lines. If the file cannot be
    // read, because the process belongs to someone else or has just ended, the loop does not run
    // at all.
    for (std::string variable; std::getline(in, variable, '\0');)
      if (variable == wanted) {
        found.push_back(std::stoi(name));
        break;
      }
  }
  return found;
}

TEST_F(OverSSH, AStalledConnectionIsGivenUpAndResumedAndTheStalledAgentEnds) {
  std::string src = work_ / "quelle", dst = work_ / "ziel", back = work_ / "zurueck", agentTmp = work_ / "agent-tmp";
  put(src + "/klein.txt", "vorher fertig");
  test::makeDirs(agentTmp);
  // ssh reaches the server through a proxy of the test, which holds the
  // server's host key under the server's own port; the agent on the other
  // side watches with the same short bound as this side.
  auto through = [&](int port) {
    // ssh connects to the port of the proxy but looks up the host key under that of the server.
    // Without HostKeyAlias the strict check would find no entry for the proxy's port and refuse.
    return std::vector<std::string>{
        "--ssh",     fmt::format("{}@127.0.0.1:{}", server_->user, port),
        "--ssh-key", server_->dir + "/id_plain",
        "--ssh-opt", "BatchMode=yes",
        "--ssh-opt", "IdentitiesOnly=yes",
        "--ssh-opt", "StrictHostKeyChecking=yes",
        "--ssh-opt", "UserKnownHostsFile=" + server_->dir + "/known_hosts",
        "--ssh-opt", "GlobalKnownHostsFile=/dev/null",
        "--ssh-opt", fmt::format("HostKeyAlias=[127.0.0.1]:{}", server_->port),
        "--ssh-opt", fmt::format("SetEnv=TMPDIR={} KV_TEST_SILENCE_MS={}", agentTmp,
                                 kShortSilence.at("KV_TEST_SILENCE_MS"))};
  };
  RunOptions opts;
  opts.unsetEnv = {"KV_KEY", "KV_LANG"};
  // For the command on this side. The agent gets the same bound through SetEnv, since the
  // environment does not travel along by itself.
  opts.env = kShortSilence;
  opts.timeoutSeconds = 120;
  auto transfer = [&](const char* word, int port, const std::string& from, const std::string& to) {
    std::vector<std::string> args = {word};
    for (auto& a : through(port)) args.push_back(a);
    // The pointers need to last only for this loop, because push_back makes a string of each.
    for (auto a : {"--compress", "off", "--log-dir", logs_.c_str(), from.c_str(), to.c_str()}) args.push_back(a);
    return test::runKovanta(args, opts);
  };
  // What a session moves before its first file: the login, the agent's
  // upload, the Hello exchange and the scan.
  std::int64_t setUp = 0;
  {
    // A limit that is never reached: this proxy only counts. The first run brings just the small
    // file, so its total is close to what a session needs before the large one.
    CuttingProxy counting(server_->port, std::numeric_limits<std::int64_t>::max());
    RunResult first = transfer("push", counting.port(), src, dst);
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    setUp = counting.moved();
  }
  auto settled = [&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Looks for processes with the temporary folder of this test, so agents of other tests are not
    // waited for.
    while (!serverProcesses(agentTmp).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return serverProcesses(agentTmp).empty();
  };
  // The agent of the counting run has to be gone first. Otherwise the check after a stall could
  // not say whose agent is still running.
  ASSERT_TRUE(settled());

  put(src + "/gross.bin", randomBytes(24 << 20, 7));
  struct Case {
    const char* word;
    std::string from, to;
  };
  // Push before pull, because the pull takes the large file from dst.
  for (const Case& c : {Case{"push", src, dst}, Case{"pull", dst, back}}) {
    SCOPED_TRACE(c.word);
    // Stalls in the middle of the large file.
    CuttingProxy proxy(server_->port, setUp + (12 << 20), CuttingProxy::Fault::Stall);
    // The real program this time, so the 5 seconds before the new attempt really pass; the limit
    // of 120 seconds leaves room for them.
    RunResult r = transfer(c.word, proxy.port(), c.from, c.to);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(proxy.cuts(), 1);
    // One connection that stalled and one that finished the work, both through the same proxy,
    // which faults only once.
    EXPECT_EQ(proxy.connections(), 2);
    EXPECT_TRUE(has(r.out, "  [!] Verbindung unterbrochen.\n  Neuer Versuch 1 von 5 in 5 Sekunden ...\n  [OK] Wieder "
                           "verbunden"))
        << r.out;
    // In both rounds the result is compared with the original source, also for the pull, which
    // read from the copy.
    EXPECT_EQ(test::treeSnapshot(c.to), test::treeSnapshot(src));
    // The stalled session's agent gave up on its own while the proxy still
    // holds both of its sockets open; the bootstrap left nothing behind.
    EXPECT_TRUE(settled()) << "agent of the stalled session still running";
    EXPECT_TRUE(fs::is_empty(agentTmp)) << "left on the server";
  }
}

// ---- scan ----

TEST(ScanCommand, ReportsAndHints) {
  test::TempDir dir;
  std::string root = dir / "site";
  // With the lines below this makes 4 files in the 3 subfolders img, mysql and mysql/mysql, and
  // one link, which is counted apart.
  put(root + "/index.html", "<h1>x</h1>");
  put(root + "/img/a.png", std::string(5000, 'p'));
  fs::create_symlink("index.html", root + "/start.html");
  put(root + "/mysql/ibdata1", "db");
  put(root + "/mysql/mysql/user.frm", "db");
  RunOptions opts;
  opts.unsetEnv = {"KV_LANG"};
  // The names in the next call are relative, so they are looked up from here. The report shows
  // them as full paths.
  opts.cwd = dir.path();
  // The missing folder comes first, to show that the scan goes on to the next one. The exit code
  // still reports the failure.
  RunResult r = test::runKovanta({"scan", "fehlt", "site"}, opts);
  EXPECT_EQ(r.exitCode, 2) << r.out;
  EXPECT_TRUE(has(r.out, fmt::format("\nAnalyse: {}\n", dir / "fehlt"))) << r.out;
  EXPECT_TRUE(has(r.out, fmt::format("  [FEHLER] {}: ", dir / "fehlt"))) << r.out;
  EXPECT_TRUE(has(r.out, fmt::format("\nAnalyse: {}\n", root))) << r.out;
  EXPECT_TRUE(has(r.out, "  4 Dateien in 3 Unterordnern, zusammen ")) << r.out;
  EXPECT_TRUE(has(r.out, "  Symbolische Links: 1\n")) << r.out;
  EXPECT_EQ(r.err, "");

  RunResult ok = test::runKovanta({"scan", "--exclude", "*.png", root}, opts);
  EXPECT_EQ(ok.exitCode, 0) << ok.out;
  // Just a.png matches. The line counts what was left out, so the user notices a pattern that
  // catches too much.
  EXPECT_TRUE(has(ok.out, "  Durch Standard-/eigene Ausschlüsse übersprungen: 1 Eintrag\n")) << ok.out;
  // unsetEnv still lists the same variable; the value given here takes effect all the same, as the
  // English output below shows.
  opts.env["KV_LANG"] = "en";
  RunResult english = test::runKovanta({"scan", root}, opts);
  EXPECT_TRUE(has(english.out, "  4 files in 3 subfolders, zusammen ")) << english.out;
}

}  // namespace
}  // namespace kv
