#!/usr/bin/env bash
# Installs what is needed, builds the release binary and shows the product's
# main job as an operator sees it: `kovanta push` copies an example website
# to "the other server" (a private sshd on 127.0.0.1 where one can be
# started, else `kovanta listen` on 127.0.0.1) with its plan, live progress
# and summary; a second run finds everything up to date, and a third after
# one change sends only that file.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release kovanta
bin=$PWD/build/release/kovanta
example=$(mktemp -d)
listener=
cleanup() {
  [ -n "$listener" ] && kill "$listener" 2>/dev/null && wait "$listener" 2>/dev/null
  [ -d "$example/sshd" ] && bash tests/support/sshd.sh stop "$example/sshd" >/dev/null 2>&1
  rm -rf "$example"
}
trap cleanup EXIT

mkdir -p "$example/www/site/img" "$example/www/site/css" "$example/www/uploads"
printf '<h1>Hallo</h1>\n' > "$example/www/site/index.html"
for i in $(seq 1 200); do printf '<p>Seite %d</p>\n' "$i" > "$example/www/site/seite-$i.html"; done
head -c 300000 /dev/urandom > "$example/www/site/img/logo.png"
head -c 40000000 /dev/urandom > "$example/www/uploads/video.mp4"
# (yes ends by SIGPIPE, which pipefail would take for a failure)
head -c 200000 < <(yes 'body { margin: 0 }') > "$example/www/site/css/style.css"
ln -s site/index.html "$example/www/start.html"

echo "== the binary"
file "$bin"
"$bin" version

# The other server: the private sshd of the tests where it can be started
# (nothing is installed there: the agent is pushed through ssh), otherwise a
# listening peer with a pairing key.
if bash tests/support/sshd.sh start "$example/sshd" >/dev/null 2>&1 && [ -f "$example/sshd/env" ]; then
  # shellcheck disable=SC1091
  . "$example/sshd/env"
  connection=(--ssh "$KV_TEST_SSH_USER@127.0.0.1:$KV_TEST_SSH_PORT" --ssh-key "$example/sshd/id_plain"
              --ssh-opt IdentitiesOnly=yes --ssh-opt "UserKnownHostsFile=$example/sshd/known_hosts"
              --ssh-opt GlobalKnownHostsFile=/dev/null)
  echo "== the other server: a private sshd on 127.0.0.1:$KV_TEST_SSH_PORT"
else
  export KV_KEY=DEMO0-PAIRI-NGKEY-00000
  "$bin" listen --bind 127.0.0.1 --port 0 --mode receive > "$example/listen.out" &
  listener=$!
  for _ in $(seq 100); do grep -q 'Port:' "$example/listen.out" 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's/.*Port: *\([0-9]*\).*/\1/p' "$example/listen.out" | head -1)
  connection=(--peer "kv://127.0.0.1:$port/$KV_KEY")
  echo "== the other server: kovanta listen on 127.0.0.1:$port"
fi

logs=$example/logs
echo "== first copy"
"$bin" push "${connection[@]}" --log-dir "$logs" "$example/www" "$example/copy"
echo "== the same command again: everything is up to date"
"$bin" push "${connection[@]}" --log-dir "$logs" "$example/www" "$example/copy"
printf '<h1>Hallo, neu</h1>\n' > "$example/www/site/index.html"
echo "== after one change: only that file travels"
"$bin" push "${connection[@]}" --log-dir "$logs" "$example/www" "$example/copy"
diff -r "$example/www" "$example/copy" && echo "source and copy are identical"
