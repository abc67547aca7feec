#!/usr/bin/env bash
# The module folders depend one way: each may include only itself and the
# folders it builds on, so a lower layer never reaches into a higher one.
# core/ is the pure floor: it includes nothing but itself (no system layer),
# sys/ alone speaks to the operating system, main/ on top starts it all.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [core]="core"
  [sys]="sys core"
  [sync]="sync sys core"
  [db]="db sys core"
  [agent]="agent sync db sys core"
  [net]="net agent sync db sys core"
  [transfer]="transfer net agent sync db sys core"
  [cli]="cli transfer net agent sync db sys core"
  [app]="app cli transfer net agent sync db sys core assets"
  [hub]="hub app cli transfer net agent sync db sys core assets"
  [selftest]="selftest hub app cli transfer net agent sync db sys core assets"
  [main]="main selftest hub app cli transfer net agent sync db sys core assets"
)

bad=0
# A new module folder must take its place in the order before it counts.
for dir in */; do
  dir=${dir%/}
  case $dir in tests|bench|build) continue ;; esac
  compgen -G "$dir/*.[ch]pp" >/dev/null || continue
  if [[ -z ${allowed[$dir]+set} ]]; then
    echo "$dir/ has no place in the order of modules (tests/layering.sh)" >&2
    bad=1
  fi
done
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
