/*
 * The control handler, which Windows runs on a thread of its own, sets a flag and then an event;
 * wake() sets the event alone. wait() sleeps on the event but answers from the flag.
 */
#include <windows.h>

#include <atomic>

#include "sys/signals.hpp"

namespace kv {
namespace {

std::atomic<bool> gArrived{false};
HANDLE gWake = nullptr;

BOOL WINAPI onControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      gArrived.store(true);
      if (gWake) ::SetEvent(gWake);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

InterruptWatch::InterruptWatch() {
  gArrived.store(false);
  gWake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(onControl, TRUE);
}

InterruptWatch::~InterruptWatch() {
  ::SetConsoleCtrlHandler(onControl, FALSE);
  if (gWake) ::CloseHandle(gWake);
  gWake = nullptr;
}

bool InterruptWatch::wait(std::chrono::milliseconds timeout) {
  if (gArrived.load()) return true;
  if (gWake) {
    ::WaitForSingleObject(gWake, static_cast<DWORD>(timeout.count()));
    // The event is manual-reset: a wake() sent before the wait still ends it, but left set it
    // would end later waits at once.
    if (!gArrived.load()) ::ResetEvent(gWake);
  } else {
    ::Sleep(static_cast<DWORD>(timeout.count()));
  }
  return gArrived.load();
}

void InterruptWatch::wake() {
  if (gWake) ::SetEvent(gWake);
}

}  // namespace kv
