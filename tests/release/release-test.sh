#!/usr/bin/env bash
# The release command as CI runs it: a release with the throw-away signer
# into DIR/out, checked (tests/release/check-release.sh), then the agent and
# the set-up helper built once more from a copy of the checkout in another
# folder, later, with the same settings: their bytes must be the release
# build's. (The whole release built twice and
# compared file by file is bench/release_reproducible.sh.)
# Usage: release-test.sh DIR
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dir="$1"
rm -rf "$dir"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
unset KAVREL_SIGN_PFX KAVREL_SIGN_PASSWORD KAVREL_SIGN_TIMESTAMP_URL
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}"
KAVREL_RELEASE_BUILD_DIR="$dir/build" bash "$root/scripts/release.sh" "$dir/out" >"$dir/release.log" 2>&1 \
  || { cat "$dir/release.log"; echo "release-test: the release failed" >&2; exit 1; }
grep -q "THROW-AWAY TEST" "$dir/release.log" || { echo "release-test: no warning of the throw-away signer" >&2; exit 1; }
bash "$root/tests/release/check-release.sh" "$dir/out" "$dir/build" "$dir/out/test-signing-ca.pem"

# The agent and the set-up helper (which keeps its symbols) once more, from
# a copy of the checkout in a folder of another name and depth, into another
# build folder: the same bytes.
signer="$(sed -n 's/^KAVREL_UPDATE_SIGNER:STRING=//p' "$dir/build/CMakeCache.txt")"
[ -n "$signer" ] || { echo "release-test: the release build pins no update signer" >&2; exit 1; }
copy="$dir/elsewhere/a/deeper/copy"
mkdir -p "$copy"
(cd "$root" && git ls-files -z | tar --null -T - -cf -) | tar -xf - -C "$copy"
(cd "$copy" && cmake --preset windows -B "$dir/elsewhere/again" -DBUILD_TESTING=OFF -DKAVREL_REPRODUCIBLE=ON \
  -DKAVREL_UPDATE_SIGNER="$signer" >"$dir/again.log" 2>&1) || { cat "$dir/again.log"; exit 1; }
cmake --build "$dir/elsewhere/again" -j"${KAVREL_JOBS:-$(nproc)}" --target kavrel_agent kavrel_setup_helper \
  >>"$dir/again.log" 2>&1 || { tail -40 "$dir/again.log"; exit 1; }
for program in kavrel_agent.exe kavrel_setup_helper.exe; do
  if ! cmp "$dir/build/bin/$program" "$dir/elsewhere/again/bin/$program"; then
    echo "release-test: two builds of one commit made different copies of $program" >&2
    exit 1
  fi
done
echo "release-test: the release is signed, summed, accounted for and rebuilt byte for byte"
rm -rf "$dir"
