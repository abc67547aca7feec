// The cost of one event-stream snapshot: the app's state built and encoded
// under its lock, plus what a job adds to it: a log of 400 lines and 20
// folder scans, encoded the same way. Prints microseconds per snapshot.
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/server.hpp"
#include "core/json.hpp"
#include "core/requests.hpp"
#include "sync/scan.hpp"

int main() {
  using namespace kv;
  auto app = AppServer::create({}, {.configPath = std::string()});
  std::vector<LogItem> log;
  for (int i = 0; i < 400; ++i)
    log.push_back({"i", fmt::format("Ordner /var/www/site{}/uploads übertragen: {} Dateien, {} MB", i, i * 37, i)});
  std::vector<ScanSummary> scans(20);
  for (int i = 0; i < 20; ++i) {
    ScanSummary& s = scans[i];
    s.path = fmt::format("/var/www/site{}", i);
    s.exists = s.isDir = true;
    s.files = 12345 + i;
    s.bytes = 987654321LL * i;
    for (int k = 0; k < 5; ++k) s.largest.push_back({fmt::format("big{}.iso", k), 1LL << 30, 1});
    for (int k = 0; k < 6; ++k) s.top.push_back({fmt::format("dir{}", k), 1LL << 28, 1000});
    for (int k = 0; k < 6; ++k) s.types.push_back({fmt::format(".ext{}", k), 1LL << 27, 500});
  }
  constexpr int kRounds = 5000;
  std::size_t bytes = 0;
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    std::string snap = app->snapshot();
    json::writeValue(snap, log);
    json::writeValue(snap, scans);
    bytes += snap.size();
  }
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count() / kRounds;
  fmt::print("snapshot with 400 log lines and 20 scans: {:.1f} µs each, {} bytes\n", us, bytes / kRounds);
  return 0;
}
