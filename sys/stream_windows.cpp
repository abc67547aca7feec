// HandleStream, pipes, opening files and the standard streams on Windows.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <mutex>
#include <string>

#include "sys/stream.hpp"
#include "sys/errors.hpp"
#include "sys/win_util.hpp"

namespace kv {

void HandleCloser::operator()(void* h) const {
  if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
}

Result<UniqueFd> openRegularForReading(const std::string& path, LastLink link) {
  DWORD flags = FILE_FLAG_SEQUENTIAL_SCAN;
  if (link == LastLink::Refuse) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  // Other programs may go on reading, writing and even renaming the file
  // while it is copied, as they could on Linux.
  UniqueHandle h(::CreateFileW(longPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, flags, nullptr));
  if (!validHandle(h)) return fail(sysError(static_cast<int>(::GetLastError()), "open", path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info))
    return fail(sysError(static_cast<int>(::GetLastError()), "open", path));
  if (link == LastLink::Refuse && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return fail(sysError(ERROR_CANT_RESOLVE_FILENAME, "open", path));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || ::GetFileType(h.get()) != FILE_TYPE_DISK)
    return fail(sysError(kErrInvalid, "open", path));
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_RDONLY | _O_BINARY);
  if (fd < 0) return fail(sysError(ERROR_TOO_MANY_OPEN_FILES, "open", path));
  (void)h.release();  // the descriptor owns it now
  return UniqueFd(fd);
}

Result<PipeHandles> makePipe(PipeEnd ours) {
  // Anonymous pipes cannot do overlapped I/O, so this is a named pipe with a
  // name of this process alone. FILE_FLAG_FIRST_PIPE_INSTANCE fails if some
  // other program took the name first, and one instance admits one client:
  // a stranger that connects before us makes our own connect fail.
  static std::atomic<unsigned> counter{0};
  std::wstring name = L"\\\\.\\pipe\\kovanta-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(counter.fetch_add(1));
  constexpr DWORD kCapacity = 1 << 20;
  DWORD access = (ours == PipeEnd::Read ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
                 FILE_FLAG_FIRST_PIPE_INSTANCE;
  UniqueHandle server(::CreateNamedPipeW(name.c_str(), access,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                         1, kCapacity, kCapacity, 0, nullptr));
  if (!validHandle(server)) return fail(sysError(static_cast<int>(::GetLastError()), "CreateNamedPipe"));
  UniqueHandle client(::CreateFileW(name.c_str(), ours == PipeEnd::Read ? GENERIC_WRITE : GENERIC_READ, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  if (!validHandle(client)) return fail(sysError(static_cast<int>(::GetLastError()), "CreateFile", narrow(name)));
  if (ours == PipeEnd::Read) return PipeHandles{std::move(server), std::move(client)};
  return PipeHandles{std::move(client), std::move(server)};
}

// One direction of a stream. `waiter` is the thread blocked in a call on
// a blocking handle (0 when none); guarded by `mutex`, so that close() can
// cancel exactly that call while the thread cannot leave it unseen.
struct HandleStream::Direction {
  HANDLE handle = nullptr;
  UniqueHandle event;  // overlapped handles: completion of the current call
  std::mutex mutex;
  DWORD waiter = 0;
};

HandleStream::HandleStream(void* read, void* write, bool ownRead, bool ownWrite, Io io)
    : in_(std::make_unique<Direction>()),
      out_(std::make_unique<Direction>()),
      ownRead_(ownRead),
      ownWrite_(ownWrite),
      io_(io) {
  in_->handle = read;
  out_->handle = write;
}

Status HandleStream::init() {
  closedEvent_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!validHandle(closedEvent_)) return fail(sysError(static_cast<int>(::GetLastError()), "CreateEvent"));
  if (io_ == Io::Overlapped) {
    for (Direction* d : {in_.get(), out_.get()}) {
      d->event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!validHandle(d->event)) return fail(sysError(static_cast<int>(::GetLastError()), "CreateEvent"));
    }
  }
  return {};
}

Result<std::unique_ptr<HandleStream>> HandleStream::open(UniqueHandle read, UniqueHandle write, Io io) {
  std::unique_ptr<HandleStream> s(new HandleStream(read.release(), write.release(), true, true, io));
  KV_TRY(s->init());
  return s;
}

Result<std::unique_ptr<HandleStream>> HandleStream::borrow(void* read, void* write) {
  std::unique_ptr<HandleStream> s(new HandleStream(read, write, false, false, Io::Blocking));
  KV_TRY(s->init());
  return s;
}

HandleStream::~HandleStream() {
  auto usable = [](HANDLE h) { return h && h != INVALID_HANDLE_VALUE; };
  if (ownRead_ && usable(in_->handle)) ::CloseHandle(in_->handle);
  if (ownWrite_ && usable(out_->handle) && out_->handle != in_->handle) ::CloseHandle(out_->handle);
}

namespace {

// The end of the other side: reading sees the end of the stream, writing a broken pipe.
bool peerGone(DWORD err) { return err == ERROR_BROKEN_PIPE || err == ERROR_NO_DATA || err == ERROR_PIPE_NOT_CONNECTED; }

}  // namespace

Result<std::size_t> HandleStream::transfer(Direction& d, char* data, std::size_t size, bool reading) {
  const char* op = reading ? "read" : "write";
  DWORD want = size > (1u << 20) ? (1u << 20) : static_cast<DWORD>(size);
  DWORD done = 0;
  BOOL ok = FALSE;
  DWORD err = 0;
  if (io_ == Io::Overlapped) {
    OVERLAPPED ov{};
    ov.hEvent = d.event.get();
    ::ResetEvent(ov.hEvent);
    ok = reading ? ::ReadFile(d.handle, data, want, nullptr, &ov) : ::WriteFile(d.handle, data, want, nullptr, &ov);
    err = ok ? 0 : ::GetLastError();
    if (ok || err == ERROR_IO_PENDING) {
      HANDLE waits[2] = {ov.hEvent, closedEvent_.get()};
      if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        ::CancelIoEx(d.handle, &ov);
        ::GetOverlappedResult(d.handle, &ov, &done, TRUE);
        return fail(Error::connLost());
      }
      ok = ::GetOverlappedResult(d.handle, &ov, &done, FALSE);
      err = ok ? 0 : ::GetLastError();
    }
  } else {
    {
      std::lock_guard lock(d.mutex);
      if (closed_.load(std::memory_order_acquire)) return fail(Error::connLost());
      d.waiter = ::GetCurrentThreadId();
    }
    ok = reading ? ::ReadFile(d.handle, data, want, &done, nullptr) : ::WriteFile(d.handle, data, want, &done, nullptr);
    err = ok ? 0 : ::GetLastError();
    std::lock_guard lock(d.mutex);
    d.waiter = 0;
  }
  if (closed_.load(std::memory_order_acquire)) return fail(Error::connLost());
  if (ok) return static_cast<std::size_t>(done);
  if (err == ERROR_OPERATION_ABORTED) return fail(Error::connLost());
  if (peerGone(err)) {
    if (reading) return 0;
    return fail(sysError(kErrBrokenPipe, op));
  }
  return fail(sysError(static_cast<int>(err), op));
}

