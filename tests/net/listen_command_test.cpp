// The commands listen and agent as an operator meets them: the real binary,
// its banner, its refusals, --once, Ctrl+C, and a key that does not stay
// visible in the process list.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "net/key.hpp"
#include "net_helpers.hpp"
#include "support/support.hpp"

namespace kv {
namespace {

using test::RunOptions;

// Ends the output of a command line that was not understood; it is compared exactly, blanks and
// line break included.
const std::string kHint = "  Hilfe: kovanta help\n";

using test::RunningListener;

TEST(ListenCommand, RefusalsBeforeListening) {
  // An empty out means that the wording is left open and just an error line is required. Otherwise
  // the whole output has to match.
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::map<std::string, std::string> env = {};
  };
  const std::string tokenHelp =
      "  [FEHLER] Bitte den Befehl genau so eingeben, wie ihn die Kovanta-App anzeigt (agent TOKEN).\n" + kHint;
  // Tokens of 15 significant characters get the usage text, whether or not they contain dashes.
  // The two tokens with a bad --hub have 16, which is still too few for a strong key, yet the
  // complaint is about the address: it is checked before the strength. The hint stays German even
  // with --lang en.
  const std::vector<Case> cases = {
      {{"listen", "--key", test::kTestKey, "--root", "/no/such/folder"}, ""},
      {{"listen", "extra"}, kHint},
      {{"listen", "--mode", "x"}, "  [FEHLER] unbekannter Wert für --mode: x (erlaubt: both, receive, send)\n" + kHint},
      {{"agent", "0123456789ABCDE"}, tokenHelp},
      {{"agent"}, tokenHelp},
      {{"agent", "0123456789ABCDEF", "second"}, tokenHelp},
      {{"agent", "--token", "0123-4567-89AB-CDE"}, tokenHelp},
      {{"agent", "short", "--lang", "en"},
       "  [FEHLER] Please enter the command exactly as the Kovanta app shows it (agent TOKEN).\n" + kHint},
      {{"agent", "0123456789ABCDEF", "--hub", "ftp://x"}, "  [FEHLER] Die Adresse hinter --hub ist ungültig.\n" + kHint},
      {{"agent", "0123456789ABCDEF", "--hub", "https://hub.example/a b"},
       "  [FEHLER] Die Adresse hinter --hub ist ungültig.\n" + kHint},
  };
  for (const auto& c : cases) {
    RunOptions opts;
    opts.env = c.env;
    // A key or language set in the environment of whoever runs the tests would change these
    // outputs.
    opts.unsetEnv = {"KV_KEY", "KV_LANG"};
    auto r = test::runKovanta(c.args, opts);
    std::string label = fmt::format("[{}]", fmt::join(c.args, " "));
    EXPECT_EQ(r.exitCode, 2) << label;
    if (c.out.empty()) {
      EXPECT_NE(r.out.find("  [FEHLER] "), std::string::npos) << label << r.out;
    } else {
      EXPECT_EQ(r.out, c.out) << label;
    }
  }
}

// A key of the operator's own is taken only when it is as hard to guess as
// a generated one; the refusal says why and offers a generated key.
TEST(ListenCommand, WeakKeysAreRefusedWithTheReasonAndANewKey) {
  // The env field serves the one case in which the key comes from KV_KEY and not from the command
  // line.
  struct Case {
    std::vector<std::string> args;
    std::string why;
    std::map<std::string, std::string> env = {};
  };
  // The part of the refusal that follows every reason. It stops right before the offered key, so
  // what remains of the output can be checked on its own.
  const std::string rule =
      ". Ein eigener Schlüssel braucht mindestens 20 Buchstaben und Ziffern, davon 10 verschiedene, ohne Folgen wie "
      "AAAA oder 1234 und ohne Wiederholungen.\n      Dieser eben erzeugte Schlüssel kann stattdessen verwendet "
      "werden: ";
  const std::vector<Case> cases = {
      {{"listen", "--key", "abc"}, "er hat nur 3 Buchstaben und Ziffern, nötig sind mindestens 20"},
      {{"listen", "--port", "0"}, "er hat nur 15 Buchstaben und Ziffern, nötig sind mindestens 20",
       {{"KV_KEY", "0123456789ABCDE"}}},
      {{"listen", "--key", "AAAAAAAAAAAAAAAA"}, "er hat nur 16 Buchstaben und Ziffern, nötig sind mindestens 20"},
      {{"listen", "--key", "passwordpassword"}, "er hat nur 16 Buchstaben und Ziffern, nötig sind mindestens 20"},
      {{"listen", "--key", "passwordpassword7KQ2"}, "„PASSW0RD“ wiederholt sich"},
      {{"agent", "AAAAAAAAAAAAAAAA"}, "er hat nur 16 Buchstaben und Ziffern, nötig sind mindestens 20"},
      {{"agent", "0123456789ABCDEFGHJK"},
       "„0123456789ABCDEFGHJK“ ist eine Folge gleicher oder aufeinanderfolgender Zeichen"},
  };
  for (const auto& c : cases) {
    RunOptions opts;
    opts.env = c.env;
    // KV_KEY is also in env for one case, which therefore relies on the removal happening before
    // the new values are set. If the key got lost, listen would make one up and wait for callers
    // instead of exiting.
    opts.unsetEnv = {"KV_KEY", "KV_LANG"};
    auto r = test::runKovanta(c.args, opts);
    std::string label = fmt::format("[{}]", fmt::join(c.args, " "));
    EXPECT_EQ(r.exitCode, 2) << label;
    std::string start = "  [FEHLER] Der Kopplungsschlüssel ist zu leicht zu erraten: " + c.why + rule;
    // Asserted, since the substr below cuts at the length of this text and would throw if the
    // output were shorter.
    ASSERT_TRUE(r.out.starts_with(start)) << label << "\n" << r.out;
    std::smatch m;
    // The match results point into this string, so it needs a name and has to live as long as m.
    std::string offered = r.out.substr(start.size());
    // regex_match covers the whole rest: one key, one line break, and no usage hint after it.
    ASSERT_TRUE(std::regex_match(offered, m, std::regex(R"(([0-9A-Z]{5}-[0-9A-Z]{5}-[0-9A-Z]{5}-[0-9A-Z]{5})\n)")))
        << label << r.out;
    EXPECT_EQ(keyWeakness(m[1].str()), std::nullopt) << m[1];
  }

  RunOptions english;
  english.env = {{"KV_LANG", "en"}};
  english.unsetEnv = {"KV_KEY"};
  auto r = test::runKovanta({"listen", "--key", "AAAAAAAAAAAAAAAA"}, english);
  EXPECT_TRUE(r.out.starts_with("  [FEHLER] The pairing key is too easy to guess: it has only 16 letters and digits, at "
                                "least 20 are needed. A key of your own needs"))
      << r.out;
}

// A generated key typed in lower case with blanks is the same key.
TEST(ListenCommand, AGeneratedKeyTypedInLowerCaseWithBlanksIsTaken) {
  // The same key as kTestKey once normalized, as the banner in BindModeAndFolderShowInTheBanner
  // spells it. The caller below uses the constant, so the connection succeeds only if both sides
  // derive the same secret.
  const std::string typed = "70q2m xh41t 9bnwc 3fjpd";
  // listen takes the key as an option, agent as a plain argument; both have to accept the blanks.
  for (auto args : std::vector<std::vector<std::string>>{{"listen", "--port", "0", "--key", typed},
                                                         {"agent", typed, "--port", "0"}}) {
    RunningListener l(args);
    // The words both banners end with, so one wait serves both commands.
    ASSERT_TRUE(l.waitFor("mit Strg+C.")) << l.out();
    auto remote = test::connectRemote(l.port(), test::kTestKey);
    EXPECT_TRUE(remote) << remote.error().text();
  }
}

TEST(ListenCommand, BannerWithANewKeyAndTheConnectionCode) {
  // Port 0 lets the system choose a free port, so tests can run side by side; the real number is
  // read back with port(). No key is given, so the listener has to generate one.
  RunningListener l({"listen", "--port", "0"});
  ASSERT_TRUE(l.waitFor("Beenden mit Strg+C.")) << l.out();
  // Copied only after the last banner line has appeared, so the checks below see the complete
  // banner.
  std::string out = l.out();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\n  Schlüssel:   ([0-9A-Z]{5}-[0-9A-Z]{5}-[0-9A-Z]{5}-[0-9A-Z]{5})\n)")))
      << out;
  std::string key = m[1];
  int port = l.port();
  ASSERT_GT(port, 0);
  EXPECT_NE(out.find(fmt::format("\n  Port:        {} (TCP)\n", port)), std::string::npos) << out;
  // The host depends on the machine and is left open, but port and key must be the ones shown
  // above.
  EXPECT_TRUE(std::regex_search(out, std::regex(fmt::format(R"(\n      kv://[^\s/]+:{}/{}\n)", port, key)))) << out;
  EXPECT_TRUE(out.starts_with("\nDieser Server wartet als Gegenstelle auf die Verbindung\n"
                              "───────────────────────────────────────────────────────\n"))
      << out;
  EXPECT_NE(out.find("\n  Erlaubt:     senden und empfangen\n"), std::string::npos);
  EXPECT_NE(out.find("\n  Freigegeben: alle Ordner, auf die dieser Benutzer Zugriff hat\n"), std::string::npos);
  EXPECT_NE(out.find(fmt::format("\n  Falls keine Verbindung zustande kommt: Port {0}/tcp in der Firewall freigeben (z. B. "
                                 "\"ufw allow {0}/tcp\").\n",
                                 port)),
            std::string::npos);

