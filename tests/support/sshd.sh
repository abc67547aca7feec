#!/usr/bin/env bash
# A private OpenSSH server for the SSH transport tests, started from
# Debian's openssh-server package without touching the machine's own ssh
# set-up: its own host key, configuration, authorized keys and pid file under
# STATE, port chosen free on 127.0.0.1, run as the user who runs the tests
# (no service, nothing read from /etc/ssh).
#
#   sshd.sh start STATE   start the server
#   sshd.sh stop STATE    stop it and remove STATE
#
# STATE/env holds the shell assignments a test reads:
#   KV_TEST_SSH_PORT, KV_TEST_SSH_USER, KV_TEST_SSH_DIR (= STATE),
#   KV_TEST_SSH_MOUNTS (yes, or the reason why the server cannot mount)
# Keys in STATE: id_plain logs in as anybody would; id_scenario runs
# login.sh first, which plays a login script or an unusual server as the
# client's KV_TEST_SCENARIO asks (sent with -o SetEnv=...); id_wrong is
# not authorized. known_hosts holds the host key.
# With KV_TEST_SSHD=none nothing is started and STATE/none says so.
set -euo pipefail

die() { echo "sshd.sh: $*" >&2; exit 1; }

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

stop_server() {
  local state=$1 pid
  [ -f "$state/sshd.pid" ] || return 0
  pid=$(cat "$state/sshd.pid" 2>/dev/null || true)
  # Only a server started with this folder's configuration is ours to stop.
  if [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$state/sshd_config"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$state/sshd.pid"
}

# What login.sh does for each scenario. Mount scenarios run the command in
# a private mount namespace, so the machine's own mounts stay as they are.
write_login_script() {
  local state=$1
  cat >"$state/login.sh" <<'LOGIN'
# The forced command of the id_scenario key.
state=$(dirname "$0")
scenario=${KV_TEST_SCENARIO:-plain}
# A home folder of the test's own, for what a login keeps there.
if [ -n "${KV_TEST_HOME:-}" ]; then HOME=$KV_TEST_HOME; export HOME; fi
case "$scenario" in
  banner)
    printf 'Willkommen auf dem Testserver\n\n*** Wartung am Sonntag ***\n'
    printf 'Letzte Anmeldung: gestern ' ;;
esac
if [ -d "$state/fake/$scenario" ]; then
  PATH="$state/fake/$scenario:$PATH"
  export PATH
fi
unshare_args=-m
[ "$(id -u)" -eq 0 ] || unshare_args=-rm
case "$scenario" in
  noexec)
    # $TMPDIR is a noexec tmpfs (room for a sanitizer build's program);
    # /var/tmp is a private folder whose contents the test inspects
    # afterwards.
    exec unshare $unshare_args sh -c 'mount -t tmpfs -o noexec,size=512m kvtmp "$TMPDIR" &&
      mount --bind "$KV_TEST_VARTMP" /var/tmp && exec sh -c "$SSH_ORIGINAL_COMMAND"' ;;
  notmp)
    export HOME=/nonexistent/kv-home
    exec unshare $unshare_args sh -c 'mount -t tmpfs -o ro kvtmp "$TMPDIR" &&
      mount -t tmpfs -o ro kvtmp /var/tmp && exec sh -c "$SSH_ORIGINAL_COMMAND"' ;;
