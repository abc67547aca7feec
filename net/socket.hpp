// TCP for direct connections: resolving a host name, connecting within a
// time limit, listening and accepting, keep-alive. The streams it hands out
// are ordinary byte streams; what runs over them (TLS, the channel) is
// elsewhere. socket_unix.cpp implements this with POSIX sockets and resolves
// names with c-ares (reading the hosts file and the DNS settings itself, so
// the fully static binary needs no NSS modules); a Windows layer implements
// the same declarations with Winsock and the system resolver.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/stream.hpp"

namespace kv {

inline constexpr auto kKeepAlivePeriod = std::chrono::seconds(30);

// The system's code for a connection attempt or conversation that ran out of
// time, in the code space of Error::system (WSAETIMEDOUT on Windows).
#ifdef _WIN32
inline constexpr int kErrTimedOut = 10060;
#else
inline constexpr int kErrTimedOut = ETIMEDOUT;
#endif

// One end of an established TCP connection.
struct Connection {
  std::shared_ptr<ByteStream> stream;
  std::string remoteAddress;  // "192.0.2.1:51234", "[2001:db8::5]:51234"
};

// Resolves host (a name from the hosts file first, then DNS, or an address
// literal) and connects to its addresses in turn, sharing the time among
// those still to try, with keep-alive on. Errors are System errors of the
// operation "dial" (a refused or timed-out connection) or the lookup error
// "lookup HOST: no such host".
[[nodiscard]] Result<Connection> tcpConnect(const std::string& host, int port, std::chrono::milliseconds timeout);

// A listening TCP socket.
// Threads: accept() from one thread; close() from any.
class TcpListener {
 public:
  // An empty bind listens on all addresses (IPv6 and IPv4 where possible);
  // port 0 lets the system choose.
  [[nodiscard]] static Result<std::unique_ptr<TcpListener>> open(const std::string& bind, int port);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // The next caller, with keep-alive on. After close() it fails with ConnLost.
  [[nodiscard]] Result<Connection> accept();
  void close();

 private:
  struct Handles;
  TcpListener(std::unique_ptr<Handles> handles, int port);
  std::unique_ptr<Handles> handles_;
  int port_;
  std::atomic<bool> closed_{false};
};

// The host part of "host:port" ("[v6]:port"); the whole text when it cannot
// be split. An IPv4 address in IPv6 form loses its "::ffff:" prefix.
[[nodiscard]] std::string hostOfAddress(std::string_view address);

// Lets the process hold as many descriptors as its hard limit allows: a
// listener serves one connection per caller, each holding a few.
void raiseDescriptorLimit();

}  // namespace kv
