#!/usr/bin/env bash
# Installs what is needed, builds the release binary and shows it working on
# a local example: a controller talks to `kovanta agent-stdio` (Hello, stat),
# then copies a small website into a new folder through the agent, changes
# one file and copies again, which sends only that file.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release
bin=build/release/kovanta
example=$(mktemp -d)
trap 'rm -rf "$example"' EXIT
mkdir -p "$example/www/site/img" "$example/www/empty"
printf '<h1>Hallo</h1>\n' > "$example/www/site/index.html"
head -c 300000 /dev/urandom > "$example/www/site/img/logo.png"
ln -s site/index.html "$example/www/start.html"

echo "== the binary"
file "$bin"
"$bin" version
echo "== a conversation with the agent"
build/release/bench/bench_agent_demo "$bin" "$example/www"
echo "== first copy (seconds sent_files sent_bytes uptodate_files wire_bytes rss_self_kib rss_agent_kib)"
build/release/bench/bench_push "$bin" "$example/www" "$example/copy"
printf '<h1>Hallo, neu</h1>\n' > "$example/www/site/index.html"
echo "== second copy after one change"
build/release/bench/bench_push "$bin" "$example/www" "$example/copy"
echo "== the copy"
(cd "$example/copy" && find . -printf '%M %u %TY-%Tm-%Td %TH:%TM  %p\n' | sort -k5)
diff -r "$example/www" "$example/copy" && echo "source and copy are identical"
