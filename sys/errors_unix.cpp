/*
 * Gives errno values a text and a meaning on Linux. Unless the language is English, errnoText
 * first maps the code to a SystemErrorMeaning and takes the shared German text for it; a code
 * without one falls through to the C library's message. The two predicates at the end test the raw
 * code directly and do not depend on the language.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include "core/error.hpp"
#include "core/lang.hpp"
#include "sys/errors.hpp"

namespace kv {

std::string errnoText(int err) {
  if (!isEnglish()) {
    if (auto german = germanSystemText(systemErrorMeaning(err)); !german.empty()) return std::string(german);
  }
  // Code 0 has the meaning Other and so arrives here in German too; strerror_r would describe it
  // as a success, which makes no sense in an error.
  if (err == 0) return "unknown error";
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string out = s ? s : "unknown error";
  // Changes plain ASCII capitals alone, independent of the locale: "No such file or directory"
  // becomes "no such file or directory", ready to follow other words in a message.
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

SystemErrorMeaning systemErrorMeaning(int code) {
  using M = SystemErrorMeaning;
  switch (code) {
    case ENOENT: return M::NotFound;
    case EACCES: return M::AccessDenied;
    case EPERM: return M::NotPermitted;
    case ENOTDIR: return M::NotAFolder;
    case EISDIR: return M::IsAFolder;
    case EROFS: return M::ReadOnly;
    case ENOSPC: return M::DiskFull;
    case EDQUOT: return M::QuotaExceeded;
    case EEXIST: return M::Exists;
    case ENOTEMPTY: return M::NotEmpty;
    case ELOOP: return M::LinkLoop;
    case ENAMETOOLONG: return M::NameTooLong;
    case EBUSY: return M::Busy;
    case EIO: return M::IoError;
    case EMFILE: return M::TooManyOpen;
    case ENFILE: return M::TooManyOpenInSystem;
    case ETXTBSY: return M::ProgramBusy;
    case EXDEV: return M::CrossDevice;
    case EMLINK: return M::TooManyLinks;
    case EINVAL: return M::Invalid;
    // EOPNOTSUPP has the same value on Linux, so a case of its own would be a duplicate and not
    // compile.
    case ENOTSUP: return M::NotSupported;
    case ENOMEM: return M::NoMemory;
    case EFBIG: return M::TooLarge;
    case EINTR: return M::Interrupted;
    // Covers EWOULDBLOCK as well, which is the same number on Linux.
    case EAGAIN: return M::TryAgain;
    case ECONNREFUSED: return M::ConnectionRefused;
    case ECONNRESET: return M::ConnectionReset;
    case ECONNABORTED: return M::ConnectionAborted;
    case ETIMEDOUT: return M::TimedOut;
    case EHOSTUNREACH: return M::HostUnreachable;
    case ENETUNREACH: return M::NetworkUnreachable;
    case ENETDOWN: return M::NetworkDown;
    case ENOTCONN: return M::NotConnected;
    case EADDRINUSE: return M::AddressInUse;
    case EADDRNOTAVAIL: return M::AddressNotAvailable;
    case EPIPE: return M::BrokenPipe;
    default: return M::Other;
  }
}

// Both codes count as a refusal here although they have separate meanings and German texts.
bool isAccessDeniedCode(int code) { return code == EACCES || code == EPERM; }
bool isNotFoundCode(int code) { return code == ENOENT; }

}  // namespace kv
