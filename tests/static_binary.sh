#!/usr/bin/env bash
# The release binary must run with nothing else present: it is copied alone
# into an empty folder tree and started there through chroot.
set -euo pipefail
# The project's version, as CMakeLists.txt gives it to the program.
version=$(sed -nE 's/^project\(kovanta VERSION ([0-9.]+).*/\1/p' "$(dirname "$0")/../CMakeLists.txt")
bin=$1
client=${2:-}
if [ ! -x "$bin" ]; then
  echo "no program at $bin"
  [ -n "${KV_REQUIRE_CROSS:-}" ] && exit 1
  exit 77
fi
if ! file -L "$bin" | grep -q 'statically linked'; then
  if grep -q 'KV_STATIC:BOOL=ON' "$(dirname "$bin")/CMakeCache.txt" 2>/dev/null; then
    echo "FAIL: $bin is not statically linked: $(file -L "$bin")"
    exit 1
  fi
  echo "not a static build configuration; nothing to check here"
  exit 77
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cp "$bin" "$root/kovanta"
inside() {
  if [ "$(id -u)" -eq 0 ]; then chroot "$root" "$@"; else unshare -r chroot "$root" "$@"; fi
}
alone() { inside /kovanta "$@"; }
out=$(alone version)
[ "$out" = "Kovanta $version" ] || { echo "FAIL: version printed: $out"; exit 1; }
out=$(alone agent-check)
[ "$out" = "ok" ] || { echo "FAIL: agent-check printed: $out"; exit 1; }
# A whole session in the empty tree: greeting, Hello, quit.
hello='{"proto":2,"version":"'"$version"'","os":"posix","system":"x","host":"","user":"","admin":false,"home":"/","allow_send":true,"allow_recv":true}'
reply=$( { printf 'H'; printf "\\x00\\x00\\x00\\x$(printf %02x $(( ${#hello} + 1 )))"; printf '%s\n' "$hello"; printf 'Q\0\0\0\0'; } | alone agent-stdio | tail -c +13 | head -c 1)
[ "$reply" = "H" ] || { echo "FAIL: agent-stdio in the empty tree answered: $reply"; exit 1; }

# Names resolve without the C library's NSS modules: the listener binds to a
# name from the tree's own hosts file, and a client built the same way
# connects to it by that name.
if [ -n "$client" ] && file -L "$client" | grep -q 'statically linked'; then
  mkdir -p "$root/etc"
  echo "127.0.0.1 kovanta-peer.test" > "$root/etc/hosts"
  cp "$client" "$root/kv_net_client"
  export KV_KEY=7KQ2M-XH4RT-9BNWC-3FJPD
  : > "$root/listen.out"
  alone listen --bind kovanta-peer.test --port 0 --once > "$root/listen.out" 2>&1 &
  listener=$!
  trap 'kill "$listener" 2>/dev/null || true; rm -rf "$root"' EXIT
  port=
  for _ in $(seq 100); do
    port=$(sed -n 's/^  Port: *\([0-9]*\) (TCP)$/\1/p' "$root/listen.out")
    [ -n "$port" ] && break
    kill -0 "$listener" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "FAIL: listener in the empty tree did not start:"; cat "$root/listen.out"; exit 1; }
  grep -q "kv://kovanta-peer.test:$port/7KQ2M-XH4RT-9BNWC-3FJPD" "$root/listen.out" ||
    { echo "FAIL: connection code:"; cat "$root/listen.out"; exit 1; }
  if ! out=$(inside /kv_net_client hello kovanta-peer.test "$port" 2>&1); then
    echo "FAIL: client in the empty tree: $out"
    exit 1
  fi
  wait "$listener" || { echo "FAIL: listener exit status $?"; cat "$root/listen.out"; exit 1; }
  grep -q "Verbunden mit 127.0.0.1" "$root/listen.out" || { echo "FAIL: listener output:"; cat "$root/listen.out"; exit 1; }
  echo "a name from the hosts file connects"
fi
echo "static binary runs alone"
