"""Requests end to end: goCreateRows (and the jsgo/rgo forms) of the shipped
library against the local gateway's SQL engine, with the result calls and the
gateway's log as witnesses: activity counts and types, statement errors,
warnings raised as errors, the transaction commands around requests, and the
start-up commands of the logon."""
import pathlib
import re
import threading
import time
from ctypes import byref, c_void_p

import pytest

from gwfixture import gateway, run_calls  # noqa: F401
from ostrelda_ctypes import u64
from rowcalls import Rows
from rowformat import bind_buffer
from timescale import HANG_GUARD, scaled, time_limits, wait_until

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
    assert "Parameter 1, declared INTEGER, takes a 64-bit integer (L) or NULL (N), not a text (S)" in \
        err.splitlines()[0], err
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
    # The first request's answer is held back far longer than the request may take.
    faults = [{"action": "hold", "seconds": HANG_GUARD, "kind": "Start", "times": 1}]
    gw, conn = session({"faults": faults}, request_timeout="1")
    go = Rows(api, "go")
    err, _, _ = run(go, conn, "CREATE TABLE t6 (a INTEGER)")
    # The interrupt error, behind the database's answer to the Abort when it has one.
    assert "[Error 531] The context timeout expired while the SQL request was being executed, so an Abort " \
           "Request was sent to the Ostrelda Database." in err, err
    assert "Abort" in gw.kinds(1, wait_for_kind="Abort")
    # The session goes on.
    assert run(go, conn, "CREATE TABLE t7 (a INTEGER)")[0] is None


# The request that waits its turn: one row, or a batch of two, which a cancel before anything was sent fails
# with its error alone too, no row named.
WAITING = {"one row": (b"INSERT INTO waiting VALUES (1)", NO_BINDS),
           "a batch": (b"INSERT INTO waiting VALUES (?)", bind_buffer([[(b"I", 1)], [(b"I", 3)]]))}


@pytest.mark.parametrize("waiting", list(WAITING))
def test_a_cancel_ends_a_request_waiting_its_turn(api, session, waiting):
    # The first request's answer is held back; a second request on the same
    # connection waits for it. The cancel ends both: the second fails with
    # 530 alone without having been sent (the README's Threads section, and
    # its list of the requests that fail with their error alone).
    assert "a cancel that came while it waited for its turn on the connection: `[Error 530]`, see Threads and " \
           "memory) fails with that error alone" in README_TEXT
    gw, conn = session({"requests": {"faults": [{"action": "hold", "seconds": HANG_GUARD,
                                                  "match": "FROM held"}]}})
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE held (a INTEGER)")[0] is None
    assert run(go, conn, "CREATE TABLE waiting (a INTEGER)")[0] is None
    out = {}
    first = threading.Thread(target=lambda: out.update(first=go.create(conn, "SELECT a FROM held", NO_BINDS)))
    first.start()
    request_texts(gw, wait_for=lambda es: any("FROM held" in e["text"] for e in es))
    # The second request stores its rows handle once it has taken the
    # connection's context, which the cancel then ends; it then waits for the
    # first. A request asks its context once it has its turn, so the cancel
    # ends it the same way whether it waits already or is still on its way.
    err, handle = c_void_p(None), u64(0)
    sql, binds = WAITING[waiting]
    second = threading.Thread(target=api.lib.goCreateRows,
                              args=(0, conn, sql, len(binds), binds, byref(err), byref(handle)))
    second.start()
    assert wait_until(lambda: handle.value != 0)
    assert api.cancel(conn) is None
    first.join()
    second.join()
    assert "[Error 530]" in out["first"][0], out["first"][0]
    text = api.take_go_text(err.value)
    assert text and "[Error 530]" in text.splitlines()[0], text
    assert "Followed by" not in text and "[Error 528]" not in text, text
    assert not [t for t in request_texts(gw) if "INSERT INTO waiting" in t]
    err, h = go.create(conn, "{fn ostrelda_nativesql}{fn ostrelda_get_errors}" + sql.decode(), NO_BINDS)
    assert err is None, err
    assert go.fetch_all(h) == [[("S", "")]]
    assert go.close(h) is None
    # The connection serves on.
    assert run(go, conn, "INSERT INTO waiting VALUES (2)")[1] == 1
    assert run(go, conn, "SELECT a FROM waiting")[1] == 1


