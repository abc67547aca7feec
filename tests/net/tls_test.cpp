// TLS as a byte stream: handshakes over an in-memory pipe and over real
// sockets, full-duplex traffic, closing from another thread, the session
// binding, TLS 1.3 only, and the listener's throw-away certificate.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <future>
#include <random>
#include <thread>

#include "net/socket.hpp"
#include "net/tls.hpp"
#include "sys/stream.hpp"

namespace kv {
namespace {

// A side whose handshake failed is null here.
struct Ends {
  std::shared_ptr<TlsStream> client, server;
};

// A TLS session over the two given streams, the server side on a thread.
Ends handshake(std::shared_ptr<ByteStream> clientSide, std::shared_ptr<ByteStream> serverSide) {
  // The server thread refers to config and serverSide by reference, so both must outlive it;
  // server.get() below waits for its end before this function returns.
  auto config = newServerTLS();
  EXPECT_TRUE(config);
  // Each side of a handshake waits for the other's messages, so accept and connect cannot run one
  // after the other. std::launch::async forces a thread; a deferred call would first start in
  // get(), after connect had already blocked.
  auto server = std::async(std::launch::async, [&] { return TlsStream::accept(**config, serverSide); });
  auto client = TlsStream::connect(clientSide);
  auto accepted = server.get();
  EXPECT_TRUE(client) << client.error().text();
  EXPECT_TRUE(accepted) << accepted.error().text();
  return {client ? *client : nullptr, accepted ? *accepted : nullptr};
}

Ends overMemory() {
  auto [a, b] = memoryPipePair(64 * 1024);
  return handshake(std::shared_ptr<ByteStream>(std::move(a)), std::shared_ptr<ByteStream>(std::move(b)));
}

Ends overTcp() {
  // Port 0 lets the system pick a free port, which port() then reports to the dialling side.
  auto listener = TcpListener::open("127.0.0.1", 0);
  EXPECT_TRUE(listener);
  auto accepted = std::async(std::launch::async, [&] { return (*listener)->accept(); });
  auto dialled = tcpConnect("127.0.0.1", (*listener)->port(), std::chrono::seconds(5));
  EXPECT_TRUE(dialled);
  auto conn = accepted.get();
  EXPECT_TRUE(conn);
  return handshake(dialled->stream, conn->stream);
}

// The same seed gives the same bytes on each run. The cast keeps the low 8 bits, so the text may
// hold zero bytes and its length must come from size().
std::string randomText(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A failed read is reported here, but the result still has n bytes, so the caller's comparison
// runs as well.
std::string readAll(ByteStream& s, std::size_t n) {
  std::string out(n, '\0');
  EXPECT_TRUE(readFull(s, std::span<char>(out.data(), n)));
  return out;
}

class TlsOver : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter picks the transport: true for TCP, false for the memory pipe.
  Ends ends() { return GetParam() ? overTcp() : overMemory(); }
};

TEST_P(TlsOver, CarriesDataBothWaysAtOnce) {
  Ends e = ends();
  ASSERT_TRUE(e.client && e.server);
  // Both ends write more than any buffer holds while the other end reads:
  // reading and writing on one stream must not wait for each other.
  const std::string up = randomText(9 << 20, 1), down = randomText(7 << 20, 2);
  // The 5 bytes and the rest go in as two pieces and must come out as one unbroken run of 9 << 20
  // = 9437184 bytes.
  std::thread clientWriter([&] { EXPECT_TRUE(e.client->writeAll2(up.substr(0, 5), up.substr(5))); });
  std::thread serverWriter([&] { EXPECT_TRUE(e.server->writeAll(down)); });
  auto upRead = std::async(std::launch::async, [&] { return readAll(*e.server, up.size()); });
  std::string downRead = readAll(*e.client, down.size());
  // Both reads are under way before the joins, because a writer can finish only while the other
  // end drains its data.
  clientWriter.join();
  serverWriter.join();
  EXPECT_TRUE(upRead.get() == up);
  EXPECT_TRUE(downRead == down);
  // rfind with position 0 matches only at the start. OpenSSL names TLS 1.3 suites "TLS_...", while
  // older suites have names such as "ECDHE-...".
  EXPECT_EQ(e.client->cipher().rfind("TLS_", 0), 0u) << e.client->cipher();
}

TEST_P(TlsOver, BindingIsSharedByTheTwoEndsOfOneSessionOnly) {
  // Two sessions over the same kind of transport, so a binding that depended only on the transport
  // would fail the inequality below.
  Ends first = ends(), second = ends();
  auto a = tlsBinding(*first.client), b = tlsBinding(*first.server), c = tlsBinding(*second.client);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
}

TEST_P(TlsOver, CloseFromAnotherThreadEndsABlockedRead) {
  Ends e = ends();
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    return e.server->readSome(buf);
  });
  // Nothing has been sent, so the read must still be pending after 100 ms; a read that returned by
  // itself would show up as ready.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  e.server->close();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = reader.get();
  // An error and a count of 0 both pass as the end of the stream.
  EXPECT_TRUE(!r || *r == 0);
  EXPECT_FALSE(e.server->writeAll("late"));
  // The other end learns that the stream ended.
  char buf[16];
  auto seen = e.client->readSome(buf);
  EXPECT_TRUE(!seen || *seen == 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, TlsOver, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tcp" : "Memory"; });

TEST(Tls, OlderProtocolVersionsAreRefused) {
  auto config = newServerTLS();
  ASSERT_TRUE(config);
  auto [a, b] = memoryPipePair();
  std::shared_ptr<ByteStream> serverSide(std::move(b));
  auto server = std::async(std::launch::async, [&] { return TlsStream::accept(**config, serverSide); });

  // A client that speaks at most TLS 1.2, through a pair of memory BIOs.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // With this limit the ClientHello offers no TLS 1.3.
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // The SSL object takes ownership of both BIOs, so SSL_free releases them too.
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  // The call writes the ClientHello to out, then finds in empty and returns without finishing.
  // Those bytes are passed to the server by hand.
  int r = SSL_do_handshake(ssl);
  EXPECT_NE(r, 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  ASSERT_GT(n, 0);
  ASSERT_TRUE(a->writeAll(std::string_view(data, static_cast<std::size_t>(n))));
  auto refused = server.get();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("TLS"), std::string::npos) << refused.error().text();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

TEST(Tls, ClientGivesUpOnAPeerThatDoesNotSpeakTls) {
  auto [a, b] = memoryPipePair();
  std::shared_ptr<ByteStream> clientSide(std::move(a));
  // The peer takes the ClientHello and answers in plain text. Its first byte is 'H' (0x48), where
  // TLS expects a record type, so connect must fail rather than wait.
  std::thread peer([&, other = std::shared_ptr<ByteStream>(std::move(b))] {
    char buf[4096];
    (void)other->readSome(buf);
    (void)other->writeAll("HTTP/1.1 400 Bad Request\r\n\r\n");
    other->close();
  });
  auto client = TlsStream::connect(clientSide);
  peer.join();
  EXPECT_FALSE(client);
}

TEST(Tls, ListenerCertificateIsAFreshSelfSignedP256Certificate) {
  auto first = newServerTLS(), second = newServerTLS();
  ASSERT_TRUE(first && second);
  // The get0 calls lend their pointers, so the certificate and its public key are not freed here.
  X509* cert = SSL_CTX_get0_certificate((*first)->context());
  ASSERT_NE(cert, nullptr);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Kovanta");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  EVP_PKEY* key = X509_get0_pubkey(cert);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  char group[32] = {};
  EVP_PKEY_get_group_name(key, group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
  // Equal subject and issuer names alone prove nothing about the signature; verifying with the
  // certificate's own key does.
  EXPECT_EQ(X509_verify(cert, key), 1);

  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  EXPECT_LE(BN_num_bits(serial), 62);
  BN_free(serial);
  int days = 0, seconds = 0;
  // Yields whole days plus leftover seconds: 1 + 10 * 365 = 3651, with no leap days counted.
  ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
  EXPECT_EQ(days, 3651);  // from a day ago until ten years ahead
  EXPECT_TRUE(X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE);
  EXPECT_TRUE(X509_get_extended_key_usage(cert) & XKU_SSL_SERVER);

  X509* other = SSL_CTX_get0_certificate((*second)->context());
  EXPECT_NE(X509_cmp(cert, other), 0);
}

}  // namespace
}  // namespace kv
