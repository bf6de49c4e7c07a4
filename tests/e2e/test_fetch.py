"""Fetching rows end to end: the go, jsgo and rgo fetch calls of the shipped
library against the gateway's SQL engine. The values are read back with the
independent row-format reader (rowformat.py) and compared with what the
gateway stores; the gateway's log witnesses the Continue and Cancel
messages."""
import json
import struct
import threading

import pytest

from gwfixture import gateway  # noqa: F401
from rowcalls import CALL_MIXES, Rows, read_mixed, read_two_results
from test_requests import first_line, records_sent, run, session  # noqa: F401
from timescale import HANG_GUARD

NO_BINDS = b"Z"
FAMILIES = ("go", "js", "r")

# type, SQL literal, plain value (letter, value), typed value (letter, value)
TYPES = [
    ("BYTEINT", "7", ("I", 7), ("I", 7)),
    ("SMALLINT", "-2", ("I", -2), ("I", -2)),
    ("INTEGER", "42", ("I", 42), ("I", 42)),
    ("BIGINT", "1099511627776", ("L", 1099511627776), ("L", 1099511627776)),
    ("FLOAT", "1.5", ("D", 1.5), ("D", 1.5)),
    ("DECIMAL(10,2)", "12.34", ("S", "12.34"), ("M", "12.34")),
    ("DECIMAL(38,0)", "'12345678901234567890123456789012345678'", ("S", "12345678901234567890123456789012345678"),
     ("M", "12345678901234567890123456789012345678")),
    ("DECIMAL(4,1)", "-0.5", ("S", "-.5"), ("M", "-.5")),
    ("NUMBER", "100", ("S", "100"), ("M", "100")),
    ("NUMBER(10,2)", "'1.50'", ("S", "1.5"), ("M", "1.5")),
    # A CHAR(4) is answered in the UTF-8 bytes of its 4 characters (4 each), blanks after.
    ("CHAR(4)", "'ab'", ("S", "ab" + " " * 14), ("S", "ab" + " " * 14)),
    ("VARCHAR(10)", "'h\u00e9llo'", ("S", "h\u00e9llo"), ("S", "h\u00e9llo")),
    ("BYTE(3)", "x'0a0b'", ("B", b"\x0a\x0b\x00"), ("B", b"\x0a\x0b\x00")),
    ("VARBYTE(5)", "x'ff'", ("B", b"\xff"), ("B", b"\xff")),
    ("DATE", "'2024-02-29'", ("S", "2024-02-29"), ("U", "2024-02-29")),
    ("TIME(0)", "'13:14:15'", ("S", "13:14:15"), ("V", "13:14:15")),
    ("TIMESTAMP(2)", "'2024-01-02 03:04:05.678'", ("S", "2024-01-02 03:04:05.67"), ("X", "2024-01-02 03:04:05.67")),
    ("TIME(3) WITH TIME ZONE", "'01:02:03.5+05:30'", ("S", "01:02:03.500+05:30"), ("W", "01:02:03.500+05:30")),
    ("TIMESTAMP(0) WITH TIME ZONE", "'2024-01-02 03:04:05-08:00'", ("S", "2024-01-02 03:04:05-08:00"),
     ("Y", "2024-01-02 03:04:05-08:00")),
    ("INTERVAL DAY(2) TO SECOND(1)", "'3 04:05:06.7'", ("S", "  3 04:05:06.7"), ("S", "  3 04:05:06.7")),
    ("INTERVAL YEAR(3) TO MONTH", "'-12-03'", ("S", "- 12-03"), ("S", "- 12-03")),
    ("PERIOD(DATE)", "'2024-01-01,2024-12-31'", ("S", "2024-01-01,2024-12-31"), ("S", "2024-01-01,2024-12-31")),
    ("PERIOD(TIME(2))", "'10:00:00,11:30:00.25'", ("S", "10:00:00.000000,11:30:00.250000"),
     ("S", "10:00:00.000000,11:30:00.250000")),
    ("PERIOD(TIMESTAMP(0) WITH TIME ZONE)", "'2024-01-02 03:04:05+01:00,2024-01-02 04:00:00-00:30'",
     ("S", "2024-01-02 03:04:05+01:00,2024-01-02 04:00:00-00:30"),
     ("S", "2024-01-02 03:04:05+01:00,2024-01-02 04:00:00-00:30")),
    ("CLOB", "'long text'", ("S", "long text"), ("S", "long text")),
    ("BLOB(100)", "x'0102'", ("B", b"\x01\x02"), ("B", b"\x01\x02")),
]


