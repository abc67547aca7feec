// The folder listing on real trees and the dispatch of the listing and
// database requests: in process for the permission rules, and through a real
// agent-stdio process against a private MariaDB server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "agent/agent.hpp"
#include "agent/listing.hpp"
#include "core/lang.hpp"
#include "support/support.hpp"
#include "sys/stream.hpp"

namespace kv {
namespace {

using test::TempDir;

// Messages are compared word for word below and the language is set by a free function, not per
// object, so each test pins it first and changes it again afterwards. gtest builds a new fixture
// for each test, so every tree starts in a fresh folder.
class Listing : public ::testing::Test {
 protected:
  void SetUp() override { setLang("de"); }
  void TearDown() override { setLang(""); }
  TempDir dir_;
};

TEST_F(Listing, CapsFolderNamesAt400AndCountsEverythingElse) {
  test::makeDirs(dir_ / "big");
  // Counting from 1000 gives all names four digits, so order by name equals order by number: d1000
  // to d1400 are 401 folders, one over the cap, and the last is the one cut.
  for (int i = 0; i < 401; ++i) test::makeDirs(dir_ / ("big/d" + std::to_string(1000 + i)));
  // Five plain files and the FIFO made next add up to the 6 expected in res.files. The folder
  // dropped by the cap is not part of that count; only res.more tells of it.
  for (int i = 0; i < 5; ++i) test::writeFile(dir_ / ("big/f" + std::to_string(i)), "x");
  ::mkfifo((dir_ / "big/fifo").c_str(), 0600);
  ListRes res = listDir(Policy(), dir_ / "big");
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(res.abs, dir_ / "big");
  EXPECT_EQ(res.parent, dir_.path());
  ASSERT_EQ(res.dirs.size(), 400u);
  EXPECT_EQ(res.dirs.front(), "d1000");
  EXPECT_EQ(res.dirs.back(), "d1399") << "the first 400 by name; d1400 is left out";
  EXPECT_TRUE(res.more);
  EXPECT_EQ(res.files, 6);
  // Pins the wire form of a listing without subfolders: dirs is null rather than an empty array,
  // unset err and more do not appear, and the text ends in a newline.
  EXPECT_EQ(json::encode(listDir(Policy(), dir_ / "big/d1000")),
            "{\"abs\":\"" + dir_ / "big/d1000" + "\",\"parent\":\"" + dir_ / "big" + "\",\"dirs\":null,\"files\":0}\n");
}

TEST_F(Listing, LinksCountByTheirTargetAndNamesAreRepaired) {
  test::makeDirs(dir_ / "top/real");
  test::makeDirs(dir_ / "elsewhere");
  test::writeFile(dir_ / "top/file", "x");
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), (dir_ / "top/to-folder").c_str()), 0);
  // A relative target is looked up from the folder that holds the link, so this one reaches
  // top/file. The link named loop points at itself and cannot be resolved; like the broken one it
  // must still be counted, not dropped or reported as an error.
  ASSERT_EQ(::symlink("file", (dir_ / "top/to-file").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (dir_ / "top/broken").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (dir_ / "top/loop").c_str()), 0);
  test::makeDirs(dir_ / "top/.hidden");
  // The hex escape stops at the blank, so the name holds the single byte 0xff, which cannot occur
  // in UTF-8. The listing replaces it with a question mark, as the reply is sent as JSON text.
  test::makeDirs(dir_ / "top/bad\xff name");
  ListRes res = listDir(Policy(), dir_ / "top");
  // Links to folders appear under their own name, not their target's, and are sorted in among the
  // real folders.
  EXPECT_EQ(res.dirs, (std::vector<std::string>{".hidden", "bad? name", "real", "to-folder"}));
  EXPECT_EQ(res.files, 4) << "file, to-file, broken and loop";
  EXPECT_FALSE(res.more);
}

