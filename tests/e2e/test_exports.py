"""The library exports exactly its 39 functions (and the GSS shim's symbols)."""
import os
import re
import shutil
import subprocess

import pytest

import ostrelda_ctypes
from conftest import REPO

SHIM = re.compile(r"^(qzgss_|fp_gss_)")


def defined_dynamic_symbols(path):
    if shutil.which("nm") is None:
        pytest.skip("nm is not installed")
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    return {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}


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