def execute(rows, conn, sql):
    err, h = rows.create(conn, sql, NO_BINDS)
    assert err is None, f"{sql}: {err}"
    while rows.fetch_all(h) is not None and rows.next_result(h) == (None, b"Y"):
        pass  # through the fake result sets, when they are on
    assert rows.close(h) is None


def select_all(rows, conn, sql):
    err, h = rows.create(conn, sql, NO_BINDS)
    assert err is None, f"{sql}: {err}"
    got = rows.fetch_all(h)
    assert rows.close(h) is None
    return got


@pytest.mark.parametrize("typed", [False, True])
def test_every_type_in_every_family(api, session, typed):
    gw, conn = session(ostrelda_values="true" if typed else "false")
    go = Rows(api, "go")
    for i, (t, lit, _, _) in enumerate(TYPES):
        execute(go, conn, f"CREATE TABLE t{i} (k INTEGER NOT NULL, c {t})")
        execute(go, conn, f"INSERT INTO t{i} VALUES (1, {lit})")
        execute(go, conn, f"INSERT INTO t{i} VALUES (2, NULL)")
    for family in FAMILIES:
        rows = Rows(api, family)
        for i, (t, _, plain, typed_value) in enumerate(TYPES):
            got = select_all(rows, conn, f"SELECT k, c FROM t{i} ORDER BY k")
            want = typed_value if typed else plain
            assert got == [[("I", 1), want], [("I", 2), ("N", None)]], (family, t)


# A NOT NULL column answered by a canned description: the gateway describes the columns of its SQL answers as
# able to hold NULL.
DESCRIBED = [{"match": "^SELECT a, b, c FROM described", "response": {"statements": [{"columns": [
    {"name": "a", "type": "INTEGER", "nullable": False}, {"name": "b", "type": "DECIMAL(9,3)"},
    {"name": "c", "type": "VARCHAR(7)"}], "rows": [[1, None, None]]}]}}]


# (sip_support, the table selected from, the column names, whether each column may hold NULL): without statement
# information the columns are described by data-information parcels, which name no column and carry no NULL flag
# but each column's type code in its NULL-able form or not.
@pytest.mark.parametrize("sip,table,names,nullable", [
    (True, "m", ["a", "b", "c"], ["T", "T", "T"]),
    (False, "m", ["", "", ""], ["T", "T", "T"]),
    (False, "described", ["", "", ""], ["F", "T", "T"]),
])
def test_metadata_of_a_select(api, session, sip, table, names, nullable):
    gw, conn = session({"requests": {"canned": DESCRIBED}}, sip_support=sip)
    go = Rows(api, "go")
    execute(go, conn, "CREATE TABLE m (a INTEGER NOT NULL, b DECIMAL(9,3), c VARCHAR(7))")
    execute(go, conn, "INSERT INTO m VALUES (1, NULL, NULL)")
    err, h = go.create(conn, f"SELECT a, b, c FROM {table}", NO_BINDS)
    assert err is None
    err, count, columns = go.metadata(h)
    assert err is None
    assert [(c["name"], c["type"], c["code"]) for c in columns] == list(zip(names, ["INTEGER", "DECIMAL", "VARCHAR"],
                                                                            ["i", "m", "s"]))
    assert columns[2]["length"] == 7
    assert [c["nullable"] for c in columns] == nullable
    assert go.fetch_all(h) == [[("I", 1), ("N", None), ("N", None)]]
    assert go.close(h) is None


