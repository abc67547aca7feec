#include <windows.h>

#include <string>

#include "core/error.hpp"
#include "sys/errors.hpp"
#include "sys/win_util.hpp"

namespace kv {

// The system's own message for a Win32 error code, in English whatever the
// language of the installation, so that texts do not depend on the machine:
// lower-case first letter, without the trailing period and line break.
std::string errnoText(int err) {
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

// A file that another program holds open keeps its own text (a sharing
// violation says why and that waiting helps), so only a refused right counts.
bool isAccessDeniedCode(int code) { return code == ERROR_ACCESS_DENIED; }

bool isNotFoundCode(int code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace kv
