// Database server setup: the built-in script's logic with stand-in programs
// on PATH (nothing of this machine is installed or started), the agent's
// handling of the script's output, and the account creation for real
// against a private MariaDB server.
#include "db/setup.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "core/lang.hpp"
#include "support/setup_standins.hpp"
#include "support/support.hpp"
#include "sys/stream.hpp"

namespace kv {
namespace {

using test::ScopedEnv;
using test::SetupStandIns;

struct SetupRun {
  std::vector<std::string> lines;  // the w frames' texts
  std::optional<DBInstallRes> result;
  Status returned;
};

// Runs the script as the agent does and collects what the controller gets.
SetupRun runScript(std::string_view script, bool pma) {
  auto [agentEnd, controllerEnd] = memoryPipePair();
  Channel agent(std::shared_ptr<ByteStream>(std::move(agentEnd)), "agent");
  Channel controller(std::shared_ptr<ByteStream>(std::move(controllerEnd)), "controller");
  // The worker writes returned and this thread writes lines and result, so no lock is needed;
  // returned may be read once the worker is joined.
  SetupRun run;
  std::thread worker([&] {
    run.returned = runSetupScript(agent, script, pma);
    // Closing the agent's end is what ends the recv loop below. Without it the controller side
    // would wait for another frame and join would not be reached.
    agent.close();
  });
  while (auto frame = controller.recv()) {
    if (frame->type == 'w') {
      auto item = decode<LogItem>(frame->payload).value();
      EXPECT_EQ(item.level, "i");
      run.lines.push_back(item.text);
    } else if (frame->type == 'I') {
      EXPECT_FALSE(run.result.has_value()) << "exactly one I frame";
      run.result = decode<DBInstallRes>(frame->payload).value();
    } else {
      ADD_FAILURE() << "unexpected frame " << frame->type;
    }
  }
  worker.join();
  return run;
}

// Matches a whole line, not a part of one, so extra words or leftover blanks around a message
// count as a miss.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The form expected of generated passwords: 24 letters or digits, which need no escaping inside an
// SQL string. The cast matters because isalnum is undefined for negative char values.
bool alnum24(const std::string& s) {
  return s.size() == 24 && std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

class SetupScript : public ::testing::Test {
 protected:
  // The expected texts below are German, and the language outlives a single test, so TearDown
  // resets it for the tests that follow.
  void SetUp() override { setLang("de"); }
  void TearDown() override { setLang(""); }

  SetupRun run(bool pma) {
    SetupRun r = runScript(dbSetupScript(), pma);
    EXPECT_TRUE(r.returned.has_value()) << r.returned.error().text();
    EXPECT_TRUE(r.result.has_value());
    // An empty password is skipped because find with an empty needle returns 0, not npos, and the
    // checks below would then fail on each line.
    if (r.result && !r.result->pass.empty()) {
      // The password reaches the controller only inside the result.
      for (const auto& line : r.lines) EXPECT_EQ(line.find(r.result->pass), std::string::npos) << line;
      EXPECT_EQ(standIns_.log().find(r.result->pass), std::string::npos) << "no command line carries the password";
      EXPECT_EQ(r.result->err.find(r.result->pass), std::string::npos);
    }
    return r;
  }
  std::string state(const std::string& name) { return test::readFile(standIns_.state() + "/" + name); }

  test::TempDir dir_;
  SetupStandIns standIns_{dir_.path()};
  ScopedEnv path_{"PATH", standIns_.bin()};
};

// The statements the script must send, for comparison as a whole. CREATE USER IF NOT EXISTS leaves
// an existing account and its password as they are, so ALTER USER is what gives a repeated run its
// new password.
std::string accountSQL(const std::string& pass) {
  return "CREATE USER IF NOT EXISTS 'kovanta'@'localhost' IDENTIFIED BY '" + pass +
         "';\n"
         "ALTER USER 'kovanta'@'localhost' IDENTIFIED BY '" + pass +
         "';\n"
         "GRANT ALL PRIVILEGES ON *.* TO 'kovanta'@'localhost' WITH GRANT OPTION;\n"
         "FLUSH PRIVILEGES;\n";
}

TEST_F(SetupScript, KeepsAnInstalledServerAndMakesTheAccount) {
  // A listed unit is what the script takes for an installed server, so it goes straight to
  // starting it.
  standIns_.set("units", "mariadb.service\n");
  SetupRun r = run(false);
  // Comparing the whole list also catches additional lines and a changed order.
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         "Ein Datenbank-Server ist bereits installiert – er wird weiterverwendet.",
                         "Datenbank läuft: 10.11.6-MariaDB-0+deb12u1",
                         "Verwalter-Benutzer 'kovanta' angelegt (nur lokal erreichbar).",
                         "Fertig.",
                     }));
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->err, "");
  EXPECT_EQ(r.result->user, "kovanta");
  EXPECT_TRUE(alnum24(r.result->pass)) << r.result->pass;
  EXPECT_EQ(r.result->url, "");
  // Building the expected SQL from the reported password proves that the server was given the same
  // one the controller receives.
  EXPECT_EQ(state("account.sql"), accountSQL(r.result->pass));
  std::string log = standIns_.calls();
  EXPECT_EQ(log.find("apt-get"), std::string::npos) << "no package is installed";
  // One needle spans both calls, so start has to follow enable directly.
  EXPECT_NE(log.find("systemctl enable mariadb\nsystemctl start mariadb\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("debconf"), std::string::npos);

  // A second run gives a new password.
  SetupRun again = run(false);
  ASSERT_TRUE(again.result);
  EXPECT_TRUE(alnum24(again.result->pass));
  EXPECT_NE(again.result->pass, r.result->pass);
}

TEST_F(SetupScript, InstallsMariaDBWithEachPackageManager) {
  struct Case {
    const char* manager;
    // With apt-get the package lists are refreshed before the install; dnf and yum are expected to
    // install in one call.
    std::string expectedCalls;
  } const cases[] = {
      {"apt-get", "apt-get update -qq\napt-get install -y -q mariadb-server\n"},
      {"dnf", "dnf install -y mariadb-server\n"},
      {"yum", "yum install -y mariadb-server\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manager);
    // Each round starts with no unit listed and an empty log, so neither a server from the round
    // before nor its calls can satisfy this one.
    standIns_.set("units", "");
    standIns_.set("log", "");
    standIns_.packageManager(c.manager);
    SetupRun r = run(false);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.result->err, "");
    EXPECT_TRUE(alnum24(r.result->pass));
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.front(), "Installiere MariaDB-Server ...");
    EXPECT_TRUE(contains(r.lines, "Setting up mariadb-server ...")) << "the package manager's output is shown";
    std::string log = standIns_.calls();
    // The joined needle fixes the sequence: install, ask for the unit, enable, start. The unit
    // query has to come after the install, when the new service can be found.
    EXPECT_NE(log.find(c.expectedCalls + "systemctl list-unit-files --no-legend --no-pager mariadb.service\n"
                                         "systemctl enable mariadb\nsystemctl start mariadb\n"),
              std::string::npos)
        << log;
  }
}

