// Whole transfers between this process and a real `kovanta agent-stdio`
// child joined by pipes: push (local Sender, the agent receives) and pull
// (the agent sends, local Receiver).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "agent/agent.hpp"
#include "core/lang.hpp"
#include "agent/policy.hpp"
#include "sync/names.hpp"
#include "sync/receiver.hpp"
#include "sync/sender.hpp"
#include "support/random.hpp"
#include "support/support.hpp"
#include "sys/stream.hpp"

namespace kv {
namespace {

using test::randomBytes;

namespace fs = std::filesystem;
using test::TempDir;

constexpr std::int64_t kSecond = 1'000'000'000;

// The other side: a real `kovanta agent-stdio` child, or, where a test needs
// a confined agent, a session served on a thread of this process.
class Agent {
 public:
  Agent() {
    test::RunOptions opts;
    opts.unsetEnv = {"KV_LANG"};
    child_ = test::Child::start({test::kovantaBinary(), "agent-stdio"}, opts);
    ch_ = std::make_unique<Channel>(child_->stream(), "agent", nullptr);
    std::string greeting(12, '\0');
    EXPECT_TRUE(readFull(*child_->stream(), std::span<char>(greeting.data(), greeting.size())));
    hello();
  }
  explicit Agent(Policy policy) : policy_(std::move(policy)) {
    auto [ours, theirs] = memoryPipePair();
    ch_ = std::make_unique<Channel>(std::shared_ptr<ByteStream>(std::move(ours)), "agent");
    session_ = std::make_unique<Channel>(std::shared_ptr<ByteStream>(std::move(theirs)), "controller");
    thread_ = std::thread([this] { (void)serveSession(*session_, policy_, nullptr); });
    hello();
  }
  ~Agent() {
    if (ch_->sendMsg(kFrameQuit, EmptyMsg{})) (void)ch_->flush();
    if (thread_.joinable()) thread_.join();
    if (!child_) return;
    child_->wait(30);
    // The agent's own account of a failure helps more than the lost connection.
    if (!child_->stderrText().empty()) std::fprintf(stderr, "agent said: %s\n", child_->stderrText().c_str());
  }
  Channel& ch() { return *ch_; }
  test::Child& child() { return *child_; }

 private:
  void hello() {
    EXPECT_TRUE(ch_->sendMsg(kFrameHello, makeHello(nullptr)));
    EXPECT_TRUE(recvAs<Hello>(*ch_, kFrameHello).has_value());
  }

