// The controller's handle on a peer, against a scripted peer over an
// in-memory pipe: the Hello exchange, a foreign protocol version, the scan
// request with its progress frames, and closing.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "net/transport.hpp"
#include "sync/records.hpp"
#include "support/agent_remote.hpp"
#include "sys/stream.hpp"

namespace kv {
namespace {

// A peer that answers the Hello with the given record, then runs script.
struct ScriptedPeer {
  // The thread starts last, once both channels exist, and uses peer through this, so the object
  // must not move while it runs. hello and script are copied into the thread, but what the script
  // captures by reference must outlive it. If the Hello exchange fails, the script does not run at
  // all.
  ScriptedPeer(Hello hello, std::function<void(Channel&)> script) {
    auto [ours, theirs] = memoryPipePair();
    controller = std::make_unique<Channel>(std::shared_ptr<ByteStream>(std::move(ours)), "peer");
    peer = std::make_unique<Channel>(std::shared_ptr<ByteStream>(std::move(theirs)), "controller");
    thread = std::thread([this, hello, script] {
      if (!recvAs<Hello>(*peer, kFrameHello) || !peer->sendMsg(kFrameHello, hello) || !peer->flush()) return;
      script(*peer);
    });
  }
  // Closing comes before joining so that a script still waiting in recv can end. A test may have
  // joined already, hence the joinable check.
  ~ScriptedPeer() {
    peer->close();
    if (thread.joinable()) thread.join();
  }
  // Tests move controller into handshakeRemote, which leaves it null here, while peer stays for
  // the thread and the destructor.
  std::unique_ptr<Channel> controller, peer;
  std::thread thread;
};

Hello helloWith(int proto, std::string host) {
  Hello h;
  h.proto = proto;
  h.host = std::move(host);
  h.system = "Debian GNU/Linux 12 (bookworm)";
  return h;
}

TEST(Remote, AnotherProtocolVersionEndsTheHandshake) {
  // Written on the peer's thread and read after the join below. Declared before peer, so it
  // outlives the thread that refers to it.
  bool ended = false;
  ScriptedPeer peer(helloWith(3, "alt"), [&](Channel& ch) { ended = !ch.recv(); });
  auto remote = handshakeRemote(std::move(peer.controller));
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().text(),
            "Die Kovanta-Versionen passen nicht zusammen – bitte auf beiden Servern dieselbe Version verwenden.");
  peer.thread.join();
  EXPECT_TRUE(ended) << "the channel was closed";
}

TEST(Remote, LabelRequestsAndGoodbye) {
  char last = 0;
  ScriptedPeer peer(helloWith(kProtoVersion, ""), [&](Channel& ch) {
    auto stat = recvAs<StatReq>(ch, kFrameStat);
    StatRes res;
    res.abs = "/srv/" + (stat ? stat->path : std::string());
    res.exists = true;
    (void)ch.sendMsg(kFrameStatReply, res);
    (void)ch.flush();
    // Waits for whatever the controller sends after the stat reply. The type stays 0 if the
    // channel ends without a message, so the final check tells a goodbye from a bare disconnect.
    auto next = ch.recv();
    if (next) last = next->type;
  });
  auto remote = handshakeRemote(std::move(peer.controller));
  ASSERT_TRUE(remote) << remote.error().text();
  // The peer's Hello carried an empty host, so the label falls back to a general word.
  EXPECT_EQ(remote->label(), "Gegenseite");
  EXPECT_EQ(remote->peer().system, "Debian GNU/Linux 12 (bookworm)");
  auto stat = remote->stat("www");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->abs, "/srv/www");
  remote->close();
  EXPECT_FALSE(remote->connected());
  remote->close();  // a second time, and on an absent Remote, nothing happens
  Remote().close();
  peer.thread.join();
  EXPECT_EQ(last, 'Q');
}

TEST(Remote, ScanCountsTheProgressFramesAndEndsOnTheReply) {
  struct Case {
    std::function<void(Channel&)> reply;
    std::string error;  // empty: success
  };
  // An error frame whose body cannot be parsed still ends the scan, with the text for an unknown
  // error. A reply of another type is a protocol error and is not skipped.
  const Case cases[] = {
      {[](Channel& ch) {
         (void)ch.sendMsg(kFrameScanProgress, ScanProg{10, 1000});
         (void)ch.send(kFrameScanProgress, "{not json");
         (void)ch.sendMsg(kFrameScanProgress, ScanProg{25, 4096});
         (void)ch.sendMsg(kFrameScanReply, ScanRes{{ScanSummary{}}});
       },
       ""},
      {[](Channel& ch) { (void)ch.sendMsg(kFrameError, ErrMsg{"kaputt"}); }, "Gegenseite: kaputt"},
      {[](Channel& ch) { (void)ch.send(kFrameError, "?"); }, "Gegenseite: unbekannter Fehler"},
      {[](Channel& ch) { (void)ch.sendMsg(kFrameStatReply, StatRes{}); }, "Protokollfehler: unerwartete Antwort bei der Analyse"},
  };
  for (const auto& c : cases) {
    // After its reply the script waits in recv, which keeps the channel open while the controller
    // is still reading.
    ScriptedPeer peer(helloWith(kProtoVersion, "alt"), [&](Channel& ch) {
      if (!recvAs<ScanReq>(ch, kFrameScan)) return;
      c.reply(ch);
      (void)ch.flush();
      (void)ch.recv();
    });
    auto remote = handshakeRemote(std::move(peer.controller));
    ASSERT_TRUE(remote);
    ProgressCounters progress;
    ScanReq request;
    request.paths = {"/srv"};
    auto res = remote->scan(&progress, request);
    if (c.error.empty()) {
      ASSERT_TRUE(res) << res.error().text();
      EXPECT_EQ(res->results.size(), 1u);
      // Progress frames carry running totals: the result is the last readable pair, 25 and 4096,
      // not the sums 35 and 5096. The unreadable frame in between does not end the scan.
      EXPECT_EQ(progress.figures().scanFiles, 25);
      EXPECT_EQ(progress.figures().scanBytes, 4096);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().text(), c.error);
    }
  }
}

