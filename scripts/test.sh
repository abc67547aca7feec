#!/usr/bin/env bash
# Installs what is needed, then builds the three programs (Linux x86-64,
# Linux aarch64, Windows x86-64) and runs every test: the test programs of
# the sanitizer build on Linux, the checks of the shipped programs against
# the static release build (the aarch64 program under qemu and the Windows
# one under Wine, required here), and the Windows test program under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
stamp() { echo "== $1 ($((SECONDS - started)) s)"; }
bash scripts/install-deps.sh

stamp "Windows libraries (cached outside the clone)"
deps_started=$SECONDS
bash scripts/windows-deps.sh >/dev/null
deps_seconds=$((SECONDS - deps_started))
# Order matters: the release build ships the aarch64 agent beside itself,
# the Windows build embeds both Linux programs, and the sanitizer build's
# checks of the shipped programs judge the release build. The tests are
# compiled once, under the sanitizers.
stamp "aarch64 build"
bash scripts/build.sh arm64 kovanta
stamp "release build (programs and benchmarks)"
bash scripts/build.sh release
stamp "Windows build"
bash scripts/build.sh windows
stamp "asan build"
bash scripts/build.sh asan
stamp "tests (sanitizers; the shipped programs from the release build)"
KV_REQUIRE_CROSS=1 ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure --no-tests=error -j2
stamp "Windows tests under Wine"
ctest --test-dir build/windows --output-on-failure --no-tests=error

stamp "the three programs"
for b in build/release/kovanta build/arm64/kovanta build/windows/kovanta.exe; do
  echo "$(stat -c %s "$b") bytes  $(file -b "$b" | cut -d, -f1-2)  $b"
done
echo "Windows libraries: ${deps_seconds} s; whole test command: $((SECONDS - started)) s"
