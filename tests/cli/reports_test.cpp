// The report texts of a transfer on the terminal: plural and sizes in both
// languages, the hints, the scan report's thresholds, the summary's
// conditional lines, and the exit codes of the outcomes.
#include "cli/reports.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/transfer.hpp"
#include "cli/ui.hpp"
#include "core/lang.hpp"
#include "core/utf8.hpp"
#include "support/support.hpp"
#include "sys/fd.hpp"

namespace kv {
namespace {

// Switches the process-wide language for one scope and puts the former one back at its end. Scopes
// may nest: locals are destroyed in reverse order, so an inner scope hands the outer one its
// language back before that one restores its own.
class LangScope {
 public:
  // The old language is read in the initializer list, before the body calls setLang. The other way
  // round the new language would be saved and the destructor would restore nothing.
  explicit LangScope(std::string_view lang) : old_(currentLang()) { setLang(lang); }
  ~LangScope() { setLang(old_); }

 private:
  // An owned string, so the saved value does not depend on what setLang does with the storage
  // behind currentLang().
  std::string old_;
};

// What a plain (non-terminal) UI prints for the calls made by `print`.
template <class F>
std::string printed(F&& print) {
  // A folder of its own for each call, so two printouts in one test never mix. It is removed when
  // the function returns, after readFile has made its copy.
  test::TempDir dir;
  std::string path = dir / "out.txt";
  // UniqueFd keeps the ownership and outlives the UI, which gets just the bare number through
  // get().
  UniqueFd fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600));
  {
    // The inner block ends the UI before the file is read, so text it might write up to its
    // destruction is included.
    UI ui(fd.get(), -1, TermFacts{});
    print(ui);
  }
  return test::readFile(path);
}

// An exact byte search: case, spaces and umlauts must match as they are written. An empty part
// would count as found.
bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(Reports, PluralAndSizesInBothLanguages) {
  struct Case {
    std::string lang;
    std::int64_t n;
    std::string expected;
  };
  // 0 takes the plural like 2 does, and 1234 shows the thousands separator of the German form.
  for (const Case& c : {Case{"de", 1, "1 Datei"}, Case{"de", 0, "0 Dateien"}, Case{"de", 1234, "1.234 Dateien"},
                        Case{"en", 1, "1 file"}, Case{"en", 2, "2 files"}}) {
    // One scope per round, so the next case starts again from the language that was in force
    // before the loop.
    LangScope lang(c.lang);
    EXPECT_EQ(plural(c.n, "Datei", "Dateien"), c.expected) << c.lang << c.n;
  }
  {
    LangScope lang("en");
    // The German words are the key to the English ones: the count picks "Einträge" first, and that
    // word becomes "entries". "Zeilen" below has no English form here and comes out as it was
    // passed in.
    EXPECT_EQ(plural(3, "Eintrag", "Einträge"), "3 entries");
    EXPECT_EQ(plural(1, "Unterordner", "Unterordnern"), "1 subfolder");
    EXPECT_EQ(plural(2, "Zeile", "Zeilen"), "2 Zeilen");
    // 1536 / 1024 = 1.5. fmtBytesL follows the language and writes a point, while fmtBytes keeps
    // the comma even inside the English scope.
    EXPECT_EQ(fmtBytesL(1536), "1.50 KB");
    EXPECT_EQ(fmtBytes(1536), "1,50 KB");
  }
  LangScope lang("de");
  EXPECT_EQ(fmtBytesL(1536), "1,50 KB");
}