TEST_F(SetupScript, PhpMyAdminOnlyWithApt) {
  standIns_.set("units", "mariadb.service\n");
  // Without apt the wish for phpMyAdmin is no error: the account is still made and reported, url
  // stays empty, and a hint line explains why.
  for (const char* manager : {"dnf", "yum"}) {
    SCOPED_TRACE(manager);
    standIns_.packageManager(manager);
    SetupRun r = run(true);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.result->err, "");
    EXPECT_EQ(r.result->user, "kovanta");
    EXPECT_TRUE(alnum24(r.result->pass));
    EXPECT_EQ(r.result->url, "");
    EXPECT_TRUE(contains(r.lines,
                         "Hinweis: phpMyAdmin wird nur unter Debian/Ubuntu automatisch eingerichtet – übersprungen."));
    EXPECT_EQ(r.lines.back(), "Fertig.");
  }

  setLang("en");
  // Clears the calls of the dnf and yum rounds, so the log checks below speak of the apt run
  // alone.
  standIns_.set("log", "");
  standIns_.packageManager("apt-get");
  SetupRun r = run(true);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->err, "");
  EXPECT_EQ(r.result->url, "http://192.0.2.7/phpmyadmin/");
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         "A database server is already installed – it will be kept.",
                         "Database is running: 10.11.6-MariaDB-0+deb12u1",
                         "Admin user 'kovanta' created (reachable locally only).",
                         "Installing Apache, PHP and phpMyAdmin ...",
                         "Setting up phpmyadmin ...",
                         "phpMyAdmin is set up. Log in with the user 'kovanta'.",
                         "Done.",
                     }));
  std::string debconf = state("debconf");
  // The debconf text ends in "password ", 24 characters and a newline. The last blank therefore
  // stands right before the password, and taking 24 characters leaves the newline out.
  std::string pmaPass = debconf.substr(debconf.rfind(' ') + 1, 24);
  EXPECT_TRUE(alnum24(pmaPass));
  EXPECT_NE(pmaPass, r.result->pass) << "phpMyAdmin's own account gets a password of its own";
  // The password and its confirmation must be equal, since both lines are built from the one value
  // cut out above.
  EXPECT_EQ(debconf, "phpmyadmin phpmyadmin/dbconfig-install boolean true\n"
                     "phpmyadmin phpmyadmin/reconfigure-webserver multiselect apache2\n"
                     "phpmyadmin phpmyadmin/mysql/app-pass password " + pmaPass + "\n"
                     "phpmyadmin phpmyadmin/app-password-confirm password " + pmaPass + "\n");
  std::string log = standIns_.calls();
  // The password goes to debconf without appearing among the logged calls.
  EXPECT_EQ(log.find(pmaPass), std::string::npos);
  EXPECT_NE(log.find("apt-get install -y -q apache2 php libapache2-mod-php php-mysql php-mbstring phpmyadmin\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("systemctl enable apache2\nsystemctl reload apache2\nhostname -I\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("apt-get update"), std::string::npos) << "no other package is touched";

  setLang("de");
  // Only the phpMyAdmin step fails now. The database account exists by then, so the run must still
  // end with an empty err and a usable password, and mention the failure as a hint.
  standIns_.set("pma-fails");
  SetupRun failed = run(true);
  ASSERT_TRUE(failed.result);
  EXPECT_EQ(failed.result->err, "");
  EXPECT_EQ(failed.result->url, "");
  EXPECT_TRUE(alnum24(failed.result->pass));
  EXPECT_TRUE(contains(failed.lines, "Hinweis: phpMyAdmin ließ sich nicht installieren (Paket nicht verfügbar?). Die "
                                     "Datenbank selbst ist eingerichtet."));
  EXPECT_EQ(failed.lines.back(), "Fertig.");
}

