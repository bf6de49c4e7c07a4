"""Memory stays bounded by the work in flight, not by the size of the data.
Three runs through the exported calls, each in a child process pinned to two
cores (taskset), with the child's resident set measured: its peak (VmHWM)
reset just before the run and read after it, and its VmRSS sampled during
it. The growth is the peak after the run less the resident set before it.

fetch-10M-rows: a SELECT of 10 million rows fetched with jsgoFetchRow in
  batches of 10,000 rows, each batch freed. Bound: 64 MiB (a response
  message is at most 1 MiB; a batch of rows in the row format is a few MiB).
bulk-load-10M-rows: 10 million rows of (INTEGER, VARCHAR(20), FLOAT) loaded
  with {fn ostrelda_require_brimfill} through goCreateRows, 100 executes of a
  100,000-row batch bind buffer, over 8 data sessions, one commit at the end.
  Bound: (sessions + 2) request messages of max_message_body bytes (a bulk
  job holds a message or two per session) plus LOAD_ALLOWANCE for what does
  not grow with the load: the execute's batch as the job reads it, the ten
  sessions' connections, the allocator's arenas.
csv-export-1GB: a result set of at least 1 GiB of CSV written with
  {fn ostrelda_write_csv(FILE)} in one create-rows call. Bound: two response
  messages (1 MiB each) plus EXPORT_ALLOWANCE for the writer's buffer and
  the request's state.

The rows of the fetch and of the export come from the bench peer
(bench/fetch_peer.py), which answers the request from prebuilt messages at
loopback speed in front of the local gateway (logon); the load's rows go to
the gateway in its sink mode, which counts the rows of a data request
without decoding them. Each run prints the child's wall and CPU time and the
peer's or gateway's CPU time and peak resident set, so that a slow peer
shows. The runs are marked memory (CTest runs them as e2e_memory, label
memory) so that a developer can leave them out: ctest -LE memory.
"""
import json
import os
import pathlib
import shutil
import subprocess

import pytest

from gwfixture import gateway  # noqa: F401
from gwprocess import PYTHON, REPO, read_line, spawn, stop_process

pytestmark = [pytest.mark.slow, pytest.mark.memory]

MiB = 1 << 20
FETCH_LIMIT = 64 * MiB
LOAD_ROWS, LOAD_BATCH, LOAD_SESSIONS = 10_000_000, 100_000, 8
MAX_MESSAGE_BODY = 2_097_000  # the connection parameter's default: the largest request message
LOAD_ALLOWANCE = 24 * MiB
LOAD_LIMIT = (LOAD_SESSIONS + 2) * MAX_MESSAGE_BODY + LOAD_ALLOWANCE
EXPORT_BYTES = 1 << 30
RESPONSE_MESSAGE = 1 << 20
EXPORT_ALLOWANCE = 16 * MiB
EXPORT_LIMIT = 2 * RESPONSE_MESSAGE + EXPORT_ALLOWANCE
# A helper process (bench peer, gateway) holds a few messages, never the data.
HELPER_LIMIT = 256 * MiB

