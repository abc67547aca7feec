/*
 * Carries a byte stream inside WebSocket frames over an inner stream. readSome pulls from it
 * through buf_, lets nextFrame consume headers and control frames, and hands out payload until
 * remaining_ reaches zero. Frames leave through writeFrameLocked under writeMu_; control frames
 * are first queued under controlMu_, then sent by whichever thread gets the write lock. The first
 * read or write failure is kept and returned by later calls of that direction. The keep-alive
 * thread watches waitingSince_ and closes the inner stream to free a read that has waited too
 * long.
 */
#include "net/ws.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "sys/deadline.hpp"

namespace kv {
namespace {

// A peer that stops reading must not hold up close() for long.
constexpr auto kCloseWriteLimit = std::chrono::seconds(2);
// Below this a read goes through the buffer; larger payload pieces go
// straight into the caller's buffer.
constexpr std::size_t kDirectRead = 16 * 1024;

// Close statuses (RFC 6455, 7.4.1).
constexpr std::uint16_t kStatusProtocolError = 1002;
constexpr std::uint16_t kStatusTooBig = 1009;

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The header of a frame with FIN set: opcode, length code, extended length.
std::size_t putHeader(unsigned char* out, WsOpcode opcode, std::size_t length, bool masked) {
  out[0] = static_cast<unsigned char>(0x80 | static_cast<unsigned>(opcode));
  unsigned char maskBit = masked ? 0x80 : 0;
  // The shortest form that fits is used. A masked frame of 60000 bytes (0xEA60) gets the second
  // byte 0xFE, then 0xEA and 0x60; a payload of 125 bytes needs no extra length bytes.
  if (length <= 125) {
    out[1] = static_cast<unsigned char>(maskBit | length);
    return 2;
  }
  if (length <= 0xffff) {
    out[1] = maskBit | 126;
    out[2] = static_cast<unsigned char>(length >> 8);
    out[3] = static_cast<unsigned char>(length);
    return 4;
  }
  out[1] = maskBit | 127;
  const std::uint64_t wide = length;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(wide >> (56 - 8 * i));
  return 10;
}

}  // namespace

const LocalText errSessionGone = {"session gone", "session gone"};

std::string wsBase64(std::string_view bytes) {
  // Every started group of three bytes gives four characters, so a 20-byte digest gives 28.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string wsAcceptKey(std::string_view key) {
  // The key is hashed as the text it arrived as, never decoded from Base64 first.
  std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  return wsBase64(std::string_view(reinterpret_cast<const char*>(digest), length));
}

void wsMask(char* out, const char* in, std::size_t n, const std::array<unsigned char, 4>& key,
            std::uint64_t position) {
  unsigned char k[4];
  // Turns the key so that k[0] belongs to the first byte: at position 5, k holds key bytes 1, 2,
  // 3, 0. The loops below can then count from zero.
  for (std::size_t i = 0; i < 4; ++i) k[i] = key[(position + i) & 3];
  // The key repeated over eight bytes in memory order, whatever the byte
  // order of the machine: eight is a multiple of four.
  std::uint32_t k32;
  std::memcpy(&k32, k, 4);
  const std::uint64_t k64 = static_cast<std::uint64_t>(k32) << 32 | k32;
  std::size_t i = 0;
  // memcpy allows unaligned buffers, and each block is loaded whole before it is stored, which is
  // what lets out equal in.
  for (; i + 32 <= n; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, in + i, 32);
    w[0] ^= k64;
    w[1] ^= k64;
    w[2] ^= k64;
    w[3] ^= k64;
    std::memcpy(out + i, w, 32);
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, in + i, 8);
    w ^= k64;
    std::memcpy(out + i, &w, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<char>(in[i] ^ k[i & 3]);
}

WsStream::WsStream(std::shared_ptr<ByteStream> inner, WsRole role, std::string_view buffered, std::string label)
    : inner_(std::move(inner)),
      role_(role),
      label_(std::move(label)),
      buf_(std::make_unique_for_overwrite<char[]>(std::max(kWsReadBuffer, buffered.size()))),
      bufSize_(std::max(kWsReadBuffer, buffered.size())) {
  // These bytes precede anything inner will still deliver, so they must be in the buffer before
  // the first read. The buffer grows to hold them if they exceed kWsReadBuffer.
  if (!buffered.empty()) std::memcpy(buf_.get(), buffered.data(), buffered.size());
  end_ = buffered.size();
}

WsStream::~WsStream() {
  // The thread uses this object's members and must have ended before they go; destroying a
  // joinable std::thread would also terminate the process.
  stopKeepAlive();
  if (keepAlive_.joinable()) {
    // Its ping may be stuck behind a peer that reads no more.
    inner_->close();
    keepAlive_.join();
  }
}

// ---- reading -------------------------------------------------------------------

Result<std::size_t> WsStream::readInner(std::span<char> out) {
  waitingSince_.store(nowNanos(), std::memory_order_relaxed);
  auto n = inner_->readSome(out);
  waitingSince_.store(0, std::memory_order_relaxed);
  // Checked before the read's own result, because the keep-alive's close is what ended the read:
  // the caller gets the cause rather than whatever error the closed stream reports.
  if (silent_.load(std::memory_order_acquire))
    return fail(Error::connLost(Error::plain("websocket: die Gegenstelle antwortet nicht mehr")));
  if (!n) return fail(Error::connLost(std::move(n).error()));
  return *n;
}

Status WsStream::need(std::size_t n) {
  if (end_ - pos_ >= n) return {};
  // Unread bytes move to the front only when the tail is too short. With a 65536-byte buffer, pos_
  // 65530, end_ 65534 and n 10, the four unread bytes move to 0. Pointers into buf_ taken before
  // this call are then stale.
  if (pos_ + n > bufSize_) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ - pos_ < n) {
    auto got = KV_TRY(readInner(std::span<char>(buf_.get() + end_, bufSize_ - end_)));
    // The inner stream ended although more bytes were required, so this is a lost connection, not
    // a clean end.
    if (got == 0) return fail(Error::connLost());
    end_ += got;
  }
  return {};
}

