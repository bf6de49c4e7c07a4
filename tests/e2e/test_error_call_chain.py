"""The call chain of an error text ends at the exported function the caller
entered by: the library's frames up to it, and none of the caller's own (its
functions, its main, the interpreter below a ctypes call), whether the
library keeps its debug information or was stripped as an install --strip
strips it."""
import os
import shutil
import subprocess

import pytest

from conftest import REPO
from gwfixture import gateway  # noqa: F401
from gwprocess import PYTHON
from rowcalls import Rows
from timescale import HANG_GUARD

UNKNOWN_KEY = '{"xyz": "1"}'

# A caller with debug information whose function names are its own.
CALLER_C = r"""
#include <stdint.h>
#include <stdio.h>

#include <ostrelda.h>

__attribute__((noinline)) int probe_frame_of_the_caller(void) {
  char* pcError = NULL;
  uint64_t uLog = 0;
  goParseParams("{\"xyz\": \"1\"}", &pcError, &uLog);
  if (pcError == NULL) return 1;
  fputs(pcError, stdout);
  goFreePointer(0, pcError);
  return 0;
}

int main(void) { return probe_frame_of_the_caller(); }
"""


def chain(text):
    """(function, file:line) of each call-chain line of the outer error."""
    lines = text.split("\nCaused by ")[0].split("\n")[1:]
    assert lines and all(line.startswith(" at ") for line in lines), text
    return [tuple(line[len(" at "):].rsplit(" ", 1)) for line in lines]


def assert_ends_at(text, exported):
    """The chain's last frame is one of the exported functions named."""
    frames = chain(text)
    assert frames[-1][0] in exported, text
    for name in ("probe_frame_of_the_caller", "main", "_PyEval", "ffi_call", "__libc_start"):
        assert not any(name in f for f, _ in frames), text
    return frames


@pytest.fixture(scope="module")
def caller_program(lib_path, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("chain")
    for program in ("cc", "strip"):
        assert shutil.which(program), f"{program} is not installed"
    header = os.environ.get("OSTRELDA_INCLUDE") or str(REPO / "include" / "ostrelda.h")
    (tmp / "caller.c").write_text(CALLER_C)
    subprocess.run(["cc", "-g", "-O0", "-Wall", "-Werror", "-I", os.path.dirname(header), "-o", str(tmp / "caller"),
                    str(tmp / "caller.c"), os.path.abspath(lib_path)], check=True, capture_output=True, text=True)
    stripped = tmp / "stripped"
    stripped.mkdir()
    # The name the program asks the loader for (the library's soname).
    soname = "libostrelda.so.1"
    subprocess.run(["strip", "-o", str(stripped / soname), os.path.realpath(lib_path)], check=True)
    return tmp / "caller", {"built": os.path.dirname(os.path.abspath(lib_path)), "stripped": str(stripped)}


@pytest.mark.parametrize("library", ["built", "stripped"])
def test_a_c_callers_frames_are_left_out(caller_program, library):
    program, libdirs = caller_program
    proc = subprocess.run([str(program)], capture_output=True, text=True, timeout=HANG_GUARD,
                          env=dict(os.environ, LD_LIBRARY_PATH=libdirs[library]))
    assert proc.returncode == 0, proc.stderr
    text = proc.stdout
    assert text.startswith("Unable to parse JSON connection parameters\n"), text
    frames = assert_ends_at(text, {"goParseParams"})
    if library == "built":
        assert frames[-1][1].startswith("ConnectionCalls.cpp:"), text
        assert "ostrelda::ParseConParams" in [f for f, _ in frames], text
    else:
        # Only the exported function keeps its name in a stripped library.
        assert set(frames[:-1]) == {("?", "?:0")} and frames[-1][1] == "?:0", text
        assert len(frames) > 1, text


def test_a_ctypes_call_ends_at_the_exported_function(api):
    # The JavaScript member hands its call to the general one, which may be
    # the last frame left of it on the stack.
    cases = [
        (lambda: api.parse_params(UNKNOWN_KEY)[0], {"goParseParams"}),
        (lambda: api.parse_params(UNKNOWN_KEY, family="jsgo")[0], {"jsgoParseParams", "goParseParams"}),
        (lambda: api.r_parse_params(UNKNOWN_KEY)[0], {"rgoParseParams"}),
    ]
    for call, exported in cases:
        frames = assert_ends_at(call(), exported)
        assert "ostrelda::ParseConParams" in [f for f, _ in frames], frames


# (a call that fails, whether its error has a call chain): the README's Errors section. Errors of the
# connection parameters and the driver's and database's errors have one; the caller's other errors (a handle,
# a bind buffer, JSON to merge, a byte count) are one line.
CHAINS = {
    "parameters": (lambda api, go, conn: api.parse_params('{"host": "h", "sslmode": "xyz"}')[0], True),
    "database error": (lambda api, go, conn: go.create(conn, "SELECT a FROM xyz", b"Z")[0], True),
    "driver error": (lambda api, go, conn: go.create(conn, "SELECT {fn", b"Z")[0], True),
    "rows handle": (lambda api, go, conn: go.fetch(987654)[0], False),
    "connection handle": (lambda api, go, conn: go.create(987654, "SELECT 1", b"Z")[0], False),
    "bind buffer": (lambda api, go, conn: go.create(conn, "SELECT ?", b"I\0\0\0\1QZ")[0], False),
    "JSON to merge": (lambda api, go, conn: api.combine("{", "{}")[0], False),
    "byte count": (lambda api, go, conn: api.random(-1)[0], False),
}


def test_which_errors_carry_a_call_chain(api, gateway):  # noqa: F811
    err, conn = api.create(gateway().params())
    assert err is None, err
    go = Rows(api, "go")
    try:
        for name, (call, chained) in CHAINS.items():
            text = call(api, go, conn)
            assert text, name
            if chained:
                assert_ends_at(text, {"goParseParams", "goCreateRows"})
            else:
                assert "\n" not in text, (name, text)
    finally:
        assert api.close(conn) is None


# A child that makes the same error in n threads at once, the first errors of the process, and prints how much
# its resident set grew: the peak after less the resident set before.
FIRST_ERRORS_AT_ONCE = r"""
import ctypes, sys, threading
lib = ctypes.CDLL(sys.argv[1])
n = int(sys.argv[2])
def resident(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key))
before = resident("VmRSS:")
start = threading.Barrier(n)
def fail():
    err, log = ctypes.c_void_p(), ctypes.c_uint64()
    start.wait()
    lib.goParseParams(b'{"xyz": "1"}', ctypes.byref(err), ctypes.byref(log))
    assert err.value
    lib.goFreePointer(log, err)
threads = [threading.Thread(target=fail) for _ in range(n)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(resident("VmHWM:") - before)
"""


def test_many_threads_making_their_first_errors_at_once_read_the_debug_information_once(lib_path):
    """The call chain of an error reads the library's debug information once, however many threads make their
    first error at the same time: 32 threads grow the process about as much as one does (each reading it for
    itself used to cost tens of MB a thread)."""
    def growth_kb(threads):
        out = subprocess.run([PYTHON, "-c", FIRST_ERRORS_AT_ONCE, str(lib_path), str(threads)], capture_output=True,
                             text=True, timeout=HANG_GUARD)
        assert out.returncode == 0, out.stderr
        return int(out.stdout)
    one = growth_kb(1)
    assert growth_kb(32) < 2 * one + 32 * 1024, one
