// Liveness bounds of the test's choosing instead of a minute, for one test.
#pragma once

#include <chrono>

#include "core/heartbeat.hpp"

namespace kv::test {

struct ShortLiveness {
  explicit ShortLiveness(int silenceMs) { scaleLivenessForTests(std::chrono::milliseconds(silenceMs)); }
  ~ShortLiveness() { scaleLivenessForTests(std::chrono::milliseconds(0)); }
  ShortLiveness(const ShortLiveness&) = delete;
  ShortLiveness& operator=(const ShortLiveness&) = delete;
};

}  // namespace kv::test
