// The app's relay between two agents, for bench/relay.sh:
//   bench_relay KOVANTA relay SRC DST
//     two `kovanta agent-stdio` children, SRC copied into DST through
//     relaySync; prints "seconds peak_self_kib files bytes"
//   bench_relay KOVANTA frames COUNT [direct]
//     COUNT frames of 16 MiB from a scripted Sender through relaySync (or,
//     with "direct", straight into the scripted Receiver) inside this
//     process; prints "seconds peak_self_kib": the difference of the two
//     is what the relay holds for frames of the largest size.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "app/relay.hpp"
#include "bench/agent_child.hpp"
#include "net/transport.hpp"
#include "sync/records.hpp"
#include "tests/support/scripted_peer.hpp"

using namespace kv;

namespace {

long peakSelfKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

Result<Remote> agentRemote(const char* binary) {
  auto child = bench::startAgent(binary);
  if (!child) return fail(Error::plain("no agent"));
  std::string greeting(12, '\0');
  KV_TRY(readFull(*child->stream, std::span<char>(greeting.data(), greeting.size())));
  return handshakeRemote(std::make_unique<Channel>(child->stream, "agent"));
}

// A peer over an in-memory pipe: Hello first, then the script.
struct Scripted : test::ScriptedPeer {
  explicit Scripted(std::function<void(Channel&)> script) : test::ScriptedPeer(std::move(script)) {
    if (handshakeError) {
      std::fprintf(stderr, "bench: %s\n", handshakeError->text().c_str());
      std::exit(1);
    }
  }
};

void sendFrames(Channel& ch, long count) {
  const std::string block(Channel::kMaxPayload, 'x');
  for (long i = 0; i < count; ++i)
    if (!ch.send(kFrameData, block)) return;
  (void)ch.sendMsg(kFrameSyncEnd, SyncEnd{});
  (void)ch.flush();
}

void drain(Channel& ch) {
  while (auto frame = ch.recv()) {
    if (frame->type == kFrameSyncEnd) {
      (void)ch.sendMsg(kFrameSyncDone, SyncDone{});
      (void)ch.flush();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_relay KOVANTA relay SRC DST | KOVANTA frames COUNT [direct]\n");
    return 2;
  }
  const std::string mode = argv[2];
  auto start = std::chrono::steady_clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  if (mode == "relay" && argc == 5) {
    auto src = agentRemote(argv[1]);
    auto dst = agentRemote(argv[1]);
    if (!src || !dst) return 1;
    ProgressCounters progress;
    start = std::chrono::steady_clock::now();
    RelayResult out = relaySync(*src, *dst, argv[3], argv[4], &progress, {}, SendOpts{}, RecvOpts{});
    if (!out.status) {
      std::fprintf(stderr, "%s\n", out.status.error().text().c_str());
      return 1;
    }
    ProgressFigures f = progress.figures();
    std::printf("%.3f %ld %lld %lld\n", seconds(), peakSelfKiB(), static_cast<long long>(f.files),
                static_cast<long long>(f.bytes));
    return 0;
  }
  if (mode == "frames") {
    const long count = std::atol(argv[3]);
    if (argc > 4 && std::string(argv[4]) == "direct") {
      auto [a, b] = memoryPipePair();
      Channel sender(std::shared_ptr<ByteStream>(std::move(a)), "sender");
      Channel receiver(std::shared_ptr<ByteStream>(std::move(b)), "receiver");
      std::thread drainer([&] {
        while (auto frame = receiver.recv())
          if (frame->type == kFrameSyncEnd) break;
      });
      sendFrames(sender, count);
      drainer.join();
    } else {
      Scripted src([&](Channel& ch) {
        if (!ch.recv()) return;
        (void)ch.sendMsg(kFrameAccepted, OKMsg{});
        (void)ch.flush();
        sendFrames(ch, count);
        (void)ch.recv();
      });
      Scripted dst([&](Channel& ch) {
        if (!ch.recv()) return;
        (void)ch.sendMsg(kFrameAccepted, OKMsg{});
        (void)ch.flush();
        drain(ch);
      });
      RelayResult out = relaySync(src.remote, dst.remote, "/a", "/b", nullptr, {}, SendOpts{}, RecvOpts{});
      if (!out.status) {
        std::fprintf(stderr, "%s\n", out.status.error().text().c_str());
        return 1;
      }
      src.remote.close();
      dst.remote.close();
    }
    std::printf("%.3f %ld\n", seconds(), peakSelfKiB());
    return 0;
  }
  return 2;
}
