// Windows child processes: CreateProcessW with a quoted command line, a
// Unicode environment block, and exactly the child's three standard handles
// inherited (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), so that no other handle of
// ours leaks into a child. Our pipe ends are named pipes opened for
// overlapped I/O, which lets close() from another thread end a blocked read
// or write, as on Linux.
#include <windows.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <type_traits>

#include "sys/errors.hpp"
#include "sys/process.hpp"
#include "sys/win_util.hpp"

namespace kv {

namespace {

// Call it directly after the failing system call: another API call in between may overwrite the
// thread's last error.
Error lastError(const char* op, const std::string& what = {}) {
  return sysError(static_cast<int>(::GetLastError()), op, what);
}

// One end of a pipe, read or written with overlapped calls that wait for the
// I/O or for close(). Reading and writing threads each use their own event.
class PipeStream final : public ByteStream {
 public:
  // All three events are manual-reset. closed_ is never reset, so one close() wakes a blocked
  // reader and a blocked writer alike and also ends later waits.
  PipeStream(UniqueHandle readEnd, UniqueHandle writeEnd)
      : read_(std::move(readEnd)), write_(std::move(writeEnd)) {
    closed_ = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    readEvent_ = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    writeEvent_ = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  }

  Result<std::size_t> readSome(std::span<char> buf) override {
    if (!read_) return fail(sysError(ERROR_INVALID_HANDLE, "read"));
    if (buf.empty()) return 0;
    // The length must fit a DWORD: uncapped, a buffer of 4 GiB (4294967296 bytes) would be cast to
    // 0. A shorter read is fine, as the caller gets the count.
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
    auto got = transfer(read_.get(), readEvent_.get(), [&](OVERLAPPED* ov) {
      return ::ReadFile(read_.get(), buf.data(), want, nullptr, ov);
    });
    if (!got) {
      // The child closed its end: the end of the stream, not a failure.
      if (got.error().sysErrno() == ERROR_BROKEN_PIPE || got.error().sysErrno() == ERROR_HANDLE_EOF) return 0;
      return fail(got.error());
    }
    return static_cast<std::size_t>(*got);
  }

  // Repeats until all bytes are taken, since one transfer is capped at 1 GiB and may write less
  // than asked. After a failure, earlier pieces may already have reached the child.
  Status writeAll(std::string_view data) override {
    if (!write_) return fail(sysError(ERROR_INVALID_HANDLE, "write"));
    while (!data.empty()) {
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
      auto put = transfer(write_.get(), writeEvent_.get(), [&](OVERLAPPED* ov) {
        return ::WriteFile(write_.get(), data.data(), want, nullptr, ov);
      });
      if (!put) return fail(put.error());
      data.remove_prefix(*put);
    }
    return {};
  }

  // The flag turns away transfers that have not begun; the event wakes those already waiting. The
  // handles themselves stay open until destruction, so a transfer in another thread never works on
  // a closed handle.
  void close() override {
    closedFlag_.store(true, std::memory_order_release);
    ::SetEvent(closed_.get());
  }

 private:
  // Runs one overlapped call to its end: start it, wait for its event or for closed_, cancel it if
  // needed, then collect the result. `ov` lives on this stack frame, so no path may return while
  // the I/O is still pending. The event is shared by all calls in one direction, so only one
  // thread may read and one may write at a time.
  template <class Start>
  Result<DWORD> transfer(HANDLE h, HANDLE event, Start start) {
    if (closedFlag_.load(std::memory_order_acquire)) return fail(Error::connLost());
    OVERLAPPED ov{};
    ov.hEvent = event;
    ::ResetEvent(event);
    // An overlapped call normally "fails" with ERROR_IO_PENDING, which only means it is under way.
    // One that completes at once also sets the event, so both cases go through the same wait.
    if (!start(&ov) && ::GetLastError() != ERROR_IO_PENDING) return fail(lastError("pipe"));
    // When both are signalled the lower index is reported, so I/O that has finished wins over a
    // close() at the same moment and its bytes are not lost.
    HANDLE waits[2] = {event, closed_.get()};
    DWORD which = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (which != WAIT_OBJECT_0) ::CancelIoEx(h, &ov);
    DWORD done = 0;
    // After a cancel this waits for the cancellation, so `ov` and the
    // buffer are no longer in use when we return.
    BOOL ok = ::GetOverlappedResult(h, &ov, &done, TRUE);
    // Checked before `ok`: once the wait ended for another reason than the I/O, the result is a
    // lost connection, even if the transfer completed before the cancel took hold.
    if (which != WAIT_OBJECT_0) return fail(Error::connLost());
    if (!ok) return fail(lastError("pipe"));
    return done;
  }

