#!/usr/bin/env bash
# Self-update end to end: runs the Linux program self_update_run, which
# serves the next version's installer from the in-process test portal and
# has the Windows build's update handler fetch and start it under Wine, in a
# prefix of its own made afresh for each run (see wine_prefix.sh) and
# removed when the test passes.
#   self_update_test.sh RUN_PROGRAM WINDOWS_BIN_DIR WORK_DIR INSTALLER VERSION NEXT_INSTALLER NEXT_VERSION [MSI PRODUCT_CODE]
# With MSI and PRODUCT_CODE the first install is that Windows Installer package's.
set -euo pipefail
program=$1 bin=$2 work=$3 installer=$4 version=$5 next_installer=$6 next_version=$7
export KAVREL_TEST_FIRST_MSI="${8:-}" KAVREL_TEST_PRODUCT_CODE="${9:-}"
source "$(dirname "${BASH_SOURCE[0]}")/wine_prefix.sh"

# A Linux tree built alone has no Windows build beside it: skip (status 77)
# with the reason, unless scripts/test.sh, which builds both, requires it.
for file in "$bin/kavrel_agent.exe" "$installer" "$next_installer" ${KAVREL_TEST_FIRST_MSI:+"$KAVREL_TEST_FIRST_MSI"}; do
  if [ ! -f "$file" ]; then
    echo "no Windows build: $file is missing (build the windows preset first; scripts/test.sh builds both)"
    [ -n "${KAVREL_REQUIRE_WINDOWS_BUILD:-}" ] && exit 1
    exit 77
  fi
done

rm -rf "$work"
mkdir -p "$work"
kavrel_fresh_prefix "$work/prefix" "$bin"

export KAVREL_TEST_WINE="$(command -v wine)" KAVREL_TEST_WINDOWS_BIN="$bin" KAVREL_TEST_WORK="$work"
export KAVREL_TEST_INSTALLER="$installer" KAVREL_TEST_VERSION="$version"
export KAVREL_TEST_NEXT_INSTALLER="$next_installer" KAVREL_TEST_NEXT_VERSION="$next_version"
status=0
"$program" --gtest_color=no || status=$?
kavrel_wine_end "$work" "$status"
exit "$status"
