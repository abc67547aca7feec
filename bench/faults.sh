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
# Before each run some files of the source get a new version. After each:
# every file under its final name at the target is one of the versions its
# source had; then a clean rerun must end with exit 0, the target equal to
# the source, no partial file left, and the listener back at its resting
# number of threads. The counts are printed at the end; exit 1 if any check
# failed.
#
# Usage: [ROUNDS=20] [FILES=3000] bench/faults.sh BUILD-DIR [WORK-DIR]
set -uo pipefail

build=${1:?usage: bench/faults.sh BUILD-DIR [WORK-DIR]}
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
cleanup() {
  for p in "${children[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  mountpoint -q "$dst" 2>/dev/null && umount "$dst"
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

push() { "$kv" push --peer "kv://127.0.0.1:$1/$key" --log-dir "$logs" --compress off "${@:2}" "$src" "$dst"; }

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
  if ! push "$port" >"$work/rerun.out" 2>&1; then
    echo "  $kind $n: clean rerun failed:"; tail -5 "$work/rerun.out"; failures=$((failures + 1))
  fi
  if ! diff -r "$src" "$dst" >/dev/null; then echo "  $kind $n: target differs after the rerun"; failures=$((failures + 1)); fi
  if [ -n "$(find "$dst" -name '*.kvpart' | head -1)" ]; then
    echo "  $kind $n: partial file left"; failures=$((failures + 1))
  fi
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

declare -A done_count
kinds="local-kill agent-kill ctrl-c cut stall disk-full changed"
started=$(date +%s)
for kind in $kinds; do
  if [ "$kind" = disk-full ] && [ "$(id -u)" != 0 ]; then echo "disk-full: skipped (needs root)"; continue; fi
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
echo "failed checks: $failures"
[ "$failures" -eq 0 ]
