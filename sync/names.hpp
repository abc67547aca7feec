// Names across systems: how one path element travels on the wire (any Linux
// byte string survives), how a receiver turns it back into a name its file
// system can hold, how a Linux sender adjusts names for a Windows target,
// the partial-file name and the file digest. The Windows rules are pure
// logic and take the system as a parameter, so they run on every system.
// Everything here is stateless and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/error.hpp"
#include "core/policy.hpp"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace kv {

inline constexpr std::string_view kPartSuffix = ".kvpart";
inline constexpr std::string_view kPartLongPrefix = ".kv-";

// Strict UTF-8: no overlong forms, no encoded surrogates, nothing above U+10FFFF.
[[nodiscard]] bool validUtf8(std::string_view text);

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
void appendUtf8(std::string& out, char32_t cp);

// The wire form of one path element (or a link target): the name itself when
// it is valid UTF-8 and does not begin with a zero byte, otherwise a zero
// character followed by two lowercase hex digits per byte.
[[nodiscard]] std::string toWire(std::string_view name);
// The name bytes of a wire name; fails with "Name nicht dekodierbar".
[[nodiscard]] Result<std::string> fromWire(std::string_view wire);
// fromWire plus the checks of the system that will hold the name: never
// empty, ".", "..", a slash or a zero byte; on Windows also valid UTF-8
// without control characters and without \ : < > " | ? *.
[[nodiscard]] Result<std::string> localName(std::string_view wire, PathSystem system);

// Adjusts one name so that Windows can store it unchanged: forbidden and
// invalid characters, trailing dots and blanks, device names, more than 240
// code points.
[[nodiscard]] std::string winSafeName(std::string_view name);

// The lower-cased names already given out in one folder.
using UsedNames = std::unordered_set<std::string>;
// winSafeName, numbered "stem~2.ext", "stem~3.ext", … when the lower-case
// form is taken; records the result in `used`. Call in listing order.
[[nodiscard]] std::string uniqueWinName(std::string_view name, UsedNames& used);

// The partial file that receives `name`, in the same folder.
[[nodiscard]] std::string tmpName(std::string_view name);

// Unicode simple lower-casing, code point by code point; bytes that are not
// valid UTF-8 stay as they are.
[[nodiscard]] char32_t simpleLower(char32_t cp);
[[nodiscard]] std::string lowerName(std::string_view name);
void appendLower(std::string& out, std::string_view name);

// A text quoted the way error messages show names: double quotes, escapes
// for control characters, quotes, backslashes and bytes that are not UTF-8.
[[nodiscard]] std::string quoteName(std::string_view name);

// SHA-256 over content fed in pieces; the digest is its first 16 bytes as 32
// lowercase hex digits. One owner at a time.
class ContentHash {
 public:
  ContentHash();
  ~ContentHash();
  ContentHash(const ContentHash&) = delete;
  ContentHash& operator=(const ContentHash&) = delete;

  void update(std::string_view data);
  // The digest of everything fed since construction or the last reset.
  [[nodiscard]] std::string digest();
  void reset();

 private:
  EVP_MD_CTX* ctx_;
};

// The file digest of the whole content; empty when the file cannot be opened
// or read, which never equals a digest.
[[nodiscard]] std::string hashFile(const std::string& path);

}  // namespace kv
