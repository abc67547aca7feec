// The exclude filter: the operator's (or a peer's) patterns compiled, then
// asked about paths. Input: a byte of choices (letter case ignored, default
// system folders of a Linux or Windows root), the patterns one per line, a
// zero byte, then relative paths one per line. What must hold:
// - compiling succeeds or fails with "ungültiges Ausschluss-Muster";
// - the whole filter answers as the patterns one by one do (the union into
//   one expression and the shortcuts for plain names and endings change
//   nothing), and a plain or "*ending" name pattern answers as its own
//   expression does;
// - ignoring letter case, ASCII letters in either case are the same path;
// - the default system folders of a root are relative paths below it.
#include <re2/re2.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/lang.hpp"
#include "core/utf8.hpp"
#include "fuzz/fuzz.hpp"
#include "sync/filter.hpp"

namespace {

using namespace kv;
using namespace kv::fuzz;

// Beyond these the one-by-one comparison costs more than it tells.
constexpr std::size_t kComparedPatterns = 24;
constexpr std::size_t kComparedPaths = 24;

bool asciiOnly(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

std::string asciiUpper(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

bool plainOrEnding(std::string_view pattern) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  if (pattern.empty() || pattern.find('/') != pattern.npos || space(pattern.front()) || space(pattern.back()))
    return false;
  std::string_view rest = pattern.front() == '*' ? pattern.substr(1) : pattern;
  return !rest.empty() && rest.find_first_of("*?[") == rest.npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  setLang("");
  Choices choices(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::uint8_t flags = choices.byte();
  const bool ci = flags & 1;
  std::string_view rest = choices.rest();
  std::string_view patternText = rest.substr(0, rest.find('\0'));
  std::string_view pathText = patternText.size() < rest.size() ? rest.substr(patternText.size() + 1) : std::string_view();

  std::vector<std::string> patterns;
  for (auto line : split(patternText, '\n')) patterns.emplace_back(line);
  std::vector<std::string_view> paths = split(pathText, '\n');

  startMeter();
  std::vector<std::string> anchored;
  if (flags & 2) {
    const PathSystem system = flags & 4 ? PathSystem::Windows : PathSystem::Posix;
    std::string root = paths.empty() ? std::string("/") : std::string(paths.front());
    anchored = defaultAnchored(root, system);
    for (const auto& path : anchored)
      require(!path.empty() && !path.starts_with('/') && path.find("//") == path.npos && !path.ends_with('/'),
              "a default system folder is not a relative path");
  }

  auto filter = newFilter(patterns, anchored, ci);
  if (!filter) {
    std::size_t bytes = 0;
    for (const auto& list : {&patterns, &anchored})
      for (const auto& pattern : *list) bytes += pattern.size();
    const bool overBound = patterns.size() + anchored.size() > kMaxExcludePatterns || bytes > kMaxExcludeBytes;
    const std::string& text = filter.error().text();
    if (overBound)
      require(text.starts_with("zu viele Ausschluss-Muster") || text.starts_with("Ausschluss-Muster zu lang"),
              "a list beyond the bounds was refused with another error");
    else
      require(text.starts_with("ungültiges Ausschluss-Muster"), "compiling failed with another error");
    return 0;
  }

  std::vector<Filter> singles;
  if (patterns.size() <= kComparedPatterns) {
    auto anchoredOnly = newFilter({}, anchored, ci);
    require(anchoredOnly.has_value(), "the default system folders alone do not compile");
    singles.push_back(std::move(*anchoredOnly));
    for (const auto& pattern : patterns) {
      auto single = newFilter({pattern}, {}, ci);
      require(single.has_value(), "a pattern of a valid list does not compile alone");
      singles.push_back(std::move(*single));
    }
  }

  std::size_t compared = 0;
  for (std::string_view rel : paths) {
    std::string_view name = rel.substr(rel.rfind('/') == rel.npos ? 0 : rel.rfind('/') + 1);
    const bool excluded = filter->excluded(name, rel);
    if (compared++ >= kComparedPaths) continue;
    if (!singles.empty()) {
      bool any = false;
      for (const auto& single : singles) any = any || single.excluded(name, rel);
      require(excluded == any, "the whole filter and its patterns one by one disagree");
    }
    if (ci && asciiOnly(rel))
      require(filter->excluded(asciiUpper(name), asciiUpper(rel)) == excluded, "letter case changed the answer");
    if (!ci && validUtf8(name)) {
      for (std::size_t i = 0; i < patterns.size() && i < kComparedPatterns; ++i) {
        if (!plainOrEnding(patterns[i])) continue;
        auto expression = compileGlob(patterns[i], "", false);
        require(expression.has_value(), "a plain pattern has no expression");
        bool matches = RE2::FullMatch(re2::StringPiece(name.data(), name.size()), **expression);
        require(singles.empty() || singles[i + 1].excluded(name, rel) == matches,
                "a plain or ending pattern answers otherwise than its expression");
      }
    }
  }
  return 0;
}
