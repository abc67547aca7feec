// The socket layer with Winsock. Names are resolved by the system resolver
// (getaddrinfo), which on Windows needs nothing from the program's folder.
// A connection is a SocketStream: overlapped WSARecv and WSASend that wait on
// the operation and on a close event, so close() from another thread ends a
// blocked call the way it does for the Linux descriptors.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "net/key.hpp"
#include "net/socket.hpp"
#include "net/socket_addr.hpp"
#include "sys/errors.hpp"
#include "sys/win_util.hpp"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

// Winsock is started once for the process and never stopped: sockets may be
// in use on any thread until the process ends.
Status startWinsock() {
  static std::once_flag once;
  static int status = 0;
  std::call_once(once, [] {
    WSADATA data{};
    status = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (status != 0) return fail(sysError(status, "WSAStartup"));
  return {};
}

class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(SOCKET s) : s_(s) {}
  UniqueSocket(UniqueSocket&& other) noexcept : s_(std::exchange(other.s_, INVALID_SOCKET)) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    if (this != &other) {
      reset();
      s_ = std::exchange(other.s_, INVALID_SOCKET);
    }
    return *this;
  }
  ~UniqueSocket() { reset(); }
  [[nodiscard]] SOCKET get() const { return s_; }
  [[nodiscard]] bool valid() const { return s_ != INVALID_SOCKET; }
  void reset() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = INVALID_SOCKET;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

int lastSocketError() { return ::WSAGetLastError(); }

struct Address {
  sockaddr_storage storage{};
  int length = 0;
};

Result<std::vector<Address>> lookup(const std::string& host, int port) {
  KV_TRY(startWinsock());
  addrinfoW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfoW* found = nullptr;
  std::wstring service = std::to_wstring(port);
  int status = ::GetAddrInfoW(widen(host).c_str(), service.c_str(), &hints, &found);
  if (status != 0) {
    std::string why = status == WSAHOST_NOT_FOUND || status == WSANO_DATA ? "no such host" : errnoText(status);
    return fail(Error::plain(fmt::format("lookup {}: {}", host, why)));
  }
  std::vector<Address> out;
  for (auto* node = found; node; node = node->ai_next) {
    if (node->ai_family != AF_INET && node->ai_family != AF_INET6) continue;
    Address a;
    a.length = static_cast<int>(std::min<std::size_t>(node->ai_addrlen, sizeof a.storage));
    std::memcpy(&a.storage, node->ai_addr, static_cast<std::size_t>(a.length));
    out.push_back(a);
  }
  ::FreeAddrInfoW(found);
  if (out.empty()) return fail(Error::plain(fmt::format("lookup {}: no such host", host)));
  return out;
}

void setKeepAlive(SOCKET s) {
  BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(kKeepAlivePeriod).count());
  values.keepaliveinterval = values.keepalivetime;
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
}

