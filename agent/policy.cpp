#include "core/policy.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/lang.hpp"
#include "sys/sys.hpp"

namespace kv {

namespace {

const LocalText kPathMissing{"Pfad fehlt", "path is missing"};

Error pathTooLong() {
  return Error::plain(trf("Pfad zu lang (mehr als {} Bytes)", "path too long (more than {} bytes)", kMaxPathBytes));
}

// Symbolic links followed through dangling links before giving up, as the
// kernel's own limit for one lookup.
constexpr int kMaxLinkHops = 40;

bool isSep(char c, PathSystem sys) { return c == '/' || (sys == PathSystem::Windows && c == '\\'); }
char sepOf(PathSystem sys) { return sys == PathSystem::Windows ? '\\' : '/'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the Windows volume prefix: "C:" or the share "\\server\share".
std::size_t volumeLength(std::string_view p, PathSystem sys) {
  if (sys != PathSystem::Windows) return 0;
  if (p.size() >= 2 && p[1] == ':' && isLetter(p[0])) return 2;
  if (p.size() >= 5 && isSep(p[0], sys) && isSep(p[1], sys) && !isSep(p[2], sys)) {
    std::size_t i = 2;
    while (i < p.size() && !isSep(p[i], sys)) ++i;  // server
    if (i >= p.size()) return 0;
    std::size_t shareStart = ++i;
    while (i < p.size() && !isSep(p[i], sys)) ++i;  // share
    if (i == shareStart) return 0;
    return i;
  }
  return 0;
}

// Lower-cases ASCII and the common Latin, Greek and Cyrillic capitals in
// UTF-8, enough for comparing Windows paths as the file system does.
void appendLowerCodePoint(std::string& out, char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') cp += 32;
  else if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) ||
           (cp >= 0x410 && cp <= 0x42F)) cp += 32;
  else if (cp >= 0x400 && cp <= 0x40F) cp += 80;
  else if (cp == 0x178) cp = 0xFF;
  else if ((cp >= 0x100 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177)) cp |= 1;
  else if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) cp += (cp & 1);
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string lowerForCompare(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // Two-byte sequences cover every letter folded above; other bytes pass.
    if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      char32_t cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      appendLowerCodePoint(out, cp);
      i += 2;
    } else {
      if (c < 0x80) appendLowerCodePoint(out, c);
      else out += static_cast<char>(c);
      ++i;
    }
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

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
  bool rooted = !rest.empty() && isSep(rest[0], sys);

  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i < rest.size();) {
    while (i < rest.size() && isSep(rest[i], sys)) ++i;
    std::size_t start = i;
    while (i < rest.size() && !isSep(rest[i], sys)) ++i;
    std::string_view part = rest.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);  // ".." above the root stays the root
      continue;
    }
    parts.push_back(part);
  }

  char sep = sepOf(sys);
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
  if (path[1] == ':') return path.size() > 2 && isSep(path[2], sys);
  return true;  // a network share
}

std::string joinPath(std::string_view base, std::string_view rest, PathSystem sys) {
  if (rest.empty()) return cleanPath(base, sys);
  if (base.empty()) return cleanPath(rest, sys);
  std::string joined(base);
  joined += sepOf(sys);
  joined += rest;
  return cleanPath(joined, sys);
}

std::string parentPath(std::string_view path, PathSystem sys) {
  std::size_t volLen = volumeLength(path, sys);
  std::size_t i = path.size();
  while (i > volLen && !isSep(path[i - 1], sys)) --i;
  std::string head(path.substr(0, i));
  if (head.empty()) return ".";  // a bare name: the current folder
  return cleanPath(head, sys);
}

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

bool withinPath(std::string_view path, std::string_view root, PathSystem sys) {
  std::string p = cleanPath(path, sys);
  std::string r = cleanPath(root, sys);
  if (sys == PathSystem::Windows) {
    p = lowerForCompare(p);
    r = lowerForCompare(r);
  }
  if (p == r) return true;
  if (!isSep(r.back(), sys)) r += sepOf(sys);
  return p.starts_with(r);
}

