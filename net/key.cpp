/*
 * Generates, judges and formats pairing keys, and derives from a key the shared secret and the hub
 * ID. Key text passes through normalizeKey first, so that spellings differing in case, dashes or
 * look-alike letters lead to the same results. genKey draws from randomBytes and repeats until
 * keyWeakness has no objection. For a handshake, authSecret hashes the canonical key, authProof
 * uses that secret to sign a role, both nonces and a binding, and sameProof compares two such
 * proofs. The functions keep no state between calls.
 */
#include "net/key.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/lang.hpp"
#include "core/utf8.hpp"

namespace kv {
namespace {

// The labels that make the secret and the proofs this program's own. Every
// instance that is to pair with another must use the same values.
constexpr std::string_view kSecretLabel = "kv-pair1";  // 8 bytes
constexpr std::string_view kProofLabel = "kvp1";       // 4 bytes
// A label of its own keeps the ID apart from the secret: under kSecretLabel, hubID would return
// the first 16 bytes of authSecret in hex.
constexpr std::string_view kHubIDLabel = "kovanta-hub-id:";
static_assert(kSecretLabel.size() == 8 && kProofLabel.size() == 4);

// The non-ASCII code points whose full Unicode upper-case mapping contains
// ASCII capitals (Unicode 14, SpecialCasing included), with those capitals:
// every other non-ASCII character upper-cases to something the canonical
// form drops anyway. Derived with Python's str.upper over all code points.
struct UpperToAscii {
  char32_t cp;
  const char* ascii;
};
// The capitals listed here still go through appendCanonical, so U+FB02 (FL) ends up as F1.
constexpr UpperToAscii kUpperToAscii[] = {
    {0x00DF, "SS"},  // ß
    {0x0131, "I"},   // dotless i
    {0x0149, "N"},   // ŉ -> ʼN
    {0x017F, "S"},   // long s
    {0x01F0, "J"},   // ǰ -> J + caron
    {0x1E96, "H"},   {0x1E97, "T"}, {0x1E98, "W"}, {0x1E99, "Y"}, {0x1E9A, "A"},
    {0xFB00, "FF"},  {0xFB01, "FI"}, {0xFB02, "FL"}, {0xFB03, "FFI"}, {0xFB04, "FFL"},
    {0xFB05, "ST"},  {0xFB06, "ST"},
};

// Folds case first, so the switch needs only capitals. Look-alikes share one character and what is
// neither letter nor digit is dropped: `kv-oil` becomes KV011.
void appendCanonical(std::string& out, char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  switch (c) {
    case 'O': out += '0'; return;
    case 'I':
    case 'L': out += '1'; return;
    case 'U': out += 'V'; return;
    default:
      if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) out += c;
  }
}

constexpr char kHexDigits[] = "0123456789abcdef";

std::string hex(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
  }
  return out;
}

}  // namespace

// Either fills the whole buffer or ends the process with status 2, so callers have no failure to
// check. _Exit skips destructors and exit handlers.
void randomBytes(std::span<unsigned char> buf) {
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) == 1) return;
  char reason[256] = "unknown error";
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  std::fprintf(stderr, "kein Zufallsgenerator verfügbar: %s\n", reason);
  std::fflush(stderr);
  std::_Exit(2);
}

std::string genKey() {
  while (true) {
    unsigned char bytes[20];
    randomBytes(bytes);
    std::string key;
    key.reserve(23);
    for (int i = 0; i < 20; ++i) {
      if (i == 5 || i == 10 || i == 15) key += '-';
      // 256 is a multiple of 32, so the mask favours no index from 0 to 31.
      key += kKeyAlphabet[bytes[i] & 31];
    }
    if (!keyWeakness(key)) return key;
  }
}

