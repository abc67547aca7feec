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
#include "core/path.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace kv {

inline constexpr std::string_view kPartSuffix = ".kvpart";
inline constexpr std::string_view kPartLongPrefix = ".kv-";

// The wire form of one path element (or a link target): the name itself when
// it is valid UTF-8 and does not begin with a zero byte, otherwise a zero
// character followed by two lowercase hex digits per byte.
[[nodiscard]] std::string toWire(std::string_view name);
// The name bytes of a wire name; fails with "Name nicht dekodierbar".
[[nodiscard]] Result<std::string> fromWire(std::string_view wire);
// The longest name a file system takes: 255 bytes on Linux, 255 UTF-16 code
// units on Windows.
inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::size_t kMaxNameUnits = 255;

// fromWire plus the checks of the system that will hold the name: never
// empty, ".", "..", a slash or a zero byte, nor longer than the file system
// allows; on Windows also valid UTF-8 without control characters and
// without \ : < > " | ? *.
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

// A text quoted the way error messages show names: double quotes, escapes
// for control characters, quotes, backslashes and bytes that are not UTF-8.
[[nodiscard]] std::string quoteName(std::string_view name);

// Which function makes the file digest. SHA-256 is what every peer
// understands; XXH3-128 is many times cheaper per byte and is used only when
// both peers announce it. Both digests guard against damage and change on
// the way, not against the peer, which chooses the content anyway.
enum class DigestKind { Sha256, Xxh3 };

// A digest over content fed in pieces, as 32 lowercase hex digits: the first
// 16 bytes of SHA-256, or the 16 bytes of XXH3-128. One owner at a time.
class ContentHash {
 public:
  explicit ContentHash(DigestKind kind = DigestKind::Sha256);
  ~ContentHash();
  ContentHash(const ContentHash&) = delete;
  ContentHash& operator=(const ContentHash&) = delete;

  void update(std::string_view data);
  // The digest of everything fed since construction or the last reset.
  [[nodiscard]] std::string digest();
  void reset();
  // Starts over with another function.
  void reset(DigestKind kind);
  [[nodiscard]] DigestKind kind() const { return kind_; }

 private:
  struct Fast;
  DigestKind kind_;
  EVP_MD_CTX* ctx_ = nullptr;
  Fast* fast_ = nullptr;
};

// The file digest of the whole content; empty when the file cannot be opened
// or read, which never equals a digest.
[[nodiscard]] std::string hashFile(const std::string& path, DigestKind kind = DigestKind::Sha256);

}  // namespace kv
