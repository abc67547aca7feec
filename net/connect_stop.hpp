// Ending a connection attempt from another thread: the operator's Ctrl+C
// arrives on the command's main thread while ssh logs in on a task of its
// own. The attempt says, while it runs, what ends it (killing its ssh);
// stop() does that at once, or as soon as the attempt says it.
// Threads: every member from any thread.
#pragma once

#include <functional>
#include <mutex>

namespace kv {

class ConnectStop {
 public:
  ConnectStop() = default;
  ConnectStop(const ConnectStop&) = delete;
  ConnectStop& operator=(const ConnectStop&) = delete;

  // Ends the attempt: runs the armed action now, and one armed later at once.
  void stop();
  [[nodiscard]] bool stopped() const;
  // What ends the attempt from now on, replacing the previous action; run at
  // once when stop() came already. It runs under this object's lock, maybe
  // after the attempt has ended, so it holds only weak references to what
  // it ends.
  void arm(std::function<void()> action);

 private:
  mutable std::mutex mu_;
  bool stopped_ = false;             // guarded by mu_
  std::function<void()> action_;     // guarded by mu_
};

}  // namespace kv
