/*
 * Dials and listens for TCP on non-blocking sockets and leaves the waiting to poll(). A dial goes
 * through lookup(), which returns addresses with the port filled in, then tries connectOne() on
 * each until one succeeds; connectionOver() turns that descriptor into a stream, as it does for
 * accepted callers. Waits during a dial are recomputed from a steady-clock deadline, so a signal
 * that interrupts one does not extend it. A listener's close() sets a flag and then signals an
 * eventfd, which wakes an accept() blocked in poll().
 */
#include <arpa/inet.h>
#include <ares.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "net/key.hpp"
#include "net/socket.hpp"
#include "net/socket_addr.hpp"
#include "sys/errors.hpp"
#include "sys/fd.hpp"
#include "sys/stream.hpp"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

// The storage fits either family; length is the size of the structure really held in it, which
// connect() and bind() expect.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// An address literal (with an optional IPv6 zone) without any lookup.
std::optional<Address> parseLiteral(const std::string& host, int port) {
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    a.length = sizeof(sockaddr_in);
    return a;
  }
  std::string bare = host;
  std::string zone;
  // inet_pton knows no zones, so "fe80::1%eth0" is split into "fe80::1" and "eth0" first.
  if (auto pct = host.find('%'); pct != std::string::npos) {
    bare = host.substr(0, pct);
    zone = host.substr(pct + 1);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET6, bare.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(static_cast<std::uint16_t>(port));
  if (!zone.empty()) {
    unsigned index = ::if_nametoindex(zone.c_str());
    // A zone that names no interface may be an index: "3" gives 3. Text without leading digits
    // leaves index at 0, and the host then counts as no literal and goes to the resolver.
    if (index == 0) std::from_chars(zone.data(), zone.data() + zone.size(), index);
    if (index == 0) return std::nullopt;
    v6->sin6_scope_id = index;
  }
  a.length = sizeof(sockaddr_in6);
  return a;
}

// ---- c-ares ----------------------------------------------------------------

struct LookupResult {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<Address> addresses;
};

// c-ares calls this from within the calls lookup() makes on the channel, so it runs on the same
// thread and needs no lock. On failure there may be no result, only a status.
void onAddrInfo(void* arg, int status, int, struct ares_addrinfo* result) {
  auto* out = static_cast<LookupResult*>(arg);
  out->done = true;
  out->status = status;
  if (!result) return;
  for (auto* node = result->nodes; node; node = node->ai_next) {
    if (node->ai_family != AF_INET && node->ai_family != AF_INET6) continue;
    Address a;
    a.length = static_cast<socklen_t>(std::min<std::size_t>(node->ai_addrlen, sizeof a.storage));
    std::memcpy(&a.storage, node->ai_addr, a.length);
    out->addresses.push_back(a);
  }
  ares_freeaddrinfo(result);
}

Error lookupError(const std::string& host, int status) {
  // A lookup that lookup() itself cancelled at its deadline reads the same as one c-ares gave up
  // on.
  std::string why = status == ARES_ENOTFOUND || status == ARES_ENODATA ? "no such host"
                    : status == ARES_ETIMEOUT || status == ARES_ECANCELLED ? "i/o timeout"
                                                                            : ares_strerror(status);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return Error::plain(fmt::format("lookup {}: {}", host, why));
}

