#include "cli/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "cli/flags.hpp"
#include "cli/main.hpp"
#include "cli/runlog.hpp"
#include "cli/ui.hpp"
#include "core/lang.hpp"
#include "core/policy.hpp"
#include "sync/filter.hpp"
#include "sync/names.hpp"
#include "sync/receiver.hpp"
#include "sync/sender.hpp"
#include "sys/cmdline.hpp"
#include "sys/held.hpp"
#include "sys/signals.hpp"
#include "sys/sys.hpp"

namespace kv {
namespace {

constexpr std::string_view kThisSide = "dieser Server";
constexpr std::size_t kWorkBuffer = 512 * 1024;

bool isSlash(char c) { return c == '/' || c == '\\'; }

// The pause before the reconnect after `done` earlier ones: 5, 10, 20, 40, then 60 s.
int retryDelay(int done) { return std::min(60, 5 << std::min(done, 4)); }

std::string trimSlashes(std::string_view path) {
  while (!path.empty() && isSlash(path.back())) path.remove_suffix(1);
  return std::string(path);
}

}  // namespace

std::string absoluteLocal(std::string_view typed) {
  std::string path = expandHome(typed);
  if (!isAbsolutePath(path)) {
    if (auto cwd = currentDirectory()) path = joinPath(*cwd, path);
  }
  return cleanPath(path);
}

std::string_view ownStyle() {
#ifdef _WIN32
  return "windows";
#else
  return "posix";
#endif
}

// ---- the analysis begun before connecting -------------------------------------

EarlyScan::EarlyScan(std::vector<std::string> sources, ScanOptions options)
    : sources_(std::move(sources)), options_(std::move(options)), progress_(std::make_shared<Progress>()) {
  progress_->setPhase("scan");
}

void EarlyScan::run() {
  std::vector<ScanSummary> results;
  std::int64_t files = 0, bytes = 0;
  for (const auto& source : sources_) {
    results.push_back(scanPath(source, options_, [&](std::int64_t f, std::int64_t b) {
      progress_->setScan(files + f, bytes + b);
    }));
    files += results.back().files;
    bytes += results.back().bytes;
  }
  std::lock_guard lock(mu_);
  results_ = std::move(results);
  done_ = true;
  cv_.notify_all();
}

bool EarlyScan::finished() {
  std::lock_guard lock(mu_);
  return done_;
}

const std::vector<ScanSummary>& EarlyScan::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
  return results_;
}

std::shared_ptr<EarlyScan> startEarlyScan(std::vector<std::string> sources, ScanOptions options) {
  auto scan = std::make_shared<EarlyScan>(std::move(sources), std::move(options));
  std::thread([scan] { scan->run(); }).detach();
  return scan;
}

namespace {

bool sameScan(const EarlyScan& early, const std::vector<Job>& jobs, const ScanOptions& options) {
  const ScanOptions& o = early.options();
  if (o.excludes != options.excludes || o.defaultExcludes != options.defaultExcludes ||
      o.targetWindows != options.targetWindows || o.systemsDiffer != options.systemsDiffer)
    return false;
  if (early.sources().size() != jobs.size()) return false;
  for (std::size_t i = 0; i < jobs.size(); ++i)
    if (early.sources()[i] != jobs[i].src) return false;
  return true;
}

}  // namespace

// ---- jobs and path styles ----------------------------------------------------

