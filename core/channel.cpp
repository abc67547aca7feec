#include "core/channel.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/lang.hpp"

namespace kv {

const LocalText errSilent{"es kommen keine Daten mehr an", "no data is arriving any more"};

namespace {

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The channel's stream with the times its bytes last moved. A long write is
// handed over in pieces, so a large frame on a slow link counts as moving.
// Reads come from one thread; writes are serialised by the channel.
class MeteredStream final : public ByteStream {
 public:
  static constexpr std::size_t kPiece = 256 * 1024;

  explicit MeteredStream(std::shared_ptr<ByteStream> inner) : inner_(std::move(inner)) {
    moved_ = wrote_ = nowNanos();
  }

  Result<std::size_t> readSome(std::span<char> buf) override {
    readSince_.store(nowNanos());
    auto got = inner_->readSome(buf);
    if (got && *got > 0) moved_.store(nowNanos());
    readSince_.store(0);
    return got;
  }
  Status writeAll(std::string_view data) override { return write({}, data, true); }
  Status writeAll2(std::string_view first, std::string_view second) override { return write(first, second, true); }
  // A keep-alive: it waits like any write but is no sign that the peer lives.
  Status writeQuiet(std::string_view data) { return write({}, data, false); }
  void close() override { inner_->close(); }

  [[nodiscard]] std::chrono::steady_clock::duration stalledFor() const {
    std::int64_t r = readSince_.load(), w = writeSince_.load();
    std::int64_t since = r == 0 ? w : (w == 0 ? r : std::min(r, w));
    if (since == 0) return {};
    since = std::max(since, moved_.load());
    return std::chrono::nanoseconds(std::max<std::int64_t>(0, nowNanos() - since));
  }
  [[nodiscard]] std::chrono::steady_clock::time_point lastWrite() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(wrote_.load()));
  }

 private:
  Status write(std::string_view first, std::string_view second, bool counts) {
    writeSince_.store(nowNanos());
    auto st = [&]() -> Status {
      std::string_view head = second.substr(0, std::min(second.size(), kPiece));
      KV_TRY(first.empty() ? inner_->writeAll(head) : inner_->writeAll2(first, head));
      stamp(counts);
      for (std::size_t at = head.size(); at < second.size(); at += kPiece) {
        KV_TRY(inner_->writeAll(second.substr(at, kPiece)));
        stamp(counts);
      }
      return {};
    }();
    writeSince_.store(0);
    return st;
  }
  void stamp(bool counts) {
    std::int64_t now = nowNanos();
    wrote_.store(now);
    if (counts) moved_.store(now);
  }

  std::shared_ptr<ByteStream> inner_;
  std::atomic<std::int64_t> moved_{0};       // last byte read, or written other than a keep-alive
  std::atomic<std::int64_t> wrote_{0};       // last byte written
  std::atomic<std::int64_t> readSince_{0};   // start of the waiting read; 0: none
  std::atomic<std::int64_t> writeSince_{0};  // start of the waiting write; 0: none
};

Channel::Channel(std::shared_ptr<ByteStream> stream, std::string label, std::function<void()> closeAction,
                 std::size_t bufferSize)
    : stream_(std::make_shared<MeteredStream>(std::move(stream))),
      label_(std::move(label)),
      closeAction_(std::move(closeAction)),
      writeBuffer_(bufferSize),
      readBuffer_(bufferSize) {}

Channel::Channel(std::shared_ptr<ByteStream> stream, std::string label)
    : Channel(stream, std::move(label), [s = stream.get()] { s->close(); }) {}

void Channel::growBuffers(std::size_t size) {
  if (writeBuffer_.size() < size) writeBuffer_.resize(size);
  if (readBuffer_.size() < size) readBuffer_.resize(size);
}

Error Channel::remember(Error e) {
  if (e.kind() != ErrorKind::ConnLost) return e;
  std::lock_guard lock(lossMutex_);
  if (!loss_) {
    loss_ = e;
    broken_.store(true, std::memory_order_release);
  }
  return *loss_;
}

