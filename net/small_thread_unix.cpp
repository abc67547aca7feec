/*
 * Runs a closure on a POSIX thread with a stack of the requested size. start() puts the closure in
 * a heap-allocated State and passes its raw address to runBody, while the SmallThread keeps
 * ownership. The State must therefore stay alive and in place until wait() has joined the thread.
 */
#include <pthread.h>
#include <unistd.h>

#include <algorithm>

#include "net/small_thread.hpp"
#include "sys/errors.hpp"

namespace kv {

struct SmallThread::State {
  pthread_t thread{};
  std::function<void()> body;
};

namespace {

void* runBody(void* arg) {
  auto* state = static_cast<SmallThread::State*>(arg);
  state->body();
  // The closure's captures go with the thread, not with the join.
  state->body = nullptr;
  return nullptr;
}

}  // namespace

Result<SmallThread> SmallThread::start(std::size_t stackBytes, std::function<void()> body) {
  std::unique_ptr<State, StateDeleter> state(new State);
  state->body = std::move(body);
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return fail(sysError(rc, "pthread_attr_init"));
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t size = std::max<std::size_t>(stackBytes, PTHREAD_STACK_MIN);
  // Rounds up to whole pages, since some systems refuse other sizes: with 4096-byte pages, 100000
  // becomes 25 pages, or 102400 bytes.
  size = (size + page - 1) / page * page;
  int rc = ::pthread_attr_setstacksize(&attr, size);
  if (rc == 0) rc = ::pthread_create(&state->thread, &attr, runBody, state.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return fail(sysError(rc, "pthread_create"));
  SmallThread thread;
  thread.state_ = std::move(state);
  return thread;
}

void SmallThread::StateDeleter::operator()(State* state) const { delete state; }

void SmallThread::wait(State& state) { ::pthread_join(state.thread, nullptr); }

}  // namespace kv
