/*
 * A signal sets a flag and writes a byte to a pipe, which ends a poll in wait() early. wake()
 * writes to the same pipe but leaves the flag alone, and wait() takes its answer from the flag,
 * not the pipe.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "sys/signals.hpp"

namespace kv {
namespace {

// The handler may only touch these: a flag and the write end of a pipe that
// wakes the waiting loop.
std::atomic<bool> gArrived{false};
int gWakeRead = -1;
int gWakeWrite = -1;
struct sigaction gOldInt {}, gOldTerm {};

void onSignal(int) {
  // write may change errno, which the interrupted code may be about to read.
  int saved = errno;
  gArrived.store(true);
  char one = 1;
  ssize_t ignored = ::write(gWakeWrite, &one, 1);
  (void)ignored;
  errno = saved;
}

}  // namespace

InterruptWatch::InterruptWatch() {
  gArrived.store(false);
  int fds[2];
  // Non-blocking, so the handler does not stall on a full pipe and the drain in wait() ends once
  // it is empty.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    gWakeRead = fds[0];
    gWakeWrite = fds[1];
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &gOldInt);
  ::sigaction(SIGTERM, &sa, &gOldTerm);
}

// The old handlers return first, so that a later signal does not write to a closed descriptor.
InterruptWatch::~InterruptWatch() {
  ::sigaction(SIGINT, &gOldInt, nullptr);
  ::sigaction(SIGTERM, &gOldTerm, nullptr);
  if (gWakeRead >= 0) ::close(gWakeRead);
  if (gWakeWrite >= 0) ::close(gWakeWrite);
  gWakeRead = gWakeWrite = -1;
}

bool InterruptWatch::wait(std::chrono::milliseconds timeout) {
  if (gArrived.load()) return true;
  if (gWakeRead < 0) {
    ::usleep(static_cast<useconds_t>(timeout.count()) * 1000);
    return gArrived.load();
  }
  pollfd p{gWakeRead, POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (n > 0) {
    char drain[16];
    while (::read(gWakeRead, drain, sizeof drain) > 0) {
    }
  }
  return gArrived.load();
}

void InterruptWatch::wake() {
  char one = 0;
  ssize_t ignored = ::write(gWakeWrite, &one, 1);
  (void)ignored;
}

}  // namespace kv