_CHILD = r"""
import json, resource, struct, sys, threading, time
sys.path.insert(0, sys.argv[2])
import ostrelda_ctypes
from ctypes import byref, c_void_p
from ostrelda_ctypes import i32, i64, u16, u64
spec = json.load(sys.stdin)
lib = ostrelda_ctypes.load(sys.argv[1])
api = ostrelda_ctypes.Api(lib)

def status():
    return {l.split()[0][:-1]: int(l.split()[1]) * 1024 for l in open("/proc/self/status")
            if l.startswith(("VmHWM", "VmRSS"))}

def check(e):
    assert not e.value, api.take_go_text(e.value)

def request(con, sql, buf=b"Z"):
    # One request with its rows closed again; its activity count.
    e, rows = c_void_p(None), u64(0)
    lib.goCreateRows(0, con, sql.encode(), len(buf), buf, byref(e), byref(rows))
    check(e)
    e, count, t, name, n, meta = c_void_p(None), u64(0), u16(0), c_void_p(None), i32(0), c_void_p(None)
    lib.goResultMetaData(0, rows.value, byref(e), byref(count), byref(t), byref(name), byref(n), byref(meta))
    check(e)
    for p in (name, meta):
        if p.value:
            lib.goFreePointer(0, p)
    e = c_void_p(None)
    lib.goCloseRows(0, rows.value, byref(e))
    check(e)
    return count.value

class Run:
    # The peak reset, VmRSS sampled every 20 ms, wall and CPU time.
    def __enter__(self):
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        self.before, self.samples, self.done = status(), [], threading.Event()
        self.sampler = threading.Thread(target=self.sample, daemon=True)
        self.sampler.start()
        self.t0, self.r0 = time.monotonic(), resource.getrusage(resource.RUSAGE_SELF)
        return self
    def sample(self):
        while not self.done.wait(0.02):
            self.samples.append(status()["VmRSS"])
    def __exit__(self, *exc):
        r1 = resource.getrusage(resource.RUSAGE_SELF)
        self.seconds = time.monotonic() - self.t0
        self.cpu = r1.ru_utime - self.r0.ru_utime + r1.ru_stime - self.r0.ru_stime
        self.done.set()
        self.sampler.join()
        self.after = status()
    def result(self, **more):
        return dict(before=self.before, after=self.after, max_sample=max(self.samples, default=0),
                    seconds=self.seconds, cpu=self.cpu, **more)

def fetch(con):
    e, rows = c_void_p(None), u64(0)
    lib.jsgoCreateRows(0, con, spec["sql"].encode(), 1, b"Z", byref(e), byref(rows))
    check(e)
    calls = 0
    with Run() as run:
        while True:
            e, n, p = c_void_p(None), i64(0), c_void_p(None)
            lib.jsgoFetchRow(0, rows.value, byref(e), byref(n), byref(p), spec["batch"])
            check(e)
            if not p.value:
                break
            lib.goFreePointer(0, p)
            calls += 1
    e = c_void_p(None)
    lib.jsgoCloseRows(0, rows.value, byref(e))
    check(e)
    return run.result(calls=calls)

def batch_buffer(n):
    # n rows of (INTEGER, VARCHAR(20), FLOAT) in the bind-buffer format.
    return b"".join(b"I" + struct.pack(">i", i) + b"S" + struct.pack(">Q", len(s)) + s
                    + b"D" + struct.pack(">d", i / 7.0) + b"Z"
                    for i, s in ((i, f"name {i}".encode()[:20]) for i in range(n))) + b"Z"

def bulk_load(con):
    request(con, "CREATE TABLE bench (a INTEGER, b VARCHAR(20), c FLOAT)")
    request(con, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_off}")
    buf = batch_buffer(spec["batch"])
    loaded = 0
    with Run() as run:
        for _ in range(spec["rows"] // spec["batch"]):
            loaded += request(con, "{fn ostrelda_require_brimfill}INSERT INTO bench VALUES (?, ?, ?)", buf)
        request(con, "{fn ostrelda_commit}")
    request(con, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_on}")
    return run.result(calls=spec["rows"] // spec["batch"], rows=loaded)

def csv_export(con):
    with Run() as run:
        request(con, "{fn ostrelda_write_csv(" + spec["path"] + ")}" + spec["sql"])
    return run.result(calls=1)

err, con = api.create(spec["params"])
assert err is None, err
result = {"fetch": fetch, "bulk_load": bulk_load, "csv_export": csv_export}[spec["run"]](con)
cerr = api.close(con)
# The gateway never saw a request the peer answered, so it refuses the Logoff's request number.
assert cerr is None or (spec.get("peer") and "Logoff message carries request number" in cerr), cerr
print(json.dumps(result))
"""


