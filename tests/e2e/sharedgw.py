"""One gateway that many cases of a table share, and a reader of its log
that reads on from where it stopped.

Each case logs on as a user of its own, and every fault of the gateway's
configuration names the user it is for (the fault selector `user`), so that
the cases of a table run on one gateway, at once, without touching each
other's messages: the configuration holds the faults of every case. Each
user has a database of its own (sql.database_per_user), so that no case
waits for another's write transaction; a case reads what the gateway kept on
a second connection of its user (checker), whose requests no fault matches.
The log of such a gateway grows with every case; LogTail reads each line
once, and parses only the lines of the connections a case asks about.
"""
import collections
import json
import os
import re
import threading
import time

from gwprocess import USERS, RunningGateway
from timescale import HANG_GUARD

# The password of every case's user: test data of a throwaway local server.
PASSWORD = "case-pw"

# What a fault does with a message's answer for each interruption that sends an Abort: holds it until the
# Abort stops the request (a cancel, the time limit), lets it cross the Abort (it goes once the Abort is
# pending), keeps it and the Abort's answer back for good (the Abort unanswered), or both. The hang guard
# bounds each wait for the Abort.
ANSWER_FAULTS = {
    "cancel": {"action": "hold", "seconds": HANG_GUARD},
    "time limit": {"action": "hold", "seconds": HANG_GUARD},
    "cross": {"action": "cross", "seconds": HANG_GUARD},
    "Abort unanswered": {"action": "hold_abort", "wait": HANG_GUARD, "seconds": None},
    "cross, Abort unanswered": {"action": "cross", "seconds": HANG_GUARD, "abort_seconds": None},
}


def answer_fault(at, brk):
    """The fault with the selectors at that meets a message's answer as the interruption brk needs."""
    return dict(at, **ANSWER_FAULTS[brk])

_HEAD = re.compile(rb'"conn": (\d+)')
_EVENT = re.compile(rb'"event": "(\w+)"')


class LogTail:
    """The gateway's JSON-lines log, read on from the last position: each line
    is looked at once (its connection and event from its head), and parsed
    only when a case asks for the events of its connection. Safe to use from
    the threads of cases run at once."""

    def __init__(self, path):
        self.path = path
        self.pos = 0
        self.lines = collections.defaultdict(list)  # connection or None -> [(event, offset, length)]
        self.parsed = {}    # offset -> entry
        self.users = {}     # user -> the connection number of its last logon
        self.lock = threading.Lock()
        self.fd = None      # the log, open while the gateway runs

    def close(self):
        with self.lock:
            if self.fd is not None:
                os.close(self.fd)
                self.fd = None

    def _read(self):
        if self.fd is None:
            try:
                self.fd = os.open(self.path, os.O_RDONLY | os.O_CLOEXEC)
            except FileNotFoundError:
                return
        # One read of what is new (the cases of a table poll often).
        data = b""
        while True:
            chunk = os.pread(self.fd, 1 << 20, self.pos + len(data))
            data += chunk
            if len(chunk) < 1 << 20:
                break
        end = data.rfind(b"\n") + 1  # what follows the last line break is still being written
        at = 0
        while at < end:
            nl = data.index(b"\n", at)
            line = data[at:nl]
            if line.strip():
                head = line[:400]
                conn = _HEAD.search(head)
                event = _EVENT.search(head)
                conn = int(conn.group(1)) if conn else None
                event = event.group(1).decode() if event else json.loads(line)["event"]
                self.lines[conn].append((event, self.pos + at, nl - at))
                if event == "logon":
                    entry = json.loads(line)
                    if entry.get("result") == "ok":
                        self.users[entry.get("user")] = entry["conn"]
            at = nl + 1
        self.pos += end

    def entries(self, conn, event=None):
        """The entries of one connection (and one event), in order."""
        with self.lock:
            self._read()
            out = []
            for ev, offset, length in self.lines.get(conn, ()):
                if event and ev != event:
                    continue
                if offset not in self.parsed:
                    self.parsed[offset] = json.loads(os.pread(self.fd, length, offset))
                out.append(self.parsed[offset])
            return out

    def connection_of(self, user):
        """The connection of the user's last logon (read from the log once that logon has answered)."""
        with self.lock:
            self._read()
            return self.users.get(user)

    def wait(self, predicate, stop=None, timeout=HANG_GUARD):
        """Whether predicate() holds before timeout seconds (the hang guard)
        pass or stop() holds; asked every 20 ms."""
        deadline = time.monotonic() + timeout
        while True:
            if predicate():
                return True
            if (stop and stop()) or time.monotonic() > deadline:
                return predicate()
            time.sleep(0.02)


class SharedGateway:
    """A gateway for a table of cases: users are the table's, each with a database of its own, and faults each
    name their user."""

    def __init__(self, workdir, cfg, users):
        cfg = dict(cfg)
        cfg["users"] = dict(USERS, **{u: PASSWORD for u in users})
        cfg["sql"] = dict(cfg.get("sql", {}), database_per_user=True)
        # A checker idles while its case waits (the hang guard, where a rule is broken): no idle bound closes it.
        cfg["transport"] = dict(cfg.get("transport", {}), idle_timeout=None)
        self.gw = RunningGateway(workdir, cfg)
        self.log = LogTail(self.gw.log_path)

    def params(self, user, **kw):
        return self.gw.params(user=user, password=PASSWORD, **kw)

    def stop(self):
        self.gw.stop()
        self.log.close()
