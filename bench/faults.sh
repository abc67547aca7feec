#!/usr/bin/env bash
# A fault campaign on loopback: push runs into a `kovanta listen` child on
# 127.0.0.1 are faulted at a random point, each kind ROUNDS times:
#   local-kill   the pushing program is killed (SIGKILL)
#   agent-kill   the listener is killed and started again
#   ctrl-c       the pushing program gets SIGINT
#   cut          a proxy in between drops the connection
#   stall        a proxy in between stops forwarding and keeps both sockets
#                open (both ends watch with a 2 s silence bound here)
#   disk-full    the target is a small tmpfs that the changes do not fit
#                into (needs root; skipped otherwise)
#   changed      a large source file is overwritten in place while it is sent
#   ssh-kill     a push through a private sshd (tests/support/sshd.sh, on
#                127.0.0.1) whose program is killed, SIGKILL and SIGINT in
#                turn, every other time while it connects and uploads the
#                agent, else while it transfers; afterwards the server must
#                hold no bootstrap folder and no process of the session, and
#                a Ctrl+C must end with 130 (skipped where no sshd starts)
# Before each run some files of the source get a new version. After each:
# every file under its final name at the target is one of the versions its
# source had; then a clean rerun must end with exit 0, the target equal to
# the source, no partial file left, and the listener back at its resting
# number of threads (the rerun of ssh-kill goes through ssh, and nothing of
# it may be left on the server either). The counts are printed at the end;
# exit 1 if any check failed.
#
# Usage: [ROUNDS=20] [FILES=3000] [KINDS="cut stall ..."] bench/faults.sh BUILD-DIR [WORK-DIR]
set -uo pipefail

build=${1:?usage: bench/faults.sh BUILD-DIR [WORK-DIR]}
here=$(cd "$(dirname "$0")" && pwd)
kv=$(cd "$build" && pwd)/kovanta
work=${2:-$(mktemp -d /tmp/kv-faults.XXXXXX)}
rounds=${ROUNDS:-20}
files=${FILES:-3000}
key=70Q2M-XH41T-9BNWC-3FJPD
export KV_TEST_SILENCE_MS=2000
unset KV_LANG KV_KEY
[ -x "$kv" ] || { echo "no kovanta in $build" >&2; exit 2; }

