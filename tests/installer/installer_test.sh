#!/usr/bin/env bash
# Runs installer_run.exe under Wine in a prefix of its own, made afresh for
# each run: a computer on which the installers have never run, whose
# schtasks.exe is the test double (the installer starts the system's own
# schtasks.exe by its full path).
#   installer_test.sh BIN_DIR WORK_DIR INSTALLER VERSION NEXT_INSTALLER NEXT_VERSION
set -euo pipefail
bin=$1 work=$2 installer=$3 version=$4 next_installer=$5 next_version=$6

winpath() { printf 'Z:%s' "$(printf '%s' "$1" | sed 's#/#\\#g')"; }

rm -rf "$work"
mkdir -p "$work/scratch"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko; the schtasks.exe placed in system32 wins over Wine's own.
export WINEDLLOVERRIDES="mscoree,mshtml=;schtasks.exe=n"
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineboot -i >/dev/null 2>&1
wineserver -w
cp "$bin/schtasks.exe" "$WINEPREFIX/drive_c/windows/system32/schtasks.exe"

export KAVREL_TEST_INSTALLER="$(winpath "$installer")" KAVREL_TEST_VERSION="$version"
export KAVREL_TEST_NEXT_INSTALLER="$(winpath "$next_installer")" KAVREL_TEST_NEXT_VERSION="$next_version"
export KAVREL_TEST_SCRATCH="$(winpath "$work/scratch")"
wine "$bin/installer_run.exe" --gtest_color=no