EXPORT_ROWS = 3000  # some thirty response messages of 4 KB
# The first statement's rows and the start of the second's come in the first answer.
SMALL_ROWS = 10
EXPORT_SELECT = "SELECT a, b FROM ex ORDER BY a"
TWO_STATEMENTS = f"SELECT a, b FROM ex WHERE a < {SMALL_ROWS} ORDER BY a;{EXPORT_SELECT}"
INCOMPLETE = re.compile(r"^\[Version [^\]]+\] \[Session \d+\] \[Ostrelda SQL Driver\] The CSV file (.+) is incomplete: "
                        r"it holds (at most )?(the first )?(\d+) rows of the result set$")
NOT_WRITTEN = re.compile(r"^\[Version [^\]]+\] \[Session \d+\] \[Ostrelda SQL Driver\] The CSV file (.+) was not "
                         r"written: it holds what it held before the request$")
BULK_EXPORT = "{fn ostrelda_require_brimdrain}"
BULK_SESSIONS = 4
BLOCK_ROWS = 100
CAUSES = {"cancel go": "has been canceled by another thread", "cancel js": "has been canceled by another thread",
          "time-out": "[Error 531]", "lost connection": "[Error 503] Lost connection"}


def export_rows(numbers):
    return "".join(f"{i},row {i}\n" for i in numbers)


def export_session(session, tmp_path, kind, faults, spool=True, **params):
    """A connection for an export of table ex (rows 0.., b "row <a>") with the gateway's faults: an
    ordinary export with small messages, or a bulk export on BULK_SESSIONS data sessions in blocks
    of BLOCK_ROWS (the data sessions read the gateway's database file). The table is made."""
    if kind == "plain":
        gw, conn = session({"faults": faults}, max_message_body="4096", **params)
    else:
        cfg = {"sql": {"database": str(tmp_path / "export.db")}, "export": {"block_rows": BLOCK_ROWS},
               "config_response": {"amp_numbers": list(range(BULK_SESSIONS))}, "faults": faults}
        if not spool:
            cfg["config_response"]["features"] = {"BrimDrainNoSpoolSupport": 1}
        gw, conn = session(cfg, sessions=str(BULK_SESSIONS), **params)
    return gw, conn


def make_export_table(rows, conn):
    assert run(rows, conn, "CREATE TABLE ex (a INTEGER, b VARCHAR(40))")[0] is None
    assert run(rows, conn, f"INSERT INTO ex WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n "
                           f"WHERE x < {EXPORT_ROWS - 1}) SELECT x, printf('row %d', x) FROM n")[0] is None


def held_answer(kind, cut, when, text):
    """The gateway's fault that cuts the export of the request holding text short: the answer it
    holds back (or drops). Before the export's first answer: the request's first answer (plain), the
    first block (bulk). After: the plain export's second answer; a block of the bulk export's second
    round of the last statement (the rounds go one after the other; which block of the round comes
    first to the gateway is the sessions' race), when the blocks of the first round are written.
    "After, round held": every block of that round, so that when the cancel ends the wait for one of
    them, the other sessions still owe theirs."""
    fault = {"action": "drop"} if cut == "lost connection" else {"action": "hold", "seconds": HANG_GUARD}
    if kind == "plain":
        # (Only the export's request on the connection has a Continue.)
        where = {"request_text": text} if when == "before" else {"connection": 1}
        return dict(fault, kind="Start" if when == "before" else "Continue", times=1, **where)
    # The data requests of each statement before it: with spool one per block (one block), without
    # spool one from every session and one more from the session that had the block, each told that
    # no block is left.
    statements_before = 1 if text == TWO_STATEMENTS else 0
    per_statement = 1 if kind == "bulk" else BULK_SESSIONS + 1
    skip = 0 if when == "before" else statements_before * per_statement + BULK_SESSIONS
    return dict(fault, role="export_data", kind="Start", skip=skip,
                times=BULK_SESSIONS if when == "after, round held" else 1)


