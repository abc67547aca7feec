// Connecting a side: the checks of a request, the agent inside the app, the
// loader with the real python3 (and a sudo that only runs its arguments),
// and SSH through the tests' private server.
#include "app/connect.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/agent.hpp"
#include "app/beam.hpp"
#include "core/lang.hpp"
#include "net/agent_blob.hpp"
#include "net/key.hpp"
#include "net/socket.hpp"
#include "support/agent_remote.hpp"
#include "sys/deadline.hpp"
#include "support/setup_standins.hpp"
#include "support/ssh_fixture.hpp"
#include "support/support.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(Sides, PlanningARequest) {
  struct Case {
    SideRequest request;
    std::string error;  // empty: planned as below
    ConnMode mode = ConnMode::Direct;
    std::string method, host, sshTarget, sshKey;
    int port = 0, sshPort = 0;
  } const cases[] = {
      {{"bsd", "", "h", "", ""}, "unbekannter Server-Typ", ConnMode::Direct, "", "", "", "", 0, 0},
      {{"linux", "ssh", "", "203.0.113.10", ""},
       "Bitte Benutzer und Server angeben, z. B. root@203.0.113.10",
       ConnMode::Direct, "", "", "", "", 0, 0},
      {{"linux", "ssh", "", "root@203.0.113.10:2222", " \"/home/a b/id\" "}, "", ConnMode::Ssh, "ssh", "",
       "root@203.0.113.10", "/home/a b/id", 0, 2222},
      {{"windows", "ssh", "server:2222", "root@x", ""}, "", ConnMode::Direct, "token", "server", "", "", 2222, 0},
      {{"linux", "token", "203.0.113.10", "", ""}, "", ConnMode::Direct, "token", "203.0.113.10", "", "", 47600, 0},
      {{"linux", "", "", "", ""},
       "Bitte die Adresse des Servers eintragen (IP oder Name).",
       ConnMode::Direct, "", "", "", "", 0, 0},
      {{"local", "was auch immer", "", "", ""}, "", ConnMode::Direct, "was auch immer", "", "", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.kind + " " + c.request.method + " " + c.request.host + c.request.ssh);
    auto plan = planSide(c.request, "ABCDE-FGHJK-MNPQR-STVWX");
    if (!c.error.empty()) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(plan->kind, c.request.kind);
    EXPECT_EQ(plan->method, c.method);
    EXPECT_EQ(plan->spec.mode, c.mode);
    EXPECT_TRUE(plan->spec.gui);
    EXPECT_EQ(plan->port, c.port);
    if (c.mode == ConnMode::Ssh) {
      EXPECT_EQ(plan->spec.sshTarget, c.sshTarget);
      EXPECT_EQ(plan->spec.sshPort, c.sshPort);
      EXPECT_EQ(plan->spec.sshKey, c.sshKey);
      EXPECT_EQ(plan->spec.key, "") << "SSH carries no pairing key";
      EXPECT_TRUE(plan->spec.sshOpts.empty());
      EXPECT_FALSE(plan->spec.sudo);
    } else if (c.request.kind != "local") {
      EXPECT_EQ(plan->spec.host, c.host);
      EXPECT_EQ(plan->spec.port, c.port);
      EXPECT_EQ(plan->spec.key, "ABCDE-FGHJK-MNPQR-STVWX");
    }
  }
  setLang("en");
  auto english = planSide({"linux", "ssh", "", "host", ""}, "K");
  ASSERT_FALSE(english);
  EXPECT_EQ(english.error().text(), "Enter user and server, e.g. root@203.0.113.10");
  setLang("");
}

TEST(Sides, KindFromThePeersSystem) {
  const std::pair<const char*, const char*> cases[] = {
      {"posix", "linux"}, {"windows", "windows"}, {"plan9", ""}, {"", ""}};
  for (const auto& [os, kind] : cases) EXPECT_EQ(kindFromOS(os), kind) << os;
}

TEST(Sides, TheLocalAgentIsThisMachine) {
  TempDir dir;
  test::writeFile(dir / "a.txt", "hallo");
  for (int round = 0; round < 2; ++round) {
    auto remote = localRemote();
    ASSERT_TRUE(remote) << remote.error().text();
    EXPECT_EQ(remote->peer().host, makeHello(nullptr).host);
    EXPECT_TRUE(remote->peer().allowSend && remote->peer().allowRecv);
    EXPECT_EQ(remote->peer().jail, "");
    auto listing = remote->list(dir.path());
    ASSERT_TRUE(listing) << listing.error().text();
    EXPECT_EQ(listing->files, 1);
    if (round == 0) remote->close();  // the other round leaves it to the destructor
  }
}

// ---- the loader ---------------------------------------------------------------

