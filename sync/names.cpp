/*
 * Converts single path elements to and from their wire form, adapts them for Windows and digests
 * content. toWire and fromWire are a pair joined by a leading zero byte that marks hex; localName
 * decodes first and checks the decoded name. uniqueWinName builds on winSafeName and relies on the
 * caller keeping one set of taken names for the whole folder. hashFile feeds a file piece by piece
 * through ContentHash, whose two digest functions give results of the same length.
 */
#include "sync/names.hpp"

#include "sys/fd.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/lang.hpp"
#include "core/visible.hpp"

namespace kv {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::size_t kMaxWinCodePoints = 240;
constexpr std::size_t kMaxExtensionCodePoints = 20;
// The leading dot and the 7-byte suffix make at most 208 bytes of a 200-byte name, which stays
// below kMaxNameBytes.
constexpr std::size_t kMaxPlainPartName = 200;
constexpr std::size_t kHashReadSize = 512 * 1024;

const LocalText kUndecodableName{"Name nicht dekodierbar", "name cannot be decoded"};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendHex(std::string& out, const unsigned char* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    out += kHexDigits[data[i] >> 4];
    out += kHexDigits[data[i] & 0xf];
  }
}

// Characters that a Linux sender replaces for a Windows peer (besides control characters).
bool replacedForWindows(char32_t cp) {
  switch (cp) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return false;
  }
}

// Characters that a Windows receiver refuses (the slash is refused everywhere).
bool refusedOnWindows(char32_t cp) {
  switch (cp) {
    case '\\': case ':': case '<': case '>': case '"': case '|': case '?': case '*':
      return true;
    default:
      return cp < 32;
  }
}

char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// CON, PRN, AUX, NUL, COM1–COM9, LPT1–LPT9 in any letter case. Only ASCII
// letters can upper-case to these, so ASCII upper-casing decides.
bool isReservedDevice(std::string_view base) {
  if (base.size() != 3 && base.size() != 4) return false;
  char up[4];
  for (std::size_t i = 0; i < base.size(); ++i) up[i] = asciiUpper(base[i]);
  std::string_view word(up, 3);
  if (base.size() == 3) return word == "CON" || word == "PRN" || word == "AUX" || word == "NUL";
  // Three-letter words have returned above, so up[3] is set here. "com1" matches; "COM0" does not.
  return (word == "COM" || word == "LPT") && up[3] >= '1' && up[3] <= '9';
}

std::size_t countCodePoints(std::string_view validText) {
  std::size_t count = 0;
  // Continuation bytes have the form 10xxxxxx, so counting the others counts code points: "é" has
  // two bytes and counts once.
  for (unsigned char c : validText)
    if ((c & 0xc0) != 0x80) ++count;
  return count;
}

// Byte offset after the first `count` code points of valid UTF-8 text.
std::size_t prefixBytes(std::string_view validText, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < validText.size(); ++i) {
    if ((static_cast<unsigned char>(validText[i]) & 0xc0) != 0x80) {
      if (seen == count) return i;
      ++seen;
    }
  }
  return validText.size();
}

// Trailing dots and blanks become "_" one for one: Windows would drop them
// silently, and the byte length stays the same.
void replaceTrailingDotsAndBlanks(std::string& name) {
  for (std::size_t i = name.size(); i > 0 && (name[i - 1] == '.' || name[i - 1] == ' '); --i) name[i - 1] = '_';
}

// The length of valid UTF-8 text in UTF-16 code units (invalid bytes count one each).
std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  const unsigned char* p = bytes(text);
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    int len = decodeUtf8(p + i, text.size() - i, cp);
    // Code points from 0x10000 up take a surrogate pair, so a four-byte emoji counts as two units.
    // An undecodable byte has length 0 and advances by one, which keeps the loop moving.
    units += (len > 0 && cp >= 0x10000) ? 2 : 1;
    i += len > 0 ? static_cast<std::size_t>(len) : 1;
  }
  return units;
}

}  // namespace

std::string toWire(std::string_view name) {
  // A valid name that begins with a zero byte is hex-coded too, or fromWire would take its first
  // byte for the marker. The single byte 0xff becomes the zero byte followed by "ff".
  if ((name.empty() || name[0] != '\0') && validUtf8(name)) return std::string(name);
  std::string out;
  out.reserve(1 + 2 * name.size());
  out += '\0';
  appendHex(out, bytes(name), name.size());
  return out;
}

