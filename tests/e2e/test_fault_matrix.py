"""The fault matrix: every message of a logon, of an ordinary request (Start,
Continue, Cancel), of a procedure definition, of a result-set CSV export and
of Logoff, under each fault of the gateway's switches, through the exported
functions.

The cells are generated: MESSAGES (the steps that send a message, with the
gateway's selector for it) times FAULTS. Each cell starts a gateway whose one
fault hits that message on the connection under test, runs the step and
checks that
  - the call returns within its bound (the time limit plus a margin), with a
    clear error (a driver or database error line) or, where the cell allows
    it, success;
  - the connection is then either usable (a request succeeds) or cleanly
    closed (every later request fails with a clear error at once), and the
    close call returns within its bound;
  - the gateway's own log shows the fault fired on that message.
A crash ends the test process, so it fails the run.

Further messages (batches and elicited data, bulk load and export sessions)
join as entries of MESSAGES.
"""
import re
import threading
import time

import pytest

from gwfixture import gateway  # noqa: F401
from rowcalls import Rows

pytestmark = pytest.mark.slow

NO_BINDS = b"Z"
TIMEOUT = 1          # logon_timeout and request_timeout of the connection under test (seconds)
HOLD = 4             # a held answer comes this much later: past the time limit
MARGIN = 4           # what a bounded call may take beyond its time limit
CLEAR_ERROR = re.compile(r"^\[Version [^\]]+\] \[Session \d+\] \[Ostrelda (SQL Driver|Database)\] (\[Error \d+\] )?\S")

FAULTS = {
    "drop_before": {"action": "drop"},
    "drop_mid": {"action": "drop_mid"},
    "drop_after": {"action": "drop_after"},
    "held": {"action": "hold", "seconds": HOLD},
    "bad_length": {"action": "malformed", "what": "parcel_overrun"},
    "failure": {"action": "failure", "code": 9002, "text": "Failure injected by the gateway."},
}


def first_line(err):
    return err.splitlines()[0] if err else err


def assert_clear(err):
    assert err and CLEAR_ERROR.match(first_line(err)), err
    assert "Traceback" not in err


class Cell:
    """One connection under test (connection 2 of its gateway; connection 1 set the data up)."""

    def __init__(self, api, gw, params):
        self.api, self.gw, self.params = api, gw, params
        self.go = Rows(api, "go")
        self.conn = 0

    def connect(self):
        err, self.conn = self.api.create(self.gw.params(**self.params))
        return err

    def request(self, sql, fetch=True):
        """Runs one request to its end (all rows, every result set); its first error."""
        err, h = self.go.create(self.conn, sql, NO_BINDS)
        if err:
            return err
        while fetch:
            ferr, got = self.go.fetch(h)
            if ferr:
                self.go.close(h)
                return ferr
            if got is None:
                nerr, avail = self.go.next_result(h)
                if nerr:
                    self.go.close(h)
                    return nerr
                if avail != b"Y":
                    break
        return self.go.close(h)

    def first_row_then_close(self, sql):
        """Fetches one row and closes the rows early (the Cancel)."""
        err, h = self.go.create(self.conn, sql, NO_BINDS)
        if err:
            return err
        ferr, _ = self.go.fetch(h)
        cerr = self.go.close(h)
        return ferr or cerr


# ---- the data connection 1 sets up, shared by the steps ----
BIG_ROWS = 120
SETUP = ["CREATE TABLE big (a INTEGER, b VARCHAR(100))",
         ";".join(f"INSERT INTO big VALUES ({i}, '{'x' * 90}')" for i in range(BIG_ROWS))]
BIG_SELECT = "SELECT a, b FROM big ORDER BY a"
SEGMENT = 999496   # bytes of a procedure text that go in one segment
PROCEDURE = "REPLACE PROCEDURE pbig (IN lim INTEGER) BEGIN /* " + "x" * (SEGMENT + 100) + \
    " */ UPDATE big SET a = a WHERE a <= lim; END;"


# ---- the steps: each sends the faulted message ----
def logon(cell, out):
    return cell.connect()


def start(cell, out):
    return cell.request("SELECT a FROM big WHERE a < 3 ORDER BY a")


def continue_(cell, out):
    return cell.request(BIG_SELECT)


