#!/usr/bin/env python3
"""The walls between the folders, and includes that go one way only.

include_rules.py ROOT [FOLDER...]: checks the C++ sources of the folders
(default: all of them) of the tree at ROOT. A module is a header with its
sources (x.hpp, x.cpp, x_detail.hpp, x_win.cpp, x_posix.cpp). Fails, naming
each breach, when

- a module includes (directly or through others) a module that includes it
  back;
- a file includes what a wall of WALLS keeps from it, unless the breach is
  one of ALLOWED.
"""
import os
import re
import sys

FOLDERS = ["agent", "common", "platform", "tray", "installer", "tools", "bench", "tests"]

# (name, the files it holds, the includes they may not have). The system's
# own headers stay in the platform: above it, each service is one portable
# header. The platform's tests see its helpers too.
WALLS = [
    ("only the platform includes its system headers",
     lambda f: not f.startswith(("platform/", "tests/platform/")),
     re.compile(r"^platform/os_(win|posix)\.hpp$")),
    ("the platform includes nothing above it",
     lambda f: f.startswith("platform/"),
     re.compile(r"^(agent|common|tray|installer|tools)/")),
    ("what the programs share includes only the platform",
     lambda f: f.startswith("common/"),
     re.compile(r"^(agent|tray|installer|tools|bench|tests)/")),
    ("the agent includes nothing of the tray or the set-up",
     lambda f: f.startswith("agent/"),
     re.compile(r"^(tray|installer)/")),
    ("the backup child's library never reads the agent's configuration",
     lambda f: f.startswith("agent/nas_backup/"),
     re.compile(r"^agent/config")),
    ("the set-up includes nothing of the agent",
     lambda f: f.startswith("installer/"),
     re.compile(r"^agent/")),
]

# Breaches that stand today, each to go.
ALLOWED = set()

# One service written in several files: the includes among its parts are
# the service's own, and its parts count as one module.
SERVICES = {
    "platform/http_transfer": "platform/http",
    "platform/http_cookies": "platform/http",
    "tools/dev_portal/portal_internal": "tools/dev_portal/portal",
    "tools/dev_portal/store": "tools/dev_portal/portal",
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCE = re.compile(r"\.(cpp|hpp|h|c)$")


def module_of(path):
    module = re.sub(r"(_detail|_win|_posix)?\.(cpp|hpp|h|c)$", "", path)
    return SERVICES.get(module, module)


def read_tree(root, folders):
    """Each source file's path (from ROOT, with /) and the project files it includes."""
    files = {}
    for top in folders:
        for folder, dirs, names in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d not in ("node_modules", "build"))
            for name in sorted(names):
                if not SOURCE.search(name):
                    continue
                path = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
                with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as source:
                    files[path] = INCLUDE.findall(source.read())
    return files


def loops(files):
    modules = {}
    for path, included in files.items():
        module = module_of(path)
        modules.setdefault(module, set()).update(module_of(i) for i in included)
    for module, included in modules.items():
        included.discard(module)
        included.intersection_update(modules)

    def path_back(start):
        seen = set()
        stack = [(start, [start])]
        while stack:
            module, chain = stack.pop()
            for next_module in sorted(modules.get(module, ())):
                if next_module == start:
                    return chain + [start]
                if next_module not in seen:
                    seen.add(next_module)
                    stack.append((next_module, chain + [next_module]))
        return None

    return len(modules), [chain for chain in (path_back(m) for m in sorted(modules)) if chain]


def breaches(files):
    found = []
    for path, included in sorted(files.items()):
        for name, holds, forbidden in WALLS:
            if not holds(path):
                continue
            for i in included:
                if forbidden.search(i) and (path, i) not in ALLOWED:
                    found.append(f"{name}: {path} includes {i}")
    return found


def main(argv):
    root = argv[1]
    folders = argv[2:] or FOLDERS
    files = read_tree(root, folders)
    count, found_loops = loops(files)
    found = breaches(files)
    for chain in found_loops:
        print("include loop: " + " -> ".join(chain))
    for line in found:
        print(line)
    print(f"{len(files)} files, {count} modules of {', '.join(folders)} checked: "
          f"{len(found_loops)} in a loop, {len(found)} through a wall")
    return 1 if found_loops or found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
