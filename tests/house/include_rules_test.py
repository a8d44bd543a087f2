#!/usr/bin/env python3
"""include_rules.py on small fixture trees: each breach of a wall, and a
loop, fails the check and is named; a tree without one passes."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "include_rules.py")

# (what the case shows, {file: its includes}, the text the check must print; None: it passes)
CASES = [
    ("clean tree", {"agent/a.cpp": ["agent/b.hpp", "platform/env.hpp"], "agent/b.hpp": []}, None),
    ("system header above the platform", {"tray/shell_win.cpp": ["platform/os_win.hpp"]},
     "only the platform includes its system headers: tray/shell_win.cpp includes platform/os_win.hpp"),
    ("system header in a test of the agent", {"tests/agent/x_test.cpp": ["platform/os_posix.hpp"]},
     "only the platform includes its system headers: tests/agent/x_test.cpp"),
    ("system header in the platform and its tests",
     {"platform/env_win.cpp": ["platform/os_win.hpp"], "tests/platform/os_win_test.cpp": ["platform/os_win.hpp"]},
     None),
    ("platform reaches up", {"platform/env.cpp": ["agent/config.hpp"]},
     "the platform includes nothing above it: platform/env.cpp includes agent/config.hpp"),
    ("agent reaches the tray", {"agent/log.cpp": ["tray/actions.hpp"]},
     "the agent includes nothing of the tray or the set-up: agent/log.cpp includes tray/actions.hpp"),
    ("agent reaches the set-up", {"agent/log.cpp": ["installer/setup.hpp"]},
     "the agent includes nothing of the tray or the set-up: agent/log.cpp includes installer/setup.hpp"),
    ("backup child reads the configuration", {"agent/nas_backup/snapshot.cpp": ["agent/config.hpp"]},
     "the backup child's library never reads the agent's configuration: agent/nas_backup/snapshot.cpp"),
    ("set-up includes the agent", {"installer/setup_checks.cpp": ["agent/log.hpp"]},
     "the set-up includes nothing of the agent: installer/setup_checks.cpp includes agent/log.hpp"),
    # The set-up took the agent's configuration once; it reads what the
    # programs share instead, and the old breach is refused like any other.
    ("the set-up's old breach", {"installer/setup.cpp": ["agent/config.hpp"]},
     "the set-up includes nothing of the agent: installer/setup.cpp includes agent/config.hpp"),
    ("the programs include what they share",
     {"installer/setup.cpp": ["common/enrolment_variables.hpp"], "tray/actions.cpp": ["common/heartbeat.hpp"],
      "common/enrolment_variables.hpp": ["platform/env.hpp"], "common/heartbeat.hpp": []},
     None),
    ("what the programs share reaches the agent", {"common/names.hpp": ["agent/config.hpp"]},
     "what the programs share includes only the platform: common/names.hpp includes agent/config.hpp"),
    ("platform reaches what the programs share", {"platform/process.hpp": ["common/names.hpp"]},
     "the platform includes nothing above it: platform/process.hpp includes common/names.hpp"),
    ("include loop", {"agent/a.hpp": ["agent/b.hpp"], "agent/b.cpp": ["agent/a.hpp"], "agent/b.hpp": []},
     "include loop: agent/a -> agent/b -> agent/a"),
]


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for path, includes in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as out:
                out.write("".join(f'#include "{i}"\n' for i in includes) + "int x;\n")
        done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout


failed = 0
for what, files, expected in CASES:
    status, output = run(files)
    ok = status == 0 if expected is None else (status == 1 and expected in output)
    if not ok:
        failed += 1
        print(f"FAILED: {what}: status {status}, expected {expected!r}\n{output}")
print(f"{len(CASES)} fixture trees, {failed} failed")
sys.exit(1 if failed else 0)
