#!/usr/bin/env bash
# The whole release built twice from this checkout with one key, in two
# folders at two times, and compared file by file (byte for byte).
# Usage: bash bench/release_reproducible.sh [DIR]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$(mktemp -d)}"
mkdir -p "$dir"
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}"
if [ -z "${KAVREL_SIGN_PFX:-}" ]; then
  bash "$root/scripts/test-signer.sh" "$dir/key"
  export KAVREL_SIGN_PFX="$dir/key/signer.pfx"
  KAVREL_SIGN_PASSWORD="$(cat "$dir/key/password")"
  export KAVREL_SIGN_PASSWORD
fi
start=$(date +%s)
bash "$root/scripts/release.sh" "$dir/first" >"$dir/first.log" 2>&1
sleep 2
(cd / && bash "$root/scripts/release.sh" "$dir/second/in/another/folder" >"$dir/second.log" 2>&1)
status=0
for f in "$dir/first"/*; do
  if cmp -s "$f" "$dir/second/in/another/folder/$(basename "$f")"; then
    echo "same       $(basename "$f")"
  else
    echo "DIFFERENT  $(basename "$f")"; status=1
  fi
done
echo "two releases in $(( $(date +%s) - start )) s"
exit $status
