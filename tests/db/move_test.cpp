// Export and import on their own, with stand-in programs in place of the
// server's dump program and client: the frames each side sends, the
// arguments the programs get, the refusals, and what happens when a program
// fails at either end. The real programs against real servers are in
// tests/agent/database_test.cpp.
#include "db/move.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "core/lang.hpp"
#include "db/blocks.hpp"
#include "db/db.hpp"
#include "support/random.hpp"
#include "support/support.hpp"
#include "sys/stream.hpp"

namespace kv {
namespace {

using test::randomBytes;

using test::ScopedEnv;
using test::writeProgram;

struct Received {
  char type = 0;
  std::string payload;
};

std::string lines(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += i + "\n";
  return out;
}

class StandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    setLang("de");
    client("cat > \"$out/imported\"\n");
    dumper("cat \"$out/dump.txt\"\n");
    test::writeFile(dir_ / "dump.txt", "");
  }
  void TearDown() override { setLang(""); }

  // The client: answers -e queries (failing when told to), otherwise runs
  // the import behaviour with the dump on its standard input.
  void client(const std::string& importBehaviour, const std::string& version = "10.11.6-MariaDB-1:10.11.6+maria~deb12",
              bool loginFails = false) {
    std::string query = loginFails ? "echo \"ERROR 1045 (28000): Access denied for user 'kv'@'localhost' (using "
                                     "password: YES)\" >&2; exit 1\n"
                                   : "case \"$*\" in *VERSION*) echo '" + version + "';; *) echo 1;; esac; exit 0\n";
    writeProgram(dir_ / "mysql", "out=\"" + dir_.path() +
                                     "\"\n"
                                     "echo \"$*\" >> \"$out/client-calls\"\n"
                                     "case \"$*\" in *' -e '*)\n" +
                                     query + ";; esac\n" + importBehaviour);
  }
  // The dump program: prints its version text for --version, otherwise
  // records its arguments and runs the behaviour.
  void dumper(const std::string& behaviour, const std::string& version = "mysqldump  Ver 10.19 Distrib 10.11.6-MariaDB") {
    writeProgram(dir_ / "mysqldump", "out=\"" + dir_.path() +
                                         "\"\n"
                                         "if [ \"$1\" = --version ]; then echo '" + version + "'; exit 0; fi\n"
                                         "printf '%s\\n' \"$@\" > \"$out/dump-args\"\n" + behaviour);
  }
  bool ran(const std::string& name) { return std::filesystem::exists(dir_ / name); }
  // A slow machine may see a progress frame even for a short or empty dump.
  static std::vector<Received> withoutProgress(std::vector<Received> frames) {
    std::erase_if(frames, [](const Received& f) { return f.type == 'g'; });
    return frames;
  }

  // Runs the export on a thread and collects every frame it sends.
  std::vector<Received> exportFrames(const DBDumpReq& req) {
    auto [agentEnd, controllerEnd] = memoryPipePair();
    Channel agent(std::shared_ptr<ByteStream>(std::move(agentEnd)), "agent");
    Channel controller(std::shared_ptr<ByteStream>(std::move(controllerEnd)), "controller");
    Status result;
    std::thread worker([&] {
      result = dbDump(agent, req);
      (void)agent.flush();
      agent.close();
    });
    std::vector<Received> frames;
    while (auto frame = controller.recv()) frames.push_back({frame->type, std::string(frame->payload)});
    worker.join();
    EXPECT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(test::treeSnapshot(tmp_.path()), "") << "no option file left";
    return frames;
  }

  DBDumpReq dumpOf(std::vector<std::string> names) { return DBDumpReq{DBCreds{"", 0, "kv", "geheim"}, std::move(names)}; }

  test::TempDir dir_, tmp_;
  ScopedEnv path_{"PATH", "/usr/bin:/bin"};
  ScopedEnv client_{kMysqlVar, dir_ / "mysql"};
  ScopedEnv dump_{kMysqldumpVar, dir_ / "mysqldump"};
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
};

