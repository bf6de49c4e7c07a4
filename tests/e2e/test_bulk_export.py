"""Bulk export end to end: requests marked {fn ostrelda_require_brimdrain} or {fn ostrelda_try_brimdrain}
through the exported rows calls against the gateway's export side. The rows fetched are compared with
what SQLite holds; the gateway's log witnesses the sessions, every block request (each block once, on
the session it belongs to), END BRIMDRAIN and the logoffs."""
import re
import sqlite3
import threading
import time

import pytest

from gwfixture import gateway  # noqa: F401
from rowcalls import CALL_MIXES, Rows, read_mixed, read_two_results
from test_requests import cancel_once_held, session  # noqa: F401
from timescale import HANG_GUARD

NO_BINDS = b"Z"
REQUIRE = "{fn ostrelda_require_brimdrain}"
TRY = "{fn ostrelda_try_brimdrain}"
DRIVER_ERROR = re.compile(r"^\[Version [^\]]+\] \[Session \d+\] \[Ostrelda SQL Driver\] (?:\[Error (\d+)\] )?(.*)$")
DB_ERROR = re.compile(r"^\[Version [^\]]+\] \[Session \d+\] \[Ostrelda Database\] \[Error (\d+)\] ")
WARNING = re.compile(r"^\[Version [^\]]+\] \[Session \d+\] \[Ostrelda SQL Driver\] \[Warning (\d+)\] (.*)$")


def gw_config(tmp_path, export=None, features=None, amps=4, workload=None):
    cfg = {"sql": {"database": str(tmp_path / "export.db")}, "export": dict(export or {}),
           "config_response": {"amp_numbers": list(range(amps))}}
    if features:
        cfg["config_response"]["features"] = dict(features)
    if workload is not None:
        cfg["bulk"] = {"workload": dict({"verdict": "Y", "sessions": 4, "names": ["Verdict", "Sessions"],
                                         "rows": True, "sessions_type": "INTEGER"}, **workload)}
    return cfg


def run(rows, conn, sql):
    err, h = rows.create(conn, sql, NO_BINDS)
    assert err is None, f"{sql}: {err}"
    rows.fetch_all(h)
    assert rows.close(h) is None


def fill_table(rows, conn, name, n):
    run(rows, conn, f"CREATE TABLE {name} (a INTEGER, b VARCHAR(20))")
    run(rows, conn, f"INSERT INTO {name} WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                    f"WHERE x < {n}) SELECT x, 'r' || x FROM c")


def sqlite_rows(tmp_path, sql):
    with sqlite3.connect(tmp_path / "export.db") as db:
        return [tuple(r) for r in db.execute(sql)]


def plain(rows_fetched):
    return [tuple(v for _, v in r) for r in rows_fetched]


def warnings_of(rows, conn, sql):
    """The warnings of the job registered under sql (while it is open)."""
    err, h = rows.create(conn, "{fn ostrelda_nativesql}{fn ostrelda_get_warnings}" + sql, NO_BINDS)
    assert err is None, err
    got = rows.fetch_all(h)
    assert rows.close(h) is None
    text = got[0][0][1]
    text = text.decode() if isinstance(text, bytes) else text
    return [m.groups() for m in map(WARNING.match, text.split("\n")) if m]


def entries(gw, event, **kw):
    """The gateway's log entries of an event; a line the gateway is still writing is read again."""
    for _ in range(50):
        try:
            return gw.entries(event, **kw)
        except ValueError:
            time.sleep(0.05)
    return gw.entries(event, **kw)


def bulk_roles(gw):
    return [e["role"] for e in entries(gw, "bulk_session") if e["role"] != "application"]