// Returns the first objection found, or nothing for an acceptable key. The order is length, run,
// repeat, variety; once `why` is set the later tests are skipped.
std::optional<std::string> keyWeakness(std::string_view key) {
  std::string canonical = normalizeKey(key);
  const std::size_t n = canonical.size();
  std::optional<std::string> why;
  if (n < kMinOwnKeyLength) {
    why = trf("er hat nur {} Buchstaben und Ziffern, nötig sind mindestens {}",
              "it has only {} letters and digits, at least {} are needed", n, kMinOwnKeyLength);
  }
  // A run: each character one step up, one step down, or the same as the
  // one before it, the same step all along.
  for (std::size_t i = 0; !why && i + kShortestRefusedRun <= n; ++i) {
    // Steps are counted by place in kKeyAlphabet, not by character code.
    auto index = [&](std::size_t at) { return static_cast<int>(kKeyAlphabet.find(canonical[at])); };
    int step = index(i + 1) - index(i);
    if (step < -1 || step > 1) continue;
    std::size_t end = i + 1;
    while (end + 1 < n && index(end + 1) - index(end) == step) ++end;
    // `end` is the last character of the run, hence the + 1: AAAA at i = 0 has step 0, ends at 3
    // and is 4 long.
    if (end - i + 1 < kShortestRefusedRun) continue;
    why = trf("„{}“ ist eine Folge gleicher oder aufeinanderfolgender Zeichen",
              "\"{}\" is a run of equal or consecutive characters", canonical.substr(i, end - i + 1));
  }
  // A repeat: a group of `period` characters followed by itself. Groups
  // longer than this are as long as a whole strong key and not looked for,
  // which keeps the check linear however long the key.
  constexpr std::size_t kLongestGroup = kMinOwnKeyLength;
  // Starts at 2, since a single repeated character is already a run, and stops at n / 2, where a
  // group still fits twice.
  for (std::size_t period = 2; !why && period <= std::min(n / 2, kLongestGroup); ++period) {
    std::size_t same = 0;
    for (std::size_t i = 0; i + period < n; ++i) {
      same = canonical[i] == canonical[i + period] ? same + 1 : 0;
      // `same` counts matches in a row at this distance, so same + period is the length of the
      // repeating stretch. In K7QXMK7QXM with period 5, i = 4 brings same to 5: the stretch is 10
      // long and starts at 4 + 1 - 5 = 0. The second limit makes short groups repeat more often
      // before they are refused.
      if (same + period < std::max(2 * period, kShortestRefusedRepeat)) continue;
      std::size_t start = i + 1 - same;
      why = trf("„{}“ wiederholt sich", "\"{}\" repeats", canonical.substr(start, period));
      break;
    }
  }
  if (!why) {
    std::string distinct = canonical;
    // std::unique drops only neighbouring duplicates, so equal characters must be brought together
    // first.
    std::sort(distinct.begin(), distinct.end());
    std::size_t count = static_cast<std::size_t>(std::unique(distinct.begin(), distinct.end()) - distinct.begin());
    if (count < kMinDistinctKeyCharacters)
      why = trf("er enthält nur {} verschiedene Zeichen, nötig sind mindestens {}",
                "it holds only {} different characters, at least {} are needed", count, kMinDistinctKeyCharacters);
  }
  // Unlike a plain memset on a string about to be destroyed, this wipe is not optimised away.
  OPENSSL_cleanse(canonical.data(), canonical.size());
  return why;
}

// `weakness` is a clause from keyWeakness, set into the sentence after the colon. Each call
// generates a new key to suggest.
std::string weakKeyText(std::string_view weakness) {
  return trf("Der Kopplungsschlüssel ist zu leicht zu erraten: {}. Ein eigener Schlüssel braucht mindestens {} "
             "Buchstaben und Ziffern, davon {} verschiedene, ohne Folgen wie AAAA oder 1234 und ohne "
             "Wiederholungen.\n      Dieser eben erzeugte Schlüssel kann stattdessen verwendet werden: {}",
             "The pairing key is too easy to guess: {}. A key of your own needs at least {} letters and digits, {} "
             "of them different, without runs such as AAAA or 1234 and without repeats.\n      This freshly "
             "generated key can be used instead: {}",
             weakness, kMinOwnKeyLength, kMinDistinctKeyCharacters, genKey());
}

