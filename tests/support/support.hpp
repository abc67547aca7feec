// Test helpers shared by every test program: temporary folders, files, and
// child processes started from the real kovanta binary with piped streams.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/stream.hpp"
#include "sys/fd.hpp"

namespace kv::test {

// Path of the built kovanta binary.
inline const char* kovantaBinary() { return KV_BINARY; }

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content);
[[nodiscard]] std::string readFile(const std::string& path);
void makeDirs(const std::string& path);
// Every entry below root (relative paths, sorted) with type, mode, size and content hash.
[[nodiscard]] std::string treeSnapshot(const std::string& root);

// Sets (or with nullopt removes) an environment variable of this process
// for the scope's life. Only for tests that start no threads of their own
// before it ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Writes an executable shell script ("#!/bin/sh" and the given body).
void writeProgram(const std::string& path, const std::string& body);

#ifndef _WIN32
// A small tmpfs (mount options such as "size=64k" or "ro"), unmounted again
// at the end. Failing to mount fails the test: the behaviour it checks (a
// full disk, a read-only file system) cannot be had otherwise.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& dir, const char* options);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  [[nodiscard]] bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};
#endif

struct RunResult {
  int exitCode = -1;   // 128 + signal number when killed by a signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string input{};                        // written to standard input, then closed
  std::map<std::string, std::string> env;     // added to (or replacing in) the environment
  std::vector<std::string> unsetEnv{};        // removed from the environment
  std::string cwd{};
  int timeoutSeconds = 60;                    // killed after this (a test never hangs)
};

// Runs a program to its end and collects both output streams.
[[nodiscard]] RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& opts = {});
// Runs the kovanta binary with the given arguments.
[[nodiscard]] RunResult runKovanta(const std::vector<std::string>& args, const RunOptions& opts = {});

// A running child whose standard input and output are pipes the test talks
// over (standard error is collected). Always waited for: the destructor
// kills it if it is still running.
class Child {
 public:
  static std::unique_ptr<Child> start(const std::vector<std::string>& argv, const RunOptions& opts = {});
  ~Child();
  // The child's stdin (write side) and stdout (read side) as one stream.
  [[nodiscard]] std::shared_ptr<ByteStream> stream() const { return stream_; }
  void closeInput();
  // Waits for the end (killing it after timeoutSeconds) and returns the exit code.
  int wait(int timeoutSeconds = 60);
  [[nodiscard]] std::string stderrText();  // valid after wait()
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  Child() = default;
  pid_t pid_ = -1;
  std::optional<int> exit_;
  std::shared_ptr<ByteStream> stream_;  // borrows inWrite_ and outRead_
  UniqueFd inWrite_;
  UniqueFd outRead_;
  UniqueFd errRead_;
  std::string err_;
};

// A private MariaDB server for the tests that need one (tests/support/mariadb.sh).
struct TestDatabase {
  std::string host;    // 127.0.0.1
  int port = 0;
  std::string socket;
  std::string user;    // an account with every privilege
  std::string pass;
};

// The server of the given name in the folder that KV_TEST_MARIADB names
// (ctest sets it; its fixture starts "main"). Without that variable this
// program starts the named server itself on first use and stops it at its
// end. `db` is null when the folder says no server may be had (skipReason
// tells) or when starting failed (error tells; the test must then fail, not
// skip).
struct DatabaseAccess {
  const TestDatabase* db = nullptr;
  std::string skipReason;
  std::string error;
};
[[nodiscard]] DatabaseAccess testDatabase(const std::string& name = "main");

// A private OpenSSH server on 127.0.0.1 (tests/support/sshd.sh): the keys,
// known_hosts and login.sh of its folder are described there.
struct TestSSHServer {
  int port = 0;
  std::string user;    // the user running the tests, who logs in
  std::string dir;     // the server's folder
  std::string mounts;  // "yes", or why no tmpfs can be mounted there
};
// The server in the folder that KV_TEST_SSHD names (ctest's fixture starts
// it); without that variable this program starts one itself on first use
// and stops it at its end. Fields as for testDatabase.
struct SSHServerAccess {
  const TestSSHServer* server = nullptr;
  std::string skipReason;
  std::string error;
};
[[nodiscard]] SSHServerAccess testSSHServer();

}  // namespace kv::test
