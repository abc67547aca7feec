// The parts of the system helpers that are pure logic and therefore the same
// on every system: firewall rule names and netsh argument lists, and the
// parsing of account files.
#include <fmt/format.h>

#include <charconv>

#include "sys/sys.hpp"

namespace kv {

// Builds the netsh arguments for a port's firewall rule and turns account text into a table that
// can be searched. The add list derives the rule name from the port, while the delete list takes a
// finished name, so the caller must pass back the same text the rule was added under. Parsing
// stores the accepted entries in one vector and keeps two maps of indexes into it, one by name and
// one by number. A lookup goes through a map to the vector and returns null when nothing matches.
std::string firewallRuleName(int port) { return fmt::format("Kovanta-TCP-{}", port); }

std::vector<std::string> firewallAddArgs(int port) {
  return {"advfirewall",  "firewall",   "add",          "rule",
          "name=" + firewallRuleName(port), "dir=in", "action=allow", "protocol=TCP",
          fmt::format("localport={}", port)};
}

std::vector<std::string> firewallDeleteArgs(const std::string& ruleName) {
  return {"advfirewall", "firewall", "delete", "rule", "name=" + ruleName};
}

std::optional<std::uint32_t> parseAccountId(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  // A number that does not fit is reported through ec: 4294967295 is accepted, 4294967296 gives
  // nullopt.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

AccountTable AccountTable::parse(std::string_view text) {
  AccountTable table;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-') continue;

    // Empty fields are kept so that positions stay fixed: "a::5:6" splits into "a", "", "5" and
    // "6", and the number is still field 2.
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
      std::size_t colon = line.find(':', start);
      fields.push_back(line.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (fields.size() < 3 || fields[0].empty()) continue;

    AccountEntry entry{std::string(fields[0]), std::string(fields[2]), {}, {}};
    // passwd lines have seven fields, group lines four.
    if (fields.size() >= 7) {
      entry.groupId = std::string(fields[3]);
      entry.home = std::string(fields[5]);
    }
    std::size_t index = table.entries_.size();
    // try_emplace leaves an existing key alone, so a later duplicate is stored but not indexed. An
    // entry whose number does not parse can still be found by name.
    table.byName_.try_emplace(entry.name, index);
    if (auto id = parseAccountId(entry.id)) table.byId_.try_emplace(*id, index);
    table.entries_.push_back(std::move(entry));
  }
  return table;
}

const AccountEntry* AccountTable::byName(std::string_view name) const {
  auto it = byName_.find(std::string(name));
  // The pointer leads into entries_ and must not outlive the table.
  return it == byName_.end() ? nullptr : &entries_[it->second];
}

const AccountEntry* AccountTable::byId(std::uint32_t id) const {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : &entries_[it->second];
}

}  // namespace kv
