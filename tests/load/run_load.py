"""Runs the load harness (load_harness.cpp) against the local gateway.

    run_load.py HARNESS load [--seconds 20] [--connections 64]
    run_load.py HARNESS cells

load: one gateway whose answers to requests naming "held_marker" are held
two seconds (the harness cancels them from another thread); the harness runs
its connections for the given time. cells: a sample of the fault matrix, one
gateway per cell with its fault on the harness's second connection, each cell
one harness run. Either fails when the harness exits non-zero or a sanitizer
reports anything (the harness is built under the build tree's sanitizer).
"""
import argparse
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("harness")
    ap.add_argument("mode", choices=["load", "cells"])
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--connections", type=int, default=64)
    a = ap.parse_args()
    failed = 0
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
            for i, (step, kind, fault) in enumerate(CELLS):
                # Connection 1 sets the table up (its own Start messages), connection 2 is under test.
                gw = RunningGateway(tmp / f"gw{i}", {"faults": [dict(fault, kind=kind, connection=2, times=1)]})
                try:
                    rc, out, bad = run([a.harness, "cell", str(gw.db_port), step], timeout=scaled(120))
                finally:
                    gw.stop()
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