  UniqueHandle read_, write_;
  UniqueHandle closed_, readEvent_, writeEvent_;
  std::atomic<bool> closedFlag_{false};
};

// A pipe whose parent end is a named pipe opened for overlapped I/O and
// whose child end is an inheritable ordinary handle.
struct PipePair {
  UniqueHandle parent;
  UniqueHandle child;
};

// Creates the server end for us and opens the client end for the child by the same name. Opening
// the client connects the two, so no separate connect call is needed. The child's handle is opened
// without the overlapped flag, because ordinary programs expect blocking reads and writes on their
// standard streams.
Result<PipePair> makeChildPipe(bool childReads) {
  static std::atomic<unsigned> counter{0};
  // Process number, counter and tick count keep the name unique, also between threads that start
  // children at the same time.
  std::wstring name = widen(fmt::format("\\\\.\\pipe\\kovanta-{}-{}-{}", ::GetCurrentProcessId(),
                                        counter.fetch_add(1), ::GetTickCount64()));
  // The direction is seen from the parent, the server: a child that reads needs an outbound pipe.
  DWORD direction = childReads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
  PipePair pair;
  // FILE_FLAG_FIRST_PIPE_INSTANCE makes the creation fail if the name is already in use, and the
  // limit of one instance leaves room for a single client, the child's end opened below.
  pair.parent = UniqueHandle(::CreateNamedPipeW(
      name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 1 << 16, 1 << 16, 0, nullptr));
  if (pair.parent.get() == INVALID_HANDLE_VALUE) return fail(lastError("CreateNamedPipe"));
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  pair.child = UniqueHandle(::CreateFileW(name.c_str(), childReads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE,
                                          0, &inheritable, OPEN_EXISTING, 0, nullptr));
  if (pair.child.get() == INVALID_HANDLE_VALUE) return fail(lastError("CreateFile", "pipe"));
  return pair;
}

Result<UniqueHandle> openNull(bool childReads) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  UniqueHandle h(::CreateFileW(L"NUL", childReads ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inheritable, OPEN_EXISTING, 0, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return fail(lastError("CreateFile", "NUL"));
  return h;
}

// The copy is inheritable while the original keeps its own setting. A process without a console
// may have no standard handle; the child then gets the null device instead.
Result<UniqueHandle> inheritableCopy(HANDLE h, bool childReads) {
  if (!h || h == INVALID_HANDLE_VALUE) return openNull(childReads);
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return fail(lastError("DuplicateHandle"));
  return UniqueHandle(copy);
}

// A path that is missing or cannot be examined counts as no file.
bool isFile(const std::wstring& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// The colon counts too, so that "C:tool" is taken as a path and not looked up in PATH.
bool hasSeparator(std::string_view name) { return name.find_first_of("\\/:") != std::string_view::npos; }

// The endings to try, in order, starting with none, so the name as written comes first. With
// PATHEXT ".COM;.EXE;.BAT", "tool" gives "", ".com" and ".exe", while "tool.exe" gives only "" and
// ".com".
std::vector<std::string> endings(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> out{""};
  const wchar_t* pathext = ::_wgetenv(L"PATHEXT");
  std::string list = pathext ? narrow(pathext) : ".COM;.EXE";
  for (std::size_t at = 0; at <= list.size();) {
    // A missing semicolon gives npos, which min() turns into the end of the list, so the last
    // entry needs no case of its own.
    std::size_t semi = std::min(list.find(';', at), list.size());
    std::string ext = list.substr(at, semi - at);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only what CreateProcess can start directly; scripts need a shell.
    if ((ext == ".exe" || ext == ".com") && !lower.ends_with(ext)) out.push_back(ext);
    at = semi + 1;
  }
  // PATHEXT supplied nothing usable, so ".exe" is still tried.
  if (out.size() == 1 && !lower.ends_with(".exe")) out.push_back(".exe");
  return out;
}

}  // namespace

struct ChildProcess::Impl {
  UniqueHandle process;
  DWORD pid = 0;
  std::mutex mutex;                  // guards status
  std::optional<ExitStatus> status;  // GUARDED_BY(mutex)
  UniqueHandle input, output, error;  // the parent's pipe ends until taken
};

// The order of the folders decides before that of the endings: every ending is tried in one folder
// before the next folder is looked at.
std::string findProgram(std::string_view name) {
  if (name.empty()) return {};
  if (hasSeparator(name)) {
    for (const auto& ext : endings(name)) {
      std::string candidate = std::string(name) + ext;
      if (isFile(widen(candidate))) return candidate;
    }
    return {};
  }
  const wchar_t* path = ::_wgetenv(L"PATH");
  if (!path) return {};
  std::string dirs = narrow(path);
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t semi = std::min(dirs.find(';', at), dirs.size());
    std::string dir = dirs.substr(at, semi - at);
    at = semi + 1;
    // Entries of PATH may be wrapped in quotes, which are not part of the folder's name.
    dir.erase(std::remove(dir.begin(), dir.end(), '"'), dir.end());
    // Accepts "C:\tools" and "\\server\share"; "tools", "\tools" and "C:tools" depend on the
    // current folder or drive and are skipped.
    bool absolute = (dir.size() >= 3 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/')) || dir.starts_with("\\\\");
    if (!absolute) continue;
    if (!dir.ends_with('\\') && !dir.ends_with('/')) dir += '\\';
    for (const auto& ext : endings(name)) {
      std::string candidate = dir + std::string(name) + ext;
      if (isFile(widen(candidate))) return candidate;
    }
  }
  return {};
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const ChildSpec& spec) {
  std::string program = findProgram(spec.program);
  if (program.empty()) return fail(sysError(ERROR_FILE_NOT_FOUND, "start", spec.program));

  auto impl = std::make_unique<Impl>();
  // These close when start() returns, on success too. If we kept the child's write end open,
  // reading its output would never reach the end of the stream.
  UniqueHandle childIn, childOut, childErr;
  auto plumb = [&](ChildStdio mode, DWORD stdId, bool childReads, UniqueHandle& parentEnd,
                   UniqueHandle& childEnd) -> Status {
    switch (mode) {
      case ChildStdio::Null:
        childEnd = KV_TRY(openNull(childReads));
        return {};
      case ChildStdio::Inherit:
        childEnd = KV_TRY(inheritableCopy(::GetStdHandle(stdId), childReads));
        return {};
      case ChildStdio::ToOutput:
        // Needs childOut to be filled, so standard output must be set up before standard error.
        childEnd = KV_TRY(inheritableCopy(childOut.get(), false));
        return {};
      case ChildStdio::Pipe: {
        auto pair = KV_TRY(makeChildPipe(childReads));
        parentEnd = std::move(pair.parent);
        childEnd = std::move(pair.child);
        return {};
      }
    }
    return {};
  };
  KV_TRY(plumb(spec.input, STD_INPUT_HANDLE, true, impl->input, childIn));
  // Standard output cannot be sent to itself, so ToOutput means the null device here.
  KV_TRY(plumb(spec.output == ChildStdio::ToOutput ? ChildStdio::Null : spec.output, STD_OUTPUT_HANDLE, false,
               impl->output, childOut));
  KV_TRY(plumb(spec.error, STD_ERROR_HANDLE, false, impl->error, childErr));

  // The resolved path, not the name from the spec, becomes the child's first argument.
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  std::wstring commandLine = widen(windowsCommandLine(argv));

  std::vector<std::string> base;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    // The block is a run of zero-terminated strings closed by an empty one.
    for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) base.push_back(narrow(e));
    ::FreeEnvironmentStringsW(block);
  }
  std::vector<std::string> merged = mergeEnvironment(base, spec.env, EnvNames::IgnoreCase);
  std::vector<std::wstring> wideEnv;
  for (const auto& e : merged) wideEnv.push_back(widen(e));
  // The block is expected sorted by name, ignoring case.
  std::sort(wideEnv.begin(), wideEnv.end(), [](const std::wstring& a, const std::wstring& b) {
    return ::_wcsicmp(a.c_str(), b.c_str()) < 0;
  });
  std::wstring envBlock;
  for (const auto& e : wideEnv) {
    envBlock += e;
    envBlock += L'\0';
  }
  // A second zero ends the block: "A=1" and "B=2" become A=1\0B=2\0\0.
  envBlock += L'\0';

