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

// The machine's host name and the current account's name ("" when unknown).
[[nodiscard]] std::string hostName();
[[nodiscard]] std::string currentUserName();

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
