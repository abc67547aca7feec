#!/usr/bin/env bash
# Runs one AFL++ campaign against a fuzz target of tests/fuzz:
#
#   bash bench/fuzz.sh TARGET SECONDS     e.g. bash bench/fuzz.sh session 600
#   bash bench/fuzz.sh list               the targets and their limits
#   bash bench/fuzz.sh times TARGET        how long each saved input takes
#
# Builds build/fuzz (AddressSanitizer and UBSan, AFL++ coverage) and fuzzes
# fuzz_TARGET, seeded with tests/fuzz/corpus/TARGET and the regression
# inputs. The queue stays in build/fuzz-runs/TARGET, so that a later run
# goes on where this one stopped; afl-fuzz's own figures (executions,
# executions per second, edges found, crashes, hangs) are printed at the end
# and kept in build/fuzz-runs/summary.tsv. Crashes and hangs are minimised
# with afl-tmin into build/fuzz-runs/TARGET/minimised: each becomes a
# regression input (tests/fuzz/regressions/TARGET) once its fault is fixed.
#
# The campaign runs at the lowest priority (nice 19), one afl-fuzz at a time, and as
# the unprivileged user nobody when started by root, so that a fault that
# lets a conversation escape its folder cannot touch the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

# The limits of one input, from the bounds the code enforces.
# Time (ms): an input is at most 1 MiB (afl-fuzz's limit). The seeds hold
# conversations at those bounds (1,024 exclude patterns, a chain of 100
# folders, names of 255 bytes, JSON nested to the decoder's depth limit);
# each limit is about five times the slowest of its target's seeds under the
# sanitizers on a busy machine (bench/fuzz.sh times TARGET), except the
# agent's: its slowest seed, 1,024 patterns compiled for a scan and again
# for a transfer, takes about 5 s there, and its limit is twice that.
declare -A hang_ms=(
  [records]=500 [frame]=1000 [names]=200 [filter]=3000 [flags]=200
  [session]=10000 [receiver]=3000 [http]=1000
)
# Memory (MiB): what the target's own meter allows one input of 1 MiB (the
# fixed allowance, the channel's buffers, a frame's payload buffer at most
# twice the bytes received, or the frame limit where a conversation's own
# frames may reach it, 256 bytes per input byte for each decoding, 8 MiB for
# a transfer's buffers), checked after every input; afl-fuzz itself cannot limit a
# program under AddressSanitizer (-m none), so the sanitizer's resident-size
# limit holds that plus its own share (shadow, a 64 MiB quarantine).
declare -A mem_mb=(
  [records]=513 [frame]=517 [names]=257 [filter]=257 [flags]=257
  [session]=537 [receiver]=537 [http]=257
)

targets() {
  for file in tests/fuzz/*_fuzz.cpp; do
    name=${file##*/}
    echo "${name%_fuzz.cpp}"
  done
}

if [ "${1:-}" = list ]; then
  for t in $(targets); do echo "$t: ${hang_ms[$t]:-1000} ms, ${mem_mb[$t]:-257} MiB per input"; done
  exit 0
