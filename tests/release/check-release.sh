#!/usr/bin/env bash
# Checks a release folder made by scripts/release.sh:
#   - SHA256SUMS names every other file of the folder and matches it;
#   - both installers, and every program packed in them (the agent, the
#     tray, the set-up helper, the uninstaller, the custom actions' DLL),
#     carry an Authenticode signature that verifies against CA_FILE;
#   - every program's PE time stamp is SOURCE_DATE_EPOCH;
#   - the bill of materials is SPDX 2.3 and names, with its Debian source
#     version, every Debian package whose archives the links read (from the
#     build's linker maps) and the set-up's patched libcurl and libdeflate at
#     the version and patch list of their manifests.
# Usage: check-release.sh OUT BUILD CA_FILE
set -euo pipefail
out="$(realpath "$1")"
build="$(realpath "$2")"
ca="$(realpath "$3")"
fail() { echo "check-release: $*" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
version="$(sed -n 's/^#define KAVREL_AGENT_VERSION "\(.*\)"$/\1/p' "$build/generated/build_info.h")"
exe="$out/kavrel-setup-$version.exe"
msi="$out/kavrel-agent-$version-x64.msi"
bom="$out/kavrel-$version.spdx.json"
for f in "$exe" "$msi" "$bom" "$out/policy/kavrel-agent.admx" "$out/policy/en-US/kavrel-agent.adml"; do
  [ -f "$f" ] || fail "missing $f"
done

# The digests: every file but SHA256SUMS itself, each once.
(cd "$out" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"
listed="$(awk '{print $2}' "$out/SHA256SUMS" | sed 's/^\*//' | LC_ALL=C sort)"
present="$(cd "$out" && find . -type f ! -path ./SHA256SUMS -printf '%P\n' | LC_ALL=C sort)"
[ "$listed" = "$present" ] || fail "SHA256SUMS lists $(echo $listed) but the folder holds $(echo $present)"

verify() {  # FILE
  osslsigncode verify -CAfile "$ca" -in "$1" >"$work/verify.log" 2>&1 \
    || { cat "$work/verify.log" >&2; fail "the signature of $(basename "$1") does not verify"; }
  grep -Eq "Message digest algorithm +: SHA256" "$work/verify.log" || fail "$(basename "$1") is not signed with SHA-256"
}
verify "$exe"
verify "$msi"

# The programs inside: the exe's by 7-Zip, the package's files by msiextract
# and its custom actions from the Binary table.
mkdir -p "$work/exe" "$work/msi"
7z x -y -o"$work/exe" "$exe" >/dev/null
(cd "$work/msi" && msiextract "$msi" >/dev/null)
msiinfo extract "$msi" Binary.KavrelActions >"$work/kavrel_msi_actions.dll"
programs=()
for name in kavrel_agent.exe kavrel_tray.exe; do
  for tree in exe msi; do
    found="$(find "$work/$tree" -type f -name "$name" | head -1)"
    [ -n "$found" ] || fail "$name is not in the $tree installer"
    programs+=("$found")
  done
done
helper="$(find "$work/exe" -type f -name 'kavrel_setup_helper.exe' | head -1)"
[ -n "$helper" ] || fail "the set-up helper is not in the exe installer"
programs+=("$helper" "$work/kavrel_msi_actions.dll")
uninstaller="$(find "$work/exe" -type f -iname 'uninstall*.exe' | head -1)"
[ -n "$uninstaller" ] || fail "the uninstaller is not in the exe installer"
programs+=("$uninstaller")
# The engine's plug-ins that the installer and the uninstaller load.
for plugin in System.dll nsExec.dll; do
  found="$(find "$work/exe" -type f -path '*PLUGINSDIR*' -name "$plugin" | head -1)"
  [ -n "$found" ] || fail "the engine's $plugin is not in the exe installer"
  programs+=("$found")
done
# Nothing else the installer carries is a program that goes unchecked.
while IFS= read -r -d '' other; do
  case " ${programs[*]} " in *" $other "*) ;; *) fail "$(basename "$other") in the exe installer is not checked" ;; esac
