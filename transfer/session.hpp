// The transfer session of every front end (push and pull on the command
// line, the wizard, the app's jobs): connecting, turning sources and target
// into jobs, the checks on both sides, the analysis, plan and free-space
// warning, the run log, one tree synchronisation per job with reconnects
// after a lost connection, and the Summary. It says what happens through a
// Reporter and draws nothing itself.
//
// Owns the connected Remote (one at a time; a reconnect replaces it) and the
// interrupt watch from the first interruptible step on. Threads: a Session
// belongs to the thread that made it. work() runs its step on a task of its
// own and meanwhile reports the progress every 200 ms and watches Ctrl+C;
// the step shares only the progress counters (atomics) and the run log (own
// lock), and is stopped by closing the Remote's channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/path.hpp"
#include "net/conn_spec.hpp"
#include "net/transport.hpp"
#include "sync/records.hpp"
#include "sync/scan.hpp"
#include "transfer/reporter.hpp"

namespace kv {

class InterruptWatch;
class RunLog;

inline constexpr auto kProgressTick = std::chrono::milliseconds(200);
inline constexpr auto kInterruptGrace = std::chrono::seconds(3);
inline constexpr std::int64_t kBytesPerMbit = 125'000;

// Which way the files go: from this machine to the peer, or back.
enum class Direction { Push, Pull };
// "push" or "pull", as the command and the run log's name say it.
[[nodiscard]] std::string_view directionWord(Direction direction);

struct TransferOpts {
  bool deleteExtras = false;  // --delete
  bool dryRun = false;
  bool checksum = false;
  bool keepNewer = false;
  bool noOwner = false;
  std::string chown;
  std::vector<std::string> excludes;
  bool noDefaultExcludes = false;
  std::string compress = "auto";
  double bwLimitMbit = 0;
  bool noScan = false;
  int retries = 5;
  std::string logDir;
  bool brief = false;  // the wizard printed its own plan
};

// The counters of a transfer's result, all summed the same way from job to
// job. Only counters belong here: add() goes through kSummaryCounts, and a
// counter missing from that list does not compile.
struct SummaryCounts {
  std::int64_t files = 0;
  std::int64_t bytes = 0;  // what travelled of them: resumed prefixes from before this run not counted
  std::int64_t upToDate = 0;
  std::int64_t failed = 0;
  std::int64_t deleted = 0;
  std::int64_t keptExcluded = 0;  // excluded entries that mirroring left at the target
  std::int64_t links = 0;
  std::int64_t dirsCreated = 0;
  std::int64_t keptNewer = 0;
  std::int64_t excluded = 0;
  std::int64_t unreadable = 0;
  std::int64_t renamed = 0;
  std::int64_t linksSkipped = 0;
  std::int64_t specials = 0;
  std::int64_t junctions = 0;
  std::int64_t wireBytes = 0;
  std::int64_t resumed = 0;
  std::int64_t changed = 0;  // files that changed at the source while they were sent, not transferred

