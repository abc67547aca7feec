// The HTTP server: reading request heads, routing, answering, and the
// connection threads. The head is read by the loop here, checked byte by
// byte for what Beast lets pass but a smuggler uses (obs-fold, bare CR or
// LF, NUL, a second Content-Length, any Transfer-Encoding), and then parsed
// by Beast; bodies come only with a Content-Length, so there is no request
// framing left to get wrong.
#include "net/http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "net/http_beast.hpp"
#include "sys/deadline.hpp"

namespace kv::http {

using namespace detail;
using Clock = std::chrono::steady_clock;

// ---- small pieces -----------------------------------------------------------

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (equalsIgnoringCase(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::size_t Headers::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(fields_.begin(), fields_.end(), [&](const Field& f) { return equalsIgnoringCase(f.first, name); }));
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalsIgnoringCase(f.first, name); });
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexDigit(text[i + 1]), lo = hexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Field names are tokens; values hold no control characters but tab, so
// that nothing a route sets can end the head early or start a new field.
bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  }
  return true;
}

bool validFieldValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    std::size_t eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq));
    if (!key || *key != name) continue;
    return percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
  }
  return std::nullopt;
}

namespace {

class PrefixedStream final : public ByteStream {
 public:
  PrefixedStream(std::shared_ptr<ByteStream> inner, std::string buffered)
      : inner_(std::move(inner)), buffered_(std::move(buffered)) {}
  Result<std::size_t> readSome(std::span<char> buf) override {
    if (at_ < buffered_.size()) {
      std::size_t n = std::min(buf.size(), buffered_.size() - at_);
      std::memcpy(buf.data(), buffered_.data() + at_, n);
      at_ += n;
      if (at_ == buffered_.size()) std::string().swap(buffered_), at_ = 0;
      return n;
    }
    return inner_->readSome(buf);
  }
  Status writeAll(std::string_view data) override { return inner_->writeAll(data); }
  Status writeAll2(std::string_view first, std::string_view second) override {
    return inner_->writeAll2(first, second);
  }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<ByteStream> inner_;
  std::string buffered_;
  std::size_t at_ = 0;
};

}  // namespace

std::shared_ptr<ByteStream> prefixedStream(std::shared_ptr<ByteStream> inner, std::string buffered) {
  if (buffered.empty()) return inner;
  return std::make_shared<PrefixedStream>(std::move(inner), std::move(buffered));
}

Routes& Routes::exact(std::string path, Handler handler, std::size_t bodyLimit) {
  exact_.push_back(Route{std::move(path), false, bodyLimit, std::move(handler)});
  return *this;
}

Routes& Routes::prefix(std::string prefix, Handler handler, std::size_t bodyLimit) {
  prefix_.push_back(Route{std::move(prefix), true, bodyLimit, std::move(handler)});
  std::stable_sort(prefix_.begin(), prefix_.end(),
                   [](const Route& a, const Route& b) { return a.path.size() > b.path.size(); });
  return *this;
}

const Routes::Route* Routes::find(std::string_view path) const {
  for (const auto& r : exact_)
    if (r.path == path) return &r;
  for (const auto& r : prefix_)
    if (path.starts_with(r.path)) return &r;
  return nullptr;
}

// ---- request heads ----------------------------------------------------------

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n";

// Empty lines before a request line are skipped (RFC 9112 2.2): some
// clients send one after a body.
std::size_t leadingEmptyLines(std::string_view bytes) {
  std::size_t at = 0;
  while (bytes.substr(at, 2) == "\r\n") at += 2;
  return at;
}

Refusal refuse(int status, std::string reason) { return Refusal{status, std::move(reason)}; }

}  // namespace

std::optional<std::size_t> requestHeadEnd(std::string_view bytes) {
  std::size_t start = leadingEmptyLines(bytes);
  std::size_t end = bytes.find("\r\n\r\n", start);
  if (end == std::string_view::npos) return std::nullopt;
  return end + 4;
}