def test_two_statements_over_130_blocks_on_four_sessions(api, session, tmp_path):
    gw, conn = session(gw_config(tmp_path, {"block_rows": 10}))
    go = Rows(api, "go")
    fill_table(go, conn, "t1", 1300)
    fill_table(go, conn, "t2", 25)
    sql = "SELECT a, b FROM t1 ORDER BY a; SELECT b FROM t2 ORDER BY a DESC"
    err, h = go.create(conn, REQUIRE + sql, NO_BINDS)
    assert err is None, err
    merr, _, cols = go.metadata(h)
    assert merr is None and [c["name"] for c in cols] == ["a", "b"], (merr, cols)
    first = plain(go.fetch_all(h))
    assert first == sqlite_rows(tmp_path, "SELECT a, b FROM t1 ORDER BY a")
    assert go.next_result(h) == (None, b"Y")
    merr, _, cols = go.metadata(h)
    assert merr is None and [c["name"] for c in cols] == ["b"]
    second = plain(go.fetch_all(h))
    assert second == sqlite_rows(tmp_path, "SELECT b FROM t2 ORDER BY a DESC")
    _, count, _ = go.metadata(h)
    assert count == 1325  # rows of every block received
    assert go.close(h) is None

    assert bulk_roles(gw) == ["control"] + ["export_data"] * 4
    blocks = entries(gw, "block")
    assert not entries(gw, "block_refused")
    # Statement 1: 130 blocks, block k on data session (k - 1) mod 4, in block order per session.
    s1 = [(e["block"], e["session_index"]) for e in blocks if e["statement"] == 1]
    assert sorted(b for b, _ in s1) == list(range(1, 131))
    assert all(i == (b - 1) % 4 for b, i in s1)
    # Selectors that hold the bytes 0A 0D 22 27 2D 7B 7D arrived as they were sent.
    assert {10, 13, 34, 39, 45, 123, 125} <= {b for b, _ in s1}
    s2 = sorted(e["block"] for e in blocks if e["statement"] == 2)
    assert s2 == [1, 2, 3]
    # Closing: one END BRIMDRAIN, every session of the job logged off.
    ends = entries(gw, "end_brimdrain", wait_for=lambda es: es)
    assert len(ends) == 1 and ends[0]["refused"] == 0
    bulk_conns = {e["conn"] for e in entries(gw, "bulk_session") if e["role"] != "application"}
    closes = entries(gw, "close", wait_for=lambda es: bulk_conns <= {e["conn"] for e in es})
    assert {e["conn"]: e["reason"] for e in closes if e["conn"] in bulk_conns} == \
        {c: "logged off" for c in bulk_conns}


@pytest.mark.parametrize("features", [None, {"BrimDrainNoSpoolSupport": 1}], ids=["spool", "no_spool"])
def test_metadata_of_an_export_gives_the_kind_and_the_end_as_for_any_result_set(api, session, tmp_path, features):
    """goResultMetaData on a bulk export of two statements answers the kind and, once a fetch has met the
    end of the last result set, the error of closed rows, as the same request without bulk export does.
    Its activity count is that of the rows in the blocks received so far, over every statement: the first
    round's blocks (one per session) before the first fetch, every row once the last was fetched."""
    gw, conn = session(gw_config(tmp_path, {"block_rows": 10}, features=features))
    go = Rows(api, "go")
    fill_table(go, conn, "t1", 99)
    fill_table(go, conn, "t2", 5)
    sql = "SELECT a, b FROM t1 ORDER BY a; SELECT b FROM t2 ORDER BY a"
    answers, counts = {}, {}
    for prefix in ("", REQUIRE):
        err, h = go.create(conn, prefix + sql, NO_BINDS)
        assert err is None, err
        answers[prefix], counts[prefix] = [], []

        def metadata():
            merr, count, _ = go.metadata(h)
            first = re.sub(r"\[Session \d+\] ", "", merr.splitlines()[0]) if merr else None
            answers[prefix].append(first or go.activity)
            counts[prefix].append(count)
        metadata()
        assert len(go.fetch_all(h)) == 99
        metadata()
        assert go.next_result(h) == (None, b"Y")
        metadata()
        assert len(go.fetch_all(h)) == 5
        metadata()
        assert go.close(h) is None
    assert answers[""] == [(1, "Select")] * 3 + ["[Version 1.0.0-test] [Ostrelda SQL Driver] The rows have been closed"]
    assert answers[REQUIRE] == answers[""]
    assert counts[""] == [99, 99, 5, 5]
    assert counts[REQUIRE] == [40, 99, 99, 104]


