#include "core/visible.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace kv {
namespace {

// Code points shown as escapes rather than as themselves: those that steer a
// terminal (C0, DEL, C1), end or reorder a line (separators, bidirectional
// marks, embeddings, overrides and isolates), hide (zero-width characters,
// soft hyphen, byte-order mark, tags), pass for a plain space, or mean
// nothing outside a private agreement (private use, non-characters); a
// surrogate is no character at all.
bool unprintable(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0xa0) || cp == 0xad || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202f) || (cp >= 0x205f && cp <= 0x206f) || cp == 0x3000 ||
         (cp >= 0xe000 && cp <= 0xf8ff) || cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb) || cp == 0xfffe ||
         cp == 0xffff || (cp >= 0xd800 && cp <= 0xdfff) || (cp >= 0xe0000 && cp <= 0xe007f) || cp >= 0xf0000;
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

// `quote` is the delimiter written around the text and escaped inside it
// together with the backslash; 0 for bare text.
void appendEscaped(std::string& out, char32_t cp, char quote) {
  if (quote != 0 && (cp == static_cast<char32_t>(quote) || cp == '\\')) {
    out += '\\';
    out += static_cast<char>(cp);
  } else if (!unprintable(cp)) {
    appendUtf8(out, cp);
  } else if (std::string_view name = controlEscape(cp); !name.empty()) {
    out += name;
  } else if (cp < 0x80) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
  } else if (cp < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
  }
}

std::string escapeText(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  if (quote != 0) out += quote;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = decodeUtf8At(text, i, cp);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (cp < 0x80 && !unprintable(cp) && cp != '\\' && cp != static_cast<char32_t>(quote)) {
      out += static_cast<char>(cp);
    } else {
      appendEscaped(out, cp, quote);
    }
    i += len;
  }
  if (quote != 0) out += quote;
  return out;
}

}  // namespace

std::string visibleText(std::string_view text) { return escapeText(text, 0); }

std::string quotedText(std::string_view text) { return escapeText(text, '"'); }

std::string quotedChar(char32_t cp) {
  std::string out = "'";
  appendEscaped(out, cp, '\'');
  out += '\'';
  return out;
}

}  // namespace kv
