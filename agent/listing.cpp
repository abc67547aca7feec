#include "agent/listing.hpp"

#include <algorithm>
#include <queue>
#include <vector>

#include "core/lang.hpp"
#include "core/utf8.hpp"
#include "sys/errors.hpp"
#include "sys/places.hpp"
#include "sys/sys.hpp"

namespace kv {

namespace {

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; });
}

// Keeps the first `cap` folder names in byte order without holding more
// than that many, however large the folder.
class FirstNames {
 public:
  explicit FirstNames(std::size_t cap) : cap_(cap) {}
  void add(std::string_view name) {
    if (heap_.size() == cap_) {
      more_ = true;
      if (name >= heap_.top()) return;
      heap_.pop();
    }
    heap_.emplace(name);
  }
  [[nodiscard]] bool more() const { return more_; }
  [[nodiscard]] std::vector<std::string> sorted() && {
    std::vector<std::string> out;
    out.reserve(heap_.size());
    while (!heap_.empty()) {
      out.push_back(heap_.top());
      heap_.pop();
    }
    std::reverse(out.begin(), out.end());
    return out;
  }

 private:
  std::size_t cap_;
  std::priority_queue<std::string> heap_;  // the largest kept name on top
  bool more_ = false;
};

}  // namespace

ListRes listDir(const Policy& policy, const std::string& path) {
  ListRes res;
  std::string_view folder = path;
  if (blank(folder)) {
    if (!policy.jail().empty()) {
      folder = policy.jail();
    } else if (runningPathSystem() == PathSystem::Windows) {
      res.dirs = fixedDrives();
      return res;
    } else {
      folder = "/";
    }
  }

  auto abs = policy.resolve(folder);
  if (!abs) {
    res.err = abs.error().text();
    return res;
  }
  res.abs = *abs;
  std::string parent = parentPath(res.abs);
  if (parent != res.abs && (policy.jail().empty() || withinPath(realOfNearest(parent), policy.jailReal())))
    res.parent = parent;

  // Opened beneath the held jail; what is listed is what was judged.
  auto held = policy.hold(res.abs, MissingFolders::Leave);
  if (!held) {
    if (held.error().kind() != ErrorKind::System) {
      ListRes refused;
      refused.err = held.error().text();
      return refused;
    }
    res.err = res.abs + ": " + errText(held.error());
    return res;
  }
  if (!held->exists() || held->held.entry.kind() != HeldKind::Folder) {
    Error why = held->exists() ? notAFolder(res.abs) : sysError(kErrNotFound, "open", res.abs);
    res.err = res.abs + ": " + errText(why);
    return res;
  }
  // Under a jail a link is judged beneath the held jail, never by following
  // it: one that leads out is listed as an entry, not as a folder.
  ListedFolder::LinkIsFolder linkIsFolder;
  if (!policy.jail().empty())
    linkIsFolder = [&policy, &res](std::string_view name) { return policy.entryIsFolder(res.abs, name); };
  auto opened = ListedFolder::of(std::move(held->held.entry), std::move(linkIsFolder));

  FirstNames names(kListMaxDirs);
  auto read = opened->forEach([&](std::string_view name, bool isFolder) {
    if (isFolder) names.add(name);
    else ++res.files;
  });
  if (!read) {
    res.files = 0;
    res.err = res.abs + ": " + errText(read.error());
    return res;
  }
  res.more = names.more();
  res.dirs = std::move(names).sorted();
  for (auto& name : res.dirs) name = repairUtf8(name);
  return res;
}

}  // namespace kv
