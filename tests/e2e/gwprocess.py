"""Running the local gateway and an HTTP CONNECT proxy as child processes,
for the end-to-end tests (gwfixture.py), the demo (scripts/run_demo.py) and
the logon benchmark (bench/).

RunningGateway starts testgw on ephemeral loopback ports with a JSON
configuration (the USERS below unless it names its own users), reads the one
line it prints (its ports and the path of its CA certificate) and reads its
JSON-lines message log. RunningProxy starts /usr/bin/tinyproxy in the
foreground with a configuration written to a work directory. Both stop with
stop() (SIGTERM, then SIGKILL after a grace period).

Every child program starts in a process group of its own (spawn), and
stop_process ends that whole group, so no program that a child started
outlives the test.
"""
import json
import os
import pathlib
import select
import signal
import socket
import subprocess
import sys
import time

from timescale import HANG_GUARD

REPO = pathlib.Path(__file__).resolve().parents[2]
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

# name -> password known to every test gateway. The passwords are test data
# of a throwaway local server, never real credentials.
USERS = {"guest": "please", "alice": "s3cret-pw"}

START_TIMEOUT = HANG_GUARD  # a program's start on a loaded machine
LOG_TIMEOUT = HANG_GUARD    # the longest wait for a log entry that should come


def read_line(proc, timeout):
    """One line of the child's stdout within timeout seconds, or None."""
    deadline = time.monotonic() + timeout
    buf = b""
    fd = proc.stdout.fileno()
    # poll, not select: a process running many cases at once holds descriptors beyond select's 1,024.
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    while time.monotonic() < deadline:
        if not poller.poll(max(0.0, deadline - time.monotonic()) * 1000):
            break
        chunk = os.read(fd, 1)
        if not chunk:
            break
        if chunk == b"\n":
            return buf.decode()
        buf += chunk
    return None


def spawn(argv, **kw):
    """subprocess.Popen in a process group of its own (see stop_process)."""
    return subprocess.Popen(argv, start_new_session=True, **kw)


def _signal_group(proc, sig):
    try:
        os.killpg(proc.pid, sig)
    except ProcessLookupError:  # no such group (left, or not started by spawn): the child alone
        if proc.poll() is None:
            proc.send_signal(sig)


def stop_process(proc, grace=10):
    """Ends a child started by spawn and everything in its process group:
    SIGTERM to the group, then SIGKILL to what is left after grace seconds
    (and to the group's other members once the child itself has ended)."""
    if proc.poll() is None:
        _signal_group(proc, signal.SIGTERM)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            pass
    _signal_group(proc, signal.SIGKILL)
    proc.wait()
    for f in (proc.stdout, proc.stderr):
        if f:
            f.close()


