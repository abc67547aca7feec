/*
 * Asks the volume behind an open handle for its file system name to find its time step, and reads
 * the system clock as Unix time.
 */
#include <windows.h>

#include <string>

#include "sys/time_grain.hpp"
#include "sys/win_util.hpp"

namespace kv {

std::int64_t timeGrainOfHandle(void* handle) {
  wchar_t name[MAX_PATH + 1] = {};
  if (!::GetVolumeInformationByHandleW(static_cast<HANDLE>(handle), nullptr, 0, nullptr, nullptr, nullptr, name,
                                       MAX_PATH + 1))
    return kGrainUnknown;
  std::string narrow;
  // A character outside ASCII becomes '?', so such a name ends as unknown.
  for (const wchar_t* c = name; *c; ++c) narrow += *c < 128 ? static_cast<char>(*c) : '?';
  return timeGrainOfWindowsName(narrow);
}

std::int64_t fileStampClock() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  return unixNanos(now);
}

}  // namespace kv
