// What a piece of work costs this process: processor time (user and
// system, all threads) and the peak of the memory allocated on the heap
// above the level at the start, sampled every millisecond by a thread of
// its own. For checks of the form "costs little", with bounds far from the
// measured values: a quadratic or unbounded case misses them by orders of
// magnitude, so load on the machine does not make them flaky.
#pragma once

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's run-time library; its header comes with clang, not
// with Debian's g++.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace kv::test {

// The sanitizer build runs unoptimised and checks every memory access: the
// same work costs it some twenty times the processor time of the release
// build, so bounds on processor time are scaled by this.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr double kCpuScale = 25;
#else
inline constexpr double kCpuScale = 1;
#endif

struct Cost {
  double cpuSeconds = 0;
  std::size_t peakHeapBytes = 0;  // above the heap in use when the work began
  [[nodiscard]] double peakHeapMiB() const { return static_cast<double>(peakHeapBytes) / (1024.0 * 1024.0); }
};

inline std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

inline double cpuSecondsSoFar() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs `work` and returns what it cost.
inline Cost measureCost(const std::function<void()>& work) {
  const std::size_t base = heapInUse();
  std::atomic<std::size_t> peak{base};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      std::size_t now = heapInUse();
      std::size_t seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const double cpuStart = cpuSecondsSoFar();
  work();
  Cost cost;
  cost.cpuSeconds = cpuSecondsSoFar() - cpuStart;
  done = true;
  sampler.join();
  std::size_t last = heapInUse();
  cost.peakHeapBytes = std::max(peak.load(), last) - base;
  return cost;
}

}  // namespace kv::test
