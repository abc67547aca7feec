// The WebSocket handshakes on 127.0.0.1: an HTTP server whose route upgrades
// with wsUpgrade, dialled by wsDial and by Python's websockets (Debian's
// 10.4), wsDial against a websockets server, the answers a dialling agent
// must refuse, and wss:// through a TLS terminator of Python's ssl with a
// test CA made by openssl.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "net/http.hpp"
#include "net/ws.hpp"
#include "net_helpers.hpp"
#include "support/random.hpp"

namespace kv {
namespace {

// The script's first argument selects its role: "client", "server" or "terminate".
const std::string kPeerScript = std::string(KV_SOURCE_DIR) + "/tests/net/ws_peer.py";

// An HTTP server on 127.0.0.1 whose /agent route echoes a WebSocket, with
// routes that answer a dialler the ways a hub must not.
class UpgradeServer {
 public:
  UpgradeServer() {
    http::Routes routes;
    // The handler stays in its echo loop for as long as the WebSocket lives. On a refusal it only
    // records the error, since wsUpgrade has already sent the 400 itself.
    routes.exact("/agent", [this](const http::Request& request, http::Response& response) {
      auto ws = wsUpgrade(response, request);
      if (!ws) {
        // The test's thread reads the list in refusals(), so each access takes the lock.
        std::lock_guard lock(mu_);
        refusals_.push_back(ws.error().text());
        refused_.notify_all();
        return;
      }
      std::vector<char> buf(128 * 1024);
      while (true) {
        // An error, a count of 0 as the end of the stream, or a failed write ends the echo.
        auto n = (*ws)->readSome(buf);
        if (!n || *n == 0 || !(*ws)->writeAll(std::string_view(buf.data(), *n))) break;
      }
      (*ws)->close();
    });
    routes.exact("/gone", [](const http::Request&, http::Response& response) { (void)response.send(410); });
    routes.exact("/busy", [](const http::Request&, http::Response& response) { (void)response.send(503, "busy"); });
    // 101 with an accept key of another request.
    routes.exact("/wrong-accept", [](const http::Request&, http::Response& response) {
      // After hijack the route writes raw bytes to the connection, so it can send a 101 that is
      // well formed except for its accept key.
      auto taken = response.hijack();
      if (!taken) return;
      (void)taken->stream->writeAll("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                                    "Upgrade\r\nSec-WebSocket-Accept: " +
                                    wsAcceptKey("another key") + "\r\n\r\n");
      taken->stream->close();
    });
    // The right answer and a first frame behind it, in one write.
    routes.exact("/early", [](const http::Request& request, http::Response& response) {
      auto key = request.headers.get("Sec-WebSocket-Key");
      auto taken = response.hijack();
      if (!taken || !key) return;
      // The frame is 0x82, a final binary frame, then the length 0x0c = 12, which is the size of
      // "right behind", unmasked as frames from a server are. The escape \x0c ends at the 'r'
      // because that is no hex digit; a text starting with a to f would be swallowed by it.
      std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " +
                           wsAcceptKey(*key) + "\r\n\r\n\x82\x0cright behind";
      (void)taken->stream->writeAll(answer);
      char buf[256];
      // Reads and drops what the dialler sends until it hangs up, so the connection is not closed
      // while the client is still reading the frame.
      while (true) {
        auto n = taken->stream->readSome(buf);
        if (!n || *n == 0) break;
      }
      taken->stream->close();
    });
    server_ = std::make_unique<http::Server>(std::move(routes));
    auto listener = TcpListener::open("127.0.0.1", 0);
    // Thrown before the thread exists, so no running thread is left behind by a constructor that
    // failed.
    if (!listener) throw std::runtime_error(listener.error().text());
    listener_ = std::move(*listener);
    // The thread uses server_ and listener_ through this, so it starts last, when both are set.
    thread_ = std::thread([this] { server_->serve(*listener_); });
  }
  // close() comes first so that serve() can return; a join before it would wait for a server that
  // is still running. The members are destroyed only after the thread has ended.
  ~UpgradeServer() {
    server_->close();
    thread_.join();
  }
  [[nodiscard]] int port() const { return listener_->port(); }
  // The routes' refusals, once there are at least `count` (or after 10 s):
  // a client can read the answer before the route has returned.
  std::vector<std::string> refusals(std::size_t count = 0) {
    std::unique_lock lock(mu_);
    // With the default count of 0 the condition holds at once and the current list is returned
    // without waiting. After a timeout the shorter list is returned, and the caller's comparison
    // shows the difference.
    refused_.wait_for(lock, std::chrono::seconds(10), [&] { return refusals_.size() >= count; });
    return refusals_;
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<TcpListener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable refused_;
  std::vector<std::string> refusals_;
};

// One line of a child's standard output.
std::string readLine(ByteStream& s) {
  std::string line;
  char c;
  while (true) {
    auto n = s.readSome(std::span<char>(&c, 1));
    if (!n || *n == 0 || c == '\n') return line;
    line += c;
  }
}

// "port 40123" gives 40123, as the offset 5 skips "port ". Any other line, including the empty one
// from a child that died early, gives 0, which callers reject with ASSERT_GT.
int portFromLine(const std::string& line) {
  return line.starts_with("port ") ? std::atoi(line.c_str() + 5) : 0;
}

void requireWebsockets() {
  // Python exits with a non-zero status when the import fails.
  auto probe = test::runProgram({"/usr/bin/python3", "-c", "import websockets; print(websockets.__version__)"});
  ASSERT_EQ(probe.exitCode, 0) << "python3-websockets is missing (scripts/install-deps.sh): " << probe.err;
}

// Writes data on one thread while reading as much back on this one.
std::string echoThrough(ByteStream& ws, const std::string& data) {
  // The peer echoes while it reads, so writing everything before reading could block both sides
  // once the buffers are full.
  auto writer = std::async(std::launch::async, [&] { return ws.writeAll(data); });
  std::string back(data.size(), '\0');
  EXPECT_TRUE(readFull(ws, back));
  EXPECT_TRUE(writer.get());
  return back;
}

TEST(WsUrl, TargetsOfAddresses) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    int port;
    std::string hostHeader, target, label;
  };
  // ws and http default to port 80, wss and https to 443, and the scheme may be in any letter
  // case. The Host header names only a port that differs from the default, so 8080 appears and 443
  // does not. IPv6 brackets are kept in the header but not in the host, a fragment is dropped, and
  // a query without a path gets a "/" in front. The label is the Host header with ":0" behind it.
  const Case cases[] = {
      {"wss://hub.example/h/abc", true, "hub.example", 443, "hub.example", "/h/abc", "hub.example:0"},
      {"ws://hub.example", false, "hub.example", 80, "hub.example", "/", "hub.example:0"},
      {"http://hub.example:8080/agent?id=42", false, "hub.example", 8080, "hub.example:8080", "/agent?id=42",
       "hub.example:8080:0"},
      {"HTTPS://[2001:db8::1]/x#part", true, "2001:db8::1", 443, "[2001:db8::1]", "/x", "[2001:db8::1]:0"},
      {"wss://[::1]:9443?id=1", true, "::1", 9443, "[::1]:9443", "/?id=1", "[::1]:9443:0"},
  };
  for (const auto& c : cases) {
    auto t = parseWsUrl(c.url);
    ASSERT_TRUE(t) << c.url << ": " << t.error().text();
    EXPECT_EQ(t->tls, c.tls) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->hostHeader, c.hostHeader) << c.url;
    EXPECT_EQ(t->target, c.target) << c.url;
    EXPECT_EQ(t->label, c.label) << c.url;
  }
  // Among the rejected forms are ports outside 1 to 65535, a user name before the host, a space in
  // the host, and an IPv6 address without its brackets or with only one.
  for (std::string bad : {"hub.example", "wss://", "wss:///h/abc", "ws://host:0", "ws://host:99999", "ws://host:x",
                          "ws://a b/", "ws://user@host/", "ws://[::1", "ws://::1:80/", "://host"}) {
    auto t = parseWsUrl(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().text(), "ungültige Adresse \"" + bad + "\"");
  }
}

