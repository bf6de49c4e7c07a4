"""Runs one caller (python, node or r) against a local gateway and checks
what the gateway stored.

Usage: run_caller.py python|node|r LIBRARY
The gateway runs on ephemeral loopback ports with an SQLite file of its own
and holds back the answer to any request whose text contains "hold_me", so
the caller has a long request to cancel. The caller prints the keys of the
rows it stored, which must be "stored keys: 0 1 2 3" (one row of literals,
one row of bind values and a batch of two); this script compares those rows of
the gateway's SQLite file with the values every caller binds, and finds the
Abort that the cancel sent in the gateway's log. A missing interpreter fails
the test. On a failure it prints what it saw: the caller's exit (or that it
ran out of time), the last step the caller named ("step: NAME" lines), its
output and errors, and the gateway's errors and last log entries.
"""
import decimal
import json
import os
import pathlib
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
from gwprocess import PYTHON, RunningGateway, spawn  # noqa: E402
from timescale import HANG_GUARD  # noqa: E402

CLIENT_TIMEOUT = HANG_GUARD
HOLD_SECONDS = HANG_GUARD  # the held answer, which the caller's cancel must end first
GATEWAY_LOG_TAIL = 40  # the gateway's log entries shown on a failure


class CallerFailed(Exception):
    pass


def stored_row(k):
    """The canonical form the gateway keeps for row k (see caller.py's row_values)."""
    return (k, b"\x01\xff\x00", -2.25, k - 7, 1099511627776 + k, 12.34, None, f"h\u00e9llo {k}", "2024-02-29",
            "13:14:15", "13:14:15+05:30", "2024-01-02 03:04:05", "2024-01-02 03:04:05-08:00")


def canonical(row):
    """A stored row with the decimal as a Decimal and the times without a
    fraction of zeros: the gateway keeps a bound DECIMAL as text and a bound
    time at the precision it was bound with (six digits), a literal as the
    column has it; both read back the same."""
    row = list(row)
    row[5] = decimal.Decimal(str(row[5])) if row[5] is not None else None
    for i in range(9, 13):
        row[i] = re.sub(r"\.0+(?=$|[+-])", "", row[i]) if isinstance(row[i], str) else row[i]
    return tuple(row)


def r_glue(tmp):
    """The R caller's cancel glue, built with R CMD SHLIB in the test's folder."""
    src = tmp / "cancel_glue.c"
    shutil.copy(HERE / "r" / "cancel_glue.c", src)
    out = tmp / "cancel_glue.so"
    proc = subprocess.run(["R", "CMD", "SHLIB", "-o", str(out), str(src)], cwd=tmp, capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit("R CMD SHLIB failed: " + proc.stdout + proc.stderr)
    return str(out)


def command(language, lib, tmp):
    for program in {"python": [], "node": ["node"], "r": ["R", "Rscript"]}[language]:
        if not shutil.which(program):
            raise SystemExit(f"{program} is not installed (scripts/setup.sh installs it)")
    if language == "python":
        return [PYTHON, str(HERE / "python" / "caller.py"), lib]
    if language == "node":
        return ["node", str(HERE / "node" / "caller.js"), lib]
    if language == "r":
        return ["Rscript", "--vanilla", str(HERE / "r" / "caller.R"), lib, r_glue(tmp)]


def run(cmd):
    """(exit code, or None when it ran out of time, stdout, stderr) of the caller,
    run in a process group of its own that is killed when the time is up."""
    proc = spawn(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                 env=dict(os.environ, LC_ALL="C.UTF-8"))
    try:
        out, err = proc.communicate(timeout=CLIENT_TIMEOUT)
        code = proc.returncode
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        out, err = proc.communicate()
        code = None
    return code, out.decode(errors="replace"), err.decode(errors="replace")


def check(language, code, out, gw, database):
    """The keys the caller stored, once everything it should have done is found."""
    if code is None:
        raise CallerFailed(f"the {language} caller did not end within {CLIENT_TIMEOUT:.0f} seconds")
    if code != 0:
        raise CallerFailed(f"the {language} caller failed with exit code {code}")
    marks = [line for line in out.splitlines() if line.startswith("stored keys:")]
    if not marks:
        raise CallerFailed("the caller did not say which rows it stored")
    keys = [int(k) for k in marks[-1].split(":", 1)[1].split()]
    if keys != [0, 1, 2, 3]:
        raise CallerFailed(f"the caller stored the rows {keys}, want [0, 1, 2, 3]")
    with sqlite3.connect(database) as db:
        got = [canonical(r) for r in db.execute("SELECT * FROM callers ORDER BY k").fetchall()]
    want = [canonical(stored_row(k)) for k in keys]
    if got != want:
        raise CallerFailed(f"the gateway stored {got!r}, want {want!r}")
    if not [m for m in gw.received() if m.get("kind_name") == "Abort"]:
        raise CallerFailed("the cancel sent no Abort")
    return keys


def what_was_seen(out, err, gw):
    """The caller's last step, its output and errors, and the gateway's."""
    steps = [line for line in out.splitlines() if line.startswith("step:")]
    entries = gw.entries()
    return "\n".join([
        "the caller's last step: " + (steps[-1][len("step:"):].strip() if steps else "(none named)"),
        "--- the caller's output", out.rstrip(),
        "--- the caller's errors", err.rstrip(),
        "--- the gateway's errors", gw.stderr_path.read_text(errors="replace").rstrip(),
        f"--- the gateway's last {GATEWAY_LOG_TAIL} of {len(entries)} log entries",
        *(json.dumps(e) for e in entries[-GATEWAY_LOG_TAIL:]),
    ])


def main(language, lib):
    with tempfile.TemporaryDirectory(prefix="ostrelda-callers-") as tmp:
        tmp = pathlib.Path(tmp)
        database = tmp / "gateway.sqlite"
        hold = [{"action": "hold", "match": "hold_me", "seconds": HOLD_SECONDS, "times": 1}]
        gw = RunningGateway(tmp / "gw", {"sql": {"database": str(database)}, "requests": {"faults": hold}})
        try:
            params = gw.params(ostrelda_values="true")
            code, out, err = run(command(language, lib, tmp) + [params])
            try:
                keys = check(language, code, out, gw, database)
            except CallerFailed as e:
                raise SystemExit(f"{e}\n{what_was_seen(out, err, gw)}") from None
            sys.stdout.write(out)
            sys.stderr.write(err)
        finally:
            gw.stop()
    print(f"ok: the {language} caller stored rows {keys} and cancelled its held request")


if __name__ == "__main__":
    main(*sys.argv[1:])
