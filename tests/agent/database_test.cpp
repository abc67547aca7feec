// Databases moved between two private MariaDB servers through two real
// agent processes and a small controller that forwards the frames: the
// whole content arrives (tables, a view, routines, a trigger, an event,
// binary data, emoji, a table of a few hundred MB) while each agent's memory
// stays small; refusals and failures reach the controller with their texts
// and leave the sessions usable. Also the setup request through the agent.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/agent.hpp"
#include "core/lang.hpp"
#include "db/blocks.hpp"
#include "db/move.hpp"
#include "support/db_relay.hpp"
#include "support/setup_standins.hpp"
#include "support/support.hpp"

namespace kv {
namespace {

using test::TempDir;

std::string clientProgram() { return test::SetupStandIns::realPath("mariadb"); }

// Runs SQL as the server's root through its socket; returns the output.
std::string sql(const test::TestDatabase& db, const std::string& text) {
  test::RunOptions opts;
  opts.timeoutSeconds = 240;
  auto run = test::runProgram(
      {clientProgram(), "--no-defaults", "--socket=" + db.socket, "--default-character-set=utf8mb4", "-N", "-B", "-e", text},
      opts);
  EXPECT_EQ(run.exitCode, 0) << text.substr(0, 200) << ": " << run.err;
  return run.out;
}

// Peak resident memory of a running process, in KiB.
long peakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

struct Agent {
  std::unique_ptr<test::Child> child;
  std::unique_ptr<Channel> ch;

  std::pair<char, std::string> ask(char type, const std::string& payload) {
    EXPECT_TRUE(ch->send(type, payload));
    auto frame = ch->recv();
    if (!frame) return {};
    return {frame->type, std::string(frame->payload)};
  }
  // The session still answers requests.
  void expectAlive(const test::TestDatabase& db) {
    auto reply = ask('q', json::encode(DBListReq{DBCreds{db.host, db.port, db.user, db.pass}}));
    EXPECT_EQ(reply.first, 'y') << reply.second;
  }
  int quit() {
    EXPECT_TRUE(ch->send(kFrameQuit, "{}"));
    EXPECT_TRUE(ch->flush());
    return child->wait();
  }
};

class TwoServers : public ::testing::Test {
 protected:
  void SetUp() override {
    setLang("de");
    auto source = test::testDatabase("main");
    auto target = test::testDatabase("other");
    for (const auto* access : {&source, &target})
      if (!access->error.empty()) FAIL() << access->error;
    if (!source.db) GTEST_SKIP() << source.skipReason;
    if (!target.db) GTEST_SKIP() << target.skipReason;
    source_ = source.db;
    target_ = target.db;
  }
  void TearDown() override { setLang(""); }

  Agent startAgent(std::map<std::string, std::string> env = {}) {
    test::RunOptions opts;
    opts.cwd = dir_.path();
    opts.env = std::move(env);
    opts.env["HOME"] = dir_.path();
    opts.env.try_emplace("TMPDIR", tmp_.path());
    opts.unsetEnv = {"KV_LANG"};
    if (!opts.env.contains("KV_MYSQL")) opts.unsetEnv.push_back("KV_MYSQL");
    opts.unsetEnv.push_back("KV_MYSQLDUMP");
    Agent agent;
    agent.child = test::Child::start({test::kovantaBinary(), "agent-stdio"}, opts);
    std::string greeting(12, '\0');
    EXPECT_TRUE(readFull(*agent.child->stream(), std::span<char>(greeting.data(), greeting.size())));
    agent.ch = std::make_unique<Channel>(agent.child->stream(), "agent", nullptr);
    Hello hello = makeHello(nullptr);
    hello.lang = "de";
    EXPECT_TRUE(agent.ch->sendMsg(kFrameHello, hello));
    EXPECT_TRUE(recvAs<Hello>(*agent.ch, kFrameHello).has_value());
    return agent;
  }

  static DBCreds creds(const test::TestDatabase& db) { return DBCreds{db.host, db.port, db.user, db.pass}; }