TEST(Reports, HintsInTheirOrder) {
  // Two scans as two sources of one run would give them. Their findings are spread over both, so
  // the list below also shows that scanHints merges the summaries and orders the hints by kind,
  // not by source.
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
  auto hints = scanHints({a, b}, PathSystem::Posix, PathSystem::Windows, "");
  // Three hints come from a, four from b, and one more from the pair Posix to Windows, which makes
  // 8. It is an ASSERT because the indexes up to 7 below need that many elements.
  ASSERT_EQ(hints.size(), 8u);
  // The count comes from unreadable, the example in brackets from problems.
  EXPECT_EQ(hints[0],
            "Nicht lesbar und deshalb nicht übertragbar: 2 Einträge der Quelle (z. B. geheim: permission denied). "
            "Abhilfe: auf der Quelle als Administrator bzw. root ausführen.");
  EXPECT_TRUE(hints[1].starts_with("Datenbank-Dateien gefunden (/var/lib/mysql). Für eine saubere Kopie"));
  EXPECT_TRUE(hints[2].starts_with("1 Name ist unter Windows nicht erlaubt"));
  EXPECT_TRUE(hints[3].starts_with("3 symbolische Links werden übersprungen"));
  EXPECT_EQ(hints[4], "1 Windows-Verknüpfung (Junction/Einhängepunkt) wird übersprungen.");
  EXPECT_EQ(hints[5], "4 Spezialdateien (Geräte, Sockets, Pipes) werden übersprungen.");
  EXPECT_TRUE(hints[6].starts_with("5 Pfade sind sehr lang"));
  EXPECT_TRUE(hints[7].starts_with("Linux-Dateirechte und -Besitzer lassen sich unter Windows nicht speichern"));

  // A scan without findings still yields one hint when files go from Windows to Posix and no owner
  // is given. An owner, or a pair of Posix systems, leaves the list empty.
  EXPECT_EQ(scanHints({ScanSummary{}}, PathSystem::Windows, PathSystem::Posix, "").size(), 1u);
  EXPECT_TRUE(scanHints({ScanSummary{}}, PathSystem::Windows, PathSystem::Posix, "www-data").empty());
  EXPECT_TRUE(scanHints({ScanSummary{}}, PathSystem::Posix, PathSystem::Posix, "-").empty());
  // Nested in the German scope of the test; both end with the function, the English one first.
  LangScope english("en");
  EXPECT_EQ(scanHints({ScanSummary{}}, PathSystem::Windows, PathSystem::Posix, "").front(),
            "Files from Windows get default permissions on Linux and belong to the user the agent runs as. You can "
            "set an owner in the selection step.");
}

// One of a kind is named in the singular, any other count in the plural, in
// both languages.
TEST(Reports, HintsCountInSingularAndPlural) {
  // One row sets one counter and holds the full text in both languages, so a change of wording
  // shows up here as a whole sentence.
  struct Case {
    // A pointer to a member, which lets the table choose the counter to set. It fits only fields
    // of type std::int64_t in ScanSummary.
    std::int64_t ScanSummary::*field;
    std::int64_t n;
    const char* de;
    const char* en;
  } const cases[] = {
      {&ScanSummary::renamed, 1, "1 Name ist unter Windows nicht erlaubt oder unterscheidet sich nur in "
                                 "Groß-/Kleinschreibung. Er wird automatisch angepasst (Einzelheiten im Protokoll).",
       "1 name is not allowed on Windows or differs only in upper/lower case. It is adjusted automatically (details "
       "in the log)."},
      {&ScanSummary::renamed, 2, "2 Namen sind unter Windows nicht erlaubt oder unterscheiden sich nur in "
                                 "Groß-/Kleinschreibung. Sie werden automatisch angepasst (Einzelheiten im Protokoll).",
       "2 names are not allowed on Windows or differ only in upper/lower case. They are adjusted automatically "
       "(details in the log)."},
      {&ScanSummary::linksSkip, 1, "1 symbolischer Link wird übersprungen – zwischen Linux und Windows lässt er sich "
                                   "nicht sinnvoll übertragen.",
       "1 symbolic link is skipped – it cannot be transferred meaningfully between Linux and Windows."},
      {&ScanSummary::linksSkip, 3, "3 symbolische Links werden übersprungen – zwischen Linux und Windows lassen sie "
                                   "sich nicht sinnvoll übertragen.",
       "3 symbolic links are skipped – they cannot be transferred meaningfully between Linux and Windows."},
      {&ScanSummary::junctions, 1, "1 Windows-Verknüpfung (Junction/Einhängepunkt) wird übersprungen.",
       "1 Windows junction/mount point is skipped."},
      {&ScanSummary::junctions, 2, "2 Windows-Verknüpfungen (Junctions/Einhängepunkte) werden übersprungen.",
       "2 Windows junctions/mount points are skipped."},
      {&ScanSummary::specials, 1, "1 Spezialdatei (Gerät, Socket oder Pipe) wird übersprungen.",
       "1 special file (device, socket or pipe) is skipped."},
      {&ScanSummary::specials, 2, "2 Spezialdateien (Geräte, Sockets, Pipes) werden übersprungen.",
       "2 special files (devices, sockets, pipes) are skipped."},
      {&ScanSummary::longPaths, 1, "1 Pfad ist sehr lang (über 240 Zeichen). Kovanta überträgt ihn korrekt; ältere "
                                   "Windows-Programme können eine solche Datei eventuell nicht öffnen.",
       "1 path is very long (over 240 characters). Kovanta transfers it correctly; older Windows programs may not be "
       "able to open such a file."},
      {&ScanSummary::longPaths, 2, "2 Pfade sind sehr lang (über 240 Zeichen). Kovanta überträgt sie korrekt; ältere "
                                   "Windows-Programme können solche Dateien eventuell nicht öffnen.",
       "2 paths are very long (over 240 characters). Kovanta transfers them correctly; older Windows programs may "
       "not be able to open such files."},
  };
  for (const Case& c : cases) {
    // A fresh summary per row: a counter left over from the row before would add a second hint.
    ScanSummary scan;
    // The member access in c.field binds tighter than the .* operator, so this reads as
    // scan.*(c.field) and needs no brackets.
    scan.*c.field = c.n;
    for (const char* language : {"de", "en"}) {
      LangScope lang(language);
      // Posix to Posix with "-" adds no hint about permissions, as the test above shows, so the
      // single hint comes from the counter alone. The texts name Windows all the same, because
      // these hints depend on the counts and not on the two systems.
      auto hints = scanHints({scan}, PathSystem::Posix, PathSystem::Posix, "-");
      ASSERT_EQ(hints.size(), 1u) << c.de;
      // The language is wrapped in a string_view because comparing two char pointers would compare
      // addresses, not text.
      EXPECT_EQ(hints[0], std::string_view(language) == "de" ? c.de : c.en);
    }
  }
}

