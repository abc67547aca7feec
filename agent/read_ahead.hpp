// The controller's next frame, read on a thread of its own while a long
// request runs. The controller sends nothing while it waits for an answer,
// so anything that arrives then, or the end of the connection, tells the
// request to stop at once instead of working on for no one. What arrived
// is then the session's next frame.
// Threads: the session's thread calls everything; the helper thread only
// receives on the channel, which may happen while the session sends.
#pragma once

#include <atomic>
#include <optional>
#include <thread>

#include "core/channel.hpp"

namespace kv {

class ReadAhead {
 public:
  explicit ReadAhead(Channel& ch) : ch_(ch) {}
  // A read still waiting is ended by closing the channel: the session is over.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Starts reading the next frame. REQUIRES: the payload of the last frame
  // is no longer needed, and the channel has been flushed.
  void start();
  // Whether the frame read ahead, or the failure to read it, has arrived.
  [[nodiscard]] bool arrived() const { return arrived_.load(std::memory_order_acquire); }
  // The next frame: the one read ahead, waiting for it, or else one read now
  // (flushing first).
  [[nodiscard]] Result<Frame> next();

 private:
  Channel& ch_;
  std::thread reader_;
  std::optional<Result<Frame>> frame_;  // written by reader_, read after joining it
  std::atomic<bool> arrived_{false};
};

}  // namespace kv
