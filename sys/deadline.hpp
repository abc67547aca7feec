// Time limits on conversations over any byte stream: a Deadline closes its
// stream when the time is up, which makes every blocked read or write on it
// fail. That works the same for a socket, a TLS stream or a WebSocket, and
// needs no timeout support from the stream. One timer thread serves every
// deadline of the process.
#pragma once

#include <chrono>
#include <memory>

#include "core/stream.hpp"

namespace kv {

class Deadline {
 public:
  Deadline(std::shared_ptr<ByteStream> stream, std::chrono::steady_clock::duration after);
  ~Deadline();  // cancels
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // After cancel() returns, the deadline no longer closes the stream.
  void cancel();
  // Whether the time ran out and the stream was closed for it.
  [[nodiscard]] bool expired() const;

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

}  // namespace kv
