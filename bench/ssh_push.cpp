// What an SSH push costs before any file moves: the agent compressed once
// per process, then per connection ssh's login, the upload, the agent's
// start, the Hello exchange and the receive request, after which the Sender
// writes its first sync frame. Runs against the private sshd of
// tests/support/sshd.sh and pushes SOURCE into a fresh temporary folder.
// Prints one line per run and the medians:
//   run N agent_ms hello_ms first_sync_frame_ms push_done_ms
//   image BYTES_OF_THE_FILE BYTES_UPLOADED compress_ms (or the time to read
//   the stream the build appended)
//
// Usage: bench_ssh_push SSHD_STATE KOVANTA SOURCE [RUNS]
//   SSHD_STATE: the folder of `bash tests/support/sshd.sh start SSHD_STATE`
//   KOVANTA: the program to push (a release build, stripped)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "net/agent_blob.hpp"
#include "net/ssh.hpp"
#include "sync/sender.hpp"

using namespace kv;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::map<std::string, std::string> readEnv(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line))
    if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s SSHD_STATE KOVANTA SOURCE [RUNS]\n", argv[0]);
    return 2;
  }
  std::string state = argv[1];
  auto env = readEnv(state + "/env");
  if (env["KV_TEST_SSH_PORT"].empty()) {
    std::fprintf(stderr, "no %s/env\n", state.c_str());
    return 2;
  }
  int runs = argc > 4 ? std::atoi(argv[4]) : 5;

  // What a push uploads: the stream the build appended, or the program
  // compressed here as a build without one does.
  auto compressStart = Clock::now();
  Result<std::string> image = fail(Error::plain(""));
  if (auto built = appendedAgent(argv[2])) image = std::move(*built);
  else image = compressProgram(argv[2]);
  double compressMs = msSince(compressStart);
  if (!image) {
    std::fprintf(stderr, "%s\n", image.error().text().c_str());
    return 2;
  }
  AgentSource agents = [&](std::string_view) -> Result<std::string_view> { return std::string_view(*image); };

  ConnSpec spec;
  spec.mode = ConnMode::Ssh;
  spec.sshTarget = env["KV_TEST_SSH_USER"] + "@127.0.0.1";
  spec.sshPort = std::atoi(env["KV_TEST_SSH_PORT"].c_str());
  spec.sshKey = state + "/id_plain";
  spec.sshOpts = {"BatchMode=yes", "IdentitiesOnly=yes", "UserKnownHostsFile=" + state + "/known_hosts",
                  "GlobalKnownHostsFile=/dev/null"};

  std::vector<double> agentMs, helloMs, firstFrameMs, doneMs;
  for (int run = 1; run <= runs; ++run) {
    std::string target = std::filesystem::temp_directory_path() / ("kv-bench-ssh-" + std::to_string(::getpid()));
    std::filesystem::remove_all(target);
    auto start = Clock::now();
    auto ch = connectSSH(spec, agents);
    if (!ch) {
      std::fprintf(stderr, "%s\n", ch.error().text().c_str());
      return 2;
    }
    Channel& channel = **ch;
    double agentAt = msSince(start), helloAt = 0, firstAt = 0;
    Status outcome = [&]() -> Status {
      KV_TRY(channel.sendMsg('H', makeHello(nullptr)));
      Hello peer = KV_TRY(recvAs<Hello>(channel, 'H'));
      helloAt = msSince(start);
      KV_TRY(channel.sendMsg('r', RecvReq{target, RecvOpts{}, makeHello(nullptr).os}));
      (void)KV_TRY(recvAs<OKMsg>(channel, 'K'));
      firstAt = msSince(start);  // the Sender's SyncBegin goes out now
      SenderConfig config;
      config.src = argv[3];
      config.peerOS = peer.os;
      Sender sender(channel, config);
      (void)KV_TRY(sender.run());
      KV_TRY(channel.sendMsg('Q', EmptyMsg{}));
      return channel.flush();
    }();
    double doneAt = msSince(start);
    channel.close();
    std::filesystem::remove_all(target);
    if (!outcome) {
      std::fprintf(stderr, "%s\n", outcome.error().text().c_str());
      return 2;
    }
    std::printf("run %d %.0f %.0f %.0f %.0f\n", run, agentAt, helloAt, firstAt, doneAt);
    agentMs.push_back(agentAt);
    helloMs.push_back(helloAt);
    firstFrameMs.push_back(firstAt);
    doneMs.push_back(doneAt);
  }
  std::printf("image %llu %zu %.0f\n",
              static_cast<unsigned long long>(std::filesystem::file_size(argv[2])), image->size(), compressMs);
  std::printf("median agent %.0f ms, hello %.0f ms, first sync frame %.0f ms, push done %.0f ms\n",
              median(agentMs), median(helloMs), median(firstFrameMs), median(doneMs));
  return 0;
}
