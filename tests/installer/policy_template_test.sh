#!/usr/bin/env bash
# The administrative template of the package's one setting: both files are
# well-formed XML in the policy definitions' namespace; every string and
# presentation that the ADMX names is in the ADML; the setting writes the
# key and value that the package reads (installer/msi_setup.hpp).
#   policy_template_test.sh XMLLINT SOURCE_DIR
set -euo pipefail
xmllint=$1 source=$2
admx="$source/installer/policy/kavrel-agent.admx"
adml="$source/installer/policy/en-US/kavrel-agent.adml"
status=0
fail() { echo "$*"; status=1; }
"$xmllint" --noout "$admx" "$adml" || fail "not well-formed"
ns=http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions
query() { "$xmllint" --xpath "$2" "$1" 2>/dev/null || true; }
[ "$(query "$admx" "namespace-uri(/*)")" = "$ns" ] || fail "the ADMX is not in $ns"
[ "$(query "$admx" "local-name(/*)")" = policyDefinitions ] || fail "the ADMX's root is not policyDefinitions"
[ "$(query "$adml" "namespace-uri(/*)")" = "$ns" ] || fail "the ADML is not in $ns"
[ "$(query "$adml" "local-name(/*)")" = policyDefinitionResources ] || fail "the ADML's root is not policyDefinitionResources"
for id in $(grep -o '\$(string\.[A-Za-z0-9_]*)' "$admx" | sed 's/^$(string\.//; s/)$//' | sort -u); do
  [ -n "$(query "$adml" "//*[local-name()='string'][@id='$id']/@id")" ] || fail "string $id is not in the ADML"
done
for id in $(grep -o '\$(presentation\.[A-Za-z0-9_]*)' "$admx" | sed 's/^$(presentation\.//; s/)$//' | sort -u); do
  [ -n "$(query "$adml" "//*[local-name()='presentation'][@id='$id']/@id")" ] || fail "presentation $id is not in the ADML"
done
for ref in $(query "$adml" "//*[local-name()='textBox']/@refId" | sed 's/refId="\([^"]*\)"/\1/g'); do
  [ -n "$(query "$admx" "//*[local-name()='text'][@id='$ref']/@id")" ] || fail "text box $ref names no element"
done
key=$(query "$admx" "string(//*[local-name()='policy'][@name='EnrolmentFile']/@key)")
value=$(query "$admx" "string(//*[local-name()='policy'][@name='EnrolmentFile']//*[local-name()='text']/@valueName)")
class=$(query "$admx" "string(//*[local-name()='policy'][@name='EnrolmentFile']/@class)")
read_key=$(sed -n 's/.*POLICY_KEY = "\(.*\)";/\1/p' "$source/installer/msi_setup.hpp" | sed 's/\\\\/\\/g')
read_value=$(sed -n 's/.*POLICY_VALUE = "\(.*\)";/\1/p' "$source/installer/msi_setup.hpp")
[ "$key" = "$read_key" ] || fail "the template writes key '$key', the package reads '$read_key'"
[ "$value" = "$read_value" ] || fail "the template writes value '$value', the package reads '$read_value'"
[ "$class" = Machine ] || fail "the setting is of class '$class', not a computer's"
[ "$status" -eq 0 ] && echo "policy template: $key\\$value"
exit "$status"