def records_sent(gw, conn=1):
    """The records the gateway sent on the connection."""
    return sum(sum(p.get("name") == "PCLRECORD" for p in e.get("parcels", []))
               for e in gw.entries("message", conn) if e.get("dir") == "out")


def first_line(err):
    return err.splitlines()[0] if err else ""


def fault_fired(gw):
    """Whether the gateway held or dropped the answer of its fault."""
    return any(e.get("action") in ("hold", "drop") for e in gw.entries("fault"))


def cancel_once_held(api, gw, conn, prefix):
    """goCancelRequest (or the family's) from a thread of its own once the gateway holds the answer."""
    def cancel():
        gw.entries("fault", wait_for=lambda es: any(e.get("action") == "hold" for e in es))
        assert api.cancel(conn, family=prefix) is None
    canceller = threading.Thread(target=cancel)
    canceller.start()
    return canceller


# export, what cuts it short, before its first answer or after
CUT_SHORT = [(kind, cut, when) for kind in ("plain", "bulk") for cut in ("cancel go", "time-out", "lost connection")
             for when in ("before", "after")] + [("plain", "cancel js", "after"), ("bulk", "cancel js", "before"),
                                                 ("bulk without spool", "cancel go", "after"),
                                                 ("bulk", "cancel go", "after, round held")]


@pytest.mark.parametrize("kind, cut, when", CUT_SHORT)
def test_a_csv_export_cut_short_names_the_file_it_left_and_its_rows(api, session, tmp_path, kind, cut, when):
    """An export of two statements (plain: two result sets; bulk: a job of two statements) that the
    gateway cuts short: a cancel from another thread (with no time limit), the time limit or a lost
    connection ends it. The error's first line names the file being written and the whole rows it
    holds (none before the first answer: the file the request made, empty, or the job's file with its
    header), the error that cut it short follows with its code; the files before it are whole, none
    after it is made. A session whose request was aborted goes on."""
    bulk = kind != "plain"
    text = TWO_STATEMENTS
    rows = Rows(api, "js" if cut == "cancel js" else "go")
    for n, limit in enumerate(time_limits() if cut == "time-out" else [0]):
        folder = tmp_path / f"try{n}"
        folder.mkdir()
        gw, conn = export_session(session, folder, "bulk" if bulk else "plain", [held_answer(kind, cut, when, text)],
                                  spool=kind != "bulk without spool", request_timeout=str(limit))
        make_export_table(rows, conn)
        out = folder / "ex.csv"
        canceller = cancel_once_held(api, gw, conn, rows.prefix) if cut.startswith("cancel") else None
        t0 = time.monotonic()
        err, h = rows.create(conn, (BULK_EXPORT if bulk else "") + "{fn ostrelda_write_csv(%s)}%s" % (out, text),
                             NO_BINDS)
        if canceller:
            canceller.join()
        elapsed = time.monotonic() - t0
        if fault_fired(gw):
            break
    assert err is not None, "the export ran to its end"
    assert elapsed < HANG_GUARD / 2  # long before a held answer could come
    assert fault_fired(gw), "the fault did not fire"
    m = INCOMPLETE.match(err.splitlines()[0])
    cut_file = out if when == "before" else out.with_name("ex_1.csv")
    in_order = kind != "bulk without spool"
    assert m and m.group(1) == str(cut_file) and not m.group(2) and bool(m.group(3)) == in_order, err
    n = int(m.group(4))
    assert CAUSES[cut] in err.split("\nCaused by ", 1)[1], err
    if when == "before":
        assert n == 0
        # The plain export's file is the one the check of the request text made.
        assert out.read_text() == ("a,b\n" if bulk else "")
        assert not cut_file.with_name("ex_1.csv").exists()
    else:
        # The hold (or the drop) comes once the first answer (plain) or the first round's blocks
        # (bulk) have come: all of them are written, and maybe more before the wait that the cut meets.
        assert (BULK_SESSIONS * BLOCK_ROWS if bulk else 1) <= n < EXPORT_ROWS, n
        assert out.read_text() == "a,b\n" + export_rows(range(SMALL_ROWS))
        got = cut_file.read_text()
        if in_order:
            assert got == "a,b\n" + export_rows(range(n))
        else:
            # The database chose the order of the blocks: n rows of the result set, each once.
            lines = got.splitlines()
            assert lines[0] == "a,b" and len(lines) == n + 1 and len(set(lines)) == n + 1
            assert set(lines[1:]) <= set(export_rows(range(EXPORT_ROWS)).splitlines())
    if cut == "lost connection" and not bulk:
        return
    if not bulk:
        assert "Abort" in gw.kinds(1, wait_for_kind="Abort")
    assert run(rows, conn, "SELECT a FROM ex WHERE a = 1")[0] is None