Result<std::vector<Address>> lookup(const std::string& host, int port, std::chrono::milliseconds timeout) {
  if (auto literal = parseLiteral(host, port)) return std::vector<Address>{*literal};

  static std::once_flag initOnce;
  static int initStatus = ARES_SUCCESS;
  // The outcome is kept for the whole process: if this fails, later lookups of names fail with the
  // same status and do not try again.
  std::call_once(initOnce, [] { initStatus = ares_library_init(ARES_LIB_INIT_ALL); });
  if (initStatus != ARES_SUCCESS) return fail(lookupError(host, initStatus));

  // Outlives the channel: destroying a channel calls back for what is pending.
  LookupResult result;
  // One resolver per lookup: lookups are rare (one per connection attempt),
  // and a private channel needs no locking.
  ares_channel channel = nullptr;
  ares_options options{};
  options.lookups = const_cast<char*>("fb");  // hosts file first, then DNS
  int status = ares_init_options(&channel, &options, ARES_OPT_LOOKUPS);
  if (status != ARES_SUCCESS) return fail(lookupError(host, status));
  struct ChannelCloser {
    ares_channel c;
    ~ChannelCloser() { ares_destroy(c); }
  } closer{channel};

  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // May finish before it returns, for example when the hosts file has the name; the loop below is
  // then skipped.
  ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, onAddrInfo, &result);

  auto deadline = Clock::now() + timeout;
  while (!result.done) {
    // Truncated to whole milliseconds, so less than one millisecond left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      ares_cancel(channel);  // calls onAddrInfo with ARES_ECANCELLED
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int mask = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      // A slot with neither bit set in the mask holds no socket to wait for, and its entry in
      // socks must not be used.
      short events = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
      if (events) fds[count++] = pollfd{socks[i], events, 0};
    }
    timeval maxWait{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>(left.count() % 1000 * 1000)};
    timeval tv{};
    // Gives the shorter of our remaining time and the moment c-ares next wants to act, such as
    // resending a query.
    timeval* wait = ares_timeout(channel, &maxWait, &tv);
    // Rounds up, so that 1 s and 500100 µs become 1501 ms; rounding down would wake the loop just
    // before the timer is due and make it spin.
    int ms = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    int n = ::poll(fds, count, ms);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) {
      // No socket is ready, but c-ares still needs the call to handle its own expired timers: it
      // resends or gives up here.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (!fds[i].revents) continue;
      // An error or hang-up is passed on as both readable and writable, so c-ares touches the
      // socket and notices the failure whichever event it was waiting for.
      ares_socket_t r = fds[i].revents & (POLLIN | POLLERR | POLLHUP) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t w = fds[i].revents & (POLLOUT | POLLERR | POLLHUP) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_process_fd(channel, r, w);
    }
  }
  // Reached with done unset when poll() failed; cancelling makes the callback record a status
  // before it is read below.
  if (!result.done) ares_cancel(channel);
  // Success with an empty list counts as a name not found, so a successful lookup always returns
  // at least one address. tcpConnect() and open() rely on that.
  if (result.status != ARES_SUCCESS || result.addresses.empty())
    return fail(lookupError(host, result.status == ARES_SUCCESS ? ARES_ENOTFOUND : result.status));
  // The query named no service, so the port has to be filled in here.
  for (auto& a : result.addresses) {
    if (a.storage.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(port);
    else reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(port);
  }
  return result.addresses;
}

// ---- sockets -----------------------------------------------------------------

void setKeepAlive(int fd) {
  int on = 1;
  // The one period serves twice: the first probe goes out after 30 seconds of silence and
  // unanswered ones follow 30 seconds apart. How many may go unanswered is left to the system's
  // setting.
  int period = static_cast<int>(kKeepAlivePeriod.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

void setNoDelay(int fd) {
  // Frames are written whole and flushed deliberately; Nagle would only
  // hold back the last segment of each flush.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The last step for dialed and accepted sockets alike. remote is only read during the call, to
// make the address text, so it may live on the caller's stack.
Result<Connection> connectionOver(UniqueFd fd, const sockaddr* remote) {
  setKeepAlive(fd.get());
  setNoDelay(fd.get());
  std::string address = joinHostPort(addressText(remote), portOf(remote));
  auto stream = KV_TRY(FdStream::open(std::move(fd), UniqueFd()));
  return Connection{std::shared_ptr<ByteStream>(std::move(stream)), std::move(address)};
}

// Connects one socket within the time left; errno-style failure.
Result<UniqueFd> connectOne(const Address& a, Clock::time_point deadline) {
  std::string where = joinHostPort(addressText(reinterpret_cast<const sockaddr*>(&a.storage)),
                                   portOf(reinterpret_cast<const sockaddr*>(&a.storage)));
  UniqueFd fd(::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fail(sysError(errno, "dial", where));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0) return fd;
  // EINPROGRESS is the normal answer of a non-blocking connect; the attempt goes on in the
  // background while poll() waits for its end.
  if (errno != EINPROGRESS) return fail(sysError(errno, "dial", where));
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fail(sysError(kErrTimedOut, "dial", where));
    pollfd p{fd.get(), POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError(errno, "dial", where));
    // Goes round again, so the deadline check above is the one place that reports a timeout.
    if (n == 0) continue;
    // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected, or a
    // code such as ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(sysError(err, "dial", where));
    return fd;
  }
}

}  // namespace

Result<Connection> tcpConnect(const std::string& host, int port, std::chrono::milliseconds timeout) {
  // Taken before the lookup, so time spent resolving the name is taken off the time for
  // connecting.
  auto deadline = Clock::now() + timeout;
  auto addresses = KV_TRY(lookup(host, port, timeout));
  std::optional<Error> last;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    // Each address gets its share of what is left, so one that swallows
    // packets does not use up the time of the others.
    auto left = deadline - Clock::now();
    // Divides by the addresses not yet tried, this one included, so never by zero. With 9 s left
    // and three addresses the first gets 3 s; if it is refused at once, the second gets about 4.5
    // s.
    auto share = left / static_cast<long>(addresses.size() - i);
    auto fd = connectOne(addresses[i], Clock::now() + share);
    if (fd) return connectionOver(std::move(*fd), reinterpret_cast<const sockaddr*>(&addresses[i].storage));
    last = std::move(fd).error();
  }
  // Set by now, because the list is never empty; with several addresses only the last one's error
  // is reported.
  return fail(*last);
}