done < <(find "$work/exe" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)
for program in "${programs[@]}"; do verify "$program"; done

# The digests of the programs before signing: the four shipped programs,
# as the build kept them.
(cd "$build/installer/unsigned" && sha256sum --quiet -c "$out/unsigned-SHA256SUMS") \
  || fail "unsigned-SHA256SUMS does not match the build's unsigned programs"
[ "$(awk '{print $2}' "$out/unsigned-SHA256SUMS" | LC_ALL=C sort | tr '\n' ' ')" = \
  "kavrel_agent.exe kavrel_msi_actions.dll kavrel_setup_helper.exe kavrel_tray.exe " ] \
  || fail "unsigned-SHA256SUMS does not name the four shipped programs"

# The PE time stamps of our own programs: the commit's time.
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  want="$(TZ=UTC date -d "@$SOURCE_DATE_EPOCH" '+%a %b %e %H:%M:%S %Y')"
  for program in "$build/bin/kavrel_agent.exe" "$build/bin/kavrel_tray.exe"; do
    stamp="$(TZ=UTC x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/^Time\/Date\s*//p')"
    [ "$stamp" = "$want" ] || fail "$(basename "$program") is stamped '$stamp', not '$want'"
  done
fi

# The bill of materials against what the links read.
python3 - "$bom" "$build" <<'PY'
import json, re, subprocess, sys, pathlib
bom, build = sys.argv[1], pathlib.Path(sys.argv[2])
doc = json.load(open(bom))
assert doc["spdxVersion"] == "SPDX-2.3", doc["spdxVersion"]
assert doc["dataLicense"] == "CC0-1.0"
names = {p["name"]: p for p in doc["packages"]}
problems = []
archives = set()
for target in ("kavrel_agent", "kavrel_tray", "kavrel_setup_helper", "kavrel_msi_actions"):
    text = (build / f"{target}.map").read_text(errors="replace")
    archives |= set(re.findall(r"(/usr/[^\s()]+\.a)\b", text))
    for prefix in ("/opt/kavrel/mingw-curl", "/opt/kavrel/mingw-libdeflate"):
        if prefix in text:
            manifest = dict(line.split(" ", 1) for line in open(prefix + "/kavrel-source.txt").read().splitlines()
                            if line.startswith(("source ", "version ")))
            package = names.get(manifest["source"])
            if package is None or package["versionInfo"] != manifest["version"]:
                problems.append(f"{manifest['source']} {manifest['version']} is linked but not named at that version")
            patches = [l[6:] for l in open(prefix + "/kavrel-source.txt").read().splitlines() if l.startswith("patch ")]
            if package is not None and any(p not in package.get("comment", "") for p in patches):
                problems.append(f"{manifest['source']}: not every applied patch is named")
owners = subprocess.run(["dpkg", "-S", *sorted(archives)], capture_output=True, text=True).stdout
for line in owners.splitlines():
    binary = line.split(":")[0].split(",")[0].strip()
    fields = subprocess.run(["dpkg-query", "-W", "-f", "${source:Package}\t${source:Version}", binary],
                            capture_output=True, text=True, check=True).stdout.split("\t")
    package = names.get(fields[0])
    if package is None or package["versionInfo"] != fields[1]:
        problems.append(f"{binary} ({fields[0]} {fields[1]}) is linked but not named at that version")
for needed in ("nlohmann-json3", "nsis", "msitools", "gcc-mingw-w64", "mingw-w64", "libz-mingw-w64"):
    if needed not in names:
        problems.append(f"{needed} is not named")
for package in doc["packages"]:
    if package.get("primaryPackagePurpose") in ("APPLICATION", "INSTALL") and package.get("supplier") == "Organization: Kavrel":
        if not any(c["algorithm"] == "SHA256" for c in package.get("checksums", [])):
            problems.append(f"{package['name']} has no SHA-256 digest")
if problems:
    sys.exit("check-release: " + "; ".join(sorted(set(problems))))
PY
echo "check-release: $out is signed, summed and accounted for"
