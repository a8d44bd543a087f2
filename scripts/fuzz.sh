#!/usr/bin/env bash
# Builds the fuzz targets (the "fuzz" preset: clang with libFuzzer, ASan and
# UBSan) and runs each one for a fixed time, several at a time. Exits non-zero
# when a target finds an input that crashes it, breaks one of its checks,
# takes longer than the time allowed per input or uses more memory than
# allowed; the input is kept under $out/fuzz/findings.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 20); TARGET names (e.g. fuzz_platform_json)
# select some targets, default all. KAVREL_JOBS bounds how many run at once
# (default: the number of cores), KAVREL_BUILD_ROOT places the build tree
# (default build/). Inputs that reach new code are kept in
# $out/fuzz/corpus/TARGET and used again by the next run; the seed corpus of
# each target is tests/fuzz/.../NAME_corpus and is never written to.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

seconds="${1:-20}"
shift || true
jobs="${KAVREL_JOBS:-$(nproc)}"
out="${KAVREL_BUILD_ROOT:-$root/build}"
tree="$out/fuzz"
mkdir -p "$out"

cmake --preset fuzz -B "$tree" >"$out/fuzz.configure.log" 2>&1 || { cat "$out/fuzz.configure.log"; exit 1; }
cmake --build "$tree" -j"$jobs"

# The limits that every target keeps: the time one input may take (seconds)
# and the memory of the whole process; a target's own NAME.options may add
# flags (a smaller -malloc_limit_mb, a -max_len).
per_input_seconds=20
rss_limit_mb=2048

findings="$tree/findings"
logs="$tree/logs"
mkdir -p "$findings" "$logs" "$tree/corpus"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1:allocator_may_return_null=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_target() {  # name, program, seed corpus, flags...
  local name="$1" program="$2" seeds="$3"; shift 3
  local corpus="$tree/corpus/$name"
  mkdir -p "$corpus"
  # The first folder receives what the run finds; the seeds are only read.
  if "$program" -max_total_time="$seconds" -timeout="$per_input_seconds" -rss_limit_mb="$rss_limit_mb" \
       -print_final_stats=1 -artifact_prefix="$findings/$name-" "$@" "$corpus" "$seeds" \
       >"$logs/$name.log" 2>&1; then
    echo "fuzz: $name: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$logs/$name.log" | tail -1)"
  else
    echo "fuzz: $name FAILED ($logs/$name.log):"
    grep -E "ERROR|invariant broken|Test unit written|SUMMARY|==[0-9]+==" "$logs/$name.log" | head -20 || true
    return 1
  fi
}

selected=("$@")
status=0
running=0
while IFS=$'\t' read -r name program seeds options; do
  [ -n "$name" ] || continue
  if [ ${#selected[@]} -gt 0 ] && [[ ! " ${selected[*]} " == *" $name "* ]]; then continue; fi
  # shellcheck disable=SC2086  # the options are separate flags
  run_target "$name" "$program" "$seeds" $options &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done <"$tree/fuzz-targets.txt"
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
[ $status -eq 0 ] || echo "fuzz: findings are in $findings; run a target on one to see it again"
exit $status
