// Account names and numbers for one conversation. The account files are read
// directly (a static program cannot load the system's NSS modules); what
// they lack is asked of the system's own `getent` program, a child process
// with an argument list, so that accounts from LDAP or SSSD are found too.
// Answers are cached, and the children are bounded per object, since names
// may come from a peer.
// Threads: one thread at a time per object.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "sys/sys.hpp"

namespace kv {

struct AccountSources {
  std::string passwd = "/etc/passwd";
  std::string group = "/etc/group";
  // A path, or a name looked up in the executable search path; empty: the
  // files alone.
  std::string getent = "getent";
  // One slow answer means the directory is not reachable: no further asking.
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
};

enum class AccountDb : unsigned char { Users, Groups };

class AccountLookup {
 public:
  // getent children per object at most: a look-up costs a process start
  // (about a millisecond, more when the directory server is far away).
  static constexpr int kMaxQueries = 256;
  // Nor after this much time spent asking in all, however quick each answer.
  static constexpr std::chrono::seconds kTimeBudget{10};

  explicit AccountLookup(AccountSources sources = {});
  ~AccountLookup();
  AccountLookup(const AccountLookup&) = delete;
  AccountLookup& operator=(const AccountLookup&) = delete;

  [[nodiscard]] std::optional<AccountEntry> byName(AccountDb db, std::string_view name);
  [[nodiscard]] std::optional<AccountEntry> byId(AccountDb db, std::uint32_t id);

  // "" when the number has no name.
  [[nodiscard]] std::string userName(std::uint32_t uid) { return nameOf(AccountDb::Users, uid); }
  [[nodiscard]] std::string groupName(std::uint32_t gid) { return nameOf(AccountDb::Groups, gid); }
  [[nodiscard]] std::optional<std::uint32_t> userId(std::string_view name) { return idOf(AccountDb::Users, name); }
  [[nodiscard]] std::optional<std::uint32_t> groupId(std::string_view name) { return idOf(AccountDb::Groups, name); }

  // getent children started so far.
  [[nodiscard]] int queries() const { return queries_; }

 private:
  struct Files;
  [[nodiscard]] std::string nameOf(AccountDb db, std::uint32_t id);
  [[nodiscard]] std::optional<std::uint32_t> idOf(AccountDb db, std::string_view name);
  [[nodiscard]] std::optional<AccountEntry> askSystem(AccountDb db, const std::string& key, bool byNumber);

  AccountSources sources_;
  std::unique_ptr<Files> files_;
  // getent answers by database, key and whether the key is a number; a
  // missing account is cached as nullopt.
  std::map<std::tuple<AccountDb, bool, std::string>, std::optional<AccountEntry>> asked_;
  int queries_ = 0;
  std::chrono::steady_clock::duration spent_{};  // in getent children so far
  bool systemGone_ = false;  // getent missing, failing or too slow
};

// Whether a name from outside may be handed to getent as a key: an account
// name such as useradd accepts, never an option, a number or a field separator.
[[nodiscard]] bool plausibleAccountName(std::string_view name);

}  // namespace kv
