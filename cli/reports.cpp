/*
 * Turns scan summaries, transfer options and transfer results into the lines the operator reads,
 * and runs the local scan command. cmdScan checks its flags and hands the paths to scanAndPrint,
 * which scans them one after another and passes the results to printScan and scanHints. printPlan
 * uses the same two functions for summaries gathered before a transfer, while printSummary works
 * from the finished result alone. scanHints returns its texts instead of printing them, so the
 * caller decides how they are shown. Nothing is remembered between calls; the order of the lines
 * is simply the order of the statements.
 */
#include "cli/reports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "cli/flags.hpp"
#include "cli/transfer.hpp"
#include "cli/ui.hpp"
#include "core/format.hpp"
#include "core/lang.hpp"
#include "core/path.hpp"
#include "core/utf8.hpp"
#include "sync/filter.hpp"
#include "sys/places.hpp"
#include "sys/sys.hpp"

namespace kv {
namespace {

// 500 MiB, or 524,288,000 bytes. printScan adds its time estimate only above this size, so a
// source of exactly this size gets none; at 100 Mbit/s that is about 42 seconds.
constexpr std::int64_t kEstimateThreshold = 500LL * 1024 * 1024;

// Looks the noun up by its exact bytes, inflected forms included: "Unterordnern" has its own entry
// because the report says "in 3 Unterordnern". The result points either at static text or at the
// caller's own argument, so it must not outlive that argument.
std::string_view englishNoun(std::string_view noun) {
  static constexpr std::pair<std::string_view, std::string_view> kNouns[] = {
      {"Datei", "file"},         {"Dateien", "files"},          {"Eintrag", "entry"},
      {"Einträge", "entries"},   {"Unterordner", "subfolder"}, {"Unterordnern", "subfolders"}};
  for (const auto& [de, en] : kNouns)
    if (noun == de) return en;
  // An unlisted noun comes back unchanged. A new noun given to plural therefore needs an entry
  // above, or it stays German in English output.
  return noun;
}

// "%-22s %s" with the label padded by characters, not bytes.
std::string labelled(std::string_view label, std::string_view value) {
  std::string out = "  " + std::string(label);
  // "Übertragen:" has 11 characters in 12 bytes and gets 11 blanks; padding by bytes would shift
  // its value one column to the left. A label of 22 characters or more gets none and is not cut.
  for (std::size_t n = charCount(label); n < 22; ++n) out += ' ';
  // This blank is added whatever the label's length, so a label that fills the column, such as
  // "Für Windows umbenannt:" with exactly 22 characters, still stands apart from its value.
  return out + " " + std::string(value);
}

// fmtDur takes whole nanoseconds, so 1.5 becomes 1,500,000,000; anything below a nanosecond is
// dropped.
std::string seconds(double s) { return fmtDur(static_cast<std::int64_t>(s * 1e9)); }

std::string joinedWith(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    // Tests the text built so far, not the position in the list: {"a", "b"} with ", " gives "a,
    // b", and an empty list gives an empty text. Empty items at the front leave no separator
    // behind.
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// The shortest decimal form of a bandwidth (%g).
std::string shortNumber(double v) { return fmt::format("{:g}", v); }

// A hint whose words follow its count: the first pair of texts for exactly
// one, the second for any other count.
std::string counted(std::int64_t n, std::string_view oneDe, std::string_view oneEn, std::string_view manyDe,
                    std::string_view manyEn) {
  // The count reaches trf as text already formatted by fmtInt, so each of the four texts needs one
  // {} to receive it.
  return n == 1 ? trf(oneDe, oneEn, fmtInt(n)) : trf(manyDe, manyEn, fmtInt(n));
}

// A path in a hint, which knows no terminal: a problem's path may be as long
// as the system allows, and its reason at the end must stay readable.
constexpr std::size_t kHintPathChars = 200;

// Room for a name on a report line that already holds `used` characters:
// the rest of the terminal's width, but never less than a readable tail.
std::size_t roomFor(const UI& ui, std::size_t used) {
  // One column is left free at the right edge. The clamp to 0 comes before the cast, since a
  // negative number would turn into a huge unsigned width.
  const std::size_t width = static_cast<std::size_t>(std::max(0, ui.width() - 1));
  // Comparing before subtracting keeps the unsigned difference from wrapping. With a width of 120
  // and 30 characters used, 119 - 30 leaves 89; with a width of 60 the remaining 29 are raised to
  // 40, and the line may run past the edge.
  return std::max<std::size_t>(40, width > used ? width - used : 0);
}

}  // namespace

// Both forms are translated before one is picked, so the choice works the same in either language.
// Only exactly 1 takes the singular; 0 takes the plural form.
std::string plural(std::int64_t n, std::string_view singular, std::string_view pluralForm) {
  if (isEnglish()) {
    singular = englishNoun(singular);
    pluralForm = englishNoun(pluralForm);
  }
  if (n == 1) return "1 " + std::string(singular);
  return fmtInt(n) + " " + std::string(pluralForm);
}

std::string fmtBytesL(std::int64_t n) {
  std::string text = fmtBytes(n);
  if (isEnglish()) {
    // Replaces only the first comma, which relies on fmtBytes using a comma for nothing but its
    // single decimal mark: "1,5" becomes "1.5".
    if (auto comma = text.find(','); comma != std::string::npos) text[comma] = '.';
  }
  return text;
}

// Adds up the counters of all scans first and then goes through the kinds of hint in a fixed
// order. Most kinds yield at most one hint for all scans together, database files one per entry.
// The last two depend only on the two systems and the owner, so they can appear even when all
// counters are zero.
std::vector<std::string> scanHints(const std::vector<ScanSummary>& scans, PathSystem srcOS,
                                   PathSystem dstOS, std::string_view owner) {
  std::int64_t unreadable = 0, renamed = 0, linksSkip = 0, specials = 0, junctions = 0, longPaths = 0;
  std::vector<std::string> dbs, problems;
  for (const auto& s : scans) {
    unreadable += s.unreadable;
    renamed += s.renamed;
    linksSkip += s.linksSkip;
    specials += s.specials;
    junctions += s.junctions;
    longPaths += s.longPaths;
    // The lists are joined in scan order, so the problem quoted below comes from the first scan
    // that reported one.
    dbs.insert(dbs.end(), s.db.begin(), s.db.end());
    problems.insert(problems.end(), s.problems.begin(), s.problems.end());
  }
  std::vector<std::string> hints;
  if (unreadable >= 1) {
    std::string h = std::string(tr("Nicht lesbar und deshalb nicht übertragbar: ",
                                   "Not readable and therefore not transferable: ")) +
                    plural(unreadable, "Eintrag", "Einträge") + std::string(tr(" der Quelle", " on the source"));
    // The counter and the list are filled separately, and front() on an empty vector is undefined,
    // so the example is quoted only when there is one. The text is repaired before it is shortened
    // because shortenPath finds character borders by their UTF-8 lead bytes.
    if (!problems.empty())
      h += std::string(tr(" (z. B. ", " (e.g. ")) + shortenPath(repairUtf8(problems.front()), kHintPathChars) + ")";
    h += tr(". Abhilfe: auf der Quelle als Administrator bzw. root ausführen.",
            ". Fix: run the agent on the source as administrator or root.");
    hints.push_back(std::move(h));
  }
  // Entries are not merged: a database reported by two scans produces two hints.
  for (const auto& db : dbs) {
    hints.push_back(std::string(tr("Datenbank-Dateien gefunden (", "Database files found (")) + db +
                    std::string(tr("). Für eine saubere Kopie den Datenbank-Dienst vorher stoppen oder die Datenbank "
                                   "über den Datenbank-Umzug übertragen – im laufenden Betrieb kopierte "
                                   "Datenbank-Dateien können unbrauchbar sein.",
                                   "). For a clean copy, stop the database service first or move the database with "
                                   "the database transfer – database files copied while the service is running may "
                                   "be unusable.")));
  }
  if (renamed > 0)
    hints.push_back(counted(renamed,
                            "{} Name ist unter Windows nicht erlaubt oder unterscheidet sich nur in "
                            "Groß-/Kleinschreibung. Er wird automatisch angepasst (Einzelheiten im Protokoll).",
                            "{} name is not allowed on Windows or differs only in upper/lower case. It is adjusted "
                            "automatically (details in the log).",
                            "{} Namen sind unter Windows nicht erlaubt oder unterscheiden sich nur in "
                            "Groß-/Kleinschreibung. Sie werden automatisch angepasst (Einzelheiten im Protokoll).",
                            "{} names are not allowed on Windows or differ only in upper/lower case. They are adjusted "
                            "automatically (details in the log)."));
  if (linksSkip > 0)
    hints.push_back(counted(linksSkip,
                            "{} symbolischer Link wird übersprungen – zwischen Linux und Windows lässt er sich nicht "
                            "sinnvoll übertragen.",
                            "{} symbolic link is skipped – it cannot be transferred meaningfully between Linux and "
                            "Windows.",
                            "{} symbolische Links werden übersprungen – zwischen Linux und Windows lassen sie sich "
                            "nicht sinnvoll übertragen.",
                            "{} symbolic links are skipped – they cannot be transferred meaningfully between Linux and "
                            "Windows."));
  if (junctions > 0)
    hints.push_back(counted(junctions, "{} Windows-Verknüpfung (Junction/Einhängepunkt) wird übersprungen.",
                            "{} Windows junction/mount point is skipped.",
                            "{} Windows-Verknüpfungen (Junctions/Einhängepunkte) werden übersprungen.",
                            "{} Windows junctions/mount points are skipped."));
  if (specials > 0)
    hints.push_back(counted(specials, "{} Spezialdatei (Gerät, Socket oder Pipe) wird übersprungen.",
                            "{} special file (device, socket or pipe) is skipped.",
                            "{} Spezialdateien (Geräte, Sockets, Pipes) werden übersprungen.",
                            "{} special files (devices, sockets, pipes) are skipped."));
  if (longPaths > 0)
    hints.push_back(counted(longPaths,
                            "{} Pfad ist sehr lang (über 240 Zeichen). Kovanta überträgt ihn korrekt; ältere "
                            "Windows-Programme können eine solche Datei eventuell nicht öffnen.",
                            "{} path is very long (over 240 characters). Kovanta transfers it correctly; older Windows "
                            "programs may not be able to open such a file.",
                            "{} Pfade sind sehr lang (über 240 Zeichen). Kovanta überträgt sie korrekt; ältere "
                            "Windows-Programme können solche Dateien eventuell nicht öffnen.",
                            "{} paths are very long (over 240 characters). Kovanta transfers them correctly; older "
                            "Windows programs may not be able to open such files."));
  // The two system hints exclude each other, and neither appears between equal systems.
  // scanAndPrint relies on this by passing the running system for both sides.
  if (srcOS == PathSystem::Posix && dstOS == PathSystem::Windows)
    hints.emplace_back(tr("Linux-Dateirechte und -Besitzer lassen sich unter Windows nicht speichern; Inhalte und "
                          "Änderungszeiten bleiben erhalten.",
                          "Linux permissions and owners cannot be stored on Windows; contents and modification times "
                          "are preserved."));
  // Any non-empty owner silences this hint, be it a real --chown value or the "-" of the scan
  // command.
  if (srcOS == PathSystem::Windows && dstOS == PathSystem::Posix && owner.empty())
    hints.emplace_back(tr("Dateien von Windows erhalten unter Linux Standardrechte und gehören dem Benutzer, unter dem "
                          "der Agent am Ziel läuft. Der Besitzer lässt sich in der Auswahl festlegen.",
                          "Files from Windows get default permissions on Linux and belong to the user the agent runs "
                          "as. You can set an owner in the selection step."));
  return hints;
}

// Names from the scanned tree may be as long as the system allows; each is
// cut to the room its line leaves, keeping its end.
void printScan(UI& ui, const ScanSummary& scan, bool withName) {
  // The 2 stands for the two leading blanks. The name is repaired first, so that cutting it by
  // characters works on valid UTF-8.
  if (withName) ui.lineStyled({{"  "}, {shortenPath(repairUtf8(scan.path), roomFor(ui, 2)), Style::Bold}});
  // For a single file, newest serves as that file's own modification time. The early return also
  // skips the time estimate, however large the file is.
  if (!scan.isDir) {
    ui.line(fmt::format("  Einzelne Datei, {}, geändert {}", fmtBytes(scan.bytes), fmtTime(scan.newest)));
    return;
  }
  ui.line(fmt::format("  {} in {}, zusammen {}", plural(scan.files, "Datei", "Dateien"),
                      plural(scan.dirs, "Unterordner", "Unterordnern"), fmtBytes(scan.bytes)));
  // Zero means that no time is known, and the line is left out instead of showing a date made from
  // 0.
  if (scan.newest != 0) ui.line("  Jüngste Änderung: " + fmtTime(scan.newest));
  if (scan.top.size() > 1) {
    ui.line("  Größte Bereiche:");
    for (const auto& item : scan.top) {
      std::string files = plural(item.files, "Datei", "Dateien");
      // The 20 counts the fixed characters of the line: 4 blanks, 10 for the size, 2 blanks before
      // the name, 2 after it and the two brackets. With "12 Dateien" and a width of 120 the name
      // gets 119 - 30 = 89 characters. Changing the format string means changing this number too.
      ui.line(fmt::format("    {:>10}  {}  ({})", fmtBytes(item.bytes),
                          shortenPath(repairUtf8(item.name), roomFor(ui, 20 + charCount(files))), files));
    }
  }
  // Five files or fewer get no list of the largest ones, even if the scan supplied it.
  if (scan.files > 5 && !scan.largest.empty()) {
    ui.line("  Größte Dateien:");
    // Here the fixed part is 16 characters: 4 blanks, 10 for the size and 2 blanks.
    for (const auto& item : scan.largest)
      ui.line(fmt::format("    {:>10}  {}", fmtBytes(item.bytes),
                          shortenPath(repairUtf8(item.name), roomFor(ui, 16))));
  }
  if (scan.types.size() > 1) {
    std::vector<std::string> parts;
    for (const auto& t : scan.types) parts.push_back(fmt::format("{} {}", repairUtf8(t.name), fmtBytes(t.bytes)));
    ui.line("  Dateitypen nach Größe: " + joinedWith(parts, ", "));
  }
  // The estimate uses decimal line rates and no overhead. For 1 GiB, 8,589,934,592 bits give about
  // 86 seconds at 100 Mbit/s and about 9 at 1 Gbit/s.
  if (scan.bytes > kEstimateThreshold) {
    double bits = static_cast<double>(scan.bytes) * 8;
    ui.line(fmt::format("  Reine Übertragungszeit grob: bei 100 Mbit/s ca. {}, bei 1 Gbit/s ca. {} (Std:Min:Sek)",
                        seconds(bits / 1e8), seconds(bits / 1e9)));
  }
}

// Prints jobs and options in any case, the analysis only when scans is given. The pointer is only
// read during the call, so the caller keeps ownership of the summaries.
void printPlan(UI& ui, const std::vector<Job>& jobs, const std::vector<ScanSummary>* scans, const PlanSides& sides,
               const TransferOpts& opts) {
  ui.head("Plan");
  for (const auto& job : jobs) {
    ui.line(fmt::format("  Quelle ({}):  {}", sides.srcLabel, job.src));
    ui.line(fmt::format("  Ziel   ({}):  {}", sides.dstLabel, job.dst));
  }
  // Collects only settings that are switched on or filled in; when none is, the whole line is left
  // out. A bandwidth of 0 or less counts as no limit.
  std::vector<std::string> options;
  if (opts.deleteExtras) options.emplace_back("Spiegeln (am Ziel löschen, was in der Quelle fehlt)");
  if (opts.checksum) options.emplace_back("Vergleich per Prüfsumme");
  if (opts.keepNewer) options.emplace_back("neuere Dateien am Ziel behalten");
  if (!opts.chown.empty()) options.push_back("Besitzer am Ziel: " + opts.chown);
  if (!opts.excludes.empty()) options.push_back("Ausschlüsse: " + joinedWith(opts.excludes, ", "));
  if (opts.bwLimitMbit > 0) options.push_back("Bandbreite max. " + shortNumber(opts.bwLimitMbit) + " Mbit/s");
  if (!options.empty()) ui.line("  Optionen: " + joinedWith(options, "; "));
  if (!scans) return;
  ui.head("Analyse der Quelle");
  // The path heads each report only when there are several, where it tells them apart; a single
  // report follows the job line that already names its source.
  for (const auto& scan : *scans) printScan(ui, scan, scans->size() > 1);
  // The hints cover all scans in one call, so two sources with 3 and 4 links give one hint about 7
  // links.
  for (const auto& hint : scanHints(*scans, sides.srcOS, sides.dstOS, opts.chown)) ui.warn(hint);
}

// Goes through the result in a fixed order and drops most lines whose counter is zero; transferred
// and up-to-date files are always shown. A dry run changes the wording of several labels, because
// its figures say what would happen.
void printSummary(UI& ui, const Summary* summary) {
  if (!summary) return;
  const Summary& s = *summary;
  ui.head(s.dryRun ? "Ergebnis des Probelaufs (nichts wurde verändert)" : "Ergebnis");
  ui.line(labelled(s.dryRun ? "Würde übertragen:" : "Übertragen:",
                   fmt::format("{} ({})", plural(s.files, "Datei", "Dateien"), fmtBytes(s.bytes))));
  if (s.resumed > 0)
    ui.line(labelled("Davon fortgesetzt:",
                     fmtBytes(s.resumed) + " lagen schon am Ziel und wurden nicht erneut gesendet"));
  ui.line(labelled("Bereits aktuell:", plural(s.upToDate, "Datei", "Dateien")));
  if (s.deleted > 0)
    ui.line(labelled(s.dryRun ? "Würde löschen:" : "Am Ziel gelöscht:", plural(s.deleted, "Eintrag", "Einträge")));
  if (s.keptExcluded > 0)
    ui.line(labelled(s.dryRun ? "Würde behalten:" : "Am Ziel behalten:",
                     plural(s.keptExcluded, "Eintrag", "Einträge") + " (ausgeschlossen, beim Spiegeln nicht gelöscht)"));
  // A dry run gets no line for created folders, whatever the counter holds.
  if (s.dirsCreated > 0 && !s.dryRun) ui.line(labelled("Ordner angelegt:", fmtInt(s.dirsCreated)));
  if (s.links > 0) ui.line(labelled("Symlinks angelegt:", fmtInt(s.links)));
  if (s.keptNewer > 0) ui.line(labelled("Neuer am Ziel:", plural(s.keptNewer, "Datei", "Dateien") + " behalten"));
  if (s.renamed > 0) ui.line(labelled("Für Windows umbenannt:", fmtInt(s.renamed)));
  // Three counters share one line. The sum is declared inside the if, so it exists only where it
  // is needed.
  if (std::int64_t skipped = s.specials + s.linksSkipped + s.junctions; skipped > 0)
    ui.line(labelled("Übersprungen:", fmtInt(skipped) + " (Links, Spezialdateien)"));
  if (s.excluded > 0) ui.line(labelled("Ausgeschlossen:", plural(s.excluded, "Eintrag", "Einträge")));
  // Entries that failed in transfer and entries that could not be read on the source are reported
  // as one number.
  if (std::int64_t failed = s.failed + s.unreadable; failed > 0) {
    // Padding the label with an empty value puts the count in the same column as the values of the
    // other lines, while keeping it a separate piece that alone is coloured red.
    std::string label = labelled("Fehlgeschlagen:", "");
    std::string count = plural(failed, "Eintrag", "Einträge");
    ui.lineStyled({{label}, {count, Style::Red}, {" – siehe Protokoll"}});
  }
  if (s.changed > 0) {
    std::string label = labelled(tr("Beim Senden geändert:", "Changed while sent:"), "");
    std::string count = plural(s.changed, "Datei", "Dateien");
    ui.lineStyled({{label},
                   {count, Style::Red},
                   {tr(" – nicht übertragen, siehe Protokoll", " – not transferred, see the log")}});
  }
  double secs = std::chrono::duration<double>(s.duration).count();
  // The raw count goes straight to fmtDur, so the duration has to be held in nanoseconds.
  std::string duration = secs < 1 ? "unter 1 Sekunde" : fmtDur(s.duration.count());
  std::int64_t net = s.bytes;
  // No average for a dry run, for nothing sent, or for one second or less; this also keeps the
  // division below away from zero. Otherwise 3,000,000 bytes in 2 seconds are shown as 1,500,000
  // bytes per second.
  if (s.dryRun || net < 1 || secs <= 1) {
    ui.line(labelled("Dauer:", duration));
  } else {
    ui.line(labelled("Dauer:", fmt::format("{} (im Schnitt {}/s)", duration,
                                           fmtBytes(static_cast<std::int64_t>(static_cast<double>(net) / secs)))));
    // Compression is mentioned only when it saved more than a tenth: with 1000 bytes of content,
    // 899 on the line qualify and 900 do not. Runs marked as retried are left out, as are those
    // without a wire count.
    if (!s.retried && s.wireBytes > 0 && s.wireBytes < net - net / 10)
      ui.line(labelled("Auf der Leitung:", fmtBytes(s.wireBytes) + " dank Kompression"));
  }
  if (!s.logPath.empty()) ui.line(labelled("Protokoll:", s.logShown()));
  if (s.agentKept)
    ui.line(labelled("Agent behalten:",
                     "in ~/.kovanta-agent auf dem anderen Server (ein Lauf ohne --keep-agent entfernt ihn)"));
  ui.line("");
  // The dry run is tested first, so it gets its own closing line even if problems were counted.
  // The exit code does not come from here; finish derives it from problems().
  if (s.dryRun) {
    ui.ok("Probelauf abgeschlossen.");
  } else if (s.problems()) {
    ui.warn("Abgeschlossen, aber nicht alles konnte übertragen werden. Ein erneuter Lauf überträgt nur das Fehlende.");
  } else {
    ui.ok("Alles übertragen und geprüft.");
  }
}

// Splits at line breaks and sends one piece per call. "a\n b" gives the error line "a" and the
// plain line " b"; a break at the very end gives one more, empty line. Text without a break is a
// single error line, because substr accepts npos as its length.
void failLines(UI& ui, std::string_view text) {
  std::size_t end = text.find('\n');
  ui.fail(text.substr(0, end));
  while (end != std::string_view::npos) {
    std::size_t start = end + 1;
    end = text.find('\n', start);
    ui.line(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  }
}

// Rejects bad flags, a missing path and faulty exclusion patterns before anything is scanned, so a
// usage error never follows a half-printed report.
int cmdScan(UI& ui, const std::vector<std::string>& args) {
  std::vector<std::string> excludes;
  bool noDefaults = false;
  OptionSet options("scan");
  options.addList("exclude", &excludes);
  options.addBool("no-default-excludes", &noDefaults);
  auto paths = parseFlags(options, args);
  if (!paths) return usageError(ui, "scan", paths.error());
  if (paths->empty()) return usageError(ui, "scan", Error::plain("Bitte mindestens einen Pfad angeben."));
  // The filter is built only to check the patterns and is then dropped; scanAndPrint receives the
  // patterns themselves.
  if (auto filter = newFilter(excludes, {}, false); !filter) return usageError(ui, "scan", filter.error());
  return scanAndPrint(ui, *paths, excludes, !noDefaults);
}

// Returns 0 when every path was found, 2 when at least one does not exist and 130 after an
// interruption. A missing path does not stop the others, and later successes do not reset the 2.
int scanAndPrint(UI& ui, const std::vector<std::string>& paths, const std::vector<std::string>& excludes,
                 bool defaultExcludes) {
  TerminalReporter screen(ui);
  // This session gets empty connection data and is never connected here; it only runs the scan
  // through work, with progress shown on the screen.
  Session session(screen, ConnSpec{});
  int code = 0;
  for (const auto& typed : paths) {
    std::string path = expandHome(typed);
    // The steps build on each other: ~ is expanded first, since the result may already be
    // absolute, and cleanPath comes last to tidy the joined path. If the current directory cannot
    // be found, the path stays relative.
    if (!isAbsolutePath(path)) {
      if (auto cwd = currentDirectory()) path = joinPath(*cwd, path);
    }
    path = cleanPath(path);
    // Counters and summary are created anew for each path, so no figure carries over from the one
    // before.
    ProgressCounters progress;
    progress.phase(ProgressPhase::Scan);
    ScanSummary summary;
    ScanOptions scanOpts;
    scanOpts.excludes = excludes;
    scanOpts.defaultExcludes = defaultExcludes;
    // The lambda holds references to path, summary, scanOpts and progress, so these must live
    // until the scan ends. It always reports success itself; a failed result therefore comes from
    // work, and is treated as an interruption.
    auto done = session.work(progress, [&]() -> Status {
      summary = scanPath(path, scanOpts, [&](std::int64_t files, std::int64_t bytes) { progress.scanned(files, bytes); });
      return {};
    }, Session::Stop::Never);
    if (!done) {
      if (session.abandoned()) {
        // The scan of a hung file system cannot be stopped; it must not keep the operator waiting.
        std::fflush(nullptr);
        // Returning would destroy the locals that the abandoned scan still refers to. _Exit ends
        // the process without running destructors, and because it need not flush the C streams
        // either, the flush has to come before it.
        std::_Exit(130);
      }
      return 130;
    }
    ui.head("Analyse: " + path);
    if (!summary.exists) {
      ui.fail(fmt::format("{}: {}", path, summary.err));
      code = 2;
      continue;
    }
    printScan(ui, summary, false);
    if (summary.links + summary.linksSkip > 0)
      ui.line("  Symbolische Links: " + fmtInt(summary.links + summary.linksSkip));
    if (summary.excluded > 0)
      ui.line(fmt::format("  Durch Standard-/eigene Ausschlüsse übersprungen: {} {}", fmtInt(summary.excluded),
                          summary.excluded == 1 ? "Eintrag" : "Einträge"));
    // Each path gets its own call, so its counts are not added to those of other paths. Equal
    // systems and the owner "-" keep the two hints about rights and owners out.
    for (const auto& hint : scanHints({summary}, runningPathSystem(), runningPathSystem(), "-")) ui.warn(hint);
  }
  return code;
}

}  // namespace kv
