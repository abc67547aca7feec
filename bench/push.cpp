// A push the way the command line will run it: this process is the Sender,
// a `kovanta agent-stdio` child joined by pipes is the Receiver. Prints one
// line of figures for bench/transfer.sh:
//   seconds sent_files sent_bytes uptodate_files wire_bytes rss_self_kib rss_agent_kib
//
// Usage: bench_push KOVANTA-BINARY SOURCE TARGET [compress]
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>

#include "bench/agent_child.hpp"
#include "agent/agent.hpp"
#include "sync/sender.hpp"

using namespace kv;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s KOVANTA-BINARY SOURCE TARGET [compress]\n", argv[0]);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  auto agent = bench::startAgent(argv[1]);
  if (!agent) return 1;
  pid_t pid = agent->pid;

  SenderStats stats;
  Status outcome;
  {
    std::shared_ptr<ByteStream> stream = std::move(agent->stream);
    Channel ch(stream, "agent");
    outcome = [&]() -> Status {
      std::string greeting(12, '\0');
      KV_TRY(readFull(*stream, std::span<char>(greeting.data(), greeting.size())));
      KV_TRY(ch.sendMsg('H', makeHello(nullptr)));
      Hello peer = KV_TRY(recvAs<Hello>(ch, 'H'));
      // As the command does: the agent's Sender is this process, so the
      // digest is the one both Hellos agree on.
      KV_TRY(ch.sendMsg('r', RecvReq{argv[3], {}, {}}));
      (void)KV_TRY(recvAs<OKMsg>(ch, 'K'));
      SenderConfig config;
      config.src = argv[2];
      config.opts.compress = argc > 4 ? argv[4] : "auto";
      config.peerOS = "posix";
      config.digest = agreedDigest(peer);
      Sender sender(ch, config);
      auto r = sender.run();
      stats = sender.stats();
      KV_TRY(r);
      KV_TRY(ch.sendMsg('Q', EmptyMsg{}));
      return ch.flush();
    }();
  }
  int status = 0;
  rusage agentUsage{};
  ::wait4(pid, &status, 0, &agentUsage);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  if (!outcome) {
    std::fprintf(stderr, "push failed: %s\n", outcome.error().text().c_str());
    return 1;
  }
  std::printf("%.3f %lld %lld %lld %lld %ld %ld\n", seconds, static_cast<long long>(stats.sentFiles),
              static_cast<long long>(stats.sentBytes), static_cast<long long>(stats.upToDateFiles),
              static_cast<long long>(stats.wireBytes), self.ru_maxrss, agentUsage.ru_maxrss);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