fi
if [ $# -lt 2 ]; then
  echo "usage: bash bench/fuzz.sh TARGET SECONDS | list | times TARGET" >&2
  exit 2
fi
mode=campaign
if [ "$1" = times ]; then
  mode=times
  shift
  set -- "$1" 0
fi
target=$1
seconds=$2
shift 2
[ -f "tests/fuzz/${target}_fuzz.cpp" ] || { echo "no fuzz target $target (bash bench/fuzz.sh list)" >&2; exit 2; }
command -v afl-fuzz >/dev/null || { echo "afl-fuzz is missing: bash scripts/install-deps.sh fuzz" >&2; exit 1; }

# AFL++'s GCC plugin instruments by itself where it loads into the installed
# compiler; where it does not (Debian 12's plugin was built for an earlier
# point release of GCC 12 and refuses the current one), the plain compiler
# instruments with GCC's trace-pc hook and the program links AFL++'s run-time.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf '#include <expected>\nstd::expected<int, int> f() { return 1; }\nint main() { return *f() - 1; }\n' >"$probe/p.cpp"
if AFL_QUIET=1 afl-g++-fast -std=gnu++23 "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
  cxx=$(command -v afl-g++-fast)
else
  cxx=$(command -v g++)
fi

build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_SANITIZE=ON -DKV_BENCH=OFF \
  -DKV_FUZZ_ENGINE=afl -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
nice -n 10 ninja -C "$build" -j"${KV_JOBS:-2}" "fuzz_$target" >/dev/null
program=$src/$build/tests/fuzz/fuzz_$target

if [ "$mode" = times ]; then
  # Each saved input once, as afl-fuzz runs it (the program's start-up not
  # counted); the slowest last.
  scratch=$(mktemp -d)
  inputs=()
  for folder in corpus regressions; do
    [ -d "tests/fuzz/$folder/$target" ] && inputs+=("tests/fuzz/$folder/$target")
  done
  ASAN_OPTIONS=detect_leaks=0 KV_FUZZ_SCRATCH=$scratch "$program" "${inputs[@]}" | grep ' ms$' |
    awk '{ print $(NF-1), "ms ", $1 }' | sort -n
  rm -rf "$scratch"
  exit 0
fi

runs=$src/build/fuzz-runs
work=$runs/$target
mkdir -p "$work/in" "$work/scratch"
rm -rf "$work/in"/*
for folder in corpus regressions; do
  [ -d "tests/fuzz/$folder/$target" ] && cp "tests/fuzz/$folder/$target"/* "$work/in/" 2>/dev/null || true
done
[ -n "$(ls -A "$work/in")" ] || printf 'x' >"$work/in/empty"

options=(-i "$work/in" -o "$work/out" -V "$seconds" -t "${hang_ms[$target]:-1000}" -m none)
# Tokens the mutations insert: the records' JSON for the targets that read frames.
case "$target" in
  records | frame | session | receiver) dict=json ;;
  *) dict=$target ;;
esac
[ -f "tests/fuzz/dict/$dict.dict" ] && options+=(-x "$src/tests/fuzz/dict/$dict.dict")
[ -f "$work/out/default/fuzzer_stats" ] && export AFL_AUTORESUME=1

# afl-fuzz expects the sanitizers to abort and not to symbolise; leaks are
# left to the test command's replay, which runs with leak checks.
mem=${mem_mb[$target]:-257}
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=0:quarantine_size_mb=64:max_allocation_size_mb=$mem:hard_rss_limit_mb=$((mem + mem / 8 + 256))
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:symbolize=0
export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export KV_FUZZ_SCRATCH=$work/scratch

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody:nogroup "$work"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env)
  as_user+=(env ASAN_OPTIONS="$ASAN_OPTIONS" UBSAN_OPTIONS="$UBSAN_OPTIONS" AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1
            AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 KV_FUZZ_SCRATCH="$KV_FUZZ_SCRATCH"
            ${AFL_AUTORESUME:+AFL_AUTORESUME=1} PATH="$PATH" TMPDIR=/tmp)
fi

echo "fuzzing $target for $seconds s with $(basename "$cxx") (log: $work/afl.log)"
nice -n 19 "${as_user[@]}" afl-fuzz "${options[@]}" "$@" -- "$program" >"$work/afl.log" 2>&1 || {
  tail -30 "$work/afl.log" >&2
  exit 1
}

stats=$work/out/default/fuzzer_stats
value() { sed -n "s/^$1 *: //p" "$stats"; }
printf '%s: %s executions in %s s (%s/s over the last run), %s edges (map %s), %s inputs in the queue, %s crashes, %s hangs\n' \
  "$target" "$(value execs_done)" "$(value run_time)" "$(value execs_per_sec)" "$(value edges_found)" \
  "$(value bitmap_cvg)" "$(value corpus_count)" "$(value saved_crashes)" "$(value saved_hangs)"
[ -f "$runs/summary.tsv" ] || printf 'date\ttarget\tseconds\texecs_done\texecs_per_sec\tedges_found\tsaved_crashes\tsaved_hangs\n' >"$runs/summary.tsv"
printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$(date -u +%FT%TZ)" "$target" "$seconds" "$(value execs_done)" \
  "$(value execs_per_sec)" "$(value edges_found)" "$(value saved_crashes)" "$(value saved_hangs)" >>"$runs/summary.tsv"

# Each crash and hang, minimised, with the report of its replay.
found=$(find "$work/out/default/crashes" "$work/out/default/hangs" -name 'id:*' 2>/dev/null || true)
if [ -n "$found" ]; then
  mkdir -p "$work/minimised"
  while IFS= read -r input; do
    kind=$(basename "$(dirname "$input")")
    name=$kind-$(basename "$input" | cut -d, -f1 | tr ':' '-')
    [ -f "$work/minimised/$name" ] && continue
    nice -n 19 afl-tmin -i "$input" -o "$work/minimised/$name" -t "${hang_ms[$target]:-1000}" -m none -- "$program" \
      >/dev/null 2>&1 || cp "$input" "$work/minimised/$name"
    echo "== $name ($(stat -c %s "$work/minimised/$name") bytes)"
    ASAN_OPTIONS=symbolize=1:detect_leaks=0 timeout 60 "$program" "$work/minimised/$name" 2>&1 | tail -25 || true
  done <<<"$found"
fi
