// The system error codes that shared code builds or tests, in the code space
// that Error::system carries on the running system: errno values on Linux,
// Win32 error codes (GetLastError) on Windows. The texts for those codes
// come from errnoText (core/error.hpp), implemented in errors_unix.cpp and
// errors_windows.cpp.
#pragma once

#ifdef _WIN32
namespace kv {
inline constexpr int kErrNotFound = 2;      // ERROR_FILE_NOT_FOUND
inline constexpr int kErrAccessDenied = 5;  // ERROR_ACCESS_DENIED
inline constexpr int kErrNoMemory = 8;      // ERROR_NOT_ENOUGH_MEMORY
inline constexpr int kErrInvalid = 87;      // ERROR_INVALID_PARAMETER
inline constexpr int kErrBrokenPipe = 109;  // ERROR_BROKEN_PIPE
}  // namespace kv
#else
#include <cerrno>
namespace kv {
inline constexpr int kErrNotFound = ENOENT;
inline constexpr int kErrAccessDenied = EACCES;
inline constexpr int kErrNoMemory = ENOMEM;
inline constexpr int kErrInvalid = EINVAL;
inline constexpr int kErrBrokenPipe = EPIPE;
}  // namespace kv
#endif

namespace kv {
// Whether a code says that access was refused (a missing right, a read-only
// or locked file) or that the entry, or a folder on its way, does not exist.
[[nodiscard]] bool isAccessDeniedCode(int code);
[[nodiscard]] bool isNotFoundCode(int code);
}  // namespace kv
