// Boost.Beast's view of a ByteStream, for http.cpp and http_client.cpp
// alone: the one place that includes Beast, so that its compile time stays
// in those two files.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/stream.hpp"

namespace kv::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using ErrorCode = boost::system::error_code;

inline std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }
inline beast::string_view bview(std::string_view s) { return {s.data(), s.size()}; }

// A ByteStream as a synchronous Beast stream (SyncReadStream and
// SyncWriteStream). The stream's own error is kept, so that callers report
// it rather than Beast's code for it. Writes can be held back and sent
// together with what follows, so that a head and its body leave in one
// system call.
class BeastStream {
 public:
  explicit BeastStream(ByteStream& stream) : stream_(stream) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, ErrorCode& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto got = stream_.readSome(std::span<char>(static_cast<char*>(b.data()), b.size()));
      if (!got) {
        error_ = got.error();
        ec = asio::error::connection_reset;
        return 0;
      }
      if (*got == 0) ec = asio::error::eof;
      return *got;
    }
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    ErrorCode ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, ErrorCode& ec) {
    ec = {};
    std::size_t total = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b = *it;
      std::string_view piece(static_cast<const char*>(b.data()), b.size());
      total += piece.size();
      // Small pieces (a head's lines, a chunk's size) are gathered; a large
      // one goes out with what was gathered before it.
      if (piece.size() < kGatherLimit) {
        held_.append(piece);
        continue;
      }
      if (!send(held_, piece)) {
        ec = asio::error::connection_reset;
        return 0;
      }
    }
    if (!holding_ && !held_.empty() && !send(held_, {})) {
      ec = asio::error::connection_reset;
      return 0;
    }
    return total;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    ErrorCode ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes are gathered until release(), which sends them with `tail`.
  void hold() { holding_ = true; }
  [[nodiscard]] bool release(std::string_view tail) {
    holding_ = false;
    if (held_.empty() && tail.empty()) return true;
    return send(held_, tail);
  }

  // The error behind a failed Beast call: the stream's own, or a lost
  // connection for an end of stream where more was expected.
  [[nodiscard]] Error failure() const { return error_ ? *error_ : Error::connLost(); }
  [[nodiscard]] bool streamFailed() const { return error_.has_value(); }

 private:
  static constexpr std::size_t kGatherLimit = 16 * 1024;

  bool send(std::string& first, std::string_view second) {
    Status sent = second.empty() ? stream_.writeAll(first) : stream_.writeAll2(first, second);
    first.clear();
    // A large gather (a long head) is not kept for the connection's life.
    if (first.capacity() > 4 * kGatherLimit) std::string().swap(first);
    if (!sent) {
      error_ = sent.error();
      return false;
    }
    return true;
  }

  ByteStream& stream_;
  std::optional<Error> error_;
  std::string held_;
  bool holding_ = false;
};

}  // namespace kv::http::detail
