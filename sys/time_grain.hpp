// How finely a file system keeps modification times, and the clock it stamps
// them with. Two trees can be compared by time only as finely as the coarser
// of their file systems keeps it: FAT rounds to two seconds, exFAT to 10 ms,
// NTFS to 100 ns, the usual Linux file systems keep nanoseconds. The step is
// judged by the type of the file system (statfs on Linux, the volume's file
// system name on Windows); types not known here count as unknown.
// time_grain_unix.cpp and time_grain_windows.cpp implement the system calls.
#pragma once

#include <cstdint>
#include <string_view>

namespace kv {

inline constexpr std::int64_t kGrainUnknown = 0;
inline constexpr std::int64_t kGrainNanosecond = 1;
inline constexpr std::int64_t kGrainNtfs = 100;
inline constexpr std::int64_t kGrainExfat = 10'000'000;
inline constexpr std::int64_t kGrainFat = 2'000'000'000;

// The step of a Linux file system by its statfs type number; kGrainUnknown
// for the types not known here (network and FUSE file systems among them,
// whose step depends on what lies behind them).
[[nodiscard]] std::int64_t timeGrainOfLinuxType(std::uint64_t type);
// The step of a Windows volume by the name of its file system ("NTFS",
// "FAT32", "exFAT", any letter case); kGrainUnknown for other names.
[[nodiscard]] std::int64_t timeGrainOfWindowsName(std::string_view name);

#ifdef _WIN32
// The step of the volume that holds an open file or folder (a HANDLE).
[[nodiscard]] std::int64_t timeGrainOfHandle(void* handle);
#else
// The step of the file system that holds an open file or folder.
[[nodiscard]] std::int64_t timeGrainOfDescriptor(int fd);
#endif

// The wall clock as file systems stamp times with it, in nanoseconds since
// 1970: the kernel's coarse clock on Linux, the system time on Windows. A
// change within one of its ticks moves no file time; a file whose change
// time is not older than this clock may change again unseen.
[[nodiscard]] std::int64_t fileStampClock();

}  // namespace kv