bool looksWindows(std::string_view path) {
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return true;
  if (path.size() < 2 || path[1] != ':') return false;
  char d = path[0];
  if (!((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z'))) return false;
  return path.size() == 2 || isSlash(path[2]);
}

Status checkPathStyle(std::string_view path, std::string_view style, std::string_view what) {
  if (style == "posix" && looksWindows(path))
    return fail(Error::plain(fmt::format("{} \"{}\" sieht nach einem Windows-Pfad aus, der Server ist aber Linux", what, path)));
  if (style == "windows" && path.starts_with('/'))
    return fail(Error::plain(fmt::format("{} \"{}\" sieht nach einem Linux-Pfad aus, der Server ist aber Windows", what, path)));
  return {};
}

Result<std::vector<Job>> buildJobs(const std::vector<std::string>& sources, const std::string& target,
                                   std::string_view srcStyle, std::string_view dstStyle) {
  if (sources.size() == 1) return std::vector<Job>{{sources.front(), target}};
  std::vector<Job> jobs;
  std::vector<std::string> folded;
  std::string base = trimSlashes(target);
  char sep = dstStyle == "windows" ? '\\' : '/';
  for (const auto& source : sources) {
    std::string trimmed = trimSlashes(source);
    std::size_t cut = srcStyle == "windows" ? trimmed.find_last_of("/\\") : trimmed.rfind('/');
    std::string name = cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
    if (name.empty() || name.ends_with(':'))
      return fail(Error::plain(fmt::format(
          "Bei mehreren Quellen braucht jede einen Ordnernamen – {} hat keinen. Bitte einzeln übertragen.",
          quotedText(source))));
    if (dstStyle == "windows" && srcStyle != "windows") name = winSafeName(name);
    std::string lower = lowerName(name);
    if (std::find(folded.begin(), folded.end(), lower) != folded.end())
      return fail(Error::plain(fmt::format(
          "Zwei Quellen heißen {} und würden im Ziel im selben Ordner landen. Bitte einzeln übertragen.",
          quotedText(name))));
    folded.push_back(std::move(lower));
    jobs.push_back(Job{source, base + sep + name});
  }
  return jobs;
}

// ---- the session -------------------------------------------------------------

Session::Session(UI& ui, ConnSpec spec) : ui_(ui), spec_(std::move(spec)) {}

Session::~Session() {
  if (abandoned_) {
    // A step still runs on the channel; it must outlive this object.
    (void)new Remote(std::move(rem_));
    (void)watch_.release();
    return;
  }
  close();
}

Status Session::connect() {
  // Ctrl+C while connecting ends the attempt (killing its ssh) and then the
  // command. A reconnect uses the watch of the session's steps; otherwise a
  // watch lives only as long as the attempt, so that Ctrl+C at a question
  // asked after it still ends the program at once.
  std::unique_ptr<InterruptWatch> own;
  if (!watch_) own = std::make_unique<InterruptWatch>();
  InterruptWatch& interrupts = watch_ ? *watch_ : *own;
  auto stop = std::make_shared<ConnectStop>();
  auto opened = std::make_shared<Result<Remote>>();
  KV_TRY(interruptible(
      interrupts,
      [stop, opened, spec = spec_]() -> Status {
        *opened = openRemote(spec, stop.get());
        return {};
      },
      [&] {
        stop->stop();
        return true;
      },
      [] {}));
  rem_ = KV_TRY(std::move(*opened));
  return {};
}

Status Session::connect(int retries) {
  for (int tried = 0;; ++tried) {
    auto st = connect();
    if (st || !st.error().has(ErrorKind::ConnLost) || tried >= retries) return st;
    ui_.warn("Verbindung unterbrochen: " + st.error().text());
    int delay = retryDelay(tried);
    ui_.info(fmt::format("Neuer Versuch {} von {} in {} Sekunden ...", tried + 1, retries, delay));
    if (!sleepInterruptible(std::chrono::seconds(delay))) return fail(Error::localized(errInterrupted));
  }
}

void Session::close() { rem_.close(); }

InterruptWatch& Session::watch() {
  if (!watch_) watch_ = std::make_unique<InterruptWatch>();
  return *watch_;
}

Status Session::work(Progress& progress, const std::function<Status()>& step, Stop stop) {
  ProgressView view;
  auto result = interruptible(
      watch(), step,
      [&] {
        ui_.endLive();
        bool stoppable = stop == Stop::ByChannel && rem_.connected();
        if (rem_.connected()) rem_.channel().close();
        return stoppable;
      },
      [&] { ui_.live(view.render(progress)); });
  ui_.endLive();
  return result;
}

Status Session::interruptible(InterruptWatch& interrupts, const std::function<Status()>& step,
                              const std::function<bool()>& stopStep, const std::function<void()>& tick) {
  // Shared with the step's task, which may outlive this call after an
  // interrupt; `awake` says whether the watch may still be woken.
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool awake = true;
    Status result;
  };
  auto outcome = std::make_shared<Outcome>();
  std::thread task([outcome, step, &interrupts] {
    Status result = step();
    std::lock_guard lock(outcome->mu);
    outcome->result = std::move(result);
    outcome->done = true;
    outcome->cv.notify_all();
    if (outcome->awake) interrupts.wake();
  });
  while (true) {
    bool interrupted = interrupts.wait(kProgressTick);
    {
      std::lock_guard lock(outcome->mu);
      if (outcome->done && !interrupted) {
        outcome->awake = false;
        break;
      }
    }
    if (interrupted) {
      bool stoppable = stopStep();
      std::unique_lock lock(outcome->mu);
      if (stoppable) outcome->cv.wait_for(lock, kInterruptGrace, [&] { return outcome->done; });
      outcome->awake = false;
      if (outcome->done) {
        lock.unlock();
        task.join();
      } else {
        lock.unlock();
        task.detach();
        abandoned_ = true;
      }
      return fail(Error::localized(errInterrupted));
    }
    tick();
  }
  task.join();
  return std::move(outcome->result);
}

bool Session::sleepInterruptible(std::chrono::milliseconds duration) {
  InterruptWatch& interrupts = watch();
  auto until = std::chrono::steady_clock::now() + duration;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    if (interrupts.wait(left)) return false;
  }
}

TransferOutcome Session::transfer(std::string_view word, const std::vector<Job>& jobsIn, const ConfirmHook& confirm,
                                  const TransferOpts& opts) {
  auto started = std::chrono::steady_clock::now();
  auto startedWall = std::chrono::system_clock::now();
  auto failed = [](Error err) {
    TransferOutcome out;
    out.error = std::move(err);
    return out;
  };
  if (!rem_.connected()) return failed(Error::connLost());
  const bool push = word == "push";
  const Hello& peer = rem_.peer();
  const std::string peerLabel = rem_.label();
  const std::string peerStyle = peer.os == "windows" ? "windows" : "posix";
  PlanSides sides;
  sides.srcLabel = push ? std::string(kThisSide) : peerLabel;
  sides.dstLabel = push ? peerLabel : std::string(kThisSide);
  sides.srcOS = push ? std::string(ownStyle()) : peerStyle;
  sides.dstOS = push ? peerStyle : std::string(ownStyle());

  if (push && !peer.allowRecv)
    return failed(Error::plain("Die Gegenstelle ist nicht als Ziel freigegeben (dort wurde \"nur senden\" gewählt)."));
  if (!push && !peer.allowSend)
    return failed(
        Error::plain("Die Gegenstelle ist nicht als Quelle freigegeben (dort wurde \"nur empfangen\" gewählt)."));
  if (!opts.chown.empty() && sides.dstOS != "posix")
    return failed(Error::plain("--chown ist nur möglich, wenn das Ziel ein Linux-Server ist"));

  std::vector<Job> jobs = jobsIn;
  std::vector<std::int64_t> freeSpace(jobs.size(), -1);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    Job& job = jobs[i];
    if (!push) {
      if (auto st = checkPathStyle(job.src, peerStyle, "Die Quelle"); !st) return failed(st.error());
      auto stat = rem_.stat(job.src);
      if (!stat) return failed(stat.error());
      if (!stat->err.empty()) return failed(Error::plain(stat->err));
      if (!stat->exists)
        return failed(Error::plain(fmt::format("Die Quelle {} gibt es auf {} nicht", stat->abs, sides.srcLabel)));
      job.src = stat->abs;
      job.dst = absoluteLocal(job.dst);
      if (auto isDir = examineIsDir(job.dst); isDir && !*isDir)
        return failed(Error::plain(fmt::format("Das Ziel {} ist eine Datei – bitte einen Ordner angeben", job.dst)));
      freeSpace[i] = diskFreeNearest(job.dst).freeBytes;
    } else {
      job.src = absoluteLocal(job.src);
      if (auto held = holdPath(job.src); !held)
        return failed(Error::plain(fmt::format("Quelle {}: {}", job.src, errText(held.error()))));
      if (auto st = checkPathStyle(job.dst, peerStyle, "Das Ziel"); !st) return failed(st.error());
      auto stat = rem_.stat(job.dst);
      if (!stat) return failed(stat.error());
      if (!stat->err.empty()) return failed(Error::plain(stat->err));
      if (stat->exists && !stat->isDir)
        return failed(Error::plain(
            fmt::format("Das Ziel {} auf {} ist eine Datei – bitte einen Ordner angeben", stat->abs, sides.dstLabel)));
      job.dst = stat->abs;
      freeSpace[i] = stat->free;
    }
  }

  ScanOptions scanOptions;
  scanOptions.excludes = opts.excludes;
  scanOptions.defaultExcludes = !opts.noDefaultExcludes;
  scanOptions.targetWindows = sides.dstOS == "windows";
  scanOptions.systemsDiffer = sides.srcOS != sides.dstOS;
  // An analysis begun before connecting counts when it scanned what the
  // checks arrived at, as the checks would have it scanned.
  std::shared_ptr<EarlyScan> early = std::exchange(early_, nullptr);
  if (early && (!push || opts.noScan || !sameScan(*early, jobs, scanOptions))) early.reset();

  // Shared with the analysis, which an interrupt may leave running.
  auto progressShared = early ? early->progress() : std::make_shared<Progress>();
  Progress& progress = *progressShared;
  std::optional<std::vector<ScanSummary>> scans;
  if (!opts.noScan) {
    progress.setPhase("scan");
    struct Analysis {
      std::vector<Job> jobs;
      ScanOptions options;
      std::vector<ScanSummary> results;
    };
    auto analysis = std::make_shared<Analysis>();
    analysis->jobs = jobs;
    analysis->options = scanOptions;
    auto scanned = work(progress, [this, analysis, progressShared, push, early]() -> Status {
      std::vector<ScanSummary>& results = analysis->results;
      if (early) {
        results = early->wait();
        return {};
      }
      if (push) {
        // A local scan cannot be cut short; on Ctrl+C it is left running
        // with everything it touches held by these shared pointers.
        std::int64_t files = 0, bytes = 0;
        for (const auto& job : analysis->jobs) {
          results.push_back(scanPath(job.src, analysis->options, [&](std::int64_t f, std::int64_t b) {
            progressShared->setScan(files + f, bytes + b);
          }));
          files += results.back().files;
          bytes += results.back().bytes;
        }
        return {};
      }
      ScanReq req;
      for (const auto& job : analysis->jobs) req.paths.push_back(job.src);
      req.excludes = analysis->options.excludes;
      req.defaultExcludes = analysis->options.defaultExcludes;
      req.destWin = analysis->options.targetWindows;
      req.crossFamily = analysis->options.systemsDiffer;
      auto res = KV_TRY(rem_.scan(progressShared.get(), req));
      if (res.results.size() != analysis->jobs.size())
        return fail(errProto("Analyse unvollständig", "analysis incomplete"));
      results = std::move(res.results);
      return {};
    }, push ? Stop::Never : Stop::ByChannel);
    if (!scanned) return failed(scanned.error());
    std::vector<ScanSummary> results = std::move(analysis->results);
    std::int64_t files = 0, bytes = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const ScanSummary& s = results[i];
      if (!s.exists || (!s.err.empty() && s.files == 0 && s.dirs == 0))
        return failed(Error::plain(fmt::format("Quelle {} auf {}: {}", jobs[i].src, sides.srcLabel,
                                               s.err.empty() ? "nicht gefunden" : s.err)));
      files += s.files;
      bytes += s.bytes;
    }
    progress.setTotals(files, bytes);
    scans = std::move(results);
  }

  if (!opts.brief) printPlan(ui_, jobs, scans ? &*scans : nullptr, sides, opts);
  if (scans) {
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      if (freeSpace[i] >= 0 && freeSpace[i] < (*scans)[i].bytes)
        ui_.warn(fmt::format("Am Ziel {} sind nur {} frei, die Quelle umfasst {}. Bereits vorhandene Dateien zählen "
                             "nicht doppelt – trotzdem kann der Platz knapp werden.",
                             jobs[i].dst, fmtBytes(freeSpace[i]), fmtBytes((*scans)[i].bytes)));
    }
  }
  if (confirm) {
    auto yes = confirm();
    if (!yes) return failed(yes.error());
    if (!*yes) return failed(Error::localized(errCancelled));
  }

  std::string kind = std::string(word) + (opts.dryRun ? "-probelauf" : "");
  std::unique_ptr<RunLog> log = openRunLog(ui_, opts.logDir, kind, startedWall);
  log->plain(runLogHeader(startedWall, describe(spec_)));
  for (const auto& job : jobs) log->plain(runLogJobLine(job.src, sides.srcLabel, job.dst, sides.dstLabel));

  TransferOutcome out;
  out.summary.emplace();
  Summary& summary = *out.summary;
  summary.dryRun = opts.dryRun;
  summary.logPath = log->path();
  ui_.head(opts.dryRun ? "Probelauf – es wird nichts verändert" : "Übertragung");
  progress.setPhase(kPhaseSync);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (jobs.size() > 1) ui_.info(fmt::format("Auftrag {} von {}: {}", i + 1, jobs.size(), jobs[i].src));
    JobOptions jo{&opts, &summary, scans ? &(*scans)[i] : nullptr};
    if (auto st = runJob(word, jobs[i].src, jobs[i].dst, progress, *log, jo); !st) {
      out.error = st.error();
      break;
    }
  }
  summary.duration = std::chrono::steady_clock::now() - started;
  summary.warnings = log->warnings();
  summary.errors = log->errors();
  log->close();
  summary.logIncomplete = !log->complete();
  return out;
}

