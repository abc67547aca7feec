#!/bin/sh
# Kovanta: richtet auf einem Linux-Zielserver einen Datenbank-Server ein.
#
# Der Agent startet dieses Skript mit "sh -s" und gibt es über die
# Standardeingabe. Parameter kommen nur über die Umgebung:
#   KV_PMA=1         auch phpMyAdmin einrichten (nur Debian/Ubuntu)
#   KV_LANG=en       Meldungen auf Englisch, sonst Deutsch
# Ergebnisse stehen in eigenen Zeilen, die der Agent auswertet und nicht
# anzeigt: "KV-RESULT schlüssel=wert" (user, pass, url) und "KV-ERR text".
# Alle anderen Zeilen sind Fortschrittsmeldungen für den Benutzer.
#
# Das Skript ändert weder die Netzwerk-Einstellungen des Datenbank-Servers
# noch die Firewall, lädt nichts außerhalb der Paketquellen der
# Distribution und spielt keine System-Aktualisierung ein. Der root-Zugang
# der Datenbank bleibt, wie er ist.
#
# Passwörter stehen nie auf einer Befehlszeile (die jeder in der
# Prozessliste sieht) und nie in einer Fortschrittsmeldung: Sie gehen nur
# über die Standardeingabe an die Programme und über die KV-RESULT-Zeile
# an den Agenten.

set -eu
LC_ALL=C
LANG=C
DEBIAN_FRONTEND=noninteractive
export LC_ALL LANG DEBIAN_FRONTEND

# Gibt eine Meldung aus: $1 auf Deutsch, $2 auf Englisch.
say() {
  if [ "${KV_LANG:-de}" = en ]; then
    printf '%s\n' "$2"
  else
    printf '%s\n' "$1"
  fi
}

# Meldet einen Fehler als KV-ERR-Zeile und beendet das Skript.
die() {
  if [ "${KV_LANG:-de}" = en ]; then
    printf 'KV-ERR %s\n' "$2"
  else
    printf 'KV-ERR %s\n' "$1"
  fi
  exit 1
}

have() {
  command -v "$1" >/dev/null 2>&1
}

# Ob der Dienst-Manager eine Unit dieses Namens kennt (auch als Alias).
unit_exists() {
  systemctl list-unit-files --no-legend --no-pager "$1.service" 2>/dev/null | grep -q "^$1\.service"
}

# 24 Zeichen aus A-Z, a-z und 0-9, gewonnen aus 512 Zufallsbytes.
random_password() {
  head -c 512 /dev/urandom | tr -dc 'A-Za-z0-9' | head -c 24
}

# Zeigt die Ausgabe eines Programms, ohne Zeilen, die das Passwort $1
# enthalten (etwa eine Fehlermeldung, die die Anweisung zitiert).
show_without() {
  while IFS= read -r line; do
    case $line in
      *"$1"*) ;;
      *) printf '%s\n' "$line" ;;
    esac
  done
}

