/*
 * Runs the shared channel suite over three transports and checks the texts that errors, system
 * codes and quoted bytes give in German and English. Each transport is a function that builds a
 * connected pair of ends, and the suite is instantiated once per function. The error tests depend
 * on one shared setting, the current language: setLang changes it, and text(), errText and
 * errnoText are then compared with fixed strings. So the order of setLang calls and checks
 * matters.
 */
#include "core/channel.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <thread>

#include "core/lang.hpp"
#include "support/channel_suite.hpp"
#include "support/support.hpp"
#include "sys/errors.hpp"
#include "sys/stream.hpp"

namespace kv {
namespace {

using test::ChannelTest;
using test::Ends;
using test::LangGuard;
using test::Transport;

// The channel suite over a pipe, a socket and memory.
Ends pipeEnds() {
  // The two pipes are crossed because a pipe carries bytes one way. What a writes goes into p2 and
  // comes out where b reads; b answers through p1. Pairing both halves of one pipe in one end
  // would make it talk to itself.
  auto p1 = makePipe().value();
  auto p2 = makePipe().value();
  Ends e;
  e.a = FdStream::open(std::move(p1.read), std::move(p2.write)).value();
  e.b = FdStream::open(std::move(p2.read), std::move(p1.write)).value();
  return e;
}

Ends socketEnds() {
  // A socket carries both directions on one descriptor, so the second argument to open is -1 here,
  // where the pipe version passes a separate write end.
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Ends e;
  e.a = FdStream::open(UniqueFd(sv[0]), UniqueFd(-1)).value();
  e.b = FdStream::open(UniqueFd(sv[1]), UniqueFd(-1)).value();
  return e;
}

Ends memoryEnds() {
  auto [a, b] = memoryPipePair(1 << 16);
  // The names from a structured binding are not moved implicitly, so both halves need std::move to
  // hand over ownership.
  return {std::move(a), std::move(b)};
}

// The first item of each pair becomes the test name suffix, as in
// Transports/ChannelTest.<test>/pipe. GoogleTest requires these suffixes to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Transports, ChannelTest,
                         ::testing::Values(std::make_pair("pipe", Transport(pipeEnds)),
                                           std::make_pair("socket", Transport(socketEnds)),
                                           std::make_pair("memory", Transport(memoryEnds))),
                         [](const auto& info) { return std::string(info.param.first); });

TEST(Errors, TextsFollowTheLanguageWhenAsked) {
  LangGuard guard;
  setLang("de");
  static const LocalText wrongKey{"Kopplungsschlüssel falsch", "wrong pairing key"};
  // The operation and target given to sysError don't show up in the text of a lost connection;
  // just the reason for the code follows in parentheses.
  Error lost = Error::connLost(sysError(ECONNRESET, "read", "tcp 1.2.3.4"));
  Error eof = Error::connLost();
  Error fixed = Error::localized(wrongKey);
  Error proto = errProto("kaputt", "broken");
  EXPECT_EQ(lost.text(), "Verbindung wurde getrennt (Verbindung von der Gegenseite zurückgesetzt)");
  EXPECT_EQ(eof.text(), "Verbindung wurde getrennt");
  EXPECT_EQ(fixed.text(), "Kopplungsschlüssel falsch");
  setLang("en");
  EXPECT_EQ(lost.text(), "connection lost (connection reset by peer)");
  EXPECT_EQ(eof.text(), "connection lost");
  EXPECT_EQ(fixed.text(), "wrong pairing key");
  // Unlike the three errors above, this one keeps the German words it was built with, even though
  // the language is now English.
  EXPECT_EQ(proto.text(), "Protokollfehler: kaputt");
  EXPECT_TRUE(Error::reported(fixed).is(wrongKey));
  EXPECT_EQ(Error::reported(Error::fatal("voll")).text(), "voll");
}

// errText gives just the reason, without operation or path, and is coarser than errnoText: EPERM
// and EACCES both read "Zugriff verweigert" here, while errnoText tells them apart.
TEST(Errors, ShortFileErrorTexts) {
  LangGuard guard;
  setLang("de");
  struct Case {
    Error err;
    std::string de;
  };
  const Case cases[] = {
      {sysError(EACCES, "open", "/x"), "Zugriff verweigert"},
      {sysError(EPERM, "chown", "/x"), "Zugriff verweigert"},
      {sysError(ENOENT, "lstat", "/x"), "nicht gefunden"},
      {sysError(ENOSPC, "write", "/x"), "kein Platz mehr auf dem Datenträger"},
      {sysError(EXDEV, "rename", "/a", "/b"), "nicht über Dateisystemgrenzen hinweg möglich"},
      {Error::reported(sysError(EIO, "read", "/x")), "Ein-/Ausgabefehler"},
      {Error::plain("anders"), "anders"},
  };
  for (const auto& c : cases) EXPECT_EQ(errText(c.err), c.de) << c.err.text();
  // No error at all gives an empty string.
  EXPECT_EQ(errText(nullptr), "");
  EXPECT_EQ(sysError(ENOENT, "open", "/x/y").text(), "open /x/y: Datei oder Ordner nicht gefunden");
  setLang("en");
  EXPECT_EQ(errText(sysError(ENOENT, "lstat", "/x")), "not found");
  EXPECT_EQ(errText(sysError(ENOSPC, "write", "/x")), "no space left on device");
}

// The common system errors read German on the German screen; in English,
// and for the rare ones in both languages, the system's own words stay.
TEST(Errors, SystemTextsInBothLanguages) {
  LangGuard guard;
  struct Case {
    int code;
    const char* de;
    const char* en;
  };
  // The English column is the wording of glibc with a small first letter. EDOM stands for the
  // untranslated codes, so its two columns are equal.
  const Case cases[] = {
      {ENOENT, "Datei oder Ordner nicht gefunden", "no such file or directory"},
      {EACCES, "Zugriff verweigert", "permission denied"},
      {EPERM, "Vorgang nicht erlaubt", "operation not permitted"},
      {ENOTDIR, "kein Ordner", "not a directory"},
      {EISDIR, "ist ein Ordner", "is a directory"},
      {EROFS, "Dateisystem ist schreibgeschützt", "read-only file system"},
      {ENOSPC, "kein Platz mehr auf dem Datenträger", "no space left on device"},
      {EDQUOT, "Speicherkontingent überschritten", "disk quota exceeded"},
      {EEXIST, "existiert bereits", "file exists"},
      {ENOTEMPTY, "Ordner ist nicht leer", "directory not empty"},
      {ELOOP, "zu viele Ebenen symbolischer Links", "too many levels of symbolic links"},
      {ENAMETOOLONG, "Name zu lang", "file name too long"},
      {EBUSY, "Gerät oder Ressource belegt", "device or resource busy"},
      {EIO, "Ein-/Ausgabefehler", "input/output error"},
      {EMFILE, "zu viele offene Dateien", "too many open files"},
      {ENFILE, "zu viele offene Dateien im System", "too many open files in system"},
      {ETXTBSY, "Programmdatei wird gerade ausgeführt", "text file busy"},
      {EXDEV, "nicht über Dateisystemgrenzen hinweg möglich", "invalid cross-device link"},
      {EINVAL, "ungültiges Argument", "invalid argument"},
      {ENOMEM, "nicht genügend Arbeitsspeicher", "cannot allocate memory"},
      {ECONNREFUSED, "Verbindung abgelehnt", "connection refused"},
      {ECONNRESET, "Verbindung von der Gegenseite zurückgesetzt", "connection reset by peer"},
      {ETIMEDOUT, "Zeitüberschreitung der Verbindung", "connection timed out"},
      {EHOSTUNREACH, "Rechner nicht erreichbar", "no route to host"},
      {ENETUNREACH, "Netzwerk nicht erreichbar", "network is unreachable"},
      {EPIPE, "Datenübergabe unterbrochen (Broken Pipe)", "broken pipe"},
      {EDOM, "numerical argument out of domain", "numerical argument out of domain"},
  };
  for (const Case& c : cases) {
    setLang("de");
    EXPECT_EQ(errnoText(c.code), c.de) << c.en;
    setLang("en");
    EXPECT_EQ(errnoText(c.code), c.en);
  }
  // The loop leaves English set, so German must be chosen again before the composed texts are
  // checked.
  setLang("de");
  EXPECT_EQ(sysError(EROFS, "mkdir", "/ro/x").text(), "mkdir /ro/x: Dateisystem ist schreibgeschützt");
  EXPECT_EQ(Error::connLost(sysError(ECONNRESET, "read", "tcp")).text(),
            "Verbindung wurde getrennt (Verbindung von der Gegenseite zurückgesetzt)");
}

// Printable bytes appear as they are, a quote and a newline get a backslash form, and a byte
// without a short form is written in hex.
TEST(Errors, QuotedFrameTypes) {
  EXPECT_EQ(quoteByte('S'), "'S'");
  EXPECT_EQ(quoteByte(0), "'\\x00'");
  EXPECT_EQ(quoteByte('\''), "'\\''");
  EXPECT_EQ(quoteByte('\n'), "'\\n'");
}

}  // namespace
}  // namespace kv
