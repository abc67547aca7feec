// Child processes: started from a program and an argument list (never
// through a shell), with standard streams piped, sent to the null device or
// inherited, and extra environment variables. A ChildProcess owns its child:
// every way out waits for it, and destroying one whose child still runs kills
// the child first. The pipe ends are ByteStreams, so a channel can run over a
// child's standard input and output.
// Also here: the tail of a child's error output and the thread that
// collects it. process_unix.cpp and process_windows.cpp implement the system
// part; process.cpp holds what is the same everywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/stream.hpp"

namespace kv {

enum class ChildStdio {
  Null,      // the null device
  Pipe,      // a pipe whose other end the parent takes
  Inherit,   // this process's own stream
  ToOutput,  // standard error only: into the same place as standard output
};

struct ChildSpec {
  // A path, or a bare name looked up in the executable search path.
  std::string program;
  // The arguments after the program name, passed to the child one by one.
  std::vector<std::string> args;
  // Added to the inherited environment, replacing variables of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  std::string workDir;  // empty: this process's working folder
  ChildStdio input = ChildStdio::Null;
  ChildStdio output = ChildStdio::Pipe;
  ChildStdio error = ChildStdio::Pipe;
  // Linux: descriptors the child receives at fixed numbers (ours, the
  // child's, which is 3 or more); nothing else of ours is inherited.
  std::vector<std::pair<int, int>> passFds;
  // Linux: the child leads a process group of its own, and kill() and
  // terminate() reach the whole group, so that what the child started and
  // left running (holding our pipe open) ends with it. Also keeps the
  // terminal's Ctrl+C from reaching it. Ignored on Windows.
  bool ownGroup = false;
};

struct ExitStatus {
  int code = 0;    // the exit code (Windows: the process's exit code)
  int signal = 0;  // Linux: the signal that ended the child, 0 when it exited
  [[nodiscard]] bool success() const { return code == 0 && signal == 0; }
  // "exit status 1", "signal 9 (killed)".
  [[nodiscard]] std::string text() const;
};

// Threads: wait, poll, kill and terminate may be called from any thread, also
// at the same time (a kill from a watcher while another thread waits); a
// signal never reaches a process that merely reuses the child's number. Each
// pipe stream belongs to whoever took it.
class ChildProcess {
 public:
  [[nodiscard]] static Result<std::unique_ptr<ChildProcess>> start(const ChildSpec& spec);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The parent's ends of the pipes, each handed out once (nullptr when that
  // stream was not piped or was taken already). Destroying the input stream
  // ends the child's standard input.
  [[nodiscard]] std::unique_ptr<ByteStream> takeInput();
  [[nodiscard]] std::unique_ptr<ByteStream> takeOutput();
  [[nodiscard]] std::unique_ptr<ByteStream> takeError();
  // The child's standard output (read) and standard input (write) as one
  // stream, the way a transport talks to a program such as ssh.
  [[nodiscard]] std::unique_ptr<ByteStream> takeConversation();

  // Waits for the end of the child; later calls return the same status.
  [[nodiscard]] Result<ExitStatus> wait();
  // The status when the child has ended, without waiting.
  [[nodiscard]] std::optional<ExitStatus> poll();
  // Ends the child at once (SIGKILL, TerminateProcess); the caller still waits.
  // With ownGroup, the signal goes to the child's whole group as long as the
  // child has not been waited for.
  void kill();
  // Asks the child to end (SIGTERM; on Windows the same as kill).
  void terminate();

  [[nodiscard]] std::int64_t id() const;

 private:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The end of a child program's error output: a growing buffer that never
// holds more than kLimit bytes after a write; a write that makes it longer
// keeps only the last kKeep bytes. Belongs to one thread at a time.
class TailBuf {
 public:
  static constexpr std::size_t kLimit = 4000;
  static constexpr std::size_t kKeep = 3000;

  // Takes all of the bytes, always.
  void write(std::string_view bytes);
  [[nodiscard]] const std::string& bytes() const { return buffer_; }
  // The last six non-empty lines, trimmed, invalid UTF-8 shown as "?",
  // joined with " | "; the clients' warning about a password on the
  // command line is left out.
  [[nodiscard]] std::string text() const;

 private:
  std::string buffer_;
};

// Reads a child's error stream to its end on a thread of its own and keeps
// its tail. The thread belongs to this object and is joined by finish() or
// the destructor.
class ErrorTail {
 public:
  explicit ErrorTail(std::unique_ptr<ByteStream> stream);
  ~ErrorTail();
  ErrorTail(const ErrorTail&) = delete;
  ErrorTail& operator=(const ErrorTail&) = delete;

  // Call once the child has ended: waits up to `grace` for the end of the
  // stream (a grandchild may still hold it open), then stops reading and
  // returns the tail's text.
  [[nodiscard]] std::string finish(std::chrono::milliseconds grace = std::chrono::seconds(2));

 private:
  std::unique_ptr<ByteStream> stream_;
  TailBuf tail_;  // written by thread_ until it is joined
  std::future<void> done_;
  std::thread thread_;
};

// The full path of a program in the executable search path ("" when none is
// found). Empty and relative entries of the search path are skipped, so the
// working folder never supplies a program; on Windows ".exe" and the other
// PATHEXT endings are tried.
[[nodiscard]] std::string findProgram(std::string_view name);

// Pure logic shared by the system layers, kept here so it runs everywhere.

// One Windows command line from an argument list, quoted so that the usual
// C runtime parsing (CommandLineToArgvW) gives back exactly these arguments.
[[nodiscard]] std::string windowsCommandLine(const std::vector<std::string>& argv);

enum class EnvNames { CaseSensitive, IgnoreCase };
// The environment "NAME=value" entries with the overrides applied: a
// variable of the same name is replaced (names compared as the system does),
// new ones are appended. Entries without "=" are kept as they are.
[[nodiscard]] std::vector<std::string> mergeEnvironment(const std::vector<std::string>& base,
                                                        const std::vector<std::pair<std::string, std::string>>& overrides,
                                                        EnvNames names);

}  // namespace kv