def cancel(cell, out):
    return cell.first_row_then_close(BIG_SELECT)


def procedure(cell, out):
    return cell.request(PROCEDURE)


def export(cell, out):
    return cell.request("{fn ostrelda_write_csv(%s)}%s" % (out / "e.csv", BIG_SELECT))


def logoff(cell, out):
    h, cell.conn = cell.conn, 0
    return cell.api.close(h)


# name: (step, gateway selector, connection parameters, logon step?, cells where success is allowed)
# The selector counts only messages after the logon on the connection under
# test ("skip" adds the logon's own messages of that kind, see logon_kinds).
AFTER_DROP = {"drop_after"}
MESSAGES = {
    "Config": (logon, {"kind": "Config"}, {}, True, set()),
    "Assign": (logon, {"kind": "Assign"}, {}, True, set()),
    "SSO_1": (logon, {"kind": "SSO"}, {}, True, set()),
    "Connect": (logon, {"kind": "Connect"}, {}, True, AFTER_DROP),
    "LDAP_SSO_1": (logon, {"kind": "SSO"}, {"logmech": "LDAP", "logdata": "alice@@s3cret-pw"}, True, set()),
    "LDAP_Connect": (logon, {"kind": "Connect"}, {"logmech": "LDAP", "logdata": "alice@@s3cret-pw"}, True,
                     AFTER_DROP),
    "Start": (start, {"kind": "Start"}, {}, False, AFTER_DROP),
    "Continue": (continue_, {"kind": "Continue"}, {"max_message_body": "2000"}, False, set()),
    "Cancel": (cancel, {"kind": "Cancel"}, {"max_message_body": "2000"}, False, AFTER_DROP),
    "Procedure_1": (procedure, {"kind": "Start"}, {}, False, set()),
    "Procedure_2": (procedure, {"kind": "Start", "skip": 1}, {}, False, AFTER_DROP),
    "Export_Start": (export, {"kind": "Start"}, {"max_message_body": "2000"}, False, set()),
    "Export_Continue": (export, {"kind": "Continue"}, {"max_message_body": "2000"}, False, set()),
    "Logoff": (logoff, {"kind": "Logoff"}, {}, False, set(FAULTS)),
}

_logon_kinds = {}


def logon_kinds(api, gateway, params):  # noqa: F811
    """The message kinds of one logon with these parameters, from a probe gateway."""
    key = tuple(sorted(params.items()))
    if key not in _logon_kinds:
        gw = gateway()
        err, h = api.create(gw.params(**params))
        assert err is None, err
        _logon_kinds[key] = gw.kinds()
        assert api.close(h) is None
    return _logon_kinds[key]


def cells():
    for message in MESSAGES:
        for fault in FAULTS:
            yield pytest.param(message, fault, id=f"{message}-{fault}")


@pytest.mark.parametrize("message,fault", cells())
def test_fault_matrix(api, gateway, tmp_path, message, fault):  # noqa: F811
    step, selector, params, is_logon, may_succeed = MESSAGES[message]
    params = dict(params, logon_timeout=str(TIMEOUT), request_timeout=str(TIMEOUT))
    selector = dict(selector)
    if not is_logon:
        # The messages of this kind that the logon itself sends pass first.
        kind = "Continue" if selector["kind"] == "Cancel" else selector["kind"]
        before = sum(1 for k in logon_kinds(api, gateway, params) if k == kind and selector["kind"] != "Cancel")
        selector["skip"] = selector.get("skip", 0) + before
    gw = gateway({"faults": [dict(FAULTS[fault], connection=2, times=1, **selector)]})

    # Connection 1 sets up the data (it shares the gateway's database).
    err, setup = api.create(gw.params())
    assert err is None, err
    go = Rows(api, "go")
    for sql in SETUP:
        e, h = go.create(setup, sql, NO_BINDS)
        assert e is None, e
        assert go.close(h) is None
    assert api.close(setup) is None

    cell = Cell(api, gw, params)
    if not is_logon:
        assert cell.connect() is None
    bound = TIMEOUT + MARGIN + (10 if message.startswith("Procedure") else 0)
    t0 = time.monotonic()
    err = step(cell, tmp_path)
    elapsed = time.monotonic() - t0
    assert elapsed < bound, f"{message}/{fault}: {elapsed:.1f} s"
    if err is None:
        assert fault in may_succeed, f"{message}/{fault}: the call succeeded under the fault"
    else:
        assert_clear(err)
        if fault == "failure":
            assert "[Error 9002] Failure injected by the gateway." in first_line(err), err
    assert any(e.get("conn") == 2 for e in gw.entries("fault", wait_for=bool)), "the fault did not fire"

    # Usable, or cleanly closed: every later request fails at once with a clear error.
    if cell.conn:
        t0 = time.monotonic()
        after = cell.request("SELECT a FROM big WHERE a = 1")
        if after is not None:
            assert_clear(after)
            again = cell.request("SELECT a FROM big WHERE a = 1")
            assert_clear(again)
        elif fault == "failure" or fault == "held":
            pass  # the session goes on after a failure parcel or an aborted request
        assert time.monotonic() - t0 < 2 * (TIMEOUT + MARGIN)
        t0 = time.monotonic()
        cerr = api.close(cell.conn)
        assert cerr is None or CLEAR_ERROR.match(first_line(cerr)), cerr
        assert time.monotonic() - t0 < TIMEOUT + MARGIN
    elif is_logon:
        assert err is not None or fault in may_succeed


