// System errors at the edge: sysError makes an OS error code an Error value,
// with the code's text and meaning, for every layer above. The codes that
// shared code builds or tests are in the code space of the running system:
// errno values on Linux, Win32 error codes (GetLastError) on Windows. Their
// texts come from errnoText, implemented in errors_unix.cpp and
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

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kv {
// The error of a failed OS call: the code, the operation and the path(s) it was given.
[[nodiscard]] Error sysError(int code, std::string op, std::string path = {}, std::string path2 = {});
// The lower-case system text for a code ("no such file or directory"),
// German for the common codes unless the language is English.
[[nodiscard]] std::string errnoText(int code);
// Whether a code says that access was refused (a missing right, a read-only
// or locked file) or that the entry, or a folder on its way, does not exist.
[[nodiscard]] bool isAccessDeniedCode(int code);
[[nodiscard]] bool isNotFoundCode(int code);

// The common system errors by what they mean: errno values and Win32 codes
// of the same meaning share one German text, so that the German screen does
// not show the system's English. Rare codes keep the system's own text.
enum class SystemErrorMeaning : unsigned char {
  Other, NotFound, AccessDenied, NotPermitted, NotAFolder, IsAFolder, ReadOnly, DiskFull, QuotaExceeded,
  Exists, NotEmpty, LinkLoop, NameTooLong, InvalidName, Busy, InUse, IoError, TooManyOpen, TooManyOpenInSystem,
  ProgramBusy, CrossDevice, TooManyLinks, Invalid, NotSupported, NoMemory, TooLarge, Interrupted, TryAgain,
  ConnectionRefused, ConnectionReset, ConnectionAborted, TimedOut, HostUnreachable, NetworkUnreachable,
  NetworkDown, NotConnected, AddressInUse, AddressNotAvailable, BrokenPipe,
};
// What a code of the running system means (Other for any code not listed).
[[nodiscard]] SystemErrorMeaning systemErrorMeaning(int code);
// The German text of a meaning; empty for Other.
[[nodiscard]] std::string_view germanSystemText(SystemErrorMeaning meaning);
}  // namespace kv