// The import running on a thread; the test plays the controller.
class ImportRun {
 public:
  explicit ImportRun(DBLoadReq req = DBLoadReq{DBCreds{"", 0, "kv", "geheim"}}) {
    auto [agentEnd, controllerEnd] = memoryPipePair(4 << 20);
    agent_ = std::make_unique<Channel>(std::shared_ptr<ByteStream>(std::move(agentEnd)), "agent");
    controller = std::make_unique<Channel>(std::shared_ptr<ByteStream>(std::move(controllerEnd)), "controller");
    worker_ = std::thread([this, req] {
      result_ = dbLoad(*agent_, req);
      (void)agent_->flush();
    });
  }
  ~ImportRun() {
    if (worker_.joinable()) {
      controller->close();
      worker_.join();
    }
  }
  Received next() {
    auto frame = controller->recv();
    if (!frame) return {};
    return {frame->type, std::string(frame->payload)};
  }
  void send(char type, std::string_view payload) { ASSERT_TRUE(controller->send(type, payload)); }
  void sendEnd(const DBEnd& end) {
    ASSERT_TRUE(controller->sendMsg(kFrameDumpEnd, end));
    ASSERT_TRUE(controller->flush());
  }
  // Waits for the import to return.
  Status finish() {
    worker_.join();
    return result_;
  }
  std::unique_ptr<Channel> controller;

 private:
  std::unique_ptr<Channel> agent_;
  Status result_;
  std::thread worker_;
};

TEST_F(StandIns, ExportArgumentsFollowTheDumpProgram) {
  const std::vector<std::string> common = {"--single-transaction", "--quick", "--routines", "--triggers",
                                           "--events", "--hex-blob", "--default-character-set=utf8mb4",
                                           "--no-tablespaces"};
  struct Case {
    const char* version;
    bool gtidOption;
  } const cases[] = {
      {"mysqldump  Ver 10.19 Distrib 10.11.6-MariaDB, for debian-linux-gnu (x86_64)", false},
      {"mysqldump  Ver 8.0.36 for Linux on x86_64 (MySQL Community Server - GPL)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    dumper("cat \"$out/dump.txt\"\n", c.version);
    auto frames = withoutProgress(exportFrames(dumpOf({"shop", "Blog Daten", "ünï"})));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].type, 'K');
    EXPECT_EQ(frames[1].type, 'n');
    std::string args = test::readFile(dir_ / "dump-args");
    ASSERT_TRUE(args.starts_with("--defaults-extra-file=")) << args;
    std::vector<std::string> rest = common;
    if (c.gtidOption) rest.push_back("--set-gtid-purged=OFF");
    for (const char* a : {"--databases", "shop", "Blog Daten", "ünï"}) rest.push_back(a);
    EXPECT_EQ(args.substr(args.find('\n') + 1), lines(rest));
    EXPECT_EQ(args.find("geheim"), std::string::npos);
  }
}

TEST_F(StandIns, ExportSendsBlocksRawOrCompressedAndTheTotal) {
  // Incompressible data travels raw in full blocks, compressible text as Z.
  std::string noise = randomBytes(2 * kDumpBlock + 1000, 3);
  std::string text;
  while (text.size() < kDumpBlock + 5000) text += "INSERT INTO t VALUES (" + std::to_string(text.size()) + ");\n";
  test::writeFile(dir_ / "dump.txt", noise + text);
  auto frames = exportFrames(dumpOf({"shop"}));

  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames.front().type, 'K');
  EXPECT_EQ(frames.front().payload, "{}\n");
  std::string rebuilt;
  std::vector<std::pair<char, std::size_t>> blocks;
  ZUnpacker unpacker;
  for (const auto& f : frames) {
    if (f.type == 'D') rebuilt += f.payload;
    if (f.type == 'Z') rebuilt += std::string(unpacker.unpack(f.payload).value());
    if (f.type == 'D' || f.type == 'Z') blocks.emplace_back(f.type, f.type == 'D' ? f.payload.size() : 0);
  }
  EXPECT_EQ(rebuilt, noise + text);
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0], std::make_pair('D', kDumpBlock));
  EXPECT_EQ(blocks[1], std::make_pair('D', kDumpBlock));
  EXPECT_EQ(blocks[2].first, 'Z') << "the block that mixes the noise's end with text shrinks";
  EXPECT_EQ(blocks[3].first, 'Z');
  auto end = decode<DBEnd>(frames.back().payload).value();
  EXPECT_EQ(frames.back().type, 'n');
  EXPECT_EQ(end.err, "");
  EXPECT_EQ(end.bytes, static_cast<std::int64_t>(noise.size() + text.size()));
}

