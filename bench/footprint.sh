#!/usr/bin/env bash
# Peak RSS and CPU time (user+sys) of `kavrel_agent --once` against the
# development portal, beside curl making the same single POST with the same
# CA bundle. Medians over RUNS runs (default 9), measured in one run.
#   bash bench/footprint.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/linux}"
runs="${RUNS:-9}"
port="${KAVREL_BENCH_PORT:-18443}"
state="$(mktemp -d)"
trap 'kill "$portal_pid" 2>/dev/null || true; wait "$portal_pid" 2>/dev/null || true; rm -rf "$state"' EXIT

"$build/bin/kavrel_dev_portal" serve --port "$port" --state "$state" >"$state/portal.log" 2>&1 &
portal_pid=$!
ca="$state/certs/ca.pem"
for _ in $(seq 100); do
  [ -f "$ca" ] && curl -sf --cacert "$ca" "https://127.0.0.1:$port/dev/health" >/dev/null 2>&1 && break
  sleep 0.1
done

url="https://127.0.0.1:$port/kavrel-api/api/v1/telemetry"
# The agent's own User-Agent, from the version the build wrote into build_info.h.
version="$(sed -n 's/^#define KAVREL_AGENT_VERSION "\(.*\)"$/\1/p' "$build/generated/build_info.h")"
export KAVREL_API_URL="$url" KAVREL_CA_BUNDLE="$ca" KAVREL_DEVICE_TOKEN=bench KAVREL_ORGANIZATION_CODE=BENCH KAVREL_DEVICE_NUMBER=0001
export HOME="$state/home"

# The payload curl sends: what the agent itself sent on a first run.
"$build/bin/kavrel_agent" --once
latest="$(ls -t "$state"/reports/*/telemetry-*.json 2>/dev/null | head -n1 || true)"
if [ -n "$latest" ]; then cp "$latest" "$state/payload.json"; else echo '{}' >"$state/payload.json"; fi

measure() {  # label, command...
  local label="$1"; shift
  local rss=() cpu=()
  for _ in $(seq "$runs"); do
    local line
    line="$(/usr/bin/time -f '%M %U %S' "$@" 2>&1 >/dev/null | tail -n1)"
    read -r kb user sys <<<"$line"
    rss+=("$kb")
    cpu+=("$(awk -v u="$user" -v s="$sys" 'BEGIN{printf "%d", (u+s)*1000}')")
  done
  local mrss mcpu
  mrss="$(printf '%s\n' "${rss[@]}" | sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}')"
  mcpu="$(printf '%s\n' "${cpu[@]}" | sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}')"
  printf '%-28s peak RSS %6.1f MB   CPU %4d ms (median of %d)\n' "$label" "$(awk -v k="$mrss" 'BEGIN{print k/1024}')" "$mcpu" "$runs"
}

measure "kavrel_agent --once" "$build/bin/kavrel_agent" --once
measure "curl (same POST)" curl -s -o /dev/null --cacert "$ca" -H "X-Device-Token: bench" \
  -H "User-Agent: KavrelAgent/$version" -H "Content-Type: application/json" --data-binary "@$state/payload.json" "$url"
echo "The agent's CPU time includes its 1 s CPU-load sample, which sleeps and costs no CPU."
