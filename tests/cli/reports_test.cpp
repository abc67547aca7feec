// The report texts and the pure rules of the transfer session: plural and
// sizes in both languages, the hints, the scan report's thresholds, the
// summary's conditional lines, jobs from several sources and path styles.
#include "cli/reports.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/session.hpp"
#include "cli/ui.hpp"
#include "core/lang.hpp"
#include "support/support.hpp"
#include "sys/fd.hpp"

namespace kv {
namespace {

class LangScope {
 public:
  explicit LangScope(std::string_view lang) : old_(currentLang()) { setLang(lang); }
  ~LangScope() { setLang(old_); }

 private:
  std::string old_;
};

// What a plain (non-terminal) UI prints for the calls made by `print`.
template <class F>
std::string printed(F&& print) {
  test::TempDir dir;
  std::string path = dir / "out.txt";
  UniqueFd fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600));
  {
    UI ui(fd.get(), -1, TermFacts{});
    print(ui);
  }
  return test::readFile(path);
}

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(Reports, PluralAndSizesInBothLanguages) {
  struct Case {
    std::string lang;
    std::int64_t n;
    std::string expected;
  };
  for (const Case& c : {Case{"de", 1, "1 Datei"}, Case{"de", 0, "0 Dateien"}, Case{"de", 1234, "1.234 Dateien"},
                        Case{"en", 1, "1 file"}, Case{"en", 2, "2 files"}}) {
    LangScope lang(c.lang);
    EXPECT_EQ(plural(c.n, "Datei", "Dateien"), c.expected) << c.lang << c.n;
  }
  {
    LangScope lang("en");
    EXPECT_EQ(plural(3, "Eintrag", "Einträge"), "3 entries");
    EXPECT_EQ(plural(1, "Unterordner", "Unterordnern"), "1 subfolder");
    EXPECT_EQ(plural(2, "Zeile", "Zeilen"), "2 Zeilen");
    EXPECT_EQ(fmtBytesL(1536), "1.50 KB");
    EXPECT_EQ(fmtBytes(1536), "1,50 KB");
  }
  LangScope lang("de");
  EXPECT_EQ(fmtBytesL(1536), "1,50 KB");
}

TEST(Reports, HintsInTheirOrder) {
  ScanSummary a, b;
  a.unreadable = 2;
  a.problems = {"geheim: permission denied"};
  a.db = {"/var/lib/mysql"};
  a.renamed = 1;
  b.linksSkip = 3;
  b.junctions = 1;
  b.specials = 4;
  b.longPaths = 5;
  LangScope lang("de");
  auto hints = scanHints({a, b}, "posix", "windows", "");
  ASSERT_EQ(hints.size(), 8u);
  EXPECT_EQ(hints[0],
            "Nicht lesbar und deshalb nicht übertragbar: 2 Einträge der Quelle (z. B. geheim: permission denied). "
            "Abhilfe: auf der Quelle als Administrator bzw. root ausführen.");
  EXPECT_TRUE(hints[1].starts_with("Datenbank-Dateien gefunden (/var/lib/mysql). Für eine saubere Kopie"));
  EXPECT_TRUE(hints[2].starts_with("1 Namen sind unter Windows nicht erlaubt"));
  EXPECT_TRUE(hints[3].starts_with("3 symbolische Links werden übersprungen"));
  EXPECT_EQ(hints[4], "1 Windows-Verknüpfungen (Junctions/Einhängepunkte) werden übersprungen.");
  EXPECT_EQ(hints[5], "4 Spezialdateien (Geräte, Sockets, Pipes) werden übersprungen.");
  EXPECT_TRUE(hints[6].starts_with("5 Pfade sind sehr lang"));
  EXPECT_TRUE(hints[7].starts_with("Linux-Dateirechte und -Besitzer lassen sich unter Windows nicht speichern"));

  EXPECT_EQ(scanHints({ScanSummary{}}, "windows", "posix", "").size(), 1u);
  EXPECT_TRUE(scanHints({ScanSummary{}}, "windows", "posix", "www-data").empty());
  EXPECT_TRUE(scanHints({ScanSummary{}}, "posix", "posix", "-").empty());
  LangScope english("en");
  EXPECT_EQ(scanHints({ScanSummary{}}, "windows", "posix", "").front(),
            "Files from Windows get default permissions on Linux and belong to the user the agent runs as. You can "
            "set an owner in the selection step.");
}