src=$work/src dst=$work/dst logs=$work/logs versions=$work/versions
mkdir -p "$src" "$dst" "$logs"
: >"$versions"
children=()
sshd_state=$work/sshd agent_tmp=$work/agent-tmp ssh_ready=
cleanup() {
  for p in "${children[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  mountpoint -q "$dst" 2>/dev/null && umount "$dst"
  [ -z "$ssh_ready" ] || bash "$here/../tests/support/sshd.sh" stop "$sshd_state" >/dev/null 2>&1
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Every version a source file ever had, as "path hash" lines.
record() {
  (cd "$src" && find . -type f -print0 | xargs -0 sha256sum) | awk '{print $2, $1}' >>"$versions"
  sort -u -o "$versions" "$versions"
}

# A new version of a few small files and of two large ones.
change_source() {
  local i
  for i in $(shuf -i 1-"$files" -n 50); do
    head -c $((RANDOM % 9000 + 1)) /dev/urandom >"$src/d$((i % 60))/f$i.txt"
  done
  for i in $(shuf -i 1-6 -n 2); do head -c $(((RANDOM % 16 + 16) << 20)) /dev/urandom >"$src/large/big$i.bin"; done
  record
}

port=$(free_port)
listener_pid=
start_listener() {
  "$kv" listen --bind 127.0.0.1 --port "$port" --key "$key" >>"$work/listener.out" 2>&1 &
  listener_pid=$!
  children+=("$listener_pid")
  for _ in $(seq 100); do grep -q "Beenden mit Strg+C" "$work/listener.out" 2>/dev/null && return; sleep 0.1; done
}
threads() { awk '/^Threads:/ {print $2}' "/proc/$listener_pid/status" 2>/dev/null; }

# A TCP proxy whose first connection meets MODE (cut, stall) after N bytes.
start_proxy() {
  local mode=$1 after=$2 listen_port=$3
  python3 - "$mode" "$after" "$listen_port" "$port" <<'EOF' &
import socket, sys, threading, time
mode, after, lport, up = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", lport)); srv.listen(8)
first = [True]
def pump(a, b, state):
    try:
        while True:
            data = a.recv(65536)
            if not data: break
            if state["fault"]:
                if mode == "stall":
                    while True: time.sleep(1)
                break
            b.sendall(data)
            state["moved"] += len(data)
            if state["first"] and state["moved"] >= after: state["fault"] = True
    except OSError: pass
    if not (state["fault"] and mode == "stall"):
        for s in (a, b):
            try: s.shutdown(socket.SHUT_RDWR)
            except OSError: pass
while True:
    c, _ = srv.accept()
    u = socket.create_connection(("127.0.0.1", up))
    state = {"moved": 0, "fault": False, "first": first[0]}
    first[0] = False
    for a, b in ((c, u), (u, c)):
        threading.Thread(target=pump, args=(a, b, state), daemon=True).start()
EOF
  proxy_pid=$!
  children+=("$proxy_pid")
  for _ in $(seq 100); do ss -ltn | grep -q ":$listen_port " && return; sleep 0.1; done
}

# A function started with & runs in a subshell of its own, and $! names
# that subshell: a signal sent there never reached the program, which ran
# on to its end. In such a subshell the program takes its place instead.
run() { if [ "$BASHPID" != "$$" ]; then exec "$@"; else "$@"; fi; }

push() { run "$kv" push --peer "kv://127.0.0.1:$1/$key" --log-dir "$logs" --compress off "${@:2}" "$src" "$dst"; }

# Through the private sshd, as the tests log in; the server's side gets its
# own temporary folder and the same silence bound. A background child of
# this shell would ignore SIGINT until the program takes it over; an
# operator's Ctrl+C is never ignored, so neither is this one.
default_int=()
env --default-signal=INT true 2>/dev/null && default_int=(env --default-signal=INT)
push_ssh() {
  run "${default_int[@]}" "$kv" push --ssh "$KV_TEST_SSH_USER@127.0.0.1:$KV_TEST_SSH_PORT" \
    --ssh-key "$KV_TEST_SSH_DIR/id_plain" \
    --ssh-opt BatchMode=yes --ssh-opt IdentitiesOnly=yes --ssh-opt StrictHostKeyChecking=yes \
    --ssh-opt "UserKnownHostsFile=$KV_TEST_SSH_DIR/known_hosts" --ssh-opt GlobalKnownHostsFile=/dev/null \
    --ssh-opt "SetEnv=TMPDIR=$agent_tmp KV_TEST_SILENCE_MS=$KV_TEST_SILENCE_MS" \
    --log-dir "$logs" --compress off "$@" "$src" "$dst"
}
start_sshd() {
  bash "$here/../tests/support/sshd.sh" start "$sshd_state" >"$work/sshd.out" 2>&1 && [ -f "$sshd_state/env" ] ||
    return 1
  ssh_ready=1
  # shellcheck disable=SC1091
  . "$sshd_state/env"
  mkdir -p "$agent_tmp"
}

# The processes the server started for a push through ssh (the bootstrap
# shell, its helpers, the agent): their environment holds the temporary
# folder sent along, which nothing else here has.
server_processes() { grep -lzxF "TMPDIR=$agent_tmp" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3; }

# Nothing of a session through ssh is left on the server once it ended: the
# session's processes end on their own (bounded wait), and its private folder
# and agent file are gone.
check_server() {
  local kind=$1 n=$2 left p
  for _ in $(seq 300); do [ -z "$(server_processes)" ] && break; sleep 0.1; done
  left=$(server_processes)
  if [ -n "$left" ]; then
    echo "  $kind $n: processes left on the server:"
    for p in $left; do echo "    $p $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | head -c 100)"; done
    failures=$((failures + 1))
    for p in $left; do kill -KILL "$p" 2>/dev/null; done
  fi
  left=$(find "$agent_tmp" -mindepth 1 -maxdepth 2 | head -3)
  if [ -n "$left" ]; then
    echo "  $kind $n: left in the server's temporary folder: $left"
    failures=$((failures + 1))
    find "$agent_tmp" -mindepth 1 -delete
  fi
}

failures=0
check() {
  local kind=$1 n=$2 bad
  # Every file under its final name is a version its source had.
  bad=$( (cd "$dst" && find . -type f ! -name '*.kvpart' -print0 | xargs -0 -r sha256sum) | awk '{print $2, $1}' |
    sort | comm -23 - "$versions" | head -3)
  if [ -n "$bad" ]; then echo "  $kind $n: mixed file under its final name: $bad"; failures=$((failures + 1)); fi
  if mountpoint -q "$dst"; then
    # The disk-full target is left as it is; the rerun goes to the real disk.
    umount "$dst"
  fi
  local rerun=(push "$port")
  [ "$kind" != ssh-kill ] || rerun=(push_ssh)
  if ! "${rerun[@]}" >"$work/rerun.out" 2>&1; then
    echo "  $kind $n: clean rerun failed:"; tail -5 "$work/rerun.out"; failures=$((failures + 1))
  fi
  if ! diff -r "$src" "$dst" >/dev/null; then echo "  $kind $n: target differs after the rerun"; failures=$((failures + 1)); fi
  if [ -n "$(find "$dst" -name '*.kvpart' | head -1)" ]; then
    echo "  $kind $n: partial file left"; failures=$((failures + 1))
  fi
  [ "$kind" != ssh-kill ] || check_server "$kind-rerun" "$n"
  local t
  # A listener started again keeps its lasting threads from its first session on.
  if [ -z "$resting" ]; then sleep 1; resting=$(threads); fi
  for _ in $(seq 100); do t=$(threads); [ "${t:-0}" -le "$resting" ] && break; sleep 0.1; done
  if [ "${t:-0}" -gt "$resting" ]; then echo "  $kind $n: listener threads $t, resting $resting"; failures=$((failures + 1)); fi
}

echo "tree: $files small files and 6 large ones in $src"
for i in $(seq "$files"); do
  mkdir -p "$src/d$((i % 60))"
  head -c $((RANDOM % 9000 + 1)) /dev/urandom >"$src/d$((i % 60))/f$i.txt"
done
mkdir -p "$src/large"
for i in $(seq 6); do head -c $(((RANDOM % 16 + 16) << 20)) /dev/urandom >"$src/large/big$i.bin"; done
record
start_listener
push "$port" >/dev/null 2>&1 || { echo "the first copy failed" >&2; exit 2; }
sleep 1
resting=$(threads)

kinds=${KINDS:-local-kill agent-kill ctrl-c cut stall disk-full changed ssh-kill}

# How long a push through ssh takes to connect (login, the agent's upload)
# and in all, so that its kills fall into either.
connect_ms= run_ms= transfer_ms=
if [[ " $kinds " != *" ssh-kill "* ]]; then
  :
elif ! start_sshd; then
  echo "ssh-kill: the private sshd did not start: $(tail -1 "$work/sshd.out")"
else
  change_source
  t0=$(date +%s%N)
  push_ssh >"$work/run.out" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    if [ -z "$connect_ms" ] && grep -q "\[OK\] Verbunden mit" "$work/run.out"; then
      connect_ms=$((($(date +%s%N) - t0) / 1000000))
    fi
    sleep 0.02
  done
  wait "$pid" || { echo "the first push through ssh failed:" >&2; tail -5 "$work/run.out" >&2; exit 2; }
  run_ms=$((($(date +%s%N) - t0) / 1000000))
  check_server ssh-first 0
  echo "push through ssh: connected after ${connect_ms:-?} ms, done after $run_ms ms"
  connect_ms=${connect_ms:-$run_ms}
  transfer_ms=$((run_ms - connect_ms))
fi
# Seconds between A and B milliseconds, at random.
pick() { awk -v r=$RANDOM -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", (a + r / 32768 * (b - a)) / 1000}'; }

declare -A done_count ssh_landed
started=$(date +%s)
for kind in $kinds; do
  if [ "$kind" = disk-full ] && [ "$(id -u)" != 0 ]; then echo "disk-full: skipped (needs root)"; continue; fi
  if [ "$kind" = ssh-kill ] && [ -z "$run_ms" ]; then echo "ssh-kill: skipped (no sshd)"; continue; fi
  for n in $(seq "$rounds"); do
    change_source
    delay=$(awk -v r=$RANDOM 'BEGIN {printf "%.2f", 0.2 + r % 2000 / 1000}')
    case $kind in
      local-kill | ctrl-c | agent-kill | changed)
        push "$port" >"$work/run.out" 2>&1 &
        pid=$!
        sleep "$delay"
        case $kind in
          local-kill) kill -KILL "$pid" 2>/dev/null ;;
          ctrl-c) kill -INT "$pid" 2>/dev/null ;;
          agent-kill)
            kill -KILL "$listener_pid" 2>/dev/null
            wait "$listener_pid" 2>/dev/null
            ;;
          changed)
            f=$src/large/big$(shuf -i 1-6 -n 1).bin
            head -c "$(stat -c %s "$f")" /dev/urandom | dd of="$f" conv=notrunc status=none
            record
            ;;
        esac
        wait "$pid" 2>/dev/null
        if [ "$kind" = agent-kill ]; then
          start_listener
          resting=
        fi
        ;;
      cut | stall)
        pport=$(free_port)
        start_proxy "$kind" $(((RANDOM % 40 + 1) << 20)) "$pport"
        push "$pport" --retries 1 >"$work/run.out" 2>&1
        kill "$proxy_pid" 2>/dev/null
        wait "$proxy_pid" 2>/dev/null
        ;;
      ssh-kill)
        # Odd rounds while it connects and uploads the agent, even ones once
        # it says it is connected, within the time a transfer took; SIGKILL
        # in rounds 1, 4, 5, 8, ..., SIGINT in the others, so every four
        # rounds meet each pairing once. The machine's load moves the
        # phases, so each connected round measures the connection again.
        signal=INT
        case $((n % 4)) in 0 | 1) signal=KILL ;; esac
        t0=$(date +%s%N)
        push_ssh >"$work/run.out" 2>&1 &
        pid=$!
        if [ $((n % 2)) = 1 ]; then
          delay=$(pick 50 "$connect_ms")
        else
          while kill -0 "$pid" 2>/dev/null && ! grep -q "\[OK\] Verbunden mit" "$work/run.out"; do sleep 0.02; done
          connect_ms=$((($(date +%s%N) - t0) / 1000000))
          delay=$(pick 0 "$transfer_ms")
        fi
        sleep "$delay"
        kill -"$signal" "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
        code=$?
        # Where the kill landed, as the program's own output tells.
        if [ "$code" = 0 ]; then landed=done
        elif grep -q "\[OK\] Verbunden mit" "$work/run.out"; then landed=connected
        else landed=connecting; fi
        ssh_landed[$landed]=$((${ssh_landed[$landed]:-0} + 1))
        if [ "$signal" = INT ] && [ "$code" != 130 ] && [ "$code" != 0 ]; then
          echo "  $kind $n: Ctrl+C after ${delay}s ended with $code:"; tail -3 "$work/run.out"
          failures=$((failures + 1))
        fi
        # The target is looked at once the server's side has ended.
        check_server "$kind" "$n"
        ;;
      disk-full)
        mount -t tmpfs -o size=$(((RANDOM % 40 + 20) << 20)) tmpfs "$dst"
        push "$port" >"$work/run.out" 2>&1
        ;;
    esac
    check "$kind" "$n"
    done_count[$kind]=$((${done_count[$kind]:-0} + 1))
  done
done

echo
echo "faults run ($(($(date +%s) - started)) s):"
for kind in $kinds; do printf '  %-11s %s\n' "$kind" "${done_count[$kind]:-0}"; done
if [ -n "${done_count[ssh-kill]:-}" ]; then
  echo "  ssh-kill while connecting: ${ssh_landed[connecting]:-0}, once connected: ${ssh_landed[connected]:-0}," \
    "after the end: ${ssh_landed[done]:-0}"
fi
echo "failed checks: $failures"
[ "$failures" -eq 0 ]