Error WsStream::failConnection(std::uint16_t status, Error why) {
  // High byte first, as on the wire: 1002 becomes 0x03, 0xEA. Nothing is recorded here; readSome
  // stores the returned error for later reads.
  char payload[2] = {static_cast<char>(status >> 8), static_cast<char>(status & 0xff)};
  sendCloseOnce(std::string_view(payload, 2));
  stopKeepAlive();
  inner_->close();
  return why;
}

Result<bool> WsStream::nextFrame() {
  while (true) {
    KV_TRY(need(2));
    const auto* h = reinterpret_cast<const unsigned char*>(buf_.get() + pos_);
    const unsigned opcode = h[0] & 0x0f;
    const bool reservedBits = (h[0] & 0x70) != 0;
    const bool masked = (h[1] & 0x80) != 0;
    const unsigned code = h[1] & 0x7f;
    const std::size_t extended = code == 126 ? 2 : code == 127 ? 8 : 0;
    KV_TRY(need(2 + extended));
    // need() may have moved the bytes, so the header pointer is taken again.
    h = reinterpret_cast<const unsigned char*>(buf_.get() + pos_);
    std::uint64_t length = code;
    if (extended > 0) {
      length = 0;
      for (std::size_t i = 0; i < extended; ++i) length = length << 8 | h[2 + i];
    }
    // Tested before the length is used for anything else. A data frame may exceed the buffer
    // because its payload is never collected whole.
    if (length > kWsMaxInFrame)
      return fail(failConnection(kStatusTooBig, Error::plain("websocket: Nachricht zu groß")));
    // No extension is ever agreed, so nothing may set these bits.
    if (reservedBits)
      return fail(failConnection(kStatusProtocolError, Error::plain("websocket: reservierte Bits gesetzt")));
    // A client must mask every frame, so that nothing it sends can pose as
    // another protocol to a proxy on the way.
    if (role_ == WsRole::Server && !masked)
      return fail(failConnection(kStatusProtocolError, Error::plain("websocket: unmaskierte Nachricht")));
    const bool control = opcode >= 8;
    // This limit also guarantees that a control payload fits the buffer when need(size) asks for
    // it below.
    if (control && length > kWsMaxControl)
      return fail(failConnection(kStatusProtocolError, Error::plain("websocket: ungültige Steuernachricht")));
    const std::size_t headerSize = 2 + extended + (masked ? 4 : 0);
    KV_TRY(need(headerSize));
    std::array<unsigned char, 4> mask{};
    if (masked) std::memcpy(mask.data(), buf_.get() + pos_ + 2 + extended, 4);
    pos_ += headerSize;

    // The payload stays unread for readSome. FIN and the opcode are not kept, so fragments and
    // separate messages join into one stream.
    if (!control) {
      remaining_ = length;
      masked_ = masked;
      mask_ = mask;
      maskPosition_ = 0;
      return true;
    }
    const auto size = static_cast<std::size_t>(length);
    KV_TRY(need(size));
    char* payload = buf_.get() + pos_;
    if (masked) wsMask(payload, payload, size, mask, 0);
    // Points into buf_ and holds only until the next need(); sendControl copies it into its queue.
    std::string_view body(payload, size);
    pos_ += size;
    switch (static_cast<WsOpcode>(opcode)) {
      case WsOpcode::Close:
        (void)sendControl(WsOpcode::Close, {});
        // Whether the answer got out is ignored, since reading ends here either way.
        return false;
      case WsOpcode::Ping:
        KV_TRY(sendControl(WsOpcode::Pong, body));
        break;
      default:  // pong and the reserved control opcodes
        break;
    }
  }
}

