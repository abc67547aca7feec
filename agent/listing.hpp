// The folder listing behind the app's folder picker on a remote server: the
// folder's subfolders by name (at most kListMaxDirs of them) and the number
// of other entries. The path goes through the agent's policy, and under a
// jail the folder actually opened is judged again, so a link swapped in
// after the check cannot lead the listing outside.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/policy.hpp"
#include "core/requests.hpp"

namespace kv {

[[nodiscard]] ListRes listDir(const Policy& policy, const std::string& path);

// One opened folder of the listing; listing_unix.cpp and listing_windows.cpp.
class ListedFolder {
 public:
  // Opens the folder (following links, as the path says).
  [[nodiscard]] static Result<std::unique_ptr<ListedFolder>> open(const std::string& path);
  virtual ~ListedFolder() = default;
  // Where the opened folder really is, every link resolved.
  [[nodiscard]] virtual Result<std::string> realPath() = 0;
  // Calls visit for every entry but "." and ".." in the order the system
  // returns them; isFolder is true for a folder and for a link whose target
  // is one.
  [[nodiscard]] virtual Status forEach(const std::function<void(std::string_view name, bool isFolder)>& visit) = 0;
};

}  // namespace kv
