/*
 * Turns exclude patterns into a Filter and tells for an entry whether one of them covers it.
 * newFilter checks the limits, translates each glob with globToRegex and compiles it alone to find
 * bad ones. Patterns that are plain text or a "*" before plain text become set lookups; unite
 * joins the others into a few RE2 unions. Where case is ignored, patterns all go to the unions and
 * only the anchored paths are looked up, folded on both sides. Filter::excluded asks the lookups
 * first and the unions last. defaultAnchored supplies a root's system entries, relative to that
 * root.
 */
#include "sync/filter.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <span>

#include "core/lang.hpp"
#include "sync/names.hpp"

namespace kv {
namespace {

// Absolute paths; defaultAnchored cuts the root off them.
constexpr std::array<std::string_view, 12> kLinuxSystemPaths = {
    "/proc", "/sys", "/dev", "/run", "/tmp", "/mnt", "/media", "/lost+found", "/swapfile", "/swap.img", "/var/run",
    "/var/lock"};

// Names directly under a volume's root, used only when that root itself is the one being filtered.
constexpr std::array<std::string_view, 9> kWindowsRootEntries = {
    "pagefile.sys", "hiberfil.sys", "swapfile.sys", "DumpStack.log.tmp", "System Volume Information",
    "$Recycle.Bin", "$WinREAgent", "Recovery", "Config.Msi"};

// Any-depth prefix of a path pattern that does not start with "/".
constexpr std::string_view kAnyDepth = "(?:.*/)?";

// Patterns of one kind are matched as unions of at most this many, each
// within this much memory: a union too large for its budget would leave
// every entry to RE2's slow fallback.
constexpr std::size_t kUnionChunk = 256;
constexpr std::int64_t kUnionMemory = 8 << 20;

// On Linux a backslash is an ordinary character of a name, so it separates only on Windows.
bool isSeparator(char c, PathSystem system) { return c == '/' || (system == PathSystem::Windows && c == '\\'); }

// The volume name at the start of a Windows path: "C:" or "\\host\share".
std::string_view windowsVolume(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')))
    return path.substr(0, 2);
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  // The shortest share volume has five characters, as in "\\h\s". A third separator would mean an
  // empty host.
  if (path.size() < 5 || !sep(path[0]) || !sep(path[1]) || sep(path[2])) return {};
  std::size_t hostEnd = 2;
  while (hostEnd < path.size() && !sep(path[hostEnd])) ++hostEnd;
  // At least one character of a share name must follow the host, or there is no volume.
  if (hostEnd + 1 >= path.size() || sep(path[hostEnd + 1])) return {};
  std::size_t shareEnd = hostEnd + 1;
  while (shareEnd < path.size() && !sep(path[shareEnd])) ++shareEnd;
  return path.substr(0, shareEnd);
}

// Lexical cleaning of an absolute Linux path: no empty, "." or ".." elements.
std::string cleanAbsolute(std::string_view path) {
  // "/var//x/../lib/" leaves the parts "var" and "lib" and comes out as "/var/lib".
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the top has nothing to remove and is dropped, so "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

bool isRegexMeta(char c) {
  switch (c) {
    case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|':
    case '[': case ']': case '{': case '}': case '^': case '$':
      return true;
    default:
      return false;
  }
}

// A glob without wildcards and classes: it matches exactly its own text.
bool isPlainGlob(std::string_view glob) { return glob.find_first_of("*?[") == std::string_view::npos; }

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

RE2::Options regexOptions() {
  RE2::Options options;
  // Callers ask ok() and pass the error on as a result, so RE2 need not log it as well.
  options.set_log_errors(false);
  // "**" must also cross names with line feeds, which Linux allows.
  options.set_dot_nl(true);
  return options;
}

Error invalidPattern(const std::string& pattern) {
  return Error::plain(trf("ungültiges Ausschluss-Muster {}", "invalid exclude pattern {}", quoteName(pattern)));
}

Result<std::shared_ptr<const RE2>> compileUnion(std::span<const std::string> expressions) {
  std::string joined;
  for (const auto& expression : expressions) {
    if (!joined.empty()) joined += '|';
    // The group keeps a leading "(?i)" and the anchors to their own expression: "a*" and "b?"
    // become "(?:^a[^/]*$)|(?:^b[^/]$)".
    joined += "(?:";
    joined += expression;
    joined += ')';
  }
  RE2::Options options = regexOptions();
  options.set_max_mem(kUnionMemory);
  auto united = std::make_shared<const RE2>(expressions.size() == 1 ? expressions.front() : joined, options);
  if (!united->ok()) return fail(Error::plain(united->error()));
  return united;
}

// The expressions of one kind as unions of up to kUnionChunk, so that an
// entry costs a few matches however many patterns there are; a union that
// does not compile within its budget is split in halves.
void unite(std::span<const std::string> expressions, std::vector<std::shared_ptr<const RE2>>& out) {
  if (expressions.empty()) return;
  // 600 expressions become chunks of 256, 256 and 88, each of which may still be halved further
  // down.
  if (expressions.size() > kUnionChunk) {
    for (std::size_t at = 0; at < expressions.size(); at += kUnionChunk)
      unite(expressions.subspan(at, std::min(kUnionChunk, expressions.size() - at)), out);
    return;
  }
  if (auto united = compileUnion(expressions)) {
    out.push_back(std::move(*united));
    return;
  }
  if (expressions.size() == 1) return;  // each was checked alone before
  std::size_t half = expressions.size() / 2;
  unite(expressions.first(half), out);
  unite(expressions.subspan(half), out);
}

bool fullMatch(const RE2& re, std::string_view text) {
  // Valid text is matched in place; only a name with broken bytes pays for a copy.
  if (validUtf8(text)) return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
  // RE2 matches nothing against bytes that are not UTF-8; a Linux name may
  // hold such bytes, and "*" or "?" must still cover them, so each stands for
  // U+FFFD here.
  std::string replaced;
  replaced.reserve(text.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    int len = decodeUtf8(p + i, text.size() - i, cp);
    if (len == 0) {
      replaced += "\xef\xbf\xbd";
      ++i;
    } else {
      replaced.append(text.data() + i, static_cast<std::size_t>(len));
      i += static_cast<std::size_t>(len);
    }
  }
  return RE2::FullMatch(replaced, re);
}

}  // namespace

std::vector<std::string> defaultAnchored(std::string_view root, PathSystem system) {
  std::vector<std::string> out;
  if (system == PathSystem::Windows) {
    std::string_view volume = windowsVolume(root);
    // Trailing separators are dropped so that "C:\" equals its volume "C:". A deeper root such as
    // "C:\Users" gets an empty list.
    std::string_view trimmed = root;
    while (!trimmed.empty() && isSeparator(trimmed.back(), system)) trimmed.remove_suffix(1);
    if (!volume.empty() && trimmed == volume) out.assign(kWindowsRootEntries.begin(), kWindowsRootEntries.end());
    return out;
  }
  if (root.empty() || root[0] != '/') return out;  // only an absolute root has system folders inside
  std::string base = cleanAbsolute(root);
  for (std::string_view path : kLinuxSystemPaths) {
    // "/" needs its own case, as it already ends in the separator that the other branch looks for
    // behind the base.
    if (base == "/") {
      out.emplace_back(path.substr(1));
    } else if (path.size() > base.size() + 1 && path.starts_with(base) && path[base.size()] == '/') {
      // The root "/var" gets "run" and "lock". "/va" gets nothing, because the character behind it
      // is not "/", and neither does "/proc", which equals a listed path instead of containing
      // one.
      out.emplace_back(path.substr(base.size() + 1));
    }
  }
  return out;
}

std::string globToRegex(std::string_view glob, std::string_view prefix, bool caseInsensitive) {
  std::string re;
  re.reserve(glob.size() * 2 + prefix.size() + 8);
  if (caseInsensitive) re += "(?i)";
  re += '^';
  re += prefix;
  const std::size_t n = glob.size();
  // The first "]" at or after a position, found once and reused while the
  // position has not passed it: a pattern of a million "[" stays linear.
  std::size_t nextClose = 0;
  bool closeFound = false;
  for (std::size_t i = 0; i < n;) {
    const char c = glob[i];
    if (c == '*') {
      if (i + 1 < n && glob[i + 1] == '*') {
        if (i + 2 < n && glob[i + 2] == '/') {
          re += "(?:.*/)?";
          i += 3;
        } else {
          re += ".*";
          i += 2;
        }
      } else {
        re += "[^/]*";
        ++i;
      }
    } else if (c == '?') {
      re += "[^/]";
      ++i;
    } else if (c == '[') {
      // Once the search has found no "]", npos stays valid for the rest of the glob, since later
      // positions cannot find one either.
      if (!closeFound || (nextClose != std::string_view::npos && nextClose < i + 1)) {
        nextClose = glob.find(']', i + 1);
        closeFound = true;
      }
      // A "[" that is last, is followed at once by "]" or is never closed stands for itself: "[]"
      // becomes "\[\]".
      std::size_t close = (i + 1 < n && glob[i + 1] != ']') ? nextClose : std::string_view::npos;
      if (close == std::string_view::npos) {
        re += "\\[";
        ++i;
        continue;
      }
      std::string_view body = glob.substr(i + 1, close - i - 1);
      re += '[';
      // Both "!" and "^" negate a class. The body holds at least one character here, because a
      // directly following "]" was ruled out above.
      if (body.front() == '!' || body.front() == '^') {
        re += '^';
        body.remove_prefix(1);
      }
      for (char b : body) {
        // Ranges such as "a-z" pass through unchanged, while an escaped "[" cannot open a named
        // class like "[:alpha:]" inside this one.
        if (b == '\\') re += "\\\\";
        else if (b == '[') re += "\\[";
        else re += b;
      }
      re += ']';
      i = close + 1;
    } else {
      if (c == '\0') {
        re += "\\x00";
      } else {
        if (isRegexMeta(c)) re += '\\';
        re += c;
      }
      ++i;
    }
  }
  re += '$';
  return re;
}

namespace {

Result<std::shared_ptr<const RE2>> compileExpression(const std::string& expression) {
  auto re = std::make_shared<const RE2>(expression, regexOptions());
  if (!re->ok()) return fail(Error::plain(re->error()));
  return re;
}

}  // namespace

Result<std::shared_ptr<const RE2>> compileGlob(std::string_view glob, std::string_view prefix, bool caseInsensitive) {
  return compileExpression(globToRegex(glob, prefix, caseInsensitive));
}

Result<Filter> newFilter(const std::vector<std::string>& patterns, const std::vector<std::string>& anchored,
                         bool caseInsensitive) {
  // Checked before any work: a list from a peer may be of any length.
  std::size_t bytes = 0;
  for (const auto& list : {&patterns, &anchored})
    for (const auto& pattern : *list) bytes += pattern.size();
  if (patterns.size() + anchored.size() > kMaxExcludePatterns)
    return fail(Error::plain(trf("zu viele Ausschluss-Muster (höchstens {})", "too many exclude patterns (at most {})",
                                 kMaxExcludePatterns)));
  if (bytes > kMaxExcludeBytes)
    return fail(Error::plain(trf("Ausschluss-Muster zu lang (zusammen höchstens {} Bytes)",
                                 "exclude patterns too long (at most {} bytes together)", kMaxExcludeBytes)));

  Filter filter;
  filter.ci_ = caseInsensitive;
  // Anchored paths are compared as literal text with an entry's whole relative path, so "*" has no
  // meaning in them.
  for (const auto& path : anchored) filter.anchored_.insert(caseInsensitive ? lowerName(path) : path);

  std::vector<std::string> nameExpressions, pathExpressions;
  for (const auto& original : patterns) {
    std::string_view view = original;
    while (!view.empty() && isAsciiSpace(view.front())) view.remove_prefix(1);
    while (!view.empty() && isAsciiSpace(view.back())) view.remove_suffix(1);
    std::string pattern(view);
    // Backslashes become separators only where case is ignored; otherwise they stay and match
    // themselves.
    if (caseInsensitive) std::replace(pattern.begin(), pattern.end(), '\\', '/');
    while (!pattern.empty() && pattern.back() == '/') pattern.pop_back();
    // Blank patterns and those made of slashes alone have nothing left to match and are skipped.
    if (pattern.empty()) continue;

    std::string_view glob = pattern;
    std::string_view prefix;
    // A slash anywhere but at the end makes a pattern apply to the whole relative path, any other
    // to the name alone. "/build" covers only "build" at the top, while "a/b" also covers "x/a/b".
    bool isPath = glob.find('/') != std::string_view::npos;
    if (isPath) {
      if (glob.front() == '/') {
        while (!glob.empty() && glob.front() == '/') glob.remove_prefix(1);
      } else {
        prefix = kAnyDepth;
      }
    }
    std::string expression = globToRegex(glob, prefix, caseInsensitive);
    // Compiled alone and thrown away, so that the message can name the pattern as it was given; a
    // failed union could not tell which of its members is bad.
    if (!compileExpression(expression)) return fail(invalidPattern(original));
    // The sets compare exact bytes, so patterns that ignore case stay with the expressions, which
    // carry "(?i)".
    if (!caseInsensitive) {
      if (!isPath && isPlainGlob(glob)) {
        filter.exactNames_.emplace(glob);
        continue;
      }
      // "*.o" is kept as the suffix ".o". A lone "*" has no suffix and stays an expression.
      if (!isPath && glob.size() > 1 && glob.front() == '*' && isPlainGlob(glob.substr(1))) {
        std::string_view suffix = glob.substr(1);
        // Suffixes are grouped by length, so a name costs one lookup per distinct length however
        // many suffixes there are: "*.o" and "*.a" share the group for length 2.
        auto bucket = std::find_if(filter.nameSuffixes_.begin(), filter.nameSuffixes_.end(),
                                   [&](const auto& b) { return b.first == suffix.size(); });
        if (bucket == filter.nameSuffixes_.end())
          bucket = filter.nameSuffixes_.insert(filter.nameSuffixes_.end(), {suffix.size(), {}});
        bucket->second.emplace(suffix);
        continue;
      }
      // An empty prefix on a path means it began with "/", so without wildcards it names exactly
      // one path.
      if (isPath && prefix.empty() && isPlainGlob(glob)) {
        filter.anchored_.emplace(glob);
        continue;
      }
    }
    (isPath ? pathExpressions : nameExpressions).push_back(std::move(expression));
  }
  unite(nameExpressions, filter.nameRes_);
  unite(pathExpressions, filter.pathRes_);
  return filter;
}

// Tests the entry itself, by its name and its relative path, and not the folders above it.
bool Filter::excluded(std::string_view name, std::string_view rel) const {
  if (!anchored_.empty()) {
    if (ci_) {
      // Reused per thread, so a case-insensitive lookup does not allocate.
      thread_local std::string folded;
      folded.clear();
      appendLower(folded, rel);
      if (anchored_.contains(std::string_view(folded))) return true;
    } else if (anchored_.contains(rel)) {
      return true;
    }
  }
  if (!exactNames_.empty() && exactNames_.contains(name)) return true;
  // With length 2, "main.o" looks up ".o". A name as short as the suffix matches too, since "*"
  // may stand for nothing.
  for (const auto& [length, suffixes] : nameSuffixes_)
    if (name.size() >= length && suffixes.contains(name.substr(name.size() - length))) return true;
  // The expressions come last because each costs a match over the text, where the lookups above
  // cost a hash or less.
  for (const auto& re : nameRes_)
    if (fullMatch(*re, name)) return true;
  for (const auto& re : pathRes_)
    if (fullMatch(*re, rel)) return true;
  return false;
}

}  // namespace kv
