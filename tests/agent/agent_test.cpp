/*
 * Checks the agent as a real child process spoken to over its pipes, and through direct calls to
 * the functions it is built from. A session runs in a fixed order: greeting, both Hellos, requests
 * with their replies, then a quit frame or an error, after which the exit code is read. Other
 * tests feed prepared bytes to standard input or run copies that may delete themselves. The direct
 * calls depend on the language and the digest offer of the test process, which outlive a single
 * call.
 */
#include "agent/agent.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "agent/candidates.hpp"
#include "agent/work.hpp"
#include "core/lang.hpp"
#include "core/version.hpp"
#include "support/support.hpp"
#include "sys/stream.hpp"

namespace kv {
namespace {

using test::Child;
using test::TempDir;

// A real `kovanta agent-stdio` child, talked to over its pipes. It runs in an
// empty folder with HOME pointing there, so a test can check that nothing
// was written anywhere.
class AgentProcess {
 public:
  explicit AgentProcess(const TempDir& dir, std::map<std::string, std::string> env = {}) {
    test::RunOptions opts;
    opts.env = std::move(env);
    opts.cwd = dir.path();
    // Set after env is taken over, so a HOME passed by a test is replaced. KV_LANG is removed to
    // keep the language of the calling shell out of the results.
    opts.env["HOME"] = dir.path();
    opts.unsetEnv = {"KV_LANG"};
    child_ = Child::start({test::kovantaBinary(), "agent-stdio"}, opts);
    channel_ = std::make_unique<Channel>(child_->stream(), "child", nullptr);
  }
  Channel& ch() { return *channel_; }
  Child& child() { return *child_; }
  // The greeting is 12 raw bytes ahead of the first frame. It must be read before the channel
  // receives, or its bytes would be taken for a frame header. An early end gives an empty string,
  // which fails the comparison.
  std::string readGreeting() {
    std::string g(12, '\0');
    if (!readFull(*child_->stream(), std::span<char>(g.data(), g.size()))) return {};
    return g;
  }
  // Must be the first exchange with a new child. When no Hello arrives, the failure is recorded
  // and a default one returned, so the test goes on. The error text is evaluated only if the
  // expectation fails.
  Hello handshake(Hello mine) {
    EXPECT_EQ(readGreeting(), kAgentGreeting);
    EXPECT_TRUE(ch().sendMsg(kFrameHello, mine));
    auto theirs = recvAs<Hello>(ch(), kFrameHello);
    EXPECT_TRUE(theirs.has_value()) << theirs.error().text();
    return theirs.value_or(Hello{});
  }