TEST(Reports, LongPathsKeepTheirEndWithinTheirRoom) {
  // 1 + 20000 + 9 = 20010 characters, far more than a line holds. It is pure ASCII, so cutting it
  // by bytes in the expected values below equals cutting it by characters.
  const std::string deep = "/" + std::string(20000, 'a') + "/ende.txt";
  struct Case {
    std::string path;
    // Counted in characters, not bytes, and the ellipsis takes one of them: with room 10,
    // "…/name.txt" is 1 + 9.
    std::size_t room;
    std::string shown;
  } const cases[] = {
      {"/srv/kurz.txt", 13, "/srv/kurz.txt"},
      {"/srv/www/lang/name.txt", 10, "…/name.txt"},
      {"/ä/ö/ü/äöü.txt", 8, "…äöü.txt"},
      {"/x/😀😀😀", 3, "…😀😀"},
      {"/ab", 1, "…b"},
      {deep, 120, "…" + deep.substr(deep.size() - 119)},
  };
  for (const Case& c : cases) {
    // A path that fits stays untouched, as the 13 characters with room 13 show. A longer one loses
    // its beginning. With room 1 the last character is still kept behind the ellipsis, so "/ab"
    // becomes "…b".
    std::string shown = shortenPath(c.path, c.room);
    EXPECT_EQ(shown, c.shown) << c.path.substr(0, 40);
    // A cut in the middle of an "ä" or an emoji would leave half a character, which is no valid
    // UTF-8.
    EXPECT_TRUE(validUtf8(shown));
  }

  // In the report a name takes the room that its line leaves on the screen.
  LangScope lang("de");
  ScanSummary s;
  s.exists = s.isDir = true;
  // Six files, because the list of the largest files is left out up to five, as the next test
  // shows.
  s.files = 6;
  s.largest = {{deep, 400, 1}, {"/" + std::string(9000, 'a') + "/ä" + std::string(9000, 'b') + "ü", 300, 1}};
  s.top = {{std::string(20000, 'c') + "/Bereich", 700, 2}, {"kurz", 1, 1}};
  std::string report = printed([&](UI& ui) { printScan(ui, s, false); });
  // The prefix takes 9 + 5 + 2 = 16 columns and the ellipsis one, which leaves 102 of the 119 for
  // the end of the name.
  EXPECT_TRUE(has(report, "         400 B  …" + deep.substr(deep.size() - 102) + "\n")) << report.substr(0, 400);
  EXPECT_TRUE(has(report, "         300 B  …" + std::string(101, 'b') + "ü\n"));
  // Here the file count behind the name takes 13 columns more: 16 + 1 + 81 + 8 for "/Bereich" + 13
  // = 119.
  EXPECT_TRUE(has(report, "         700 B  …" + std::string(81, 'c') + "/Bereich  (2 Dateien)\n"));
  // Walks the report line by line. The step to end + 1 relies on the report ending with a newline.
  for (std::size_t at = 0, end; at < report.size(); at = end + 1) {
    end = report.find('\n', at);
    EXPECT_LE(charCount(report.substr(at, end - at)), 119u);
  }
}

