// The command table as a user meets it: the real kovanta binary run with
// argument lists, comparing standard output, standard error and exit code.
#include "main/main.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "agent/agent.hpp"
#include "cli/ui.hpp"
#include "core/channel.hpp"
#include "core/version.hpp"
#include "support/support.hpp"
#include "support/terminal.hpp"
#include "sys/program.hpp"

namespace kv {
namespace {

using test::RunOptions;

// usageText() of a process started as "kovanta".
std::string usage() {
  // The start path outlives this call, so it is set back to empty before returning; otherwise
  // later tests in this process would still see /usr/bin/kovanta.
  setStartPath("/usr/bin/kovanta");
  std::string text = usageText();
  setStartPath("");
  return text;
}

// Checks both ends of the text and a few places between, so wording elsewhere can change without
// touching this test. The version comes from kVersion and needs no update here.
TEST(UsageText, IsTheFixedTextWithTheProgramName) {
  std::string text = usage();
  EXPECT_TRUE(text.starts_with(fmt::format("\nKovanta {} – Datenumzug zwischen Servern (Linux <-> Windows, jede Richtung)\n", kVersion)));
  EXPECT_TRUE(text.ends_with("\n  Netzlaufwerk), gelten Zeiten bis 2 Sekunden Abstand als gleich.\n\n"));
  EXPECT_NE(text.find("\n  kovanta push VERBINDUNG [OPTIONEN] QUELLE... ZIEL\n"), std::string::npos);
  EXPECT_NE(text.find("Auf dem anderen Server läuft \"kovanta listen\" (Windows oder Linux)."), std::string::npos);
  EXPECT_EQ(text.find("PROG"), std::string::npos);
  EXPECT_EQ(text.find('\t'), std::string::npos);
}

// One run of the binary. `out` is the complete expected standard output, not a part of it. There
// is no field for standard error because every row must leave it empty, and `env` has a default so
// that most rows can omit it.
struct Case {
  std::vector<std::string> args;
  int exitCode;
  std::string out;
  std::map<std::string, std::string> env = {};
};

// The help text is built in this process and compared byte for byte with what the child prints, so
// the child has to run under the name kovanta. Help and version end with 0, everything refused
// with 2. An unknown command gets the whole help after its error, while wrong options get only the
// one-line hint.
TEST(Dispatch, CommandTable) {
  const std::string help = usage();
  const std::string version = fmt::format("Kovanta {}\n", kVersion);
  auto notYet = [](std::string_view what) {
    return fmt::format("  [FEHLER] {} ist in dieser Version noch nicht verfügbar.\n", what);
  };
  // Commands match by exact case, and words after a version command are ignored. In an echoed
  // command the escape byte appears as \x1b and the quote gets a backslash, but the ö stays
  // readable. KV_LANG=EN leaves the message German, since only lower-case values count.
  std::vector<Case> cases = {
      {{"version"}, 0, version},
      {{"--version"}, 0, version},
      {{"-V", "egal"}, 0, version},
      {{"agent-check"}, 0, "ok\n"},
      {{"Push"}, 2, "  [FEHLER] Unbekannter Befehl \"Push\".\n" + help},
      {{"VERSION"}, 2, "  [FEHLER] Unbekannter Befehl \"VERSION\".\n" + help},
      {{""}, 2, "  [FEHLER] Unbekannter Befehl \"\".\n" + help},
      {{"--foo"}, 2, "  [FEHLER] Unbekannter Befehl \"--foo\".\n" + help},
      {{"\x1b[2Jlösch\"mich"}, 2, "  [FEHLER] Unbekannter Befehl \"\\x1b[2Jlösch\\\"mich\".\n" + help},
      {{"Push"}, 2, "  [FEHLER] Unbekannter Befehl \"Push\".\n" + help, {{"KV_LANG", "EN"}}},
      {{"fenster"}, 2, notYet("Der Befehl \"fenster\"")},
  };
  for (const char* word : {"help", "hilfe", "--help", "-h", "/?"}) cases.push_back({{word}, 0, help});
  for (const char* word : {"selftest", "hub"}) {
    cases.push_back({{word}, 2, notYet(fmt::format("Der Befehl \"{}\"", word))});
  }
  // The listener's options; its work is tested with the connections.
  const std::string hint = "  Hilfe: kovanta help\n";
  // Options are typed here with two dashes but reported with one: --port without a value gives
  // "-port". The messages for --mode and --compress values keep both dashes.
  cases.push_back({{"listen", "--port"}, 2, "  [FEHLER] Option braucht einen Wert: -port\n" + hint});
  cases.push_back({{"listen", "--bogus"}, 2, "  [FEHLER] unbekannte Option -bogus\n" + hint});
  cases.push_back({{"listen", "--port=x"}, 2, "  [FEHLER] invalid value \"x\" for flag -port: parse error\n" + hint});
  cases.push_back({{"listen", "--mode", "foo"}, 2,
                   "  [FEHLER] unbekannter Wert für --mode: foo (erlaubt: both, receive, send)\n" + hint});
  // A stray word after listen gets the hint alone, with no error line.
  cases.push_back({{"listen", "extra"}, 2, hint});
  // Usage errors of push, pull and scan, found before anything is connected.
  const std::string noConnection =
      "  [FEHLER] Die Verbindung fehlt: --ssh benutzer@server oder --peer kv://server:port/SCHLÜSSEL.\n" + hint;
  cases.push_back({{"push"}, 2, noConnection});
  cases.push_back({{"pull", "--dry-run", "SRC", "--exclude", "a,b", "DST"}, 2, noConnection});
  cases.push_back({{"push", "--ssh", "a@b", "--peer", "c"}, 2,
                   "  [FEHLER] Bitte entweder --ssh oder --peer angeben, nicht beides.\n" + hint});
  // KV_KEY is set empty so that a key in the environment the tests run in cannot decide this row.
  cases.push_back({{"push", "--peer", "h:1", "SRC", "DST"}, 2,
                   "  [FEHLER] Der Kopplungsschlüssel fehlt (--key oder kv://server:port/SCHLÜSSEL).\n" + hint,
                   {{"KV_KEY", ""}}});
  // Here the key is part of the address, so the run gets past the key check and fails on the
  // single path.
  cases.push_back({{"push", "--peer", "kv://h:1/K", "SRC"}, 2, "  [FEHLER] Bitte Quelle und Ziel angeben.\n" + hint});
  cases.push_back({{"push", "--compress", "maybe", "--peer", "kv://h:1/K", "a", "b"}, 2,
                   "  [FEHLER] unbekannter Wert für --compress: maybe (erlaubt: auto, on, off)\n" + hint});
  // No connection is given either, yet the bad number is what gets reported: options are parsed
  // before the connection is checked.
  cases.push_back({{"pull", "--retries=x", "a", "b"}, 2,
                   "  [FEHLER] invalid value \"x\" for flag -retries: parse error\n" + hint});
  // ssh would read a target with a leading dash as an option, and ProxyCommand names a command to
  // run, so the target must be refused before ssh sees it.
  cases.push_back({{"push", "--ssh", "-oProxyCommand=x", "a", "b"}, 2,
                   "  [FEHLER] ungültiges SSH-Ziel: \"-oProxyCommand=x\" (erwartet: benutzer@server)\n" + hint});
  // After a command, -h yields the hint and 2, unlike -h on its own, which prints the full help
  // and ends with 0.
  cases.push_back({{"push", "-h"}, 2, hint});
  cases.push_back({{"scan"}, 2, "  [FEHLER] Bitte mindestens einen Pfad angeben.\n" + hint});
  cases.push_back({{"scan", "--bogus", "x"}, 2, "  [FEHLER] unbekannte Option -bogus\n" + hint});

  // The checks do not stop the loop, so one run shows every failing row; the label tells which
  // arguments it had.
  for (const Case& c : cases) {
    RunOptions opts;
    opts.env = c.env;
    test::RunResult r = test::runKovanta(c.args, opts);
    std::string label = fmt::format("[{}]", fmt::join(c.args, " "));
    EXPECT_EQ(r.exitCode, c.exitCode) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, "") << label;
  }
}

// Starts the binary through links of other names. The help must show the link's file name,
// extension included, and neither its folder nor the name of the file it points to.
TEST(Dispatch, ProgramNameFollowsTheFileName) {
  test::TempDir dir;
  for (const char* name : {"kovanta.exe", "umzug"}) {
    std::string link = dir / name;
    ASSERT_EQ(::symlink(test::kovantaBinary(), link.c_str()), 0);
    test::RunResult r = test::runProgram({link, "help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find(fmt::format("\n  {} push VERBINDUNG", name)), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(dir.path()), std::string::npos) << "the folder is never part of the name";
    EXPECT_EQ(r.out.find("kovanta push"), std::string::npos);
  }
}

// Runs the binary with its output on a fresh terminal; returns what the
// terminal showed. env lists the variables to set; TERM, NO_COLOR and
// COLUMNS are removed first.
std::string runOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  auto [pid, master] = test::startOnTerminal(args, {"TERM", "NO_COLOR", "COLUMNS"}, env, 24, 80);
  EXPECT_GT(pid, 0);
  std::string out;
  char buf[4096];
  for (;;) {
    // The limit is 20 seconds without output, counted afresh for each read, not for the whole run.
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;  // a test never hangs
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  // Collects the child so that no zombie stays behind; the status is not examined, as callers
  // judge only the output.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Colour needs a TERM that is neither missing, empty nor "dumb", and a NO_COLOR that is missing or
// empty. Only the tag is coloured, and the lines end in \r\n because the terminal turns each \n
// into that.
TEST(Dispatch, ColourOnATerminalFollowsTermAndNoColor) {
  const std::string coloured = "  \x1b[31m[FEHLER]\x1b[0m Unbekannter Befehl \"Push\".\r\n";
  const std::string plain = "  [FEHLER] Unbekannter Befehl \"Push\".\r\n";
  struct TermCase {
    std::vector<std::string> env;
    std::string want;
  };
  for (const TermCase& c : std::initializer_list<TermCase>{{{"TERM=xterm"}, coloured},
                                                            {{"TERM=xterm", "NO_COLOR="}, coloured},
                                                            {{"TERM=xterm", "NO_COLOR=1"}, plain},
                                                            {{"TERM=dumb"}, plain},
                                                            {{"TERM="}, plain},
                                                            {{}, plain}}) {
    std::string out = runOnTerminal({"Push"}, c.env);
    EXPECT_TRUE(out.starts_with(c.want)) << fmt::format("{}", fmt::join(c.env, " ")) << ": " << visibleText(out);
    EXPECT_EQ(out.find("\x1b", c.want.size()), std::string::npos) << "the usage text has no escapes";
  }
}

// The language an agent started by this binary reports in its Hello tells
// what realMain made of KV_LANG.
TEST(Dispatch, OnlyExactLowerCaseLanguageValuesAreTaken) {
  // Without a value the variable is removed, which differs from setting it to an empty text.
  struct LangCase {
    std::optional<std::string> value;
    std::string want;
  };
  // An empty `want` means that the value was not taken: " en" is not trimmed, and "english" is not
  // shortened to "en".
  for (const LangCase& c : std::initializer_list<LangCase>{
           {"en", "en"}, {"de", "de"}, {"EN", ""}, {"english", ""}, {" en", ""}, {std::nullopt, ""}}) {
    RunOptions opts;
    if (c.value) {
      opts.env["KV_LANG"] = *c.value;
    } else {
      // Leaving it out of `env` would not be enough, as the tests themselves may run with KV_LANG
      // set.
      opts.unsetEnv = {"KV_LANG"};
    }
    auto child = test::Child::start({test::kovantaBinary(), "agent-stdio"}, opts);
    Channel ch(child->stream(), "agent", nullptr);
    // The greeting is plain bytes ahead of the first frame. It must be taken off the stream before
    // the channel reads, or the channel would take it for a frame header.
    std::string greeting(kAgentGreeting.size(), '\0');
    ASSERT_TRUE(readFull(*child->stream(), std::span<char>(greeting.data(), greeting.size())));
    ASSERT_EQ(greeting, kAgentGreeting);
    Hello mine;
    mine.proto = kProtoVersion;
    mine.version = kVersion;
    ASSERT_TRUE(ch.sendMsg(kFrameHello, mine));
    auto theirs = recvAs<Hello>(ch, kFrameHello);
    ASSERT_TRUE(theirs.has_value()) << theirs.error().text();
    EXPECT_EQ(theirs->lang, c.want) << c.value.value_or("(unset)");
    // The quit frame has to leave the channel before wait(), or the test could wait for an agent
    // that was never told to end.
    ASSERT_TRUE(ch.sendMsg(kFrameQuit, EmptyMsg{}));
    ASSERT_TRUE(ch.flush());
    EXPECT_EQ(child->wait(), 0);
  }
}

}  // namespace
}  // namespace kv
