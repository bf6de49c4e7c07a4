"""The local gateway: a server for the driver's wire protocol, for tests and the demo.

    /usr/bin/python3 testgw/gateway.py [--host H] [--db-port N] [--https-port M]
        [--cert PEM --key PEM] [--config FILE.json] [--log FILE.jsonl] [--database FILE.sqlite]

Listens on the database port (plain TCP) and on the HTTPS port (TLS, then the
WebSocket upgrade on /gateway); port 0 picks a free port. Once both listen it
prints one JSON line on stdout, {"db_port": N, "https_port": M, "cert": PEM,
"pid": P}, and serves until SIGTERM or SIGINT. Each connection runs on its own
thread. Without --cert a throwaway self-signed certificate for localhost is
made in a temporary directory (the "cert" path of the line; tests may trust it).
Requests run as SQL on one SQLite file that all sessions share (--database,
else sql.database, else a temporary file removed at exit).
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import sys
import tempfile
import threading
import time

if __package__ in (None, ""):
    _here = os.path.dirname(os.path.abspath(__file__))
    if sys.path and os.path.abspath(sys.path[0]) == _here:
        sys.path.pop(0)
    sys.path.insert(0, os.path.dirname(_here))

from testgw import config as gwconfig  # noqa: E402
from testgw.gwlog import GatewayLog  # noqa: E402
from testgw.session import Session  # noqa: E402
from testgw.transport import (Transport, WebSocketTransport, accept_upgrade,  # noqa: E402
                              make_certificate, server_tls_context)
from testgw.wire import KIND_BY_NAME, ProtocolError  # noqa: E402


class Gateway:
    def __init__(self, cfg, log, tls_context):
        self.cfg = cfg
        self.log = log
        self.tls = tls_context
        self._lock = threading.Lock()
        self._next_session = cfg["logon"]["first_session_number"]
        self._connections = 0
        # Per fault, ("message" or "request", its index): the messages or requests its selectors
        # matched, and those it met.
        self._fault_matches = {}
        self._fault_counts = {}
        self.database = None
        self.stopping = threading.Event()

    def next_session(self):
        with self._lock:
            n = self._next_session
            self._next_session += 1
            return n

    def next_connection(self):
        with self._lock:
            self._connections += 1
            return self._connections

    @staticmethod
    def _connection_matches(f, conn, user, role):
        """Whether the selectors a fault of either list shares name this connection: `connection`
        (its number), `user` (the user it logged on as) and `role` (its bulk session role)."""
        return not (("connection" in f and f["connection"] != conn) or ("user" in f and f["user"] != user)
                    or ("role" in f and f["role"] != role))

    def _counted(self, key, f):
        """Counts a message or request that every selector of fault f matched: False while `skip`
        lets it pass, and once the fault has met `times` of them."""
        with self._lock:
            seen = self._fault_matches.get(key, 0)
            self._fault_matches[key] = seen + 1
            if seen < f.get("skip", 0):
                return False
            used = self._fault_counts.get(key, 0)
            if "times" in f and used >= f["times"]:
                return False
            self._fault_counts[key] = used + 1
            return True

    def fault_for(self, conn, index, kind, event=None, cancel=False, role=None, text=lambda: "", user=None):
        """The first configured fault whose selectors all match, counting its uses.
        Kind "Cancel" names the Continue messages that carry the cancel parcel,
        "Continue" the others; `skip` lets that many matching messages pass first;
        `role` is the bulk session role, `request_text` a part of the request text,
        `request_match` a regular expression searched in it, `user` the user the
        connection logged on as (no message before the logon matches it)."""
        for i, f in enumerate(self.cfg["faults"]):
            if not self._connection_matches(f, conn, user, role):
                continue
            if "request_text" in f and f["request_text"] not in text():
                continue
            if "request_match" in f and not re.search(f["request_match"], text(), re.S):
                continue
            if "message" in f and f["message"] != index:
                continue
            if (f.get("kind") == "Upgrade") != (event == "upgrade"):
                continue
            if "kind" in f and event != "upgrade":
                if f["kind"] == "Cancel":
                    if not cancel:
                        continue
                elif KIND_BY_NAME.get(f["kind"], f["kind"]) != kind or cancel:
                    continue
            if self._counted(("message", i), f):
                return f
        return None

    def request_faults(self, conn, user, role, text):
        """The request faults (index, fault) that meet a request with this text on this connection:
        those whose selectors (`match`, a regular expression searched in the text, and the
        connection's selectors) all match, each counted as fault_for counts a message."""
        out = []
        for i, f in enumerate(self.cfg["requests"]["faults"]):
            if not self._connection_matches(f, conn, user, role):
                continue
            if "match" in f and not re.search(f["match"], text, re.S):
                continue
            if self._counted(("request", i), f):
                out.append((i, f))
        return out

    # ------------------------------------------------------------ serving
    def serve_connection(self, sock, https):
        # Replies go out at once (no Nagle delay behind the client's delayed ACK).
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        number = self.next_connection()
        limits = self.cfg["transport"]
        try:
            if https:
                sock.settimeout(limits["idle_timeout"])
                try:
                    tls = self.tls.wrap_socket(sock, server_side=True)
                except (OSError, ValueError) as e:
                    self.log.write("close", conn=number, transport="wss",
                                   reason=f"TLS handshake failed: {e.__class__.__name__}")
                    sock.close()
                    return
                fault = self.fault_for(number, 0, None, event="upgrade")
                status = fault.get("status_line", "HTTP/1.1 200 OK") if fault else None
                try:
                    _, upgraded = accept_upgrade(tls, status)
                except (ProtocolError, OSError) as e:
                    self.log.write("refused", conn=number, transport="wss", index=0, reason=str(e))
                    tls.close()
                    return
                self.log.write("upgrade", conn=number, transport="wss", accepted=upgraded,
                               tls_version=tls.version(), cipher=tls.cipher()[0])
                if not upgraded:
                    tls.close()
                    return
                transport = WebSocketTransport(tls, limits["max_message_bytes"], limits["idle_timeout"])
            else:
                transport = Transport(sock, limits["max_message_bytes"], limits["idle_timeout"])
            Session(self, transport, number).run()
        except Exception as e:  # a broken connection must never stop the gateway
            self.log.write("close", conn=number, reason=f"internal error: {e.__class__.__name__}: {e}")
            try:
                sock.close()
            except OSError:
                pass

    def accept_loop(self, listener, https):
        while not self.stopping.is_set():
            try:
                sock, _ = listener.accept()
            except OSError:
                if self.stopping.is_set():
                    return
                continue
            threading.Thread(target=self.serve_connection, args=(sock, https), daemon=True).start()


def init_database(path):
    """WAL journal, so that sessions read while another writes."""
    c = sqlite3.connect(path)
    c.execute("PRAGMA journal_mode=WAL")
    c.close()


def listen(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(64)
    return s


class StopSignals:
    """Notes SIGTERM and SIGINT, from the moment it is made: the gateway then
    stops and removes its folders, also when stopped while it starts.

    The handler only sets a flag. Python runs a handler in the main thread
    between two of its steps, so one that took a lock (Event.set) could wait
    for a lock the main thread held at that step, for ever; the gateway would
    then hang until killed and leave its folders behind."""

    def __init__(self):
        self.received = False
        for signum in (signal.SIGTERM, signal.SIGINT):
            signal.signal(signum, self._note)

    def _note(self, signum, frame):
        self.received = True

    def wait(self, poll=0.1):
        """Returns once a stop signal has come (at once if one came before)."""
        while not self.received:
            time.sleep(poll)


def main(argv=None):
    stops = StopSignals()
    ap = argparse.ArgumentParser(description="Local gateway for the driver's tests and demo.")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--db-port", type=int, default=0)
    ap.add_argument("--https-port", type=int, default=0)
    ap.add_argument("--cert", help="PEM certificate chain for the HTTPS port")
    ap.add_argument("--key", help="PEM private key for --cert")
    ap.add_argument("--config", help="JSON configuration file")
    ap.add_argument("--log", help="JSON-lines log of every message")
    ap.add_argument("--database", help="SQLite file of the SQL engine (default: sql.database, else a "
                                       "temporary file removed at exit)")
    args = ap.parse_args(argv)

    try:
        cfg = gwconfig.load(args.config)
    except (OSError, gwconfig.ConfigError) as e:
        print(f"testgw: {e}", file=sys.stderr)
        return 2
    if bool(args.cert) != bool(args.key):
        print("testgw: --cert and --key go together", file=sys.stderr)
        return 2
    # The ports first: a port in use ends the gateway before it has written
    # anything.
    try:
        db = listen(args.host, args.db_port)
        https = listen(args.host, args.https_port)
    except OSError as e:
        print(f"testgw: cannot listen on {args.host}: {e.strerror}", file=sys.stderr)
        return 2
    folders = []
    try:
        return serve(args, cfg, db, https, folders, stops)
    finally:
        for folder in folders:
            shutil.rmtree(folder, ignore_errors=True)


def serve(args, cfg, db, https, folders, stops):
    """Serves on the two listening sockets until a stop signal; the temporary
    folders it makes are added to folders, which the caller removes."""
    cert, key = args.cert, args.key
    if not cert:
        folders.append(tempfile.mkdtemp(prefix="testgw-"))
        cert, key = make_certificate(folders[-1])
    tls = server_tls_context(cert, key, cfg["transport"]["tls_min_version"])
    log = GatewayLog(args.log)
    gw = Gateway(cfg, log, tls)
    gw.database = args.database or cfg["sql"]["database"]
    if not gw.database:
        folders.append(tempfile.mkdtemp(prefix="testgw-db-"))
        gw.database = os.path.join(folders[-1], "gateway.sqlite")
    init_database(gw.database)
    ports = {"db_port": db.getsockname()[1], "https_port": https.getsockname()[1],
             "cert": os.path.abspath(cert), "pid": os.getpid()}
    log.write("listen", **ports)

    for listener, is_https in ((db, False), (https, True)):
        threading.Thread(target=gw.accept_loop, args=(listener, is_https), daemon=True).start()
    print(json.dumps(ports), flush=True)
    # A short poll: a stopped gateway removes its folders at once, before a
    # caller's grace period runs out and it is killed.
    stops.wait(0.1)
    gw.stopping.set()
    for listener in (db, https):
        listener.close()
    log.write("stop")
    log.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