def fill(rows, conn, table, n, width=60, repeat=4):
    """Rows k = 0 .. n-1 of (k, "row k " repeated)."""
    execute(rows, conn, f"CREATE TABLE {table} (a INTEGER, b VARCHAR({width}))")
    # One request of many statements keeps the set-up short.
    for start in range(0, n, 100):
        stmts = ";".join(f"INSERT INTO {table} VALUES ({k}, '{('row %d ' % k) * repeat}')"
                         for k in range(start, min(n, start + 100)))
        execute(rows, conn, stmts)


def continues_in(messages):
    return sum(1 for m in messages if m.get("kind_name") == "Continue"
               and any(p.get("name") in ("PCLBIGRESP", "PCLBIGKEEPRESP") for p in m.get("parcels", [])))


def continues(gw, conn=1):
    return continues_in(gw.received(conn))


def cancels(gw, conn=1):
    return sum(1 for m in gw.received(conn) if m.get("kind_name") == "Continue"
               and any(p.get("name") == "PCLCANCEL" for p in m.get("parcels", [])))


@pytest.mark.parametrize("family", FAMILIES)
def test_small_messages_need_several_continues_and_give_the_same_rows(api, session, family):
    gw, conn = session(max_message_body="2000")
    rows = Rows(api, family)
    fill(rows, conn, "c", 300)
    before = continues(gw)
    got = select_all(rows, conn, "SELECT a, b FROM c ORDER BY a")
    assert continues(gw) - before >= 5
    assert [r[0][1] for r in got] == list(range(300))
    assert all(r[1] == ("S", ("row %d " % k) * 4) for k, r in zip(range(300), got))


def test_cancel_only_when_closing_before_the_end(api, session):
    gw, conn = session(max_message_body="2000")
    go = Rows(api, "go")
    fill(go, conn, "x", 200)
    before = cancels(gw)
    err, h = go.create(conn, "SELECT a, b FROM x ORDER BY a", NO_BINDS)
    assert err is None
    err, got = go.fetch(h)
    assert err is None and got[0][0] == ("I", 0)
    assert go.close(h) is None
    assert cancels(gw) - before == 1
    # Read to the end: closing sends nothing.
    assert len(select_all(go, conn, "SELECT a, b FROM x ORDER BY a")) == 200
    assert cancels(gw) - before == 1


# The fetch calls of the cancel table: (family, desired rows a call (-1: all that remain), log mask).
CANCEL_CALLS = [("go", 1, 0), ("go", 1, 2), ("js", 1, 2), ("js", 7, 0), ("js", -1, 2), ("r", 1, 0), ("r", 7, 2),
                ("r", -1, 0)]
# Where the cancel meets the fetches: a fetch call waiting for the answer to the first Continue, which the
# gateway holds until the cancel has returned; a call under way through several messages when the third
# Continue's answer is so held; between calls, with rows received that the calls have not handed out; a
# SELECT whose first answer crossed the cancel's Abort (the request completed while the cancel came).
CANCEL_MEETS = {"a held message": 1, "a batch under way": 3, "rows received": None, "an answer across the Abort": None}
CANCEL_SELECT = "SELECT a, b FROM x ORDER BY a"


