#!/usr/bin/env bash
# Runs msi_run.exe under Wine in a prefix of its own, made afresh for each
# run (see wine_prefix.sh) and removed when the test passes.
#   msi_test.sh BIN_DIR WORK_DIR VERSION MSI PRODUCT_CODE INSTALLER NEXT_VERSION NEXT_MSI NEXT_PRODUCT_CODE NEXT_INSTALLER
set -euo pipefail
bin=$1 work=$2 version=$3 msi=$4 product_code=$5 installer=$6
next_version=$7 next_msi=$8 next_product_code=$9 next_installer=${10}
source "$(dirname "${BASH_SOURCE[0]}")/wine_prefix.sh"

rm -rf "$work"
mkdir -p "$work/scratch"
kavrel_fresh_prefix "$work/prefix" "$bin"

export KAVREL_TEST_VERSION="$version" KAVREL_TEST_MSI="$(winpath "$msi")" KAVREL_TEST_PRODUCT_CODE="$product_code"
export KAVREL_TEST_INSTALLER="$(winpath "$installer")"
export KAVREL_TEST_NEXT_VERSION="$next_version" KAVREL_TEST_NEXT_MSI="$(winpath "$next_msi")"
export KAVREL_TEST_NEXT_PRODUCT_CODE="$next_product_code" KAVREL_TEST_NEXT_INSTALLER="$(winpath "$next_installer")"
export KAVREL_TEST_SCRATCH="$(winpath "$work/scratch")"
# The prefix's drive C: as a Unix path, for the links that the tests plant there.
export KAVREL_TEST_DRIVE_C_UNIX="$WINEPREFIX/drive_c"
status=0
wine "$bin/msi_run.exe" --gtest_color=no || status=$?
kavrel_wine_end "$work" "$status"
exit "$status"
