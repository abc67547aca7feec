#include <windows.h>

#include <string>

#include "core/error.hpp"
#include "core/lang.hpp"
#include "sys/errors.hpp"
#include "sys/win_util.hpp"

namespace kv {

// The system's own message for a Win32 error code, in English whatever the
// language of the installation, so that texts do not depend on the machine:
// lower-case first letter, without the trailing period and line break.
std::string errnoText(int err) {
  if (!isEnglish()) {
    if (auto german = germanSystemText(systemErrorMeaning(err)); !german.empty()) return std::string(german);
  }
  if (err == 0) return "unknown error";
  wchar_t* buffer = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = ::FormatMessageW(flags, nullptr, static_cast<DWORD>(err), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0)
    n = ::FormatMessageW(flags, nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string out;
  if (n > 0 && buffer) out = narrow(std::wstring_view(buffer, n));
  if (buffer) ::LocalFree(buffer);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  if (out.empty()) return "error " + std::to_string(err);
  if (out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

// The codes that the Windows layers give for the errno values of the Linux
// layers (ERROR_DIRECTORY for ENOTDIR, ERROR_CANT_RESOLVE_FILENAME for
// ELOOP), and the socket codes, mean what their counterparts mean.
SystemErrorMeaning systemErrorMeaning(int code) {
  using M = SystemErrorMeaning;
  constexpr int kDiskQuotaExceeded = 1295;  // ERROR_DISK_QUOTA_EXCEEDED, which MinGW's headers lack
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return M::NotFound;
    case ERROR_ACCESS_DENIED: return M::AccessDenied;
    case ERROR_PRIVILEGE_NOT_HELD: return M::NotPermitted;
    case ERROR_DIRECTORY: return M::NotAFolder;
    case ERROR_WRITE_PROTECT: return M::ReadOnly;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return M::DiskFull;
    case kDiskQuotaExceeded: return M::QuotaExceeded;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return M::Exists;
    case ERROR_DIR_NOT_EMPTY: return M::NotEmpty;
    case ERROR_CANT_RESOLVE_FILENAME: return M::LinkLoop;
    case ERROR_FILENAME_EXCED_RANGE: return M::NameTooLong;
    case ERROR_INVALID_NAME: return M::InvalidName;
    case ERROR_BUSY: return M::Busy;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return M::InUse;
    case ERROR_IO_DEVICE: return M::IoError;
    case ERROR_TOO_MANY_OPEN_FILES: return M::TooManyOpen;
    case ERROR_NOT_SAME_DEVICE: return M::CrossDevice;
    case ERROR_TOO_MANY_LINKS: return M::TooManyLinks;
    case ERROR_INVALID_PARAMETER: return M::Invalid;
    case ERROR_NOT_SUPPORTED: return M::NotSupported;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return M::NoMemory;
    case ERROR_FILE_TOO_LARGE: return M::TooLarge;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return M::BrokenPipe;
    case ERROR_CONNECTION_REFUSED:
    case WSAECONNREFUSED: return M::ConnectionRefused;
    case WSAECONNRESET: return M::ConnectionReset;
    case ERROR_CONNECTION_ABORTED:
    case WSAECONNABORTED: return M::ConnectionAborted;
    case WSAETIMEDOUT: return M::TimedOut;
    case ERROR_HOST_UNREACHABLE:
    case WSAEHOSTUNREACH: return M::HostUnreachable;
    case ERROR_NETWORK_UNREACHABLE:
    case WSAENETUNREACH: return M::NetworkUnreachable;
    case WSAENETDOWN: return M::NetworkDown;
    case WSAENOTCONN: return M::NotConnected;
    case WSAEADDRINUSE: return M::AddressInUse;
    case WSAEADDRNOTAVAIL: return M::AddressNotAvailable;
    case WSAEINTR: return M::Interrupted;
    case WSAEWOULDBLOCK: return M::TryAgain;
    case WSAEMFILE: return M::TooManyOpen;
    default: return M::Other;
  }
}

// A file that another program holds open keeps its own text (a sharing
// violation says why and that waiting helps), so only a refused right counts.
bool isAccessDeniedCode(int code) { return code == ERROR_ACCESS_DENIED; }

bool isNotFoundCode(int code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace kv
