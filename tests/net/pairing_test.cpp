// The pairing exchange against a real listener on 127.0.0.1: the key as
// people type it, wrong keys from an honest and from a stubborn client, a
// foreign protocol version, oversized and malformed first frames, and a man
// in the middle who terminates TLS on both sides.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

#include "core/lang.hpp"
#include "net_helpers.hpp"

namespace kv {
namespace {

using test::kTestKey;
using test::TestListener;

TEST(Pairing, TheKeyConnectsAsPeopleTypeIt) {
  TestListener listener;
  for (std::string typed : {std::string(kTestKey), std::string("70q2m-xh41t-9bnwc-3fjpd"),
                            std::string("70Q2M XH41T 9BNWC 3FJPD"), std::string("7OQ2M-XH4IT-9BNWC-3FJPD"),
                            std::string(" 7oq2mxh4lt9bnwc3fjpd ")}) {
    auto remote = test::connectRemote(listener.port(), typed);
    ASSERT_TRUE(remote) << typed << ": " << remote.error().text();
    EXPECT_EQ(remote->peer().proto, kProtoVersion);
    EXPECT_TRUE(remote->peer().allowSend && remote->peer().allowRecv);
    remote->close();
  }
  EXPECT_TRUE(listener.output().waitFor("Verbunden mit 127.0.0.1"));
  EXPECT_TRUE(listener.output().waitFor("Sitzung mit 127.0.0.1 beendet"));
  EXPECT_FALSE(listener.output().contains("Abgelehnt"));
}

// The key differs from the right one only in its last character, E for D. The client checks the
// server's proof first and stops there, so the error is its own errKeyMismatch and not a refusal
// sent by the listener.
TEST(Pairing, AClientWithAWrongKeyGivesUpAfterTheServersProof) {
  TestListener listener;
  auto remote = test::connectRemote(listener.port(), "70Q2M-XH41T-9BNWC-3FJPE");
  ASSERT_FALSE(remote);
  EXPECT_TRUE(remote.error().is(errKeyMismatch));
  EXPECT_EQ(remote.error().text(),
            "Das Token stimmt nicht (oder die Verbindung wurde manipuliert). Bitte den Befehl neu kopieren und den "
            "Agenten neu starten.");
  // The listener saw a lost connection, not a wrong proof.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A line that must not appear cannot be waited for, hence the pause first: it gives a late
  // refusal time to show up.
  EXPECT_FALSE(listener.output().contains("Abgelehnt")) << listener.output().all();
}

// Speaks the frames by hand, because connectRemote would stop at the server's proof and never send
// a wrong one of its own.
TEST(Pairing, AWrongProofIsRefusedAndLogged) {
  TestListener listener;
  auto c = test::rawConnect(listener.port());
  std::string nonce = randHex(16);
  ASSERT_TRUE(c.ch->sendMsg(kFrameAuthHello, AuthMsg{kProtoVersion, nonce, {}}));
  auto server = recvAs<AuthMsg>(*c.ch, kFrameAuthServer);
  ASSERT_TRUE(server) << server.error().text();
  auto binding = tlsBinding(*c.tls);
  ASSERT_TRUE(binding);
  Secret wrong = authSecret("70Q2M-XH41T-9BNWC-3FJPE");
  // Role, both nonces and TLS binding are all correct here; the secret alone is wrong, so the
  // refusal can only come from the key.
  ASSERT_TRUE(c.ch->sendMsg(kFrameAuthClient, AuthMsg{0, {}, authProof(wrong, "client", nonce, server->nonce, *binding)}));
  auto started = std::chrono::steady_clock::now();
  auto answer = recvAs<EmptyMsg>(*c.ch, kFrameAuthOK);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), ErrorKind::Remote);
  EXPECT_EQ(answer.error().message(), "Kopplungsschlüssel falsch.");
  // The listener holds its refusal back for about a second, which slows down guessing. The clock
  // starts after the proof is sent, so the bound of 900 ms leaves room for the part of the delay
  // that may already have passed.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  EXPECT_TRUE(listener.output().waitFor("Abgelehnt: falscher Kopplungsschlüssel von 127.0.0.1"));
  EXPECT_FALSE(listener.output().contains("Verbunden"));
}

