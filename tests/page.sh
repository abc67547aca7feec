#!/usr/bin/env bash
# The app's page in a real browser: Debian's chromium driven by
# playwright-core from tests/page (node --test) against this program.
# Screenshots of every reachable step go to page-shots beside the program.
set -euo pipefail
program=$(realpath "$1")
here=$(cd "$(dirname "$0")/page" && pwd)
for tool in node npm /usr/bin/chromium; do
  command -v "$tool" >/dev/null || { echo "no $tool here (scripts/install-deps.sh installs it)"; exit 77; }
done
# The browser is the system's; nothing else is fetched.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
if [ ! -f "$here/node_modules/playwright-core/package.json" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --prefer-offline)
fi
export KV_PROGRAM=$program
export KV_PAGE_SHOTS=${KV_PAGE_SHOTS:-$(dirname "$program")/page-shots}
mkdir -p "$KV_PAGE_SHOTS"
cd "$here"
node --test --test-timeout=120000
echo "screenshots: $KV_PAGE_SHOTS"