def test_messages_smaller_than_a_description_give_every_row(api, session, tmp_path):
    """max_message_body as small as it goes (0: every parcel in a message of its own) and 2000 bytes, smaller than
    the description of HELP SESSION that the export asks for: the head of every statement bundle goes on in the
    next message, and the export of two statements, and the same request without bulk export, give every row."""
    sql = "SELECT a, b FROM t1 ORDER BY a; SELECT b FROM t1 WHERE a < 5 ORDER BY a"
    for size in ("0", "2000"):
        (tmp_path / size).mkdir()
        gw, conn = session(gw_config(tmp_path / size, {"block_rows": 10}), max_message_body=size)
        go = Rows(api, "go")
        fill_table(go, conn, "t1", 30)
        for mode in (REQUIRE, ""):
            err, h = go.create(conn, mode + sql, NO_BINDS)
            assert err is None, (size, mode, err)
            first = plain(go.fetch_all(h))
            assert go.next_result(h) == (None, b"Y"), (size, mode)
            second = plain(go.fetch_all(h))
            assert go.close(h) is None
            assert first == sqlite_rows(tmp_path / size, "SELECT a, b FROM t1 ORDER BY a"), (size, mode)
            assert second == sqlite_rows(tmp_path / size, "SELECT b FROM t1 WHERE a < 5 ORDER BY a"), (size, mode)
        assert len(bulk_roles(gw)) == 5, size


# The connection's ostrelda_values and the request's escape that says the other.
VALUES_ESCAPES = [("true", "{fn ostrelda_values_off}"), ("false", "{fn ostrelda_values_on}")]


@pytest.mark.parametrize("family", ["go", "js", "r"])
@pytest.mark.parametrize("connection, escape", VALUES_ESCAPES, ids=["values off", "values on"])
def test_the_values_escape_of_the_request_holds_for_an_export(api, session, tmp_path, family, connection, escape):
    """A request's {fn ostrelda_values_on} or {fn ostrelda_values_off} chooses how DECIMAL, DATE and TIMESTAMP
    values come back for that request alone, whatever the connection's ostrelda_values says: a bulk export
    of two statements hands out the values and the column types of the same request without bulk export,
    in every family, and those are the escape's (text, S, with values off)."""
    gw, conn = session(gw_config(tmp_path, {"block_rows": 4}), ostrelda_values=connection)
    rows = Rows(api, family)
    run(rows, conn, "CREATE TABLE v (a INTEGER, d DECIMAL(8,2), t DATE, ts TIMESTAMP(0))")
    for a in range(1, 11):
        run(rows, conn, f"INSERT INTO v VALUES ({a}, {a}.25, DATE '2024-02-{a:02}', TIMESTAMP '2024-02-29 13:14:{a:02}')")
    sql = escape + "SELECT a, d, t, ts FROM v ORDER BY a; SELECT d FROM v WHERE a < 3 ORDER BY a"

    def read(mode):
        err, h = rows.create(conn, mode + sql, NO_BINDS)
        assert err is None, (mode, err)
        results = []
        for more in (True, False):
            merr, _, cols = rows.metadata(h)
            assert merr is None, merr
            results.append(([(c["name"], c["type"], c["code"]) for c in cols], rows.fetch_all(h, more=more)))
            if more:
                assert rows.next_result(h) == (None, b"Y")
        assert rows.close(h) is None
        return results

    exported, plain_request = read(REQUIRE), read("")
    assert exported == plain_request
    letters = {letter for _, got in exported for row in got for letter, _ in row[1:]}
    assert letters == ({"S"} if escape == "{fn ostrelda_values_off}" else {"M", "U", "X"}), letters
    assert len(bulk_roles(gw)) == 1 + 4