// The server's proof covers the same nonces and the same session, yet it must not pass as the
// client's: the role is one of the inputs of authProof, so a caller without the key gains nothing
// by echoing it.
TEST(Pairing, AReflectedServerProofIsRefused) {
  TestListener listener;
  auto c = test::rawConnect(listener.port());
  std::string nonce = randHex(16);
  ASSERT_TRUE(c.ch->sendMsg(kFrameAuthHello, AuthMsg{kProtoVersion, nonce, {}}));
  auto server = recvAs<AuthMsg>(*c.ch, kFrameAuthServer);
  ASSERT_TRUE(server);
  ASSERT_TRUE(c.ch->sendMsg(kFrameAuthClient, AuthMsg{0, {}, server->proof}));
  auto answer = recvAs<EmptyMsg>(*c.ch, kFrameAuthOK);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "Kopplungsschlüssel falsch.");
}

TEST(Pairing, AnotherProtocolVersionGetsTheVersionText) {
  TestListener listener;
  for (const char* lang : {"de", "en"}) {
    // The listener runs on a thread of this process and the first frame carries no language, so
    // setting it here decides the language of the answer.
    setLang(lang);
    auto c = test::rawConnect(listener.port());
    ASSERT_TRUE(c.ch->sendMsg(kFrameAuthHello, AuthMsg{1, randHex(16), {}}));
    auto answer = recvAs<AuthMsg>(*c.ch, kFrameAuthServer);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), ErrorKind::Remote);
    EXPECT_EQ(answer.error().message(),
              std::string(lang) == "de"
                  ? "Die Kovanta-Versionen passen nicht zusammen – bitte auf beiden Servern dieselbe Version verwenden."
                  : "The Kovanta versions do not match – please use the same version on both servers.");
  }
  // The language outlives the test, and other tests compare German texts.
  setLang("");
}

TEST(Pairing, MalformedFirstFramesAreDroppedSilently) {
  TestListener listener;
  // Dropped means closed without an error frame: recv then reports ConnLost, where a refusal with
  // a text would be Remote. Each case needs a connection of its own, since the listener ends the
  // one it drops.
  auto expectDropped = [&](const std::function<void(Channel&)>& send) {
    auto c = test::rawConnect(listener.port());
    send(*c.ch);
    ASSERT_TRUE(c.ch->flush());
    auto answer = c.ch->recv();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), ErrorKind::ConnLost) << answer.error().text();
  };
  // Larger than the 4096 bytes allowed before the caller is known.
  expectDropped([](Channel& ch) {
    // Version and nonce are valid; the 5000 characters in the proof field alone push the frame
    // past 4096 bytes, so its size is the only thing wrong.
    AuthMsg big{kProtoVersion, randHex(16), std::string(5000, 'a')};
    ASSERT_TRUE(ch.sendMsg(kFrameAuthHello, big));
  });
  // In order: too short, 32 characters that are not hex digits, empty, and a proper nonce with two
  // digits too many.
  for (std::string nonce : {std::string("abc"), std::string(32, 'g'), std::string(),
                            randHex(16) + "00"}) {
    expectDropped([&](Channel& ch) { ASSERT_TRUE(ch.sendMsg(kFrameAuthHello, AuthMsg{kProtoVersion, nonce, {}})); });
  }
  expectDropped([](Channel& ch) { ASSERT_TRUE(ch.send(kFrameAuthHello, "not json")); });
  // A well-formed message under the wrong frame type: the first frame has to be kFrameAuthHello,
  // whatever it contains.
  expectDropped([](Channel& ch) { ASSERT_TRUE(ch.sendMsg(kFrameHello, AuthMsg{kProtoVersion, randHex(16), {}})); });
  // A nonce in capitals is fine.
  auto c = test::rawConnect(listener.port());
  std::string upper = randHex(16);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(c.ch->sendMsg(kFrameAuthHello, AuthMsg{kProtoVersion, upper, {}}));
  EXPECT_TRUE(recvAs<AuthMsg>(*c.ch, kFrameAuthServer));
  EXPECT_FALSE(listener.output().contains("Abgelehnt"));
}