// Both sections start just above a limit. The first summary sits exactly on it, the second goes
// one file and one byte beyond.
TEST(Reports, ScanReportThresholds) {
  LangScope lang("de");
  ScanSummary s;
  s.exists = s.isDir = true;
  s.files = 5;
  // 500 * 1048576 = 524288000 bytes, the largest size that still gets no estimate of the transfer
  // time.
  s.bytes = 500LL * 1024 * 1024;
  // Filled from the start, so that its absence from the first report is due to the file count and
  // not to an empty list.
  s.largest = {{"gross.bin", 400, 1}};
  std::string five = printed([&](UI& ui) { printScan(ui, s, false); });
  EXPECT_TRUE(five.starts_with("  5 Dateien in 0 Unterordnern, zusammen 500 MB\n")) << five;
  EXPECT_FALSE(has(five, "Größte Dateien:"));
  EXPECT_FALSE(has(five, "Reine Übertragungszeit"));
  s.files = 6;
  s.bytes += 1;
  std::string six = printed([&](UI& ui) { printScan(ui, s, false); });
  EXPECT_TRUE(has(six, "  Größte Dateien:\n         400 B  gross.bin\n")) << six;
  // 524288001 bytes are about 4194 million bits: 41.9 seconds at 100 Mbit/s and 4.2 at 1 Gbit/s,
  // shown as 42 and 4.
  EXPECT_TRUE(has(six, "  Reine Übertragungszeit grob: bei 100 Mbit/s ca. 0:00:42, bei 1 Gbit/s ca. 0:00:04 "
                       "(Std:Min:Sek)\n"))
      << six;

  ScanSummary one;
  one.exists = one.isDir = true;
  one.files = 1;
  // Compared as a whole, so this also proves that no further line follows for a plain scan.
  EXPECT_EQ(printed([&](UI& ui) { printScan(ui, one, false); }), "  1 Datei in 0 Unterordnern, zusammen 0 B\n");
  LangScope english("en");
  EXPECT_EQ(printed([&](UI& ui) { printScan(ui, one, false); }), "  1 file in 0 subfolders, zusammen 0 B\n");
}

