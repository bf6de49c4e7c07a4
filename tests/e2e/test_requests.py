"""Requests end to end: goCreateRows (and the jsgo/rgo forms) of the shipped
library against the local gateway's SQL engine, with the result calls and the
gateway's log as witnesses: activity counts and types, statement errors,
warnings raised as errors, the transaction commands around requests, and the
start-up commands of the logon."""
import re
import threading
import time
from ctypes import byref, c_void_p

import pytest

from gwfixture import gateway, run_calls  # noqa: F401
from ostrelda_ctypes import u64
from rowcalls import Rows
from rowformat import bind_buffer
from timescale import scaled, wait_until

NO_BINDS = b"Z"
DB_ERROR = re.compile(r"^\[Version [^\]]+\] \[Session \d+\] \[Ostrelda Database\] \[Error (\d+)\] ")


@pytest.fixture
def session(api, gateway):  # noqa: F811
    """session(cfg=None, **params) -> (gateway, connection handle); closed after the test."""
    opened = []

    def open_session(cfg=None, **params):
        gw = gateway(cfg)
        err, h = api.create(gw.params(**params))
        assert err is None, err
        opened.append(h)
        return gw, h

    yield open_session
    for h in opened:
        api.close(h)


def run(rows, conn, sql):
    """Runs one request; (error, activity count, activity type and name) with the rows closed again."""
    err, h = rows.create(conn, sql, NO_BINDS)
    if err:
        return err, None, None
    merr, count, _ = rows.metadata(h)
    assert merr is None, merr
    activity = rows.activity
    assert rows.close(h) is None
    return None, count, activity


def request_texts(gw, conn=1, wait_for=None):
    """The request texts the gateway received on one connection, in order."""
    return [e["text"] for e in gw.entries("request", conn, wait_for=wait_for)]


def test_connection_and_rows_handles_are_numbered_apart(lib_path, gateway):  # noqa: F811
    # In a process of its own, the first connection and its first rows handle
    # are both 1, and each call finds its own handle.
    gw = gateway()
    calls = [{"op": "create", "params": gw.params()}, {"op": "rows", "handle": 1, "sql": "SELECT 7"},
             {"op": "fetch", "handle": 1}, {"op": "close_rows", "handle": 1}, {"op": "ping", "handle": 1},
             {"op": "close", "handle": 1}]
    results, _ = run_calls(lib_path, calls)
    assert results == [{"err": None, "handle": 1}, {"err": None, "handle": 1}, {"err": None, "row": [[["I", 7]]]},
                       {"err": None}, {"status": 1}, {"err": None}]


def test_ddl_and_dml_report_activity_count_and_type(api, session):
    gw, conn = session()
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE t1 (a INTEGER, b VARCHAR(10))") == (None, 0, (6, "Create Table"))
    assert run(go, conn, "INSERT INTO t1 VALUES (1, 'x')") == (None, 1, (2, "Insert"))
    assert run(go, conn, "INSERT INTO t1 VALUES (2, 'y')")[1] == 1
    assert run(go, conn, "UPDATE t1 SET b = 'z'") == (None, 2, (3, "Update"))
    assert run(go, conn, "DELETE FROM t1 WHERE a = 1") == (None, 1, (5, "Delete"))
    # The other two families run requests the same way.
    for family in ("js", "r"):
        rows = Rows(api, family)
        err, count, _ = run(rows, conn, "UPDATE t1 SET a = 3")
        assert (err, count) == (None, 1)
    texts = request_texts(gw)
    assert texts[:2] == ["CREATE TABLE t1 (a INTEGER, b VARCHAR(10))", "INSERT INTO t1 VALUES (1, 'x')"]
    assert len(texts) == 7  # auto-commit in DEFAULT mode: no transaction commands


@pytest.mark.parametrize("family", ["go", "js", "r"])
def test_failing_statement_gives_the_database_error(api, session, family):
    gw, conn = session()
    err, _, _ = run(Rows(api, family), conn, "SELECT * FROM xyz")
    m = DB_ERROR.match(err)
    assert m and m.group(1) == "3807", err
    assert "Object 'xyz' does not exist." in err.splitlines()[0]
    # The session goes on.
    assert run(Rows(api, family), conn, "CREATE TABLE t2 (a INTEGER)")[0] is None


