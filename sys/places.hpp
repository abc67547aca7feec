// Places on this machine's file system that paths are judged by: the home
// folder, tilde expansion, the nearest existing ancestor of a path (with its
// links resolved) and that ancestor's free space. The lexical path helpers
// they build on are in core/path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/path.hpp"

namespace kv {

[[nodiscard]] std::string homeDir();
[[nodiscard]] std::string expandHome(std::string_view path, PathSystem sys = runningPathSystem());
// The path with the links of its longest existing part resolved, what does
// not exist appended as written (dangling links followed).
[[nodiscard]] std::string realOfNearest(std::string_view path);
[[nodiscard]] std::string nearestExisting(std::string_view path);
struct NearestFree {
  std::int64_t freeBytes = -1;  // -1 when unknown
  std::string ancestor;
};
[[nodiscard]] NearestFree diskFreeNearest(std::string_view path);

}  // namespace kv
