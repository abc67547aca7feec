// Helpers for the connection tests: a listening peer served on a thread of
// the test, its event lines, and a raw client that speaks the pairing
// exchange frame by frame the way a hostile or foreign peer might.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "net/auth.hpp"
#include "net/listen.hpp"
#include "net/socket.hpp"
#include "net/tls.hpp"
#include "net/transport.hpp"

namespace kv::test {

inline constexpr const char* kTestKey = "70Q2M-XH41T-9BNWC-3FJPD";

// The event lines a listener reports, for tests to wait on.
class CapturedOutput final : public ListenOutput {
 public:
  void line(std::string_view text) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(text);
    changed_.notify_all();
  }
  void endLive() override {}

  // Whether a line containing text appears within the time.
  bool waitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return containsLocked(text); });
  }
  bool contains(std::string_view text) {
    std::lock_guard lock(mu_);
    return containsLocked(text);
  }
  std::string all() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  bool containsLocked(std::string_view text) const {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A listening peer on 127.0.0.1 (or the given bind) and a free port, served
// on a thread until the test ends.
class TestListener {
 public:
  explicit TestListener(ListenCfg cfg = {}) {
    if (cfg.key.empty()) cfg.key = kTestKey;
    cfg.port = 0;
    auto started = startServer(output_, cfg);
    if (!started) throw std::runtime_error(started.error().text());
    server_ = std::move(*started);
    thread_ = std::thread([this] {
      server_->serve();
      served_.store(true);
    });
  }
  ~TestListener() {
    server_->abort();
    thread_.join();
  }
  [[nodiscard]] int port() const { return server_->port(); }
  Server& server() { return *server_; }
  CapturedOutput& output() { return output_; }
  // Waits until serve() returned by itself.
  bool waitServed(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!served_.load() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return served_.load();
  }

 private:
  CapturedOutput output_;
  std::unique_ptr<Server> server_;
  std::atomic<bool> served_{false};
  std::thread thread_;
};

// A TLS session with a channel to a listener, before any pairing frame.
struct RawClient {
  std::shared_ptr<TlsStream> tls;
  std::unique_ptr<Channel> ch;
};

inline RawClient rawConnect(int port, const std::string& host = "127.0.0.1") {
  auto conn = tcpConnect(host, port, std::chrono::seconds(5));
  if (!conn) throw std::runtime_error(conn.error().text());
  auto tls = TlsStream::connect(conn->stream);
  if (!tls) throw std::runtime_error(tls.error().text());
  RawClient c;
  c.tls = *tls;
  c.ch = std::make_unique<Channel>(c.tls, "test");
  return c;
}

inline Result<Remote> connectRemote(int port, std::string_view key = kTestKey, const std::string& host = "127.0.0.1") {
  auto ch = KV_TRY(dialDirect(host, port, key));
  return handshakeRemote(std::move(ch));
}

}  // namespace kv::test