@pytest.mark.parametrize("code", [5526, 5603, 7980])
def test_warnings_that_are_errors(api, session, code):
    statement = {"activity_type": 2, "activity_count": 0, "warning_code": code, "warning_text": "xyz warning"}
    canned = [{"match": "^INSERT INTO warn", "response": {"statements": [statement]}}]
    gw, conn = session({"requests": {"canned": canned}})
    err, _, _ = run(Rows(api, "go"), conn, "INSERT INTO warn VALUES (1)")
    m = DB_ERROR.match(err)
    assert m and m.group(1) == str(code), err
    assert err.splitlines()[0].endswith("xyz warning")
    # A warning of another code is only a warning.
    statement["warning_code"] = 3747
    gw, conn = session({"requests": {"canned": canned}})
    assert run(Rows(api, "go"), conn, "INSERT INTO warn VALUES (1)")[0] is None


@pytest.mark.parametrize("tmode, expected", [
    # Auto-commit on: every request is its own transaction; off: BT before the
    # first request of a transaction, ET when auto-commit is switched on again.
    ("DEFAULT", ["CREATE TABLE t3 (a INTEGER)", "INSERT INTO t3 VALUES (1)",
                 "BT", "INSERT INTO t3 VALUES (2)", "INSERT INTO t3 VALUES (3)", "ET"]),
    # ANSI: COMMIT after each request with auto-commit on; none while it is off.
    ("ANSI", ["CREATE TABLE t3 (a INTEGER)", "COMMIT", "INSERT INTO t3 VALUES (1)", "COMMIT",
              "INSERT INTO t3 VALUES (2)", "INSERT INTO t3 VALUES (3)", "COMMIT"]),
])
def test_auto_commit_on_and_off(api, session, tmode, expected):
    gw, conn = session(tmode=tmode)
    go = Rows(api, "go")
    for sql in ["CREATE TABLE t3 (a INTEGER)", "INSERT INTO t3 VALUES (1)",
                "{fn ostrelda_autocommit_off}INSERT INTO t3 VALUES (2)", "INSERT INTO t3 VALUES (3)",
                "{fn ostrelda_autocommit_on}"]:
        assert run(go, conn, sql)[0] is None, sql
    assert request_texts(gw) == expected
    # Everything was committed: a second session sees the three rows.
    err, h = api.create(gw.params(tmode=tmode))
    assert err is None
    try:
        assert run(go, h, "DELETE FROM t3")[1] == 3
    finally:
        api.close(h)


def test_failed_request_is_still_followed_by_the_commit(api, session):
    gw, conn = session(tmode="ANSI")
    go = Rows(api, "go")
    assert run(go, conn, "{fn ostrelda_autocommit_off}CREATE TABLE t8 (a INTEGER)")[0] is None
    assert run(go, conn, "INSERT INTO t8 VALUES (1)")[0] is None
    err, _, _ = run(go, conn, "{fn ostrelda_autocommit_on}SELECT * FROM xyz")
    assert DB_ERROR.match(err).group(1) == "3807"
    assert request_texts(gw)[-2:] == ["SELECT * FROM xyz", "COMMIT"]
    err, h = api.create(gw.params(tmode="ANSI"))
    assert err is None
    try:
        assert run(go, h, "DELETE FROM t8")[1] == 1  # the insert was committed
    finally:
        api.close(h)


def test_bind_values_that_cannot_be_bound_are_refused_before_anything_is_sent(api, session):
    gw, conn = session()
    go = Rows(api, "go")
    err, _ = go.create(conn, "{fn ostrelda_autocommit_off}{fn ostrelda_parameter(1, INTEGER)}INSERT INTO xyz VALUES (?)",
                       bind_buffer([[(b"S", "x")]]))
    assert "Parameter 1, INTEGER value must be a 64-bit signed integer not string" in err.splitlines()[0]
    assert request_texts(gw) == []  # not even the BT of the transaction


def test_logon_runs_the_start_up_commands(api, session):
    gw, conn = session(runstartup="true", database="xyz")
    requests = gw.entries("request", 1)
    assert [(r["run_startup"], r["text"]) for r in requests] == [(True, ""), (False, 'DATABASE "xyz"')]
    err, _, _ = run(Rows(api, "go"), conn, "CREATE TABLE t4 (a INTEGER)")
    assert err is None


