#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test twice: against the
# static release build and under the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
for config in release asan; do
  echo "== $config build"
  bash scripts/build.sh "$config"
  echo "== $config tests"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "build/$config" --output-on-failure --no-tests=error -j2
done