TEST(Reports, ScanReportThresholds) {
  LangScope lang("de");
  ScanSummary s;
  s.exists = s.isDir = true;
  s.files = 5;
  s.bytes = 500LL * 1024 * 1024;
  s.largest = {{"gross.bin", 400, 1}};
  std::string five = printed([&](UI& ui) { printScan(ui, s, false); });
  EXPECT_TRUE(five.starts_with("  5 Dateien in 0 Unterordnern, zusammen 500 MB\n")) << five;
  EXPECT_FALSE(has(five, "Größte Dateien:"));
  EXPECT_FALSE(has(five, "Reine Übertragungszeit"));
  s.files = 6;
  s.bytes += 1;
  std::string six = printed([&](UI& ui) { printScan(ui, s, false); });
  EXPECT_TRUE(has(six, "  Größte Dateien:\n         400 B  gross.bin\n")) << six;
  EXPECT_TRUE(has(six, "  Reine Übertragungszeit grob: bei 100 Mbit/s ca. 0:00:42, bei 1 Gbit/s ca. 0:00:04 "
                       "(Std:Min:Sek)\n"))
      << six;

  ScanSummary one;
  one.exists = one.isDir = true;
  one.files = 1;
  EXPECT_EQ(printed([&](UI& ui) { printScan(ui, one, false); }), "  1 Datei in 0 Unterordnern, zusammen 0 B\n");
  LangScope english("en");
  EXPECT_EQ(printed([&](UI& ui) { printScan(ui, one, false); }), "  1 file in 0 subfolders, zusammen 0 B\n");
}

TEST(Reports, SummaryLinesFollowTheirConditions) {
  LangScope lang("de");
  Summary s;
  s.files = 3;
  s.bytes = 10'000'000;
  s.upToDate = 1;
  s.duration = std::chrono::milliseconds(400);
  std::string quick = printed([&](UI& ui) { printSummary(ui, &s); });
  EXPECT_TRUE(has(quick, "\nErgebnis\n────────\n"));
  EXPECT_TRUE(has(quick, "  Übertragen:            3 Dateien (9,54 MB)\n")) << quick;
  EXPECT_TRUE(has(quick, "  Bereits aktuell:       1 Datei\n"));
  EXPECT_TRUE(has(quick, "  Dauer:                 unter 1 Sekunde\n"));
  EXPECT_TRUE(quick.ends_with("\n  [OK] Alles übertragen und geprüft.\n"));
  EXPECT_FALSE(has(quick, "ausgeschlossen")) << quick;

  s.duration = std::chrono::seconds(10);
  s.wireBytes = s.bytes * 95 / 100;
  std::string ninetyFive = printed([&](UI& ui) { printSummary(ui, &s); });
  EXPECT_TRUE(has(ninetyFive, "  Dauer:                 0:00:10 (im Schnitt 977 KB/s)\n")) << ninetyFive;
  EXPECT_FALSE(has(ninetyFive, "Auf der Leitung:"));
  s.wireBytes = s.bytes * 85 / 100;
  std::string eightyFive = printed([&](UI& ui) { printSummary(ui, &s); });
  EXPECT_TRUE(has(eightyFive, "  Auf der Leitung:       8,11 MB dank Kompression\n")) << eightyFive;
  s.retried = true;
  EXPECT_FALSE(has(printed([&](UI& ui) { printSummary(ui, &s); }), "Auf der Leitung:"));

  s.failed = 1;
  s.resumed = 2048;
  s.logPath = "/tmp/x.log";
  s.deleted = 3;
  s.keptExcluded = 2;
  std::string failed = printed([&](UI& ui) { printSummary(ui, &s); });
  EXPECT_TRUE(has(failed, "  Am Ziel gelöscht:      3 Einträge\n"
                          "  Am Ziel behalten:      2 Einträge (ausgeschlossen, beim Spiegeln nicht gelöscht)\n"))
      << failed;
  EXPECT_TRUE(has(failed, "  Davon fortgesetzt:     2,00 KB lagen schon am Ziel und wurden nicht erneut gesendet\n"));
  EXPECT_TRUE(has(failed, "  Fehlgeschlagen:        1 Eintrag – siehe Protokoll\n")) << failed;
  EXPECT_TRUE(has(failed, "  Protokoll:             /tmp/x.log\n"));
  EXPECT_TRUE(failed.ends_with("  [!] Abgeschlossen, aber nicht alles konnte übertragen werden. Ein erneuter Lauf "
                               "überträgt nur das Fehlende.\n"));
  EXPECT_TRUE(s.problems());

  Summary dry;
  dry.dryRun = true;
  dry.files = 2;
  dry.deleted = 1;
  dry.keptExcluded = 1;
  dry.dirsCreated = 4;
  dry.duration = std::chrono::seconds(5);
  std::string probe = printed([&](UI& ui) { printSummary(ui, &dry); });
  EXPECT_TRUE(has(probe, "Ergebnis des Probelaufs (nichts wurde verändert)"));
  EXPECT_TRUE(has(probe, "  Würde übertragen:      2 Dateien (0 B)\n"));
  EXPECT_TRUE(has(probe, "  Würde löschen:         1 Eintrag\n"));
  EXPECT_TRUE(has(probe, "  Würde behalten:        1 Eintrag (ausgeschlossen, beim Spiegeln nicht gelöscht)\n"))
      << probe;
  EXPECT_FALSE(has(probe, "Ordner angelegt"));
  EXPECT_TRUE(has(probe, "  Dauer:                 0:00:05\n"));
  EXPECT_TRUE(probe.ends_with("  [OK] Probelauf abgeschlossen.\n"));
  EXPECT_EQ(printed([&](UI& ui) { printSummary(ui, nullptr); }), "");
}