TEST(Reports, SummaryLinesFollowTheirConditions) {
  LangScope lang("de");
  // The same summary is filled further from step to step, so a later printout contains the fields
  // set earlier. The order of the blocks matters for what each one proves.
  Summary s;
  s.files = 3;
  // 10000000 / 1048576 = 9.54, the size in the line checked below.
  s.bytes = 10'000'000;
  s.upToDate = 1;
  // Below one second the duration becomes words, and no average rate is given.
  s.duration = std::chrono::milliseconds(400);
  std::string quick = printed([&](UI& ui) { printSummary(ui, &s); });
  EXPECT_TRUE(has(quick, "\nErgebnis\n────────\n"));
  EXPECT_TRUE(has(quick, "  Übertragen:            3 Dateien (9,54 MB)\n")) << quick;
  EXPECT_TRUE(has(quick, "  Bereits aktuell:       1 Datei\n"));
  EXPECT_TRUE(has(quick, "  Dauer:                 unter 1 Sekunde\n"));
  EXPECT_TRUE(quick.ends_with("\n  [OK] Alles übertragen und geprüft.\n"));
  EXPECT_FALSE(has(quick, "ausgeschlossen")) << quick;

  // 10000000 bytes in 10 seconds are 1000000 per second, and divided by 1024 that gives 977 KB/s.
  s.duration = std::chrono::seconds(10);
  // Saving 5 percent is not worth a line, saving 15 percent is: 8500000 / 1048576 = 8.11 MB. The
  // multiplication comes first, since 95 / 100 in integers would be 0.
  s.wireBytes = s.bytes * 95 / 100;
  std::string ninetyFive = printed([&](UI& ui) { printSummary(ui, &s); });
  EXPECT_TRUE(has(ninetyFive, "  Dauer:                 0:00:10 (im Schnitt 977 KB/s)\n")) << ninetyFive;
  EXPECT_FALSE(has(ninetyFive, "Auf der Leitung:"));
  s.wireBytes = s.bytes * 85 / 100;
  std::string eightyFive = printed([&](UI& ui) { printSummary(ui, &s); });
  EXPECT_TRUE(has(eightyFive, "  Auf der Leitung:       8,11 MB dank Kompression\n")) << eightyFive;
  // After a reconnect the line stays away, although the byte counts are the same as in the
  // printout that had it.
  s.retried = true;
  EXPECT_FALSE(has(printed([&](UI& ui) { printSummary(ui, &s); }), "Auf der Leitung:"));

  s.failed = 1;
  s.resumed = 2048;
  s.logPath = "/tmp/x.log";
  s.deleted = 3;
  s.keptExcluded = 2;
  std::string failed = printed([&](UI& ui) { printSummary(ui, &s); });
  // Both lines in one literal, so their order and the lack of a line between them are checked too.
  EXPECT_TRUE(has(failed, "  Am Ziel gelöscht:      3 Einträge\n"
                          "  Am Ziel behalten:      2 Einträge (ausgeschlossen, beim Spiegeln nicht gelöscht)\n"))
      << failed;
  EXPECT_TRUE(has(failed, "  Davon fortgesetzt:     2,00 KB lagen schon am Ziel und wurden nicht erneut gesendet\n"));
  EXPECT_TRUE(has(failed, "  Fehlgeschlagen:        1 Eintrag – siehe Protokoll\n")) << failed;
  EXPECT_TRUE(has(failed, "  Protokoll:             /tmp/x.log\n"));
  s.logIncomplete = true;
  EXPECT_TRUE(
      has(printed([&](UI& ui) { printSummary(ui, &s); }), "  Protokoll:             /tmp/x.log (unvollständig)\n"));
  // Reset for the calls that might follow. The text in "failed" was printed before the flag was
  // set and is not touched by it.
  s.logIncomplete = false;
  EXPECT_TRUE(failed.ends_with("  [!] Abgeschlossen, aber nicht alles konnte übertragen werden. Ein erneuter Lauf "
                               "überträgt nur das Fehlende.\n"));
  EXPECT_TRUE(s.problems());

  // Files that changed while they were sent were not transferred: the run
  // says so and does not end with [OK].
  Summary moving;
  moving.files = 4;
  // The only problem in this summary: a changed file alone is enough for problems() and for the
  // closing warning.
  moving.changed = 1;
  std::string changed = printed([&](UI& ui) { printSummary(ui, &moving); });
  EXPECT_TRUE(has(changed, "  Beim Senden geändert:  1 Datei – nicht übertragen, siehe Protokoll\n")) << changed;
  EXPECT_TRUE(changed.ends_with("  [!] Abgeschlossen, aber nicht alles konnte übertragen werden. Ein erneuter Lauf "
                                "überträgt nur das Fehlende.\n"));
  EXPECT_TRUE(moving.problems());
  {
    LangScope english("en");
    EXPECT_TRUE(has(printed([&](UI& ui) { printSummary(ui, &moving); }),
                    "  Changed while sent:    1 file – not transferred, see the log\n"));
  }

  Summary dry;
  dry.dryRun = true;
  dry.files = 2;
  dry.deleted = 1;
  dry.keptExcluded = 1;
  // Set on purpose, so that the check below shows a dry run leaving out the line about created
  // folders.
  dry.dirsCreated = 4;
  dry.duration = std::chrono::seconds(5);
  std::string probe = printed([&](UI& ui) { printSummary(ui, &dry); });
  EXPECT_TRUE(has(probe, "Ergebnis des Probelaufs (nichts wurde verändert)"));
  EXPECT_TRUE(has(probe, "  Würde übertragen:      2 Dateien (0 B)\n"));
  EXPECT_TRUE(has(probe, "  Würde löschen:         1 Eintrag\n"));
  EXPECT_TRUE(has(probe, "  Würde behalten:        1 Eintrag (ausgeschlossen, beim Spiegeln nicht gelöscht)\n"))
      << probe;
  EXPECT_FALSE(has(probe, "Ordner angelegt"));
  // The newline directly after the time proves that a dry run gives no average rate.
  EXPECT_TRUE(has(probe, "  Dauer:                 0:00:05\n"));
  EXPECT_TRUE(probe.ends_with("  [OK] Probelauf abgeschlossen.\n"));
  // Without a summary nothing is printed, not even the heading.
  EXPECT_EQ(printed([&](UI& ui) { printSummary(ui, nullptr); }), "");
}

