// The two HTTP head parsers: the server's request reading (head checks,
// Beast's parser, bodies, keep-alive) over a stream that plays the input
// in pieces of changing size, and the client half's response reading.
// Input: one byte picks the side, one byte seeds the piece sizes, the rest
// is the stream. What must hold:
// - server: every request a route sees has an origin-form path, a version
//   of 1.0 or 1.1, at most 64 fields, names and values without line breaks
//   or NUL, and a body within the route's limit; everything the server
//   wrote reads back, with the client half, as whole responses one after
//   the other (so no answer is cut or smuggled into another);
// - client: a head is read or refused, the body comes in non-empty pieces
//   that together are no longer than the input, and after an error or the
//   end nothing more comes;
// - memory: bounded by the input, whatever the heads claim.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.hpp"
#include "net/http.hpp"

namespace {

using namespace kv;
using namespace kv::fuzz;

constexpr std::size_t kBodyLimit = 1000;

bool clean(std::string_view text) {
  for (char c : text)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

void checkRequest(const http::Request& request) {
  require(request.path.starts_with('/'), "a request reached a route without an origin-form path");
  require(request.version == 10 || request.version == 11, "a request of another HTTP version reached a route");
  require(request.headers.fields().size() <= http::kMaxFields, "a request with too many fields reached a route");
  require(request.body.size() <= kBodyLimit, "a body over the route's limit reached it");
  require(!request.method.empty() && clean(request.method) && clean(request.target), "a broken request line");
  for (const auto& [name, value] : request.headers.fields())
    require(!name.empty() && clean(name) && clean(value), "a field with a line break or NUL reached a route");
  require(request.headers.count("Transfer-Encoding") == 0, "a request with Transfer-Encoding reached a route");
  require(request.headers.count("Content-Length") <= 1, "a request with two Content-Lengths reached a route");
}

// Reads `output` as responses one after the other; `heads` says which
// answer a HEAD request (no body). A 100 Continue may stand last, when the
// body it asked for never came.
void checkResponses(std::string_view output, const std::vector<bool>& heads) {
  for (std::size_t i = 0; !output.empty() && output != "HTTP/1.1 100 Continue\r\n\r\n"; ++i) {
    ScriptStream stream(output, 1);
    http::ResponseReader reader(stream);
    auto head = reader.readHead(i < heads.size() && heads[i]);
    require(static_cast<bool>(head), "the server wrote something that is no response");
    require(head->status >= 200 && head->status < 600, "the server answered with an odd status");
    while (true) {
      auto piece = reader.readBody();
      require(static_cast<bool>(piece), "the server wrote a response whose body does not read back");
      if (piece->empty()) break;
    }
    // What the reader read ahead is the start of the next response.
    std::size_t used = stream.consumed() - reader.takeBuffered().size();
    require(used > 0, "a response of no bytes");
    output.remove_prefix(used);
  }
}

void serverSide(std::string_view input, std::uint8_t pieceSeed) {
  std::vector<bool> heads;
  http::Routes routes;
  routes.prefix(
      "/",
      [&heads](const http::Request& request, http::Response& response) {
        checkRequest(request);
        heads.push_back(request.method == "HEAD");
        if (request.path == "/stream") {
          if (response.startStream(200)) {
            (void)response.write("data: 1\n\n");
            (void)response.write(request.body);
          }
          return;
        }
        response.headers().add("X-Path", request.path);
        (void)response.send(200, request.body);
      },
      kBodyLimit);
  http::Server server(std::move(routes));
  auto played = std::make_shared<ScriptStream>(input, pieceSeed);
  server.handle(kv::Connection{played, "fuzz"});
  checkResponses(played->written(), heads);
}

void clientSide(std::string_view input, std::uint8_t pieceSeed, bool toHead) {
  ScriptStream stream(input, pieceSeed);
  http::ResponseReader reader(stream);
  auto head = reader.readHead(toHead);
  if (!head) return;
  require(head->status >= 100 && head->status <= 999, "a status outside three digits");
  for (const auto& [name, value] : head->headers.fields())
    require(clean(name) && clean(value), "a response field with a line break or NUL");
  std::size_t total = 0;
  while (true) {
    auto piece = reader.readBody();
    if (!piece || piece->empty()) {
      auto again = reader.readBody();
      require(!piece ? !again || again->empty() : again && again->empty(), "the body went on after its end");
      break;
    }
    total += piece->size();
    require(total <= input.size(), "more body than input");
  }
  require(reader.takeBuffered().size() <= input.size(), "more buffered than input");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  Choices choices(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::uint8_t side = choices.byte();
  const std::uint8_t pieceSeed = choices.byte();
  const std::string_view stream = choices.rest();
  startMeter();
  if (side % 2 == 0) {
    serverSide(stream, pieceSeed);
  } else {
    clientSide(stream, pieceSeed, side & 2);
  }
  requireBoundedMemory(size, kFixedAllowance + kBytesPerInputByte * size, "reading HTTP heads");
  return 0;
}
