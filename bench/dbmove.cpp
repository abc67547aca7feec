// A database move the way the app will run it: two `kovanta agent-stdio`
// children, one exporting from the source server and one importing into
// the target server, and this process forwarding the frames between them.
// Prints one line of figures for bench/dbmove.sh:
//   seconds dump_bytes z_frames d_frames rss_source_kib rss_target_kib rss_self_kib
//   cpu_source_s cpu_target_s
// (each agent's own peak memory and processor time, without the database
// programs it ran)
//
// With KV_BENCH_RELAY=app in the environment the app's relayDB forwards
// instead of the test driver (the frame counts then show as 0).
//
// Usage: bench_dbmove KOVANTA-BINARY SRC-HOST SRC-PORT DST-HOST DST-PORT USER PASS DATABASE...
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agent/agent.hpp"
#include "app/relay.hpp"
#include "bench/agent_child.hpp"
#include "net/transport.hpp"
#include "sync/records.hpp"
#include "tests/support/db_relay.hpp"

using namespace kv;

namespace {

// Greeting and Hello; the channel then belongs to the caller.
Status handshake(ByteStream& stream, Channel& ch) {
  std::string greeting(12, '\0');
  KV_TRY(readFull(stream, std::span<char>(greeting.data(), greeting.size())));
  KV_TRY(ch.sendMsg('H', makeHello(nullptr)));
  (void)KV_TRY(recvAs<Hello>(ch, 'H'));
  return {};
}

// Peak resident memory of a running process of its own, in KiB. (The
// usage that wait4 reports for an agent would include the database
// programs it started and waited for.)
long peakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// Processor time (user and system) of a running process of its own, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The fields after the command name, which may hold blanks itself.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 9) {
    std::fprintf(stderr, "usage: %s KOVANTA-BINARY SRC-HOST SRC-PORT DST-HOST DST-PORT USER PASS DATABASE...\n", argv[0]);
    return 2;
  }
  DBDumpReq dump{DBCreds{argv[2], std::atoi(argv[3]), argv[6], argv[7]}, {}};
  for (int i = 8; i < argc; ++i) dump.databases.emplace_back(argv[i]);
  DBLoadReq load{DBCreds{argv[4], std::atoi(argv[5]), argv[6], argv[7]}, dump.databases};

  auto start = std::chrono::steady_clock::now();
  auto source = bench::startAgent(argv[1]);
  auto target = bench::startAgent(argv[1]);
  if (!source || !target) return 1;
  test::RelayOutcome out;
  Status outcome;
  long sourcePeak = -1, targetPeak = -1;
  double sourceCpu = -1, targetCpu = -1;
  const char* relay = std::getenv("KV_BENCH_RELAY");
  const bool appRelay = relay && std::string(relay) == "app";
  {
    if (appRelay) {
      outcome = [&]() -> Status {
        auto remoteOf = [](bench::AgentChild& child) -> Result<Remote> {
          std::string greeting(12, '\0');
          KV_TRY(readFull(*child.stream, std::span<char>(greeting.data(), greeting.size())));
          return handshakeRemote(std::make_unique<Channel>(child.stream, "agent", nullptr));
        };
        Remote src = KV_TRY(remoteOf(*source));
        Remote dst = KV_TRY(remoteOf(*target));
        ProgressCounters progress;
        DBRelayResult moved = relayDB(src, dst, load.creds, dump.creds, dump.databases, &progress);
        sourcePeak = peakKiB(source->pid);
        targetPeak = peakKiB(target->pid);
        sourceCpu = cpuSeconds(source->pid);
        targetCpu = cpuSeconds(target->pid);
        out.end = DBEnd{"", progress.figures().scanBytes};
        out.result = DBRes{};
        return moved.status;
      }();
      source->stream.reset();
      target->stream.reset();
    }
  }
  if (!appRelay) {
    Channel sourceCh(source->stream, "source"), targetCh(target->stream, "target");
    outcome = [&]() -> Status {
      KV_TRY(handshake(*source->stream, sourceCh));
      KV_TRY(handshake(*target->stream, targetCh));
      out = test::relayDatabases(sourceCh, targetCh, dump, load);
      sourcePeak = peakKiB(source->pid);
      targetPeak = peakKiB(target->pid);
      sourceCpu = cpuSeconds(source->pid);
      targetCpu = cpuSeconds(target->pid);
      if (out.failure) return fail(*out.failure);
      for (Channel* ch : {&sourceCh, &targetCh}) {
        KV_TRY(ch->sendMsg('Q', EmptyMsg{}));
        KV_TRY(ch->flush());
      }
      return {};
    }();
    source->stream.reset();
    target->stream.reset();
  }
  int sourceStatus = 0, targetStatus = 0;
  ::waitpid(source->pid, &sourceStatus, 0);
  ::waitpid(target->pid, &targetStatus, 0);
  rusage self{};
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::getrusage(RUSAGE_SELF, &self);

  if (!outcome) {
    std::fprintf(stderr, "move failed: %s\n", outcome.error().text().c_str());
    return 1;
  }
  std::string problem = !out.targetRefused.empty() ? out.targetRefused
                        : !out.sourceRefused.empty() ? out.sourceRefused
                        : out.end && !out.end->err.empty() ? out.end->err
                        : out.result && !out.result->err.empty() ? out.result->err
                                                                 : std::string();
  if (!problem.empty() || !out.end || !out.result) {
    std::fprintf(stderr, "move failed: %s\n", problem.c_str());
    return 1;
  }
  std::printf("%.3f %lld %lld %lld %ld %ld %ld %.2f %.2f\n", seconds, static_cast<long long>(out.end->bytes),
              static_cast<long long>(out.deflateFrames), static_cast<long long>(out.dataFrames), sourcePeak, targetPeak,
              self.ru_maxrss, sourceCpu, targetCpu);
  return 0;
}
