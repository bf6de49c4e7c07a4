"""Runs an example program against a local gateway, as the README tells a
user to.

Usage: run_example.py quickstart|batch_errors PROGRAM

quickstart: parameters from the environment, once over plain TCP and once
over TLS at sslmode VERIFY-FULL with the gateway's certificate as the CA
file. Each run must end with exit status 0 and print what the README
promises (five rows inserted in one batch, read back in three batches of at
most two, the rolled-back row gone, the error code of the error made on
purpose); the gateway's log must show the batch as one request of five rows,
the transaction opened before the insert and aborted, and the logoff. A
third run gets Ctrl-C (SIGINT) while the gateway holds the answer of its
count in the transaction: the count fails with the database's rollback and
530 in its cause, the program says that the request was cancelled, goes on,
and ends with exit status 1.

batch_errors: parameters on standard input, against a gateway with
statement independence and one without. Each run must end with exit status
0 and print the batch's error 528, the per-row errors and the keys the
database kept, as that gateway answers; the gateway's log must show the
batch as one request of five rows.
"""
import json
import os
import pathlib
import re
import secrets
import signal
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
from gwprocess import RunningGateway  # noqa: E402
from timescale import HANG_GUARD  # noqa: E402

EXPECTED_LINES = [
    "Connected",
    "Inserted 5 rows in one batch",
    "Selected, two rows per batch:",
    " batch 1:", "  1 | 'pen' | 1.20", "  2 | 'ink' | 3.50",
    " batch 2:", "  3 | 'pad' | NULL", "  4 | 'cap' | .75",
    " batch 3:", "  5 | 'cup' | 4.00",
    "In the transaction: 6 rows; after the rollback: 5 rows",
    "An error on purpose: code 3807",
    "Done",
]


def run_quickstart(program, user, password, extra):
    env = dict(os.environ, OSTRELDA_HOST="127.0.0.1", OSTRELDA_USER=user, OSTRELDA_PASSWORD=password,
               OSTRELDA_PARAMS=json.dumps(extra))
    return subprocess.run([program], env=env, capture_output=True, text=True, timeout=HANG_GUARD)


def check_gateway(gw, conn):
    requests = gw.entries("request", conn)
    texts = [e["text"] for e in requests]
    inserts = [e for e in requests if e["text"] == "INSERT INTO quickstart_items VALUES (?, ?, ?)"]
    problems = []
    if [len(e.get("rows") or []) for e in inserts] != [5, 1]:
        problems.append(f"the inserts carried {[len(e.get('rows') or []) for e in inserts]} rows, not [5, 1]")
    i = texts.index("INSERT INTO quickstart_items VALUES (?, ?, ?)", texts.index("BT")) if "BT" in texts else -1
    if i < 0 or texts[i - 1] != "BT" or "ABORT" not in texts[i:]:
        problems.append(f"no BT before the second insert and ABORT after it: {texts}")
    if texts[-1:] != ["DROP TABLE quickstart_items"]:
        problems.append(f"the last request was not the DROP TABLE: {texts[-1:]}")
    if "Logoff" not in gw.kinds(conn, wait_for_kind="Logoff"):
        problems.append("no Logoff")
    return problems


# The count in the transaction that Ctrl-C cancels: what the program prints of its error.
CANCELLED = [
    "SELECT COUNT(*) FROM quickstart_items failed: [Version quickstart 1.0.0-example] [Session N] [Ostrelda SQL "
    "Driver] The Ostrelda Database rolled back the transaction that held the request's work: the work done in it "
    "since its last commit, this request's and that of the requests before it, is undone.",
    "  caused by: [Version quickstart 1.0.0-example] [Session N] [Ostrelda Database] [Error 2646] The request was "
    "aborted by the client.",
    "  cancelled or timed out: the first line says what became of the request",
]
CANCELLED_LINES = EXPECTED_LINES[:-3] + ["In the transaction: -1 rows; after the rollback: 5 rows"] + \
    EXPECTED_LINES[-2:-1] + ["Done, with failures"]


def run_quickstart_cancelled(program, gw, user, password):
    """The quickstart, given SIGINT once the gateway holds the answer of its first count (in the
    transaction): its exit status, standard output and standard error."""
    env = dict(os.environ, OSTRELDA_HOST="127.0.0.1", OSTRELDA_USER=user, OSTRELDA_PASSWORD=password,
               OSTRELDA_PARAMS=json.dumps({"dbs_port": str(gw.db_port), "sslmode": "DISABLE"}))
    proc = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        held = gw.entries("fault", wait_for=lambda es: any("request_fault" in e for e in es), timeout=HANG_GUARD)
        if held:
            proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=HANG_GUARD)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    return proc.returncode, out, err