@pytest.mark.parametrize("kind", ["plain", "bulk"])
@pytest.mark.parametrize("earlier", [None, "old,rows\n1,2\n"])
def test_an_export_that_fails_before_it_opens_its_file_says_what_the_file_holds(api, session, tmp_path, kind,
                                                                               earlier):
    """The database fails the request (plain) or the bulk job's SELECT before the export opened its
    file: the first line says that the file the check of the request text made holds no rows, or that
    a file of that name which held data was not written and holds it still; the failure follows."""
    where = {"kind": "Start", "connection": 1} if kind == "plain" else {"role": "control"}
    fault = dict(where, action="failure", code=9002, text="Failure injected by the gateway.",
                 request_text=EXPORT_SELECT, times=1)
    gw, conn = export_session(session, tmp_path, kind, [fault])
    rows = Rows(api, "go")
    make_export_table(rows, conn)
    out = tmp_path / "ex.csv"
    if earlier:
        out.write_text(earlier)
    err, h = rows.create(conn, (BULK_EXPORT if kind == "bulk" else "") +
                         "{fn ostrelda_write_csv(%s)}%s" % (out, EXPORT_SELECT), NO_BINDS)
    assert err is not None, "the export ran to its end"
    first, cause = err.split("\nCaused by ", 1)
    m = (NOT_WRITTEN if earlier else INCOMPLETE).match(first.splitlines()[0])
    assert m and m.group(1) == str(out), err
    if not earlier:
        assert m.group(4) == "0" and m.group(3) and not m.group(2), err
    assert "[Error 9002] Failure injected by the gateway." in cause, err
    assert out.read_text() == (earlier or "")


@pytest.mark.parametrize("kind, cut", [("plain", "cancel go"), ("plain", "time-out"), ("bulk", "cancel go"),
                                       ("bulk", "lost connection")])
