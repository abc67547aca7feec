// Small system helpers that hide the differences between Linux and Windows:
// free space, administrator rights, drives, full-disk errors, the firewall
// rule of the listening port, and on Linux giving up root, the umask and
// account names. sys_unix.cpp and sys_windows.cpp implement the same
// signatures; functions that only one system has do nothing (or report
// nothing) on the other.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"

namespace kv {

struct DiskSpace {
  std::int64_t freeBytes = 0;   // available to this user (honours quotas and reserved blocks)
  std::int64_t totalBytes = 0;
};

[[nodiscard]] Result<DiskSpace> diskFree(const std::string& folder);
[[nodiscard]] bool isAdmin();
// Drive roots such as "C:\\" of the fixed drives, in letter order (Windows; empty elsewhere).
[[nodiscard]] std::vector<std::string> fixedDrives();
// Whether the error is, or wraps, a full disk, an exceeded quota or a read-only file system.
[[nodiscard]] bool isDiskFull(const Error& err);
[[nodiscard]] Result<std::string> firewallOpen(int port);
void firewallClose(const std::string& ruleName);
// Linux: hands the given trees to the user and becomes that user (only when running as root).
[[nodiscard]] Status dropPrivileges(const std::string& user, const std::vector<std::string>& paths);
[[nodiscard]] unsigned processUmask();
[[nodiscard]] std::string lookupUserName(std::uint32_t uid);
[[nodiscard]] std::string lookupGroupName(std::uint32_t gid);
[[nodiscard]] std::optional<std::uint32_t> lookupUID(const std::string& name);
[[nodiscard]] std::optional<std::uint32_t> lookupGID(const std::string& name);
// "user:group" with names where they exist and decimal numbers otherwise.
[[nodiscard]] std::string ownerString(const struct stat& info);
[[nodiscard]] std::vector<std::string> localAddresses();

// The machine's host name and the effective account's name ("" when unknown;
// on Windows without the domain part).
[[nodiscard]] std::string hostName();
[[nodiscard]] std::string currentUserName();
// The running system as a whole: two processes see the same text exactly
// when the device and inode numbers they see name the same files. On Linux
// the kernel's boot id, shared by every process on the machine, containers
// included, and by no other machine or boot. "" when unknown, and on
// Windows, where none is needed yet.
[[nodiscard]] std::string runningSystemId();

// File-system queries the path helpers need, with UTF-8 paths on both systems.
// The path with every symbolic link (junction, mapped share) resolved; the
// path must exist.
[[nodiscard]] Result<std::string> realPath(const std::string& path);
// Examines a path following links: nullopt when that fails, else whether it is a folder.
[[nodiscard]] std::optional<bool> examineIsDir(const std::string& path);
// The target text of a symbolic link (nullopt when the path is not a link).
[[nodiscard]] std::optional<std::string> readLinkTarget(const std::string& path);
[[nodiscard]] Result<std::string> currentDirectory();
// Whether a folder can be listed and holds at least one entry.
[[nodiscard]] bool folderHasEntries(const std::string& path);
// The command-line arguments after the program name, in UTF-8. On Windows
// they are read from the wide command line: argv holds them in the ANSI
// code page, where most names outside it are lost.
[[nodiscard]] std::vector<std::string> programArguments(int argc, char** argv);
// The home folder as the system reports it, "" when it does not.
[[nodiscard]] std::string systemHomeDir();
// The user's own folder for program settings: $XDG_CONFIG_HOME, else
// ~/.config (Linux); %APPDATA%, the roaming one (Windows). "" when the
// system names none.
[[nodiscard]] std::string userConfigDir();

// Account files (/etc/passwd, /etc/group) read directly: the release binary
// is linked statically, where glibc's NSS modules cannot be loaded reliably.
struct AccountEntry {
  std::string name;
  std::string id;       // as written; only a decimal number counts
  std::string groupId;  // passwd: the primary group; group files: empty
  std::string home;     // passwd: the home folder; group files: empty
};
class AccountTable {
 public:
  // Parses passwd or group text. Comments, blank lines, NIS "+"/"-" lines
  // and lines with fewer than three fields are skipped; the first line of a
  // name or number wins, as in the C library.
  [[nodiscard]] static AccountTable parse(std::string_view text);
  [[nodiscard]] const AccountEntry* byName(std::string_view name) const;
  [[nodiscard]] const AccountEntry* byId(std::uint32_t id) const;

 private:
  std::vector<AccountEntry> entries_;
  std::unordered_map<std::string, std::size_t> byName_;
  std::unordered_map<std::uint32_t, std::size_t> byId_;
};
// A user or group number written as plain decimal digits that fit 32 bits.
[[nodiscard]] std::optional<std::uint32_t> parseAccountId(std::string_view text);

// The Windows rules that are pure logic, kept here so they run everywhere.
// Rule name of the firewall rule for a port: "Kovanta-TCP-47600".
[[nodiscard]] std::string firewallRuleName(int port);
// netsh arguments that open and close that rule.
[[nodiscard]] std::vector<std::string> firewallAddArgs(int port);
[[nodiscard]] std::vector<std::string> firewallDeleteArgs(const std::string& ruleName);
// Drive roots from a logical-drive bit mask and a drive-type query (3 = fixed).
template <class DriveType>
std::vector<std::string> fixedDrivesFrom(std::uint32_t mask, DriveType driveType) {
  std::vector<std::string> out;
  for (int i = 0; i < 26; ++i) {
    if (!(mask & (1u << i))) continue;
    std::string root{static_cast<char>('A' + i), ':', '\\'};
    if (driveType(root) == 3) out.push_back(root);
  }
  return out;
}

}  // namespace kv