Result<std::size_t> WsStream::readSome(std::span<char> buf) {
  if (readFailure_) return fail(*readFailure_);
  if (closed_.load(std::memory_order_acquire)) return fail(Error::connLost());
  // An empty buf also yields 0, so 0 means the end only to a caller that offered room.
  if (ended_ || buf.empty()) return 0;
  // Data frames without payload are skipped; returning 0 for one would look like the end of the
  // stream.
  while (remaining_ == 0) {
    auto more = nextFrame();
    if (!more) {
      readFailure_ = std::move(more).error();
      return fail(*readFailure_);
    }
    if (!*more) {
      ended_ = true;
      return 0;
    }
  }
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
  std::size_t n;
  if (pos_ < end_) {
    n = std::min(want, end_ - pos_);
    std::memcpy(buf.data(), buf_.get() + pos_, n);
    pos_ += n;
  } else if (want >= kDirectRead) {
    // Taken only when the buffer is empty, so order is kept, and limited to this frame's payload,
    // so the next header cannot end up in the caller's data.
    auto got = readInner(buf.first(want));
    if (got && *got == 0) got = fail(Error::connLost());
    if (!got) {
      readFailure_ = std::move(got).error();
      return fail(*readFailure_);
    }
    n = *got;
  } else {
    pos_ = end_ = 0;
    // Asks for one byte but reads as much as the emptied buffer holds, possibly including
    // following frames, which stay there for later calls.
    if (auto st = need(1); !st) {
      readFailure_ = std::move(st).error();
      return fail(*readFailure_);
    }
    n = std::min(want, end_ - pos_);
    std::memcpy(buf.data(), buf_.get() + pos_, n);
    pos_ += n;
  }
  // Unmasking must use the position before it advances. After a first piece of 5 bytes, the next
  // starts at key byte 1.
  if (masked_) wsMask(buf.data(), buf.data(), n, mask_, maskPosition_);
  maskPosition_ += n;
  remaining_ -= n;
  return n;
}

// ---- writing -------------------------------------------------------------------

Status WsStream::writeFrameLocked(WsOpcode opcode, std::string_view payload) {
  // A failed write may have left half a frame on the wire, and the peer would misread anything
  // sent after it.
  if (writeFailure_) return fail(*writeFailure_);
  if (closeSent_.load(std::memory_order_acquire) || closed_.load(std::memory_order_acquire))
    return fail(Error::connLost());
  // Set before writing, so no further frame follows even if this write fails.
  if (opcode == WsOpcode::Close) closeSent_.store(true, std::memory_order_release);
  unsigned char header[14];
  Status st;
  if (role_ == WsRole::Server) {
    std::size_t headerSize = putHeader(header, opcode, payload.size(), false);
    st = inner_->writeAll2(std::string_view(reinterpret_cast<char*>(header), headerSize), payload);
  } else {
    std::size_t headerSize = putHeader(header, opcode, payload.size(), true);
    std::array<unsigned char, 4> key;
    if (RAND_bytes(key.data(), 4) != 1) return fail(Error::plain("websocket: kein Zufallsgenerator verfügbar"));
    std::memcpy(header + headerSize, key.data(), 4);
    headerSize += 4;
    // Masking goes into a separate buffer because the caller's payload must stay unchanged.
    writeBuffer_.resize(headerSize + payload.size());
    std::memcpy(writeBuffer_.data(), header, headerSize);
    wsMask(writeBuffer_.data() + headerSize, payload.data(), payload.size(), key, 0);
    st = inner_->writeAll(writeBuffer_);
  }
  if (!st) {
    writeFailure_ = Error::connLost(std::move(st).error());
    return fail(*writeFailure_);
  }
  return {};
}

Status WsStream::sendDueLocked() {
  // The flag is cleared before the slots are emptied. A frame queued in between sets it again and
  // costs one more round; clearing it afterwards could lose that frame.
  while (controlDue_.exchange(false)) {
    std::optional<std::string> pong, closing;
    bool ping;
    {
      // Held only to take the slots, not while sending, so a reader can queue a pong during a
      // blocked write.
      std::lock_guard lock(controlMu_);
      pong = std::exchange(pongDue_, std::nullopt);
      closing = std::exchange(closeDue_, std::nullopt);
      ping = std::exchange(pingDue_, false);
    }
    if (pong) KV_TRY(writeFrameLocked(WsOpcode::Pong, *pong));
    if (ping) KV_TRY(writeFrameLocked(WsOpcode::Ping, {}));
    // Close goes last because writeFrameLocked refuses everything after it.
    if (closing && !closeSent_.load()) KV_TRY(writeFrameLocked(WsOpcode::Close, *closing));
  }
  return {};
}

