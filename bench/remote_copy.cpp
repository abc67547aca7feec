// Copies a tree to or from a `kovanta agent-stdio` child, the way push and
// pull will: this process runs one side of the transfer, the agent the
// other. It takes the agent's system from its Hello, so the same program
// drives an agent built for another system (under qemu or Wine, through a
// small start script). Prints every note of both sides as
//   note local|peer LEVEL TEXT
// and a last line with the totals:
//   done ok_files ok_bytes failed_files renamed
// Exit code 0 when everything arrived, 1 when files failed, 2 on an error.
//
// Usage: bench_remote_copy push|pull AGENT SOURCE TARGET [--raw-names] [--delete]
//   push: SOURCE is local, TARGET is the agent's; pull: the other way round.
//   --raw-names: the local Sender pretends the agent runs Linux, so names
//   reach a Windows agent unadjusted, as from a careless or hostile peer.
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "agent/agent.hpp"
#include "bench/agent_child.hpp"
#include "sync/receiver.hpp"
#include "sync/sender.hpp"
#include "sys/sys.hpp"

using namespace kv;

namespace {

LogFn printer(const char* side) {
  return [side](LogLevel level, const std::string& text) {
    std::string_view code = logLevelCode(level);
    std::printf("note %s %.*s %s\n", side, static_cast<int>(code.size()), code.data(), text.c_str());
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || (std::strcmp(argv[1], "push") != 0 && std::strcmp(argv[1], "pull") != 0)) {
    std::fprintf(stderr, "usage: %s push|pull AGENT SOURCE TARGET [--raw-names] [--delete]\n", argv[0]);
    return 2;
  }
  bool push = std::strcmp(argv[1], "push") == 0;
  bool rawNames = false, deleteExtras = false;
  for (int i = 5; i < argc; ++i) {
    if (std::strcmp(argv[i], "--raw-names") == 0) rawNames = true;
    if (std::strcmp(argv[i], "--delete") == 0) deleteExtras = true;
  }
  auto agent = bench::startAgent(argv[2]);
  if (!agent) return 2;
  pid_t pid = agent->pid;

  SenderStats sent;
  ReceiverStats received;
  Status outcome;
  {
    std::shared_ptr<ByteStream> stream = std::move(agent->stream);
    Channel ch(stream, "agent");
    outcome = [&]() -> Status {
      std::string greeting(12, '\0');
      KV_TRY(readFull(*stream, std::span<char>(greeting.data(), greeting.size())));
      KV_TRY(ch.sendMsg('H', makeHello(nullptr)));
      Hello peer = KV_TRY(recvAs<Hello>(ch, 'H'));
      if (push) {
        RecvOpts opts;
        opts.deleteExtras = deleteExtras;
        KV_TRY(ch.sendMsg('r', RecvReq{argv[4], opts, makeHello(nullptr).os}));
        (void)KV_TRY(recvAs<OKMsg>(ch, 'K'));
        SenderConfig config;
        config.src = argv[3];
        config.peerOS = rawNames ? "posix" : peer.os;
        config.logLocal = printer("local");
        config.logPeer = printer("peer");
        Sender sender(ch, config);
        auto r = sender.run();
        sent = sender.stats();
        received = KV_TRY(r);
      } else {
        SendReq req;
        req.src = argv[3];
        req.peerOS = makeHello(nullptr).os;
        KV_TRY(ch.sendMsg('t', req));
        (void)KV_TRY(recvAs<OKMsg>(ch, 'K'));
        ReceiverConfig config;
        config.root = argv[4];
        config.opts.deleteExtras = deleteExtras;
        config.logLocal = printer("local");
        config.logPeer = printer("peer");
        config.umask = processUmask();
        Receiver receiver(ch, config);
        auto r = receiver.run();
        received = receiver.stats();
        KV_TRY(r);
      }
      KV_TRY(ch.sendMsg('Q', EmptyMsg{}));
      return ch.flush();
    }();
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!outcome) {
    std::printf("error %s\n", outcome.error().text().c_str());
    return 2;
  }
  std::printf("done %lld %lld %lld %lld\n", static_cast<long long>(received.okFiles),
              static_cast<long long>(received.okBytes),
              static_cast<long long>(received.failed), static_cast<long long>(sent.renamed));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 2;
  return received.failed > 0 ? 1 : 0;
}
