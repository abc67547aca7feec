#!/usr/bin/env bash
# The Windows build, run here under Wine (headless, in the prefix of its
# build folder): a PE32+ program that answers version and agent-check and
# holds a whole agent-stdio conversation; a real tree pushed from this Linux
# build into the Windows agent, with names made Windows-safe, and pulled back,
# both copies compared entry by entry; a file with the read-only attribute
# replaced by a later push; names a careless sender did not adjust, refused
# by the Windows side with its own words; and a file that another Windows
# program holds open without sharing, reported with the system's reason
# while everything else arrives; and the Windows listener taking a tree
# from a Linux client over TLS; and the app serving a Linux client.
# Skipped (77) unless build/windows exists, failing instead when
# KV_REQUIRE_CROSS is set (the test command builds it first).
set -euo pipefail
# The project's version, as CMakeLists.txt gives it to the program.
version=$(sed -nE 's/^project\(kovanta VERSION ([0-9.]+).*/\1/p' "$(dirname "$0")/../CMakeLists.txt")
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$(dirname "$bin")/.." && pwd)
exe=$build/windows/kovanta.exe
driver=$(dirname "$bin")/bench/bench_remote_copy
if grep -q 'KV_SANITIZE:BOOL=ON' "$(dirname "$bin")/CMakeCache.txt" 2>/dev/null; then
  echo "checked in the release configuration"; exit 77
fi
# Prints what the sed script takes from a line of FILE, written by the
# background process PID; nothing when it ends or 30 s pass first.
await_line() {
  local file=$1 pid=$2 script=$3 found=
  for _ in $(seq 300); do
    found=$(tr -d '\r' < "$file" | sed -n "$script")
    [ -n "$found" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  printf '%s' "$found"
}
missing() {
  if [ -n "${KV_REQUIRE_CROSS:-}" ]; then echo "FAIL: $1"; exit 1; fi
  echo "skipped: $1"; exit 77
}
[ -x "$bin" ] || missing "no program at $bin"
[ -f "$exe" ] || missing "no Windows build at $exe (bash scripts/build.sh windows)"
[ -x "$driver" ] || missing "no $driver"
wine=
for w in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
  [ -n "$w" ] && [ -x "$w" ] && { wine=$w; break; }
done
[ -n "$wine" ] || missing "no Wine (package wine64)"

what=$(file -L "$exe")
echo "$what"
case "$what" in
  *"PE32+ executable (console) x86-64"*) ;;
  *) echo "FAIL: not a 64-bit Windows console program"; exit 1 ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
agent=$work/agent
printf '#!/bin/sh\nWINEPREFIX=%q WINEDEBUG=-all exec %q %q "$@"\n' "$build/windows/wine" "$wine" "$exe" > "$agent"
chmod +x "$agent"
# Wine sees the Linux root as drive Z:.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

out=$("$agent" version 2>/dev/null | tr -d '\r')
[ "$out" = "Kovanta $version" ] || { echo "FAIL: version printed: $out"; exit 1; }
out=$("$agent" agent-check 2>/dev/null | tr -d '\r')
[ "$out" = "ok" ] || { echo "FAIL: agent-check printed: $out"; exit 1; }
hello='{"proto":2,"version":"'"$version"'","os":"posix","system":"x","host":"","user":"","admin":false,"home":"/","allow_send":true,"allow_recv":true}'
{ printf 'H'; printf "\\x00\\x00\\x00\\x$(printf %02x $(( ${#hello} + 1 )))"; printf '%s\n' "$hello"; printf 'Q\0\0\0\0'; } |
  "$agent" agent-stdio > "$work/session" 2>/dev/null
[ "$(head -c 12 "$work/session" | tr -d '\0')" = "KV-AGENT-1" ] || { echo "FAIL: no agent greeting"; exit 1; }
[ "$(tail -c +13 "$work/session" | head -c 1)" = "H" ] || { echo "FAIL: no Hello answer"; exit 1; }
grep -aq '"os":"windows","system":"Windows"' "$work/session" ||
  { echo "FAIL: the agent's Hello: $(tail -c +18 "$work/session")"; exit 1; }
echo "version, agent-check and agent-stdio answer under Wine"

python3 "$here/cross_tree.py" make "$work/src" --windows-names
target=$(winpath "$work/win")
"$driver" push "$agent" "$work/src" "$target" > "$work/push.txt" 2>"$work/push.err" ||
  { cat "$work/push.txt" "$work/push.err"; echo "FAIL: push into the Windows agent"; exit 1; }
