/*
 * Keeps a run's log: lines are collected in a small memory buffer, written to a file in blocks,
 * and the first warnings and errors are passed on to the front end as notes. The public calls do
 * their file work and counting under one lock through the writeLocked group of helpers. Since a
 * note must not go out under that lock, a failed write leaves its text in failureNote_, and the
 * public call that finds it there shows it after unlocking. openRunLog picks the folder and builds
 * the log, with a null file if no folder works, and the rest of the code accepts that state. The
 * text reaches the disk for certain only with close, so whether the file is whole can be judged
 * only afterwards.
 */
#include "transfer/runlog.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "core/path.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"
#include "core/visible.hpp"
#include "sys/places.hpp"

namespace kv {

namespace {

// Uses the variants that fill a caller's struct, because log lines are stamped from several
// threads and plain localtime shares one static result. Empty when the system cannot convert the
// time; the callers then use a placeholder or a zeroed struct.
std::optional<std::tm> localTime(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
#ifdef _WIN32
  // The Windows function takes the result first and returns an error number; the POSIX one below
  // takes the time first and returns a null pointer on failure.
  if (localtime_s(&local, &t) != 0) return std::nullopt;
#else
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
#endif
  return local;
}

std::string_view levelField(LogLevel level) {
  switch (level) {
    case LogLevel::Warning: return "WARNUNG";
    case LogLevel::Error: return "FEHLER ";
    case LogLevel::Info: break;
  }
  return "INFO  ";
}

// Text from a peer or a file name goes into the file repaired and with its
// control characters escaped, so that no message can forge further lines or
// steer the terminal of whoever reads the log.
std::string safeText(std::string_view text) { return visibleText(repairUtf8(text)); }

}  // namespace

RunLog::RunLog(Notes& notes, std::unique_ptr<AppendFile> file, std::string path)
    : notes_(notes), path_(std::move(path)), file_(std::move(file)) {
  // writeLocked flushes before the text would pass this size, so the buffer does not have to grow
  // afterwards.
  buffer_.reserve(kBufferSize);
}

RunLog::~RunLog() { close(); }

// Write errors never stop a run, but after the first one the file is given
// up: lines after a gap would pass for a whole log.
void RunLog::writeLocked(std::string_view line) {
  if (!file_) return;
  // The 1 is the newline. With 4000 bytes waiting, a line of 95 makes exactly 4096 and still fits;
  // one of 96 sends the waiting text out first.
  if (buffer_.size() + line.size() + 1 > kBufferSize) flushLocked();
  // The flush just above may have failed and dropped the file, so it is tested a second time.
  if (!file_) return;
  // Reached from 4096 bytes upwards. The check above has then already emptied the buffer, so the
  // direct write keeps the lines in order.
  if (line.size() + 1 > kBufferSize) {
    // A line longer than the buffer goes out directly.
    auto written = file_->write(line);
    if (written) written = file_->write("\n");
    if (!written) writeFailedLocked(written.error());
    return;
  }
  buffer_.append(line);
  buffer_ += '\n';
}

void RunLog::flushLocked() {
  if (file_ && !buffer_.empty()) {
    if (auto written = file_->write(buffer_); !written) writeFailedLocked(written.error());
  }
  buffer_.clear();
}

// Runs with the lock held, so it only stores the note. Dropping the file here turns later writes
// into no-ops, and writeFailed_ is not set back, which keeps complete() false for good.
void RunLog::writeFailedLocked(const Error& error) {
  file_.reset();
  buffer_.clear();
  if (writeFailed_) return;
  writeFailed_ = true;
  failureNote_ = fmt::format("Das Protokoll {} ist unvollständig – es ließ sich nicht weiterschreiben: {}", path_,
                             errText(error));
}

void RunLog::showFailure(std::string note) {
  if (!note.empty()) notes_.note(Tone::Warning, note);
}

// Everything that depends on the counters is decided under the lock and carried out after it. With
// kScreenCap at 12, the first 12 warnings and errors are shown, the 13th brings the single hint
// that more are in the log, and from the 14th on the screen stays quiet while file and counters go
// on.
void RunLog::add(LogLevel level, std::string_view tag, std::string_view message) {
  bool show = false, note = false;
  std::string failure;
  {
    std::lock_guard lock(mu_);
    if (file_) {
      std::string stamp = "--:--:--";
      if (auto now = localTime(std::chrono::system_clock::now()))
        stamp = fmt::format("{:02}:{:02}:{:02}", now->tm_hour, now->tm_min, now->tm_sec);
      writeLocked(fmt::format("{} {} [{}] {}", stamp, levelField(level), safeText(tag), safeText(message)));
    }
    // Outside the test for a file, so the summary has its counts even when no log could be opened.
    if (level == LogLevel::Error) ++errs_;
    if (level == LogLevel::Warning) ++warns_;
    if (level != LogLevel::Info) {
      if (shown_ < kScreenCap) {
        ++shown_;
        show = true;
      } else if (!capped_) {
        capped_ = true;
        note = true;
      }
    }
    // Taking the text out under the lock hands it to exactly one caller, even when several threads
    // log at once.
    failure = std::exchange(failureNote_, {});
  }
  showFailure(std::move(failure));
  if (show) {
    std::string text = repairUtf8(message);
    notes_.note(level == LogLevel::Error ? Tone::Error : Tone::Warning, text);
  }
  if (note) notes_.note(Tone::Info, "... weitere Meldungen stehen im Protokoll.");
}

void RunLog::plain(std::string_view text) {
  std::string failure;
  {
    std::lock_guard lock(mu_);
    writeLocked(text);
    failure = std::exchange(failureNote_, {});
  }
  showFailure(std::move(failure));
}

// May run twice, as the destructor calls it again: the second time there is neither a file nor
// buffered text. The flush has to come before the reset, or the last lines would be lost.
void RunLog::close() {
  std::string failure;
  {
    std::lock_guard lock(mu_);
    flushLocked();
    file_.reset();
    failure = std::exchange(failureNote_, {});
  }
  showFailure(std::move(failure));
}

// Also true for a log that never had a file, since no write failed; an empty path() tells that
// case apart.
bool RunLog::complete() const {
  std::lock_guard lock(mu_);
  return !writeFailed_;
}

int RunLog::warnings() const {
  std::lock_guard lock(mu_);
  return warns_;
}

int RunLog::errors() const {
  std::lock_guard lock(mu_);
  return errs_;
}

// For a program /opt/kv/tool this gives /opt/kv/logs; for /usr/bin/tool the last folder is "bin"
// and the home folder is used. An unknown program file leads there too.
std::string logDirFrom(std::string_view envValue, std::string_view programFile, std::string_view tempDir,
                       std::string_view home) {
  if (!envValue.empty()) return std::string(envValue);
  if (!programFile.empty()) {
    std::string dir = parentPath(programFile);
    // A backslash separates folders only on Windows; elsewhere it can be part of a name.
    std::size_t cut = dir.find_last_of(runningPathSystem() == PathSystem::Windows ? "\\/" : "/");
    std::string base = cut == std::string::npos ? dir : dir.substr(cut + 1);
    // Looks for "bin" anywhere in the last folder's name, so "sbin" counts as well. The temporary
    // folder is compared as a plain text prefix.
    if (lowerAscii(base).find("bin") == std::string::npos && !dir.starts_with(tempDir)) return joinPath(dir, "logs");
  }
  return joinPath(joinPath(home, ".kovanta"), "logs");
}

std::string logDirDefault() {
  const char* env = std::getenv("KV_LOG_DIR");
  // getenv gives null for an unset variable, and a string_view must not be built from null.
  return logDirFrom(env ? env : "", programFile(), tempFolder(), homeDir());
}

// tm counts years from 1900 and months from 0, so 125 and 2 become 2025 and 03. If the time cannot
// be converted, the zeroed struct gives the date part 19000100.
std::string runLogName(std::chrono::system_clock::time_point start, std::string_view kind) {
  std::tm t = localTime(start).value_or(std::tm{});
  return fmt::format("kovanta-{:04}{:02}{:02}-{:02}{:02}{:02}-{}.log", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec, kind);
}

std::unique_ptr<RunLog> openRunLog(Notes& notes, std::string_view preferredFolder, std::string_view kind,
                                   std::chrono::system_clock::time_point start) {
  std::string name = runLogName(start, kind);
  const char* env = std::getenv("KV_LOG_DIR");
  struct Candidate {
    std::string folder;
    bool named;  // by the operator, who is told when it cannot be used
  };
  // The order is the order of preference. KV_LOG_DIR counts as named only when it is not empty,
  // the same test logDirFrom applies; a default folder that fails is passed over silently.
  const Candidate candidates[] = {{std::string(preferredFolder), true},
                                  {logDirDefault(), env && *env},
                                  {joinPath(joinPath(homeDir(), ".kovanta"), "logs"), false},
                                  {tempFolder(), false}};
  bool warned = false;
  for (const auto& [folder, named] : candidates) {
    if (folder.empty()) continue;
    // A lambda called on the spot, so that KV_TRY leaves only this attempt with its error and the
    // loop can go on to the next folder.
    auto file = [&]() -> Result<std::unique_ptr<AppendFile>> {
      KV_TRY(makeFolders(folder));
      return AppendFile::open(folder, name);
    }();
    if (file) return std::make_unique<RunLog>(notes, std::move(*file), joinPath(folder, name));
    if (named && !warned) {
      warned = true;
      notes.note(Tone::Warning,
                 fmt::format("Der Protokollordner {} wird nicht benutzt: {}", folder, file.error().text()));
    }
  }
  notes.note(Tone::Warning, "Kein Ordner für das Protokoll ist beschreibbar – der Lauf geht ohne Protokolldatei weiter.");
  return std::make_unique<RunLog>(notes, nullptr, std::string());
}

std::string runLogHeader(std::chrono::system_clock::time_point start, std::string_view connection) {
  std::tm t = localTime(start).value_or(std::tm{});
  return fmt::format("{} {} – {:02}.{:02}.{:04} {:02}:{:02}:{:02} – Verbindung: {}", kProductName, kVersion, t.tm_mday,
                     t.tm_mon + 1, t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, connection);
}

std::string runLogJobLine(std::string_view source, std::string_view sourceLabel, std::string_view target,
                          std::string_view targetLabel) {
  return fmt::format("Auftrag: {} ({})  ->  {} ({})", source, sourceLabel, target, targetLabel);
}

}  // namespace kv
