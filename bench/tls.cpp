// Throughput of the byte streams under a direct connection on 127.0.0.1:
// plain TCP and TLS over TCP, one thread writing 512 KiB blocks and another
// reading, so the cost of TLS itself shows apart from the sync protocol.
// Also the cipher alone (AES-128-GCM in 16 KiB records, as TLS seals them)
// on one thread: the least each end of a TLS stream must spend per byte,
// against which the streams' processor time compares.
//
// Usage: bench_tls [MiB]   (default 1024)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "net/socket.hpp"
#include "net/tls.hpp"

using namespace kv;

namespace {

struct Pair {
  std::shared_ptr<ByteStream> client, server;
};

Pair tcpPair() {
  auto listener = TcpListener::open("127.0.0.1", 0).value();
  std::shared_ptr<ByteStream> server;
  std::thread accepting([&] { server = listener->accept().value().stream; });
  auto client = tcpConnect("127.0.0.1", listener->port(), std::chrono::seconds(5)).value().stream;
  accepting.join();
  return {client, server};
}

Pair tlsPair() {
  Pair tcp = tcpPair();
  auto config = newServerTLS().value();
  std::shared_ptr<ByteStream> server;
  std::thread accepting([&] { server = TlsStream::accept(*config, tcp.server).value(); });
  std::shared_ptr<ByteStream> client = TlsStream::connect(tcp.client).value();
  accepting.join();
  return {client, server};
}

double threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double run(const Pair& pair, std::size_t mib) {
  std::vector<char> block(512 * 1024, 'x');
  auto start = std::chrono::steady_clock::now();
  double writerCpu = 0;
  std::thread writer([&] {
    for (std::size_t i = 0; i < mib * 2; ++i)
      if (!pair.client->writeAll(std::string_view(block.data(), block.size()))) std::abort();
    writerCpu = threadCpu();
  });
  double readerStart = threadCpu();
  std::vector<char> in(512 * 1024);
  std::size_t total = 0, want = mib * 1024 * 1024;
  while (total < want) {
    auto n = pair.server->readSome(std::span<char>(in.data(), in.size()));
    if (!n || *n == 0) std::abort();
    total += *n;
  }
  writer.join();
  std::fprintf(stderr, "writer cpu %.3f reader cpu %.3f wall %.3f\n", writerCpu, threadCpu() - readerStart,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor seconds to seal mib MiB in 16 KiB records, one thread.
double sealOnly(std::size_t mib) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char key[16] = {1}, iv[12] = {2}, tag[16];
  std::vector<unsigned char> in(16384, 'x'), out(16384 + 16);
  double start = threadCpu();
  for (std::size_t i = 0; i < mib * 64; ++i) {
    iv[11] = static_cast<unsigned char>(i);
    int n = 0;
    if (EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, iv) != 1 ||
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, out.data() + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) != 1)
      std::abort();
  }
  EVP_CIPHER_CTX_free(ctx);
  return threadCpu() - start;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  for (int round = 0; round < 3; ++round) {
    double tcp = run(tcpPair(), mib);
    double tls = run(tlsPair(), mib);
    std::printf("tcp %7.0f MB/s   tls %7.0f MB/s\n", mib * 1.048576 / tcp, mib * 1.048576 / tls);
    std::fprintf(stderr, "cipher alone cpu %.3f\n", sealOnly(mib));
  }
}