@pytest.mark.parametrize("meets", list(CANCEL_MEETS))
@pytest.mark.parametrize("family,size,log", CANCEL_CALLS, ids=[f"{f}, {n} a call, log {m}" for f, n, m in CANCEL_CALLS])
def test_every_fetch_begun_after_a_cancel_answers_the_end_of_the_data(api, session, tmp_path, family, size, log,
                                                                     meets):
    """Once goCancelRequest has returned, every fetch call that begins on rows the connection opened before it
    answers the end of the data, whatever the family, batch size and log mask: the rows handed out are those
    the calls begun before it took (the call waiting for a message finishes the row it was taking, and a batch
    hands out the rows it took), each once and in order. No Continue goes out after the cancel, one Cancel tells
    the server to release what it held, goNextResult fails with 530 saying that the request completed and its
    work stays, goResultMetaData answers the result set as it was received, and the connection serves on."""
    release = tmp_path / "release"
    held = CANCEL_MEETS[meets]
    faults = []
    if held:
        faults.append({"action": "hold", "match": "^SELECT a, b FROM x", "message": held + 1, "times": 1,
                       "seconds": HANG_GUARD, "until_file": str(release)})
    if meets == "an answer across the Abort":
        faults.append({"action": "cross", "match": "^SELECT a, b FROM x", "times": 1, "seconds": HANG_GUARD})
    gw, conn = session({"requests": {"faults": faults}}, max_message_body="2000")
    go, rows = Rows(api, "go"), Rows(api, family)
    fill(go, conn, "x", 300)
    continues_before, cancels_before, sent_before = continues(gw), cancels(gw), records_sent(gw)
    cancelled = threading.Event()  # set once goCancelRequest has returned
    continues_at_cancel = []  # the Continues the gateway had received then
    calls = []  # (whether the call began after the cancel had returned, its error, its rows)

    def fetch_until_an_end_after_the_cancel():
        while True:
            after = cancelled.is_set()
            err, got = rows.fetch(h, desired=size, log=log, ended=after)
            calls.append((after, err, got))
            if err or (after and not got):
                return

    def cancel():
        assert api.cancel(conn) is None
        cancelled.set()
        continues_at_cancel.append(continues(gw))

    if meets == "an answer across the Abort":
        def cancel_once_the_request_came():
            gw.entries("request", wait_for=lambda es: any(e.get("text") == CANCEL_SELECT for e in es),
                       timeout=HANG_GUARD)
            cancel()
        canceller = threading.Thread(target=cancel_once_the_request_came)
        canceller.start()
        err, h = go.create(conn, CANCEL_SELECT, NO_BINDS)
        canceller.join()
        assert err is None, err
        assert gw.kinds(1, wait_for_kind="Abort").count("Abort") == 1
        received = 0
        fetch_until_an_end_after_the_cancel()
    elif held:
        err, h = go.create(conn, CANCEL_SELECT, NO_BINDS)
        assert err is None, err
        fetcher = threading.Thread(target=fetch_until_an_end_after_the_cancel)
        fetcher.start()
        gw.received(1, wait_for=lambda ms: continues_in(ms) >= continues_before + held, timeout=HANG_GUARD)
        cancel()
        # The held message and those after it are not sent yet; the call that waits for the held message
        # asked for it to take its next row (the call that took the last row of a message asks for nothing),
        # and finishes that row from it.
        received = records_sent(gw) - sent_before + 1
        release.touch()
        fetcher.join()
    else:
        err, h = go.create(conn, CANCEL_SELECT, NO_BINDS)
        assert err is None, err
        for _ in range(0 if size == -1 else 3):
            calls.append((False,) + rows.fetch(h, desired=size, log=log))
        received = sum(len(got) for _, _, got in calls)
        cancel()
        fetch_until_an_end_after_the_cancel()
    for _ in range(2):
        calls.append((True,) + rows.fetch(h, desired=size, log=log, ended=True))

    assert [(after, err) for after, err, _ in calls if err] == []
    assert [got for after, _, got in calls if after] == [None] * sum(after for after, _, _ in calls)
    got = [r for _, _, batch in calls for r in batch or []]
    assert [r[0] for r in got] == [("I", a) for a in range(len(got))]  # each row once, in order
    assert len(got) == received
    assert continues(gw) == continues_at_cancel[0], "a Continue after the cancel"
    err, avail = go.next_result(h)
    assert "[Error 530] The request completed and its work stays" in first_line(err), err
    err, count, columns = go.metadata(h)
    assert err is None, err
    assert (count, [c["name"] for c in columns]) == (300, ["a", "b"])
    assert go.close(h) is None
    assert cancels(gw) - cancels_before == (0 if meets == "an answer across the Abort" else 1)
    if held:
        assert continues_at_cancel[0] - continues_before == held
    assert len(select_all(go, conn, "SELECT a FROM x WHERE a < 3")) == 3  # the connection serves on


