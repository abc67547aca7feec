#include "agent/policy.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/lang.hpp"
#include "core/path.hpp"
#include "core/text.hpp"
#include "sys/places.hpp"
#include "sys/sys.hpp"

namespace kv {

namespace {

const LocalText kPathMissing{"Pfad fehlt", "path is missing"};

Error pathTooLong() {
  return Error::plain(trf("Pfad zu lang (mehr als {} Bytes)", "path too long (more than {} bytes)", kMaxPathBytes));
}

}  // namespace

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
  while (cut < path.size() && isPathSeparator(path[cut], sys)) ++cut;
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
  std::string root = path.substr(0, volume) + pathSeparator(sys);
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
