// The app server over real HTTP on 127.0.0.1: the access rules, the
// routes, the operations, the event stream, this PC as a side, settings;
// and the app command as a program, also in hub mode.
#include "app/server.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "core/lang.hpp"
#include "core/version.hpp"
#include "net/http.hpp"
#include "net/socket.hpp"
#include "net/ws.hpp"
#include "sys/deadline.hpp"
#include "support/agent_remote.hpp"
#include "support/support.hpp"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

// A status of 0 means no reply head arrived, so a failed exchange can't pass for an HTTP answer
// when a test compares the status.
struct Reply {
  int status = 0;
  http::Headers headers;
  std::string body{};
};

// One request on a connection of its own; the reply read whole.
Reply call(int port, const std::string& method, const std::string& target, http::Headers headers,
           const std::string& body = {}) {
  auto c = tcpConnect("127.0.0.1", port, 5s);
  EXPECT_TRUE(c);
  if (!c) return {};
  // Bounds the whole exchange, so a server that never answers fails the test instead of hanging
  // it.
  Deadline limit(c->stream, 30s);
  http::ClientRequest request{.method = method, .target = target, .headers = std::move(headers), .body = body};
  EXPECT_TRUE(http::writeRequest(*c->stream, request));
  http::ResponseReader reader(*c->stream);
  // The reader has to know about HEAD because such a reply may announce a length and still carry
  // no body.
  auto head = reader.readHead(method == "HEAD");
  // Without a head the caller gets status 0 and an empty body. No failure is recorded here, so it
  // shows only in the caller's own checks.
  if (!head) return {};
  Reply reply{.status = head->status, .headers = head->headers};
  // An empty piece marks the end of the body. A read error ends the loop too and keeps what came
  // so far, so a cut-off body shows only when the caller compares the content.
  while (true) {
    auto piece = reader.readBody();
    if (!piece || piece->empty()) break;
    reply.body.append(*piece);
  }
  return reply;
}

// An event stream read message by message.
class EventReader {
 public:
  // Connects, sends the GET and reads only the reply head. The messages stay in the connection
  // until next() asks for them, so a test can open the stream first, cause a change, and then look
  // for it without missing it.
  EventReader(int port, const std::string& token) {
    auto c = tcpConnect("127.0.0.1", port, 5s);
    EXPECT_TRUE(c);
    stream_ = c->stream;
    limit_ = std::make_unique<Deadline>(stream_, 60s);
    http::Headers h;
    h.add("Host", fmt::format("127.0.0.1:{}", port));
    h.add("X-KV-Token", token);
    EXPECT_TRUE(http::writeRequest(*stream_, {.method = "GET", .target = "/api/events", .headers = h}));
    reader_ = std::make_unique<http::ResponseReader>(*stream_);
    auto head = reader_->readHead();
    // A refused stream also leaves a usable object: tests read 403 or 503 from here, and 0 means
    // no head came.
    status = head ? head->status : 0;
    if (head) headers = head->headers;
  }
  // Closing the connection is how a test makes a client leave. The server's count of clients drops
  // only once it notices, so tests that depend on it have to wait.
  ~EventReader() { stream_->close(); }
  // The next message's JSON; "" when the stream ended.
  std::string next() {
    while (true) {
      // Pieces from the network don't line up with messages: one read may bring half a message or
      // several. With "data: {}\n\ndata: {" in the buffer this returns "{}" and leaves "data: {"
      // for the next call.
      if (auto end = buffer_.find("\n\n"); end != std::string::npos) {
        std::string message = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        EXPECT_TRUE(message.starts_with("data: ")) << message;
        // Six is the length of the "data: " prefix checked above.
        return message.substr(6);
      }
      auto piece = reader_->readBody();
      if (!piece || piece->empty()) return {};
      buffer_.append(*piece);
    }
  }
  // Reads until a message contains `text`; returns how many it read.
  int until(const std::string& text) {
    // The matching message is counted, so a hit in the very first one gives 1. The end of the
    // stream gives -1, which is why callers that only need a hit ask for a result above 0.
    // Messages passed over are gone and can't be searched again.
    for (int n = 1;; ++n) {
      std::string message = next();
      if (message.empty()) return -1;
      if (message.find(text) != std::string::npos) return n;
    }
  }
  int status = 0;
  http::Headers headers;

 private:
  std::shared_ptr<ByteStream> stream_;
  std::unique_ptr<Deadline> limit_;
  std::unique_ptr<http::ResponseReader> reader_;
  std::string buffer_;
};

// A clock that stands still until a test moves it, so limits of minutes or hours can be checked to
// the second without waiting.
class FakeClock final : public AppClock {
 public:
  [[nodiscard]] AppTime now() const override { return AppTime(std::chrono::nanoseconds(ns.load())); }
  void advance(AppDuration d) { ns += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
  // Atomic because the threads of a started server may read the time while the test advances it.
  std::atomic<std::int64_t> ns{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
};

// Restores the process's language, which the app changes.
class LangGuard {
 public:
  // The language belongs to the whole process, so a test that left it changed would alter the
  // texts the next tests expect.
  LangGuard() : saved_(currentLang()) {}
  ~LangGuard() { setLang(saved_); }

 private:
  std::string saved_;
};

class AppServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected messages in these tests are German, which is what the empty language gives. It
    // is set before create() so that a language left from elsewhere in the process doesn't count.
    setLang("");
    app_ = AppServer::create({}, {.configPath = configPath()});
    ASSERT_TRUE(app_->start());
  }
  // The folders below the temporary directory don't exist at first. The server therefore starts
  // without a config file, and saving settings has to create them.
  [[nodiscard]] std::string configPath() const { return dir_ / "conf/Kovanta/config.json"; }
  // The two headers the access rules ask for. Each test starts from these when it wants to reach
  // the route or operation behind the rules.
  [[nodiscard]] http::Headers good() const {
    http::Headers h;
    h.add("Host", app_->addr());
    h.add("X-KV-Token", app_->token());
    return h;
  }
  Reply api(const std::string& op, const std::string& body) {
    return call(app_->port(), "POST", "/api/" + op, good(), body);
  }

