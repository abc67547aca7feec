// Ctrl+C and termination requests for a command's main loop: while a watch
// exists they no longer end the process but are delivered to the watch,
// whose loop then winds down in order. signals_unix.cpp and
// signals_windows.cpp implement the same class.
// Threads: one watch at a time, created, waited on and destroyed by the same
// thread (the command's main loop); wake() from any thread.
#pragma once

#include <chrono>

namespace kv {

class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();  // the previous handling comes back
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Waits up to timeout, or until wake(); true once an interrupt or
  // termination request has arrived (and from then on at once).
  [[nodiscard]] bool wait(std::chrono::milliseconds timeout);
  // Ends the current or next wait early without counting as a request.
  // Safe from any thread while the watch exists.
  void wake();
};

}  // namespace kv
