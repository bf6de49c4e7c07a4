"""Runs examples/quickstart against a local gateway, as the README tells a
user to: parameters from the environment, once over plain TCP and once over
TLS at sslmode VERIFY-FULL with the gateway's certificate as the CA file.

Usage: run_example.py QUICKSTART_PROGRAM
Each run must end with exit status 0 and print what the README promises
(five rows inserted in one batch, read back in three batches of at most two,
the rolled-back row gone, the error code of the error made on purpose); the
gateway's log must show the batch as one request of five rows, the
transaction opened before the insert and aborted, and the logoff.
"""
import json
import os
import pathlib
import secrets
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
from gwprocess import RunningGateway  # noqa: E402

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
    return subprocess.run([program], env=env, capture_output=True, text=True, timeout=120)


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


def main(program):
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
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    sys.exit(main(sys.argv[1]))
