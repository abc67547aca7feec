// The exclude filter: the operator's glob patterns, the program's default
// excludes (its own partial files, the pseudo and volatile folders of a
// system root), compiled once and consulted for every entry of a walk. The
// sender and the receiver build the same filter from the same announcement,
// so mirroring never deletes what the sender left out.
// Patterns come from users; they are matched with RE2, whose time is linear
// in the length of the name whatever the pattern.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "core/path.hpp"

namespace re2 {
class RE2;
}

namespace kv {

// At most this many patterns (anchored paths included), of at most this many
// bytes together: far more than any exclude list an operator writes, and
// little enough that compiling and matching them stays cheap.
inline constexpr std::size_t kMaxExcludePatterns = 1024;
inline constexpr std::size_t kMaxExcludeBytes = 64 * 1024;

// The partial files of an interrupted transfer, always left out by default.
inline constexpr std::string_view kDefaultExcludePattern = "*.kvpart";

// The system folders strictly inside `root` that a copy of it leaves out by
// default, as paths relative to `root` with "/" between elements. `system`
// is the system the source lies on.
[[nodiscard]] std::vector<std::string> defaultAnchored(std::string_view root, PathSystem system);

// The regular expression for one glob, anchored at both ends: "**/" any
// folders, "**" anything, "*" and "?" within one path element, "[…]" a class
// ("[!…]" negated), everything else literal. `prefix` goes after the "^".
[[nodiscard]] std::string globToRegex(std::string_view glob, std::string_view prefix, bool caseInsensitive);
// globToRegex, compiled; fails when the expression is not valid.
[[nodiscard]] Result<std::shared_ptr<const re2::RE2>> compileGlob(std::string_view glob, std::string_view prefix,
                                                                  bool caseInsensitive);

// Compiled exclude patterns. A default-constructed filter excludes nothing.
// Immutable after construction: excluded() may be called from any number of
// threads at once.
class Filter {
 public:
  // Whether the entry `name`, at `rel` below the source root ("/" between
  // elements), is left out. Does not allocate for valid UTF-8 input.
  [[nodiscard]] bool excluded(std::string_view name, std::string_view rel) const;
  [[nodiscard]] bool caseInsensitive() const { return ci_; }

 private:
  friend Result<Filter> newFilter(const std::vector<std::string>&, const std::vector<std::string>&, bool);

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  bool ci_ = false;
  // Relative paths excluded exactly (lower-cased when ci_): the anchored
  // defaults, and patterns such as "/var/cache" that have no wildcard.
  std::unordered_set<std::string, Hash, std::equal_to<>> anchored_;
  // The most common name patterns need no regular expression: a plain name
  // ("node_modules") or "*" and a plain ending ("*.kvpart"). Only for
  // case-sensitive filters, where plain byte comparison is exact.
  std::unordered_set<std::string, Hash, std::equal_to<>> exactNames_;
  // Plain endings by their length: one look-up per distinct length.
  std::vector<std::pair<std::size_t, std::unordered_set<std::string, Hash, std::equal_to<>>>> nameSuffixes_;
  // Name patterns and path patterns, each kind as a few unions of many
  // patterns, so that an entry costs a few matches however many there are.
  std::vector<std::shared_ptr<const re2::RE2>> nameRes_;
  std::vector<std::shared_ptr<const re2::RE2>> pathRes_;
};

// Builds a filter from patterns as the operator wrote them and anchored
// relative paths. A pattern without "/" matches names, one with "/" matches
// relative paths (at any depth, or at the root when it starts with "/");
// trailing slashes are ignored, and with `caseInsensitive` "\" counts as "/".
// An invalid pattern fails with "ungültiges Ausschluss-Muster %q", a list
// beyond kMaxExcludePatterns or kMaxExcludeBytes with its own error.
[[nodiscard]] Result<Filter> newFilter(const std::vector<std::string>& patterns,
                                       const std::vector<std::string>& anchored, bool caseInsensitive);

}  // namespace kv