@pytest.mark.parametrize("autocommit", [True, False], ids=["auto-commit", "auto-commit off"])
def test_next_result_after_a_cancel_says_whether_the_work_waits_in_an_open_transaction(api, session,  # noqa: F811
                                                                                      autocommit):
    """A request whose results a cancel ended completed: with auto-commit its work stays; with it off the
    work waits in the open transaction, which a rollback undoes, and goNextResult says so."""
    gw, conn = session({}, max_message_body="2000")
    go = Rows(api, "go")
    fill(go, conn, "x", 300)
    if not autocommit:
        assert run(go, conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_off}")[0] is None
    err, h = go.create(conn, "INSERT INTO x (a, b) VALUES (1000, 'new');" + CANCEL_SELECT, NO_BINDS)
    assert err is None, err
    assert go.next_result(h)[0] is None  # the SELECT's result, read only in part
    err, got = go.fetch(h)
    assert err is None and got, err
    assert api.cancel(conn) is None
    err, _ = go.next_result(h)
    line = first_line(err)
    if autocommit:
        assert "[Error 530] The request completed and its work stays, but its context was canceled" in line, err
    else:
        assert "[Error 530] The request completed and its work waits in the open transaction (a commit keeps " \
               "it, a rollback undoes it), but its context was canceled" in line, err
    assert go.close(h) is None
    if not autocommit:
        # What the README promises of that work: a rollback undoes it.
        assert run(go, conn, "{fn ostrelda_rollback}")[0] is None
    assert len(select_all(go, conn, "SELECT a FROM x WHERE a = 1000")) == (1 if autocommit else 0)


# The fetch calls of a result that an Abort cut short: (family, desired rows a call).
CUT_SHORT_CALLS = [("go", 1), ("js", 50), ("js", -1), ("r", 50), ("r", -1)]


@pytest.mark.parametrize("family,size", CUT_SHORT_CALLS, ids=[f"{f}, {n} a call" for f, n in CUT_SHORT_CALLS])
def test_a_result_that_the_time_limits_abort_cut_short_hands_out_every_row_received(api, gateway, family, size):  # noqa: F811
    """The first message of a long answer comes just after the request's time limit sent its Abort: the
    request completed, but the database dropped the rest. Every family hands out each row received, once and
    in order, however its calls fall (a batch that reaches the cut hands out the rows it took), then one call
    fails with 531 saying that the Abort cut the result short, and the next answers the end of the data."""
    gw = gateway({"requests": {"faults": [{"action": "cross", "match": "^SELECT a FROM tc", "times": 1,
                                           "seconds": HANG_GUARD}]}})
    err, conn = api.create(gw.params(request_timeout="1", max_message_body="4096"))
    assert err is None, err
    go, rows = Rows(api, "go"), Rows(api, family)
    execute(go, conn, "CREATE TABLE tc (a INTEGER NOT NULL)")
    execute(go, conn, "INSERT INTO tc WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n "
                      "WHERE x < 3000) SELECT x FROM n")
    sent_before = records_sent(gw)
    err, h = go.create(conn, "SELECT a FROM tc ORDER BY a", NO_BINDS)
    assert err is None, err
    received = records_sent(gw) - sent_before
    got = []
    while True:
        err, batch = rows.fetch(h, desired=size)
        if err or not batch:
            break
        got += batch
    assert [r[0] for r in got] == [("I", a) for a in range(1, received + 1)]
    assert "[Error 531] The request completed, but the Abort sent when its time limit expired ended its result" \
        in first_line(err), err
    assert rows.fetch(h, desired=size) == (None, None)
    assert 0 < received < 3000
    assert go.close(h) is None
    assert gw.entries("continue", 1) == [] and gw.entries("cancel", 1) == []
    assert api.close(conn) is None


