"""Runs the load harness (load_harness.cpp) against the local gateway.

    run_load.py HARNESS load [--seconds 20] [--connections 64]
    run_load.py HARNESS cells

load: one gateway whose answers to requests naming "held_marker" are held
two seconds (the harness cancels them from another thread); the harness runs
its connections for the given time. cells: a sample of the fault matrix, one
gateway per cell with its fault on the harness's second connection, each cell
one harness run, four cells at a time (most of a cell is waiting). Either fails when the harness exits non-zero or a sanitizer
reports anything (the harness is built under the build tree's sanitizer).
"""
import argparse
import concurrent.futures
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))
from gwprocess import RunningGateway  # noqa: E402
from timescale import scaled  # noqa: E402

REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer", "runtime error:")

# (step, message kind, fault): the sample of cells run under the sanitizers.
CELLS = [(step, kind, fault)
         for step, kind in (("logon", "Config"), ("logon", "SSO"), ("logon", "Connect"), ("start", "Start"),
                            ("continue", "Continue"), ("cancel", "Cancel"), ("logoff", "Logoff"))
         for fault in ({"action": "drop"}, {"action": "drop_mid"}, {"action": "hold", "seconds": 8},
                       {"action": "malformed", "what": "parcel_overrun"}, {"action": "failure"})]


def run(argv, timeout):
    proc = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    out = proc.stderr[-20000:] + proc.stdout
    bad = [r for r in REPORTS if r in out]
    return proc.returncode, out, bad


def run_cell(harness, workdir, step, kind, fault):
    """One cell: its own gateway, the fault on connection 2 (connection 1 sets the table up)."""
    gw = RunningGateway(workdir, {"faults": [dict(fault, kind=kind, connection=2, times=1)]})
    try:
        return run([harness, "cell", str(gw.db_port), step], timeout=scaled(120))
    finally:
        gw.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("harness")
    ap.add_argument("mode", choices=["load", "cells"])
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--connections", type=int, default=64)
    a = ap.parse_args()
    failed = 0
    pool_results = []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        if a.mode == "load":
            cfg = {"requests": {"faults": [{"action": "hold", "match": "held_marker", "message": 1, "seconds": 2}]}}
            gw = RunningGateway(tmp / "gw", cfg)
            try:
                # The run, then at most a request and a close per connection,
                # each within the harness's (scaled) 60-second limits.
                rc, out, bad = run([a.harness, "load", str(gw.db_port), str(a.seconds), str(a.connections)],
                                   timeout=a.seconds + 3 * scaled(60))
            finally:
                gw.stop()
            print(out)
            failed = rc != 0 or bool(bad)
        else:
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                for i, (step, kind, fault) in enumerate(CELLS):
                    pool_results.append(pool.submit(run_cell, a.harness, tmp / f"gw{i}", step, kind, fault))
            for (step, kind, fault), result in zip(CELLS, pool_results):
                rc, out, bad = result.result()
                ok = rc == 0 and not bad
                print(f"{'ok  ' if ok else 'FAIL'} {step}/{kind}/{fault['action']}: " + " | ".join(
                    line for line in out.splitlines() if line.startswith("cell"))[:600])
                if not ok:
                    print(out[-8000:])
                    failed += 1
            print(f"{len(CELLS) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
