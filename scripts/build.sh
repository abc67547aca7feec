#!/usr/bin/env bash
# Configures and builds one configuration.
#   release: optimised, kovanta linked fully static (build/release); by
#            default the programs and benchmarks only (the target "all"
#            builds the tests too)
#   asan:    AddressSanitizer + UndefinedBehaviorSanitizer (build/asan)
#   arm64:   the release build cross-compiled for aarch64 Linux (build/arm64);
#            its programs run here under qemu-aarch64-static
#   windows: the release build cross-compiled for Windows x86-64 with
#            MinGW-w64 (build/windows, kovanta.exe); its programs run here
#            under Wine. Its libraries come from scripts/windows-deps.sh.
# Further arguments name the targets to build (default: all).
set -euo pipefail
self=$(cd "$(dirname "$0")" && pwd)/build.sh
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
# The aarch64 program ships beside the release one and inside the Windows
# one: it is brought up to date first, so that no earlier build's copy
# travels stale; without the cross compiler none is shipped.
cross_arm64() {
  if command -v aarch64-linux-gnu-g++ >/dev/null; then
    bash "$self" arm64 kovanta >&2
    echo "arm64=$PWD/build/arm64/kovanta"
  fi
}
case "$config" in
  release)
    # The product, the programs the system checks start and the benchmarks:
    # the tests are compiled once, by the sanitizer build, which points its
    # checks of the shipped programs at this build.
    [ $# -gt 0 ] || set -- kovanta kv_net_client bench/all
    flags=(-DCMAKE_BUILD_TYPE=Release -DKV_STATIC=ON "$(agents "$(cross_arm64)")") ;;
  # Line tables are all a sanitizer report needs: the full debug
  # information would cost a tenth more compile time.
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKV_SANITIZE=ON -DKV_BENCH=OFF
               -DKV_RELEASE_DIR="$PWD/build/release") ;;
  arm64) flags=(-DCMAKE_BUILD_TYPE=Release -DKV_STATIC=ON -DKV_BENCH=OFF -DKV_TESTS=OFF
                -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake") ;;
  windows)
    deps=$(bash scripts/windows-deps.sh | tail -1)
    bash "$self" release kovanta >&2
    flags=(-DCMAKE_BUILD_TYPE=Release -DKV_BENCH=OFF -DKV_WINDOWS_DEPS="$deps"
           "$(agents "amd64=$PWD/build/release/kovanta" "$(cross_arm64)")"
           -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake") ;;
  *) echo "unknown configuration: $config" >&2; exit 2 ;;
esac
cmake -S . -B "build/$config" -G Ninja "${flags[@]}" >/dev/null
ninja -C "build/$config" "$@"
