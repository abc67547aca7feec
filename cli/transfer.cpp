#include "cli/transfer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "cli/flags.hpp"
#include "cli/reports.hpp"
#include "cli/ui.hpp"
#include "core/version.hpp"
#include "net/transport.hpp"
#include "sync/filter.hpp"
#include "sys/cmdline.hpp"

namespace kv {

// ---- the terminal as the session's front end ----------------------------------

TerminalReporter::TerminalReporter(UI& ui) : ui_(ui) {}

void TerminalReporter::note(Tone tone, std::string_view text) {
  switch (tone) {
    case Tone::Info: ui_.info(text); return;
    case Tone::Ok: ui_.ok(text); return;
    case Tone::Warning: ui_.warn(text); return;
    case Tone::Error: ui_.fail(text); return;
  }
}

void TerminalReporter::stage(std::string_view title) { ui_.head(title); }

void TerminalReporter::plan(const Plan& plan) {
  // The wizard printed its own.
  if (!plan.opts.brief) printPlan(ui_, plan.jobs, plan.scans, plan.sides, plan.opts);
}

void TerminalReporter::progress(const ProgressCounters& counters) { ui_.live(view_.render(counters)); }

void TerminalReporter::progressEnded() {
  ui_.endLive();
  // The next step's meters start afresh, as they did with a view per step.
  view_ = ProgressView();
}

// ---- outcome -----------------------------------------------------------------

int finish(UI& ui, const Summary* summary, const Error* error) {
  if (!error) {
    printSummary(ui, summary);
    return summary && summary->problems() ? 1 : 0;
  }
  if (error->is(errInterrupted)) {
    ui.warn("Abgebrochen. Beim nächsten Start geht es dort weiter – bereits Übertragenes wird übersprungen.");
    return 130;
  }
  if (error->is(errCancelled)) {
    ui.info("Abgebrochen – es wurde nichts übertragen.");
    return 2;
  }
  failLines(ui, error->text());
  if (summary && !summary->logPath.empty()) ui.info("Protokoll: " + summary->logShown());
  return 2;
}

// ---- the command -------------------------------------------------------------

int cmdTransfer(UI& ui, std::string_view word, const std::vector<std::string>& args) {
  return cmdTransfer(ui, word, args, {});
}

int cmdTransfer(UI& ui, std::string_view word, const std::vector<std::string>& args, Pause pause) {
  TransferOpts opts;
  ConnSpec spec;
  std::string ssh, peer, key;
  if (const char* env = std::getenv("KV_KEY")) key = env;
  OptionSet options{std::string(word)};
  options.addBool("delete", &opts.deleteExtras);
  options.addBool("dry-run", &opts.dryRun);
  options.addBool("n", &opts.dryRun);
  options.addBool("checksum", &opts.checksum);
  options.addBool("c", &opts.checksum);
  options.addBool("keep-newer", &opts.keepNewer);
  options.addBool("no-owner", &opts.noOwner);
  options.addText("chown", &opts.chown);
  options.addList("exclude", &opts.excludes);
  options.addBool("no-default-excludes", &opts.noDefaultExcludes);
  options.addText("compress", &opts.compress);
  options.addFloat("bwlimit", &opts.bwLimitMbit);
  options.addBool("no-scan", &opts.noScan);
  options.addInt("retries", &opts.retries);
  options.addText("log-dir", &opts.logDir);
  options.addText("ssh", &ssh);
  options.addText("ssh-key", &spec.sshKey);
  options.addInt("ssh-port", &spec.sshPort);
  options.addList("ssh-opt", &spec.sshOpts);
  options.addText("ssh-cmd", &spec.sshCmd);
  options.addBool("sudo", &spec.sudo);
  options.addBool("keep-agent", &spec.keepAgent);
  options.addText("peer", &peer);
  options.addText("key", &key);
  auto positional = parseFlags(options, args);
  // The key leaves the process list as soon as it has been read.
  hideArgumentText(key);
  if (!positional) return usageError(ui, word, positional.error());
  if (opts.compress != "auto" && opts.compress != "on" && opts.compress != "off")
    return usageError(ui, word, Error::plain(fmt::format("unbekannter Wert für --compress: {} (erlaubt: auto, on, off)",
                                                         opts.compress)));
  if (auto filter = newFilter(opts.excludes, {}, false); !filter) return usageError(ui, word, filter.error());
  if (!ssh.empty()) {
    if (!peer.empty())
      return usageError(ui, word, Error::plain("Bitte entweder --ssh oder --peer angeben, nicht beides."));
    spec.mode = ConnMode::Ssh;
    auto target = parseSSHTarget(ssh);
    if (!target) return usageError(ui, word, target.error());
    spec.sshTarget = target->target;
    if (target->port > 0) spec.sshPort = target->port;
  } else if (peer.empty()) {
    return usageError(
        ui, word, Error::plain("Die Verbindung fehlt: --ssh benutzer@server oder --peer kv://server:port/SCHLÜSSEL."));
  } else {
    spec.mode = ConnMode::Direct;
    auto address = parsePeer(peer);
    if (!address) return usageError(ui, word, address.error());
    hideArgumentText(address->key);
    spec.host = address->host;
    spec.port = address->port;
    spec.key = address->key.empty() ? key : address->key;
    if (spec.key.empty())
      return usageError(ui, word,
                        Error::plain("Der Kopplungsschlüssel fehlt (--key oder kv://server:port/SCHLÜSSEL)."));
  }
  if (positional->size() < 2) return usageError(ui, word, Error::plain("Bitte Quelle und Ziel angeben."));

  const Direction direction = word == "push" ? Direction::Push : Direction::Pull;
  const bool push = direction == Direction::Push;
  std::vector<std::string> sources(positional->begin(), positional->end() - 1);
  // A push analyses this machine's sources while the other side starts. The
  // guess of the options holds over SSH, whose peer is always Linux, and
  // for a Linux peer reached directly; the checks after connecting decide.
  std::shared_ptr<EarlyScan> early;
  if (push && !opts.noScan) {
    ScanOptions guess;
    guess.excludes = opts.excludes;
    guess.defaultExcludes = !opts.noDefaultExcludes;
    guess.systemsDiffer = runningPathSystem() != PathSystem::Posix;
    std::vector<std::string> absolute;
    for (const auto& source : sources) absolute.push_back(absoluteLocal(source));
    early = startEarlyScan(std::move(absolute), std::move(guess));
  }
  // The scan cannot be stopped; a process that ends before it finished must
  // not wait for it nor pull its state away under it.
  auto leave = [&](int code) {
    if (early && !early->finished()) {
      std::fflush(nullptr);
      std::_Exit(code);
    }
    return code;
  };

  ui.head(fmt::format("{} {}", kProductName, kVersion));
  ui.info("Verbinde: " + describe(spec) + " ...");
  TerminalReporter screen(ui);
  Session session(screen, spec);
  if (pause) session.setPause(std::move(pause));
  if (auto st = session.connect(std::max(0, opts.retries)); !st) {
    int code = finish(ui, nullptr, &st.error());
    if (session.abandoned()) {
      // An attempt that did not end after Ctrl+C must not keep the operator waiting.
      std::fflush(nullptr);
      std::_Exit(code);
    }
    return leave(code);
  }
  session.useEarlyScan(early);
  const Hello& hello = session.remote()->peer();
  ui.ok(fmt::format("Verbunden mit {} ({}, Benutzer {})", session.remote()->label(), hello.system, hello.user));
  const PathSystem peerSystem = peerStyle(hello);
  auto jobs = buildJobs(sources, positional->back(), push ? runningPathSystem() : peerSystem,
                        push ? peerSystem : runningPathSystem());
  if (!jobs) {
    ui.fail(jobs.error().text());
    session.close();
    return leave(2);
  }
  int code = finish(ui, session.transfer(direction, *jobs, {}, opts));
  if (session.abandoned()) {
    // The step that did not stop within the grace period must not keep the
    // operator waiting; the partial file it writes stays for the next run.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  session.close();
  return leave(code);
}

}  // namespace kv