class RunningGateway:
    """One gateway process: ports, certificate, log path and log readers."""

    def __init__(self, workdir, cfg=None, cert=None, key=None):
        workdir.mkdir(parents=True, exist_ok=True)
        cfg = dict(cfg or {})
        cfg.setdefault("users", USERS)
        self.cfg_path = workdir / "gateway.json"
        self.cfg_path.write_text(json.dumps(cfg))
        self.log_path = workdir / "gateway.jsonl"
        self.stderr_path = workdir / "gateway.err"
        self._stderr = open(self.stderr_path, "wb")
        self.proc = spawn(
            [PYTHON, "-m", "testgw", "--host", "127.0.0.1", "--config", str(self.cfg_path),
             "--log", str(self.log_path)] + (["--cert", str(cert), "--key", str(key)] if cert else []),
            cwd=REPO, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._stderr)
        line = read_line(self.proc, START_TIMEOUT)
        if not line:
            self.stop()
            raise RuntimeError("the gateway did not start: " + self.stderr_path.read_text(errors="replace"))
        self.ports = json.loads(line)
        self.db_port = self.ports["db_port"]
        self.https_port = self.ports["https_port"]
        self.cert = self.ports["cert"]

    # --- connection parameters --------------------------------------------
    def params(self, **kw):
        """Connection-parameter JSON for this gateway: plain TCP, QZ2, the
        user guest, no COP discovery; keyword arguments override or add
        (values are turned into strings, None removes the key)."""
        p = {"host": "127.0.0.1", "dbs_port": str(self.db_port), "https_port": str(self.https_port),
             "cop": "false", "sslmode": "DISABLE", "user": "guest", "password": USERS["guest"]}
        for k, v in kw.items():
            if v is None:
                p.pop(k, None)
            else:
                p[k] = v if isinstance(v, str) else str(v).lower() if isinstance(v, bool) else str(v)
        return json.dumps(p)

    def tls_params(self, **kw):
        """The same over TLS with the WebSocket upgrade on the HTTPS port."""
        kw.setdefault("sslmode", "REQUIRE")
        return self.params(**kw)

    # --- the message log ----------------------------------------------------
    def entries(self, event=None, conn=None, wait_for=None, timeout=LOG_TIMEOUT):
        """Log entries, optionally of one event and one connection number;
        waits up to timeout seconds until wait_for(entries) holds."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.log_path.read_text() if self.log_path.exists() else ""
            # What follows the last line break is a line the gateway is still writing.
            out = [json.loads(line) for line in text.split("\n")[:-1] if line.strip()]
            if event:
                out = [e for e in out if e["event"] == event]
            if conn is not None:
                out = [e for e in out if e.get("conn") == conn]
            if wait_for is None or wait_for(out) or time.monotonic() > deadline:
                return out
            time.sleep(0.05)

    def received(self, conn=None, wait_for=None, timeout=LOG_TIMEOUT):
        """The messages the gateway received (dir "in"), in order."""
        return [e for e in self.entries("message", conn, timeout=timeout,
                                        wait_for=(lambda es: wait_for([x for x in es if x.get("dir") == "in"]))
                                        if wait_for else None)
                if e.get("dir") == "in"]

    def kinds(self, conn=None, wait_for_kind=None, timeout=LOG_TIMEOUT):
        """The kind names of the received messages; waits for wait_for_kind when given."""
        msgs = self.received(conn, timeout=timeout,
                             wait_for=(lambda ms: any(m["kind_name"] == wait_for_kind for m in ms))
                             if wait_for_kind else None)
        return [m["kind_name"] for m in msgs]

    def connections(self):
        """The connection numbers the gateway opened, in order."""
        return [e["conn"] for e in self.entries("open")]

    def stop(self):
        stop_process(self.proc)
        self._stderr.close()


class RunningProxy:
    """tinyproxy in the foreground on a free loopback port."""

    def __init__(self, workdir, allow_ports=None, basic_auth=None):
        workdir.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.log_path = workdir / "tinyproxy.log"
        lines = [f"Port {self.port}", "Listen 127.0.0.1", "Timeout 30", "MaxClients 20", "Allow 127.0.0.1",
                 f'LogFile "{self.log_path}"', "LogLevel Connect"]
        for p in allow_ports or []:
            lines.append(f"ConnectPort {p}")
        if basic_auth:
            lines.append("BasicAuth {} {}".format(*basic_auth))
        self.conf_path = workdir / "tinyproxy.conf"
        self.conf_path.write_text("\n".join(lines) + "\n")
        self.proc = spawn(["/usr/bin/tinyproxy", "-d", "-c", str(self.conf_path)],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + START_TIMEOUT
        while not port_open(self.port):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                out = self.proc.stdout.read().decode(errors="replace") if self.proc.poll() is not None else ""
                self.stop()
                raise RuntimeError("tinyproxy did not start: " + out)
            time.sleep(0.05)
        self.url = f"http://127.0.0.1:{self.port}"

    def log(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    def stop(self):
        stop_process(self.proc, grace=5)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


CHROMIUM = "/usr/bin/chromium"
CHROMIUM_FLAGS = ("--headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking"
                  " --disable-component-update --disable-sync")


def _processes_with(text):
    pids = []
    for d in pathlib.Path("/proc").iterdir():
        if d.name.isdigit():
            try:
                if text.encode() in (d / "cmdline").read_bytes():
                    pids.append(int(d.name))
            except OSError:
                pass
    return pids


def end_browser(profile, grace=10):
    """Ends the Chromium processes run with the profile folder: the driver never
    stops the browser it started. They get grace seconds to end by themselves."""
    deadline = time.monotonic() + grace
    while _processes_with(str(profile)) and time.monotonic() < deadline:
        time.sleep(0.2)
    for pid in _processes_with(str(profile)):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
