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

Every #include is resolved the way the compiler resolves it, so no spelling
walks around the rule: "..." first beside the including file, then in the
include folders (the source root and include/); <...> in the include folders
(a header found in neither is a system header). Relative paths ("../bulk/x.h",
"driver/request/../bulk/x.h") count by the file they reach, and an include
whose name comes from a macro is refused, as it cannot be checked.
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
INCLUDE_DIRS = (".", "include")  # as the build gives them (CMakeLists.txt, ost_deps)
DIRECTIVE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*(.*?)[ \t]*(?://.*|/\*.*)?$', re.M)
QUOTED = re.compile(r'^"([^"]+)"$')
ANGLED = re.compile(r'^<([^>]+)>$')


def folder_of(path):
    for folder in sorted(RANKS, key=len, reverse=True):
        if path == folder or path.startswith(folder + "/"):
            return folder
    return None


def resolve(root, including_dir, operand):
    """The included file as a path relative to root, "" for a header outside
    the project (a system header), or None when the operand is no literal name."""
    m = QUOTED.match(operand)
    candidates = []
    if m:
        candidates.append(os.path.join(including_dir, m.group(1)))
    else:
        m = ANGLED.match(operand)
        if not m:
            return None
    candidates += [os.path.join(root, d, m.group(1)) for d in INCLUDE_DIRS]
    for c in candidates:
        if os.path.isfile(c):
            return os.path.relpath(os.path.realpath(c), os.path.realpath(root))
    return ""


def problems_of(root, rel):
    own = folder_of(rel)
    path = os.path.join(root, rel)
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    for m in DIRECTIVE.finditer(text):
        line = text.count("\n", 0, m.start()) + 1
        target_path = resolve(root, os.path.dirname(path), m.group(1))
        if target_path is None:
            yield f"{rel}:{line}: {own} includes {m.group(1)}, a name that is not a literal file name"
            continue
        target = folder_of(target_path)
        if target is None or target == own:
            continue
        if own in ONLY and target not in ONLY[own]:
            yield f"{rel}:{line}: {own} may not include {target_path}"
        elif RANKS[target] >= RANKS[own]:
            yield f"{rel}:{line}: {own} includes {target_path} of a layer not below it"


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    problems = []
    for folder in RANKS:
        for dirpath, _, files in os.walk(os.path.join(root, folder)):
            for name in sorted(files):
                if name.endswith((".h", ".cpp")):
                    problems += problems_of(root, os.path.relpath(os.path.join(dirpath, name), root))
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) against the layer order", file=sys.stderr)
        return 1
    print("layers: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