void setNoDelay(SOCKET s) {
  // Frames are written whole and flushed deliberately; Nagle would only
  // hold back the last segment of each flush.
  BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// Blocking mode for a socket that waited for its connection in
// non-blocking mode; overlapped calls follow on it.
void setBlocking(SOCKET s, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
}

// A connected socket as a byte stream. Threads: one reader and one writer at
// a time; close() from any thread.
class SocketStream final : public ByteStream {
 public:
  static Result<std::unique_ptr<SocketStream>> open(UniqueSocket socket) {
    std::unique_ptr<SocketStream> s(new SocketStream(std::move(socket)));
    for (HANDLE* event : {&s->closedEvent_, &s->readEvent_, &s->writeEvent_}) {
      *event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (!*event) return fail(sysError(static_cast<int>(::GetLastError()), "CreateEvent"));
    }
    return s;
  }

  ~SocketStream() override {
    for (HANDLE event : {closedEvent_, readEvent_, writeEvent_})
      if (event) ::CloseHandle(event);
  }

  Result<std::size_t> readSome(std::span<char> buf) override {
    if (buf.empty()) return 0;
    return transfer(readEvent_, buf.data(), buf.size(), true);
  }

  Status writeAll(std::string_view data) override {
    while (!data.empty()) {
      std::size_t n = KV_TRY(transfer(writeEvent_, const_cast<char*>(data.data()), data.size(), false));
      data.remove_prefix(n);
    }
    return {};
  }

  void close() override {
    closed_.store(true, std::memory_order_release);
    ::SetEvent(closedEvent_);
    // Ends the connection for the peer too, and completes a pending call
    // where cancelling it is not enough (Wine completes a pending receive
    // only when its socket is shut down).
    ::shutdown(socket_.get(), SD_BOTH);
  }

 private:
  explicit SocketStream(UniqueSocket socket) : socket_(std::move(socket)) {}

  Result<std::size_t> transfer(HANDLE event, char* data, std::size_t size, bool reading) {
    if (closed_.load(std::memory_order_acquire)) return fail(Error::connLost());
    WSABUF buffer{static_cast<ULONG>(std::min<std::size_t>(size, 1u << 20)), data};
    WSAOVERLAPPED ov{};
    ov.hEvent = event;
    ::ResetEvent(event);
    DWORD done = 0, flags = 0;
    int rc = reading ? ::WSARecv(socket_.get(), &buffer, 1, nullptr, &flags, &ov, nullptr)
                     : ::WSASend(socket_.get(), &buffer, 1, nullptr, 0, &ov, nullptr);
    if (rc != 0 && lastSocketError() != WSA_IO_PENDING) return fail(failure(lastSocketError(), reading));
    HANDLE waits[2] = {event, closedEvent_};
    if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
      // The operation must have ended before its buffer and OVERLAPPED go.
      ::CancelIoEx(reinterpret_cast<HANDLE>(socket_.get()), &ov);
      ::WSAGetOverlappedResult(socket_.get(), &ov, &done, TRUE, &flags);
      return fail(Error::connLost());
    }
    if (!::WSAGetOverlappedResult(socket_.get(), &ov, &done, FALSE, &flags))
      return fail(failure(lastSocketError(), reading));
    if (closed_.load(std::memory_order_acquire)) return fail(Error::connLost());
    return static_cast<std::size_t>(done);
  }

  Error failure(int code, bool reading) {
    if (closed_.load(std::memory_order_acquire) || code == WSA_OPERATION_ABORTED) return Error::connLost();
    return sysError(code, reading ? "read" : "write");
  }

  UniqueSocket socket_;
  HANDLE closedEvent_ = nullptr;  // set once close() was called
  HANDLE readEvent_ = nullptr;    // the reading thread's operation
  HANDLE writeEvent_ = nullptr;   // the writing thread's operation
  std::atomic<bool> closed_{false};
};

Result<Connection> connectionOver(UniqueSocket socket, const sockaddr* remote) {
  setKeepAlive(socket.get());
  setNoDelay(socket.get());
  std::string address = joinHostPort(addressText(remote), portOf(remote));
  auto stream = KV_TRY(SocketStream::open(std::move(socket)));
  return Connection{std::shared_ptr<ByteStream>(std::move(stream)), std::move(address)};
}

Result<UniqueSocket> connectOne(const Address& a, Clock::time_point deadline) {
  const auto* sa = reinterpret_cast<const sockaddr*>(&a.storage);
  std::string where = joinHostPort(addressText(sa), portOf(sa));
  UniqueSocket s(::WSASocketW(a.storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s.valid()) return fail(sysError(lastSocketError(), "dial", where));
  setBlocking(s.get(), false);
  if (::connect(s.get(), sa, a.length) != 0 && lastSocketError() != WSAEWOULDBLOCK)
    return fail(sysError(lastSocketError(), "dial", where));
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fail(sysError(kErrTimedOut, "dial", where));
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s.get(), &writable);
    FD_SET(s.get(), &failed);
    timeval wait{static_cast<long>(left / 1000), static_cast<long>(left % 1000 * 1000)};
    int n = ::select(0, nullptr, &writable, &failed, &wait);
    if (n < 0) return fail(sysError(lastSocketError(), "dial", where));
    if (n == 0) continue;
    int err = 0;
    int len = sizeof err;
    ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    if (err != 0) return fail(sysError(err, "dial", where));
    setBlocking(s.get(), true);
    return s;
  }
}

}  // namespace

Result<Connection> tcpConnect(const std::string& host, int port, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto addresses = KV_TRY(lookup(host, port));
  std::optional<Error> last;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    // Each address gets its share of what is left, so one that swallows
    // packets does not use up the time of the others.
    auto share = (deadline - Clock::now()) / static_cast<long>(addresses.size() - i);
    auto s = connectOne(addresses[i], Clock::now() + share);
    if (s) return connectionOver(std::move(*s), reinterpret_cast<const sockaddr*>(&addresses[i].storage));
    last = std::move(s).error();
  }
  return fail(*last);
}