  // Members are destroyed in reverse order: the server goes first, then its directory, and the
  // language is restored last, when no server is left to change it.
  LangGuard lang_;
  TempDir dir_;
  std::unique_ptr<AppServer> app_;
};

TEST_F(AppServerTest, RefusesByTheTableWithTheFixedBody) {
  // The checks below compare against the constant itself, so they would follow a change to it.
  // Pinning its size makes such a change visible here.
  ASSERT_EQ(kRefusalBody.size(), 36u);
  const std::string port = std::to_string(app_->port());
  const std::string token = app_->token();
  // An empty optional means the header isn't sent at all, which is a different case from sending
  // it with a wrong value.
  struct Case {
    const char* what;
    std::string method;
    std::string host;
    std::optional<std::string> token;
    std::optional<std::string> origin;
    int status;
  };
  const std::string host = "127.0.0.1:" + port;
  // Each refused row differs from the accepted call in one respect, so a 200 there points at the
  // rule that failed. The wrong token has the right length, so only its content can give it away,
  // while the short and long ones test the length.
  const std::vector<Case> cases = {
      {"the right call", "POST", host, token, std::nullopt, 200},
      {"localhost is the same place", "POST", "localhost:" + port, token, std::nullopt, 200},
      {"the own origin", "POST", host, token, "http://" + host, 200},
      {"GET", "GET", host, token, std::nullopt, 403},
      {"PUT", "PUT", host, token, std::nullopt, 403},
      {"no token", "POST", host, std::nullopt, std::nullopt, 403},
      {"short token", "POST", host, token.substr(1), std::nullopt, 403},
      {"long token", "POST", host, token + "0", std::nullopt, 403},
      {"wrong token", "POST", host, std::string(token.size(), 'a'), std::nullopt, 403},
      {"Host 127.0.0.2", "POST", "127.0.0.2:" + port, token, std::nullopt, 403},
      {"Host without port", "POST", "127.0.0.1", token, std::nullopt, 403},
      {"rebinding name", "POST", "evil.example:" + port, token, std::nullopt, 403},
      {"rebinding below localhost", "POST", "localhost.evil.example:" + port, token, std::nullopt, 403},
      {"IPv6 loopback", "POST", "[::1]:" + port, token, std::nullopt, 403},
      {"foreign origin", "POST", host, token, "http://evil.example", 403},
      {"origin of another port", "POST", host, token, "http://127.0.0.1:1", 403},
  };
  // Python's client, so that the table is checked against another HTTP
  // implementation than ours; each case on a connection of its own.
  const char* script = R"(
import http.client, json, sys
port = int(sys.argv[1])
for case in json.loads(sys.argv[2]):
    c = http.client.HTTPConnection('127.0.0.1', port, timeout=20)
    c.putrequest(case['method'], '/api/cancel', skip_host=True, skip_accept_encoding=True)
    c.putheader('Host', case['host'])
    for k in ('X-KV-Token', 'Origin'):
        if case.get(k) is not None: c.putheader(k, case[k])
    c.putheader('Content-Length', '0')
    c.endheaders()
    r = c.getresponse()
    print(r.status, r.getheader('Content-Type'), r.read().decode().strip())
    c.close()
)";
  // The table travels to the script as one JSON argument. Absent headers are left out of the
  // object and the script then sends none. The values are inserted without escaping, so a new row
  // must not contain quotes or backslashes.
  std::string json = "[";
  for (const Case& c : cases) {
    if (json.size() > 1) json += ",";
    json += fmt::format(R"({{"method":"{}","host":"{}")", c.method, c.host);
    if (c.token) json += fmt::format(R"(,"X-KV-Token":"{}")", *c.token);
    if (c.origin) json += fmt::format(R"(,"Origin":"{}")", *c.origin);
    json += "}";
  }
  json += "]";
  // With -c, Python puts the port in sys.argv[1] and the table in sys.argv[2]. The script prints
  // one line for each case, in table order.
  auto run = runProgram({"/usr/bin/python3", "-c", script, port, json});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> lines;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The loop below indexes the lines by case, so their number has to match first.
  ASSERT_EQ(lines.size(), cases.size()) << run.out;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The script strips the body, so the newline that ends a successful JSON reply is not part of
    // the expected line.
    std::string want = cases[i].status == 200
                           ? "200 application/json; charset=utf-8 {\"ok\":true,\"data\":null}"
                           : "403 application/json; charset=utf-8 " + std::string(kRefusalBody);
    EXPECT_EQ(lines[i], want) << cases[i].what;
  }

  // The event stream takes the token the same way and refuses bare.
  for (const std::string& t : {std::string(), std::string(token.size(), 'f')}) {
    http::Headers h;
    h.add("Host", host);
    // The empty string stands for a request without the header; the other value has the right
    // length but the wrong content.
    if (!t.empty()) h.add("X-KV-Token", t);
    Reply r = call(app_->port(), "GET", "/api/events", h);
    EXPECT_EQ(r.status, 403);
    // Unlike the operations, a refused stream carries no JSON body.
    EXPECT_EQ(r.body, "");
  }
  // Not even in the query.
  http::Headers h;
  h.add("Host", host);
  // The token is the right one, so the 403 comes from its place: in the query it doesn't count.
  EXPECT_EQ(call(app_->port(), "GET", "/api/events?t=" + token, h).status, 403);
}

