// A thread with a stack of a chosen size. std::thread always takes the
// system's default (8 MiB of address space on Linux, 1 MiB committed on
// demand on Windows); a server that holds one thread per open connection
// wants much less, so that hundreds of idle connections stay cheap.
// small_thread_unix.cpp and small_thread_windows.cpp start and wait for
// it; small_thread.cpp holds the rest.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "core/error.hpp"

namespace kv {

// Owns one running thread; it must be joined before it is destroyed (the
// destructor joins a thread that was not).
class SmallThread {
 public:
  // Starts body on a new thread whose stack holds stackBytes (rounded up to
  // what the system accepts). Fails when no thread can be had.
  [[nodiscard]] static Result<SmallThread> start(std::size_t stackBytes, std::function<void()> body);

  SmallThread() noexcept;
  SmallThread(SmallThread&& other) noexcept;
  SmallThread& operator=(SmallThread&& other) noexcept;
  SmallThread(const SmallThread&) = delete;
  SmallThread& operator=(const SmallThread&) = delete;
  ~SmallThread();

  [[nodiscard]] bool joinable() const { return state_ != nullptr; }
  // Waits for the body to end. Not from the thread itself.
  void join();

  struct State;

 private:
  // Both are defined beside State, once per system.
  struct StateDeleter {
    void operator()(State* state) const;
  };
  // Waits for the thread to end and gives back what the system holds for it.
  static void wait(State& state);

  std::unique_ptr<State, StateDeleter> state_;
};

}  // namespace kv
