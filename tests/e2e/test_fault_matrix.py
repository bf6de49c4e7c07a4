"""The fault matrix: every message of a logon, of an ordinary request (Start,
Continue, Cancel), of a batch (a segment's Start, the elicited answers of a
deferred value and of a client file), of a procedure definition, of a
result-set CSV export, of a bulk load and a bulk export (each session role)
and of Logoff, under each fault of the gateway's switches, through the
exported functions.

The cells are generated: MESSAGES (the steps that send a message, with the
gateway's selector for it) times FAULTS. Each cell starts a gateway whose one
fault hits that message on the connection under test, runs the step and
checks that
  - the call returns, with a clear error (a driver or database error line)
    or, where the cell allows it, success: under a held answer long before
    the answer would have come (its time limit ended it), under the other
    faults within a bound that only guards against a hang;
  - the connection is then either usable (a request succeeds) or cleanly
    closed (every later request fails with a clear error), and the close
    call returns;
  - the gateway's own log shows the fault fired on that message;
  - every session a bulk job opened is logged off or closed by then.
A crash ends the test process, so it fails the run.
"""
import re
import threading
import time
from collections import namedtuple

import pytest

from gwfixture import gateway  # noqa: F401
from rowcalls import Rows
from rowformat import bind_buffer
from timescale import HANG_GUARD, time_limits

pytestmark = [pytest.mark.slow, pytest.mark.spread]  # many cells, each with a gateway of its own

NO_BINDS = b"Z"
# logon_timeout and request_timeout of the connection under test where no
# answer is held (a held one meets the tests' time limits): the gateway's
# answers never meet it
LONG_TIMEOUT = round(HANG_GUARD / 2)
HOLD = HANG_GUARD    # a held answer comes this much later, unless an Abort or the client's close ends the hold:
                     # far past the time limit, so that a call which returns before HOLD / 2 was ended by its limit
MARGIN = HANG_GUARD / 2  # what a call that the gateway's fault ends may take beyond that (guards a hang only)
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

    def request(self, sql, fetch=True, binds=NO_BINDS):
        """Runs one request to its end (all rows, every result set); its first error."""
        err, h = self.go.create(self.conn, sql, binds)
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
         ";".join(f"INSERT INTO big VALUES ({i}, '{'x' * 90}')" for i in range(BIG_ROWS)),
         "CREATE TABLE tb (a INTEGER, b VARCHAR(20))",
         "CREATE TABLE tc (k INTEGER, c CLOB)"]
BIG_SELECT = "SELECT a, b FROM big ORDER BY a"
SEGMENT = 999496   # bytes of a procedure text that go in one segment
PROCEDURE = "REPLACE PROCEDURE pbig (IN lim INTEGER) BEGIN /* " + "x" * (SEGMENT + 100) + \
    " */ UPDATE big SET a = a WHERE a <= lim; END;"


ROWS = bind_buffer([[(b"I", i), (b"S", f"r{i}")] for i in range(1, 11)])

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


def batch(cell, out):
    return cell.request("INSERT INTO tb (a, b) VALUES (?, ?)", binds=ROWS)


def deferred(cell, out):
    # 40,000 characters go in four elicited chunks (MaxUsingDataSizeInBytes 10,100).
    return cell.request("INSERT INTO tc VALUES (?, ?)", binds=bind_buffer([[(b"I", 1), (b"S", "d" * 40000)]]))


def client_file(cell, out):
    # 50,000 bytes go in three elicited chunks (MaxRequestSizeInBytes 20,100).
    path = out / "in.txt"
    path.write_text("f" * 50000)
    return cell.request(f"INSERT INTO tc VALUES (?, CLIENTFILE('{path}'))", binds=bind_buffer([[(b"I", 1)]]))


def bulk_load(cell, out):
    return cell.request("{fn ostrelda_require_brimfill}INSERT INTO tb (a, b) VALUES (?, ?)", binds=ROWS)


def bulk_export(cell, out):
    return cell.request("{fn ostrelda_require_brimdrain}" + BIG_SELECT)


def logoff(cell, out):
    h, cell.conn = cell.conn, 0
    return cell.api.close(h)


# A message of the matrix: the step that sends it, the gateway's selector for
# it, the connection parameters, whether it belongs to the logon, the faults
# under which the call may succeed, gateway settings of its own, and whether
# it runs a bulk job. The selector counts only messages after the logon on the
# connection under test ("skip" adds the logon's own messages of that kind,
# see logon_kinds); a selector with a bulk session "role" picks that session's
# messages instead (and "request_text" a request holding that text).
Message = namedtuple("Message", "step selector params logon may_succeed cfg bulk",
                     defaults=({}, False, frozenset(), {}, False))
