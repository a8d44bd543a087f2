#!/usr/bin/env bash
# The whole release built twice with one key, each from its own copy of this
# checkout (its tracked files as they are now) in folders of different names
# and depths, at two times, and compared file by file (byte for byte).
# Usage: bash bench/release_reproducible.sh [DIR]   (DIR is removed after a
# comparison in which every file was the same)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$(mktemp -d)}"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}"
if [ -z "${KAVREL_SIGN_PFX:-}" ]; then
  bash "$root/scripts/test-signer.sh" "$dir/key"
  export KAVREL_SIGN_PFX="$dir/key/signer.pfx"
  KAVREL_SIGN_PASSWORD="$(cat "$dir/key/password")"
  export KAVREL_SIGN_PASSWORD
fi
# A copy of the checkout's tracked files, with the set-up's npm folders.
copy() {  # DEST
  mkdir -p "$1"
  (cd "$root" && git ls-files -z | tar --null -T - -cf -) | tar -xf - -C "$1"
}
start=$(date +%s)
copy "$dir/a/src"
copy "$dir/b/some/deeper/place/src"
(cd "$dir/a/src" && bash scripts/release.sh "$dir/first") >"$dir/first.log" 2>&1
sleep 2
(cd / && umask 002 && TZ=Pacific/Kiritimati bash "$dir/b/some/deeper/place/src/scripts/release.sh" "$dir/second") \
  >"$dir/second.log" 2>&1
status=0
for f in "$dir/first"/*; do
  if cmp -s "$f" "$dir/second/$(basename "$f")"; then
    echo "same       $(basename "$f")"
  else
    echo "DIFFERENT  $(basename "$f")"; status=1
  fi
done
echo "two releases in $(( $(date +%s) - start )) s"
[ "$status" -eq 0 ] && rm -rf "$dir"
exit $status
