// The pairing key and what is derived from it: the key's canonical and
// display forms, the connection code, the secret, nonces, the HMAC proofs
// of the pairing exchange and the hub id. Pure functions apart from the random source; the
// exchange itself is in net/auth, the TLS session it is bound to in net/tls.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kv {

// Crockford's Base32 alphabet: digits and capitals without I, L, O and U.
inline constexpr std::string_view kKeyAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// A key is usable when its canonical form has at least this many characters.
inline constexpr std::size_t kMinKeyLength = 16;
inline constexpr int kDefaultPort = 47600;

// A key the operator chooses for a listener (listen --key, KV_KEY, agent
// TOKEN) must be as hard to guess as a generated one needs to be: the
// listener proves its key first, so one connection is enough to test
// guesses offline. Its canonical form needs kMinOwnKeyLength characters,
// kMinDistinctKeyCharacters different ones, no run of kShortestRefusedRun
// equal or consecutive characters (AAAA, 1234, DCBA) and no group repeated
// right after itself over kShortestRefusedRepeat or more characters
// (ABABAB, PASSW0RDPASSW0RD).
inline constexpr std::size_t kMinOwnKeyLength = 20;
inline constexpr std::size_t kMinDistinctKeyCharacters = 10;
inline constexpr std::size_t kShortestRefusedRun = 4;
inline constexpr std::size_t kShortestRefusedRepeat = 6;

using Secret = std::array<unsigned char, 32>;
using Binding = std::array<unsigned char, 32>;

// A new key of 20 random characters in display form: XXXXX-XXXXX-XXXXX-XXXXX.
// It always passes keyWeakness (about one in 500 random draws would not
// and is drawn again).
[[nodiscard]] std::string genKey();
// Why a key a listener is given is too easy to guess, in the current
// language; nullopt for a key that is strong enough.
[[nodiscard]] std::optional<std::string> keyWeakness(std::string_view key);
// The refusal of a weak key: why, the rule, and a generated key to use instead.
[[nodiscard]] std::string weakKeyText(std::string_view weakness);
// Upper-cased with the full Unicode mapping (ß counts as SS), O read as 0,
// I and L as 1, U as V; everything but ASCII digits and capitals dropped.
[[nodiscard]] std::string normalizeKey(std::string_view key);
// The canonical form in groups of five joined by "-".
[[nodiscard]] std::string prettyKey(std::string_view key);
[[nodiscard]] bool keyUsable(std::string_view key);
// kv://host:port/KEY, the host in brackets when it contains ":".
[[nodiscard]] std::string connectionCode(std::string_view host, int port, std::string_view key);
// "host:port", the host in brackets when it contains ":".
[[nodiscard]] std::string joinHostPort(std::string_view host, int port);

[[nodiscard]] Secret authSecret(std::string_view key);
// 2n lower-case hexadecimal characters from n random bytes.
[[nodiscard]] std::string randHex(std::size_t n);
// role is "server" or "client"; the proof as 64 lower-case hexadecimal characters.
[[nodiscard]] std::string authProof(const Secret& secret, std::string_view role, std::string_view clientNonce,
                                    std::string_view serverNonce, const Binding& binding);
// Equal length and every byte compared, whatever the first difference.
[[nodiscard]] bool sameProof(std::string_view a, std::string_view b);

// The name under which a hub knows a side: the first 16 bytes of SHA-256 over
// "kovanta-hub-id:" and the canonical key, as 32 lower-case hexadecimal
// characters. An agent sends it in the clear in its URL; it names the side
// without revealing the key.
[[nodiscard]] std::string hubID(std::string_view key);

// Fills buf from the system's cryptographic random source. A machine without
// one cannot pair safely: the process stops with a message.
void randomBytes(std::span<unsigned char> buf);

}  // namespace kv
