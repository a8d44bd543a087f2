#!/usr/bin/env bash
# The development loop: installs what is missing, builds the Linux tree,
# starts the development portal on loopback and runs kavrel_agent in service
# mode against it. The portal prints every telemetry report, task poll and
# task report; the agent's log lines follow, prefixed "agent |". Ctrl-C
# ends both. The portal keeps its devices, reports and tasks in
# build/dev-portal/portal.sqlite3 across runs.
#   KAVREL_DEV_PORT     portal port (default 8443)
#   KAVREL_DEV_WINDOWS  1: also build the Windows agent and run it under Wine
#                       as device DEV/0002, its probes and inventory answered
#                       by the PowerShell and RustDesk doubles with the sample
#                       replies of scripts/dev-windows (log lines "windows |")
#   KAVREL_DEV_FRESH    1: forget the devices, reports and tasks of earlier runs
#   KAVREL_JOBS         parallel build jobs (default: all cores)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh

build="$root/build/linux"
state="$root/build/dev-portal"
port="${KAVREL_DEV_PORT:-8443}"
jobs="${KAVREL_JOBS:-$(nproc)}"
windows="${KAVREL_DEV_WINDOWS:-0}"
fresh=()
[ "${KAVREL_DEV_FRESH:-0}" = 1 ] && fresh=(--fresh)
portal="$build/bin/kavrel_dev_portal"
agent="$build/bin/kavrel_agent"
ca="$state/certs/ca.pem"
# The agent's home is the loop's own, below the portal's folder: its log,
# journal and lock are apart from any other agent of this user's.
agent_home="$state/agent-home"
agent_log="$agent_home/.local/share/KavrelAgent/logs/agent.log"

mkdir -p "$root/build"
# The presets, as CI configures: warnings are errors here too.
cmake --preset linux -B "$build" >"$root/build/linux.configure.log" 2>&1 \
  || { cat "$root/build/linux.configure.log"; exit 1; }
cmake --build "$build" -j"$jobs" --target kavrel_agent kavrel_dev_portal_cli
if [ "$windows" = 1 ]; then
  # The Windows agent, the program that passes it its folders under Wine
  # (with_env) and the doubles of PowerShell and RustDesk beside it.
  if [ ! -f "$root/build/windows/build.ninja" ]; then
    cmake --preset windows -B "$root/build/windows" >"$root/build/windows.configure.log" 2>&1 \
      || { cat "$root/build/windows.configure.log"; exit 1; }
  fi
  cmake --build "$root/build/windows" -j"$jobs" --target kavrel_agent with_env double_powershell double_rustdesk
fi

pids=()
cleanup() {
  trap - EXIT INT TERM
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$windows" = 1 ]; then wineserver -k 2>/dev/null || true; fi
}
trap cleanup EXIT
trap 'echo; echo "dev: stopping"; exit 130' INT TERM

# The Windows build's installer, when there is one, is offered under
# /downloads/ (the portal prints its URL and SHA-256 for an update_agent task).
installers=()
for f in "$root"/build/windows/installer/kavrel-setup-*.exe; do
  [ -f "$f" ] && installers+=(--installer "$f")
done
"$portal" serve --port "$port" --state "$state" --token dev-token "${fresh[@]}" "${installers[@]}" &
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

HOME="$agent_home" \
KAVREL_API_URL="https://127.0.0.1:$port/kavrel-api/api/v1/telemetry" \
KAVREL_CA_BUNDLE="$ca" \
KAVREL_DEVICE_TOKEN=dev-token \
KAVREL_ORGANIZATION_CODE=DEV \
KAVREL_DEVICE_NUMBER=0001 \
KAVREL_HEARTBEAT_INTERVAL=30 \
  "$agent" &
agent_pid=$!
pids+=("$agent_pid")