def run_child(lib_path, spec, helper):
    """Runs one measurement in a child pinned to two cores; its result, with
    the CPU seconds and peak resident set of the helper process serving it."""
    taskset = [shutil.which("taskset"), "-c", "0,1"] if shutil.which("taskset") and os.cpu_count() >= 2 else []
    proc = subprocess.run(taskset + [PYTHON, "-c", _CHILD, str(lib_path), str(pathlib.Path(__file__).parent)],
                          input=json.dumps(spec), capture_output=True, text=True, timeout=1200)
    assert proc.returncode == 0, proc.stderr[-3000:]
    m = json.loads(proc.stdout.strip().splitlines()[-1])
    with open(f"/proc/{helper.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    m["helper_cpu"] = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    with open(f"/proc/{helper.pid}/status") as f:
        m["helper_peak"] = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM"))
    return m


def peer_run(lib_path, gateway, spec):  # noqa: F811
    """spec run through the bench peer in front of a gateway."""
    gw = gateway({"users": {"guest": "please"}})
    peer = spawn([PYTHON, str(REPO / "bench" / "fetch_peer.py"), "--gateway-port", str(gw.db_port)],
                 cwd=REPO, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        line = read_line(peer, 15)
        assert line, "the bench peer did not start"
        port = json.loads(line)["port"]
        params = json.dumps({"host": "127.0.0.1", "dbs_port": str(port), "cop": "false", "sslmode": "DISABLE",
                             "user": "guest", "password": "please", "max_message_body": "1048000"})
        return run_child(lib_path, dict(spec, params=params, peer=True), peer)
    finally:
        stop_process(peer)


def fetch_10m(lib_path, gateway, tmp_path):  # noqa: F811
    m = peer_run(lib_path, gateway, {"run": "fetch", "sql": "SELECT * FROM bench /* BENCH_FETCH 10000000 */",
                                     "batch": 10000})
    return m, FETCH_LIMIT


def bulk_load_10m(lib_path, gateway, tmp_path):  # noqa: F811
    gw = gateway({"users": {"guest": "please"}, "bulk_load": {"sink": True},
                  "config_response": {"amp_numbers": list(range(16))}})
    m = run_child(lib_path, {"run": "bulk_load", "params": gw.params(sessions=str(LOAD_SESSIONS)),
                             "rows": LOAD_ROWS, "batch": LOAD_BATCH}, gw.proc)
    assert m["rows"] == LOAD_ROWS, m
    sessions = {e["conn"] for e in gw.entries("bulk_data")}
    assert len(sessions) == LOAD_SESSIONS, sessions
    return m, LOAD_LIMIT


# Rows of the peer's shape give about 100 bytes of CSV each; enough rows for
# at least EXPORT_BYTES.
EXPORT_ROWS = 11_000_000


def csv_export_1g(lib_path, gateway, tmp_path):  # noqa: F811
    path = tmp_path / "export.csv"
    try:
        m = peer_run(lib_path, gateway, {"run": "csv_export", "path": str(path),
                                         "sql": f"SELECT * FROM bench /* BENCH_FETCH {EXPORT_ROWS} */"})
        size = path.stat().st_size
        with open(path, "rb") as f:
            head = f.readline()
            f.seek(size - 4096)
            tail = f.read().splitlines()
    finally:
        path.unlink(missing_ok=True)
    assert size >= EXPORT_BYTES, size
    assert head.count(b",") == 9, head
    assert tail[-1].count(b",") >= 9, tail[-1]
    m["bytes"] = size
    return m, EXPORT_LIMIT


RUNS = {"fetch-10M-rows": fetch_10m, "bulk-load-10M-rows": bulk_load_10m, "csv-export-1GB": csv_export_1g}


@pytest.mark.parametrize("name", list(RUNS))
def test_resident_set_stays_bounded(lib_path, gateway, tmp_path, name):  # noqa: F811
    m, limit = RUNS[name](lib_path, gateway, tmp_path)
    # The kernel folds the threads' resident-set counts into the peak now and then: a sample may pass it.
    growth = max(m["after"]["VmHWM"], m["max_sample"]) - m["before"]["VmRSS"]
    print(f"\n{name}: resident {m['before']['VmRSS'] / MiB:.1f} MiB before, peak {m['after']['VmHWM'] / MiB:.1f} MiB "
          f"(growth {growth / MiB:.1f} MiB, bound {limit / MiB:.1f} MiB), largest sample "
          f"{m['max_sample'] / MiB:.1f} MiB; {m['calls']} calls in {m['seconds']:.1f} s wall, "
          f"{m['cpu']:.1f} s CPU; serving process {m['helper_cpu']:.1f} s CPU, peak {m['helper_peak'] / MiB:.0f} MiB")
    assert growth < limit, m
    assert m["helper_peak"] < HELPER_LIMIT, m
