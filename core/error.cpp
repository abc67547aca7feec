/*
 * Builds Error values through factory functions, turns them into text when asked, and answers
 * questions about what they wrap. A wrapping kind holds its inner error through a shared pointer
 * to const, so copies of an Error share one cause chain that nothing here changes afterwards. The
 * lookups start at the error itself and follow the chain inward to the first match. text() may
 * follow it too, and picks the language at the moment of the call for wording that was not stored
 * at construction.
 */
#include "core/error.hpp"

#include <cerrno>
#include <cstring>

#include "core/lang.hpp"
#include "core/visible.hpp"

namespace kv {

Error Error::plain(std::string text) {
  Error e;
  e.kind_ = ErrorKind::Plain;
  e.message_ = std::move(text);
  return e;
}

Error Error::proto(std::string text) {
  Error e;
  e.kind_ = ErrorKind::Proto;
  e.message_ = std::move(text);
  return e;
}

Error errProto(std::string_view de, std::string_view en) {
  // Both halves are translated here and stored as one string, so a later change of language does
  // not alter this error, unlike a Localized one.
  return Error::proto(std::string(tr("Protokollfehler: ", "Protocol error: ")) + std::string(tr(de, en)));
}

Error Error::connLost() {
  Error e;
  e.kind_ = ErrorKind::ConnLost;
  return e;
}

Error Error::connLost(Error cause) {
  // A lost connection is not wrapped twice: layers may each call this on the way up without
  // nesting the wording.
  if (cause.kind_ == ErrorKind::ConnLost) return cause;
  Error e;
  e.kind_ = ErrorKind::ConnLost;
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::remote(std::string message) {
  Error e;
  e.kind_ = ErrorKind::Remote;
  e.message_ = std::move(message);
  return e;
}

Error Error::localized(const LocalText& fixed) {
  Error e;
  e.kind_ = ErrorKind::Localized;
  // Only the address is kept; text() reads both languages through it and is() compares it.
  e.fixed_ = &fixed;
  return e;
}

Error Error::fatal(std::string message) {
  Error e;
  e.kind_ = ErrorKind::Fatal;
  e.message_ = std::move(message);
  return e;
}

Error Error::reported(Error inner) {
  // Marking is idempotent, so one Reported layer is enough however often the error passes through
  // here.
  if (inner.kind_ == ErrorKind::Reported) return inner;
  Error e;
  e.kind_ = ErrorKind::Reported;
  e.cause_ = std::make_shared<const Error>(std::move(inner));
  return e;
}

Error Error::side(std::string side, Error inner) {
  Error e;
  e.kind_ = ErrorKind::Side;
  e.message_ = std::move(side);
  e.cause_ = std::make_shared<const Error>(std::move(inner));
  return e;
}

Error Error::system(const SystemCode& code, std::string op, std::string path, std::string path2) {
  Error e;
  e.kind_ = ErrorKind::System;
  e.code_ = code;
  e.op_ = std::move(op);
  e.path_ = std::move(path);
  e.path2_ = std::move(path2);
  return e;
}

std::string Error::text() const {
  switch (kind_) {
    case ErrorKind::Plain:
    case ErrorKind::Proto:
    case ErrorKind::Fatal:
      return message_;
    case ErrorKind::Remote:
      return std::string(tr("Gegenseite: ", "Remote side: ")) + message_;
    case ErrorKind::Localized:
      return std::string(tr(fixed_->de, fixed_->en));
    case ErrorKind::Reported:
      return cause_ ? cause_->text() : std::string();
    case ErrorKind::ConnLost: {
      std::string base(tr("Verbindung wurde getrennt", "connection lost"));
      // A ConnLost without a cause has nothing to put in parentheses.
      if (!cause_) return base;
      // The innermost cause alone: a system error without its operation and path.
      const Error* inner = cause_.get();
      while (inner->cause_ && (inner->kind_ == ErrorKind::ConnLost || inner->kind_ == ErrorKind::Reported))
        inner = inner->cause_.get();
      // A System cause gives its code's text alone: with a code text of "reset", the result is
      // "connection lost (reset)", without operation or path.
      std::string why = inner->kind_ == ErrorKind::System ? inner->systemText() : inner->text();
      if (why.empty()) return base;
      return base + " (" + why + ")";
    }
    case ErrorKind::Side: {
      if (!cause_) return message_;
      // The side's name takes the place of the generic one a peer's report carries.
      const Error* inner = cause_.get();
      while (inner->kind_ == ErrorKind::Reported && inner->cause_) inner = inner->cause_.get();
      // Side "A" around a Reported Remote error "disk full" gives "A: disk full"; other kinds
      // contribute their full text.
      return message_ + ": " + (inner->kind_ == ErrorKind::Remote ? inner->message_ : inner->text());
    }
    case ErrorKind::System: {
      // Operation "rename" with paths "a" and "b" gives "rename a b: " before the code's text.
      std::string out = op_;
      if (!path_.empty()) out += (out.empty() ? "" : " ") + path_;
      if (!path2_.empty()) out += " " + path2_;
      if (!out.empty()) out += ": ";
      return out + systemText();
    }
  }
  return message_;
}

// The result points into this error or its cause chain, so it must not be used after they are
// gone.
const Error* Error::systemError() const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->kind_ == ErrorKind::System) return e;
  return nullptr;
}

std::string Error::systemText() const {
  if (code_.describe) return code_.describe(code_.code);
  return "unknown error";
}

int Error::sysErrno() const {
  const Error* e = systemError();
  return e ? e->code_.code : 0;
}

bool Error::is(const LocalText& fixed) const {
  // fixed_ is null for the other kinds and so never equals the address of a real LocalText.
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->fixed_ == &fixed) return true;
  return false;
}

bool Error::has(ErrorKind kind) const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->kind_ == kind) return true;
  return false;
}

// Null gives an empty string. The two common causes are looked for through the whole chain, so a
// ConnLost around a "not found" system error reads just "not found".
std::string errText(const Error* err) {
  if (!err) return {};
  const Error* system = err->systemError();
  if (system && system->systemCode().accessDenied) return std::string(tr("Zugriff verweigert", "access denied"));
  if (system && system->systemCode().notFound) return std::string(tr("nicht gefunden", "not found"));
  const Error* e = err;
  while (e->kind() == ErrorKind::Reported && e->cause()) e = e->cause();
  // Only Reported layers were passed on the way to e, so systemError() found this same error and
  // system is not null.
  if (e->kind() == ErrorKind::System) return system->systemText();
  return err->text();
}

std::string quoteByte(unsigned char c) { return quotedChar(c); }

}  // namespace kv