std::expected<std::uint64_t, Refusal> parseRequestHead(std::string_view head, Request& request) {
  head.remove_prefix(leadingEmptyLines(head));
  if (head.starts_with(kHttp2Preface)) return std::unexpected(refuse(505, "HTTP/2 preface"));
  if (head.size() > kMaxHead) return std::unexpected(refuse(431, "head too large"));
  std::size_t lineEnd = head.find("\r\n");
  if (lineEnd > kMaxRequestLine) return std::unexpected(refuse(414, "request line too long"));
  // Byte by byte: every line ends in CRLF, no NUL, no line continues the
  // one before (obs-fold), since parsers that differ there can be told
  // apart by a smuggler.
  for (std::size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '\0') return std::unexpected(refuse(400, "NUL in head"));
    if (c == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n'))
      return std::unexpected(refuse(400, "bare CR in head"));
    if (c == '\n' && (i == 0 || head[i - 1] != '\r')) return std::unexpected(refuse(400, "bare LF in head"));
    if (c == '\n' && i + 1 < head.size() && (head[i + 1] == ' ' || head[i + 1] == '\t'))
      return std::unexpected(refuse(400, "folded field line"));
  }

  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxHead + 1));
  parser.body_limit(boost::none);
  parser.eager(false);
  ErrorCode ec;
  std::size_t used = 0;
  try {
    used = parser.put(asio::buffer(head.data(), head.size()), ec);
  } catch (const std::exception&) {
    return std::unexpected(refuse(400, "unparsable head"));
  }
  if (ec == bhttp::error::header_limit) return std::unexpected(refuse(431, "head too large"));
  if (ec || used != head.size() || !parser.is_header_done())
    return std::unexpected(refuse(400, ec ? ec.message() : std::string("unparsable head")));

  const auto& message = parser.get();
  unsigned version = message.version();
  if (version != 10 && version != 11) return std::unexpected(refuse(505, "HTTP version"));
  std::size_t fields = 0;
  for (const auto& field : message) {
    (void)field;
    ++fields;
  }
  if (fields > kMaxFields) return std::unexpected(refuse(431, "too many fields"));
  if (message.count(bhttp::field::transfer_encoding) > 0)
    return std::unexpected(refuse(501, "Transfer-Encoding in a request"));
  if (message.count(bhttp::field::content_length) > 1)
    return std::unexpected(refuse(400, "more than one Content-Length"));
  if (auto cl = message.find(bhttp::field::content_length);
      cl != message.end() && cl->value().find(',') != beast::string_view::npos)
    return std::unexpected(refuse(400, "Content-Length list"));
  std::size_t hosts = message.count(bhttp::field::host);
  if (hosts > 1 || (version == 11 && hosts == 0)) return std::unexpected(refuse(400, "Host field"));
  std::string_view target = view(message.target());
  // Only the origin form: an absolute URI would name another server to a
  // proxy, and the authority and asterisk forms are for CONNECT and OPTIONS.
  if (!target.starts_with('/')) return std::unexpected(refuse(400, "target not in origin form"));

  request.method = std::string(view(message.method_string()));
  request.target = std::string(target);
  std::size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  request.query = question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
  request.version = static_cast<int>(version);
  request.headers = Headers();
  for (const auto& field : message) request.headers.add(std::string(view(field.name_string())), std::string(view(field.value())));
  return parser.content_length().value_or(0);
}

// ---- one connection -----------------------------------------------------------

// Serves the requests of one connection in turn, on its thread.
class Exchange {
 public:
  Exchange(Server& server, Server::Slot slot, const kv::Connection& connection)
      : server_(server),
        slot_(slot),
        stream_(connection.stream),
        remoteAddress_(connection.remoteAddress),
        beast_(*connection.stream) {}

  void run();
  [[nodiscard]] bool hijacked() const { return hijacked_; }

 private:
  friend class Response;
  enum class Head : unsigned char { Ready, End };