main() {
  # 1. Nur root darf Pakete installieren und Dienste starten.
  [ "$(id -u)" = 0 ] || die "Die Installation braucht root-Rechte." "The installation needs root privileges."

  # 2. Paketmanager der Distribution.
  if have apt-get; then
    PM=apt-get
  elif have dnf; then
    PM=dnf
  elif have yum; then
    PM=yum
  else
    die "Kein unterstützter Paketmanager gefunden (apt, dnf oder yum)." \
      "No supported package manager found (apt, dnf or yum)."
  fi

  # 3. Einen vorhandenen Server weiterverwenden, sonst MariaDB installieren.
  if unit_exists mariadb || unit_exists mysql || unit_exists mysqld; then
    say "Ein Datenbank-Server ist bereits installiert – er wird weiterverwendet." \
      "A database server is already installed – it will be kept."
  else
    say "Installiere MariaDB-Server ..." "Installing MariaDB server ..."
    if [ "$PM" = apt-get ]; then
      apt-get update -qq || die "Die Paketlisten konnten nicht aktualisiert werden (apt-get update)." \
        "The package lists could not be updated (apt-get update)."
      apt-get install -y -q mariadb-server || die "MariaDB konnte nicht installiert werden (apt-get install mariadb-server)." \
        "MariaDB could not be installed (apt-get install mariadb-server)."
    else
      "$PM" install -y mariadb-server || die "MariaDB konnte nicht installiert werden ($PM install mariadb-server)." \
        "MariaDB could not be installed ($PM install mariadb-server)."
    fi
  fi

  # 4. Den Dienst einschalten und starten; der erste Start, der gelingt, zählt.
  STARTED=
  for unit in mariadb mysql mysqld; do
    unit_exists "$unit" || continue
    systemctl enable "$unit" >/dev/null 2>&1 || true
    if systemctl start "$unit"; then
      STARTED=$unit
      break
    fi
  done
  [ -n "$STARTED" ] || die "Der Datenbank-Dienst ließ sich nicht starten (systemctl start mariadb)." \
    "The database service could not be started (systemctl start mariadb)."

  # 5. Das Kommandozeilen-Programm der Datenbank.
  if have mariadb; then
    SQL=mariadb
  elif have mysql; then
    SQL=mysql
  else
    die "Das Programm mysql/mariadb fehlt nach der Installation." \
      "The mysql/mariadb program is missing after the installation."
  fi

  # 6. Warten, bis sich root des Betriebssystems ohne Passwort anmelden kann
  #    (der frisch gestartete Dienst braucht einen Moment): höchstens 30 Pausen.
  FAILURES=0
  until "$SQL" -e 'SELECT 1' >/dev/null 2>&1; do
    FAILURES=$((FAILURES + 1))
    [ "$FAILURES" -le 30 ] || die "Keine Anmeldung als root an der Datenbank möglich. Ist für root ein Passwort gesetzt? Dann die Zugangsdaten in der App eintragen und die Installation abwählen." \
      "Cannot log in to the database as root. Is a password set for root? Then enter the login in the app and untick the installation."
    sleep 1
  done

  # 7. Version anzeigen.
  VERSION=$("$SQL" -N -B -e 'SELECT VERSION()' 2>/dev/null) || VERSION='?'
  [ -n "$VERSION" ] || VERSION='?'
  say "Datenbank läuft: $VERSION" "Database is running: $VERSION"

  # 8. Zufallspasswort für den Verwalter-Benutzer.
  PASS=$(random_password) || PASS=
  [ "${#PASS}" -eq 24 ] || die "Es konnte kein Zufallspasswort erzeugt werden." "No random password could be generated."

  # 9. Verwalter-Benutzer anlegen oder, wenn es ihn schon gibt, mit dem neuen
  #    Passwort versehen. Nur über localhost erreichbar.
  if ! OUTPUT=$("$SQL" 2>&1 <<EOF
CREATE USER IF NOT EXISTS 'kovanta'@'localhost' IDENTIFIED BY '$PASS';
ALTER USER 'kovanta'@'localhost' IDENTIFIED BY '$PASS';
GRANT ALL PRIVILEGES ON *.* TO 'kovanta'@'localhost' WITH GRANT OPTION;
FLUSH PRIVILEGES;
EOF
  ); then
    printf '%s\n' "$OUTPUT" | show_without "$PASS"
    die "Der Verwalter-Benutzer konnte nicht angelegt werden." "The admin user could not be created."
  fi
  say "Verwalter-Benutzer 'kovanta' angelegt (nur lokal erreichbar)." \
    "Admin user 'kovanta' created (reachable locally only)."
  printf 'KV-RESULT user=kovanta\n'
  printf 'KV-RESULT pass=%s\n' "$PASS"

  # 10. phpMyAdmin, nur auf Wunsch und nur mit apt.
  if [ "${KV_PMA:-0}" = 1 ]; then
    if [ "$PM" != apt-get ]; then
      say "Hinweis: phpMyAdmin wird nur unter Debian/Ubuntu automatisch eingerichtet – übersprungen." \
        "Note: phpMyAdmin is only set up automatically on Debian/Ubuntu – skipped."
    else
      say "Installiere Apache, PHP und phpMyAdmin ..." "Installing Apache, PHP and phpMyAdmin ..."
      PMA_PASS=$(random_password) || PMA_PASS=
      [ "${#PMA_PASS}" -eq 24 ] || die "Es konnte kein Zufallspasswort erzeugt werden." "No random password could be generated."
      # Die Fragen der Pakete im Voraus beantworten: eigene Datenbank von
      # phpMyAdmin automatisch einrichten, für apache2 konfigurieren.
      if debconf-set-selections <<EOF && apt-get install -y -q apache2 php libapache2-mod-php php-mysql php-mbstring phpmyadmin
phpmyadmin phpmyadmin/dbconfig-install boolean true
phpmyadmin phpmyadmin/reconfigure-webserver multiselect apache2
phpmyadmin phpmyadmin/mysql/app-pass password $PMA_PASS
phpmyadmin phpmyadmin/app-password-confirm password $PMA_PASS
EOF
      then
        if [ ! -e /etc/apache2/conf-enabled/phpmyadmin.conf ] && [ -e /etc/phpmyadmin/apache.conf ]; then
          { ln -sf /etc/phpmyadmin/apache.conf /etc/apache2/conf-available/phpmyadmin.conf &&
            a2enconf phpmyadmin; } >/dev/null 2>&1 || true
        fi
        systemctl enable apache2 >/dev/null 2>&1 || true
        systemctl reload apache2 >/dev/null 2>&1 || systemctl restart apache2 >/dev/null 2>&1 || true
        ADDRESS=
        for address in $(hostname -I 2>/dev/null || true); do
          ADDRESS=$address
          break
        done
        say "phpMyAdmin ist eingerichtet. Anmeldung mit dem Benutzer 'kovanta'." \
          "phpMyAdmin is set up. Log in with the user 'kovanta'."
        printf 'KV-RESULT url=http://%s/phpmyadmin/\n' "${ADDRESS:-SERVER-IP}"
      else
        say "Hinweis: phpMyAdmin ließ sich nicht installieren (Paket nicht verfügbar?). Die Datenbank selbst ist eingerichtet." \
          "Note: phpMyAdmin could not be installed (package not available?). The database itself is set up."
      fi
    fi
  fi

  # 11. Fertig.
  say "Fertig." "Done."
}

# Der ganze Ablauf steht in main, damit die Shell das Skript vollständig
# gelesen hat, bevor etwas läuft: Programme, die von der Standardeingabe
# lesen wollen, bekommen so nichts vom Skript, sondern /dev/null.
main </dev/null