  // The key connects; Ctrl+C ends the listener at once, even with a caller connected.
  auto remote = test::connectRemote(port, key);
  ASSERT_TRUE(remote) << remote.error().text();
  // Without this wait the signal could arrive before the listener has taken up the session, and
  // the case of a connected caller would not be tested.
  ASSERT_TRUE(l.waitFor("Verbunden mit 127.0.0.1"));
  ::kill(l.pid(), SIGINT);
  // Ctrl+C is the regular way to stop, so the exit code is 0.
  EXPECT_EQ(l.wait(), 0);
  EXPECT_TRUE(l.out().ends_with("  Gegenstelle beendet.\n")) << l.out();
}

TEST(ListenCommand, BindModeAndFolderShowInTheBanner) {
  // Declared before the listener and so destroyed after it: the shared folder exists as long as
  // the process may use it.
  test::TempDir dir;
  // ZIEL is a German word for receiving only, accepted here in capitals. The key comes from the
  // environment this time.
  RunningListener l({"listen", "--bind", "::1", "--port", "0", "--mode", "ZIEL", "--root", dir.path()},
                    {{"KV_KEY", test::kTestKey}});
  ASSERT_TRUE(l.waitFor("Beenden mit Strg+C.")) << l.out();
  std::string out = l.out();
  int port = l.port();
  EXPECT_NE(out.find("\n  Adresse:     ::1\n"), std::string::npos) << out;
  // The code shows the grouped canonical key, whatever spelling KV_KEY had, and puts the IPv6
  // address in brackets, unlike the address line above it.
  EXPECT_NE(out.find(fmt::format("\n      kv://[::1]:{}/70Q2M-XH41T-9BNWC-3FJPD\n", port)), std::string::npos) << out;
  EXPECT_NE(out.find("\n  Erlaubt:     nur empfangen (Ziel)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n  Freigegeben: nur " + dir.path() + "\n"), std::string::npos) << out;
  ::kill(l.pid(), SIGTERM);
  // SIGTERM ends the listener as cleanly as Ctrl+C does.
  EXPECT_EQ(l.wait(), 0);
}

