#!/usr/bin/env bash
# Runs the real kavrel_tray.exe under Wine in a virtual desktop (with a
# taskbar and notification area) on a private X server, and lets
# tray_driver.exe play one whole session against it. This script provides
# what only the Unix side can: the X server, a recording xdg-open first on
# PATH, and screenshots on the driver's request.
#
#   tray_gui_test.sh BIN_DIR WORK_DIR ARTIFACT_DIR
#
# WORK_DIR gets a Wine prefix of its own, a fresh copy of the build tree's
# template $KAVREL_WINE_TEMPLATE (the desktop setting is a registry change
# that other Windows tests must not see); it is removed when the test
# passes. ARTIFACT_DIR receives the screenshots.
set -euo pipefail
bin="$1"
work="$2"
artifacts="$3"
. "$(dirname "${BASH_SOURCE[0]}")/../../cmake/wine-prefix.sh"

rm -rf "$work" "$artifacts"
: "${KAVREL_WINE_TEMPLATE:?the template prefix of the Windows build tree}"
kavrel_wine_prefix "$KAVREL_WINE_TEMPLATE" "$work/wineprefix"
kavrel_wine_env "$work/wineprefix"

run="$work/run"
mkdir -p "$run/shots" "$run/double" "$run/unix-bin" "$artifacts"
: >"$run/browser.log"

xvfb_pid=""
shots_pid=""
cleanup() {
  touch "$run/stop"
  [ -n "$shots_pid" ] && wait "$shots_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# Every plain "wine x.exe" joins the desktop "shell" and wine waits for the
# program.
cat >"$work/desktop.reg" <<'EOF'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\Explorer]
"Desktop"="shell"

[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops]
"shell"="1024x768"
EOF
wine regedit /S "$work/desktop.reg" >/dev/null 2>&1
wineserver -w

# A private X server on a free display.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$run/display" 2>"$run/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$run/display" ] && break
  sleep 0.1
done
[ -s "$run/display" ] || { echo "Xvfb did not start"; cat "$run/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$run/display")"

# The browser: winebrowser hands http(s) addresses to xdg-open.
cat >"$run/unix-bin/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$1" >>"$run/browser.log"
EOF
chmod +x "$run/unix-bin/xdg-open"
export PATH="$run/unix-bin:$PATH"

# Screenshots on request: NAME.req holds "shot", or "hover" to rest the
# pointer on the notification icon first so that its tooltip shows.
(
  while [ ! -e "$run/stop" ]; do
    for req in "$run"/shots/*.req; do
      [ -e "$req" ] || continue
      name="$(basename "$req" .req)"
      if [ "$(cat "$req")" = hover ]; then
        xdotool mousemove 1000 700 && sleep 0.3 && xdotool mousemove 1013 758 && sleep 2.5
      else
        sleep 0.4
      fi
      dest="$(cat "$run/artifacts-dir" 2>/dev/null || printf '%s' "$artifacts")"
      import -window root "$dest/$name.png"
      # Off the icon again (the tooltip goes), but near it, where the menu opens.
      [ "$(cat "$req")" = hover ] && xdotool mousemove 1000 740
      rm -f "$req"
      touch "$run/shots/$name.done"
    done
    sleep 0.1
  done
) &
shots_pid=$!

windows_run="Z:$(printf '%s' "$run" | tr / '\\')"
status=0
wine "$bin/tray_driver.exe" "$windows_run" || status=$?
echo "browser received:"
cat "$run/browser.log"

# Once more as on a Spanish Windows, where the boxes' own buttons read "Sí"
# and "No" (the screenshots of this pass go to ARTIFACT_DIR/es): Wine takes
# its language from a locale that this machine may lack, made here.
if [ "$status" -eq 0 ] && command -v localedef >/dev/null 2>&1 &&
   mkdir -p "$work/locale" && localedef -i es_ES -f UTF-8 "$work/locale/es_ES.UTF-8" >/dev/null 2>&1; then
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$run/double" && mkdir -p "$run/double" && : >"$run/browser.log"
  rm -f "$run"/shots/*.done
  mkdir -p "$artifacts/es"
  printf '%s' "$artifacts/es" >"$run/artifacts-dir"
  LOCPATH="$work/locale" LANG=es_ES.UTF-8 LC_ALL=es_ES.UTF-8 wine "$bin/tray_driver.exe" "$windows_run" || status=$?
  rm -f "$run/artifacts-dir"
fi
echo "screenshots:"
ls -1 "$artifacts"/*.png "$artifacts"/es/*.png 2>/dev/null || true
# The prefix and the run's files go when the test passed (the screenshots
# stay); cleanup ends the X server first.
if [ "$status" -eq 0 ]; then
  cleanup
  trap - EXIT
  rm -rf "$work"
fi
exit "$status"
