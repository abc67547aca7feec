// The folder listing behind the app's folder picker on a remote server: the
// folder's subfolders by name (at most kListMaxDirs of them) and the number
// of other entries. The folder is opened through the agent's policy, under a
// jail beneath the held jail, and listed through what was opened, so a link
// swapped in after the check cannot lead the listing outside.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "agent/policy.hpp"
#include "core/requests.hpp"
#include "sys/held.hpp"

namespace kv {

[[nodiscard]] ListRes listDir(const Policy& policy, const std::string& path);

// One held folder being listed; listing_unix.cpp and listing_windows.cpp.
class ListedFolder {
 public:
  // Decides whether the link (or junction) `name` in the folder counts as a folder.
  using LinkIsFolder = std::function<bool(std::string_view name)>;
  // Takes over a held folder. Without linkIsFolder a link counts by its
  // target, followed wherever it leads.
  [[nodiscard]] static std::unique_ptr<ListedFolder> of(Held folder, LinkIsFolder linkIsFolder = {});
  virtual ~ListedFolder() = default;
  // Calls visit for every entry but "." and ".." in the order the system
  // returns them; isFolder is true for a folder and for a link that counts
  // as one.
  [[nodiscard]] virtual Status forEach(const std::function<void(std::string_view name, bool isFolder)>& visit) = 0;
};

}  // namespace kv
