#include "sys/places.hpp"

#include <optional>
#include <vector>

#include "core/path.hpp"
#include "sys/sys.hpp"

namespace kv {

std::string homeDir() {
  std::string home = systemHomeDir();
  if (!home.empty()) return home;
  return runningPathSystem() == PathSystem::Windows ? "C:\\" : "/";
}

std::string expandHome(std::string_view path, PathSystem sys) {
  if (path == "~") return homeDir();
  if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || (sys == PathSystem::Windows && path[1] == '\\')))
    return joinPath(homeDir(), path.substr(2), sys);
  return std::string(path);
}

namespace {

// Symbolic links followed through dangling links before giving up, as the
// kernel's own limit for one lookup.
constexpr int kMaxLinkHops = 40;

// Where each leading part of a cleaned path ends: the root (or volume) first
// when the path has one, then one end per element. "/srv/a" gives 1, 4, 6.
std::vector<std::size_t> prefixEnds(std::string_view path, PathSystem sys) {
  std::vector<std::size_t> ends;
  std::size_t at = rootLength(path, sys);
  if (at > 0) ends.push_back(at);
  while (at < path.size()) {
    while (at < path.size() && isPathSeparator(path[at], sys)) ++at;
    while (at < path.size() && !isPathSeparator(path[at], sys)) ++at;
    ends.push_back(at);
  }
  return ends;
}

// What follows the leading part that ends at `end`, without its separator.
std::string_view restAfter(std::string_view path, std::size_t end, PathSystem sys) {
  while (end < path.size() && isPathSeparator(path[end], sys)) ++end;
  return path.substr(end);
}

// The number of leading parts for which `exists` holds. Every part beyond
// one that does not exist cannot exist either, so a binary search finds the
// boundary with a logarithmic number of look-ups, each of one path: the
// cost stays linear in the path's length, however many elements it has.
template <class Exists>
std::size_t existingParts(const std::string& path, const std::vector<std::size_t>& ends, Exists&& exists) {
  std::size_t low = 0, high = ends.size();
  while (low < high) {
    std::size_t mid = low + (high - low) / 2;
    if (exists(path.substr(0, ends[mid]))) low = mid + 1;
    else high = mid;
  }
  return low;
}

std::string joinTail(std::string_view head, std::string_view tail, PathSystem sys) {
  if (head.empty()) return std::string(tail);
  if (tail.empty()) return std::string(head);
  std::string out(head);
  out += pathSeparator(sys);
  out += tail;
  return out;
}

}  // namespace

std::string realOfNearest(std::string_view path) {
  PathSystem sys = runningPathSystem();
  std::string current = cleanPath(path, sys);
  std::string tail;  // the names below `current` that do not exist
  for (int hops = 0;; ++hops) {
    auto ends = prefixEnds(current, sys);
    std::optional<std::string> real;
    std::size_t found = existingParts(current, ends, [&](const std::string& prefix) {
      auto resolved = realPath(prefix);
      if (resolved) real = std::move(*resolved);
      return resolved.has_value();
    });
    // The last look-up that succeeded was the one of the longest part that resolves.
    if (found == ends.size()) return tail.empty() ? *real : joinPath(*real, tail, sys);
    std::string first = current.substr(0, ends[found]);  // the first part that does not resolve
    // A dangling link is where a new entry would really be created: follow
    // it, or a link to a missing place outside would pass as inside.
    if (auto target = readLinkTarget(first)) {
      if (hops >= kMaxLinkHops) return cleanPath(path, sys);
      tail = joinTail(restAfter(current, ends[found], sys), tail, sys);
      if (isAbsolutePath(*target, sys)) {
        current = cleanPath(*target, sys);
      } else {
        std::string parent = found > 0 ? *real : parentPath(first, sys);
        current = joinPath(parent, *target, sys);
      }
      continue;
    }
    if (found == 0) return cleanPath(path, sys);
    return joinPath(*real, joinTail(restAfter(current, ends[found - 1], sys), tail, sys), sys);
  }
}

std::string nearestExisting(std::string_view path) {
  PathSystem sys = runningPathSystem();
  std::string current = cleanPath(path, sys);
  auto ends = prefixEnds(current, sys);
  std::size_t found =
      existingParts(current, ends, [](const std::string& prefix) { return examineIsDir(prefix).has_value(); });
  if (found > 0) return current.substr(0, ends[found - 1]);
  // Nothing exists: the root, where a walk upwards would stop.
  std::size_t root = rootLength(current, sys);
  return root > 0 ? current.substr(0, root) : std::string(".");
}

NearestFree diskFreeNearest(std::string_view path) {
  NearestFree out;
  out.ancestor = nearestExisting(path);
  if (auto space = diskFree(out.ancestor)) out.freeBytes = space->freeBytes;
  return out;
}

}  // namespace kv