TEST_F(SetupScript, ARootPasswordStopsItAfterThirtyWaits) {
  standIns_.set("units", "mariadb.service\n");
  standIns_.set("root-password");
  SetupRun r = run(false);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->err,
            "Keine Anmeldung als root an der Datenbank möglich. Ist für root ein Passwort gesetzt? Dann die "
            "Zugangsdaten in der App eintragen und die Installation abwählen.");
  EXPECT_EQ(r.result->user, "");
  EXPECT_EQ(r.result->pass, "");
  std::string log = standIns_.log();
  // Thirty waits make 31 tries: one login attempt comes first, and each one-second wait is
  // followed by another.
  std::size_t waits = 0, tries = 0;
  // at takes the position of each hit and ++at steps just past its start, so the next search
  // cannot find the same hit again; npos ends the loop.
  for (std::size_t at = 0; (at = log.find("sleep 1\n", at)) != std::string::npos; ++at) ++waits;
  for (std::size_t at = 0; (at = log.find("mariadb -e SELECT 1\n", at)) != std::string::npos; ++at) ++tries;
  EXPECT_EQ(waits, 30u);
  EXPECT_EQ(tries, 31u);
  // No file means the account statements were never sent, in line with the empty user and pass in
  // the result.
  EXPECT_FALSE(std::filesystem::exists(standIns_.state() + "/account.sql"));
}

