// The relay between two agents: real `kovanta agent-stdio` children on both
// sides, and scripted peers where a test needs frames no agent would send
// on its own (a retry, a tiny compressed block, a stray frame).
#include "app/relay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "app/connect.hpp"
#include "core/lang.hpp"
#include "net/key.hpp"
#include "net/transport.hpp"
#include "support/agent_remote.hpp"
#include "support/scripted_peer.hpp"
#include "support/setup_standins.hpp"
#include "support/support.hpp"
#include "sys/stream.hpp"

namespace kv {
namespace {

using test::TempDir;

// The child works inside the given folder, so home has to outlive it. KV_LANG is taken out so that
// the caller's own setting can't change the agent's messages.
test::AgentRemote startAgent(const TempDir& home) {
  test::RunOptions opts;
  opts.cwd = home.path();
  opts.env = {{"HOME", home.path()}};
  opts.unsetEnv = {"KV_LANG"};
  return test::startAgentRemote(opts);
}

// A tree with a bit of everything: nested folders, empty files, a file of
// several blocks, text that compresses, a link.
struct MixedTree {
  // Both figures cover regular files only, not folders or the link. writeMixedTree arrives at 44
  // files: four named ones and 40 small ones.
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};
MixedTree writeMixedTree(const std::string& root) {
  MixedTree tree;
  // Each file goes through this helper, so the totals can't drift from what is on disk. The tests
  // compare them with the relay's progress.
  auto add = [&](const std::string& rel, const std::string& content) {
    test::writeFile(root + "/" + rel, content);
    ++tree.files;
    tree.bytes += static_cast<std::int64_t>(content.size());
  };
  test::makeDirs(root + "/a/b/c");
  // Nothing is ever put in this folder, so no file's path would bring it into being at the target.
  test::makeDirs(root + "/leer");
  add("index.html", "<html>Hallo</html>\n");
  add("a/empty", "");
  add("a/b/text.txt", std::string(300'000, 'k'));
  std::string noise(3 * 1024 * 1024 + 17, '\0');
  // A fixed formula instead of random data: the content varies, yet is the same in each run.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  add("a/b/c/noise.bin", noise);
  for (int i = 0; i < 40; ++i) add("a/many-" + std::to_string(i), std::to_string(i));
  // The target is relative to the link's own folder, so a/link means a/b/text.txt wherever the
  // tree is copied.
  std::filesystem::create_symlink("b/text.txt", root + "/a/link");
  return tree;
}

SendOpts totals(const MixedTree& tree) {
  SendOpts opts;
  opts.haveTotals = true;
  opts.totalFiles = tree.files;
  opts.totalBytes = tree.bytes;
  return opts;
}

// Two real agents on this machine, the old and the new server.
struct TwoAgents {
  // Declared first because members are built in order and destroyed in reverse: the folder is
  // there before the agents start and goes after them.
  TempDir home;
  test::AgentRemote src = startAgent(home);
  test::AgentRemote dst = startAgent(home);
};

// The agent inside the app as the old server and a `kovanta listen` peer,
// reached directly with its key, as the new one.
struct LocalAndListener {
  // The member initializers run before this body, so home and key are ready although they are
  // declared further down. Failures are recorded with EXPECT and leave a remote unconnected;
  // copyTwice checks for that before it uses the pair.
  LocalAndListener() {
    test::RunOptions opts;
    opts.cwd = home.path();
    opts.env = {{"HOME", home.path()}};
    opts.unsetEnv = {"KV_LANG", "KV_KEY"};
    const int port = test::freePort();
    // The listener and the ConnSpec below must get the same key and port, or the direct connection
    // can't come about.
    listener = test::startListening({"listen", "--key", key, "--port", std::to_string(port)}, opts);
    auto local = localRemote();
    EXPECT_TRUE(local) << local.error().text();
    if (local) src.remote = std::move(*local);
    ConnSpec spec;
    spec.host = "127.0.0.1";
    spec.port = port;
    spec.key = key;
    auto peer = openRemote(spec);
    EXPECT_TRUE(peer) << peer.error().text();
    if (peer) dst.remote = std::move(*peer);
  }
  // The order matters: on destruction the remotes go first, then the listener, then the key and
  // the folder the listener runs in.
  TempDir home;
  std::string key = genKey();
  std::unique_ptr<test::Child> listener;
  test::AgentRemote src, dst;
};

// Runs the same relay twice over one pair of sessions. The first run has to move everything, the
// second nothing, and both must leave equal trees and no log items. Pair needs src and dst members
// that hold a connected remote.
template <class Pair>
void copyTwice() {
  TempDir dir;
  MixedTree tree = writeMixedTree(dir / "src");
  Pair agents;
  ASSERT_TRUE(agents.src.remote.connected() && agents.dst.remote.connected());
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "second run");
    ProgressCounters progress;
    std::vector<std::string> notes;
    auto hook = [&](const std::string& side, const std::vector<LogItem>& logs) {
      for (const auto& item : logs) notes.push_back(side + " " + item.level + " " + item.text);
    };
    RelayResult out = relaySync(agents.src.remote, agents.dst.remote, dir / "src", dir / "dst", &progress, hook,
                                totals(tree), RecvOpts{});
    ASSERT_TRUE(out.status) << out.status.error().text();
    ProgressFigures f = progress.figures();
    EXPECT_EQ(f.files, tree.files);
    // Files that are up to date still count as done, so files and bytes reach the totals in both
    // runs. Only xfer tells them apart: all bytes first, then 0.
    EXPECT_EQ(f.bytes, tree.bytes);
    EXPECT_EQ(f.xfer, run == 0 ? tree.bytes : 0);
    EXPECT_EQ(out.ss.sentFiles, run == 0 ? tree.files : 0);
    EXPECT_EQ(out.rs.okFiles, run == 0 ? tree.files : 0);
    EXPECT_EQ(out.ss.upToDateFiles, run == 0 ? 0 : tree.files);
    EXPECT_EQ(test::treeSnapshot(dir / "dst"), test::treeSnapshot(dir / "src"));
    EXPECT_EQ(notes, std::vector<std::string>{});
  }
  // Both sessions take requests again.
  EXPECT_TRUE(agents.src.remote.stat(dir / "src")->exists);
  EXPECT_TRUE(agents.dst.remote.stat(dir / "dst")->isDir);
}

TEST(RelaySync, CopiesATreeCountsToTheTotalsAndSendsNothingTheSecondTime) {
  {
    SCOPED_TRACE("two agent-stdio children");
    copyTwice<TwoAgents>();
  }
  SCOPED_TRACE("the local agent and a listening peer");
  copyTwice<LocalAndListener>();
}

// The dry run is set on both sides. With no file data moving, the counts have to come from the
// Receiver's answers: files and bytes reach the totals while xfer stays 0.
TEST(RelaySync, ADryRunCountsEveryFileWhenTheReceiverAnswers) {
  TempDir dir;
  MixedTree tree = writeMixedTree(dir / "src");
  TwoAgents agents;
  ProgressCounters progress;
  SendOpts sendDry = totals(tree);
  sendDry.dryRun = true;
  RecvOpts dry;
  dry.dryRun = true;
  RelayResult out =
      relaySync(agents.src.remote, agents.dst.remote, dir / "src", dir / "dst", &progress, {}, sendDry, dry);
  ASSERT_TRUE(out.status) << out.status.error().text();
  ProgressFigures f = progress.figures();
  EXPECT_EQ(f.files, tree.files);
  EXPECT_EQ(f.bytes, tree.bytes);
  EXPECT_EQ(f.xfer, 0);
  EXPECT_EQ(out.rs.wouldFiles, tree.files);
  EXPECT_FALSE(std::filesystem::exists(dir / "dst/index.html"));
}

TEST(RelaySync, AMissingSourceIsRefusedAndTheWaitingReceiverIsTold) {
  TempDir dir;
  test::makeDirs(dir / "dst");
  struct Case {
    const char* lang;
    const char* prefix;
  } const cases[] = {{"de", "Quelle: "}, {"en", "Source: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    // This sets the language of the test process, where the relay adds the side's prefix. The
    // children are separate processes, and the words looked for in the Receiver's stderr are
    // German in both cases.
    setLang(c.lang);
    TwoAgents agents;
    RelayResult out = relaySync(agents.src.remote, agents.dst.remote, dir / "nirgends", dir / "dst", nullptr, {},
                                SendOpts{}, RecvOpts{});
    // Reset before the first ASSERT, since a failing one returns at once and would leave the
    // language set for later tests.
    setLang("");
    ASSERT_FALSE(out.status);
    const Error& err = out.status.error();
    ASSERT_TRUE(err.has(ErrorKind::Remote));
    // The prefix is added by the relay; the rest has to be the cause's message unchanged.
    EXPECT_EQ(err.text(), c.prefix + err.cause()->message());
    EXPECT_NE(err.cause()->message(), "");
    // The source's session goes on; the Receiver stopped waiting and its
    // session ended with the words it was told.
    EXPECT_TRUE(agents.src.remote.stat(dir.path()).has_value());
    // The child must have ended before its stderr is read, or the last words might not be there
    // yet.
    agents.dst.child->wait();
    EXPECT_NE(agents.dst.child->stderrText().find("Die Quelle hat die Übertragung abgelehnt."), std::string::npos)
        << agents.dst.child->stderrText();
  }
}

TEST(RelaySync, ClosingBothChannelsEndsTheRelayAndTheNextOneResumes) {
  TempDir dir;
  test::makeDirs(dir / "src");
  std::string big(48 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 11);
  test::writeFile(dir / "src/big.bin", big);
  SendOpts slow;
  slow.bwLimit = 16 << 20;  // so that the cut comes in the middle of the file
  {
    // The inner scope ends the first pair of agents before the second pair starts on the same
    // target.
    TwoAgents agents;
    ProgressCounters progress;
    // Filled by the relay thread and read only after the join, which also makes the access free of
    // a race.
    std::optional<RelayResult> out;
    std::thread relay([&] {
      out = relaySync(agents.src.remote, agents.dst.remote, dir / "src", dir / "dst", &progress, {}, slow, RecvOpts{});
    });
    // Waits for 8 of the 48 MiB to move, so there is something to resume. The loop gives up after
    // 3000 rounds of 10 ms, about 30 seconds, so a stalled relay can't hang the test here.
    for (int i = 0; i < 3000 && progress.figures().xfer < (8 << 20); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Closed from this thread while relaySync is still busy in the other one; that has to free
    // both forwarding directions, or the join below would never return.
    agents.src.remote.channel().close();
    agents.dst.remote.channel().close();
    relay.join();  // both forwarding threads ended
    ASSERT_TRUE(out);
    ASSERT_FALSE(out->status);
    EXPECT_TRUE(out->status.error().has(ErrorKind::ConnLost)) << out->status.error().text();
  }
  TwoAgents agents;
  RelayResult again =
      relaySync(agents.src.remote, agents.dst.remote, dir / "src", dir / "dst", nullptr, {}, SendOpts{}, RecvOpts{});
  ASSERT_TRUE(again.status) << again.status.error().text();
  // Equal content alone would also come from a full second copy; this shows that part of the first
  // run's data was used again.
  EXPECT_GT(again.rs.resumedBytes, 0);
  EXPECT_EQ(test::readFile(dir / "dst/big.bin"), big);
}

// ---- scripted peers ----------------------------------------------------------

// A scripted peer whose Hello exchange the test checks.
struct ScriptedPeer : test::ScriptedPeer {
  // The body runs after the base constructor, so the result of the exchange can be checked before
  // a test uses the peer.
  explicit ScriptedPeer(std::function<void(Channel&)> script) : test::ScriptedPeer(std::move(script)) {
    EXPECT_FALSE(handshakeError) << handshakeError->text();
  }
};

// Every progress event in order, as text.
class RecordingProgress final : public Progress {
 public:
  // Phases and totals are left out, so the expected list holds nothing but the counts and file
  // names in their order.
  void phase(ProgressPhase) override {}
  void totals(std::int64_t, std::int64_t) override {}
  void scanned(std::int64_t files, std::int64_t bytes) override { add(fmt::format("scanned {} {}", files, bytes)); }
  void current(std::string_view rel) override { add(fmt::format("current {}", rel)); }
  void bytesMoved(std::int64_t dealt, std::int64_t moved) override { add(fmt::format("moved {} {}", dealt, moved)); }
  void fileDone(std::int64_t bytes) override { add(fmt::format("done {}", bytes)); }
  void retried(std::int64_t files, std::int64_t bytes) override { add(fmt::format("retried {} {}", files, bytes)); }
  // Returns a copy made under the lock, because events may come in from the relay's threads.
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Results are dropped on purpose: the relay may close the channel in the middle of a script, and
// the script then ends at its next failed recv. The flush also pushes out frames that were sent
// before without one.
template <class T>
void put(Channel& ch, char type, const T& record) {
  (void)ch.sendMsg(type, record);
  (void)ch.flush();
}

Entry file(std::string name, std::int64_t size) {
  Entry e;
  e.name = std::move(name);
  e.kind = EntryKind::File;
  e.size = size;
  return e;
}

// A Sender that sends one batch of three files, of which the Receiver wants
// two: a.txt as one compressed block, sub/b.bin resumed at 1000; then it
// sends b.bin again when asked.
void scriptedSender(Channel& ch) {
  if (!recvAs<SendReq>(ch, kFrameSendRequest)) return;
  put(ch, kFrameAccepted, OKMsg{});
  BatchMsg batch;
  // File numbers run through the whole batch and skip links: a.txt is 0, sub/b.bin is 1 and sub/c
  // is 2, although b.bin stands second in its folder's list. The Need, File and BatchAck frames
  // use these numbers.
  batch.dirs.push_back(DirRec{{}, std::nullopt, {file("a.txt", 100)}, false, ""});
  Entry link;
  link.name = "l";
  link.kind = EntryKind::Link;
  batch.dirs.push_back(DirRec{{"sub"}, std::nullopt, {link, file("b.bin", 2000), file("c", 50)}, false, ""});
  batch.logs = {LogItem{"w", "übersprungen"}};
  put(ch, kFrameBatch, batch);
  // The data below is fixed and doesn't follow the answer, so it has to match the Need that
  // scriptedReceiver sends: file 0 from the start, file 1 from offset 1000.
  if (!recvAs<NeedMsg>(ch, kFrameNeed)) return;
  (void)ch.sendMsg(kFrameFile, FileMsg{0, 0});
  (void)ch.send(kFrameDataDeflate, "tiny");
  (void)ch.sendMsg(kFrameFileEnd, FileEndMsg{0, 100, 0, ""});
  (void)ch.sendMsg(kFrameFile, FileMsg{1, 1000});
  (void)ch.send(kFrameData, std::string(1000, 'b'));
  (void)ch.sendMsg(kFrameFileEnd, FileEndMsg{1, 2000, 0, ""});
  put(ch, kFrameBatchEnd, BatchEndMsg{true});
  if (!recvAs<BatchAckMsg>(ch, kFrameBatchAck)) return;
  SyncEnd end;
  end.stats.sentFiles = 2;
  put(ch, kFrameSyncEnd, end);
  (void)ch.recv();  // until the relay's channel goes away
}

// Answers by frame type and notes the letter of each frame after the request. heard is filled in
// the peer's thread, so a test may read it only after joining that thread.
void scriptedReceiver(Channel& ch, std::vector<std::string>& heard) {
  if (!recvAs<RecvReq>(ch, kFrameReceiveRequest)) return;
  put(ch, kFrameAccepted, OKMsg{});
  while (true) {
    auto frame = ch.recv();
    if (!frame) return;
    heard.push_back(std::string(1, frame->type) + (frame->type == kFrameError ? " " + decode<ErrMsg>(frame->payload)->msg : ""));
    switch (frame->type) {
      case kFrameBatch:
        // Asks for files 0 and 1, with file 1 resumed at 1000. File 2 is missing from the list,
        // which is how the relay learns that c is up to date and reports "done 50".
        put(ch, kFrameNeed, NeedMsg{{0, 1}, {{1, 1000}}, {LogItem{"i", "Plan"}}});
        break;
      case kFrameBatchEnd: {
        BatchAckMsg ack;
        // One file is accepted and number 1 is wanted again. The ack carries just the number, so
        // the 2000 bytes in "retried 1 2000" have to come from the batch the relay read earlier.
        ack.ok = 1;
        ack.retry = {1};
        put(ch, kFrameBatchAck, ack);
        break;
      }
      case kFrameSyncEnd: {
        SyncDone done;
        done.stats.okFiles = 2;
        done.logs = {LogItem{"e", "kaputt"}};
        put(ch, kFrameSyncDone, done);
        break;
      }
      default:
        break;
    }
  }
}

TEST(RelaySync, CountsFollowTheControlFramesItReadsAlong) {
  std::vector<std::string> heard;
  ScriptedPeer src(scriptedSender);
  ScriptedPeer dst([&](Channel& ch) { scriptedReceiver(ch, heard); });
  RecordingProgress progress;
  std::vector<std::string> notes;
  auto hook = [&](const std::string& side, const std::vector<LogItem>& logs) {
    for (const auto& item : logs) notes.push_back(side + " " + item.level + " " + item.text);
  };
  RelayResult out = relaySync(src.remote, dst.remote, "/srv", "/ziel", &progress, hook, SendOpts{}, RecvOpts{});
  ASSERT_TRUE(out.status) << out.status.error().text();
  EXPECT_EQ(out.ss.sentFiles, 2);
  EXPECT_EQ(out.rs.okFiles, 2);
  // A compressed frame counts as 524288 bytes until the FileEnd gives the real size: 524288 -
  // 524188 = 100 for a.txt. For b.bin the resumed 1000 bytes count as dealt with but not as moved.
  // "done 0" follows because those bytes were already counted. Before the retry, the first figures
  // sum to 50 + 100 + 1000 + 1000 = 2150, the size of all three files.
  EXPECT_EQ(progress.events(), (std::vector<std::string>{
                                   "done 50",             // c is not needed: up to date
                                   "current a.txt",       //
                                   "moved 524288 524288",  // a compressed block counts in full …
                                   "moved -524188 -524188",  // … until the file's end
                                   "done 0",              //
                                   "current sub/b.bin",   //
                                   "moved 1000 0",        // the resumed prefix
                                   "moved 1000 1000",     //
                                   "done 0",              //
                                   "retried 1 2000",      // b.bin comes again
                               }));
  // Log items come from three different frames, the Batch, the Need and the SyncDone, and each is
  // labelled with the side that sent it.
  EXPECT_EQ(notes, (std::vector<std::string>{"Quelle w übersprungen", "Ziel i Plan", "Ziel e kaputt"}));
  // A successful relay leaves the channels open and both scripts waiting in recv. They must be
  // closed before the joins, or these would block.
  src.remote.close();
  dst.remote.close();
  src.thread.join();
  dst.thread.join();
  // Every frame reached the Receiver in order, the goodbye last.
  EXPECT_EQ(heard, (std::vector<std::string>{"B", "F", "Z", "f", "F", "D", "f", "b", "e", "Q"}));
}

TEST(RelaySync, AnAgentsErrorIsPassedOnAsTheOtherSidesStop) {
  struct Case {
    const char* name;
    bool senderFails;  // else the Receiver fails
    std::string error;
    std::string told;  // what the other agent hears
  } const cases[] = {
      {"the Sender", true, "Quelle: Datei weg", "Die Quelle hat abgebrochen."},
      {"the Receiver", false, "Ziel: Platte voll", "Das Ziel hat abgebrochen."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string senderHeard, receiverHeard;
    auto heardError = [](Channel& ch, std::string& heard) {
      // Reads until the channel is closed, so the script's thread ends only when the relay lets go
      // of this side.
      while (auto frame = ch.recv())
        if (frame->type == kFrameError) heard = decode<ErrMsg>(frame->payload)->msg;
    };
    ScriptedPeer src([&](Channel& ch) {
      if (!recvAs<SendReq>(ch, kFrameSendRequest)) return;
      put(ch, kFrameAccepted, OKMsg{});
      put(ch, kFrameBatch, BatchMsg{});
      if (c.senderFails) put(ch, kFrameError, ErrMsg{"Datei weg"});
      heardError(ch, senderHeard);
    });
    ScriptedPeer dst([&](Channel& ch) {
      if (!recvAs<RecvReq>(ch, kFrameReceiveRequest)) return;
      put(ch, kFrameAccepted, OKMsg{});
      // The Receiver first takes the batch and then fails, so the error arrives while the relay is
      // already under way.
      if (!c.senderFails) {
        (void)ch.recv();  // the batch
        put(ch, kFrameError, ErrMsg{"Platte voll"});
      }
      heardError(ch, receiverHeard);
    });
    RelayResult out = relaySync(src.remote, dst.remote, "/a", "/b", nullptr, {}, SendOpts{}, RecvOpts{});
    ASSERT_FALSE(out.status);
    // The caller gets the failing agent's own words behind its side's name, while the other agent
    // hears just a general sentence about the stop.
    EXPECT_EQ(out.status.error().text(), c.error);
    EXPECT_TRUE(out.status.error().has(ErrorKind::Remote));
    src.thread.join();  // both channels were closed
    dst.thread.join();
    EXPECT_EQ(c.senderFails ? receiverHeard : senderHeard, c.told);
  }
}

// ---- database moves ---------------------------------------------------------

std::string sql(const test::TestDatabase& db, const std::string& text) {
  test::RunOptions opts;
  opts.timeoutSeconds = 240;
  auto run = test::runProgram({test::SetupStandIns::realPath("mariadb"), "--no-defaults", "--socket=" + db.socket,
                               "--default-character-set=utf8mb4", "-N", "-B", "-e", text},
                              opts);
  // The function returns a value, so a fatal ASSERT can't be used; the caller goes on with
  // whatever was printed. The message is cut to 200 characters because the setup text is long.
  EXPECT_EQ(run.exitCode, 0) << text.substr(0, 200) << ": " << run.err;
  return run.out;
}

DBCreds creds(const test::TestDatabase& db) { return DBCreds{db.host, db.port, db.user, db.pass}; }

TEST(RelayDB, MovesDatabasesBetweenTwoServers) {
  auto main = test::testDatabase("main");
  auto other = test::testDatabase("other");
  // A server that failed to come up is an error and fails the test; one that isn't available only
  // skips it.
  ASSERT_EQ(main.error + other.error, "");
  if (!main.db || !other.db) GTEST_SKIP() << main.skipReason << other.skipReason;
  // The seq_1_to_N tables are MariaDB's sequence engine, which makes the rows without a loop. The
  // umlaut tests the character set on the way, the random blobs test binary data.
  const std::string setup =
      "DROP DATABASE IF EXISTS kvrelay_a; DROP DATABASE IF EXISTS kvrelay_b;"
      "CREATE DATABASE kvrelay_a; CREATE DATABASE kvrelay_b;"
      "CREATE TABLE kvrelay_a.kunden (id INT PRIMARY KEY, name VARCHAR(80), notiz TEXT) ENGINE=InnoDB;"
      "USE kvrelay_a; INSERT INTO kunden SELECT seq, CONCAT('Kundin ', seq, ' Müller'), REPEAT(MD5(seq), 20) "
      "FROM seq_1_to_20000;"
      "CREATE TABLE kvrelay_b.daten (id INT PRIMARY KEY, b BLOB) ENGINE=InnoDB;"
      "USE kvrelay_b; INSERT INTO daten SELECT seq, RANDOM_BYTES(500) FROM seq_1_to_3000;";
  sql(*main.db, setup);
  // Clears the target, so that tables left by an earlier run can't pass for the result of this
  // move.
  sql(*other.db, "DROP DATABASE IF EXISTS kvrelay_a; DROP DATABASE IF EXISTS kvrelay_b;");
  const std::string check =
      "CHECKSUM TABLE kvrelay_a.kunden EXTENDED; SELECT COUNT(*) FROM kvrelay_a.kunden;"
      "CHECKSUM TABLE kvrelay_b.daten EXTENDED; SELECT COUNT(*) FROM kvrelay_b.daten;";
  const std::string expected = sql(*main.db, check);

  TempDir home;
  test::RunOptions opts;
  opts.cwd = home.path();
  opts.env = {{"HOME", home.path()}, {"TMPDIR", home.path()}};
  opts.unsetEnv = {"KV_LANG", "KV_MYSQL", "KV_MYSQLDUMP"};
  auto src = test::startAgentRemote(opts);
  auto dst = test::startAgentRemote(opts);
  ProgressCounters progress;
  // Mind the order of arguments: the remotes go source first, but the credentials go target first.
  // Here "other" is loaded and "main" is exported.
  DBRelayResult out =
      relayDB(src.remote, dst.remote, creds(*other.db), creds(*main.db), {"kvrelay_a", "kvrelay_b"}, &progress);
  ASSERT_TRUE(out.status) << out.status.error().text();
  EXPECT_EQ(sql(*other.db, check), expected);
  // Makes sure the source really held its 20,000 rows; otherwise two equally empty results would
  // pass the comparison above.
  EXPECT_EQ(expected.find("\n20000\n") != std::string::npos, true) << expected;
  // Each notiz value is an MD5 of 32 characters repeated 20 times, so 640 bytes per row and at
  // least 12,800,000 in all.
  EXPECT_GT(progress.figures().scanBytes, 20000 * 640);
  // Both sessions go on.
  EXPECT_TRUE(src.remote.dbList(creds(*main.db)).has_value());
  EXPECT_TRUE(dst.remote.dbList(creds(*other.db)).has_value());
  sql(*main.db, "DROP DATABASE kvrelay_a; DROP DATABASE kvrelay_b;");
  sql(*other.db, "DROP DATABASE kvrelay_a; DROP DATABASE kvrelay_b;");
}

// Each case breaks the move at a different point. In all of them the relay must name the right
// side or a protocol error, close both channels and never tell the importer that the dump is
// complete.
TEST(RelayDB, ScriptedEndsOfAMove) {
  struct Case {
    const char* name;
    std::function<void(Channel&)> exporter;
    std::string error;
    ErrorKind kind;
  } const cases[] = {
      {"the import fails early",
       [](Channel& ch) {
         // Data until the relay gives up and closes the channel.
         for (int i = 0; i < 4000; ++i) {
           // A failed send or flush is the sign that the relay has closed the channel. Without it
           // the loop ends after 4000 pauses of 5 ms, about 20 seconds.
           if (!ch.send(kFrameDumpData, "INSERT 1;\n") || !ch.flush()) return;
           std::this_thread::sleep_for(std::chrono::milliseconds(5));
         }
       },
       "Ziel: Zugriff verweigert", ErrorKind::Side},
      {"a stray frame",
       [](Channel& ch) {
         (void)ch.send(kFrameDumpData, "INSERT 1;\n");
         // The relay has already taken one data frame when this one comes, so the type is checked
         // during the export and not just at its start.
         put(ch, kFrameQuit, EmptyMsg{});
       },
       "Protokollfehler: unerwarteter Frame 'Q' beim Export", ErrorKind::Proto},
      {"the export fails", [](Channel& ch) { put(ch, kFrameError, ErrMsg{"Platte voll"}); }, "Quelle: Platte voll",
       ErrorKind::Side},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // True for the first case alone: the failing export is also of kind Side, but its text starts
    // with "Quelle".
    const bool importFails = c.kind == ErrorKind::Side && c.error.starts_with("Ziel");
    ScriptedPeer src([&](Channel& ch) {
      if (!recvAs<DBDumpReq>(ch, kFrameDumpRequest)) return;
      put(ch, kFrameDumpAccepted, OKMsg{});
      c.exporter(ch);
      (void)ch.recv();
    });
    std::vector<char> heard;
    ScriptedPeer dst([&](Channel& ch) {
      if (!recvAs<DBLoadReq>(ch, kFrameLoadRequest)) return;
      put(ch, kFrameDumpAccepted, OKMsg{});
      // Sent right after the request is accepted, without reading data, so the result reaches the
      // relay while the export is still running.
      if (importFails) put(ch, kFrameLoadResult, DBRes{"Zugriff verweigert", {}});
      while (auto frame = ch.recv()) heard.push_back(frame->type);
    });
    DBRelayResult out = relayDB(src.remote, dst.remote, DBCreds{}, DBCreds{}, {"shop"}, nullptr);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().text(), c.error);
    EXPECT_EQ(out.status.error().kind(), c.kind);
    src.thread.join();  // the relay closed both channels
    dst.thread.join();
    // The target may have received some data, but no failed move may pass on the frame that ends a
    // dump.
    EXPECT_EQ(std::count(heard.begin(), heard.end(), kFrameDumpEnd), 0);
  }
}

}  // namespace
}  // namespace kv
