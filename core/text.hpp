// ASCII helpers for words the program compares or parses itself (commands,
// answers, schemes, SQL keywords, environment names): case is folded for A-Z
// only, and only ASCII blanks are trimmed. Names of files compare by the
// Unicode fold in core/unicode.
#pragma once

#include <string>
#include <string_view>

namespace kv {

[[nodiscard]] constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

[[nodiscard]] inline std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

// The text without leading and trailing blanks (space, tab, line ends, vertical tab, form feed).
[[nodiscard]] constexpr std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

// Whether a web address after its "scheme://" is non-empty and holds only
// letters, digits and ._~:/%- — an address that can go into a command line
// the operator copies, or into a page, without quoting.
[[nodiscard]] constexpr bool plainAddressRest(std::string_view rest) {
  if (rest.empty()) return false;
  for (char c : rest) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view("._~:/%-").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace kv
