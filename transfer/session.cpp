/*
 * Runs a transfer from the connection to the final summary. transfer checks the peer and the
 * paths, measures the sources, shows the plan, asks for consent if a hook is given, and only then
 * opens the log and works through the jobs in order. Each job is repeated over a new connection as
 * long as the connection was what failed and retries are left; counts carried from lost attempts
 * keep the summary right. Connecting, analysing and syncing run on a thread of their own through
 * interruptible, while the calling thread draws progress and watches for Ctrl+C. A step that does
 * not end in time is left running, which is why much of its data sits behind shared pointers and
 * why the destructor has a special path.
 */
#include "transfer/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "agent/agent.hpp"
#include "core/format.hpp"
#include "core/lang.hpp"
#include "core/frames.hpp"
#include "core/path.hpp"
#include "core/version.hpp"
#include "core/visible.hpp"
#include "net/transport.hpp"
#include "sync/filter.hpp"
#include "sync/names.hpp"
#include "sync/receiver.hpp"
#include "sync/sender.hpp"
#include "sys/held.hpp"
#include "sys/places.hpp"
#include "sys/signals.hpp"
#include "sys/sys.hpp"
#include "transfer/runlog.hpp"

namespace kv {
namespace {

constexpr std::string_view kThisSide = "dieser Server";

bool isSlash(char c) { return c == '/' || c == '\\'; }

// The events of one attempt of a job, passed on, with what the attempt
// counted: a lost attempt takes its counts back, since the next one counts
// what it finds done as up to date. Used by the attempt's thread, and by
// the session's after the attempt ended.
class AttemptProgress final : public Progress {
 public:
  explicit AttemptProgress(Progress& next) : next_(next) {}
  void phase(ProgressPhase phase) override { next_.phase(phase); }
  void totals(std::int64_t files, std::int64_t bytes) override { next_.totals(files, bytes); }
  void scanned(std::int64_t files, std::int64_t bytes) override { next_.scanned(files, bytes); }
  void current(std::string_view rel) override { next_.current(rel); }
  // Only the dealt bytes enter this attempt's account, because that is the figure takeBack has to
  // undo; the moved bytes are just passed on.
  void bytesMoved(std::int64_t dealt, std::int64_t moved) override {
    bytes_ += dealt;
    next_.bytesMoved(dealt, moved);
  }
  void fileDone(std::int64_t bytes) override {
    ++files_;
    bytes_ += bytes;
    next_.fileDone(bytes);
  }
  // Lowers the attempt's own account too, so that takeBack does not subtract the same files a
  // second time.
  void retried(std::int64_t files, std::int64_t bytes) override {
    files_ -= files;
    bytes_ -= bytes;
    next_.retried(files, bytes);
  }
  // After 3 files and 900 bytes this reports retried(3, 900). The exchange zeroes the account, so
  // a second call takes back nothing.
  void takeBack() {
    next_.retried(std::exchange(files_, 0), std::exchange(bytes_, 0));
  }

