#!/usr/bin/env bash
# Installs what is needed, builds the release binary and shows it working on
# a local example: a controller starts `kovanta agent-stdio` as a child,
# exchanges Hello records, asks about a folder and quits.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release
example=$(mktemp -d)
trap 'rm -rf "$example"' EXIT
mkdir -p "$example/www/site"
echo '<h1>Hallo</h1>' > "$example/www/site/index.html"
file build/release/kovanta
build/release/kovanta version
build/release/bench/bench_agent_demo build/release/kovanta "$example/www"
