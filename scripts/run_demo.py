#!/usr/bin/python3
"""Runs the example client against the local gateway.

Starts testgw on loopback ports with a demo user whose password is made up
for this run, then runs build/examples/demo twice, logging on with QZ2 over
plain TCP and over TLS with the WebSocket upgrade. Each run creates a table,
inserts a row, selects it back, prints it and drops the table. The script
shows what the gateway saw of each session (session number, the messages
received, the request texts, the Logoff).
The connection parameters reach the demo on its standard input, so the
password never shows in the process list; the gateway's configuration holds
only the password's SHA-256.

    scripts/run_demo.py [--build DIR] [--keep]    (DIR defaults to build/)

Exit status 0 when every run logged on, ran its requests and logged off.
"""
import argparse
import hashlib
import json
import os
import pathlib
import secrets
import shutil
import subprocess
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from gwprocess import RunningGateway  # noqa: E402


def run_demo(demo, params, env):
    proc = subprocess.run([str(demo)], input=json.dumps(params), capture_output=True, text=True, env=env,
                          timeout=120)
    return proc.returncode, proc.stdout, proc.stderr


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=str(REPO / "build"), help="the build directory (default: build/)")
    ap.add_argument("--keep", action="store_true", help="keep the gateway's work directory and log")
    args = ap.parse_args()

    build = pathlib.Path(args.build)
    demo = build / "examples" / "demo"
    lib = build / "libostrelda.so"
    for f in (demo, lib):
        if not f.exists():
            print(f"{f} is missing: build first with scripts/build.sh", file=sys.stderr)
            return 1

    user, password = "demo", secrets.token_urlsafe(12)
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="ostrelda-demo-"))
    cfg = {"users": {user: "sha256:" + hashlib.sha256(password.encode()).hexdigest()}}
    env = dict(os.environ)
    env["LD_LIBRARY_PATH"] = str(build) + (":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else "")

    gw = RunningGateway(workdir / "gateway", cfg)
    failures = 0
    try:
        print(f"Local gateway: database port {gw.db_port}, HTTPS port {gw.https_port}")
        runs = [
            ("QZ2 over plain TCP", {"sslmode": "DISABLE", "dbs_port": str(gw.db_port)}),
            ("QZ2 over TLS and WebSocket", {"sslmode": "REQUIRE", "https_port": str(gw.https_port)}),
        ]
        for title, extra in runs:
            conns_before = set(gw.connections())
            params = {"host": "127.0.0.1", "user": user, "password": password, "logmech": "QZ2", "cop": "false",
                      "logon_timeout": "30"}
            params.update(extra)
            print(f"\n== {title}")
            rc, out, err = run_demo(demo, params, env)
            for line in out.splitlines():
                print("  demo: " + line)
            for line in err.splitlines():
                print("  demo (stderr): " + line)
            new = [c for c in gw.connections() if c not in conns_before]
            logons = [e for e in gw.entries("logon") if e.get("conn") in new and e.get("result") == "ok"]
            kinds = [k for c in new for k in gw.kinds(c, wait_for_kind="Logoff" if rc == 0 else None,
                                                        timeout=5 if rc == 0 else 0.5)]
            if logons:
                print(f"  gateway: session {logons[-1]['session']} for user {logons[-1]['user']}")
            print(f"  gateway received: {', '.join(kinds) if kinds else 'nothing'}")
            texts = [e["text"] for c in new for e in gw.entries("request", c)]
            for text in texts:
                print(f"  gateway ran: {text}")
            ok = rc == 0 and bool(logons) and "Logoff" in kinds
            print("  result: " + ("logged on, ran the requests and logged off" if ok else f"FAILED (exit status {rc})"))
            failures += not ok
    finally:
        gw.stop()
        if args.keep:
            print(f"\nThe gateway's log: {gw.log_path}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    print("\nDemo " + ("succeeded" if failures == 0 else f"failed ({failures} run(s))"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
