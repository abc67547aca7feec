#include <cerrno>
#include <cstring>
#include <string>

#include "core/error.hpp"
#include "sys/errors.hpp"

namespace kv {

std::string errnoText(int err) {
  if (err == 0) return "unknown error";
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string out = s ? s : "unknown error";
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

bool isAccessDeniedCode(int code) { return code == EACCES || code == EPERM; }
bool isNotFoundCode(int code) { return code == ENOENT; }

}  // namespace kv
