"""The library exports exactly its 39 functions (and the GSS shim's symbols)."""
import os
import re
import shutil
import subprocess

import pytest

import ostrelda_ctypes
from conftest import REPO

SHIM = re.compile(r"^(qzgss_|fp_gss_)")


def nm_dynamic(path, *args):
    assert shutil.which("nm") is not None, "nm is not installed (binutils)"
    return subprocess.run(["nm", "-D", *args, path], capture_output=True, text=True, check=True).stdout


def defined_dynamic_symbols(path):
    out = nm_dynamic(path, "--defined-only")
    return {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}


def needed_libraries(path):
    """The resolved paths of the shared libraries the library names (DT_NEEDED)."""
    assert shutil.which("ldd") is not None, "ldd is not installed"
    out = subprocess.run(["ldd", path], capture_output=True, text=True, check=True).stdout
    libs = []
    for line in out.splitlines():
        m = re.match(r"\s*\S+ => (/\S+) \(", line) or re.match(r"\s*(/\S+) \(", line)  # the loader has no "=>"
        if m:
            libs.append(m.group(1))
    return libs


def test_undefined_symbols_come_from_system_libraries(lib_path):
    """Every symbol the library imports is defined by a system library it
    names; none is a weak import of the library's own code."""
    undefined = []
    for line in nm_dynamic(lib_path, "--undefined-only").splitlines():
        parts = line.split()
        if len(parts) >= 2:
            undefined.append((parts[-2], parts[-1].split("@")[0]))
    assert undefined, "the library imports nothing, which cannot be right"
    libs = needed_libraries(lib_path)
    assert libs and all(l.startswith(("/lib/", "/usr/lib/", "/lib64/")) for l in libs), libs
    provided = set()
    for lib in libs:
        provided |= defined_dynamic_symbols(lib)
    # Weak imports that the C and C++ run-times declare for optional tools.
    runtime_optional = {"__gmon_start__", "_ITM_registerTMCloneTable", "_ITM_deregisterTMCloneTable",
                        "__cxa_finalize", "__pthread_key_create"}
    missing = sorted(name for kind, name in undefined if name not in provided and name not in runtime_optional)
    assert missing == [], missing
    demangled = subprocess.run(["nm", "-D", "-C", "--undefined-only", lib_path], capture_output=True, text=True,
                               check=True).stdout
    ours = [l for l in demangled.splitlines() if "ostrelda" in l]
    assert ours == [], ours


@pytest.mark.parametrize("which", ["lib_path", "fakelib_path"])
def test_exactly_the_intended_symbols(request, which):
    names = defined_dynamic_symbols(request.getfixturevalue(which))
    ours = {n for n in names if not SHIM.match(n)}
    assert sorted(ours) == ostrelda_ctypes.EXPORTED_NAMES
    assert len(ours) == 39


def test_header_declares_the_same_functions():
    header = os.environ.get("OSTRELDA_INCLUDE") or str(REPO / "include" / "ostrelda.h")
    text = open(header, encoding="utf-8").read()
    declared = re.findall(r"OSTRELDA_EXPORT void (\w+)\(", text)
    assert sorted(declared) == ostrelda_ctypes.EXPORTED_NAMES
