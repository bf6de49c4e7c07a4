"""Starts the gateway as a subprocess for a test, the way the driver's tests do."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
# The session's temporary folder is its own and removed at its end.
sys.path.append(os.path.join(ROOT, "tests", "e2e"))
from tmpfolder import pytest_configure, pytest_unconfigure  # noqa: E402,F401

# The bound of a wait that only guards against a hang (OSTRELDA_TEST_TIME_SCALE
# scales it), as for the driver's tests.
from timescale import HANG_GUARD  # noqa: E402,F401

USERS = {"alice": "s3cret-pw", "bob": "sha256:" + __import__("hashlib").sha256(b"hunter22").hexdigest()}


class RunningGateway:
    def __init__(self, tmp_path, cfg, as_module=False):
        cfg = dict(cfg)
        cfg.setdefault("users", USERS)
        self.cfg_path = tmp_path / "gw.json"
        self.cfg_path.write_text(json.dumps(cfg))
        self.log_path = tmp_path / "gw.jsonl"
        cmd = [sys.executable, "-m", "testgw"] if as_module else [sys.executable, os.path.join(ROOT, "testgw", "gateway.py")]
        self.proc = subprocess.Popen(cmd + ["--config", str(self.cfg_path), "--log", str(self.log_path)],
                                     cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("gateway did not start: " + self.proc.stderr.read())
        self.ports = json.loads(line)
        self.db_port = self.ports["db_port"]
        self.https_port = self.ports["https_port"]

    def entries(self, event=None, wait_for=None, timeout=HANG_GUARD):
        """Log entries (optionally of one event); waits until wait_for(entries) holds
        (at most timeout seconds)."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.log_path.read_text() if self.log_path.exists() else ""
            # What follows the last line break is a line the gateway is still writing.
            out = [json.loads(l) for l in text.split("\n")[:-1] if l]
            if event:
                out = [e for e in out if e["event"] == event]
            if wait_for is None or wait_for(out) or time.monotonic() > deadline:
                return out
            time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


@pytest.fixture
def gateway(tmp_path):
    """gateway(cfg) starts one gateway with that configuration; all stop after the test."""
    started = []

    def start(cfg=None, **kw):
        g = RunningGateway(tmp_path / str(len(started)) if started else tmp_path, cfg or {}, **kw)
        started.append(g)
        return g

    (tmp_path / "1").mkdir()
    (tmp_path / "2").mkdir()
    yield start
    for g in started:
        g.stop()


@pytest.fixture(scope="module")
def module_gateway(tmp_path_factory):
    """One gateway of the default configuration for the tests of a module (each on tables of its own)."""
    g = RunningGateway(tmp_path_factory.mktemp("gateway"), {})
    yield g
    g.stop()
