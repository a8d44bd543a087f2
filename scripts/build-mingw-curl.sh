#!/usr/bin/env bash
# Builds a static libcurl (Schannel, HTTP only) for x86_64-w64-mingw32 from
# Debian's curl source package, with every Debian patch applied (they carry
# the stable release's security fixes), into $KAVREL_MINGW_PREFIX (default
# /opt/kavrel/mingw-curl). Writes kavrel-source.txt there: the source
# package's name and version and the patches applied, which the Windows build
# checks and the release's bill of materials reads. Does nothing when a
# build of the current source version is already there.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
prefix="${KAVREL_MINGW_PREFIX:-/opt/kavrel/mingw-curl}"
source "$here/scripts/debian-source.sh"

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
ensure_deb_src
manifest_current "$prefix" curl && exit 0

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
unpack_patched curl src
# The Debian security fixes that the Windows build relies on must be in the
# tree: the 300 KiB bound on an answer's headers (CVE-2023-38039) shows that
# the patches really were applied, not only listed.
grep -q 'define MAX_HTTP_RESP_HEADER_SIZE (300\*1024)' src/lib/http.h \
  || { echo "build-mingw-curl: Debian's fix for CVE-2023-38039 is not in the unpacked source" >&2; exit 1; }
cmake -S src -B build -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON \
  -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DENABLE_UNICODE=ON \
  -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
  -DCURL_DISABLE_LDAP=ON -DCURL_USE_LIBPSL=OFF >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
$SUDO rm -rf "$prefix"
$SUDO cmake --install build >/dev/null
write_manifest "$prefix" curl src
echo "setup: libcurl for MinGW ($(source_version src)) installed in $prefix"
