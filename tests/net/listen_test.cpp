// The listening peer serving whole transfers over real sockets: a tree
// pushed in and pulled out through Remote with a local Sender or Receiver,
// confined to its folder, in send-only and receive-only modes; --once; the
// caller's label; a client killed in the middle of a transfer; the share
// of pairing slots one source may hold, the cap on all of them, and the
// deadlines of the handshake and the pairing (made short for the test).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "core/lang.hpp"
#include "net_helpers.hpp"
#include "support/support.hpp"
#include "sync/receiver.hpp"
#include "sync/sender.hpp"
#include "sys/sys.hpp"

namespace kv {
namespace {

using test::TempDir;
using test::TestListener;

std::string randomText(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void makeTree(const std::string& root) {
  test::makeDirs(root + "/www/img");
  test::makeDirs(root + "/empty");
  test::writeFile(root + "/www/index.html", "<h1>Hallo</h1>");
  test::writeFile(root + "/www/img/logo.bin", randomText(3 << 20, 1));
  test::writeFile(root + "/Grüße.txt", "umlaut");
  ::chmod((root + "/Grüße.txt").c_str(), 0640);
  ::symlink("www/index.html", (root + "/link").c_str());
}

// Push: the listener receives into dst, this process sends src.
Result<ReceiverStats> pushTree(Remote& remote, const std::string& src, const std::string& dst) {
  RecvReq request;
  request.dst = dst;
  request.peerOS = "posix";
  KV_TRY(remote.channel().sendMsg(kFrameReceiveRequest, request));
  (void)KV_TRY(recvAs<OKMsg>(remote.channel(), kFrameAccepted));
  SenderConfig config;
  config.src = src;
  config.peerOS = remote.peer().os;
  Sender sender(remote.channel(), config);
  return sender.run();
}

// Pull: the listener sends src, this process receives into dst.
Result<ReceiverStats> pullTree(Remote& remote, const std::string& src, const std::string& dst) {
  KV_TRY(remote.channel().sendMsg(kFrameSendRequest, SendReq{src, {}, "posix"}));
  (void)KV_TRY(recvAs<OKMsg>(remote.channel(), kFrameAccepted));
  ReceiverConfig config;
  config.root = dst;
  config.umask = processUmask();
  Receiver receiver(remote.channel(), config);
  KV_TRY(receiver.run());
  return receiver.stats();
}

TEST(Listen, CopiesATreeInAndOutWithinItsFolder) {
  TempDir dir;
  std::string jail = dir / "shared", src = dir / "src", back = dir / "back";
  test::makeDirs(jail);
  makeTree(src);
  ListenCfg cfg;
  cfg.root = jail;
  TestListener listener(cfg);
  auto remote = test::connectRemote(listener.port());
  ASSERT_TRUE(remote) << remote.error().text();
  EXPECT_EQ(remote->peer().jail, jail);

  auto pushed = pushTree(*remote, src, "incoming");
  ASSERT_TRUE(pushed) << pushed.error().text();
  EXPECT_EQ(pushed->okFiles, 3);
  EXPECT_EQ(test::treeSnapshot(jail + "/incoming"), test::treeSnapshot(src));
  EXPECT_TRUE(listener.output().waitFor("Empfange nach " + jail + "/incoming"));
  EXPECT_TRUE(listener.output().waitFor("Fertig: 3 Dateien empfangen (3,00 MB), 0 bereits aktuell, 0 gelöscht, 0 fehlgeschlagen"))
      << listener.output().all();

  auto pulled = pullTree(*remote, jail + "/incoming", back);
  ASSERT_TRUE(pulled) << pulled.error().text();
  EXPECT_EQ(test::treeSnapshot(back), test::treeSnapshot(src));
  EXPECT_TRUE(listener.output().waitFor("Sende " + jail + "/incoming"));
  EXPECT_TRUE(listener.output().waitFor("Fertig: 3 Dateien gesendet (3,00 MB), 0 waren am Ziel aktuell"));

  // A second push finds everything there.
  auto again = pushTree(*remote, src, "incoming");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->skippedFiles, 3);
  EXPECT_TRUE(listener.output().waitFor("Fertig: 0 Dateien empfangen (0 B), 3 bereits aktuell"));
  remote->close();
  EXPECT_TRUE(listener.output().waitFor("Sitzung mit 127.0.0.1 beendet"));
}

TEST(Listen, TheFolderHoldsAgainstPathsOutsideIt) {
  TempDir dir;
  std::string jail = dir / "shared", outside = dir / "outside", src = dir / "src";
  test::makeDirs(jail + "/inside");
  test::makeDirs(outside);
  test::writeFile(outside + "/secret.txt", "not for the peer");
  test::writeFile(jail + "/inside/ok.txt", "fine");
  ::symlink(outside.c_str(), (jail + "/escape").c_str());
  makeTree(src);
  ListenCfg cfg;
  cfg.root = jail;
  TestListener listener(cfg);
  auto remote = test::connectRemote(listener.port());
  ASSERT_TRUE(remote) << remote.error().text();

  for (std::string target : {outside, std::string("../outside"), std::string("escape"), std::string("escape/new"),
                             std::string("/")}) {
    auto pushed = pushTree(*remote, src, target);
    ASSERT_FALSE(pushed) << target;
    EXPECT_EQ(pushed.error().kind(), ErrorKind::Remote) << target;
  }
  for (std::string source : {outside, outside + "/secret.txt", std::string("escape"), std::string("escape/secret.txt"),
                             std::string("/etc")}) {
    auto pulled = pullTree(*remote, source, dir / "got");
    ASSERT_FALSE(pulled) << source;
    EXPECT_EQ(pulled.error().kind(), ErrorKind::Remote) << source;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "got/secret.txt"));
  EXPECT_EQ(test::readFile(outside + "/secret.txt"), "not for the peer");
  EXPECT_EQ(std::filesystem::directory_iterator(outside) == std::filesystem::directory_iterator(), false);
  auto stat = remote->stat("../outside");
  ASSERT_TRUE(stat);
  EXPECT_FALSE(stat->err.empty());