TEST(ListenCommand, OnceStopsAfterTheFirstGoodbye) {
  // With --once the listener ends by itself, so this test sends no signal.
  RunningListener l({"listen", "--bind", "127.0.0.1", "--port", "0", "--key", test::kTestKey, "--once"});
  ASSERT_TRUE(l.waitFor("Beenden mit Strg+C."));
  int port = l.port();
  {
    // A session cut without a goodbye does not end it.
    auto ch = dialDirect("127.0.0.1", port, test::kTestKey);
    ASSERT_TRUE(ch);
    (*ch)->close();
  }
  // The end of the cut session has to be reported before the next call, which then proves that the
  // listener is still there.
  ASSERT_TRUE(l.waitFor("Sitzung mit 127.0.0.1 beendet"));
  auto remote = test::connectRemote(port);
  ASSERT_TRUE(remote) << remote.error().text();
  // This close says goodbye, unlike the bare channel above, and that is what lets wait() return.
  remote->close();
  EXPECT_EQ(l.wait(), 0);
  std::string out = l.out();
  // Event lines start with the time of day, so only its shape is checked.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n  \d\d:\d\d:\d\d  Verbunden mit 127\.0\.0\.1\n)"))) << out;
  EXPECT_TRUE(out.ends_with("  Gegenstelle beendet.\n")) << out;
}

