// The pairing exchange over a channel whose TLS handshake is complete: both
// ends prove knowledge of the pairing key with HMAC proofs bound to the TLS
// session (net/key, tlsBinding), the server first, so that a client with a
// wrong key gives up without revealing a proof. Four frames: "1" client
// nonce, "2" server nonce and proof, "3" client proof, "4" accepted.
#pragma once

#include <string>
#include <string_view>

#include "core/channel.hpp"
#include "core/frames.hpp"
#include "core/json.hpp"
#include "net/key.hpp"
#include "net/tls.hpp"

namespace kv {

struct AuthMsg {
  int proto = 0;
  std::string nonce;
  std::string proof;
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("proto", &AuthMsg::proto, json::OmitEmpty), field("nonce", &AuthMsg::nonce, json::OmitEmpty),
                      field("proof", &AuthMsg::proof, json::OmitEmpty)};
  }
};

// The client sent a wrong proof; the listening peer logs the rejection.
extern const LocalText errWrongKey;
// The server's proof did not match: a wrong key or a man in the middle.
extern const LocalText errKeyMismatch;

// The client half. Errors: errKeyMismatch, the peer's E frame as a
// RemoteError, ConnLost.
[[nodiscard]] Status authClient(Channel& ch, TlsStream& tls, std::string_view key);
// The server half. Errors: errWrongKey (after a second's pause and an E frame
// to the caller), a version or login error, ConnLost.
[[nodiscard]] Status authServer(Channel& ch, TlsStream& tls, const Secret& secret);

}  // namespace kv
