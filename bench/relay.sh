#!/usr/bin/env bash
# The app's relay against the command line's direct push, in one run with
# the two taking turns so that a busy machine slows both alike:
#   relay  bench_relay: two agent-stdio children, every frame through relaySync
#   push   `kovanta push --peer --no-scan` into a `kovanta listen` child
#          (TCP on 127.0.0.1 with TLS)
# on a mixed tree of about 1 GiB: random data in large files, text in many
# small ones. Each run copies into an empty folder. Then the relay's own peak
# memory with frames of the largest size (16 MiB), as the difference to the
# same frames sent without the relay.
#
# Usage: bench/relay.sh BUILD-DIR [WORK-DIR] [RUNS]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
work=${2:-/tmp/kv-bench-relay}
runs=${3:-3}
kovanta=$build/kovanta
relay=$build/bench/bench_relay
[ -x "$kovanta" ] && [ -x "$relay" ] || { echo "build kovanta and bench_relay first" >&2; exit 2; }
mkdir -p "$work"
src=$work/src
if [ ! -e "$src/.done" ]; then
  rm -rf "$src"
  python3 - "$src" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(32)
def put(rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)
for i in range(20):
    put(f'media/v{i:02}.bin', os.urandom(32 << 20))
line = b'2026-12-18 06:00:00 GET /index.php?id=%d 200 "Mozilla/5.0"\n'
for i in range(2000):
    put(f'logs/{i // 100:02}/access-{i}.log', b''.join(line % (i * 1000 + j) for j in range(1700)))
for i in range(20000):
    put(f'www/{i // 500:02}/{i // 50:03}/page-{i}.php', (b'<?php echo "Seite %d"; ?>\n' % i) * 300)
open(os.path.join(root, '.done'), 'w').close()
PY
fi
bytes=$(du -sb --apparent-size "$src" | cut -f1)
echo "tree: $(find "$src" -type f | wc -l) files, $bytes bytes"

key=$(python3 -c 'import random; a="0123456789ABCDEFGHJKMNPQRSTVWXYZ"; print("".join(random.choice(a) for _ in range(20)))')
port=47699
"$kovanta" listen --key "$key" --port $port >"$work/listen.log" 2>&1 &
listener=$!
trap 'kill $listener 2>/dev/null; wait $listener 2>/dev/null || true' EXIT
sleep 1

relayTimes=() pushTimes=() peaks=()
for run in $(seq "$runs"); do
  rm -rf "$work/dst-relay" "$work/dst-push"
  read -r secs peak _ <<<"$("$relay" "$kovanta" relay "$src" "$work/dst-relay")"
  relayTimes+=("$secs"); peaks+=("$peak")
  start=$(date +%s.%N)
  "$kovanta" push --no-scan --peer "kv://127.0.0.1:$port/$key" "$src" "$work/dst-push" >"$work/push.log" 2>&1
  pushTimes+=("$(echo "$(date +%s.%N) - $start" | bc)")
  echo "run $run: relay ${secs}s (peak ${peak} KiB), push ${pushTimes[-1]}s"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
r=$(median "${relayTimes[@]}"); p=$(median "${pushTimes[@]}")
echo "median: relay ${r}s, push ${p}s, ratio relay/push $(echo "scale=3; $r / $p" | bc)"
echo "relay peak memory (whole bench process): $(printf '%s\n' "${peaks[@]}" | sort -g | tail -1) KiB"

read -r _ direct <<<"$("$relay" "$kovanta" frames 64 direct)"
read -r _ relayed <<<"$("$relay" "$kovanta" frames 64)"
echo "16 MiB frames: without relay ${direct} KiB, with relay ${relayed} KiB, the relay's share $((relayed - direct)) KiB"
