// The one byte-stream interface under every Channel. File descriptors (pipes,
// standard streams, sockets), Windows handles and an in-memory pipe pair
// implement it in sys/stream.hpp; TLS and WebSocket streams implement it
// elsewhere, so framing never knows the transport.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "core/error.hpp"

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

}  // namespace kv
