/*
 * Turns a requested path into an absolute one, judges it against the shared folder (the jail), and
 * opens it. Policy::create() records the jail in three forms: as written, with links resolved, and
 * as a held folder. resolve() judges the text of a request by where its links really lead; hold()
 * calls resolve() first and then looks the request up beneath the held folder. Without a jail both
 * work on the whole file system. The path helpers above them are textual, apart from those that
 * ask for the home folder, links or free space.
 */
#include "core/policy.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/lang.hpp"
#include "sys/sys.hpp"

namespace kv {

namespace {

const LocalText kPathMissing{"Pfad fehlt", "path is missing"};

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
  // The share form needs a server and a share name; "\\server" alone gives 0 and is then treated
  // as a path without a volume.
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
  // Most capitals lie a fixed distance from their small letter: 0xC0 becomes 0xE0, 0x410 becomes
  // 0x430, 0x400 becomes 0x450. 0xD7 is the multiplication sign and has no case. In the paired
  // ranges the capital is even (0x100 to 0x101) or odd (0x139 to 0x13A), hence the two different
  // steps; small letters stay as they are.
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

// The folded text has the same byte length as the input: ASCII stays one byte and two-byte letters
// stay two. below() depends on this, since it cuts the unfolded path at a length after a folded
// comparison.
std::string lowerForCompare(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // Two-byte sequences cover every letter folded above; other bytes pass.
    if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      // Bytes C3 89 give 0xC9, which folds to 0xE9 and is written back as C3 A9.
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

// Purely lexical: a ".." removes the name before it without asking whether that name is a link.
// The parts are views into path, so path must outlive the loop that joins them.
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
      // Only a real name may be cancelled; leading ".." elements of a relative path pile up, as in
      // "../../x".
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

// Expects a cleaned path: with a trailing separator, "/a/b/" gives "/a/b" and not "/a". The scan
// stops at the volume, so a drive or share is never cut.
std::string parentPath(std::string_view path, PathSystem sys) {
  std::size_t volLen = volumeLength(path, sys);
  std::size_t i = path.size();
  while (i > volLen && !isSep(path[i - 1], sys)) --i;
  std::string head(path.substr(0, i));
  if (head.empty()) return ".";  // a bare name: the current folder
  return cleanPath(head, sys);
}

// Falls back to a root so that callers get an absolute path even when the system names no home.
std::string homeDir() {
  std::string home = systemHomeDir();
  if (!home.empty()) return home;
  return runningPathSystem() == PathSystem::Windows ? "C:\\" : "/";
}

// Expands the caller's own home only; "~name" comes back unchanged, and so does "~\x" under Posix
// rules.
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
  // A root such as "/" already ends in a separator; a second one would make the prefix "//" and
  // match nothing beneath it.
  if (!isSep(r.back(), sys)) r += sepOf(sys);
  return p.starts_with(r);
}

// Resolves the links of a path whose end may not exist yet. It climbs until something resolves,
// gathering the missing names in tail, then joins them on again: for "/srv/new/x" with only "/srv"
// present, tail grows from "x" to "new/x".
std::string realOfNearest(std::string_view path) {
  PathSystem sys = runningPathSystem();
  std::string current = cleanPath(path, sys);
  std::string tail;
  int hops = 0;
  for (;;) {
    if (auto real = realPath(current)) return tail.empty() ? *real : joinPath(*real, tail, sys);
    // A dangling link is where a new entry would really be created: follow
    // it, or a link to a missing place outside would pass as inside.
    if (auto target = readLinkTarget(current)) {
      // The count makes a ring of links end instead of looping for ever.
      if (++hops > kMaxLinkHops) return cleanPath(path, sys);
      if (isAbsolutePath(*target, sys)) {
        current = cleanPath(*target, sys);
      } else {
        std::string parent = parentPath(current, sys);
        // A relative target starts at the folder that really holds the link. Since joinPath()
        // treats ".." as text, the parent's own links must be resolved first, or "../x" would
        // climb from the wrong place.
        auto realParent = realPath(parent);
        current = joinPath(realParent ? *realParent : parent, *target, sys);
      }
      continue;
    }
    std::string parent = parentPath(current, sys);
    if (parent == current) return cleanPath(path, sys);
    std::size_t cut = current.size();
    while (cut > volumeLength(current, sys) && !isSep(current[cut - 1], sys)) --cut;
    std::string last = current.substr(cut);
    tail = tail.empty() ? last : last + sepOf(sys) + tail;
    current = std::move(parent);
  }
}

std::string nearestExisting(std::string_view path) {
  PathSystem sys = runningPathSystem();
  std::string current = cleanPath(path, sys);
  // Tests whether the examination succeeded, not its answer, so an existing file ends the climb as
  // a folder does.
  while (!examineIsDir(current)) {
    std::string parent = parentPath(current, sys);
    if (parent == current) break;
    current = std::move(parent);
  }
  return current;
}

NearestFree diskFreeNearest(std::string_view path) {
  NearestFree out;
  out.ancestor = nearestExisting(path);
  // On failure freeBytes keeps its initial value, while ancestor is still filled in.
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
  // Leaving the jail members empty is what resolve() and hold() read as "no confinement". The two
  // permissions are set before this, so they hold either way.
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
  // The kind is checked again on the held object, as the name may have come to mean something else
  // since examineIsDir().
  if (held.kind() != HeldKind::Folder)
    return fail(Error::plain(trf("Der freizugebende Ordner {} existiert nicht",
                                 "The folder to share ({}) does not exist", abs)));
  // Shared ownership lets copies of a policy use the same held folder.
  policy.jailHeld_ = std::make_shared<const Held>(std::move(held));
  policy.jail_ = std::move(abs);
  return policy;
}

// Relative requests start at the jail, or at the home folder without one. The result keeps the
// spelling of the request, links unresolved; only the check uses the real place.
Result<std::string> Policy::resolve(std::string_view path) const {
  std::string_view trimmed = trimSpace(path);
  if (trimmed.empty()) return fail(Error::localized(kPathMissing));
  PathSystem sys = runningPathSystem();
  std::string p = expandHome(trimmed, sys);
  if (!isAbsolutePath(p, sys)) p = joinPath(jail_.empty() ? homeDir() : jail_, p, sys);
  p = cleanPath(p, sys);
  // Both sides have their links resolved, so a jail that was itself named through a link still
  // matches.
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
  // withinPath() ignores case on Windows, so the cut goes by length and not by searching for root.
  // "/srv/share/a/b" below "/srv/share" gives "a/b"; the loop skips the separator.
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
  // Other failures, such as a refused access, are passed on instead of being taken for a missing
  // path.
  if (!isNotFound(held.error())) return fail(held.error());
  std::size_t volume = volumeLength(path, sys);
  std::string root = path.substr(0, volume) + sepOf(sys);
  Held top = KV_TRY(holdPath(root));
  // A bare share is one byte shorter than its root: "\\server\share" has 14 and root 15. Without
  // the minimum, substr() would throw.
  return holdBeneath(top, std::string_view(path).substr(std::min(path.size(), root.size())),
                     std::span<const std::string>(&root, 1), missing);
}

}  // namespace

Result<HeldRequest> Policy::hold(std::string_view path, MissingFolders missing) const {
  HeldRequest out;
  out.path = KV_TRY(resolve(path));
  PathSystem sys = runningPathSystem();
  if (!jailHeld_) {
    out.held = KV_TRY(holdUnconfined(out.path, missing, sys));
    return out;
  }
  // The request is judged by its place within the jail as written, or, for
  // a way in through a link elsewhere, by the place that resolve() judged.
  auto rel = below(out.path, jail_, sys);
  // Serves a request that spells the jail by its real path while jail_ goes through a link.
  if (!rel) rel = below(out.path, jailReal_, sys);
  // Serves a link elsewhere that leads in: if "/home/l" points to "/srv/share/a" and the jail is
  // "/srv/share", rel is "a".
  if (!rel) rel = below(realOfNearest(out.path), jailReal_, sys);
  if (!rel) return fail(outsideJail(out.path));
  const std::string roots[] = {jail_, jailReal_};
  auto found = holdBeneath(*jailHeld_, *rel, roots, missing);
  if (!found) {
    // A way that leaves the held folder gets the same refusal as in resolve(), so callers see one
    // message for both.
    if (leavesHeldFolder(found.error())) return fail(outsideJail(out.path));
    return fail(found.error());
  }
  out.held = std::move(*found);
  return out;
}

}  // namespace kv