def test_an_export_cut_short_whose_file_then_fails_to_close_says_both(api, session, tmp_path, kind, cut):
    """An export into /dev/full, cut short after its first answer while its rows still wait in the
    writer's buffer: closing the file fails too. The first line still says the file is incomplete
    (with at most the rows given to it: the last of them never reached it), then come the error that
    cut it short and, after it, the close's."""
    rows = Rows(api, "go")
    for n, limit in enumerate(time_limits() if cut == "time-out" else [0]):
        folder = tmp_path / f"try{n}"
        folder.mkdir()
        gw, conn = export_session(session, folder, kind, [held_answer(kind, cut, "after", EXPORT_SELECT)],
                                  request_timeout=str(limit))
        make_export_table(rows, conn)
        canceller = cancel_once_held(api, gw, conn, rows.prefix) if cut.startswith("cancel") else None
        err, h = rows.create(conn, (BULK_EXPORT if kind == "bulk" else "") + "{fn ostrelda_write_csv(/dev/full)}" +
                             EXPORT_SELECT, NO_BINDS)
        if canceller:
            canceller.join()
        if fault_fired(gw):
            break
    assert err is not None, "the export ran to its end"
    assert fault_fired(gw), "the fault did not fire"
    m = INCOMPLETE.match(err.splitlines()[0])
    assert m and m.group(1) == "/dev/full" and m.group(2) and m.group(3) and int(m.group(4)) > 0, err
    cause, closing = err.split("\nCaused by ", 1)[1].split("\nFollowed by ", 1)
    assert CAUSES[cut] in cause, err
    assert closing.startswith("write /dev/full: No space left on device"), err
    assert run(rows, conn, "SELECT a FROM ex WHERE a = 1")[0] is None


