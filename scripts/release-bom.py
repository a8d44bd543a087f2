#!/usr/bin/env python3
"""The release's bill of materials: an SPDX 2.3 JSON document on stdout.

Everything in it is read off the build that made the release, never typed
in: the shipped programs and installers with their digests; every library
linked into the programs, from the linker's map files (the archives that
the links really read) and the compiler's header dependencies (header-only
libraries); each traced to the Debian package that holds it (dpkg) and its
source package and version, or to the manifest that the set-up wrote
beside a library it built from a Debian source package (version and the
Debian patches applied); and the installer engines.
"""
import argparse
import datetime
import hashlib
import json
import os
import re
import subprocess
import sys
from pathlib import Path

# The programs that the installers carry, as the build names their targets.
PROGRAM_TARGETS = ["kavrel_agent", "kavrel_tray", "kavrel_setup_helper", "kavrel_msi_actions"]
# The installer engines: the exe's engine is packed into the installer, the
# package's tools only write the package.
ENGINE_PROGRAMS = {"makensis": "CONTAINS", "wixl": "BUILD_TOOL_OF", "msibuild": "BUILD_TOOL_OF",
                   "osslsigncode": "BUILD_TOOL_OF"}


def digest(path, name):
    h = hashlib.new(name)
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            h.update(piece)
    return h.hexdigest()


def spdx_id(text):
    return "SPDXRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", text)


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


def owning_packages(paths):
    """dpkg's package for each path it knows, in one call per batch."""
    owners = {}
    paths = sorted(set(paths))
    for at in range(0, len(paths), 200):
        batch = paths[at:at + 200]
        result = subprocess.run(["dpkg", "-S", *batch], capture_output=True, text=True)
        for line in result.stdout.splitlines():
            packages, _, path = line.partition(": ")
            if path in batch:
                owners[path] = packages.split(",")[0].strip().split(":")[0]
    # A path through a link (lib64, 12-posix) that dpkg knows by its real name.
    for path in paths:
        if path not in owners:
            real = os.path.realpath(path)
            if real != path:
                found = owning_packages([real])
                if real in found:
                    owners[path] = found[real]
    return owners


def package_record(package):
    fields = run(["dpkg-query", "-W", "-f",
                  "${Package}\t${Version}\t${source:Package}\t${source:Version}\t${Homepage}", package])
    name, version, source, source_version, homepage = fields.split("\t")
    return {"binary": name, "version": version, "source": source, "source_version": source_version,
            "homepage": homepage}


def manifest_of(archive):
    """The set-up's manifest of a library it built, found above the archive."""
    for folder in Path(archive).parents:
        manifest = folder / "kavrel-source.txt"
        if manifest.is_file():
            record = {"patches": []}
            for line in manifest.read_text().splitlines():
                key, _, value = line.partition(" ")
                if key == "patch":
                    record["patches"].append(value)
                elif key in ("source", "version"):
                    record[key] = value
            return record
    return None


def linked_inputs(build, target):
    """Absolute paths of the archives and objects the link of `target` read."""
    map_file = Path(build) / f"{target}.map"
    if not map_file.is_file():
        sys.exit(f"release-bom: {map_file} is missing: the build wrote no linker map for {target}")
    inputs = set()
    text = map_file.read_text(errors="replace")
    # Absolute paths only (a relative one is the build's own).
    if re.search(r"(?:^|[\s(])/[^\s()]+\.dll(?=[\s()]|$)", text, re.M):
        sys.exit(f"release-bom: {target} was linked against a DLL directly, which this document cannot trace")
    for match in re.finditer(r"(?:^|[\s(])(/[^\s()]+\.(?:a|o|obj|lib))(?=[\s()]|$)", text, re.M):
        path = os.path.normpath(match.group(1))
        # The build's own objects and archives (and the delay-load import
        # libraries it makes from the system's) are ours.
        if path.startswith(os.path.normpath(build) + os.sep):
            continue
        if not os.path.exists(path):
            sys.exit(f"release-bom: {target} was linked from {path}, which is gone")
        inputs.add(path)
    return inputs