std::string normalizeKey(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size();) {
    char32_t cp = 0;
    std::size_t n = decodeUtf8At(key, i, cp);
    if (n == 0) {  // a byte that is not UTF-8 is no key character
      ++i;
      continue;
    }
    i += n;
    if (cp < 0x80) {
      appendCanonical(out, static_cast<char>(cp));
      continue;
    }
    for (const auto& m : kUpperToAscii) {
      if (m.cp != cp) continue;
      for (const char* p = m.ascii; *p; ++p) appendCanonical(out, *p);
      break;
    }
  }
  return out;
}

// Groups of five, the last possibly shorter: 12 characters give 5-5-2. normalizeKey turns the
// result back into the same canonical key.
std::string prettyKey(std::string_view key) {
  std::string canonical = normalizeKey(key);
  std::string out;
  for (std::size_t i = 0; i < canonical.size(); i += 5) {
    if (i > 0) out += '-';
    out += canonical.substr(i, 5);
  }
  return out;
}

// Tests the length alone; runs, repeats and variety are left to keyWeakness.
bool keyUsable(std::string_view key) { return normalizeKey(key).size() >= kMinKeyLength; }

std::string joinHostPort(std::string_view host, int port) {
  // A colon marks an IPv6 address, which needs brackets to set off the port: ::1 and 80 give
  // [::1]:80. The host must come without brackets of its own.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The code contains the whole key, so it must be kept as secret as the key. prettyKey leaves only
// capitals, digits and dashes, which need no escaping in a URL.
std::string connectionCode(std::string_view host, int port, std::string_view key) {
  return "kv://" + joinHostPort(host, port) + "/" + prettyKey(key);
}

Secret authSecret(std::string_view key) {
  std::string canonical = normalizeKey(key);
  Secret out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, kSecretLabel.data(), kSecretLabel.size());
  EVP_DigestUpdate(ctx, canonical.data(), canonical.size());
  // Writes the 32 bytes of a SHA-256 digest, so Secret must have room for them.
  EVP_DigestFinal_ex(ctx, out.data(), nullptr);
  EVP_MD_CTX_free(ctx);
  OPENSSL_cleanse(canonical.data(), canonical.size());
  return out;
}

std::string randHex(std::size_t n) {
  std::string bytes(n, '\0');
  randomBytes(std::span(reinterpret_cast<unsigned char*>(bytes.data()), n));
  return hex(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), n));
}

std::string authProof(const Secret& secret, std::string_view role, std::string_view clientNonce,
                      std::string_view serverNonce, const Binding& binding) {
  std::string message;
  message.reserve(kProofLabel.size() + role.size() + clientNonce.size() + serverNonce.size() + 3 + binding.size());
  message += kProofLabel;
  message += role;
  // The separators keep neighbouring fields from running together: without them `ab` and `c` would
  // sign the same message as `a` and `bc`. The binding holds raw bytes and therefore comes last.
  // Both sides must build exactly this order.
  message += '|';
  message += clientNonce;
  message += '|';
  message += serverNonce;
  message += '|';
  message.append(reinterpret_cast<const char*>(binding.data()), binding.size());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length);
  return hex(std::span(mac, length));
}

std::string hubID(std::string_view key) {
  std::string canonical = normalizeKey(key);
  unsigned char digest[32];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, kHubIDLabel.data(), kHubIDLabel.size());
  EVP_DigestUpdate(ctx, canonical.data(), canonical.size());
  EVP_DigestFinal_ex(ctx, digest, nullptr);
  EVP_MD_CTX_free(ctx);
  OPENSSL_cleanse(canonical.data(), canonical.size());
  // Half the digest is used, which gives an ID of 32 hex characters.
  return hex(std::span<const unsigned char>(digest, 16));
}

bool sameProof(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both, so the lengths must agree first. Its running
  // time does not depend on where the proofs differ, and so does not tell how much of a guess was
  // right.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kv
