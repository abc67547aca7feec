// A short-lived file that hands a secret (a database login) to one child
// program, readable and writable by this user only. On Linux it has no name
// at all where the system allows it: an unnamed temporary file that the
// child opens through its own descriptor table (/proc/self/fd/N), so that
// even a crash of ours leaves nothing behind. Elsewhere, and where the
// system lacks that, it is a named file in a fresh private folder. The
// destructor removes whatever was created.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "sys/process.hpp"

namespace kv {

class SecretFile {
 public:
  // Writes content into a new file whose name (where it has one) is
  // prefix + a random part + suffix in the system's temporary folder.
  [[nodiscard]] static Result<std::unique_ptr<SecretFile>> create(std::string_view prefix, std::string_view suffix,
                                                                  std::string_view content);
  ~SecretFile();
  SecretFile(const SecretFile&) = delete;
  SecretFile& operator=(const SecretFile&) = delete;

  // Arranges for a child started with spec to reach the file and returns the
  // path under which that child opens it.
  [[nodiscard]] std::string passTo(ChildSpec& spec) const;
  // The file's name in the file system; empty when it has none.
  [[nodiscard]] const std::string& namedPath() const { return path_; }
  // Removes the file now (the destructor does it otherwise); later calls do nothing.
  void remove();

 private:
  SecretFile() = default;
  int fd_ = -1;           // Linux: the open file, kept for passing to children
  std::string path_;      // the named file, when there is one
  std::string folder_;    // its private folder, removed with it
};

}  // namespace kv
