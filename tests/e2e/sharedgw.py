"""One gateway that many cases of a table share, and a reader of its log
that reads on from where it stopped.

Each case logs on as a user of its own, and every fault of the gateway's
configuration names the user it is for (the fault selector `user`), so that
the cases of a table run one after another on one gateway without touching
each other's messages: the configuration holds the faults of every case.
The log of such a gateway grows with every case; LogTail reads each line
once, and parses only the lines of the connections a case asks about.
"""
import json
import re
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
    only when a case asks for the events of its connection."""

    def __init__(self, path):
        self.path = path
        self.pos = 0
        self.lines = []     # (connection or None, event, offset, length)
        self.parsed = {}    # offset -> entry
        self.users = {}     # user -> the connection number of its last logon

    def read(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.pos)
                data = f.read()
        except FileNotFoundError:
            return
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
                self.lines.append((conn, event, self.pos + at, nl - at))
                if event == "logon":
                    entry = json.loads(line)
                    if entry.get("result") == "ok":
                        self.users[entry.get("user")] = entry["conn"]
            at = nl + 1
        self.pos += end

    def entries(self, conn, event=None):
        """The entries of one connection (and one event), in order."""
        self.read()
        out = []
        with open(self.path, "rb") as f:
            for c, ev, offset, length in self.lines:
                if c != conn or (event and ev != event):
                    continue
                if offset not in self.parsed:
                    f.seek(offset)
                    self.parsed[offset] = json.loads(f.read(length))
                out.append(self.parsed[offset])
        return out

    def connection_of(self, user):
        self.read()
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
    """A gateway for a table of cases: users are the table's, faults each name
    their user; a checker connection (user guest) reads what the gateway kept."""

    def __init__(self, api, workdir, cfg, users):
        cfg = dict(cfg)
        cfg["users"] = dict(USERS, **{u: PASSWORD for u in users})
        # The checker connection idles while the cases of other gateways run: no idle bound closes it.
        cfg["transport"] = dict(cfg.get("transport", {}), idle_timeout=None)
        self.gw = RunningGateway(workdir, cfg)
        self.log = LogTail(self.gw.log_path)
        self.api = api
        err, self.checker = api.create(self.gw.params())
        assert err is None, err

    def params(self, user, **kw):
        return self.gw.params(user=user, password=PASSWORD, **kw)

    def stop(self):
        self.api.close(self.checker)
        self.gw.stop()
