// The judge in front of the import client, on its own: a real dump of a
// database with every kind of object goes through, and each way a hostile
// stream could slip something past it (another database, an account, a
// client command, a statement hidden in a versioned comment, after another
// on the same line, behind DELIMITER or a change of the SQL mode) is
// stopped with its text. Every case is fed whole, byte by byte and in odd
// pieces: the verdict may not depend on how the stream was cut.
#include "db/dump_judge.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/lang.hpp"

namespace kv {
namespace {

const ServerDialect kMariaDB = parseServerVersion("10.11.6-MariaDB-1:10.11.6+maria~deb12");
const ServerDialect kMySQL = parseServerVersion("8.0.36");

// What mariadb-dump writes for "shop": header, tables with data, a view,
// a trigger, an event, a function, a procedure, a sequence, the footer.
const std::string kDump = R"SQL(-- MariaDB dump 10.19  Distrib 10.11.6-MariaDB, for debian-linux-gnu (x86_64)
--
-- Host: localhost    Database: shop
-- ------------------------------------------------------
-- Server version	10.11.6-MariaDB-0+deb12u1

/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;
/*!40101 SET @OLD_CHARACTER_SET_RESULTS=@@CHARACTER_SET_RESULTS */;
/*!40101 SET @OLD_COLLATION_CONNECTION=@@COLLATION_CONNECTION */;
/*!40101 SET NAMES utf8mb4 */;
/*!40103 SET @OLD_TIME_ZONE=@@TIME_ZONE */;
/*!40103 SET TIME_ZONE='+00:00' */;
/*!40014 SET @OLD_UNIQUE_CHECKS=@@UNIQUE_CHECKS, UNIQUE_CHECKS=0 */;
/*!40014 SET @OLD_FOREIGN_KEY_CHECKS=@@FOREIGN_KEY_CHECKS, FOREIGN_KEY_CHECKS=0 */;
/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;
/*!40111 SET @OLD_SQL_NOTES=@@SQL_NOTES, SQL_NOTES=0 */;
/*M!100616 SET @OLD_NOTE_VERBOSITY=@@NOTE_VERBOSITY, NOTE_VERBOSITY=0 */;

--
-- Current Database: `shop`
--

CREATE DATABASE /*!32312 IF NOT EXISTS*/ `shop` /*!40100 DEFAULT CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci */;

USE `shop`;
DROP SEQUENCE IF EXISTS `sq`;
CREATE SEQUENCE `sq` start with 1 minvalue 1 maxvalue 9223372036854775806 increment by 1 cache 1000 nocycle ENGINE=InnoDB;
DO SETVAL(`sq`, 1, 0);

--
-- Table structure for table `t`
--

DROP TABLE IF EXISTS `t`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!40101 SET character_set_client = utf8mb4 */;
CREATE TABLE `t` (
  `id` int(11) NOT NULL,
  `s` text DEFAULT NULL COMMENT 'a ; b -- c /* d */',
  `b` blob DEFAULT NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
/*!40101 SET character_set_client = @saved_cs_client */;

LOCK TABLES `t` WRITE;
/*!40000 ALTER TABLE `t` DISABLE KEYS */;
INSERT INTO `t` VALUES (1,'it\'s a \\ test\n; DROP DATABASE other; -- ',0x00FF),
(2,NULL,NULL),(3,'Grüße 😀 \"quoted\" GRANT ALL',_binary 'x');
/*!40000 ALTER TABLE `t` ENABLE KEYS */;
UNLOCK TABLES;
/*!50003 SET @saved_cs_client      = @@character_set_client */ ;
/*!50003 SET @saved_cs_results     = @@character_set_results */ ;
/*!50003 SET @saved_col_connection = @@collation_connection */ ;
/*!50003 SET character_set_client  = utf8mb4 */ ;
/*!50003 SET character_set_results = utf8mb4 */ ;
/*!50003 SET collation_connection  = utf8mb4_general_ci */ ;
/*!50003 SET @saved_sql_mode       = @@sql_mode */ ;
/*!50003 SET sql_mode              = 'STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION' */ ;
DELIMITER ;;
/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER t_ai AFTER INSERT ON t FOR EACH ROW BEGIN
  INSERT INTO audit VALUES (CONCAT('n ', NEW.id));
  IF NEW.id > 2 THEN SET @big = 1; END IF;
END */;;
DELIMITER ;
/*!50003 SET sql_mode              = @saved_sql_mode */ ;
/*!50003 SET character_set_client  = @saved_cs_client */ ;
/*!50003 SET character_set_results = @saved_cs_results */ ;
/*!50003 SET collation_connection  = @saved_col_connection */ ;

DROP TABLE IF EXISTS `v`;
/*!50001 DROP VIEW IF EXISTS `v`*/;
SET @saved_cs_client     = @@character_set_client;
SET character_set_client = utf8mb4;
/*!50001 CREATE VIEW `v` AS SELECT
 1 AS `id` */;
SET character_set_client = @saved_cs_client;
/*!50106 SET @save_time_zone= @@TIME_ZONE */ ;
/*!50106 DROP EVENT IF EXISTS `nightly` */;
DELIMITER ;;
/*!50003 SET @saved_sql_mode       = @@sql_mode */ ;;
/*!50003 SET sql_mode              = 'STRICT_TRANS_TABLES' */ ;;
/*!50003 SET @saved_time_zone      = @@time_zone */ ;;
/*!50003 SET time_zone             = 'SYSTEM' */ ;;
/*!50106 CREATE*/ /*!50117 DEFINER=`root`@`localhost`*/ /*!50106 EVENT `nightly` ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01 00:00:00' ON COMPLETION NOT PRESERVE ENABLE DO DELETE FROM audit */ ;;
/*!50003 SET time_zone             = @saved_time_zone */ ;;
/*!50003 SET sql_mode              = @saved_sql_mode */ ;;
DELIMITER ;
/*!50106 SET TIME_ZONE= @save_time_zone */ ;
/*!50003 DROP FUNCTION IF EXISTS `net` */;
DELIMITER ;;
CREATE DEFINER=`root`@`localhost` FUNCTION `net`(x DECIMAL(10,2)) RETURNS decimal(10,2) CHARSET utf8mb4 COLLATE utf8mb4_general_ci
    DETERMINISTIC
RETURN x / 1.19 ;;
DELIMITER ;
/*!50003 DROP PROCEDURE IF EXISTS `count_orders` */;
DELIMITER ;;
CREATE DEFINER=`root`@`localhost` PROCEDURE `count_orders`(OUT n INT)
    READS SQL DATA
    COMMENT 'counts; carefully'
BEGIN
  DECLARE done INT DEFAULT 0;
  DECLARE CONTINUE HANDLER FOR SQLSTATE '02000', NOT FOUND BEGIN SET done = 1; END;
  DECLARE EXIT HANDLER FOR SQLEXCEPTION BEGIN END;
  outer_loop: LOOP
    SELECT CASE WHEN done THEN 1 ELSE 0 END INTO n FROM t LIMIT 1;
    IF n IS NULL THEN LEAVE outer_loop; ELSEIF n = 0 THEN SET n = 1; ELSE ITERATE outer_loop; END IF;
    WHILE n < 3 DO SET n = n + 1; END WHILE;
    REPEAT SET n = n - 1; UNTIL n < 1 END REPEAT;
    CASE n WHEN 1 THEN SET n = 2; ELSE BEGIN END; END CASE;
    LEAVE outer_loop;
  END LOOP outer_loop;
  SET @s = CONCAT('SELECT ', n);
  PREPARE stmt FROM @s;
  EXECUTE stmt;
  DEALLOCATE PREPARE stmt;
END ;;
DELIMITER ;
ALTER DATABASE `shop` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci ;
/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;

/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;
/*!40014 SET FOREIGN_KEY_CHECKS=@OLD_FOREIGN_KEY_CHECKS */;
/*!40014 SET UNIQUE_CHECKS=@OLD_UNIQUE_CHECKS */;
/*!40101 SET CHARACTER_SET_CLIENT=@OLD_CHARACTER_SET_CLIENT */;
/*!40101 SET CHARACTER_SET_RESULTS=@OLD_CHARACTER_SET_RESULTS */;
/*!40101 SET COLLATION_CONNECTION=@OLD_COLLATION_CONNECTION */;
/*!40111 SET SQL_NOTES=@OLD_SQL_NOTES */;

-- Dump completed on 2024-05-01 12:00:00
)SQL";

// The verdict with the stream cut into pieces of the given sizes (0: whole).
std::string verdict(const std::string& stream, std::vector<std::string> databases, ServerDialect dialect,
                    std::size_t piece, unsigned seed = 0) {
  // A judge carries its state from piece to piece, such as an open string, the database in use and
  // the SQL mode, so each run needs a new one and has to feed it in stream order.
  DumpJudge judge(std::move(databases), dialect);
  std::mt19937 rng(seed);
  std::size_t at = 0;
  while (at < stream.size()) {
    // Piece 0 feeds everything at once, a seed other than 0 draws sizes from 1 to piece, and seed
    // 0 keeps the size fixed. With piece 7 and seed 1 that is 1 to 7 bytes at a time, and the
    // fixed seed repeats the same cuts on the next run.
    std::size_t n = piece == 0 ? stream.size() : seed ? 1 + rng() % piece : piece;
    n = std::min(n, stream.size() - at);
    if (auto fed = judge.feed(std::string_view(stream).substr(at, n)); !fed) return fed.error().text();
    at += n;
  }
  // Only here does the judge learn that no more bytes follow, so an accepted stream needs this
  // call as well as the feeds. The empty string stands for accepted.
  auto done = judge.finish();
  return done ? std::string() : done.error().text();
}

// The same verdict however the stream is cut. The message shows the refused
// statement up to where it was refused and the rest of its line as far as
// the piece at hand reaches, so a cut may shorten it, never change it.
std::string judged(const std::string& stream, std::vector<std::string> databases = {"shop"},
                   ServerDialect dialect = kMariaDB) {
  std::string whole = verdict(stream, databases, dialect, 0);
  // Both checks are needed. An empty verdict is a prefix of any text, so the second alone would
  // let a cut stream pass where the whole one is refused; the first alone would miss a changed
  // message. If the whole verdict ends in DROP DATABASE other, one ending in DROP DATABASE is fine
  // and one ending in USE other is not.
  auto same = [&](const std::string& piecewise, const char* how) {
    EXPECT_EQ(piecewise.empty(), whole.empty()) << how << ": " << piecewise;
    EXPECT_TRUE(whole.starts_with(piecewise)) << how << ": " << piecewise;
  };
  // Single bytes put a boundary inside every longer token: between the dashes of a comment, after
  // a backslash, within a UTF-8 character.
  same(verdict(stream, databases, dialect, 1), "byte by byte");
  for (unsigned seed = 1; seed <= 3; ++seed) same(verdict(stream, databases, dialect, 7, seed), "small pieces");
  same(verdict(stream, databases, dialect, 300, 9), "larger pieces");
  return whole;
}

class JudgeTest : public ::testing::Test {
 protected:
  void SetUp() override { setLang("de"); }
  void TearDown() override { setLang(""); }
};

// What a case needs to reach its own point. Without USE a table statement is refused for want of a
// database, and without a known SQL mode a backslash in a string is refused as unclear, so a case
// lacking this line could stop early and test something else.
const std::string kIntro = "USE `shop`;\n/*!40101 SET SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n";

// The dump holds strings and comments that look like statements, among them DROP DATABASE other
// and GRANT ALL, and real semicolons inside trigger and procedure bodies. Passing it takes a judge
// that follows quotes and BEGIN ... END rather than one that looks for words. The PREPARE in the
// procedure passes too, although the same statement outside a stored program is refused below.
TEST_F(JudgeTest, ARealDumpGoesThrough) {
  EXPECT_EQ(judged(kDump), "");
  // A dump for several databases, and one for a database named with a tab
  // and a backslash.
  std::string two = kDump + "CREATE DATABASE `blog`;\nUSE `blog`;\nCREATE TABLE `p` (`x` int);\nUSE `shop`;\n";
  // Both names are on the list, so the stream may switch between them; with shop alone the CREATE
  // DATABASE would be refused.
  EXPECT_EQ(judged(two, {"shop", "blog"}), "");
  // Each escape stands for one character here. The backslash in the name is followed by b; right
  // before the closing backtick it would be refused as unclear.
  const std::string odd = "shop\ttab\\back";
  EXPECT_EQ(judged("CREATE DATABASE `shop\ttab\\back`;\nUSE `shop\ttab\\back`;\nCREATE TABLE `t` (`x` int);\n", {odd}),
            "");
  // Without names, the first database of the stream is the one.
  EXPECT_EQ(judged(kDump, {}), "");
}

TEST_F(JudgeTest, MySQLDumpsOnBothServers) {
  // MariaDB skips the MySQL 8 parts, MySQL runs them.
  const std::string stream = kIntro +
                             "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `shop` /*!40100 DEFAULT CHARACTER SET utf8mb4 "
                             "*/ /*!80016 DEFAULT ENCRYPTION='N' */;\n"
                             "/*!50503 SET NAMES utf8mb4 */;\n"
                             "CREATE TABLE `t` (`a` int /*!80023 INVISIBLE */) /*!50100 PARTITION BY HASH (a) */;\n"
                             "/*!80002 ANALYZE TABLE `t` UPDATE HISTOGRAM ON `a` WITH 10 BUCKETS */;\n";
  // MariaDB skips the parts numbered 80002, 80016 and 80023 although 101106 is the larger number.
  // The ANALYZE line then shrinks to an empty statement, which must pass.
  EXPECT_EQ(judged(stream, {"shop"}, kMariaDB), "");
  // MySQL 8.0.36 runs the same parts, since 80036 is above each of them, so their content is
  // judged like any other SQL and has to be allowed.
  EXPECT_EQ(judged(stream, {"shop"}, kMySQL), "");
}

// The message must match to the letter, which pins where the judge stopped as well as that it did.
// In SET @a = 1; DROP DATABASE other; it begins at DROP, because the SET was already accepted. In
// a stored program it begins at CREATE and runs up to the refused statement of the body, as the
// program is one statement.
TEST_F(JudgeTest, RefusesWhatNoDumpOfTheDatabaseHolds) {
  // For statements that were understood and are not allowed. DELIMITER does not change what counts
  // as one: the client sends all up to ;; together, but the server still separates at each
  // semicolon, so the judge must do so too.
  const std::string lead = "Der Datenbank-Dump enthält eine nicht erlaubte Anweisung: ";
  // For passages with two possible readings, refused without choosing one. In SELECT 'a\'; DROP
  // DATABASE other; -- ' the backslash normally escapes the quote and the rest is string; under
  // NO_BACKSLASH_ESCAPES the string ends there and the DROP runs. The bracket is left open for
  // each case to add its reason and close it.
  const std::string unclear = "Der Datenbank-Dump enthält eine Stelle, die sich nicht sicher prüfen lässt (";
  struct Case {
    const char* name;
    std::string stream;
    // The statement appears without its closing semicolon and made printable: a zero byte becomes
    // a space, and 0x81, which is not UTF-8 by itself, a question mark.
    std::string error;
  } const cases[] = {
      // Client commands, whatever the client would make of them.
      {"shell escape", kIntro + "\\! touch /tmp/kv-marker\n", lead + "\\! touch /tmp/kv-marker"},
      {"system command", kIntro + "system touch /tmp/kv-marker\n", lead + "system touch /tmp/kv-marker"},
      {"source command", kIntro + "source /etc/passwd\n", lead + "source /etc/passwd"},
      {"charset command mid-statement", kIntro + "SELECT 1 \\C sjis\n;\n", lead + "SELECT 1 \\C sjis"},
      // Other databases.
      {"create another database", kIntro + "CREATE DATABASE other;\n", lead + "CREATE DATABASE other"},
      {"switch to another", kIntro + "USE `other`;\n", lead + "USE `other`"},
      {"drop another", kIntro + "DROP DATABASE IF EXISTS other;\n", lead + "DROP DATABASE IF EXISTS other"},
      {"hidden in a versioned comment", kIntro + "/*!50001 DROP DATABASE other */;\n",
       lead + "/*!50001 DROP DATABASE other */"},
      {"hidden in MariaDB's versioned comment", kIntro + "/*M!100100 DROP SCHEMA other */;\n",
       lead + "/*M!100100 DROP SCHEMA other */"},
      {"after another statement on the line", kIntro + "SET @a = 1; DROP DATABASE other;\n",
       lead + "DROP DATABASE other"},
      {"behind DELIMITER, in one client statement", kIntro + "DELIMITER ;;\nSET @a = 1; DROP DATABASE other;;\n",
       lead + "DROP DATABASE other"},
      {"a system schema", kIntro + "USE mysql;\n", lead + "USE mysql"},
      {"a table of another database", kIntro + "INSERT INTO mysql.global_priv VALUES ('%', 'x', '{}');\n",
       lead + "INSERT INTO mysql.global_priv VALUES ('%', 'x', '{}')"},
      {"a second table in a list", kIntro + "DROP TABLE IF EXISTS `t`, `other`.`t`;\n",
       lead + "DROP TABLE IF EXISTS `t`, `other`.`t`"},
      {"a locked table of another database", kIntro + "LOCK TABLES `t` WRITE, mysql.user READ;\n",
       lead + "LOCK TABLES `t` WRITE, mysql.user READ"},
      {"a table renamed away", kIntro + "ALTER TABLE `t` RENAME TO other.t;\n", lead + "ALTER TABLE `t` RENAME TO other.t"},
      {"a table before any USE", "DROP TABLE users;\n", lead + "DROP TABLE users"},
      // Accounts.
      {"create user", kIntro + "CREATE USER 'x'@'%' IDENTIFIED BY 'pw';\n", lead + "CREATE USER 'x'@'%' IDENTIFIED BY 'pw'"},
      {"create or replace user", kIntro + "CREATE OR REPLACE USER x;\n", lead + "CREATE OR REPLACE USER x"},
      {"grant", kIntro + "GRANT ALL PRIVILEGES ON *.* TO 'x'@'%';\n", lead + "GRANT ALL PRIVILEGES ON *.* TO 'x'@'%'"},
      {"revoke", kIntro + "REVOKE ALL ON *.* FROM root;\n", lead + "REVOKE ALL ON *.* FROM root"},
      {"alter user", kIntro + "ALTER USER root IDENTIFIED BY 'x';\n", lead + "ALTER USER root IDENTIFIED BY 'x'"},
      {"drop user", kIntro + "DROP USER root;\n", lead + "DROP USER root"},
      {"rename user", kIntro + "RENAME USER a TO b;\n", lead + "RENAME USER a TO b"},
      {"set password", kIntro + "SET PASSWORD FOR root = PASSWORD('x');\n", lead + "SET PASSWORD FOR root = PASSWORD('x')"},
      {"create role", kIntro + "CREATE ROLE r;\n", lead + "CREATE ROLE r"},
      {"drop role", kIntro + "DROP ROLE r;\n", lead + "DROP ROLE r"},
      {"set default role", kIntro + "SET DEFAULT ROLE r FOR root;\n", lead + "SET DEFAULT ROLE r FOR root"},
      {"grant in a versioned comment", kIntro + "/*!40000 GRANT ALL ON *.* TO x */;\n",
       lead + "/*!40000 GRANT ALL ON *.* TO x */"},
      // Hidden in stored programs, or after them.
      {"grant inside a procedure",
       kIntro + "DELIMITER ;;\nCREATE PROCEDURE p() BEGIN GRANT ALL ON *.* TO x; END;;\n",
       lead + "CREATE PROCEDURE p() BEGIN GRANT ALL ON *.* TO x"},
      {"a user created inside a procedure",
       kIntro + "DELIMITER ;;\nCREATE PROCEDURE p() BEGIN SELECT 1; CREATE USER x; END;;\n",
       lead + "CREATE PROCEDURE p() BEGIN SELECT 1; CREATE USER x"},
      {"an event that creates a user", kIntro + "CREATE EVENT e ON SCHEDULE AT NOW() DO CREATE USER x;\n",
       lead + "CREATE EVENT e ON SCHEDULE AT NOW() DO CREATE USER x"},
      {"an event that writes an account table",
       kIntro + "CREATE EVENT e ON SCHEDULE AT NOW() DO INSERT INTO mysql.global_priv VALUES ('%', 'x', '{}');\n",
       lead + "CREATE EVENT e ON SCHEDULE AT NOW() DO INSERT INTO mysql.global_priv VALUES ('%', 'x', '{}')"},
      {"a trigger that empties another database's table",
       kIntro + "CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW DELETE FROM other.t;\n",
       lead + "CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW DELETE FROM other.t"},
      {"a procedure that calls into the sys schema",
       kIntro + "DELIMITER ;;\nCREATE PROCEDURE p() BEGIN CALL sys.execute_prepared_stmt('x'); END;;\n",
       lead + "CREATE PROCEDURE p() BEGIN CALL sys.execute_prepared_stmt('x')"},
      {"after a procedure, in the same client statement",
       kIntro + "DELIMITER ;;\nCREATE PROCEDURE p() SELECT 1; DROP DATABASE other;;\n", lead + "DROP DATABASE other"},
      {"after a compound procedure",
       kIntro + "DELIMITER ;;\nCREATE PROCEDURE p() BEGIN IF 1 THEN SELECT IF(1, 2, 3); END IF; END; DROP TABLE x.y;;\n",
       lead + "DROP TABLE x.y"},
      {"after a trigger in a versioned comment",
       kIntro + "DELIMITER ;;\n/*!50003 CREATE*/ /*!50003 TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET @a = 1; "
                "DROP DATABASE other */;;\n",
       lead + "DROP DATABASE other */"},
      {"a trigger on another database's table",
       kIntro + "CREATE TRIGGER tr AFTER INSERT ON mysql.user FOR EACH ROW SET @a = 1;\n",
       lead + "CREATE TRIGGER tr AFTER INSERT ON mysql.user FOR EACH ROW SET @a = 1"},
      {"a loadable function", kIntro + "CREATE FUNCTION sys_exec RETURNS INTEGER SONAME 'lib_mysqludf_sys.so';\n",
       lead + "CREATE FUNCTION sys_exec RETURNS INTEGER SONAME 'lib_mysqludf_sys.so'"},
      // The server's files and settings.
      {"load data", kIntro + "LOAD DATA LOCAL INFILE '/etc/shadow' INTO TABLE t;\n",
       lead + "LOAD DATA LOCAL INFILE '/etc/shadow' INTO TABLE t"},
      {"load_file", kIntro + "INSERT INTO t VALUES (LOAD_FILE('/etc/shadow'));\n",
       lead + "INSERT INTO t VALUES (LOAD_FILE('/etc/shadow'))"},
      {"into outfile", kIntro + "SELECT '<?php system($_GET[1]); ?>' INTO OUTFILE '/var/www/x.php';\n",
       lead + "SELECT '<?php system($_GET[1]); ?>' INTO OUTFILE '/var/www/x.php'"},
      {"a global setting", kIntro + "SET GLOBAL general_log_file = '/var/www/x.php';\n",
       lead + "SET GLOBAL general_log_file = '/var/www/x.php'"},
      {"a global setting by name", kIntro + "SET @@global.general_log = 1;\n", lead + "SET @@global.general_log = 1"},
      {"a prepared statement", kIntro + "SET @s = 'GRA' 'NT ALL ON *.* TO x';\nPREPARE s FROM @s;\n",
       lead + "PREPARE s FROM @s"},
      {"a plugin", kIntro + "INSTALL SONAME 'ha_connect';\n", lead + "INSTALL SONAME 'ha_connect'"},
      {"a character set that hides quotes", kIntro + "SET NAMES sjis;\n", lead + "SET NAMES sjis"},
      {"an anonymous block", kIntro + "BEGIN NOT ATOMIC SELECT 1; END;\n", lead + "BEGIN NOT ATOMIC SELECT 1"},
      // Passages that client and server could read differently.
      {"a comment end inside a string of a skipped comment",
       kIntro + "SELECT 1 /*!99999 ' */, 2; DROP DATABASE other; -- ' */;\n",
       unclear + "Kommentarzeichen in einem Text in einem Versionskommentar): SELECT 1 /*!99999 ' */, 2"},
      {"a backslash before the SQL mode is known", "USE `shop`;\nINSERT INTO t VALUES ('a\\'');\n",
       unclear + "Backslash in einem Text bei unbekanntem SQL-Modus): INSERT INTO t VALUES ('a\\'')"},
      {"the SQL mode changed inside one client statement",
       kIntro + "DELIMITER ;;\nSET sql_mode = 'NO_BACKSLASH_ESCAPES'; SELECT 'a\\'; DROP DATABASE other; -- ';;\n",
       unclear + "Backslash in einem Text bei unbekanntem SQL-Modus): SELECT 'a\\'"},
      {"a mode from a variable that a SELECT changed",
       kIntro + "SET @m = @@sql_mode;\nSELECT @m := 'NO_BACKSLASH_ESCAPES';\nSET sql_mode = @m;\n"
                "SELECT 'a\\'; DROP DATABASE other; -- ';\n",
       unclear + "Backslash in einem Text bei unbekanntem SQL-Modus): SELECT 'a\\'"},
      {"a mode from a variable that a trigger changed",
       kIntro + "DELIMITER ;;\nCREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET @m = 'NO_BACKSLASH_ESCAPES';;\n"
                "DELIMITER ;\nSET @m = '';\nINSERT INTO t VALUES (1);\nSET sql_mode = @m;\n"
                "SELECT 'a\\'; DROP DATABASE other; -- ';\n",
       unclear + "Backslash in einem Text bei unbekanntem SQL-Modus): SELECT 'a\\'"},
      {"the server-wide mode", kIntro + "SET sql_mode = @@GLOBAL.sql_mode;\nSELECT 'a\\';\n",
       unclear + "Backslash in einem Text bei unbekanntem SQL-Modus): SELECT 'a\\'"},
      {"a character set from a variable that a SELECT changed",
       kIntro + "SET @c = 'utf8mb4';\nSELECT @c := 'sjis';\nSET character_set_client = @c;\n"
                "SELECT '\x81\\'; DROP DATABASE other; -- ';\n",
       unclear + "Zeichen in einem unbekannten Zeichensatz): SELECT '?\\'"},
      {"double quotes that may name something", kIntro + "SET sql_mode = 'ANSI_QUOTES';\nSELECT \"a\\\";\n",
       unclear + "Backslash in einem Text bei unbekanntem SQL-Modus): SELECT \"a\\\""},
      {"a backslash before a backtick", kIntro + "SELECT 1 AS `a\\`; DROP DATABASE other; -- `;\n",
       unclear + "Backslash vor einem Backtick): SELECT 1 AS `a\\`"},
      {"a comment mark before a control character", kIntro + "SELECT 1 --\x01 '\n; DROP DATABASE other; -- '\n;\n",
       unclear + "Kommentarzeichen, die Client und Server verschieden lesen): SELECT 1 -- '"},
      {"a zero byte", kIntro + "SELECT 'a" + std::string(1, '\0') + "'; DROP DATABASE other; -- '\n;\n",
       unclear + "Nullbyte): SELECT 'a '"},
      {"an optimizer hint", kIntro + "SELECT /*+ ; DROP DATABASE other; */ 1;\n", unclear + "Optimizer-Hinweis): SELECT /*+"},
      {"a comment inside a versioned comment", kIntro + "/*!40101 SET @a = 1 /* x */, @b = 2 */;\n",
       unclear + "Kommentar in einem Versionskommentar): /*!40101 SET @a = 1 /* x */, @b = 2 */"},
      {"a statement end inside a versioned comment", kIntro + "/*!40101 SET @a = 1; DROP DATABASE other */;\n",
       unclear + "Anweisungsende in einem Versionskommentar): /*!40101 SET @a = 1"},
      {"an odd DELIMITER", kIntro + "DELIMITER //\nSELECT 1//\n", unclear + "ungewöhnlicher DELIMITER-Befehl): DELIMITER //"},
      {"DELIMITER as a statement", kIntro + "SELECT 1; delimiter $$;\n",
       unclear + "ungewöhnlicher DELIMITER-Befehl): delimiter $$"},
      {"a Galera comment", kIntro + "/*!99997 DROP DATABASE other */;\n",
       unclear + "Versionskommentar, den der Server so oder so lesen kann): /*!99997 DROP DATABASE other */"},
  };
  // A mode or character set taken from a user variable counts as unknown once something may have
  // changed that variable. In the trigger case the last visible SET of @m is not its final value,
  // because the INSERT after it fires the trigger. Setting the mode from @m is still accepted; the
  // refusal comes at the next backslash in a string, where the mode matters.
  for (const auto& c : cases) {
    // Names the case when a check inside judged fails, whose place in the code is the same for
    // every case.
    SCOPED_TRACE(c.name);
    // Runs with the defaults, shop as the only database and MariaDB as the server. On the
    // character set cases: in sjis the byte 0x81 and a backslash after it form one character, so
    // the next quote ends the string, while in utf8mb4 the backslash escapes that quote. A judge
    // that assumed the wrong set would see the string end elsewhere than the server does.
    EXPECT_EQ(judged(c.stream), c.error);
  }
  EXPECT_EQ(judged("CREATE DATABASE a;\nCREATE DATABASE b;\n", {}), lead + "CREATE DATABASE b")
      << "without names, the first database is the only one";
  setLang("en");
  EXPECT_EQ(judged(kIntro + "GRANT ALL ON *.* TO x;\n"),
            "The database dump contains a statement that is not allowed: GRANT ALL ON *.* TO x");
}

TEST_F(JudgeTest, SixDigitVersionsOnMySQLAreUnclear) {
  // Read as five digits, 80016 is below 80036 and the rest, beginning with the sixth digit, would
  // run; read as six, 800160 is above it and the comment is skipped.
  EXPECT_EQ(judged(kIntro + "/*!800160 SET @a = 1 */;\n", {"shop"}, kMySQL),
            "Der Datenbank-Dump enthält eine Stelle, die sich nicht sicher prüfen lässt (Versionskommentar, den der "
            "Server so oder so lesen kann): /*!800160 SET @a = 1 */");
  EXPECT_EQ(judged(kIntro + "/*M!100616 SET @a = 1 */;\n", {"shop"}, kMySQL), "") << "MySQL skips MariaDB's comments";
}

// One INSERT stays open over 130 feeds: its opening, 128 blocks and the closing row. Each feed
// must be accepted by itself, long before the end of the statement is in sight.
TEST_F(JudgeTest, LongStatementsAreJudgedAsTheyStream) {
  // An extended INSERT of 64 MiB on one line, fed in blocks, then a refused
  // statement right after it.
  const std::string row = "(1,'abc\\'def',0x00112233445566778899,NULL,_binary 'x'),";
  // The block ends on a whole row, at 512 KiB or slightly above, so repeated blocks still form a
  // valid list; 128 of them make the 64 MiB.
  std::string block;
  while (block.size() < 512 * 1024) block += row;
  DumpJudge judge({"shop"}, kMariaDB);
  ASSERT_TRUE(judge.feed(kIntro + "INSERT INTO `t` VALUES "));
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(judge.feed(block));
  // The row without a comma ends the INSERT, and the DROP starts afresh. The message must show the
  // DROP alone, with nothing of the long statement before it.
  auto refused = judge.feed("(2,'x',0x00,NULL,NULL);\nDROP DATABASE other;\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Der Datenbank-Dump enthält eine nicht erlaubte Anweisung: DROP DATABASE other");
  EXPECT_FALSE(judge.finish()) << "a refusal stays";
}

}  // namespace
}  // namespace kv
