#!/usr/bin/env bash
# Figures of the HTTP server (net/http), on a tiny route on 127.0.0.1:
#   1. requests per second with keep-alive, measured by wrk (target: at
#      least 5,000 per second);
#   2. the memory 500 idle kept-alive connections cost, thread included:
#      the server's resident size before and after they were opened, per
#      connection (target: at most 100 KiB each).
#
#   bash bench/http.sh [BUILD_FOLDER]      (default build/release; needs bench_http)
#
# wrk is a benchmark-only need and not part of scripts/install-deps.sh:
# install Debian's wrk 4.1.0 by hand for the run (apt-get install wrk).
# Everything runs at low priority (nice); on a shared machine the figures
# are a lower bound.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
program=$build/bench/bench_http
[ -x "$program" ] || { echo "no $program: build the target bench_http first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing: apt-get install wrk" >&2; exit 1; }

coproc SERVER { exec nice -n 5 "$program"; }
server_pid=$SERVER_PID
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT
read -r port <&"${SERVER[0]}"
url=http://127.0.0.1:$port/tiny

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status"; }
threads() { awk '/^Threads:/ { print $2 }' "/proc/$server_pid/status"; }

echo "== wrk, keep-alive, 2 threads, 16 connections, 10 s"
nice -n 5 wrk -t2 -c16 -d10s --latency "$url" | sed 's/^/  /'

echo "== 500 idle kept-alive connections"
# Let the connections of wrk end before measuring.
sleep 2
before=$(rss_kib)
threads_before=$(threads)
nice -n 5 python3 - "$port" "$server_pid" "$before" "$threads_before" <<'PY'
import socket, sys, time
port, pid, before, threads_before = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
def status(key):
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith(key + ':'):
                return int(line.split()[1])
conns = []
for i in range(500):
    s = socket.create_connection(('127.0.0.1', port))
    s.sendall(b'GET /tiny HTTP/1.1\r\nHost: x\r\n\r\n')
    got = b''
    while not got.endswith(b'ok\n'):
        got += s.recv(4096)
    conns.append(s)
time.sleep(1)
after, threads_after = status('VmRSS'), status('Threads')
print(f'  threads: {threads_before} before, {threads_after} with 500 idle connections')
print(f'  resident: {before} KiB before, {after} KiB after: {(after - before) / 500:.1f} KiB per connection')
for s in conns:
    s.close()
PY
