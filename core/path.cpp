/*
 * Works on paths purely as text, under either system's rules. volumeLength() splits off a Windows
 * prefix that no ".." may remove, and cleanPath() normalises the rest; joining, parents and
 * containment all end in cleanPath(), so their results compare as plain strings.
 */
#include "core/path.hpp"

#include <vector>

#include "core/unicode.hpp"

namespace kv {

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool isPathSeparator(char c, PathSystem sys) { return c == '/' || (sys == PathSystem::Windows && c == '\\'); }
char pathSeparator(PathSystem sys) { return sys == PathSystem::Windows ? '\\' : '/'; }

std::size_t volumeLength(std::string_view p, PathSystem sys) {
  if (sys != PathSystem::Windows) return 0;
  if (p.size() >= 2 && p[1] == ':' && isLetter(p[0])) return 2;
  // Five bytes is the shortest share, "\\a\b". A missing or empty share name gives 0, so the text
  // then counts as having no volume. "\\server\share\x" gives 14, without the separator that
  // follows.
  if (p.size() >= 5 && isPathSeparator(p[0], sys) && isPathSeparator(p[1], sys) && !isPathSeparator(p[2], sys)) {
    std::size_t i = 2;
    while (i < p.size() && !isPathSeparator(p[i], sys)) ++i;  // server
    if (i >= p.size()) return 0;
    std::size_t shareStart = ++i;
    while (i < p.size() && !isPathSeparator(p[i], sys)) ++i;  // share
    if (i == shareStart) return 0;
    return i;
  }
  return 0;
}

// Adds at most one separator to the volume: "/a" gives 1, "C:\a" gives 3, and a bare
// "\\server\share" stays at 14.
std::size_t rootLength(std::string_view path, PathSystem sys) {
  std::size_t at = volumeLength(path, sys);
  if (at < path.size() && isPathSeparator(path[at], sys)) ++at;
  return at;
}

PathSystem runningPathSystem() {
#ifdef _WIN32
  return PathSystem::Windows;
#else
  return PathSystem::Posix;
#endif
}

std::string cleanPath(std::string_view path, PathSystem sys) {
  std::size_t volLen = volumeLength(path, sys);
  std::string out(path.substr(0, volLen));
  if (sys == PathSystem::Windows)
    for (auto& c : out)
      if (c == '/') c = '\\';
  std::string_view rest = path.substr(volLen);
  bool rooted = !rest.empty() && isPathSeparator(rest[0], sys);

  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i < rest.size();) {
    while (i < rest.size() && isPathSeparator(rest[i], sys)) ++i;
    std::size_t start = i;
    while (i < rest.size() && !isPathSeparator(rest[i], sys)) ++i;
    std::string_view part = rest.substr(start, i - start);
    // A trailing separator leaves an empty last part, dropped here.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." must not be cancelled by the next one: "a/../../b" becomes "../b", while
      // "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);  // ".." above the root stays the root
      continue;
    }
    parts.push_back(part);
  }

  char sep = pathSeparator(sys);
  if (rooted) out += sep;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

bool isAbsolutePath(std::string_view path, PathSystem sys) {
  if (sys == PathSystem::Posix) return !path.empty() && path[0] == '/';
  std::size_t volLen = volumeLength(path, sys);
  if (volLen == 0) return false;
  // A nonzero volume guarantees two characters, so path[1] can be read. "C:a" is relative to the
  // drive's current folder and not absolute.
  if (path[1] == ':') return path.size() > 2 && isPathSeparator(path[2], sys);
  return true;  // a network share
}

// A leading separator in rest does not replace base: "/a" and "/b" give "/a/b". A ".." in rest can
// climb out of base, so joining confines nothing.
std::string joinPath(std::string_view base, std::string_view rest, PathSystem sys) {
  if (rest.empty()) return cleanPath(base, sys);
  if (base.empty()) return cleanPath(rest, sys);
  std::string joined(base);
  joined += pathSeparator(sys);
  joined += rest;
  return cleanPath(joined, sys);
}

// The parent of a root is that root, and of "." is ".", which lets upward loops stop when nothing
// changes.
std::string parentPath(std::string_view path, PathSystem sys) {
  std::size_t volLen = volumeLength(path, sys);
  std::size_t i = path.size();
  while (i > volLen && !isPathSeparator(path[i - 1], sys)) --i;
  std::string head(path.substr(0, i));
  if (head.empty()) return ".";  // a bare name: the current folder
  return cleanPath(head, sys);
}

bool withinPath(std::string_view path, std::string_view root, PathSystem sys) {
  std::string p = cleanPath(path, sys);
  std::string r = cleanPath(root, sys);
  if (sys == PathSystem::Windows) {
    p = lowerName(p);
    r = lowerName(r);
  }
  if (p == r) return true;
  // Without the closing separator "/srv/share2" would count as within "/srv/share". r is never
  // empty, as cleanPath() gives at least ".".
  if (!isPathSeparator(r.back(), sys)) r += pathSeparator(sys);
  return p.starts_with(r);
}

// Under Posix rules an empty path also counts as a root.
bool isFsRootFor(std::string_view path, PathSystem system) {
  if (system == PathSystem::Windows) {
    while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
    return path.size() == 2 && path[1] == ':';
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path.empty();
}

std::optional<PathSystem> pathSystemOf(std::string_view os) {
  if (os == "windows") return PathSystem::Windows;
  if (os == "posix") return PathSystem::Posix;
  return std::nullopt;
}

}  // namespace kv