TEST_F(StandIns, EmptyDumpAndProgress) {
  auto frames = withoutProgress(exportFrames(dumpOf({"empty"})));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, 'K');
  EXPECT_EQ(frames[1].type, 'n');
  EXPECT_EQ(frames[1].payload, "{\"bytes\":0}\n");

  // Output that pauses: a block after the pause brings a progress frame
  // with the bytes sent so far.
  test::writeFile(dir_ / "part.txt", std::string(600 * 1024, 'a'));
  dumper("cat \"$out/part.txt\"; sleep 1; cat \"$out/part.txt\"\n");
  frames = exportFrames(dumpOf({"slow"}));
  std::vector<std::int64_t> progress;
  for (const auto& f : frames)
    if (f.type == 'g') progress.push_back(decode<ScanProg>(f.payload).value().bytes);
  ASSERT_FALSE(progress.empty());
  for (auto bytes : progress) {
    EXPECT_EQ(bytes % static_cast<std::int64_t>(kDumpBlock), 0) << bytes;
    EXPECT_GT(bytes, 0);
  }
  EXPECT_EQ(frames.back().type, 'n');
  EXPECT_EQ(decode<DBEnd>(frames.back().payload).value().bytes, 1200 * 1024);
}

TEST_F(StandIns, ExportRefusalsComeBeforeAnyProgramRuns) {
  struct Case {
    const char* name;
    std::vector<std::string> databases;
    std::string error;
  } const cases[] = {
      {"none", {}, "Keine Datenbank ausgewählt."},
      {"empty name", {"shop", ""}, "Ungültiger Datenbankname: \"\""},
      {"option-like", {"-x"}, "Ungültiger Datenbankname: \"-x\""},
      {"option with value", {"shop", "--where=1", "blog"}, "Ungültiger Datenbankname: \"--where=1\""},
      {"line feed", {"a\nb"}, "Ungültiger Datenbankname: \"a\\nb\""},
      {"carriage return", {"a\rb"}, "Ungültiger Datenbankname: \"a\\rb\""},
      {"NUL", {std::string("a\0b", 3)}, "Ungültiger Datenbankname: \"a\\x00b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frames = exportFrames(dumpOf(c.databases));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, 'E');
    EXPECT_EQ(decode<ErrMsg>(frames[0].payload).value().msg, c.error);
  }
  EXPECT_FALSE(ran("client-calls")) << "not even the login check ran";
  EXPECT_FALSE(ran("dump-args"));
  EXPECT_TRUE(validDatabaseName("a-b"));
  EXPECT_TRUE(validDatabaseName("ü 😀"));
}

TEST_F(StandIns, ExportFailures) {
  setLang("en");
  auto refused = [&](const DBDumpReq& req) {
    auto frames = exportFrames(req);
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames.at(0).type, 'E');
    return decode<ErrMsg>(frames.at(0).payload).value().msg;
  };
  client("", "", true);
  EXPECT_EQ(refused(dumpOf({"shop"})),
            "Old database: Database says: ERROR 1045 (28000): Access denied for user 'kv'@'localhost' (using password: "
            "YES)");
  EXPECT_FALSE(ran("dump-args"));

  client("");
  {
    ScopedEnv missing(kMysqldumpVar, std::nullopt);
    ScopedEnv path("PATH", dir_ / "empty");
    EXPECT_EQ(refused(dumpOf({"shop"})),
              "No MySQL/MariaDB programs (mysql, mysqldump) were found on this server. Is the database installed here?");
  }
  {
    // The version check fails to start too; the start of the dump itself is what is reported.
    ScopedEnv gone(kMysqldumpVar, dir_ / "gone");
    EXPECT_EQ(refused(dumpOf({"shop"})),
              "The export could not be started: start " + dir_ / "gone" + ": no such file or directory");
  }

  // A dump program that fails after sending data: the data stays sent and
  // the end frame carries the program's last words, or its exit status.
  setLang("de");
  test::writeFile(dir_ / "dump.txt", std::string(kDumpBlock + 10, 'x'));
  const struct {
    const char* behaviour;
    const char* err;
  } failing[] = {
      {"cat \"$out/dump.txt\"; echo 'mysqldump: Got error: 1044: Access denied to database' >&2; exit 2\n",
       "Export fehlgeschlagen: mysqldump: Got error: 1044: Access denied to database"},
      {"cat \"$out/dump.txt\"; exit 3\n", "Export fehlgeschlagen: exit status 3"},
      {"cat \"$out/dump.txt\"; kill -9 $$\n", "Export fehlgeschlagen: signal 9 (killed)"},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.behaviour);
    dumper(c.behaviour);
    auto frames = exportFrames(dumpOf({"shop"}));
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames.back().type, 'n');
    auto end = decode<DBEnd>(frames.back().payload).value();
    EXPECT_EQ(end.err, c.err);
    EXPECT_EQ(end.bytes, static_cast<std::int64_t>(kDumpBlock + 10));
  }
}

