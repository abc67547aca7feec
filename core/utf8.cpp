/*
 * Checks and repairs UTF-8 in one forward pass, leaving the judgement of each sequence to the
 * header's decoder, so both functions agree on what is valid.
 */
#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kv {
namespace {

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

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
      // A set top bit marks a non-ASCII byte; the mask tests all eight at once, whatever the byte
      // order.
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
      // One mark stands for the whole run: bytes 61 ff fe 62 become "a?b", since decoding restarts
      // one byte later.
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

}  // namespace kv
