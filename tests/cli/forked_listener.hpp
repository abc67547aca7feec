// `kovanta listen` as its command runs it (banner, event lines, Ctrl+C) in a
// process forked from the test, with limits of the test's choosing: the load
// tests wait out handshake deadlines and report periods of a few seconds
// instead of the program's, which nothing typed or inherited can shorten.
// A process of its own, so that its threads and memory are measured apart
// from the many callers the test starts.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "cli/listen.hpp"
#include "cli/ui.hpp"
#include "net/net_helpers.hpp"
#include "sys/fd.hpp"

namespace kv::test {

class ForkedListener {
 public:
  // Serves `jail` as `kovanta listen --bind 127.0.0.1 --port 0 --root JAIL`
  // with the test's key would, within `limits`.
  ForkedListener(const std::string& jail, const ListenLimits& limits) {
    // The child would lack the parent's threads (a Deadline's timer, once
    // started, is one) while it inherits their state: each such test runs
    // in a process of its own, as ctest starts them.
    if (procStatus(::getpid(), "Threads") != 1)
      throw std::runtime_error("ForkedListener needs a test process without other threads; run the test alone");
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      readEnd.reset();
      int code = 2;
      {
        UI ui(writeEnd.get(), -1, TermFacts{});
        ListenCfg cfg;
        cfg.bind = "127.0.0.1";
        cfg.port = 0;
        cfg.root = jail;
        cfg.key = kTestKey;
        cfg.limits = limits;
        code = runListener(ui, false, std::move(cfg));
      }
      std::fflush(nullptr);
      ::_exit(code);
    }
    writeEnd.reset();
    reader_ = std::thread([this, fd = std::move(readEnd)] {
      char buf[4096];
      while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output_.append(buf, static_cast<std::size_t>(n));
      }
      output_.end();
    });
  }
  ~ForkedListener() {
    if (!waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    reader_.join();
  }
  ForkedListener(const ForkedListener&) = delete;
  ForkedListener& operator=(const ForkedListener&) = delete;

  bool waitFor(std::string_view text, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    return output_.waitFor(text, timeout);
  }
  std::string out() { return output_.text(); }
  int port() { return bannerPort(out()); }
  pid_t pid() const { return pid_; }
  long status(std::string_view field) { return procStatus(pid_, field); }
  // The exit status once the output is read to its end; 128 + the signal
  // when killed, -1 when the process has not ended within the time.
  int wait(int seconds = 10) {
    int status = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    pid_t done = 0;
    while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done != pid_) return -1;
    waited_ = true;
    output_.waitForEnd(std::chrono::seconds(seconds));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  CollectedOutput output_;
  std::thread reader_;
  bool waited_ = false;
};

// After an attack: still there, still serving a caller with the key, and
// ended cleanly by Ctrl+C.
inline void expectServingUntilCtrlC(ForkedListener& listener, int port) {
  auto next = connectRemote(port);
  ASSERT_TRUE(next) << next.error().text();
  next->close();
  ::kill(listener.pid(), SIGINT);
  EXPECT_EQ(listener.wait(), 0);
}

// Waits for the banner, then pairs once and ends the session, so that every
// thread the listener keeps for good is running before a test measures.
inline void awaitReady(ForkedListener& listener) {
  ASSERT_TRUE(listener.waitFor("Beenden mit Strg+C.")) << listener.out();
  ASSERT_GT(listener.port(), 0) << listener.out();
  auto first = connectRemote(listener.port());
  ASSERT_TRUE(first) << first.error().text();
  first->close();
  ASSERT_TRUE(listener.waitFor("Sitzung mit 127.0.0.1 beendet")) << listener.out();
}

}  // namespace kv::test