@pytest.mark.parametrize("shape", ["endstatement", "endrequest"])
def test_empty_and_split_blocks_still_give_every_row(api, session, tmp_path, shape):
    gw, conn = session(gw_config(tmp_path, {"block_rows": 7, "empty_blocks": [2, 3, 4, 5, 9],
                                            "empty_shape": shape, "split_blocks": [1, 7, 8]}))
    go = Rows(api, "go")
    fill_table(go, conn, "t1", 50)
    err, h = go.create(conn, REQUIRE + "SELECT a, b FROM t1 ORDER BY a", NO_BINDS)
    assert err is None, err
    assert plain(go.fetch_all(h)) == sqlite_rows(tmp_path, "SELECT a, b FROM t1 ORDER BY a")
    assert go.close(h) is None
    blocks = entries(gw, "block")
    assert sorted(e["block"] for e in blocks) == list(range(1, 8 + 5 + 1))
    assert any(e["split"] for e in blocks)
    assert not entries(gw, "block_refused")


@pytest.mark.parametrize("shape", ["endstatement", "endrequest"])
def test_rows_fetched_with_and_without_debug_lines_are_the_same(api, session, tmp_path, shape):
    """A fetch without log lines takes its row in one step, one with DEBUG lines goes the long way: mixed call
    by call on one export, over empty blocks, blocks split over two messages and a second statement, they give
    what fetches with DEBUG lines alone give."""
    gw, conn = session(gw_config(tmp_path, {"block_rows": 7, "empty_blocks": [2, 3, 9], "empty_shape": shape,
                                            "split_blocks": [1, 7, 8]}))
    go = Rows(api, "go")
    fill_table(go, conn, "t1", 50)
    sql = REQUIRE + "SELECT a, b FROM t1 ORDER BY a; SELECT b FROM t1 WHERE a < 30 ORDER BY a DESC"

    def fetch_export(log_of_call):
        err, h = go.create(conn, sql, NO_BINDS)
        assert err is None, err
        results, call = [], 0
        for _ in range(2):
            got_rows = []
            while True:
                err, got = go.fetch(h, log=log_of_call(call))
                call += 1
                assert err is None, err
                if not got:
                    break
                got_rows.extend(got)
            results.append((got_rows, go.next_result(h)))
        assert go.close(h) is None
        return results

    debug = fetch_export(lambda call: 2)
    assert plain(debug[0][0]) == sqlite_rows(tmp_path, "SELECT a, b FROM t1 ORDER BY a")
    assert plain(debug[1][0]) == sqlite_rows(tmp_path, "SELECT b FROM t1 WHERE a < 30 ORDER BY a DESC")
    assert fetch_export(lambda call: 0) == debug
    assert fetch_export(lambda call: 2 if call % 3 == 0 else 0) == debug
    assert not entries(gw, "block_refused")


@pytest.mark.parametrize("shape", ["endstatement", "endrequest"])
def test_rows_written_ahead_of_large_blocks_stay_in_order_through_every_call(api, session, tmp_path, shape):
    """Blocks of 120 rows: a fetch without log lines writes up to 64 rows of the block being read ahead. Mixed
    with DEBUG fetches, js and r batches and goNextResult in the middle of a block, over empty blocks and
    blocks split over two messages, every mix gives what SQLite holds."""
    gw, conn = session(gw_config(tmp_path, {"block_rows": 120, "empty_blocks": [2, 5], "empty_shape": shape,
                                            "split_blocks": [1, 4, 7]}))
    go = Rows(api, "go")
    fill_table(go, conn, "t1", 700)
    want_first = sqlite_rows(tmp_path, "SELECT a, b FROM t1 ORDER BY a")
    want_second = sqlite_rows(tmp_path, "SELECT b FROM t1 WHERE a < 300 ORDER BY a DESC")
    sql = REQUIRE + "SELECT a, b FROM t1 ORDER BY a; SELECT b FROM t1 WHERE a < 300 ORDER BY a DESC"
    for name, calls in CALL_MIXES.items():
        for cut in (None, 70, 200):
            first, second = (plain(r) for r in read_two_results(api, conn, sql, calls, cut))
            assert first == want_first[:len(first)], (name, cut)
            assert len(first) == 700 if cut is None else cut <= len(first) < 700, (name, cut, len(first))
            assert second == want_second, (name, cut)
    blocks = entries(gw, "block")
    assert any(e["split"] for e in blocks)
    assert not entries(gw, "block_refused")