TEST_F(StandIns, ExportEndsItsProgramWhenTheControllerGoes) {
  // A dump that never ends; the controller hangs up after the first block.
  dumper("echo $$ > \"$out/dump.pid\"; exec yes 'INSERT INTO t VALUES (1);'\n");
  auto [agentEnd, controllerEnd] = memoryPipePair();
  Channel agent(std::shared_ptr<ByteStream>(std::move(agentEnd)), "agent");
  Channel controller(std::shared_ptr<ByteStream>(std::move(controllerEnd)), "controller");
  Status result;
  std::thread worker([&] { result = dbDump(agent, dumpOf({"shop"})); });
  EXPECT_EQ(controller.recv()->type, 'K');
  EXPECT_EQ(controller.recv()->type, 'Z');
  controller.close();
  worker.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::ConnLost);
  pid_t pid = std::stoi(test::readFile(dir_ / "dump.pid"));
  EXPECT_NE(::kill(pid, 0), 0) << "the dump program was killed and waited for";
  EXPECT_EQ(test::treeSnapshot(tmp_.path()), "");
}

// A dump text whose sandbox header line comes first and whose collation
// name is cut by the block boundary.
std::string headerAndSplitName() {
  std::string text =
      "/*M!999999\\- enable the sandbox mode */ \nUSE shop;\nCREATE TABLE a (x TEXT) COLLATE=utf8mb4_0900_ai_ci;\n-- ";
  text.append(kDumpBlock - 9 - text.size(), 'x');
  text += "utf8mb4_0900_ai_ci;\n";
  return text;
}

TEST_F(StandIns, ImportFiltersTheStreamForAMariaDBTarget) {
  std::string text = headerAndSplitName();
  ImportRun run;
  ASSERT_EQ(run.next().type, 'K');
  ZPacker packer;
  std::string first(packer.pack(std::string_view(text).substr(0, kDumpBlock)));
  run.send('Z', first);
  run.send('D', std::string_view(text).substr(kDumpBlock));
  run.sendEnd(DBEnd{"", static_cast<std::int64_t>(text.size())});
  Received reply = run.next();
  ASSERT_EQ(reply.type, 'm');
  auto res = decode<DBRes>(reply.payload).value();
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(res.notes, (std::vector<std::string>{
                           "MariaDB-Kopfzeile (\"sandbox mode\") für den Import entfernt.",
                           "Sortierung utf8mb4_0900_ai_ci an 2 Stellen durch utf8mb4_unicode_520_ci ersetzt (MySQL 8 -> "
                           "MariaDB).",
                       }));
  EXPECT_TRUE(run.finish().has_value());
  std::string imported = test::readFile(dir_ / "imported");
  std::string expected = text.substr(text.find('\n') + 1);
  for (std::size_t at; (at = expected.find("utf8mb4_0900_ai_ci")) != std::string::npos;)
    expected.replace(at, 18, "utf8mb4_unicode_520_ci");
  EXPECT_EQ(imported, expected);
  std::string calls = test::readFile(dir_ / "client-calls");
  EXPECT_TRUE(calls.ends_with(" --default-character-set=utf8mb4 --binary-mode --local-infile=0\n")) << calls;
  EXPECT_EQ(test::treeSnapshot(tmp_.path()), "");
}

TEST_F(StandIns, ImportLeavesTheStreamAloneForAMySQLTarget) {
  client("cat > \"$out/imported\"\n", "8.0.36");
  setLang("en");
  const std::string text = "USE shop;\nCREATE TABLE a (x TEXT) COLLATE=utf8mb4_0900_ai_ci;\n";
  ImportRun run;
  ASSERT_EQ(run.next().type, 'K');
  run.send('D', text);
  run.sendEnd(DBEnd{"", static_cast<std::int64_t>(text.size())});
  Received reply = run.next();
  EXPECT_EQ(reply.type, 'm');
  EXPECT_EQ(reply.payload, "{}\n");
  EXPECT_TRUE(run.finish().has_value());
  EXPECT_EQ(test::readFile(dir_ / "imported"), text);
}