TEST_F(Listing, TheJailBoundsTheListingAndItsParent) {
  test::makeDirs(dir_ / "share/sub");
  test::makeDirs(dir_ / "outside/secret");
  ASSERT_EQ(::symlink((dir_ / "outside").c_str(), (dir_ / "share/escape").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (dir_ / "share/inner").c_str()), 0);
  // The two flags permit sending and receiving, in that order. Both are on, so whatever is refused
  // below is refused because of the folder alone.
  Policy jail = Policy::create(dir_ / "share", true, true).value();

  ListRes top = listDir(jail, "  ");
  EXPECT_EQ(top.abs, dir_ / "share") << "a blank path lists the jail";
  EXPECT_EQ(top.parent, "") << "nothing above the jail's top";
  EXPECT_EQ(top.dirs, (std::vector<std::string>{"inner", "sub"})) << "escape leads out: a link, not a folder";
  // The one entry counted here is the link escape, so it stays visible as a number though its name
  // is not given.
  EXPECT_EQ(top.files, 1);

  ListRes sub = listDir(jail, "sub");
  EXPECT_EQ(sub.abs, dir_ / "share/sub");
  EXPECT_EQ(sub.parent, dir_ / "share");

  // The answer keeps the spelling of the request: inner is not replaced by share/sub, even though
  // the check has to look at where the link ends.
  EXPECT_EQ(listDir(jail, "inner").abs, dir_ / "share/inner") << "a link that stays inside may be listed";

  const std::string refused = "Zugriff verweigert: ";
  // Covers an absolute path beside the jail, climbing out, a link leading out, a path continued
  // through that link, and an unrelated system folder. The reply to each carries only the error,
  // without a resolved path or names.
  for (std::string path : {dir_ / "outside", std::string(".."), std::string("escape"), dir_ / "share/escape/secret",
                           std::string("/etc")}) {
    SCOPED_TRACE(path);
    ListRes res = listDir(jail, path);
    EXPECT_TRUE(res.err.starts_with(refused)) << res.err;
    EXPECT_EQ(res.abs, "");
    EXPECT_TRUE(res.dirs.empty());
  }
}

// Inside a jail a link that leads out never counts as a folder, whatever it
// points at, so the listing tells nothing about what exists outside. Links
// that stay inside count by their target.
TEST_F(Listing, InsideAJailLinksOutAreEntriesWhateverTheyPointAt) {
  test::makeDirs(dir_ / "share/sub/deeper");
  test::makeDirs(dir_ / "outside/folder");
  test::writeFile(dir_ / "outside/file", "x");
  // The member folder says whether the link must appear in dirs; the other links must show up in
  // the files count.
  struct Case {
    std::string name, target;
    bool folder;
  };
  // Relative targets start at share/sub. The target of out-through-in goes through in-absolute to
  // share/sub/deeper, then three steps up to the folder that holds share, and from there into
  // outside. A check of only the first element would take it for a link that stays inside.
  const Case cases[] = {
      {"out-folder", dir_ / "outside/folder", false},
      {"out-file", dir_ / "outside/file", false},
      {"out-missing", dir_ / "outside/missing", false},
      {"out-root", "/", false},
      {"out-relative", "../../outside/folder", false},
      {"out-through-in", "in-absolute/../../../outside/folder", false},
      {"in-absolute", dir_ / "share/sub/deeper", true},
      {"in-relative", "deeper", true},
      {"in-up", "../sub/deeper", true},
      {"in-self", "../sub", true},
      {"in-missing", "nothing", false},
  };
  // Making a symlink stores the target text without looking it up, so out-through-in can be made
  // before the in-absolute link it passes through, and missing targets are no error.
  for (const auto& c : cases)
    ASSERT_EQ(::symlink(c.target.c_str(), (dir_ / ("share/sub/" + c.name)).c_str()), 0) << c.name;
  Policy jail = Policy::create(dir_ / "share", true, true).value();
  ListRes res = listDir(jail, "sub");
  ASSERT_EQ(res.err, "");
  std::vector<std::string> folders = {"deeper"};
  for (const auto& c : cases)
    if (c.folder) folders.push_back(c.name);
  // The listing is ordered by name while the table is grouped by kind, so the expected names must
  // be sorted before the comparison.
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(res.dirs, folders);
  // Eleven links and the real folder deeper are twelve entries. Five of them are folders (deeper
  // and four in- links), which leaves 7: the six out- links and in-missing.
  EXPECT_EQ(res.files, static_cast<std::int64_t>(std::size(cases) + 1 - folders.size()));

  // Without a jail a link counts by its target, wherever that is.
  ListRes open = listDir(Policy(), dir_ / "share/sub");
  EXPECT_NE(std::find(open.dirs.begin(), open.dirs.end(), "out-folder"), open.dirs.end());
}