README_TEXT = " ".join((pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text().split())
# The README's words for a result that an Abort ended after the answer that crossed it, by what sent the Abort,
# and for an Abort that then went unanswered.
CUT_BY_ABORT = {"cancel": "[Error 530] The request completed, but the Abort sent when its context was canceled "
                          "ended its result after the rows received before it: the rest was not read",
                "time-out": "[Error 531] The request completed, but the Abort sent when its time limit expired "
                            "ended its result after the rows received before it: the rest was not read"}
ABORT_UNANSWERED = ", and the connection was closed before the Ostrelda Database answered the Abort"


@pytest.mark.parametrize("answered", [True, False], ids=["Abort answered", "Abort unanswered"])
@pytest.mark.parametrize("cut", ["cancel", "time-out"])
def test_an_export_whose_continue_crossed_the_abort_says_so_and_whether_the_connection_was_closed(
        api, session, tmp_path, cut, answered):
    """A cancel or the time limit meets a Continue of a CSV export, whose answer the gateway sends across the
    Abort (once the Abort is pending); then it answers the Abort, or never does. The rows that came, those of
    that answer too, are in the file and the first line says so; the cause says in the README's words which
    Abort ended the result, and, where the Abort went unanswered, that the connection was closed, which it
    is. An answered Abort leaves the connection serving on."""
    fault = {"kind": "Continue", "connection": 1, "action": "cross", "seconds": HANG_GUARD, "times": 1}
    if not answered:
        fault["abort_seconds"] = None
    # The wait for the Abort's answer is bounded by the time limit, else by logon_timeout.
    bound = str(max(2, int(scaled(2))))
    rows = Rows(api, "go")
    for n, limit in enumerate(time_limits() if cut == "time-out" else [0]):
        folder = tmp_path / f"try{n}"
        folder.mkdir()
        gw, conn = export_session(session, folder, "plain", [fault], request_timeout=str(limit),
                                  logon_timeout=bound)
        make_export_table(rows, conn)
        sent_before = records_sent(gw)
        out = folder / "ex.csv"
        finish = None
        if cut == "cancel":
            finish = threading.Thread(target=lambda: gw.entries("answer_held", wait_for=lambda es: es) and
                                      api.cancel(conn))
            finish.start()
        err, _ = rows.create(conn, "{fn ostrelda_write_csv(%s)}%s" % (out, EXPORT_SELECT), NO_BINDS)
        if finish:
            finish.join()
        if gw.entries("crossed"):
            break
    assert [e["pending"] for e in gw.entries("crossed")] == [True], "the answer did not cross an Abort"
    received = records_sent(gw) - sent_before
    m = INCOMPLETE.match(first_line(err))
    assert m and m.group(1) == str(out) and not m.group(2) and m.group(3) and int(m.group(4)) == received, err
    assert out.read_text() == "a,b\n" + export_rows(range(received))
    said = CUT_BY_ABORT[cut] + ("" if answered else ABORT_UNANSWERED)
    assert re.search(r"\nCaused by \[Version [^\]]+\] \[Session \d+\] \[Ostrelda SQL Driver\] " + re.escape(said) + "\n",
                     err), err
    assert f"`{CUT_BY_ABORT[cut].split('] ', 1)[1]}`" in README_TEXT
    assert f"`{ABORT_UNANSWERED}`" in README_TEXT
    if answered:
        assert run(rows, conn, "SELECT a FROM ex WHERE a = 1")[0] is None
    else:
        e, _ = rows.create(conn, "SELECT 1", NO_BINDS)
        assert e is not None and "Connection is closed" in first_line(e), e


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



LOST_NOT_KNOWN = "The connection was closed before the Ostrelda Database answered: the request may have completed."


def test_a_connection_lost_before_the_answer_says_the_request_may_have_completed(api, session):
    """DEFAULT mode with auto-commit: the gateway runs and commits the request, then drops the connection
    instead of its answer. Only the data can tell: the error says so in the README's words, and the rows are
    there."""
    gw, conn = session({"requests": {"faults": [{"action": "drop", "match": "^INSERT INTO lost ", "times": 1}]}})
    err, other = api.create(gw.params())
    assert err is None, err
    go = Rows(api, "go")
    assert run(go, other, "CREATE TABLE lost (a INTEGER NOT NULL)")[0] is None
    err, _ = go.create(conn, "INSERT INTO lost (a) WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n "
                             "WHERE x < 2000) SELECT x FROM n", NO_BINDS)
    line = err.splitlines()[0] if err else ""
    assert line.endswith(f"[Error 503] {LOST_NOT_KNOWN}"), err
    assert f"`{LOST_NOT_KNOWN}`" in README_TEXT
    err, h = go.create(other, "SELECT COUNT(*) FROM lost", NO_BINDS)
    assert err is None, err
    assert [r[0][1] for r in go.fetch_all(h)] == [2000]
    assert go.close(h) is None
    assert api.close(other) is None


def test_the_commit_after_a_request_that_outlasts_its_own_bound_is_not_the_requests_time_limit(api, session):
    """ANSI mode with auto-commit and no request_timeout: the COMMIT after the request is held until an Abort
    comes. The Abort goes out once the commit's own bound (logon_timeout) passes, the database answers it and
    rolls the transaction back: the error says so, names that bound, and carries no 531."""
    bound = max(2, int(scaled(2)))  # leaves a loaded machine time to log on
    gw, conn = session({"requests": {"faults": [{"action": "hold", "match": "^COMMIT$", "times": 1,
                                                  "seconds": HANG_GUARD}]}},
                       tmode="ANSI", logon_timeout=str(bound))
    err, other = api.create(gw.params())
    assert err is None, err
    go = Rows(api, "go")
    assert run(go, other, "CREATE TABLE held (a INTEGER NOT NULL)")[0] is None
    err, _ = go.create(conn, "INSERT INTO held (a) VALUES (1)", NO_BINDS)
    assert err is not None
    assert "The Ostrelda Database rolled back the transaction that held the request's work" in err.splitlines()[0], \
        err
    assert f"The Ostrelda Database did not answer the commit after the request within {bound} seconds" in err, err
    assert "[Error 531]" not in err, err
    assert re.search(r"`The Ostrelda Database did not answer the commit after the request within N seconds`",
                     README_TEXT)
    assert "Abort" in gw.kinds(1, wait_for_kind="Abort")
    assert run(go, conn, "SELECT 1")[0] is None  # the connection serves on
    err, h = go.create(other, "SELECT COUNT(*) FROM held", NO_BINDS)
    assert err is None, err
    assert [r[0][1] for r in go.fetch_all(h)] == [0]
    assert go.close(h) is None
    assert api.close(other) is None
