// A TCP proxy on 127.0.0.1 that breaks the first connection through it in
// the middle: the connection tests' stand-in for a network that fails.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace kv::test {

// Forwards TCP connections to a port; the first one meets its fault once
// `cutAfter` bytes went through it (both directions counted): it is cut,
// reset, or it stalls (nothing is forwarded any more, both sockets stay
// open until the proxy ends).
class CuttingProxy {
 public:
  enum class Fault { Cut, Reset, Stall };
  CuttingProxy(int upstream, std::int64_t cutAfter, Fault fault = Fault::Cut)
      : upstream_(upstream), cutAfter_(cutAfter), fault_(fault) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~CuttingProxy() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : pumps_) t.join();
    ::close(listen_);
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int cuts() const { return cuts_.load(); }
  [[nodiscard]] int connections() const { return connections_.load(); }
  // Bytes forwarded so far, all connections and both directions.
  [[nodiscard]] std::int64_t moved() const { return total_.load(); }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(upstream_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      bool cut = connections_.fetch_add(1) == 0;
      pumps_.emplace_back([this, client, server, cut] { pump(client, server, cut); });
    }
  }
  void pump(int client, int server, bool cut) {
    std::int64_t moved = 0;
    char buf[65536];
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      bool ended = false;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ended = true;
          break;
        }
        if (::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
          ended = true;
          break;
        }
        moved += n;
        total_.fetch_add(n);
      }
      if (cut && moved >= cutAfter_) {
        cuts_.fetch_add(1);
        ended = true;
        if (fault_ == Fault::Stall) {
          while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } else if (fault_ == Fault::Reset) {
          linger hard{1, 0};
          ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          ::close(client);
          ::close(server);
          return;
        }
      }
      if (ended) break;
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    ::close(client);
    ::close(server);
  }

  int upstream_;
  std::int64_t cutAfter_;
  Fault fault_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> cuts_{0};
  std::atomic<int> connections_{0};
  std::atomic<std::int64_t> total_{0};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // acceptor thread only, joined after it
};

}  // namespace kv::test
