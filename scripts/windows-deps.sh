#!/usr/bin/env bash
# Builds the libraries that the Windows build links and Debian does not ship
# for MinGW-w64 (OpenSSL, zlib, libdeflate, RE2, and GoogleTest for the test
# programs), static only, from Debian's own source packages: `apt-get source`
# fetches them from the deb-src line that install-deps.sh adds and checks
# their checksums against the signed index.
#
# The results are kept outside the clone, one folder per library named by its
# Debian version, the compiler's version and the revision of its recipe here,
# so that CI builds them once per machine and a new package version rebuilds
# only that library. The cache lives in $KV_DEPS_CACHE, else
# /var/cache/kovanta-deps for root, else ~/.cache/kovanta-deps.
#
# Prints the list of install folders, separated by ";", as the last line
# (the value of KV_WINDOWS_DEPS for cmake/mingw-w64-x86_64.cmake).
set -euo pipefail
src_dir=$(cd "$(dirname "$0")/.." && pwd)

if [ -n "${KV_DEPS_CACHE:-}" ]; then cache=$KV_DEPS_CACHE
elif [ "$(id -u)" -eq 0 ]; then cache=/var/cache/kovanta-deps
else cache=${XDG_CACHE_HOME:-$HOME/.cache}/kovanta-deps
fi
mkdir -p "$cache"

host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
ar=$host-gcc-ar-posix
compiler=$("$cc" -dumpfullversion)
jobs=${KV_JOBS:-2}
toolchain=$src_dir/cmake/mingw-w64-x86_64.cmake

# Pinned source versions: those of Debian 12's main suite. When the archive
# has moved on and a pinned version is gone, the main suite's newest version
# is used instead, and the cache key follows it.
declare -A pinned=(
  [openssl]=3.0.20-1~deb12u2
  [zlib]=1:1.2.13.dfsg-1
  [libdeflate]=1.14-1
  [re2]=20220601+dfsg-1
)
# Bump a recipe's revision when its build below changes.
declare -A recipe=([openssl]=1 [zlib]=1 [libdeflate]=1 [re2]=1 [googletest]=1)

log() { echo "windows-deps: $*" >&2; }

# Fetches and unpacks a source package into the current folder.
fetch_source() {
  local package=$1 version=$2
  apt-get source -qq --only-source "$package=$version" >/dev/null 2>apt.err || { cat apt.err >&2; return 1; }
}

build_zlib() {
  local out=$1
  cd zlib-*/
  local objs=()
  for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees uncompr zutil; do
    "$cc" -O2 -c "$f.c" -o "$f.o"
    objs+=("$f.o")
  done
  mkdir -p "$out/include" "$out/lib"
  "$ar" rcs "$out/lib/libz.a" "${objs[@]}"
  cp zlib.h zconf.h "$out/include/"
}

build_libdeflate() {
  local out=$1
  cd libdeflate-*/
  local objs=()
  for f in lib/*.c lib/x86/*.c; do
    local o=${f//\//_}.o
    "$cc" -O2 -std=c99 -I. -c "$f" -o "$o"
    objs+=("$o")
  done
  mkdir -p "$out/include" "$out/lib"
  "$ar" rcs "$out/lib/libdeflate.a" "${objs[@]}"
  cp libdeflate.h "$out/include/"
}

build_re2() {
  local out=$1
  # Debian's source leaves out the generated tables; they are made from
  # Debian's Unicode data (package unicode-data), as its own build does.
  (
    cd re2-*/
    perl re2/make_perl_groups.pl >re2/perl_groups.cc
    python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc
    python3 re2/make_unicode_groups.py >re2/unicode_groups.cc
  )
  cmake -S re2-*/ -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DRE2_BUILD_TESTING=OFF -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$out" >/dev/null
  ninja -C build -j"$jobs" install >/dev/null
}

# Only the libraries, static, without the legacy ciphers and protocols and
# the parts a TLS 1.3 peer with ECDSA certificates and a hub client never
# use; assembler stays on for SHA-2 and AES speed.
build_openssl() {
  local out=$1
  cd openssl-*/
  ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$out" --libdir=lib \
    no-shared no-tests no-dso no-engine no-module no-legacy no-comp no-ssl3 no-dtls no-sctp no-srp no-srtp \
    no-gost no-idea no-md2 no-md4 no-mdc2 no-rc2 no-rc4 no-rc5 no-seed no-sm2 no-sm3 no-sm4 no-whirlpool \
    no-camellia no-aria no-bf no-cast no-cms no-ts no-ct no-cmp no-rfc3779 no-ui-console no-unit-test \
    no-external-tests no-fuzz-afl no-fuzz-libfuzzer no-weak-ssl-ciphers >configure.log
  # The mingw64 target names the compiler gcc; the posix flavour carries the thread model.
  make -j"$jobs" CC="$cc" build_libs >build.log 2>&1 || { tail -40 build.log >&2; return 1; }
  make install_dev >install.log 2>&1 || { tail -40 install.log >&2; return 1; }
}

build_googletest() {
  local out=$1
  cmake -S /usr/src/googletest -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$out" -Dgtest_disable_pthreads=OFF >/dev/null
  ninja -C build -j"$jobs" install >/dev/null
}

# Builds one library unless its folder is complete; a lock keeps two runs
# (two work trees, CI and a developer) from building the same one at once.
prepare() {
  local name=$1 version=$2
  local key="$name-${version//[:~]/_}-gcc$compiler-r${recipe[$name]}"
  local out=$cache/mingw64/$key
  mkdir -p "$cache/mingw64"
  exec {lock}>"$cache/mingw64/.$name.lock"
  flock "$lock"
  if [ ! -f "$out/.complete" ]; then
    log "building $name $version"
    local started=$SECONDS
    rm -rf "$out"
    local work
    work=$(mktemp -d "$cache/mingw64/.work-$name.XXXXXX")
    (
      cd "$work"
      if [ "$name" != googletest ]; then fetch_source "$name" "$version" >/dev/null; fi
      "build_$name" "$out"
    ) || { rm -rf "$work" "$out"; log "building $name failed"; exit 1; }
    rm -rf "$work"
    touch "$out/.complete"
    log "$name built in $((SECONDS - started)) s"
  fi
  exec {lock}>&-
  prefixes+=("$out")
}

current_version() {
  local package=$1 version=${pinned[$1]}
  if apt-cache showsrc --only-source "$package" 2>/dev/null | grep -qx "Version: $version"; then
    echo "$version"
  else
    log "$package $version has left the archive; taking the newest version of the main suite"
    apt-cache showsrc --only-source "$package" | sed -n 's/^Version: //p' | sort -V | tail -1
  fi
}

command -v "$cc" >/dev/null || { log "missing $cc (g++-mingw-w64-x86-64-posix)"; exit 1; }
prefixes=()
for name in zlib libdeflate re2 openssl; do
  prepare "$name" "$(current_version "$name")"
done
prepare googletest "$(dpkg-query -W -f='${Version}' googletest)"
(IFS=';'; echo "${prefixes[*]}")
