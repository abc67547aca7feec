#!/usr/bin/env bash
# The Windows layers (*_windows.cpp) are not part of a Linux build; here they
# are compiled against the real Windows headers of the MinGW-w64 cross
# compiler, warnings as errors, so that no warning slips into them unseen
# (the Windows build itself compiles and runs them).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
cxx=
for c in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++; do
  command -v "$c" >/dev/null && { cxx=$c; break; }
done
[ -n "$cxx" ] || { echo "no MinGW-w64 cross compiler (g++-mingw-w64-x86-64-posix)"; exit 77; }
# fmt is header-only; only its folder joins the Windows include path, so no
# Linux system header can stand in for a Windows one.
inc=$(mktemp -d)
trap 'rm -rf "$inc"' EXIT
ln -s /usr/include/fmt "$inc/fmt"
status=0
count=0
# OpenSSL's Windows headers come from the Windows libraries that
# scripts/windows-deps.sh built; without them, a layer that needs them is
# left to the Windows build.
ssl_header=$(find "${KV_DEPS_CACHE:-/nonexistent}" /var/cache/kovanta-deps "${XDG_CACHE_HOME:-$HOME/.cache}/kovanta-deps" \
  -path '*/include/openssl/x509.h' -print -quit 2>/dev/null || true)
ssl_inc=()
[ -z "$ssl_header" ] || ssl_inc=(-isystem "${ssl_header%/openssl/x509.h}")
while IFS= read -r file; do
  if [ ${#ssl_inc[@]} -eq 0 ] && grep -q '#include <openssl/' "$src/$file"; then
    echo "left to the Windows build (no Windows OpenSSL headers here): $file"
    continue
  fi
  count=$((count + 1))
  if ! "$cxx" -std=gnu++23 -fsyntax-only -Wall -Wextra -Werror -DFMT_HEADER_ONLY \
      -I"$src" -isystem "$inc" "${ssl_inc[@]}" "$src/$file"; then
    echo "FAIL: $file"
    status=1
  fi
done < <(cd "$src" && find . -name '*_windows.cpp' -not -path './build*' -not -path './tests/*' | sed 's|^\./||' | sort)
[ "$count" -gt 0 ] || { echo "FAIL: no Windows layers found"; exit 1; }
[ "$status" -eq 0 ] && echo "$count Windows layers compile"
exit "$status"