 private:
  std::unique_ptr<Child> child_;
  std::unique_ptr<Channel> channel_;
};

Hello controllerHello(std::string lang = "") {
  Hello h = makeHello(nullptr);
  h.lang = std::move(lang);
  return h;
}

// After a fatal Receiver error the drain's time limit closes the channel;
// on standard streams that must end a read that waits for a stalled Sender.
// A forked child reads its real standard input, a pipe nobody writes to.
TEST(AgentStdio, ClosingTheChannelEndsABlockedRead) {
  // The write end of input stays open and unused until the end of the test, so the child's read
  // gets neither data nor an end of file. Only closing the channel can end it.
  int input[2], output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(input[0], 0);
    ::dup2(output[1], 1);
    auto stream = standardStreams();
    // A code of its own tells a failed setup from a frame that should not have come (1).
    if (!stream) ::_exit(3);
    auto ch = stdioChannel(std::shared_ptr<ByteStream>(std::move(*stream)));
    std::thread closer([&] {
      // Gives recvRaw time to block first, so that the close meets a waiting read.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ch->close();
    });
    // No frame is the expected result and becomes exit code 0. The child leaves by _exit, so it
    // does not run the exit handlers copied from the test process.
    auto frame = ch->recvRaw();
    closer.join();
    ::_exit(frame ? 1 : 0);
  }
  ::close(input[0]);
  ::close(output[1]);
  int status = 0;
  // Up to 200 rounds of 50 ms make the 10 s limit.
  for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Zero means the child still runs. If the loop has already collected it, this call returns -1
  // and leaves status as it was, which leads to the check in the else branch.
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the read on standard input was still blocked after 10 s";
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ::close(input[1]);
  ::close(output[0]);
}

TEST(AgentStdio, ServesHelloStatProbeAndQuits) {
  TempDir dir;
  test::makeDirs(dir / "data/sub");
  test::writeFile(dir / "data/f.txt", "x");
  AgentProcess agent(dir);
  Hello hello = agent.handshake(controllerHello("de"));
  EXPECT_EQ(hello.proto, 2);
  EXPECT_EQ(hello.version, kVersion);
  EXPECT_EQ(hello.os, "posix");
  EXPECT_EQ(hello.home, dir.path());
  EXPECT_TRUE(hello.jail.empty());
  EXPECT_TRUE(hello.allowSend && hello.allowRecv);
  EXPECT_EQ(hello.lang, "de");
  EXPECT_EQ(hello.admin, ::geteuid() == 0);
  EXPECT_TRUE(hello.xxh128);

  // A relative path is resolved against the agent's working folder, here the test folder.
  ASSERT_TRUE(agent.ch().sendMsg(kFrameStat, StatReq{"data"}));
  auto st = recvAs<StatRes>(agent.ch(), kFrameStatReply);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->abs, dir / "data");
  EXPECT_TRUE(st->exists);
  EXPECT_TRUE(st->isDir);
  EXPECT_GT(st->free, 0);
  EXPECT_FALSE(st->owner.empty());

  // A missing path is an answer and not an error: it comes back absolute with exists false.
  ASSERT_TRUE(agent.ch().sendMsg(kFrameStat, StatReq{"data/missing/deeper"}));
  auto missing = recvAs<StatRes>(agent.ch(), kFrameStatReply);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->exists);
  EXPECT_EQ(missing->abs, dir / "data/missing/deeper");

  ASSERT_TRUE(agent.ch().sendMsg(kFrameStat, StatReq{"   "}));
  auto blank = recvAs<StatRes>(agent.ch(), kFrameStatReply);
  ASSERT_TRUE(blank.has_value());
  // Blanks alone count as no path. The refusal travels inside the normal reply, in the language
  // the Hello asked for, and the next request is served as usual.
  EXPECT_EQ(blank->err, "Pfad fehlt");
  EXPECT_TRUE(blank->abs.empty());

  ASSERT_TRUE(agent.ch().sendMsg(kFrameProbe, EmptyMsg{}));
  auto probe = recvAs<ProbeRes>(agent.ch(), kFrameProbeReply);
  ASSERT_TRUE(probe.has_value());

  ASSERT_TRUE(agent.ch().sendMsg(kFrameQuit, EmptyMsg{}));
  ASSERT_TRUE(agent.ch().flush());
  EXPECT_EQ(agent.child().wait(), 0);
}

