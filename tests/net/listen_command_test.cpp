// The commands listen and agent as an operator meets them: the real binary,
// its banner, its refusals, --once, Ctrl+C, and a key that does not stay
// visible in the process list.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "net_helpers.hpp"
#include "support/support.hpp"

namespace kv {
namespace {

using test::RunOptions;

const std::string kHint = "  Hilfe: kovanta help\n";

using test::RunningListener;

TEST(ListenCommand, RefusalsBeforeListening) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::map<std::string, std::string> env = {};
  };
  const std::string tokenHelp =
      "  [FEHLER] Bitte den Befehl genau so eingeben, wie ihn die Kovanta-App anzeigt (agent TOKEN).\n" + kHint;
  const std::vector<Case> cases = {
      {{"listen", "--key", "abc"},
       "  [FEHLER] Der Kopplungsschlüssel muss mindestens 16 Zeichen (Buchstaben/Ziffern) haben.\n"},
      {{"listen", "--port", "0"},
       "  [FEHLER] Der Kopplungsschlüssel muss mindestens 16 Zeichen (Buchstaben/Ziffern) haben.\n",
       {{"KV_KEY", "0123456789ABCDE"}}},
      {{"listen", "--key", "0123456789ABCDEF", "--root", "/no/such/folder"}, ""},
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

TEST(ListenCommand, BannerWithANewKeyAndTheConnectionCode) {
  RunningListener l({"listen", "--port", "0"});
  ASSERT_TRUE(l.waitFor("Beenden mit Strg+C.")) << l.out();
  std::string out = l.out();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\n  Schlüssel:   ([0-9A-Z]{5}-[0-9A-Z]{5}-[0-9A-Z]{5}-[0-9A-Z]{5})\n)")))
      << out;
  std::string key = m[1];
  int port = l.port();
  ASSERT_GT(port, 0);
  EXPECT_NE(out.find(fmt::format("\n  Port:        {} (TCP)\n", port)), std::string::npos) << out;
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
  ASSERT_TRUE(l.waitFor("Verbunden mit 127.0.0.1"));
  ::kill(l.pid(), SIGINT);
  EXPECT_EQ(l.wait(), 0);
  EXPECT_TRUE(l.out().ends_with("  Gegenstelle beendet.\n")) << l.out();
}

TEST(ListenCommand, BindModeAndFolderShowInTheBanner) {
  test::TempDir dir;
  RunningListener l({"listen", "--bind", "::1", "--port", "0", "--mode", "ZIEL", "--root", dir.path()},
                    {{"KV_KEY", test::kTestKey}});
  ASSERT_TRUE(l.waitFor("Beenden mit Strg+C.")) << l.out();
  std::string out = l.out();
  int port = l.port();
  EXPECT_NE(out.find("\n  Adresse:     ::1\n"), std::string::npos) << out;
  EXPECT_NE(out.find(fmt::format("\n      kv://[::1]:{}/70Q2M-XH41T-9BNWC-3FJPD\n", port)), std::string::npos) << out;
  EXPECT_NE(out.find("\n  Erlaubt:     nur empfangen (Ziel)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n  Freigegeben: nur " + dir.path() + "\n"), std::string::npos) << out;
  ::kill(l.pid(), SIGTERM);
  EXPECT_EQ(l.wait(), 0);
}

TEST(ListenCommand, OnceStopsAfterTheFirstGoodbye) {
  RunningListener l({"listen", "--bind", "127.0.0.1", "--port", "0", "--key", test::kTestKey, "--once"});
  ASSERT_TRUE(l.waitFor("Beenden mit Strg+C."));
  int port = l.port();
  {
    // A session cut without a goodbye does not end it.
    auto ch = dialDirect("127.0.0.1", port, test::kTestKey);
    ASSERT_TRUE(ch);
    (*ch)->close();
  }
  ASSERT_TRUE(l.waitFor("Sitzung mit 127.0.0.1 beendet"));
  auto remote = test::connectRemote(port);
  ASSERT_TRUE(remote) << remote.error().text();
  remote->close();
  EXPECT_EQ(l.wait(), 0);
  std::string out = l.out();
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n  \d\d:\d\d:\d\d  Verbunden mit 127\.0\.0\.1\n)"))) << out;
  EXPECT_TRUE(out.ends_with("  Gegenstelle beendet.\n")) << out;
}

TEST(ListenCommand, TheKeyLeavesTheProcessList) {
  const std::string key = test::kTestKey;
  for (auto args : std::vector<std::vector<std::string>>{
           {"listen", "--port", "0", "--key", key},
           {"listen", "--port", "0", "--key=" + key},
           {"agent", key, "--port", "0"},
           {"agent", "--port", "0", "--token", key}}) {
    RunningListener l(args);
    ASSERT_TRUE(l.waitFor("mit Strg+C.")) << l.out();
    std::string cmdline = l.cmdline();
    EXPECT_EQ(cmdline.find(key), std::string::npos) << cmdline;
    EXPECT_NE(cmdline.find(std::string(key.size(), 'x')), std::string::npos) << cmdline;
    // The listener still knows it.
    auto remote = test::connectRemote(l.port(), key);
    EXPECT_TRUE(remote) << remote.error().text();
  }
}

TEST(ListenCommand, AgentBannerAndItsEndWithTheApp) {
  RunningListener l({"agent", test::kTestKey, "--port", "0", "--lang", "en"});
  ASSERT_TRUE(l.waitFor("Cancel with Ctrl+C.")) << l.out();
  std::string out = l.out();
  int port = l.port();
  EXPECT_TRUE(out.starts_with("\nKovanta – this server is ready\n")) << out;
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
  EXPECT_EQ(l.wait(), 0);
  EXPECT_TRUE(l.out().ends_with("  Stopped.\n")) << l.out();
}

}  // namespace
}  // namespace kv