cat "$work/push.txt"
grep -q 'Symbolischer Link übersprungen' "$work/push.txt" || { echo "FAIL: the link was not reported as skipped"; exit 1; }
python3 "$here/cross_tree.py" compare "$work/src" "$work/win" --renames "$work/push.txt" --no-links --no-modes
"$driver" pull "$agent" "$target" "$work/back" > "$work/pull.txt" 2>"$work/pull.err" ||
  { cat "$work/pull.txt" "$work/pull.err"; echo "FAIL: pull from the Windows agent"; exit 1; }
grep '^done' "$work/pull.txt"
python3 "$here/cross_tree.py" compare "$work/win" "$work/back" --no-modes
echo "tree pushed into the Windows agent and pulled back unchanged"

# Wine shows a file without write permission as read-only; a newer version
# from the source replaces it all the same.
chmod a-w "$work/win/index.html"
printf '<h1>Hallo, neu</h1>\n' > "$work/src/index.html"
"$driver" push "$agent" "$work/src" "$target" > "$work/again.txt" 2>&1 || { cat "$work/again.txt"; echo "FAIL: second push"; exit 1; }
grep -q '^done 1 ' "$work/again.txt" || { cat "$work/again.txt"; echo "FAIL: the second push did not send exactly the changed file"; exit 1; }
cmp "$work/src/index.html" "$work/win/index.html" || { echo "FAIL: the read-only file was not replaced"; exit 1; }
echo "a read-only file at the Windows target was replaced"

# Names that nobody adjusted: the Windows side refuses what it cannot hold,
# says so in its own words, and takes everything else.
set +e
"$driver" push "$agent" "$work/src" "$(winpath "$work/raw")" --raw-names > "$work/raw.txt" 2>&1
status=$?
set -e
cat "$work/raw.txt"
[ "$status" -eq 1 ] || { echo "FAIL: a push with refused names ended with $status, not 1"; exit 1; }
grep -q 'unter Windows unzulässiger Name "a:b.txt"' "$work/raw.txt" || { echo "FAIL: the colon was not refused"; exit 1; }
cmp "$work/src/big.bin" "$work/raw/big.bin" || { echo "FAIL: the rest did not arrive"; exit 1; }
echo "names Windows cannot hold are refused with the Windows rules"

# A file another program holds open without sharing: the Windows Sender
# reports it with the system's own reason, and sends everything else.
holder=$build/windows/tests/hold_file.exe
[ -f "$holder" ] || missing "no $holder"
mkfifo "$work/hold.in"
WINEPREFIX="$build/windows/wine" WINEDEBUG=-all "$wine" "$holder" "$(winpath "$work/win/big.bin")" \
  < "$work/hold.in" > "$work/hold.out" 2>&1 &
holding=$!
exec 7>"$work/hold.in"
for _ in $(seq 600); do grep -q held "$work/hold.out" && break; sleep 0.1; done
grep -q held "$work/hold.out" || { cat "$work/hold.out"; echo "FAIL: the file could not be held open"; exit 1; }
set +e
"$driver" pull "$agent" "$target" "$work/locked" > "$work/locked.txt" 2>&1
status=$?
set -e
exec 7>&-
wait "$holding"
cat "$work/locked.txt"
[ "$status" -eq 1 ] || { echo "FAIL: a pull with a locked file ended with $status, not 1"; exit 1; }
grep -q '^note .* e .*big.bin' "$work/locked.txt" || { echo "FAIL: the locked file was not reported"; exit 1; }
if grep -q '^note .* e .*big.bin.*Zugriff verweigert' "$work/locked.txt"; then
  echo "FAIL: a file held open elsewhere was reported as a missing right"; exit 1
fi
cmp "$work/src/index.html" "$work/locked/index.html" || { echo "FAIL: the rest did not arrive"; exit 1; }
[ ! -e "$work/locked/big.bin" ] || { echo "FAIL: the locked file arrived"; exit 1; }
echo "a file held open by another Windows program is reported with the system's reason"

# The Windows listener: a Linux client proves the pairing key over TLS and
# pushes a tree into the folder the listener shares, which then ends after
# that one session (--once).
client=${2:-}
[ -x "$client" ] || missing "no connection test client"
mkdir -p "$work/listen-src/sub" "$work/listen-root"
head -c 3000000 /dev/urandom > "$work/listen-src/big.bin"
printf 'Grüße\n' > "$work/listen-src/sub/ä.txt"
# The file exists before the listener starts: the loop below may read it
# before the background shell has opened it.
: > "$work/listen.out"
KV_KEY=7KQ2M-XH4RT-9BNWC-3FJPD "$agent" listen --bind 127.0.0.1 --port 0 --once \
  --root "$(winpath "$work/listen-root")" > "$work/listen.out" 2>&1 &