Result<std::size_t> HandleStream::readSome(std::span<char> buf) {
  if (closed_.load(std::memory_order_acquire)) return fail(Error::connLost());
  if (buf.empty()) return 0;
  // A file or console at its end reads 0 bytes; a pipe reports a broken pipe.
  return transfer(*in_, buf.data(), buf.size(), true);
}

Status HandleStream::writeAll(std::string_view data) {
  if (closed_.load(std::memory_order_acquire)) return fail(Error::connLost());
  while (!data.empty()) {
    std::size_t n = KV_TRY(transfer(*out_, const_cast<char*>(data.data()), data.size(), false));
    data.remove_prefix(n);
  }
  return {};
}

void HandleStream::close() {
  closed_.store(true, std::memory_order_release);
  ::SetEvent(closedEvent_.get());
  if (io_ == Io::Overlapped) return;
  // A thread that registered but has not entered its call yet cannot be
  // cancelled; it is tried again until it either entered the call or left
  // (it sees closed_ when it leaves). Bounded, in case cancelling is refused.
  for (Direction* d : {in_.get(), out_.get()}) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
      std::unique_lock lock(d->mutex);
      if (d->waiter == 0) break;
      HANDLE thread = ::OpenThread(THREAD_TERMINATE, FALSE, d->waiter);
      bool cancelled = thread && ::CancelSynchronousIo(thread);
      if (thread) ::CloseHandle(thread);
      if (cancelled) break;
      lock.unlock();
      ::Sleep(1);
    }
  }
}

Result<std::unique_ptr<ByteStream>> standardStreams() {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (!input || input == INVALID_HANDLE_VALUE || !output || output == INVALID_HANDLE_VALUE)
    return fail(sysError(ERROR_INVALID_HANDLE, "GetStdHandle"));
  HANDLE frameOut = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), output, ::GetCurrentProcess(), &frameOut, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
    return fail(sysError(static_cast<int>(::GetLastError()), "DuplicateHandle"));
  // The copy of standard output is ours alone and closed with the stream;
  // standard input stays borrowed.
  std::unique_ptr<HandleStream> s(new HandleStream(input, frameOut, false, true, HandleStream::Io::Blocking));
  KV_TRY(s->init());
  // Both the handle and the C runtime's descriptor 1 now lead to standard error.
  ::SetStdHandle(STD_OUTPUT_HANDLE, ::GetStdHandle(STD_ERROR_HANDLE));
  ::_dup2(2, 1);
  return std::unique_ptr<ByteStream>(std::move(s));
}

Result<std::unique_ptr<ByteStream>> standardInput() {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (!input || input == INVALID_HANDLE_VALUE) return fail(sysError(ERROR_INVALID_HANDLE, "GetStdHandle"));
  return std::unique_ptr<ByteStream>(KV_TRY(HandleStream::borrow(input, nullptr)));
}

}  // namespace kv
