#!/usr/bin/env bash
# Configures and builds one configuration.
#   release: optimised, kovanta linked fully static (build/release)
#   asan:    AddressSanitizer + UndefinedBehaviorSanitizer (build/asan)
#   arm64:   the release build cross-compiled for aarch64 Linux (build/arm64);
#            its programs run here under qemu-aarch64-static
#   windows: the release build cross-compiled for Windows x86-64 with
#            MinGW-w64 (build/windows, kovanta.exe); its programs run here
#            under Wine. Its libraries come from scripts/windows-deps.sh.
# Further arguments name the targets to build (default: all).
set -euo pipefail
cd "$(dirname "$0")/.."
config=${1:-release}
shift || true
# The Linux agents an SSH push offers besides the own program: those that
# were built already (the aarch64 one for the release build; both Linux
# programs for the Windows build, which embeds them).
agents() {
  local list=() entry
  for entry in "$@"; do [ -x "${entry#*=}" ] && list+=("$entry"); done
  (IFS=';'; echo "-DKV_AGENT_PROGRAMS=${list[*]}")
}
case "$config" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DKV_STATIC=ON "$(agents "arm64=$PWD/build/arm64/kovanta")") ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON -DKV_BENCH=OFF) ;;
  arm64) flags=(-DCMAKE_BUILD_TYPE=Release -DKV_STATIC=ON -DKV_BENCH=OFF -DKV_TESTS=OFF
                -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake") ;;
  windows)
    deps=$(bash scripts/windows-deps.sh | tail -1)
    flags=(-DCMAKE_BUILD_TYPE=Release -DKV_BENCH=OFF -DKV_WINDOWS_DEPS="$deps"
           "$(agents "amd64=$PWD/build/release/kovanta" "arm64=$PWD/build/arm64/kovanta")"
           -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake") ;;
  *) echo "unknown configuration: $config" >&2; exit 2 ;;
esac
cmake -S . -B "build/$config" -G Ninja "${flags[@]}" >/dev/null
ninja -C "build/$config" "$@"