  void add(const SummaryCounts& other);
};

inline constexpr std::int64_t SummaryCounts::* kSummaryCounts[] = {
    &SummaryCounts::files,       &SummaryCounts::bytes,        &SummaryCounts::upToDate,  &SummaryCounts::failed,
    &SummaryCounts::deleted,     &SummaryCounts::keptExcluded, &SummaryCounts::links,     &SummaryCounts::dirsCreated,
    &SummaryCounts::keptNewer,   &SummaryCounts::excluded,     &SummaryCounts::unreadable, &SummaryCounts::renamed,
    &SummaryCounts::linksSkipped, &SummaryCounts::specials,    &SummaryCounts::junctions, &SummaryCounts::wireBytes,
    &SummaryCounts::resumed,     &SummaryCounts::changed,
};
static_assert(sizeof(SummaryCounts) == std::size(kSummaryCounts) * sizeof(std::int64_t),
              "every counter of SummaryCounts is listed in kSummaryCounts");

inline void SummaryCounts::add(const SummaryCounts& other) {
  for (auto field : kSummaryCounts) this->*field += other.*field;
}

struct Summary : SummaryCounts {
  bool dryRun = false;
  std::chrono::nanoseconds duration{0};
  bool retried = false;
  std::int64_t warnings = 0;
  std::int64_t errors = 0;
  std::string logPath;
  bool logIncomplete = false;  // a write to the log failed: the file ends early
  bool agentKept = false;      // the SSH agent stays on the server for the next run
  // The log as the operator is told of it.
  [[nodiscard]] std::string logShown() const { return logIncomplete ? logPath + " (unvollständig)" : logPath; }
  [[nodiscard]] bool problems() const { return failed > 0 || unreadable > 0 || changed > 0 || errors > 0; }
};

// What Session::transfer ended with: a Summary once the transfer step began,
// and the error that stopped it, if any. Both may be present.
struct TransferOutcome {
  std::optional<Summary> summary;
  std::optional<Error> error;
};

// Asked after the plan; false (or an error) means the operator declined.
using ConfirmHook = std::function<Result<bool>()>;

// What one attempt of a job produced.
struct AttemptResult {
  SenderStats sender;
  ReceiverStats receiver;
  std::int64_t doneFiles = 0;
  std::int64_t doneBytes = 0;
  // Content of the file that was on its way when the attempt was lost and
  // that the next attempt may resume.
  std::int64_t unfinishedBytes = 0;
};

// What the attempts of one job left behind before the last one: files and
// bytes they finished, and content the last one may have resumed.
struct Carried {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  std::int64_t partial = 0;
};

// The counters of a job's result from its last attempt and what the
// attempts before it carried over.
[[nodiscard]] SummaryCounts jobCounts(const AttemptResult& last, const Carried& carried, bool dryRun);

// The pause before the reconnect after `done` earlier ones: 5, 10, 20, 40, then 60 s.
[[nodiscard]] std::chrono::seconds reconnectPause(int done);
// Waits before a reconnect; false when an interrupt came first.
using Pause = std::function<bool(std::chrono::seconds)>;

// The analysis of this machine's sources for a push, begun before the
// connection exists, so that it runs while the other side starts up.
// Session::transfer takes its results over when its sources and options
// are the ones the checks arrive at, and scans afresh otherwise. A scan
// cannot be stopped: its task holds this object, and a process that ends
// while it still runs ends with _Exit. Threads: the scan's task writes
// `results` and the Progress counters; everyone else reads `results` only
// after finished() said true or wait() returned.
class EarlyScan {
 public:
  EarlyScan(std::vector<std::string> sources, ScanOptions options);
  [[nodiscard]] const std::vector<std::string>& sources() const { return sources_; }
  [[nodiscard]] const ScanOptions& options() const { return options_; }
  [[nodiscard]] const std::shared_ptr<ProgressCounters>& progress() const { return progress_; }
  [[nodiscard]] bool finished();
  // The results, one per source, once the scan has ended.
  [[nodiscard]] const std::vector<ScanSummary>& wait();

 private:
  friend std::shared_ptr<EarlyScan> startEarlyScan(std::vector<std::string> sources, ScanOptions options);
  void run();

  const std::vector<std::string> sources_;
  const ScanOptions options_;
  const std::shared_ptr<ProgressCounters> progress_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  std::vector<ScanSummary> results_;
};

// Starts the scan of the sources (absolute paths) on a task of its own.
[[nodiscard]] std::shared_ptr<EarlyScan> startEarlyScan(std::vector<std::string> sources, ScanOptions options);

class Session {
 public:
  Session(Reporter& reporter, ConnSpec spec);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the Remote the ConnSpec names and keeps it. Ctrl+C or termination
  // meanwhile ends the attempt and returns errInterrupted.
  [[nodiscard]] Status connect();
  // connect(), tried again up to `retries` times with the reconnect pauses
  // when the connection breaks off while it is being set up; errInterrupted
  // when Ctrl+C comes during a pause.
  [[nodiscard]] Status connect(int retries);
  // Says goodbye and forgets the Remote.
  void close();
  [[nodiscard]] Remote* remote() { return rem_.connected() ? &rem_ : nullptr; }
  [[nodiscard]] const ConnSpec& spec() const { return spec_; }

  // The whole transfer of the given jobs: checks, analysis, plan,
  // confirmation, run log, jobs, Summary.
  [[nodiscard]] TransferOutcome transfer(Direction direction, const std::vector<Job>& jobs,
                                         const ConfirmHook& confirm, const TransferOpts& opts);

