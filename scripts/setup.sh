#!/usr/bin/env bash
# Installs whatever the two builds and their tests need on a Debian 12 machine.
# Safe to run again: it only installs what is missing.
set -euo pipefail

# One set-up at a time on a machine: several work trees or test runs may start
# it together, and apt, npm and the MinGW library builds must not overlap.
if [ -z "${KAVREL_SETUP_LOCKED:-}" ] && command -v flock >/dev/null 2>&1; then
  export KAVREL_SETUP_LOCKED=1
  exec flock /tmp/kavrel-setup.lock bash "${BASH_SOURCE[0]}" "$@"
fi

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev libssl-dev zlib1g-dev libdeflate-dev nlohmann-json3-dev libcli11-dev
  libcpp-httplib-dev libsqlite3-dev googletest ca-certificates dpkg-dev openssl
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
  wine wine64 xvfb x11-utils imagemagick xdotool
  python3 unzip p7zip-full zip curl procps time bc nodejs nsis chromium wixl msitools
  clang libclang-rt-14-dev clang-format osslsigncode faketime libxml2-utils
)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Debian's nodejs comes without npm; other builds of nodejs bring their own.
if ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm
fi

# The Node packages of the tests, at the versions of their lock files, into
# node_modules of their folders (ignored by git): the PowerShell grammar check
# (tests/grammar, only the grammar's WebAssembly is used) and the browser test
# of the development portal's page (tests/browser, playwright-core driving
# Debian's chromium; it never downloads a browser of its own). Install scripts
# are skipped.
for folder in "$here/tests/grammar" "$here/tests/browser"; do
  if ! cmp -s "$folder/package-lock.json" "$folder/node_modules/.kavrel-installed-lock"; then
    (cd "$folder" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
    cp "$folder/package-lock.json" "$folder/node_modules/.kavrel-installed-lock"
  fi
done

# Static libcurl with Schannel and a static libdeflate for the Windows build,
# from Debian's own source packages. Built once per machine and kept outside
# the work tree.
"$here/scripts/build-mingw-curl.sh"
exec "$here/scripts/build-mingw-libdeflate.sh"