  // The session goes on after every refusal.
  auto pulled = pullTree(*remote, "inside", dir / "got");
  ASSERT_TRUE(pulled) << pulled.error().text();
  EXPECT_EQ(test::readFile(dir / "got/ok.txt"), "fine");
}

TEST(Listen, SendOnlyAndReceiveOnlyModes) {
  TempDir dir;
  std::string src = dir / "src", jail = dir / "shared";
  makeTree(src);
  test::makeDirs(jail);
  // First a receive-only listener takes the tree, then a send-only one on
  // the same folder gives it back.
  for (bool sendOnly : {false, true}) {
    ListenCfg cfg;
    cfg.root = jail;
    cfg.allowSend = sendOnly;
    cfg.allowRecv = !sendOnly;
    TestListener listener(cfg);
    auto remote = test::connectRemote(listener.port());
    ASSERT_TRUE(remote) << remote.error().text();
    EXPECT_EQ(remote->peer().allowSend, sendOnly);
    EXPECT_EQ(remote->peer().allowRecv, !sendOnly);
    auto pushed = pushTree(*remote, src, "in");
    auto pulled = pullTree(*remote, "in", dir / "back");
    if (sendOnly) {
      ASSERT_FALSE(pushed);
      EXPECT_EQ(pushed.error().message(), "Dieser Server ist nicht als Ziel freigegeben.");
      ASSERT_TRUE(pulled) << pulled.error().text();
      EXPECT_EQ(test::treeSnapshot(dir / "back"), test::treeSnapshot(src));
    } else {
      ASSERT_TRUE(pushed) << pushed.error().text();
      ASSERT_FALSE(pulled);
      EXPECT_EQ(pulled.error().message(), "Dieser Server ist nicht als Quelle freigegeben.");
    }
  }
}

TEST(Listen, OnceEndsAfterTheFirstGoodbyeOnly) {
  ListenCfg cfg;
  cfg.once = true;
  TestListener listener(cfg);
  {
    // Cut without a goodbye: the listener goes on.
    auto ch = dialDirect("127.0.0.1", listener.port(), test::kTestKey);
    ASSERT_TRUE(ch);
    (*ch)->close();
  }
  EXPECT_TRUE(listener.output().waitFor("Sitzung mit 127.0.0.1 beendet"));
  EXPECT_FALSE(listener.waitServed(std::chrono::milliseconds(300)));
  auto remote = test::connectRemote(listener.port());
  ASSERT_TRUE(remote) << remote.error().text();
  remote->close();
  EXPECT_TRUE(listener.waitServed(std::chrono::seconds(10)));
}

TEST(Listen, CallersAreLabelledByTheirAddressWithoutMappedPrefix) {
  ListenCfg cfg;
  cfg.bind = "";  // every address, IPv6 and IPv4 on one socket
  cfg.port = 0;
  cfg.key = test::kTestKey;
  test::CapturedOutput output;
  auto server = startServer(output, cfg);
  ASSERT_TRUE(server) << server.error().text();
  std::thread serving([&] { (*server)->serve(); });
  auto v4 = test::connectRemote((*server)->port());
  ASSERT_TRUE(v4) << v4.error().text();
  EXPECT_TRUE(output.waitFor("Verbunden mit 127.0.0.1"));
  auto v6 = test::connectRemote((*server)->port(), test::kTestKey, "::1");
  if (v6) {
    EXPECT_TRUE(output.waitFor("Verbunden mit ::1"));
  }
  EXPECT_FALSE(output.contains("::ffff:"));
  v4->close();
  if (v6) v6->close();
  (*server)->abort();
  serving.join();
}

TEST(Listen, CallersAreGroupedByAddressOrIpv6Prefix) {
  struct Case {
    std::string_view address, source;
  } cases[] = {
      {"192.0.2.7:51234", "192.0.2.7"},
      {"[::ffff:192.0.2.7]:51234", "192.0.2.7"},
      {"[2001:db8:1:2:3:4:5:6]:9", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::ff]:9", "2001:db8:1:2::/64"},
      {"[fe80::1%eth0]:9", "fe80::/64"},
      {"::1", "::/64"},
      {"Server", "Server"},
  };
  for (const auto& c : cases) EXPECT_EQ(callerSource(c.address), c.source) << c.address;

  // The source that causes most is named, however many others pass by.
  SourceTally tally;
  EXPECT_EQ(tally.top(), "");
  for (int i = 0; i < 5000; ++i) tally.add(i % 3 == 0 ? "203.0.113.9" : fmt::format("198.51.{}.{}", i / 250, i % 250));
  EXPECT_EQ(tally.count(), 5000u);
  EXPECT_EQ(tally.top(), "203.0.113.9");
  tally.clear();
  EXPECT_EQ(tally.count(), 0u);
}

TEST(Listen, OneSourceHoldsNoMoreThanItsShareOfPairingSlots) {
  TestListener listener;
  // Callers from the owner's own address that open TCP and say nothing:
  // beyond the share, each newcomer cuts the oldest of them.
  constexpr int kCallers = static_cast<int>(kMaxPendingPerSource) + 4;
  std::vector<int> fds;
  for (int i = 0; i < kCallers; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(listener.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fds.push_back(fd);
  }
  auto cut = [&](int i) {
    pollfd p{fds[static_cast<std::size_t>(i)], POLLIN, 0};
    char c;
    return ::poll(&p, 1, 0) == 1 && ::recv(p.fd, &c, 1, MSG_DONTWAIT) == 0;
  };
  auto cutCount = [&] {
    int n = 0;
    for (int i = 0; i < kCallers; ++i) n += cut(i) ? 1 : 0;
    return n;
  };
  for (int i = 0; i < 200 && cutCount() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The four oldest went; the rest wait for the handshake's deadline.
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(cut(i), i < 4) << "caller " << i;

  // The owner, from the same address, still gets through.
  auto remote = test::connectRemote(listener.port());
  ASSERT_TRUE(remote) << remote.error().text();
  remote->close();
  EXPECT_TRUE(listener.output().waitFor("Verbunden mit 127.0.0.1"));
  EXPECT_FALSE(listener.output().contains("abgewiesen")) << "said before the period is over";
  for (int fd : fds) ::close(fd);
}

// A plain TCP caller from the loopback address `from` that says nothing.
int silentCaller(const std::string& from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << from;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << from;
  return fd;
}

// Whether the listener has closed the caller's connection.
bool closedByListener(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// Waits (boundedly) until `done` holds; the test then checks the state itself.
template <class Done>
void waitUntil(Done done) {
  for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

TEST(Listen, WhenEveryPairingSlotIsHeldTheOldestCallerGivesWay) {
  ListenCfg cfg;
  cfg.limits.pendingCallers = 3;
  TestListener listener(cfg);
  // Three sources fill the slots, one caller each; every newcomer then
  // takes the place of the oldest of all.
  std::vector<int> fds;
  // The listener takes callers up in the order they connected.
  for (int i = 1; i <= 3; ++i) fds.push_back(silentCaller(fmt::format("127.0.1.{}", i), listener.port()));
  fds.push_back(silentCaller("127.0.1.4", listener.port()));
  waitUntil([&] { return closedByListener(fds[0]); });
  EXPECT_TRUE(closedByListener(fds[0]));
  for (std::size_t i = 1; i < fds.size(); ++i) EXPECT_FALSE(closedByListener(fds[i])) << "caller " << i;

  // The owner gets through as well, at the cost of the next oldest.
  auto remote = test::connectRemote(listener.port());
  ASSERT_TRUE(remote) << remote.error().text();
  remote->close();
  EXPECT_TRUE(closedByListener(fds[1]));
  for (std::size_t i = 2; i < fds.size(); ++i) EXPECT_FALSE(closedByListener(fds[i])) << "caller " << i;
  for (int fd : fds) ::close(fd);
}

TEST(Listen, CallersThatStallTheHandshakeOrThePairingAreCut) {
  ListenCfg cfg;
  cfg.limits.tlsAccept = std::chrono::milliseconds(200);
  cfg.limits.pairing = std::chrono::milliseconds(200);
  TestListener listener(cfg);
  int silent = silentCaller("127.0.1.1", listener.port());
  auto mute = test::rawConnect(listener.port());  // TLS done, no pairing frame
  waitUntil([&] { return closedByListener(silent); });
  EXPECT_TRUE(closedByListener(silent));
  auto frame = mute.ch->recv();
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().kind(), ErrorKind::ConnLost);
  // An owner who pairs within the limits is served.
  auto remote = test::connectRemote(listener.port());
  ASSERT_TRUE(remote) << remote.error().text();
  remote->close();
  ::close(silent);
}

TEST(Listen, KeyAndFolderAreCheckedBeforeAnythingListens) {
  test::CapturedOutput output;
  ListenCfg cfg;
  cfg.key = "0123456789ABCDE";
  auto server = startServer(output, cfg);
  ASSERT_FALSE(server);
  EXPECT_TRUE(server.error().text().starts_with(
      "Der Kopplungsschlüssel ist zu leicht zu erraten: er hat nur 15 Buchstaben und Ziffern, nötig sind mindestens 20."))
      << server.error().text();
  cfg.key = test::kTestKey;
  cfg.root = "/no/such/folder/here";
  EXPECT_FALSE(startServer(output, cfg));

  // A port in use.
  auto taken = TcpListener::open("127.0.0.1", 0).value();
  cfg.root = "";
  cfg.bind = "127.0.0.1";
  cfg.port = taken->port();
  server = startServer(output, cfg);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().text(),
            fmt::format("Port {} kann nicht geöffnet werden (Adresse wird bereits verwendet). Läuft dort schon etwas? Mit "
                        "--port einen anderen wählen.",
                        cfg.port));
}

TEST(Listen, AClientKilledMidTransferLeavesTheListenerServingTheNext) {
  TempDir dir;
  std::string src = dir / "src", jail = dir / "shared";
  test::makeDirs(src);
  test::makeDirs(jail);
  test::writeFile(src + "/big.bin", randomText(16 << 20, 3));
  ListenCfg cfg;
  cfg.root = jail;
  TestListener listener(cfg);

  test::RunOptions opts;
  opts.env["KV_KEY"] = test::kTestKey;
  // Four MB a second: the copy takes seconds, long enough to be cut.
  auto client = test::Child::start({KV_NET_CLIENT, "push", "127.0.0.1", std::to_string(listener.port()), src, "dst",
                                    std::to_string(4'000'000)},
                                   opts);
  ASSERT_TRUE(listener.output().waitFor("Empfange nach"));
  auto active = [&] {
    auto p = listener.server().active();
    return p ? p->figures().bytes : 0;
  };
  for (int i = 0; i < 200 && active() < (1 << 20); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(active(), 1 << 20);
  ::kill(client->pid(), SIGKILL);
  EXPECT_EQ(client->wait(10), 128 + SIGKILL);
  EXPECT_TRUE(listener.output().waitFor("Abgebrochen:")) << listener.output().all();
  EXPECT_TRUE(listener.output().waitFor("Sitzung mit 127.0.0.1 beendet"));
  EXPECT_EQ(listener.server().active(), nullptr);

  // The next caller is served and finds the partial file to resume from.
  auto remote = test::connectRemote(listener.port());
  ASSERT_TRUE(remote) << remote.error().text();
  auto pushed = pushTree(*remote, src, "dst");
  ASSERT_TRUE(pushed) << pushed.error().text();
  EXPECT_GT(pushed->resumedBytes, 0);
  EXPECT_EQ(test::readFile(jail + "/dst/big.bin"), test::readFile(src + "/big.bin"));
}

// A caller that goes away in the middle of a long scan frees its session's
// thread at once, whether it cuts the connection or says goodbye first: the
// listener does not scan on for no one.
TEST(Listen, ACallerThatLeavesMidScanFreesItsThreadAtOnce) {
  TempDir dir;
  std::string jail = dir / "shared";
  // Scanned a thousand times over, this tree would keep a thread busy for minutes.
  for (int folder = 0; folder < 30; ++folder) {
    std::string sub = fmt::format("{}/tree/d{}", jail, folder);
    test::makeDirs(sub);
    for (int file = 0; file < 1000; ++file) test::writeFile(fmt::format("{}/f{}", sub, file), "");
  }
  for (bool goodbye : {false, true}) {
    SCOPED_TRACE(goodbye ? "goodbye, then gone" : "connection cut");
    test::RunningListener l({"listen", "--bind", "127.0.0.1", "--port", "0", "--root", jail},
                            {{"KV_KEY", test::kTestKey}});
    ASSERT_TRUE(l.waitFor("Beenden mit Strg+C.")) << l.out();
    const std::string ended = "Sitzung mit 127.0.0.1 beendet";
    auto sessionsEnded = [&](int count) {
      for (int i = 0; i < 1500; ++i) {
        std::string out = l.out();
        int seen = 0;
        for (auto at = out.find(ended); at != std::string::npos; at = out.find(ended, at + 1)) ++seen;
        if (seen >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return false;
    };
    auto threadsBecome = [&](long count) {
      long threads = l.status("Threads");
      for (int i = 0; i < 1500 && threads != count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        threads = l.status("Threads");
      }
      return threads;
    };
    // The threads of a listener that has served a caller: the handler of
    // that caller may still be on its way out when its last line appears,
    // and an idle listener starts none, so the fewest seen over a while.
    test::connectRemote(l.port())->close();
    ASSERT_TRUE(sessionsEnded(1)) << l.out();
    long idle = l.status("Threads");
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      idle = std::min(idle, l.status("Threads"));
    }
    auto remote = test::connectRemote(l.port());
    ASSERT_TRUE(remote) << remote.error().text();
    ScanReq scan;
    scan.paths.assign(kMaxScanPaths, "tree");
    ASSERT_TRUE(remote->channel().sendMsg(kFrameScan, scan));
    // With its first progress frame the scan is surely under way.
    auto progress = recvAs<ScanProg>(remote->channel(), kFrameScanProgress);
    ASSERT_TRUE(progress) << progress.error().text();
    EXPECT_GT(l.status("Threads"), idle);
    if (goodbye) remote->close();
    else remote->channel().close();
    EXPECT_TRUE(sessionsEnded(2)) << l.out();
    EXPECT_EQ(threadsBecome(idle), idle);
  }
}

// Each caller is served in the language of its own Hello; the listener's
// screen keeps the listener's language, whoever calls.
TEST(Listen, EachCallerInItsOwnLanguageTheScreenInTheListeners) {
  TempDir dir;
  std::string jail = dir / "shared", src = dir / "src";
  test::makeDirs(jail);
  makeTree(src);
  test::RunningListener l({"listen", "--bind", "127.0.0.1", "--port", "0", "--root", jail, "--mode", "receive"},
                          {{"KV_KEY", test::kTestKey}});
  ASSERT_TRUE(l.waitFor("Beenden mit Strg+C.")) << l.out();
  auto connectIn = [&](const char* lang) {
    ThreadLang callerLang(lang);
    return test::connectRemote(l.port());
  };
  auto english = connectIn("en");
  auto german = connectIn("de");
  ASSERT_TRUE(english) << english.error().text();
  ASSERT_TRUE(german) << german.error().text();
  EXPECT_EQ(english->peer().lang, "en");
  EXPECT_EQ(german->peer().lang, "de");

  auto scanRefusal = [](Remote& remote) {
    ScanReq request;
    request.paths = {"."};
    auto res = remote.scan(nullptr, request);
    return res ? std::string("answered") : res.error().message();
  };
  auto statOutside = [](Remote& remote) { return remote.stat("/etc").value_or(StatRes{}).err; };
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(scanRefusal(*english), "This server is not enabled as a source.");
    EXPECT_EQ(scanRefusal(*german), "Dieser Server ist nicht als Quelle freigegeben.");
    EXPECT_EQ(statOutside(*english), "Access denied: /etc is outside the shared folder " + jail);
    EXPECT_EQ(statOutside(*german), "Zugriff verweigert: /etc liegt außerhalb des freigegebenen Ordners " + jail);
  }
  auto pushed = pushTree(*english, src, "in");
  ASSERT_TRUE(pushed) << pushed.error().text();
  ASSERT_TRUE(l.waitFor("Fertig: 3 Dateien empfangen")) << l.out();
  EXPECT_EQ(scanRefusal(*german), "Dieser Server ist nicht als Quelle freigegeben.");
  english->close();
  german->close();
  ASSERT_TRUE(l.waitFor("Sitzung mit 127.0.0.1 beendet")) << l.out();
  ::kill(l.pid(), SIGINT);
  EXPECT_EQ(l.wait(), 0);

  std::string out = l.out();
  EXPECT_NE(out.find("Verbunden mit 127.0.0.1"), std::string::npos) << out;
  EXPECT_NE(out.find("Empfange nach " + jail + "/in"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("  Gegenstelle beendet.\n")) << out;
  for (const char* english : {"Connected to", "Receiving into", "Done:", "Session with", "Stopped."})
    EXPECT_EQ(out.find(english), std::string::npos) << english << "\n" << out;
}

}  // namespace
}  // namespace kv
