// What SmallThread does the same on every system; starting and waiting
// are in small_thread_unix.cpp and small_thread_windows.cpp.
#include "net/small_thread.hpp"

#include <utility>

namespace kv {

SmallThread::SmallThread() noexcept = default;

SmallThread::SmallThread(SmallThread&& other) noexcept : state_(std::move(other.state_)) {}

SmallThread& SmallThread::operator=(SmallThread&& other) noexcept {
  if (this != &other) {
    join();
    state_ = std::move(other.state_);
  }
  return *this;
}

SmallThread::~SmallThread() { join(); }

void SmallThread::join() {
  if (!state_) return;
  wait(*state_);
  state_.reset();
}

}  // namespace kv
