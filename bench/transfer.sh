#!/usr/bin/env bash
# Copies the same deterministic datasets with the real commands and compares
# them over the same transports:
#   kovanta-pipe     `kovanta push --ssh` through a substitute ssh that runs
#                    the bootstrap line here (pipes, no encryption); the
#                    agent is uploaded and started as for a real server
#   kovanta-ssh      `kovanta push --ssh` through the private sshd of the
#                    tests (tests/support/sshd.sh) on 127.0.0.1
#   rsync-pipe       `rsync -a` through the same kind of substitute ssh
#   rsync-ssh        `rsync -a` through the same sshd, with the same cipher
#   kovanta-tls      `kovanta push --peer` into a `kovanta listen` child
#                    (TCP on 127.0.0.1, TLS and the pairing exchange)
#   driver           bench_push: the bare Sender into an agent-stdio child,
#                    to show what the command's own work costs
#   tar              tar -cf - | tar -xf -
# Each kovanta tool also runs as TOOL-noscan (--no-scan: no analysis before
# the transfer), and as TOOL-on and TOOL-off (--compress on and off beside
# the default auto; with both present, auto is compared with the faster of
# the two), and as TOOL-keep (--keep-agent: the agent kept on the server
# between runs). Each: initial copy, a rerun without changes, a rerun after
# touching 1% of the files (one byte appended to each). Reports wall time,
# files/s, MB/s, peak memory of each process (mem-a the sending side,
# mem-b the receiving one; through sshd the receiving side's memory is not
# measured and shows as 0), the CPU seconds (user and system) of both
# sides together (through sshd only the local side's; not for the driver),
# which vary less than wall time on a busy machine, and the ratios to rsync
# over the same transport.
#
# Usage: [REPEAT=n] [TOOLS="..."] bench/transfer.sh BUILD-DIR [WORK-DIR] [datasets...]
#   datasets: small large web huge mixed bigfiles (default: small large web;
#   huge is the 200,000-file memory check; mixed is a server's tree: 50,000
#   files of about 0.38 GiB in 2,500 folders, source code, JSON, logs, object
#   files and random data under ordinary extensions; bigfiles is 4 x 512 MiB
#   of random data with 2 x 256 MiB of logs beside them, whose touched rerun
#   appends one byte to one 512 MiB file)
# Environment: REPEAT runs per figure (default 3); TOOLS picks the tools
# (default: kovanta-pipe kovanta-pipe-noscan rsync-pipe kovanta-ssh
# kovanta-ssh-noscan rsync-ssh driver); CIPHER the ssh cipher for both
# tools (default aes128-gcm@openssh.com); BASE=OTHER-BUILD-DIR adds that
# build's kovanta as the tool "base" (through the substitute ssh, --no-scan)
# and reports kovanta-pipe-noscan/base; LINK_RATE=BYTES-PER-SECOND
# (12500000 for 100 Mbit/s) sends what the pipe tools, the driver and tar
# carry through `pv -L`, a slow link (the sshd and TLS tools are then left
# out); RUNS picks among "initial nochange touched" (default all three).
# A WORK-DIR on /dev/shm keeps the disk's noise out of the figures.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build directory}" && pwd)
work=${2:-/tmp/kv-bench-transfer}
shift $(( $# >= 2 ? 2 : 1 ))
datasets=("$@")
[ ${#datasets[@]} -gt 0 ] || datasets=(small large web)
kovanta=$build/kovanta
driver=$build/bench/bench_push
[ -x "$kovanta" ] || { echo "build kovanta first" >&2; exit 2; }
base=${BASE:+$(cd "$BASE" && pwd)}
[ -z "$base" ] || [ -x "$base/kovanta" ] || { echo "BASE lacks kovanta" >&2; exit 2; }
read -r -a tools <<<"${TOOLS:-kovanta-pipe kovanta-pipe-noscan rsync-pipe kovanta-ssh kovanta-ssh-noscan rsync-ssh driver${base:+ base}}"
cipher=${CIPHER:-aes128-gcm@openssh.com}
command -v rsync >/dev/null || { echo "rsync is needed" >&2; exit 2; }
mkdir -p "$work"
work=$(cd "$work" && pwd)
for tool in "${tools[@]}"; do
  [ "$tool" != driver ] || [ -x "$driver" ] || { echo "build bench_push first" >&2; exit 2; }
done
link_rate=${LINK_RATE:-}
slow=
if [ -n "$link_rate" ]; then
  command -v pv >/dev/null || { echo "pv is needed for LINK_RATE (scripts/install-deps.sh)" >&2; exit 2; }
  read -r -a tools <<<"$(printf '%s\n' "${tools[@]}" | grep -v -e '-ssh' -e '-tls' | tr '\n' ' ')"
  slow="pv -q -L $link_rate <&0 | "
  echo "link: pv -L $link_rate from the sending to the receiving side"
fi

listener=
cleanup() {
  [ -n "$listener" ] && kill "$listener" 2>/dev/null && wait "$listener" 2>/dev/null
  [ -f "$work/sshd/env" ] && bash "$here/../tests/support/sshd.sh" stop "$work/sshd" >/dev/null 2>&1
  return 0
}
trap cleanup EXIT

# Substitute ssh programs: rsync's drops the host and runs the rest here;
# kovanta's runs the bootstrap line (its last argument) with sh, as the
# server's shell would. Both record the receiving side's peak memory.
# On a slow link the remote rsync reads through pv, which the substitute
# does not wait for: the local rsync closes its end only after its ssh
# ended, so waiting for pv would never end.
slow_input=${link_rate:+" < <(pv -q -L $link_rate)"}
cat > "$work/fake-ssh-rsync" <<EOF
#!/usr/bin/env bash
shift
exec /usr/bin/time -f '%M %U %S' -o "$work/remote.mem" "\$@"$slow_input
EOF
# kovanta ends its ssh by a signal once the goodbye is sent, so the
# measuring process runs beside the substitute and outlives it; the agent
# ends by itself when its input closes. Only when the substitute saw the
# agent end is the agent's CPU time part of the command's own figure.
cat > "$work/fake-ssh-kovanta" <<EOF
#!/usr/bin/env bash
line=\${!#}
$slow/usr/bin/time -f '%M %U %S' -o "$work/remote.mem" sh -c "\$line" <&0 &
wait \$!
: > "$work/remote.reaped"
EOF
# The driver's agent on a slow link: a wrapper that reads its input through pv.
cat > "$work/slow-agent" <<EOF
#!/bin/sh
$slow${slow:-exec }"$kovanta" "\$@"
EOF
chmod +x "$work/slow-agent"
chmod +x "$work/fake-ssh-rsync" "$work/fake-ssh-kovanta"

needs() { for tool in "${tools[@]}"; do [[ $tool == $1 ]] && return 0; done; return 1; }
if needs '*-ssh*'; then
  bash "$here/../tests/support/sshd.sh" start "$work/sshd" >/dev/null
  # shellcheck disable=SC1091
  . "$work/sshd/env"
  ssh_dest="$KV_TEST_SSH_USER@127.0.0.1"
  ssh_common=(-o IdentitiesOnly=yes -o "UserKnownHostsFile=$work/sshd/known_hosts" -o GlobalKnownHostsFile=/dev/null
              -o "Ciphers=$cipher")
fi
if needs 'kovanta-tls*'; then
  export KV_KEY=BENCH-PAIRI-NGKEY-00000
  "$kovanta" listen --bind 127.0.0.1 --port 0 --mode receive > "$work/listen.out" &
  listener=$!
  for _ in $(seq 100); do grep -q 'Port:' "$work/listen.out" 2>/dev/null && break; sleep 0.1; done
  tls_port=$(sed -n 's/.*Port: *\([0-9]*\).*/\1/p' "$work/listen.out" | head -1)
fi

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
elif name == 'bigfiles':
    for i in range(4):
        write(f'{root}/disk{i}.img', 512 << 20, False)
    # Logs from a pool of varied lines: they shrink about as real ones do,
    # and writing them takes seconds, not minutes. They sort after the
    # images, so that the touched rerun appends to an image.
    words = [''.join(rnd.choice('abcdefghijklmnopqrstuvwxyz_') for _ in range(rnd.randint(2, 12)))
             for _ in range(600)]
    pool = [' [%s] %s pid=%d\n' % (rnd.choice(['INFO', 'WARN', 'DEBUG']),
            ' '.join(rnd.choices(words, k=rnd.randint(4, 14))), rnd.randint(100, 99999)) for _ in range(20000)]
    for i in range(2):
        size, n, second = 256 << 20, 0, 0
        os.makedirs(f'{root}/var/log', exist_ok=True)
        with open(f'{root}/var/log/app{i}.log', 'wb') as f:
            while n < size:
                lines = []
                for line in rnd.choices(pool, k=2000):
                    second += rnd.randint(0, 2)
                    lines.append('2026-12-%02d %02d:%02d:%02d%s' % (1 + second // 86400 % 28, second // 3600 % 24,
                                 second // 60 % 60, second % 60, line))
                chunk = ''.join(lines).encode()[:size - n]
                f.write(chunk)
                n += len(chunk)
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

# /usr/bin/time's last line: peak memory in KiB, user and system seconds.
mem_of() { local m _; read -r m _ < <(tail -n 1 "$1" 2>/dev/null) || true; echo "${m:-0}"; }
cpu_of() {
  local _m u s
  read -r _m u s < <(tail -n 1 "$1" 2>/dev/null) || true
  echo "${u:-0} + ${s:-0}" | bc
}
# The receiving side's figure, written by a process that may end a moment
# after the command.
remote_mem() {
  for _ in $(seq 40); do [ -s "$work/remote.mem" ] && break; sleep 0.05; done
  mem_of "$work/remote.mem"
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
maximum() { printf '%s\n' "$@" | sort -g | tail -n 1; }

# A timed command with the local side's peak memory and the CPU time of it
# and the children it waited for; sets s, mem_a and cpu.
timed() {
  local start
  start=$(date +%s.%N)
  /usr/bin/time -f '%M %U %S' -o "$work/local.mem" "$@" > "$work/last.out"
  s=$(echo "$(date +%s.%N) - $start" | bc)
  mem_a=$(mem_of "$work/local.mem")
  cpu=$(cpu_of "$work/local.mem")
}
# The agent's CPU time, unless the command's own figure holds it already.
add_remote_cpu() {
  [ -e "$work/remote.reaped" ] || cpu=$(echo "$cpu + $(cpu_of "$work/remote.mem")" | bc)
}

# One timed run of one tool into $work/dst-TOOL; sets s, mem_a, mem_b and
# cpu (user and system seconds of both sides; 0 for the driver).
run_tool() {
  local tool=$1 src=$2 dst=$work/dst-$1 flags=() line
  rm -f "$work/remote.mem" "$work/remote.reaped"
  cpu=0
  local kind=$tool
  case $kind in *-on|*-off) flags+=(--compress "${kind##*-}"); kind=${kind%-*} ;; esac
  case $kind in *-keep) flags+=(--keep-agent); kind=${kind%-keep} ;; esac
  case $kind in *-noscan) flags+=(--no-scan); kind=${kind%-noscan} ;; esac
  mem_b=0
  case $kind in
    kovanta-pipe)
      timed "$kovanta" push --ssh bench@localhost --ssh-cmd "$work/fake-ssh-kovanta" --log-dir "$work/logs" \
        "${flags[@]}" "$src" "$dst"
      mem_b=$(remote_mem); add_remote_cpu ;;
    base)
      timed "$base/kovanta" push --ssh bench@localhost --ssh-cmd "$work/fake-ssh-kovanta" --log-dir "$work/logs" \
        --no-scan "$src" "$dst"
      mem_b=$(remote_mem); add_remote_cpu ;;
    kovanta-ssh)
      timed "$kovanta" push --ssh "$ssh_dest:$KV_TEST_SSH_PORT" --ssh-key "$work/sshd/id_plain" \
        --ssh-opt IdentitiesOnly=yes --ssh-opt "UserKnownHostsFile=$work/sshd/known_hosts" \
        --ssh-opt GlobalKnownHostsFile=/dev/null --ssh-opt "Ciphers=$cipher" --log-dir "$work/logs" \
        "${flags[@]}" "$src" "$dst" ;;
    kovanta-tls)
      timed "$kovanta" push --peer "kv://127.0.0.1:$tls_port/$KV_KEY" --log-dir "$work/logs" "${flags[@]}" "$src" "$dst" ;;
    rsync-pipe)
      timed rsync -a -e "$work/fake-ssh-rsync" "$src/" "localhost:$dst/"
      mem_b=$(mem_of "$work/remote.mem") ;;
    rsync-ssh)
      timed rsync -a -e "ssh -F /dev/null -p $KV_TEST_SSH_PORT -i $work/sshd/id_plain ${ssh_common[*]}" \
        "$src/" "$ssh_dest:$dst/" ;;
    driver)
      if [ -n "$link_rate" ]; then line=$("$driver" "$work/slow-agent" "$src" "$dst")
      else line=$("$driver" "$kovanta" "$src" "$dst"); fi
      read -r s _ _ _ _ mem_a mem_b <<<"$line" ;;
    tar)
      local start
      start=$(date +%s.%N)
      mkdir -p "$dst"
      /usr/bin/time -f '%M %U %S' -o "$work/local.mem" tar -cf - -C "$src" . |
        if [ -n "$link_rate" ]; then pv -q -L "$link_rate"; else cat; fi |
        /usr/bin/time -f '%M %U %S' -o "$work/remote.mem" tar -xf - -C "$dst"
      s=$(echo "$(date +%s.%N) - $start" | bc)
      mem_a=$(mem_of "$work/local.mem"); mem_b=$(mem_of "$work/remote.mem")
      cpu=$(echo "$(cpu_of "$work/local.mem") + $(cpu_of "$work/remote.mem")" | bc) ;;
    *) echo "unknown tool $tool" >&2; exit 2 ;;
  esac
}

