// The two WebSocket handshakes: dialling out (an agent to its hub) and
// upgrading a request an HTTP route took (the hub's agent endpoint).
#include <openssl/rand.h>

#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "core/version.hpp"
#include "net/http.hpp"
#include "net/key.hpp"
#include "net/socket.hpp"
#include "net/tls.hpp"
#include "net/ws.hpp"
#include "sys/deadline.hpp"
#include "sys/errors.hpp"

namespace kv {
namespace {

// How long the server's 101 answer may take to write.
constexpr auto kUpgradeWriteLimit = std::chrono::seconds(10);

Error badAddress(std::string_view url) { return Error::plain(fmt::format("ungültige Adresse \"{}\"", url)); }

}  // namespace

Result<WsTarget> parseWsUrl(std::string_view url) {
  // An empty scheme is refused along with a missing one, so "://host" fails as "host" does.
  auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return fail(badAddress(url));
  std::string scheme(url.substr(0, schemeEnd));
  for (auto& c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return fail(badAddress(url));
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = url.substr(schemeEnd + 3);
  // The fragment goes first, so that a "/" or "?" behind the "#" is not taken for the end of the
  // authority. Without a "#", find gives npos and substr keeps everything.
  rest = rest.substr(0, rest.find('#'));
  std::size_t authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view target = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  // User info such as "user@host" is refused. Only the authority is searched, so an "@" in the
  // path or query is allowed.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return fail(badAddress(url));
  // Host and target are pasted unescaped into the request's header lines, where a line break would
  // start a header of its own and a space would split the request line.
  for (char c : std::string_view(url))
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return fail(badAddress(url));

  WsTarget t;
  t.tls = scheme == "https" || scheme == "wss";
  t.hostHeader = std::string(authority);
  t.label = t.hostHeader + ":0";
  // The request line needs a path: nothing becomes "/", and "?x=1" becomes "/?x=1".
  t.target = target.empty() ? "/" : target.starts_with('?') ? "/" + std::string(target) : std::string(target);
  std::string_view portText;
  // "[::1]:8080" gives the host "::1" and the port text "8080"; the Host header keeps the
  // brackets.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return fail(badAddress(url));
    t.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return fail(badAddress(url));
      portText = after.substr(1);
    }
  } else {
    // More than one colon without brackets is refused, since the port could not be told from the
    // end of an IPv6 address.
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(':') != colon) return fail(badAddress(url));
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    if (t.host.empty()) return fail(badAddress(url));
  }
  t.port = t.tls ? 443 : 80;
  // An empty port, as in "host:", keeps the default. The end check refuses trailing characters
  // such as "80x", and a number too large for int fails through ec.
  if (!portText.empty()) {
    int port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port < 1 || port > 65535)
      return fail(badAddress(url));
    t.port = port;
  }
  return t;
}

Result<std::shared_ptr<WsStream>> wsDial(std::string_view url, std::chrono::milliseconds timeout) {
  // With a timeout of 10 s and 3 s spent on connecting, TLS gets the remaining 7 s.
  const auto started = std::chrono::steady_clock::now();
  WsTarget target = KV_TRY(parseWsUrl(url));
  auto connection = KV_TRY(tcpConnect(target.host, target.port, timeout));
  std::shared_ptr<ByteStream> tcp = connection.stream;
  std::shared_ptr<ByteStream> stream = tcp;
  // Reported in place of the failed call's own error when the deadline has expired.
  auto timedOut = [&] { return sysError(kErrTimedOut, "dial", joinHostPort(target.host, target.port)); };
  if (target.tls) {
    // The handshake shares the time limit of connecting.
    Deadline limit(tcp, timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started));
    auto tls = TlsStream::connectVerified(tcp, target.host);
    limit.cancel();
    if (!tls) {
      tcp->close();
      return fail(limit.expired() ? timedOut() : std::move(tls).error());
    }
    // Reads and writes go through TLS from here on, while the next deadline still acts on the TCP
    // stream beneath it.
    stream = *tls;
  }

  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) {
    stream->close();
    return fail(Error::plain("websocket: kein Zufallsgenerator verfügbar"));
  }
  // Kept until the answer is in, because the server's accept value is checked against this very
  // key.
  const std::string key = wsBase64(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));

  // Request and answer together get a full timeout of their own, not what connecting left over.
  Deadline limit(tcp, timeout);
  std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\nUser-Agent: Kovanta/{}\r\n\r\n",
      target.target, target.hostHeader, key, kVersion);
  http::ResponseReader reader(*stream);
  // Inside the lambda, KV_TRY returns only from the lambda, so a failed write and a failed read
  // both reach the check below, which closes the stream.
  auto head = [&]() -> Result<http::ResponseHead> {
    KV_TRY(stream->writeAll(request));
    return reader.readHead();
  }();
  limit.cancel();
  if (!head) {
    stream->close();
    return fail(limit.expired() ? timedOut() : std::move(head).error());
  }
  auto accept = head->headers.get("Sec-WebSocket-Accept");
  // Status 101 alone is not enough: the accept value must be the one derived from this dial's key.
  if (head->status != 101 || !accept || *accept != wsAcceptKey(key)) {
    stream->close();
    if (head->status == 404 || head->status == 410) return fail(Error::localized(errSessionGone));
    return fail(Error::plain(fmt::format("der Dienst antwortet mit {} {}", head->status, head->reason)));
  }
  // The server may send frames right behind its head; those the reader has already taken in are
  // handed on, or they would be lost.
  return std::make_shared<WsStream>(stream, WsRole::Client, reader.takeBuffered(), target.label);
}

Result<std::shared_ptr<WsStream>> wsUpgrade(http::Response& response, const http::Request& request) {
  auto key = request.headers.get("Sec-WebSocket-Key");
  auto upgrade = request.headers.get("Upgrade");
  // The request is checked before the connection is taken over, so that a refusal can still go out
  // as an ordinary HTTP response.
  if (request.method != "GET" || !key || key->empty() || !upgrade || !http::equalsIgnoringCase(*upgrade, "websocket")) {
    response.headers().set("Content-Type", "text/plain; charset=utf-8");
    (void)response.send(400, "WebSocket erwartet");
    return fail(Error::plain("kein WebSocket"));
  }
  if (response.started()) return fail(Error::plain("kein Hijacker"));
  auto taken = response.hijack();
  if (!taken) {
    // A 500 can go out only while no part of a response has been sent.
    if (!response.started()) {
      response.headers().set("Content-Type", "text/plain; charset=utf-8");
      (void)response.send(500, "WebSocket nicht möglich");
    }
    return fail(std::move(taken).error());
  }
  // Bounds how long a peer that does not read can hold up this call.
  Deadline limit(taken->stream, kUpgradeWriteLimit);
  auto written = taken->stream->writeAll(fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
      "{}\r\n\r\n",
      wsAcceptKey(*key)));
  limit.cancel();
  if (!written) {
    taken->stream->close();
    return fail(std::move(written).error());
  }
  // Bytes that arrived behind the request's head go along, as they may already be the client's
  // first frames.
  return std::make_shared<WsStream>(taken->stream, WsRole::Server, taken->buffered);
}

}  // namespace kv
