#include "core/utf8.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace kv {
namespace {

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Code points that error messages show as escapes rather than as themselves.
bool unprintable(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0xa0) || cp == 0xad || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202f) || (cp >= 0x205f && cp <= 0x206f) || cp == 0x3000 ||
         (cp >= 0xe000 && cp <= 0xf8ff) || cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb) || cp == 0xfffe ||
         cp == 0xffff || (cp >= 0xe0000 && cp <= 0xe007f) || cp >= 0xf0000;
}

}  // namespace

bool validUtf8(std::string_view text) {
  const unsigned char* p = bytes(text);
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Most names are ASCII: skip eight plain bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t block;
      std::memcpy(&block, p + i, 8);
      if (block & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    int len = decodeUtf8(p + i, n - i, cp);
    if (len == 0) return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

std::string repairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inInvalidRun = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = decodeUtf8At(text, i, cp);
    if (len == 0) {
      if (!inInvalidRun) out += '?';
      inInvalidRun = true;
      ++i;
      continue;
    }
    inInvalidRun = false;
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  const unsigned char* p = bytes(text);
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    int len = decodeUtf8(p + i, text.size() - i, cp);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(p[i]));
      ++i;
      continue;
    }
    i += static_cast<std::size_t>(len);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (!unprintable(cp)) {
      appendUtf8(out, cp);
    } else if (cp < 0x20 || cp == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
    }
  }
  out += '"';
  return out;
}

}  // namespace kv