  [[nodiscard]] std::string_view buffered() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }
  // Reads more into the buffer; false at the end of the stream or a failure.
  bool readMore();
  Head waitForHead(bool first, std::size_t& headEnd);
  void answerRefusal(int status);
  void dropUnread(std::uint64_t pending);
  // Writes a piece of a body within the write deadline; false when the
  // client is gone or stopped reading.
  template <class Buffers>
  bool writeWithin(const Buffers& buffers) {
    Deadline limit(stream_, server_.options_.writeTimeout);
    ErrorCode ec;
    asio::write(beast_, buffers, ec);
    limit.cancel();
    return !ec && !limit.expired();
  }
  void serveOne(Request& request, const Routes::Route* route, std::uint64_t length);

  Status writeHead(int status, const Request& request, Headers& fields, std::optional<std::uint64_t> length,
                   bool chunked, std::string_view body);

  Server& server_;
  Server::Slot slot_;
  std::shared_ptr<ByteStream> stream_;
  std::string remoteAddress_;
  BeastStream beast_;
  beast::flat_buffer buffer_;
  bool keepAlive_ = true;  // this request allows the connection to go on
  bool hijacked_ = false;
};

namespace {

constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// A read takes at most this much at once while a head comes in.
constexpr std::size_t kReadPiece = 8 * 1024;
// A body is copied out of the buffer in pieces of at most this.
constexpr std::size_t kBodyPiece = 64 * 1024;
// How much of a refused body is read and dropped before the connection
// closes, and for how long at most.
constexpr std::uint64_t kDropLimit = 256 * 1024;
constexpr auto kDropTime = std::chrono::seconds(1);

std::string_view reasonText(int status) {
  auto text = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return text.empty() ? std::string_view("Unknown") : view(text);
}

std::string nowDate() {
  // One formatting per second and thread is enough.
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = httpDate(static_cast<std::int64_t>(now));
  }
  return text;
}

}  // namespace

bool Exchange::readMore() {
  try {
    auto space = buffer_.prepare(kReadPiece);
    auto got = stream_->readSome(std::span<char>(static_cast<char*>(space.data()), space.size()));
    if (!got || *got == 0) return false;
    buffer_.commit(*got);
    return true;
  } catch (const std::length_error&) {
    return false;
  }
}

Exchange::Head Exchange::waitForHead(bool first, std::size_t& headEnd) {
  const auto& options = server_.options_;
  if (buffer_.size() == 0) {
    // Nothing of the next request yet: an idle connection, which gives up
    // its buffer while it waits.
    buffer_.shrink_to_fit();
    if (!first) server_.setIdle(slot_, true);
    Deadline waiting(stream_, first ? options.headTimeout : options.idleTimeout);
    bool got = readMore();
    waiting.cancel();
    if (!first) server_.setIdle(slot_, false);
    if (!got || waiting.expired()) return Head::End;
  }
  std::optional<Deadline> headLimit;
  while (true) {
    std::string_view bytes = buffered();
    if (auto end = requestHeadEnd(bytes)) {
      headEnd = *end;
      break;
    }
    // Too long already: the parse below refuses it with the right status.
    std::size_t start = leadingEmptyLines(bytes);
    if (bytes.size() > kMaxHead ||
        (bytes.find("\r\n", start) == std::string_view::npos && bytes.size() - start > kMaxRequestLine)) {
      headEnd = bytes.size();
      break;
    }
    if (!headLimit) headLimit.emplace(stream_, options.headTimeout);
    if (!readMore()) return Head::End;
  }
  if (headLimit) {
    headLimit->cancel();
    if (headLimit->expired()) return Head::End;
  }
  return Head::Ready;
}

Status Exchange::writeHead(int status, const Request& request, Headers& fields, std::optional<std::uint64_t> length,
                           bool chunked, std::string_view body) {
  bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(status), static_cast<unsigned>(request.version)};
  head.reason(bview(reasonText(status)));
  for (const auto& [name, value] : fields.fields()) {
    if (!validFieldName(name) || !validFieldValue(value))
      return fail(Error::plain(fmt::format("ungültiges Kopffeld {}", name)));
    if (equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Transfer-Encoding") ||
        equalsIgnoringCase(name, "Connection"))
      continue;
    head.insert(bview(name), bview(value));
  }
  if (head.count(bhttp::field::date) == 0) head.set(bhttp::field::date, nowDate());
  if (length) head.content_length(*length);
  if (chunked) head.chunked(true);
  head.keep_alive(keepAlive_);
  bhttp::response_serializer<bhttp::empty_body> serializer{head};
  ErrorCode ec;
  Deadline limit(stream_, server_.options_.writeTimeout);
  beast_.hold();
  try {
    bhttp::write_header(beast_, serializer, ec);
  } catch (const std::exception&) {
    ec = asio::error::no_memory;
  }
  bool sent = beast_.release(body);
  limit.cancel();
  if (!sent || ec || limit.expired()) {
    keepAlive_ = false;
    return fail(beast_.failure());
  }
  return {};
}

