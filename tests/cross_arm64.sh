#!/usr/bin/env bash
# The aarch64 build, run here under qemu's user-mode emulator: it is a fully
# static aarch64 program, answers version and agent-check, holds a whole
# agent-stdio conversation, and receives a real tree pushed by this build,
# which is then pulled back; both copies are compared entry by entry.
# Skipped (77) unless build/arm64 exists, failing instead when
# KV_REQUIRE_CROSS is set (the test command builds it first).
set -euo pipefail
# The project's version, as CMakeLists.txt gives it to the program.
version=$(sed -nE 's/^project\(kovanta VERSION ([0-9.]+).*/\1/p' "$(dirname "$0")/../CMakeLists.txt")
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$(dirname "$bin")/.." && pwd)
arm=$build/arm64/kovanta
driver=$(dirname "$bin")/bench/bench_remote_copy
if grep -q 'KV_SANITIZE:BOOL=ON' "$(dirname "$bin")/CMakeCache.txt" 2>/dev/null; then
  echo "checked in the release configuration"; exit 77
fi
missing() {
  if [ -n "${KV_REQUIRE_CROSS:-}" ]; then echo "FAIL: $1"; exit 1; fi
  echo "skipped: $1"; exit 77
}
[ -x "$bin" ] || missing "no program at $bin"
[ -x "$arm" ] || missing "no aarch64 build at $arm (bash scripts/build.sh arm64)"
[ -x "$driver" ] || missing "no $driver"
command -v qemu-aarch64-static >/dev/null || missing "no qemu-aarch64-static (package qemu-user-static)"

what=$(file -L "$arm")
echo "$what"
case "$what" in
  *"ARM aarch64"*"statically linked"*) ;;
  *) echo "FAIL: not a static aarch64 program"; exit 1 ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
agent=$work/agent
printf '#!/bin/sh\nexec qemu-aarch64-static %q "$@"\n' "$arm" > "$agent"
chmod +x "$agent"

out=$("$agent" version)
[ "$out" = "Kovanta $version" ] || { echo "FAIL: version printed: $out"; exit 1; }
out=$("$agent" agent-check)
[ "$out" = "ok" ] || { echo "FAIL: agent-check printed: $out"; exit 1; }
# A whole session: greeting, Hello answered with Hello, quit.
conversation() {
  local hello='{"proto":2,"version":"'"$version"'","os":"posix","system":"x","host":"","user":"","admin":false,"home":"/","allow_send":true,"allow_recv":true}'
  { printf 'H'; printf "\\x00\\x00\\x00\\x$(printf %02x $(( ${#hello} + 1 )))"; printf '%s\n' "$hello"; printf 'Q\0\0\0\0'; } |
    "$@" agent-stdio > "$work/session"
  [ "$(head -c 12 "$work/session" | tr -d '\0')" = "KV-AGENT-1" ] || { echo "FAIL: no agent greeting"; exit 1; }
  [ "$(tail -c +13 "$work/session" | head -c 1)" = "H" ] || { echo "FAIL: no Hello answer"; exit 1; }
}
conversation "$agent"
grep -aq '"os":"posix"' "$work/session" || { echo "FAIL: the agent's Hello: $(tail -c +18 "$work/session")"; exit 1; }
echo "version, agent-check and agent-stdio answer under qemu"

python3 "$here/cross_tree.py" make "$work/src"
"$driver" push "$agent" "$work/src" "$work/arm" > "$work/push.txt" || { cat "$work/push.txt"; echo "FAIL: push"; exit 1; }
grep '^done' "$work/push.txt"
python3 "$here/cross_tree.py" compare "$work/src" "$work/arm"
"$driver" pull "$agent" "$work/arm" "$work/back" > "$work/pull.txt" || { cat "$work/pull.txt"; echo "FAIL: pull"; exit 1; }
grep '^done' "$work/pull.txt"
python3 "$here/cross_tree.py" compare "$work/src" "$work/back"
# A second push finds everything in place.
"$driver" push "$agent" "$work/src" "$work/arm" > "$work/again.txt"
grep -q '^done 0 0 0 ' "$work/again.txt" || { cat "$work/again.txt"; echo "FAIL: second push sent files"; exit 1; }
echo "tree pushed into the aarch64 agent and pulled back unchanged"
