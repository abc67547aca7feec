#!/usr/bin/env bash
# The release binary must run with nothing else present: it is copied alone
# into an empty folder tree and started there through chroot.
set -euo pipefail
bin=$1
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
alone() {
  if [ "$(id -u)" -eq 0 ]; then chroot "$root" /kovanta "$@"; else unshare -r chroot "$root" /kovanta "$@"; fi
}
out=$(alone version)
[ "$out" = "Kovanta 2.3.0" ] || { echo "FAIL: version printed: $out"; exit 1; }
out=$(alone agent-check)
[ "$out" = "ok" ] || { echo "FAIL: agent-check printed: $out"; exit 1; }
# A whole session in the empty tree: greeting, Hello, quit.
hello='{"proto":2,"version":"2.3.0","os":"posix","system":"x","host":"","user":"","admin":false,"home":"/","allow_send":true,"allow_recv":true}'
reply=$( { printf 'H'; printf "\\x00\\x00\\x00\\x$(printf %02x $(( ${#hello} + 1 )))"; printf '%s\n' "$hello"; printf 'Q\0\0\0\0'; } | alone agent-stdio | tail -c +13 | head -c 1)
[ "$reply" = "H" ] || { echo "FAIL: agent-stdio in the empty tree answered: $reply"; exit 1; }
echo "static binary runs alone"
