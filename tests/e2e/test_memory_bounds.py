"""Memory stays bounded by the work in flight, not by the size of the data: a
10-million-row fetch through the exported calls, on two cores (taskset), with
the resident set of the fetching process measured (its peak, VmHWM, before
and after the fetch, and samples during it).

The rows come from the bench peer (bench/fetch_peer.py), which answers the
request from prebuilt messages at loopback speed, in front of the local
gateway (logon). The child fetches with jsgoFetchRow in batches of 10,000
rows and frees each batch. The bound: the peak grows by at most 64 MiB over
the fetch (a response message is at most 1 MiB; a batch of rows in the row
format is a few MiB), whatever the row count.

Further runs (bulk load, CSV export of 1 GB) join as entries of RUNS.
"""
import json
import os
import pathlib
import shutil
import subprocess

import pytest

from gwfixture import gateway  # noqa: F401
from gwprocess import PYTHON, REPO, read_line, stop_process

pytestmark = pytest.mark.slow

GROWTH_LIMIT = 64 << 20

_CHILD = r"""
import json, sys, time
sys.path.insert(0, sys.argv[2])
import ostrelda_ctypes
from ctypes import byref, c_void_p
from ostrelda_ctypes import i64, u64
spec = json.load(sys.stdin)
lib = ostrelda_ctypes.load(sys.argv[1])
api = ostrelda_ctypes.Api(lib)

def hwm():
    for line in open("/proc/self/status"):
        if line.startswith(("VmHWM", "VmRSS")):
            yield line.split()[0][:-1], int(line.split()[1]) * 1024

err, con = api.create(spec["params"])
assert err is None, err
e, rows = c_void_p(None), u64(0)
lib.jsgoCreateRows(0, con, spec["sql"].encode(), 1, b"Z", byref(e), byref(rows))
assert not e.value, api.take_go_text(e.value)
before = dict(hwm())
samples = []
t0 = time.monotonic()
while True:
    e, n, p = c_void_p(None), i64(0), c_void_p(None)
    lib.jsgoFetchRow(0, rows.value, byref(e), byref(n), byref(p), spec["batch"])
    assert not e.value, api.take_go_text(e.value)
    if not p.value:
        break
    lib.goFreePointer(0, p)
    samples.append(dict(hwm())["VmRSS"])
elapsed = time.monotonic() - t0
e = c_void_p(None)
lib.jsgoCloseRows(0, rows.value, byref(e))
assert not e.value, api.take_go_text(e.value)
after = dict(hwm())
cerr = api.close(con)
# The gateway never saw the request the peer answered, so it refuses the Logoff's request number.
assert cerr is None or "Logoff message carries request number" in cerr, cerr
print(json.dumps({"before": before, "after": after, "max_sample": max(samples), "calls": len(samples),
                  "seconds": elapsed}))
"""


def fetch_run(lib_path, gw, tmp_path, rows):
    peer = subprocess.Popen([PYTHON, str(REPO / "bench" / "fetch_peer.py"), "--gateway-port", str(gw.db_port)],
                            cwd=REPO, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        line = read_line(peer, 15)
        assert line, "the bench peer did not start"
        port = json.loads(line)["port"]
        params = json.dumps({"host": "127.0.0.1", "dbs_port": str(port), "cop": "false", "sslmode": "DISABLE",
                             "user": "guest", "password": "please", "max_message_body": "1048000"})
        spec = {"params": params, "sql": f"SELECT * FROM bench /* BENCH_FETCH {rows} */", "batch": 10000}
        taskset = [shutil.which("taskset"), "-c", "0,1"] if shutil.which("taskset") and os.cpu_count() >= 2 else []
        proc = subprocess.run(taskset + [PYTHON, "-c", _CHILD, str(lib_path), str(pathlib.Path(__file__).parent)],
                              input=json.dumps(spec), capture_output=True, text=True, timeout=1200)
        assert proc.returncode == 0, proc.stderr[-3000:]
        return json.loads(proc.stdout.strip().splitlines()[-1])
    finally:
        stop_process(peer)


def fetch_10m(lib_path, gw, tmp_path):
    return fetch_run(lib_path, gw, tmp_path, 10_000_000)


RUNS = {"fetch-10M-rows": fetch_10m}


@pytest.mark.parametrize("name", list(RUNS))
def test_resident_set_stays_bounded(lib_path, gateway, tmp_path, name):  # noqa: F811
    gw = gateway({"users": {"guest": "please"}})
    m = RUNS[name](lib_path, gw, tmp_path)
    growth = m["after"]["VmHWM"] - m["before"]["VmHWM"]
    print(f"{name}: peak before {m['before']['VmHWM'] >> 20} MiB, after {m['after']['VmHWM'] >> 20} MiB, "
          f"largest sample {m['max_sample'] >> 20} MiB, {m['calls']} fetch calls in {m['seconds']:.1f} s")
    assert growth < GROWTH_LIMIT, m