def test_a_kept_response_is_released_by_one_cancel_once_a_cancel_ended_its_rows(api, session):
    """A response the server keeps after its end (large-object select mode D): a cancel ends its rows like
    any others, and one Cancel releases the response as they close (the cancel's close of the rows, or
    goCloseRows, whichever comes first); the rows answer their count until goCloseRows, and the request
    completed."""
    gw, conn = session()
    go = Rows(api, "go")
    execute(go, conn, "CREATE TABLE k (a INTEGER)")
    before = cancels(gw)
    err, h = go.create(conn, "{fn ostrelda_lobselect(D)}INSERT INTO k VALUES (1)", NO_BINDS)
    assert err is None, err
    assert any(m.get("kind_name") == "Start" and any(p.get("name") == "PCLBIGKEEPRESP" for p in m.get("parcels", []))
               for m in gw.received(conn=1)), "the response was not kept"
    assert api.cancel(conn) is None
    err, count, _ = go.metadata(h)
    assert (err, count) == (None, 1)
    assert go.fetch(h) == (None, None)
    assert "[Error 530] The request completed and its work stays" in first_line(go.next_result(h)[0])
    assert go.close(h) is None
    assert cancels(gw) - before == 1
    assert select_all(go, conn, "SELECT a FROM k") == [[("I", 1)]]  # the connection serves on
    assert cancels(gw) - before == 1


TWO_SELECTS = "SELECT a, b FROM c ORDER BY a; SELECT a, b FROM c WHERE a < 150 ORDER BY a DESC"


def filled_rows(keys, repeat):
    return [[("I", k), ("S", ("row %d " % k) * repeat)] for k in keys]


# Messages of the default size (every row in the first) or of 2000 bytes; rows of about 40 bytes (128 rows
# written ahead), of about 330 (the bytes written ahead end first) or of 7 to 8 KB (one row or none).
@pytest.mark.parametrize("params, repeat, n", [({}, 4, 300), ({}, 40, 300), ({}, 1200, 100),
                                               ({"max_message_body": "2000"}, 4, 300),
                                               ({"max_message_body": "2000"}, 40, 300)])
def test_fetch_calls_mixed_on_one_handle_give_the_rows_in_order(api, session, params, repeat, n):
    gw, conn = session(**params)
    fill(Rows(api, "go"), conn, "c", n, width=10 * repeat + 100, repeat=repeat)
    want_first, want_second = filled_rows(range(n), repeat), filled_rows(range(min(n, 150) - 1, -1, -1), repeat)
    for name, calls in CALL_MIXES.items():
        for cut in (None, 1, 70):
            first, second = read_two_results(api, conn, TWO_SELECTS, calls, cut)
            assert first == want_first[:len(first)], (name, cut)
            assert len(first) == n if cut is None else cut <= len(first) < n, (name, cut, len(first))
            assert second == want_second, (name, cut)


def test_two_handles_fetched_in_turn_on_one_thread_give_each_its_own_rows(api, session):
    """Calls that switch between two rows handles call by call (the thread's last handle changes every time)
    still hand out each handle's rows in order, none taken from the other's rows written ahead."""
    go = Rows(api, "go")
    handles, want = [], []
    for table, n in (("t1", 300), ("t2", 250)):
        _, conn = session()
        fill(go, conn, table, n)
        err, h = go.create(conn, f"SELECT a, b FROM {table} ORDER BY a", NO_BINDS)
        assert err is None, err
        handles.append(h)
        want.append(filled_rows(range(n), 4))
    got = [[], []]
    live = [0, 1]
    while live:
        for i in list(live):
            err, rows = go.fetch(handles[i])
            assert err is None, err
            if not rows:
                live.remove(i)
            else:
                got[i].extend(rows)
    assert got == want
    for h in handles:
        assert go.close(h) is None


