// The client half of HTTP: writing a request, reading a response with
// Beast's parser through the stream adapter.
#include <fmt/format.h>

#include <array>
#include <cstring>
#include <memory>

#include "net/http.hpp"
#include "net/http_beast.hpp"

namespace kv::http {

using namespace detail;

namespace {

// A body piece handed on at most this long.
constexpr std::size_t kBodyPiece = 64 * 1024;
// Interim responses (100 Continue, 103 Early Hints) skipped before the real one.
constexpr int kMaxInterim = 8;

// The unsigned loop variable makes bytes from 0x80 up large instead of negative, so the range test
// refuses them. It also stops NUL, which strchr would match with the end of its list.
bool validToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  }
  return true;
}

// CR and LF are refused, since either could end the line and let a value add a field of its own.
// Tab and bytes from 0x80 up pass.
bool validValue(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

Error responseError(const BeastStream& stream, const ErrorCode& ec) {
  // Asked first, because Beast sees the stream's own error only as connection_reset, which would
  // fall through to the general message.
  if (stream.streamFailed()) return stream.failure();
  if (ec == bhttp::error::header_limit) return Error::plain("HTTP-Antwortkopf zu groß");
  if (ec == asio::error::eof || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
    return Error::connLost();
  return Error::plain(fmt::format("ungültige HTTP-Antwort ({})", ec.message()));
}

}  // namespace

Status writeRequest(ByteStream& stream, const ClientRequest& request) {
  if (!validToken(request.method)) return fail(Error::plain(fmt::format("ungültige HTTP-Methode {}", request.method)));
  if (request.target.empty() || !validValue(request.target) || request.target.find(' ') != std::string::npos)
    return fail(Error::plain(fmt::format("ungültiges HTTP-Ziel {}", request.target)));
  bhttp::request<bhttp::empty_body> head;
  head.version(11);
  head.method_string(bview(request.method));
  head.target(bview(request.target));
  for (const auto& [name, value] : request.headers.fields()) {
    if (!validToken(name) || !validValue(value)) return fail(Error::plain(fmt::format("ungültiges Kopffeld {}", name)));
    // The length is set below from the body itself; a caller's own framing field could contradict
    // it and mislead the server about where the request ends.
    if (equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Transfer-Encoding")) continue;
    head.insert(bview(name), bview(value));
  }
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH")
    head.content_length(request.body.size());
  BeastStream beast(stream);
  bhttp::request_serializer<bhttp::empty_body> serializer{head};
  ErrorCode ec;
  // From here small pieces of the head wait in the adapter until release() sends them together
  // with the body.
  beast.hold();
  try {
    bhttp::write_header(beast, serializer, ec);
  } catch (const std::exception&) {
    ec = asio::error::no_memory;
  }
  if (!beast.release(request.body) || ec) return fail(beast.failure());
  return {};
}

struct ResponseReader::Impl {
  explicit Impl(ByteStream& stream) : beast(stream) {}
  BeastStream beast;
  // Bytes read but not yet parsed. They must outlive a replaced parser, as the read for one head
  // may already have brought in what follows it.
  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  std::unique_ptr<char[]> piece;
  bool headRead = false;
  bool bodyDone = false;
};

ResponseReader::ResponseReader(ByteStream& stream) : impl_(std::make_unique<Impl>(stream)) {}

ResponseReader::~ResponseReader() = default;

Result<ResponseHead> ResponseReader::readHead(bool toHead) {
  Impl& m = *impl_;
  // Each turn reads one head. Eight interim responses are skipped (interim 0 to 7); a ninth finds
  // interim at 8 and fails.
  for (int interim = 0;; ++interim) {
    m.parser.emplace();
    m.parser->header_limit(static_cast<std::uint32_t>(kMaxResponseHead));
    m.parser->body_limit(boost::none);
    // A response to HEAD may state a length with no body behind it; without skip the parser would
    // wait for those bytes.
    if (toHead) m.parser->skip(true);
    ErrorCode ec;
    try {
      bhttp::read_header(m.beast, m.buffer, *m.parser, ec);
    } catch (const std::exception&) {
      return fail(Error::plain("HTTP-Antwortkopf zu groß"));
    }
    if (ec) return fail(responseError(m.beast, ec));
    const auto& message = m.parser->get();
    int status = static_cast<int>(message.result_int());
    if (status >= 100 && status < 200 && status != 101) {
      if (interim >= kMaxInterim) return fail(Error::plain("zu viele vorläufige HTTP-Antworten"));
      continue;
    }
    ResponseHead head;
    head.status = status;
    head.reason = std::string(view(message.reason()));
    head.version = static_cast<int>(message.version());
    for (const auto& field : message) head.headers.add(std::string(view(field.name_string())), std::string(view(field.value())));
    m.headRead = true;
    // After a 101 the bytes belong to the next protocol.
    m.bodyDone = status == 101 || m.parser->is_done();
    return head;
  }
}

// Gives the next piece of the body, and an empty view at its end. The pieces share one buffer, so
// a view holds only until the next call.
Result<std::string_view> ResponseReader::readBody() {
  Impl& m = *impl_;
  if (!m.headRead) return fail(Error::plain("HTTP-Antwortkopf noch nicht gelesen"));
  if (!m.piece) m.piece = std::make_unique<char[]>(kBodyPiece);
  while (!m.bodyDone) {
    if (m.parser->is_done()) {
      m.bodyDone = true;
      break;
    }
    auto& body = m.parser->get().body();
    body.data = m.piece.get();
    body.size = kBodyPiece;
    ErrorCode ec;
    try {
      bhttp::read_some(m.beast, m.buffer, *m.parser, ec);
    } catch (const std::exception&) {
      return fail(Error::plain("ungültige HTTP-Antwort"));
    }
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return fail(responseError(m.beast, ec));
    // The parser lowers body.size to the room left: 65000 left of 65536 means 536 bytes. Zero is
    // not the end, as a read may bring only chunk framing; the loop then reads on.
    std::size_t got = kBodyPiece - body.size;
    if (got > 0) return std::string_view(m.piece.get(), got);
  }
  return std::string_view();
}

// Hands over what was read beyond the parsed part, after a 101 the start of the next protocol, and
// empties the buffer.
std::string ResponseReader::takeBuffered() {
  Impl& m = *impl_;
  std::string out(static_cast<const char*>(m.buffer.data().data()), m.buffer.size());
  m.buffer.consume(m.buffer.size());
  return out;
}

}  // namespace kv::http
