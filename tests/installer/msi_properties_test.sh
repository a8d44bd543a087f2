#!/usr/bin/env bash
# The package lets no enrolment property and no folder that its searches
# find pass from a run started by someone who is not an administrator: none
# of them is among its SecureCustomProperties; who started a run reaches
# the deferred steps from Windows Installer.
#   msi_properties_test.sh MSIINFO PACKAGE
set -euo pipefail
msiinfo=$1 package=$2
row=$("$msiinfo" export "$package" Property | tr -d '\r' | awk -F'\t' '$1 == "SecureCustomProperties" {print $2}')
[ -n "$row" ] || { echo "no SecureCustomProperties in $package"; exit 1; }
status=0
for name in API_URL DEVICE_TOKEN ORGANIZATION_CODE DEVICE_NUMBER DEVICE_LABEL CA_BUNDLE HEARTBEAT_INTERVAL CONFIG \
  KAVREL_PACKAGE_FOLDER KAVREL_EXE_FOLDER INSTALLDIR; do
  case ";$row;" in *";$name;"*) echo "$name is a secure property of $package"; status=1 ;; esac
done
# AdminUser tells a real administrator, and the deferred steps learn who
# started the run from Windows Installer itself, ahead of the immediate
# step's data.
real=$("$msiinfo" export "$package" Property | tr -d '\r' | awk -F'\t' '$1 == "MSIUSEREALADMINDETECTION" {print $2}')
[ "$real" = 1 ] || { echo "MSIUSEREALADMINDETECTION is not 1 in $package"; status=1; }
for action in KavrelApplySetup KavrelUndoSetup; do
  target=$("$msiinfo" export "$package" CustomAction | tr -d '\r' |
    awk -F'\t' -v a="$action" '$3 == a && $2 == 51 {print $4}')
  [ "$target" = "[AdminUser]|[Privileged]|[UserSID]|[KavrelSetupData]" ] ||
    { echo "$action's data is set as '$target'"; status=1; }
done
[ "$status" -eq 0 ] && echo "secure properties: $row"
exit "$status"
