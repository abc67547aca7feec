#!/usr/bin/env bash
# The program runs on servers it does not own: an openssl.cnf there (here
# one that leaves OpenSSL nothing but its null provider) must not reach the
# TLS of a listener or of a client.
set -euo pipefail
bin=$1
work=$(mktemp -d)
listener=
trap '[ -z "$listener" ] || kill "$listener" 2>/dev/null || true; rm -rf "$work"' EXIT
cat >"$work/openssl.cnf" <<'CNF'
openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
null = null_sect
[null_sect]
activate = 1
CNF
export OPENSSL_CONF=$work/openssl.cnf KV_KEY=7KQ2M-XH4RT-9BNWC-3FJPD
unset KV_LANG
mkdir -p "$work/src/sub" "$work/dst"
echo hello >"$work/src/sub/a.txt"
"$bin" listen --bind 127.0.0.1 --port 0 --once >"$work/listen.out" 2>&1 &
listener=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^  Port: *\([0-9]*\) (TCP)$/\1/p' "$work/listen.out")
  [ -n "$port" ] && break
  kill -0 "$listener" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { echo "FAIL: the listener did not start:"; cat "$work/listen.out"; exit 1; }
if ! "$bin" push --peer "kv://127.0.0.1:$port/$KV_KEY" --no-scan "$work/src" "$work/dst" >"$work/push.out" 2>&1; then
  echo "FAIL: push:"; cat "$work/push.out" "$work/listen.out"; exit 1
fi
cmp "$work/src/sub/a.txt" "$work/dst/src/sub/a.txt" 2>/dev/null || cmp "$work/src/sub/a.txt" "$work/dst/sub/a.txt" ||
  { echo "FAIL: the file did not arrive"; find "$work/dst"; exit 1; }
echo "TLS works beside a hostile openssl.cnf"
