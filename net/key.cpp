#include "net/key.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

#include "core/utf8.hpp"

namespace kv {
namespace {

// The labels that make the secret and the proofs this program's own. Every
// instance that is to pair with another must use the same values.
constexpr std::string_view kSecretLabel = "kv-pair1";  // 8 bytes
constexpr std::string_view kProofLabel = "kvp1";       // 4 bytes
static_assert(kSecretLabel.size() == 8 && kProofLabel.size() == 4);

// The non-ASCII code points whose full Unicode upper-case mapping contains
// ASCII capitals (Unicode 14, SpecialCasing included), with those capitals:
// every other non-ASCII character upper-cases to something the canonical
// form drops anyway. Derived with Python's str.upper over all code points.
struct UpperToAscii {
  char32_t cp;
  const char* ascii;
};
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

void randomBytes(std::span<unsigned char> buf) {
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) == 1) return;
  char reason[256] = "unknown error";
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  std::fprintf(stderr, "kein Zufallsgenerator verfügbar: %s\n", reason);
  std::fflush(stderr);
  std::_Exit(2);
}

std::string genKey() {
  unsigned char bytes[20];
  randomBytes(bytes);
  std::string key;
  key.reserve(23);
  for (int i = 0; i < 20; ++i) {
    if (i == 5 || i == 10 || i == 15) key += '-';
    key += kKeyAlphabet[bytes[i] & 31];
  }
  return key;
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

std::string prettyKey(std::string_view key) {
  std::string canonical = normalizeKey(key);
  std::string out;
  for (std::size_t i = 0; i < canonical.size(); i += 5) {
    if (i > 0) out += '-';
    out += canonical.substr(i, 5);
  }
  return out;
}

bool keyUsable(std::string_view key) { return normalizeKey(key).size() >= kMinKeyLength; }

std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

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

bool sameProof(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kv
