// A small controller for trying the agent by hand: starts `kovanta
// agent-stdio` as a child, exchanges Hello records, asks about a folder and
// quits, printing what it got.
#include <sys/wait.h>

#include <cstdio>

#include "bench/agent_child.hpp"
#include "agent/agent.hpp"
#include "core/lang.hpp"

using namespace kv;

// Holds one fixed conversation with the child in lock step: a twelve-byte greeting, a Hello each
// way, one stat request with its answer, then a quit record. Each step in the lambda returns early
// on an error, so a failure skips the remaining steps but still reaches the close and the wait
// below. The exit code reported is the child's own, whatever became of the exchange.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s KOVANTA-BINARY FOLDER\n", argv[0]);
    return 2;
  }
  auto agent = bench::startAgent(argv[1]);
  if (!agent) return 1;
  pid_t pid = agent->pid;

  int exitCode = 1;
  {
    std::shared_ptr<ByteStream> stream = std::move(agent->stream);
    std::string greeting(12, '\0');
    if (readFull(*stream, std::span<char>(greeting.data(), greeting.size())) && greeting == kAgentGreeting) {
      std::printf("agent greeting received\n");
      Channel ch(stream, "agent");
      auto run = [&]() -> Status {
        KV_TRY(ch.sendMsg('H', makeHello(nullptr)));
        Hello h = KV_TRY(recvAs<Hello>(ch, 'H'));
        std::printf("agent: Kovanta %s on %s, user %s, home %s, admin %s\n", h.version.c_str(), h.system.c_str(),
                    h.user.c_str(), h.home.c_str(), h.admin ? "yes" : "no");
        KV_TRY(ch.sendMsg('s', StatReq{argv[2]}));
        StatRes st = KV_TRY(recvAs<StatRes>(ch, 'S'));
        std::printf("stat %s: exists=%s folder=%s free=%lld bytes owner=%s%s%s\n", st.abs.c_str(),
                    st.exists ? "yes" : "no", st.isDir ? "yes" : "no", static_cast<long long>(st.free),
                    st.owner.c_str(), st.err.empty() ? "" : " error=", st.err.c_str());
        KV_TRY(ch.sendMsg('Q', EmptyMsg{}));
        // Pushes the quit record out before the stream is closed below.
        return ch.flush();
      };
      if (auto st = run(); !st) std::fprintf(stderr, "error: %s\n", st.error().text().c_str());
    }
    // Must come before waitpid: a child still waiting for input would otherwise never see it end,
    // and both processes would wait.
    stream->close();
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and counts as 1.
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  std::printf("agent exited with code %d\n", exitCode);
  return exitCode;
}