// One request costs one bounded, linear piece of work: a stat of a path with
// 64,000 elements and a scan of 1,000,000 paths are refused with a text the
// controller shows, a reply too large for a frame becomes an E frame, and
// after each the session goes on. (CPU and memory are measured outside the
// tests; nothing here is timed.)
TEST(AgentStdio, HugeRequestsAreAnsweredOrRefusedAndTheSessionGoesOn) {
  TempDir dir;
  // A folder whose scan summary is large: five files named by long paths.
  std::string deep = dir / "big";
  // Each level adds 251 bytes, 14 levels 3,514, and a file name another 251, so each path has over
  // 3,700 bytes. Five of them make about 19 KB per scan result: a thousand results exceed 16 MiB,
  // ten stay far below.
  for (int level = 0; level < 14; ++level) deep += "/" + std::string(250, static_cast<char>('a' + level));
  test::makeDirs(deep);
  for (int i = 1; i <= 5; ++i) test::writeFile(deep + "/" + std::string(250, static_cast<char>('0' + i)), std::string(i, 'x'));
  AgentProcess agent(dir);
  agent.handshake(controllerHello("de"));
  auto stat = [&](const std::string& path) {
    EXPECT_TRUE(agent.ch().sendMsg(kFrameStat, StatReq{path}));
    return recvAs<StatRes>(agent.ch(), kFrameStatReply).value_or(StatRes{});
  };
  // The reply to a scan after its progress frames.
  auto scanReply = [&]() {
    auto frame = agent.ch().recv();
    while (frame && frame->type == kFrameScanProgress) frame = agent.ch().recv();
    return frame;
  };
  // Puts whatever arrived into words, so a failed comparison shows the wrong frame type or the
  // connection error.
  auto refusal = [&]() -> std::string {
    auto frame = scanReply();
    if (!frame) return "no frame: " + frame.error().text();
    if (frame->type != 'E') return std::string("frame ") + frame->type;
    return decode<ErrMsg>(frame->payload).value_or(ErrMsg{}).msg;
  };

  std::string elements64k;
  // Two bytes per element make 128,000 bytes, well over the limit of 32,767.
  for (int i = 0; i < 64000; ++i) elements64k += "/x";
  StatRes refused = stat(elements64k);
  EXPECT_EQ(refused.err, "Pfad zu lang (mehr als 32767 Bytes)");
  EXPECT_EQ(refused.abs, "");

  std::string elements16k = dir.path();
  // 32,000 bytes plus the test folder's path stay just under the limit, so this one is examined
  // although nothing is there.
  for (int i = 0; i < 16000; ++i) elements16k += "/x";
  StatRes missing = stat(elements16k);
  EXPECT_EQ(missing.err, "");
  EXPECT_EQ(missing.abs, elements16k);
  EXPECT_FALSE(missing.exists);
  EXPECT_GT(missing.free, 0);

  std::string million = "{\"paths\":[\"x\"";
  // The first path is already in the text, so the loop starts at 1 to reach exactly 1,000,000. At
  // 4 bytes each the request is about 4 MB, so its own frame is not too large; only the count is
  // refused.
  for (int i = 1; i < 1'000'000; ++i) million += ",\"x\"";
  million += "]}\n";
  ASSERT_TRUE(agent.ch().send(kFrameScan, million));
  EXPECT_EQ(refusal(), "Zu viele Pfade in einer Analyse (1000000, höchstens 1000).");
  EXPECT_EQ(stat("big").abs, dir / "big") << "the session goes on";

  ScanReq thousand;
  // Exactly the permitted number, so the request passes the count check and fails only on the size
  // of its reply.
  thousand.paths.assign(kMaxScanPaths, "big");
  ASSERT_TRUE(agent.ch().sendMsg(kFrameScan, thousand));
  EXPECT_EQ(refusal(), "Die Antwort wäre größer als 16 MiB und kann nicht gesendet werden – bitte weniger auf einmal "
                       "anfragen.");
  EXPECT_TRUE(stat("big").isDir) << "the session goes on";

  thousand.paths.assign(10, "big");
  ASSERT_TRUE(agent.ch().sendMsg(kFrameScan, thousand));
  auto frame = scanReply();
  ASSERT_TRUE(frame) << frame.error().text();
  ASSERT_EQ(frame->type, 'C');
  auto answered = decode<ScanRes>(frame->payload);
  ASSERT_TRUE(answered) << answered.error().text();
  ASSERT_EQ(answered->results.size(), 10u);
  EXPECT_EQ(answered->results[9].files, 5);

  ASSERT_TRUE(agent.ch().sendMsg(kFrameQuit, EmptyMsg{}));
  ASSERT_TRUE(agent.ch().flush());
  EXPECT_EQ(agent.child().wait(), 0);
}

