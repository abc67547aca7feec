// Throughput of the framed channel against a plain write/read loop over the
// same pipe between two threads: 512 KiB raw frames, and small JSON records.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "agent/agent.hpp"
#include "core/channel.hpp"
#include "sys/stream.hpp"

using namespace kv;
using Clock = std::chrono::steady_clock;

namespace {

// Times three transfers between a writer thread and the calling thread: bare system calls, raw
// frames through a Channel, and encoded records through a Channel. Each run builds its own pipes
// and buffers before the clock starts, and stops the clock once the writer has been joined. The
// reader counts what arrives and complains on standard error if the total is off. main repeats the
// two bulk loops and keeps the fastest time of each, while the record loop runs once.
constexpr std::size_t kFrame = 512 * 1024;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Sends whole blocks only, so totalBytes must be a multiple of kFrame for the final count to
// match.
double plainLoop(std::size_t totalBytes) {
  auto p = makePipe().value();
  std::string block(kFrame, 'x');
  auto start = Clock::now();
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < totalBytes; sent += kFrame) {
      std::string_view rest = block;
      // A pipe may take only part of a block per call, so the rest is offered again until none is
      // left.
      while (!rest.empty()) {
        ssize_t n = ::write(p.write.get(), rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    // Closing the write end is what gives the reader its end of file; without it the read loop
    // below would block for good.
    p.write.reset();
  });
  std::vector<char> buf(kFrame);
  std::size_t got = 0;
  while (true) {
    ssize_t n = ::read(p.read.get(), buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  writer.join();
  auto end = Clock::now();
  if (got != totalBytes) std::fprintf(stderr, "plain loop lost bytes\n");
  return seconds(start, end);
}

// Crosses two pipes into a two-way link: p carries from the first channel to the second, back
// carries the other way. Each stream takes over one end of either pipe.
std::pair<std::unique_ptr<Channel>, std::unique_ptr<Channel>> channelPair() {
  auto p = makePipe().value();
  auto back = makePipe().value();
  std::shared_ptr<ByteStream> a = FdStream::open(std::move(back.read), std::move(p.write)).value();
  std::shared_ptr<ByteStream> b = FdStream::open(std::move(p.read), std::move(back.write)).value();
  return {std::make_unique<Channel>(a, "a"), std::make_unique<Channel>(b, "b")};
}

// The end is marked by an 'e' frame rather than by closing the pipe, since both channels stay open
// until the function returns.
double framedLoop(std::size_t totalBytes) {
  auto [tx, rx] = channelPair();
  std::string block(kFrame, 'x');
  auto start = Clock::now();
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < totalBytes; sent += kFrame)
      if (!tx->send('D', block)) return;
    (void)tx->send('e', "");
    (void)tx->flush();
  });
  std::size_t got = 0;
  while (true) {
    auto f = rx->recvRaw();
    if (!f || f->type == 'e') break;
    got += f->payload.size();
  }
  writer.join();
  auto end = Clock::now();
  if (got != totalBytes) std::fprintf(stderr, "framed loop lost bytes\n");
  return seconds(start, end);
}

// Encoding happens on the writer thread and decoding on this one, so the two overlap and the time
// is not their sum.
double recordLoop(int count) {
  auto [tx, rx] = channelPair();
  StatRes rec{"/var/www/site/uploads/2024", true, true, 123456789012, "www-data:www-data", ""};
  auto start = Clock::now();
  std::thread writer([&] {
    for (int i = 0; i < count; ++i)
      if (!tx->sendMsg('S', rec)) return;
    (void)tx->send('e', "");
    (void)tx->flush();
  });
  int got = 0;
  while (true) {
    auto f = rx->recvRaw();
    if (!f || f->type == 'e') break;
    if (!decode<StatRes>(f->payload)) break;
    ++got;
  }
  writer.join();
  auto end = Clock::now();
  if (got != count) std::fprintf(stderr, "record loop lost records\n");
  return seconds(start, end);
}

}  // namespace

int main(int argc, char** argv) {
  // The argument is in MiB, so the total always splits into whole frames: the default 4096 makes
  // 8,192 of them.
  std::size_t totalBytes = (argc > 1 ? std::stoul(argv[1]) : 4096) * 1024 * 1024;
  const int rounds = 5;
  // Starting values far above a real run, so the first round replaces them.
  double plainBest = 1e9, framedBest = 1e9;
  for (int r = 0; r < rounds; ++r) {
    plainBest = std::min(plainBest, plainLoop(totalBytes));
    framedBest = std::min(framedBest, framedLoop(totalBytes));
  }
  double mb = static_cast<double>(totalBytes) / 1e6;
  std::printf("512 KiB frames over a pipe, %zu MiB, best of %d rounds\n", totalBytes >> 20, rounds);
  std::printf("  plain write/read loop: %8.0f MB/s\n", mb / plainBest);
  // Both loops move the same bytes, so the ratio of times is the ratio of speeds: 2.0 s plain
  // against 2.5 s framed gives 80%.
  std::printf("  framed channel:        %8.0f MB/s  (%.0f%% of plain)\n", mb / framedBest, 100.0 * plainBest / framedBest);
  const int records = 200000;
  double rec = recordLoop(records);
  std::printf("small JSON records (StatRes, encode+send+recv+decode): %.0f records/s, %.2f us each\n",
              records / rec, 1e6 * rec / records);
  return 0;
}
