// The database building blocks: the option file's content and life, finding
// the client programs, reading the list query's output, the client's
// failures through stand-in programs, and the real thing against a private
// MariaDB server.
#include "db/db.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <strings.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "core/lang.hpp"
#include "support/support.hpp"

namespace kv {
namespace {

using test::ScopedEnv;
using test::writeProgram;

// A blank host and localhost in any letter case count as local, and then the port is left out as
// well, since it matters only with protocol=tcp. A port of 0 or below is not written. In quoted
// values the quote, the backslash and the line feed are escaped; tab, # and the single quote stay,
// being harmless between double quotes.
TEST(DbOptionText, QuotesValuesAndWritesTheHostOnlyWhenItIsNotLocal) {
  struct Case {
    const char* host;
    int port;
    const char* user;
    const char* pass;
    const char* text;
  } const cases[] = {
      {"", 0, "", "", "[client]\n"},
      {"", 3307, "root", "", "[client]\nuser=\"root\"\n"},
      {"LocalHost", 3307, "u", "p", "[client]\nuser=\"u\"\npassword=\"p\"\n"},
      {"  ", 3307, "", "p", "[client]\npassword=\"p\"\n"},
      {"db.example", 0, "", "", "[client]\nhost=\"db.example\"\nprotocol=tcp\n"},
      {"10.0.0.5", 3307, "", "", "[client]\nhost=\"10.0.0.5\"\nprotocol=tcp\nport=3307\n"},
      {"h", -1, "", "", "[client]\nhost=\"h\"\nprotocol=tcp\n"},
      {"", 0, "ad\"min", "a\"b\\c\nd#e'f\tg", "[client]\nuser=\"ad\\\"min\"\npassword=\"a\\\"b\\\\c\\nd#e'f\tg\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(dbOptionText(c.host, c.port, c.user, c.pass), c.text);
}

// Hexadecimal, as the list query writes the names.
std::string hex(std::string_view text) {
  std::string out;
  // Taken as unsigned, so that a byte above 0x7F also gives two digits; "shop" becomes 73686F70.
  for (unsigned char c : text) out += fmt::format("{:02X}", c);
  return out;
}

TEST(ParseDBList, VersionNamesAndSizes) {
  // Each line tries one rule. System schemas go in any letter case, yet MySQL2 stays because the
  // whole name must match. Sizes may carry spaces, a carriage return, a fraction or an exponent
  // (1.5e3 is 1500), and an unreadable one counts as 0 without losing the database. Lines without
  // a tab, with a name that is not hex or with an odd number of digits (ABC) are skipped. The
  // later version line wins, and the last line needs no line feed.
  std::string output =
      "#V 10.11.6-MariaDB\n" + hex("information_schema") + "\t0\n" + hex("Information_Schema") + "\t0\n" + hex("MySQL") +
      "\t123\n" + hex("MySQL2") + "\t16384\r\n" + hex("performance_schema") + "\t0\n" + hex("shop") + "\t 49152.0 \n" +
      hex("sys") + "\t0\n" + hex("weird") + "\tnot a number\n" + hex("huge") + "\t1.5e3\n" +
      hex("tab\tand\\back\nline") + "\t9\n" + "no tab here\n" + "not hex\t1\n" + "ABC\t1\n" +
      "#V 10.11.7-MariaDB\n" + hex("last") + "\t7";
  DBListing listing = parseDBList(output);
  EXPECT_EQ(listing.version, "10.11.7-MariaDB");
  std::vector<std::pair<std::string, std::int64_t>> got;
  for (const auto& d : listing.databases) got.emplace_back(d.name, d.bytes);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{{"MySQL2", 16384},
                                                                     {"shop", 49152},
                                                                     {"weird", 0},
                                                                     {"huge", 1500},
                                                                     {"tab\tand\\back\nline", 9},
                                                                     {"last", 7}}));
}

TEST(FindDBTool, VariableThenSearchPathInOrder) {
  test::TempDir dir;
  test::makeDirs(dir / "a");
  test::makeDirs(dir / "b");
  writeProgram(dir / "a/mariadb", "");
  writeProgram(dir / "b/mysql", "");
  // Folder a comes first but holds only mariadb. That b/mysql is found shows the order of the
  // search: one name through all the folders, then the next name.
  ScopedEnv path("PATH", dir / "a" + ":" + dir / "b");
  {
    ScopedEnv var(kMysqlVar, std::nullopt);
    EXPECT_EQ(findDBTool(kMysqlVar, clientNames()), dir / "b/mysql") << "mysql is looked for before mariadb";
    EXPECT_EQ(findDBTool(kMysqldumpVar, dumpNames()), "");
  }
  {
    ScopedEnv var(kMysqlVar, "/nowhere/my-client");
    EXPECT_EQ(findDBTool(kMysqlVar, clientNames()), "/nowhere/my-client") << "taken as it is, unchecked";
  }
  {
    ScopedEnv var(kMysqlVar, "");
    EXPECT_EQ(findDBTool(kMysqlVar, clientNames()), dir / "b/mysql");
  }
}

TEST(FindDBTool, WindowsInstallationFoldersHighestVersionFirst) {
  // Stands in for the file system, so the Windows search can be tested on any platform.
  auto listFolders = [](const std::string& parent) -> std::vector<std::string> {
    if (parent == "C:\\Program Files\\MySQL") return {"MySQL Server 5.7", "MySQL Workbench 8.0", "MySQL Server 8.0"};
    if (parent == "C:\\Program Files") return {"MariaDB 10.6", "mariadb 11.4", "Common Files"};
    if (parent == "C:\\wamp64\\bin\\mysql") return {"mysql8.0.31", "mysql5.7.40"};
    return {};
  };
  // Folders are matched by the start of their name in any letter case, so Workbench and Common
  // Files drop out and "mariadb 11.4" counts. Within one parent the higher version comes first,
  // 11.4 before 10.6, but the parents keep their fixed order. Each folder yields the names in the
  // order asked for. The xampp path appears although nothing was listed for it: these are
  // candidates, not files known to exist.
  EXPECT_EQ(windowsDBToolCandidates({"mysql", "mariadb"}, listFolders),
            (std::vector<std::string>{
                "C:\\Program Files\\MySQL\\MySQL Server 8.0\\bin\\mysql.exe",
                "C:\\Program Files\\MySQL\\MySQL Server 8.0\\bin\\mariadb.exe",
                "C:\\Program Files\\MySQL\\MySQL Server 5.7\\bin\\mysql.exe",
                "C:\\Program Files\\MySQL\\MySQL Server 5.7\\bin\\mariadb.exe",
                "C:\\Program Files\\mariadb 11.4\\bin\\mysql.exe",
                "C:\\Program Files\\mariadb 11.4\\bin\\mariadb.exe",
                "C:\\Program Files\\MariaDB 10.6\\bin\\mysql.exe",
                "C:\\Program Files\\MariaDB 10.6\\bin\\mariadb.exe",
                "C:\\xampp\\mysql\\bin\\mysql.exe",
                "C:\\xampp\\mysql\\bin\\mariadb.exe",
                "C:\\wamp64\\bin\\mysql\\mysql8.0.31\\bin\\mysql.exe",
                "C:\\wamp64\\bin\\mysql\\mysql8.0.31\\bin\\mariadb.exe",
                "C:\\wamp64\\bin\\mysql\\mysql5.7.40\\bin\\mysql.exe",
                "C:\\wamp64\\bin\\mysql\\mysql5.7.40\\bin\\mariadb.exe",
            }));
}

// A stand-in client that records what it was given: its arguments, the
// option file's mode and content as it saw them, and any option file with a
// name in the temporary folder.
class FakeClient : public ::testing::Test {
 protected:
  void SetUp() override { setLang("de"); }
  void TearDown() override { setLang(""); }