Status Session::runJob(std::string_view word, const std::string& src, const std::string& dst, Progress& progress,
                       RunLog& log, const JobOptions& job) {
  const std::int64_t filesBefore = progress.files.load();
  const std::int64_t bytesBefore = progress.bytes.load();
  const int retries = std::max(0, job.opts->retries);
  int reconnects = 0;
  std::int64_t carriedFiles = 0, carriedBytes = 0, carriedPartial = 0;
  AttemptResult result;
  while (true) {
    result = AttemptResult{};
    auto attempt = work(progress, [&] { return syncOnce(word, src, dst, progress, log, job, result); });
    if (attempt) break;
    Error lost = attempt.error();
    if (!lost.has(ErrorKind::ConnLost) || lost.is(errInterrupted)) return fail(std::move(lost));
    job.summary->retried = true;
    ui_.warn("Verbindung unterbrochen.");
    log.add("i", "lokal", "Verbindung unterbrochen: " + lost.text());
    rem_.close();
    bool back = false;
    while (reconnects < retries) {
      int delay = retryDelay(reconnects);
      ui_.info(fmt::format("Neuer Versuch {} von {} in {} Sekunden ...", reconnects + 1, retries, delay));
      if (!sleepInterruptible(std::chrono::seconds(delay))) return fail(Error::localized(errInterrupted));
      ++reconnects;
      if (auto st = connect(); st) {
        ui_.ok("Wieder verbunden – es geht dort weiter, wo die Übertragung stehen geblieben ist.");
        back = true;
        break;
      } else {
        log.add("i", "lokal", "Neuverbindung fehlgeschlagen: " + st.error().text());
      }
    }
    if (!back)
      return fail(Error::plain(fmt::format("Die Verbindung ist abgerissen und ließ sich nicht wiederherstellen ({}).\n"
                                           "      Einfach später erneut starten – bereits Übertragenes wird "
                                           "übersprungen.",
                                           lost.text())));
    progress.files.store(filesBefore);
    progress.bytes.store(bytesBefore);
    carriedFiles += result.doneFiles;
    carriedBytes += result.doneBytes;
    carriedPartial += result.unfinishedBytes;
  }

  Summary& s = *job.summary;
  const ReceiverStats& rs = result.receiver;
  const SenderStats& ss = result.sender;
  std::int64_t carried = std::min(rs.skippedFiles, carriedFiles);
  s.files += rs.okFiles + carried;
  // What travelled: a resumed prefix counts only where an earlier attempt
  // of this run sent it, not where an earlier run left it.
  s.bytes += rs.okBytes - rs.resumedBytes + std::min(rs.resumedBytes, carriedPartial) +
             std::min(rs.skippedBytes, carriedBytes);
  s.upToDate += rs.skippedFiles - carried;
  if (job.opts->dryRun) {
    s.files += rs.wouldFiles;
    s.bytes += rs.wouldBytes;
  }
  s.failed += rs.failed;
  s.deleted += rs.deleted;
  s.keptExcluded += rs.keptExcluded;
  s.links += rs.links;
  s.dirsCreated += rs.dirsCreated;
  s.keptNewer += rs.keptNewer;
  s.resumed += rs.resumedBytes;
  s.changed += ss.changed;
  s.excluded += ss.excluded;
  s.unreadable += ss.unreadable;
  s.renamed += ss.renamed;
  s.linksSkipped += ss.linksSkipped;
  s.specials += ss.specials;
  s.junctions += ss.junctions;
  s.wireBytes += ss.wireBytes;
  return {};
}