def test_result_set_over_several_messages_continue_and_cancel(api, session):
    # A small response limit cuts every answer into messages of a few rows.
    gw, conn = session(max_message_body="200")
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE t5 (a INTEGER, b VARCHAR(20))")[0] is None
    for i in range(30):
        assert run(go, conn, f"INSERT INTO t5 VALUES ({i}, 'row number {i}')")[0] is None
    err, h = go.create(conn, "SELECT a, b FROM t5 ORDER BY a", NO_BINDS)
    assert err is None
    rows = go.fetch_all(h)
    assert rows == [[("I", i), ("S", f"row number {i}")] for i in range(30)]
    assert go.close(h) is None
    assert len(gw.entries("continue", 1)) >= 3
    assert gw.entries("cancel", 1) == []  # the whole response was read: nothing to cancel
    # Closed after one row: one Cancel, and the session goes on.
    err, h = go.create(conn, "SELECT a FROM t5 ORDER BY a", NO_BINDS)
    assert err is None
    assert go.fetch(h) == (None, [[("I", 0)]])
    assert go.close(h) is None
    assert len(gw.entries("cancel", 1, wait_for=bool)) == 1
    assert run(go, conn, "DELETE FROM t5")[1] == 30


def test_request_timeout_aborts_the_request(api, session):
    # The first request's answer is held back longer than the request may take.
    faults = [{"action": "hold", "seconds": 5, "kind": "Start", "times": 1}]
    gw, conn = session({"faults": faults}, request_timeout="1")
    go = Rows(api, "go")
    err, _, _ = run(go, conn, "CREATE TABLE t6 (a INTEGER)")
    # The interrupt error, behind the database's answer to the Abort when it has one.
    assert "[Error 531] The context timeout expired while the SQL request was being executed, so an Abort " \
           "Request was sent to the Ostrelda Database." in err, err
    assert "Abort" in gw.kinds(1, wait_for_kind="Abort")
    # The session goes on.
    assert run(go, conn, "CREATE TABLE t7 (a INTEGER)")[0] is None