@pytest.mark.parametrize("params", [{}, {"max_message_body": "2000"}])
def test_rows_closed_with_rows_written_ahead_leave_the_connection_ready(api, session, params):
    gw, conn = session(**params)
    go = Rows(api, "go")
    fill(go, conn, "c", 300)
    before = cancels(gw)
    err, h = go.create(conn, "SELECT a, b FROM c ORDER BY a", NO_BINDS)
    assert err is None, err
    assert [go.fetch(h) for _ in range(3)] == [(None, r) for r in ([row] for row in filled_rows(range(3), 4))]
    assert go.close(h) is None
    assert go.fetch(h) == (f"{h} is not a valid rows handle", None)
    # The response was all received (one message) or not (a Cancel ends it).
    assert cancels(gw) - before == (1 if params else 0)
    got = select_all(go, conn, "SELECT a, b FROM c WHERE a >= 250 ORDER BY a DESC")
    assert got == filled_rows(range(299, 249, -1), 4)


def damaged_answer(n, bad):
    """A canned answer of one result set (INTEGER, VARCHAR(40)) of n rows in one message; the record of row bad
    announces 30 bytes of text and holds 5."""
    def parcel(flavor, body=b""):
        return {"flavor": flavor, "hex": body.hex()}

    def record(k):
        return parcel(10, b"\x00" + struct.pack(">iH", k, 30 if k == bad else 5) + b"t%04d" % k)

    success = struct.pack(">HIHHHH", 1, n, 0, 2, 1, 0)
    data_info = struct.pack(">HHHHH", 2, 497, 4, 449, 40)
    return {"parcels": [parcel(8, success), parcel(71, data_info)] + [record(k) for k in range(n)]
            + [parcel(11, struct.pack(">H", 1)), parcel(12)]}


# The fetch calls of the damaged-answer table: (family, desired rows a call).
DAMAGED_CALLS = [("go", 1), ("js", 1), ("js", 7), ("js", 50), ("js", -1), ("r", 1), ("r", 7), ("r", 50), ("r", -1)]


def test_a_damaged_record_part_way_fails_where_it_stands_after_every_row_before_it(api, session):
    """An answer of 40 rows whose 21st record is damaged, in one message or spread over messages of 200 bytes (the
    damage then in a later one): every family, batch size and log mask hands out the 20 rows before it, each once
    and in order (a batch that took rows before the damage hands them out and leaves the failure to the next
    call), then exactly one call fails with the record's error, and the next answers the end of the data."""
    canned = {"requests": {"canned": [{"match": "damaged", "response": damaged_answer(40, 20)}]}}
    gw, whole = session(canned)
    err, spread = api.create(gw.params(max_message_body="200"))
    assert err is None, err
    want = [[("I", k), ("S", "t%04d" % k)] for k in range(20)]
    damage = "The record ends before the field of column 2 (data type 448)"
    for conn, shape in ((whole, "one message"), (spread, "messages of 200 bytes")):
        for family, size in DAMAGED_CALLS:
            for log in (0, 2):
                case = f"{shape}, {family}, {size} a call, log {log}"
                rows = Rows(api, family)
                err, h = rows.create(conn, "SELECT damaged", NO_BINDS)
                assert err is None, (case, err)
                calls = []
                while len(calls) < 50:
                    err, got = rows.fetch(h, desired=size, log=log)
                    calls.append((err and err.split("\n")[0], got))  # the text, without the call chain below it
                    if err or not got:
                        break
                calls.append(rows.fetch(h, desired=size, log=log))
                handed = [r for _, got in calls[:-2] for r in got]
                assert handed == want, case
                assert all(err is None and got for err, got in calls[:-2]), (case, calls)
                err, got = calls[-2]
                assert got is None and (err or "").endswith(damage), (case, err)
                # The connection's version text, not the library's.
                assert err.startswith("[Version 1.0.0-test] [Session "), (case, err)
                assert calls[-1] == (None, None), (case, calls[-1])
                assert rows.close(h) is None, case
    assert api.close(spread) is None


