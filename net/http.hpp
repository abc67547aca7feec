// HTTP/1.1 over any byte stream. The server of the app and the hub: routes
// on exact paths and prefixes, fixed-length and streamed responses, handing
// a connection over to a route (WebSocket), serving one fixed file with
// ranges. The client half: writing a request and reading a response piece
// by piece (the WebSocket dial, the hub's reverse proxy). Messages are
// parsed and written by Boost.Beast, which stays inside http.cpp and
// http_client.cpp; nothing here shows it. No path ever becomes a file name.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/stream.hpp"
#include "net/small_thread.hpp"
#include "net/socket.hpp"

namespace kv::http {

// What a request head may hold. A longer request line is answered 414, a
// longer head or more fields 431.
inline constexpr std::size_t kMaxRequestLine = 8 * 1024;
inline constexpr std::size_t kMaxHead = 16 * 1024;
inline constexpr std::size_t kMaxFields = 64;
// How long a client may take for a request head once it began sending it:
// the app's and the hub's setting.
inline constexpr std::chrono::seconds kAppHeadTimeout{10};
inline constexpr std::chrono::seconds kHubHeadTimeout{15};
// How long a kept-alive connection may wait for its next request.
inline constexpr std::chrono::seconds kIdleTimeout{60};
// A response head the client half reads may be at most this long.
inline constexpr std::size_t kMaxResponseHead = 16 * 1024;

// Header fields in the order received or set; names compare without
// regard to letter case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  // The first value of the field, if there is one.
  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
  [[nodiscard]] std::size_t count(std::string_view name) const;
  void add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }
  [[nodiscard]] bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Whether two field names (or tokens) are equal without regard to letter case.
[[nodiscard]] bool equalsIgnoringCase(std::string_view a, std::string_view b);

// One request as a route sees it.
struct Request {
  std::string method;  // "GET", as sent (methods are case-sensitive)
  std::string target;  // origin form as sent: "/s/abc/api/x?t=1"
  std::string path;    // the target before '?', not decoded
  std::string query;   // the target after '?', not decoded; empty when none
  int version = 11;    // 10 or 11
  Headers headers;
  std::string body;  // the whole body; it is at most the route's limit
  std::string remoteAddress;
};

// The first value of a query parameter, percent-decoded, '+' read as a
// blank; none when the parameter is missing or its encoding is broken.
[[nodiscard]] std::optional<std::string> queryValue(std::string_view query, std::string_view name);

// The connection a route took over: the stream and the bytes that the
// client sent after the request and the server had already read.
struct Hijacked {
  std::shared_ptr<ByteStream> stream;
  std::string buffered;
};

// A stream that first yields `buffered` and then reads from `inner`;
// writes and close go to `inner`.
[[nodiscard]] std::shared_ptr<ByteStream> prefixedStream(std::shared_ptr<ByteStream> inner, std::string buffered);

class Exchange;

// The answer to one request, given to its route. A route answers once,
// with send(), or with startStream() and then write()s, or takes the
// connection over with hijack(); a route that does none of these gets an
// empty 200. A failed write means the client is gone: the connection ends
// after the route returns. A HEAD request gets the head only.
// Threads: the route's thread only.
class Response {
 public:
  // Fields to send with the head; the server adds Content-Length, the
  // framing, Date and Connection itself.
  Headers& headers() { return headers_; }
  // Status, fields and the whole body, with its length.
  Status send(int status, std::string_view body = {});
  // Status and fields now, the body as it comes: each write() goes out at
  // once as a piece of its own (chunked for HTTP/1.1, until the connection
  // closes for 1.0), so that an event stream's messages arrive one by one.
  Status startStream(int status);
  // Status and fields now with the body's length; write() then sends its
  // pieces as they are, which must add up to exactly that length (a file).
  Status startSized(int status, std::uint64_t length);
  Status write(std::string_view piece);
  // Ends a streamed body; done by the server when the route did not. A
  // sized body that fell short ends the connection.
  Status endStream();
  // Takes the connection over. Nothing may have been sent. The server will
  // neither read, write nor close it again; what the route does not hand
  // on it must close itself. Fails when the request has a body that was
  // not read whole.
  Result<Hijacked> hijack();
  // Whether a head was sent (or the connection taken over).
  [[nodiscard]] bool started() const { return state_ != State::Fresh; }

 private:
  friend class Exchange;
  enum class State : unsigned char { Fresh, Sent, Streaming, Ended, Hijacked, Broken };
  Response(Exchange& exchange, const Request& request) : exchange_(exchange), request_(request) {}
  Exchange& exchange_;
  const Request& request_;
  Headers headers_;
  State state_ = State::Fresh;
  std::optional<std::uint64_t> remaining_;  // of a sized body
};

using Handler = std::function<void(const Request&, Response&)>;

// The routes of one server: exact paths first, then the longest prefix.
// A request that matches none gets 404 "404 page not found". A request
// body larger than its route's limit is answered 413 and the connection
// closed.
class Routes {
 public:
  struct Route {
    std::string path;
    bool prefix = false;
    std::size_t bodyLimit = 0;
    Handler handler;
  };
  Routes& exact(std::string path, Handler handler, std::size_t bodyLimit = 0);
  Routes& prefix(std::string prefix, Handler handler, std::size_t bodyLimit = 0);
  [[nodiscard]] const Route* find(std::string_view path) const;

 private:
  std::vector<Route> exact_;
  std::vector<Route> prefix_;  // longest first
};