TEST(ListenCommand, TheKeyLeavesTheProcessList) {
  const std::string key = test::kTestKey;
  // The four ways to pass a key on the command line: as a separate value, joined with an equals
  // sign, as a plain argument, and after --token. Each has its own place in the arguments that
  // must be overwritten.
  for (auto args : std::vector<std::vector<std::string>>{
           {"listen", "--port", "0", "--key", key},
           {"listen", "--port", "0", "--key=" + key},
           {"agent", key, "--port", "0"},
           {"agent", "--port", "0", "--token", key}}) {
    RunningListener l(args);
    ASSERT_TRUE(l.waitFor("mit Strg+C.")) << l.out();
    // Read after the banner, when the arguments have already been overwritten.
    std::string cmdline = l.cmdline();
    EXPECT_EQ(cmdline.find(key), std::string::npos) << cmdline;
    // The key is replaced by as many x as it has characters. Finding them shows that the argument
    // was masked in place and that the command line was really read.
    EXPECT_NE(cmdline.find(std::string(key.size(), 'x')), std::string::npos) << cmdline;
    // The listener still knows it.
    auto remote = test::connectRemote(l.port(), key);
    EXPECT_TRUE(remote) << remote.error().text();
  }
}

TEST(ListenCommand, AgentBannerAndItsEndWithTheApp) {
  // There is no --once here: agent stops after the first goodbye on its own.
  RunningListener l({"agent", test::kTestKey, "--port", "0", "--lang", "en"});
  ASSERT_TRUE(l.waitFor("Cancel with Ctrl+C.")) << l.out();
  std::string out = l.out();
  int port = l.port();
  EXPECT_TRUE(out.starts_with("\nKovanta – this server is ready\n")) << out;
  // The address differs from machine to machine; the port after it is fixed.
  EXPECT_TRUE(std::regex_search(out, std::regex(fmt::format(R"(\n  Address of this server:  .+   \(port {}\)\n)", port))))
      << out;
  EXPECT_NE(out.find("\n  Now enter this address in the Kovanta app on your PC and click \"Connect\".\n"),
            std::string::npos);
  EXPECT_NE(out.find(fmt::format("\n  If the app cannot connect: allow port {0}/tcp in the firewall (e.g. \"ufw allow "
                                 "{0}/tcp\").\n",
                                 port)),
            std::string::npos)
      << out;
  auto remote = test::connectRemote(port);
  ASSERT_TRUE(remote) << remote.error().text();
  remote->close();
  // Returns without a signal, because the goodbye of the app ends the agent.
  EXPECT_EQ(l.wait(), 0);
  EXPECT_TRUE(l.out().ends_with("  Stopped.\n")) << l.out();
}

