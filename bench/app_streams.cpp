// The app's cost of open event streams: 32 streams, each read by a curl
// process of its own, and 50 notifications a second for 10 seconds.
// Prints the CPU time of this process (the server alone) as a share of one
// core.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/server.hpp"

namespace {

// Measures what the server spends on pushing notifications to a full set of clients. The parent
// starts the server, forks one curl per allowed stream and waits until the server counts them all
// as connected; only then does it take the first processor reading. It notifies at a steady pace,
// takes a second reading and reports the difference against wall time.
struct Cpu {
  double user = 0, system = 0;
  long switches = 0;
};

// RUSAGE_SELF covers all threads of this process but no children, so curl's work stays out.
Cpu cpuNow() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // For example, 2 s and 500,000 µs become 2.5.
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {secs(usage.ru_utime), secs(usage.ru_stime), usage.ru_nvcsw + usage.ru_nivcsw};
}

}  // namespace

int main() {
  using namespace kv;
  using namespace std::chrono_literals;
  auto app = AppServer::create({.noOpen = true}, {.configPath = std::string()});
  if (!app->start()) return 1;
  std::vector<pid_t> readers;
  for (std::size_t i = 0; i < kMaxStreams; ++i) {
    pid_t pid = ::fork();
    // The child becomes curl; _exit is reached only if execl fails, and ends the copy without
    // running the parent's cleanup.
    if (pid == 0) {
      std::string url = fmt::format("http://{}/api/events", app->addr());
      std::string header = "X-KV-Token: " + app->token();
      ::execl("/usr/bin/curl", "curl", "-sN", "-o", "/dev/null", "-H", header.c_str(), url.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    readers.push_back(pid);
  }
  while (app->clients() < static_cast<int>(kMaxStreams)) std::this_thread::sleep_for(10ms);
  constexpr int kSeconds = 10;
  Cpu cpu0 = cpuNow();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50 * kSeconds; ++i) {
    app->notify();
    // Deadlines count from the start, so a late round does not delay those after it: round 499
    // ends at 10 s.
    std::this_thread::sleep_until(start + i * 20ms + 20ms);
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Cpu cpu1 = cpuNow();
  double user = cpu1.user - cpu0.user, system = cpu1.system - cpu0.system;
  fmt::print("32 streams, 50 notifications/s: {:.2f} % of one core ({:.3f} s user, {:.3f} s system in {:.1f} s; "
             "{} context switches)\n",
             100 * (user + system) / wall, user, system, wall, cpu1.switches - cpu0.switches);
  app->shutdown();
  app.reset();
  // Each reader is reaped here; one that has already ended keeps its pid until waitpid, so the
  // signal cannot hit another process.
  for (pid_t pid : readers) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  return 0;
}
