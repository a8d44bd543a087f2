#!/usr/bin/env bash
# The development portal offers a file given with --installer under
# /downloads/, prints its URL and SHA-256 at start, and serves exactly those
# bytes there.
#   dev_portal_offers_installer.sh PORTAL_PROGRAM WORK_DIR
set -euo pipefail
portal=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
head -c 300000 /dev/urandom >"$work/kavrel-setup-9.8.7.exe"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$portal" serve --port "$port" --state "$work/state" --installer "$work/kavrel-setup-9.8.7.exe" >"$work/out.txt" 2>&1 &
pid=$!
trap 'kill -TERM $pid 2>/dev/null || true; wait $pid 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  grep -q "Ctrl-C stops the portal" "$work/out.txt" && break
  sleep 0.1
done
expected=$(sha256sum "$work/kavrel-setup-9.8.7.exe" | cut -d' ' -f1)
grep -q "download          https://localhost:$port/downloads/kavrel-setup-9.8.7.exe" "$work/out.txt" \
  || { cat "$work/out.txt"; exit 1; }
grep -q "sha256          $expected" "$work/out.txt" || { cat "$work/out.txt"; exit 1; }
curl -fsS --cacert "$work/state/certs/ca.pem" -o "$work/got.exe" "https://127.0.0.1:$port/downloads/kavrel-setup-9.8.7.exe"
cmp "$work/got.exe" "$work/kavrel-setup-9.8.7.exe"
