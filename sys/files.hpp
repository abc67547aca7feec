// File-system helpers of the run log and the temporary files: the system's
// temporary folder, the running program's own file, creating a folder with
// its parents, and a file opened for appending. files_unix.cpp and
// files_windows.cpp implement the same signatures.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kv {

// TMPDIR (Linux) or the user's temporary folder (Windows), without a
// trailing separator; /tmp when unset.
[[nodiscard]] std::string tempFolder();
// The full path of the running program's file; "" when it cannot be determined.
[[nodiscard]] std::string programFile();
// Creates the folder and every missing parent (0755 on Linux); an existing folder is fine.
[[nodiscard]] Status makeFolders(const std::string& path);

// A file that grows only at its end. The Linux layer holds the folder by a
// descriptor and creates the file beneath it; it refuses a link in the
// folder's place or in the file's, and an existing file that belongs to
// another user or has a second name, because the folders a log may land
// in, such as the temporary folder, can be shared with other users.
class AppendFile {
 public:
  // Opens the file `name` in `folder` for appending, creating it (0644) when
  // it is not there yet.
  [[nodiscard]] static Result<std::unique_ptr<AppendFile>> open(const std::string& folder, const std::string& name);
  virtual ~AppendFile() = default;
  [[nodiscard]] virtual Status write(std::string_view data) = 0;
};

}  // namespace kv