// No LangScope here: the German text relies on the language in force at the start, which the
// scopes in the other tests restore.
TEST(Reports, PlanWithOptions) {
  TransferOpts opts;
  opts.deleteExtras = opts.checksum = opts.keepNewer = true;
  opts.chown = "www-data";
  opts.excludes = {"*.log", "cache"};
  // Printed as "8.5" with a point, unlike the sizes, which use a comma in German.
  opts.bwLimitMbit = 8.5;
  PlanSides sides{"dieser Server", "ziel", PathSystem::Posix, PathSystem::Posix};
  std::string plan = printed([&](UI& ui) { printPlan(ui, {{"/a", "/b"}}, nullptr, sides, opts); });
  // The full text fixes the order of the options, which is not the order in which the fields are
  // set above.
  EXPECT_EQ(plan,
            "\nPlan\n────\n  Quelle (dieser Server):  /a\n  Ziel   (ziel):  /b\n  Optionen: Spiegeln (am Ziel löschen, "
            "was in der Quelle fehlt); Vergleich per Prüfsumme; neuere Dateien am Ziel behalten; Besitzer am Ziel: "
            "www-data; Ausschlüsse: *.log, cache; Bandbreite max. 8.5 Mbit/s\n");
}

TEST(Session, FinishMapsOutcomesToExitCodes) {
  Summary ok;
  Summary bad;
  bad.unreadable = 1;
  // The interruption is wrapped in a lost connection, as a broken run would deliver it. finish
  // must still recognise the cause inside and return 130.
  Error interrupted = Error::connLost(Error::localized(errInterrupted));
  Error cancelled = Error::localized(errCancelled);
  // Two lines, the second with its own indentation, to show that finish passes a longer message
  // through unchanged behind the marker.
  Error other = Error::plain("kaputt\n      zweite Zeile");
  Summary logged;
  logged.logPath = "/tmp/l.log";
  // Not an exit code that finish returns in this test, so the first check cannot pass by accident.
  int code = -1;
  EXPECT_TRUE(printed([&](UI& ui) { code = finish(ui, &ok, nullptr); }).ends_with("[OK] Alles übertragen und geprüft.\n"));
  // In a statement of its own after the print: code is set inside the lambda, and one expression
  // would not fix which of the two comes first.
  EXPECT_EQ(code, 0);
  (void)printed([&](UI& ui) { code = finish(ui, &bad, nullptr); });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(printed([&](UI& ui) { code = finish(ui, nullptr, &interrupted); }),
            "  [!] Abgebrochen. Beim nächsten Start geht es dort weiter – bereits Übertragenes wird übersprungen.\n");
  EXPECT_EQ(code, 130);
  // Cancelling before the start counts as "nothing done": exit code 2, and no [!] in front of the
  // text.
  EXPECT_EQ(printed([&](UI& ui) { code = finish(ui, nullptr, &cancelled); }),
            "  Abgebrochen – es wurde nichts übertragen.\n");
  EXPECT_EQ(code, 2);
  // With an error and a summary at hand, the error leads and the summary contributes just its log
  // path; the exit code follows the error.
  EXPECT_EQ(printed([&](UI& ui) { code = finish(ui, &logged, &other); }),
            "  [FEHLER] kaputt\n      zweite Zeile\n  Protokoll: /tmp/l.log\n");
  EXPECT_EQ(code, 2);
}

}  // namespace
}  // namespace kv
