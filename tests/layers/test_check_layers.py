"""The layer check (scripts/check_layers.py) on a small tree of its own, with
the project's CMakeLists.txt: each way of reaching a header of a higher layer
that the compiler accepts fails it (a spelling, a folder or file kind outside
the layer order, a file outside the tree, a library naming a higher one);
includes of the own and lower layers and of system headers pass."""
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check_layers.py"
HEADERS = ["base/b.h", "driver/protocol/p.h", "driver/request/r.h", "driver/bulk/k.h", "include/ostrelda.h"]
UP = '#include "driver/bulk/k.h"\n'  # from the request layer: one layer up


class Link(str):
    """A symbolic link to the path it holds, instead of a file."""


class CMake(tuple):
    """The project's CMakeLists.txt with (old, new) replaced."""


CASES = [
    # (the files written besides the headers, the file the check must name,
    # or None when it passes)
    ({"driver/request/x.cpp": UP}, "driver/request/x.cpp"),
    ({"driver/request/x.cpp": "#include <driver/bulk/k.h>\n"}, "driver/request/x.cpp"),
    ({"driver/request/x.cpp": '#include "../bulk/k.h"\n'}, "driver/request/x.cpp"),
    ({"driver/request/x.h": '#include "driver/request/../bulk/k.h"\n'}, "driver/request/x.h"),
    ({"driver/request/x.cpp": '  #  include "driver/bulk/k.h"  // spaced, with a comment\n'}, "driver/request/x.cpp"),
    ({"driver/request/x.cpp": '#define BULK "driver/bulk/k.h"\n#include BULK\n'}, "driver/request/x.cpp"),
    ({"security/x.cpp": '#include "driver/protocol/p.h"\n'}, "security/x.cpp"),
    ({"base/x.cpp": '#include "../driver/protocol/p.h"\n'}, "base/x.cpp"),
    # Spellings of the directive itself.
    ({"driver/request/x.cpp": '%:include "driver/bulk/k.h"\n'}, "driver/request/x.cpp"),
    ({"driver/request/x.cpp": '/* first */ #include "driver/bulk/k.h"\n'}, "driver/request/x.cpp"),
    ({"driver/request/x.cpp": '/* a comment\n over lines */ #include "driver/bulk/k.h"\n'}, "driver/request/x.cpp"),
    ({"driver/request/x.cpp": '#/**/include "driver/bulk/k.h"\n'}, "driver/request/x.cpp"),
    ({"driver/request/x.cpp": '#inc\\\nlude "driver/bulk/k.h"\n'}, "driver/request/x.cpp"),
    ({"driver/request/x.cpp": '#include \\\n"driver/bulk/k.h"\n'}, "driver/request/x.cpp"),
    ({"driver/request/x.cpp": '\f#include "driver/bulk/k.h"\n'}, "driver/request/x.cpp"),
    ({"driver/request/x.cpp": '#\vinclude "driver/bulk/k.h"\n'}, "driver/request/x.cpp"),
    ({"driver/request/x.cpp": '#import "driver/bulk/k.h"\n'}, "driver/request/x.cpp"),
    ({"driver/request/x.cpp": '#include_next "driver/bulk/k.h"\n'}, "driver/request/x.cpp"),
    ({"driver/request/x.cpp": b"\xef\xbb\xbf" + UP.encode()}, "driver/request/x.cpp"),  # after a byte-order mark
    # A splice with white space between the backslash and the line break.
    ({"driver/request/x.cpp": '#inc\\ \t\nlude "../bulk/k.h"\n'}, "driver/request/x.cpp"),
    # A header of a new folder, at the top or under driver/, that includes upwards.
    ({"driver/util/u.h": UP, "driver/request/x.cpp": '#include "driver/util/u.h"\n'}, "driver/request/x.cpp"),
    ({"driver/util/u.cpp": UP}, "driver/util/u.cpp"),
    ({"util/u.h": UP, "driver/request/x.cpp": '#include "util/u.h"\n'}, "driver/request/x.cpp"),
    # Through include/, found by a bare name from any layer.
    ({"include/more.h": UP, "driver/request/x.cpp": '#include "more.h"\n'}, "include/more.h"),
    ({"include/more.h": '#include "base/b.h"\n'}, "include/more.h"),
    # Through a file of another kind, or of no kind.
    ({"driver/request/x.inc": UP, "driver/request/x.cpp": '#include "x.inc"\n'}, "driver/request/x.cpp"),
    ({"driver/request/x.inc": UP}, "driver/request/x.inc"),
    ({"driver/request/x.hpp": UP}, "driver/request/x.hpp"),
    ({"driver/request/bulk": UP}, "driver/request/bulk"),
    ({"driver/request/notes.md": UP, "driver/request/x.cpp": '#include "notes.md"\n'}, "driver/request/x.cpp"),
    # Through a file outside the source tree, by a path or a link.
    ({"../elsewhere/out.h": UP, "driver/request/x.cpp": '#include "../../../elsewhere/out.h"\n'},
     "driver/request/x.cpp"),
    ({"../elsewhere/out.h": UP, "driver/request/out.h": Link("../../../elsewhere/out.h"),
      "driver/request/x.cpp": '#include "out.h"\n'}, "driver/request/x.cpp"),
    ({"driver/request/k.h": Link("../bulk/k.h"), "driver/request/x.cpp": '#include "k.h"\n'}, "driver/request/x.cpp"),
    # Libraries that give a layer the include folders of a higher one, or
    # that build a folder outside the layer order.
    ({"CMakeLists.txt": CMake(("ost_layer(ost_session driver/session ", "ost_layer(ost_session driver/session ost_bulk "))},
     "CMakeLists.txt"),
    ({"CMakeLists.txt": CMake(("ost_layer(ost_request ", "ost_layer(ost_util driver/util ost_bulk)\nost_layer(ost_request "))},
     "CMakeLists.txt"),
    # A folder added to a layer's include folders: a header of a higher layer
    # is found by its bare name.
    ({"CMakeLists.txt": CMake(("ost_layer(ost_bulk ", "target_include_directories(ost_request PRIVATE "
                                                     "${CMAKE_SOURCE_DIR}/driver/bulk)\nost_layer(ost_bulk ")),
      "driver/request/x.cpp": '#include "k.h"\n'}, "CMakeLists.txt"),
    # Include folders or headers given through compile options or flags, to
    # a layer's library or to every library: a header of a higher layer is
    # found by its bare name, or read before the file.
    ({"CMakeLists.txt": CMake(("ost_layer(ost_bulk ", 'target_compile_options(ost_request PRIVATE '
                                                     '"-I${CMAKE_SOURCE_DIR}/driver/bulk")\nost_layer(ost_bulk ')),
      "driver/request/x.cpp": '#include "k.h"\n'}, "CMakeLists.txt"),
    ({"CMakeLists.txt": CMake(("ost_layer(ost_bulk ", "target_compile_options(ost_request PRIVATE -iquote "
                                                     "${CMAKE_SOURCE_DIR}/driver/bulk)\nost_layer(ost_bulk "))},
     "CMakeLists.txt"),
    ({"CMakeLists.txt": CMake(("ost_layer(ost_bulk ", "set_target_properties(ost_request PROPERTIES COMPILE_OPTIONS "
                                                     "-isystem${CMAKE_SOURCE_DIR}/driver/bulk)\nost_layer(ost_bulk "))},
     "CMakeLists.txt"),
    ({"CMakeLists.txt": CMake(("ost_layer(ost_bulk ", "set_property(TARGET ost_request APPEND PROPERTY COMPILE_FLAGS "
                                                     "\"-O2 -I../driver/bulk\")\nost_layer(ost_bulk "))},
     "CMakeLists.txt"),
    ({"CMakeLists.txt": CMake(("ost_layer(ost_bulk ", "target_compile_options(ost_request PRIVATE "
                                                     "-include driver/bulk/k.h)\nost_layer(ost_bulk "))},
     "CMakeLists.txt"),
    ({"CMakeLists.txt": CMake(("ost_layer(ost_base ", "add_compile_options(-Wall -I${CMAKE_SOURCE_DIR}/driver/bulk)\n"
                                                     "ost_layer(ost_base "))}, "CMakeLists.txt"),
    ({"CMakeLists.txt": CMake(("ost_layer(ost_base ", 'string(APPEND CMAKE_CXX_FLAGS " -iquote driver/bulk")\n'
                                                     "ost_layer(ost_base "))}, "CMakeLists.txt"),
    ({"CMakeLists.txt": CMake(("ost_layer(ost_base ", 'set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -isystem driver/bulk")\n'
                                                     "ost_layer(ost_base "))}, "CMakeLists.txt"),
    ({"CMakeLists.txt": CMake(("ost_layer(ost_base ", "add_definitions(-DX=1 -I${CMAKE_SOURCE_DIR}/driver/bulk)\n"
                                                     "ost_layer(ost_base "))}, "CMakeLists.txt"),
    ({"CMakeLists.txt": CMake(("ost_layer(ost_base ", "set_source_files_properties(driver/request/x.cpp PROPERTIES "
                                                     "COMPILE_OPTIONS $<1:-I${CMAKE_SOURCE_DIR}/driver/bulk>)\n"
                                                     "ost_layer(ost_base "))}, "CMakeLists.txt"),
    # A quoted name that no folder of the project holds: not taken for a
    # system header (it may be found through a folder the check cannot see).
    ({"driver/request/x.cpp": '#include "k.h"\n'}, "driver/request/x.cpp"),
    ({"driver/request/x.cpp": '#include "OstreldaRows.h"\n'}, "driver/request/x.cpp"),
    # What passes.
    ({"driver/request/x.cpp": '#include "driver/request/r.h"\n#include "r.h"\n'}, None),
    ({"driver/request/x.cpp": '#include "../../base/b.h"\n#include <base/b.h>\n#include "driver/protocol/p.h"\n'}, None),
    ({"driver/bulk/x.cpp": '#include "../request/r.h"\n'}, None),
    ({"security/x.cpp": '#include "base/b.h"\n#include <vector>\n#include <openssl/ssl.h>\n'}, None),
    ({"driver/request/x.cpp": '#include "ostrelda.h"\n#include <ostrelda.h>\n'}, None),
    ({"driver/request/x.cpp": 'const char* s = R"x(\n#include "driver/bulk/k.h"\n)x";\n'
                              '// #include "driver/bulk/k.h"\n/* #include "driver/bulk/k.h" */\n'
                              'char c = \'"\'; int n = 1\'000; const char* t = "#include \\"driver/bulk/k.h\\"";\n'},
     None),
    ({"driver/README.md": "notes\n", "boundary/exports.map": "{ local: *; };\n"}, None),
]


@pytest.mark.parametrize("files,named", CASES)
def test_upward_includes_fail_the_check_in_every_spelling(tmp_path, files, named):
    root = tmp_path / "src"
    root.mkdir()
    (root / "CMakeLists.txt").write_text((ROOT / "CMakeLists.txt").read_text())
    for h in HEADERS:
        (root / h).parent.mkdir(parents=True, exist_ok=True)
        (root / h).write_text("#pragma once\n")
    for path, text in files.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        if isinstance(text, Link):
            (root / path).symlink_to(str(text))
        elif isinstance(text, CMake):
            old, new = text
            cmake = (root / path).read_text()
            assert old in cmake, old
            (root / path).write_text(cmake.replace(old, new, 1))
        elif isinstance(text, bytes):
            (root / path).write_bytes(text)
        else:
            (root / path).write_text(text)
    r = subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)
    if named is None:
        assert r.returncode == 0 and "every include points down" in r.stdout, r.stdout + r.stderr
    else:
        assert r.returncode == 1, r.stdout + r.stderr
        assert any(line.startswith(f"{named}:") for line in r.stdout.splitlines()), r.stdout
