#!/usr/bin/env python3
"""Fails when a source file includes a header of a higher layer.

The layers, bottom up (a folder may include its own headers and those of any
lower layer; folders on one line are side by side and may not include each
other):
    include           (the exported C declarations: system headers only)
    base
    framework, protocol
    value, net
    security          (includes base and include only)
    session, cert
    request
    bulk              (the bulk jobs run their statements as requests)
    boundary

The build gives each layer's library only the include folders of its own
layer and of the libraries it names (CMakeLists.txt, ost_layer), so an
include that a folder reaches through the include folders compiles only when
it points down. This check reads every include, also those the compiler
finds without the include folders (a quoted name beside the including file:
"../bulk/x.h"), and checks that the libraries name lower layers only:

  - Every #include is found the way the preprocessor finds it, so no
    spelling walks around the rule: line splices (also with white space
    between the backslash and the line break), comments around the `#`,
    the `%:` digraph, form feeds, a byte-order mark before the first line,
    #include_next and #import all count; a quoted name is looked up beside
    the file first, then in the include folders (the source root and
    include/), an <angled> one in the include folders; an angled name found
    in neither is a system header, a quoted one is refused (only a folder
    the check does not know could hold it). Relative paths count by the file they
    reach, and a name that comes from a macro is refused, as it cannot be
    checked.
  - What a layer includes from the project is a header (.h) of a layer
    folder: a file of another kind (a .inc, a .cpp), of a folder outside the
    layer order or outside the source tree is refused.
  - The layer folders hold only headers and sources (.h, .cpp) besides
    notes (.md) and the library's symbol map (.map), and driver/ holds only
    the folders of the layer order.
  - In CMakeLists.txt, the folders of the ost_layer libraries are those of
    the layer order, and each names only libraries of lower layers.
  - A layer's include folders are its own view (ost_layer), include/ and
    the system's: a CMake file that gives a layer's library (or any
    library named by a variable) another folder of the source tree, or a
    folder the check cannot read (a variable, a generator expression), is
    refused, and so is a directory-wide include folder where the layers
    are declared; so is a compile option or flag that adds an include
    folder or reads a header (-I, -iquote, -isystem, -include and their
    kin), given to such a library, to a source or to every library where
    the layers are declared (add_compile_options, CMAKE_CXX_FLAGS);
    tests/layers/test_layer_includes.py asks the compiler what the build
    gives each layer in the end.
Usage: scripts/check_layers.py [SOURCE_ROOT]
"""
import bisect
import os
import re
import sys

