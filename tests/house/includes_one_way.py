#!/usr/bin/env python3
"""The agent's modules include one another one way only.

A module is a header with its sources (x.hpp, x.cpp, x_detail.hpp). Fails,
naming the loop, when a module of agent/ includes (directly or through
others) a module that includes it back.
"""
import os
import re
import sys

root = sys.argv[1]
modules = {}
for folder, _, files in os.walk(os.path.join(root, "agent")):
    for name in files:
        if not name.endswith((".cpp", ".hpp")):
            continue
        path = os.path.relpath(os.path.join(folder, name), root)
        module = re.sub(r"(_detail)?\.(cpp|hpp)$", "", path)
        with open(os.path.join(root, path), encoding="utf-8") as source:
            included = re.findall(r'#include "(agent/[^"]+)"', source.read())
        modules.setdefault(module, set()).update(re.sub(r"(_detail)?\.(cpp|hpp)$", "", i) for i in included)
for module, included in modules.items():
    included.discard(module)


def path_back(start):
    """One chain of includes from `start` back to itself, or None."""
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


loops = [chain for chain in (path_back(m) for m in sorted(modules)) if chain]
for chain in loops:
    print("include loop: " + " -> ".join(chain))
print(f"{len(modules)} modules of agent/ checked, {len(loops)} in a loop")
sys.exit(1 if loops else 0)
