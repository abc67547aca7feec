// Linux child processes: posix_spawn (which reports a failed exec as its own
// error), close-on-exec pipes and every other descriptor closed in the child,
// default signal dispositions in the child (we ignore SIGPIPE; a child must
// not inherit that), and reaping under a lock so that a kill never hits a
// reused process number.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "sys/errors.hpp"
#include "sys/fd.hpp"
#include "sys/process.hpp"
#include "sys/stream.hpp"

extern char** environ;

namespace kv {

struct ChildProcess::Impl {
  pid_t pid = -1;
  bool ownGroup = false;              // the child leads a group whose number is pid
  std::mutex mutex;                   // guards status and the reaping
  std::optional<ExitStatus> status;   // GUARDED_BY(mutex); set once reaped
  UniqueFd input, output, error;      // the parent's pipe ends until taken
};

namespace {

ExitStatus decodeStatus(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  else if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// posix_spawn's file actions and attributes, released on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::unique_ptr<ByteStream> streamOf(UniqueFd readFd, UniqueFd writeFd) {
  if (!readFd.valid() && !writeFd.valid()) return nullptr;
  auto stream = FdStream::open(std::move(readFd), std::move(writeFd));
  if (!stream) return nullptr;
  return std::move(*stream);
}

}  // namespace

std::string findProgram(std::string_view name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string_view::npos) return isExecutableFile(std::string(name)) ? std::string(name) : "";
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (!candidate.ends_with('/')) candidate += '/';
    candidate += name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return {};
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const ChildSpec& spec) {
  std::string program = findProgram(spec.program);
  if (program.empty()) {
    // Let the system give the precise reason (missing, not executable, ...).
    program = spec.program;
    if (program.find('/') == std::string::npos) return fail(sysError(ENOENT, "start", spec.program));
  }

  auto impl = std::make_unique<Impl>();
  SpawnSetup setup;
  // Descriptors the child keeps; closed here once the child has its copies.
  std::vector<UniqueFd> childEnds;

  auto plumb = [&](ChildStdio mode, int target, bool childReads, UniqueFd& parentEnd) -> Status {
    switch (mode) {
      case ChildStdio::Inherit:
        return {};
      case ChildStdio::ToOutput:
        // File actions run in order: standard output is in place by now.
        if (target == STDERR_FILENO) {
          posix_spawn_file_actions_adddup2(setup.actions(), STDOUT_FILENO, STDERR_FILENO);
          return {};
        }
        [[fallthrough]];
      case ChildStdio::Null:
        posix_spawn_file_actions_addopen(setup.actions(), target, "/dev/null", childReads ? O_RDONLY : O_WRONLY, 0);
        return {};
      case ChildStdio::Pipe: {
        auto pipe = KV_TRY(makePipe());
        UniqueFd& childEnd = childReads ? pipe.read : pipe.write;
        posix_spawn_file_actions_adddup2(setup.actions(), childEnd.get(), target);
        parentEnd = std::move(childReads ? pipe.write : pipe.read);
        childEnds.push_back(std::move(childEnd));
        return {};
      }
    }
    return {};
  };
  KV_TRY(plumb(spec.input, STDIN_FILENO, true, impl->input));
  KV_TRY(plumb(spec.output, STDOUT_FILENO, false, impl->output));
  KV_TRY(plumb(spec.error, STDERR_FILENO, false, impl->error));

  // Passed descriptors are first copied above every target number, so that
  // placing one never overwrites another that is still to be placed; dup2
  // onto a different number gives the child a copy without close-on-exec.
  int highest = 2;
  for (const auto& [ours, theirs] : spec.passFds) highest = std::max(highest, theirs);
  for (const auto& [ours, theirs] : spec.passFds) {
    if (theirs < 3) return fail(sysError(EINVAL, "start", spec.program));
    UniqueFd copy(::fcntl(ours, F_DUPFD_CLOEXEC, highest + 1));
    if (!copy.valid()) return fail(sysError(errno, "dup", spec.program));
    posix_spawn_file_actions_adddup2(setup.actions(), copy.get(), theirs);
    childEnds.push_back(std::move(copy));
  }
  // Descriptors that someone left without close-on-exec (a parent of ours,
  // a library) stop here too.
  posix_spawn_file_actions_addclosefrom_np(setup.actions(), highest + 1);
  if (!spec.workDir.empty()) posix_spawn_file_actions_addchdir_np(setup.actions(), spec.workDir.c_str());

  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(setup.attr(), &all);
  posix_spawnattr_setsigmask(setup.attr(), &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (spec.ownGroup) {
    posix_spawnattr_setpgroup(setup.attr(), 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(setup.attr(), flags);

  std::vector<std::string> argv;
  argv.reserve(spec.args.size() + 1);
  argv.push_back(spec.program);
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> base;
  for (char** e = environ; e && *e; ++e) base.emplace_back(*e);
  std::vector<std::string> env = mergeEnvironment(base, spec.env, EnvNames::CaseSensitive);
  auto argvPointers = pointers(argv);
  auto envPointers = pointers(env);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argvPointers.data(), envPointers.data());
  if (rc != 0) return fail(sysError(rc, "start", spec.program));
  impl->pid = pid;
  impl->ownGroup = spec.ownGroup;
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
  // Our pipe ends go first, so a child blocked on them sees the end.
  impl_->input.reset();
  impl_->output.reset();
  impl_->error.reset();
  if (!poll()) {
    kill();
    (void)wait();
  }
}

std::unique_ptr<ByteStream> ChildProcess::takeInput() { return streamOf(UniqueFd(), std::move(impl_->input)); }
std::unique_ptr<ByteStream> ChildProcess::takeOutput() { return streamOf(std::move(impl_->output), UniqueFd()); }
std::unique_ptr<ByteStream> ChildProcess::takeError() { return streamOf(std::move(impl_->error), UniqueFd()); }

std::unique_ptr<ByteStream> ChildProcess::takeConversation() {
  if (!impl_->output.valid() || !impl_->input.valid()) return nullptr;
  return streamOf(std::move(impl_->output), std::move(impl_->input));
}

Result<ExitStatus> ChildProcess::wait() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->status) return *impl_->status;
  }
  // Wait for the end without reaping: until it is reaped the number cannot
  // be reused, so kill() under the lock stays aimed at our child.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    if (errno == ECHILD) break;  // reaped by a concurrent wait
    return fail(sysError(errno, "wait"));
  }
  std::lock_guard lock(impl_->mutex);
  if (impl_->status) return *impl_->status;
  int raw = 0;
  pid_t got;
  do got = ::waitpid(impl_->pid, &raw, 0);
  while (got < 0 && errno == EINTR);
  if (got < 0) return fail(sysError(errno, "wait"));
  impl_->status = decodeStatus(raw);
  return *impl_->status;
}

std::optional<ExitStatus> ChildProcess::poll() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->status) return impl_->status;
  int raw = 0;
  pid_t got = ::waitpid(impl_->pid, &raw, WNOHANG);
  if (got == impl_->pid) impl_->status = decodeStatus(raw);
  return impl_->status;
}

// Until the child is reaped its number stays taken, and so does its group's,
// which has the same number: a signal to the group cannot reach strangers.
void ChildProcess::kill() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->status) ::kill(impl_->ownGroup ? -impl_->pid : impl_->pid, SIGKILL);
}

void ChildProcess::terminate() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->status) ::kill(impl_->ownGroup ? -impl_->pid : impl_->pid, SIGTERM);
}

std::int64_t ChildProcess::id() const { return impl_->pid; }

}  // namespace kv