TEST_F(Listing, RootAndUnreadableFolders) {
  ListRes root = listDir(Policy(), "");
  EXPECT_EQ(root.abs, "/");
  EXPECT_EQ(root.parent, "");
  // Only membership is checked, since the rest of the root folder differs from machine to machine.
  EXPECT_NE(std::find(root.dirs.begin(), root.dirs.end(), "tmp"), root.dirs.end());

  // Unlike a refusal by the jail, a folder that is not there still yields abs and parent next to
  // the error.
  ListRes missing = listDir(Policy(), dir_ / "missing");
  EXPECT_EQ(missing.err, dir_ / "missing" + ": nicht gefunden");
  EXPECT_EQ(missing.abs, dir_ / "missing");
  EXPECT_EQ(missing.parent, dir_.path());

  test::writeFile(dir_ / "plain", "x");
  // The path operator returns a string, so the message can be written straight behind the file
  // name in the same literal.
  EXPECT_EQ(listDir(Policy(), dir_ / "plain").err, dir_ / "plain: kein Ordner");

  EXPECT_EQ(listDir(Policy(), " ").abs, "/");
  // The error text is made while listing, so a change of language takes effect with the next call.
  // TearDown changes it again.
  setLang("en");
  EXPECT_EQ(listDir(Policy(), dir_ / "missing").err, dir_ / "missing" + ": not found");
}

// Serves one request in process and returns the agent's reply frame.
struct Reply {
  // Stays 0 when no frame could be received, which matches no reply type the tests expect.
  char type = 0;
  std::string payload;
};

// Both ends of the pipe live on this one thread, so the reply has to be flushed out of the agent's
// channel before the controller's end reads it. The payload is copied into a string of its own, so
// the result outlives both channels.
Reply serveOne(const Policy& policy, char type, const std::string& payload) {
  auto [agentEnd, controllerEnd] = memoryPipePair();
  Channel agent(std::shared_ptr<ByteStream>(std::move(agentEnd)), "agent");
  Channel controller(std::shared_ptr<ByteStream>(std::move(controllerEnd)), "controller");
  auto served = serveExtra(agent, policy, type, payload);
  EXPECT_TRUE(served.has_value()) << served.error().text();
  EXPECT_TRUE(agent.flush());
  auto frame = controller.recv();
  if (!frame) return {};
  return {frame->type, std::string(frame->payload)};
}