TEST_F(SetupScript, StopsWithTheRightMessage) {
  struct Case {
    const char* name;
    std::function<void(SetupStandIns&)> arrange;
    const char* err;
  } const cases[] = {
      {"not root", [](SetupStandIns& s) { s.set("uid", "1000\n"); }, "Die Installation braucht root-Rechte."},
      {"no package manager", [](SetupStandIns& s) { s.remove("apt-get"); },
       "Kein unterstützter Paketmanager gefunden (apt, dnf oder yum)."},
      {"package lists", [](SetupStandIns& s) { s.set("apt-update-fails"); },
       "Die Paketlisten konnten nicht aktualisiert werden (apt-get update)."},
      {"apt install", [](SetupStandIns& s) { s.set("install-fails"); },
       "MariaDB konnte nicht installiert werden (apt-get install mariadb-server)."},
      {"dnf install",
       [](SetupStandIns& s) {
         s.packageManager("dnf");
         s.set("install-fails");
       },
       "MariaDB konnte nicht installiert werden (dnf install mariadb-server)."},
      {"service", [](SetupStandIns& s) { s.set("start-fails"); },
       "Der Datenbank-Dienst ließ sich nicht starten (systemctl start mariadb)."},
      {"no client", [](SetupStandIns& s) { s.client(SetupStandIns::Client::None); },
       "Das Programm mysql/mariadb fehlt nach der Installation."},
      {"account", [](SetupStandIns& s) { s.set("account-fails"); },
       "Der Verwalter-Benutzer konnte nicht angelegt werden."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own directory, because the switches arrange sets are files that stay and
    // would make later cases fail for an earlier reason. The local PATH replaces the fixture's
    // while the case runs.
    test::TempDir dir;
    SetupStandIns standIns(dir.path());
    ScopedEnv path("PATH", standIns.bin());
    c.arrange(standIns);
    SetupRun r = runScript(dbSetupScript(), false);
    ASSERT_TRUE(r.returned.has_value());
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.result->err, c.err);
    EXPECT_EQ(r.result->pass, "");
    // Marker lines are meant for the agent and must not turn up among the messages shown.
    for (const auto& line : r.lines) EXPECT_FALSE(line.starts_with("KV-")) << line;
    if (std::string(c.name) == "account") {
      // The client quoted the statements in its complaint: those lines are
      // held back, the rest of its words are shown.
      std::string sql = test::readFile(standIns.state() + "/account.sql");
      // The needle BY ' is four characters long, so +4 lands on the first character of the
      // password, and 24 characters take it up to the closing quote.
      std::string pass = sql.substr(sql.find("BY '") + 4, 24);
      EXPECT_TRUE(alnum24(pass));
      for (const auto& line : r.lines) EXPECT_EQ(line.find(pass), std::string::npos) << line;
      EXPECT_TRUE(contains(r.lines, "ERROR 1064 (42000) at line 1: syntax error"));
      EXPECT_TRUE(contains(r.lines, "FLUSH PRIVILEGES;"));
    }
  }
}

TEST_F(SetupScript, OtherUnitAndClientNames) {
  standIns_.set("units", "mysqld.service\n");
  standIns_.client(SetupStandIns::Client::Fake, "mysql");
  SetupRun r = run(false);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->err, "");
  std::string log = standIns_.calls();
  // The unit name found must be carried into enable and start, and the login try must use the
  // client that is there, mysql.
  EXPECT_NE(log.find("systemctl enable mysqld\nsystemctl start mysqld\nmysql -e SELECT 1\n"), std::string::npos) << log;
}

