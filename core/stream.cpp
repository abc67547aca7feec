/*
 * Repeats short reads until the buffer is full, so an empty buffer succeeds without touching the
 * stream.
 */
#include "core/stream.hpp"

#include <utility>

namespace kv {

Status readFull(ByteStream& s, std::span<char> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = s.readSome(buf.subspan(got));
    if (!n) return fail(Error::connLost(std::move(n).error()));
    if (*n == 0) return fail(Error::connLost());
    got += *n;
  }
  return {};
}

}  // namespace kv