TEST_F(AppServerTest, RoutesAnswerWithTheirHeaders) {
  const std::string url = fmt::format("http://{}", app_->addr());
  // With -D - curl writes the reply's headers to standard output ahead of the body, so one string
  // holds both for the searches below.
  auto page = runProgram({"/usr/bin/curl", "-sS", "-D", "-", url + "/"});
  ASSERT_EQ(page.exitCode, 0) << page.err;
  // The line ends belong to the search text, so a header with anything added to its value doesn't
  // match.
  for (const char* header :
       {"Content-Type: text/html; charset=utf-8\r\n", "Cache-Control: no-store, no-transform\r\n",
        "X-Content-Type-Options: nosniff\r\n", "Referrer-Policy: no-referrer\r\n"}) {
    EXPECT_NE(page.out.find(header), std::string::npos) << header;
  }
  EXPECT_NE(page.out.find("<title>Kovanta</title>"), std::string::npos);

  // The policy allows the page's own inline style and script by their
  // hashes and nothing inline besides.
  const std::string served = readFile(std::string(KV_SOURCE_DIR) + "/assets/app.html");
  // Rebuilds the policy's hash from the source page. The browser hashes the exact text between the
  // tags, white space included, so nothing may be trimmed. For "style" the text starts 7
  // characters after the tag's "<": five for the name and two for the brackets. Only the first
  // element with that tag is taken, and the tag must have no attributes.
  auto inlineHash = [&](const std::string& tag) {
    std::size_t open = served.find("<" + tag + ">") + tag.size() + 2;
    std::string text = served.substr(open, served.find("</" + tag + ">") - open);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    // The policy wants the raw digest bytes in base64, not their hex form.
    return "'sha256-" + wsBase64(std::string_view(reinterpret_cast<const char*>(digest), length)) + "'";
  };
  // The header is compared whole, so the order of the directives counts as well. The start of the
  // output is printed on failure because the page after it is long.
  EXPECT_NE(page.out.find("Content-Security-Policy: default-src 'self'; style-src " + inlineHash("style") +
                          "; script-src " + inlineHash("script") +
                          "; img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                          "frame-ancestors 'none'\r\n"),
            std::string::npos)
      << page.out.substr(0, 1000);
  // This searches the page as well as the headers, so the word must not appear in the page's text
  // either.
  EXPECT_EQ(page.out.find("unsafe-inline"), std::string::npos);

  const std::string logo = readFile(std::string(KV_SOURCE_DIR) + "/assets/logo.png");
  // Both paths give the same PNG, also under the .ico name, and the bytes are compared with the
  // source file.
  for (const char* path : {"/logo.png", "/favicon.ico"}) {
    Reply r = call(app_->port(), "GET", path, good());
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "image/png") << path;
    EXPECT_EQ(r.headers.get("Cache-Control").value_or(""), "max-age=86400") << path;
    EXPECT_EQ(r.body, logo) << path;
  }
  // The calls carry a valid host and token, so the 404 comes from the routing and not from the
  // access rules. "/index.html" is no second name for "/".
  for (const char* path : {"/nothing", "/api/", "/api/nothing", "/index.html"}) {
    Reply r = call(app_->port(), "POST", path, good());
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
  Reply api = call(app_->port(), "POST", "/api/cancel", good());
  EXPECT_EQ(api.headers.get("Cache-Control").value_or(""), "no-store");
}

TEST_F(AppServerTest, OperationsAnswerOkDataError) {
  // The reply is compared as a whole, including the newline after the JSON and the order of its
  // keys.
  struct Case {
    const char* op;
    std::string body;
    std::string reply;
  };
  // The rows follow a request through its checks: unreadable JSON first, then the side, the kind,
  // and the fields that kind needs. "SIDE" and "Kind" show that key names match in any case, since
  // that row gets past the side and fails at its kind. Cancel with nothing running succeeds, and
  // reset doesn't look at its body.
  const Case cases[] = {
      {"cancel", "", "{\"ok\":true,\"data\":null}\n"},
      {"reset", "anything", "{\"ok\":true,\"data\":null}\n"},
      {"connect", "", "{\"ok\":false,\"data\":null,\"error\":\"ungültige Anfrage\"}\n"},
      {"connect", "{\"side\":", "{\"ok\":false,\"data\":null,\"error\":\"ungültige Anfrage\"}\n"},
      {"settings", "", "{\"ok\":false,\"data\":null,\"error\":\"ungültige Anfrage\"}\n"},
      {"connect", R"({"side":"left","kind":"local"})", "{\"ok\":false,\"data\":null,\"error\":\"unbekannte Seite\"}\n"},
      {"connect", R"({"SIDE":"src","Kind":"mac"})", "{\"ok\":false,\"data\":null,\"error\":\"unbekannter Server-Typ\"}\n"},
      {"connect", R"({"side":"src","kind":"linux","method":"ssh","ssh":"203.0.113.10"})",
       "{\"ok\":false,\"data\":null,\"error\":\"Bitte Benutzer und Server angeben, z. B. root@203.0.113.10\"}\n"},
      {"connect", R"({"side":"dst","kind":"windows","host":""})",
       "{\"ok\":false,\"data\":null,\"error\":\"Bitte die Adresse des Servers eintragen (IP oder Name).\"}\n"},
      {"probe", R"({"side":"src"})",
       "{\"ok\":false,\"data\":null,\"error\":\"Dieser Server ist nicht verbunden.\"}\n"},
      {"window", R"({"op":"spin"})", "{\"ok\":false,\"data\":null,\"error\":\"unbekannte Fenster-Aktion\"}\n"},
      {"window", R"({"op":"max"})",
       "{\"ok\":false,\"data\":null,\"error\":\"Die Oberfläche läuft nicht im eigenen Fenster.\"}\n"},
  };
  for (const Case& c : cases) {
    Reply r = api(c.op, c.body);
    // An operation that fails still answers 200; the failure is told by "ok" and "error". Other
    // statuses are left to access, routing and size.
    EXPECT_EQ(r.status, 200) << c.op << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.op << " " << c.body;
  }
  // A refused connect leaves the side as it was, not busy.
  std::string snap = app_->snapshot();
  EXPECT_EQ(snap.find("\"busy\":true"), std::string::npos) << snap;
  // One of the refused calls named the method "ssh" for this side. Still finding "token" shows
  // that the form's values weren't taken over.
  EXPECT_NE(snap.find("\"src\":{\"kind\":\"linux\",\"method\":\"token\""), std::string::npos) << snap;
}

TEST_F(AppServerTest, ABodyOverOneMebibyteGets413AndTheConnectionCloses) {
  auto c = tcpConnect("127.0.0.1", app_->port(), 5s);
  ASSERT_TRUE(c);
  Deadline limit(c->stream, 30s);
  http::Headers h = good();
  // The head first: the server answers before the body, which it never reads.
  std::string head = fmt::format("POST /api/settings HTTP/1.1\r\nHost: {}\r\nX-KV-Token: {}\r\nContent-Length: {}\r\n\r\n",
                                 app_->addr(), app_->token(), kApiBodyLimit + 1);
  // Only the head goes out, announcing one byte more than the limit. A server that waited for the
  // body before answering would run into the deadline here.
  ASSERT_TRUE(c->stream->writeAll(head));
  http::ResponseReader reader(*c->stream);
  auto reply = reader.readHead();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  // The reply is read to its end so that the next read on the bare stream can't find leftovers of
  // it.
  while (true) {
    auto piece = reader.readBody();
    if (!piece || piece->empty()) break;
  }
  // A closed connection shows as a read of 0 bytes or as an error. Either will do; only a further
  // byte would mean the connection is still in use.
  char byte;
  auto more = c->stream->readSome(std::span<char>(&byte, 1));
  EXPECT_TRUE(!more || *more == 0) << "the connection stays open";
  // Exactly the limit is taken.
  AppConfig none;
  std::string body = "{\"downloadURL\":\"\",\"lang\":\"\"}";
  // White space after a JSON value is allowed, so padding brings the body to exactly the limit and
  // it still parses.
  body.resize(kApiBodyLimit, ' ');
  EXPECT_EQ(api("settings", body).body, "{\"ok\":true,\"data\":null}\n");
}

TEST_F(AppServerTest, EventStreamSendsASnapshotAtOnceAndCoalescesABurst) {
  EventReader a(app_->port(), app_->token());
  EventReader b(app_->port(), app_->token());
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.get("Content-Type").value_or(""), "text/event-stream");
  EXPECT_EQ(a.headers.get("Cache-Control").value_or(""), "no-store");
  std::string first = a.next();
  // Only the start and the end of the snapshot are pinned. The middle holds values that differ
  // from run to run, such as the sides' keys.
  EXPECT_TRUE(first.starts_with(fmt::format("{{\"version\":\"{}\",\"sides\":{{\"src\":{{\"kind\":\"linux\",\"method\":\"token\"", kVersion))) << first;
  EXPECT_TRUE(first.ends_with(",\"os\":\"posix\",\"window\":{\"own\":false,\"max\":false},\"hub\":false,\"job\":null,\"progress\":null}")) << first;
  // Taking the first message from this stream too lets both start level, so the counts after the
  // burst mean the same for each.
  EXPECT_FALSE(b.next().empty());
  EXPECT_EQ(app_->clients(), 2);
  // Ten notifications at once; the last one comes with a change that each
  // stream must show.
  for (int i = 0; i < 9; ++i) app_->notify();
  ASSERT_TRUE(app_->operation("settings", R"({"downloadURL":"https://dl.example/burst"})"));
  // Two is the most a coalescing stream needs: one snapshot may already be on its way from before
  // the settings changed, and the next one has to show the new address. A message for each
  // notification could take ten.
  EXPECT_LE(a.until("https://dl.example/burst"), 2);
  EXPECT_LE(b.until("https://dl.example/burst"), 2);
}

TEST_F(AppServerTest, AtMost32StreamsAreOpen) {
  // Held by pointer because an EventReader can't be copied or moved, which a vector of plain
  // values would need.
  std::vector<std::unique_ptr<EventReader>> streams;
  for (std::size_t i = 0; i < kMaxStreams; ++i) {
    streams.push_back(std::make_unique<EventReader>(app_->port(), app_->token()));
    ASSERT_EQ(streams.back()->status, 200);
    // Reading the first snapshot proves that the stream is really being served before the next one
    // is opened.
    ASSERT_FALSE(streams.back()->next().empty());
  }
  EventReader extra(app_->port(), app_->token());
  // The request passes the access rules, so the full house is told by 503 and not by the 403 of a
  // refusal.
  EXPECT_EQ(extra.status, 503);
  // One closes; its place is free again once the server noticed.
  streams.pop_back();
  app_->notify();
  // A write to a connection the peer has closed can still succeed at first, so one notification
  // may not be enough. The loop keeps prompting the server for up to 1000 times 10 ms, about ten
  // seconds.
  for (int tries = 0; tries < 1000 && app_->clients() == static_cast<int>(kMaxStreams); ++tries) {
    std::this_thread::sleep_for(10ms);
    app_->notify();
  }
  EventReader again(app_->port(), app_->token());
  EXPECT_EQ(again.status, 200);
}

TEST_F(AppServerTest, ThisPCAsASideListsAndLosesItsConnection) {
  // Opened before the connect, so that the snapshot with the connected side can't slip past.
  EventReader events(app_->port(), app_->token());
  ASSERT_FALSE(events.next().empty());
  EXPECT_EQ(api("connect", R"({"side":"src","kind":"local","method":"x"})").body, "{\"ok\":true,\"data\":null}\n");
  // This machine's own hello supplies the host and system to compare with, so the test doesn't
  // depend on where it runs.
  Hello self = makeHello(nullptr);
  ASSERT_GT(events.until(fmt::format("\"host\":\"{}\"", self.host)), 0);
  std::string snap = app_->snapshot();
  // For a local side the method plays no part in connecting, yet it is kept as it was sent.
  EXPECT_NE(snap.find("\"src\":{\"kind\":\"local\",\"method\":\"x\""), std::string::npos) << snap;
  EXPECT_NE(snap.find(fmt::format("\"os\":\"{}\",\"system\":", self.os)), std::string::npos) << snap;

  makeDirs(dir_ / "folder");
  writeFile(dir_ / "folder/one.txt", "1");
  // Doubled braces are fmt's way of writing a literal one; only the plain pair takes the path.
  Reply listed = api("list", fmt::format(R"({{"side":"src","path":"{}"}})", dir_ / "folder"));
  EXPECT_TRUE(listed.body.starts_with("{\"ok\":true,\"data\":{\"abs\":")) << listed.body;
  EXPECT_NE(listed.body.find(",\"files\":1"), std::string::npos) << listed.body;
  EXPECT_TRUE(api("probe", R"({"side":"src"})").body.starts_with("{\"ok\":true,\"data\":{")) ;

  // Closed from outside: the next request notices and drops the side.
  app_->sideLink("src")->cut();
  // The cut alone isn't reported to the test. It takes a request over the dead link for the side
  // to be dropped.
  Reply lost = api("list", R"({"side":"src","path":"/"})");
  // The request's own error goes back as it is; the side tells the reason.
  EXPECT_TRUE(lost.body.starts_with("{\"ok\":false,\"data\":null,\"error\":")) << lost.body;
  // Read without waiting, so the side has to be updated before the failed request's reply goes
  // out.
  snap = app_->snapshot();
  EXPECT_NE(snap.find("\"err\":\"Die Verbindung wurde getrennt – bitte neu verbinden.\",\"info\":null"),
            std::string::npos)
      << snap;
  // The side is gone by now, so this call gets the plain answer for an unconnected side and not
  // another link error.
  EXPECT_EQ(api("list", R"({"side":"src","path":"/"})").body,
            "{\"ok\":false,\"data\":null,\"error\":\"Dieser Server ist nicht verbunden.\"}\n");
}

// Both sides reach a `kovanta listen` peer directly with their own keys;
// whatever kind the page sent, the side then shows the peer's system.
TEST_F(AppServerTest, ADirectSideGetsThePeersHelloAndItsKind) {
  EventReader events(app_->port(), app_->token());
  ASSERT_FALSE(events.next().empty());
  auto database = testDatabase("main");
  // Having no database isn't an error: the error stays empty, the db member is unset, and the
  // database part further down is skipped.
  ASSERT_EQ(database.error, "");
  TempDir home;
  makeDirs(home / "www/a");
  writeFile(home / "www/index.html", "x");
  test::RunOptions opts;
  opts.cwd = home.path();
  opts.env = {{"HOME", home.path()}};
  // Values inherited from the test's own environment would otherwise reach the peer next to the
  // options given here.
  opts.unsetEnv = {"KV_LANG", "KV_KEY"};
  // Declared outside the loop so that the first peer keeps running while the second is connected
  // and until both sides are disconnected.
  std::vector<std::unique_ptr<Child>> peers;
  // The second kind is wrong on purpose: both peers run on this machine, so the side sent as
  // "windows" has to turn into "linux" once the peer's hello is there.
  for (const char* kind : {"linux", "windows"}) {
    SCOPED_TRACE(kind);
    const std::string side = kind == std::string("linux") ? "src" : "dst";
    // The side's key as the page sees it.
    std::string snap = app_->snapshot();
    // Both sides have a "token" field, so the search first finds the start of the wanted side and
    // takes the first token after it.
    const std::size_t at = snap.find("\"token\":\"", snap.find("\"" + side + "\":{\"kind\""));
    ASSERT_NE(at, std::string::npos) << snap;
    // Nine is the length of the text "token":" with its three quotes and the colon. The key runs
    // from there to the next quote.
    const std::string key = snap.substr(at + 9, snap.find('"', at + 9) - at - 9);
    const int port = freePort();
    // The peer has to be listening with the side's key before the connect below, which goes out to
    // it.
    peers.push_back(startListening({"listen", "--key", key, "--port", std::to_string(port)}, opts));
    ASSERT_EQ(api("connect", fmt::format(R"({{"side":"{}","kind":"{}","method":"token","host":"127.0.0.1:{}"}})",
                                         side, kind, port))
                  .body,
              "{\"ok\":true,\"data\":null}\n");
    // The connect's own reply says nothing about the peer, so the test waits for the snapshot
    // where the side is no longer busy, has no error and carries an info object. The port typed
    // into the address also shows as the port field.
    ASSERT_GT(events.until(fmt::format("\"{}\":{{\"kind\":\"linux\",\"method\":\"token\",\"host\":\"127.0.0.1:{}\","
                                       "\"port\":{},\"token\":\"{}\",\"ssh\":\"\",\"sshKey\":\"\",\"busy\":false,"
                                       "\"err\":\"\",\"info\":{{\"proto\":",
                                       side, port, port, key)),
              0);
    snap = app_->snapshot();
    const std::string info = snap.substr(snap.find("\"info\":", snap.find("\"" + side + "\":{\"kind\"")));
    // Coming before "cmds" places the match inside this side's info and not in the other side's. A
    // missing entry gives npos, the largest position, so the comparison fails then as well.
    EXPECT_TRUE(info.find("\"os\":\"posix\"") < info.find("\"cmds\"")) << info;
    EXPECT_TRUE(info.find(fmt::format("\"host\":\"{}\"", makeHello(nullptr).host)) < info.find("\"cmds\"")) << info;
    // The port taken from the address also goes into the commands shown for this side.
    EXPECT_NE(app_->commands(side).at("linux").find(fmt::format(" --port {}", port)), std::string::npos);
    EXPECT_NE(app_->commands(side).at("beam").find(fmt::format("{}", port)), std::string::npos);

    Reply listed = api("list", fmt::format(R"({{"side":"{}","path":"{}"}})", side, home / "www"));
    EXPECT_TRUE(listed.body.starts_with("{\"ok\":true,\"data\":{\"abs\":")) << listed.body;
    EXPECT_NE(listed.body.find("\"dirs\":[\"a\"],\"files\":1"), std::string::npos) << listed.body;
    if (database.db) {
      Reply dbs = api("dblist", fmt::format(R"({{"side":"{}","creds":{{"host":"{}","port":{},"user":"{}","pass":"{}"}}}})",
                                            side, database.db->host, database.db->port, database.db->user,
                                            database.db->pass));
      EXPECT_TRUE(dbs.body.starts_with("{\"ok\":true,\"data\":{\"version\":")) << dbs.body;
      EXPECT_NE(dbs.body.find("\"databases\":["), std::string::npos) << dbs.body;
    }
  }
  for (const char* side : {"src", "dst"})
    EXPECT_EQ(api("disconnect", fmt::format(R"({{"side":"{}"}})", side)).body, "{\"ok\":true,\"data\":null}\n");
}

TEST_F(AppServerTest, DisconnectGivesAFreshKey) {
  EventReader events(app_->port(), app_->token());
  ASSERT_FALSE(events.next().empty());
  ASSERT_EQ(api("connect", R"({"side":"dst","kind":"local"})").body, "{\"ok\":true,\"data\":null}\n");
  // The other side isn't connected and shows its info as null, so an info object can only belong
  // to "dst".
  ASSERT_GT(events.until("\"busy\":false,\"err\":\"\",\"info\":{"), 0);
  std::string before = app_->commands("dst").at("linux");
  EXPECT_EQ(api("disconnect", R"({"side":"dst"})").body, "{\"ok\":true,\"data\":null}\n");
  EXPECT_EQ(app_->sideLink("dst"), nullptr);
  // The command line contains the side's key, so a changed line shows the new key without taking
  // the snapshot apart.
  EXPECT_NE(app_->commands("dst").at("linux"), before);
  EXPECT_EQ(api("probe", R"({"side":"dst"})").body,
            "{\"ok\":false,\"data\":null,\"error\":\"Dieser Server ist nicht verbunden.\"}\n");
}

TEST_F(AppServerTest, SettingsAreKeptInTheFileAndABadAddressChangesNothing) {
  // The name "DownloadURL" matches in spite of its capital and the spaces around the address are
  // cut off, while the trailing slash stays in the file.
  EXPECT_EQ(api("settings", R"({"DownloadURL":"  https://dl.example/kv/ ","lang":"de"})").body,
            "{\"ok\":true,\"data\":null}\n");
  const std::string written = "{\n  \"downloadURL\": \"https://dl.example/kv/\",\n  \"lang\": \"de\"\n}\n";
  EXPECT_EQ(readFile(configPath()), written);
  struct stat st {};
  ASSERT_EQ(::stat(configPath().c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir_ / "conf/Kovanta").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The entry with the quote is escaped for JSON as well, so it arrives as a quote inside the
  // address and not as broken JSON.
  for (const char* bad : {"http://dl.example/kv", "https://dl.example/k v", "https://dl.example/k\\\"v", "ftp://x",
                          "https://"}) {
    Reply r = api("settings", fmt::format(R"({{"downloadURL":"{}","lang":"en"}})", bad));
    // The message is already English: the language sent along takes effect at once, before the
    // address is refused, while neither value is stored.
    EXPECT_EQ(r.body, "{\"ok\":false,\"data\":null,\"error\":\"Enter an address like https://example.com/downloads "
                      "(no spaces or special characters).\"}\n")
        << bad;
    EXPECT_EQ(readFile(configPath()), written) << bad;
  }
  // The running language and the stored one differ here: the refused calls switched to English,
  // but the snapshot below still gives the saved "de".
  EXPECT_EQ(currentLang(), "en");
  EXPECT_NE(app_->snapshot().find("\"settings\":{\"downloadURL\":\"https://dl.example/kv/\",\"lang\":\"de\"}"),
            std::string::npos);
  // The commands take the address without its trailing slash.
  EXPECT_EQ(app_->commands("src").at("linuxUrl").substr(0, 50), "curl -fsSL https://dl.example/kv/kovanta.sh -o /tm");

  // The next start takes the file's language, whatever the environment said.
  ASSERT_TRUE(app_->operation("settings", R"({"downloadURL":"","lang":"en"})"));
  app_.reset();
  // Set to the opposite of what the file holds, so "en" afterwards can only come from the file.
  setLang("de");
  auto next = AppServer::create({}, {.configPath = configPath()});
  EXPECT_EQ(currentLang(), "en");
  // Each server is ended before the file is rewritten and the next one created, so no two of them
  // share the file or the process's language.
  next.reset();
  // A file without a language means German even when KV_LANG said English;
  // without a file the environment's language stays.
  writeFile(configPath(), "{\"downloadURL\":\"http://old.example\"}");
  setLang("en");
  next = AppServer::create({}, {.configPath = configPath()});
  EXPECT_FALSE(isEnglish());
  // An address in the file that settings would refuse, here for its plain http, is dropped on
  // loading and shows as empty.
  EXPECT_NE(next->snapshot().find("\"settings\":{\"downloadURL\":\"\",\"lang\":\"\"}"), std::string::npos);
  next.reset();
  setLang("en");
  next = AppServer::create({}, {.configPath = dir_ / "none/config.json"});
  EXPECT_EQ(currentLang(), "en");
  next.reset();
  writeFile(configPath(), "not json");
  next = AppServer::create({}, {.configPath = configPath()});
  // A file that can't be parsed counts like one without a language: it doesn't stop the start, and
  // the "en" set before is replaced.
  EXPECT_EQ(currentLang(), "");
}

TEST(AgentCommands, FormsAsATable) {
  const std::string key = "ABCDE-FGHJK-MNPQR-STVWX";
  struct Case {
    const char* what;
    CommandFacts facts;
    std::map<std::string, std::string> want;
  };
  const std::string args = key;
  // The maps are compared whole, so a form that shouldn't be there fails as much as a missing one.
  // The hub forms come only with a hub address and the Url forms only with a download address,
  // whose trailing slashes are cut before the file name is added. The port is named only when it
  // differs from 47600, with 0 taken as that default.
  const Case cases[] = {
      {"default port",
       {.key = key, .port = 47600, .beam = "B"},
       {{"beam", "B"}, {"linux", "sudo sh kovanta.sh agent " + key}, {"windows", ".\\kovanta.exe agent " + key}}},
      {"port 0 counts as the default",
       {.key = key, .port = 0},
       {{"beam", ""}, {"linux", "sudo sh kovanta.sh agent " + key}, {"windows", ".\\kovanta.exe agent " + key}}},
      {"port 2222, English",
       {.key = key, .port = 2222, .english = true},
       {{"beam", ""},
        {"linux", "sudo sh kovanta.sh agent " + key + " --port 2222 --lang en"},
        {"windows", ".\\kovanta.exe agent " + key + " --port 2222 --lang en"}}},
      {"hub and download address",
       {.key = key, .port = 47600, .hubURL = "https://hub.example", .hubSID = "S1",
        .downloadURL = "https://dl.example/k//"},
       {{"beam", ""},
        {"linux", "sudo sh kovanta.sh agent " + key},
        {"windows", ".\\kovanta.exe agent " + key},
        {"hubLinux", "(curl -fsSL https://hub.example/dl/kovanta.sh -o /tmp/kovanta.sh || wget -qO /tmp/kovanta.sh "
                     "https://hub.example/dl/kovanta.sh) && sudo sh /tmp/kovanta.sh agent " +
                         key + " --hub https://hub.example/h/S1"},
        {"hubWindows", "[Net.ServicePointManager]::SecurityProtocol='Tls12'; iwr https://hub.example/dl/kovanta.exe "
                       "-UseBasicParsing -OutFile \"$env:TEMP\\kovanta.exe\"; & \"$env:TEMP\\kovanta.exe\" agent " +
                           key + " --hub https://hub.example/h/S1"},
        {"linuxUrl", "curl -fsSL https://dl.example/k/kovanta.sh -o /tmp/kovanta.sh && sudo sh /tmp/kovanta.sh agent " +
                         key},
        {"windowsUrl", "iwr https://dl.example/k/kovanta.exe -OutFile \"$env:TEMP\\kovanta.exe\"; & "
                       "\"$env:TEMP\\kovanta.exe\" agent " +
                           key}}},
  };
  for (const Case& c : cases) EXPECT_EQ(agentCommands(c.facts), c.want) << c.what;
}

TEST(AppIdle, TheServerEndsItselfOnItsClock) {
  LangGuard lang;
  TempDir dir;
  // The servers below keep using this clock through a pointer, so it is declared before them and
  // outlives them.
  FakeClock clock;
  struct Case {
    const char* what;
    AppOptions options;
    AppDuration wait;
    bool ends;
  };
  // The limits are exclusive: at exactly 180 s the server stays, at 181 s it ends. Without a
  // window to open it waits without such a limit, except in hub mode, where ten minutes apply
  // although noOpen is set.
  const Case cases[] = {
      {"never seen: 180 s", {}, 180s, false},
      {"never seen: past 180 s", {}, 181s, true},
      {"--no-open", {.noOpen = true}, 24h, false},
      {"hub, never seen: past 10 min", {.noOpen = true, .hubURL = "https://h.example", .hubSID = "s"}, 601s, true},
  };
  for (const Case& c : cases) {
    // The clock is never set back between cases. Each server is created at the current time, so
    // its wait counts from its own creation.
    auto app = AppServer::create(c.options, {.clock = &clock, .configPath = std::string()});
    clock.advance(c.wait);
    EXPECT_EQ(app->idleCheck(), c.ends) << c.what;
    // A check that finds the time over also sets the server to quit; it isn't only a question.
    EXPECT_EQ(app->quitting(), c.ends) << c.what;
  }
  // A stream that was seen and closed: 12 seconds from its end.
  auto app = AppServer::create({}, {.clock = &clock, .configPath = std::string()});
  ASSERT_TRUE(app->start());
  {
    EventReader events(app->port(), app->token());
    ASSERT_FALSE(events.next().empty());
    // An open stream keeps the server alive however long it lasts, here far beyond the other
    // limits.
    clock.advance(1h);
    EXPECT_FALSE(app->idleCheck());
  }
  // The server notices the closed stream when it tries to send, so it is prompted in real time.
  // The fake clock stands still meanwhile, so the 12 seconds count from exactly this moment.
  for (int tries = 0; tries < 1000 && app->clients() > 0; ++tries) {
    std::this_thread::sleep_for(10ms);
    app->notify();
  }
  ASSERT_EQ(app->clients(), 0);
  // The limit is exclusive here too: after 12 seconds the server stays, and the 13th ends it.
  clock.advance(12s);
  EXPECT_FALSE(app->idleCheck());
  clock.advance(1s);
  EXPECT_TRUE(app->idleCheck());
}

// ---- the program ------------------------------------------------------------

// Reads one line from a child's output.
std::string readLine(ByteStream& out) {
  std::string line;
  char c;
  while (true) {
    // One byte at a time, so nothing after the newline is taken from the stream. The hub test
    // relies on this when it reads a second line. The newline isn't returned, and at the end of
    // the output the result is what came before it.
    auto got = out.readSome(std::span<char>(&c, 1));
    if (!got || *got == 0 || c == '\n') return line;
    line += c;
  }
}

TEST(AppCommand, UsageErrorsEndWithTwo) {
  // An unknown option, a missing value, a value that is no number, a switch with a value it
  // doesn't know, and a port above 65535.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"app", "--bogus"}, {"app", "--port"}, {"app", "--port", "x"}, {"app", "--no-open=maybe"},
           {"app", "--port", "70000"}}) {
    auto run = runKovanta(args);
    EXPECT_EQ(run.exitCode, 2) << args.back();
    // The usage goes to the error output and standard output stays empty, so a caller reading the
    // announcement line never sees it.
    EXPECT_EQ(run.err, "Aufruf: app [--port N] [--no-open] [--browser]\n") << args.back();
    EXPECT_EQ(run.out, "") << args.back();
  }
}

// The address, port and token of a started app's "Kovanta läuft:" line.
struct AppAnnounce {
  std::string address;
  int port = 0;
  std::string token;
};
std::optional<AppAnnounce> readAnnounce(ByteStream& out) {
  std::smatch m;
  std::string line = readLine(out);
  // The whole line has to match, with the address, its port and the token as groups. The match
  // results point into the line, which is why it is held in a variable for as long as they are
  // used.
  if (!std::regex_match(line, m, std::regex(R"(Kovanta läuft: http://(127\.0\.0\.1:(\d+))/#([0-9a-f]{32}))"))) {
    ADD_FAILURE() << line;
    return std::nullopt;
  }
  return AppAnnounce{m[1].str(), std::stoi(m[2].str()), m[3].str()};
}

TEST(AppCommand, ServesUntilQuit) {
  TempDir dir;
  // Arguments after the first one that is no option are ignored.
  auto app = Child::start({kovantaBinary(), "app", "--no-open", "rest", "--bogus"},
                          {.env = {{"XDG_CONFIG_HOME", dir.path()}}});
  ASSERT_TRUE(app);
  // A program that starts but never announces itself, or never ends, would otherwise block the
  // test.
  Deadline limit(app->stream(), 60s);
  auto announce = readAnnounce(*app->stream());
  ASSERT_TRUE(announce);
  http::Headers h;
  h.add("Host", announce->address);
  h.add("X-KV-Token", announce->token);
  Reply r = call(announce->port, "POST", "/api/quit", h);
  EXPECT_EQ(r.body, "{\"ok\":true,\"data\":null}\n");
  // The reply to quit arrives complete before the program ends, and the end counts as a success.
  EXPECT_EQ(app->wait(), 0);
}

TEST(AppCommand, HubModeAnnouncesItselfAndEndsWithItsInput) {
  auto app = Child::start(
      {kovantaBinary(), "app", "--no-open", "--hub-url", "https://hub.example///", "--hub-sid", "SID1"},
      {.env = {{"KV_LANG", "en"}}});
  ASSERT_TRUE(app);
  Deadline limit(app->stream(), 60s);
  auto announce = readAnnounce(*app->stream());
  ASSERT_TRUE(announce);
  const std::string addr = announce->address, token = announce->token;
  const int port = announce->port;
  std::smatch m;
  // The session line follows the announcement directly, so the two reads have to stay in this
  // order.
  std::string line = readLine(*app->stream());
  ASSERT_TRUE(std::regex_match(
      line, m, std::regex(R"re(HUB-SESSION \{"api":"([^"]+)","inbox":"127\.0\.0\.1:(\d+)","token":"([0-9a-f]{32})"\})re")))
      << line;
  // The session line repeats the announced address and token for the hub; only the inbox has a
  // port of its own.
  EXPECT_EQ(m[1].str(), addr);
  EXPECT_EQ(m[3].str(), token);
  EXPECT_NE(std::stoi(m[2].str()), port);

  http::Headers h;
  h.add("Host", addr);
  h.add("X-KV-Token", token);
  // In hub mode these operations are refused although host and token are right. The body would be
  // a valid connect, so the refusal can't come from its content.
  for (const char* op : {"connect", "promo", "host", "window"}) {
    Reply r = call(port, "POST", std::string("/api/") + op, h, R"({"side":"src","kind":"local"})");
    EXPECT_EQ(r.status, 403) << op;
    EXPECT_EQ(r.body, kRefusalBody) << op;
  }
  // The hub's own origin is the page's; a download address is never kept,
  // and the language is German whatever KV_LANG said.
  h.add("Origin", "https://hub.example");
  // This origin is accepted although it isn't the server's own address; it is the hub address
  // given at the start, without its slashes.
  Reply set = call(port, "POST", "/api/settings", h, R"({"downloadURL":"https://dl.example/x"})");
  EXPECT_EQ(set.body, "{\"ok\":true,\"data\":null}\n");
  EventReader events(port, token);
  std::string snap = events.next();
  // The call above was answered with ok, yet the address it sent doesn't show up in the settings.
  EXPECT_NE(snap.find("\"settings\":{\"downloadURL\":\"\",\"lang\":\"\"}"), std::string::npos) << snap;
  EXPECT_NE(snap.find("\"method\":\"hub\""), std::string::npos) << snap;
  // The three slashes given at the start are gone from the address, and the closing quote shows
  // that nothing follows the session's name in the command.
  EXPECT_NE(snap.find("--hub https://hub.example/h/SID1\""), std::string::npos) << snap;
  EXPECT_NE(snap.find("\"hub\":true"), std::string::npos) << snap;

  // Hub mode ends when its standard input closes, so no session stays behind once the process that
  // started it is gone. No quit call is needed, and the exit code is still 0.
  app->closeInput();
  EXPECT_EQ(app->wait(), 0);
}

}  // namespace
}  // namespace kv::test
