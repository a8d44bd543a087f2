#!/usr/bin/env bash
# The Windows release from this checkout, into the folder OUT:
#   kavrel-setup-{version}.exe, kavrel-agent-{version}-x64.msi  (signed, as
#     is every program inside them), policy/kavrel-agent.admx and
#     policy/en-US/kavrel-agent.adml (the package's administrative template,
#     for Group Policy), kavrel-{version}.spdx.json (the bill of
#     materials), unsigned-SHA256SUMS (the shipped programs' digests before
#     signing), SHA256SUMS (every other file of OUT), and, when no key is
#     given, test-signing-ca.pem.
# Usage: bash scripts/release.sh OUT
# The signer: KAVREL_SIGN_PFX (PKCS#12) and KAVREL_SIGN_PASSWORD, and
# KAVREL_SIGN_TIMESTAMP_URL for a time-stamp server. Without a key a
# throw-away test CA and signer are made, and only the CA's certificate is
# kept (OUT/test-signing-ca.pem). The build pins the signer's certificate as
# the only signer of agent updates. Every stamp is the commit's time
# (SOURCE_DATE_EPOCH, unless set): the same commit and key give the same
# bytes. Needs the machine that scripts/setup.sh prepared; no network.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
[ $# -eq 1 ] || { echo "usage: bash scripts/release.sh OUT" >&2; exit 2; }
mkdir -p "$1"
out="$(cd "$1" && pwd)"
if [ -n "$(ls -A "$out")" ]; then
  echo "release: $out is not empty" >&2
  exit 2
fi
jobs="${KAVREL_JOBS:-$(nproc)}"

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct)"
fi
export SOURCE_DATE_EPOCH
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  echo "release: WARNING: the checkout has uncommitted changes; this release is not the commit's" >&2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if [ -z "${KAVREL_SIGN_PFX:-}" ]; then
  cat >&2 <<'WARN'
release: ********************************************************************
release: NO SIGNING KEY (KAVREL_SIGN_PFX): signing with a THROW-AWAY TEST
release: signer. Its CA is OUT/test-signing-ca.pem. Trust it on test computers
release: only; never ship this release.
release: ********************************************************************
WARN
  bash "$root/scripts/test-signer.sh" "$work/signer"
  cp "$work/signer/ca.pem" "$out/test-signing-ca.pem"
  export KAVREL_SIGN_PFX="$work/signer/signer.pfx"
  KAVREL_SIGN_PASSWORD="$(cat "$work/signer/password")"
  export KAVREL_SIGN_PASSWORD
fi
# The build signs from folders of its own: the key by its full path.
KAVREL_SIGN_PFX="$(realpath "$KAVREL_SIGN_PFX")"
[ -f "$KAVREL_SIGN_PFX" ] || { echo "release: no key file $KAVREL_SIGN_PFX" >&2; exit 2; }
export KAVREL_SIGN_PFX
export KAVREL_SIGN_PASSWORD="${KAVREL_SIGN_PASSWORD:-}"
export KAVREL_SIGN_TIMESTAMP_URL="${KAVREL_SIGN_TIMESTAMP_URL:-}"

# The signer's certificate (the first one in the file without the CA flag)
# pins the updates of this build.
umask 077
printf '%s' "$KAVREL_SIGN_PASSWORD" >"$work/password"
openssl pkcs12 -in "$KAVREL_SIGN_PFX" -passin "file:$work/password" -nokeys -clcerts -out "$work/signer.pem" 2>/dev/null \
  || openssl pkcs12 -legacy -in "$KAVREL_SIGN_PFX" -passin "file:$work/password" -nokeys -clcerts -out "$work/signer.pem"
umask 022
fingerprint="$(openssl x509 -in "$work/signer.pem" -noout -fingerprint -sha256 | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f')"
# KAVREL_UPDATE_SIGNER overrides the pin: both certificates during a
# rollover, or a published release's signer when rebuilding it without its
# key.
pinned="${KAVREL_UPDATE_SIGNER:-$fingerprint}"
# A release that pins nothing would let the portal run any installer whose
# digest it names: an override must name at least one fingerprint.
if ! printf '%s' "$pinned" | tr ',;' '\n\n' | tr -d ': ' | grep -Eqi '^[0-9a-f]{64}$'; then
  echo "release: KAVREL_UPDATE_SIGNER names no SHA-256 fingerprint: '$pinned'" >&2
  exit 2
fi
if ! printf '%s' "$pinned" | tr 'A-F' 'a-f' | tr -d ':' | grep -q "$fingerprint"; then
  echo "release: WARNING: the pinned signers do not include the certificate this release is signed with" >&2
fi
if [ -z "$KAVREL_SIGN_TIMESTAMP_URL" ] && [ ! -f "$out/test-signing-ca.pem" ]; then
  echo "release: WARNING: no time-stamp server (KAVREL_SIGN_TIMESTAMP_URL): the signatures stop validating when the signing certificate expires" >&2
fi
echo "release: signed by $(openssl x509 -in "$work/signer.pem" -noout -subject) ($fingerprint)"
echo "release: updates pinned to $pinned"

# KAVREL_RELEASE_BUILD_DIR keeps the build (its linker maps, the unsigned
# programs) for checks; otherwise it goes with the script's temporary folder.
build="${KAVREL_RELEASE_BUILD_DIR:-$work/build}"
mkdir -p "$build"
build="$(cd "$build" && pwd)"
cd "$root"
cmake --preset windows -B "$build" -DBUILD_TESTING=OFF \
  -DKAVREL_REPRODUCIBLE=ON -DKAVREL_SIGN_COMMAND="$root/scripts/sign-file.sh" \
  -DKAVREL_UPDATE_SIGNER="$pinned" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
cmake --build "$build" -j"$jobs" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; exit 1; }

version="$(sed -n 's/^#define KAVREL_AGENT_VERSION "\(.*\)"$/\1/p' "$build/generated/build_info.h")"
if grep -q '^#define KAVREL_UPDATE_SIGNER ""$' "$build/generated/build_info.h"; then
  echo "release: the built agent pins no update signer" >&2
  exit 1
fi
cp "$build/installer/kavrel-setup-$version.exe" "$build/installer/kavrel-agent-$version-x64.msi" "$out/"
mkdir -p "$out/policy/en-US"
cp "$root/installer/policy/kavrel-agent.admx" "$out/policy/"
cp "$root/installer/policy/en-US/kavrel-agent.adml" "$out/policy/en-US/"
# The shipped programs before they were signed, for a rebuild without the key.
(cd "$build/installer/unsigned" && LC_ALL=C sha256sum kavrel_agent.exe kavrel_tray.exe kavrel_setup_helper.exe \
  kavrel_msi_actions.dll) >"$out/unsigned-SHA256SUMS"
python3 "$root/scripts/release-bom.py" --build "$build" --version "$version" --out "$out" \
  >"$out/kavrel-$version.spdx.json"
(cd "$out" && find . -type f ! -path ./SHA256SUMS -printf '%P\n' | LC_ALL=C sort | xargs sha256sum >SHA256SUMS)
echo "release: $out"
(cd "$out" && cat SHA256SUMS)
