// Callers without the key, from many addresses, hold every pairing slot and
// reconnect as soon as they are cut, while the owner pairs and copies a tree:
// the owner always gets through, the listener's threads and memory stay
// bounded, and its screen says what happened in one line a period, not one
// line per caller. The listen command in a process of its own, with
// handshake deadlines and a report period of a few seconds, and real sockets
// on the loopback network; every caller is bound to an address of its own
// (127.0.x.y).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "cli/forked_listener.hpp"
#include "support/random.hpp"
#include "sync/sender.hpp"
#include "sys/errors.hpp"
#include "sys/fd.hpp"
#include "sys/stream.hpp"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFloodCallers = 1100;
constexpr int kOwnerPairings = 20;
constexpr int kWrongGuesses = 12;

// The pairing slots are as many as ever; a caller that holds one is cut
// sooner, and the tallies come every few seconds.
ListenLimits floodLimits() {
  ListenLimits limits;
  limits.tlsAccept = std::chrono::seconds(4);
  limits.pairing = std::chrono::seconds(4);
  limits.reportPeriod = std::chrono::seconds(5);
  return limits;
}
// Long enough for every caller to be cut at both deadlines.
const auto kFloodAtLeast = floodLimits().tlsAccept + floodLimits().pairing;

// 127.0.1.1 and on: never the owner's 127.0.0.1.
std::string floodAddress(int i) { return fmt::format("127.0.{}.{}", 1 + i / 250, 1 + i % 250); }

// A TCP connection from the given loopback address to 127.0.0.1:port.
Result<std::shared_ptr<ByteStream>> connectFrom(const std::string& from, int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(sysError(errno, "socket"));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail(sysError(errno, "bind"));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
    return fail(sysError(errno, "connect"));
  auto stream = KV_TRY(FdStream::open(std::move(fd), UniqueFd()));
  return std::shared_ptr<ByteStream>(std::move(stream));
}