TEST(ServeExtra, PermissionsDecideEachRequest) {
  setLang("de");
  TempDir dir;
  Policy open;
  Policy jailed = Policy::create(dir.path(), true, true).value();
  Policy sendOnly = Policy::create("", true, false).value();
  Policy receiveOnly = Policy::create("", false, true).value();
  const std::string jailText =
      "Datenbank-Funktionen sind bei einer auf einen Ordner beschränkten Gegenstelle abgeschaltet.";
  const std::string notTarget = "Dieser Server ist nicht als Ziel freigegeben.";
  const std::string notSource = "Dieser Server ist nicht als Quelle freigegeben.";
  // Policies are held by reference and must outlive the table. The import under a jail sends text
  // that is not JSON and still expects the jail message, so permission is decided before the
  // payload is decoded.
  struct Case {
    const char* name;
    const Policy& policy;
    char type;
    std::string payload;
    char replyType;
    std::string errorText;  // for E replies
  } const cases[] = {
      {"listing under a jail", jailed, 'l', "{\"path\":\"\"}", 'L', ""},
      {"list under a jail", jailed, 'q', "{}", 'E', jailText},
      {"export under a jail", jailed, 'u', "{}", 'E', jailText},
      {"import under a jail", jailed, 'o', "not even JSON", 'E', jailText},
      {"setup under a jail", jailed, 'i', "{}", 'E', jailText},
      {"import without receiving", sendOnly, 'o', "{}", 'E', notTarget},
      {"setup without receiving", sendOnly, 'i', "{\"pma\":true}", 'E', notTarget},
      {"export without sending", receiveOnly, 'u', "{\"databases\":[\"a\"]}", 'E', notSource},
      {"list needs neither direction", receiveOnly, 'q', "{}", 'y', ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = serveOne(c.policy, c.type, c.payload);
    EXPECT_EQ(reply.type, c.replyType);
    if (c.replyType == 'E') {
      EXPECT_EQ(decode<ErrMsg>(reply.payload)->msg, c.errorText);
    }
  }
  EXPECT_EQ(decode<ListRes>(serveOne(jailed, 'l', "").payload)->abs, dir.path());
  setLang("");
}

TEST(ServeExtra, UnreadablePayloadEndsTheSession) {
  auto [agentEnd, controllerEnd] = memoryPipePair();
  Channel agent(std::shared_ptr<ByteStream>(std::move(agentEnd)), "agent");
  // The payload is valid JSON but an array where each request expects an object. A refused
  // permission is answered with an E frame and counts as served; this comes back as a Proto error
  // instead. The open policy makes sure no permission check answers first.
  for (char type : {'l', 'q', 'u', 'o', 'i'}) {
    auto served = serveExtra(agent, Policy(), type, "[1,2]");
    ASSERT_FALSE(served.has_value()) << type;
    EXPECT_EQ(served.error().kind(), ErrorKind::Proto);
  }
}

// The real agent process against the private server: its requests, the
// failures, and that it leaves nothing in its temporary folder.
class AgentDatabase : public ::testing::Test {
 protected:
  // A broken test server fails the test, an unavailable one skips it. gtest runs no test body
  // after either, so the tests can use db_ without checking it for null.
  void SetUp() override {
    auto access = test::testDatabase();
    if (!access.error.empty()) FAIL() << access.error;
    if (!access.db) GTEST_SKIP() << access.skipReason;
    db_ = access.db;
  }

  // The order is fixed: the 12 greeting bytes arrive outside any frame and must be read before a
  // Channel takes over the stream, then hellos are exchanged, and only then may requests follow.
  // Each call replaces channel_, so ask always speaks to the agent started last.
  std::unique_ptr<test::Child> startAgent(std::map<std::string, std::string> env = {}) {
    test::RunOptions opts;
    opts.cwd = dir_.path();
    opts.env = std::move(env);
    opts.env["HOME"] = dir_.path();
    opts.env["TMPDIR"] = tmp_.path();
    // Keeps settings of the calling shell out of the agent. MissingClientProgram passes KV_MYSQL
    // in env although it is listed here, and counts on the passed value winning over the removal.
    opts.unsetEnv = {"KV_LANG", "KV_MYSQL"};
    auto child = test::Child::start({test::kovantaBinary(), "agent-stdio"}, opts);
    std::string greeting(12, '\0');
    EXPECT_TRUE(readFull(*child->stream(), std::span<char>(greeting.data(), greeting.size())));
    channel_ = std::make_unique<Channel>(child->stream(), "agent", nullptr);
    Hello hello = makeHello(nullptr);
    // The agent answers in the language named in the hello, which is why German texts can be
    // expected from a separate process.
    hello.lang = "de";
    EXPECT_TRUE(channel_->sendMsg(kFrameHello, hello));
    EXPECT_TRUE(recvAs<Hello>(*channel_, kFrameHello).has_value());
    return child;
  }

  // Takes just the next frame as the answer, so it fits requests that are answered by a single
  // frame.
  Reply ask(char type, const std::string& payload) {
    EXPECT_TRUE(channel_->send(type, payload));
    auto frame = channel_->recv();
    if (!frame) return {};
    return {frame->type, std::string(frame->payload)};
  }

  // Only the password varies, so a failed login can be put down to it and not to host, port or
  // user.
  std::string credsJson(const std::string& pass) {
    return json::encode(DBListReq{DBCreds{db_->host, db_->port, db_->user, pass}});
  }

  // Borrowed from the test support, not owned by the fixture.
  const test::TestDatabase* db_ = nullptr;
  TempDir dir_, tmp_;
  std::unique_ptr<Channel> channel_;
};

TEST_F(AgentDatabase, ListsDatabasesAndReportsFailuresWithoutEndingTheSession) {
  auto agent = startAgent();
  Reply ok = ask('q', credsJson(db_->pass));
  ASSERT_EQ(ok.type, 'y') << ok.payload;
  auto listed = decode<DBListRes>(ok.payload).value();
  EXPECT_EQ(listed.err, "");
  EXPECT_TRUE(listed.version.find("MariaDB") != std::string::npos) << listed.version;
  ASSERT_TRUE(listed.databases.has_value());
  for (const auto& d : *listed.databases) EXPECT_FALSE(d.name == "mysql" || d.name == "sys") << d.name;

  // A failed login is an ordinary y reply with err filled in, not an E frame. The folder request
  // sent afterwards shows that the session goes on.
  Reply wrong = ask('q', credsJson("wrong"));
  ASSERT_EQ(wrong.type, 'y');
  // The raw JSON is searched to make sure that a failure says null, which a reader can tell apart
  // from a server without databases.
  EXPECT_NE(wrong.payload.find("\"databases\":null"), std::string::npos) << wrong.payload;
  EXPECT_NE(wrong.payload.find("\"err\":\"Datenbank meldet: ERROR 1045 (28000): Access denied for user"),
            std::string::npos)
      << wrong.payload;

  Reply listing = ask('l', "{\"path\":\"" + dir_.path() + "\"}");
  EXPECT_EQ(listing.type, 'L');
  ASSERT_TRUE(channel_->send(kFrameQuit, "{}"));
  // Nothing later in this test would push the quit frame out, and wait below depends on the agent
  // having received it.
  ASSERT_TRUE(channel_->flush());
  EXPECT_EQ(agent->wait(), 0);
  // Looked at only after the agent has exited, so its own tidying up is finished.
  EXPECT_EQ(test::treeSnapshot(tmp_.path()), "") << "no option file left behind";
}

TEST_F(AgentDatabase, MissingClientProgram) {
  // A client named explicitly but absent gives a start failure; the second half, with no client
  // named and nothing on PATH, must give the different message that none was found.
  auto agent = startAgent({{"KV_MYSQL", dir_ / "no-client"}});
  auto missing = decode<DBListRes>(ask('q', credsJson(db_->pass)).payload).value();
  EXPECT_TRUE(missing.err.starts_with("Datenbank-Programm konnte nicht gestartet werden: ")) << missing.err;
  EXPECT_FALSE(missing.databases.has_value());
  // Lets go of the first process before startAgent replaces the channel that was talking to it.
  agent.reset();

  test::makeDirs(dir_ / "emptybin");
  agent = startAgent({{"PATH", dir_ / "emptybin"}});
  auto none = decode<DBListRes>(ask('q', credsJson(db_->pass)).payload).value();
  EXPECT_EQ(none.err,
            "Auf diesem Server wurden keine MySQL/MariaDB-Programme (mysql, mysqldump) gefunden. Ist die Datenbank "
            "hier installiert?");
}

// An agent killed while its client runs: the login was never in a file
// with a name, so nothing of it is left for anyone to read.
TEST(AgentCrash, LeavesNoOptionFileBehind) {
  TempDir dir, tmp;
  // Stands in for the database client, so no server is needed. The pid is written under a
  // temporary name and then renamed, so the waiting loop below cannot read a half-written file.
  // With exec, sleep takes over the shell's pid, and the number in the file stays right.
  test::writeFile(dir / "mysql", "#!/bin/sh\necho $$ > \"" + dir / "client.pid.tmp" + "\"\nmv \"" +
                                     dir / "client.pid.tmp\" \"" + dir / "client.pid" + "\"\nexec sleep 300\n");
  ::chmod((dir / "mysql").c_str(), 0755);
  test::RunOptions opts;
  opts.env = {{"HOME", dir.path()}, {"TMPDIR", tmp.path()}, {"KV_MYSQL", dir / "mysql"}};
  auto agent = test::Child::start({test::kovantaBinary(), "agent-stdio"}, opts);
  std::string greeting(12, '\0');
  ASSERT_TRUE(readFull(*agent->stream(), std::span<char>(greeting.data(), greeting.size())));
  Channel ch(agent->stream(), "agent", nullptr);
  ASSERT_TRUE(ch.sendMsg(kFrameHello, makeHello(nullptr)));
  ASSERT_TRUE(recvAs<Hello>(ch, kFrameHello).has_value());
  ASSERT_TRUE(ch.sendMsg(kFrameDatabaseList, DBListReq{DBCreds{"", 0, "root", "geheim"}}));
  ASSERT_TRUE(ch.flush());
  // Polls every 10 ms up to 1000 times, about ten seconds, so a client that does not start fails
  // the next check instead of hanging the test.
  for (int i = 0; i < 1000 && !std::filesystem::exists(dir / "client.pid"); ++i) ::usleep(10000);
  ASSERT_TRUE(std::filesystem::exists(dir / "client.pid"));
  pid_t client = std::atoi(test::readFile(dir / "client.pid").c_str());
  ::kill(agent->pid(), SIGKILL);
  // SIGKILL cannot be caught, so the agent had no chance to clean up. Waiting makes sure it is
  // gone before its temporary folder is examined, while the client still runs.
  agent->wait();
  EXPECT_EQ(test::treeSnapshot(tmp.path()), "");
  // atoi gives 0 for unreadable text, and kill with pid 0 would hit the test's own process group,
  // so this must stop the test first.
  ASSERT_GT(client, 0);
  ::kill(client, SIGKILL);
}

}  // namespace
}  // namespace kv
