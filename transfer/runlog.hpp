// The run log: one plain-text file per transfer run or app job, with header
// lines and one line per event, so the details of a long run can be read
// afterwards while the screen shows only the first warnings and errors. It
// counts warnings and errors for the final summary. When no folder is
// writable the run goes on without a file: the log then only counts and shows.
// A folder the operator named that cannot be used, and a file that cannot be
// written to its end (a full disk), are each reported once on screen.
//
// Threads: add, plain and close may be called from any thread; one lock
// covers the file and the counters, and notes go out after it is released
// (the front end guards its own).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/requests.hpp"  // LogLevel
#include "sys/files.hpp"
#include "transfer/reporter.hpp"

namespace kv {

class RunLog {
 public:
  static constexpr int kScreenCap = 12;
  static constexpr std::size_t kBufferSize = 4096;

  RunLog(Notes& notes, std::unique_ptr<AppendFile> file, std::string path);
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // tag names the side: "lokal", the peer's label, "App". The first
  // warnings and errors also become notes.
  void add(LogLevel level, std::string_view tag, std::string_view message);
  // Writes the text as one line, unchanged, when a file is open.
  void plain(std::string_view text);
  // Flushes and closes; later calls do nothing.
  void close();

  // Full path of the file; empty when none could be opened.
  [[nodiscard]] const std::string& path() const { return path_; }
  // False once a write to the file failed: the file then ends early, and
  // nothing more is written to it.
  [[nodiscard]] bool complete() const;
  [[nodiscard]] int warnings() const;
  [[nodiscard]] int errors() const;

 private:
  // REQUIRES: mu_ held.
  void writeLocked(std::string_view line);
  void flushLocked();
  void writeFailedLocked(const Error& error);
  // Shows the note about a failed write once, outside the lock.
  void showFailure(std::string note);

  Notes& notes_;
  const std::string path_;
  mutable std::mutex mu_;
  std::unique_ptr<AppendFile> file_;  // GUARDED_BY(mu_); null when closed or never opened
  std::string buffer_;                // GUARDED_BY(mu_)
  int warns_ = 0;                     // GUARDED_BY(mu_)
  int errs_ = 0;                      // GUARDED_BY(mu_)
  int shown_ = 0;                     // GUARDED_BY(mu_)
  bool capped_ = false;               // GUARDED_BY(mu_)
  bool writeFailed_ = false;          // GUARDED_BY(mu_)
  std::string failureNote_;           // GUARDED_BY(mu_); to show once the lock is released
};

// KV_LOG_DIR, else a "logs" folder beside the program (not for a program in
// a bin folder or the temporary folder), else ~/.kovanta/logs.
[[nodiscard]] std::string logDirDefault();

// The rule of logDirDefault with its inputs given (for tests): the value of
// KV_LOG_DIR, the program's file ("" when unknown), the temporary folder and
// the home folder.
[[nodiscard]] std::string logDirFrom(std::string_view envValue, std::string_view programFile, std::string_view tempDir,
                                     std::string_view home);

// "kovanta-20250307-140503-push.log" for a start at that local time.
[[nodiscard]] std::string runLogName(std::chrono::system_clock::time_point start, std::string_view kind);

// Opens the run log for a run of the given kind ("push", "pull-probelauf",
// "app") in the first usable folder of: preferred (--log-dir),
// logDirDefault(), ~/.kovanta/logs, the temporary folder. Never fails. The
// first folder the operator named (--log-dir, KV_LOG_DIR) that cannot be
// used is named in a warning; a link in a folder's place is never followed.
[[nodiscard]] std::unique_ptr<RunLog> openRunLog(Notes& notes, std::string_view preferredFolder, std::string_view kind,
                                                 std::chrono::system_clock::time_point start =
                                                     std::chrono::system_clock::now());

// The header lines a transfer writes with plain(): the first line with the
// version, the local start time and the connection, and one line per job.
[[nodiscard]] std::string runLogHeader(std::chrono::system_clock::time_point start, std::string_view connection);
[[nodiscard]] std::string runLogJobLine(std::string_view source, std::string_view sourceLabel, std::string_view target,
                                        std::string_view targetLabel);

}  // namespace kv