def test_an_export_closed_with_rows_written_ahead_ends_cleanly(api, session, tmp_path):
    """Closed after a few rows, with more of the block written ahead: the job ends as any closed export
    (one END BRIMDRAIN, every session logged off) and the next export on the connection gives its own rows."""
    gw, conn = session(gw_config(tmp_path, {"block_rows": 120}))
    go = Rows(api, "go")
    fill_table(go, conn, "t1", 500)
    err, h = go.create(conn, REQUIRE + "SELECT a, b FROM t1 ORDER BY a", NO_BINDS)
    assert err is None, err
    assert plain(read_mixed(api, h, [("go", 0)], at_least=5)) == sqlite_rows(tmp_path, "SELECT a, b FROM t1 "
                                                                                        "ORDER BY a LIMIT 5")
    assert go.close(h) is None
    assert len(entries(gw, "end_brimdrain", wait_for=lambda es: es)) == 1
    assert logged_off_bulk_sessions(gw, 5) == ["logged off"] * 5
    sql = "SELECT b FROM t1 WHERE a > 250 ORDER BY a DESC"
    err, h = go.create(conn, REQUIRE + sql, NO_BINDS)
    assert err is None, err
    assert plain(read_mixed(api, h, [("go", 0)])) == sqlite_rows(tmp_path, sql)
    assert go.close(h) is None
    assert len(entries(gw, "end_brimdrain", wait_for=lambda es: len(es) == 2)) == 2
    assert not entries(gw, "block_refused")


def test_no_spool_with_an_early_9112(api, session, tmp_path):
    gw, conn = session(gw_config(tmp_path, {"block_rows": 6, "early_9112": [1], "empty_blocks": [3]},
                                 features={"BrimDrainNoSpoolSupport": 1}))
    go = Rows(api, "go")
    fill_table(go, conn, "t1", 100)
    err, h = go.create(conn, REQUIRE + "SELECT a, b FROM t1 ORDER BY a", NO_BINDS)
    assert err is None, err
    got = plain(go.fetch_all(h))
    # Which session gets which block is the database's choice: every row comes, each once.
    assert sorted(got) == sqlite_rows(tmp_path, "SELECT a, b FROM t1 ORDER BY a")
    assert go.close(h) is None
    assert entries(gw, "begin_brimdrain")[0]["no_spool"] is True
    blocks = entries(gw, "block")
    assert sorted(e["block"] for e in blocks if e["block"]) == list(range(1, 19))
    done = [e["session_index"] for e in blocks if e.get("no_more")]
    assert sorted(done) == [0, 1, 2, 3] and done[0] == 1
    assert not entries(gw, "block_refused")


def test_no_spool_export_of_two_statements_gives_every_row_of_each(api, session, tmp_path):
    """Without spool every session is told, in the end, that no block of the first statement is left;
    the second statement's blocks are then asked for and read as the first's were."""
    gw, conn = session(gw_config(tmp_path, {"block_rows": 10}, features={"BrimDrainNoSpoolSupport": 1}))
    go = Rows(api, "go")
    fill_table(go, conn, "t1", 99)
    fill_table(go, conn, "t2", 25)
    err, h = go.create(conn, REQUIRE + "SELECT a, b FROM t1 ORDER BY a; SELECT b FROM t2 ORDER BY a", NO_BINDS)
    assert err is None, err
    assert sorted(plain(go.fetch_all(h))) == sqlite_rows(tmp_path, "SELECT a, b FROM t1 ORDER BY a")
    assert go.next_result(h) == (None, b"Y")
    assert sorted(plain(go.fetch_all(h))) == sorted(sqlite_rows(tmp_path, "SELECT b FROM t2"))
    assert go.next_result(h) == (None, b"N")
    assert go.close(h) is None
    blocks = entries(gw, "block")
    assert sorted(e["block"] for e in blocks if e["block"] and e["statement"] == 2) == [1, 2, 3]
    assert not entries(gw, "block_refused")