def included_headers(build, source):
    """Headers from outside the checkout and the build that any compile read."""
    deps = run(["ninja", "-C", build, "-t", "deps"])
    headers = set()
    ours = (os.path.normpath(build) + os.sep, os.path.normpath(source) + os.sep)
    for line in deps.splitlines():
        line = line.strip()
        if not line.startswith("/") or line.endswith(":") or " " in line:
            continue
        path = os.path.normpath(line)
        if path.startswith(ours):
            continue
        headers.add(path)
    return headers


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--out", required=True, help="the release folder with the installers")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
    created = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")

    root = Path(__file__).resolve().parent.parent
    commit = subprocess.run(["git", "-C", str(root), "rev-parse", "HEAD"], capture_output=True,
                            text=True).stdout.strip() or "unknown"

    packages, relationships = [], []
    document = "SPDXRef-DOCUMENT"

    def add_package(record):
        packages.append(record)
        return record["SPDXID"]

    # The installers and the programs we ship (their signed copies).
    installer_ids = []
    for name in (f"kavrel-setup-{args.version}.exe", f"kavrel-agent-{args.version}-x64.msi"):
        path = Path(args.out) / name
        installer_ids.append(add_package({
            "SPDXID": spdx_id(name), "name": name, "versionInfo": args.version,
            "supplier": "Organization: Kavrel", "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
            "primaryPackagePurpose": "INSTALL",
            "checksums": [{"algorithm": "SHA256", "checksumValue": digest(path, "sha256")}],
            "sourceInfo": f"built from commit {commit}",
        }))
        relationships.append({"spdxElementId": document, "relationshipType": "DESCRIBES",
                              "relatedSpdxElement": installer_ids[-1]})
    shipped = {
        "kavrel_agent": Path(build) / "installer/ship/kavrel_agent.exe",
        "kavrel_tray": Path(build) / "installer/ship/kavrel_tray.exe",
        "kavrel_setup_helper": Path(build) / "installer/ship/kavrel_setup_helper.exe",
        "kavrel_msi_actions": Path(build) / "installer/msi-files/kavrel_msi_actions.dll",
    }
    program_ids = {}
    for target in PROGRAM_TARGETS:
        path = shipped[target]
        if not path.is_file():
            sys.exit(f"release-bom: the shipped {path.name} is missing from the build")
        program_ids[target] = add_package({
            "SPDXID": spdx_id(path.name), "name": path.name, "versionInfo": args.version,
            "supplier": "Organization: Kavrel", "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
            "primaryPackagePurpose": "APPLICATION" if path.suffix == ".exe" else "LIBRARY",
            "checksums": [{"algorithm": "SHA256", "checksumValue": digest(path, "sha256")},
                          {"algorithm": "SHA1", "checksumValue": digest(path, "sha1")}],
        })
        for installer in installer_ids:
            if target == "kavrel_msi_actions" and installer.endswith(".exe"):
                continue
            relationships.append({"spdxElementId": installer, "relationshipType": "CONTAINS",
                                  "relatedSpdxElement": program_ids[target]})

    # What each program was linked from, and the headers compiled into them.
    users = {}  # component key -> set of program targets
    components = {}
    archives = {}
    for target in PROGRAM_TARGETS:
        for path in linked_inputs(build, target):
            archives.setdefault(path, set()).add(target)
    owners = owning_packages(list(archives))
    for path, targets in sorted(archives.items()):
        manifest = manifest_of(path)
        if manifest:
            key = ("built", manifest["source"])
            components[key] = {"source": manifest["source"], "source_version": manifest["version"],
                               "patches": manifest["patches"], "files": set()}
        elif path in owners:
            record = package_record(owners[path])
            key = ("deb", record["source"])
            components.setdefault(key, {**record, "binaries": set(), "files": set()})
            components[key]["binaries"].add(record["binary"])
        else:
            sys.exit(f"release-bom: {path} was linked but belongs to no Debian package and no built library")
        components[key]["files"].add(os.path.basename(path))
        users.setdefault(key, set()).update(targets)
    headers = included_headers(build, str(root))
    header_owners = owning_packages([h for h in headers if manifest_of(h) is None])
    for path in sorted(headers):
        if manifest_of(path) is None and path not in header_owners:
            sys.exit(f"release-bom: {path} was compiled in but belongs to no Debian package and no built library")
    for path, package in sorted(header_owners.items()):
        record = package_record(package)
        key = ("deb", record["source"])
        components.setdefault(key, {**record, "binaries": set(), "files": set()})
        components[key]["binaries"].add(record["binary"])
        # Headers show what was compiled in; which program read them is not
        # kept, so every program is named.
        users.setdefault(key, set()).update(PROGRAM_TARGETS)

    for key, component in sorted(components.items()):
        kind, source = key
        record = {
            "SPDXID": spdx_id(f"{kind}-{source}"), "name": source,
            "versionInfo": component["source_version"], "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False, "primaryPackagePurpose": "LIBRARY",
            "supplier": "Organization: Debian",
            "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                              "referenceLocator": f"pkg:deb/debian/{source}@{component['source_version']}?arch=source"}],
        }
        if kind == "built":
            record["sourceInfo"] = ("built for x86_64-w64-mingw32 by the set-up from Debian's source package "
                                    f"{source} {component['source_version']} with its "
                                    f"{len(component['patches'])} patches applied")
            record["comment"] = "Debian patches applied: " + ", ".join(component["patches"])
        else:
            record["sourceInfo"] = ("Debian binary packages " + ", ".join(sorted(component["binaries"])) +
                                    f" of source package {source} {component['source_version']}")
        if component.get("homepage"):
            record["homepage"] = component["homepage"]
        record["attributionTexts"] = ["linked or compiled from: " + ", ".join(sorted(component["files"]))] \
            if component["files"] else []
        component_id = add_package(record)
        for target in sorted(users[key]):
            relationships.append({"spdxElementId": program_ids[target], "relationshipType": "CONTAINS",
                                  "relatedSpdxElement": component_id})

    # The installer engines.
    for program, relation in sorted(ENGINE_PROGRAMS.items()):
        found = subprocess.run(["sh", "-c", f"command -v {program}"], capture_output=True, text=True).stdout.strip()
        if not found:
            continue
        owner = owning_packages([os.path.realpath(found)]).get(os.path.realpath(found))
        if not owner:
            continue
        record = package_record(owner)
        engine_id = spdx_id(f"tool-{record['source']}")
        if not any(p["SPDXID"] == engine_id for p in packages):
            add_package({"SPDXID": engine_id, "name": record["source"], "versionInfo": record["source_version"],
                         "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
                         "primaryPackagePurpose": "APPLICATION", "supplier": "Organization: Debian",
                         "sourceInfo": f"Debian binary package {record['binary']} {record['version']}",
                         "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                                           "referenceLocator": f"pkg:deb/debian/{record['source']}@"
                                                               f"{record['source_version']}?arch=source"}]})
        if relation == "CONTAINS":
            relationships.append({"spdxElementId": installer_ids[0], "relationshipType": "CONTAINS",
                                  "relatedSpdxElement": engine_id})
        else:
            for installer in installer_ids:
                relationships.append({"spdxElementId": engine_id, "relationshipType": relation,
                                      "relatedSpdxElement": installer})

    doc = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": document,
        "name": f"kavrel-{args.version}",
        "documentNamespace": f"https://kavrel.invalid/spdx/kavrel-{args.version}-{commit}",
        "creationInfo": {"created": created, "creators": ["Tool: kavrel-release-bom", "Organization: Kavrel"]},
        "packages": packages,
        "relationships": relationships,
    }
    json.dump(doc, sys.stdout, indent=2, sort_keys=False)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
