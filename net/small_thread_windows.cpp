#include <process.h>
#include <cerrno>
#include <windows.h>

#include "net/small_thread.hpp"
#include "sys/errors.hpp"

namespace kv {

struct SmallThread::State {
  HANDLE thread = nullptr;
  std::function<void()> body;
};

namespace {

unsigned __stdcall runBody(void* arg) {
  auto* state = static_cast<SmallThread::State*>(arg);
  state->body();
  // The closure's captures go with the thread, not with the join.
  state->body = nullptr;
  return 0;
}

}  // namespace

Result<SmallThread> SmallThread::start(std::size_t stackBytes, std::function<void()> body) {
  std::unique_ptr<State, StateDeleter> state(new State);
  state->body = std::move(body);
  // The size reserves address space only; pages are committed as the stack grows.
  uintptr_t handle = ::_beginthreadex(nullptr, static_cast<unsigned>(stackBytes), runBody, state.get(),
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) return fail(sysError(static_cast<int>(GetLastError()), "_beginthreadex"));
  state->thread = reinterpret_cast<HANDLE>(handle);
  SmallThread thread;
  thread.state_ = std::move(state);
  return thread;
}

void SmallThread::StateDeleter::operator()(State* state) const { delete state; }

void SmallThread::wait(State& state) {
  ::WaitForSingleObject(state.thread, INFINITE);
  ::CloseHandle(state.thread);
}

}  // namespace kv
