#!/usr/bin/env bash
# Runs installer_run.exe under Wine in a prefix of its own, made afresh for
# each run (see wine_prefix.sh) and removed when the test passes.
#   installer_test.sh BIN_DIR WORK_DIR INSTALLER VERSION NEXT_INSTALLER NEXT_VERSION
set -euo pipefail
bin=$1 work=$2 installer=$3 version=$4 next_installer=$5 next_version=$6
source "$(dirname "${BASH_SOURCE[0]}")/wine_prefix.sh"

rm -rf "$work"
mkdir -p "$work/scratch"
kavrel_fresh_prefix "$work/prefix" "$bin"
# Libraries that are not KnownDLLs are looked for in a program's own folder
# first, as Windows does (Wine otherwise takes its own).
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;bcrypt,crypt32=n,b"

export KAVREL_TEST_INSTALLER="$(winpath "$installer")" KAVREL_TEST_VERSION="$version"
export KAVREL_TEST_NEXT_INSTALLER="$(winpath "$next_installer")" KAVREL_TEST_NEXT_VERSION="$next_version"
export KAVREL_TEST_SCRATCH="$(winpath "$work/scratch")"
# The prefix's drive C: as a Unix path, for the links that the tests plant there.
export KAVREL_TEST_DRIVE_C_UNIX="$WINEPREFIX/drive_c"
# A share, \\kavrel-nas\deploy, as a deployment tool's.
mkdir -p "$work/share" "$WINEPREFIX/dosdevices/unc/kavrel-nas"
ln -s "$work/share" "$WINEPREFIX/dosdevices/unc/kavrel-nas/deploy"
export KAVREL_TEST_SHARE='\\kavrel-nas\deploy'
# A folder that is a link to another (Wine makes no junctions: a Unix link
# to a folder shows the reparse point's attribute to Windows programs).
mkdir -p "$work/scratch/link-target"
ln -s "$work/scratch/link-target" "$work/scratch/linked"
export KAVREL_TEST_LINKED_FOLDER="$(winpath "$work/scratch/linked")"
status=0
wine "$bin/installer_run.exe" --gtest_color=no || status=$?
kavrel_wine_end "$work" "$status"
exit "$status"