  void install(const std::string& behaviour) {
    // The recording comes before the behaviour, which may end the shell. The script strips the
    // option from its first argument to get the file's path, so the login file must be passed
    // first. stat -L follows links and thus reports the mode of the file itself, even when the
    // path leads through one.
    writeProgram(dir_ / "mysql",
                 "out=\"" + dir_.path() + "\"\n"
                 "printf '%s\\n' \"$@\" > \"$out/args\"\n"
                 "file=${1#--defaults-extra-file=}\n"
                 "stat -L -c %a \"$file\" > \"$out/mode\"\n"
                 "cat \"$file\" > \"$out/options\"\n"
                 "ls -A \"" + tmp_.path() + "\" > \"$out/tmp-while-running\"\n" + behaviour);
  }
  std::string recorded(const std::string& name) { return test::readFile(dir_ / name); }

  // The folders are declared before the variables that point to them: members are built in this
  // order and destroyed in reverse, so the environment is restored before the folders go.
  test::TempDir dir_, tmp_;
  // The system folders stay on the path because the script needs stat, cat and ls.
  ScopedEnv path_{"PATH", dir_.path() + ":/usr/bin:/bin"};
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
  ScopedEnv var_{kMysqlVar, std::nullopt};
};

TEST_F(FakeClient, LoginTravelsOnlyInAPrivateOptionFileThatIsGoneAfterwards) {
  // The names are shop and mysql in hex; the second is a system schema, so one database is left.
  install("printf '#V 10.11.6-MariaDB\\n73686F70\\t1024\\n6D7973716C\\t0\\n'\n");
  DBCreds creds{"127.0.0.1", 3399, "kv", "geheim\"\\\n#"};
  DBListResult res = dbList(creds);
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(res.version, "10.11.6-MariaDB");
  ASSERT_EQ(res.databases.size(), 1u);
  EXPECT_EQ(res.databases[0].name, "shop");
  EXPECT_EQ(res.databases[0].bytes, 1024);

  std::string args = recorded("args");
  // MySQL's clients accept this option only as the first argument.
  EXPECT_TRUE(args.starts_with("--defaults-extra-file=")) << args;
  EXPECT_NE(args.find("\n-N\n-B\n-e\nSELECT CONCAT('#V ', VERSION()); SELECT HEX(s.schema_name)"), std::string::npos)
      << args;
  EXPECT_EQ(args.find("geheim"), std::string::npos) << "the password never reaches a command line";
  EXPECT_EQ(recorded("mode"), "600\n");
  EXPECT_EQ(recorded("options"), dbOptionText("127.0.0.1", 3399, "kv", "geheim\"\\\n#"));
  EXPECT_EQ(recorded("tmp-while-running"), "") << "the option file has no name anyone could open";
  EXPECT_EQ(test::treeSnapshot(tmp_.path()), "");
}

TEST_F(FakeClient, FailuresCarryTheClientsLastWords) {
  struct Case {
    const char* behaviour;
    const char* err;
  } const cases[] = {
      {"echo 'mysql: [Warning] Using a password on the command line interface can be insecure.' >&2\n"
       "for i in 1 2 3 4 5 6 7 8; do echo \"  line $i  \" >&2; done\nexit 1\n",
       "Datenbank meldet: line 3 | line 4 | line 5 | line 6 | line 7 | line 8"},
      {"exit 2\n", "Datenbank-Programm konnte nicht gestartet werden: exit status 2"},
      {"kill -9 $$\n", "Datenbank-Programm konnte nicht gestartet werden: signal 9 (killed)"},
      {"echo 'ERROR 2002 (HY000): Can'\"'\"'t connect' >&2; kill -9 $$\n",
       "Datenbank meldet: ERROR 2002 (HY000): Can't connect"},
  };
  for (const auto& c : cases) {
    install(c.behaviour);
    DBListResult res = dbList(DBCreds{});
    EXPECT_EQ(res.err, c.err);
    EXPECT_TRUE(res.databases.empty());
    EXPECT_EQ(test::treeSnapshot(tmp_.path()), "");
  }
}

TEST_F(FakeClient, MissingClientPrograms) {
  {
    // A path from the variable is not checked beforehand, so the mistake shows only when the
    // program is started, with the system's reason attached.
    ScopedEnv var(kMysqlVar, dir_ / "not-there");
    DBListResult res = dbList(DBCreds{});
    EXPECT_TRUE(res.err.starts_with("Datenbank-Programm konnte nicht gestartet werden: ")) << res.err;
    EXPECT_NE(res.err.find("Datei oder Ordner nicht gefunden"), std::string::npos) << res.err;
  }
  {
    // Here the search itself finds nothing, so no program is started and the message is a
    // different one.
    ScopedEnv path("PATH", dir_ / "empty");
    DBListResult res = dbList(DBCreds{});
    EXPECT_EQ(res.err, "Auf diesem Server wurden keine MySQL/MariaDB-Programme (mysql, mysqldump) gefunden. Ist die "
                       "Datenbank hier installiert?");
    setLang("en");
    EXPECT_EQ(dbList(DBCreds{}).err,
              "No MySQL/MariaDB programs (mysql, mysqldump) were found on this server. Is the database installed here?");
  }
  EXPECT_EQ(test::treeSnapshot(tmp_.path()), "");
}

// Against a real server.
class RealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    setLang("de");
    auto access = test::testDatabase();
    // The error is checked before the skip, so a test database that failed to come up is reported
    // and not passed over. FAIL and GTEST_SKIP both return from SetUp, and the test body then does
    // not run, so db_ is set wherever it is used.
    if (!access.error.empty()) FAIL() << access.error;
    if (!access.db) GTEST_SKIP() << access.skipReason;
    db_ = access.db;
  }
  void TearDown() override { setLang(""); }