void Exchange::answerRefusal(int status) {
  keepAlive_ = false;
  Request bare;
  bare.version = 11;
  Headers fields;
  fields.add("Content-Type", "text/plain; charset=utf-8");
  std::string body = fmt::format("{} {}\n", status, reasonText(status));
  (void)writeHead(status, bare, fields, body.size(), false, body);
}

// A client still sending a body that nobody reads would get a reset in
// place of the answer once the connection closes on unread bytes: some of
// it is read and dropped first, briefly.
void Exchange::dropUnread(std::uint64_t pending) {
  std::uint64_t left = std::min(pending, kDropLimit);
  Deadline limit(stream_, kDropTime);
  while (true) {
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), left));
    buffer_.consume(take);
    left -= take;
    if (left == 0 || !readMore()) break;
  }
  limit.cancel();
}

void Exchange::serveOne(Request& request, const Routes::Route* route, std::uint64_t length) {
  Response response(*this, request);
  if (!route) {
    // A body nobody reads cannot be skipped safely: the connection ends.
    if (length > 0) keepAlive_ = false;
    response.headers().add("Content-Type", "text/plain; charset=utf-8");
    response.headers().add("X-Content-Type-Options", "nosniff");
    (void)response.send(404, "404 page not found\n");
    if (length > 0) dropUnread(length);
    return;
  }
  if (length > route->bodyLimit) {
    answerRefusal(413);
    dropUnread(length);
    return;
  }
  if (length > 0) {
    if (auto expect = request.headers.get("Expect"); expect && equalsIgnoringCase(*expect, "100-continue")) {
      if (!stream_->writeAll("HTTP/1.1 100 Continue\r\n\r\n")) {
        keepAlive_ = false;
        return;
      }
    }
    Deadline bodyLimit(stream_, server_.options_.bodyTimeout);
    request.body.reserve(static_cast<std::size_t>(length));
    while (request.body.size() < length) {
      if (buffer_.size() == 0 && !readMore()) {
        keepAlive_ = false;
        return;
      }
      std::size_t take = std::min<std::size_t>({buffer_.size(), static_cast<std::size_t>(length) - request.body.size(),
                                                kBodyPiece});
      request.body.append(buffered().substr(0, take));
      buffer_.consume(take);
    }
    bodyLimit.cancel();
    if (bodyLimit.expired()) {
      keepAlive_ = false;
      return;
    }
  }
  route->handler(request, response);
  if (hijacked_) return;
  switch (response.state_) {
    case Response::State::Fresh:
      (void)response.send(200);
      break;
    case Response::State::Streaming:
      (void)response.endStream();
      break;
    case Response::State::Broken:
      keepAlive_ = false;
      break;
    case Response::State::Sent:
    case Response::State::Ended:
    case Response::State::Hijacked:
      break;
  }
}

void Exchange::run() {
  bool first = true;
  while (true) {
    std::size_t headEnd = 0;
    if (waitForHead(first, headEnd) == Head::End) return;
    first = false;
    Request request;
    auto length = parseRequestHead(buffered().substr(0, headEnd), request);
    if (!length) {
      answerRefusal(length.error().status);
      return;
    }
    buffer_.consume(headEnd);
    request.remoteAddress = remoteAddress_;
    // What the client asked for; a route or a failure may end it sooner.
    keepAlive_ = request.version == 11;
    if (auto connection = request.headers.get("Connection")) {
      // A list such as "keep-alive, Upgrade" or "close, TE".
      for (std::string_view rest = *connection; !rest.empty();) {
        std::size_t comma = rest.find(',');
        std::string_view token = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
        while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
        if (equalsIgnoringCase(token, "close")) keepAlive_ = false;
        if (equalsIgnoringCase(token, "keep-alive") && request.version == 10) keepAlive_ = true;
      }
    }
    serveOne(request, server_.routes_.find(request.path), *length);
    if (hijacked_ || !keepAlive_) return;
  }
}