struct TcpListener::Handles {
  UniqueSocket socket;
  HANDLE acceptable = nullptr;  // signalled when a caller waits to be accepted
  HANDLE wake = nullptr;        // set once close() was called
  ~Handles() {
    for (HANDLE event : {acceptable, wake})
      if (event) ::WSACloseEvent(event);
  }
};

TcpListener::TcpListener(std::unique_ptr<Handles> handles, int port) : handles_(std::move(handles)), port_(port) {}

TcpListener::~TcpListener() = default;

Result<std::unique_ptr<TcpListener>> TcpListener::open(const std::string& bind, int port) {
  KV_TRY(startWinsock());
  std::vector<Address> candidates;
  if (bind.empty()) {
    Address any6;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&any6.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_any;
    v6->sin6_port = htons(static_cast<u_short>(port));
    any6.length = sizeof(sockaddr_in6);
    Address any4;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&any4.storage);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_port = htons(static_cast<u_short>(port));
    any4.length = sizeof(sockaddr_in);
    candidates = {any6, any4};  // the IPv4 one only where IPv6 is missing
  } else {
    candidates = KV_TRY(lookup(bind, port));
  }

  std::optional<Error> last;
  for (const auto& a : candidates) {
    std::string where = joinHostPort(bind, port);
    UniqueSocket s(::WSASocketW(a.storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (!s.valid()) {
      last = sysError(lastSocketError(), "listen", where);
      continue;
    }
    // No other program may bind the same port while we listen (Windows'
    // SO_REUSEADDR would allow exactly that).
    BOOL on = TRUE, off = FALSE;
    ::setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    if (a.storage.ss_family == AF_INET6 && bind.empty())
      ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0 ||
        ::listen(s.get(), SOMAXCONN) != 0) {
      last = sysError(lastSocketError(), "listen", where);
      continue;
    }
    sockaddr_storage bound{};
    int len = sizeof bound;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&bound), &len);
    auto handles = std::make_unique<Handles>();
    handles->acceptable = ::WSACreateEvent();
    handles->wake = ::WSACreateEvent();
    if (handles->acceptable == WSA_INVALID_EVENT || handles->wake == WSA_INVALID_EVENT)
      return fail(sysError(lastSocketError(), "WSACreateEvent"));
    // Makes the socket non-blocking: accept() below never waits inside Winsock.
    if (::WSAEventSelect(s.get(), handles->acceptable, FD_ACCEPT) != 0)
      return fail(sysError(lastSocketError(), "WSAEventSelect"));
    handles->socket = std::move(s);
    return std::unique_ptr<TcpListener>(new TcpListener(std::move(handles), portOf(reinterpret_cast<sockaddr*>(&bound))));
  }
  return fail(*last);
}

Result<Connection> TcpListener::accept() {
  while (true) {
    if (closed_.load(std::memory_order_acquire)) return fail(Error::connLost());
    sockaddr_storage remote{};
    int len = sizeof remote;
    UniqueSocket s(::accept(handles_->socket.get(), reinterpret_cast<sockaddr*>(&remote), &len));
    if (s.valid()) {
      // An accepted socket inherits the listener's event selection and
      // non-blocking mode; it gets neither.
      ::WSAEventSelect(s.get(), nullptr, 0);
      setBlocking(s.get(), true);
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s.get()), HANDLE_FLAG_INHERIT, 0);
      return connectionOver(std::move(s), reinterpret_cast<sockaddr*>(&remote));
    }
    int err = lastSocketError();
    if (err == WSAECONNRESET || err == WSAEINTR) continue;
    if (err != WSAEWOULDBLOCK) return fail(sysError(err, "accept"));
    HANDLE waits[2] = {handles_->acceptable, handles_->wake};
    ::WSAWaitForMultipleEvents(2, waits, FALSE, WSA_INFINITE, FALSE);
    ::WSAResetEvent(handles_->acceptable);
  }
}

void TcpListener::close() {
  if (closed_.exchange(true)) return;
  ::WSASetEvent(handles_->wake);
}

void raiseDescriptorLimit() {}

}  // namespace kv
