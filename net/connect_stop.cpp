/*
 * Lets a stop request and the action that carries it out arrive in either order: whichever of stop
 * and arm comes second runs the action.
 */
#include "net/connect_stop.hpp"

namespace kv {

void ConnectStop::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (action_) action_();
}

bool ConnectStop::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void ConnectStop::arm(std::function<void()> action) {
  // Actions run with the lock held, so once arm returns, the action it replaced is no longer
  // running.
  std::lock_guard lock(mu_);
  action_ = std::move(action);
  if (stopped_ && action_) action_();
}

}  // namespace kv
