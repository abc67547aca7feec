// The push of bench_push, through the listening peer instead of a pipe: a
// `kovanta listen --once` child on 127.0.0.1, reached over TCP with TLS and
// the pairing exchange, and this process's Sender. Prints the same line of
// figures as bench_push, for bench/transfer.sh:
//   seconds sent_files sent_bytes uptodate_files wire_bytes rss_self_kib rss_listener_kib
// and the negotiated cipher suite on standard error.
//
// Usage: bench_listen_push KOVANTA-BINARY SOURCE TARGET [compress]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/stream.hpp"
#include "net/transport.hpp"
#include "sync/sender.hpp"

extern char** environ;

using namespace kv;

namespace {

constexpr const char* kKey = "BENCH-PAIRING-KEY-0000";

// Starts the listener with the key in its environment and returns its pid
// and the port from its banner.
bool startListener(const char* binary, pid_t& pid, int& port, UniqueFd& output) {
  auto out = makePipe().value();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out.write.get(), 1);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string("KV_KEY=") + kKey);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const char* args[] = {binary, "listen", "--bind", "127.0.0.1", "--port", "0", "--once", "--mode", "receive", nullptr};
  int rc = posix_spawn(&pid, binary, &fa, nullptr, const_cast<char**>(args), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  out.write.reset();
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(out.read.get(), buf, sizeof buf);
    if (n <= 0) return false;
    text.append(buf, static_cast<std::size_t>(n));
    auto at = text.find("Port:");
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      port = std::atoi(text.c_str() + at + 5);
      output = std::move(out.read);
      return port > 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s KOVANTA-BINARY SOURCE TARGET [compress]\n", argv[0]);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int port = 0;
  UniqueFd listenerOutput;
  if (!startListener(argv[1], pid, port, listenerOutput)) {
    std::fprintf(stderr, "listener did not start\n");
    return 1;
  }

  SenderStats stats;
  Status outcome = [&]() -> Status {
    auto channel = KV_TRY(dialDirect("127.0.0.1", port, kKey));
    Remote remote = KV_TRY(handshakeRemote(std::move(channel)));
    RecvReq request;
    request.dst = argv[3];
    request.peerOS = "posix";
    KV_TRY(remote.channel().sendMsg('r', request));
    (void)KV_TRY(recvAs<OKMsg>(remote.channel(), 'K'));
    SenderConfig config;
    config.src = argv[2];
    config.opts.compress = argc > 4 ? argv[4] : "auto";
    config.peerOS = "posix";
    Sender sender(remote.channel(), config);
    auto r = sender.run();
    stats = sender.stats();
    KV_TRY(r);
    remote.close();
    return {};
  }();
  if (!outcome) ::kill(pid, SIGTERM);
  int status = 0;
  rusage listenerUsage{};
  ::wait4(pid, &status, 0, &listenerUsage);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  if (!outcome) {
    std::fprintf(stderr, "push failed: %s\n", outcome.error().text().c_str());
    return 1;
  }
  std::printf("%.3f %lld %lld %lld %lld %ld %ld\n", seconds, static_cast<long long>(stats.sentFiles),
              static_cast<long long>(stats.sentBytes), static_cast<long long>(stats.upToDateFiles),
              static_cast<long long>(stats.wireBytes), self.ru_maxrss, listenerUsage.ru_maxrss);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
