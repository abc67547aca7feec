// The listener under load, the listen command in a process of its own with
// a TLS deadline of a few seconds, and real sockets: 200
// callers that connect and say nothing and 200 that send random bytes,
// while a legitimate client copies a tree. The copy succeeds, the listener's
// threads and memory stay bounded, every silent caller is dropped at the
// deadline of the TLS handshake, and the listener goes on serving. Each
// caller comes from a loopback address of its own (127.0.x.y), so that no
// source's share of the pairing slots cuts one before its time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "cli/forked_listener.hpp"
#include "support/random.hpp"
#include "sync/sender.hpp"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

// A plain TCP connection from the loopback address `from` to 127.0.0.1,
// outside every layer of the program.
int rawConnect(const std::string& from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

struct Caller {
  int fd = -1;
  Clock::time_point opened;
  std::optional<Clock::time_point> dropped;
};

// Watches the callers on a thread and notes when the listener closes each.
class DropWatch {
 public:
  explicit DropWatch(std::vector<Caller>& callers) : callers_(callers) {
    thread_ = std::thread([this] { run(); });
  }
  ~DropWatch() {
    stop_.store(true);
    thread_.join();
  }
  std::size_t open() {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(callers_.begin(), callers_.end(), [](const Caller& c) { return !c.dropped; }));
  }

 private:
  void run() {
    char sink[65536];
    while (!stop_.load()) {
      std::vector<pollfd> fds;
      std::vector<std::size_t> index;
      {
        std::lock_guard lock(mu_);
        for (std::size_t i = 0; i < callers_.size(); ++i) {
          if (callers_[i].dropped) continue;
          fds.push_back({callers_[i].fd, POLLIN, 0});
          index.push_back(i);
        }
      }
      if (fds.empty()) return;
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      auto now = Clock::now();
      std::lock_guard lock(mu_);
      for (std::size_t k = 0; k < fds.size(); ++k) {
        if (!fds[k].revents) continue;
        // A TLS alert or nothing; the end of the stream is what counts.
        ssize_t n = ::recv(fds[k].fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) callers_[index[k]].dropped = now;
      }
    }
  }

  std::vector<Caller>& callers_;
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ListenLoad, SilentAndGarbageCallersDoNotStopALegitimateCopy) {
  test::TempDir dir;
  std::string src = dir / "src", jail = dir / "shared";
  test::makeDirs(jail);
  test::writeRandomTree(src, 300, 10, 200'000, 11);
  ListenLimits limits;
  limits.tlsAccept = std::chrono::seconds(3);
  const auto deadline = limits.tlsAccept;
  test::ForkedListener listener(jail, limits);
  ASSERT_NO_FATAL_FAILURE(test::awaitReady(listener));
  int port = listener.port();
  long baseThreads = listener.status("Threads"), baseRss = listener.status("VmRSS");

  std::mt19937 rng(11);
  std::vector<Caller> callers;
  for (int i = 0; i < 400; ++i) {
    Caller c;
    c.fd = rawConnect(fmt::format("127.0.{}.{}", 1 + i / 250, 1 + i % 250), port);
    ASSERT_GE(c.fd, 0) << "caller " << i;
    c.opened = Clock::now();
    if (i % 2 == 1) {
      std::string junk(1 + rng() % 8192, '\0');
      for (auto& ch : junk) ch = static_cast<char>(rng());
      (void)::send(c.fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    }
    callers.push_back(c);
  }
  DropWatch watch(callers);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long loadThreads = listener.status("Threads"), loadRss = listener.status("VmRSS");

  // The legitimate copy, while the callers hang on.
  auto remote = test::connectRemote(port);
  ASSERT_TRUE(remote) << remote.error().text();
  RecvReq request;
  request.dst = "copy";
  request.peerOS = "posix";
  ASSERT_TRUE(remote->channel().sendMsg(kFrameReceiveRequest, request));
  ASSERT_TRUE(recvAs<OKMsg>(remote->channel(), kFrameAccepted));
  SenderConfig config;
  config.src = src;
  config.peerOS = "posix";
  Sender sender(remote->channel(), config);
  auto copied = sender.run();
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(copied->okFiles, 300);
  EXPECT_EQ(test::treeSnapshot(jail + "/copy"), test::treeSnapshot(src));
  long copyThreads = listener.status("Threads"), copyRss = listener.status("VmRSS");
  remote->close();

  // Every silent caller is dropped at the deadline, none before. The
  // deadline runs from when the listener took the caller up, which a
  // loaded machine or a sanitizer build may delay by some seconds.
  auto until = callers.front().opened + deadline + std::chrono::seconds(12);
  while (watch.open() > 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(watch.open(), 0u);
  int early = 0;
  for (std::size_t i = 0; i < callers.size(); ++i) {
    if (!callers[i].dropped) continue;
    auto after = *callers[i].dropped - callers[i].opened;
    if (i % 2 == 0 && after < deadline - std::chrono::milliseconds(500)) ++early;
    EXPECT_LT(after, deadline + std::chrono::seconds(10)) << "caller " << i;
  }
  EXPECT_EQ(early, 0) << "silent callers dropped before the deadline";
  for (auto& c : callers) ::close(c.fd);
  // A handler's thread ends just after it closed its caller.
  long afterThreads = listener.status("Threads");
  for (int i = 0; i < 100 && afterThreads > baseThreads; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    afterThreads = listener.status("Threads");
  }
  long peakRss = listener.status("VmHWM");

  std::printf("listener under load: threads %ld before, %ld with 400 callers, %ld during the copy, %ld after the "
              "deadline; resident memory %ld KiB before, %ld KiB with the callers, %ld KiB during the copy, peak %ld "
              "KiB\n",
              baseThreads, loadThreads, copyThreads, afterThreads, baseRss, loadRss, copyRss, peakRss);
  RecordProperty("threads_with_callers", static_cast<int>(loadThreads));
  RecordProperty("peak_rss_kib", static_cast<int>(peakRss));
  // At most one handler per caller, and none left once they are gone.
  EXPECT_LE(loadThreads, baseThreads + 400);
  EXPECT_LE(afterThreads, baseThreads);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peakRss, 256 * 1024) << "KiB";
#endif

  expectServingUntilCtrlC(listener, port);
}

}  // namespace
}  // namespace kv