TEST(Reports, PlanWithOptions) {
  TransferOpts opts;
  opts.deleteExtras = opts.checksum = opts.keepNewer = true;
  opts.chown = "www-data";
  opts.excludes = {"*.log", "cache"};
  opts.bwLimitMbit = 8.5;
  PlanSides sides{"dieser Server", "ziel", "posix", "posix"};
  std::string plan = printed([&](UI& ui) { printPlan(ui, {{"/a", "/b"}}, nullptr, sides, opts); });
  EXPECT_EQ(plan,
            "\nPlan\n────\n  Quelle (dieser Server):  /a\n  Ziel   (ziel):  /b\n  Optionen: Spiegeln (am Ziel löschen, "
            "was in der Quelle fehlt); Vergleich per Prüfsumme; neuere Dateien am Ziel behalten; Besitzer am Ziel: "
            "www-data; Ausschlüsse: *.log, cache; Bandbreite max. 8.5 Mbit/s\n");
}

TEST(Session, JobsFromSeveralSources) {
  auto one = buildJobs({"/srv/www/"}, "/ziel", "posix", "posix");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::vector<Job>{{"/srv/www/", "/ziel"}}));
  auto two = buildJobs({"/a/www/", "/b/site"}, "D:\\Ziel\\", "posix", "windows");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<Job>{{"/a/www/", "D:\\Ziel\\www"}, {"/b/site", "D:\\Ziel\\site"}}));
  auto fromWindows = buildJobs({"C:\\Daten\\x", "C:\\y"}, "/ziel", "windows", "posix");
  ASSERT_TRUE(fromWindows);
  EXPECT_EQ((*fromWindows)[0].dst, "/ziel/x");
  auto renamed = buildJobs({"/a/con", "/a/b"}, "D:\\Z", "posix", "windows");
  ASSERT_TRUE(renamed);
  EXPECT_NE((*renamed)[0].dst, "D:\\Z\\con");

  auto same = buildJobs({"a/www", "b/WWW"}, "/z", "posix", "posix");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().text(),
            "Zwei Quellen heißen \"WWW\" und würden im Ziel im selben Ordner landen. Bitte einzeln übertragen.");
  auto drive = buildJobs({"C:", "/x"}, "/z", "windows", "posix");
  ASSERT_FALSE(drive);
  EXPECT_EQ(drive.error().text(),
            "Bei mehreren Quellen braucht jede einen Ordnernamen – \"C:\" hat keinen. Bitte einzeln übertragen.");
  EXPECT_FALSE(buildJobs({"/", "/x"}, "/z", "posix", "posix"));
}

TEST(Session, PathStyles) {
  for (const char* w : {"C:\\Daten", "c:/x", "D:", "\\\\server\\share"}) EXPECT_TRUE(looksWindows(w)) << w;
  for (const char* p : {"/var/www", "C:x", "1:\\", "relative", ""}) EXPECT_FALSE(looksWindows(p)) << p;
  auto win = checkPathStyle("C:\\Daten", "posix", "Die Quelle");
  ASSERT_FALSE(win);
  EXPECT_EQ(win.error().text(), "Die Quelle \"C:\\Daten\" sieht nach einem Windows-Pfad aus, der Server ist aber Linux");
  auto lin = checkPathStyle("/var/www", "windows", "Das Ziel");
  ASSERT_FALSE(lin);
  EXPECT_EQ(lin.error().text(), "Das Ziel \"/var/www\" sieht nach einem Linux-Pfad aus, der Server ist aber Windows");
  EXPECT_TRUE(checkPathStyle("/var/www", "posix", "Das Ziel"));
  EXPECT_TRUE(checkPathStyle("D:\\www", "windows", "Das Ziel"));
}

TEST(Session, FinishMapsOutcomesToExitCodes) {
  Summary ok;
  Summary bad;
  bad.unreadable = 1;
  Error interrupted = Error::connLost(Error::localized(errInterrupted));
  Error cancelled = Error::localized(errCancelled);
  Error other = Error::plain("kaputt\n      zweite Zeile");
  Summary logged;
  logged.logPath = "/tmp/l.log";
  int code = -1;
  EXPECT_TRUE(printed([&](UI& ui) { code = finish(ui, &ok, nullptr); }).ends_with("[OK] Alles übertragen und geprüft.\n"));
  EXPECT_EQ(code, 0);
  (void)printed([&](UI& ui) { code = finish(ui, &bad, nullptr); });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(printed([&](UI& ui) { code = finish(ui, nullptr, &interrupted); }),
            "  [!] Abgebrochen. Beim nächsten Start geht es dort weiter – bereits Übertragenes wird übersprungen.\n");
  EXPECT_EQ(code, 130);
  EXPECT_EQ(printed([&](UI& ui) { code = finish(ui, nullptr, &cancelled); }),
            "  Abgebrochen – es wurde nichts übertragen.\n");
  EXPECT_EQ(code, 2);
  EXPECT_EQ(printed([&](UI& ui) { code = finish(ui, &logged, &other); }),
            "  [FEHLER] kaputt\n      zweite Zeile\n  Protokoll: /tmp/l.log\n");
  EXPECT_EQ(code, 2);
}

}  // namespace
}  // namespace kv
