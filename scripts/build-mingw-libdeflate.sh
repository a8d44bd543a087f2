#!/usr/bin/env bash
# Builds a static libdeflate for x86_64-w64-mingw32 from Debian's libdeflate
# source package, with Debian's patches applied, into
# $KAVREL_MINGW_LIBDEFLATE_PREFIX (default /opt/kavrel/mingw-libdeflate):
# include/libdeflate.h, lib/libdeflate.a and kavrel-source.txt (as for
# libcurl). Does nothing when a build of the current source version is there.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
prefix="${KAVREL_MINGW_LIBDEFLATE_PREFIX:-/opt/kavrel/mingw-libdeflate}"
source "$here/scripts/debian-source.sh"

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
ensure_deb_src
manifest_current "$prefix" libdeflate && exit 0

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
unpack_patched libdeflate src
# Only the library: its own Makefile knows MinGW and names the static
# library libdeflatestatic.lib there.
make -C src -j"$(nproc)" CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar \
  CFLAGS="-O2" libdeflatestatic.lib >/dev/null
$SUDO rm -rf "$prefix"
$SUDO install -d "$prefix/include" "$prefix/lib"
$SUDO install -m644 src/libdeflate.h "$prefix/include/libdeflate.h"
$SUDO install -m644 src/libdeflatestatic.lib "$prefix/lib/libdeflate.a"
write_manifest "$prefix" libdeflate src
echo "setup: libdeflate for MinGW ($(source_version src)) installed in $prefix"