// Terminates TLS towards the client with a certificate of its own, opens its
// own TLS session to the listener, and passes the pairing frames on
// unchanged in both directions.
class ManInTheMiddle {
 public:
  // The thread starts last, because run() uses the listener and the TLS configuration at once. The
  // port is open by then, so a client may dial as soon as the constructor returns.
  explicit ManInTheMiddle(int target) : target_(target) {
    listener_ = TcpListener::open("127.0.0.1", 0).value();
    config_ = newServerTLS().value();
    thread_ = std::thread([this] { run(); });
  }
  // Closing comes before joining: the relay may be blocked in accept or in a read, and the join
  // would wait for it.
  ~ManInTheMiddle() {
    listener_->close();
    {
      std::lock_guard lock(mu_);
      for (auto& s : streams_) s->close();
    }
    thread_.join();
  }
  int port() const { return listener_->port(); }

 private:
  void run() {
    auto conn = listener_->accept();
    if (!conn) return;
    {
      std::lock_guard lock(mu_);
      // Recorded before the TLS handshake, so that the destructor can also end a relay whose
      // client stalls in it.
      streams_.push_back(conn->stream);
    }
    auto victim = TlsStream::accept(*config_, conn->stream);
    if (!victim) return;
    auto upstream = test::rawConnect(target_);
    {
      std::lock_guard lock(mu_);
      streams_.push_back(upstream.tls);
    }
    clientSide_ = std::make_unique<Channel>(*victim, "victim");
    serverSide_ = std::move(upstream.ch);
    // The client's frames go up, the listener's come down, one at a time.
    for (char expect : {kFrameAuthHello, kFrameAuthClient}) {
      // Two round trips: hello up and server proof down, then client proof up and verdict down. A
      // client that gives up after the server's proof makes the second recv fail, which ends the
      // relay.
      auto up = clientSide_->recv();
      if (!up) return;
      if (!serverSide_->send(up->type, up->payload) || !serverSide_->flush()) return;
      (void)expect;
      auto down = serverSide_->recv();
      if (!down) return;
      if (!clientSide_->send(down->type, down->payload) || !clientSide_->flush()) return;
    }
  }

  int target_;
  std::unique_ptr<TcpListener> listener_;
  std::shared_ptr<const TlsServerConfig> config_;
  std::unique_ptr<Channel> clientSide_, serverSide_;  // the relay thread's
  std::mutex mu_;
  std::vector<std::shared_ptr<ByteStream>> streams_;  // GUARDED_BY(mu_): closed by the destructor
  std::thread thread_;
};