TEST(AgentStdio, UnknownRequestGetsOneErrorAndEndsTheSession) {
  TempDir dir;
  AgentProcess agent(dir);
  agent.handshake(controllerHello());
  // The frame itself is well formed; only its type is unknown.
  ASSERT_TRUE(agent.ch().send('X', "{}"));
  auto reply = agent.ch().recv();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->type, 'E');
  EXPECT_EQ(decode<ErrMsg>(reply->payload)->msg, "unbekannte Anfrage");
  auto after = agent.ch().recv();
  ASSERT_FALSE(after.has_value());
  // After the one error frame the agent hangs up, so the next read reports a lost connection
  // rather than a second message.
  EXPECT_EQ(after.error().kind(), ErrorKind::ConnLost);
  EXPECT_EQ(agent.child().wait(), 1);
  EXPECT_NE(agent.child().stderrText().find("unbekannte Anfrage 'X'"), std::string::npos)
      << agent.child().stderrText();
}

TEST(AgentStdio, OldProtocolGetsTheMismatchTextInTheControllersLanguage) {
  TempDir dir;
  AgentProcess agent(dir);
  // The steps of handshake are done by hand, because this Hello is refused and no Hello comes
  // back.
  ASSERT_EQ(agent.readGreeting(), kAgentGreeting);
  Hello old = controllerHello("en");
  old.proto = 1;
  ASSERT_TRUE(agent.ch().sendMsg(kFrameHello, old));
  auto reply = recvAs<Hello>(agent.ch(), kFrameHello);
  ASSERT_FALSE(reply.has_value());
  // The agent's error frame arrives through recvAs as an error of kind Remote that carries its
  // text.
  EXPECT_EQ(reply.error().kind(), ErrorKind::Remote);
  EXPECT_EQ(reply.error().message(),
            "The Kovanta versions do not match – please use the same version on both servers.");
  EXPECT_EQ(agent.child().wait(), 1);
  EXPECT_NE(agent.child().stderrText().find("the protocol version of the other side does not match"),
            std::string::npos);
}

// Hostile or broken input: each ends the session with exit code 1, within
// the time limit, and writes nothing. What is broken is said on standard
// error; input that merely ends is a controller that has gone, and over SSH
// a word about it would reach the operator's terminal after the fact.
TEST(AgentStdio, BadInputEndsTheSessionCleanly) {
  // The fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  std::string noise(4096, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  const std::string hello = std::string("H") + [] {
    std::string p = json::encode(controllerHello());
    std::string len(4, '\0');
    // A frame is a type byte, the payload length in four bytes with the highest first, then the
    // payload. A payload of 300 bytes has the length bytes 00 00 01 2C.
    len[0] = static_cast<char>(p.size() >> 24);
    len[1] = static_cast<char>(p.size() >> 16);
    len[2] = static_cast<char>(p.size() >> 8);
    len[3] = static_cast<char>(p.size());
    return len + p;
  }();
  struct Case {
    const char* name;
    std::string input;
    const char* expectOnStderr;  // empty: nothing at all
  };
  // The texts contain null bytes, so their lengths are given; otherwise a string would stop at the
  // first one. The cut frame announces 0x40, that is 64 bytes, but only 10 follow.
  const Case cases[] = {
      {"random bytes", noise, "kovanta agent-stdio:"},
      {"header announcing 4 GiB", std::string("H\xff\xff\xff\xff", 5), "Frame zu groß"},
      {"frame cut in the middle", std::string("H\0\0\0\x40{\"proto\":2", 15), ""},
      {"undecodable hello", std::string("H\0\0\0\x03{x}", 8), "Nachricht nicht lesbar"},
      {"undecodable request", hello + std::string("s\0\0\0\x05[1,2]", 10), "Nachricht nicht lesbar"},
      {"request cut off", hello + std::string("s\0\0\0\x20{\"pa", 9), ""},
      {"no input at all", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    test::RunOptions opts;
    opts.cwd = dir.path();
    opts.env["HOME"] = dir.path();
    opts.unsetEnv = {"KV_LANG"};
    opts.input = c.input;
    opts.timeoutSeconds = 30;
    auto res = test::runKovanta({"agent-stdio"}, opts);
    EXPECT_EQ(res.exitCode, 1);
    // Looks at the first character, so the field must be an empty string and not null where
    // silence is expected.
    if (*c.expectOnStderr) EXPECT_NE(res.err.find(c.expectOnStderr), std::string::npos) << res.err;
    else EXPECT_EQ(res.err, "");
    // The greeting goes out in every case, even with no input at all, so it does not wait for the
    // other side.
    EXPECT_TRUE(res.out.starts_with(kAgentGreeting));
    EXPECT_EQ(test::treeSnapshot(dir.path()), "");
  }
}

