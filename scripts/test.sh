#!/usr/bin/env bash
# Installs what is missing, checks that every C++ source is formatted
# (scripts/format-check.sh), then builds and runs every test of both builds:
# the Linux build (natively, once more with ASan and UBSan, and once with
# ThreadSanitizer) and the Windows build (MinGW-w64, its tests under Wine),
# makes and checks a release (scripts/release.sh, tests/release) and runs
# every fuzz target for a short time (scripts/fuzz.sh).
# Exits non-zero when any build or test fails or a fuzz target finds anything.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
# Every C++ source as .clang-format has it, before anything is built.
bash scripts/format-check.sh

jobs="${KAVREL_JOBS:-$(nproc)}"
out="${KAVREL_BUILD_ROOT:-$root/build}"
mkdir -p "$out"
# A whole run takes about 10 GB at its peak (five trees, the Wine prefixes,
# the cases' scratch folders): say at once when it may not fit.
free_kb="$(df -Pk "$out" | awk 'NR == 2 {print $4}')"
echo "=== $((free_kb / 1048576)) GB free for $out"
[ "$free_kb" -ge $((12 * 1048576)) ] || echo "test.sh: a whole run needs about 12 GB free in $out" >&2

# The four trees are the presets of CMakePresets.json (warnings are errors
# there), placed under $out.
configure() {  # preset, extra cmake args...
  local preset="$1"; shift
  cmake --preset "$preset" -B "$out/$preset" "$@" >"$out/$preset.configure.log" 2>&1 \
    || { cat "$out/$preset.configure.log"; return 1; }
}

configure windows
cmake --build "$out/windows" -j"$jobs"
configure linux -DKAVREL_WINDOWS_BUILD_DIR="$out/windows"
cmake --build "$out/linux" -j"$jobs"
configure linux-asan
cmake --build "$out/linux-asan" -j"$jobs"
configure linux-tsan
cmake --build "$out/linux-tsan" -j"$jobs"
configure fuzz
cmake --build "$out/fuzz" -j"$jobs"

# The Linux tree's Wine cases run against the Windows tree built above; a
# missing one fails here instead of skipping.
export KAVREL_REQUIRE_WINDOWS_BUILD=1
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Reports also of the agents that the tests start and end from outside.
tsan_reports="$out/linux-tsan/tsan-reports"
rm -rf "$tsan_reports" && mkdir -p "$tsan_reports"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$tsan_reports/report"

# One wineserver serves every Windows program of the run, instead of one
# starting and stopping around each test.
if [ -x "$out/windows/wine-run" ]; then
  "$out/windows/wine-run" cmd /c exit 0 >/dev/null 2>&1 || true
  WINEPREFIX="$out/windows/wineprefix" wineserver -p 2>/dev/null || true
fi

# The Windows tests first: a Linux test reads back with the outside ZIP
# readers the archive that the Windows build wrote onto its Wine share.
# The sanitizer builds skip the slow cases, which the plain build runs.
status=0
for tree in windows linux linux-asan linux-tsan; do
  echo "=== tests of the $tree build"
  extra=()
  [[ "$tree" = linux-*san ]] && extra=(-LE slow)
  ctest --test-dir "$out/$tree" --output-on-failure -j"$jobs" --timeout 900 "${extra[@]}" || status=1
done
if compgen -G "$tsan_reports/report*" >/dev/null; then
  echo "=== ThreadSanitizer reports"; cat "$tsan_reports"/report*; status=1
fi
# The release command with its throw-away signer: signatures, digests, the
# bill of materials, and the agent rebuilt elsewhere byte for byte.
echo "=== the release"
KAVREL_JOBS="$jobs" bash tests/release/release-test.sh "$out/release" || status=1
# Each fuzz target for a fixed short time, as many at once as there are jobs:
# CI keeps them building and finding nothing; longer runs are by hand.
echo "=== fuzz targets"
KAVREL_JOBS="$jobs" KAVREL_BUILD_ROOT="$out" bash scripts/fuzz.sh "${KAVREL_FUZZ_SECONDS:-20}" || status=1
if [ -x "$out/windows/wine-run" ]; then
  WINEPREFIX="$out/windows/wineprefix" wineserver -k 2>/dev/null || true
fi
exit $status
