/*
 * Runs both ends of the pairing login as two functions whose sends and receives must mirror each
 * other frame by frame. Each end adds a nonce of its own, and both nonces, the role and the TLS
 * binding go into every proof, so a proof made for one session does not fit another. KV_TRY leaves
 * at the first failed step, and an empty Status means that the login was accepted.
 */
#include "net/auth.hpp"

#include <chrono>
#include <thread>

#include "core/lang.hpp"
#include "core/requests.hpp"

namespace kv {

const LocalText errWrongKey{"Kopplungsschlüssel falsch", "wrong pairing key"};
const LocalText errKeyMismatch{
    "Das Token stimmt nicht (oder die Verbindung wurde manipuliert). Bitte den Befehl neu kopieren und den Agenten "
    "neu starten.",
    "The token does not match (or the connection was tampered with). Copy the command again and restart the agent."};

namespace {

// The role is part of the proof, so the server's proof sent back to it does not pass as the
// client's.
constexpr std::string_view kRoleServer = "server";
constexpr std::string_view kRoleClient = "client";
constexpr auto kWrongKeyPause = std::chrono::seconds(1);

// Accepts exactly 32 hex digits in either case, the text form of 16 bytes.
bool isNonce(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

// Derives the secret from the key itself, whereas authServer is given one already derived.
Status authClient(Channel& ch, TlsStream& tls, std::string_view key) {
  Binding binding = KV_TRY(tlsBinding(tls));
  Secret secret = authSecret(key);
  std::string clientNonce = randHex(16);
  KV_TRY(ch.sendMsg(kFrameAuthHello, AuthMsg{kProtoVersion, clientNonce, {}}));
  auto server = KV_TRY(recvAs<AuthMsg>(ch, kFrameAuthServer));
  std::string expected = authProof(secret, kRoleServer, clientNonce, server.nonce, binding);
  // Must stay ahead of the next send: the client's own proof goes out only to a server that has
  // proved itself.
  if (!sameProof(expected, server.proof)) return fail(Error::localized(errKeyMismatch));
  KV_TRY(ch.sendMsg(kFrameAuthClient, AuthMsg{0, {}, authProof(secret, kRoleClient, clientNonce, server.nonce, binding)}));
  (void)KV_TRY(recvAs<EmptyMsg>(ch, kFrameAuthOK));
  return {};
}

Status authServer(Channel& ch, TlsStream& tls, const Secret& secret) {
  auto hello = KV_TRY(recvAs<AuthMsg>(ch, kFrameAuthHello));
  // Checked before the nonce, so that a peer of another version is told about the mismatch rather
  // than failing on the form of its login.
  if (hello.proto != kProtoVersion) {
    ch.sendErr(tr("Die Kovanta-Versionen passen nicht zusammen – bitte auf beiden Servern dieselbe Version verwenden.",
                  "The Kovanta versions do not match – please use the same version on both servers."));
    return fail(Error::plain(std::string(
        tr("Protokollversion der Gegenseite passt nicht", "the protocol version of the other side does not match"))));
  }
  if (!isNonce(hello.nonce)) return fail(Error::plain(std::string(tr("ungültige Anmeldung", "invalid login"))));
  Binding binding = KV_TRY(tlsBinding(tls));
  std::string serverNonce = randHex(16);
  KV_TRY(ch.sendMsg(kFrameAuthServer,
                    AuthMsg{0, serverNonce, authProof(secret, kRoleServer, hello.nonce, serverNonce, binding)}));
  auto answer = KV_TRY(recvAs<AuthMsg>(ch, kFrameAuthClient));
  std::string expected = authProof(secret, kRoleClient, hello.nonce, serverNonce, binding);
  // Both sides pass the nonces in the same order, client's first, or equal keys would give
  // different proofs.
  if (sameProof(expected, answer.proof)) {
    KV_TRY(ch.sendMsg(kFrameAuthOK, EmptyMsg{}));
    // The acceptance is the last frame of the exchange, so no later send here would push it out.
    return ch.flush();
  }
  // The pause makes guessing keys over many connections slow.
  std::this_thread::sleep_for(kWrongKeyPause);
  ch.sendErr(tr("Kopplungsschlüssel falsch.", "Wrong pairing key."));
  return fail(Error::localized(errWrongKey));
}

}  // namespace kv