TEST(WsHandshake, DialAndUpgradeCarryDataBothWays) {
  UpgradeServer server;
  auto ws = wsDial(fmt::format("ws://127.0.0.1:{}/agent", server.port()), std::chrono::seconds(10));
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_EQ((*ws)->label(), fmt::format("127.0.0.1:{}:0", server.port()));
  // 3 << 20 is 3145728 bytes, 24 times the echo route's 128 KiB buffer, so the data must pass
  // through in many pieces and stay in order.
  const std::string data = test::randomBytes(3 << 20, 21);
  EXPECT_TRUE(echoThrough(**ws, data) == data);
  (*ws)->close();
}

TEST(WsHandshake, BytesRightBehindThe101AreReadFirst) {
  UpgradeServer server;
  auto ws = wsDial(fmt::format("ws://127.0.0.1:{}/early", server.port()), std::chrono::seconds(10));
  ASSERT_TRUE(ws) << ws.error().text();
  char buf[64];
  // The frame can arrive in the same read as the response headers, so wsDial must hand on what it
  // read beyond the blank line. One readSome has to return the whole 12-byte payload.
  auto n = (*ws)->readSome(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), "right behind");
  (*ws)->close();
}

TEST(WsHandshake, AnswersADiallerRefuses) {
  UpgradeServer server;
  struct Case {
    std::string path, error;
  };
  // A 410 and a path without a route both mean that the session is gone. Other answers are
  // reported with their status line, even a 101 when its accept key does not match.
  const Case cases[] = {
      {"/gone", "session gone"},
      {"/nothing-here", "session gone"},
      {"/busy", "der Dienst antwortet mit 503 Service Unavailable"},
      {"/wrong-accept", "der Dienst antwortet mit 101 Switching Protocols"},
  };
  for (const auto& c : cases) {
    auto ws = wsDial(fmt::format("ws://127.0.0.1:{}{}", server.port(), c.path), std::chrono::seconds(10));
    ASSERT_FALSE(ws) << c.path;
    EXPECT_EQ(ws.error().text(), c.error) << c.path;
    // The error must be recognisable by identity as well as by text, and the other answers must
    // not be taken for it.
    EXPECT_EQ(ws.error().is(errSessionGone), c.error == "session gone") << c.path;
  }
  // Nothing normally listens on port 1, so the connection itself fails and the error comes from
  // the system, not from an HTTP answer.
  auto refused = wsDial("ws://127.0.0.1:1/agent", std::chrono::seconds(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::System) << refused.error().text();
}

TEST(WsHandshake, ARequestThatIsNoUpgradeGets400) {
  UpgradeServer server;
  // In turn: no Upgrade header, an upgrade to another protocol, a POST instead of a GET, and an
  // empty key.
  const std::string requests[] = {
      "GET /agent HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /agent HTTP/1.1\r\nHost: x\r\nUpgrade: h2c\r\nSec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5aw==\r\n\r\n",
      "POST /agent HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a2V5\r\nContent-Length: 0\r\n\r\n",
      "GET /agent HTTP/1.1\r\nHost: x\r\nUpgrade: WebSocket\r\nSec-WebSocket-Key:\r\n\r\n",
  };
  for (const auto& request : requests) {
    auto conn = tcpConnect("127.0.0.1", server.port(), std::chrono::seconds(5));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->stream->writeAll(request));
    std::string answer;
    char buf[4096];
    // Stops at the expected text, since a server that keeps the connection open would never signal
    // an end. The text may be split across reads, so the search covers all that has been
    // collected.
    while (answer.find("WebSocket erwartet") == std::string::npos) {
      auto n = conn->stream->readSome(buf);
      if (!n || *n == 0) break;
      answer.append(buf, *n);
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
    EXPECT_NE(answer.find("WebSocket erwartet"), std::string::npos) << answer;
  }
  // Waits for all four entries, because a route records its refusal only after the client may have
  // seen the answer.
  auto refusals = server.refusals(4);
  EXPECT_EQ(refusals, std::vector<std::string>(4, "kein WebSocket"));
  // The upgrade key of any letter case is still a WebSocket.
  auto conn = tcpConnect("127.0.0.1", server.port(), std::chrono::seconds(5));
  ASSERT_TRUE(conn);
  // This key and the accept value expected below are the example pair from RFC 6455, so the key
  // calculation is checked against a value that does not come from wsAcceptKey.
  ASSERT_TRUE(conn->stream->writeAll(
      "GET /agent HTTP/1.1\r\nHost: x\r\nUpgrade: WEBSOCKET\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  // The connection stays open after a 101, so the read needs an exact size: 34 bytes of status
  // line, 20 of Upgrade, 21 of Connection and 54 for the accept header with the blank line make
  // 129.
  std::string answer(129, '\0');
  ASSERT_TRUE(readFull(*conn->stream, answer));
  EXPECT_EQ(answer,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(WsPython, WebsocketsClientOfWsUpgradeEchoesOneMegabyte) {
  requireWebsockets();
  UpgradeServer server;
  auto run = test::runProgram(
      {"/usr/bin/python3", kPeerScript, "client", fmt::format("ws://127.0.0.1:{}/agent", server.port()), "1048576"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "echoed 1048576\n") << run.err;
  // No count is passed, so this looks at the list as it is now and does not wait.
  EXPECT_TRUE(server.refusals().empty());
}

TEST(WsPython, WsDialToAWebsocketsServerEchoesOneMegabyte) {
  requireWebsockets();
  auto peer = test::Child::start({"/usr/bin/python3", kPeerScript, "server"});
  // Reading the line also waits until the script has announced its port, so the dial does not come
  // too early.
  int port = portFromLine(readLine(*peer->stream()));
  ASSERT_GT(port, 0);
  auto ws = wsDial(fmt::format("ws://127.0.0.1:{}/", port), std::chrono::seconds(10));
  ASSERT_TRUE(ws) << ws.error().text();
  const std::string data = test::randomBytes(1 << 20, 22);
  EXPECT_TRUE(echoThrough(**ws, data) == data);
  (*ws)->close();
}

// A test CA and certificates made by openssl in a temporary folder.
class TestCertificates {
 public:
  TestCertificates() {
    // The CA has to exist before issue() can sign with its key. -nodes leaves the key unencrypted,
    // so openssl asks for no passphrase.
    run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         dir_ / "ca.key", "-out", dir_ / "ca.pem", "-days", "2", "-subj", "/CN=Kovanta Test CA", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
    // An address is matched against IP entries and a name against DNS entries, so the certificate
    // needs both to serve both hosts.
    issue("host", "DNS:localhost,IP:127.0.0.1");
    // Signed by the trusted CA but for another name, so only the name check can reject it.
    issue("wrong", "DNS:wrong.example");
    // The names are right but the CA did not sign it, so only the trust check can reject it.
    run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         dir_ / "self.key", "-out", dir_ / "self.pem", "-days", "2", "-subj", "/CN=localhost", "-addext",
         "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  }
  [[nodiscard]] std::string path(const std::string& name) const { return dir_ / name; }

 private:
  // A failure throws with openssl's error output, so no test goes on with certificates that are
  // missing.
  void run(const std::vector<std::string>& argv) {
    auto result = test::runProgram(argv);
    if (result.exitCode != 0) throw std::runtime_error(argv[0] + " failed: " + result.err);
  }
  // Makes a key and a signing request, then has the CA sign it. The alternative names go in
  // through the -extfile, as the request itself carries only the subject.
  void issue(const std::string& name, const std::string& names) {
    run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         dir_ / (name + ".key"), "-out", dir_ / (name + ".csr"), "-subj", "/CN=" + name});
    test::writeFile(dir_ / (name + ".ext"), "subjectAltName=" + names + "\nextendedKeyUsage=serverAuth\n");
    run({"/usr/bin/openssl", "x509", "-req", "-in", dir_ / (name + ".csr"), "-CA", dir_ / "ca.pem", "-CAkey", dir_ / "ca.key",
         "-CAcreateserial", "-out", dir_ / (name + ".pem"), "-days", "2", "-extfile", dir_ / (name + ".ext")});
  }
  test::TempDir dir_;
};

// wss:// through a TLS terminator in front of the upgrade server: the test
// CA is trusted through SSL_CERT_FILE; the terminator reports the server
// name and application protocol it was offered.
TEST(WsTls, WssConnectsThroughATerminatorWithATrustedCertificateOnly) {
  TestCertificates certs;
  // OpenSSL reads this variable when it loads its default trust locations, so it is set before the
  // first dial. certs is declared earlier and so outlives it, keeping the file in place.
  test::ScopedEnv trust("SSL_CERT_FILE", certs.path("ca.pem"));
  test::ScopedEnv noFolder("SSL_CERT_DIR", std::nullopt);
  UpgradeServer server;
  struct Case {
    std::string cert, host;
    std::string error;      // empty: connects
    std::string offered;    // the terminator's line for a connection
  };
  const Case cases[] = {
      {"host", "localhost", "", "sni localhost alpn http/1.1"},
      {"host", "127.0.0.1", "", "sni None alpn http/1.1"},
      {"self", "localhost", "TLS: Das Zertifikat von „localhost“ ist nicht vertrauenswürdig (self-signed certificate)",
       ""},
      {"wrong", "localhost", "TLS: Das Zertifikat des Servers gilt nicht für „localhost“", ""},
      {"wrong", "127.0.0.1", "TLS: Das Zertifikat des Servers gilt nicht für „127.0.0.1“", ""},
  };
  for (const auto& c : cases) {
    // Adds the certificate and host, such as "wrong localhost", to each failure message of this
    // round.
    SCOPED_TRACE(c.cert + " " + c.host);
    // The certificate is fixed when the script starts, so each case gets its own terminator and
    // port.
    auto terminator = test::Child::start({"/usr/bin/python3", kPeerScript, "terminate", certs.path(c.cert + ".pem"),
                                          certs.path(c.cert + ".key"), std::to_string(server.port())});
    int port = portFromLine(readLine(*terminator->stream()));
    ASSERT_GT(port, 0);
    auto ws = wsDial(fmt::format("wss://{}:{}/agent", c.host, port), std::chrono::seconds(10));
    // A refused case ends here, before the terminator's next line is read; its offered text stays
    // empty and is not compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(ws);
      EXPECT_EQ(ws.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(ws) << ws.error().text();
    EXPECT_EQ(readLine(*terminator->stream()), c.offered);
    const std::string data = test::randomBytes(256 * 1024, 23);
    EXPECT_TRUE(echoThrough(**ws, data) == data);
    (*ws)->close();
  }
}

}  // namespace
}  // namespace kv