  // How a step can be stopped: by closing the Remote's channel, or not at
  // all (a local scan), when it is left running at once.
  enum class Stop { ByChannel, Never };
  // Runs the step on a task of its own while reporting its progress every
  // 200 ms; Ctrl+C or termination closes the channel, gives the step 3
  // seconds and returns errInterrupted.
  [[nodiscard]] Status work(ProgressCounters& progress, const std::function<Status()>& step,
                            Stop stop = Stop::ByChannel);
  // False when an interrupt or termination came first.
  [[nodiscard]] bool sleepInterruptible(std::chrono::milliseconds duration);
  // A step did not end within the grace period after an interrupt and
  // still runs: the process must end without waiting for it.
  [[nodiscard]] bool abandoned() const { return abandoned_; }
  // A push's analysis begun before connecting, for transfer() to take over.
  void useEarlyScan(std::shared_ptr<EarlyScan> scan) { early_ = std::move(scan); }
  // How the pauses before reconnects are waited (sleepInterruptible unless set).
  void setPause(Pause pause) { pause_ = std::move(pause); }

 private:
  // What the checks of transfer() settled about the two sides.
  struct Sides {
    Direction direction = Direction::Push;
    PlanSides plan;
    PathSystem peer = PathSystem::Posix;
  };
  struct JobOptions {
    const TransferOpts* opts = nullptr;
    Summary* summary = nullptr;
    const ScanSummary* scan = nullptr;
  };
  // The steps of transfer(), in their order.
  [[nodiscard]] Result<Sides> checkPeer(Direction direction, const TransferOpts& opts);
  // Resolves the jobs' paths on both sides; the free space at each target
  // (-1: unknown).
  [[nodiscard]] Result<std::vector<std::int64_t>> checkJobs(const Sides& sides, std::vector<Job>& jobs);
  [[nodiscard]] Result<std::optional<std::vector<ScanSummary>>> analyse(const Sides& sides,
                                                                        const std::vector<Job>& jobs,
                                                                        const TransferOpts& opts,
                                                                        std::shared_ptr<ProgressCounters>& progress);
  void showPlan(const Sides& sides, const std::vector<Job>& jobs, const std::vector<ScanSummary>* scans,
                const std::vector<std::int64_t>& freeSpace, const TransferOpts& opts);
  [[nodiscard]] Status runJobs(Direction direction, const std::vector<Job>& jobs,
                               const std::vector<ScanSummary>* scans, const TransferOpts& opts,
                               ProgressCounters& progress,
                               RunLog& log, Summary& summary);

  [[nodiscard]] Status runJob(Direction direction, const Job& job, ProgressCounters& progress, RunLog& log,
                              const JobOptions& options);
  // After a lost attempt: the pauses and reconnects the retries allow.
  [[nodiscard]] Status reconnect(const Error& lost, int retries, int& reconnects, RunLog& log);
  [[nodiscard]] Status syncOnce(Direction direction, const Job& job, Progress& progress, RunLog& log,
                                const JobOptions& options, AttemptResult& result);
  InterruptWatch& watch();
  // Runs the step on a task of its own and `tick` every 200 ms meanwhile.
  // On Ctrl+C or termination `stopStep` runs; when it returns true the step
  // is given 3 seconds to end. Then errInterrupted is returned, and a step
  // that has not ended is left running (abandoned()).
  [[nodiscard]] Status interruptible(InterruptWatch& interrupts, const std::function<Status()>& step,
                                     const std::function<bool()>& stopStep, const std::function<void()>& tick);
  [[nodiscard]] bool pause(std::chrono::seconds duration);

  Reporter& out_;
  ConnSpec spec_;
  Remote rem_;
  std::unique_ptr<InterruptWatch> watch_;
  std::shared_ptr<EarlyScan> early_;
  Pause pause_;
  bool abandoned_ = false;
};

// One job for one source (its content lands in the target), else one per
// source in a subfolder of the target named after it.
[[nodiscard]] Result<std::vector<Job>> buildJobs(const std::vector<std::string>& sources, const std::string& target,
                                                 PathSystem srcStyle, PathSystem dstStyle);
[[nodiscard]] bool looksWindows(std::string_view path);
// A local path as typed: "~" expanded, made absolute against the working
// folder and cleaned.
[[nodiscard]] std::string absoluteLocal(std::string_view typed);
// what: "Die Quelle" or "Das Ziel".
[[nodiscard]] Status checkPathStyle(std::string_view path, PathSystem style, std::string_view what);
// The path style of a peer from its Hello ("windows" or else POSIX).
[[nodiscard]] PathSystem peerStyle(const Hello& peer);

}  // namespace kv
