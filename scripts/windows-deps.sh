#!/usr/bin/env bash
# Builds the libraries the Windows build needs and Debian ships no MinGW build
# of: libcurl (Schannel TLS), libsodium, SQLite, GoogleTest and the
# single-header cpp-httplib, all from Debian's own source packages, into a prefix for
# x86_64-w64-mingw32 (static libraries).
#
# The prefix is kept between runs under $KORVO_MINGW_CACHE (default
# /var/cache/korvo-mingw as root, else $XDG_CACHE_HOME/korvo-mingw) in a
# folder named by the source versions and the compiler version, so a rebuild
# happens only when one of them changes. Prints the prefix on standard output.
#
# The sources come through a source list of our own (deb-src lines for the
# suites the machine already uses); the system's apt settings are not touched.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${KORVO_JOBS:-$(nproc)}"
host=x86_64-w64-mingw32
if [ "$(id -u)" -eq 0 ]; then default_cache=/var/cache/korvo-mingw; else default_cache="${XDG_CACHE_HOME:-$HOME/.cache}/korvo-mingw"; fi
cache="${KORVO_MINGW_CACHE:-$default_cache}"
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

say() { echo "windows-deps: $*" >&2; }

# A private apt configuration that reads only our source list.
apt_dir="$cache/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial"
: >"$apt_dir/sources.list"
suites=$(grep -hE '^(Suites|deb )' /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list 2>/dev/null |
  grep -oE 'bookworm[a-z-]*' | sort -u || true)
[ -n "$suites" ] || suites="bookworm bookworm-updates bookworm-security"
mirror=$(grep -hE '^(URIs:|deb )' /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list 2>/dev/null |
  grep -oE 'https?://[^ ]*' | grep -v security | head -1 || true)
mirror="${mirror:-http://deb.debian.org/debian}"
for s in $suites; do
  case "$s" in
    *-security) echo "deb-src http://deb.debian.org/debian-security $s main" ;;
    *) echo "deb-src ${mirror%/} $s main" ;;
  esac
done >"$apt_dir/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache::Archives=$apt_dir/archives"
  -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=" -o "APT::Sandbox::User=root")
# The lists are refreshed once a day at most.
if [ -z "$(find "$apt_dir/lists" -maxdepth 1 -name '*Sources*' -mtime -1 2>/dev/null | head -1)" ]; then
  say "reading the source lists"
  apt-get "${apt_opts[@]}" update -qq >&2
fi

sources=(curl libsodium sqlite3 googletest cpp-httplib)
version() {
  apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -1
}
key=""
for s in "${sources[@]}"; do
  v=$(version "$s")
  [ -n "$v" ] || { say "no source package $s"; exit 1; }
  key+="$s=$v "
done
cc_version=$($host-g++-posix -dumpfullversion)
# Raise when the build steps below change.
recipe=2
key+="gcc=$cc_version recipe=$recipe"
name=$(echo "$key" | sha256sum | cut -c1-16)
prefix="$cache/prefix-$name"
# nlohmann-json, fmt and spdlog are used header-only, from this machine's
# own packages.
link_headers() {
  for d in nlohmann fmt spdlog; do
    [ -d "/usr/include/$d" ] || { say "missing /usr/include/$d (scripts/deps.sh installs it)"; exit 1; }
    ln -sfn "/usr/include/$d" "$prefix/include/$d"
  done
}
if [ -f "$prefix/.complete" ]; then
  link_headers
  echo "$prefix"
  exit 0
fi
say "building into $prefix ($key)"
work="$cache/work-$name"
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix"
cd "$work"
for s in "${sources[@]}"; do
  apt-get "${apt_opts[@]}" source -qq "$s" >&2
done
src() { find "$work" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -1; }

toolchain="$here/cmake/mingw-toolchain.cmake"
cmake_common=(-G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DCMAKE_CROSSCOMPILING_EMULATOR=)

# cpp-httplib: the header as upstream ships it (Debian builds a library of it).
install -D -m 0644 "$(src cpp-httplib)/httplib.h" "$prefix/include/httplib.h"

# libcurl over HTTP(S) only, TLS by Schannel, no other libraries.
say "libcurl"
cmake -S "$(src curl)" -B "$work/curl-build" "${cmake_common[@]}" \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
  -DPICKY_COMPILER=OFF -DHTTP_ONLY=ON -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DENABLE_MANUAL=OFF -DCURL_DISABLE_LDAP=ON >&2
cmake --build "$work/curl-build" -j"$jobs" >&2
cmake --install "$work/curl-build" >&2

# GoogleTest and GoogleMock.
say "googletest"
cmake -S "$(src googletest)" -B "$work/gtest-build" "${cmake_common[@]}" -Dgtest_force_shared_crt=OFF >&2
cmake --build "$work/gtest-build" -j"$jobs" >&2
cmake --install "$work/gtest-build" >&2

# libsodium, the library only.
say "libsodium"
(
  cd "$(src libsodium)"
  # Debian's source is upstream's tree, without a generated configure.
  [ -x configure ] || autoreconf -fi >&2
  ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static --disable-dependency-tracking \
    CC=$host-gcc-posix CFLAGS="-O2" >&2
  make -j"$jobs" >&2
  make install >&2
)

# SQLite: the amalgamation, made by the source tree's own tools on this
# machine (a native configure; tclsh), compiled for Windows as one object.
say "sqlite"
(
  mkdir -p "$work/sqlite-build" "$prefix/lib" "$prefix/include"
  cd "$work/sqlite-build"
  "$(src sqlite3)/configure" --disable-tcl --disable-readline >&2
  make -j"$jobs" sqlite3.c sqlite3.h >&2
  $host-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_DQS=0 -c sqlite3.c -o sqlite3.o >&2
  $host-ar rcs "$prefix/lib/libsqlite3.a" sqlite3.o
  install -m 0644 sqlite3.h "$prefix/include/sqlite3.h"
)

link_headers
echo "$key" >"$prefix/.versions"
touch "$prefix/.complete"
cd "$cache"
rm -rf "$work"
# Older prefixes (other versions) go.
find "$cache" -maxdepth 1 -name 'prefix-*' ! -name "prefix-$name" -exec rm -rf {} +
echo "$prefix"