namespace {

// Adds the time of one hand-over to the stream, waiting included.
class WriteTimer {
 public:
  explicit WriteTimer(std::int64_t& total) : total_(total), start_(std::chrono::steady_clock::now()) {}
  ~WriteTimer() {
    total_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
  }
  WriteTimer(const WriteTimer&) = delete;
  WriteTimer& operator=(const WriteTimer&) = delete;

 private:
  std::int64_t& total_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

std::optional<Error> Channel::lost() const {
  if (!broken_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(lossMutex_);
  return loss_;
}

Status Channel::writeOut(std::string_view data) {
  std::lock_guard lock(writeMu_);
  WriteTimer timer(writeNanos_);
  auto st = stream_->writeAll(data);
  if (!st) return fail(remember(Error::connLost(std::move(st).error())));
  return {};
}

Status Channel::flushBuffer() {
  if (writeLength_ == 0) return {};
  std::size_t n = writeLength_;
  writeLength_ = 0;
  return writeOut(std::string_view(writeBuffer_.data(), n));
}

Status Channel::send(char type, std::string_view payload) {
  if (payload.size() > kMaxPayload) return fail(errProto("Nachricht zu groß", "message too large"));
  if (auto l = lost()) return fail(*l);
  char header[5];
  header[0] = type;
  auto len = static_cast<std::uint32_t>(payload.size());
  header[1] = static_cast<char>(len >> 24);
  header[2] = static_cast<char>(len >> 16);
  header[3] = static_cast<char>(len >> 8);
  header[4] = static_cast<char>(len);

  // Every write to the stream must end on a frame boundary: a header never
  // goes out without its payload.
  const std::size_t frameSize = sizeof header + payload.size();
  if (frameSize > writeBuffer_.size()) {
    // A large payload goes out uncopied, gathered with what is buffered.
    if (writeBuffer_.size() - writeLength_ < sizeof header) KV_TRY(flushBuffer());
    std::memcpy(writeBuffer_.data() + writeLength_, header, sizeof header);
    std::size_t n = writeLength_ + sizeof header;
    writeLength_ = 0;
    std::lock_guard lock(writeMu_);
    WriteTimer timer(writeNanos_);
    auto st = stream_->writeAll2(std::string_view(writeBuffer_.data(), n), payload);
    if (!st) return fail(remember(Error::connLost(std::move(st).error())));
  } else {
    if (writeBuffer_.size() - writeLength_ < frameSize) KV_TRY(flushBuffer());
    std::memcpy(writeBuffer_.data() + writeLength_, header, sizeof header);
    if (!payload.empty()) std::memcpy(writeBuffer_.data() + writeLength_ + sizeof header, payload.data(), payload.size());
    writeLength_ += frameSize;
  }
  wire_ += static_cast<std::int64_t>(sizeof header + payload.size());
  return {};
}

Status Channel::flush() {
  if (auto l = lost()) return fail(*l);
  return flushBuffer();
}

void Channel::sendErr(std::string_view text) {
  if (sendMsg(kFrameError, ErrMsg{std::string(text)})) (void)flush();
}

Status Channel::readExact(char* dst, std::size_t n) {
  std::size_t buffered = readEnd_ - readPos_;
  std::size_t take = std::min(n, buffered);
  std::memcpy(dst, readBuffer_.data() + readPos_, take);
  readPos_ += take;
  dst += take;
  n -= take;
  while (n > 0) {
    if (n >= readBuffer_.size()) {
      // Large remainder: read straight into the destination.
      auto st = readFull(*stream_, std::span<char>(dst, n));
      if (!st) return fail(remember(std::move(st).error()));
      return {};
    }
    auto got = stream_->readSome(std::span<char>(readBuffer_.data(), readBuffer_.size()));
    if (!got) return fail(remember(Error::connLost(std::move(got).error())));
    if (*got == 0) return fail(remember(Error::connLost()));
    readPos_ = 0;
    readEnd_ = *got;
    take = std::min(n, readEnd_);
    std::memcpy(dst, readBuffer_.data(), take);
    readPos_ = take;
    dst += take;
    n -= take;
  }
  return {};
}

Result<Frame> Channel::recvRaw() {
  while (true) {
    Frame frame = KV_TRY(recvFrame());
    if (frame.type != kKeepAlive) return frame;
  }
}

Result<Frame> Channel::recvFrame() {
  if (auto l = lost()) return fail(*l);
  char header[5];
  if (lastFrameLarge_ && readPos_ == readEnd_) {
    // Large frames tend to follow large frames: read just the header, so the
    // payload lands straight in its own buffer instead of being copied out
    // of the read buffer.
    auto st = readFull(*stream_, std::span<char>(header, sizeof header));
    if (!st) return fail(remember(std::move(st).error()));
  } else {
    KV_TRY(readExact(header, sizeof header));
  }
  std::uint32_t len = (static_cast<std::uint32_t>(static_cast<unsigned char>(header[1])) << 24) |
                      (static_cast<std::uint32_t>(static_cast<unsigned char>(header[2])) << 16) |
                      (static_cast<std::uint32_t>(static_cast<unsigned char>(header[3])) << 8) |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(header[4]));
  if (len > limit_) return fail(errProto("Frame zu groß", "frame too large"));
  lastFrameLarge_ = len >= readBuffer_.size() / 2;
  Frame frame{header[0], {}};
  if (readEnd_ - readPos_ >= len) {
    // The whole payload is already buffered: hand out a view, no copy.
    frame.payload = std::string_view(readBuffer_.data() + readPos_, len);
    readPos_ += len;
    return frame;
  }
  // The payload buffer grows with the bytes that arrive, not with the length
  // the header claims: a header alone must not cost the peer's limit in
  // memory (and in zeroing it). Doubling keeps the copies linear.
  std::size_t have = 0;
  while (have < len) {
    if (payload_.size() <= have)
      payload_.resize(std::min<std::size_t>(len, std::max({2 * have, readBuffer_.size(), std::size_t{4096}})));
    std::size_t upTo = std::min<std::size_t>(len, payload_.size());
    KV_TRY(readExact(payload_.data() + have, upTo - have));
    have = upTo;
  }
  frame.payload = std::string_view(payload_.data(), len);
  return frame;
}

Result<Frame> Channel::recv() {
  KV_TRY(flush());
  return recvRaw();
}

void Channel::close() {
  std::call_once(closeOnce_, [this] {
    if (closeAction_) closeAction_();
  });
}

void Channel::abandon(Error reason) {
  (void)remember(Error::connLost(std::move(reason)));
  close();
}

Status Channel::sendKeepAlive() {
  std::unique_lock lock(writeMu_, std::try_to_lock);
  if (!lock.owns_lock()) return {};
  if (auto l = lost()) return fail(*l);
  static constexpr char frame[5] = {kKeepAlive, 0, 0, 0, 0};
  auto st = stream_->writeQuiet(std::string_view(frame, sizeof frame));
  if (!st) return fail(remember(Error::connLost(std::move(st).error())));
  return {};
}

std::chrono::steady_clock::duration Channel::stalledFor() const { return stream_->stalledFor(); }

std::chrono::steady_clock::time_point Channel::lastWrite() const { return stream_->lastWrite(); }

Error remoteFromPayload(std::string_view payload) {
  ErrMsg m;
  if (!payload.empty() && !json::decodeInto(payload, m))
    return Error::remote(std::string(tr("unbekannter Fehler", "unknown error")));
  return Error::remote(std::move(m.msg));
}

Error unexpectedFrame(char expected, char got) {
  return errProto(fmt::format(fmt::runtime("erwartet {}, erhalten {}"), quoteByte(expected), quoteByte(got)),
                  fmt::format(fmt::runtime("expected {}, got {}"), quoteByte(expected), quoteByte(got)));
}

}  // namespace kv