RANKS = {
    "include": -1,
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
ONLY = {"security": {"base", "include"}, "include": set()}
# Folders that hold only layer folders (besides notes).
PARENTS = ("driver",)
INCLUDE_DIRS = (".", "include")  # as the build gives them (CMakeLists.txt, ost_layer)
HEADER = ".h"
SOURCE_KINDS = (".h", ".cpp")
OTHER_KINDS = (".md", ".map")  # notes and the library's symbol map: never compiled

# The tokens that matter for finding directives: line breaks, white space,
# comments and literals (whose text may look like a directive).
TOKEN = re.compile(r"""
    (?P<nl>\n)
  | (?P<ws>[ \t\f\v\r]+)
  | (?P<block>/\*.*?(?:\*/|\Z))
  | (?P<line>//[^\n]*)
  | (?P<raw>(?:u8|[uUL])?R"(?P<delim>[^ ()\\\t\v\f\n]{0,16})\(.*?\)(?P=delim)")
  | (?P<str>(?:u8|[uUL])?"(?:[^"\\\n]|\\.)*"?)
  | (?P<chr>(?:u8|[uUL])?'(?:[^'\\\n]|\\.)*'?)
  | (?P<num>\.?[0-9](?:[eEpP][+-]|'[0-9A-Za-z_]|[0-9A-Za-z_.])*)
  | (?P<id>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<hash>\#|%:)
  | (?P<other>.)
""", re.S | re.X)
INCLUDE_WORDS = ("include", "include_next", "import")
# The tokens of a CMake file: comments, bracket and quoted arguments,
# parentheses, white space and unquoted arguments.
CMAKE_TOKEN = re.compile(r"""
    (?P<comment>\#(?:\[(?P<ceq>=*)\[.*?\](?P=ceq)\]|[^\n]*))
  | (?P<bracket>\[(?P<beq>=*)\[(?P<btext>.*?)\](?P=beq)\])
  | (?P<quoted>"(?P<qtext>(?:\\.|[^"\\])*)")
  | (?P<open>\()
  | (?P<close>\))
  | (?P<blank>\s+)
  | (?P<word>(?:\\.|[^\s()\#"\\])+)
  | (?P<other>.)
""", re.S | re.X)
# The words among a library's include folders that name no folder.
SCOPE_WORDS = {"SYSTEM", "BEFORE", "AFTER", "INTERFACE", "PUBLIC", "PRIVATE"}


def join_lines(text):
    """The text with its line splices taken out, and a function giving the
    line of the original text of an offset in it. A splice is a backslash
    and a line break with nothing but blanks between them, as the compiler
    reads it (it warns of the blanks); the text comes with its line breaks
    made LF (universal newlines)."""
    parts = re.split(r"\\[ \t\f\v\0]*\n", text)
    joined = "".join(parts)
    splices = []  # offsets in joined where a splice was taken out
    at = 0
    for p in parts[:-1]:
        at += len(p)
        splices.append(at)

    def line_of(offset):
        return joined.count("\n", 0, offset) + bisect.bisect_right(splices, offset) + 1

    return joined, line_of


def skip_blank(text, pos):
    """The offset of the first token at or after pos that is neither white
    space nor a comment on the same line."""
    while True:
        m = TOKEN.match(text, pos)
        if not m or m.lastgroup not in ("ws", "block", "line") or (m.lastgroup == "block" and "\n" in m.group()):
            return pos
        pos = m.end()


def directives(text):
    """(line, operand) of every include directive of a source text, as the
    preprocessor sees them: the operand is the text after the directive's
    name up to the end of its header name, or of the line when it has none."""
    text, line_of = join_lines(text)
    pos, line_start = 0, True
    while pos < len(text):
        m = TOKEN.match(text, pos)
        kind = m.lastgroup
        pos = m.end()
        if kind == "nl" or (kind == "block" and "\n" in m.group()):
            line_start = True
            continue
        if kind in ("ws", "block", "line"):
            continue
        if kind == "hash" and line_start and not text.startswith(("#", "%:"), pos):
            name = TOKEN.match(text, skip_blank(text, pos))
            if name and name.lastgroup == "id" and name.group() in INCLUDE_WORDS:
                start = skip_blank(text, name.end())
                end = text.find("\n", start)
                end = len(text) if end < 0 else end
                close = {'"': '"', "<": ">"}.get(text[start:start + 1])
                stop = text.find(close, start + 1, end) if close else -1
                pos = stop + 1 if stop > 0 else end
                yield line_of(m.start()), text[start:pos].strip()
                continue
        line_start = False


def resolve(root, including_dir, operand):
    """The included file as a path relative to root, "" for a header outside
    the project (a system header), or None when the operand is no literal
    name. A file outside root reached by a path (a symbolic link, "../..")
    comes back as a path that starts with "..".
    """
    m = re.fullmatch(r'"([^"]+)"', operand)
    candidates = []
    if m:
        candidates.append(os.path.join(including_dir, m.group(1)))
    else:
        m = re.fullmatch(r"<([^>]+)>", operand)
        if not m:
            return None
    candidates += [os.path.join(root, d, m.group(1)) for d in INCLUDE_DIRS]
    for c in candidates:
        if os.path.isfile(c):
            return os.path.relpath(os.path.realpath(c), os.path.realpath(root))
    return ""


def folder_of(path):
    for folder in sorted(RANKS, key=len, reverse=True):
        if path == folder or path.startswith(folder + "/"):
            return folder
    return None


def allowed(own, target):
    """Why own may not include a header of target (None when it may)."""
    if target == own:
        return None
    if own in ONLY:
        return None if target in ONLY[own] else "may not include"
    return None if RANKS[target] < RANKS[own] else "includes a header of a layer not below it:"


def problems_of(root, rel):
    own = folder_of(rel)
    path = os.path.join(root, rel)
    # (a byte-order mark at the start is skipped, as the compiler skips it)
    with open(path, encoding="utf-8-sig", errors="replace") as f:
        text = f.read()
    for line, operand in directives(text):
        where = f"{rel}:{line}: {own}"
        target_path = resolve(root, os.path.dirname(path), operand)
        if target_path is None:
            yield f"{where} includes {operand}, a name that is not a literal file name"
            continue
        if target_path == "" and operand.startswith('"'):
            yield (f"{where} includes {operand}, which no folder of the project holds (beside the file, the "
                   f"source root or include/); a system header is included by an <angled> name")
            continue
        if target_path == "":
            continue
        target = folder_of(target_path)
        if target_path.startswith(".."):
            yield f"{where} includes {operand}, a file outside the source tree"
        elif target is None:
            yield f"{where} includes {target_path}, in no folder of the layer order"
        elif not target_path.endswith(HEADER):
            yield f"{where} includes {target_path}, which is not a header ({HEADER})"
        elif (why := allowed(own, target)) is not None:
            yield f"{where} {why} {target_path}"


def layer_files(root):
    """The files of the layer folders and their parents, each with the
    problem of its place or kind (None for a file to check)."""
    tops = sorted({f.split("/")[0] for f in RANKS})
    for top in tops:
        for dirpath, dirnames, files in os.walk(os.path.join(root, top)):
            dirnames.sort()
            for name in sorted(files):
                rel = os.path.relpath(os.path.join(dirpath, name), root)
                folder = folder_of(rel)
                ext = os.path.splitext(name)[1]
                if folder is None and ext not in OTHER_KINDS:
                    yield rel, f"{rel}: in no folder of the layer order"
                elif ext in SOURCE_KINDS:
                    yield rel, None
                elif ext not in OTHER_KINDS:
                    yield rel, f"{rel}: a file of a kind the layer check does not know ({ext or 'no extension'})"


def cmake_commands(text):
    """(line, name in lower case, arguments) of each command of a CMake file,
    quoted and bracket arguments without their quotes."""
    pos, line, depth = 0, 1, 0
    candidate, command = None, None
    while pos < len(text):
        m = CMAKE_TOKEN.match(text, pos)
        kind, pos = m.lastgroup, m.end()
        if depth == 0:
            if kind == "open" and candidate:
                command, depth = (candidate[0], candidate[1].lower(), []), 1
            elif kind not in ("blank", "comment"):
                candidate = (line, m.group()) if kind == "word" and re.fullmatch(r"[A-Za-z_]\w*", m.group()) else None
            elif kind == "blank" and "\n" in m.group():
                candidate = None
        elif kind == "open":
            depth += 1
        elif kind == "close":
            depth -= 1
            if depth == 0:
                yield command
                candidate = None
        elif kind in ("word", "quoted", "bracket"):
            command[2].append(m.group("qtext") if kind == "quoted" else m.group("btext") if kind == "bracket"
                              else m.group())
        line += m.group().count("\n")


def read_cmake(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return list(cmake_commands(f.read()))


def library_problems(root):
    """The layers' libraries in CMakeLists.txt: the folders of the layer
    order, each naming only libraries of lower layers."""
    path = os.path.join(root, "CMakeLists.txt")
    if not os.path.isfile(path):
        return ["CMakeLists.txt: missing (it declares the layers' libraries)"]
    calls = [(args[0], args[1], args[2:], line) for line, name, args in read_cmake(path)
             if name == "ost_layer" and len(args) >= 2]
    folders = {name: folder for name, folder, _, _ in calls}
    problems = []
    for name, folder, names, line in calls:
        if folder not in RANKS:
            problems.append(f"CMakeLists.txt:{line}: {name} is built from {folder}, a folder not in the layer order")
            continue
        for lower in names:
            target = folders.get(lower)
            if target is None:
                problems.append(f"CMakeLists.txt:{line}: {name} names {lower}, no library of a layer")
            elif target not in RANKS:
                continue
            elif allowed(folder, target) is not None:
                problems.append(f"CMakeLists.txt:{line}: {name} ({folder}) names {lower} ({target}) of a layer not below it")
    missing = sorted(set(RANKS) - set(folders.values()) - {"include"})
    if missing:
        problems.append(f"CMakeLists.txt: no ost_layer library for {', '.join(missing)}")
    return problems


def cmake_files(root):
    """The project's CMake files, build trees (which hold a CMakeCache.txt) left out."""
    for dirpath, dirnames, files in os.walk(root):
        if "CMakeCache.txt" in files:
            dirnames[:] = []
            continue
        dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
        for name in sorted(files):
            if name == "CMakeLists.txt" or name.endswith(".cmake"):
                yield os.path.relpath(os.path.join(dirpath, name), root)


def folder_problem(root, here, item):
    """Why a layer's library may not be given the include folder item, as a
    CMake file in the folder here writes it (None when it may: include/ or
    a folder outside the source tree, the system's)."""
    path = item
    for var in ("${CMAKE_SOURCE_DIR}", "${PROJECT_SOURCE_DIR}"):
        path = path.replace(var, root)
    for var in ("${CMAKE_CURRENT_SOURCE_DIR}", "${CMAKE_CURRENT_LIST_DIR}"):
        path = path.replace(var, here)
    if "$" in path:
        return "which the check cannot read (a variable or a generator expression)"
    real, top = os.path.realpath(os.path.join(here, path)), os.path.realpath(root)
    if real == os.path.join(top, "include") or not (real == top or real.startswith(top + os.sep)):
        return None
    return "a folder of the source tree"


# What each CMake command or property gives a library: include folders, or
# compile options and flags (which may name include folders or headers too).
FOLDERS, FLAGS = "include folder", "compile option"
SETTING_PROPERTIES = {"INCLUDE_DIRECTORIES": FOLDERS, "INTERFACE_INCLUDE_DIRECTORIES": FOLDERS,
                      "COMPILE_OPTIONS": FLAGS, "INTERFACE_COMPILE_OPTIONS": FLAGS, "COMPILE_FLAGS": FLAGS}
# Variables that reach every library of the folder (and those below it).
SETTING_VARIABLES = ((re.compile(r"CMAKE_(?:C|CXX)_STANDARD_INCLUDE_DIRECTORIES"), FOLDERS),
                     (re.compile(r"CMAKE_(?:C|CXX)_FLAGS(?:_\w+)?"), FLAGS))
# A compiler option that adds an include folder or reads a header first:
# -I, -iquote, -isystem and their kin, in one word with its folder or not.
INCLUDE_OPTION = re.compile(r"""(?:^|(?<=[\s;:,>"']))(?:-I|-iquote|-isystem|-idirafter|-iwithprefix|-iprefix|-include|
                                -imacros|--include|--system-header-prefix)""", re.X)
EVERY = "every library of the folder"


def settings_of(name, args, reaches_layers):
    """(library, values, kind) of what the command gives: FOLDERS or FLAGS,
    to a library or, where the command reaches the layers, to EVERY one."""
    every = [EVERY] if reaches_layers else []
    if name == "target_include_directories" and args:
        return [(args[0], args[1:], FOLDERS)]
    if name == "target_compile_options" and args:
        return [(args[0], args[1:], FLAGS)]
    if name == "include_directories":
        return [(e, args, FOLDERS) for e in every]
    if name in ("add_compile_options", "add_definitions"):  # (add_definitions passes on what is no -D)
        return [(e, args, FLAGS) for e in every]
    if name == "set_property" and "PROPERTY" in args:
        at = args.index("PROPERTY")
        kind = SETTING_PROPERTIES.get(args[at + 1]) if args[at + 1:at + 2] else None
        if kind is None:
            return []
        if args[0] == "TARGET":
            return [(t, args[at + 2:], kind) for t in args[1:at] if t not in ("APPEND", "APPEND_STRING")]
        return [(e, args[at + 2:], kind) for e in every if args[0] in ("DIRECTORY", "SOURCE")]
    if name in ("set_target_properties", "set_source_files_properties") and "PROPERTIES" in args:
        at = args.index("PROPERTIES")
        pairs = [(SETTING_PROPERTIES.get(k), v) for k, v in zip(args[at + 1::2], args[at + 2::2])]
        libraries = args[:at] if name == "set_target_properties" else every
        return [(t, [v], kind) for kind, v in pairs if kind for t in libraries]
    variable = args[1] if name in ("string", "list") and len(args) > 1 else args[0] if name == "set" and args else ""
    for pattern, kind in SETTING_VARIABLES:
        if pattern.fullmatch(variable):
            return [(e, args, kind) for e in every]
    return []


def settings(root):
    """(file, folder, line, command, library, value, kind) of each include
    folder and each compile option or flag the CMake files give a layer's
    library (or a library named by a variable, which may be one), or every
    library of a folder where layers are declared (by include_directories,
    add_compile_options, CMAKE_CXX_FLAGS, a directory's or a source's
    properties: they reach every library there). The ost_layer function's
    own view of a library is left out."""
    files = {rel: read_cmake(os.path.join(root, rel)) for rel in cmake_files(root)}
    layers = {args[0] for cmds in files.values() for _, name, args in cmds if name == "ost_layer" and args}
    declaring = {os.path.dirname(rel) for rel, cmds in files.items() if any(c[1] == "ost_layer" for c in cmds)}
    for rel, cmds in files.items():
        folder = os.path.dirname(rel)
        here = os.path.join(root, folder)
        reaches_layers = any(d == folder or folder == "" or d.startswith(folder + "/") for d in declaring)
        in_ost_layer = False
        for line, name, args in cmds:
            if name in ("function", "endfunction"):
                in_ost_layer = name == "function" and args[:1] == ["ost_layer"]
            for library, items, kind in settings_of(name, args, reaches_layers):
                if library not in layers and "$" not in library and library != EVERY:
                    continue
                own = {"${scope}", "${view}"} if in_ost_layer and library == "${name}" else set()
                for item in (i for it in items for i in it.split(";") if i):
                    if item not in SCOPE_WORDS and item not in own:
                        yield rel, here, line, name, library, item, kind


def include_folder_problems(root):
    """Include folders the CMake files give a layer's library besides its own
    view (ost_layer), include/ and the system's, and compile options or flags
    that name an include folder or a header (which the check cannot place)."""
    problems = []
    for rel, here, line, name, library, item, kind in settings(root):
        if kind == FOLDERS:
            why = folder_problem(root, here, item)
            if why:
                problems.append(f"{rel}:{line}: {name} gives {library} the include folder {item}, {why}; "
                                f"a layer's include folders are its own view, include/ and the system's")
        elif INCLUDE_OPTION.search(item):
            problems.append(f"{rel}:{line}: {name} gives {library} the compile option {item}, which names an "
                            f"include folder or a header; a layer's include folders are its own view, include/ "
                            f"and the system's, given as include folders")
    return problems


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    problems = library_problems(root) + include_folder_problems(root)
    for rel, problem in layer_files(root):
        if problem:
            problems.append(problem)
        else:
            problems += problems_of(root, rel)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} problem(s) with the layer order", file=sys.stderr)
        return 1
    print("layers: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