def main_quickstart(program):
    user, password = "demo", secrets.token_urlsafe(12)
    with tempfile.TemporaryDirectory(prefix="ostrelda-example-") as tmp:
        gw = RunningGateway(pathlib.Path(tmp) / "gw", {"users": {user: password}})
        failures = []
        try:
            runs = [("plain TCP", {"dbs_port": str(gw.db_port), "sslmode": "DISABLE"}),
                    ("TLS, VERIFY-FULL", {"https_port": str(gw.https_port), "sslmode": "VERIFY-FULL",
                                          "sslca": gw.cert})]
            for title, extra in runs:
                before = set(gw.connections())
                proc = run_quickstart(program, user, password, extra)
                print(f"== {title}: exit status {proc.returncode}\n{proc.stdout}{proc.stderr}")
                if proc.returncode != 0:
                    failures.append(f"{title}: exit status {proc.returncode}")
                if proc.stdout.splitlines() != EXPECTED_LINES:
                    failures.append(f"{title}: the output is not the expected one")
                if "Object 'quickstart_missing' does not exist." not in proc.stderr:
                    failures.append(f"{title}: the error on purpose was not printed")
                conns = [c for c in gw.connections() if c not in before]
                if len(conns) != 1:
                    failures.append(f"{title}: {len(conns)} connections instead of one")
                else:
                    failures += [f"{title}: {p}" for p in check_gateway(gw, conns[0])]
        finally:
            gw.stop()
        hold = {"action": "hold", "match": "^SELECT COUNT", "times": 1, "seconds": HANG_GUARD}
        gw = RunningGateway(pathlib.Path(tmp) / "gw_cancel", {"users": {user: password},
                                                              "requests": {"faults": [hold]}})
        try:
            status, out, err = run_quickstart_cancelled(program, gw, user, password)
            print(f"== Ctrl-C during the count: exit status {status}\n{out}{err}")
            if status != 1:
                failures.append(f"Ctrl-C: exit status {status}, not 1")
            if out.splitlines() != CANCELLED_LINES:
                failures.append("Ctrl-C: the output is not the expected one")
            said = [line for line in re.sub(r"\[Session \d+\]", "[Session N]", err).splitlines()
                    if not line.startswith(("{fn ostrelda_rollback} failed", "SELECT * FROM quickstart_missing"))]
            if said[:3] != CANCELLED:
                failures.append(f"Ctrl-C: the error printed is not the expected one: {said[:3]}")
            if "Abort" not in gw.kinds(wait_for_kind="Abort"):
                failures.append("Ctrl-C: no Abort reached the gateway")
        finally:
            gw.stop()
    return failures


BATCH_ERROR = ("The batch failed: [Version batch_errors 1.0.0-example] [Session N] [Ostrelda SQL Driver] "
               "[Error 528] A failure occurred while executing rows 1 through 5 of a batch request. Details of the "
               "failure can be found in the error string that is accessible using the escape functions "
               "{fn ostrelda_nativesql}{fn ostrelda_get_errors}.")
DUPLICATE = "error 2801: Duplicate unique prime key error in batch_items.id."


def not_executed(row):
    return f"  row {row}: error 529: An failure occurred while executing a batch request. The statement {row} " \
           "was not executed."


# The output of batch_errors, by the gateway's statement independence.
EXPECTED_BATCH_LINES = {
    1: ["Connected", BATCH_ERROR, "Per-row errors:", f"  row 2: {DUPLICATE}", f"  row 4: {DUPLICATE}",
        "Keys in the table: 1 2 3 4", "Done"],
    0: ["Connected", BATCH_ERROR, "Per-row errors:", not_executed(1), f"  row 2: {DUPLICATE}", not_executed(3),
        not_executed(4), not_executed(5), "Keys in the table: 1", "Done"],
}


def main_batch_errors(program):
    failures = []
    with tempfile.TemporaryDirectory(prefix="ostrelda-example-") as tmp:
        for independence, expected in EXPECTED_BATCH_LINES.items():
            title = f"statement independence {independence}"
            gw = RunningGateway(pathlib.Path(tmp) / f"gw{independence}",
                                {"config_response": {"features": {"StatementIndependenceSupport": independence}}})
            try:
                proc = subprocess.run([program], input=gw.params(), capture_output=True, text=True, timeout=HANG_GUARD)
                print(f"== {title}: exit status {proc.returncode}\n{proc.stdout}{proc.stderr}")
                if proc.returncode != 0:
                    failures.append(f"{title}: exit status {proc.returncode}")
                if re.sub(r"\[Session \d+\]", "[Session N]", proc.stdout).splitlines() != expected:
                    failures.append(f"{title}: the output is not the expected one")
                batches = [len(e.get("rows") or []) for e in gw.entries("request")
                           if e["text"] == "INSERT INTO batch_items VALUES (?, ?)"]
                if batches != [5]:
                    failures.append(f"{title}: the batch went as requests of {batches} rows, not one of 5")
            finally:
                gw.stop()
    return failures


EXAMPLES = {"quickstart": main_quickstart, "batch_errors": main_batch_errors}


def main(name, program):
    failures = EXAMPLES[name](program)
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in EXAMPLES:
        raise SystemExit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
