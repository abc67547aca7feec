#!/usr/bin/env bash
# The module folders depend one way: each may include only itself and the
# folders it builds on, so a lower layer never reaches into a higher one.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [sys]="sys core"
  [core]="core sys"
  [sync]="sync core sys"
  [db]="db core sys"
  [agent]="agent sync db core sys"
  [net]="net agent sync db core sys"
  [transfer]="transfer net agent sync db core sys"
  [cli]="cli transfer net agent sync db core sys"
  [app]="app cli transfer net agent sync db core sys assets"
  [hub]="hub app cli transfer net agent sync db core sys assets"
  [selftest]="selftest hub app cli transfer net agent sync db core sys assets"
)

bad=0
for dir in "${!allowed[@]}"; do
  [ -d "$dir" ] || continue
  while IFS= read -r line; do
    file=${line%%:*}
    target=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"$line")
    if [[ " ${allowed[$dir]} " != *" $target "* ]]; then
      echo "$file includes $target/, which $dir/ must not depend on" >&2
      bad=1
    fi
  done < <(grep -HE '^#include "[^/"]+/' "$dir"/*.cpp "$dir"/*.hpp 2>/dev/null || true)
done
exit $bad
