#!/usr/bin/env bash
# Copies the same deterministic datasets four ways and compares:
#   kovanta: a local Sender pushing into a `kovanta agent-stdio` child over pipes
#   kovanta-tls: the same push into a `kovanta listen` child over TCP on
#     127.0.0.1 with TLS and the pairing exchange
#   rsync -a: its remote side started through a substitute ssh that runs it locally
#   tar -cf - | tar -xf -
# (mem-a is the sending process, mem-b the receiving one)
# Each: initial copy, a rerun without changes, a rerun after touching 1% of
# the files (one byte appended to each). Reports wall time, files/s, MB/s,
# peak memory of each process, the ratio to rsync and what TLS costs
# against the pipe.
#
# Usage: [REPEAT=n] [TOOLS="..."] bench/transfer.sh BUILD-DIR [WORK-DIR] [datasets...]
#   datasets: small large web huge mixed (default: small large web; huge is
#   the 200,000-file memory check; mixed is a server's tree: 50,000 files of
#   about 0.38 GiB in 2,500 folders, source code, JSON, logs, object files
#   and random data under ordinary extensions)
# Environment: REPEAT runs per figure (default 3); BASE=OTHER-BUILD-DIR adds
# that build's kovanta as the tool "base" (an earlier version, say), taking
# turns with the others, and reports kovanta/base; TOOLS picks the tools
# (default "kovanta kovanta-tls rsync tar", plus base when BASE is set;
# kovanta-on and kovanta-off push with --compress on and off, kovanta with
# the default auto, and the figures of all three are compared);
# LINK_RATE=BYTES-PER-SECOND (12500000 for 100 Mbit/s) sends the
# data of kovanta, base, rsync and tar through `pv -L`, a slow link
# (kovanta-tls then is left out); RUNS picks among "initial nochange
# touched" (default all three). WORK-DIR on /dev/shm keeps disk noise out.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
work=${2:-/tmp/kv-bench-transfer}
shift $(( $# >= 2 ? 2 : 1 ))
datasets=("$@")
[ ${#datasets[@]} -gt 0 ] || datasets=(small large web)
kovanta=$build/kovanta
push=$build/bench/bench_push
listen_push=$build/bench/bench_listen_push
[ -x "$kovanta" ] && [ -x "$push" ] && { [ -x "$listen_push" ] || [[ " ${TOOLS:-kovanta-tls} " != *" kovanta-tls "* ]]; } ||
  { echo "build kovanta, bench_push and bench_listen_push first" >&2; exit 2; }
base=${BASE:+$(cd "$BASE" && pwd)}
if [ -n "$base" ]; then
  [ -x "$base/kovanta" ] && [ -x "$base/bench/bench_push" ] || { echo "BASE lacks kovanta or bench_push" >&2; exit 2; }
fi
read -r -a tools <<<"${TOOLS:-kovanta kovanta-tls rsync tar${base:+ base}}"
command -v rsync >/dev/null || { echo "rsync is needed" >&2; exit 2; }
mkdir -p "$work"
link_rate=${LINK_RATE:-}
if [ -n "$link_rate" ]; then
  command -v pv >/dev/null || { echo "pv is needed for LINK_RATE (scripts/install-deps.sh)" >&2; exit 2; }
  read -r -a tools <<<"$(printf '%s\n' "${tools[@]}" | grep -vx kovanta-tls | tr '\n' ' ')"
  echo "link: pv -L $link_rate from the sending to the receiving side"
fi
# The program an agent is started as: on a slow link, a wrapper that pipes
# its standard input through pv first.
agent_program() {
  local program=$1
  [ -n "$link_rate" ] || { echo "$program"; return; }
  local wrapper
  wrapper=$work/slow-$(echo "$program" | md5sum | cut -c1-8)
  printf '#!/bin/sh\npv -q -L %s | exec %q "$@"\n' "$link_rate" "$program" > "$wrapper"
  chmod +x "$wrapper"
  echo "$wrapper"
}

# rsync's remote side through a substitute ssh: drop the host, run the rest
# here, and record the remote side's peak memory.
fake_ssh=$work/fake-ssh
cat > "$fake_ssh" <<EOF
#!/usr/bin/env bash
shift
exec /usr/bin/time -f %M -o "$work/rsync-remote.mem" "\$@"
EOF
if [ -n "$link_rate" ]; then
  cat > "$fake_ssh" <<EOF
#!/usr/bin/env bash
shift
pv -q -L $link_rate | /usr/bin/time -f %M -o "$work/rsync-remote.mem" "\$@"
EOF
fi
chmod +x "$fake_ssh"

make_dataset() {
  local name=$1 dir=$work/data-$name
  [ -d "$dir" ] && { echo "$dir"; return; }
  mkdir -p "$dir.tmp"
  python3 - "$name" "$dir.tmp" <<'EOF'
import os, random, sys
name, root = sys.argv[1], sys.argv[2]
rnd = random.Random(42)
def write(path, size, compressible):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        if compressible:
            line = b'<div class="row">Lorem ipsum dolor sit amet %d</div>\n'
            data = b''.join(line % i for i in range(size // 40 + 1))[:size]
            f.write(data)
        else:
            # In pieces: one call for hundreds of MiB overflows.
            for start in range(0, size, 1 << 20):
                f.write(rnd.randbytes(min(1 << 20, size - start)))
if name == 'small':
    for i in range(50000):
        write(f'{root}/d{i // 1000:03}/s{i // 100:04}/f{i:06}.txt', rnd.randint(100, 4000), True)
elif name == 'large':
    for i in range(4):
        write(f'{root}/big{i}.bin', 256 << 20, False)
elif name == 'web':
    for i in range(20000):
        kind = rnd.random()
        if kind < 0.6:
            write(f'{root}/site{i % 20}/pages/p{i}.html', rnd.randint(2000, 60000), True)
        elif kind < 0.9:
            write(f'{root}/site{i % 20}/img/i{i}.jpg', rnd.randint(20000, 400000), False)
        else:
            write(f'{root}/site{i % 20}/js/s{i}.js', rnd.randint(5000, 200000), True)
elif name == 'huge':
    for i in range(200000):
        write(f'{root}/d{i // 2000:03}/f{i:06}', 64, True)
elif name == 'mixed':
    # Text made of a vocabulary, so that it shrinks about as much as real
    # code and logs do; random data wears ordinary extensions.
    words = [''.join(rnd.choice('abcdefghijklmnopqrstuvwxyz_') for _ in range(rnd.randint(2, 12)))
             for _ in range(600)]
    def text(size, shape):
        parts, n = [], 0
        while n < size:
            if shape == 'code':
                line = '    ' * rnd.randint(0, 3) + ' '.join(rnd.choices(words, k=rnd.randint(2, 9))) + ';\n'
            elif shape == 'json':
                line = '{"%s": "%s", "id": %d, "ok": %s},\n' % (rnd.choice(words), rnd.choice(words),
                        rnd.randint(0, 10**6), rnd.choice(['true', 'false']))
            else:
                line = '2026-12-%02d %02d:%02d:%02d [%s] %s\n' % (rnd.randint(1, 28), rnd.randint(0, 23),
                        rnd.randint(0, 59), rnd.randint(0, 59), rnd.choice(['INFO', 'WARN', 'DEBUG']),
                        ' '.join(rnd.choices(words, k=rnd.randint(4, 14))))
            parts.append(line)
            n += len(line)
        return ''.join(parts).encode()[:size]
    pieces = [rnd.randbytes(rnd.randint(2, 8)) for _ in range(4000)]
    def objectfile(size):
        # Machine code looks like a few thousand recurring short patterns.
        out, n = [], 0
        while n < size:
            p = rnd.choice(pieces) if rnd.random() < 0.8 else rnd.randbytes(4)
            out.append(p)
            n += len(p)
        return b''.join(out)[:size]
    kinds = [('.c', 'code', 0.22), ('.php', 'code', 0.12), ('.js', 'code', 0.08), ('.json', 'json', 0.12),
             ('.log', 'log', 0.10), ('.o', 'obj', 0.10), ('.dat', 'random', 0.10), ('.bin', 'random', 0.06),
             ('.txt', 'random', 0.04), ('.cache', 'random', 0.06)]
    for i in range(50000):
        r, acc = rnd.random(), 0.0
        for ext, shape, share in kinds:
            acc += share
            if r < acc:
                break
        size = min(int(rnd.lognormvariate(8.4, 1.1)), 4 << 20)
        folder = f'{root}/app{i // 5000:02}/m{(i // 20) % 250:03}'
        os.makedirs(folder, exist_ok=True)
        with open(f'{folder}/f{i:05}{ext}', 'wb') as f:
            if shape == 'random':
                f.write(rnd.randbytes(size))
            elif shape == 'obj':
                f.write(objectfile(size))
            else:
                f.write(text(size, shape))
EOF
  mv "$dir.tmp" "$dir"
  echo "$dir"
}

touch_one_percent() {
  local dir=$1
  find "$dir" -type f | sort | awk 'NR % 100 == 1' | while read -r f; do printf 'x' >> "$f"; done
}

mem_of() { tail -n 1 "$1" 2>/dev/null || echo 0; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
maximum() { printf '%s\n' "$@" | sort -g | tail -n 1; }

# One timed run of one tool into $work/dst-TOOL; sets s, mem_a and mem_b.
run_tool() {
  local tool=$1 src=$2 dst=$work/dst-$1 start line
  case $tool in
    kovanta|kovanta-on|kovanta-off)
      local mode=auto
      [ "$tool" = kovanta ] || mode=${tool#kovanta-}
      line=$("$push" "$(agent_program "$kovanta")" "$src" "$dst" "$mode")
      read -r s _ _ _ _ mem_a mem_b <<<"$line"
      ;;
    base)
      line=$("$base/bench/bench_push" "$(agent_program "$base/kovanta")" "$src" "$dst")
      read -r s _ _ _ _ mem_a mem_b <<<"$line"
      ;;
    kovanta-tls)
      line=$("$listen_push" "$kovanta" "$src" "$dst")
      read -r s _ _ _ _ mem_a mem_b <<<"$line"
      ;;
    rsync)
      start=$(date +%s.%N)
      /usr/bin/time -f %M -o "$work/rsync-local.mem" rsync -a -e "$fake_ssh" "$src/" "localhost:$dst/"
      s=$(echo "$(date +%s.%N) - $start" | bc)
      mem_a=$(mem_of "$work/rsync-local.mem"); mem_b=$(mem_of "$work/rsync-remote.mem")
      ;;
    tar)
      start=$(date +%s.%N)
      mkdir -p "$dst"
      /usr/bin/time -f %M -o "$work/tar-a.mem" tar -cf - -C "$src" . |
        { if [ -n "$link_rate" ]; then pv -q -L "$link_rate"; else cat; fi; } |
        /usr/bin/time -f %M -o "$work/tar-b.mem" tar -xf - -C "$dst"
      s=$(echo "$(date +%s.%N) - $start" | bc)
      mem_a=$(mem_of "$work/tar-a.mem"); mem_b=$(mem_of "$work/tar-b.mem")
      ;;
  esac
}

# Every figure is the median of REPEAT runs (default 3), the tools taking
# turns, because a shared machine's disk and CPU vary from minute to minute.
repeat=${REPEAT:-3}
printf '%-8s %-9s %-11s %9s %10s %9s %10s %10s\n' dataset run tool seconds files/s MB/s mem-a-MiB mem-b-MiB
for name in "${datasets[@]}"; do
  src=$(make_dataset "$name")
  files=$(find "$src" -type f | wc -l)
  bytes=$(du -sb "$src" | cut -f1)
  # Every tool reads the source from the page cache, not only the ones after
  # the first (GNU tar skips reading when it writes to /dev/null itself).
  tar -cf - -C "$src" . | cat > /dev/null
  for run in ${RUNS:-initial nochange touched}; do
    declare -A secs=() mema=() memb=()
    for ((rep = 0; rep < repeat; rep++)); do
      [ "$run" = touched ] && touch_one_percent "$src"
      for tool in "${tools[@]}"; do
        [ "$run" = initial ] && rm -rf "$work/dst-$tool"
        # What the previous run wrote is flushed first, so its writeback
        # does not slow down the next one.
        sync
        run_tool "$tool" "$src"
        secs[$tool]+=" $s"; mema[$tool]+=" $mem_a"; memb[$tool]+=" $mem_b"
      done
    done
    for tool in "${tools[@]}"; do
      # shellcheck disable=SC2086
      s=$(median ${secs[$tool]}); mem_a=$(maximum ${mema[$tool]}); mem_b=$(maximum ${memb[$tool]})
      secs[$tool]=$s
      printf '%-8s %-9s %-11s %9.2f %10.0f %9.1f %10.1f %10.1f\n' "$name" "$run" "$tool" "$s" \
        "$(echo "$files / $s" | bc -l)" "$(echo "$bytes / $s / 1000000" | bc -l)" \
        "$(echo "$mem_a / 1024" | bc -l)" "$(echo "$mem_b / 1024" | bc -l)"
    done
    for other in rsync base; do
      [ -n "${secs[kovanta]:-}" ] && [ -n "${secs[$other]:-}" ] || continue
      echo "$name $run: kovanta/$other = $(echo "scale=3; ${secs[kovanta]} / ${secs[$other]}" | bc)"
    done
    # auto against the faster of on and off: the target is at most 1.05.
    if [ -n "${secs[kovanta]:-}" ] && [ -n "${secs[kovanta-on]:-}" ] && [ -n "${secs[kovanta-off]:-}" ]; then
      best=$(printf '%s\n' "${secs[kovanta-on]}" "${secs[kovanta-off]}" | sort -g | head -n 1)
      echo "$name $run: auto/best-of-on-off = $(echo "scale=3; ${secs[kovanta]} / $best" | bc)"
    fi
    if [ -n "${secs[kovanta]:-}" ] && [ -n "${secs[kovanta-tls]:-}" ]; then
      echo "$name $run: kovanta-tls/kovanta = $(echo "scale=3; ${secs[kovanta-tls]} / ${secs[kovanta]}" | bc)"
    fi
    unset secs mema memb
  done
done