ratio() {
  local a=$1 b=$2 label=$3
  [ -n "${secs[$a]:-}" ] && [ -n "${secs[$b]:-}" ] || return 0
  echo "$label: $a/$b = $(echo "scale=3; ${secs[$a]} / ${secs[$b]}" | bc)"
}

# Every figure is the median of REPEAT runs (default 3), the tools taking
# turns, because a shared machine's disk and CPU vary from minute to minute.
repeat=${REPEAT:-3}
echo "tools: ${tools[*]}; $repeat runs each, alternating; cipher $cipher; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %-9s %-19s %9s %10s %9s %10s %10s %7s\n' dataset run tool seconds files/s MB/s mem-a-MiB mem-b-MiB cpu-s
for name in "${datasets[@]}"; do
  src=$(make_dataset "$name")
  files=$(find "$src" -type f | wc -l)
  bytes=$(du -sb "$src" | cut -f1)
  # Every tool reads the source from the page cache, not only the ones after
  # the first (GNU tar skips reading when it writes to /dev/null itself).
  tar -cf - -C "$src" . | cat > /dev/null
  for run in ${RUNS:-initial nochange touched}; do
    declare -A secs=() mema=() memb=() cpus=()
    for ((rep = 0; rep < repeat; rep++)); do
      [ "$run" = touched ] && touch_one_percent "$src"
      for tool in "${tools[@]}"; do
        [ "$run" = initial ] && rm -rf "$work/dst-$tool"
        # What the previous run wrote is flushed first, so its writeback
        # does not slow down the next one.
        sync
        run_tool "$tool" "$src"
        secs[$tool]+=" $s"; mema[$tool]+=" $mem_a"; memb[$tool]+=" $mem_b"; cpus[$tool]+=" $cpu"
      done
    done
    for tool in "${tools[@]}"; do
      # shellcheck disable=SC2086
      s=$(median ${secs[$tool]}); mem_a=$(maximum ${mema[$tool]}); mem_b=$(maximum ${memb[$tool]})
      # shellcheck disable=SC2086
      cpu=$(median ${cpus[$tool]})
      secs[$tool]=$s
      cpus[$tool]=$cpu
      printf '%-8s %-9s %-19s %9.2f %10.0f %9.1f %10.1f %10.1f %7.2f\n' "$name" "$run" "$tool" "$s" \
        "$(echo "$files / $s" | bc -l)" "$(echo "$bytes / $s / 1000000" | bc -l)" \
        "$(echo "$mem_a / 1024" | bc -l)" "$(echo "$mem_b / 1024" | bc -l)" "$cpu"
    done
    for transport in pipe ssh; do
      ratio "kovanta-$transport" "rsync-$transport" "$name $run"
      ratio "kovanta-$transport-noscan" "rsync-$transport" "$name $run"
      ratio "kovanta-$transport" "kovanta-$transport-noscan" "$name $run (analysis)"
    done
    ratio kovanta-pipe-noscan driver "$name $run (command's own work)"
    ratio kovanta-pipe-noscan base "$name $run"
    if [ -n "${cpus[base]:-}" ] && [ -n "${cpus[kovanta-pipe-noscan]:-}" ]; then
      echo "$name $run: kovanta-pipe-noscan/base cpu = $(echo "scale=3; ${cpus[kovanta-pipe-noscan]} / ${cpus[base]}" | bc)"
    fi
    ratio kovanta-tls rsync-pipe "$name $run"
    # auto against the faster of on and off: the target is at most 1.05.
    for tool in "${tools[@]}"; do
      [ -n "${secs[$tool-on]:-}" ] && [ -n "${secs[$tool-off]:-}" ] || continue
      best=$(printf '%s\n' "${secs[$tool-on]}" "${secs[$tool-off]}" | sort -g | head -n 1)
      echo "$name $run: $tool auto/best-of-on-off = $(echo "scale=3; ${secs[$tool]} / $best" | bc)"
      best=$(printf '%s\n' "${cpus[$tool-on]}" "${cpus[$tool-off]}" | sort -g | head -n 1)
      echo "$name $run: $tool auto/best-of-on-off cpu = $(echo "scale=3; ${cpus[$tool]} / $best" | bc)"
    done
    unset secs mema memb cpus
  done
done