def test_fault_matrix_covers_every_message_and_fault():
    """The matrix is the product of its two tables, nothing copied by hand."""
    ids = [p.id for p in cells()]
    assert len(ids) == len(set(ids)) == len(MESSAGES) * len(FAULTS)


def test_cancel_from_another_thread_while_the_answer_is_held(api, gateway):  # noqa: F811
    """goCancelRequest from a second thread ends a held request with the cancel error
    within the bound; the session goes on."""
    gw = gateway({"faults": [{"action": "hold", "seconds": HOLD, "kind": "Start", "connection": 1,
                              "skip": 0, "times": 1}]})
    err, conn = api.create(gw.params(request_timeout="30"))
    assert err is None, err
    go = Rows(api, "go")
    timer = threading.Timer(0.5, lambda: api.cancel(conn))
    timer.start()
    t0 = time.monotonic()
    e, h = go.create(conn, "SELECT 1", NO_BINDS)
    timer.join()
    assert time.monotonic() - t0 < HOLD
    assert e is not None
    assert_clear(e)
    assert "The context associated with this SQL request has been canceled by another thread." in e, e
    e, h = go.create(conn, "SELECT 2", NO_BINDS)
    assert e is None, e
    assert go.close(h) is None
    assert api.close(conn) is None


def test_cancel_whose_abort_the_server_accepts_with_success(api, gateway):  # noqa: F811
    """The server answers the Abort with a bare success parcel (as it does when the
    request's own answer had already gone out): the request still reports the cancel
    error, sends no Cancel for a request the server has dropped, and the session
    goes on in step."""
    import struct
    success = struct.pack(">HIHHHH", 1, 0, 0, 0, 0, 0).hex()  # statement 1, nothing else
    gw = gateway({"faults": [{"action": "hold", "seconds": HOLD, "kind": "Start", "connection": 1,
                              "skip": 0, "times": 1}],
                  "requests": {"abort_reply": {"parcels": [{"flavor": 8, "hex": success}]}}})
    err, conn = api.create(gw.params(request_timeout="30"))
    assert err is None, err
    go = Rows(api, "go")
    timer = threading.Timer(0.5, lambda: api.cancel(conn))
    timer.start()
    e, h = go.create(conn, "SELECT 1", NO_BINDS)
    timer.join()
    assert e is not None
    assert_clear(e)
    assert "The context associated with this SQL request has been canceled by another thread." in e, e
    for text in ("SELECT 2", "SELECT 3"):
        e, h = go.create(conn, text, NO_BINDS)
        assert e is None, e
        assert go.close(h) is None
    assert api.close(conn) is None
    # Start, Abort, then the next two Starts: no Cancel for the dropped request.
    kinds = gw.kinds(conn=1, wait_for_kind="Logoff")
    assert kinds[kinds.index("Abort") - 1:] == ["Start", "Abort", "Start", "Start", "Logoff"], kinds
    assert not gw.entries("refused"), gw.entries("refused")