struct TcpListener::Handles {
  UniqueFd socket;
  UniqueFd wake;  // readable once close() was called
};

TcpListener::TcpListener(std::unique_ptr<Handles> handles, int port) : handles_(std::move(handles)), port_(port) {}

// Defined here because unique_ptr needs the complete Handles to delete it. accept() and close()
// both use the handles, so they must have returned before the listener is destroyed.
TcpListener::~TcpListener() = default;

Result<std::unique_ptr<TcpListener>> TcpListener::open(const std::string& bind, int port) {
  std::vector<Address> candidates;
  if (bind.empty()) {
    Address any6;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&any6.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_any;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    any6.length = sizeof(sockaddr_in6);
    Address any4;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&any4.storage);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    any4.length = sizeof(sockaddr_in);
    candidates = {any6, any4};  // the IPv4 one only where IPv6 is missing
  } else {
    candidates = KV_TRY(lookup(bind, port, std::chrono::seconds(20)));
  }

  std::optional<Error> last;
  // The first candidate that can be bound wins, so a name with several addresses is listened to on
  // just one of them.
  for (const auto& a : candidates) {
    std::string where = joinHostPort(bind, port);
    UniqueFd fd(::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
      last = sysError(errno, "listen", where);
      continue;
    }
    // SO_REUSEADDR lets a restarted server bind its port while old connections on it are still in
    // TIME_WAIT.
    int on = 1, off = 0;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (a.storage.ss_family == AF_INET6 && bind.empty())
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
      last = sysError(errno, "listen", where);
      continue;
    }
    // Asks for the address really bound: when port is 0, this is how port() learns which one the
    // system chose.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
    auto handles = std::make_unique<Handles>();
    handles->socket = std::move(fd);
    handles->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!handles->wake.valid()) return fail(sysError(errno, "eventfd"));
    return std::unique_ptr<TcpListener>(new TcpListener(std::move(handles), portOf(reinterpret_cast<sockaddr*>(&bound))));
  }
  return fail(*last);
}

Result<Connection> TcpListener::accept() {
  while (true) {
    // Checked before each attempt, so callers still queued when close() is called are not handed
    // out.
    if (closed_.load(std::memory_order_acquire)) return fail(Error::connLost());
    sockaddr_storage remote{};
    socklen_t len = sizeof remote;
    int fd = ::accept4(handles_->socket.get(), reinterpret_cast<sockaddr*>(&remote), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return connectionOver(UniqueFd(fd), reinterpret_cast<sockaddr*>(&remote));
    // ECONNABORTED concerns one caller who left while still in the queue; the listener itself is
    // unharmed.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN) return fail(sysError(errno, "accept"));
    // Waits without a time limit for a caller or for close(). A caller may be gone again by the
    // time poll() returns; accept4 then gives EAGAIN instead of blocking. wake is never read, so
    // once signalled it stays readable.
    pollfd p[2] = {{handles_->socket.get(), POLLIN, 0}, {handles_->wake.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return fail(sysError(errno, "poll"));
  }
}

void TcpListener::close() {
  // The flag is set before the write, so an accept() woken by it is sure to find it. The
  // descriptors stay open until destruction; closing them here could let a running accept() use a
  // number the system has given out again.
  if (closed_.exchange(true)) return;
  std::uint64_t one = 1;
  ssize_t ignored = ::write(handles_->wake.get(), &one, sizeof one);
  (void)ignored;
}

void raiseDescriptorLimit() {
  rlimit limit{};
  // Nothing to do when the soft limit already equals the hard one. Otherwise, say with 1024 and
  // 4096, the soft limit goes up to 4096, which needs no privilege; if that fails, the old limit
  // simply stays.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace kv