TEST(SetupOutput, LinesAreCleanedAndMarkersTaken) {
  setLang("de");
  // The first case shows the cleaning: trailing blanks, tabs and carriage returns go while leading
  // blanks stay ("  two"), an empty line is dropped, the invalid byte \377 becomes "?", and "last"
  // counts although no newline follows it. An unknown key such as other=x is neither shown nor
  // reported.
  struct Case {
    const char* name;
    std::string script;
    // For the long line, 1048580 characters are written and the limit is 1048576, so the first
    // piece is full and the remaining four arrive as a line of their own, "xxxx". Nothing is lost,
    // and "after" starts afresh.
    std::vector<std::string> lines;
    // A value runs from the first equals sign, so pass=p=w gives "p=w". The later of two KV-ERR
    // lines wins and takes precedence over the general text with the exit status, which is used
    // when no such marker came. Values reported before a failure are kept beside the error.
    DBInstallRes result;
  } const cases[] = {
      {"markers and cleaning",
       "printf 'one\\r\\n  two  \\t\\r\\n\\n\\377 bad\\nKV-RESULT user=u1\\r\\nKV-RESULT pass=p=w \\n'\n"
       "printf 'KV-RESULT other=x\\nKV-RESULT url=http://h/\\nKV-ERR first\\nKV-ERR second  \\nlast'\nexit 4\n",
       {"one", "  two", "? bad", "last"},
       DBInstallRes{"second", "u1", "p=w", "http://h/"}},
      {"a failure without a marker", "echo 'step 1'; exit 3\n", {"step 1"},
       DBInstallRes{"Die Installation ist fehlgeschlagen (exit status 3) – Einzelheiten stehen in den Meldungen davor.",
                    "", "", ""}},
      {"values reported before a failure stay",
       "echo 'KV-RESULT user=kovanta'; echo 'KV-RESULT pass=abc'; kill -9 $$\n", {},
       DBInstallRes{"Die Installation ist fehlgeschlagen (signal 9 (killed)) – Einzelheiten stehen in den Meldungen "
                    "davor.",
                    "kovanta", "abc", ""}},
      {"parameters and error output", "echo \"$KV_PMA $KV_LANG $DEBIAN_FRONTEND\"; echo oops >&2\n",
       {"1 de noninteractive", "oops"}, DBInstallRes{}},
      {"last words after a long silence", "sleep 3; echo 'KV-ERR late'; exit 1\n", {},
       DBInstallRes{"late", "", "", ""}},
      {"a line longer than 1 MiB is cut", "head -c 1048580 /dev/zero | tr '\\0' x; echo; echo after\n",
       {std::string(1048576, 'x'), "xxxx", "after"}, DBInstallRes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing true is what makes KV_PMA the "1" expected in the parameters case.
    SetupRun r = runScript(c.script, true);
    ASSERT_TRUE(r.returned.has_value());
    EXPECT_EQ(r.lines, c.lines);
    ASSERT_TRUE(r.result);
    // Comparing the encoded form checks the result in one step and prints both sides on a
    // mismatch.
    EXPECT_EQ(json::encode(*r.result), json::encode(c.result));
  }
  setLang("en");
  // The language reaches the script through KV_LANG and also decides the agent's own failure text.
  SetupRun english = runScript("echo \"$KV_LANG\"; exit 1\n", false);
  EXPECT_EQ(english.lines, std::vector<std::string>{"en"});
  EXPECT_EQ(english.result->err, "The installation failed (exit status 1) – see the messages above for details.");
  setLang("");
}

TEST(SetupOutput, NoShell) {
  setLang("de");
  test::TempDir dir;
  // PATH names a fresh, empty directory, so sh cannot be found. The failed start must reach the
  // controller as an ordinary result with a message.
  ScopedEnv path("PATH", dir.path());
  SetupRun r = runScript("echo hi\n", false);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->err, "Installations-Skript konnte nicht gestartet werden: start sh: Datei oder Ordner nicht gefunden");
  setLang("");
}

TEST(SetupOutput, AGoneControllerStillLetsTheScriptFinish) {
  test::TempDir dir;
  auto [agentEnd, controllerEnd] = memoryPipePair();
  Channel agent(std::shared_ptr<ByteStream>(std::move(agentEnd)), "agent");
  // The controller is gone before the script starts, so its output has nowhere to go from the
  // first line on.
  controllerEnd->close();
  // The pause puts the last step well after the first output. If the agent ended the script on a
  // failed send, or returned without waiting, the file would be missing when it is read below.
  std::string script = "echo first; echo second; sleep 0.2; echo done > '" + dir / "finished" + "'\n";
  Status returned = runSetupScript(agent, script, false);
  ASSERT_FALSE(returned.has_value());
  EXPECT_EQ(returned.error().kind(), ErrorKind::ConnLost);
  EXPECT_EQ(test::readFile(dir / "finished"), "done\n") << "the script ran to its end and was waited for";
}

