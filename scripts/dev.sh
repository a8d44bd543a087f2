#!/usr/bin/env bash
# The development loop: installs what is missing, builds the Linux tree,
# starts the development portal on loopback and runs kavrel_agent in service
# mode against it. The portal prints every telemetry report, task poll and
# task report; the agent's log lines follow, prefixed "agent |". Ctrl-C
# ends both.
#   KAVREL_DEV_PORT    portal port (default 8443)
#   KAVREL_BUILD_JOBS  parallel build jobs (default: all cores)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh

build="$root/build/linux"
state="$root/build/dev-portal"
port="${KAVREL_DEV_PORT:-8443}"
jobs="${KAVREL_BUILD_JOBS:-$(nproc)}"
portal="$build/bin/kavrel_dev_portal"
agent="$build/bin/kavrel_agent"
ca="$state/certs/ca.pem"
agent_log="$HOME/.local/share/KavrelAgent/logs/agent.log"

mkdir -p "$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$root/build/linux.configure.log" 2>&1 \
  || { cat "$root/build/linux.configure.log"; exit 1; }
cmake --build "$build" -j"$jobs" --target kavrel_agent kavrel_dev_portal_cli

pids=()
cleanup() {
  trap - EXIT INT TERM
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'echo; echo "dev: stopping"; exit 130' INT TERM

# The Windows build's installer, when there is one, is offered under
# /downloads/ (the portal prints its URL and SHA-256 for an update_agent task).
installers=()
for f in "$root"/build/windows/installer/kavrel-setup-*.exe; do
  [ -f "$f" ] && installers+=(--installer "$f")
done
"$portal" serve --port "$port" --state "$state" --token dev-token "${installers[@]}" &
portal_pid=$!
pids+=("$portal_pid")

# Ready once it answers over TLS with its own CA.
for _ in $(seq 1 200); do
  if [ -f "$ca" ] && curl -fsS --cacert "$ca" "https://127.0.0.1:$port/dev/health" >/dev/null 2>&1; then
    break
  fi
  if ! kill -0 "$portal_pid" 2>/dev/null; then
    echo "dev: the portal did not start (port $port taken? set KAVREL_DEV_PORT)" >&2
    exit 1
  fi
  sleep 0.1
done
curl -fsS --cacert "$ca" "https://127.0.0.1:$port/dev/health" >/dev/null

# The agent writes only to its log: follow it here.
mkdir -p "$(dirname "$agent_log")"
tail -n 0 -F "$agent_log" 2>/dev/null > >(sed -u 's/^/agent | /') &
pids+=("$!")

KAVREL_API_URL="https://127.0.0.1:$port/kavrel-api/api/v1/telemetry" \
KAVREL_CA_BUNDLE="$ca" \
KAVREL_DEVICE_TOKEN=dev-token \
KAVREL_ORGANIZATION_CODE=DEV \
KAVREL_DEVICE_NUMBER=0001 \
KAVREL_HEARTBEAT_INTERVAL=30 \
  "$agent" &
agent_pid=$!
pids+=("$agent_pid")

cat <<INFO

dev: kavrel_agent runs in service mode (pid $agent_pid) against https://127.0.0.1:$port/
dev: queue a task from a second terminal, for example:
  $portal queue --port $port --state $state --org DEV --device 0001 --action scan_inventory
  $portal queue --port $port --state $state --org DEV --device 0001 --action no_such_action
dev: the portal's page: https://127.0.0.1:$port/#token=$(cat "$state/admin-token")
dev:   (the link carries the admin token; trust the CA $ca in the browser)
dev: the agent polls for tasks every 30 s and reports every 30 s; Ctrl-C ends both.

INFO

# Until Ctrl-C, or until the portal or the agent ends by itself.
status=0
wait -n "$portal_pid" "$agent_pid" || status=$?
if ! kill -0 "$agent_pid" 2>/dev/null; then
  echo "dev: kavrel_agent ended (status $status)" >&2
elif ! kill -0 "$portal_pid" 2>/dev/null; then
  echo "dev: the portal ended (status $status)" >&2
fi
exit "$status"