struct ServerOptions {
  // From the first byte of a request head to its end.
  std::chrono::steady_clock::duration headTimeout = kAppHeadTimeout;
  // A kept-alive connection's wait for its next request.
  std::chrono::steady_clock::duration idleTimeout = kIdleTimeout;
  // From the end of the head to the end of the body.
  std::chrono::steady_clock::duration bodyTimeout = std::chrono::seconds(60);
  // For a response head, and for each piece of a body, to be taken by the
  // client: one that stops reading cannot hold its thread for long.
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(60);
  // Connections served at once; at the cap the one idle longest is closed
  // for a newcomer, and without an idle one the newcomer is answered 503.
  std::size_t maxConnections = 1000;
  // Each connection's thread; routes run on it.
  std::size_t stackBytes = 256 * 1024;
};

// Threads: serve() on one thread, which starts a thread per connection;
// handle() on any; close() and connections() from any. The routes are
// read-only once the server exists.
class Server {
 public:
  explicit Server(Routes routes, ServerOptions options = {});
  ~Server();  // close() and waits for every connection's thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections until close(), serving each on a thread of its
  // own; returns once those threads have ended. The listener stays the
  // caller's, but close() closes it.
  void serve(TcpListener& listener);
  // Serves one connection over any byte stream on the calling thread,
  // until it ends.
  void handle(kv::Connection connection);
  // Stops accepting and closes every open connection, also one that its
  // route took over while that route still runs. Idempotent.
  void close();
  // Connections open now.
  [[nodiscard]] std::size_t connections() const;

  // Bookkeeping of one open connection, shared with its thread.
  struct Open {
    std::shared_ptr<ByteStream> stream;
    std::chrono::steady_clock::time_point idleSince{};
    bool idle = false;  // waiting between requests
    bool cut = false;   // closed to make room; no longer counted
  };

 private:
  friend class Exchange;
  using Slot = std::list<Open>::iterator;
  std::optional<Slot> admit(const std::shared_ptr<ByteStream>& stream);
  void release(Slot slot);
  void setIdle(Slot slot, bool idle);
  void run(const kv::Connection& connection, Slot slot);
  void spawn(kv::Connection connection, Slot slot);
  void reapFinished();  // REQUIRES: threadsMu_ held

  const Routes routes_;
  const ServerOptions options_;

  mutable std::mutex mu_;
  std::list<Open> open_;  // GUARDED_BY(mu_)
  std::size_t count_ = 0;  // GUARDED_BY(mu_), open_ entries not released
  bool closing_ = false;   // GUARDED_BY(mu_)
  TcpListener* listener_ = nullptr;  // GUARDED_BY(mu_), while serve() runs

  std::mutex threadsMu_;
  std::condition_variable threadEnded_;
  std::list<SmallThread> threads_;                          // GUARDED_BY(threadsMu_)
  std::vector<std::list<SmallThread>::iterator> finished_;  // GUARDED_BY(threadsMu_)
};

// Serves the one file at `path` (chosen by the route, never taken from the
// request) for GET and HEAD: Last-Modified and If-Modified-Since (304), one
// "Range: bytes=" range (a-b, a-, -n) as 206 or 416, several ranges as the
// whole file with 200, If-Range with a date. Fields the route set
// (Content-Type, Cache-Control) go along. A missing file is 404.
void serveFile(const Request& request, Response& response, const std::string& path);

// An HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT", and back (that form
// only; none for anything else).
[[nodiscard]] std::string httpDate(std::int64_t unixSeconds);
[[nodiscard]] std::optional<std::int64_t> parseHttpDate(std::string_view text);

// ---- parsing, shared with the fuzz targets --------------------------------

// Why a request head was refused: the status to answer with, then close.
struct Refusal {
  int status = 400;
  std::string reason;  // for the log, English
};

// Where a request head ends in `bytes` (just after its empty line), or
// none while it is incomplete. Leading empty lines belong to the head.
[[nodiscard]] std::optional<std::size_t> requestHeadEnd(std::string_view bytes);
// Parses one complete request head (the bytes up to requestHeadEnd) into
// request (everything but body and remoteAddress) and its Content-Length.
[[nodiscard]] std::expected<std::uint64_t, Refusal> parseRequestHead(std::string_view head, Request& request);

// ---- the client half -------------------------------------------------------

struct ClientRequest {
  std::string method = "GET";
  std::string target = "/";
  Headers headers;  // Host among them; Content-Length is added for a body
  std::string body{};
};

// Writes one request in one piece (head and body).
[[nodiscard]] Status writeRequest(ByteStream& stream, const ClientRequest& request);

struct ResponseHead {
  int status = 0;
  std::string reason;  // as sent: "Service Unavailable"
  int version = 11;
  Headers headers;
};

// Reads one response from a stream: its head, then its body piece by piece
// as it arrives, framed by its length, by chunks or by the end of the
// stream. Threads: one at a time.
class ResponseReader {
 public:
  explicit ResponseReader(ByteStream& stream);
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  // Reads the head, at most kMaxResponseHead bytes; informational 1xx
  // heads other than 101 are skipped. A response to a HEAD request has no
  // body: say so with `toHead`.
  [[nodiscard]] Result<ResponseHead> readHead(bool toHead = false);
  // The next piece of the body, valid until the next call; empty at its
  // end. A 101 response has no body.
  [[nodiscard]] Result<std::string_view> readBody();
  // The bytes read past the end of the message (the first bytes of the
  // protocol after a 101), given away.
  [[nodiscard]] std::string takeBuffered();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::http