  DBCreds admin() const { return DBCreds{db_->host, db_->port, db_->user, db_->pass}; }
  std::string query(const DBCreds& creds, const std::string& sql) {
    // Kept in a variable until the query is over, because the client reads its login from what
    // this object holds.
    auto options = dbDefaults(creds.host, creds.port, creds.user, creds.pass).value();
    auto out = dbQuery(*options, sql);
    // The streamed part is evaluated only on failure, so error() is not called on a result that
    // has a value.
    EXPECT_TRUE(out.has_value()) << sql << ": " << out.error().text();
    return out.value_or("");
  }

  const test::TestDatabase* db_ = nullptr;
  test::TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
};

// The text of a string literal in SQL: quotes and backslashes escaped.
std::string sqlLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Backslash escapes work only while the server's SQL mode lacks NO_BACKSLASH_ESCAPES; it's
    // becomes 'it\'s'.
    if (c == '\'' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "'";
}

TEST_F(RealServer, ListsUserDatabasesWithSizesAndTheVersion) {
  // The databases outlive the test, so those of an earlier run are dropped first or CREATE would
  // fail. The seq_1_to_2000 table is MariaDB's sequence engine and fills orders with 2000 rows.
  // ANALYZE TABLE brings the size statistics up to date; without it the two size readings below
  // could differ.
  query(admin(),
        "DROP DATABASE IF EXISTS kvshop; DROP DATABASE IF EXISTS `MySQL2`; DROP DATABASE IF EXISTS kvempty;"
        "DROP DATABASE IF EXISTS `kvlist\ttab\\back`;"
        "CREATE DATABASE kvshop; CREATE DATABASE `MySQL2`; CREATE DATABASE kvempty; CREATE DATABASE `kvlist\ttab\\back`;"
        "CREATE TABLE kvshop.orders (id INT PRIMARY KEY, note TEXT, KEY (note(10))) ENGINE=InnoDB;"
        "USE kvshop; INSERT INTO orders SELECT seq, REPEAT('x', 200) FROM seq_1_to_2000;"
        "ANALYZE TABLE kvshop.orders;");
  std::string expected = query(admin(),
                               "SELECT VERSION(); SELECT SUM(data_length + index_length) FROM information_schema.tables "
                               "WHERE table_schema = 'kvshop'");
  DBListResult res = dbList(admin());
  ASSERT_EQ(res.err, "");
  // The output holds two lines, the version and then the sum; both sides keep the line feed, and
  // stoll stops at the second one.
  EXPECT_EQ(res.version + "\n", expected.substr(0, expected.find('\n') + 1));
  std::int64_t shopBytes = std::stoll(expected.substr(expected.find('\n') + 1));
  EXPECT_GT(shopBytes, 0);
  std::vector<std::string> names;
  for (const auto& d : res.databases) {
    names.push_back(d.name);
    EXPECT_FALSE(isSystemSchema(d.name)) << d.name;
    if (d.name == "kvshop") {
      EXPECT_EQ(d.bytes, shopBytes);
    }
    // Without tables there are no sizes to add up, and the database must still be listed, with 0.
    if (d.name == "kvempty") {
      EXPECT_EQ(d.bytes, 0);
    }
  }
  // The server's order: its collation ignores letter case.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }));
  // A tab and a backslash, which the client's batch output would escape,
  // arrive as they are in the name.
  for (const char* name : {"kvshop", "MySQL2", "kvempty", "kvlist\ttab\\back"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  EXPECT_EQ(test::treeSnapshot(tmp_.path()), "");
}

TEST_F(RealServer, PasswordsWithQuotesBackslashNewlineAndHashReachTheServerIntact) {
  const std::string passwords[] = {"a\"b", "back\\slash\\", "new\nline", "#hash # and ;semicolon", "it's 'quoted'",
                                   " spaced \t tab ", "ünïcödé\"\\\n#'"};
  int n = 0;
  for (const auto& password : passwords) {
    SCOPED_TRACE(password);
    std::string user = "kvodd" + std::to_string(n++);
    query(admin(), "DROP USER IF EXISTS '" + user + "'@'127.0.0.1'; CREATE USER '" + user +
                       "'@'127.0.0.1' IDENTIFIED BY " + sqlLiteral(password));
    DBCreds creds{db_->host, db_->port, user, password};
    EXPECT_EQ(query(creds, "SELECT CURRENT_USER()"), user + "@127.0.0.1\n");
    DBCreds almost = creds;
    // The password without its last byte must be refused. If the end were lost on the way, as with
    // the final backslash of back\slash\, the short form would log in too and the check above
    // would prove little.
    almost.pass = password.substr(0, password.size() - 1);
    EXPECT_TRUE(dbList(almost).err.starts_with("Datenbank meldet: ERROR 1045"));
  }
}

TEST_F(RealServer, WrongPasswordGivesTheClientsOwnMessage) {
  DBCreds creds = admin();
  creds.pass = "wrong";
  DBListResult res = dbList(creds);
  EXPECT_EQ(res.err, "Datenbank meldet: ERROR 1045 (28000): Access denied for user '" + db_->user +
                         "'@'127.0.0.1' (using password: YES)");
  EXPECT_TRUE(res.databases.empty());
  setLang("en");
  EXPECT_TRUE(dbList(creds).err.starts_with("Database says: ERROR 1045 (28000): Access denied")) << dbList(creds).err;
  EXPECT_EQ(test::treeSnapshot(tmp_.path()), "");
}

}  // namespace
}  // namespace kv