TEST(AgentStdio, SelfDeleteOnlyRemovesPushedCopies) {
  // The bootstrap's folder goes with its copy, but only when empty: the
  // agent never deletes recursively.
  struct Case {
    const char* folder;
    const char* name;
    const char* other;  // a further file in the folder, or null
    bool fileGone;
    bool folderGone;
  };
  // The copy goes only if its own name starts with .kv-agent-, and the folder only if its name
  // does too and nothing else is left in it. The fifth row keeps the folder because of the further
  // file; the last keeps both, as the copy has a plain name.
  const Case cases[] = {
      {"ordner", "kovanta-copy", nullptr, false, false},
      {"ordner", ".kv-agent-123", nullptr, true, false},
      {".kv-agent-aB3dE5fG7h", ".kv-agent-kovanta", nullptr, true, true},
      {".kv-agent-4711-3", ".kv-agent-kovanta", nullptr, true, true},
      {".kv-agent-aB3dE5fG7h", ".kv-agent-kovanta", "fremd.txt", true, false},
      {".kv-agent-aB3dE5fG7h", "kovanta", nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + "/" + c.name);
    TempDir dir;
    std::string folder = dir / c.folder, copy = folder + "/" + c.name;
    test::makeDirs(folder);
    // The copy must be a complete, executable program, because it is started from its own path and
    // deletes that.
    test::writeFile(copy, test::readFile(test::kovantaBinary()));
    ::chmod(copy.c_str(), 0700);
    if (c.other) test::writeFile(folder + "/" + c.other, "x");
    test::RunOptions opts;
    // A quit frame without payload: the type and four zero length bytes.
    opts.input = std::string("Q\0\0\0\0", 5);
    auto res = test::runProgram({copy, "agent-stdio", "--self-delete"}, opts);
    struct stat st {};
    // A failing stat means the entry is gone, which is compared with the table.
    EXPECT_EQ(::stat(copy.c_str(), &st) != 0, c.fileGone);
    EXPECT_EQ(::stat(folder.c_str(), &st) != 0, c.folderGone);
  }
}

