// Helpers for the connection tests: a listening peer served on a thread of
// the test, its event lines, and a raw client that speaks the pairing
// exchange frame by frame the way a hostile or foreign peer might.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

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
#include "support/support.hpp"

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

// A field of /proc/PID/status ("Threads", "VmRSS" in KiB); -1 when unknown.
inline long procStatus(pid_t pid, std::string_view field) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// The port a listener's banner names; 0 before the banner.
inline int bannerPort(const std::string& text) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"((?:Port:\s+|\(Port |\(port )(\d+))"))) return std::stoi(m[1]);
  return 0;
}

// A child's output as a reader thread collects it, for the test to wait on.
class CollectedOutput {
 public:
  void append(const char* data, std::size_t size) {
    std::lock_guard lock(mu_);
    out_.append(data, size);
    changed_.notify_all();
  }
  // The reader reached the end of the output.
  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    changed_.notify_all();
  }
  bool waitFor(std::string_view text, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos || ended_; }) &&
           out_.find(text) != std::string::npos;
  }
  void waitForEnd(std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, timeout, [&] { return ended_; });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string out_;     // GUARDED_BY(mu_)
  bool ended_ = false;  // GUARDED_BY(mu_)
};

// A running `kovanta listen` or `agent` whose standard output is collected
// on a thread, for the test to wait on.
class RunningListener {
 public:
  explicit RunningListener(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), kovantaBinary());
    RunOptions opts;
    opts.env = std::move(env);
    opts.unsetEnv = {"KV_KEY", "KV_LANG"};
    child_ = Child::start(args, opts);
    reader_ = std::thread([this] {
      char buf[4096];
      while (true) {
        auto n = child_->stream()->readSome(buf);
        if (!n || *n == 0) break;
        output_.append(buf, *n);
      }
      output_.end();
    });
  }
  ~RunningListener() {
    if (!waited_) ::kill(child_->pid(), SIGKILL);
    child_->wait(10);
    reader_.join();
  }
  bool waitFor(std::string_view text, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    return output_.waitFor(text, timeout);
  }
  std::string out() { return output_.text(); }
  // The port from the banner.
  int port() { return bannerPort(out()); }
  pid_t pid() const { return child_->pid(); }
  long status(std::string_view field) { return procStatus(pid(), field); }
  // The exit status, once the reader has also taken the last output: the
  // process can end before the reader thread has drained its pipe.
  int wait(int seconds = 10) {
    waited_ = true;
    int status = child_->wait(seconds);
    output_.waitForEnd(std::chrono::seconds(seconds));
    return status;
  }
  // Its error output, read to the end by wait().
  std::string err() { return child_->stderrText(); }
  std::string cmdline() {
    std::ifstream f(fmt::format("/proc/{}/cmdline", pid()), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  std::unique_ptr<Child> child_;
  CollectedOutput output_;
  std::thread reader_;
  bool waited_ = false;
};

}  // namespace kv::test