TEST(Remote, ListAndDatabaseListFromARealAgent) {
  test::TempDir dir;
  // b is created before a, so the expected list a, b also checks that the reply is sorted.
  test::makeDirs(dir / "www/b");
  test::makeDirs(dir / "www/a");
  test::writeFile(dir / "www/index.html", "x");
  test::RunOptions opts;
  opts.cwd = dir.path();
  // HOME lies inside the test's folder, and the client path names a file that was never created,
  // so a database client installed on the machine plays no part.
  opts.env = {{"HOME", dir.path()}, {"KV_MYSQL", dir / "no-client"}};
  opts.unsetEnv = {"KV_LANG", "KV_MYSQLDUMP"};
  auto agent = test::startAgentRemote(opts);
  ASSERT_TRUE(agent.remote.connected());

  auto listing = agent.remote.list(dir / "www");
  ASSERT_TRUE(listing) << listing.error().text();
  EXPECT_EQ(listing->abs, dir / "www");
  EXPECT_EQ(listing->parent, dir.path());
  EXPECT_EQ(listing->dirs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(listing->files, 1);
  EXPECT_TRUE(listing->err.empty());

  auto missing = agent.remote.list(dir / "none");
  // A folder that cannot be listed is still an answered request: the call succeeds and the reason
  // is in err. A failed result would mean that the exchange itself broke.
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_FALSE(missing->err.empty());

  // No database client there: the reply says so and the session goes on.
  auto databases = agent.remote.dbList(DBCreds{"127.0.0.1", 1, "root", "x"});
  ASSERT_TRUE(databases) << databases.error().text();
  EXPECT_FALSE(databases->err.empty());
  EXPECT_FALSE(databases->databases.has_value());
  EXPECT_TRUE(agent.remote.list(dir.path()).has_value());
}

TEST(Remote, DatabaseInstallPassesTheLinesOnAndEndsOnTheResult) {
  struct Case {
    std::function<void(Channel&)> reply;
    std::vector<std::string> lines;
    std::string error;  // empty: success with user "kv"
  };
  const Case cases[] = {
      {[](Channel& ch) {
         (void)ch.sendMsg(kFrameInstallLog, LogItem{"i", "apt-get install mariadb-server"});
         (void)ch.send(kFrameInstallLog, "{broken");
         (void)ch.sendMsg(kFrameInstallLog, LogItem{"i", "fertig"});
         DBInstallRes res;
         res.user = "kv";
         (void)ch.sendMsg(kFrameInstallResult, res);
       },
       {"apt-get install mariadb-server", "fertig"},
       ""},
      {[](Channel& ch) {
         (void)ch.sendMsg(kFrameInstallLog, LogItem{"i", "eins"});
         (void)ch.sendMsg(kFrameError, ErrMsg{"kein root"});
       },
       {"eins"},
       "Gegenseite: kein root"},
      {[](Channel& ch) { (void)ch.send(kFrameError, ""); }, {}, "Gegenseite: unbekannter Fehler"},
      {[](Channel& ch) { (void)ch.sendMsg(kFrameListReply, ListRes{}); },
       {},
       "Protokollfehler: unerwartete Antwort bei der Installation"},
      {[](Channel& ch) { ch.close(); }, {}, "Verbindung wurde getrennt"},
  };
  for (const auto& c : cases) {
    // Set by the peer's thread from the request it received, so it may be read only after the
    // join.
    bool pma = false;
    ScriptedPeer peer(helloWith(kProtoVersion, "neu"), [&](Channel& ch) {
      auto req = recvAs<DBInstallReq>(ch, kFrameInstallRequest);
      if (!req) return;
      pma = req->pma;
      c.reply(ch);
      (void)ch.flush();
      (void)ch.recv();
    });
    auto remote = handshakeRemote(std::move(peer.controller));
    ASSERT_TRUE(remote);
    std::vector<std::string> lines;
    auto res = remote->dbInstall(true, [&](const std::string& line) { lines.push_back(line); });
    // Compared before the outcome, so lines that came ahead of an error count too: "eins" must
    // have been passed on although the install then fails. The broken log frame adds no line.
    EXPECT_EQ(lines, c.lines);
    if (c.error.empty()) {
      ASSERT_TRUE(res) << res.error().text();
      EXPECT_EQ(res->user, "kv");
    } else {
      ASSERT_FALSE(res);
      // Only the beginning is compared, so an error may carry further detail after the expected
      // words.
      EXPECT_TRUE(res.error().text().starts_with(c.error)) << res.error().text();
    }
    // The script may still be waiting in recv after its reply. Closing first lets it return;
    // joining first would wait for a message that nobody sends.
    remote->close();
    peer.thread.join();
    EXPECT_TRUE(pma);
  }
}

}  // namespace
}  // namespace kv