  // The attribute list keeps a pointer to this array, not a copy, so it must live until
  // CreateProcessW has returned.
  HANDLE inherit[3] = {childIn.get(), childOut.get(), childErr.get()};
  // The first call is expected to fail; it only reports the size needed for one attribute.
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuffer(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuffer.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return fail(lastError("start", spec.program));
  // Guards the list only after it was initialized, and is declared after attrBuffer so that the
  // list is deleted before its memory goes.
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, decltype(&::DeleteProcThreadAttributeList)>
      attrGuard(attrs, &::DeleteProcThreadAttributeList);
  // The same handle may stand for two streams (ToOutput is a copy, so not here).
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                   nullptr))
    return fail(lastError("start", spec.program));

  STARTUPINFOEXW si{};
  // The size of the extended structure, matching EXTENDED_STARTUPINFO_PRESENT; otherwise the
  // attribute list would not be used.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = childIn.get();
  si.StartupInfo.hStdOutput = childOut.get();
  si.StartupInfo.hStdError = childErr.get();
  si.lpAttributeList = attrs;
  std::wstring workDir = widen(spec.workDir);
  PROCESS_INFORMATION pi{};
  // Handle inheritance must be TRUE for the handle list to work; the list then narrows it to the
  // three. The command line is passed as a writable buffer because CreateProcessW may modify it.
  if (!::CreateProcessW(widen(program).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, envBlock.data(),
                        workDir.empty() ? nullptr : workDir.c_str(), &si.StartupInfo, &pi))
    return fail(lastError("start", spec.program));
  ::CloseHandle(pi.hThread);
  impl->process = UniqueHandle(pi.hProcess);
  impl->pid = pi.dwProcessId;
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closing our remaining pipe ends first lets a child that waits on them finish. Streams already
// taken belong to their takers and stay open. TerminateProcess does not wait for the end, hence
// the wait() after kill().
ChildProcess::~ChildProcess() {
  impl_->input.reset();
  impl_->output.reset();
  impl_->error.reset();
  if (!poll()) {
    kill();
    (void)wait();
  }
}

namespace {

// Taking an end moves it out of Impl, so a second take arrives here with two empty handles and
// gets nullptr.
std::unique_ptr<ByteStream> streamOf(UniqueHandle readEnd, UniqueHandle writeEnd) {
  if (!readEnd && !writeEnd) return nullptr;
  return std::make_unique<PipeStream>(std::move(readEnd), std::move(writeEnd));
}

}  // namespace

std::unique_ptr<ByteStream> ChildProcess::takeInput() { return streamOf(nullptr, std::move(impl_->input)); }
std::unique_ptr<ByteStream> ChildProcess::takeOutput() { return streamOf(std::move(impl_->output), nullptr); }
std::unique_ptr<ByteStream> ChildProcess::takeError() { return streamOf(std::move(impl_->error), nullptr); }

std::unique_ptr<ByteStream> ChildProcess::takeConversation() {
  // Both ends are checked before either is moved, so a refusal leaves the remaining one to be
  // taken singly.
  if (!impl_->output || !impl_->input) return nullptr;
  return streamOf(std::move(impl_->output), std::move(impl_->input));
}

// Blocks without holding the mutex, so poll() in other threads is not held up. The handle of an
// ended process stays signalled, so repeated and concurrent waits all return.
Result<ExitStatus> ChildProcess::wait() {
  if (::WaitForSingleObject(impl_->process.get(), INFINITE) == WAIT_FAILED) return fail(lastError("wait"));
  auto status = poll();
  if (!status) return fail(lastError("wait"));
  return *status;
}

std::optional<ExitStatus> ChildProcess::poll() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->status) return impl_->status;
  // The handle is asked, not the exit code: GetExitCodeProcess reports 259 for a running process,
  // which a child may also return as its real code.
  if (::WaitForSingleObject(impl_->process.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
  // Starts as 1 so that a failed query does not look like success.
  DWORD code = 1;
  ::GetExitCodeProcess(impl_->process.get(), &code);
  // Codes above the int range turn negative: 0xC0000005, an access violation, is shown as "exit
  // status -1073741819".
  impl_->status = ExitStatus{static_cast<int>(code), 0};
  return impl_->status;
}

// The process handle stays open until we are destroyed, so the number is
// never reused under it.
void ChildProcess::kill() { ::TerminateProcess(impl_->process.get(), 1); }
// kill() ends the child with exit code 1, so a child stopped this way reports "exit status 1",
// with no signal to tell it from an ordinary failure.
void ChildProcess::terminate() { kill(); }

std::int64_t ChildProcess::id() const { return impl_->pid; }

}  // namespace kv
