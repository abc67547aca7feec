// The German texts of the common system errors, the same on every system,
// and the making of an Error from a system error code.
#include <string_view>
#include <utility>

#include "sys/errors.hpp"

namespace kv {

// Turns a raw system code into an Error. The two flags are worked out here by the running system's
// own tests, so layers above need not know whether the number is an errno or a Win32 code: EPERM
// on Linux gives access denied true and not found false, while ENOTDIR gives false for both.
Error sysError(int code, std::string op, std::string path, std::string path2) {
  // Passes the function errnoText rather than a finished text, so no text is looked up at this
  // point.
  SystemCode described{code, &errnoText, isAccessDeniedCode(code), isNotFoundCode(code)};
  return Error::system(described, std::move(op), std::move(path), std::move(path2));
}

// The views point at string literals and stay valid for the life of the program. An empty view
// tells errnoText to go on to the system's own message.
std::string_view germanSystemText(SystemErrorMeaning meaning) {
  using M = SystemErrorMeaning;
  // Has no default, so that a compiler with switch warnings can report a meaning added to the enum
  // but not given a text here.
  switch (meaning) {
    case M::Other: return {};
    case M::NotFound: return "Datei oder Ordner nicht gefunden";
    case M::AccessDenied: return "Zugriff verweigert";
    case M::NotPermitted: return "Vorgang nicht erlaubt";
    case M::NotAFolder: return "kein Ordner";
    case M::IsAFolder: return "ist ein Ordner";
    case M::ReadOnly: return "Dateisystem ist schreibgeschützt";
    case M::DiskFull: return "kein Platz mehr auf dem Datenträger";
    case M::QuotaExceeded: return "Speicherkontingent überschritten";
    case M::Exists: return "existiert bereits";
    case M::NotEmpty: return "Ordner ist nicht leer";
    case M::LinkLoop: return "zu viele Ebenen symbolischer Links";
    case M::NameTooLong: return "Name zu lang";
    case M::InvalidName: return "ungültiger Name";
    case M::Busy: return "Gerät oder Ressource belegt";
    // Comes from the Windows mapping, for sharing and lock violations; the Linux mapping has no
    // code for it.
    case M::InUse: return "wird von einem anderen Programm verwendet";
    case M::IoError: return "Ein-/Ausgabefehler";
    case M::TooManyOpen: return "zu viele offene Dateien";
    case M::TooManyOpenInSystem: return "zu viele offene Dateien im System";
    case M::ProgramBusy: return "Programmdatei wird gerade ausgeführt";
    case M::CrossDevice: return "nicht über Dateisystemgrenzen hinweg möglich";
    case M::TooManyLinks: return "zu viele Links";
    case M::Invalid: return "ungültiges Argument";
    case M::NotSupported: return "Vorgang nicht unterstützt";
    case M::NoMemory: return "nicht genügend Arbeitsspeicher";
    case M::TooLarge: return "Datei zu groß";
    case M::Interrupted: return "Systemaufruf unterbrochen";
    case M::TryAgain: return "Ressource vorübergehend nicht verfügbar";
    case M::ConnectionRefused: return "Verbindung abgelehnt";
    case M::ConnectionReset: return "Verbindung von der Gegenseite zurückgesetzt";
    case M::ConnectionAborted: return "Verbindung abgebrochen";
    case M::TimedOut: return "Zeitüberschreitung der Verbindung";
    case M::HostUnreachable: return "Rechner nicht erreichbar";
    case M::NetworkUnreachable: return "Netzwerk nicht erreichbar";
    case M::NetworkDown: return "Netzwerk ist nicht verfügbar";
    case M::NotConnected: return "nicht verbunden";
    case M::AddressInUse: return "Adresse wird bereits verwendet";
    case M::AddressNotAvailable: return "Adresse nicht verfügbar";
    case M::BrokenPipe: return "Datenübergabe unterbrochen (Broken Pipe)";
  }
  // Reached just for a value that is none of the enumerators; it gets the same empty answer as
  // Other.
  return {};
}

}  // namespace kv
