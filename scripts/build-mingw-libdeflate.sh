#!/usr/bin/env bash
# Builds a static libdeflate for x86_64-w64-mingw32 from Debian's libdeflate
# source package into $KAVREL_MINGW_LIBDEFLATE_PREFIX (default
# /opt/kavrel/mingw-libdeflate): include/libdeflate.h and lib/libdeflate.a.
# Does nothing when it is already there. Needs the deb-src entry that
# build-mingw-curl.sh adds.
set -euo pipefail
prefix="${KAVREL_MINGW_LIBDEFLATE_PREFIX:-/opt/kavrel/mingw-libdeflate}"
stamp="$prefix/.kavrel-built"
[ -f "$stamp" ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
apt-get source -qq --download-only libdeflate >/dev/null 2>&1 || apt-get source -qq --download-only libdeflate
dpkg-source -x --skip-patches ./libdeflate_*.dsc src >/dev/null 2>&1 || dpkg-source -x ./libdeflate_*.dsc src >/dev/null
# Only the library: its own Makefile knows MinGW and names the static
# library libdeflatestatic.lib there.
make -C src -j"$(nproc)" CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar \
  CFLAGS="-O2" libdeflatestatic.lib >/dev/null
$SUDO install -d "$prefix/include" "$prefix/lib"
$SUDO install -m644 src/libdeflate.h "$prefix/include/libdeflate.h"
$SUDO install -m644 src/libdeflatestatic.lib "$prefix/lib/libdeflate.a"
$SUDO touch "$stamp"
echo "setup: libdeflate for MinGW installed in $prefix"
