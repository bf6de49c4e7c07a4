#!/usr/bin/python3
"""Logon benchmark: connect, log on and close through the exported functions.

Starts the local gateway on loopback and times goCreateConnection followed by
goCloseConnection with the mechanism QZ2, over plain TCP and over TLS with
the WebSocket upgrade, calling the library with ctypes as a language package
does. Beside the wall time of each logon it reports the CPU time the benchmark
process spent on it (getrusage: the driver and the ctypes call, never the
gateway, which runs as a separate process). Beside each figure it measures a
reference in the same run: a bare TCP
connect and close to the database port, and a bare TLS handshake (Python's
ssl module) to the HTTPS port. Reports median, 10th and 90th percentile of
each in milliseconds; it fails on no figure.

    bench/logon_bench.py [--lib build/libostrelda.so] [--rounds 50] [--json]
"""
import argparse
import hashlib
import json
import pathlib
import resource
import secrets
import socket
import ssl
import statistics
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import ostrelda_ctypes  # noqa: E402
from gwprocess import RunningGateway  # noqa: E402


def percentile(samples, q):
    s = sorted(samples)
    return s[min(len(s) - 1, max(0, round(q * (len(s) - 1))))]


def summary(name, samples):
    return {"name": name, "rounds": len(samples), "median_ms": statistics.median(samples),
            "p10_ms": percentile(samples, 0.1), "p90_ms": percentile(samples, 0.9)}


def time_ms(fn):
    t0 = time.perf_counter()
    fn()
    return (time.perf_counter() - t0) * 1000.0


def cpu_ms():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return (r.ru_utime + r.ru_stime) * 1000.0


def bench_logon(api, params, rounds):
    """(create+close, create, close, CPU of create+close) samples in ms; fails on the first error."""
    total, create, close, cpu = [], [], [], []
    for _ in range(rounds):
        c0 = cpu_ms()
        t0 = time.perf_counter()
        err, h = api.create(params)
        t1 = time.perf_counter()
        if err:
            raise RuntimeError("logon failed: " + err.splitlines()[0])
        err = api.close(h)
        t2 = time.perf_counter()
        cpu.append(cpu_ms() - c0)
        if err:
            raise RuntimeError("close failed: " + err.splitlines()[0])
        total.append((t2 - t0) * 1000.0)
        create.append((t1 - t0) * 1000.0)
        close.append((t2 - t1) * 1000.0)
    return total, create, close, cpu


def tcp_reference(port, rounds):
    def once():
        with socket.create_connection(("127.0.0.1", port)):
            pass
    return [time_ms(once) for _ in range(rounds)]


def tls_reference(port, cafile, rounds):
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.check_hostname = False

    def once():
        with socket.create_connection(("127.0.0.1", port)) as s:
            with ctx.wrap_socket(s) as t:
                t.do_handshake()
    return [time_ms(once) for _ in range(rounds)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--lib", default=str(REPO / "build" / "libostrelda.so"))
    ap.add_argument("--rounds", type=int, default=50)
    ap.add_argument("--json", action="store_true", help="print the figures as one JSON object")
    args = ap.parse_args()
    if ostrelda_ctypes.uses_sanitizer(args.lib):
        print(f"{args.lib} is a sanitizer build: figures would not mean much", file=sys.stderr)
        return 2
    api = ostrelda_ctypes.Api(ostrelda_ctypes.load(args.lib))

    password = secrets.token_urlsafe(12)
    cfg = {"users": {"bench": "sha256:" + hashlib.sha256(password.encode()).hexdigest()}}
    with tempfile.TemporaryDirectory(prefix="ostrelda-bench-") as tmp:
        gw = RunningGateway(pathlib.Path(tmp), cfg)
        try:
            base = {"host": "127.0.0.1", "user": "bench", "password": password, "cop": "false", "logmech": "QZ2"}
            plain = json.dumps({**base, "sslmode": "DISABLE", "dbs_port": str(gw.db_port)})
            tls = json.dumps({**base, "sslmode": "REQUIRE", "https_port": str(gw.https_port)})
            bench_logon(api, plain, 3)  # warm-up: library start-up, first DH keys
            results = []
            for title, params in (("QZ2 plain TCP", plain), ("QZ2 TLS+WebSocket", tls)):
                total, create, close, cpu = bench_logon(api, params, args.rounds)
                results += [summary(f"{title}: connect+logon+close", total),
                            summary(f"{title}: driver CPU per logon+close", cpu),
                            summary(f"{title}: goCreateConnection", create),
                            summary(f"{title}: goCloseConnection", close)]
            results += [summary("reference: TCP connect+close", tcp_reference(gw.db_port, args.rounds)),
                        summary("reference: TLS handshake (Python ssl)",
                                tls_reference(gw.https_port, gw.cert, args.rounds))]
        finally:
            gw.stop()

    if args.json:
        print(json.dumps({"results": results}, indent=1))
    else:
        print(f"{'measure':<46} {'median ms':>10} {'p10 ms':>9} {'p90 ms':>9}  rounds")
        for r in results:
            print(f"{r['name']:<46} {r['median_ms']:>10.3f} {r['p10_ms']:>9.3f} {r['p90_ms']:>9.3f}  {r['rounds']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
