// Throughput of a WebSocket on 127.0.0.1: the server writing to the client
// (plain frames), the client writing to the server (masked frames), and TLS
// running inside the WebSocket in both directions, as between an app and an
// agent behind a hub. One thread writes 512 KiB blocks, another reads.
//
// Usage: bench_ws [MiB]   (default 1024)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "net/socket.hpp"
#include "net/tls.hpp"
#include "net/ws.hpp"

using namespace kv;

namespace {

struct Pair {
  std::shared_ptr<ByteStream> client, server;
};

Pair wsPair() {
  auto listener = TcpListener::open("127.0.0.1", 0).value();
  std::shared_ptr<ByteStream> accepted;
  std::thread accepting([&] { accepted = listener->accept().value().stream; });
  auto dialled = tcpConnect("127.0.0.1", listener->port(), std::chrono::seconds(5)).value().stream;
  accepting.join();
  return {std::make_shared<WsStream>(dialled, WsRole::Client), std::make_shared<WsStream>(accepted, WsRole::Server)};
}

Pair tlsInWsPair() {
  Pair ws = wsPair();
  auto config = newServerTLS().value();
  std::shared_ptr<ByteStream> server;
  std::thread accepting([&] { server = TlsStream::accept(*config, ws.server).value(); });
  std::shared_ptr<ByteStream> client = TlsStream::connect(ws.client).value();
  accepting.join();
  return {client, server};
}

double threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// MB/s from `from` to `to`.
double run(ByteStream& from, ByteStream& to, std::size_t mib) {
  std::vector<char> block(512 * 1024, 'x');
  auto start = std::chrono::steady_clock::now();
  double writerCpu = 0;
  std::thread writer([&] {
    double begin = threadCpu();
    for (std::size_t i = 0; i < mib * 2; ++i)
      if (!from.writeAll(std::string_view(block.data(), block.size()))) std::abort();
    writerCpu = threadCpu() - begin;
  });
  double readerStart = threadCpu();
  std::vector<char> in(512 * 1024);
  std::size_t total = 0, want = mib * 1024 * 1024;
  while (total < want) {
    auto n = to.readSome(std::span<char>(in.data(), in.size()));
    if (!n || *n == 0) std::abort();
    total += *n;
  }
  writer.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "  writer cpu %.2f s, reader cpu %.2f s, wall %.2f s\n", writerCpu, threadCpu() - readerStart,
               seconds);
  return static_cast<double>(want) / 1e6 / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  for (int round = 0; round < 3; ++round) {
    Pair ws = wsPair();
    double down = run(*ws.server, *ws.client, mib);
    double up = run(*ws.client, *ws.server, mib);
    Pair tls = tlsInWsPair();
    double tlsDown = run(*tls.server, *tls.client, mib);
    double tlsUp = run(*tls.client, *tls.server, mib);
    std::printf("ws server->client %6.0f MB/s   client->server (masked) %6.0f MB/s   "
                "tls in ws %6.0f / %6.0f MB/s\n",
                down, up, tlsDown, tlsUp);
  }
}