// ---- responses ------------------------------------------------------------------

Status Response::send(int status, std::string_view body) {
  if (state_ != State::Fresh) return fail(Error::plain("Antwort schon gesendet"));
  const bool head = request_.method == "HEAD";
  bool bodyless = status == 204 || status == 304 || (status >= 100 && status < 200);
  auto sent = exchange_.writeHead(status, request_, headers_, bodyless ? std::nullopt : std::optional<std::uint64_t>(body.size()),
                                  false, head || bodyless ? std::string_view() : body);
  state_ = sent ? State::Sent : State::Broken;
  return sent;
}

Status Response::startStream(int status) {
  if (state_ != State::Fresh) return fail(Error::plain("Antwort schon gesendet"));
  // HTTP/1.0 knows no chunks: the end of the connection ends the body.
  const bool chunked = request_.version == 11;
  if (!chunked) exchange_.keepAlive_ = false;
  auto sent = exchange_.writeHead(status, request_, headers_, std::nullopt, chunked, {});
  state_ = sent ? State::Streaming : State::Broken;
  return sent;
}

Status Response::startSized(int status, std::uint64_t length) {
  if (state_ != State::Fresh) return fail(Error::plain("Antwort schon gesendet"));
  auto sent = exchange_.writeHead(status, request_, headers_, length, false, {});
  state_ = sent ? State::Streaming : State::Broken;
  remaining_ = request_.method == "HEAD" ? 0 : length;
  return sent;
}

Status Response::write(std::string_view piece) {
  if (state_ == State::Broken) return fail(exchange_.beast_.failure());
  if (state_ != State::Streaming) return fail(Error::plain("kein laufender Antwortstrom"));
  if (piece.empty() || request_.method == "HEAD") return {};
  bool sent = true;
  if (remaining_) {
    if (piece.size() > *remaining_) return fail(Error::plain("Antwort länger als angekündigt"));
    *remaining_ -= piece.size();
    sent = exchange_.writeWithin(asio::buffer(piece.data(), piece.size()));
  } else if (request_.version == 11) {
    sent = exchange_.writeWithin(bhttp::make_chunk(asio::buffer(piece.data(), piece.size())));
  } else {
    sent = exchange_.writeWithin(asio::buffer(piece.data(), piece.size()));
  }
  if (!sent) {
    state_ = State::Broken;
    exchange_.keepAlive_ = false;
    return fail(exchange_.beast_.failure());
  }
  return {};
}

Status Response::endStream() {
  if (state_ != State::Streaming) return {};
  state_ = State::Ended;
  if (remaining_) {
    if (*remaining_ == 0) return {};
    // The client counts on bytes that will not come: only the end of the
    // connection tells it.
    state_ = State::Broken;
    exchange_.keepAlive_ = false;
    return fail(Error::plain("Antwort kürzer als angekündigt"));
  }
  if (request_.version != 11 || request_.method == "HEAD") return {};
  if (!exchange_.writeWithin(bhttp::make_chunk_last())) {
    state_ = State::Broken;
    exchange_.keepAlive_ = false;
    return fail(exchange_.beast_.failure());
  }
  return {};
}

Result<Hijacked> Response::hijack() {
  if (state_ != State::Fresh) return fail(Error::plain("Antwort schon gesendet"));
  state_ = State::Hijacked;
  exchange_.hijacked_ = true;
  std::string buffered(exchange_.buffered());
  exchange_.buffer_.consume(exchange_.buffer_.size());
  return Hijacked{exchange_.stream_, std::move(buffered)};
}