// Callers that go as far as their stage and then wait until the listener
// cuts them, over and over until stopped: a third only open TCP, a third
// finish TLS, a third send the first pairing frame too.
class Flood {
 public:
  Flood(int port, int count) {
    streams_.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) threads_.emplace_back([this, port, i] { run(port, i); });
  }
  ~Flood() { stop(); }
  void stop() {
    stop_.store(true);
    {
      std::lock_guard lock(mu_);
      for (auto& s : streams_)
        if (s) s->close();
    }
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  [[nodiscard]] long connections() const { return connections_.load(); }

 private:
  void run(int port, int i) {
    std::string from = floodAddress(i);
    while (!stop_.load()) {
      auto stream = connectFrom(from, port);
      if (!stream) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      {
        std::lock_guard lock(mu_);
        if (stop_.load()) return;
        streams_[static_cast<std::size_t>(i)] = *stream;
      }
      connections_.fetch_add(1);
      hold(*stream, i % 3);
      (*stream)->close();
    }
  }

  // Returns when the listener has cut the connection (or the flood stops).
  static void hold(const std::shared_ptr<ByteStream>& stream, int stage) {
    char sink[256];
    if (stage == 0) {
      while (true) {
        auto n = stream->readSome(sink);
        if (!n || *n == 0) return;
      }
    }
    auto tls = TlsStream::connect(stream);
    if (!tls) return;
    Channel ch(*tls, "flood");
    if (stage == 2 && !ch.sendMsg(kFrameAuthHello, AuthMsg{kProtoVersion, randHex(16), {}})) return;
    while (ch.recv()) {
    }
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<ByteStream>> streams_;  // GUARDED_BY(mu_)
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<long> connections_{0};
};

// One wrong proof from 127.0.0.1, to the end of the listener's refusal.
void guessWrongKey(int port) {
  auto c = test::rawConnect(port);
  std::string nonce = randHex(16);
  if (!c.ch->sendMsg(kFrameAuthHello, AuthMsg{kProtoVersion, nonce, {}})) return;
  auto server = recvAs<AuthMsg>(*c.ch, kFrameAuthServer);
  if (!server) return;
  auto binding = tlsBinding(*c.tls);
  if (!binding) return;
  Secret wrong = authSecret("70Q2M-XH41T-9BNWC-3FJPE");
  if (!c.ch->sendMsg(kFrameAuthClient, AuthMsg{0, {}, authProof(wrong, "client", nonce, server->nonce, *binding)})) return;
  (void)recvAs<EmptyMsg>(*c.ch, kFrameAuthOK);
}

std::size_t linesWith(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ListenFlood, CallersWithoutTheKeyCannotLockTheOwnerOut) {
  // Both ends of every caller's connection are in this process or the
  // listener; the listener raises its own limit.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_cur, static_cast<rlim_t>(4 * kFloodCallers)) << "descriptor limit too low for the flood";

  test::TempDir dir;
  std::string src = dir / "src", jail = dir / "shared";
  test::makeDirs(jail);
  test::writeRandomTree(src, 40, 4, 50'000, 26);
  test::ForkedListener listener(jail, floodLimits());
  ASSERT_NO_FATAL_FAILURE(test::awaitReady(listener));
  int port = listener.port();
  long baseThreads = listener.status("Threads"), baseRss = listener.status("VmRSS");

  // Wrong guesses at once: the first is said, the rest counted.
  {
    std::vector<std::thread> guessers;
    for (int i = 0; i < kWrongGuesses; ++i) guessers.emplace_back([port] { guessWrongKey(port); });
    for (auto& g : guessers) g.join();
  }

  auto started = Clock::now();
  long peakThreads = 0, peakRss = 0;
  auto sample = [&] {
    peakThreads = std::max(peakThreads, listener.status("Threads"));
    peakRss = std::max(peakRss, listener.status("VmRSS"));
  };
  Flood flood(port, kFloodCallers);
  // Until every slot is held and the callers are being cut.
  while (flood.connections() < kFloodCallers + 200 && Clock::now() - started < std::chrono::seconds(120))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sample();

  int paired = 0;
  std::string failures;
  for (int i = 0; i < kOwnerPairings; ++i) {
    auto remote = test::connectRemote(port);
    sample();
    if (remote) {
      ++paired;
      remote->close();
    } else {
      failures += remote.error().text() + "\n";
    }
  }
  Result<ReceiverStats> copied = fail(Error::plain("not run"));
  if (auto remote = test::connectRemote(port)) {
    RecvReq request;
    request.dst = "copy";
    request.peerOS = "posix";
    if (remote->channel().sendMsg(kFrameReceiveRequest, request) && recvAs<OKMsg>(remote->channel(), kFrameAccepted)) {
      SenderConfig config;
      config.src = src;
      config.peerOS = "posix";
      Sender sender(remote->channel(), config);
      copied = sender.run();
    }
    remote->close();
  } else {
    copied = fail(remote.error());
  }
  sample();
  while (Clock::now() - started < kFloodAtLeast) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    sample();
  }
  long floodConnections = flood.connections();
  flood.stop();
  auto floodTime = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);

  EXPECT_EQ(paired, kOwnerPairings) << failures;
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(copied->okFiles, 40);
  EXPECT_EQ(test::treeSnapshot(jail + "/copy"), test::treeSnapshot(src));

  // The tallies come once the period since the first guess is over.
  EXPECT_TRUE(listener.waitFor("Verbindungsversuche ohne Schlüssel abgewiesen, meist von 127.0.",
                               std::chrono::seconds(150)))
      << listener.out();
  EXPECT_TRUE(listener.waitFor("weitere falsche Kopplungsschlüssel abgelehnt, meist von 127.0.0.1",
                               std::chrono::seconds(10)))
      << listener.out();
  std::string out = listener.out();
  // One line a period at most, and not one naming a single flooding caller.
  std::size_t periods = 1 + static_cast<std::size_t>((Clock::now() - started) / floodLimits().reportPeriod);
  EXPECT_GE(linesWith(out, "Verbindungsversuche ohne Schlüssel abgewiesen"), 1u);
  EXPECT_LE(linesWith(out, "Verbindungsversuche ohne Schlüssel abgewiesen"), periods);
  EXPECT_LE(linesWith(out, "Abgelehnt: falscher Kopplungsschlüssel"), periods);
  EXPECT_LE(linesWith(out, "weitere falsche Kopplungsschlüssel abgelehnt"), periods);
  EXPECT_EQ(linesWith(out, "Verbunden mit 127.0.1."), 0u);
  EXPECT_EQ(linesWith(out, "Verbunden mit 127.0.0.1"), static_cast<std::size_t>(kOwnerPairings + 2));
  EXPECT_LT(linesWith(out, "\n"), 200u) << out;

  std::printf("flood of %d callers for %llds, %ld connections: listener threads %ld before, at most %ld during; "
              "resident memory %ld KiB before, at most %ld KiB during, peak %ld KiB\n",
              kFloodCallers, static_cast<long long>(floodTime.count()), floodConnections, baseThreads, peakThreads,
              baseRss, peakRss, listener.status("VmHWM"));
  for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string_view line(out.data() + at, end - at);
    if (line.find("abgewiesen") != line.npos || line.find("falsche") != line.npos) std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
  }
  RecordProperty("peak_threads", static_cast<int>(peakThreads));
  RecordProperty("peak_rss_kib", static_cast<int>(peakRss));
  // One thread per pairing slot at most, besides the owner's session and
  // the few handlers that let go of their slot and are just ending.
  EXPECT_LE(peakThreads, baseThreads + static_cast<long>(kMaxPendingCallers) + 32);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(listener.status("VmHWM"), 256 * 1024) << "KiB";
#endif

  expectServingUntilCtrlC(listener, port);
}

}  // namespace
}  // namespace kv
