#include <sys/vfs.h>
#include <time.h>

#include "sys/time_grain.hpp"

namespace kv {

std::int64_t timeGrainOfDescriptor(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return kGrainUnknown;
  return timeGrainOfLinuxType(static_cast<std::uint64_t>(info.f_type));
}

std::int64_t fileStampClock() {
  // File systems stamp changes with the coarse clock (or, since Linux 6.13,
  // finer only where a time was read since the last change); either way a
  // stamp is never older than this clock read before the change.
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace kv
