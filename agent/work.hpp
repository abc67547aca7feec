// Records of the agent's work requests that carry sync types: the scan reply.
#pragma once

#include <vector>

#include "core/json.hpp"
#include "sync/scan.hpp"

namespace kv {

struct ScanRes {
  std::vector<ScanSummary> results;
  static constexpr auto jsonFields() { return std::tuple{json::field("results", &ScanRes::results)}; }
};

}  // namespace kv