// The program pushed in the tests: the kovanta binary, compressed as the own
// program is (the test program's own file is no agent).
AgentSource kovantaImage() {
  static const std::string image = [] {
    auto gz = compressProgram(test::kovantaBinary());
    return gz ? *gz : std::string();
  }();
  return [](std::string_view) -> Result<std::string_view> { return std::string_view(image); };
}

// Process ids whose command line holds the key in any of its forms.
std::vector<std::string> cmdlinesWithKey(std::string_view key) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    std::string line = text.str();
    if (line.find(normalizeKey(key)) != std::string::npos || line.find(prettyKey(key)) != std::string::npos)
      found.push_back(entry.path().filename().string());
  }
  return found;
}

class Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
    test::makeDirs(dir_ / "bin");
    test::makeDirs(dir_ / "tmp");
    test::writeProgram(dir_ / "bin/sudo", "exec \"$@\"\n");
  }
  void TearDown() override { setLang(""); }

  // Runs the loader command the way a pasted line runs: read by a shell
  // from its input, so that no command line holds it. Waits for its line.
  std::unique_ptr<test::Child> startLoader(const std::string& key, int port) {
    test::RunOptions opts;
    opts.cwd = dir_.path();
    opts.env = {{"PATH", dir_ / "bin:" + std::string(std::getenv("PATH"))},
                {"TMPDIR", dir_ / "tmp"},
                {"HOME", dir_.path()}};
    opts.unsetEnv = {"KV_LANG", "KV_KEY"};
    auto child = test::Child::start({"/bin/sh"}, opts);
    EXPECT_TRUE(child->stream()->writeAll(loaderCommand(key, port)));
    child->closeInput();
    EXPECT_EQ(test::readLineFrom(*child->stream()),
              "Kovanta: warte auf die App (Port " + std::to_string(port) + ") ...");
    return child;
  }

  // The side connects through the waiting loader, which pushes the agent
  // and then ends cleanly.
  static void expectConnectsThrough(test::Child& loader, const std::string& key, int port) {
    AttemptOptions options;
    options.agents = kovantaImage();
    options.retries = 100;  // a sanitizer build starts slower than a real server's agent
    auto remote = attemptSide(direct(key, port), options);
    ASSERT_TRUE(remote) << remote.error().text();
    remote->close();
    EXPECT_EQ(loader.wait(), 0) << loader.stderrText();
  }

  static SidePlan direct(const std::string& key, int port) {
    auto plan = planSide({"linux", "token", "127.0.0.1:" + std::to_string(port), "", ""}, key);
    EXPECT_TRUE(plan);
    return plan.value_or(SidePlan{});
  }

  TempDir dir_;
};

TEST_F(Loader, TheCommandHidesProgramAndKey) {
  const std::string key = genKey();
  std::string command = loaderCommand(key, 47611);
  EXPECT_TRUE(command.starts_with("sudo python3 - <<'KV_LOADER_END'\n")) << command;
  EXPECT_TRUE(command.ends_with("\nKV_LOADER_END\n"));
  EXPECT_EQ(command.find(prettyKey(key)) != std::string::npos, true) << "handed to the agent in KV_KEY";
  EXPECT_EQ(command.find("--lang"), std::string::npos);
  setLang("en");
  EXPECT_NE(loaderCommand(key, 47611).find("waiting for the app"), std::string::npos);
  EXPECT_NE(loaderCommand(key, 47611).find("'--lang', 'en'"), std::string::npos);
}

TEST_F(Loader, PushedAgentStartsAndTheSideConnects) {
  const std::string key = genKey();
  const int port = test::freePort();
  auto loader = startLoader(key, port);
  EXPECT_EQ(cmdlinesWithKey(key), std::vector<std::string>{}) << "while the loader waits";
  AttemptOptions options;
  options.agents = kovantaImage();
  // A sanitizer build of the pushed program can take longer to start than a
  // real server's agent; the retries the app makes are not what this tests.
  options.retries = 100;
  auto remote = attemptSide(direct(key, port), options);
  ASSERT_TRUE(remote) << remote.error().text();
  EXPECT_EQ(kindFromOS(remote->peer().os), "linux");
  EXPECT_EQ(cmdlinesWithKey(key), std::vector<std::string>{}) << "nor the agent it started";
  EXPECT_TRUE(remote->stat(dir_.path())->isDir);
  remote->close();
  EXPECT_EQ(loader->wait(), 0) << loader->stderrText();
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "the agent deleted its file";
}

TEST_F(Loader, AnotherKeyIsNotAcceptedAndTheLoaderKeepsWaiting) {
  const std::string key = genKey();
  const int port = test::freePort();
  auto loader = startLoader(key, port);
  setLang("en");
  BeamOutcome wrong = beamAgent("127.0.0.1", port, genKey(), kovantaImage());
  EXPECT_TRUE(wrong.beamed);
  ASSERT_FALSE(wrong.status);
  EXPECT_EQ(wrong.status.error().text(),
            "The server did not accept the agent. Is the token correct? Copy the command again and paste it once more.");
  setLang("");
  expectConnectsThrough(*loader, key, port);
}

