#include "agent/read_ahead.hpp"

#include <system_error>

namespace kv {

ReadAhead::~ReadAhead() {
  if (!reader_.joinable()) return;
  if (!arrived()) ch_.close();
  reader_.join();
}

void ReadAhead::start() {
  if (reader_.joinable()) return;
  arrived_.store(false, std::memory_order_relaxed);
  frame_.reset();
  try {
    reader_ = std::thread([this] {
      frame_.emplace(ch_.recvRaw());
      arrived_.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    // No thread to be had: the request runs to its end unwatched and the
    // next frame is read as usual.
  }
}

Result<Frame> ReadAhead::next() {
  if (!reader_.joinable()) return ch_.recv();
  reader_.join();
  Result<Frame> frame = std::move(*frame_);
  frame_.reset();
  // What was written while the frame was read ahead goes out now, as a
  // read on the session's thread would have sent it first.
  KV_TRY(ch_.flush());
  return frame;
}

}  // namespace kv
