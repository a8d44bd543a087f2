#!/usr/bin/env bash
# Times snapshot_bench against the same work done with 7-Zip's ZIP at level 3
# (7z a -tzip -mx3 -mmt=N, 7z t, sha256sum), with Info-ZIP (zip -r -3,
# unzip -tq, sha256sum) and with Python's zipfile (level 3, force_zip64,
# testzip, hashlib), on one reproducible tree, in one run, with each side
# bound to the same cores. Each line gives the archive sizes beside the times,
# snapshot_bench's peak RSS and the bytes it read back from the destination
# for its test and digest together (one read: the archive's size), and the
# user and system time beside each wall time.
#   bench/snapshot_bench.sh [BUILD_DIR] [TREE_MB] [CORES...]
# e.g. bench/snapshot_bench.sh build/linux 1500 1 2 4
# SNAPSHOT_BENCH_TREE=DIR takes that folder as the tree instead (TREE_MB is
# then ignored), for a tree of real files (bench/real_tree.sh makes one from
# this machine's own). On a shared machine,
# SNAPSHOT_BENCH_FIRST_CPU=K binds to cores K.. instead of 0.., and
# SNAPSHOT_BENCH_RUNS=R runs every side R times, in turn, and keeps each
# side's fastest run.
set -euo pipefail
build="${1:-build/linux}"; shift || true
tree_mb="${1:-1500}"; shift || true
cores=("$@"); [ ${#cores[@]} -gt 0 ] || cores=(1 2)
bench="$(cd "$build" && pwd)/bin/snapshot_bench"
work="$(mktemp -d "${TMPDIR:-/tmp}/snapshot-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
tree="${SNAPSHOT_BENCH_TREE:-$work/tree}"

# 20,000 files per 1.5 GB: mostly small and mid-sized text-like files and
# some large ones, part compressible, part not. Same seed, same tree.
[ -n "${SNAPSHOT_BENCH_TREE:-}" ] || python3 - "$tree" "$tree_mb" <<'PY'
import os, random, sys
root, total_mb = sys.argv[1], int(sys.argv[2])
rnd = random.Random(20250131)
words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(4000)]
budget = total_mb * 1000 * 1000
count = max(1, total_mb * 20000 // 1580)
sizes = []
for i in range(count):
    r = rnd.random()
    sizes.append(rnd.randint(100, 20000) if r < 0.7 else rnd.randint(20000, 400000) if r < 0.97 else rnd.randint(1, 40) * 1000000)
scale = budget / sum(sizes)
for i, size in enumerate(sizes):
    size = max(1, int(size * scale))
    d = os.path.join(root, "d%02d" % (i % 37), "s%02d" % (i % 11))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.%s" % (i, ("txt", "log", "bin", "dat")[i % 4])), "wb") as f:
        if i % 4 == 2:
            f.write(rnd.randbytes(size))
        else:
            out = bytearray()
            while len(out) < size:
                out += b" ".join(rnd.choice(words) for _ in range(64)) + b"\n"
            f.write(bytes(out[:size]))
PY
size_mb=$(du -sm --apparent-size "$tree" | cut -f1)
files=$(find "$tree" -type f | wc -l)
echo "tree: $files files, $size_mb MB"

cat > "$work/py.py" <<'PY'
import hashlib, os, sys, zipfile
src, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=3) as z:
    for top, dirs, files in os.walk(src):
        for name in files:
            p = os.path.join(top, name)
            with open(p, "rb") as f, z.open(os.path.relpath(p, src), "w", force_zip64=True) as m:
                while True:
                    b = f.read(1 << 20)
                    if not b: break
                    m.write(b)
with zipfile.ZipFile(out) as z:
    assert z.testzip() is None
h = hashlib.sha256()
with open(out, "rb") as f:
    for b in iter(lambda: f.read(1 << 20), b""): h.update(b)
print(h.hexdigest())
PY

# "WALL USER SYSTEM" in seconds, of the command and all it starts.
times() { /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" >/dev/null; cat "$work/time"; }
mb() { echo "scale=1; $(stat -c %s "$1") / 1000000" | bc -l; }
first_cpu="${SNAPSHOT_BENCH_FIRST_CPU:-0}"
runs="${SNAPSHOT_BENCH_RUNS:-1}"
fastest() { if [ -z "$1" ] || [ "$(echo "${2%% *} < ${1%% *}" | bc -l)" = 1 ]; then echo "$2"; else echo "$1"; fi; }
wall() { echo "${1%% *}"; }
cpu() { local w u s; read -r w u s <<<"$1"; printf "user %.1f s, sys %.1f s" "$u" "$s"; }
for n in "${cores[@]}"; do
  set_cpus="$first_cpu-$((first_cpu + n - 1))"
  ours=""; sz=""; py=""; iz=""
  for _ in $(seq "$runs"); do
    rm -rf "$work/out"; mkdir -p "$work/out"
    ours=$(fastest "$ours" "$(times taskset -c "$set_cpus" bash -c "'$bench' '$tree' '$work/out/ours' 2>'$work/ours.err'")")
    sz=$(fastest "$sz" "$(times taskset -c "$set_cpus" bash -c "cd '$tree' && 7z a -tzip -mx3 -mmt=$n -bso0 -bsp0 '$work/out/7z.zip' . && 7z t -bso0 -bsp0 '$work/out/7z.zip' && sha256sum '$work/out/7z.zip'")")
    py=$(fastest "$py" "$(times taskset -c "$set_cpus" python3 "$work/py.py" "$tree" "$work/out/py.zip")")
    iz=$(fastest "$iz" "$(times taskset -c "$set_cpus" bash -c "cd '$tree' && zip -r -3 -q '$work/out/iz.zip' . && unzip -tq '$work/out/iz.zip' && sha256sum '$work/out/iz.zip'")")
  done
  ours_zip=$(ls "$work/out/ours"/*.zip)
  rss=$(sed -n 's/.*peak RSS \([0-9.]*\) MiB.*/\1/p' "$work/ours.err")
  read_back=$(sed -n 's/.*read back \([0-9]*\) bytes.*/\1/p' "$work/ours.err")
  printf "%d core(s): snapshot_bench %.1f s (%s, %s MB, read back %s MB, peak RSS %s MiB), 7-zip %.1f s (x%.2f, %s, %s MB), python %.1f s (x%.2f, %s, %s MB), info-zip %.1f s (x%.2f, %s, %s MB)\n" \
    "$n" "$(wall "$ours")" "$(cpu "$ours")" "$(mb "$ours_zip")" "$(echo "scale=1; $read_back / 1000000" | bc -l)" "$rss" \
    "$(wall "$sz")" "$(echo "$(wall "$sz") / $(wall "$ours")" | bc -l)" "$(cpu "$sz")" "$(mb "$work/out/7z.zip")" \
    "$(wall "$py")" "$(echo "$(wall "$py") / $(wall "$ours")" | bc -l)" "$(cpu "$py")" "$(mb "$work/out/py.zip")" \
    "$(wall "$iz")" "$(echo "$(wall "$iz") / $(wall "$ours")" | bc -l)" "$(cpu "$iz")" "$(mb "$work/out/iz.zip")"
done