TEST(SetupOutput, AProgramLeftRunningDoesNotHoldTheRequest) {
  test::TempDir dir;
  // A background program keeps the output pipe open long after the shell ended.
  std::string script = "sleep 60 & echo $! > '" + dir / "orphan" + "'; echo started\n";
  auto began = std::chrono::steady_clock::now();
  SetupRun r = runScript(script, false);
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(r.returned.has_value());
  EXPECT_EQ(r.lines, std::vector<std::string>{"started"});
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->err, "");
  // The limit of 30 seconds lies well between an immediate return and the 60 seconds of the sleep,
  // so a slow machine does not fail the test by chance.
  EXPECT_LT(took, std::chrono::seconds(30));
  ::kill(std::stoi(test::readFile(dir / "orphan")), SIGKILL);
}

// The account creation against a real server: the stand-ins leave the
// server alone, the client is the real one aimed at the private server.
TEST(SetupAccount, RealServerGetsTheAccountAndASecondRunANewPassword) {
  auto access = test::testDatabase();
  // Three outcomes are kept apart: an error fails the test, an unavailable server skips it with
  // the reason, and otherwise the run goes on.
  if (!access.error.empty()) FAIL() << access.error;
  if (!access.db) GTEST_SKIP() << access.skipReason;
  const test::TestDatabase& db = *access.db;
  setLang("de");
  test::TempDir dir;
  SetupStandIns standIns(dir.path());
  standIns.set("units", "mariadb.service\n");
  // The script keeps calling plain mariadb and reaches the private server through the added socket
  // option. The option --no-defaults has to come first and keeps option files from changing where
  // or as whom the client logs in.
  standIns.wrap("mariadb", SetupStandIns::realPath("mariadb"), "--no-defaults --socket='" + db.socket + "'");
  ScopedEnv path("PATH", standIns.bin());

  // Logs in as the new account and hands back the exit code, so a refused login can be checked
  // too. CURRENT_USER() names the account the server matched, and -N and -B reduce the output to
  // that bare value.
  auto login = [&](const std::string& pass) {
    return test::runProgram({SetupStandIns::realPath("mariadb"), "--no-defaults", "--socket=" + db.socket,
                             "--user=kovanta", "--password=" + pass, "-N", "-B", "-e", "SELECT CURRENT_USER()"});
  };
  std::string previous;
  // Round 0 creates the account; round 1 meets it already there, which shows that the password is
  // really replaced.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    SetupRun r = runScript(dbSetupScript(), false);
    ASSERT_TRUE(r.returned.has_value());
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.result->err, "");
    EXPECT_EQ(r.result->user, "kovanta");
    // Must hold before going on: the searches below need a password that is not empty.
    ASSERT_TRUE(alnum24(r.result->pass));
    EXPECT_TRUE(std::any_of(r.lines.begin(), r.lines.end(),
                            [](const std::string& l) { return l.starts_with("Datenbank läuft: 10."); }));
    for (const auto& line : r.lines) EXPECT_EQ(line.find(r.result->pass), std::string::npos) << line;
    EXPECT_EQ(standIns.log().find(r.result->pass), std::string::npos) << "no command line carries the password";

    auto now = login(r.result->pass);
    EXPECT_EQ(now.exitCode, 0) << now.err;
    EXPECT_EQ(now.out, "kovanta@localhost\n");
    // previous is empty in round 0, so the old password is tried in round 1, after the new one has
    // been shown to work.
    if (!previous.empty()) {
      EXPECT_NE(previous, r.result->pass);
      EXPECT_NE(login(previous).exitCode, 0) << "the old password no longer works";
    }
    previous = r.result->pass;
  }
  // Reads the grants and drops the account in one call, so the server is left without it. The
  // server prints the names in backquotes, hence the different quoting in the check below.
  auto grants = test::runProgram({SetupStandIns::realPath("mariadb"), "--no-defaults", "--socket=" + db.socket, "-N",
                                  "-B", "-e", "SHOW GRANTS FOR 'kovanta'@'localhost'; DROP USER 'kovanta'@'localhost'"});
  EXPECT_NE(grants.out.find("GRANT ALL PRIVILEGES ON *.* TO `kovanta`@`localhost`"), std::string::npos) << grants.out;
  EXPECT_NE(grants.out.find("WITH GRANT OPTION"), std::string::npos);
  setLang("");
}

}  // namespace
}  // namespace kv
