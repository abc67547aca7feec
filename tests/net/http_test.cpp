// The HTTP server and client half against real clients (curl, Python's
// http.client) and hostile requests over real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http.hpp"
#include "net/socket.hpp"
#include "sys/deadline.hpp"
#include "support/support.hpp"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using http::Request;
using http::Response;

// A server on 127.0.0.1 and a free port, served on a thread of the test.
class TestServer {
 public:
  // Port 0 makes the system pick a free port, so tests can run side by side. The thread starts
  // last because it uses both listener_ and server_. A constructor cannot use ASSERT, so a
  // listener that fails to open is thrown.
  explicit TestServer(http::Routes routes, http::ServerOptions options = {}) {
    auto listener = TcpListener::open("127.0.0.1", 0);
    if (!listener) throw std::runtime_error(listener.error().text());
    listener_ = std::move(*listener);
    server_ = std::make_unique<http::Server>(std::move(routes), options);
    thread_ = std::thread([this] { server_->serve(*listener_); });
  }
  // The close must come before the join, as it is what ends serve(); a thread that was never
  // joined would end the whole program when destroyed.
  ~TestServer() {
    server_->close();
    thread_.join();
  }
  [[nodiscard]] int port() const { return listener_->port(); }
  // A plain TCP connection to it.
  [[nodiscard]] Connection dial() const {
    auto c = tcpConnect("127.0.0.1", port(), 5s);
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  http::Server& server() { return *server_; }

 private:
  std::unique_ptr<TcpListener> listener_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// Lets a test hand an event stream its next message once it saw the last.
class Gate {
 public:
  // Openings are counted rather than flagged, so one that comes before the route waits is not
  // lost.
  void open() {
    std::lock_guard lock(mu_);
    ++opened_;
    cv_.notify_all();
  }
  // The count is the total since the start and is not used up: wait(2) returns once open() has
  // been called twice, whenever that was. After 20 seconds it gives up with false, so a failed
  // test does not leave a route waiting for good.
  bool wait(int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return opened_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int opened_ = 0;
};

// Shared by the /events route and the two tests that read it, which must agree on the number of
// messages.
constexpr int kEvents = 3;

// The gate is captured by reference and must outlive the server that gets these routes; the file
// path is copied into its handler.
http::Routes testRoutes(Gate& gate, const std::string& file) {
  http::Routes routes;
  routes.exact("/tiny", [](const Request&, Response& r) {
    r.headers().add("Content-Type", "text/plain; charset=utf-8");
    (void)r.send(200, "ok\n");
  });
  // The caller's address: the same on two requests means one connection.
  routes.exact("/who", [](const Request& q, Response& r) { (void)r.send(200, q.remoteAddress + "\n"); });
  // The last argument is the largest body the route takes: 200000 bytes, so a Content-Length of
  // 200001 is answered with 413.
  routes.exact(
      "/echo",
      [](const Request& q, Response& r) {
        r.headers().add("Content-Type", "application/octet-stream");
        (void)r.send(200, q.body);
      },
      200 * 1000);
  routes.exact("/events", [&gate](const Request&, Response& r) {
    r.headers().add("Content-Type", "text/event-stream");
    if (!r.startStream(200)) return;
    for (int i = 1; i <= kEvents; ++i) {
      // A failed write means the client is gone, so the route ends instead of waiting at the gate
      // for it.
      if (!r.write(fmt::format("data: {}\n\n", i))) return;
      // The next message only once the client has shown this one.
      if (i < kEvents && !gate.wait(i)) return;
    }
  });
  // Writes until the client is gone or stops reading; then opens the gate.
  routes.exact("/flood", [&gate](const Request&, Response& r) {
    if (!r.startStream(200)) return;
    const std::string piece(64 * 1024, 'x');
    // The loop has no other end than a failed write, so an opened gate proves that the server gave
    // up on the client.
    while (r.write(piece)) {
    }
    gate.open();
  });
  routes.exact("/hijack", [](const Request&, Response& r) {
    auto taken = r.hijack();
    if (!taken) return;
    // The server may have read past the request head already. Those bytes are put in front of the
    // connection's own, so the echo starts with them and keeps the order.
    auto stream = http::prefixedStream(taken->stream, std::move(taken->buffered));
    // After the hijack the route speaks for itself on the raw connection, so it writes the 101
    // head by hand.
    if (!stream->writeAll("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n")) return;
    char buf[4096];
    while (true) {
      auto got = stream->readSome(buf);
      if (!got || *got == 0 || !stream->writeAll(std::string_view(buf, *got))) break;
    }
    stream->close();
  });
  // Shows what the route was given: the path as it was sent, with its escapes, and the decoded
  // value of t, or "-" when there is none.
  routes.prefix("/q/", [](const Request& q, Response& r) {
    (void)r.send(200, q.path + "|" + http::queryValue(q.query, "t").value_or("-"));
  });
  routes.exact("/file", [file](const Request& q, Response& r) {
    r.headers().add("Content-Type", "text/plain");
    http::serveFile(q, r, file);
  });
  return routes;
}

class HttpTest : public ::testing::Test {
 protected:
  // The server already runs when the file is written, but no request can come before the
  // constructor is done.
  HttpTest() : server_(testRoutes(gate_, dir_ / "file.txt")) { writeFile(dir_ / "file.txt", "0123456789"); }

  Connection dial() {
    auto c = tcpConnect("127.0.0.1", server_.port(), 5s);
    EXPECT_TRUE(c) << c.error().text();
    return std::move(*c);
  }

  // One request written raw, its response read with the client half.
  struct Answer {
    int status = 0;
    http::Headers headers;
    std::string body;
  };
  // An empty raw sends nothing and only reads the next answer, which is how pipelined answers are
  // collected. The reader belongs to the caller because it may already hold the start of the next
  // answer. A status of 0 means no head could be read. For a HEAD request toHead must be true,
  // since such an answer names a length but carries no body.
  static Answer exchange(ByteStream& stream, http::ResponseReader& reader, std::string_view raw, bool toHead = false) {
    Answer a;
    if (!raw.empty()) {
      EXPECT_TRUE(stream.writeAll(raw));
    }
    auto head = reader.readHead(toHead);
    if (!head) return a;
    a.status = head->status;
    a.headers = head->headers;
    // An empty piece is the regular end of the body. An error ends the loop too, and the body then
    // holds what had arrived.
    while (true) {
      auto piece = reader.readBody();
      if (!piece || piece->empty()) break;
      a.body += *piece;
    }
    return a;
  }
  // Whether the server ended the connection (after any answer).
  static bool closedByServer(ByteStream& stream) {
    // Waits until the connection ends or a byte arrives. An error, such as a reset, counts as
    // ended as well. Bytes still held by a ResponseReader are not seen here, so the answer has to
    // be read to its end first.
    char c;
    auto got = stream.readSome(std::span<char>(&c, 1));
    return !got || *got == 0;
  }

  // The order matters: the server is built from the directory and the gate, and as the last member
  // it is destroyed first, so its routes never outlive what they refer to.
  TempDir dir_;
  Gate gate_;
  TestServer server_;
};

TEST_F(HttpTest, CurlKeepsTheConnectionAndSendsABody) {
  auto reused = runProgram({"/usr/bin/curl", "-s", server_.url("/who"), server_.url("/who")});
  ASSERT_EQ(reused.exitCode, 0) << reused.err;
  auto lines = reused.out;
  // One line with its newline. The address includes the client's port, which a second connection
  // would change, so the output must be this line twice.
  auto first = lines.substr(0, lines.find('\n') + 1);
  EXPECT_TRUE(first.starts_with("127.0.0.1:"));
  EXPECT_EQ(lines, first + first) << "two requests of one curl came over two connections";

  std::string body;
  // Numbered words of eight bytes ("0000000 ", "0000001 ") make a lost or swapped piece show up,
  // which a body of one repeated letter would hide. 12500 of them give exactly 100000 bytes.
  for (int i = 0; body.size() < 100 * 1000; ++i) body += fmt::format("{:07} ", i);
  body.resize(100 * 1000);
  writeFile(dir_ / "body", body);
  auto echoed = runProgram({"/usr/bin/curl", "-s", "--data-binary", "@" + (dir_ / "body"), server_.url("/echo")});
  ASSERT_EQ(echoed.exitCode, 0) << echoed.err;
  // Compared inside EXPECT_TRUE so that a failure prints the size and not both bodies.
  EXPECT_TRUE(echoed.out == body) << "echo of " << echoed.out.size() << " bytes differs";

  // Over the route's limit, sent at once (no 100-continue): the answer
  // arrives rather than a reset.
  writeFile(dir_ / "large", std::string(250 * 1000, 'x'));
  // The body of 250000 bytes is over the 200000 of /echo. "Expect:" with no value takes that
  // header out of curl's request.
  auto refused = runProgram({"/usr/bin/curl", "-s", "-H", "Expect:", "--data-binary", "@" + (dir_ / "large"), "-o",
                             "/dev/null", "-w", "%{http_code}", server_.url("/echo")});
  EXPECT_EQ(refused.out, "413");
  // The path keeps its %2F, as decoding it would make a new path separator, while in the query
  // value both %20 and + become spaces.
  auto q = runProgram({"/usr/bin/curl", "-s", server_.url("/q/a%2Fb?x=1&t=v%20w+z")});
  EXPECT_EQ(q.out, "/q/a%2Fb|v w z");
  auto missing = runProgram({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", server_.url("/nothing")});
  EXPECT_EQ(missing.out, "404");
}

// The addresses of four /who requests, three before the POST and one after it, go into a set that
// must have one entry. So the connection has to survive a request with a body as well. That body
// is 256 * 400 = 102400 bytes and holds each byte value, so nothing on the way may treat it as
// text.
TEST_F(HttpTest, PythonClientKeepsTheConnectionForSeveralRequests) {
  const char* script = R"(
import http.client, sys
c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=20)
seen = []
for i in range(3):
    c.request('GET', '/who')
    seen.append(c.getresponse().read())
body = bytes(range(256)) * 400
c.request('POST', '/echo', body=body)
r = c.getresponse()
echoed = r.read()
c.request('GET', '/who')
seen.append(c.getresponse().read())
print(len(set(seen)), r.status, echoed == body, len(echoed))
)";
  auto run = runProgram({"/usr/bin/python3", "-c", script, std::to_string(server_.port())});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "1 200 True 102400\n");
}

TEST_F(HttpTest, PipelinedRequestsAreAnsweredInOrder) {
  auto c = dial();
  Deadline limit(c.stream, 20s);
  http::ResponseReader reader(*c.stream);
  // All five requests go out in one write, so the server has to keep what it read past one request
  // for the next. The empty line between "hello" and the next GET is not part of the body, whose
  // length is 5, and must be skipped.
  ASSERT_TRUE(c.stream->writeAll(
      "GET /q/one HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "\r\nGET /q/two?t=2 HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /tiny HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /q/three HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(exchange(*c.stream, reader, "").body, "/q/one|-");
  EXPECT_EQ(exchange(*c.stream, reader, "").body, "hello");
  EXPECT_EQ(exchange(*c.stream, reader, "").body, "/q/two|2");
  // The length is that of "ok\n", though no body follows. Without the true the reader would take
  // the first three bytes of the next answer as this body.
  auto head = exchange(*c.stream, reader, "", true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.get("Content-Length").value_or(""), "3");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(exchange(*c.stream, reader, "").body, "/q/three|-");
  // The last request asked for the close; the four before it must have left the connection open.
  EXPECT_TRUE(closedByServer(*c.stream));
}

TEST_F(HttpTest, EventStreamMessagesArriveOneByOne) {
  // The -N stops curl from buffering its output, which would hide when each message really
  // arrived.
  auto curl = Child::start({"/usr/bin/curl", "-sN", server_.url("/events")});
  ASSERT_TRUE(curl);
  auto out = curl->stream();
  Deadline limit(out, 30s);
  std::string seen;
  char buf[256];
  for (int i = 1; i <= kEvents; ++i) {
    std::string message = fmt::format("data: {}\n\n", i);
    // A read can end in the middle of a message, so the output is collected and searched as a
    // whole.
    while (seen.find(message) == std::string::npos) {
      auto got = out->readSome(buf);
      ASSERT_TRUE(got && *got > 0) << "message " << i << " never came; seen: " << seen;
      seen.append(buf, *got);
    }
    // The server sends the next one only now: had it held the first back
    // until the end, this test would never get here.
    gate_.open();
  }
  EXPECT_EQ(curl->wait(20), 0);
  EXPECT_EQ(seen, "data: 1\n\ndata: 2\n\ndata: 3\n\n");
}

TEST_F(HttpTest, HijackHandsOverTheConnectionWithTheBytesAlreadyRead) {
  auto c = dial();
  Deadline limit(c.stream, 20s);
  http::ResponseReader reader(*c.stream);
  // The first bytes of the next protocol travel with the request.
  ASSERT_TRUE(c.stream->writeAll("GET /hijack HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nearly"));
  auto head = reader.readHead();
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->status, 101);
  // A 101 answer has no body, so the reader reports the end at once. What follows belongs to the
  // next protocol and must not be handed out as body.
  auto piece = reader.readBody();
  ASSERT_TRUE(piece);
  EXPECT_EQ(*piece, "");
  // The reader may have taken some of the echo together with the head. These bytes come first, and
  // only then may the stream be read directly, or they would be missing from the result.
  std::string echoed = reader.takeBuffered();
  ASSERT_TRUE(c.stream->writeAll(" and late"));
  char buf[64];
  // The echo may come in several pieces, so it is read until all 14 bytes are there.
  while (echoed.size() < std::string_view("early and late").size()) {
    auto got = c.stream->readSome(buf);
    ASSERT_TRUE(got && *got > 0);
    echoed.append(buf, *got);
  }
  EXPECT_EQ(echoed, "early and late");
}

TEST_F(HttpTest, RangesOfAFile) {
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string contentRange;
  };
  // The file has 10 bytes, so its last offset is 9. "-3" means the last three bytes, 7 to 9, and
  // an end past the file is cut, so 8-20 becomes 8-9. A start past the end or after its own end
  // gives 416. Several ranges, or a header that cannot be parsed, are ignored and give the whole
  // file with 200.
  const Case cases[] = {
      {"bytes=0-4", 206, "01234", "bytes 0-4/10"},
      {"bytes=5-", 206, "56789", "bytes 5-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-20", 206, "89", "bytes 8-9/10"},
      {"bytes=9999-", 416, "416 Requested Range Not Satisfiable\n", "bytes */10"},
      {"bytes=3-1", 416, "416 Requested Range Not Satisfiable\n", "bytes */10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},
      {"garbage", 200, "0123456789", ""},
      {"bytes=x-y", 200, "0123456789", ""},
      {"", 200, "0123456789", ""},
  };
  // One connection serves all the cases, so an answer with a wrong length, the 416 ones included,
  // would spoil the next.
  auto c = dial();
  Deadline limit(c.stream, 20s);
  http::ResponseReader reader(*c.stream);
  for (const auto& tc : cases) {
    std::string request = "GET /file HTTP/1.1\r\nHost: x\r\n";
    if (!tc.range.empty()) request += "Range: " + tc.range + "\r\n";
    auto a = exchange(*c.stream, reader, request + "\r\n");
    EXPECT_EQ(a.status, tc.status) << tc.range;
    EXPECT_EQ(a.body, tc.body) << tc.range;
    EXPECT_EQ(a.headers.get("Content-Range").value_or(""), tc.contentRange) << tc.range;
  }

  // The server's own date is sent back below, so the 304 does not depend on when the file was
  // written.
  auto whole = exchange(*c.stream, reader, "GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string modified(whole.headers.get("Last-Modified").value_or(""));
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(whole.headers.get("Content-Type").value_or(""), "text/plain");
  auto same = exchange(*c.stream, reader, "GET /file HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: " + modified + "\r\n\r\n");
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  auto older = exchange(*c.stream, reader,
                        "GET /file HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n");
  EXPECT_EQ(older.status, 200);
  // If-Range names a date that is not the file's, so the client's part would belong to another
  // version: the range is dropped and the whole file sent.
  auto otherVersion = exchange(
      *c.stream, reader,
      "GET /file HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\r\nIf-Range: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n");
  EXPECT_EQ(otherVersion.status, 200);
  EXPECT_EQ(otherVersion.body, "0123456789");
  // The length is that of the range, bytes 2 and 3, and not that of the file.
  auto head = exchange(*c.stream, reader, "HEAD /file HTTP/1.1\r\nHost: x\r\nRange: bytes=2-3\r\n\r\n", true);
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.headers.get("Content-Length").value_or(""), "2");

  // curl's own range request, as a download that resumes would send it.
  auto curl = runProgram({"/usr/bin/curl", "-s", "-r", "4-6", server_.url("/file")});
  EXPECT_EQ(curl.out, "456");
}

TEST_F(HttpTest, HostileRequestsAreRefusedAndTheServerGoesOn) {
  // Gives n fields in all, Host included: fields(65) is Host and X-F1 to X-F64. The requests that
  // use it must not add a Host of their own.
  auto fields = [](int n) {
    std::string out = "Host: x\r\n";
    for (int i = 1; i < n; ++i) out += fmt::format("X-F{}: {}\r\n", i, i);
    return out;
  };
  struct Case {
    const char* what;
    std::string request;
    int status;  // the answer before the connection is closed
  };
  // The request with the NUL needs the s suffix: made from a plain literal, the string would end
  // at the \0. The last two cases send no body at all, so the refusal has to come from the
  // Content-Length alone.
  const Case cases[] = {
      {"oversized head", "GET /tiny HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17000, 'a') + "\r\n\r\n", 431},
      {"oversized head without its end", "GET /tiny HTTP/1.1\r\nX-Big: " + std::string(20000, 'a'), 431},
      {"long request line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"65 fields", "GET /tiny HTTP/1.1\r\n" + fields(65) + "\r\n", 431},
      {"TE and CL", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"CL and TE", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 400},
      {"chunked body", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 501},
      {"two equal CLs", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"two CLs", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
      {"CL list", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 5\r\n\r\nhello", 400},
      {"negative CL", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
      {"obs-fold", "GET /tiny HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", 400},
      {"NUL", "GET /tiny HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n"s, 400},
      {"bare CR", "GET /tiny HTTP/1.1\r\nHost: x\rX-A: a\r\n\r\n", 400},
      {"bare LF", "GET /tiny HTTP/1.1\nHost: x\r\n\r\n", 400},
      {"absolute URI", "GET http://127.0.0.1/tiny HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"authority form", "CONNECT 127.0.0.1:80 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505},
      {"no Host", "GET /tiny HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /tiny HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"space before colon", "GET /tiny HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"body over the route's limit", "POST /tiny HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", 413},
      {"body over the echo limit", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 200001\r\n\r\n", 413},
  };
  for (const auto& tc : cases) {
    auto c = dial();
    Deadline limit(c.stream, 20s);
    http::ResponseReader reader(*c.stream);
    auto a = exchange(*c.stream, reader, tc.request);
    EXPECT_EQ(a.status, tc.status) << tc.what;
    // After a request whose framing is in doubt, nobody can tell where the next one starts, so the
    // server must close and not read the remaining bytes as a request.
    EXPECT_TRUE(closedByServer(*c.stream)) << tc.what;

    // A new connection after each case shows that the refusal cost only the one connection and the
    // server still answers.
    auto next = dial();
    Deadline nextLimit(next.stream, 20s);
    http::ResponseReader nextReader(*next.stream);
    EXPECT_EQ(exchange(*next.stream, nextReader, "GET /tiny HTTP/1.1\r\nHost: x\r\n\r\n").body, "ok\n") << tc.what;
  }

  // The limits themselves are allowed.
  auto c = dial();
  Deadline limit(c.stream, 20s);
  http::ResponseReader reader(*c.stream);
  // 64 fields pass where 65 were refused, and below a path of about 8000 bytes passes where 9000
  // were too long. These answers also have to leave the connection open for the next request.
  EXPECT_EQ(exchange(*c.stream, reader, "GET /tiny HTTP/1.1\r\n" + fields(64) + "\r\n").status, 200);
  EXPECT_EQ(exchange(*c.stream, reader, "GET /q/" + std::string(8000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n").status,
            200);
  // An empty line before the request is skipped, and HTTP/1.0 needs no Host.
  EXPECT_EQ(exchange(*c.stream, reader, "\r\nGET /tiny HTTP/1.0\r\n\r\n").status, 200);
  EXPECT_TRUE(closedByServer(*c.stream)) << "HTTP/1.0 without keep-alive";
}

// Needs a server of its own, since the fixture's runs with the default options. The three timeouts
// are short so that each client below is cut quickly.
TEST(HttpDeadlines, SlowAndSilentClientsAreCutAtTheirDeadlines) {
  http::ServerOptions options;
  options.headTimeout = 300ms;
  options.idleTimeout = 300ms;
  options.writeTimeout = 300ms;
  Gate gate;
  TempDir dir;
  TestServer server(testRoutes(gate, dir / "none"), options);

  // One byte at a time: the head never completes within its deadline.
  auto slow = server.dial();
  const std::string head = "GET /tiny HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 'a') + "\r\n\r\n";
  std::size_t sent = 0;
  char c = 0;
  // The head has 241 bytes, so at 20 ms each it would take over 4.8 seconds against a deadline of
  // 300 ms. A write may still succeed just after the server closed, so the test only asks that
  // some byte before the last fails.
  for (; sent < head.size(); ++sent) {
    if (!slow.stream->writeAll(head.substr(sent, 1))) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(sent, head.size()) << "the whole head went out at one byte per 20 ms";
  auto got = slow.stream->readSome(std::span<char>(&c, 1));
  EXPECT_TRUE(!got || *got == 0);

  // Silent, and kept alive without a next request.
  auto silent = server.dial();
  // Nothing was sent, so this read can only end when the server closes the connection.
  got = silent.stream->readSome(std::span<char>(&c, 1));
  EXPECT_TRUE(!got || *got == 0);
  auto idle = server.dial();
  http::ResponseReader reader(*idle.stream);
  ASSERT_TRUE(idle.stream->writeAll("GET /tiny HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(reader.readHead());
  // Takes the body off the connection, so that the read after it meets the close and not leftover
  // bytes of the answer.
  ASSERT_TRUE(reader.readBody());
  got = idle.stream->readSome(std::span<char>(&c, 1));
  EXPECT_TRUE(!got || *got == 0);

  // Asks for an endless body and never reads: the route's writes fail.
  auto deaf = server.dial();
  ASSERT_TRUE(deaf.stream->writeAll("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The route can write until the socket buffers are full. Then a write has to fail at its
  // deadline, which ends the route's loop and opens the gate.
  EXPECT_TRUE(gate.wait(1)) << "a client that does not read held its route";

  auto answered = runProgram({"/usr/bin/curl", "-s", server.url("/tiny")});
  EXPECT_EQ(answered.out, "ok\n");
}

TEST(HttpCap, AtTheCapTheLongestIdleGivesWayAndBusyOnesAreKept) {
  http::ServerOptions options;
  options.maxConnections = 2;
  Gate gate;
  TempDir dir;
  TestServer server(testRoutes(gate, dir / "none"), options);
  // Each call makes a new reader, which is fine only because the answer is read to its end and
  // nothing is left for the next call. Gives 0 when the request could not be sent or no head came
  // back.
  auto ask = [](Connection& c) {
    http::ResponseReader reader(*c.stream);
    if (!c.stream->writeAll("GET /tiny HTTP/1.1\r\nHost: x\r\n\r\n")) return 0;
    auto head = reader.readHead();
    if (!head) return 0;
    while (true) {
      auto piece = reader.readBody();
      if (!piece || piece->empty()) break;
    }
    return head->status;
  };
  auto first = server.dial();
  Deadline firstLimit(first.stream, 20s);
  EXPECT_EQ(ask(first), 200);
  auto second = server.dial();
  Deadline secondLimit(second.stream, 20s);
  EXPECT_EQ(ask(second), 200);
  // Both wait idle now (the pause lets the second's thread get there); a
  // third caller takes the place of the first.
  std::this_thread::sleep_for(100ms);
  // The cap is 2 and both places are taken. The first connection was answered before the second,
  // so it has been idle longer and is the one to go.
  auto third = server.dial();
  Deadline thirdLimit(third.stream, 20s);
  EXPECT_EQ(ask(third), 200);
  char c;
  auto got = first.stream->readSome(std::span<char>(&c, 1));
  EXPECT_TRUE(!got || *got == 0) << "the longest idle connection was kept";
  // The second must still be open, so only one connection was closed to make room.
  EXPECT_EQ(ask(second), 200);

  // Two callers in the middle of a head are busy: a newcomer is turned away.
  ASSERT_TRUE(second.stream->writeAll("GET /tiny HTTP/1.1\r\n"));
  ASSERT_TRUE(third.stream->writeAll("GET /tiny HTTP/1.1\r\n"));
  std::this_thread::sleep_for(100ms);  // lets both threads leave their idle wait
  auto fourth = server.dial();
  Deadline fourthLimit(fourth.stream, 20s);
  EXPECT_EQ(ask(fourth), 503);
}

// A server that answers each connection with canned bytes, for the
// client half's side of framings our own server never writes.
class CannedServer {
 public:
  // Takes one connection per answer, in the order given, and then the thread ends. The thread
  // starts last because it uses the listener.
  explicit CannedServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    auto listener = TcpListener::open("127.0.0.1", 0);
    if (!listener) throw std::runtime_error(listener.error().text());
    listener_ = std::move(*listener);
    thread_ = std::thread([this] {
      for (const auto& answer : answers_) {
        auto c = listener_->accept();
        if (!c) return;
        Deadline limit(c->stream, 20s);
        std::string head;
        char buf[1024];
        // Reads up to the empty line that ends the head. Part of the request's body may come along
        // with it and is then kept too.
        while (head.find("\r\n\r\n") == std::string::npos) {
          auto got = c->stream->readSome(buf);
          if (!got || *got == 0) break;
          head.append(buf, *got);
        }
        // Stored without a lock, so other threads may look at the list only after join().
        requests_.push_back(head);
        (void)c->stream->writeAll(answer);
        // The close is part of the answer: a body without a length ends here, and one cut short is
        // noticed by it.
        c->stream->close();
      }
    });
  }
  // A test that stops early leaves the thread waiting in accept(). Closing the listener ends that
  // wait; without it the join would hang.
  ~CannedServer() {
    listener_->close();
    join();
  }
  // May be called twice, by the test and again by the destructor, as joining a thread that is
  // already joined would throw.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] int port() const { return listener_->port(); }
  // The request heads received; read them after join().
  [[nodiscard]] const std::vector<std::string>& requests() const { return requests_; }

 private:
  std::vector<std::string> answers_;
  std::vector<std::string> requests_;
  std::unique_ptr<TcpListener> listener_;
  std::thread thread_;
};

TEST(HttpClient, ResponseFramingsFromAnotherServer) {
  struct Case {
    const char* what;
    std::string answer;
    int status;       // 0: the head is refused
    std::string body;
    bool bodyFails = false;
    std::string after;  // bytes past the message
  };
  // Chunk sizes 5 and 6 give "hello world", and neither the extension nor the trailer may show up
  // in it. An interim 100 is skipped and the 204 after it reported. "cut short" promises 10 bytes
  // and sends 5, so those 5 arrive and then an error.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", false, ""},
      {"chunks with extensions and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nT: 1\r\n\r\n", 200,
       "hello world", false, ""},
      {"until the end", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it", 200, "all of it", false, ""},
      {"interim first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", 204, "", false, ""},
      {"switching", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nnext protocol", 101, "", false,
       "next protocol"},
      {"service unavailable", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy", 503, "busy", false, ""},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", 200, "hello", true, ""},
      {"head too large", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(17000, 'a') + "\r\n\r\n", 0, "", false, ""},
      {"no HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", 0, "", false, ""},
  };
  std::vector<std::string> answers;
  for (const auto& tc : cases) answers.push_back(tc.answer);
  CannedServer server(answers);
  // The connections are made one after another in the order of the cases, which is what pairs each
  // case with its answer.
  for (const auto& tc : cases) {
    auto c = tcpConnect("127.0.0.1", server.port(), 5s);
    ASSERT_TRUE(c);
    Deadline limit(c->stream, 20s);
    http::ClientRequest request;
    request.method = "POST";
    request.target = "/x?y=1";
    request.headers.add("Host", "127.0.0.1");
    request.body = "abc";
    ASSERT_TRUE(http::writeRequest(*c->stream, request)) << tc.what;
    http::ResponseReader reader(*c->stream);
    auto head = reader.readHead();
    if (tc.status == 0) {
      EXPECT_FALSE(head) << tc.what;
      continue;
    }
    ASSERT_TRUE(head) << tc.what << ": " << head.error().text();
    EXPECT_EQ(head->status, tc.status) << tc.what;
    std::string body;
    bool failed = false;
    while (true) {
      auto piece = reader.readBody();
      if (!piece) {
        failed = true;
        // A body that ends too early must be reported as a lost connection, not as a regular end,
        // or a partial download would pass for a whole one.
        EXPECT_EQ(piece.error().kind(), ErrorKind::ConnLost) << tc.what;
        break;
      }
      if (piece->empty()) break;
      body += *piece;
    }
    EXPECT_EQ(body, tc.body) << tc.what;
    EXPECT_EQ(failed, tc.bodyFails) << tc.what;
    std::string after = reader.takeBuffered();
    char buf[256];
    // Only a 101 is followed by bytes of another protocol. Some may already be in the reader,
    // taken above, and the rest is read from the stream until the server closes. For other
    // statuses the loop does not run.
    while (tc.status == 101) {
      auto got = c->stream->readSome(buf);
      if (!got || *got == 0) break;
      after.append(buf, *got);
    }
    EXPECT_EQ(after, tc.after) << tc.what;
  }
  // The list of requests is complete and may be read only once the thread has ended.
  server.join();
  ASSERT_EQ(server.requests().size(), std::size(cases));
  const std::string& sent = server.requests()[0];
  EXPECT_TRUE(sent.starts_with("POST /x?y=1 HTTP/1.1\r\n")) << sent;
  // The test set no length itself: writeRequest has to add it from the body "abc".
  EXPECT_NE(sent.find("Content-Length: 3\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("Host: 127.0.0.1\r\n"), std::string::npos) << sent;
}

TEST_F(HttpTest, ClientHalfGetsAnEventStreamPieceByPiece) {
  auto c = dial();
  Deadline limit(c.stream, 20s);
  http::ClientRequest request;
  request.target = "/events";
  request.headers.add("Host", "127.0.0.1");
  ASSERT_TRUE(http::writeRequest(*c.stream, request));
  http::ResponseReader reader(*c.stream);
  auto head = reader.readHead();
  ASSERT_TRUE(head);
  // The length of an event stream is not known when its head is sent, so the body goes out in
  // chunks.
  EXPECT_EQ(head->headers.get("Transfer-Encoding").value_or(""), "chunked");
  for (int i = 1; i <= kEvents; ++i) {
    auto piece = reader.readBody();
    ASSERT_TRUE(piece);
    // One read gives exactly one message: the server holds the next back until the gate opens, so
    // two cannot arrive as one piece.
    EXPECT_EQ(*piece, fmt::format("data: {}\n\n", i));
    gate_.open();
  }
  auto end = reader.readBody();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, "");
}

// Of two values with the same name the first counts, and a name without "=" has an empty value,
// unlike a missing one, which gives nullopt. A broken or cut escape also gives nullopt instead of
// a half-decoded value. Of the date formats, the one with the full weekday name and a two-digit
// year is refused.
TEST(HttpPieces, QueryValuesAndDates) {
  EXPECT_EQ(http::queryValue("t=abc&x=1", "t"), "abc");
  EXPECT_EQ(http::queryValue("x=1&t=a%20b+c&t=2", "t"), "a b c");
  EXPECT_EQ(http::queryValue("x=1", "t"), std::nullopt);
  EXPECT_EQ(http::queryValue("t", "t"), "");
  EXPECT_EQ(http::queryValue("t=%zz", "t"), std::nullopt);
  EXPECT_EQ(http::queryValue("t=%4", "t"), std::nullopt);
  EXPECT_EQ(http::httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http::parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(http::parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), std::nullopt);
  EXPECT_EQ(http::parseHttpDate(http::httpDate(1'700'000'000)), 1'700'000'000);
}

}  // namespace
}  // namespace kv::test