TEST(AgentCandidates, OnlyFoldersThatExistAndHoldSomethingOnce) {
  setLang("de");
  TempDir dir;
  test::makeDirs(dir / "home/anna");
  test::makeDirs(dir / "srv");  // empty: left out
  test::makeDirs(dir / "root");
  test::writeFile(dir / "root/.profile", "x");
  test::makeDirs(dir / "www");
  test::writeFile(dir / "www/index.html", "x");
  // The same folder twice (root's home is /root): listed once, under the first label.
  std::vector<CandidateRule> rules{
      {dir / "home", "Benutzer-Verzeichnisse", "user directories"},
      {dir / "root", "Home-Verzeichnis von root", "home directory of root"},
      {dir / "www", "Webseiten", "websites"},
      {dir / "srv", "Dienst-Daten", "service data"},
      {dir / "vmail", "virtuelle Postfächer", "virtual mailboxes"},
      {dir / "root/", "dein Home-Verzeichnis", "your home directory"},
      {"", "leer", "empty"},
  };
  // Three of seven rules remain: srv is empty, vmail does not exist, the last has no path, and
  // root/ with its slash is the same folder as root. A hidden file or an empty subfolder is enough
  // to count as content.
  auto picked = pickCandidates(rules, PathSystem::Posix);
  ASSERT_EQ(picked.size(), 3u);
  EXPECT_EQ(picked[0].path, dir / "home");
  EXPECT_EQ(picked[1].path, dir / "root");
  EXPECT_EQ(picked[1].label, "Home-Verzeichnis von root");
  EXPECT_EQ(picked[2].label, "Webseiten");

  auto win = windowsCandidateTable("C:\\Users\\anna", "C:", {"C:\\", "E:\\"});
  ASSERT_EQ(win.size(), 8u);
  EXPECT_EQ(win[0].mustBeNonEmpty, false);
  EXPECT_EQ(win[4].path, "C:\\Users");
  EXPECT_EQ(win[7].path, "E:\\");
  EXPECT_EQ(win[7].labelDe, "Laufwerk E:");
  EXPECT_EQ(win[7].labelEn, "Drive E:");
}

// What tests of older peers rely on: the switch takes the offer out of the
// Hello, and a digest is agreed only when both sides offer it.
TEST(AgentHello, Xxh128IsOfferedUnlessSwitchedOffAndAgreedOnlyByBoth) {
  TempDir dir;
  // The variable reaches only the child, so the test process still offers the digest in the next
  // check.
  AgentProcess old(dir, {{"KV_TEST_NO_XXH128", "1"}});
  EXPECT_FALSE(old.handshake(controllerHello()).xxh128);
  EXPECT_NE(json::encode(makeHello(nullptr)).find(R"("xxh128":true)"), std::string::npos);
  Hello peer = makeHello(nullptr);
  EXPECT_EQ(agreedDigest(peer), DigestKind::Xxh3);
  peer.xxh128 = false;
  // The peer no longer offers it, so both fall back to SHA-256. Below, the peer offers it again
  // but this side does not, with the same result.
  EXPECT_EQ(agreedDigest(peer), DigestKind::Sha256);
  peer.xxh128 = true;
  offerFastDigest(false);
  EXPECT_EQ(agreedDigest(peer), DigestKind::Sha256);
  EXPECT_FALSE(makeHello(nullptr).xxh128);
  // The switch holds for the whole process; left off, it would change the Hello in later tests.
  offerFastDigest(true);
}

TEST(AgentHello, SystemLabelFromOsRelease) {
  // Only PRETTY_NAME counts, with either kind of quotes removed. NAME alone is not used, and the
  // label is then plain "Linux".
  EXPECT_EQ(systemLabelFrom("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(systemLabelFrom("PRETTY_NAME='Alpine'"), "Alpine");
  EXPECT_EQ(systemLabelFrom("NAME=x\n"), "Linux");
  EXPECT_EQ(systemLabelFrom(""), "Linux");
}

TEST(AgentHello, JailedPolicyShowsInHelloAndCandidates) {
  setLang("en");
  TempDir dir;
  // The two flags are sending and receiving, in this order, as the Hello shows below.
  auto policy = Policy::create(dir.path(), true, false);
  ASSERT_TRUE(policy.has_value()) << policy.error().text();
  Hello h = makeHello(&*policy);
  EXPECT_EQ(h.jail, dir.path());
  EXPECT_TRUE(h.allowSend);
  EXPECT_FALSE(h.allowRecv);
  EXPECT_EQ(h.lang, "en");
  auto c = dataCandidates(&*policy);
  // With a shared folder set, that folder is the only candidate; the usual places of the system
  // are not listed.
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].label, "shared folder");
  // Takes back the language, so that later tests do not inherit English texts.
  setLang("");
}

}  // namespace
}  // namespace kv