// ---- the server -----------------------------------------------------------------

Server::Server(Routes routes, ServerOptions options) : routes_(std::move(routes)), options_(options) {}

Server::~Server() {
  close();
  std::unique_lock lock(threadsMu_);
  threadEnded_.wait(lock, [&] { return finished_.size() == threads_.size(); });
  reapFinished();
}

std::size_t Server::connections() const {
  std::lock_guard lock(mu_);
  return count_;
}

void Server::close() {
  std::lock_guard lock(mu_);
  closing_ = true;
  if (listener_) listener_->close();
  for (auto& open : open_) open.stream->close();
}

std::optional<Server::Slot> Server::admit(const std::shared_ptr<ByteStream>& stream) {
  std::lock_guard lock(mu_);
  if (closing_) return std::nullopt;
  if (count_ >= options_.maxConnections) {
    // The connection idle longest gives way: its client can open another
    // when it has something to ask, while a newcomer is asking now.
    Slot oldest = open_.end();
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->idle && !it->cut && (oldest == open_.end() || it->idleSince < oldest->idleSince)) oldest = it;
    }
    if (oldest == open_.end()) return std::nullopt;
    oldest->cut = true;
    oldest->idle = false;
    oldest->stream->close();
    --count_;
  }
  open_.push_back(Open{stream});
  ++count_;
  return std::prev(open_.end());
}

void Server::release(Slot slot) {
  std::lock_guard lock(mu_);
  if (!slot->cut) --count_;
  open_.erase(slot);
}

void Server::setIdle(Slot slot, bool idle) {
  std::lock_guard lock(mu_);
  if (slot->cut) return;
  slot->idle = idle;
  if (idle) slot->idleSince = Clock::now();
}

void Server::run(const kv::Connection& connection, Slot slot) {
  {
    Exchange exchange(*this, slot, connection);
    exchange.run();
    // A connection its route took over is the route's to close.
    if (!exchange.hijacked()) connection.stream->close();
  }
  release(slot);
}

namespace {

void answerBusy(ByteStream& stream) {
  // A fresh connection's send buffer is empty: this write does not block.
  (void)stream.writeAll(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 24\r\n"
      "Connection: close\r\n\r\n503 Service Unavailable\n");
  stream.close();
}

}  // namespace

void Server::handle(kv::Connection connection) {
  auto slot = admit(connection.stream);
  if (!slot) {
    answerBusy(*connection.stream);
    return;
  }
  run(connection, *slot);
}

void Server::reapFinished() {
  for (auto it : finished_) {
    it->join();
    threads_.erase(it);
  }
  finished_.clear();
}

void Server::spawn(kv::Connection connection, Slot slot) {
  std::lock_guard lock(threadsMu_);
  reapFinished();
  auto entry = threads_.emplace(threads_.end());
  std::shared_ptr<ByteStream> stream = connection.stream;
  auto started = SmallThread::start(options_.stackBytes, [this, entry, slot, connection = std::move(connection)] {
    run(connection, slot);
    std::lock_guard done(threadsMu_);
    finished_.push_back(entry);
    threadEnded_.notify_all();
  });
  if (!started) {
    // No thread to be had: this connection is turned away, the server goes on.
    threads_.erase(entry);
    answerBusy(*stream);
    release(slot);
    return;
  }
  *entry = std::move(*started);
}

void Server::serve(TcpListener& listener) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    listener_ = &listener;
  }
  while (true) {
    auto connection = listener.accept();
    if (!connection) {
      {
        std::lock_guard lock(mu_);
        if (closing_) break;
      }
      // Out of descriptors or a failed accept: a pause instead of a spin.
      std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    auto slot = admit(connection->stream);
    if (!slot) {
      answerBusy(*connection->stream);
      continue;
    }
    spawn(std::move(*connection), *slot);
  }
  {
    std::lock_guard lock(mu_);
    listener_ = nullptr;
  }
  std::unique_lock lock(threadsMu_);
  threadEnded_.wait(lock, [&] { return finished_.size() == threads_.size(); });
  reapFinished();
}

}  // namespace kv::http
