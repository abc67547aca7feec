/*
 * Runs programs for the tests and sets up what they run in: temporary folders, environment
 * variables, mounts, and private MariaDB and SSH servers. runProgram and Child::start both connect
 * a new process to three pipes through spawn, and its exit code comes from waitWithDeadline, which
 * kills a process that overstays. The server half builds on this: testDatabase and testSSHServer
 * either read the env file of a server started beforehand or have a shell script start one through
 * runProgram. They keep the outcome, failures included, in function-local statics under a mutex,
 * and the pointers they hand out lead into those statics.
 */
#include "support/support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <openssl/sha.h>

#include "sys/stream.hpp"

extern char** environ;

namespace kv::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the six X in place, so it needs this
  // writable string, and path_ is taken from it only afterwards.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvtest-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders a test made unreadable must not keep their contents alive.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a folder on the next increment, so the mode is widened just in time for
    // the walk to descend. Symlinks are left out because chmod follows them and would change a
    // folder outside this tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  // The overload with an error code is used because an exception leaving a destructor would end
  // the test program.
  fs::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void makeDirs(const std::string& path) { fs::create_directories(path); }

// The old value is copied, since setenv may invalidate the pointer getenv returned. A variable
// that was unset leaves old_ empty, so the destructor removes it again instead of setting it to
// "". Guards on the same name must end in reverse order of their creation.
ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_, old_->c_str(), 1);
  else ::unsetenv(name_);
}

