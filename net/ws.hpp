// WebSocket connections as byte streams: the client and server handshakes
// (RFC 6455) and WsStream, which reads binary, text and continuation frames
// as one continuous byte stream and writes binary frames, so that TLS and the
// channel run over it exactly as over TCP. Owns the framing, close, ping and
// pong and the keep-alive; the HTTP exchange before the upgrade is net/http's.
//
// Threads: one thread reads while others write. Every frame is written whole
// under one write lock; the pong or close that reading calls for never waits
// for that lock: when a writer holds it, the writer sends the answer right
// after its own frame, so a reader never stalls behind a blocked writer.
// close() and the keep-alive are safe from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/stream.hpp"

namespace kv {

namespace http {
struct Request;
class Response;
}  // namespace http

// Outgoing data is cut into frames of at most this many payload bytes.
inline constexpr std::size_t kWsMaxOutFrame = 60000;
// What an incoming frame may announce: any frame, and a control frame.
inline constexpr std::uint64_t kWsMaxInFrame = 64ull << 20;
inline constexpr std::size_t kWsMaxControl = 125;
// The buffered reader under a WebSocket, which also takes the handshake's answer.
inline constexpr std::size_t kWsReadBuffer = 64 * 1024;

enum class WsOpcode : unsigned char { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// The dialling side masks what it writes; the accepting side must be sent
// masked frames only.
enum class WsRole : unsigned char { Client, Server };

// The hub answered the upgrade with 404 or 410: the session this agent was
// started for no longer exists. Compared by identity.
extern const LocalText errSessionGone;

// Base64 of SHA-1 over the key text and RFC 6455's fixed GUID.
[[nodiscard]] std::string wsAcceptKey(std::string_view key);
// Base64 with the standard alphabet, padded.
[[nodiscard]] std::string wsBase64(std::string_view bytes);

// XORs n bytes with the 4-byte key, starting at key byte (position mod 4):
// masks and unmasks alike. In place when out == in.
void wsMask(char* out, const char* in, std::size_t n, const std::array<unsigned char, 4>& key,
            std::uint64_t position);

// Where a WebSocket URL leads: ws:// and http:// by TCP, wss:// and
// https:// by verified TLS, port 80 or 443 unless given.
struct WsTarget {
  bool tls = false;
  std::string host;        // to connect to, an IPv6 address without brackets
  int port = 0;
  std::string hostHeader;  // the URL's host part as written
  std::string target;      // path and query, "/" at least
  std::string label;       // the host part and ":0", a dialled stream's label
};
// Fails with "ungültige Adresse \"URL\"" without a scheme or a host.
[[nodiscard]] Result<WsTarget> parseWsUrl(std::string_view url);

class WsStream;

// The client handshake: connects within timeout (TCP keep-alive on), sends
// the upgrade request within timeout again, and takes a 101 answer with the
// right accept key; bytes that came right behind it are read first. A 404
// or 410 is errSessionGone; any other answer "der Dienst antwortet mit
// STATUS TEXT". The connection is closed on every failure.
[[nodiscard]] Result<std::shared_ptr<WsStream>> wsDial(std::string_view url, std::chrono::milliseconds timeout);

// The server handshake inside a route: a GET with a Sec-WebSocket-Key and
// "Upgrade: websocket" takes the connection over and answers 101; bytes the
// client sent early are read first. Anything else is answered 400
// "WebSocket erwartet" and fails with "kein WebSocket".
[[nodiscard]] Result<std::shared_ptr<WsStream>> wsUpgrade(http::Response& response, const http::Request& request);

class WsStream final : public ByteStream {
 public:
  // Wraps a connection whose upgrade is complete. buffered: bytes already
  // read from inner behind the handshake, delivered first. label: what
  // remoteAddress() shows (a dialled connection's "host:0").
  WsStream(std::shared_ptr<ByteStream> inner, WsRole role, std::string_view buffered = {}, std::string label = {});
  // Ends and joins the keep-alive (closing the inner stream when one ran);
  // sends nothing.
  ~WsStream() override;
  WsStream(const WsStream&) = delete;
  WsStream& operator=(const WsStream&) = delete;