// Both clients hold the right key and the frames arrive unaltered. What differs is the TLS
// binding: client and listener each derive it from their own session with the relay, so neither
// accepts the other's proof.
TEST(Pairing, AManInTheMiddleWithBothTlsSessionsFails) {
  TestListener listener;
  {
    // The honest client notices the server's proof belongs to another session.
    ManInTheMiddle mitm(listener.port());
    auto remote = test::connectRemote(mitm.port());
    ASSERT_FALSE(remote);
    EXPECT_TRUE(remote.error().is(errKeyMismatch)) << remote.error().text();
  }
  {
    // A client that sends its proof anyway is refused by the listener.
    ManInTheMiddle mitm(listener.port());
    auto c = test::rawConnect(mitm.port());
    std::string nonce = randHex(16);
    ASSERT_TRUE(c.ch->sendMsg(kFrameAuthHello, AuthMsg{kProtoVersion, nonce, {}}));
    auto server = recvAs<AuthMsg>(*c.ch, kFrameAuthServer);
    ASSERT_TRUE(server);
    auto binding = tlsBinding(*c.tls);
    ASSERT_TRUE(binding);
    // Key, role and nonces match what the listener expects; only the binding belongs to the
    // session with the relay.
    ASSERT_TRUE(c.ch->sendMsg(kFrameAuthClient, AuthMsg{0, {}, authProof(authSecret(kTestKey), "client", nonce,
                                                                           server->nonce, *binding)}));
    auto answer = recvAs<EmptyMsg>(*c.ch, kFrameAuthOK);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "Kopplungsschlüssel falsch.");
    EXPECT_TRUE(listener.output().waitFor("Abgelehnt: falscher Kopplungsschlüssel von 127.0.0.1"));
  }
  EXPECT_FALSE(listener.output().contains("Verbunden"));
}

TEST(Pairing, ThePeerMustSpeakTls) {
  // A server that answers like a web server.
  auto fake = TcpListener::open("127.0.0.1", 0).value();
  std::thread server([&] {
    auto conn = fake->accept();
    if (!conn) return;
    char buf[4096];
    (void)conn->stream->readSome(buf);
    (void)conn->stream->writeAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    conn->stream->close();
  });
  auto ch = dialDirect("127.0.0.1", fake->port(), kTestKey);
  // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the program.
  server.join();
  ASSERT_FALSE(ch);
  std::string prefix = fmt::format("127.0.0.1:{} antwortet nicht wie ein Kovanta-Agent (", fake->port());
  // Only the start is compared, as the reason in the parentheses depends on the TLS failure. rfind
  // with position 0 matches nowhere but at the beginning.
  EXPECT_EQ(ch.error().text().rfind(prefix, 0), 0u) << ch.error().text();

  // Nobody listening.
  int port = fake->port();
  fake.reset();
  ch = dialDirect("127.0.0.1", port, kTestKey);
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().text(),
            fmt::format("Keine Verbindung zu 127.0.0.1:{} möglich (Verbindung abgelehnt).\n      Läuft dort der "
                        "Kovanta-Agent und ist der Port in der Firewall offen?",
                        port));
  setLang("en");
  // The .invalid domain is reserved and does not resolve, so this fails in the lookup and the port
  // appears only in the text. The error keeps its English wording although the language is set
  // back before it is read.
  ch = dialDirect("no-such-host.invalid", port, kTestKey);
  setLang("");
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().text(), fmt::format("Cannot reach no-such-host.invalid:{} (lookup no-such-host.invalid: no such "
                                           "host).\n      Is the Kovanta agent running there, and is the port open "
                                           "in the firewall?",
                                           port));
}

TEST(Pairing, APeerThatNeverCompletesTlsIsGivenUpAtTheHandshakeLimit) {
  // Pins the default, which would be too long to sit through; the test itself dials with 300 ms.
  EXPECT_EQ(DialLimits{}.handshake, std::chrono::seconds(20));
  auto silent = TcpListener::open("127.0.0.1", 0).value();
  // Keeps the accepted connection open after the server thread ends, so the client meets silence
  // and not a closed connection.
  std::shared_ptr<ByteStream> held;
  std::thread server([&] {
    if (auto conn = silent->accept()) held = conn->stream;
  });
  auto started = std::chrono::steady_clock::now();
  DialLimits limits;
  limits.handshake = std::chrono::milliseconds(300);
  auto ch = dialDirect("127.0.0.1", silent->port(), kTestKey, limits);
  auto waited = std::chrono::steady_clock::now() - started;
  server.join();
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().text(), fmt::format("127.0.0.1:{} antwortet nicht wie ein Kovanta-Agent (Zeitüberschreitung der Verbindung)",
                                           silent->port()));
  EXPECT_GE(waited, limits.handshake);
}

}  // namespace
}  // namespace kv