  std::unique_ptr<test::Child> child_;
  Policy policy_;
  std::unique_ptr<Channel> session_;  // the in-process agent's end, used by thread_
  std::thread thread_;
  std::unique_ptr<Channel> ch_;
};

struct Outcome {
  Status status;
  SenderStats sender;
  ReceiverStats receiver;
};

Outcome failed(Error err) {
  Outcome out;
  out.status = fail(std::move(err));
  return out;
}

// Push: the agent receives into dst, this process sends src.
Outcome push(Agent& agent, const std::string& src, const std::string& dst, SendOpts sendOpts = {},
             RecvOpts recvOpts = {}, Progress* progress = nullptr) {
  Outcome out;
  RecvReq req{dst, recvOpts, "posix"};
  if (!agent.ch().sendMsg(kFrameReceiveRequest, req)) return failed(Error::plain("send r"));
  auto ok = recvAs<OKMsg>(agent.ch(), kFrameAccepted);
  if (!ok) return failed(ok.error());
  Sender sender(agent.ch(), SenderConfig{.src = src, .opts = sendOpts, .peerOS = "posix", .progress = progress});
  auto r = sender.run();
  out.sender = sender.stats();
  if (!r) {
    out.status = fail(r.error());
    return out;
  }
  out.receiver = *r;
  return out;
}

// Pull: the agent sends src, this process receives into dst.
Outcome pull(Agent& agent, const std::string& src, const std::string& dst, SendOpts sendOpts = {},
             RecvOpts recvOpts = {}) {
  Outcome out;
  if (!agent.ch().sendMsg(kFrameSendRequest, SendReq{src, sendOpts, "posix"})) return failed(Error::plain("send t"));
  auto ok = recvAs<OKMsg>(agent.ch(), kFrameAccepted);
  if (!ok) return failed(ok.error());
  Receiver receiver(agent.ch(), ReceiverConfig{.root = dst, .opts = recvOpts, .umask = processUmask()});
  out.status = receiver.run();
  out.receiver = receiver.stats();
  out.sender = receiver.peerStats();
  return out;
}

void setTime(const std::string& path, std::int64_t seconds) {
  timespec ts[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A source with the entries that usually go wrong.
void makeAwkwardTree(const std::string& src) {
  test::makeDirs(src + "/www/uploads");
  test::makeDirs(src + "/empty");
  test::makeDirs(src + "/tmp");
  test::writeFile(src + "/www/index.html", "<h1>Hallo & willkommen</h1>");
  test::writeFile(src + "/www/uploads/big.bin", randomBytes(1536 * 1024, 5));
  test::writeFile(src + "/bad\xff\xfename.txt", "invalid utf-8 name");
  test::writeFile(src + "/Grüße.txt", "umlaut");
  test::writeFile(src + "/setuid", "#!/bin/sh\n");
  ::chmod((src + "/setuid").c_str(), 04755);
  test::writeFile(src + "/setgid", "g");
  ::chmod((src + "/setgid").c_str(), 02640);
  ::chmod((src + "/tmp").c_str(), 01777);
  test::writeFile(src + "/owned", "nobody's");
  ::lchown((src + "/owned").c_str(), 65534, 65534);
  ::symlink("www/index.html", (src + "/link-rel").c_str());
  ::symlink("/etc/hostname", (src + "/link-abs").c_str());
  ::symlink("nowhere", (src + "/link-dangling").c_str());
  setTime(src + "/www/index.html", 1'600'000'000);
  setTime(src + "/www", 1'500'000'000);
  setTime(src + "/empty", 1'400'000'000);
}

// Type, permissions, owner, size, content and (for non-links) time of every entry.
std::string describe(const std::string& root) {
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string rel = fs::relative(it->path(), root).string();
    std::string line = rel + " mode=" + fmt::format("{:o}", st.st_mode) + " owner=" + std::to_string(st.st_uid) +
                       ":" + std::to_string(st.st_gid);
    if (S_ISREG(st.st_mode)) line += " size=" + std::to_string(st.st_size) + " sum=" + hashFile(it->path());
    if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(it->path()).string();
    if (!S_ISLNK(st.st_mode)) line += " time=" + std::to_string(st.st_mtim.tv_sec / 2);  // within 2 s
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(Transfer, PushCopiesEverythingAndRepeatsSendOnlyChanges) {
  TempDir dir;
  std::string src = dir / "src", dst = dir / "dst";
  makeAwkwardTree(src);
  Agent agent;

  auto first = push(agent, src, dst);
  ASSERT_TRUE(first.status) << first.status.error().text();
  EXPECT_EQ(describe(dst), describe(src));
  EXPECT_EQ(first.receiver.failed, 0);
  EXPECT_EQ(first.receiver.links, 3);
  EXPECT_EQ(first.sender.sentFiles, 7);

  // The same agent session serves the next synchronisation: nothing to send.
  auto second = push(agent, src, dst);
  ASSERT_TRUE(second.status) << second.status.error().text();
  EXPECT_EQ(second.sender.sentFiles, 0);
  EXPECT_EQ(second.sender.upToDateFiles, 7);
  EXPECT_EQ(second.receiver.links, 0);

  test::writeFile(src + "/www/index.html", "<h1>neu</h1>");
  test::writeFile(src + "/new.txt", "neu");
  auto third = push(agent, src, dst);
  ASSERT_TRUE(third.status) << third.status.error().text();
  EXPECT_EQ(third.sender.sentFiles, 2);
  EXPECT_EQ(describe(dst), describe(src));
}

TEST(Transfer, PullCopiesEverythingTheOtherWayRound) {
  TempDir dir;
  std::string src = dir / "src", dst = dir / "dst";
  makeAwkwardTree(src);
  Agent agent;
  auto out = pull(agent, src, dst);
  ASSERT_TRUE(out.status) << out.status.error().text();
  EXPECT_EQ(describe(dst), describe(src));
  EXPECT_EQ(out.sender.sentFiles, 7);
}

TEST(Transfer, MirroringDeletesExtrasButKeepsExcludedAndPartialFiles) {
  TempDir dir;
  std::string src = dir / "src", dst = dir / "dst";
  test::makeDirs(src + "/sub");
  test::writeFile(src + "/keep.txt", "k");
  test::writeFile(src + "/sub/a", "a");
  Agent agent;
  ASSERT_TRUE(push(agent, src, dst).status);
  test::writeFile(dst + "/extra.txt", "x");
  test::makeDirs(dst + "/sub/extra-dir/deep");
  test::writeFile(dst + "/sub/extra-dir/deep/f", "x");
  test::writeFile(dst + "/notes.local", "excluded at the source, kept at the target");
  test::writeFile(dst + "/" + tmpName("big.iso"), "a partial file of an earlier run");

  SendOpts sendOpts;
  sendOpts.defaultExcludes = true;
  sendOpts.excludes = {"*.local"};
  RecvOpts mirror;
  mirror.deleteExtras = true;
  mirror.dryRun = true;
  sendOpts.dryRun = true;
  std::string before = test::treeSnapshot(dst);
  auto dry = push(agent, src, dst, sendOpts, mirror);
  ASSERT_TRUE(dry.status) << dry.status.error().text();
  EXPECT_EQ(dry.receiver.deleted, 2);
  EXPECT_EQ(test::treeSnapshot(dst), before);

  mirror.dryRun = sendOpts.dryRun = false;
  auto real = push(agent, src, dst, sendOpts, mirror);
  ASSERT_TRUE(real.status) << real.status.error().text();
  EXPECT_EQ(real.receiver.deleted, 2);
  EXPECT_FALSE(fs::exists(dst + "/extra.txt"));
  EXPECT_FALSE(fs::exists(dst + "/sub/extra-dir"));
  EXPECT_TRUE(fs::exists(dst + "/notes.local"));
  EXPECT_TRUE(fs::exists(dst + "/" + tmpName("big.iso")));
  EXPECT_TRUE(fs::exists(dst + "/sub/a"));
}

// A mirroring job whose target is the source or holds it would delete the
// source before its files are sent. On one machine it is refused before
// anything changes, whichever end sends (the agent is another process),
// judged by the folders as opened: a link that makes the paths differ
// changes nothing.
TEST(Transfer, MirroringRefusesATargetThatHoldsTheSource) {
  setLang("de");
  struct Case {
    std::string label;
    std::string src, dst;  // below the temporary folder
    bool pull = false;
    bool dryRun = false;
    bool refused = true;
  };
  const std::vector<Case> cases = {
      {"push into the parent", "t/sub", "t"},
      {"pull into the parent", "t/sub", "t", true},
      {"push into the grandparent through a link", "t/sub/deeper", "link"},
      {"pull into the source itself through a link", "link/sub", "t/sub", true},
      {"a dry run too", "t/sub", "t", false, true},
      {"a target beside the source", "t/sub", "elsewhere", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    test::makeDirs(dir / "t/sub/deeper");
    test::writeFile(dir / "t/sub/deeper/f.txt", "the only copy");
    test::writeFile(dir / "t/other.txt", "not in the source");
    ASSERT_EQ(::symlink((dir / "t").c_str(), (dir / "link").c_str()), 0);
    const std::string before = test::treeSnapshot(dir / "t");
    SendOpts sendOpts;
    sendOpts.dryRun = c.dryRun;
    RecvOpts mirror;
    mirror.deleteExtras = true;
    mirror.dryRun = c.dryRun;
    Agent agent;
    auto out = c.pull ? pull(agent, dir / c.src, dir / c.dst, sendOpts, mirror)
                      : push(agent, dir / c.src, dir / c.dst, sendOpts, mirror);
    EXPECT_EQ(test::treeSnapshot(dir / "t"), before);
    if (!c.refused) {
      EXPECT_TRUE(out.status) << out.status.error().text();
      EXPECT_EQ(test::readFile(dir / c.dst + "/deeper/f.txt"), "the only copy");
      continue;
    }
    ASSERT_FALSE(out.status);
    const std::string text = out.status.error().text();
    EXPECT_NE(text.find(" enthält die Quelle " + dir / c.src +
                        " – Spiegeln (--delete) würde die Quelle löschen. Bitte ein Ziel wählen, das die Quelle "
                        "nicht enthält, oder ohne --delete übertragen."),
              std::string::npos)
        << text;
    // A pull shows it as the other side's words.
    EXPECT_TRUE(text.starts_with(c.pull ? "Gegenseite: Das Ziel " : "Das Ziel ")) << text;
  }
}

TEST(Transfer, DryRunChangesNothingAndCounts) {
  TempDir dir;
  std::string src = dir / "src", dst = dir / "dst";
  makeAwkwardTree(src);
  Agent agent;
  SendOpts s;
  s.dryRun = true;
  RecvOpts r;
  r.dryRun = true;
  auto out = push(agent, src, dst, s, r);
  ASSERT_TRUE(out.status) << out.status.error().text();
  EXPECT_FALSE(fs::exists(dst));
  EXPECT_EQ(out.sender.wouldFiles, 7);
  EXPECT_EQ(out.receiver.wouldFiles, 7);
}

TEST(Transfer, ChecksumModeFindsASameSizeSameTimeChange) {
  TempDir dir;
  std::string src = dir / "src", dst = dir / "dst";
  test::makeDirs(src);
  test::writeFile(src + "/data", "AAAA");
  setTime(src + "/data", 1'700'000'000);
  Agent agent;
  ASSERT_TRUE(push(agent, src, dst).status);
  test::writeFile(dst + "/data", "BBBB");
  setTime(dst + "/data", 1'700'000'000);
  EXPECT_EQ(push(agent, src, dst).sender.sentFiles, 0);  // size and time agree
  SendOpts s;
  s.checksum = true;
  RecvOpts r;
  r.checksum = true;
  auto out = push(agent, src, dst, s, r);
  ASSERT_TRUE(out.status) << out.status.error().text();
  EXPECT_EQ(out.sender.sentFiles, 1);
  EXPECT_EQ(test::readFile(dst + "/data"), "AAAA");
}

TEST(Transfer, PartialFilesResumeAndCorruptOnesAreSentAgain) {
  TempDir dir;
  std::string src = dir / "src", dst = dir / "dst";
  std::string content = randomBytes(7 << 20, 9);
  test::makeDirs(src);
  test::makeDirs(dst);
  test::writeFile(src + "/good.bin", content);
  test::writeFile(src + "/bad.bin", content);
  test::writeFile(dst + "/" + tmpName("good.bin"), content.substr(0, 3 << 20));
  std::string corrupt = content.substr(0, 3 << 20);
  corrupt[1000] ^= 1;
  test::writeFile(dst + "/" + tmpName("bad.bin"), corrupt);
  Agent agent;
  auto out = push(agent, src, dst);
  ASSERT_TRUE(out.status) << out.status.error().text();
  EXPECT_EQ(test::readFile(dst + "/good.bin"), content);
  EXPECT_EQ(test::readFile(dst + "/bad.bin"), content);
  EXPECT_EQ(out.receiver.resumedBytes, 3 << 20);
  EXPECT_EQ(out.receiver.failed, 0);
  EXPECT_FALSE(fs::exists(dst + "/" + tmpName("good.bin")));
  EXPECT_FALSE(fs::exists(dst + "/" + tmpName("bad.bin")));
}

// A grown file (a log, a mailbox) costs only its new end on the wire, unless
// the agent is one that may receive but not send: the final digest would
// tell the controller whether the target held the prefix it guessed.
TEST(Transfer, AGrownFileSendsOnlyItsNewEndWhereTheAgentMayBeRead) {
  for (bool receiveOnly : {false, true}) {
    SCOPED_TRACE(receiveOnly ? "receive-only agent" : "agent-stdio");
    TempDir dir;
    std::string src = dir / "src", dst = dir / "dst";
    test::makeDirs(src);
    test::makeDirs(dst);
    std::string content = randomBytes(3 << 20, 11);
    test::writeFile(src + "/mail.mbox", content);
    std::unique_ptr<Agent> agent;
    if (receiveOnly) {
      auto policy = Policy::create(dst, false, true);
      ASSERT_TRUE(policy) << policy.error().text();
      agent = std::make_unique<Agent>(*policy);
    } else {
      agent = std::make_unique<Agent>();
    }
    ASSERT_TRUE(push(*agent, src, dst).status);
    content += "From someone new\n";
    test::writeFile(src + "/mail.mbox", content);
    auto out = push(*agent, src, dst);
    ASSERT_TRUE(out.status) << out.status.error().text();
    EXPECT_EQ(test::readFile(dst + "/mail.mbox"), content);
    EXPECT_EQ(out.receiver.okFiles, 1);
    if (receiveOnly) {
      EXPECT_EQ(out.receiver.resumedBytes, 0);
      EXPECT_GT(out.sender.wireBytes, 3 << 20);
    } else {
      EXPECT_EQ(out.receiver.resumedBytes, 3 << 20);
      EXPECT_LT(out.sender.wireBytes, 4096);
    }
  }
}

TEST(Transfer, ACutConnectionKeepsThePartialFileForTheNextRun) {
  TempDir dir;
  std::string src = dir / "src", dst = dir / "dst";
  std::string content = randomBytes(12 << 20, 13);
  test::makeDirs(src);
  test::writeFile(src + "/large.bin", content);
  {
    Agent agent;
    ProgressCounters progress;
    SendOpts slow;
    slow.bwLimit = 8 << 20;  // 1.5 s for the whole file
    slow.compress = "off";
    // The connection breaks in the middle of the file: this side stops
    // talking, then the agent sees its input end.
    std::thread cutter([&] {
      while (progress.figures().xfer < (4 << 20)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      agent.child().stream()->close();
    });
    auto cut = push(agent, src, dst, slow, {}, &progress);
    cutter.join();
    agent.child().closeInput();
    EXPECT_EQ(agent.child().wait(30), 1);
    ASSERT_FALSE(cut.status);
    EXPECT_EQ(cut.status.error().kind(), ErrorKind::ConnLost);
  }
  struct stat st {};
  ASSERT_EQ(::stat((dst + "/" + tmpName("large.bin")).c_str(), &st), 0);
  EXPECT_GE(st.st_size, 1 << 20);

  Agent again;
  auto resumed = push(again, src, dst);
  ASSERT_TRUE(resumed.status) << resumed.status.error().text();
  EXPECT_EQ(resumed.receiver.resumedBytes, st.st_size);
  EXPECT_EQ(test::readFile(dst + "/large.bin"), content);
}

// The target disk fills up. The agent tells this side, which shows it; it
// says nothing on its own error output, which reaches the operator's
// terminal through ssh and would show the same text a second time.
TEST(Transfer, AFullTargetDiskIsToldOnceAndNotOnTheAgentsErrorOutput) {
  if (::geteuid() != 0) GTEST_SKIP() << "a small file system can be mounted only as root";
  setLang("de");
  TempDir dir;
  std::string src = dir / "src", small = dir / "klein";
  test::makeDirs(src);
  test::writeFile(src + "/gross.bin", randomBytes(3 << 20, 14));
  test::makeDirs(small);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m"), 0) << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};

  Agent agent;
  auto full = push(agent, src, small + "/ziel");
  ASSERT_FALSE(full.status);
  EXPECT_EQ(full.status.error().kind(), ErrorKind::Remote);
  EXPECT_EQ(full.status.error().message(), "Am Ziel ist kein Speicherplatz mehr frei (beim Schreiben von gross.bin)");
  agent.child().closeInput();
  EXPECT_EQ(agent.child().wait(30), 1);
  EXPECT_EQ(agent.child().stderrText(), "");
}

TEST(Transfer, RefusalsKeepTheSessionGoing) {
  setLang("de");
  TempDir dir;
  Agent agent;
  ASSERT_TRUE(agent.ch().sendMsg(kFrameSendRequest, SendReq{dir / "missing", {}, ""}));
  auto refused = recvAs<OKMsg>(agent.ch(), kFrameAccepted);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Quelle " + dir / "missing" + ": nicht gefunden");
  // A scan with two paths: the missing one reports, the other is counted.
  test::writeFile(dir / "f", "12345");
  ASSERT_TRUE(agent.ch().sendMsg(kFrameScan, ScanReq{{"", dir.path()}, {}, false, false, false}));
  auto scan = agent.ch().recv();
  while (scan && scan->type == kFrameScanProgress) scan = agent.ch().recv();
  ASSERT_TRUE(scan.has_value());
  ASSERT_EQ(scan->type, 'C');
  EXPECT_NE(std::string(scan->payload).find("\"err\":\"Pfad fehlt\""), std::string::npos);
  EXPECT_NE(std::string(scan->payload).find("\"files\":1,\"bytes\":5"), std::string::npos);
}

// Two sessions of one jailed agent: while the first is at work in a folder
// of the jail it was admitted to, the second replaces that folder by a link
// to a folder outside (a mirroring push whose source has such a link). The
// first must neither list and send, nor create, nor judge anything outside:
// it holds what it was admitted to, or finds the way out refused.
class JailRace : public ::testing::Test {
 protected:
  void SetUp() override {
    setLang("de");
    test::makeDirs(jail + "/data");
    test::writeFile(jail + "/data/inside.txt", "inside");
    test::makeDirs(outside + "/sub");
    test::writeFile(outside + "/secret.txt", "outside secret");
    test::writeFile(outside + "/sub/more.txt", "more outside");
    test::makeDirs(swapSource);
    ASSERT_EQ(::symlink(outside.c_str(), (swapSource + "/data").c_str()), 0);
    auto made = newPolicy(jail, true, true);
    ASSERT_TRUE(made) << made.error().text();
    policy = std::move(*made);
    before = test::treeSnapshot(outside);
  }

  // The second session swaps jail/data for the link to outside.
  void swapFromAnotherSession() {
    Agent other(policy);
    RecvOpts mirror;
    mirror.deleteExtras = true;
    auto out = push(other, swapSource, jail, {}, mirror);
    ASSERT_TRUE(out.status) << out.status.error().text();
    ASSERT_TRUE(fs::is_symlink(jail + "/data"));
  }

  // What the first session's controller saw: the Receiver's notes, or what
  // arrived in its folder.
  void expectOutsideUntouched() { EXPECT_EQ(test::treeSnapshot(outside), before); }

  TempDir dir;
  std::string jail = dir / "jail";
  std::string outside = dir / "outside";
  std::string swapSource = dir / "swap";
  Policy policy;
  std::string before;
};

TEST_F(JailRace, ASendListsOnlyWhatItWasAdmittedTo) {
  Agent first(policy);
  ASSERT_TRUE(first.ch().sendMsg(kFrameSendRequest, SendReq{jail + "/data", {}, "posix"}));
  auto ok = recvAs<OKMsg>(first.ch(), kFrameAccepted);
  ASSERT_TRUE(ok) << ok.error().text();
  swapFromAnotherSession();
  std::string got = dir / "got";
  Receiver receiver(first.ch(), ReceiverConfig{.root = got, .opts = {}, .umask = processUmask()});
  auto status = receiver.run();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_FALSE(fs::exists(got + "/secret.txt"));
  EXPECT_FALSE(fs::exists(got + "/sub"));
  expectOutsideUntouched();
}

TEST_F(JailRace, AReceiveCreatesNothingOutside) {
  Agent first(policy);
  ASSERT_TRUE(first.ch().sendMsg(kFrameReceiveRequest, RecvReq{jail + "/data/new/deeper", {}, "posix"}));
  auto ok = recvAs<OKMsg>(first.ch(), kFrameAccepted);
  ASSERT_TRUE(ok) << ok.error().text();
  swapFromAnotherSession();
  std::string payload = dir / "payload";
  test::makeDirs(payload);
  test::writeFile(payload + "/planted.txt", "planted");
  Sender sender(first.ch(), SenderConfig{.src = payload, .peerOS = "posix"});
  auto result = sender.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Remote);
  EXPECT_EQ(result.error().message(), "Zugriff verweigert: " + jail + "/data/new/deeper" +
                                          " liegt außerhalb des freigegebenen Ordners " + jail);
  EXPECT_FALSE(fs::exists(outside + "/new"));
  expectOutsideUntouched();
}

TEST_F(JailRace, ADryRunJudgesNothingOutside) {
  Agent first(policy);
  RecvOpts dry;
  dry.dryRun = dry.deleteExtras = dry.checksum = true;
  ASSERT_TRUE(first.ch().sendMsg(kFrameReceiveRequest, RecvReq{jail + "/data", dry, "posix"}));
  auto ok = recvAs<OKMsg>(first.ch(), kFrameAccepted);
  ASSERT_TRUE(ok) << ok.error().text();
  swapFromAnotherSession();
  // A guess at a secret: in checksum mode an unwanted file would confirm it.
  std::string guess = dir / "guess";
  test::makeDirs(guess);
  test::writeFile(guess + "/secret.txt", "outside secret");
  SendOpts opts;
  opts.dryRun = opts.checksum = true;
  std::vector<std::string> notes;
  Sender sender(first.ch(), SenderConfig{.src = guess,
                                         .opts = opts,
                                         .peerOS = "posix",
                                         .logPeer = [&](LogLevel, const std::string& text) { notes.push_back(text); }});
  auto result = sender.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Zugriff verweigert: " + jail + "/data liegt außerhalb des freigegebenen Ordners " + jail);
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(sender.stats().upToDateFiles, 0);
  expectOutsideUntouched();
}

}  // namespace
}  // namespace kv
