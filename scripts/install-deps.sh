#!/usr/bin/env bash
# Installs every build and test dependency from Debian 12 packages.
# Idempotent: a second run only checks that everything is present.
# mariadb-server only provides the programs: the tests start private
# servers of their own (tests/support/mariadb.sh), never the system service.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config file
  libssl-dev zlib1g-dev libdeflate-dev libre2-dev libfmt-dev
  libboost1.81-dev libboost-json1.81-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  rsync openssh-client openssh-server util-linux procps
  python3 time bc
  g++-mingw-w64-x86-64-posix
  mariadb-server mariadb-client
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  # Installing mariadb-server must not start the machine's own database
  # service: while the packages install, the standard policy hook refuses
  # every service start, and it is removed again afterwards.
  if [[ " ${missing[*]} " == *" mariadb-server "* ]] && [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 0755 /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