 private:
  Progress& next_;
  std::int64_t files_ = 0;
  std::int64_t bytes_ = 0;
};

// A root "/" becomes an empty string and "C:\" becomes "C:"; buildJobs relies on both forms.
std::string trimSlashes(std::string_view path) {
  while (!path.empty() && isSlash(path.back())) path.remove_suffix(1);
  return std::string(path);
}

}  // namespace

// The home folder is expanded first, since such a path is already absolute and must not be joined
// to the current folder. If the current folder cannot be determined, the path stays relative.
std::string absoluteLocal(std::string_view typed) {
  std::string path = expandHome(typed);
  if (!isAbsolutePath(path)) {
    if (auto cwd = currentDirectory()) path = joinPath(*cwd, path);
  }
  return cleanPath(path);
}

const LocalText errCancelled{"abgebrochen", "cancelled"};
const LocalText errInterrupted{"abgebrochen (Strg+C)", "interrupted (Ctrl+C)"};

std::string_view directionWord(Direction direction) { return direction == Direction::Push ? "push" : "pull"; }

// A peer whose system is not recognised is treated as Posix.
PathSystem peerStyle(const Hello& peer) { return pathSystemOf(peer.os).value_or(PathSystem::Posix); }

// Gives 5, 10, 20 and 40 seconds, then 60: from done = 4 on, 5 << 4 = 80 is cut to 60. Limiting
// the shift keeps a large count from overflowing the int.
std::chrono::seconds reconnectPause(int done) { return std::chrono::seconds(std::min(60, 5 << std::min(done, 4))); }

// Builds a job's totals from its last attempt alone, plus what earlier attempts carried over. The
// peer reports files those attempts finished as skipped, so they are moved back from "up to date"
// to "transferred".
SummaryCounts jobCounts(const AttemptResult& last, const Carried& carried, bool dryRun) {
  const ReceiverStats& rs = last.receiver;
  const SenderStats& ss = last.sender;
  SummaryCounts c;
  // Files an earlier attempt finished come back as up to date; they count
  // as transferred.
  std::int64_t carriedFiles = std::min(rs.skippedFiles, carried.files);
  // With 10 skipped files and 3 carried, 3 count as transferred and 7 as up to date. For the bytes
  // below, 1000 received with 400 resumed, of which this run had sent 300, count as 1000 - 400 +
  // 300 = 900. The minimum keeps the carried share from exceeding what the last attempt really
  // skipped or resumed.
  c.files = rs.okFiles + carriedFiles;
  // What travelled: a resumed prefix counts only where an earlier attempt
  // of this run sent it, not where an earlier run left it.
  c.bytes = rs.okBytes - rs.resumedBytes + std::min(rs.resumedBytes, carried.partial) +
            std::min(rs.skippedBytes, carried.bytes);
  c.upToDate = rs.skippedFiles - carriedFiles;
  // A dry run writes nothing, so what would have been transferred is reported in the same fields.
  if (dryRun) {
    c.files += rs.wouldFiles;
    c.bytes += rs.wouldBytes;
  }
  c.failed = rs.failed;
  c.deleted = rs.deleted;
  c.keptExcluded = rs.keptExcluded;
  c.links = rs.links;
  c.dirsCreated = rs.dirsCreated;
  c.keptNewer = rs.keptNewer;
  c.resumed = rs.resumedBytes;
  c.changed = ss.changed;
  c.excluded = ss.excluded;
  c.unreadable = ss.unreadable;
  c.renamed = ss.renamed;
  c.linksSkipped = ss.linksSkipped;
  c.specials = ss.specials;
  c.junctions = ss.junctions;
  c.wireBytes = ss.wireBytes;
  return c;
}

// ---- the analysis begun before connecting -------------------------------------

EarlyScan::EarlyScan(std::vector<std::string> sources, ScanOptions options)
    : sources_(std::move(sources)), options_(std::move(options)), progress_(std::make_shared<ProgressCounters>()) {
  // Set before the thread starts, so whoever takes over these counters finds the scan phase
  // already in place.
  progress_->phase(ProgressPhase::Scan);
}

// scanPath reports counts per source; the sums of the finished sources are added, so the display
// keeps rising: after a first source of 100 files, 20 in the second show as 120. The results are
// gathered without the lock and published in one go, together with done_.
void EarlyScan::run() {
  std::vector<ScanSummary> results;
  std::int64_t files = 0, bytes = 0;
  for (const auto& source : sources_) {
    results.push_back(scanPath(source, options_, [&](std::int64_t f, std::int64_t b) {
      progress_->scanned(files + f, bytes + b);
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

// The reference stays usable after the lock is released because run, called once, fills results_
// before it sets done_ and does not touch it again. The caller must keep the object alive
// meanwhile.
const std::vector<ScanSummary>& EarlyScan::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
  return results_;
}

// The detached thread holds its own shared pointer, so the scan and its counters last until run
// returns, even if the caller lets go earlier.
std::shared_ptr<EarlyScan> startEarlyScan(std::vector<std::string> sources, ScanOptions options) {
  auto scan = std::make_shared<EarlyScan>(std::move(sources), std::move(options));
  std::thread([scan] { scan->run(); }).detach();
  return scan;
}

namespace {

// True only when the early scan measured the same sources in the same order under the same filter
// options. The paths are compared as text with the jobs after checkJobs has made them absolute, so
// the early scan must have been started with paths in that form.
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
  // Accepts "\\server\share", "C:" and "C:\data" or "C:/data". "C:data" and "ab:c" do not match,
  // since a colon is an ordinary character in a Linux name.
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return true;
  if (path.size() < 2 || path[1] != ':') return false;
  char d = path[0];
  if (!((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z'))) return false;
  return path.size() == 2 || isSlash(path[2]);
}

// Refuses only paths that clearly belong to the other system; a relative one such as "data" passes
// for both styles.
Status checkPathStyle(std::string_view path, PathSystem style, std::string_view what) {
  if (style == PathSystem::Posix && looksWindows(path))
    return fail(Error::plain(fmt::format("{} \"{}\" sieht nach einem Windows-Pfad aus, der Server ist aber Linux", what, path)));
  if (style == PathSystem::Windows && path.starts_with('/'))
    return fail(Error::plain(fmt::format("{} \"{}\" sieht nach einem Linux-Pfad aus, der Server ist aber Windows", what, path)));
  return {};
}

// A single source goes straight into the target folder. Several sources each get a subfolder named
// after their last component: /srv/a and /srv/b into D:\x become D:\x\a and D:\x\b. The names must
// therefore exist and differ, which is checked only in this second case, so a root can still be
// transferred on its own.
Result<std::vector<Job>> buildJobs(const std::vector<std::string>& sources, const std::string& target,
                                   PathSystem srcStyle, PathSystem dstStyle) {
  if (sources.size() == 1) return std::vector<Job>{{sources.front(), target}};
  std::vector<Job> jobs;
  std::vector<std::string> folded;
  std::string base = trimSlashes(target);
  const bool toWindows = dstStyle == PathSystem::Windows;
  const bool fromWindows = srcStyle == PathSystem::Windows;
  char sep = toWindows ? '\\' : '/';
  for (const auto& source : sources) {
    std::string trimmed = trimSlashes(source);
    // A backslash cuts only in a Windows source; in a Linux path it may belong to the name.
    std::size_t cut = fromWindows ? trimmed.find_last_of("/\\") : trimmed.rfind('/');
    std::string name = cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
    // Catches roots: "/" has been trimmed to nothing and "C:\" to "C:".
    if (name.empty() || name.ends_with(':'))
      return fail(Error::plain(fmt::format(
          "Bei mehreren Quellen braucht jede einen Ordnernamen – {} hat keinen. Bitte einzeln übertragen.",
          quotedText(source))));
    // Done before the comparison below, so that two names which become equal only through this
    // change are caught as well.
    if (toWindows && !fromWindows) name = winSafeName(name);
    // The comparison uses the folded name whatever the target's system is, so sources differing
    // only in case are refused for a Linux target too.
    std::string lower = lowerName(name);
    if (std::find(folded.begin(), folded.end(), lower) != folded.end())
      return fail(Error::plain(fmt::format(
          "Zwei Quellen heißen {} und würden im Ziel im selben Ordner landen. Bitte einzeln übertragen.",
          quotedText(name))));
    folded.push_back(std::move(lower));
    // For the target "/" the base is empty, and the separator added here restores the root.
    jobs.push_back(Job{source, base + sep + name});
  }
  return jobs;
}

// ---- the session -------------------------------------------------------------

Session::Session(Reporter& reporter, ConnSpec spec) : out_(reporter), spec_(std::move(spec)) {}

Session::~Session() {
  // Both objects are given up on purpose without running their destructors, because the thread
  // left behind may still be using the channel.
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
  // The stop handle and the result live on the heap and the spec is copied, because after an
  // interrupt the connecting thread may go on running when this call has returned and its locals
  // are gone.
  auto stop = std::make_shared<ConnectStop>();
  auto opened = std::make_shared<Result<Remote>>();
  KV_TRY(interruptible(
      interrupts,
      [stop, opened, spec = spec_]() -> Status {
        *opened = openRemote(spec, stop.get());
        return {};
      },
      [&] {
        // Returning true gives the thread the grace period to end after the stop.
        stop->stop();
        return true;
      },
      [] {}));
  // Reached only when the step ended and its thread was joined, so no other thread touches the
  // result any more. A failed connection leaves here as an error and rem_ stays as it was.
  rem_ = KV_TRY(std::move(*opened));
  return {};
}

// Makes up to retries + 1 attempts: with 2 retries the second follows after 5 seconds and the
// third after another 10. An error other than a lost connection is returned at once, since waiting
// would not change it.
Status Session::connect(int retries) {
  for (int tried = 0;; ++tried) {
    auto st = connect();
    if (st || !st.error().has(ErrorKind::ConnLost) || tried >= retries) return st;
    out_.note(Tone::Warning, "Verbindung unterbrochen: " + st.error().text());
    auto delay = reconnectPause(tried);
    out_.note(Tone::Info, fmt::format("Neuer Versuch {} von {} in {} Sekunden ...", tried + 1, retries, delay.count()));
    if (!pause(delay)) return fail(Error::localized(errInterrupted));
  }
}

void Session::close() { rem_.close(); }

// Created on first use and then kept, so Ctrl+C stays under the session's control between its
// steps; connect() uses it from then on.
InterruptWatch& Session::watch() {
  if (!watch_) watch_ = std::make_unique<InterruptWatch>();
  return *watch_;
}

// Runs one step with live progress. An interrupt closes the connection in either case, but only
// for a step that depends on the channel is it worth waiting for the step to notice.
Status Session::work(ProgressCounters& progress, const std::function<Status()>& step, Stop stop) {
  auto result = interruptible(
      watch(), step,
      [&] {
        out_.progressEnded();
        // Must be asked before the close below, which would change the answer.
        bool stoppable = stop == Stop::ByChannel && rem_.connected();
        if (rem_.connected()) rem_.channel().close();
        return stoppable;
      },
      [&] { out_.progress(progress); });
  // After an interrupt this is the second call for the same step, so a front end has to accept
  // progressEnded without progress in between.
  out_.progressEnded();
  return result;
}

// Runs the step on a new thread and keeps the calling thread free to react. There are three ways
// out: the step ended and its result is returned; it was interrupted and ended within the grace
// period; or it was interrupted and is left running, noted in abandoned_. After an interrupt the
// result is errInterrupted, even if the step succeeded meanwhile.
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
    // Woken while the lock is held: the caller clears awake under the same lock before it returns,
    // so the watch cannot disappear between this test and the call.
    if (outcome->awake) interrupts.wake();
  });
  while (true) {
    // False covers both a passed tick and the wake from a finished step, so done is looked up each
    // time.
    bool interrupted = interrupts.wait(kProgressTick);
    {
      std::lock_guard lock(outcome->mu);
      if (outcome->done && !interrupted) {
        outcome->awake = false;
        break;
      }
    }
    if (interrupted) {
      // Called without the outcome's lock, which the step's thread needs in order to deliver its
      // result.
      bool stoppable = stopStep();
      std::unique_lock lock(outcome->mu);
      // The wait releases the lock, so the task can finish in the meantime. A step that cannot be
      // stopped gets no wait and is judged by its state right now.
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
    // Runs on the calling thread and outside the lock, which keeps the reporter's progress calls
    // on the thread that drives the session.
    tick();
  }
  task.join();
  return std::move(outcome->result);
}

// Returns false when interrupted. A pause_ function, if set, replaces the real waiting.
bool Session::pause(std::chrono::seconds duration) {
  if (pause_) return pause_(duration);
  return sleepInterruptible(duration);
}

// Recomputes the remaining time after each wake, so an early return of wait does not shorten the
// pause. The steady clock keeps a change of the system time from stretching or cutting it.
bool Session::sleepInterruptible(std::chrono::milliseconds duration) {
  InterruptWatch& interrupts = watch();
  auto until = std::chrono::steady_clock::now() + duration;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    if (interrupts.wait(left)) return false;
  }
}

// Errors up to and including the confirmation return without a summary. Once the log is open, an
// outcome carries a summary even when a job failed, so both fields have to be looked at.
TransferOutcome Session::transfer(Direction direction, const std::vector<Job>& jobsIn, const ConfirmHook& confirm,
                                  const TransferOpts& opts) {
  auto started = std::chrono::steady_clock::now();
  auto startedWall = std::chrono::system_clock::now();
  auto failed = [](Error err) {
    TransferOutcome out;
    out.error = std::move(err);
    return out;
  };
  if (!rem_.connected()) return failed(Error::connLost());
  auto sides = checkPeer(direction, opts);
  if (!sides) return failed(sides.error());
  // A copy, because checkJobs replaces the typed paths with absolute ones; plan, log and jobs then
  // use the same resolved paths.
  std::vector<Job> jobs = jobsIn;
  auto freeSpace = checkJobs(*sides, jobs);
  if (!freeSpace) return failed(freeSpace.error());
  // Shared with the analysis, which an interrupt may leave running.
  std::shared_ptr<ProgressCounters> progress;
  auto analysed = analyse(*sides, jobs, opts, progress);
  if (!analysed) return failed(analysed.error());
  // Points into analysed, which lives to the end of this function; null means the run was asked to
  // skip the analysis.
  const std::vector<ScanSummary>* scans = *analysed ? &**analysed : nullptr;
  showPlan(*sides, jobs, scans, *freeSpace, opts);
  // Without a hook the run goes on unasked. An error from the hook is passed on, while a plain no
  // becomes errCancelled.
  if (confirm) {
    auto yes = confirm();
    if (!yes) return failed(yes.error());
    if (!*yes) return failed(Error::localized(errCancelled));
  }

  std::string kind = std::string(directionWord(direction)) + (opts.dryRun ? "-probelauf" : "");
  // Opened only after the consent, so a declined plan leaves no log file behind.
  std::unique_ptr<RunLog> log = openRunLog(out_, opts.logDir, kind, startedWall);
  log->plain(runLogHeader(startedWall, describe(spec_)));
  for (const auto& job : jobs)
    log->plain(runLogJobLine(job.src, sides->plan.srcLabel, job.dst, sides->plan.dstLabel));

  TransferOutcome out;
  out.summary.emplace();
  Summary& summary = *out.summary;
  summary.dryRun = opts.dryRun;
  summary.logPath = log->path();
  summary.agentKept = spec_.mode == ConnMode::Ssh && spec_.keepAgent;
  // A failure is only noted here, because the summary still has to be completed and the log
  // closed.
  if (auto st = runJobs(direction, jobs, scans, opts, *progress, *log, summary); !st) out.error = st.error();
  summary.duration = std::chrono::steady_clock::now() - started;
  summary.warnings = log->warnings();
  summary.errors = log->errors();
  log->close();
  // Has to follow close: its last flush can be the write that fails.
  summary.logIncomplete = !log->complete();
  return out;
}

// Works out which side is source and which is target, then refuses what the peer does not permit.
// The peer's permissions are seen from its own side, so a push needs its allowRecv and a pull its
// allowSend.
Result<Session::Sides> Session::checkPeer(Direction direction, const TransferOpts& opts) {
  const bool push = direction == Direction::Push;
  const Hello& peer = rem_.peer();
  const std::string peerLabel = rem_.label();
  Sides sides;
  sides.direction = direction;
  sides.peer = peerStyle(peer);
  sides.plan.srcLabel = push ? std::string(kThisSide) : peerLabel;
  sides.plan.dstLabel = push ? peerLabel : std::string(kThisSide);
  sides.plan.srcOS = push ? runningPathSystem() : sides.peer;
  sides.plan.dstOS = push ? sides.peer : runningPathSystem();

  if (push && !peer.allowRecv)
    return fail(Error::plain("Die Gegenstelle ist nicht als Ziel freigegeben (dort wurde \"nur senden\" gewählt)."));
  if (!push && !peer.allowSend)
    return fail(
        Error::plain("Die Gegenstelle ist nicht als Quelle freigegeben (dort wurde \"nur empfangen\" gewählt)."));
  if (!opts.chown.empty() && sides.plan.dstOS != PathSystem::Posix)
    return fail(Error::plain("--chown ist nur möglich, wenn das Ziel ein Linux-Server ist"));
  return sides;
}

// Resolves each job's paths in place and returns the free space at each target, by the same index.
// The value starts at -1, which showPlan takes as unknown. The first job that fails ends the
// check.
Result<std::vector<std::int64_t>> Session::checkJobs(const Sides& sides, std::vector<Job>& jobs) {
  std::vector<std::int64_t> freeSpace(jobs.size(), -1);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    Job& job = jobs[i];
    if (sides.direction == Direction::Pull) {
      KV_TRY(checkPathStyle(job.src, sides.peer, "Die Quelle"));
      auto stat = KV_TRY(rem_.stat(job.src));
      if (!stat.err.empty()) return fail(Error::plain(stat.err));
      if (!stat.exists)
        return fail(Error::plain(fmt::format("Die Quelle {} gibt es auf {} nicht", stat.abs, sides.plan.srcLabel)));
      // The peer's own absolute form replaces the typed path, so later requests do not depend on
      // how the peer resolves a relative one.
      job.src = stat.abs;
      job.dst = absoluteLocal(job.dst);
      // Refuses only what is known not to be a folder; without an answer the job goes on.
      if (auto isDir = examineIsDir(job.dst); isDir && !*isDir)
        return fail(Error::plain(fmt::format("Das Ziel {} ist eine Datei – bitte einen Ordner angeben", job.dst)));
      freeSpace[i] = diskFreeNearest(job.dst).freeBytes;
    } else {
      job.src = absoluteLocal(job.src);
      // Only tests that the source can be opened; the handle is dropped again right after the if.
      if (auto held = holdPath(job.src); !held)
        return fail(Error::plain(fmt::format("Quelle {}: {}", job.src, errText(held.error()))));
      KV_TRY(checkPathStyle(job.dst, sides.peer, "Das Ziel"));
      auto stat = KV_TRY(rem_.stat(job.dst));
      if (!stat.err.empty()) return fail(Error::plain(stat.err));
      if (stat.exists && !stat.isDir)
        return fail(Error::plain(fmt::format("Das Ziel {} auf {} ist eine Datei – bitte einen Ordner angeben",
                                             stat.abs, sides.plan.dstLabel)));
      job.dst = stat.abs;
      freeSpace[i] = stat.free;
    }
  }
  return freeSpace;
}

// Measures the sources, locally for a push and through the peer for a pull. An empty optional
// means no analysis was wanted, which is not an error. progressOut is set before that return,
// since the transfer itself goes on using the same counters.
Result<std::optional<std::vector<ScanSummary>>> Session::analyse(const Sides& sides, const std::vector<Job>& jobs,
                                                                 const TransferOpts& opts,
                                                                 std::shared_ptr<ProgressCounters>& progressOut) {
  const bool push = sides.direction == Direction::Push;
  ScanOptions scanOptions;
  scanOptions.excludes = opts.excludes;
  scanOptions.defaultExcludes = !opts.noDefaultExcludes;
  scanOptions.targetWindows = sides.plan.dstOS == PathSystem::Windows;
  scanOptions.systemsDiffer = sides.plan.srcOS != sides.plan.dstOS;
  // An analysis begun before connecting counts when it scanned what the
  // checks arrived at, as the checks would have it scanned.
  std::shared_ptr<EarlyScan> early = std::exchange(early_, nullptr);
  // The early scan was taken out of early_ above, so it serves at most one transfer. It read local
  // sources and is of no use for a pull. Letting go of it does not stop its thread, which holds
  // its own reference.
  if (early && (!push || opts.noScan || !sameScan(*early, jobs, scanOptions))) early.reset();

  // Taking over the early scan's counters lets the display go on from the figures already reached.
  auto progressShared = early ? early->progress() : std::make_shared<ProgressCounters>();
  progressOut = progressShared;
  if (opts.noScan) return std::optional<std::vector<ScanSummary>>();
  ProgressCounters& progress = *progressShared;
  progress.phase(ProgressPhase::Scan);
  struct Analysis {
    std::vector<Job> jobs;
    ScanOptions options;
    std::vector<ScanSummary> results;
  };
  auto analysis = std::make_shared<Analysis>();
  analysis->jobs = jobs;
  analysis->options = scanOptions;
  KV_TRY(work(progress, [this, analysis, progressShared, push, early]() -> Status {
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
          progressShared->scanned(files + f, bytes + b);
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
    // Results are matched to jobs by index alone, here and later in showPlan and runJobs, so a
    // different number must be refused.
    if (res.results.size() != analysis->jobs.size())
      return fail(errProto("Analyse unvollständig", "analysis incomplete"));
    results = std::move(res.results);
    return {};
  }, push ? Stop::Never : Stop::ByChannel));
  std::vector<ScanSummary> results = std::move(analysis->results);
  std::int64_t files = 0, bytes = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const ScanSummary& s = results[i];
    // An error alone does not end the run: a source with an error but 12 files found goes on,
    // while one with an error and neither files nor folders is refused.
    if (!s.exists || (!s.err.empty() && s.files == 0 && s.dirs == 0))
      return fail(Error::plain(fmt::format("Quelle {} auf {}: {}", jobs[i].src, sides.plan.srcLabel,
                                           s.err.empty() ? "nicht gefunden" : s.err)));
    files += s.files;
    bytes += s.bytes;
  }
  progress.totals(files, bytes);
  return std::optional<std::vector<ScanSummary>>(std::move(results));
}

void Session::showPlan(const Sides& sides, const std::vector<Job>& jobs, const std::vector<ScanSummary>* scans,
                       const std::vector<std::int64_t>& freeSpace, const TransferOpts& opts) {
  out_.plan(Plan{jobs, scans, sides.plan, opts});
  if (!scans) return;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // Skips targets with unknown space (-1). This is only a warning, since files already present
    // there need no new room.
    if (freeSpace[i] >= 0 && freeSpace[i] < (*scans)[i].bytes)
      out_.note(Tone::Warning,
                fmt::format("Am Ziel {} sind nur {} frei, die Quelle umfasst {}. Bereits vorhandene Dateien zählen "
                            "nicht doppelt – trotzdem kann der Platz knapp werden.",
                            jobs[i].dst, fmtBytes(freeSpace[i]), fmtBytes((*scans)[i].bytes)));
  }
}

// Runs the jobs one after the other. The first that fails ends the run and the later ones do not
// start, but the summary keeps the counts of those already finished.
Status Session::runJobs(Direction direction, const std::vector<Job>& jobs, const std::vector<ScanSummary>* scans,
                        const TransferOpts& opts, ProgressCounters& progress, RunLog& log, Summary& summary) {
  out_.stage(opts.dryRun ? "Probelauf – es wird nichts verändert" : "Übertragung");
  progress.phase(ProgressPhase::Sync);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (jobs.size() > 1) out_.note(Tone::Info, fmt::format("Auftrag {} von {}: {}", i + 1, jobs.size(), jobs[i].src));
    JobOptions options{&opts, &summary, scans ? &(*scans)[i] : nullptr};
    KV_TRY(runJob(direction, jobs[i], progress, log, options));
  }
  return {};
}

// Repeats the job until an attempt succeeds, an error other than a lost connection occurs, or the
// reconnects are used up. Only the successful attempt goes through jobCounts; the lost ones
// contribute through carried.
Status Session::runJob(Direction direction, const Job& job, ProgressCounters& progress, RunLog& log,
                       const JobOptions& options) {
  const int retries = std::max(0, options.opts->retries);
  // Counts across the whole job, not per interruption: with 3 retries, a loss that needed 2 leaves
  // 1 for the next. The following job starts again at 0.
  int reconnects = 0;
  Carried carried;
  AttemptResult result;
  while (true) {
    // An attempt can break off before syncOnce fills in its counts; old values left here would
    // then be carried twice.
    result = AttemptResult{};
    AttemptProgress events(progress);
    auto attempt = work(progress, [&] { return syncOnce(direction, job, events, log, options, result); });
    if (attempt) break;
    Error lost = attempt.error();
    if (!lost.has(ErrorKind::ConnLost) || lost.is(errInterrupted)) return fail(std::move(lost));
    options.summary->retried = true;
    // Comes before takeBack, so if the connection cannot be restored, the display keeps what was
    // really transferred.
    KV_TRY(reconnect(lost, retries, reconnects, log));
    events.takeBack();
    // Adds up over all lost attempts: 3 files done in the first and 2 in the second make 5, which
    // the last attempt then finds among its skipped files.
    carried.files += result.doneFiles;
    carried.bytes += result.doneBytes;
    carried.partial += result.unfinishedBytes;
  }
  options.summary->add(jobCounts(result, carried, options.opts->dryRun));
  return {};
}

// Tries to restore the connection within what is left of the job's retries. The screen gets a
// short note and the log the cause, at Info level so that the loss does not raise the warning
// count. With no retries left, the loop is skipped and the final error follows directly.
Status Session::reconnect(const Error& lost, int retries, int& reconnects, RunLog& log) {
  out_.note(Tone::Warning, "Verbindung unterbrochen.");
  log.add(LogLevel::Info, "lokal", "Verbindung unterbrochen: " + lost.text());
  rem_.close();
  while (reconnects < retries) {
    auto delay = reconnectPause(reconnects);
    out_.note(Tone::Info,
              fmt::format("Neuer Versuch {} von {} in {} Sekunden ...", reconnects + 1, retries, delay.count()));
    if (!pause(delay)) return fail(Error::localized(errInterrupted));
    // Raised after the pause was computed, so the first wait is 5 seconds, and before connecting,
    // so a failed try uses up a retry as well.
    ++reconnects;
    auto st = connect();
    if (st) {
      out_.note(Tone::Ok, "Wieder verbunden – es geht dort weiter, wo die Übertragung stehen geblieben ist.");
      return {};
    }
    log.add(LogLevel::Info, "lokal", "Neuverbindung fehlgeschlagen: " + st.error().text());
  }
  return fail(Error::plain(fmt::format("Die Verbindung ist abgerissen und ließ sich nicht wiederherstellen ({}).\n"
                                       "      Einfach später erneut starten – bereits Übertragenes wird "
                                       "übersprungen.",
                                       lost.text())));
}

// Carries out one attempt over the current connection: a request tells the peer its role, its
// acceptance must arrive, and then a Sender or Receiver here works with its counterpart there. The
// counts go into result even when the attempt fails, because runJob needs them to go on.
Status Session::syncOnce(Direction direction, const Job& job, Progress& progress, RunLog& log,
                         const JobOptions& options, AttemptResult& result) {
  const TransferOpts& opts = *options.opts;
  SendOpts send;
  send.excludes = opts.excludes;
  send.defaultExcludes = !opts.noDefaultExcludes;
  send.checksum = opts.checksum;
  send.dryRun = opts.dryRun;
  send.compress = opts.compress.empty() ? "auto" : opts.compress;
  // Multiplied as a floating-point number before the cast, so a limit below 1 Mbit is not cut to 0
  // beforehand.
  send.bwLimit = static_cast<std::int64_t>(opts.bwLimitMbit * static_cast<double>(kBytesPerMbit));
  // Hands over the totals of the analysis when there was one.
  if (options.scan) {
    send.haveTotals = true;
    send.totalFiles = options.scan->files;
    send.totalBytes = options.scan->bytes;
  }
  RecvOpts recv;
  recv.deleteExtras = opts.deleteExtras;
  recv.dryRun = opts.dryRun;
  recv.checksum = opts.checksum;
  recv.keepNewer = opts.keepNewer;
  recv.noOwner = opts.noOwner;
  recv.chown = opts.chown;

  std::string peerLabel = rem_.label();
  LogFn logLocal = [&log](LogLevel level, const std::string& text) { log.add(level, "lokal", text); };
  // Messages from both sides end up in the same log and are told apart only by this tag.
  LogFn logPeer = [&log, peerLabel](LogLevel level, const std::string& text) { log.add(level, peerLabel, text); };
  Channel& ch = rem_.channel();
  if (direction == Direction::Push) {
    KV_TRY(ch.sendMsg(kFrameReceiveRequest, RecvReq{job.dst, recv, {}}));
    (void)KV_TRY(recvAs<OKMsg>(ch, kFrameAccepted));
    SenderConfig config;
    config.src = job.src;
    config.opts = send;
    config.peerOS = rem_.peer().os;
    config.digest = agreedDigest(rem_.peer());
    config.progress = &progress;
    config.logLocal = logLocal;
    config.logPeer = logPeer;
    Sender sender(ch, std::move(config));
    auto done = sender.run();
    // Copied before the error check: after a lost connection these are the figures that runJob
    // carries into the next attempt.
    result.sender = sender.stats();
    result.doneFiles = sender.endedFiles();
    result.doneBytes = sender.endedBytes();
    result.unfinishedBytes = sender.unfinishedBytes();
    if (!done) return fail(std::move(done).error());
    // In a push the receiving side is the peer, so its statistics exist here only once the sender
    // has ended successfully.
    result.receiver = *done;
    return {};
  }
  KV_TRY(ch.sendMsg(kFrameSendRequest, SendReq{job.src, send, {}}));
  (void)KV_TRY(recvAs<OKMsg>(ch, kFrameAccepted));
  ReceiverConfig config;
  config.root = job.dst;
  config.opts = recv;
  config.progress = &progress;
  config.logLocal = logLocal;
  config.logPeer = logPeer;
  config.umask = processUmask();
  config.digest = agreedDigest(rem_.peer());
  Receiver receiver(ch, std::move(config));
  auto done = receiver.run();
  // In a pull it is the other way round: the receiver's figures are local and known even after a
  // failure, while the sender's come from the peer.
  result.receiver = receiver.stats();
  result.sender = receiver.peerStats();
  result.doneFiles = receiver.stats().okFiles;
  result.doneBytes = receiver.stats().okBytes;
  result.unfinishedBytes = receiver.unfinishedBytes();
  return done;
}

}  // namespace kv
