#!/usr/bin/env bash
# The development portal's command line end to end, from a work tree's top
# (its default state folder is build/dev-portal there, like scripts/dev.sh's):
# a task queued for a device that never reported draws a warning, `tasks`
# lists it and `tasks --wait` ends with its outcome, and after a restart the
# tasks are still there and ids go on where they stopped.
#   dev_portal_cli.sh PORTAL_PROGRAM WORK_DIR
set -euo pipefail
portal=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
cd "$work"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
ca=build/dev-portal/certs/ca.pem
api="https://127.0.0.1:$port/kavrel-api/api/v1"
pid=
start_portal() {
  "$portal" serve --port "$port" >"$work/serve.txt" 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do
    grep -q "Ctrl-C stops the portal" "$work/serve.txt" && return 0
    sleep 0.1
  done
  cat "$work/serve.txt"
  return 1
}
stop_portal() { kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
trap stop_portal EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

start_portal
grep -q "state             $work/build/dev-portal/portal.sqlite3" "$work/serve.txt" || fail "state folder: $(cat serve.txt)"
grep -q "download origin   https://localhost:$port " "$work/serve.txt" || fail "download origin: $(cat serve.txt)"

"$portal" queue --port "$port" --org DEV --device 0001 --action scan_inventory >q1.out 2>q1.err
grep -q 'queued for DEV/0001: {"id":1,"action":"scan_inventory","parameters":{}}' q1.out || fail "queue: $(cat q1.out q1.err)"
grep -q "warning: DEV/0001 never reported to this portal" q1.err || fail "no warning: $(cat q1.err)"

# The agent's side by hand: a report, a poll, then the task's report while
# `tasks --wait` waits for it.
curl -fsS --cacert "$ca" -H 'Content-Type: application/json' \
  -d '{"organization_code":"DEV","device_number":"0001"}' "$api/telemetry" >/dev/null
"$portal" queue --port "$port" --org DEV --device 0001 --action scan_updates >q2.out 2>q2.err
[ ! -s q2.err ] || fail "a warning for a device that reported: $(cat q2.err)"
curl -fsS --cacert "$ca" "$api/agent/tasks/pending?organization_code=DEV&device_number=0001" >poll.out
grep -q '"id":2' poll.out || fail "poll: $(cat poll.out)"
"$portal" tasks --port "$port" --wait 2 --timeout 30 >wait.out 2>&1 &
waiter=$!
sleep 1
curl -fsS --cacert "$ca" -H 'Content-Type: application/json' \
  -d '{"task_id":"2","status":"executed","exit_code":0,"stdout":"No updates pending","stderr":""}' \
  "$api/agent/tasks/report?organization_code=DEV&device_number=0001" >/dev/null
wait "$waiter" || fail "tasks --wait: $(cat wait.out)"
grep -q "DEV/0001  task 2  scan_updates  executed exit 0" wait.out || fail "tasks --wait: $(cat wait.out)"
grep -q "No updates pending" wait.out || fail "no stdout: $(cat wait.out)"
status=0
"$portal" tasks --port "$port" --wait 99 --timeout 1 >timeout.out 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "a task that never comes: status $status"

# After a restart: the same tasks, and the next id is 3.
stop_portal
start_portal
"$portal" tasks --port "$port" >list.out
grep -q "DEV/0001  task 2  scan_updates  executed exit 0" list.out || fail "after the restart: $(cat list.out)"
grep -q "DEV/0001  task 1  scan_inventory  handed out" list.out || fail "after the restart: $(cat list.out)"
"$portal" queue --port "$port" --org DEV --device 0001 --action scan_inventory >q3.out
grep -q '"id":3' q3.out || fail "the id after the restart: $(cat q3.out)"
# --fresh forgets them.
stop_portal
"$portal" serve --port "$port" --fresh >"$work/serve.txt" 2>&1 &
pid=$!
for _ in $(seq 1 100); do grep -q "Ctrl-C stops the portal" "$work/serve.txt" && break; sleep 0.1; done
"$portal" tasks --port "$port" >fresh.out
[ ! -s fresh.out ] || fail "--fresh kept: $(cat fresh.out)"
echo ok