# AMPs, requested sessions, workload answer (None: no check), data sessions, warning code and arguments
SESSION_CASES = [
    (4, 0, None, 4, None),
    (20, 0, None, 8, None),
    (4, 10, None, 4, ("511", "10", "4", "SELECT a, b FROM t1")),
    (4, 4, None, 4, None),
    (20, 0, {"verdict": "y ", "sessions": 3}, 3, None),
    (20, 5, {"verdict": "y ", "sessions": 3}, 3, ("569", "5", "3", "BEGIN BRIMDRAIN")),
    (20, 0, {"verdict": "N", "sessions": 3}, 8, None),
    (4, 2, {"verdict": "Y", "sessions": 0}, 2, None),
    (4, 0, {"rows": False}, 4, None),
]


@pytest.mark.parametrize("amps, requested, workload, expect, warning", SESSION_CASES)
def test_session_counts(api, session, tmp_path, amps, requested, workload, expect, warning):
    features = {"CheckWorkloadSupport": 1, "QZWMFailFastSupport": 1} if workload is not None else None
    gw, conn = session(gw_config(tmp_path, {"block_rows": 3}, features=features, amps=amps, workload=workload),
                       sessions=requested)
    go = Rows(api, "go")
    fill_table(go, conn, "t1", 30)
    sql = "SELECT a, b FROM t1"
    err, h = go.create(conn, REQUIRE + sql, NO_BINDS)
    assert err is None, err
    assert bulk_roles(gw).count("export_data") == expect
    got = warnings_of(go, conn, sql)
    if warning is None:
        assert got == []
    else:
        code, req, count, stmt = warning
        assert len(got) == 1 and got[0][0] == code, got
        assert got[0][1] == (f"Requested SESSIONS={req} was overridden by "
                             + ("the Ostrelda Database AMP limit" if code == "511" else "a Workload Management rule")
                             + f" as a session count of {count} for statement {stmt}")
    assert len(plain(go.fetch_all(h))) == 30
    assert go.close(h) is None
    if workload is not None:
        texts = [e["text"] for e in entries(gw, "request") if "WORKLOAD" in e.get("text", "")]
        assert texts[-3:] == ["CHECK WORKLOAD FOR BEGIN BRIMDRAIN", "CHECK WORKLOAD FOR " + sql,
                              "CHECK WORKLOAD END"]


def test_zero_sessions_is_refused_before_the_export_begins(api, session, tmp_path):
    gw, conn = session(gw_config(tmp_path, amps=0))
    go = Rows(api, "go")
    fill_table(go, conn, "t1", 5)
    err, _ = go.create(conn, REQUIRE + "SELECT a FROM t1", NO_BINDS)
    assert err is not None and "Cannot BrimDrain because the session count is 0" in err.splitlines()[0], err
    assert not entries(gw, "begin_brimdrain")
    assert bulk_roles(gw) == ["control"]


# mode, statement, expected refusal code (None: the export runs)
QUALIFICATION = [
    ("require", "INSERT INTO t1 VALUES (1, 'x', 'y', '2024-01-01 00:00:00+00:00,2024-01-02 00:00:00+00:00')", "532"),
    ("try", "INSERT INTO t1 VALUES (1, 'x', 'y', '2024-01-01 00:00:00+00:00,2024-01-02 00:00:00+00:00')", "534"),
    ("require", "SELECT a, c FROM t1", "533"),
    ("try", "SELECT a, c FROM t1", "535"),
    ("require", "SELECT a FROM t1; SELECT c FROM t1", "533"),
    ("require", "SELECT a, p FROM t1", None),
    ("try", "SELECT a, b FROM t1", None),
]