namespace {

// The length of the root a path begins with ("/", "C:\" or a network share); 0 for a relative one.
std::size_t rootLength(std::string_view path, PathSystem sys) {
  std::size_t at = volumeLength(path, sys);
  if (at < path.size() && isSep(path[at], sys)) ++at;
  return at;
}

// Where each leading part of a cleaned path ends: the root (or volume) first
// when the path has one, then one end per element. "/srv/a" gives 1, 4, 6.
std::vector<std::size_t> prefixEnds(std::string_view path, PathSystem sys) {
  std::vector<std::size_t> ends;
  std::size_t at = rootLength(path, sys);
  if (at > 0) ends.push_back(at);
  while (at < path.size()) {
    while (at < path.size() && isSep(path[at], sys)) ++at;
    while (at < path.size() && !isSep(path[at], sys)) ++at;
    ends.push_back(at);
  }
  return ends;
}

// What follows the leading part that ends at `end`, without its separator.
std::string_view restAfter(std::string_view path, std::size_t end, PathSystem sys) {
  while (end < path.size() && isSep(path[end], sys)) ++end;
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
  out += sepOf(sys);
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

bool isFsRootFor(std::string_view path, std::string_view system) {
  if (system == "windows") {
    while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
    return path.size() == 2 && path[1] == ':';
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path.empty();
}

Result<Policy> Policy::create(std::string_view jail, bool allowSend, bool allowRecv) {
  Policy policy;
  policy.allowSend_ = allowSend;
  policy.allowRecv_ = allowRecv;
  if (jail.empty()) return policy;

  PathSystem sys = runningPathSystem();
  std::string abs = expandHome(jail, sys);
  if (!isAbsolutePath(abs, sys)) abs = joinPath(KV_TRY(currentDirectory()), abs, sys);
  abs = cleanPath(abs, sys);
  auto isDir = examineIsDir(abs);
  if (!isDir || !*isDir)
    return fail(Error::plain(trf("Der freizugebende Ordner {} existiert nicht",
                                 "The folder to share ({}) does not exist", abs)));
  policy.jailReal_ = KV_TRY(realPath(abs));
  Held held = KV_TRY(holdPath(abs));
  if (held.kind() != HeldKind::Folder)
    return fail(Error::plain(trf("Der freizugebende Ordner {} existiert nicht",
                                 "The folder to share ({}) does not exist", abs)));
  policy.jailHeld_ = std::make_shared<const Held>(std::move(held));
  policy.jail_ = std::move(abs);
  return policy;
}

Result<std::string> Policy::resolve(std::string_view path) const {
  std::string_view trimmed = trimSpace(path);
  if (trimmed.empty()) return fail(Error::localized(kPathMissing));
  if (trimmed.size() > kMaxPathBytes) return fail(pathTooLong());
  PathSystem sys = runningPathSystem();
  std::string p = expandHome(trimmed, sys);
  if (!isAbsolutePath(p, sys)) p = joinPath(jail_.empty() ? homeDir() : jail_, p, sys);
  p = cleanPath(p, sys);
  // Joined to the jail or the home folder it may have grown past the bound.
  if (p.size() > kMaxPathBytes) return fail(pathTooLong());
  if (!jail_.empty() && !withinPath(realOfNearest(p), jailReal_, sys)) return fail(outsideJail(p));
  return p;
}

Error Policy::outsideJail(const std::string& path) const {
  return Error::plain(trf("Zugriff verweigert: {} liegt außerhalb des freigegebenen Ordners {}",
                          "Access denied: {} is outside the shared folder {}", path, jail_));
}

namespace {

// The part of `path` below `root` when it lies within it ("" for the root itself).
std::optional<std::string> below(const std::string& path, const std::string& root, PathSystem sys) {
  if (!withinPath(path, root, sys)) return std::nullopt;
  std::string clean = cleanPath(root, sys);
  std::size_t cut = std::min(clean.size(), path.size());
  while (cut < path.size() && isSep(path[cut], sys)) ++cut;
  return path.substr(cut);
}

// Without a jail: the path as given, links followed; when it does not exist,
// what exists of it and the names missing below, found (and made) beneath
// the root of its volume, where every link is followed as the system would.
Result<HeldLookup> holdUnconfined(const std::string& path, MissingFolders missing, PathSystem sys) {
  auto held = holdPath(path);
  if (held) return HeldLookup{std::move(*held), {}};
  if (!isNotFound(held.error())) return fail(held.error());
  std::size_t volume = volumeLength(path, sys);
  std::string root = path.substr(0, volume) + sepOf(sys);
  Held top = KV_TRY(holdPath(root));
  return holdBeneath(top, std::string_view(path).substr(std::min(path.size(), root.size())),
                     std::span<const std::string>(&root, 1), missing);
}

}  // namespace

Result<HeldRequest> Policy::hold(std::string_view path, MissingFolders missing) const {
  return holdResolved(KV_TRY(resolve(path)), missing);
}

bool Policy::entryIsFolder(const std::string& folder, std::string_view name) const {
  auto held = holdResolved(joinPath(folder, name), MissingFolders::Leave);
  return held && held->exists() && held->held.entry.kind() == HeldKind::Folder;
}

Result<HeldRequest> Policy::holdResolved(std::string path, MissingFolders missing) const {
  HeldRequest out;
  out.path = std::move(path);
  PathSystem sys = runningPathSystem();
  if (!jailHeld_) {
    out.held = KV_TRY(holdUnconfined(out.path, missing, sys));
    return out;
  }
  // The request is judged by its place within the jail as written, or, for
  // a way in through a link elsewhere, by the place that resolve() judged.
  auto rel = below(out.path, jail_, sys);
  if (!rel) rel = below(out.path, jailReal_, sys);
  if (!rel) rel = below(realOfNearest(out.path), jailReal_, sys);
  if (!rel) return fail(outsideJail(out.path));
  const std::string roots[] = {jail_, jailReal_};
  auto found = holdBeneath(*jailHeld_, *rel, roots, missing);
  if (!found) {
    if (leavesHeldFolder(found.error())) return fail(outsideJail(out.path));
    return fail(found.error());
  }
  out.held = std::move(*found);
  return out;
}

}  // namespace kv
