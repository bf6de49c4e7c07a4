"""Fixtures that run the local gateway and an HTTP CONNECT proxy for the
end-to-end tests, and a way to run library calls in a child process whose
standard output the test reads.

`gateway(cfg)` starts testgw as a subprocess on ephemeral loopback ports with
that configuration (the test users of gwprocess.USERS unless cfg names its own)
and returns a RunningGateway: its ports, the path of its CA certificate and
of its JSON-lines message log, and readers of that log. `tinyproxy()` starts
/usr/bin/tinyproxy in the foreground with a configuration written to the
test's temporary directory. Everything started is stopped after the test.

Test modules import the fixtures they use by name:
    from gwfixture import gateway, tinyproxy  # noqa: F401
"""
import json
import os
import pathlib
import subprocess

import pytest

from gwprocess import PYTHON, RunningGateway, RunningProxy
from timescale import HANG_GUARD


def _factory(tmp_path, name, make):
    started = []

    def start(*args, **kw):
        obj = make(tmp_path / f"{name}{len(started) + 1}", *args, **kw)
        started.append(obj)
        return obj

    return start, started


@pytest.fixture
def gateway(tmp_path):
    """gateway(cfg=None) -> RunningGateway; every gateway stops after the test."""
    start, started = _factory(tmp_path, "gw", RunningGateway)
    yield start
    for g in started:
        g.stop()


@pytest.fixture
def tinyproxy(tmp_path):
    """tinyproxy(allow_ports=None, basic_auth=None) -> RunningProxy."""
    if not os.access("/usr/bin/tinyproxy", os.X_OK):
        pytest.skip("/usr/bin/tinyproxy is not installed")
    start, started = _factory(tmp_path, "proxy", RunningProxy)
    yield start
    for p in started:
        p.stop()


# The child process of run_calls: loads the library, runs the calls given as
# JSON on stdin, writes one result line prefixed with RESULT_MARK to stderr.
RESULT_MARK = "@@result "
_CHILD = r"""
import json, sys
sys.path.insert(0, sys.argv[2])
import ostrelda_ctypes
from rowcalls import Rows
api = ostrelda_ctypes.Api(ostrelda_ctypes.load(sys.argv[1]))
go = Rows(api, "go")
results = []
for call in json.load(sys.stdin):
    op = call["op"]
    if op == "create":
        err, h = api.create(call["params"], log=call.get("log", 0))
        results.append({"err": err, "handle": h})
    elif op == "close":
        h = call.get("handle") or (results[-1]["handle"] if results else 0)
        results.append({"err": api.close(h, log=call.get("log", 0))})
    elif op == "rows":
        err, h = go.create(call["handle"], call["sql"], b"Z")
        results.append({"err": err, "handle": h})
    elif op == "fetch":
        err, row = go.fetch(call["handle"])
        results.append({"err": err, "row": row})
    elif op == "ping":
        results.append({"status": api.ping(call["handle"])})
    elif op == "close_rows":
        results.append({"err": go.close(call["handle"])})
sys.stdout.flush()
sys.stderr.write("@@result " + json.dumps(results) + "\n")
"""


def run_calls(lib_path, calls, timeout=HANG_GUARD):
    """Runs create/close calls in a child process; returns (results, stdout).

    calls: [{"op": "create", "params": JSON, "log": mask}, {"op": "close"}]
    (a close without a handle closes the handle of the previous result), and
    on a handle: {"op": "rows", "handle": h, "sql": text} (goCreateRows without
    bind values), {"op": "fetch", "handle": h} (goFetchRow), {"op": "ping",
    "handle": h}, {"op": "close_rows", "handle": h}."""
    proc = subprocess.run([PYTHON, "-c", _CHILD, str(lib_path), str(pathlib.Path(__file__).parent)],
                          input=json.dumps(calls), capture_output=True, text=True, timeout=timeout)
    marks = [line for line in proc.stderr.splitlines() if line.startswith(RESULT_MARK)]
    assert proc.returncode == 0 and marks, f"child failed ({proc.returncode}): {proc.stderr[-2000:]}"
    return json.loads(marks[-1][len(RESULT_MARK):]), proc.stdout
