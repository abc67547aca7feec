// Waits for a child program on a thread of its own and hands over its end
// through a one-slot queue, so that the thread that feeds or reads the
// child can wait with a deadline or kill it and then collect the end.
// The thread belongs to this object; the destructor kills a child that
// still runs and joins the thread, so the child is always waited for.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "sys/process.hpp"

namespace kv {

class ChildWaiter {
 public:
  // afterEnd, when given, runs on the waiter's thread once the end was handed over.
  explicit ChildWaiter(ChildProcess& child, std::function<void()> afterEnd = {}) : child_(child) {
    std::promise<Result<ExitStatus>> slot;
    end_ = slot.get_future().share();
    thread_ = std::thread([this, slot = std::move(slot), afterEnd = std::move(afterEnd)]() mutable {
      slot.set_value(child_.wait());
      if (afterEnd) afterEnd();
    });
  }
  ~ChildWaiter() {
    if (end_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) child_.kill();
    thread_.join();
  }
  ChildWaiter(const ChildWaiter&) = delete;
  ChildWaiter& operator=(const ChildWaiter&) = delete;

  // Whether the child ended within `limit`.
  [[nodiscard]] bool waitFor(std::chrono::milliseconds limit) const {
    return end_.wait_for(limit) == std::future_status::ready;
  }
  // Waits for the end; every call returns the same.
  [[nodiscard]] const Result<ExitStatus>& result() const { return end_.get(); }
  // Kills the child unless it ended already, then waits for the end.
  const Result<ExitStatus>& killAndWait() {
    if (!waitFor(std::chrono::milliseconds(0))) child_.kill();
    return result();
  }

 private:
  ChildProcess& child_;
  std::shared_future<Result<ExitStatus>> end_;
  std::thread thread_;
};

// The failure of a finished child in words: "" when it succeeded.
[[nodiscard]] inline std::string exitFailure(const Result<ExitStatus>& end) {
  if (!end) return end.error().text();
  return end->success() ? std::string() : end->text();
}

}  // namespace kv
