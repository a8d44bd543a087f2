#!/usr/bin/env bash
# The package lets no enrolment property and no program folder pass from a
# run started by someone who is not an administrator: none of them is among
# its SecureCustomProperties; the recorded program folder is no property at
# all (the set-up reads it from the registry); who started a run reaches the
# deferred steps from Windows Installer; the checked enrolment that they get
# (the token in it) is hidden from the log.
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
    awk -F'\t' -v a="$action" '$3 == a && $2 == 8243 {print $4}')
  [ "$target" = "[AdminUser]|[Privileged]|[UserSID]|[KavrelSetupData]" ] ||
    { echo "$action's data is set as '$target'"; status=1; }
done
for table in Property AppSearch RegLocator; do
  rows=$("$msiinfo" export "$package" "$table" 2>/dev/null || true)
  if grep -q 'KAVREL_[A-Z_]*FOLDER' <<<"$rows"; then
    echo "a folder property stands in the $table table"; status=1
  fi
done
hidden=$("$msiinfo" export "$package" Property | tr -d '\r' | awk -F'\t' '$1 == "MsiHiddenProperties" {print $2}')
for name in DEVICE_TOKEN KavrelSetupData KavrelApplySetup KavrelUndoSetup; do
  case ";$hidden;" in *";$name;"*) ;; *) echo "$name is not hidden: '$hidden'"; status=1 ;; esac
done
# Those actions hide their targets (msidbCustomActionTypeHideTarget, 8192).
for action in SetKavrelApplySetup SetKavrelUndoSetup KavrelApplySetup KavrelUndoSetup; do
  type=$("$msiinfo" export "$package" CustomAction | tr -d '\r' | awk -F'\t' -v a="$action" '$1 == a {print $2}')
  [ -n "$type" ] && [ $(( type & 8192 )) -ne 0 ] || { echo "$action of type '$type' shows its target"; status=1; }
done
[ "$status" -eq 0 ] && echo "secure properties: $row"
exit "$status"