// A listener whose output is a terminal: while a transfer runs it redraws
// the progress line in place; the event lines erase it first.
TEST(ListenCommand, LiveProgressLineOnATerminal) {
  test::TempDir dir;
  test::makeDirs(dir / "src");
  std::string data(3 << 20, '\0');
  // The fixed seed gives the same bytes on each run.
  std::mt19937 rng(5);
  for (auto& c : data) c = static_cast<char>(rng());  // incompressible, so the limit holds
  test::writeFile(dir / "src/data.bin", data);
  test::makeDirs(dir / "shared");

  std::vector<std::string> argvText = {test::kovantaBinary(), "listen", "--bind", "127.0.0.1", "--port", "0",
                                       "--root", dir / "shared"};
  // execve passes on just these variables. NO_COLOR keeps colour codes out of the text searched
  // below, and KV_KEY gives the listener the key the client will use.
  std::vector<std::string> envText = {"TERM=xterm", "NO_COLOR=1", std::string("KV_KEY=") + test::kTestKey,
                                      "PATH=/usr/bin:/bin"};
  // The pointers lead into the strings passed in, so those must outlive the result and stay
  // unchanged. The null pointer at the end is how execve finds the end of the list.
  auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
  };
  // Built before the fork, so that the child has nothing left to do but execve, or _exit if that
  // fails.
  auto argv = pointers(argvText), envp = pointers(envText);
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 200;
  int master = -1;
  // The child gets the new terminal as its input, output and error stream; the parent reads what
  // is drawn there through master.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // Guards out, which the reader thread extends while the test looks at it.
  std::mutex mu;
  std::string out;
  // Reads all the time, because a full terminal buffer would block the listener in the middle of
  // the transfer.
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      pollfd p{master, POLLIN, 0};
      // Thirty seconds without output end the thread, so that join cannot hang on a silent
      // listener.
      if (::poll(&p, 1, 30000) <= 0) break;
      ssize_t n = ::read(master, buf, sizeof buf);
      // On Linux the read fails once the last user of the terminal side is gone; that is the
      // normal end of this loop.
      if (n <= 0) break;
      std::lock_guard lock(mu);
      out.append(buf, static_cast<std::size_t>(n));
    }
  });
  auto text = [&] {
    std::lock_guard lock(mu);
    return out;
  };
  int port = 0;
  // Up to 200 tries with pauses of 20 milliseconds, about four seconds in all.
  for (int i = 0; i < 200 && port == 0; ++i) {
    std::smatch m;
    // A copy with a name, because the match results point into it.
    std::string now = text();
    if (std::regex_search(now, m, std::regex(R"(Port:\s+(\d+) \(TCP\))"))) port = std::stoi(m[1]);
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(port, 0) << text();

  // Two megabytes a second: the copy of three takes about a second and a half.
  RunOptions opts;
  opts.env["KV_KEY"] = test::kTestKey;
  auto r = test::runProgram({KV_NET_CLIENT, "push", "127.0.0.1", std::to_string(port), dir / "src", "in", "2000000"},
                            opts);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Gives the listener time to print the closing line of the transfer before the signal ends it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(pid, SIGINT);
  // The order matters: the end of the process ends the reader, and master may be closed only after
  // the reader has stopped using it.
  int status = 0;
  ::waitpid(pid, &status, 0);
  reader.join();
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::string all = text();
  // Makes escape and carriage return visible in a failure message; printed raw, they would erase
  // parts of it.
  auto shown = [&] {
    std::string v;
    for (char c : all) v += c == '\x1b' ? std::string("\\e") : c == '\r' ? std::string("\\r") : std::string(1, c);
    return v;
  };
  // A redrawn line: cleared, then the figures of the running transfer.
  std::regex live(R"(\r\x1b\[2K  [^\r\n]*Dateien[^\r\n]*/s)");
  // Both words have to stand in one piece without a line break, directly after the erase sequence,
  // so a plain line of the log cannot match.
  EXPECT_TRUE(std::regex_search(all, live)) << shown();
  // The file has 3 * 1024 * 1024 = 3145728 bytes, which is shown as 3,00 MB, so a megabyte is
  // counted here as 1048576 bytes.
  EXPECT_NE(all.find("Fertig: 1 Dateien empfangen (3,00 MB)"), std::string::npos) << shown();
}

}  // namespace
}  // namespace kv
