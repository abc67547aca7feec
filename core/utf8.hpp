// Strict UTF-8 decoding and encoding shared by the JSON records, the wire
// names and the terminal output: no overlong forms, no encoded surrogates,
// nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

// Length of the valid UTF-8 sequence at the start of p[0..n) (n > 0) and its
// code point in `cp`; 0 when the first byte does not begin one.
[[nodiscard]] inline int decodeUtf8(const unsigned char* p, std::size_t n, char32_t& cp) {
  const unsigned c = p[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if (c < 0xc2) return 0;  // continuation byte or overlong two-byte form
  if (c < 0xe0) {
    if (n < 2 || (p[1] & 0xc0) != 0x80) return 0;
    cp = ((c & 0x1fu) << 6) | (p[1] & 0x3fu);
    return 2;
  }
  if (c < 0xf0) {
    if (n < 3 || (p[1] & 0xc0) != 0x80 || (p[2] & 0xc0) != 0x80) return 0;
    if (c == 0xe0 && p[1] < 0xa0) return 0;   // overlong
    if (c == 0xed && p[1] >= 0xa0) return 0;  // surrogate
    cp = ((c & 0x0fu) << 12) | ((p[1] & 0x3fu) << 6) | (p[2] & 0x3fu);
    return 3;
  }
  if (c < 0xf5) {
    if (n < 4 || (p[1] & 0xc0) != 0x80 || (p[2] & 0xc0) != 0x80 || (p[3] & 0xc0) != 0x80) return 0;
    if (c == 0xf0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xf4 && p[1] >= 0x90) return 0;  // beyond U+10FFFF
    cp = ((c & 0x07u) << 18) | ((p[1] & 0x3fu) << 12) | ((p[2] & 0x3fu) << 6) | (p[3] & 0x3fu);
    return 4;
  }
  return 0;
}

// The same at text[i]; 0 when the bytes there are not valid UTF-8.
[[nodiscard]] inline std::size_t decodeUtf8At(std::string_view text, std::size_t i, char32_t& cp) {
  return static_cast<std::size_t>(
      decodeUtf8(reinterpret_cast<const unsigned char*>(text.data()) + i, text.size() - i, cp));
}

inline void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

[[nodiscard]] bool validUtf8(std::string_view text);
// Runs of invalid UTF-8 bytes replaced by "?".
[[nodiscard]] std::string repairUtf8(std::string_view text);

}  // namespace kv