TEST_F(StandIns, AClientThatStopsEarlyIsAnsweredAtOnceAndTheRestDrained) {
  client("echo 'ERROR 1064 (42000) at line 1: You have an error in your SQL syntax' >&2\nexit 1\n");
  ImportRun run;
  ASSERT_EQ(run.next().type, 'K');
  std::string statements;
  while (statements.size() < kDumpBlock) statements += "SELECT " + std::to_string(statements.size()) + ";\n";
  // Until the client's end shows, writes may still fill the pipe.
  for (int i = 0; i < 4; ++i) run.send('D', statements);
  ASSERT_TRUE(run.controller->flush());
  Received early = run.next();
  ASSERT_EQ(early.type, 'm') << "answered before the end of the stream";
  EXPECT_EQ(decode<DBRes>(early.payload).value().err,
            "Import fehlgeschlagen: ERROR 1064 (42000) at line 1: You have an error in your SQL syntax");
  // The rest of the export still comes and is dropped, corrupt blocks included.
  for (int i = 0; i < 3; ++i) run.send('D', randomBytes(kDumpBlock, 9));
  run.send('Z', "not deflate");
  run.sendEnd(DBEnd{"", 0});
  EXPECT_TRUE(run.finish().has_value()) << "the session goes on";
  run.controller->close();
  EXPECT_EQ(run.next().type, 0) << "no second reply";
}