Status WsStream::flushControl() {
  // Whoever holds the lock sends what is due before it lets go and looks
  // again afterwards, so nothing queued is left behind.
  while (controlDue_.load()) {
    std::unique_lock lock(writeMu_, std::try_to_lock);
    // Success here means queued, not sent: the lock's holder takes over.
    if (!lock.owns_lock()) return {};
    KV_TRY(sendDueLocked());
  }
  return {};
}

Status WsStream::sendControl(WsOpcode opcode, std::string_view payload) {
  {
    std::lock_guard lock(controlMu_);
    switch (opcode) {
      case WsOpcode::Pong: pongDue_.emplace(payload); break;
      case WsOpcode::Ping: pingDue_ = true; break;
      case WsOpcode::Close: closeDue_.emplace(payload); break;
      case WsOpcode::Continuation:
      case WsOpcode::Text:
      case WsOpcode::Binary: return fail(Error::plain("websocket: keine Steuernachricht"));
    }
  }
  // Raised only after the slot is filled; otherwise a sender could clear it, find nothing and
  // leave the frame waiting.
  controlDue_.store(true);
  return flushControl();
}

Status WsStream::writeFrame(WsOpcode opcode, std::string_view payload) {
  {
    std::lock_guard lock(writeMu_);
    KV_TRY(writeFrameLocked(opcode, payload));
    KV_TRY(sendDueLocked());
  }
  // Must run after the lock is released, since it tries the same mutex. It catches frames queued
  // between sendDueLocked and the unlock.
  return flushControl();
}

Status WsStream::writeAll(std::string_view data) {
  while (!data.empty()) {
    // 150000 bytes go out as 60000, 60000 and 30000. The lock is free between pieces, so control
    // frames and other writers' frames can come in between.
    std::string_view piece = data.substr(0, kWsMaxOutFrame);
    KV_TRY(writeFrame(WsOpcode::Binary, piece));
    data.remove_prefix(piece.size());
  }
  return {};
}

// ---- closing and keep-alive ----------------------------------------------------

void WsStream::sendCloseOnce(std::string_view payload) {
  if (closeSent_.load()) return;
  std::unique_lock lock(writeMu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  Deadline limit(inner_, kCloseWriteLimit);
  (void)writeFrameLocked(WsOpcode::Close, payload);
}

void WsStream::close() {
  if (closed_.load(std::memory_order_acquire)) {
    inner_->close();
    return;
  }
  stopKeepAlive();
  // Must precede setting closed_, after which writeFrameLocked refuses every frame, this one
  // included.
  sendCloseOnce({});
  closed_.store(true, std::memory_order_release);
  inner_->close();
}

void WsStream::stopKeepAlive() {
  std::lock_guard lock(keepAliveMu_);
  // Set under the mutex so that the thread cannot miss the wake-up between testing the flag and
  // going to sleep.
  keepAliveStop_ = true;
  keepAliveWake_.notify_all();
}

void WsStream::keepAlive(std::chrono::milliseconds interval) {
  std::lock_guard lock(keepAliveMu_);
  // A finished thread stays joinable until the destructor, so the keep-alive cannot be started
  // again.
  if (keepAlive_.joinable() || keepAliveStop_) return;
  keepAlive_ = std::thread([this, interval] { runKeepAlive(interval); });
}

void WsStream::runKeepAlive(std::chrono::milliseconds interval) {
  // With a 20-second interval the limit is 50 seconds, but it is tested only at each tick: a read
  // waiting since one tick passes at 40 seconds and is caught at 60.
  const std::int64_t silenceLimit = std::chrono::nanoseconds(interval).count() * 5 / 2;
  std::unique_lock lock(keepAliveMu_);
  while (!keepAliveWake_.wait_for(lock, interval, [&] { return keepAliveStop_; })) {
    // Released because sending a ping can block, and stopKeepAlive needs this mutex.
    lock.unlock();
    std::int64_t since = waitingSince_.load(std::memory_order_relaxed);
    // Zero means no read is waiting, so a caller that is slow to read is not taken for a silent
    // peer.
    if (since != 0 && nowNanos() - since > silenceLimit) {
      // Set before the close, so the read that the close wakes finds it.
      silent_.store(true, std::memory_order_release);
      inner_->close();
      return;
    }
    // A ping merely queued behind a busy writer counts as sent.
    if (!sendControl(WsOpcode::Ping, {})) {
      inner_->close();
      return;
    }
    lock.lock();
  }
}

}  // namespace kv