esac
exec sh -c "$SSH_ORIGINAL_COMMAND"
LOGIN
  mkdir -p "$state/fake/freebsd" "$state/fake/armv7l" "$state/fake/aarch64" "$state/fake/sudo-password" \
    "$state/fake/sudo-nopasswd" "$state/fake/nomktemp" "$state/fake/stall"
  # A uname that answers -s and -m, alone or together, with other words.
  fake_uname() {
    printf '#!/bin/sh\nout=""\nfor a in "$@"; do case "$a" in -m) w=%s ;; *) w=%s ;; esac; out="${out:+$out }$w"; done\necho "$out"\n' \
      "$2" "$1" >"$3"
  }
  fake_uname FreeBSD amd64 "$state/fake/freebsd/uname"
  fake_uname Linux armv7l "$state/fake/armv7l/uname"
  fake_uname Linux aarch64 "$state/fake/aarch64/uname"
  printf '#!/bin/sh\necho "sudo: a password is required" >&2\nexit 1\n' >"$state/fake/sudo-password/sudo"
  printf '#!/bin/sh\n[ "$1" = -n ] || exit 1\nshift\nexec "$@"\n' >"$state/fake/sudo-nopasswd/sudo"
  # A server without mktemp; and one where the bootstrap, its folder made,
  # waits before its first word until the connection ends.
  printf '#!/bin/sh\necho "mktemp: not found" >&2\nexit 127\n' >"$state/fake/nomktemp/mktemp"
  printf '#!/bin/sh\ncat >/dev/null\nPATH=${PATH#*:} exec uname "$@"\n' >"$state/fake/stall/uname"
  chmod 0755 "$state"/fake/*/*
}

# Whether the server's user can mount a tmpfs in a private namespace.
probe_mounts() {
  local state=$1 args=-m
  [ "$(id -u)" -eq 0 ] || args=-rm
  mkdir -p "$state/probe"
  if out=$(unshare $args sh -c "mount -t tmpfs -o noexec,size=1m kvprobe '$state/probe'" 2>&1); then
    echo yes
  else
    echo "no tmpfs can be mounted here: ${out:-unshare failed}" | tr -d "\n'\"" | head -c 200
  fi
  rmdir "$state/probe"
}

start_server() {
  local state=$1 sshd user port
  sshd=$(command -v sshd || true)
  [ -n "$sshd" ] || { [ -x /usr/sbin/sshd ] && sshd=/usr/sbin/sshd; } || die "no sshd (install openssh-server: scripts/install-deps.sh)"
  command -v ssh-keygen >/dev/null || die "no ssh-keygen (install openssh-client)"
  user=$(id -un)
  mkdir -p "$state/tmp" "$state/vartmp"
  chmod 0700 "$state"
  ssh-keygen -q -t ed25519 -N '' -C kv-test-host -f "$state/host_ed25519"
  for key in plain scenario wrong; do
    ssh-keygen -q -t ed25519 -N '' -C "kv-test-$key" -f "$state/id_$key"
  done
  write_login_script "$state"
  {
    echo "$(cat "$state/id_plain.pub")"
    echo "command=\"/bin/sh $state/login.sh\",no-pty,no-port-forwarding,no-agent-forwarding,no-X11-forwarding $(cat "$state/id_scenario.pub")"
  } >"$state/authorized_keys"

  for attempt in 1 2 3; do
    port=$(free_port)
    cat >"$state/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $state/host_ed25519
PidFile $state/sshd.pid
AuthorizedKeysFile $state/authorized_keys
AllowUsers $user
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PrintMotd no
PrintLastLog no
AcceptEnv KV_TEST_* TMPDIR
LogLevel ERROR
EOF
    echo "[127.0.0.1]:$port $(cut -d' ' -f1-2 "$state/host_ed25519.pub")" >"$state/known_hosts"
    # An absolute path, as sshd requires to re-execute itself. As root,
    # sshd wants its privilege separation folder /run/sshd, which only the
    # system service creates; where it is missing, the server runs in a
    # mount namespace of its own with a private /run that has one, so the
    # machine's /run stays as it is.
    if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
      unshare -m sh -c 'mount -t tmpfs -o mode=0755 kvrun /run && mkdir -m 0755 /run/sshd && exec "$@"' sh \
        "$sshd" -f "$state/sshd_config" -E "$state/sshd.log" </dev/null
    else
      "$sshd" -f "$state/sshd_config" -E "$state/sshd.log" </dev/null
    fi
    for _ in $(seq 100); do
      if ssh -F /dev/null -o BatchMode=yes -o IdentitiesOnly=yes -o UserKnownHostsFile="$state/known_hosts" \
        -o GlobalKnownHostsFile=/dev/null -i "$state/id_plain" -p "$port" "$user@127.0.0.1" true </dev/null 2>/dev/null; then
        break 2
      fi
      sleep 0.1
    done
    stop_server "$state"
    [ "$attempt" -eq 3 ] && { tail -20 "$state/sshd.log" >&2; die "sshd in $state did not start"; }
  done
  cat >"$state/env" <<EOF
KV_TEST_SSH_PORT=$port
KV_TEST_SSH_USER=$user
KV_TEST_SSH_DIR=$state
KV_TEST_SSH_MOUNTS=$(probe_mounts "$state")
EOF
  echo "$("$sshd" -V 2>&1 | head -1) on 127.0.0.1:$port as $user ($state)"
}

cmd=${1:-}
state=${2:-}
[ -n "$cmd" ] && [ -n "$state" ] || die "usage: sshd.sh start STATE | stop STATE"
case "$state" in /*) ;; *) state=$PWD/$state ;; esac
case "$cmd" in
  start)
    stop_server "$state"
    rm -rf "$state"
    mkdir -p "$state"
    if [ "${KV_TEST_SSHD:-}" = none ]; then
      : >"$state/none"
      echo "KV_TEST_SSHD=none: no sshd started; the SSH tests skip"
      exit 0
    fi
    start_server "$state" || { stop_server "$state"; exit 1; }
    ;;
  stop)
    stop_server "$state"
    rm -rf "$state"
    ;;
  *) die "unknown command $cmd" ;;
esac
