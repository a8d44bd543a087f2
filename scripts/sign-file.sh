#!/usr/bin/env bash
# Signs one Windows program, DLL or Windows Installer package in place with
# an Authenticode signature (SHA-256), for the release build:
#   KAVREL_SIGN_PFX            the signer's key and certificate (PKCS#12)
#   KAVREL_SIGN_PASSWORD       its password
#   KAVREL_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamp server (optional)
#   SOURCE_DATE_EPOCH          the signing time written into the signature
# The password reaches osslsigncode through a file only this user can read,
# never on a command line.
set -euo pipefail
file="$1"
: "${KAVREL_SIGN_PFX:?KAVREL_SIGN_PFX names no key}"
: "${SOURCE_DATE_EPOCH:?SOURCE_DATE_EPOCH is not set}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
umask 077
printf '%s' "${KAVREL_SIGN_PASSWORD:-}" >"$work/password"
args=(sign -pkcs12 "$KAVREL_SIGN_PFX" -readpass "$work/password" -h sha256 -time "$SOURCE_DATE_EPOCH"
      -n "Kavrel Agent")
if [ -n "${KAVREL_SIGN_TIMESTAMP_URL:-}" ]; then
  args+=(-ts "$KAVREL_SIGN_TIMESTAMP_URL")
fi
osslsigncode "${args[@]}" -in "$file" -out "$work/signed" >"$work/log" 2>&1 \
  || { cat "$work/log" >&2; echo "sign-file: could not sign $file" >&2; exit 1; }
# The signed copy takes the file's place (the same folder, then a rename),
# with the file's own mode.
cp "$work/signed" "$file.signing"
chmod --reference="$file" "$file.signing"
mv -f "$file.signing" "$file"
