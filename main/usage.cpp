/*
 * Builds the help text from one constant template by copying it from front to back and putting the
 * program's name and version in place of two marker words. The search runs over the template and
 * never over the output, so inserted text is not searched again. Nothing is kept between calls:
 * each one asks for the name anew and returns a string of its own. The markers are found as plain
 * character sequences, case-sensitive and without word boundaries, so new help text must not
 * contain them in capitals for any other purpose.
 */
#include "main/main.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "core/version.hpp"
#include "sys/program.hpp"

namespace kv {

namespace {

// VERSION stands for the program's version, PROG for its name.
constexpr std::string_view kUsage = R"(
Kovanta VERSION – Datenumzug zwischen Servern (Linux <-> Windows, jede Richtung)

AUFRUF
  PROG
      Assistent starten – führt Schritt für Schritt durch den Umzug
  PROG push VERBINDUNG [OPTIONEN] QUELLE... ZIEL
      von diesem Server zum anderen übertragen
  PROG pull VERBINDUNG [OPTIONEN] QUELLE... ZIEL
      vom anderen Server auf diesen holen
  PROG agent TOKEN [--port N] [--root ORDNER]
      diesen Server mit der Kovanta-App verbinden (den Befehl zeigt die App an)
  PROG app
      die App mit grafischer Oberfläche starten (unter Windows: Kovanta.exe)
  PROG listen [--port N] [--root ORDNER] [--mode both|receive|send] [--key SCHLÜSSEL] [--once] [--firewall]
      diesen Server als Gegenstelle bereitstellen (wartet auf die Verbindung)
  PROG scan [--exclude MUSTER] PFAD...
      Ordner analysieren: Größe, Inhalt, mögliche Probleme
  PROG selftest
      kompletter Funktionstest auf diesem Rechner (verändert nichts außerhalb eines Temp-Ordners)

  Ordner:  Der Inhalt von QUELLE landet in ZIEL (ZIEL wird eine Kopie von QUELLE).
  Datei:   Die Datei landet im Ordner ZIEL.
  Mehrere Quellen: jede landet in einem gleichnamigen Unterordner von ZIEL.

VERBINDUNG (eine von beiden)
  --ssh benutzer@server[:port]   Der andere Server ist Linux und per SSH erreichbar.
                                 Dort muss nichts installiert sein. SSH fragt nach dem Passwort.
      --ssh-key DATEI            privater SSH-Schlüssel statt Passwort
      --ssh-opt OPTION           zusätzliche SSH-Option (mehrfach möglich), z. B. StrictHostKeyChecking=accept-new
      --sudo                     auf dem anderen Server mit sudo arbeiten (nur passwortloses sudo)
      --keep-agent               den Agenten dort in ~/.kovanta-agent behalten und beim nächsten Mal
                                 nach Prüfung seiner SHA-256 wieder starten (ein Lauf ohne entfernt ihn)
  --peer kv://server:port/SCHLÜSSEL   Auf dem anderen Server läuft "PROG listen" (Windows oder Linux).
                                 Auch möglich: --peer server[:port] --key SCHLÜSSEL

OPTIONEN
  --delete               Spiegeln: am Ziel löschen, was es in der Quelle nicht (mehr) gibt
  --dry-run, -n          Probelauf: nur zeigen, was passieren würde
  --checksum, -c         Dateien per Prüfsumme statt Größe+Datum vergleichen (langsamer, gründlicher)
  --keep-newer           Dateien, die am Ziel neuer sind, nicht überschreiben
  --exclude MUSTER       ausschließen (mehrfach möglich): *.log, cache, /tmp, bilder/**/thumbs
  --no-default-excludes  Standard-Ausschlüsse abschalten (Linux: /proc, /sys, /dev, /run, /tmp ...;
                         Windows: pagefile.sys, System Volume Information, $Recycle.Bin ...)
  --chown BENUTZER[:GRUPPE]  Besitzer aller übertragenen Dateien am Linux-Ziel festlegen
  --no-owner             Besitzer nicht aus der Quelle übernehmen
  --compress auto|on|off Kompression (Standard: auto)
  --bwlimit MBIT         Bandbreite begrenzen (Mbit/s)
  --no-scan              Analyse vor der Übertragung überspringen (kein Gesamtfortschritt)
  --retries N            automatische Neuversuche bei Verbindungsabbruch (Standard: 5)
  --log-dir ORDNER       Ordner für das Protokoll

BEISPIELE
  PROG push --ssh root@203.0.113.10 /var/www /var/www
  PROG pull --ssh root@203.0.113.10 /home /var/www D:\Umzug
  PROG listen --root D:\Kundendaten --mode receive
  PROG push --peer kv://203.0.113.20:47600/7KQ2M-XH4RT-9BNWC-3FJPD /home/kunde D:\Kundendaten\kunde

  Ein erneuter Aufruf desselben Befehls überträgt nur, was neu oder geändert ist,
  und setzt abgebrochene große Dateien fort. Geändert ist eine Datei, deren Größe
  oder Änderungszeit abweicht – so genau, wie beide Dateisysteme die Zeit speichern
  (ext4, XFS, Btrfs: Nanosekunden; NTFS: 100 ns; exFAT: 10 ms). Ist eine Seite FAT
  oder ein Dateisystem, dessen Genauigkeit Kovanta nicht kennt (z. B. ein
  Netzlaufwerk), gelten Zeiten bis 2 Sekunden Abstand als gleich.

)";

}  // namespace

// Each pass copies the plain text up to the nearest marker, appends the replacement and moves
// `pos` behind the marker. In the first pass VERSION is found at offset 9, after the leading line
// break and "Kovanta ": nine characters are copied, the version follows, and `pos` becomes 16.
std::string usageText() {
  std::string name = progName();
  std::string_view version = kVersion;
  std::string text;
  // Only a size estimate that avoids regrowing: the template holds 13 PROG markers, so 16 names
  // leave some room. With more markers the string would still grow correctly by itself.
  text.reserve(kUsage.size() + 16 * name.size() + version.size());
  // Has no end condition of its own; the break after the last piece of plain text ends it. `pos`
  // grows by at least a marker's length in every other pass.
  for (std::size_t pos = 0;;) {
    std::size_t prog = kUsage.find("PROG", pos);
    std::size_t ver = kUsage.find("VERSION", pos);
    // npos is the largest value of its type, so a marker that is no longer found loses to one that
    // is, and the minimum is npos only when both are used up.
    std::size_t at = std::min(prog, ver);
    // With no marker left this takes the whole rest of the template, which is why the break comes
    // after the append and not before it.
    text.append(kUsage.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) break;
    // The markers begin with different letters and cannot share a position; the one tie, both
    // npos, has already left the loop.
    if (at == ver) {
      text += version;
      // 7 is the length of "VERSION", as 4 below is that of "PROG"; a renamed marker needs its
      // number changed too, or letters would be lost or left over.
      pos = at + 7;
    } else {
      text += name;
      pos = at + 4;
    }
  }
  return text;
}

}  // namespace kv
