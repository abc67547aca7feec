/*
 * Runs the interactive wizard: a menu loop that gathers answers through the UI and hands them to a
 * transfer, a listener or a folder scan. A transfer connects first, then picks sources, settles
 * one target for each, asks the options and lets the session put the start question; at the end it
 * prints the same move as commands. Two kinds of ending travel up through the results: a cancelled
 * input ends the whole wizard, while a problem already shown to the user comes back as plain
 * success and leads to the menu. Helpers that can ask again loop until an answer is usable, so
 * their callers receive checked values.
 */
#include "cli/wizard.hpp"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

#include "agent/agent.hpp"
#include "cli/listen.hpp"
#include "cli/ui.hpp"
#include "core/version.hpp"
#include "net/key.hpp"
#include "net/listen.hpp"
#include "net/ssh.hpp"
#include "net/transport.hpp"
#include "sync/filter.hpp"
#include "sync/names.hpp"
#include "sys/files.hpp"
#include "sys/held.hpp"
#include "sys/program.hpp"
#include "sys/sys.hpp"

namespace kv {
namespace {

#ifdef _WIN32
// A constant rather than more #ifdef blocks: code under if (kOnWindows) is still compiled on both
// platforms, so it must be valid on both.
constexpr bool kOnWindows = true;
#else
constexpr bool kOnWindows = false;
#endif

// Starts with a blank because it is appended directly to a path.
constexpr std::string_view kNotAFolder = " ist eine Datei – bitte einen Ordner angeben.";

// Paths pasted from a file manager often come in double quotes.
std::string stripQuotes(std::string_view text) {
  // Removes one pair only. The length check keeps a lone quote as it is, since that one character
  // would otherwise count as both the front and the back quote.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return std::string(text);
}

// Strips spaces and tabs at both ends and keeps inner ones. Text made only of blanks becomes
// empty, which the exclude loop in askOptions relies on to skip it.
std::string trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// The UI gives errCancelled when the input has ended. Asking again would be pointless then, so
// callers pass this error up instead of looping.
bool cancelled(const Error& err) { return err.is(errCancelled); }

// Tells a broken connection from a merely unusable path: pickSources gives up on the first and
// asks again after the second.
bool transportError(const Error& err) { return err.has(ErrorKind::ConnLost) || err.has(ErrorKind::Proto); }

// Makes the path absolute and proves that it can be held at this moment. The held object lives
// only for the if statement, so nothing keeps the path in place until the transfer starts.
Result<std::string> checkLocalSource(const std::string& typed) {
  std::string path = absoluteLocal(typed);
  if (auto held = holdPath(path); !held) return fail(Error::plain(fmt::format("{}: {}", path, errText(held.error()))));
  return path;
}

// Failure has three levels: the call itself, an error text reported by the peer, and a path that
// does not exist. Only the first keeps its original error, whose kind pickSources needs to notice
// a lost connection.
Result<std::string> checkRemoteSource(Remote& remote, const std::string& typed) {
  StatRes res = KV_TRY(remote.stat(typed));
  if (!res.err.empty()) return fail(Error::plain(res.err));
  if (!res.exists) return fail(Error::plain(fmt::format("{} gibt es auf {} nicht", typed, remote.label())));
  // Prefers the absolute path resolved by the peer; the typed one stands in when the peer sent
  // none.
  return res.abs.empty() ? typed : res.abs;
}

void printHeader(UI& ui) {
  ui.line("");
  // The formatted text is a temporary that a Span only views. It lives until the end of this
  // statement, so the call has to stay in one expression.
  ui.lineStyled({{fmt::format("  {} {}", kProductName, kVersion), Style::BoldCyan},
                 {"  –  Datenumzug zwischen Servern", Style::Plain}});
  ui.line(fmt::format("  Ein kostenloses Werkzeug von {}", KV_MAKER_URL));
  Hello self = makeHello(nullptr);
  std::string rights = !self.admin ? "ohne Administratorrechte"
                       : kOnWindows ? "mit Administratorrechten"
                                    : "als root";
  ui.line(fmt::format("  Dieser Server: {} ({}), Benutzer {}, {}", self.host, self.system, self.user, rights));
  if (!self.admin) ui.line("  Hinweis: Ohne Administrator-/root-Rechte sind fremde Dateien evtl. nicht lesbar.");
}

// What the target question settled for one source.
struct TargetAnswer {
  // Absolute form: from absoluteLocal when pulling, as reported by the peer when pushing.
  std::string path;
  // Offered by askOptions as the owner of the new files. Stays empty when pulling onto Windows.
  std::string owner;
};

// Asks for the target of one source until it can be used. An empty path
// without an error means a lost connection was reported: back to the menu.
Result<TargetAnswer> askTarget(UI& ui, Session& session, Direction direction, const std::string& source) {
  const bool push = direction == Direction::Push;
  Remote& remote = *session.remote();
  const Hello self = makeHello(nullptr);
  const Hello& peer = remote.peer();
  const Hello& src = push ? self : peer;
  const Hello& dst = push ? peer : self;
  const PathSystem dstStyle = peerStyle(dst);
  // A folder the peer is restricted to wins over any derived path. Between two servers of the same
  // path style the suggestion is simply the source path.
  const std::string suggestion =
      !dst.jail.empty() ? dst.jail : defaultTarget(source, peerStyle(src), dstStyle, src.host, dst.home);
  const std::string prompt = "Zielordner auf " + (push ? remote.label() : std::string("diesem Server"));
  for (;;) {
    std::string typed = stripQuotes(KV_TRY(ui.ask(prompt, suggestion)));
    // The style is checked before the path is used, so a path written for the other system is
    // refused here rather than resolved on the wrong one.
    if (auto st = checkPathStyle(typed, dstStyle, "Das Ziel"); !st) {
      ui.fail(st.error().text());
      continue;
    }
    TargetAnswer answer;
    if (!push) {
      answer.path = absoluteLocal(typed);
      // Refuses only a path that was examined and is not a folder. A failed examination passes, so
      // a target that does not exist yet can be chosen.
      if (auto isDir = examineIsDir(answer.path); isDir && !*isDir) {
        ui.fail(answer.path + std::string(kNotAFolder));
        continue;
      }
      if (!kOnWindows) answer.owner = statFor(Policy(), answer.path).owner;
    } else {
      // A failed call is reported and answered with an empty path, which wizardTransfer takes as
      // "back to the menu". An error inside the reply concerns only this path, so the question is
      // asked again.
      auto res = remote.stat(typed);
      if (!res) {
        failLines(ui, res.error().text());
        return TargetAnswer{};
      }
      if (!res->err.empty()) {
        ui.fail(res->err);
        continue;
      }
      if (res->exists && !res->isDir) {
        ui.fail(res->abs + std::string(kNotAFolder));
        continue;
      }
      answer.path = res->abs;
      answer.owner = res->owner;
    }
    // Tested on the resolved path rather than the typed one, so other spellings of the root are
    // judged by what they resolve to. The default is no, and a no asks for the target again.
    if (isFsRootFor(answer.path, dstStyle)) {
      bool sure = KV_TRY(ui.confirm(
          "Achtung: Das Ziel ist das Wurzelverzeichnis des Servers. Vorhandene Dateien gleichen Namens werden "
          "überschrieben. Wirklich dorthin?",
          false));
      if (!sure) continue;
    }
    return answer;
  }
}

// The option questions; remembered owner of the last target as a suggestion.
Status askOptions(UI& ui, const Hello& src, const Hello& dst, const std::string& lastOwner, TransferOpts& opts) {
  ui.line("");
  ui.lineStyled({{"  Optionen", Style::Bold}, {" (Enter übernimmt jeweils den Vorschlag)", Style::Plain}});
  opts.deleteExtras = KV_TRY(ui.confirm("Spiegeln: am Ziel löschen, was es in der Quelle nicht gibt?", false));
  // Asked only for Windows to POSIX with an administrator at the target. In the other cases
  // opts.chown keeps the value it came with.
  if (peerStyle(dst) == PathSystem::Posix && dst.admin && peerStyle(src) == PathSystem::Windows) {
    // An owner of "root:..." is not suggested, because an empty answer already stands for root and
    // an empty suggestion means no default.
    std::string suggestion = lastOwner.starts_with("root:") ? std::string() : lastOwner;
    opts.chown = KV_TRY(ui.ask("Wem sollen die Dateien am Linux-Ziel gehören? (benutzer:gruppe, leer = root)",
                               suggestion));
  }
  std::string excludes =
      KV_TRY(ui.ask("Zusätzlich ausschließen? (z. B. *.log, cache, node_modules – leer = nichts)"));
  // Splits at commas: "*.log, cache" has 12 characters, so the first item ends at 5 and the second
  // runs from 6 to 12 and is trimmed to "cache". Then pos is 13 and the loop ends. With pos equal
  // to the size, after a trailing comma or for an empty answer, the item is empty and skipped.
  for (std::size_t pos = 0; pos <= excludes.size();) {
    std::size_t comma = excludes.find(',', pos);
    if (comma == std::string::npos) comma = excludes.size();
    std::string item = trimBlanks(std::string_view(excludes).substr(pos, comma - pos));
    if (!item.empty()) opts.excludes.push_back(std::move(item));
    pos = comma + 1;
  }
  // The filter is built only to test the patterns and is then dropped. One bad pattern discards
  // the whole list, including the good ones.
  if (auto filter = newFilter(opts.excludes, {}, false); !filter) {
    ui.fail(filter.error().text() + " – die Ausschlüsse werden ignoriert.");
    opts.excludes.clear();
  }
  opts.dryRun = KV_TRY(
      ui.confirm("Zuerst nur ein Probelauf (zeigt, was passieren würde, ändert nichts)?", false));
  return {};
}

}  // namespace

// ---- start -------------------------------------------------------------------

int runWizard(UI& ui, const UsageText& usage) {
  printHeader(ui);
  const std::vector<std::string> menu = {
      "Daten von DIESEM Server auf einen anderen senden",
      "Daten von einem anderen Server auf DIESEN holen",
      "Diesen Server als Gegenstelle bereitstellen (wartet auf die Verbindung des anderen)",
      "Ordner analysieren (Größe, Inhalt, mögliche Probleme)",
      "Hilfe zu den Befehlen anzeigen",
      "Beenden",
  };
  for (;;) {
    // There is no default here, so Enter alone selects nothing. Any error from the menu itself
    // ends the wizard with exit code 0.
    auto choice = ui.choose("Was möchtest du tun?", menu, -1);
    if (!choice) {
      if (cancelled(choice.error())) ui.line("");
      return 0;
    }
    // Fresh in each round, so the help entry, which sets no result, counts as success and returns
    // to the menu.
    Status done;
    switch (*choice) {
      case 0: done = wizardTransfer(ui, Direction::Push); break;
      case 1: done = wizardTransfer(ui, Direction::Pull); break;
      case 2: done = wizardListen(ui); break;
      case 3: done = wizardScan(ui); break;
      case 4: ui.block(usage()); break;
      default: return 0;
    }
    // Only an ended input leaves the loop; every other result shows the menu again.
    if (!done && cancelled(done.error())) {
      ui.line("");
      return 0;
    }
  }
}

// ---- connecting --------------------------------------------------------------

Result<std::unique_ptr<Session>> wizardConnect(UI& ui, Reporter& reporter) {
  const std::vector<std::string> ways = {
      "Per SSH – der andere Server ist Linux; dort muss nichts installiert werden",
      "Als Kovanta-Gegenstelle – dort läuft Kovanta mit \"Gegenstelle bereitstellen\" (Windows oder Linux)",
      "Zurück",
  };
  for (;;) {
    int way = KV_TRY(ui.choose("Wie ist der andere Server erreichbar?", ways, 0));
    // A null session without an error means "back". Callers must test for it before using the
    // session.
    if (way == 2) return std::unique_ptr<Session>();
    ConnSpec spec;
    if (way == 0) {
      // Checked before any SSH question, so nobody types details that cannot be used. The user
      // returns to the choice of ways and can take the other one.
      if (findSSH().empty()) {
        ui.warn("Auf diesem Rechner wurde kein SSH-Programm gefunden. Bitte die Gegenstellen-Variante wählen oder den "
                "OpenSSH-Client installieren.");
        continue;
      }
      auto target = parseSSHTarget(
          KV_TRY(ui.ask("SSH-Zugang des anderen Servers (z. B. root@203.0.113.10 oder root@server:2222)")));
      if (!target) {
        ui.fail(target.error().text());
        continue;
      }
      spec.mode = ConnMode::Ssh;
      spec.sshTarget = target->target;
      spec.sshPort = target->port;
      spec.sshKey = stripQuotes(KV_TRY(ui.ask("SSH-Schlüsseldatei (leer lassen für Anmeldung mit Passwort)")));
      ui.line("");
      // Has to appear before connect(), because from then on SSH may put its own questions to the
      // user.
      ui.info("Verbinde ... SSH fragt jetzt gegebenenfalls nach dem Passwort (und beim ersten Mal nach dem "
              "Server-Fingerabdruck).");
    } else {
      auto address = parsePeer(KV_TRY(ui.ask("Verbindungscode der Gegenstelle (kv://...) oder deren Adresse")));
      if (!address) {
        ui.fail(address.error().text());
        continue;
      }
      spec.mode = ConnMode::Direct;
      spec.host = address->host;
      spec.port = address->port;
      spec.key = address->key;
      // A connection code may already carry the key; it is asked for only when the parsed address
      // has none.
      if (spec.key.empty()) spec.key = KV_TRY(ui.ask("Kopplungsschlüssel"));
      ui.info("Verbinde ...");
    }
    // Each attempt gets its own session. After a failure the old one is destroyed at the continue,
    // so no state reaches the next try.
    auto session = std::make_unique<Session>(reporter, spec);
    if (auto st = session->connect(); !st) {
      // Ctrl+C while connecting leads back to the menu, as it does during a transfer.
      if (st.error().is(errInterrupted)) {
        (void)finish(ui, nullptr, &st.error());
        return std::unique_ptr<Session>();
      }
      failLines(ui, st.error().text());
      continue;
    }
    const Hello& peer = session->remote()->peer();
    ui.ok(fmt::format("Verbunden mit {} ({}, Benutzer {})", session->remote()->label(), peer.system, peer.user));
    if (!peer.jail.empty()) ui.info("Die Gegenstelle gibt nur diesen Ordner frei: " + peer.jail);
    return session;
  }
}

// ---- choosing sources --------------------------------------------------------

std::optional<std::vector<std::size_t>> parsePicks(std::string_view answer, std::size_t candidates) {
  // With nothing to number, every answer is a path, even "1".
  if (candidates == 0) return std::nullopt;
  std::vector<std::size_t> picks;
  std::size_t pos = 0;
  // Turns "1, 3;4" with five candidates into the indexes 0, 2 and 3. The blank after the comma
  // gives an empty field, which is skipped. Order and duplicates are kept, so "2,2" yields index 1
  // twice.
  while (pos < answer.size()) {
    std::size_t end = answer.find_first_of(", ;", pos);
    if (end == std::string_view::npos) end = answer.size();
    std::string_view field = answer.substr(pos, end - pos);
    pos = end + 1;
    if (field.empty()) continue;
    std::size_t number = 0;
    auto [stop, ec] = std::from_chars(field.data(), field.data() + field.size(), number);
    // The whole field must be a number in range, so "3abc", "0", a negative or an overflowing
    // value all fail. One bad field rejects the entire answer, and pickSources then treats it as a
    // path. Refusing 0 also keeps number - 1 from wrapping around.
    if (ec != std::errc{} || stop != field.data() + field.size() || number < 1 || number > candidates)
      return std::nullopt;
    picks.push_back(number - 1);
  }
  // An empty answer or one made only of separators is not a selection.
  if (picks.empty()) return std::nullopt;
  return picks;
}

// Asks until every path of one answer passes check, and returns the values check gave back, not
// the typed ones. The order of the answer is kept.
Result<std::vector<std::string>> pickSources(UI& ui, std::string_view title, const std::vector<Candidate>& candidates,
                                             const PathCheck& check) {
  for (;;) {
    ui.line("");
    ui.lineStyled({{"  ", Style::Plain}, {title, Style::Bold}});
    for (std::size_t i = 0; i < candidates.size(); ++i)
      ui.line(fmt::format("    {}) {:<34} {}", i + 1, candidates[i].path, candidates[i].label));
    std::string answer = stripQuotes(KV_TRY(
        ui.ask(candidates.empty() ? "Pfad eingeben" : "Nummer(n) mit Komma getrennt – oder einen eigenen Pfad eingeben")));
    if (answer.empty()) continue;
    std::vector<std::string> typed;
    // Numbers win over paths: a folder whose name is itself a valid number has to be spelled
    // differently, for example "./2".
    if (auto picks = parsePicks(answer, candidates.size())) {
      for (std::size_t index : *picks) typed.push_back(candidates[index].path);
    } else {
      typed.push_back(answer);
    }
    std::vector<std::string> resolved;
    bool usable = true;
    for (const auto& path : typed) {
      auto checked = check(path);
      if (!checked) {
        // On a lost connection every further check would fail too, so the error goes to the
        // caller. Any other failure is shown and discards the whole answer, including paths that
        // had passed.
        if (transportError(checked.error())) return fail(std::move(checked).error());
        ui.fail(checked.error().text());
        usable = false;
        break;
      }
      resolved.push_back(std::move(*checked));
    }
    if (usable) return resolved;
  }
}

// ---- transfer ----------------------------------------------------------------

std::string defaultTarget(std::string_view sourcePath, PathSystem sourceOS, PathSystem targetOS,
                          std::string_view sourceHost, std::string_view targetHome) {
  // The same path is valid on both sides, so host and home play no part.
  if (sourceOS == targetOS) return std::string(sourcePath);
  std::string name = winSafeName(sourceHost);
  // A host name that leaves nothing usable still needs a folder of its own, otherwise the result
  // would hold an empty or meaningless part.
  if (name.empty() || name == "_") name = "quelle";
  std::string path(sourcePath);
  if (targetOS == PathSystem::Windows) {
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    // Outer separators go, so that joining below doubles none. With "/var/www/" from a host whose
    // safe name is "web1" the result is C:\Umzug\web1\var\www; a source of "/" leaves nothing and
    // gives just C:\Umzug\web1.
    std::string_view inner = path;
    while (!inner.empty() && inner.front() == '\\') inner.remove_prefix(1);
    while (!inner.empty() && inner.back() == '\\') inner.remove_suffix(1);
    std::string out = "C:\\Umzug\\" + name;
    if (!inner.empty()) out += "\\" + std::string(inner);
    return out;
  }
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // The drive letter stays as a folder: D:\Data becomes D/Data, and with the home /home/anna and
  // the host name "web1" the target is /home/anna/umzug/web1/D/Data. The colon must go before
  // inner is taken, since inner is a view into path.
  if (auto colon = path.find(':'); colon != std::string::npos) path.erase(colon, 1);
  std::string_view inner = path;
  while (!inner.empty() && inner.front() == '/') inner.remove_prefix(1);
  while (!inner.empty() && inner.back() == '/') inner.remove_suffix(1);
  std::string_view base = targetHome;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // A home of "/" leaves nothing; the folder then goes below the root.
  std::string out = targetHome.empty() ? std::string("/root") : std::string(base);
  out += "/umzug/" + name;
  if (!inner.empty()) out += "/" + std::string(inner);
  return out;
}

Status wizardTransfer(UI& ui, Direction direction) {
  const bool push = direction == Direction::Push;
  // Declared before the session that is given it, so it is destroyed after the session.
  TerminalReporter screen(ui);
  auto connected = wizardConnect(ui, screen);
  if (!connected) return fail(std::move(connected).error());
  std::unique_ptr<Session> session = std::move(*connected);
  if (!session) return {};
  Remote& remote = *session->remote();
  const Hello self = makeHello(nullptr);
  const Hello peer = remote.peer();
  const Hello& src = push ? self : peer;
  const Hello& dst = push ? peer : self;

  // Only a starting value; both branches below replace it, and each failure is then handled in one
  // place.
  Result<std::vector<std::string>> sources = std::vector<std::string>();
  if (push) {
    sources = pickSources(ui, "Was soll übertragen werden? (Quelle: dieser Server)", dataCandidates(nullptr),
                          checkLocalSource);
  } else {
    auto probe = remote.probe();
    if (!probe) {
      failLines(ui, probe.error().text());
      return {};
    }
    sources = pickSources(ui, "Was soll geholt werden? (Quelle: " + remote.label() + ")", probe->candidates,
                          [&](const std::string& path) { return checkRemoteSource(remote, path); });
  }
  if (!sources) {
    if (cancelled(sources.error())) return fail(std::move(sources).error());
    failLines(ui, sources.error().text());
    return {};
  }

  std::vector<Job> jobs;
  std::string lastOwner;
  for (const auto& source : *sources) {
    ui.line("");
    ui.line("  Quelle: " + source);
    TargetAnswer target = KV_TRY(askTarget(ui, *session, direction, source));
    if (target.path.empty()) return {};
    // With several sources the owner of the last target wins, as the options are asked once for
    // all jobs.
    lastOwner = target.owner;
    jobs.push_back(Job{source, target.path});
  }

  TransferOpts opts;
  KV_TRY(askOptions(ui, src, dst, lastOwner, opts));

  // The session asks after its plan; an ended input there ends the wizard,
  // a "no" only this transfer.
  bool declined = false;
  const std::string question = opts.dryRun ? "Probelauf jetzt starten?" : "Übertragung jetzt starten?";
  // Records a "no" in declined, because the outcome alone does not tell a refusal from an ended
  // input. The hook refers to local variables and must not outlive this function.
  ConfirmHook startQuestion = [&]() -> Result<bool> {
    ui.line("");
    bool yes = KV_TRY(ui.confirm(question, true));
    declined = !yes;
    return yes;
  };
  TransferOutcome outcome = session->transfer(direction, jobs, startQuestion, opts);
  if (outcome.error && cancelled(*outcome.error) && !declined) return fail(std::move(*outcome.error));
  (void)finish(ui, outcome);
  if (declined) return {};
  // The real run is offered only after a dry run without errors, over the same session and with
  // the same jobs.
  if (opts.dryRun && !outcome.error) {
    bool now = KV_TRY(ui.confirm("Jetzt wirklich übertragen?", true));
    if (now) {
      opts.dryRun = false;
      opts.brief = true;
      // The empty hook leaves out the start question, which the user has just answered.
      outcome = session->transfer(direction, jobs, {}, opts);
      (void)finish(ui, outcome);
    }
  }

  ui.line("");
  ui.line("  Derselbe Umzug als Befehl (z. B. für den Abschluss-Abgleich kurz vor der Umstellung):");
  // Reached after failed runs and after a dry run that was not followed up as well. The command
  // has no dry-run option, so it always stands for the real transfer.
  for (const auto& command : equivalentCommand(commandProgram(startPath()), direction, jobs, session->spec(), opts))
    ui.line("      " + command);
  return {};
}

// ---- quoting and the equivalent command ---------------------------------------

std::string quoteArg(std::string_view text, PathSystem sys) {
  // Empty text is never plain: without quotes the argument would vanish from the command. This
  // also guards the call to front() below.
  bool plain = !text.empty() && text.find_first_of(" \t\"'&|<>()$`*?;") == std::string_view::npos;
  // A POSIX shell also eats backslashes (a Windows target path), splits at
  // line breaks and expands brackets, braces, "!" and a leading "~" or "#".
  if (plain && sys == PathSystem::Posix)
    plain = text.find_first_of("\\\n\r[]{}!") == std::string_view::npos && text.front() != '~' && text.front() != '#';
  if (plain) return std::string(text);
  std::string out;
  if (sys == PathSystem::Windows) {
    out += '"';
    for (char c : text) {
      if (c == '"') out += '\\';
      out += c;
    }
    out += '"';
    return out;
  }
  out += '\'';
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one is
      // written and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string commandProgram(std::string_view startPath, PathSystem sys) {
  // A POSIX start path without a slash was found through the search path, so the bare program name
  // is enough to start it again. One with a slash, such as ./tool, is kept as it is.
  if (sys == PathSystem::Posix && startPath.find('/') == std::string_view::npos)
    return progNameFrom(startPath, NameRules::Unix);
  if (startPath.empty()) return progNameFrom(startPath, NameRules::Windows);
  return std::string(startPath);
}

// Gives one command line per job. Program, direction and options are the same for all of them and
// are built once; only source and target differ.
std::vector<std::string> equivalentCommand(std::string_view program, Direction direction, const std::vector<Job>& jobs,
                                           const ConnSpec& spec, const TransferOpts& opts, PathSystem sys) {
  std::vector<std::string> args = {std::string(program), std::string(directionWord(direction))};
  if (spec.mode == ConnMode::Ssh) {
    args.push_back("--ssh");
    args.push_back(spec.sshPort > 0 ? fmt::format("{}:{}", spec.sshTarget, spec.sshPort) : spec.sshTarget);
    if (!spec.sshKey.empty()) {
      args.push_back("--ssh-key");
      args.push_back(spec.sshKey);
    }
  } else {
    args.push_back("--peer");
    // Host, port and key travel in one code, the same form wizardConnect accepts, so the command
    // needs no further question for the key.
    args.push_back(connectionCode(spec.host, spec.port, normalizeKey(spec.key)));
  }
  if (opts.deleteExtras) args.push_back("--delete");
  if (!opts.chown.empty()) {
    args.push_back("--chown");
    args.push_back(opts.chown);
  }
  for (const auto& pattern : opts.excludes) {
    args.push_back("--exclude");
    args.push_back(pattern);
  }
  // Each argument is quoted on its own before joining; quoting the joined line would turn it into
  // a single argument.
  std::string common;
  for (const auto& arg : args) {
    if (!common.empty()) common += ' ';
    common += quoteArg(arg, sys);
  }
  std::vector<std::string> lines;
  for (const auto& job : jobs) lines.push_back(common + ' ' + quoteArg(job.src, sys) + ' ' + quoteArg(job.dst, sys));
  return lines;
}

// ---- listening and analysing ---------------------------------------------------

Status wizardListen(UI& ui) {
  ListenCfg cfg;
  // A new key for each call, so a key handed out for an earlier listener does not fit this one.
  cfg.key = genKey();
  const std::vector<std::string> roles = {"Ziel – er empfängt Daten", "Quelle – er gibt Daten heraus",
                                          "Beides erlauben"};
  int role = KV_TRY(ui.choose("Welche Rolle hat dieser Server beim Umzug?", roles, 0));
  // Role 0 only receives, role 1 only sends, and role 2 passes both tests and allows both.
  cfg.allowRecv = role != 1;
  cfg.allowSend = role != 0;
  for (;;) {
    std::string typed =
        stripQuotes(KV_TRY(ui.ask("Zugriff auf einen Ordner beschränken? (Pfad eingeben – leer = keine Beschränkung)")));
    if (typed.empty()) break;
    std::string path = absoluteLocal(typed);
    // A failed examination counts as "no folder" and leads to the offer to create it. The root is
    // set only once the folder exists; a no or a failed creation asks for the path again.
    if (examineIsDir(path).value_or(false)) {
      cfg.root = path;
      break;
    }
    if (!KV_TRY(ui.confirm("Den Ordner " + path + " gibt es noch nicht. Jetzt anlegen?", true))) continue;
    if (auto made = makeFolders(path); !made) {
      ui.fail("Ordner kann nicht angelegt werden: " + errText(made.error()));
      continue;
    }
    cfg.root = path;
    break;
  }
  for (;;) {
    std::string typed = KV_TRY(ui.ask("Port", "47600"));
    int port = 0;
    auto [end, ec] = std::from_chars(typed.data(), typed.data() + typed.size(), port);
    // The entire input has to be consumed: "47600x" stops early and is refused, while "99999"
    // parses but is out of range.
    if (ec == std::errc{} && end == typed.data() + typed.size() && port >= 1 && port <= 65535) {
      cfg.port = port;
      break;
    }
    ui.fail("Bitte eine Portnummer zwischen 1 und 65535 eingeben.");
  }
  // Stays false on other systems and without administrator rights, where the question is not
  // asked.
  bool openFirewall = false;
  if (kOnWindows) {
    if (isAdmin()) {
      openFirewall = KV_TRY(ui.confirm(
          "Windows-Firewall für diesen Port automatisch öffnen (wird beim Beenden wieder geschlossen)?", true));
    } else {
      ui.info("Hinweis: Ohne Administratorrechte kann die Windows-Firewall nicht automatisch geöffnet werden.");
    }
  }
  (void)runListener(ui, openFirewall, std::move(cfg));
  // The listener's own result is dropped, so the menu follows however it ended.
  return {};
}

Status wizardScan(UI& ui) {
  // Uses the same picker and check as the source side of a push, so several folders can be chosen
  // and each is known to be reachable before the scan.
  auto paths = KV_TRY(pickSources(ui, "Welcher Ordner soll analysiert werden?", dataCandidates(nullptr),
                                  checkLocalSource));
  (void)scanAndPrint(ui, paths, {}, true);
  return {};
}

}  // namespace kv
