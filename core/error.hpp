// Error values shared by every layer. An Error carries a kind that callers
// switch on (reconnect on ConnLost, show the peer's words on Remote, drop the
// session on Proto, end the synchronisation on Fatal) and produces its text
// only when asked, so that kinds with two languages follow currentLang.
// OS errors become Error values once, in sysError (sys/errors.hpp), with
// operation and path; core itself knows no system.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kv {

enum class ErrorKind : unsigned char {
  Plain,      // a text fixed when it was built
  Proto,      // the conversation is out of step: drop the session
  ConnLost,   // the stream broke: reconnect and resume
  Remote,     // the peer sent an E frame: show its words
  Localized,  // a fixed error with German and English text, compared by identity
  Fatal,      // a receiver error that ends the whole synchronisation
  Reported,   // already sent to the peer; no layer sends it again
  System,     // an OS call failed: operation, path(s), errno
  Side,       // the error of one of two peers, named by its side; judge by the cause
};

// An OS error code as sys/ hands it over: what callers ask of the code
// travels with it, so that core needs no system to answer.
struct SystemCode {
  int code = 0;                                  // errno, or the Win32 code on Windows
  std::string (*describe)(int code) = nullptr;   // the code's text in the current language
  bool accessDenied = false;                     // a missing right, a read-only or locked file
  bool notFound = false;                         // the entry, or a folder on its way, does not exist
};

// A fixed bilingual error. Instances live for the whole program and are
// compared by address (Error::is).
struct LocalText {
  const char* de;
  const char* en;
};

class Error {
 public:
  [[nodiscard]] ErrorKind kind() const { return kind_; }
  // The full text in the current language (for kinds that have two).
  [[nodiscard]] std::string text() const;
  // The wrapped error: the cause of a ConnLost, the error inside a Reported.
  [[nodiscard]] const Error* cause() const { return cause_.get(); }
  // errno of this error or the innermost System error it wraps; 0 if none.
  [[nodiscard]] int sysErrno() const;
  // This error or the System error it wraps; nullptr if none.
  [[nodiscard]] const Error* systemError() const;
  [[nodiscard]] const SystemCode& systemCode() const { return code_; }
  // For System errors: the text of the code alone, without operation and path.
  [[nodiscard]] std::string systemText() const;
  // Whether this error, or one it wraps, is the given fixed error.
  [[nodiscard]] bool is(const LocalText& fixed) const;
  // Whether this error, or one it wraps, has the given kind.
  [[nodiscard]] bool has(ErrorKind kind) const;
  // For Remote errors: the peer's message as sent.
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] const std::string& op() const { return op_; }
  [[nodiscard]] const std::string& path() const { return path_; }

  static Error plain(std::string text);
  static Error proto(std::string text);  // text after the "Protokollfehler: " prefix
  static Error connLost();
  static Error connLost(Error cause);
  static Error remote(std::string message);
  static Error localized(const LocalText& fixed);
  static Error fatal(std::string message);
  static Error reported(Error inner);
  // An error that came from one side of a relay between two peers: its text
  // is the side's name, ": " and the cause's text (a peer's own words
  // without "Gegenseite: ").
  static Error side(std::string side, Error inner);
  // Made by sysError (sys/errors.hpp), which knows the system's codes.
  static Error system(const SystemCode& code, std::string op, std::string path = {}, std::string path2 = {});

 private:
  ErrorKind kind_ = ErrorKind::Plain;
  SystemCode code_;
  const LocalText* fixed_ = nullptr;
  std::string message_;
  std::string op_, path_, path2_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Builds the protocol error in the language of this moment.
Error errProto(std::string_view de, std::string_view en);

// The short text used in per-file messages.
[[nodiscard]] std::string errText(const Error* err);
[[nodiscard]] inline std::string errText(const Error& err) { return errText(&err); }

// Quotes a frame type byte the way messages show it: 'S', '\x00'.
[[nodiscard]] std::string quoteByte(unsigned char c);

}  // namespace kv

// Passes an error upward; otherwise yields the value. GCC statement expression.
#define KV_TRY(expr)                                                     \
  ({                                                                     \
    auto&& kv_try_result_ = (expr);                                      \
    if (!kv_try_result_) return ::kv::fail(std::move(kv_try_result_).error()); \
    std::move(kv_try_result_).value();                                   \
  })