@pytest.mark.parametrize("mode, sql, code", QUALIFICATION)
def test_qualification_in_require_and_try_modes(api, session, tmp_path, mode, sql, code):
    gw, conn = session(gw_config(tmp_path))
    go = Rows(api, "go")
    run(go, conn, "CREATE TABLE t1 (a INTEGER, b VARCHAR(20), c CLOB, p PERIOD(TIMESTAMP(0) WITH TIME ZONE))")
    run(go, conn, "INSERT INTO t1 VALUES (7, 'x', 'y', '2024-01-01 00:00:00+00:00,2024-01-02 00:00:00+00:00')")
    err, h = go.create(conn, (REQUIRE if mode == "require" else TRY) + sql, NO_BINDS)
    if code is None:
        assert err is None, err
        assert len(go.fetch_all(h)) == 1
        assert go.close(h) is None
        assert entries(gw, "end_brimdrain", wait_for=lambda es: es)
        return
    if mode == "require":
        m = DRIVER_ERROR.match(err.splitlines()[0]) if err else None
        assert m and m.group(1) == code, err
        if sql == "SELECT a, c FROM t1":
            assert m.group(2).startswith("Cannot BrimDrain because a data type of CLOB (416) in column 2 of the "
                                         "selected table ")
    else:
        # The request ran the ordinary way; the refusal is a warning of the text's job.
        assert err is None, err
        go.fetch_all(h)
        assert go.close(h) is None
        got = warnings_of(go, conn, sql)
        assert [w[0] for w in got] == [code], got
    assert not entries(gw, "begin_brimdrain")
    assert "control" not in bulk_roles(gw)


def logged_off_bulk_sessions(gw, n):
    bulk = {e["conn"] for e in entries(gw, "bulk_session") if e["role"] != "application"}
    closes = entries(gw, "close", wait_for=lambda es: len([e for e in es if e["conn"] in bulk]) >= n)
    return sorted(e["reason"] for e in closes if e["conn"] in bulk)


def test_a_failed_export_is_closed_and_forgotten(api, session, tmp_path):
    gw, conn = session(gw_config(tmp_path, {"block_rows": 5, "fail_blocks": [2]}))
    go = Rows(api, "go")
    fill_table(go, conn, "t1", 40)
    sql = REQUIRE + "SELECT a, b FROM t1 ORDER BY a"
    for attempt in (1, 2):
        err, _ = go.create(conn, sql, NO_BINDS)
        m = DB_ERROR.match(err or "")
        assert m and m.group(1) == "3110", err  # never "still open": the failed job is gone
        assert len(entries(gw, "end_brimdrain", wait_for=lambda es: len(es) == attempt)) == attempt
        assert logged_off_bulk_sessions(gw, 5 * attempt) == ["logged off"] * 5 * attempt


def test_a_block_failing_while_reading_ends_the_export_cleanly(api, session, tmp_path):
    gw, conn = session(gw_config(tmp_path, {"block_rows": 5, "fail_blocks": [6]}))
    go = Rows(api, "go")
    fill_table(go, conn, "t1", 40)
    err, h = go.create(conn, REQUIRE + "SELECT a, b FROM t1 ORDER BY a", NO_BINDS)
    assert err is None, err
    got, ferr = [], None
    while True:
        ferr, batch = go.fetch(h)
        if ferr or batch is None:
            break
        got += plain(batch)
    m = DB_ERROR.match(ferr or "")
    assert m and m.group(1) == "3110", ferr
    assert got == sqlite_rows(tmp_path, "SELECT a, b FROM t1 ORDER BY a")[:len(got)] and len(got) <= 25
    go.close(h)
    # Answers still owed (blocks 7 and 8) are collected: every session ends in step.
    assert len(entries(gw, "end_brimdrain", wait_for=lambda es: es)) == 1
    assert logged_off_bulk_sessions(gw, 5) == ["logged off"] * 5


def test_an_open_export_is_never_handed_to_a_second_request(api, session, tmp_path):
    gw, conn = session(gw_config(tmp_path, {"block_rows": 5}))
    go = Rows(api, "go")
    fill_table(go, conn, "t1", 40)
    sql = REQUIRE + "SELECT a, b FROM t1 ORDER BY a"
    err, h = go.create(conn, sql, NO_BINDS)
    assert err is None, err
    _, first = go.fetch(h)
    err2, _ = go.create(conn, sql, NO_BINDS)
    assert err2 is not None and "still open" in err2.splitlines()[0], err2
    # The first request reads on undisturbed.
    rest = plain(go.fetch_all(h))
    assert plain(first) + rest == sqlite_rows(tmp_path, "SELECT a, b FROM t1 ORDER BY a")
    assert go.close(h) is None