// A caller that sends no header is dropped after 10 s, so that it cannot
// hold the loader's single place; the app is then served. The bound of 40 s
// only tells 10 s from the 60 s of every other wait.
TEST_F(Loader, ACallerWithoutHeaderIsDropped) {
  const std::string key = genKey();
  const int port = test::freePort();
  auto loader = startLoader(key, port);
  auto idle = tcpConnect("127.0.0.1", port, std::chrono::seconds(5));
  ASSERT_TRUE(idle);
  EXPECT_TRUE(test::readLineFrom(*idle->stream).starts_with("KV-LOADER "));
  {
    Deadline bound(idle->stream, std::chrono::seconds(40));
    char c;
    EXPECT_FALSE(readFull(*idle->stream, std::span<char>(&c, 1)));
    EXPECT_FALSE(bound.expired()) << "the loader closed the idle connection itself";
  }
  idle->stream->close();
  expectConnectsThrough(*loader, key, port);
}

TEST_F(Loader, AnUnknownArchitectureIsNamed) {
  auto listener = TcpListener::open("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  std::thread fake([&] {
    auto conn = (*listener)->accept();
    if (!conn) return;
    (void)conn->stream->writeAll("KV-LOADER armv7l\n");
    char c;
    while (readFull(*conn->stream, std::span<char>(&c, 1))) {
    }
  });
  BeamOutcome out = beamAgent("127.0.0.1", (*listener)->port(), genKey(), kovantaImage());
  fake.join();
  EXPECT_TRUE(out.beamed);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().text(),
            "Der Server hat die Prozessor-Architektur \"armv7l\" – dafür ist kein Agent enthalten (unterstützt: "
            "x86_64, aarch64).");
}

TEST_F(Loader, AnAgentThatListensGetsNoLoaderLine) {
  const std::string key = genKey();
  const int port = test::freePort();
  test::RunOptions opts;
  opts.cwd = dir_.path();
  opts.env = {{"HOME", dir_.path()}, {"KV_KEY", key}};
  opts.unsetEnv = {"KV_LANG"};
  auto agent = test::startListening({"agent", "--port", std::to_string(port)}, opts);
  BeamOutcome probe = beamAgent("127.0.0.1", port, key, kovantaImage());
  EXPECT_FALSE(probe.beamed);
  EXPECT_TRUE(probe.status);
  AttemptOptions options;
  options.agents = kovantaImage();
  options.retries = 0;
  auto remote = attemptSide(direct(key, port), options);
  ASSERT_TRUE(remote) << remote.error().text();
  remote->close();
  EXPECT_EQ(agent->wait(), 0) << "the agent ends after its session";
}

TEST(Beam, NothingListeningIsNoBeamAndNoError) {
  BeamOutcome out = beamAgent("127.0.0.1", test::freePort(), genKey());
  EXPECT_FALSE(out.beamed);
  EXPECT_TRUE(out.status);
}

// ---- SSH ------------------------------------------------------------------------

class SSHSide : public ::testing::Test {
 protected:
  void SetUp() override {
    test::takeTestSSHServer(server_);
  }
  SidePlan plan(const std::string& keyFile) {
    auto p = planSide({"linux", "ssh", "",
                       server_->user + "@127.0.0.1:" + std::to_string(server_->port), keyFile},
                      genKey());
    EXPECT_TRUE(p) << p.error().text();
    return p.value_or(SidePlan{});
  }
  const test::TestSSHServer* server_ = nullptr;
};

// The app passes ssh nothing but target, port and key file; the host key
// of the private server comes from an ssh on PATH that adds the tests'
// known_hosts and never asks.
TEST_F(SSHSide, ConnectsWithTheRightKeyAndShowsSshsWordsWithAWrongOne) {
  TempDir dir;
  test::makeDirs(dir / "bin");
  test::writeProgram(dir / "bin/ssh", "exec '" + test::SetupStandIns::realPath("ssh") +
                                          "' -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile='" +
                                          server_->dir + "/known_hosts' -o GlobalKnownHostsFile=/dev/null \"$@\"\n");
  test::ScopedEnv path("PATH", dir / "bin:" + std::string(std::getenv("PATH")));
  AttemptOptions options;
  options.agents = kovantaImage();

  auto wrong = attemptSide(plan(server_->dir + "/id_wrong"), options);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text().find("Permission denied"), std::string::npos) << wrong.error().text();

  auto right = attemptSide(plan(server_->dir + "/id_plain"), options);
  ASSERT_TRUE(right) << right.error().text();
  EXPECT_EQ(kindFromOS(right->peer().os), "linux");
  EXPECT_TRUE(right->stat(dir.path())->isDir);
}

}  // namespace
}  // namespace kv