AFTER_DROP = {"drop_after"}
DEFERRED = {"config_response": {"limits": {"MaxUsingDataSizeInBytes": 10100}}}
CLIENT_FILE = {"config_response": {"limits": {"MaxRequestSizeInBytes": 20100}}}
EXPORT = {"export": {"block_rows": 10}}
BULK = {"sessions": "2", "logon_timeout": "20"}  # the bulk sessions' logons are not under test
MESSAGES = {
    "Config": Message(logon, {"kind": "Config"}, {}, True),
    "Assign": Message(logon, {"kind": "Assign"}, {}, True),
    "SSO_1": Message(logon, {"kind": "SSO"}, {}, True),
    "Connect": Message(logon, {"kind": "Connect"}, {}, True, AFTER_DROP),
    "LDAP_SSO_1": Message(logon, {"kind": "SSO"}, {"logmech": "LDAP", "logdata": "alice@@s3cret-pw"}, True),
    "LDAP_Connect": Message(logon, {"kind": "Connect"}, {"logmech": "LDAP", "logdata": "alice@@s3cret-pw"}, True,
                            AFTER_DROP),
    "Start": Message(start, {"kind": "Start"}, {}, False, AFTER_DROP),
    "Continue": Message(continue_, {"kind": "Continue"}, {"max_message_body": "2000"}),
    "Cancel": Message(cancel, {"kind": "Cancel"}, {"max_message_body": "2000"}, False, AFTER_DROP),
    "Batch_Start": Message(batch, {"kind": "Start"}, {}, False, AFTER_DROP),
    "Batch_Value_1": Message(deferred, {"kind": "Elicit"}, {}, False, set(), DEFERRED),
    "Batch_Value_3": Message(deferred, {"kind": "Elicit", "skip": 2}, {}, False, AFTER_DROP, DEFERRED),
    "Batch_File_1": Message(client_file, {"kind": "Elicit"}, {}, False, set(), CLIENT_FILE),
    "Batch_File_3": Message(client_file, {"kind": "Elicit", "skip": 2}, {}, False, AFTER_DROP, CLIENT_FILE),
    "Procedure_1": Message(procedure, {"kind": "Start"}),
    "Procedure_2": Message(procedure, {"kind": "Start", "skip": 1}, {}, False, AFTER_DROP),
    "Export_Start": Message(export, {"kind": "Start"}, {"max_message_body": "2000"}),
    "Export_Continue": Message(export, {"kind": "Continue"}, {"max_message_body": "2000"}),
    "Load_Begin": Message(bulk_load, {"role": "control", "request_text": "BEGIN LOADING"}, BULK, bulk=True),
    "Load_Data_1": Message(bulk_load, {"role": "load_data", "kind": "Start"}, BULK, bulk=True),
    "Load_Data_2": Message(bulk_load, {"role": "load_data", "kind": "Start", "skip": 1}, BULK, bulk=True),
    "Load_Checkpoint": Message(bulk_load, {"role": "control", "request_text": "CHECKPOINT"}, BULK, bulk=True),
    "Load_End": Message(bulk_load, {"role": "control", "request_text": "END LOADING"}, BULK, bulk=True),
    "Drain_Begin": Message(bulk_export, {"role": "control", "request_text": "BEGIN BRIMDRAIN"}, BULK, cfg=EXPORT, bulk=True),
    "Drain_Select": Message(bulk_export, {"role": "control", "request_text": BIG_SELECT}, BULK, cfg=EXPORT, bulk=True),
    "Drain_Block_1": Message(bulk_export, {"role": "export_data", "kind": "Start"}, BULK, cfg=EXPORT, bulk=True),
    "Drain_Block_5": Message(bulk_export, {"role": "export_data", "kind": "Start", "skip": 4}, BULK, cfg=EXPORT,
                             bulk=True),
    "Drain_End": Message(bulk_export, {"role": "control", "request_text": "END BRIMDRAIN"}, BULK, may_succeed=AFTER_DROP,
                         cfg=EXPORT, bulk=True),
    "Logoff": Message(logoff, {"kind": "Logoff"}, {}, False, set(FAULTS)),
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
    step, selector, params, is_logon, may_succeed, cfg, is_bulk = MESSAGES[message]
    selector = dict(selector)
    if "role" not in selector:
        selector["connection"] = 2
    if not is_logon and "role" not in selector:
        # The messages of this kind that the logon itself sends pass first.
        kind = "Continue" if selector["kind"] == "Cancel" else selector["kind"]
        before = sum(1 for k in logon_kinds(api, gateway, params) if k == kind and selector["kind"] != "Cancel")
        selector["skip"] = selector.get("skip", 0) + before
    def fired(gw):
        return any(e.get("conn") == 2 or "role" in selector for e in gw.entries("fault"))

    # Only a held answer is to meet the time limit (with a longer one while the
    # steps before it outlast it, see time_limits): under the other faults a
    # short one would race the gateway's answers on a loaded machine.
    for n, limit in enumerate(time_limits() if fault == "held" else [LONG_TIMEOUT]):
        folder = tmp_path / f"try{n}"
        folder.mkdir()
        gw = gateway(dict(cfg, faults=[dict(FAULTS[fault], times=1, **selector)]))

        # Connection 1 sets up the data (it shares the gateway's database).
        err, setup = api.create(gw.params())
        assert err is None, err
        go = Rows(api, "go")
        for sql in SETUP:
            e, h = go.create(setup, sql, NO_BINDS)
            assert e is None, e
            assert go.close(h) is None
        assert api.close(setup) is None

        cell = Cell(api, gw, dict({"logon_timeout": str(limit), "request_timeout": str(limit)}, **params))
        if not is_logon:
            assert cell.connect() is None
        bound = HOLD / 2 if fault == "held" else limit + MARGIN
        t0 = time.monotonic()
        err = step(cell, folder)
        elapsed = time.monotonic() - t0
        if fault != "held" or fired(gw):
            break
    assert elapsed < bound, f"{message}/{fault}: {elapsed:.1f} s"
    if err is None:
        assert fault in may_succeed, f"{message}/{fault}: the call succeeded under the fault"
    else:
        assert_clear(err)
        if fault == "failure":
            # (a batch's first line is its 528 error, caused by the failure)
            assert "[Error 9002] Failure injected by the gateway." in err, err
    assert any(e.get("conn") == 2 or "role" in selector for e in gw.entries("fault", wait_for=bool)), \
        "the fault did not fire"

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
        assert time.monotonic() - t0 < HANG_GUARD
        t0 = time.monotonic()
        cerr = api.close(cell.conn)
        assert cerr is None or CLEAR_ERROR.match(first_line(cerr)), cerr
        assert time.monotonic() - t0 < HANG_GUARD
    elif is_logon:
        assert err is not None or fault in may_succeed
    if is_bulk:
        # Every session the job opened was logged off or closed.
        bulk = {e["conn"] for e in gw.entries("bulk_session") if e["role"] != "application"}
        assert bulk, "the bulk job opened no session"
        closed = gw.entries("close", wait_for=lambda es: bulk <= {e["conn"] for e in es}, timeout=HANG_GUARD)
        assert bulk <= {e["conn"] for e in closed}, (bulk, closed)


def cancel_once_sent(api, gw, conn):
    """Cancels the request of conn (the gateway's connection 1) from a thread
    of its own once the gateway has its Start, so the cancel meets it in flight."""
    def cancel():
        gw.kinds(conn=1, wait_for_kind="Start")
        api.cancel(conn)
    canceller = threading.Thread(target=cancel)
    canceller.start()
    return canceller


def test_fault_matrix_covers_every_message_and_fault():
    """The matrix is the product of its two tables, nothing copied by hand."""
    ids = [p.id for p in cells()]
    assert len(ids) == len(set(ids)) == len(MESSAGES) * len(FAULTS)


def test_cancel_from_another_thread_while_the_answer_is_held(api, gateway):  # noqa: F811
    """goCancelRequest from a second thread ends a held request with the cancel error
    before the held answer would have come; the session goes on."""
    gw = gateway({"faults": [{"action": "hold", "seconds": HOLD, "kind": "Start", "connection": 1,
                              "skip": 0, "times": 1}]})
    err, conn = api.create(gw.params(request_timeout="30"))
    assert err is None, err
    go = Rows(api, "go")
    canceller = cancel_once_sent(api, gw, conn)
    e, h = go.create(conn, "SELECT 1", NO_BINDS)
    canceller.join()
    # (the held answer, which would have come first, would have been its success)
    assert e is not None
    assert_clear(e)
    assert "The context associated with this SQL request has been canceled by another thread." in e, e
    e, h = go.create(conn, "SELECT 2", NO_BINDS)
    assert e is None, e
    assert go.close(h) is None
    assert api.close(conn) is None


def test_cancel_whose_abort_the_server_accepts_with_success(api, gateway):  # noqa: F811
    """The server answers the Abort first, with a bare success parcel, and never answers
    the request it stopped: the request still reports the cancel error, sends no Cancel
    for a request the server has dropped, and the session goes on in step."""
    import struct
    success = struct.pack(">HIHHHH", 1, 0, 0, 0, 0, 0).hex()  # statement 1, nothing else
    gw = gateway({"faults": [{"action": "hold", "seconds": HOLD, "kind": "Start", "connection": 1,
                              "skip": 0, "times": 1}],
                  "requests": {"abort_reply": {"parcels": [{"flavor": 8, "hex": success}]}}})
    err, conn = api.create(gw.params(request_timeout="30"))
    assert err is None, err
    go = Rows(api, "go")
    canceller = cancel_once_sent(api, gw, conn)
    e, h = go.create(conn, "SELECT 1", NO_BINDS)
    canceller.join()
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