def test_a_select_answer_without_description_fails_clearly(api, session, tmp_path):
    gw, conn = session(gw_config(tmp_path, {"no_description": True}))
    go = Rows(api, "go")
    fill_table(go, conn, "t1", 10)
    err, _ = go.create(conn, REQUIRE + "SELECT a, b FROM t1", NO_BINDS)
    assert err is not None and "column description" in err.splitlines()[0], err
    assert len(entries(gw, "end_brimdrain", wait_for=lambda es: es)) == 1


def first_line(err):
    return err.splitlines()[0] if err else ""


def test_a_cancel_ends_an_export_being_fetched_as_it_ends_the_rows_of_a_select(api, session, tmp_path):
    """goCancelRequest while the rows of a bulk export are being fetched (a row of the first round's blocks
    taken, a block of the second round held back by the database): it ends them as it ends the rows of an
    ordinary SELECT. Every fetch after it answers the end of the data, goNextResult says that the request
    completed and its work stays, goResultMetaData still answers, and the close returns without waiting for
    the held block (the gateway lets it go only after the close, or at the hang guard)."""
    release = tmp_path / "release"
    cfg = gw_config(tmp_path, {"block_rows": 5})
    cfg["faults"] = [{"action": "hold", "role": "export_data", "kind": "Start", "skip": 2, "times": 1,
                      "seconds": None, "until_file": str(release)}]
    gw, conn = session(cfg, sessions=2)
    go = Rows(api, "go")
    fill_table(go, conn, "t1", 40)
    err, h = go.create(conn, REQUIRE + "SELECT a, b FROM t1 ORDER BY a", NO_BINDS)
    assert err is None, err
    entries(gw, "fault", wait_for=lambda es: any(e.get("action") == "hold" for e in es))
    err, first = go.fetch(h)
    assert (err, plain(first)) == (None, [(1, "r1")])
    assert api.cancel(conn) is None
    assert go.fetch(h) == (None, None)
    err, _ = go.next_result(h)
    assert "[Error 530] The request completed and its work stays" in first_line(err), err
    err, _, columns = go.metadata(h)
    assert err is None and [c["name"] for c in columns] == ["a", "b"], err
    watchdog = threading.Timer(HANG_GUARD, release.touch)
    watchdog.start()
    try:
        assert go.close(h) is None
    finally:
        watchdog.cancel()
    assert entries(gw, "released") == [], "the close waited for the held block"
    release.touch()
    assert len(entries(gw, "end_brimdrain", wait_for=lambda es: es)) == 1
    run(go, conn, "SELECT a FROM t1 WHERE a = 1")  # the connection serves on


@pytest.mark.parametrize("held", [{"role": "control", "request_text": "SELECT a, b FROM t1"},
                                  {"role": "export_data", "kind": "Start"}],
                         ids=["the SELECT's answer held", "a block of the first round held"])
def test_a_cancel_before_an_export_completed_fails_it_as_a_cancelled_request(api, session, tmp_path, held):
    """goCancelRequest while the export's SELECT or a block of its first round waits for the answer the
    gateway holds: the export never completed, and goCreateRows fails as a cancelled request does, not
    saying that the request completed; every session of the job ends, and the connection serves on."""
    cfg = gw_config(tmp_path, {"block_rows": 5})
    cfg["faults"] = [dict(held, action="hold", seconds=HANG_GUARD, times=1)]
    gw, conn = session(cfg, sessions=2)
    go = Rows(api, "go")
    fill_table(go, conn, "t1", 40)
    canceller = cancel_once_held(api, gw, conn, "go")
    err, _ = go.create(conn, REQUIRE + "SELECT a, b FROM t1 ORDER BY a", NO_BINDS)
    canceller.join()
    line = first_line(err)
    assert "[Error 530] The context associated with this SQL request has been canceled by another thread" in line, err
    assert "completed and its work stays" not in err, err
    bulk = {e["conn"] for e in entries(gw, "bulk_session") if e["role"] != "application"}
    entries(gw, "close", wait_for=lambda es: bulk <= {e["conn"] for e in es})
    run(go, conn, "SELECT a FROM t1 WHERE a = 1")