void writeProgram(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

TmpfsMount::TmpfsMount(const std::string& dir, const char* options) : dir_(dir) {
  ::mkdir(dir.c_str(), 0755);
  mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
  // ADD_FAILURE marks the test as failed but lets it run on. mounted_ then stays false, which
  // keeps the destructor from unmounting something this object did not mount.
  if (!mounted_) ADD_FAILURE() << "cannot mount a tmpfs on " << dir << ": " << std::strerror(errno);
}

TmpfsMount::~TmpfsMount() {
  // MNT_DETACH takes the mount out of the tree even while files on it are still open.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

// Describes a tree as text, so that two states can be compared as strings. The root itself has no
// line, and modification times are left out.
std::string treeSnapshot(const std::string& root) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // lstat describes a symlink itself, not its target. st_mode is printed in decimal with the
    // type bits: a regular file with 0644 gives 33188.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string rel = fs::relative(it->path(), root).string();
    std::string line = rel + " mode=" + std::to_string(st.st_mode) + " uid=" + std::to_string(st.st_uid);
    if (S_ISREG(st.st_mode)) {
      std::string data = readFile(it->path());
      unsigned char md[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
      // Eight bytes of the digest make 16 hex digits, plus the terminator. Each snprintf writes
      // its own terminator, which the next one overwrites.
      char hex[17];
      for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
      line += " size=" + std::to_string(st.st_size) + " sha=" + hex;
    } else if (S_ISLNK(st.st_mode)) {
      line += " link=" + fs::read_symlink(it->path(), ec).string();
    }
    lines.push_back(line);
  }
  // Directory order is unspecified; without sorting, equal trees could give different text.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

namespace {

std::vector<std::string> buildEnv(const RunOptions& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes before setting, so a name listed in both unsetEnv and env ends up set.
  for (auto& name : opts.unsetEnv) env.erase(name);
  for (auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into v's strings, so v must outlive the result and stay unchanged. The closing
// null is how exec finds the end of the list.
std::vector<char*> cArgs(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, const RunOptions& opts, int in, int out, int err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  // The child changes folder before the exec, so a relative argv[0] is resolved against cwd. PATH
  // is not searched.
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  auto args = argv;
  auto env = buildEnv(opts);
  auto cargs = cArgs(args);
  auto cenv = cArgs(env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Follows the shell's convention: exit 3 gives 3, death by SIGKILL (9) gives 137.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for pid up to the deadline, then kills it and waits anyway.
int waitWithDeadline(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  while (true) {
    // The status is asked for before the clock is checked, so a process that has already ended
    // reports its own exit code even when the deadline has passed.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return decodeStatus(status);
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return decodeStatus(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// SIGPIPE is ignored for the whole test process, so writing to a child that has closed its input
// returns an error instead of ending the tests. A program killed at the deadline still returns the
// output gathered up to then.
RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& opts) {
  ::signal(SIGPIPE, SIG_IGN);
  auto in = makePipe().value();
  auto out = makePipe().value();
  auto err = makePipe().value();
  pid_t pid = spawn(argv, opts, in.read.get(), out.write.get(), err.write.get());
  // The child holds its own copies of these ends. If the write ends stayed open here, the reads
  // below would not see end of file and the loop would run to the deadline.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);

  RunResult res;
  std::size_t written = 0;
  if (opts.input.empty()) in.write.reset();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeoutSeconds);
  char buf[65536];
  // Input and both outputs are served in one loop: a child blocked on a full output pipe would
  // stop reading its input, and both sides would wait for each other. The loop ends when both
  // outputs are closed, so a background process that inherited them holds it open too.
  while (out.read.valid() || err.read.valid()) {
    std::vector<pollfd> pfds;
    if (out.read.valid()) pfds.push_back({out.read.get(), POLLIN, 0});
    if (err.read.valid()) pfds.push_back({err.read.get(), POLLIN, 0});
    if (in.write.valid()) pfds.push_back({in.write.get(), POLLOUT, 0});
    int n = ::poll(pfds.data(), pfds.size(), 100);
    if (std::chrono::steady_clock::now() > deadline) break;
    if (n <= 0) continue;
    for (auto& p : pfds) {
      if (!p.revents) continue;
      if (p.fd == in.write.get()) {
        // The pipe is non-blocking and may take only part of the input; written remembers where to
        // go on.
        ssize_t w = ::write(p.fd, opts.input.data() + written, opts.input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 || written == opts.input.size()) in.write.reset();
        continue;
      }
      // A hangup can be reported without POLLIN; the read then returns 0 and the pipe is dropped
      // from the next round.
      ssize_t r = ::read(p.fd, buf, sizeof buf);
      bool isOut = p.fd == out.read.get();
      if (r > 0) {
        (isOut ? res.out : res.err).append(buf, static_cast<std::size_t>(r));
      } else {
        (isOut ? out.read : err.read).reset();
      }
    }
  }
  // Still open if the child closed its outputs before taking all its input; closing it lets a
  // child that reads to the end finish.
  in.write.reset();
  res.exitCode = waitWithDeadline(pid, deadline);
  return res;
}

RunResult runKovanta(const std::vector<std::string>& args, const RunOptions& opts) {
  std::vector<std::string> argv{kovantaBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, opts);
}

std::unique_ptr<Child> Child::start(const std::vector<std::string>& argv, const RunOptions& opts) {
  ::signal(SIGPIPE, SIG_IGN);
  auto in = makePipe().value();
  auto out = makePipe().value();
  auto err = makePipe().value();
  std::unique_ptr<Child> c(new Child());
  c->pid_ = spawn(argv, opts, in.read.get(), out.write.get(), err.write.get());
  in.read.reset();
  out.write.reset();
  err.write.reset();
  c->errRead_ = std::move(err.read);
  c->inWrite_ = std::move(in.write);
  c->outRead_ = std::move(out.read);
  // The stream is built on the raw descriptors, while outRead_ and inWrite_ remain their owners.
  c->stream_ = FdStream::borrow(c->outRead_.get(), c->inWrite_.get()).value();
  return c;
}

Child::~Child() {
  // Once exit_ is set the process has been reaped and its number may belong to another one, so it
  // must not be signalled.
  if (!exit_) {
    ::kill(pid_, SIGKILL);
    wait(5);
  }
}

void Child::closeInput() { inWrite_.reset(); }

int Child::wait(int timeoutSeconds) {
  // A process can be reaped only once, so later calls return the stored code.
  if (exit_) return *exit_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  // Collect standard error while waiting so a chatty child cannot block on it.
  char buf[65536];
  while (errRead_.valid()) {
    pollfd p{errRead_.get(), POLLIN, 0};
    int n = ::poll(&p, 1, 100);
    if (n > 0) {
      ssize_t r = ::read(errRead_.get(), buf, sizeof buf);
      if (r > 0) err_.append(buf, static_cast<std::size_t>(r));
      else errRead_.reset();
    }
    if (std::chrono::steady_clock::now() > deadline) break;
  }
  // The same deadline covers both phases: time spent reading standard error is not granted again
  // here.
  exit_ = waitWithDeadline(pid_, deadline);
  return *exit_;
}

// Filled by wait, so it is empty before the first call.
std::string Child::stderrText() { return err_; }

namespace {

// Reads the KEY=value lines the server script wrote.
std::optional<TestDatabase> readDatabaseEnv(const std::string& folder, std::string& error) {
  std::ifstream f(folder + "/env");
  if (!f) {
    error = "no " + folder + "/env: start the server with tests/support/mariadb.sh start";
    return std::nullopt;
  }
  TestDatabase db;
  std::string line;
  while (std::getline(f, line)) {
    // Splits at the first '=', so a password such as a=b arrives whole.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "KV_TEST_DB_HOST") db.host = value;
    else if (key == "KV_TEST_DB_PORT") db.port = std::atoi(value.c_str());
    else if (key == "KV_TEST_DB_SOCKET") db.socket = value;
    else if (key == "KV_TEST_DB_USER") db.user = value;
    else if (key == "KV_TEST_DB_PASS") db.pass = value;
  }
  // atoi gives 0 for text that is not a number, so a missing and an unreadable port both end here.
  if (db.port <= 0) {
    error = folder + "/env names no port";
    return std::nullopt;
  }
  return db;
}

// A server this program started itself; stopped when the program ends.
class OwnServer {
 public:
  explicit OwnServer(const std::string& name) {
    // Not below TMPDIR, which tests change; short, for the socket's path.
    const char* outer = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate what outer points to. TempDir reads TMPDIR in its
    // constructor, so the variable is changed just around that.
    std::string saved = outer ? outer : "";
    ::setenv("TMPDIR", "/tmp", 1);
    state_ = std::make_unique<TempDir>();
    if (outer) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
    RunOptions opts;
    opts.timeoutSeconds = 240;
    opts.env["TMPDIR"] = "/tmp";  // the server keeps it; a test's folder would vanish
    opts.unsetEnv = {"KV_TEST_MARIADB"};
    auto run = runProgram({"/bin/bash", script(), "start", state_->path() + "/servers", name}, opts);
    if (run.exitCode != 0) {
      // Kept rather than thrown, so that each later access() reports the same reason without
      // another start.
      error_ = "starting a private MariaDB server failed: " + run.out + run.err;
      return;
    }
    db_ = readDatabaseEnv(state_->path() + "/servers/" + name, error_);
  }
  // Stops the server before state_ is destroyed, which deletes the folder it lives in.
  ~OwnServer() {
    RunOptions opts;
    opts.timeoutSeconds = 120;
    (void)runProgram({"/bin/bash", script(), "stop", state_->path() + "/servers"}, opts);
  }
  [[nodiscard]] DatabaseAccess access() const {
    DatabaseAccess out;
    out.db = db_ ? &*db_ : nullptr;
    out.error = error_;
    return out;
  }

 private:
  static std::string script() { return std::string(KV_SOURCE_DIR) + "/tests/support/mariadb.sh"; }
  std::unique_ptr<TempDir> state_;
  std::optional<TestDatabase> db_;
  std::string error_;
};

}  // namespace

DatabaseAccess testDatabase(const std::string& name) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const char* given = std::getenv("KV_TEST_MARIADB");
  if (given && std::string_view(given) == "none") return {nullptr, "KV_TEST_MARIADB=none: no MariaDB server", {}};
  if (given && *given) {
    // One entry per name. try_emplace reports fresh only on the first call, so a failed read is
    // remembered as well.
    static std::map<std::string, std::pair<DatabaseAccess, std::unique_ptr<TestDatabase>>> named;
    auto [it, fresh] = named.try_emplace(name);
    if (fresh) {
      std::string folder = std::string(given) + "/" + name;
      DatabaseAccess& out = it->second.first;
      if (fs::exists(folder + "/none")) {
        out.skipReason = "KV_TEST_MARIADB=none when the server fixture ran: no MariaDB server";
      } else if (auto db = readDatabaseEnv(folder, out.error)) {
        // Kept on the heap, so the pointer handed out stays valid as the map grows.
        it->second.second = std::make_unique<TestDatabase>(*db);
        out.db = it->second.second.get();
      }
    }
    return it->second.first;
  }
  static std::map<std::string, std::unique_ptr<OwnServer>> own;
  auto& server = own[name];
  // Started under the lock, so threads asking for the same name wait for one server instead of
  // starting two. The static map stops them at program exit.
  if (!server) server = std::make_unique<OwnServer>(name);
  return server->access();
}

namespace {

std::optional<TestSSHServer> readSSHEnv(const std::string& folder, std::string& error) {
  std::ifstream f(folder + "/env");
  if (!f) {
    error = "no " + folder + "/env: start the server with tests/support/sshd.sh start";
    return std::nullopt;
  }
  TestSSHServer server;
  std::string line;
  while (std::getline(f, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "KV_TEST_SSH_PORT") server.port = std::atoi(value.c_str());
    else if (key == "KV_TEST_SSH_USER") server.user = value;
    else if (key == "KV_TEST_SSH_DIR") server.dir = value;
    else if (key == "KV_TEST_SSH_MOUNTS") server.mounts = value;
  }
  if (server.port <= 0) {
    error = folder + "/env names no port";
    return std::nullopt;
  }
  return server;
}

std::string sshdScript() { return std::string(KV_SOURCE_DIR) + "/tests/support/sshd.sh"; }

class OwnSSHServer {
 public:
  OwnSSHServer() {
    RunOptions opts;
    opts.timeoutSeconds = 120;
    opts.unsetEnv = {"KV_TEST_SSHD"};
    state_ = std::make_unique<TempDir>();
    auto run = runProgram({"/bin/bash", sshdScript(), "start", state_->path() + "/sshd"}, opts);
    if (run.exitCode != 0) {
      error_ = "starting a private sshd failed: " + run.out + run.err;
      return;
    }
    server_ = readSSHEnv(state_->path() + "/sshd", error_);
  }
  ~OwnSSHServer() { (void)runProgram({"/bin/bash", sshdScript(), "stop", state_->path() + "/sshd"}); }
  [[nodiscard]] SSHServerAccess access() const { return {server_ ? &*server_ : nullptr, {}, error_}; }

 private:
  std::unique_ptr<TempDir> state_;
  std::optional<TestSSHServer> server_;
  std::string error_;
};

}  // namespace

SSHServerAccess testSSHServer() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const char* given = std::getenv("KV_TEST_SSHD");
  if (given && std::string_view(given) == "none") return {nullptr, "KV_TEST_SSHD=none: no sshd", {}};
  if (given && *given) {
    // Read once, with the folder given on the first call; a later change to another folder has no
    // effect.
    static const auto fromFixture = [&] {
      std::pair<SSHServerAccess, std::optional<TestSSHServer>> out;
      if (fs::exists(std::string(given) + "/none")) {
        out.first.skipReason = "KV_TEST_SSHD=none when the server fixture ran: no sshd";
      } else {
        out.second = readSSHEnv(given, out.first.error);
      }
      return out;
    }();
    SSHServerAccess out = fromFixture.first;
    // The pointer is set here and not inside the lambda, where it could have led into a local
    // object that is gone after the return.
    if (fromFixture.second) out.server = &*fromFixture.second;
    return out;
  }
  static std::unique_ptr<OwnSSHServer> own;
  if (!own) own = std::make_unique<OwnSSHServer>();
  return own->access();
}

}  // namespace kv::test
