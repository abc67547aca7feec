#!/usr/bin/env bash
# Installs every build and test dependency from Debian 12 packages.
# Idempotent: a second run only checks that everything is present.
# mariadb-server and openssh-server only provide the programs: the tests
# start private servers of their own (tests/support/mariadb.sh, sshd.sh),
# never the system services.
# The cross builds need two changes to apt's set-up, made once: the arm64
# architecture (for the aarch64 build's -dev packages) and a deb-src line of
# the main suite (scripts/windows-deps.sh builds the Windows libraries from
# Debian's sources).
# With the argument "fuzz" it adds AFL++ for the fuzzing campaigns of
# bench/fuzz.sh; the test command does not need it (its fuzz targets are
# replay programs built with the plain compiler).
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi

packages=(
  build-essential g++ cmake ninja-build pkg-config file
  libssl-dev zlib1g-dev libdeflate-dev libre2-dev libfmt-dev libc-ares-dev libxxhash-dev
  libboost1.81-dev libboost-json1.81-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  rsync pv openssh-client openssh-server util-linux procps
  python3 time bc
  python3-websockets
  chromium fonts-dejavu-core nodejs
  g++-mingw-w64-x86-64-posix
  mariadb-server mariadb-client
  wine64 unicode-data python3-six dpkg-dev
  g++-aarch64-linux-gnu qemu-user-static
  libssl-dev:arm64 zlib1g-dev:arm64 libdeflate-dev:arm64 libre2-dev:arm64 libc-ares-dev:arm64 libxxhash-dev:arm64
)
if [ "${1:-}" = fuzz ]; then packages+=(afl++); fi

sources=/etc/apt/sources.list.d/kovanta-src.sources
refresh=
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
  refresh=1
fi
if [ ! -f "$sources" ]; then
  $SUDO tee "$sources" >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  refresh=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})) || [ -n "$refresh" ]; then
  export DEBIAN_FRONTEND=noninteractive
  # Installing mariadb-server or openssh-server must not start the
  # machine's own database or ssh service (the tests start private ones):
  # while the packages install, the standard policy hook refuses every
  # service start, and it is removed again afterwards.
  if [[ " ${missing[*]} " == *" mariadb-server "* || " ${missing[*]} " == *" openssh-server "* ]] &&
    [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 0755 /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $SUDO apt-get update -qq
fi
if ((${#missing[@]})); then
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page tests drive the system's chromium with playwright-core, pinned
# in tests/page/package-lock.json; it must not fetch a browser of its own.
(cd "$(dirname "$0")/../tests/page" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