if [ "$windows" = 1 ]; then
  # Under Wine in a prefix of its own (ended with its wineserver, which
  # takes every Windows process of it along): the agent calls "localhost",
  # as Wine matches no IP-address names, and reads its CA bundle and folders
  # as Z:\ paths. Wine gives each program it starts from Linux its own
  # PROGRAMDATA and program folders; with_env.exe passes ours to the agent.
  win="$state/windows-agent"
  winbin="$root/build/windows/bin"
  . "$root/cmake/wine-prefix.sh"
  kavrel_wine_env "$win/wineprefix"
  # The doubles keep one folder per run: start them empty.
  rm -rf "$win/doubles"
  mkdir -p "$win/doubles" "$win/programdata" "$win/pf" "$win/pf86/RustDesk"
  cp "$root/scripts/dev-windows/powershell.replies.json" "$root/scripts/dev-windows/rustdesk.reply.json" "$win/doubles/"
  cp "$winbin/rustdesk.exe" "$win/pf86/RustDesk/rustdesk.exe"
  if [ ! -f "$WINEPREFIX/.kavrel-ready" ]; then
    echo "dev: preparing the Wine prefix $WINEPREFIX (once)"
    kavrel_wine_prefix_once "$root/build/windows/wine-template" "$WINEPREFIX"
  fi
  windows_log="$win/programdata/KavrelAgent/logs/agent.log"
  mkdir -p "$(dirname "$windows_log")"
  tail -n 0 -F "$windows_log" 2>/dev/null > >(sed -u 's/^/windows | /') &
  pids+=("$!")
  KAVREL_API_URL="https://localhost:$port/kavrel-api/api/v1/telemetry" \
  KAVREL_CA_BUNDLE="$(winpath "$ca")" \
  KAVREL_DEVICE_TOKEN=dev-token \
  KAVREL_ORGANIZATION_CODE=DEV \
  KAVREL_DEVICE_NUMBER=0002 \
  KAVREL_DEVICE_LABEL="Windows agent under Wine" \
  KAVREL_HEARTBEAT_INTERVAL=30 \
    wine "$winbin/with_env.exe" "PROGRAMDATA=$(winpath "$win/programdata")" "ProgramFiles=$(winpath "$win/pf")" \
      "ProgramFiles(x86)=$(winpath "$win/pf86")" "KAVREL_DOUBLE_DIR=$(winpath "$win/doubles")" \
      -- "$(winpath "$winbin/kavrel_agent.exe")" &
  windows_pid=$!
  pids+=("$windows_pid")
fi

devices="--device 0001"
[ "$windows" = 1 ] && devices="--device 0001 --device 0002"
cat <<INFO

dev: kavrel_agent runs in service mode (pid $agent_pid) against https://127.0.0.1:$port/ as DEV/0001
INFO
[ "$windows" = 1 ] && echo "dev: kavrel_agent.exe runs under Wine (pid $windows_pid) against https://localhost:$port/ as DEV/0002"
cat <<INFO
dev: queue a task from a second terminal (in $root), and wait for its outcome:
  $portal queue --org DEV $devices --action scan_inventory
  $portal tasks --wait ID
dev: the portal's page: https://127.0.0.1:$port/#token=$(cat "$state/admin-token")
dev:   (the link carries the admin token; the browser must trust the CA $ca,
dev:   see the README; the portal listens on loopback only)
dev: update_agent URLs name https://localhost:$port/downloads/..., for an agent built with
dev:   -DKAVREL_PORTAL_ORIGIN=https://localhost:$port
dev: the agents poll for tasks every 30 s and report every 30 s; Ctrl-C ends them and the portal.

INFO

# Until Ctrl-C, or until the portal or the agent ends by itself.
status=0
wait -n "$portal_pid" "$agent_pid" ${windows_pid:+"$windows_pid"} || status=$?
if ! kill -0 "$agent_pid" 2>/dev/null; then
  echo "dev: kavrel_agent ended (status $status)" >&2
elif ! kill -0 "$portal_pid" 2>/dev/null; then
  echo "dev: the portal ended (status $status)" >&2
elif [ -n "${windows_pid:-}" ] && ! kill -0 "$windows_pid" 2>/dev/null; then
  echo "dev: kavrel_agent.exe under Wine ended (status $status)" >&2
fi
exit "$status"