  const test::TestDatabase* source_ = nullptr;
  const test::TestDatabase* target_ = nullptr;
  TempDir dir_, tmp_;
};

// Everything the target must have received, in a form to compare.
std::string fingerprint(const test::TestDatabase& db, const std::vector<std::string>& tables) {
  std::string out;
  for (const auto& t : tables) out += sql(db, "CHECKSUM TABLE " + t + " EXTENDED; SELECT COUNT(*) FROM " + t);
  out += sql(db,
             "SELECT TABLE_NAME, VIEW_DEFINITION, DEFINER FROM information_schema.VIEWS "
             "WHERE TABLE_SCHEMA = 'kvmove_shop';"
             "SELECT ROUTINE_NAME, ROUTINE_TYPE, ROUTINE_DEFINITION, DEFINER FROM information_schema.ROUTINES "
             "WHERE ROUTINE_SCHEMA = 'kvmove_shop' ORDER BY 1;"
             "SELECT TRIGGER_NAME, EVENT_MANIPULATION, ACTION_STATEMENT, DEFINER FROM information_schema.TRIGGERS "
             "WHERE TRIGGER_SCHEMA = 'kvmove_shop' ORDER BY 1;"
             "SELECT EVENT_NAME, EVENT_DEFINITION, INTERVAL_VALUE, INTERVAL_FIELD, DEFINER "
             "FROM information_schema.EVENTS "
             "WHERE EVENT_SCHEMA = 'kvmove_shop';"
             "SELECT HEX(name), HEX(note) FROM kvmove_shop.customers ORDER BY id;"
             "SELECT id, HEX(data) FROM kvmove_shop.files ORDER BY id;"
             "SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_COLLATION FROM information_schema.TABLES "
             "WHERE TABLE_SCHEMA IN ('kvmove_shop', 'kvmove_big') ORDER BY 1, 2");
  return out;
}

constexpr int kBigRows = 250000;  // about 260 MB of dump text

TEST_F(TwoServers, MovesEverythingWhileEachAgentsMemoryStaysSmall) {
  sql(*target_, "DROP DATABASE IF EXISTS kvmove_shop; DROP DATABASE IF EXISTS kvmove_big");
  sql(*source_,
      "DROP DATABASE IF EXISTS kvmove_shop; DROP DATABASE IF EXISTS kvmove_big;"
      "CREATE DATABASE kvmove_shop CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci; USE kvmove_shop;"
      "CREATE TABLE customers (id INT PRIMARY KEY AUTO_INCREMENT, name VARCHAR(100), note TEXT) ENGINE=InnoDB;"
      "INSERT INTO customers (name, note) VALUES ('Jürgen Müller', 'Grüße 😀🎉 aus Köln'),"
      "  ('李小龍', 'emoji 👍🏽 and a family 👨‍👩‍👧'), ('O''Brien', 'quote '' backslash \\\\ line\\nend tab\\tx');"
      "CREATE TABLE orders (id INT PRIMARY KEY, customer INT, total DECIMAL(10,2), at DATETIME,"
      "  FOREIGN KEY (customer) REFERENCES customers(id)) ENGINE=InnoDB;"
      "INSERT INTO orders SELECT seq, 1 + seq % 3, seq * 1.25, '2024-01-01' + INTERVAL seq MINUTE FROM seq_1_to_5000;"
      "CREATE TABLE files (id INT PRIMARY KEY, data LONGBLOB) ENGINE=InnoDB;"
      "INSERT INTO files VALUES (1, RANDOM_BYTES(1024)), (2, UNHEX('00FF00FF0D0A1A5C27')), (3, ''), (4, NULL);"
      "CREATE TABLE audit (id INT AUTO_INCREMENT PRIMARY KEY, msg VARCHAR(200)) ENGINE=InnoDB;"
      "CREATE VIEW big_orders AS SELECT id, total FROM orders WHERE total > 5000;"
      "CREATE FUNCTION net(x DECIMAL(10,2)) RETURNS DECIMAL(10,2) DETERMINISTIC RETURN x / 1.19;"
      "CREATE PROCEDURE count_orders(OUT n INT) SELECT COUNT(*) INTO n FROM orders;"
      "CREATE TRIGGER customers_ai AFTER INSERT ON customers FOR EACH ROW "
      "  INSERT INTO audit (msg) VALUES (CONCAT('neu: ', NEW.name));"
      "CREATE EVENT nightly ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01 00:00:00' DO DELETE FROM audit;\n"
      "DELIMITER ;;\n"
      "CREATE PROCEDURE tidy(IN keep INT) BEGIN"
      "  DECLARE done INT DEFAULT 0;"
      "  DECLARE CONTINUE HANDLER FOR NOT FOUND BEGIN SET done = 1; END;"
      "  l1: LOOP IF keep > 0 THEN DELETE FROM audit WHERE id < keep; ELSE LEAVE l1; END IF; LEAVE l1; END LOOP l1;"
      "  SET @s = CONCAT('SELECT ', CASE WHEN keep > 1 THEN 'keep' ELSE '0' END);"
      "  PREPARE st FROM @s; DEALLOCATE PREPARE st;"
      "END;;\n"
      "CREATE TRIGGER orders_bu BEFORE UPDATE ON orders FOR EACH ROW BEGIN"
      "  IF NEW.total < 0 THEN SET NEW.total = 0; END IF;"
      "  INSERT INTO audit (msg) VALUES (CONCAT('Bestellung; ', NEW.id, ' -- geändert'));"
      "END;;\n"
      "DELIMITER ;\n"
      "INSERT INTO customers (name, note) VALUES ('Trigger-Test', NULL);"
      "CREATE DATABASE kvmove_big; USE kvmove_big;"
      "CREATE TABLE big (id INT PRIMARY KEY, txt TEXT, bin BLOB) ENGINE=InnoDB;"
      "INSERT INTO big SELECT seq, REPEAT(CONCAT(MD5(seq), ' Zeile ü '), 12), RANDOM_BYTES(256) FROM seq_1_to_" +
          std::to_string(kBigRows));
  const std::vector<std::string> tables = {"kvmove_shop.customers", "kvmove_shop.orders", "kvmove_shop.files",
                                           "kvmove_shop.audit", "kvmove_big.big"};
  std::string expected = fingerprint(*source_, tables);

  Agent source = startAgent();
  Agent target = startAgent();
  test::RelayOutcome out = test::relayDatabases(*source.ch, *target.ch,
                                                DBDumpReq{creds(*source_), {"kvmove_shop", "kvmove_big"}},
                                                DBLoadReq{creds(*target_), {"kvmove_shop", "kvmove_big"}});
  long sourcePeak = peakKiB(source.child->pid());
  long targetPeak = peakKiB(target.child->pid());
  ASSERT_FALSE(out.failure) << out.failure->text();
  EXPECT_EQ(out.targetRefused, "");
  EXPECT_EQ(out.sourceRefused, "");
  ASSERT_TRUE(out.end && out.result);
  EXPECT_EQ(out.end->err, "");
  EXPECT_GT(out.end->bytes, 200'000'000);
  EXPECT_EQ(out.result->err, "");
  EXPECT_EQ(out.result->notes,
            std::vector<std::string>{"MariaDB-Kopfzeile (\"sandbox mode\") für den Import entfernt."});
  EXPECT_GT(out.deflateFrames, out.end->bytes / static_cast<std::int64_t>(kDumpBlock) / 2)
      << "dump text compresses; most blocks travel as Z";
  EXPECT_GT(out.progressFrames, 0);
  EXPECT_LE(out.lastProgress, out.end->bytes);

  EXPECT_EQ(fingerprint(*target_, tables), expected);
  EXPECT_EQ(sql(*target_, "SELECT kvmove_shop.net(119); CALL kvmove_shop.count_orders(@n); SELECT @n;"
                          "INSERT INTO kvmove_shop.customers (name) VALUES ('nach dem Umzug');"
                          "SELECT msg FROM kvmove_shop.audit ORDER BY id DESC LIMIT 1;"
                          "UPDATE kvmove_shop.orders SET total = -1 WHERE id = 7;"
                          "SELECT total FROM kvmove_shop.orders WHERE id = 7;"
                          "SELECT msg FROM kvmove_shop.audit ORDER BY id DESC LIMIT 1;"
                          "CALL kvmove_shop.tidy(0)"),
            "100.00\n5000\nneu: nach dem Umzug\n0.00\nBestellung; 7 -- geändert\n")
      << "routines and triggers, moved with their DEFINER, work after the move";

  // Neither agent ever held the dump: a few blocks and buffers each.
#if defined(__SANITIZE_ADDRESS__)
  const long limitKiB = 200 * 1024;  // the sanitizer's own shadow memory and quarantine
#else
  const long limitKiB = 48 * 1024;
#endif
  std::printf("[ peak memory ] source agent %ld KiB, target agent %ld KiB, dump %lld bytes\n", sourcePeak, targetPeak,
              static_cast<long long>(out.end->bytes));
  EXPECT_GT(sourcePeak, 0);
  EXPECT_LT(sourcePeak, limitKiB);
  EXPECT_GT(targetPeak, 0);
  EXPECT_LT(targetPeak, limitKiB);

  EXPECT_EQ(source.quit(), 0);
  EXPECT_EQ(target.quit(), 0);
  EXPECT_EQ(test::treeSnapshot(tmp_.path()), "") << "no option file and no dump file anywhere";
  sql(*source_, "DROP DATABASE kvmove_big");
  sql(*target_, "DROP DATABASE kvmove_big");
}

TEST_F(TwoServers, RefusalsAndFailedLoginsLeaveBothSessionsUsable) {
  Agent source = startAgent();
  Agent target = startAgent();
  DBCreds wrongSource = creds(*source_), wrongTarget = creds(*target_);
  wrongSource.pass = wrongTarget.pass = "falsch";
  const std::string aborted = " – der Import wurde abgebrochen, die Zieldatenbank ist unvollständig.";
  struct Case {
    const char* name;
    DBDumpReq dump;
    DBLoadReq load;
    std::string targetRefused;
    std::string sourceRefused;
  } const cases[] = {
      {"option-like name", DBDumpReq{creds(*source_), {"kvmove_shop", "-x"}}, DBLoadReq{creds(*target_)}, "",
       "Ungültiger Datenbankname: \"-x\""},
      {"name with a line feed", DBDumpReq{creds(*source_), {"a\nb"}}, DBLoadReq{creds(*target_)}, "",
       "Ungültiger Datenbankname: \"a\\nb\""},
      {"no name", DBDumpReq{creds(*source_), {}}, DBLoadReq{creds(*target_)}, "", "Keine Datenbank ausgewählt."},
      {"wrong password at the source", DBDumpReq{wrongSource, {"mysql"}}, DBLoadReq{creds(*target_)}, "",
       "Alte Datenbank: Datenbank meldet: ERROR 1045 (28000): Access denied for user '" + source_->user +
           "'@'127.0.0.1' (using password: YES)"},
      {"wrong password at the target", DBDumpReq{creds(*source_), {"mysql"}}, DBLoadReq{wrongTarget},
       "Neue Datenbank: Datenbank meldet: ERROR 1045 (28000): Access denied for user '" + target_->user +
           "'@'127.0.0.1' (using password: YES)",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RelayOutcome out = test::relayDatabases(*source.ch, *target.ch, c.dump, c.load);
    ASSERT_FALSE(out.failure) << out.failure->text();
    EXPECT_EQ(out.targetRefused, c.targetRefused);
    EXPECT_EQ(out.sourceRefused, c.sourceRefused);
    if (!c.sourceRefused.empty()) {
      // The waiting import was ended by the controller.
      ASSERT_TRUE(out.result);
      EXPECT_EQ(out.result->err, "Der Export konnte nicht gestartet werden" + aborted);
    }
    source.expectAlive(*source_);
    target.expectAlive(*target_);
  }
  EXPECT_EQ(source.quit(), 0);
  EXPECT_EQ(target.quit(), 0);
  EXPECT_EQ(test::treeSnapshot(tmp_.path()), "");
}

TEST_F(TwoServers, TheTargetClientDyingMidwayFailsOnlyThatImport) {
  sql(*target_, "DROP DATABASE IF EXISTS kvmove_mid");
  sql(*source_,
      "DROP DATABASE IF EXISTS kvmove_mid; CREATE DATABASE kvmove_mid;"
      "CREATE TABLE kvmove_mid.t (id INT PRIMARY KEY, b BLOB) ENGINE=InnoDB;"
      "INSERT INTO kvmove_mid.t SELECT seq, RANDOM_BYTES(1000) FROM kvmove_mid.seq_1_to_8000");
  // The import's client announces itself, then is the real one.
  test::writeProgram(dir_ / "client", "echo $$ > '" + dir_ / "client.pid" + "'\nexec '" + clientProgram() + "' \"$@\"\n");
  Agent source = startAgent();
  Agent target = startAgent({{"KV_MYSQL", dir_ / "client"}});
  test::RelayOutcome out = test::relayDatabases(
      *source.ch, *target.ch, DBDumpReq{creds(*source_), {"kvmove_mid"}}, DBLoadReq{creds(*target_)},
      [&](std::int64_t forwarded) {
        if (forwarded == 3) ::kill(std::stoi(test::readFile(dir_ / "client.pid")), SIGKILL);
      });
  ASSERT_FALSE(out.failure) << out.failure->text();
  ASSERT_TRUE(out.end && out.result);
  EXPECT_EQ(out.end->err, "") << "the export itself went well";
  EXPECT_GT(out.dataFrames + out.deflateFrames, 6);
  EXPECT_EQ(out.result->err, "Import fehlgeschlagen: signal 9 (killed)");
  target.expectAlive(*target_);
  source.expectAlive(*source_);
  EXPECT_EQ(source.quit(), 0);
  EXPECT_EQ(target.quit(), 0);
  sql(*source_, "DROP DATABASE kvmove_mid");
  sql(*target_, "DROP DATABASE IF EXISTS kvmove_mid");
}

// Sends a text to the target agent as one import, the way a hostile
// source's stream would arrive there.
DBRes importText(Agent& agent, const DBLoadReq& load, const std::string& text) {
  EXPECT_TRUE(agent.ch->sendMsg(kFrameLoadRequest, load));
  auto accepted = agent.ch->recv();
  EXPECT_TRUE(accepted && accepted->type == kFrameDumpAccepted);
  EXPECT_TRUE(agent.ch->send(kFrameDumpData, text));
  EXPECT_TRUE(agent.ch->sendMsg(kFrameDumpEnd, DBEnd{"", static_cast<std::int64_t>(text.size())}));
  auto reply = recvAs<DBRes>(*agent.ch, kFrameLoadResult);
  EXPECT_TRUE(reply.has_value()) << reply.error().text();
  return reply.value_or(DBRes{});
}

TEST_F(TwoServers, AHostileStreamIsStoppedBeforeItsStatementRuns) {
  sql(*target_,
      "DROP DATABASE IF EXISTS kvjudge; DROP DATABASE IF EXISTS kvjudge_new; DROP USER IF EXISTS 'kvjudge_evil'@'%';"
      "DROP DATABASE IF EXISTS kvjudge_keep; CREATE DATABASE kvjudge_keep; CREATE TABLE kvjudge_keep.t (x INT)");
  const std::string marker = dir_ / "marker";
  const std::string intro =
      "/*!40101 SET SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\nCREATE DATABASE IF NOT EXISTS kvjudge;\nUSE kvjudge;\n"
      "CREATE TABLE IF NOT EXISTS t (x INT);\n";
  const std::string lead = "Der Datenbank-Dump enthält eine nicht erlaubte Anweisung: ";
  const std::string aborted = " – der Import wurde abgebrochen, die Zieldatenbank ist unvollständig.";
  const struct {
    const char* name;
    std::string statement;
    std::string shown;
  } cases[] = {
      {"shell escape", "\\! touch " + marker + "\n", "\\! touch " + marker},
      {"shell command", "system touch " + marker + "\n", "system touch " + marker},
      {"another database created", "CREATE DATABASE kvjudge_new;\n", "CREATE DATABASE kvjudge_new"},
      {"another database switched to", "USE kvjudge_keep;\nDROP TABLE t;\n", "USE kvjudge_keep"},
      {"another database dropped", "DROP DATABASE kvjudge_keep;\n", "DROP DATABASE kvjudge_keep"},
      {"dropped in a versioned comment", "/*!50001 DROP DATABASE kvjudge_keep */;\n",
       "/*!50001 DROP DATABASE kvjudge_keep */"},
      {"dropped after another statement on the line", "INSERT INTO t VALUES (1); DROP DATABASE kvjudge_keep;\n",
       "DROP DATABASE kvjudge_keep"},
      {"an account", "CREATE USER 'kvjudge_evil'@'%' IDENTIFIED BY 'x';\n",
       "CREATE USER 'kvjudge_evil'@'%' IDENTIFIED BY 'x'"},
      {"a grant", "GRANT ALL PRIVILEGES ON *.* TO 'kvjudge_evil'@'%' IDENTIFIED BY 'x' WITH GRANT OPTION;\n",
       "GRANT ALL PRIVILEGES ON *.* TO 'kvjudge_evil'@'%' IDENTIFIED BY 'x' WITH GRANT OPTION"},
  };
  Agent target = startAgent();
  const DBLoadReq load{creds(*target_), {"kvjudge"}};
  const std::string untouched =
      "SELECT COUNT(*) FROM kvjudge_keep.t;"
      "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'kvjudge_new';"
      "SELECT COUNT(*) FROM mysql.user WHERE User = 'kvjudge_evil'";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DBRes res = importText(target, load, intro + c.statement + "INSERT INTO t VALUES (2);\n");
    EXPECT_EQ(res.err, lead + c.shown + aborted);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "no shell command ran";
    EXPECT_EQ(sql(*target_, untouched), "0\n0\n0\n") << "the other database, its table and the accounts are as before";
    target.expectAlive(*target_);
  }
  // The same stream without them goes through.
  EXPECT_EQ(importText(target, load, intro + "INSERT INTO t VALUES (2);\n").err, "");
  EXPECT_EQ(sql(*target_, "SELECT COUNT(*) FROM kvjudge.t WHERE x = 2"), "1\n");
  EXPECT_EQ(target.quit(), 0);
  EXPECT_EQ(test::treeSnapshot(tmp_.path()), "");
  sql(*target_, "DROP DATABASE kvjudge; DROP DATABASE kvjudge_keep");
}

TEST_F(TwoServers, NamesWithATabAndABackslashAreListedAndMove) {
  const std::string name = "kvmove\ttab\\back";
  const std::string quoted = "`" + name + "`";
  sql(*target_, "DROP DATABASE IF EXISTS " + quoted);
  sql(*source_, "DROP DATABASE IF EXISTS " + quoted + "; CREATE DATABASE " + quoted + "; CREATE TABLE " + quoted +
                    ".t (a TEXT); INSERT INTO " + quoted + ".t VALUES ('Grüße'); CREATE VIEW " + quoted +
                    ".v AS SELECT a FROM " + quoted + ".t");
  Agent source = startAgent();
  Agent target = startAgent();
  auto listed = source.ask('q', json::encode(DBListReq{creds(*source_)}));
  ASSERT_EQ(listed.first, 'y') << listed.second;
  auto list = decode<DBListRes>(listed.second).value();
  ASSERT_TRUE(list.databases);
  bool found = false;
  for (const auto& db : *list.databases) found = found || db.name == name;
  EXPECT_TRUE(found) << "listed as it is";

  test::RelayOutcome out = test::relayDatabases(*source.ch, *target.ch, DBDumpReq{creds(*source_), {name}},
                                                DBLoadReq{creds(*target_), {name}});
  ASSERT_FALSE(out.failure) << out.failure->text();
  EXPECT_EQ(out.sourceRefused, "");
  EXPECT_EQ(out.targetRefused, "");
  ASSERT_TRUE(out.end && out.result);
  EXPECT_EQ(out.end->err, "");
  EXPECT_EQ(out.result->err, "");
  EXPECT_EQ(sql(*target_, "SELECT a FROM " + quoted + ".v"), "Grüße\n");
  EXPECT_EQ(source.quit(), 0);
  EXPECT_EQ(target.quit(), 0);
  sql(*source_, "DROP DATABASE " + quoted);
  sql(*target_, "DROP DATABASE " + quoted);
}

// A dump as MariaDB's dump program of a MySQL 8 server's database might look:
// the sandbox header first, MySQL's collation name, cut by the block boundary.
TEST_F(TwoServers, HeaderDroppedAndMySQLCollationReplacedOnAMariaDBTarget) {
  sql(*target_, "DROP DATABASE IF EXISTS kvmove_coll");
  std::string text =
      "/*M!999999\\- enable the sandbox mode */ \n"
      "CREATE DATABASE kvmove_coll DEFAULT CHARACTER SET utf8mb4 COLLATE utf8mb4_0900_ai_ci;\nUSE kvmove_coll;\n";
  while (text.size() < kDumpBlock - 200) text += "-- " + std::string(120, 'x') + "\n";
  text += "CREATE TABLE t (a VARCHAR(20)) DEFAULT CHARSET=utf8mb4 COLLATE=";
  text += std::string(kDumpBlock - 9 - text.size(), ' ');
  text += "utf8mb4_0900_ai_ci;\nINSERT INTO t VALUES ('Grüße 😀');\n";
  ASSERT_EQ(text.substr(kDumpBlock - 9, 9), "utf8mb4_0");

  Agent target = startAgent();
  ASSERT_TRUE(target.ch->sendMsg(kFrameLoadRequest, DBLoadReq{creds(*target_)}));
  ASSERT_EQ(target.ch->recv()->type, 'K');
  ZPacker packer;
  ASSERT_TRUE(target.ch->send(kFrameDumpDeflate, packer.pack(std::string_view(text).substr(0, kDumpBlock))));
  ASSERT_TRUE(target.ch->send(kFrameDumpData, std::string_view(text).substr(kDumpBlock)));
  ASSERT_TRUE(target.ch->sendMsg(kFrameDumpEnd, DBEnd{"", static_cast<std::int64_t>(text.size())}));
  auto reply = recvAs<DBRes>(*target.ch, kFrameLoadResult);
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(reply->err, "");
  EXPECT_EQ(reply->notes, (std::vector<std::string>{
                              "MariaDB-Kopfzeile (\"sandbox mode\") für den Import entfernt.",
                              "Sortierung utf8mb4_0900_ai_ci an 2 Stellen durch utf8mb4_unicode_520_ci ersetzt (MySQL "
                              "8 -> MariaDB).",
                          }));
  EXPECT_EQ(sql(*target_, "SELECT TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'kvmove_coll';"
                          "SELECT a FROM kvmove_coll.t"),
            "utf8mb4_unicode_520_ci\nGrüße 😀\n");
  EXPECT_EQ(target.quit(), 0);
  sql(*target_, "DROP DATABASE kvmove_coll");
}

TEST_F(TwoServers, ACorruptBlockEndsTheImportSession) {
  Agent target = startAgent();
  ASSERT_TRUE(target.ch->sendMsg(kFrameLoadRequest, DBLoadReq{creds(*target_)}));
  ASSERT_EQ(target.ch->recv()->type, 'K');
  ASSERT_TRUE(target.ch->send(kFrameDumpData, "SELECT 1;\n"));
  ASSERT_TRUE(target.ch->send(kFrameDumpDeflate, "\xff\xfe not a deflate stream"));
  ASSERT_TRUE(target.ch->flush());
  EXPECT_EQ(target.child->wait(), 1);
  EXPECT_NE(target.child->stderrText().find("Protokollfehler: komprimierter Block defekt"), std::string::npos)
      << target.child->stderrText();
  EXPECT_EQ(test::treeSnapshot(tmp_.path()), "");
}

// The setup request through the agent, with stand-ins on its PATH in place
// of the machine's package and service managers.
TEST(AgentSetup, LinesThenTheResult) {
  setLang("de");
  TempDir dir, home;
  test::SetupStandIns standIns(dir.path());
  standIns.set("units", "mariadb.service\n");
  test::RunOptions opts;
  opts.env = {{"PATH", standIns.bin()}, {"HOME", home.path()}};
  opts.unsetEnv = {"KV_LANG"};
  auto child = test::Child::start({test::kovantaBinary(), "agent-stdio"}, opts);
  std::string greeting(12, '\0');
  ASSERT_TRUE(readFull(*child->stream(), std::span<char>(greeting.data(), greeting.size())));
  Channel ch(child->stream(), "agent", nullptr);
  Hello hello = makeHello(nullptr);
  hello.lang = "en";
  ASSERT_TRUE(ch.sendMsg(kFrameHello, hello));
  ASSERT_TRUE(recvAs<Hello>(ch, kFrameHello).has_value());
  ASSERT_TRUE(ch.sendMsg(kFrameInstallRequest, DBInstallReq{false}));
  std::vector<std::string> lines;
  std::optional<DBInstallRes> result;
  while (!result) {
    auto frame = ch.recv();
    ASSERT_TRUE(frame.has_value()) << frame.error().text();
    if (frame->type == kFrameInstallLog) lines.push_back(decode<LogItem>(frame->payload).value().text);
    else if (frame->type == kFrameInstallResult) result = decode<DBInstallRes>(frame->payload).value();
    else FAIL() << "frame " << frame->type;
  }
  if (::geteuid() == 0) {
    EXPECT_EQ(result->err, "");
    EXPECT_EQ(result->user, "kovanta");
    EXPECT_EQ(result->pass.size(), 24u);
    EXPECT_EQ(lines.front(), "A database server is already installed – it will be kept.") << "the controller's language";
    EXPECT_EQ(lines.back(), "Done.");
  } else {
    EXPECT_EQ(result->err, "For the installation the agent must run as root (start it with sudo).");
    EXPECT_TRUE(lines.empty());
  }
  ASSERT_TRUE(ch.send(kFrameQuit, "{}"));
  ASSERT_TRUE(ch.flush());
  EXPECT_EQ(child->wait(), 0);
  setLang("");
}

}  // namespace
}  // namespace kv
