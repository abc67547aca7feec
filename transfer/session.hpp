// The transfer session of the command line (push, pull) and of the wizard:
// connecting, turning sources and target into jobs, the checks on both
// sides, the analysis, plan and free-space warning, the run log, one tree
// synchronisation per job with reconnects after a lost connection, the
// Summary and the exit code.
//
// Owns the connected Remote (one at a time; a reconnect replaces it) and the
// interrupt watch from the first interruptible step on. Threads: a Session
// belongs to the thread that made it. work() runs its step on a task of its
// own and meanwhile draws the progress line and watches Ctrl+C; the step
// shares only the Progress counters (atomics) and the run log (own lock),
// and is stopped by closing the Remote's channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/reports.hpp"
#include "core/error.hpp"
#include "net/conn_spec.hpp"
#include "net/transport.hpp"
#include "sync/records.hpp"

namespace kv {

class InterruptWatch;
class RunLog;
class UI;

inline constexpr auto kProgressTick = std::chrono::milliseconds(200);
inline constexpr auto kInterruptGrace = std::chrono::seconds(3);
inline constexpr std::int64_t kBytesPerMbit = 125'000;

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

struct Summary {
  bool dryRun = false;
  std::chrono::nanoseconds duration{0};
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
  bool retried = false;
  std::int64_t warnings = 0;
  std::int64_t errors = 0;
  std::string logPath;
  bool logIncomplete = false;  // a write to the log failed: the file ends early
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

// This machine's path style: "windows" or "posix".
[[nodiscard]] std::string_view ownStyle();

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
  [[nodiscard]] const std::shared_ptr<Progress>& progress() const { return progress_; }
  [[nodiscard]] bool finished();
  // The results, one per source, once the scan has ended.
  [[nodiscard]] const std::vector<ScanSummary>& wait();

 private:
  friend std::shared_ptr<EarlyScan> startEarlyScan(std::vector<std::string> sources, ScanOptions options);
  void run();

  const std::vector<std::string> sources_;
  const ScanOptions options_;
  const std::shared_ptr<Progress> progress_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  std::vector<ScanSummary> results_;
};

// Starts the scan of the sources (absolute paths) on a task of its own.
[[nodiscard]] std::shared_ptr<EarlyScan> startEarlyScan(std::vector<std::string> sources, ScanOptions options);

class Session {
 public:
  Session(UI& ui, ConnSpec spec);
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

  // The whole transfer of the given jobs ("push" or "pull"): checks,
  // analysis, plan, confirmation, run log, jobs, Summary.
  [[nodiscard]] TransferOutcome transfer(std::string_view word, const std::vector<Job>& jobs,
                                         const ConfirmHook& confirm, const TransferOpts& opts);

  // How a step can be stopped: by closing the Remote's channel, or not at
  // all (a local scan), when it is left running at once.
  enum class Stop { ByChannel, Never };
  // Runs the step on a task of its own while drawing the progress line every
  // 200 ms; Ctrl+C or termination closes the channel, gives the step 3
  // seconds and returns errInterrupted.
  [[nodiscard]] Status work(Progress& progress, const std::function<Status()>& step, Stop stop = Stop::ByChannel);
  // False when an interrupt or termination came first.
  [[nodiscard]] bool sleepInterruptible(std::chrono::milliseconds duration);
  // A step did not end within the grace period after an interrupt and
  // still runs: the process must end without waiting for it.
  [[nodiscard]] bool abandoned() const { return abandoned_; }
  // A push's analysis begun before connecting, for transfer() to take over.
  void useEarlyScan(std::shared_ptr<EarlyScan> scan) { early_ = std::move(scan); }

 private:
  struct JobOptions {
    const TransferOpts* opts = nullptr;
    Summary* summary = nullptr;
    const ScanSummary* scan = nullptr;
  };
  [[nodiscard]] Status runJob(std::string_view word, const std::string& src, const std::string& dst,
                              Progress& progress, RunLog& log, const JobOptions& job);
  [[nodiscard]] Status syncOnce(std::string_view word, const std::string& src, const std::string& dst,
                                Progress& progress, RunLog& log, const JobOptions& job, AttemptResult& result);
  InterruptWatch& watch();
  // Runs the step on a task of its own and `tick` every 200 ms meanwhile.
  // On Ctrl+C or termination `stopStep` runs; when it returns true the step
  // is given 3 seconds to end. Then errInterrupted is returned, and a step
  // that has not ended is left running (abandoned()).
  [[nodiscard]] Status interruptible(InterruptWatch& interrupts, const std::function<Status()>& step,
                                     const std::function<bool()>& stopStep, const std::function<void()>& tick);

  UI& ui_;
  ConnSpec spec_;
  Remote rem_;
  std::unique_ptr<InterruptWatch> watch_;
  std::shared_ptr<EarlyScan> early_;
  bool abandoned_ = false;
};

// One job for one source (its content lands in the target), else one per
// source in a subfolder of the target named after it.
[[nodiscard]] Result<std::vector<Job>> buildJobs(const std::vector<std::string>& sources, const std::string& target,
                                                 std::string_view srcStyle, std::string_view dstStyle);
[[nodiscard]] bool looksWindows(std::string_view path);
// A local path as typed: "~" expanded, made absolute against the working
// folder and cleaned.
[[nodiscard]] std::string absoluteLocal(std::string_view typed);
// what: "Die Quelle" or "Das Ziel".
[[nodiscard]] Status checkPathStyle(std::string_view path, std::string_view style, std::string_view what);

// Prints the outcome and returns the exit code (0, 1, 2 or 130).
int finish(UI& ui, const Summary* summary, const Error* error);
inline int finish(UI& ui, const TransferOutcome& outcome) {
  return finish(ui, outcome.summary ? &*outcome.summary : nullptr, outcome.error ? &*outcome.error : nullptr);
}

// push and pull on the command line.
int cmdTransfer(UI& ui, std::string_view word, const std::vector<std::string>& args);

}  // namespace kv