Status Session::syncOnce(std::string_view word, const std::string& src, const std::string& dst, Progress& progress,
                         RunLog& log, const JobOptions& job, AttemptResult& result) {
  const TransferOpts& opts = *job.opts;
  SendOpts send;
  send.excludes = opts.excludes;
  send.defaultExcludes = !opts.noDefaultExcludes;
  send.checksum = opts.checksum;
  send.dryRun = opts.dryRun;
  send.compress = opts.compress.empty() ? "auto" : opts.compress;
  send.bwLimit = static_cast<std::int64_t>(opts.bwLimitMbit * static_cast<double>(kBytesPerMbit));
  if (job.scan) {
    send.haveTotals = true;
    send.totalFiles = job.scan->files;
    send.totalBytes = job.scan->bytes;
  }
  RecvOpts recv;
  recv.deleteExtras = opts.deleteExtras;
  recv.dryRun = opts.dryRun;
  recv.checksum = opts.checksum;
  recv.keepNewer = opts.keepNewer;
  recv.noOwner = opts.noOwner;
  recv.chown = opts.chown;

  std::string peerLabel = rem_.label();
  LogFn logLocal = [&log](std::string_view level, const std::string& text) { log.add(level, "lokal", text); };
  LogFn logPeer = [&log, peerLabel](std::string_view level, const std::string& text) {
    log.add(level, peerLabel, text);
  };
  Channel& ch = rem_.channel();
  if (word == "push") {
    KV_TRY(ch.sendMsg('r', RecvReq{dst, recv, {}}));
    (void)KV_TRY(recvAs<OKMsg>(ch, 'K'));
    SenderConfig config;
    config.src = src;
    config.opts = send;
    config.peerOS = rem_.peer().os;
    config.progress = &progress;
    config.logLocal = logLocal;
    config.logPeer = logPeer;
    Sender sender(ch, std::move(config));
    auto done = sender.run();
    result.sender = sender.stats();
    result.doneFiles = sender.endedFiles();
    result.doneBytes = sender.endedBytes();
    result.unfinishedBytes = sender.unfinishedBytes();
    if (!done) return fail(std::move(done).error());
    result.receiver = *done;
    return {};
  }
  KV_TRY(ch.sendMsg('t', SendReq{src, send, {}}));
  (void)KV_TRY(recvAs<OKMsg>(ch, 'K'));
  ReceiverConfig config;
  config.root = dst;
  config.opts = recv;
  config.progress = &progress;
  config.logLocal = logLocal;
  config.logPeer = logPeer;
  config.umask = processUmask();
  Receiver receiver(ch, std::move(config));
  auto done = receiver.run();
  result.receiver = receiver.stats();
  result.sender = receiver.peerStats();
  result.doneFiles = receiver.stats().okFiles;
  result.doneBytes = receiver.stats().okBytes;
  result.unfinishedBytes = receiver.unfinishedBytes();
  return done;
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
    spec.mode = "ssh";
    auto target = parseSSHTarget(ssh);
    if (!target) return usageError(ui, word, target.error());
    spec.sshTarget = target->target;
    if (target->port > 0) spec.sshPort = target->port;
  } else if (peer.empty()) {
    return usageError(
        ui, word, Error::plain("Die Verbindung fehlt: --ssh benutzer@server oder --peer kv://server:port/SCHLÜSSEL."));
  } else {
    spec.mode = "direct";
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

  bool push = word == "push";
  std::vector<std::string> sources(positional->begin(), positional->end() - 1);
  // A push analyses this machine's sources while the other side starts. The
  // guess of the options holds over SSH, whose peer is always Linux, and
  // for a Linux peer reached directly; the checks after connecting decide.
  std::shared_ptr<EarlyScan> early;
  if (push && !opts.noScan) {
    ScanOptions guess;
    guess.excludes = opts.excludes;
    guess.defaultExcludes = !opts.noDefaultExcludes;
    guess.systemsDiffer = ownStyle() != "posix";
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
  Session session(ui, spec);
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
  std::string peerStyle = hello.os == "windows" ? "windows" : "posix";
  std::string srcStyle = push ? std::string(ownStyle()) : peerStyle;
  std::string dstStyle = push ? peerStyle : std::string(ownStyle());
  auto jobs = buildJobs(sources, positional->back(), srcStyle, dstStyle);
  if (!jobs) {
    ui.fail(jobs.error().text());
    session.close();
    return leave(2);
  }
  int code = finish(ui, session.transfer(word, *jobs, {}, opts));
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