def test_rows_larger_than_a_message_come_whole_and_in_their_place(api, session):
    """A row larger than the 2000-byte messages comes in multipart records; a row in one record right before
    it is a row of its own, not the start of the multipart row."""
    gw, conn = session(max_message_body="2000")
    go = Rows(api, "go")
    execute(go, conn, "CREATE TABLE w (a INTEGER, b VARCHAR(5000))")
    widths = [9, 3000, 11, 2500, 4000, 7]
    execute(go, conn, ";".join(f"INSERT INTO w VALUES ({k}, '{chr(97 + k) * n}')" for k, n in enumerate(widths)))
    want = [[("I", k), ("S", chr(97 + k) * n)] for k, n in enumerate(widths)]
    got = {}
    for call in (("go", 0), ("go", 2), ("js", -1), ("r", -1)):
        err, h = go.create(conn, "SELECT a, b FROM w ORDER BY a", NO_BINDS)
        assert err is None, err
        got[call] = read_mixed(api, h, [call])
        assert go.close(h) is None
    assert {call: [r[0][1] for r in rows] for call, rows in got.items()} == {call: list(range(6)) for call in got}
    assert all(rows == want for rows in got.values())


@pytest.mark.parametrize("family", FAMILIES)
def test_next_result_over_two_statements(api, session, family):
    gw, conn = session()
    rows = Rows(api, family)
    err, h = rows.create(conn, "SELECT 1; SELECT 2", NO_BINDS)
    assert err is None
    assert [r[0][1] for r in rows.fetch_all(h, more=True)] == [1]
    err, avail = rows.next_result(h)
    assert err is None and avail == b"Y"
    got = rows.fetch_all(h)
    assert [r[0][1] for r in got] == [2]
    err, avail = rows.next_result(h)
    assert err is None and avail == b"N"
    assert rows.close(h) is None


def test_fake_result_sets(api, session):
    gw, conn = session(fake_result_sets="true")
    go = Rows(api, "go")
    execute(go, conn, "CREATE TABLE f (a INTEGER, b VARCHAR(5))")
    execute(go, conn, "INSERT INTO f VALUES (3, 'x<y')")
    err, h = go.create(conn, "SELECT a, b FROM f", NO_BINDS)
    assert err is None, err
    err, _, columns = go.metadata(h)
    assert err is None
    assert [c["name"] for c in columns] == ["NativeSQL", "RequestNumber", "StatementNumber", "ActivityType",
                                       "ActivityCount", "WarningCode", "WarningMessage", "ColumnMetadata",
                                       "ParameterMetadata"]
    assert [c["nullable"] for c in columns] == ["F"] * 9
    assert columns[0]["length"] == 2147483647
    assert [c["type"] for c in columns][:6] == ["VARCHAR", "INTEGER", "INTEGER", "SMALLINT", "BIGINT", "INTEGER"]
    got = go.fetch_all(h)
    assert len(got) == 1
    fake = got[0]
    assert fake[0] == ("S", "SELECT a, b FROM f")
    assert fake[3] == ("I", 5) or fake[3][0] == "I"
    assert fake[4] == ("L", 1)
    described = json.loads(fake[7][1])
    assert [d["Name"] for d in described] == ["a", "b"]
    assert list(described[0])[:4] == ["RawDataType", "CookedDataType", "Nullable", "TypeName"]
    assert described[0]["CookedDataType"] == 496 and described[1]["TypeName"] == "VARCHAR"
    assert fake[8] == ("S", "null")
    err, avail = go.next_result(h)
    assert err is None and avail == b"Y"
    assert go.fetch_all(h) == [[("I", 3), ("S", "x<y")]]
    assert go.close(h) is None


def test_abort_answers_no_error_and_no_rows(api, session):
    gw, conn = session()
    go = Rows(api, "go")
    err, h = go.create(conn, "ABORT", NO_BINDS)
    assert err is None
    assert go.fetch_all(h) == []
    assert go.close(h) is None