listener=$!
trap 'kill "$listener" 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(await_line "$work/listen.out" "$listener" 's/^  Port: *\([0-9]*\) (TCP)$/\1/p')
[ -n "$port" ] || { cat "$work/listen.out"; echo "FAIL: the Windows listener did not start"; exit 1; }
# The key as someone might type it: lower case, blanks for dashes.
KV_KEY="7kq2m xh4rt 9bnwc 3fjpd" "$client" push 127.0.0.1 "$port" "$work/listen-src" in > "$work/client.out" 2>&1 ||
  { cat "$work/client.out" "$work/listen.out"; kill "$listener" 2>/dev/null; echo "FAIL: push into the Windows listener"; exit 1; }
wait "$listener" || { cat "$work/listen.out"; echo "FAIL: the Windows listener ended with $?"; exit 1; }
tr -d '\r' < "$work/listen.out" | grep -q 'Verbunden mit 127.0.0.1' || { cat "$work/listen.out"; echo "FAIL: no connection line"; exit 1; }
tr -d '\r' < "$work/listen.out" | grep -q 'Fertig: 2 Dateien empfangen' || { cat "$work/listen.out"; echo "FAIL: no result line"; exit 1; }
diff -r "$work/listen-src" "$work/listen-root/in" || { echo "FAIL: the tree did not arrive unchanged"; exit 1; }
echo "a Linux client pushed a tree through TLS into the Windows listener"

# The app on Windows: it serves a Linux client on 127.0.0.1 (page, event
# stream, API with its token), this PC as a side answers with the Windows
# agent's Hello, and quit ends it with 0.
: > "$work/app.out"
"$agent" app --no-open > "$work/app.out" 2>&1 &
app=$!
trap 'kill "$app" 2>/dev/null || true; rm -rf "$work"' EXIT
url=$(await_line "$work/app.out" "$app" 's/^Kovanta läuft: \(http:\/\/127\.0\.0\.1:[0-9]*\/#[0-9a-f]\{32\}\)$/\1/p')
[ -n "$url" ] || { cat "$work/app.out"; echo "FAIL: the Windows app did not start"; exit 1; }
python3 - "$url" <<'PY' || { cat "$work/app.out"; echo "FAIL: the Windows app did not serve its client"; exit 1; }
import http.client, json, sys
url = sys.argv[1]
addr, token = url[len('http://'):].split('/#')
host, port = addr.split(':')
def conn():
    return http.client.HTTPConnection(host, int(port), timeout=60)
c = conn()
c.request('GET', '/')
r = c.getresponse()
page = r.read()
assert r.status == 200 and b'<title>Kovanta</title>' in page, (r.status, page[:200])
def api(op, body):
    c = conn()
    c.request('POST', '/api/' + op, body=body, headers={'X-KV-Token': token})
    r = c.getresponse()
    return r.status, r.read()
assert api('cancel', b'') == (200, b'{"ok":true,"data":null}\n')
c = conn()
c.request('POST', '/api/cancel', body=b'', headers={'X-KV-Token': 'x' * 32})
r = c.getresponse()
assert r.status == 403 and r.read() == b'{"ok":false,"error":"nicht erlaubt"}'
events = conn()
events.request('GET', '/api/events', headers={'X-KV-Token': token})
stream = events.getresponse()
assert stream.status == 200 and stream.getheader('Content-Type') == 'text/event-stream'
def snapshots():
    buf = b''
    while True:
        line = stream.fp.readline()
        if not line:
            return
        if line.startswith(b'data: '):
            yield json.loads(line[len('data: '):])
feed = snapshots()
first = next(feed)
assert first['os'] == 'windows', first['os']
assert api('connect', b'{"side":"src","kind":"local"}') == (200, b'{"ok":true,"data":null}\n')
for snap in feed:
    info = snap['sides']['src']['info']
    if info:
        assert info['os'] == 'windows', info
        break
    assert not snap['sides']['src']['err'], snap['sides']['src']['err']
status, body = api('probe', b'{"side":"src"}')
assert status == 200 and body.startswith(b'{"ok":true,"data":{'), body
assert api('quit', b'') == (200, b'{"ok":true,"data":null}\n')
PY
wait "$app" || { cat "$work/app.out"; echo "FAIL: the Windows app ended with $?"; exit 1; }
echo "the Windows app served a Linux client and ended on quit"
