"""Runs no_secret_copies against a local gateway: one logon over plain TCP
and one over TLS with the WebSocket upgrade, both with a password and logon
data, at log mask 15. Fails when the program finds a copy of a secret, or
any run of FRAGMENT bytes of one, in its memory (the secrets are long, so a
freed copy whose first bytes the allocator reused still shows), or when a
secret shows in its log output.

Usage: run_no_secret_copies.py HARNESS
"""
import json
import pathlib
import subprocess
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
import gwprocess  # noqa: E402

USER = "harness"
PASSWORD = "pw-harness-4417-q-Vb8:Rt2;Kx6=Mz3~Nq7|Hc5"
LOGDATA = "logdata-harness-8823-z-Gd4{Wp9}Lf1<Sj6>Ty2"
KEY = 0x5A
FRAGMENT = 8


def masked_hex(text):
    return bytes(b ^ KEY for b in text.encode()).hex()


def main():
    harness = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        gw = gwprocess.RunningGateway(pathlib.Path(tmp) / "gw", {"users": {USER: PASSWORD}})
        try:
            common = {"user": USER, "password": PASSWORD, "logdata": LOGDATA, "log": "15"}
            plain = json.loads(gw.params(**common))
            tls = json.loads(gw.tls_params(**common))
            args = [harness, str(KEY)] + [masked_hex(json.dumps(p)) for p in (plain, tls)]
            env = {"OSTRELDA_SECRETS": ",".join(masked_hex(s) for s in (PASSWORD, LOGDATA)),
                   "OSTRELDA_FRAGMENT": str(FRAGMENT), "PATH": "/usr/bin:/bin"}
            r = subprocess.run(args, env=env, capture_output=True, text=True, errors="replace", timeout=120)
        finally:
            gw.stop()
    sys.stderr.write(r.stderr)
    shown = [s for s in (PASSWORD, LOGDATA) if s in r.stdout]
    if shown:
        print("a secret shows in the log output", file=sys.stderr)
        return 1
    if "TRACE" not in r.stdout or "DEBUG" not in r.stdout:
        print("the log output lacks TRACE or DEBUG lines: the log mask was not applied", file=sys.stderr)
        return 1
    return r.returncode


if __name__ == "__main__":
    sys.exit(main())
