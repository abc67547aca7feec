// The framed message channel: 1-byte type, 4-byte big-endian length, payload
// (a JSON record with a line feed, or raw bytes). Buffers are reused for every
// frame, so a steady stream of frames does not allocate.
//
// Threads: one thread may send while another receives; close() is safe from
// any thread and makes a blocked receive fail with ConnLost. sendKeepAlive()
// and stalledFor() may be called from a third thread (the Heartbeat).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/frames.hpp"
#include "core/json.hpp"
#include "core/stream.hpp"

namespace kv {

// Payload of frame E.
struct ErrMsg {
  std::string msg;
  static constexpr auto jsonFields() { return std::tuple{json::field("msg", &ErrMsg::msg)}; }
};

// Generic acceptance reply (frame K).
struct OKMsg {
  std::string abs;
  static constexpr auto jsonFields() { return std::tuple{json::field("abs", &OKMsg::abs, json::OmitEmpty)}; }
};

// The empty record `{}` that some requests carry.
struct EmptyMsg {
  static constexpr auto jsonFields() { return std::tuple{}; }
};

// Why a channel was given up that no longer moved (the cause of its ConnLost).
extern const LocalText errSilent;

class MeteredStream;

struct Frame {
  char type = 0;
  // Valid until the next receive on the same channel.
  std::string_view payload;
};

class Channel {
 public:
  static constexpr std::uint32_t kMaxPayload = 16 * 1024 * 1024;
  static constexpr std::uint32_t kAuthLimit = 4096;
  static constexpr std::size_t kBufferSize = 256 * 1024;
  // An empty frame a quiet side sends so that its peer sees it alive; a
  // receive skips it. Only sent to a peer that announced it understands it.
  static constexpr char kKeepAlive = kFrameKeepAlive;

  // closeAction runs at most once, on the first close(); it may be empty
  // (standard input and output are never closed by the channel).
  // bufferSize is the size of the read and of the write buffer.
  Channel(std::shared_ptr<ByteStream> stream, std::string label, std::function<void()> closeAction,
          std::size_t bufferSize = kBufferSize);
  // A channel whose close() closes the stream.
  Channel(std::shared_ptr<ByteStream> stream, std::string label);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Writes one frame into the write buffer; nothing is flushed.
  [[nodiscard]] Status send(char type, std::string_view payload);
  template <class T>
  [[nodiscard]] Status sendMsg(char type, const T& record) {
    encodeBuffer_.clear();
    json::encodeInto(encodeBuffer_, record);
    return send(type, encodeBuffer_);
  }
  [[nodiscard]] Status flush();
  // Sends an E frame and flushes; failures are ignored (the peer may be gone).
  void sendErr(std::string_view text);
  // Flushes, then receives one frame.
  [[nodiscard]] Result<Frame> recv();
  // Receives one frame without flushing first.
  [[nodiscard]] Result<Frame> recvRaw();
  void close();
  // Closes the channel with reason as the loss every later send or receive
  // reports.
  void abandon(Error reason);

  // Writes a keep-alive frame straight to the stream, between whole frames;
  // does nothing while another write is under way, which says as much.
  // Safe beside the sending and the receiving thread.
  [[nodiscard]] Status sendKeepAlive();
  // How long a read or write has waited without a byte moving either way
  // (keep-alives sent do not count); zero while nothing waits, so a side
  // that is busy computing is never taken for a silent one.
  [[nodiscard]] std::chrono::steady_clock::duration stalledFor() const;
  // When this side last handed bytes to the stream, keep-alives included.
  [[nodiscard]] std::chrono::steady_clock::time_point lastWrite() const;

  // Bytes handed to the writer, headers included.
  [[nodiscard]] std::int64_t wire() const { return wire_; }
  // Nanoseconds the writer spent handing bytes to the stream, waiting for a
  // slow link or peer included: how a sender sees what the way out costs.
  [[nodiscard]] std::int64_t writeNanos() const { return writeNanos_; }
  void setLimit(std::uint32_t limit) { limit_ = limit; }
  // Enlarges both buffers, keeping what they hold: a channel that starts
  // small while its peer is not yet trusted grows once it is.
  // REQUIRES: no send or receive running.
  void growBuffers(std::size_t size);
  [[nodiscard]] std::uint32_t limit() const { return limit_; }
  [[nodiscard]] const std::string& label() const { return label_; }

 private:
  [[nodiscard]] Status writeOut(std::string_view data);
  [[nodiscard]] Status flushBuffer();
  [[nodiscard]] Status readExact(char* dst, std::size_t n);
  [[nodiscard]] Result<Frame> recvFrame();
  Error remember(Error e);
  [[nodiscard]] std::optional<Error> lost() const;

  std::shared_ptr<MeteredStream> stream_;
  std::string label_;
  std::function<void()> closeAction_;
  std::once_flag closeOnce_;

  // Held for every write to the stream, which always ends on a frame
  // boundary, so a keep-alive from another thread slips in between frames.
  std::mutex writeMu_;

  // Writer side: used by the sending thread only.
  std::vector<char> writeBuffer_;
  std::size_t writeLength_ = 0;
  std::string encodeBuffer_;
  std::int64_t wire_ = 0;
  std::int64_t writeNanos_ = 0;

  // Reader side: used by the receiving thread only.
  std::vector<char> readBuffer_;
  std::size_t readPos_ = 0, readEnd_ = 0;
  std::vector<char> payload_;  // grows to the largest frame that did not fit readBuffer_
  std::uint32_t limit_ = kMaxPayload;
  bool lastFrameLarge_ = false;  // reader side

  // The first loss of the stream, seen by both sides: once the reader has
  // failed, every later send reports the same loss (and the other way round).
  std::atomic<bool> broken_{false};
  mutable std::mutex lossMutex_;  // guards loss_
  std::optional<Error> loss_;
};

// Decodes one record payload; an empty payload gives a record with all fields zero.
template <class T>
[[nodiscard]] Result<T> decode(std::string_view payload) {
  T record{};
  if (payload.empty()) return record;
  if (!json::decodeInto(payload, record)) return fail(errProto("Nachricht nicht lesbar", "message not readable"));
  return record;
}

// Receives one frame of the expected type; an E frame becomes a RemoteError.
Error remoteFromPayload(std::string_view payload);
Error unexpectedFrame(char expected, char got);

template <class T>
[[nodiscard]] Result<T> recvAs(Channel& ch, char expected) {
  auto frame = KV_TRY(ch.recv());
  if (frame.type == kFrameError) return fail(remoteFromPayload(frame.payload));
  if (frame.type != expected) return fail(unexpectedFrame(expected, frame.type));
  return decode<T>(frame.payload);
}

}  // namespace kv
