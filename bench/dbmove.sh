#!/usr/bin/env bash
# Moves the same database between two private MariaDB servers two ways and
# compares, in one run, alternating the two so that a machine busy with
# other work slows both alike:
#   kovanta: export agent -> bench_dbmove (forwarding, like the app) -> import agent
#   direct:  mariadb-dump ... | mariadb ... piped straight between the servers
#   app:     the same as kovanta with the app's relayDB as the forwarder
#            (only with WAYS="kovanta app direct" or another list naming it)
# Both use the same dump options and log in over TCP with the same account.
# Reports the median wall time of each, their ratio and each agent's peak
# memory (the largest of all runs) and processor time: both servers and
# both agents share this machine's processors, so the agents' compression
# competes with the servers here, unlike between two real servers.
#
# Usage: bench/dbmove.sh BUILD-DIR [WORK-DIR] [ROWS] [RUNS]
#   ROWS: rows of the big table (default 300000: about 310 MB of dump text)
#   RUNS: runs of each way (default 3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build directory}" && pwd)
work=${2:-/tmp/kv-bench-dbmove}
rows=${3:-300000}
runs=${4:-3}
kovanta=$build/kovanta
move=$build/bench/bench_dbmove
[ -x "$kovanta" ] && [ -x "$move" ] || { echo "build kovanta and bench_dbmove first" >&2; exit 2; }
mkdir -p "$work"
state=$work/servers

cleanup() { bash "$here/../tests/support/mariadb.sh" stop "$state" >/dev/null 2>&1 || true; }
trap cleanup EXIT
bash "$here/../tests/support/mariadb.sh" start "$state" src dst
# shellcheck disable=SC1091
src_port=$(. "$state/src/env" && echo "$KV_TEST_DB_PORT")
# shellcheck disable=SC1091
dst_port=$(. "$state/dst/env" && echo "$KV_TEST_DB_PORT")
# shellcheck disable=SC1091
. "$state/src/env"
client=$(command -v mariadb || command -v mysql)
dumper=$(command -v mariadb-dump || command -v mysqldump)
sql() { "$client" --no-defaults --socket="$1" -N -B -e "$2"; }

echo "Filling the source: one table of $rows rows (text and binary) plus a small one ..."
sql "$state/src/sock" "CREATE DATABASE benchdb; USE benchdb;
  CREATE TABLE big (id INT PRIMARY KEY, txt TEXT, bin BLOB) ENGINE=InnoDB;
  INSERT INTO big SELECT seq, REPEAT(CONCAT(MD5(seq), ' row text '), 12), RANDOM_BYTES(256) FROM seq_1_to_$rows;
  CREATE TABLE small (id INT PRIMARY KEY, name VARCHAR(50)) ENGINE=InnoDB;
  INSERT INTO small SELECT seq, CONCAT('name ', seq) FROM seq_1_to_1000;"
expected=$(sql "$state/src/sock" "CHECKSUM TABLE benchdb.big, benchdb.small EXTENDED")

# The direct pipe logs in like the agents do: through option files.
options=$work/options.cnf
umask 077
printf '[client]\nuser="%s"\npassword="%s"\nhost="127.0.0.1"\nprotocol=tcp\n' "$KV_TEST_DB_USER" "$KV_TEST_DB_PASS" >"$options"
dump_args=(--single-transaction --quick --routines --triggers --events --hex-blob
           --default-character-set=utf8mb4 --no-tablespaces --databases benchdb)

reset_target() { sql "$state/dst/sock" "DROP DATABASE IF EXISTS benchdb"; }
check_target() {
  local got
  got=$(sql "$state/dst/sock" "CHECKSUM TABLE benchdb.big, benchdb.small EXTENDED")
  [ "$got" = "$expected" ] || { echo "target differs after $1" >&2; exit 1; }
}

ways=${WAYS:-kovanta direct}
kv_times=() app_times=() direct_times=() src_peaks=() dst_peaks=() src_cpus=() dst_cpus=() dump_bytes=0
for ((i = 1; i <= runs; i++)); do
  for way in $ways; do
    reset_target
    sync
    if [ "$way" = app ]; then
      read -r seconds _ < <(KV_BENCH_RELAY=app "$move" "$kovanta" 127.0.0.1 "$src_port" 127.0.0.1 \
        "$dst_port" "$KV_TEST_DB_USER" "$KV_TEST_DB_PASS" benchdb)
      app_times+=("$seconds")
      echo "run $i app relay: ${seconds}s"
    elif [ "$way" = kovanta ]; then
      read -r seconds bytes z d src_kib dst_kib self_kib src_cpu dst_cpu < <("$move" "$kovanta" 127.0.0.1 "$src_port" 127.0.0.1 \
        "$dst_port" "$KV_TEST_DB_USER" "$KV_TEST_DB_PASS" benchdb)
      kv_times+=("$seconds") src_peaks+=("$src_kib") dst_peaks+=("$dst_kib") dump_bytes=$bytes
      src_cpus+=("$src_cpu") dst_cpus+=("$dst_cpu")
      echo "run $i kovanta: ${seconds}s, $bytes bytes (Z $z, D $d), peak source agent ${src_kib} KiB, target agent ${dst_kib} KiB, forwarder ${self_kib} KiB; processor time source agent ${src_cpu}s, target agent ${dst_cpu}s"
    else
      start=$(date +%s.%N)
      "$dumper" --defaults-extra-file="$options" --port="$src_port" "${dump_args[@]}" |
        "$client" --defaults-extra-file="$options" --port="$dst_port" --default-character-set=utf8mb4
      seconds=$(echo "$(date +%s.%N) - $start" | bc)
      direct_times+=("$seconds")
      printf 'run %d direct:  %.3fs\n' "$i" "$seconds"
    fi
    check_target "$way"
  done
done

median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
max() { printf '%s\n' "$@" | sort -g | tail -1; }
kv=$(median "${kv_times[@]}")
direct=$(median "${direct_times[@]}")
echo
echo "dump: $dump_bytes bytes; medians of $runs runs each, alternating"
printf 'kovanta (two agents and a forwarder): %.3fs\n' "$kv"
printf 'mariadb-dump | mariadb:               %.3fs\n' "$direct"
printf 'ratio: %.3f (target at most 1.2)\n' "$(echo "$kv / $direct" | bc -l)"
if [ ${#app_times[@]} -gt 0 ]; then
  app=$(median "${app_times[@]}")
  printf "the app's relayDB:                    %.3fs, ratio to the test driver %.3f (target at most 1.05)\n" \
    "$app" "$(echo "$app / $kv" | bc -l)"
fi
echo "peak memory: source agent $(max "${src_peaks[@]}") KiB, target agent $(max "${dst_peaks[@]}") KiB"
echo "processor time (median): source agent $(median "${src_cpus[@]}")s, target agent $(median "${dst_cpus[@]}")s"
