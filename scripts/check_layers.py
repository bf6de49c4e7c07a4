#!/usr/bin/env python3
"""Fails when a source file includes a header of a higher layer.

The layers, bottom up (a folder may include its own headers and those of any
lower layer; folders on one line are side by side and may not include each
other):
    base
    framework, protocol
    value, net
    security          (includes base only)
    session, cert
    request
    bulk              (the bulk jobs run their statements as requests)
    boundary
Usage: scripts/check_layers.py [SOURCE_ROOT]
"""
import os
import re
import sys

RANKS = {
    "base": 0,
    "framework": 1, "driver/protocol": 1,
    "driver/value": 2, "driver/net": 2,
    "security": 3,
    "driver/session": 4, "driver/cert": 4,
    "driver/request": 5,
    "driver/bulk": 6,
    "boundary": 7,
}
# Folders that may include only the listed folders besides their own.
ONLY = {"security": {"base"}}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    for folder in sorted(RANKS, key=len, reverse=True):
        if path == folder or path.startswith(folder + "/"):
            return folder
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    problems = []
    for folder in RANKS:
        top = os.path.join(root, folder)
        for dirpath, _, files in os.walk(top):
            for name in files:
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root)
                own = folder_of(rel)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for m in INCLUDE.finditer(text):
                    target = folder_of(m.group(1))
                    if target is None or target == own:
                        continue
                    line = text.count("\n", 0, m.start()) + 1
                    if own in ONLY and target not in ONLY[own]:
                        problems.append(f"{rel}:{line}: {own} may not include {m.group(1)}")
                    elif RANKS[target] >= RANKS[own]:
                        problems.append(f"{rel}:{line}: {own} includes {m.group(1)} of a layer not below it")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) against the layer order", file=sys.stderr)
        return 1
    print("layers: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