def blocked(thread):
    """Whether the thread sleeps in the kernel (waits for a lock, say) rather than runs."""
    with open(f"/proc/self/task/{thread.native_id}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "S"


def test_a_cancel_ends_a_request_waiting_its_turn(api, session):
    # The first request's answer is held back; a second request on the same
    # connection waits for it. The cancel ends both: the second fails with
    # 530 without having been sent (the README's Threads section).
    gw, conn = session({"requests": {"faults": [{"action": "hold", "seconds": round(scaled(30)),
                                                  "match": "FROM held"}]}})
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE held (a INTEGER)")[0] is None
    assert run(go, conn, "CREATE TABLE waiting (a INTEGER)")[0] is None
    out = {}
    first = threading.Thread(target=lambda: out.update(first=go.create(conn, "SELECT a FROM held", NO_BINDS)))
    first.start()
    request_texts(gw, wait_for=lambda es: any("FROM held" in e["text"] for e in es))
    # The second request stores its rows handle once it has taken the
    # connection's context; it then blocks on the connection.
    err, handle = c_void_p(None), u64(0)
    second = threading.Thread(target=api.lib.goCreateRows,
                              args=(0, conn, b"INSERT INTO waiting VALUES (1)", 1, NO_BINDS, byref(err), byref(handle)))
    second.start()
    assert wait_until(lambda: handle.value != 0 and blocked(second))
    assert api.cancel(conn) is None
    first.join()
    second.join()
    assert "[Error 530]" in out["first"][0], out["first"][0]
    text = api.take_go_text(err.value)
    assert text and "[Error 530]" in text.splitlines()[0], text
    assert "INSERT INTO waiting VALUES (1)" not in request_texts(gw)
    # The connection serves on.
    assert run(go, conn, "INSERT INTO waiting VALUES (2)")[1] == 1
    assert run(go, conn, "SELECT a FROM waiting")[1] == 1


EXPORT_ROWS = 3000  # some thirty response messages of 4 KB
EXPORT_SELECT = "SELECT a, b FROM ex ORDER BY a"
INCOMPLETE = re.compile(r"^\[Version [^\]]+\] \[Session \d+\] \[Ostrelda SQL Driver\] The CSV file (.+) is incomplete: "
                        r"it holds the first (\d+) rows of the result set$")


@pytest.mark.parametrize("case", ["cancel go", "cancel js", "time-out", "lost connection"])
def test_csv_export_cut_short_after_its_first_answer(api, session, tmp_path, case):
    """A CSV export whose second response message the gateway holds back (or
    drops): a cancel from another thread, with no time limit, aborts it as it
    aborts a request awaiting its first answer, and so does the time limit;
    the error's first line names the file and the rows it holds, which are
    whole; a session whose request was aborted goes on."""
    hold = round(scaled(20))
    fault = {"action": "drop"} if case == "lost connection" else {"action": "hold", "seconds": hold}
    fault.update({"match": "FROM ex ORDER BY", "message": 2})
    gw, conn = session({"requests": {"faults": [fault]}}, max_message_body="4096",
                       request_timeout="1" if case == "time-out" else "0")
    family = "js" if case == "cancel js" else "go"
    rows = Rows(api, family)
    assert run(rows, conn, "CREATE TABLE ex (a INTEGER, b VARCHAR(40))")[0] is None
    assert run(rows, conn, f"INSERT INTO ex WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n "
                           f"WHERE x < {EXPORT_ROWS - 1}) SELECT x, printf('row %d', x) FROM n")[0] is None
    out = tmp_path / "ex.csv"
    canceller = None
    if case.startswith("cancel"):
        def cancel():
            # Once the first answer is in and the export asks for the next.
            gw.kinds(conn=1, wait_for_kind="Continue", timeout=scaled(30))
            assert api.cancel(conn, family=rows.prefix) is None
        canceller = threading.Thread(target=cancel)
        canceller.start()
    t0 = time.monotonic()
    err, h = rows.create(conn, "{fn ostrelda_write_csv(%s)}%s" % (out, EXPORT_SELECT), NO_BINDS)
    if canceller:
        canceller.join()
    assert err is not None, "the export ran to its end"
    assert time.monotonic() - t0 < hold
    m = INCOMPLETE.match(err.splitlines()[0])
    assert m and m.group(1) == str(out), err
    n = int(m.group(2))
    assert 0 < n < EXPORT_ROWS
    assert out.read_text() == "a,b\n" + "".join(f"{i},row {i}\n" for i in range(n))
    cause = {"cancel go": "has been canceled by another thread", "cancel js": "has been canceled by another thread",
             "time-out": "[Error 531]", "lost connection": "Lost connection"}[case]
    assert cause in err, err
    if case == "lost connection":
        return
    assert "Abort" in gw.kinds(1, wait_for_kind="Abort")
    assert run(rows, conn, "SELECT a FROM ex WHERE a = 1")[0] is None


@pytest.mark.parametrize("case", ["longer than the request limit", "not UTF-8"])
def test_requests_the_server_must_refuse_leave_the_session_usable(api, session, case):
    limit = 100000
    gw, conn = session({"config_response": {"limits": {"MaxRequestSizeInBytes": limit}}})
    go = Rows(api, "go")
    if case == "not UTF-8":
        err, _ = go.create(conn, b"SELECT 'caf\xe9' AS x", NO_BINDS)
        assert DB_ERROR.match(err).group(1) == "3704", err
        assert "The request text is not valid UTF-8: byte 0xe9 at offset 11." in err.splitlines()[0]
    else:
        err, _ = go.create(conn, "SELECT 1 AS x -- " + "x" * 10 * limit, NO_BINDS)
        assert ("The request message of 1000" in err and
                f"bytes is larger than the largest request of {limit} bytes that the Ostrelda Database accepts; "
                "it was not sent" in err.splitlines()[0]), err
        assert all(len(t) < limit for t in request_texts(gw))  # it was not sent
    # The session goes on.
    assert run(go, conn, "CREATE TABLE t9 (a INTEGER)")[0] is None
    assert run(go, conn, "INSERT INTO t9 VALUES (1)")[1] == 1