  // Payload bytes of data frames; 0 once the peer sent its close frame
  // (which is answered). A frame over 64 MiB, a control frame over 125
  // bytes, set reserved bits or, at a server, an unmasked frame fail the
  // connection: it is closed with status 1009 or 1002 and every later read
  // reports the same error.
  Result<std::size_t> readSome(std::span<char> buf) override;
  // As binary frames of at most kWsMaxOutFrame bytes; nothing for no bytes.
  Status writeAll(std::string_view data) override;
  // Sends a close frame unless a writer holds the write lock (it may be
  // blocked by a peer that reads no more), allowing it 2 seconds, then
  // closes the inner stream. Does not wait for the peer's close frame.
  void close() override;

  // One whole frame under the write lock; masked at a client.
  [[nodiscard]] Status writeFrame(WsOpcode opcode, std::string_view payload);
  // Starts a thread that sends an empty ping every interval and closes the
  // connection when a ping cannot be sent or when a read has waited 2.5
  // intervals without a byte from the peer (a live peer answers every ping).
  // Ends with close() or the destructor. Once per stream.
  void keepAlive(std::chrono::milliseconds interval);

  [[nodiscard]] const std::string& label() const { return label_; }
  [[nodiscard]] const std::shared_ptr<ByteStream>& inner() const { return inner_; }

 private:
  // Reader side, on the reading thread only.
  // Reads the next frame header and answers control frames; true when a
  // data frame's payload is pending (possibly empty), false at the close.
  [[nodiscard]] Result<bool> nextFrame();
  // Makes at least n bytes available at buf_[pos_..]: n <= kWsReadBuffer.
  [[nodiscard]] Status need(std::size_t n);
  // Reads from inner into out, noting that a read waits for the peer.
  [[nodiscard]] Result<std::size_t> readInner(std::span<char> out);
  // Fails the connection: a close frame with this status, then inner closed.
  Error failConnection(std::uint16_t status, Error why);

  // Writer side.
  // REQUIRES: writeMu_ held.
  [[nodiscard]] Status writeFrameLocked(WsOpcode opcode, std::string_view payload);
  // REQUIRES: writeMu_ held. Sends the control frames reading asked for.
  [[nodiscard]] Status sendDueLocked();
  // Queues a control frame and sends it unless a writer holds the lock.
  [[nodiscard]] Status sendControl(WsOpcode opcode, std::string_view payload);
  [[nodiscard]] Status flushControl();
  // Sends a close frame with this payload if the lock is free and none was sent.
  void sendCloseOnce(std::string_view payload);

  void runKeepAlive(std::chrono::milliseconds interval);
  void stopKeepAlive();

  const std::shared_ptr<ByteStream> inner_;
  const WsRole role_;
  const std::string label_;

  // Reading thread's state.
  std::unique_ptr<char[]> buf_;
  std::size_t bufSize_;            // at least kWsReadBuffer
  std::size_t pos_ = 0, end_ = 0;  // unread bytes are buf_[pos_, end_)
  std::uint64_t remaining_ = 0;    // payload of the current data frame not yet read
  bool masked_ = false;
  std::array<unsigned char, 4> mask_{};
  std::uint64_t maskPosition_ = 0;
  bool ended_ = false;             // the peer's close frame arrived
  std::optional<Error> readFailure_;

  // When the reading thread began to wait for the peer (steady clock,
  // nanoseconds); 0 while it does not wait. Read by the keep-alive.
  std::atomic<std::int64_t> waitingSince_{0};
  std::atomic<bool> silent_{false};  // the keep-alive closed a silent connection

  std::mutex writeMu_;
  std::string writeBuffer_;             // GUARDED_BY(writeMu_): a client's masked frame
  std::optional<Error> writeFailure_;  // GUARDED_BY(writeMu_)
  std::atomic<bool> closeSent_{false};

  // Control frames waiting for the write lock, the newest of each kind.
  std::mutex controlMu_;
  std::optional<std::string> pongDue_;   // GUARDED_BY(controlMu_)
  std::optional<std::string> closeDue_;  // GUARDED_BY(controlMu_)
  bool pingDue_ = false;                 // GUARDED_BY(controlMu_)
  std::atomic<bool> controlDue_{false};

  std::atomic<bool> closed_{false};

  std::mutex keepAliveMu_;
  std::condition_variable keepAliveWake_;
  bool keepAliveStop_ = false;  // GUARDED_BY(keepAliveMu_)
  std::thread keepAlive_;
};

}  // namespace kv
