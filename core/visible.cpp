#include "core/visible.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace kv {
namespace {

// Code points that steer a terminal or reorder what is shown: C0, DEL, C1,
// the line and paragraph separators and the bidirectional overrides.
bool isSteering(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// The short escapes of the common control characters; empty for others.
std::string_view controlEscape(char32_t cp) {
  switch (cp) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\v': return "\\v";
    default: return {};
  }
}

enum class Quoting { None, Double };

std::string escapeText(std::string_view text, Quoting quoting) {
  std::string out;
  out.reserve(text.size() + (quoting == Quoting::Double ? 2 : 0));
  if (quoting == Quoting::Double) out += '"';
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = decodeUtf8At(text, i, cp);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (quoting == Quoting::Double && (cp == '"' || cp == '\\')) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (!isSteering(cp)) {
      out.append(text.substr(i, len));
    } else if (std::string_view name = controlEscape(cp); !name.empty()) {
      out += name;
    } else if (cp < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    }
    i += len;
  }
  if (quoting == Quoting::Double) out += '"';
  return out;
}

}  // namespace

std::string visibleText(std::string_view text) { return escapeText(text, Quoting::None); }

std::string quotedText(std::string_view text) { return escapeText(text, Quoting::Double); }

}  // namespace kv
