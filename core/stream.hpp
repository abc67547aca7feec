// The one byte-stream interface under every Channel. File descriptors (pipes,
// standard streams, sockets) and an in-memory pipe pair implement it here;
// TLS and WebSocket streams implement it elsewhere, so framing never knows
// the transport.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "sys/fd.hpp"

namespace kv {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte into buf; 0 means the peer ended the stream.
  // Called by one reading thread at a time.
  [[nodiscard]] virtual Result<std::size_t> readSome(std::span<char> buf) = 0;
  // Writes all bytes. Called by one writing thread at a time.
  [[nodiscard]] virtual Status writeAll(std::string_view data) = 0;
  // Writes two pieces in order; streams that can gather them into one
  // system call override this.
  [[nodiscard]] virtual Status writeAll2(std::string_view first, std::string_view second) {
    KV_TRY(writeAll(first));
    return writeAll(second);
  }
  // Safe from any thread: a blocked or later read or write fails.
  virtual void close() = 0;
};

// Reads exactly buf.size() bytes; end of stream in between is ConnLost.
[[nodiscard]] Status readFull(ByteStream& s, std::span<char> buf);

// A stream over one descriptor for reading and one for writing (they may be
// the same, as for a socket). Reads and writes wait with poll on the
// descriptor and on an internal event, so close() from another thread ends a
// blocked call on pipes as well as sockets.
class FdStream final : public ByteStream {
 public:
  // Takes ownership of both descriptors (pass the same one twice for a socket).
  static Result<std::unique_ptr<FdStream>> open(UniqueFd readFd, UniqueFd writeFd);
  // Borrows descriptors it must not close (standard input and output).
  static Result<std::unique_ptr<FdStream>> borrow(int readFd, int writeFd);
  ~FdStream() override;

  Result<std::size_t> readSome(std::span<char> buf) override;
  Status writeAll(std::string_view data) override;
  Status writeAll2(std::string_view first, std::string_view second) override;
  void close() override;

 private:
  FdStream(int readFd, int writeFd, bool owned, UniqueFd event);
  [[nodiscard]] Status waitFor(int fd, short events);

  int readFd_;
  int writeFd_;
  bool owned_;
  bool readNonBlocking_;
  UniqueFd event_;  // becomes readable once close() was called
  std::atomic<bool> closed_{false};
};

// Two connected in-memory streams for tests: bytes written on one end are
// read on the other. Closing an end makes the peer read end-of-stream and
// makes the peer's writes fail.
std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> memoryPipePair(std::size_t capacity = 1 << 20);

}  // namespace kv