TEST_F(StandIns, ImportFailuresAtTheEnd) {
  const struct {
    const char* name;
    const char* behaviour;
    DBEnd end;
    const char* err;
  } cases[] = {
      {"client fails at the end", "cat >/dev/null; echo 'ERROR 1146 (42S02) at line 9: no such table' >&2; exit 1\n",
       DBEnd{"", 3}, "Import fehlgeschlagen: ERROR 1146 (42S02) at line 9: no such table"},
      {"client killed", "cat >/dev/null; kill -9 $$\n", DBEnd{"", 3}, "Import fehlgeschlagen: signal 9 (killed)"},
      {"export failed on the source", "cat > \"$out/imported\"\n", DBEnd{"Export fehlgeschlagen: disk full", 3},
       "Export fehlgeschlagen: disk full – der Import wurde abgebrochen, die Zieldatenbank ist unvollständig."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client(c.behaviour);
    ImportRun run;
    ASSERT_EQ(run.next().type, 'K');
    run.send('D', "/*M!999999\\- enable the sandbox mode */\nSELECT 1;\n");
    run.sendEnd(c.end);
    Received reply = run.next();
    ASSERT_EQ(reply.type, 'm');
    auto res = decode<DBRes>(reply.payload).value();
    EXPECT_EQ(res.err, c.err);
    EXPECT_EQ(res.notes, std::vector<std::string>{"MariaDB-Kopfzeile (\"sandbox mode\") für den Import entfernt."})
        << "notes come with a failure too";
    EXPECT_TRUE(run.finish().has_value());
  }
}

TEST_F(StandIns, ImportProtocolBreaksEndTheSession) {
  client("echo $$ > \"$out/client.pid.tmp\"; mv \"$out/client.pid.tmp\" \"$out/client.pid\"; cat > /dev/null\n");
  const struct {
    const char* name;
    char type;
    std::string payload;
    const char* text;
  } cases[] = {
      {"corrupt block", 'Z', "garbage", "Protokollfehler: komprimierter Block defekt"},
      {"block too large", 'Z', std::string(ZPacker().pack(std::string(kDumpBlock + 1, 'a'))),
       "Protokollfehler: komprimierter Block defekt"},
      {"foreign frame", 'Q', "{}", "Protokollfehler: unerwarteter Frame 'Q' beim Import"},
      {"error frame", 'E', "{\"msg\":\"x\"}", "Protokollfehler: unerwarteter Frame 'E' beim Import"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "client.pid");
    ImportRun run;
    ASSERT_EQ(run.next().type, 'K');
    for (int i = 0; i < 3000 && !ran("client.pid"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    run.send('D', "USE shop;\nCREATE TABLE a (x INT);\n");
    run.send(c.type, c.payload);
    ASSERT_TRUE(run.controller->flush());
    Status result = run.finish();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Proto);
    EXPECT_EQ(result.error().text(), c.text);
    pid_t pid = std::stoi(test::readFile(dir_ / "client.pid"));
    EXPECT_NE(::kill(pid, 0), 0) << "the client was killed and waited for";
  }
  EXPECT_EQ(test::treeSnapshot(tmp_.path()), "");
}

TEST_F(StandIns, ARefusedStatementNeverReachesTheClient) {
  // The client records what it got and whether its input ended; killed, it
  // does neither.
  client("cat > \"$out/imported\"; echo ended > \"$out/ended\"\n");
  const std::string aborted = " – der Import wurde abgebrochen, die Zieldatenbank ist unvollständig.";
  const std::string before = "USE shop;\nCREATE TABLE t (x INT);\nINSERT INTO t VALUES (1);\n";
  // The filter holds back the end of each block; the message shows what the judge saw.
  const std::string after = "SELECT 2;\n-- the rest of the block\n";
  struct Case {
    const char* name;
    std::vector<std::string> databases;
    std::vector<std::string> blocks;
    std::string error;  // empty: the stream goes through
  } const cases[] = {
      {"a grant in the first block", {"shop"}, {before + "GRANT ALL ON *.* TO x@'%';\n" + after, "SELECT 3;\n"},
       "Der Datenbank-Dump enthält eine nicht erlaubte Anweisung: GRANT ALL ON *.* TO x@'%'" + aborted},
      {"a statement cut by the block boundary",
       {"shop"},
       {before + "CREATE DATA", "BASE other;\n" + after, "SELECT 3;\n"},
       "Der Datenbank-Dump enthält eine nicht erlaubte Anweisung: CREATE DATABASE other" + aborted},
      {"the last statement, without its end", {"shop"}, {before + "DROP DATABASE blog"},
       "Der Datenbank-Dump enthält eine nicht erlaubte Anweisung: DROP DATABASE blog" + aborted},
      {"a second named database", {"shop", "blog"}, {before + "USE blog;\nCREATE TABLE p (y INT);\n"}, ""},
      {"without names, only the first", {}, {before + "USE blog;\n"},
       "Der Datenbank-Dump enthält eine nicht erlaubte Anweisung: USE blog" + aborted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "imported");
    std::filesystem::remove(dir_ / "ended");
    ImportRun run(DBLoadReq{DBCreds{"", 0, "kv", "geheim"}, c.databases});
    ASSERT_EQ(run.next().type, 'K');
    // After a refusal the rest of the export still comes and is dropped.
    std::string all;
    for (const auto& block : c.blocks) {
      run.send('D', block);
      all += block;
    }
    run.sendEnd(DBEnd{"", 0});
    Received reply = run.next();
    ASSERT_EQ(reply.type, 'm');
    EXPECT_EQ(decode<DBRes>(reply.payload).value().err, c.error);
    EXPECT_TRUE(run.finish().has_value()) << "the session goes on";
    std::string imported = ran("imported") ? test::readFile(dir_ / "imported") : "";
    if (c.error.empty()) {
      EXPECT_TRUE(ran("ended"));
      EXPECT_EQ(imported, all);
    } else {
      EXPECT_FALSE(ran("ended")) << "killed before its input closed, the client ran nothing it held";
      EXPECT_EQ(imported.find("SELECT 2"), std::string::npos) << imported;
      EXPECT_TRUE(before.starts_with(imported) || imported.starts_with(before)) << imported;
    }
  }
  EXPECT_EQ(test::treeSnapshot(tmp_.path()), "");
}

TEST_F(StandIns, ImportRefusals) {
  auto refusal = [](DBLoadReq req = DBLoadReq{}) {
    ImportRun run(req);
    Received r = run.next();
    EXPECT_EQ(r.type, 'E');
    EXPECT_TRUE(run.finish().has_value());
    return decode<ErrMsg>(r.payload).value_or(ErrMsg{}).msg;
  };
  client("", "", true);
  EXPECT_EQ(refusal(), "Neue Datenbank: Datenbank meldet: ERROR 1045 (28000): Access denied for user 'kv'@'localhost' "
                       "(using password: YES)");
  {
    ScopedEnv missing(kMysqlVar, std::nullopt);
    ScopedEnv path("PATH", dir_ / "empty");
    EXPECT_EQ(refusal(), "Auf diesem Server wurden keine MySQL/MariaDB-Programme (mysql, mysqldump) gefunden. Ist die "
                         "Datenbank hier installiert?");
  }
  EXPECT_EQ(test::treeSnapshot(tmp_.path()), "");
}

}  // namespace
}  // namespace kv