Result<std::string> fromWire(std::string_view wire) {
  // Without the marker the text is returned as received, with no UTF-8 check; localName makes that
  // check for Windows.
  if (wire.empty() || wire[0] != '\0') return std::string(wire);
  std::string_view digits = wire.substr(1);
  if (digits.size() % 2 != 0) return fail(Error::localized(kUndecodableName));
  std::string out;
  out.resize(digits.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(digits[2 * i]), lo = hexValue(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail(Error::localized(kUndecodableName));
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

Result<std::string> localName(std::string_view wire, PathSystem system) {
  std::string name = KV_TRY(fromWire(wire));
  // Compared through a view: GCC 12 takes the moved-in string's inline
  // buffer for uninitialised when it is compared directly.
  const std::string_view view = name;
  // This runs on the decoded bytes, so a slash hidden as hex "2f" is caught as well. The view
  // needs its explicit length 2, because the literal would otherwise end at its zero byte.
  if (view.empty() || view == "." || view == ".." || view.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return fail(Error::plain(trf("unzulässiger Name {}", "invalid name {}", quoteName(name))));
  // The file system's own limit (the name itself is not shown: it may be huge).
  if (system == PathSystem::Posix && name.size() > kMaxNameBytes)
    return fail(Error::plain(trf("Name länger als {} Bytes", "name longer than {} bytes", kMaxNameBytes)));
  if (system == PathSystem::Windows && utf16Length(name) > kMaxNameUnits)
    return fail(Error::plain(trf("Name länger als {} Zeichen", "name longer than {} characters", kMaxNameUnits)));
  if (system == PathSystem::Windows) {
    bool allowed = true;
    const unsigned char* p = bytes(name);
    for (std::size_t i = 0; i < name.size() && allowed;) {
      char32_t cp;
      int len = decodeUtf8(p + i, name.size() - i, cp);
      // An invalid sequence has length 0 and clears `allowed`, which ends the loop although `i` no
      // longer advances.
      allowed = len > 0 && !refusedOnWindows(cp);
      i += static_cast<std::size_t>(len);
    }
    if (!allowed)
      return fail(Error::plain(
          trf("unter Windows unzulässiger Name {}", "name {} is not allowed on Windows", quoteName(name))));
  }
  return name;
}

std::string winSafeName(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 1);
  const unsigned char* p = bytes(name);
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp;
    int len = decodeUtf8(p + i, name.size() - i, cp);
    if (len == 0) {
      out += '_';
      ++i;
      continue;
    }
    if (cp < 32 || replacedForWindows(cp)) out += '_';
    else out.append(name.data() + i, static_cast<std::size_t>(len));
    i += static_cast<std::size_t>(len);
  }
  // This comes before the device check: "NUL." turns into "NUL_", which is no longer a device name
  // and needs no prefix.
  replaceTrailingDotsAndBlanks(out);

  // Only the part before the first dot decides, without its trailing blanks: "aux .tar.gz" gives
  // "aux" and becomes "_aux .tar.gz".
  std::string_view base = std::string_view(out).substr(0, out.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  if (isReservedDevice(base)) out.insert(out.begin(), '_');
  if (out.empty()) out = "_";

  std::size_t total = countCodePoints(out);
  if (total <= kMaxWinCodePoints) return out;
  std::string_view all(out);
  std::string_view ext;
  if (auto dot = all.rfind('.'); dot != std::string_view::npos) {
    ext = all.substr(dot);
    // A long tail after the last dot is not kept as an extension. This also covers a long name
    // whose only dot comes first, where the "extension" would be the whole name.
    if (countCodePoints(ext) > kMaxExtensionCodePoints) ext = {};
  }
  std::string_view rest = all.substr(0, all.size() - ext.size());
  // The cut falls between code points, never inside one. With ".txt" kept, 236 code points of the
  // rest remain, 240 in total.
  std::string shortened(rest.substr(0, prefixBytes(rest, kMaxWinCodePoints - countCodePoints(ext))));
  shortened += ext;
  // A cut without extension can end in a dot or blank again.
  replaceTrailingDotsAndBlanks(shortened);
  return shortened;
}

std::string uniqueWinName(std::string_view name, UsedNames& used) {
  std::string safe = winSafeName(name);
  // The insert both tests and records the name. After "A.txt", the name "a.txt" finds its
  // lower-case form taken and goes on to be numbered.
  if (used.insert(lowerName(safe)).second) return safe;
  std::string_view all(safe);
  auto dot = all.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? all : all.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : all.substr(dot);
  // Numbered names are recorded too, so if "a~2.txt" is already taken the next try is "a~3.txt".
  // The results therefore depend on the order of the calls. A name like ".bashrc" has an empty
  // stem and gives "~2.bashrc".
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = fmt::format("{}~{}{}", stem, n, ext);
    if (used.insert(lowerName(candidate)).second) return candidate;
  }
}

std::string tmpName(std::string_view name) {
  std::string out;
  if (name.size() <= kMaxPlainPartName) {
    out.reserve(1 + name.size() + kPartSuffix.size());
    out += '.';
    out += name;
    out += kPartSuffix;
    return out;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  // The digest depends on the name alone, so the same long name leads to the same partial file
  // again. Ten bytes as hex, with prefix and suffix, make 31 bytes.
  EVP_Digest(name.data(), name.size(), digest, &digestLength, EVP_sha256(), nullptr);
  out = kPartLongPrefix;
  appendHex(out, digest, 10);
  out += kPartSuffix;
  return out;
}

std::string quoteName(std::string_view name) { return quotedText(name); }

struct ContentHash::Fast {
  // XXH3 states need stricter alignment than plain `new` may give, so the library allocates and
  // frees them.
  XXH3_state_t* state = XXH3_createState();
  Fast() = default;
  ~Fast() { XXH3_freeState(state); }
  Fast(const Fast&) = delete;
  Fast& operator=(const Fast&) = delete;
};

ContentHash::ContentHash(DigestKind kind) : kind_(kind) { reset(kind); }

ContentHash::~ContentHash() {
  // Either pointer may still be null, since reset creates only the state of the function in use;
  // both calls accept null.
  EVP_MD_CTX_free(ctx_);
  delete fast_;
}

void ContentHash::reset() { reset(kind_); }

void ContentHash::reset(DigestKind kind) {
  kind_ = kind;
  if (kind_ == DigestKind::Xxh3) {
    // States are created on first use and kept when the kind changes, so going back and forth does
    // not allocate again.
    if (!fast_) fast_ = new Fast;
    XXH3_128bits_reset(fast_->state);
    return;
  }
  if (!ctx_) ctx_ = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
}

void ContentHash::update(std::string_view data) {
  if (kind_ == DigestKind::Xxh3) {
    XXH3_128bits_update(fast_->state, data.data(), data.size());
    return;
  }
  EVP_DigestUpdate(ctx_, data.data(), data.size());
}

// Finishing SHA-256 closes its context, so call reset() before feeding more or asking for the
// digest again.
std::string ContentHash::digest() {
  unsigned char full[EVP_MAX_MD_SIZE];
  if (kind_ == DigestKind::Xxh3) {
    XXH128_canonical_t canonical;
    // The canonical form fixes the byte order, so machines of different endianness get the same
    // hex digits.
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(fast_->state));
    static_assert(sizeof(canonical.digest) == 16);
    std::memcpy(full, canonical.digest, 16);
  } else {
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, full, &length);
  }
  std::string out;
  out.reserve(32);
  // SHA-256 yields 32 bytes, of which the first 16 are used; both kinds thus give 32 digits.
  appendHex(out, full, 16);
  return out;
}

std::string hashFile(const std::string& path, DigestKind kind) {
  // Something other than a regular file in its place (a FIFO) must not block.
  auto opened = openRegularForReading(path, LastLink::Follow);
  if (!opened) return {};
  int fd = opened->get();
  // One read buffer per thread: checksum runs hash file after file.
  thread_local std::unique_ptr<char[]> buffer(new char[kHashReadSize]);
  ContentHash hash(kind);
  bool ok = true;
  while (true) {
    ssize_t got = ::read(fd, buffer.get(), kHashReadSize);
    if (got < 0 && errno == EINTR) continue;
    // A read error discards what was hashed so far, so the digest of a file's beginning never
    // passes for that of the whole. An empty file is no error and gets the digest of empty
    // content.
    if (got < 0) ok = false;
    if (got <= 0) break;
    hash.update(std::string_view(buffer.get(), static_cast<std::size_t>(got)));
  }
  return ok ? hash.digest() : std::string();
}

}  // namespace kv
