"""Create rows and the result calls of the three families, through the
exported functions, against the stand-in driver's scripted rows (see
fake/FakeRows.h). Bind buffers and rows are written and read by rowformat.py,
independently of the library."""
import contextlib
import os
import struct
import threading
from ctypes import byref, c_char_p, c_void_p

import pytest

from ostrelda_ctypes import i32, i64, u64
from rowcalls import Rows
from rowformat import bind_buffer
from timescale import HANG_GUARD, wait_until

OK = '{"host":"fake-db","user":"u"}'


@pytest.fixture
def conn(fakeapi):
    err, h = fakeapi.create(OK)
    assert err is None
    yield h
    fakeapi.close(h)


@pytest.fixture(params=["go", "js", "r"])
def rows_api(request, fakeapi):
    return Rows(fakeapi, request.param)


# Every letter, its bound value and what the echoed row carries back: the
# item letter, the value, and the column's type code and database type name.
EVERY_LETTER = [
    (b"B", b"\x00\xffab", "B", b"\x00\xffab", "b", "VARBYTE"),
    (b"D", -2.5, "D", -2.5, "d", "FLOAT"),
    (b"I", -2, "I", -2, "i", "INTEGER"),
    (b"L", -(2 ** 40), "L", -(2 ** 40), "l", "BIGINT"),
    (b"M", "1.50", "M", "1.5", "m", "NUMBER"),
    (b"N", None, "N", None, "s", "VARCHAR"),
    (b"S", "h\u00e9llo", "S", "h\u00e9llo", "s", "VARCHAR"),
    (b"U", "2024-02-29", "U", "2024-02-29", "u", "DATE"),
    (b"V", "10:11:12.5", "V", "10:11:12.5", "v", "TIME"),
    (b"W", "10:11:12+05:30", "W", "10:11:12+05:30", "w", "TIME WITH TIME ZONE"),
    (b"X", "2024-01-02 03:04:05", "X", "2024-01-02 03:04:05", "x", "TIMESTAMP"),
    (b"Y", "2024-01-02 03:04:05-08:00", "Y", "2024-01-02 03:04:05-08:00", "y", "TIMESTAMP WITH TIME ZONE"),
]


def test_every_letter_round_trips(rows_api, conn):
    le = rows_api.family == "r"
    buf = bind_buffer([[(letter, value) for letter, value, *_ in EVERY_LETTER]], le=le)
    err, h = rows_api.create(conn, "echo", buf)
    assert err is None and h > 0
    err, count, cols = rows_api.metadata(h)
    assert err is None and count == 1
    assert [(c["code"], c["type"]) for c in cols] == [(code, t) for *_, code, t in EVERY_LETTER]
    assert all(c["ps_letters"] == "NN" and c["nullable"] == "T" for c in cols)
    err, got = rows_api.fetch(h)
    assert err is None
    assert got == [[(letter, value) for _, _, letter, value, _, _ in EVERY_LETTER]]
    assert rows_api.fetch(h) == (None, None)  # end of data, then the closed flag answers
    assert rows_api.fetch(h) == (None, None)
    assert rows_api.close(h) is None
    assert rows_api.close(h) == f"{h} is not a valid rows handle"


def test_batch_and_terminator_only(rows_api, conn):
    le = rows_api.family == "r"
    batch = bind_buffer([[(b"I", 1), (b"S", "a")], [(b"I", 2), (b"N", None)]], le=le)
    err, h = rows_api.create(conn, "echo", batch)
    assert err is None
    assert rows_api.fetch_all(h) == [[("I", 1), ("S", "a")], [("I", 2), ("N", None)]]

    err, h = rows_api.create(conn, "echo", b"Z")  # no bind values
    assert err is None
    err, _, cols = rows_api.metadata(h)
    assert err is None and cols == []
    assert rows_api.fetch_all(h) == []

    # A 'Z' where a row begins ends the buffer, whatever follows it.
    err, h = rows_api.create(conn, "echo", b"NZZQQQ")
    assert err is None
    assert rows_api.fetch_all(h) == [[("N", None)]]


def test_batch_buffer_bytes(fakeapi, conn):
    rows = Rows(fakeapi, "js")
    err, h = rows.create(conn, "echo", bind_buffer([[(b"I", -2)], [(b"I", 3)]]))
    assert err is None
    e, n, p = c_void_p(None), i64(0), c_void_p(None)
    fakeapi.lib.jsgoFetchRow(0, h, byref(e), byref(n), byref(p), -1)
    assert rows.take_buffer(p.value, n.value) == b"I\xff\xff\xff\xfeZI\x00\x00\x00\x03ZZ"


def test_r_family_integers(fakeapi, conn):
    r = Rows(fakeapi, "r")
    # The same four bytes mean -2 big-endian and -16777217 little-endian.
    for family, expected in (("go", -2), ("r", -16777217)):
        err, h = Rows(fakeapi, family).create(conn, "echo", b"I\xff\xff\xff\xfeZZ")
        assert err is None
        assert Rows(fakeapi, "js").fetch_all(h) == [[("I", expected)]]
    def r_longs(texts):
        return b"".join(b"L" + struct.pack("<Q", len(t)) + t for t in texts) + b"ZZ"

    err, h = r.create(conn, "echo", r_longs([b"42", b"-9223372036854775808", b"9223372036854775807", b"+7"]))
    assert err is None
    assert r.fetch_all(h) == [[("L", v) for v in (42, -2 ** 63, 2 ** 63 - 1, 7)]]
    # A text that is no 64-bit integer is refused (it was bound as 0, or as the nearest limit).
    for text, why in ((b"4x", "is not a 64-bit integer"), (b"", "is not a 64-bit integer"),
                      (b"99999999999999999999", "is outside the 64-bit range")):
        err, _ = r.create(conn, "echo", r_longs([b"42", text]))
        assert err.startswith(f'Bind row 1 column 2 bind type 76 at byte offset 11 holds the text "{text.decode()}", '
                              f'which {why}'), err


@pytest.mark.parametrize("buf,count,expected", [
    (b"", 0, "Bind row 1 column 1 missing bind type at byte offset 0 (the buffer ends early)"),
    (b"I\x00\x00\x00\x01", None, "Bind row 1 column 2 missing bind type at byte offset 5 (the buffer ends early)"),
    (b"NZN", None, "Bind row 2 column 2 missing bind type at byte offset 3 (the buffer ends early)"),
    (b"S\x00\x00\x00\x00\x00\x00\x00\x01aQZZ", None,
     "Bind row 1 column 2 unrecognized bind type 81 at byte offset 10"),
    (b"NZNQZZ", None, "Bind row 2 column 2 unrecognized bind type 81 at byte offset 3"),
    (b"I\x00\x00", None, "Bind row 1 column 1 bind type 73 at byte offset 0 needs 4 more bytes but 2 remain"),
    (b"S\x00\x00\x00", None, "Bind row 1 column 1 bind type 83 at byte offset 0 needs 8 more bytes but 3 remain"),
    (b"S\x00\x00\x00\x00\x00\x00\x00\x05abZZ", None,
     "Bind row 1 column 1 bind type 83 at byte offset 0 needs 5 more bytes but 4 remain"),
    # A len that would wrap the offset round is refused, not followed.
    (b"B\xff\xff\xff\xff\xff\xff\xff\xf7ZZ", None,
     "Bind row 1 column 1 bind type 66 at byte offset 0 needs 18446744073709551607 more bytes but 2 remain"),
    (b"Z", 2 ** 31, "Bind values byte count 2147483648 exceeds the limit of 2147483647 bytes"),
])
def test_malformed_bind_buffers(fakeapi, conn, buf, count, expected):
    go = Rows(fakeapi, "go")
    err, h = go.create(conn, "echo", buf, count=count)
    assert (err, h) == (expected, 0)  # no handle issued, nothing sent
    # The next good request receives the next handle in sequence.
    _, h1 = go.create(conn, "echo", b"Z")
    _, h2 = go.create(conn, "echo", b"Z")
    assert h2 == h1 + 1 and h1 > 0


def test_malformed_buffer_in_r_family(fakeapi, conn):
    err, h = Rows(fakeapi, "r").create(conn, "echo", b"L\x05\x00\x00\x00\x00\x00\x00\x0012ZZ")
    assert err == "Bind row 1 column 1 bind type 76 at byte offset 0 needs 5 more bytes but 4 remain" and h == 0


def next_handles_in_sequence(fakeapi, conn):
    """A good request after a refused one receives the next handle: the refused one issued none."""
    go = Rows(fakeapi, "go")
    _, h1 = go.create(conn, "echo", b"Z")
    _, h2 = go.create(conn, "echo", b"Z")
    assert h2 == h1 + 1 and h1 > 0


@pytest.mark.parametrize("sql", [None, ""])
@pytest.mark.parametrize("buf", [b"Z", b"NZZ", b""])
def test_request_text_must_not_be_empty(fakeapi, rows_api, conn, sql, buf):
    assert rows_api.create(conn, sql, buf) == ("The SQL request text must not be NULL or empty", 0)
    next_handles_in_sequence(fakeapi, conn)


@pytest.mark.parametrize("family", ["go", "jsgo"])
@pytest.mark.parametrize("sql,buf", [(b"echo", b"NZZ"), (b"echo", b"Z"), (b"echo", b""), (b"echo", b"QZZ"),
                                     (None, b"Z"), (b"", b"NZZ")])
def test_entry_contract(fakeapi, conn, family, sql, buf):
    # An error destination that is not NULL on entry: no answer at all, whatever
    # the bind buffer holds; no handle issued, nothing sent.
    e, h = c_void_p(1234), u64(77)
    getattr(fakeapi.lib, family + "CreateRows")(0, conn, sql, len(buf), buf, byref(e), byref(h))
    assert (e.value, h.value) == (1234, 77)
    next_handles_in_sequence(fakeapi, conn)


def test_desired_row_counts_js(fakeapi, conn):
    js = Rows(fakeapi, "js")
    lib = fakeapi.lib
    err, h = js.create(conn, "sets 5", b"Z")
    assert err is None
    assert js.fetch(h, 0) == (None, None)
    e, n, p = c_void_p(99), i64(-7), c_void_p(98)
    lib.jsgoFetchRow(0, h, byref(e), byref(n), byref(p), 0)
    assert (e.value, n.value, p.value) == (99, -7, 98)  # desired 0: nothing stored
    lib.jsgoFetchRow(0, h, byref(e), byref(n), byref(p), -2)
    assert (e.value, n.value) == (None, 1) and js.take_buffer(p.value, 1) == b"Z"
    assert [len(js.fetch(h, 3)[1]), len(js.fetch(h, 3)[1])] == [3, 2]
    e, n, p = c_void_p(None), i64(-7), c_void_p(98)
    lib.jsgoFetchRow(0, h, byref(e), byref(n), byref(p), 3)  # last result set: closed
    assert (e.value, n.value, p.value) == (None, -7, None)

    # On a result set that is not the last: byte count 0, buffer kept.
    err, h = js.create(conn, "sets 5,1", b"Z")
    assert [len(js.fetch(h, 3)[1]), len(js.fetch(h, 3)[1])] == [3, 2]
    p = c_void_p(98)
    lib.jsgoFetchRow(0, h, byref(e), byref(n), byref(p), 3)
    assert (e.value, n.value, p.value) == (None, 0, 98)
    assert js.next_result(h) == (None, b"Y")
    assert len(js.fetch(h, -1)[1]) == 1


def test_desired_row_counts_r(fakeapi, conn):
    r = Rows(fakeapi, "r")
    lib = fakeapi.lib
    err, h = r.create(conn, "sets 5", b"Z")
    assert err is None
    en, ep, rc, n, p = i32(-1), u64(1), i64(-7), i64(-7), c_void_p(98)
    lib.rgoFetchRows(byref(u64(0)), byref(u64(h)), byref(en), byref(ep), byref(rc), bytes(8), byref(n), byref(p))
    assert (en.value, ep.value, rc.value, n.value, p.value) == (-1, 1, -7, -7, 98)  # 0: nothing stored
    assert len(r.fetch(h, 2)[1]) == 2
    assert len(r.fetch(h, -1)[1]) == 3  # eight 0xFF bytes: every remaining row
    lib.rgoFetchRows(byref(u64(0)), byref(u64(h)), byref(en), byref(ep), byref(rc), b"\x00" * 7 + b"\x02",
                     byref(n), byref(p))
    assert (en.value, ep.value, rc.value, n.value, p.value) == (0, 0, -7, -7, None)  # closed
    err, h = r.create(conn, "sets 2,1", b"Z")
    assert len(r.fetch(h, 5)[1]) == 2
    lib.rgoFetchRows(byref(u64(0)), byref(u64(h)), byref(en), byref(ep), byref(rc), struct.pack(">q", 5),
                     byref(n), byref(p))
    assert (en.value, ep.value, rc.value, n.value, p.value) == (0, 0, 0, 0, None)  # end of a set
    assert r.fetch(h, -5) == (None, [])  # a negative count other than -1: no row


def test_next_result_and_metadata(rows_api, conn):
    err, h = rows_api.create(conn, "sets 2,3 posixlt", b"Z")
    assert err is None
    err, count, cols = rows_api.metadata(h)
    assert err is None and count == 2
    assert rows_api.activity in (None, (1, "Select"))  # only the go family reports the activity type
    assert cols == [
        {"name": "id", "type": "INTEGER", "code": "i", "length": 4, "precision": None, "scale": None,
         "ps_letters": "NN", "nullable": "F"},
        {"name": "name", "type": "VARCHAR", "code": "s", "length": 20, "precision": None, "scale": None,
         "ps_letters": "NN", "nullable": "T"},
        {"name": "amount", "type": "DECIMAL", "code": "m", "length": 8, "precision": 10, "scale": 2,
         "ps_letters": "LL", "nullable": "T"},
    ]
    assert rows_api.fetch_all(h, more=True) == [[("I", 1), ("S", "name 1"), ("M", ".00")],
                                                [("I", 2), ("S", "name 2"), ("M", "10.01")]]
    assert rows_api.next_result(h) == (None, b"Y")
    rows3 = rows_api.fetch_all(h)
    assert [row[0] for row in rows3] == [("I", 1), ("I", 2), ("I", 3)]
    assert rows3[2][1] == ("N", None)
    assert rows_api.next_result(h) == (None, b"N")
    assert rows_api.fetch(h) == (None, None)  # fetch after the cursor closed: end of data
    assert rows_api.next_result(h) == (None, b"N")
    err, _, _ = rows_api.metadata(h)
    assert err == "rows are closed"
    assert rows_api.close(h) is None
    for e in (rows_api.metadata(h)[0], rows_api.fetch(h)[0], rows_api.next_result(h)[0]):
        assert e == f"{h} is not a valid rows handle"


def test_posixlt(fakeapi, conn):
    go = Rows(fakeapi, "go")
    for sql, flag in (("sets 1 posixlt", 1), ("sets 1", 0)):
        _, h = go.create(conn, sql, b"Z")
        e, v = c_void_p(None), i32(7)
        fakeapi.lib.goResultPOSIXlt(0, h, byref(e), byref(v))
        assert (e.value, v.value) == (None, flag)
        en, ep, v = i32(-1), u64(1), i32(7)
        fakeapi.lib.rgoResultPOSIXlt(byref(u64(0)), byref(u64(h)), byref(en), byref(ep), byref(v))
        assert (en.value, ep.value, v.value) == (0, 0, flag)
    e, v = c_void_p(None), i32(7)
    fakeapi.lib.goResultPOSIXlt(0, 123456789, byref(e), byref(v))
    assert fakeapi.take_go_text(e.value) == "123456789 is not a valid rows handle" and v.value == 7


def test_mixed_types_in_all_families(fakeapi, conn):
    go, js, r = (Rows(fakeapi, f) for f in ("go", "js", "r"))
    results = []
    for api in (go, js, r):
        err, h = api.create(conn, "mixed 12", b"Z")
        assert err is None
        results.append(api.fetch_all(h))
    assert results[0] == results[1] == results[2]
    rows = results[0]
    assert len(rows) == 12
    assert rows[1] == [("I", -1), ("L", 1000000007), ("M", "-12345.01"), ("D", 1.25),
                       ("S", "varchar value 1"), ("S", "1         "), ("U", "2001-02-02"),
                       ("X", "2024-05-06 07:08:01.000001"), ("M", "100.5"), ("B", b"\x01\xff")]
    assert rows[4][0] == ("N", None) and rows[9][1] == ("N", None)
    _, h = go.create(conn, "mixed 1", b"Z")
    assert [c["code"] for c in go.metadata(h)[2]] == list("ilmdssuxmb")


def test_fetch_error_and_missing_rows_object(rows_api, conn):
    err, h = rows_api.create(conn, "fetch-error", b"Z")
    assert err is None
    err, got = rows_api.fetch(h, 1)
    assert err is None and len(got) == 1
    assert rows_api.fetch(h, 1) == ("fake fetch failed", None)
    assert rows_api.fetch(h, 1) == (None, None)  # the framework closed the cursor

    err, h = rows_api.create(conn, "unregistered", b"Z")
    assert err == f"Missing OstreldaRows for rows handle {h}" and h > 0
    assert rows_api.close(h) == f"{h} is not a valid rows handle"

    err, h = rows_api.create(conn, "fail", b"Z")
    assert err == "fake request failed" and h > 0
    assert rows_api.fetch(h, 1)[0] == f"{h} is not a valid rows handle"


def test_cancel_closes_the_cursor(fakeapi, conn):
    go = Rows(fakeapi, "go")
    _, h = go.create(conn, "sets 3,1", b"Z")
    columns = go.metadata(h)
    assert columns[0] is None
    assert fakeapi.cancel(conn) is None
    # The framework closes the cursor on a thread of its own; whether or not
    # that close has run, a fetch answers the end of data, not the
    # cancellation, and the metadata answers as before the cancel.
    assert go.fetch(h) == (None, None)
    assert go.metadata(h) == columns
    assert go.next_result(h) == ("context canceled", b"?")
    _, h2 = go.create(conn, "sets 1", b"Z")  # the next request runs under the new context
    assert len(go.fetch_all(h2)) == 1


def test_close_connection_closes_its_rows(fakeapi):
    err, c = fakeapi.create(OK)
    go = Rows(fakeapi, "go")
    hs = [go.create(c, "sets 3", b"Z")[1] for _ in range(2)]
    assert fakeapi.close(c) is None
    for h in hs:
        assert go.fetch(h)[0] == f"{h} is not a valid rows handle"
    assert go.create(c, "sets 1", b"Z") == (f"{c} is not a valid connection pool handle", 0)


def test_close_connection_reports_every_rows_close_error(fakeapi):
    err, c = fakeapi.create(OK)
    go = Rows(fakeapi, "go")
    hs = [go.create(c, sql, b"Z")[1] for sql in ("close-fails", "sets 1", "close-fails")]
    err = fakeapi.close(c)
    failed = sorted(f"fake rows close failed (handle {h})" for h in (hs[0], hs[2]))
    assert err is not None and sorted(err.split("\nFollowed by ")) == failed


@contextlib.contextmanager
def stdout_appended_to(path):
    """File descriptor 1 appends to path meanwhile (read it at any time, nothing is lost)."""
    saved = os.dup(1)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    os.dup2(fd, 1)
    os.close(fd)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def test_create_rows_racing_close_connection(fakeapi, tmp_path):
    # The rows object's text form (asked by a DEBUG line between the query and
    # the registration) is held until released; the close runs in that window:
    # it has taken the handle out of the map, begun the connection's close and
    # swept its rows handles (a rows handle of the connection opened before
    # is gone: the event the test waits for), and waits for the create, which
    # then settles with the close; the close must not wait for ever for the
    # cursor that create rows then holds.
    err, c = fakeapi.create(OK)
    err, other = fakeapi.create(OK)
    go = Rows(fakeapi, "go")
    err, swept = go.create(c, "sets 1", b"Z")
    assert err is None

    def ask(sql):
        err, h = go.create(other, sql, b"Z")
        assert err is None
        return len(go.fetch_all(h))

    result = {}
    log = tmp_path / "stdout"
    with stdout_appended_to(log):
        creator = threading.Thread(target=lambda: result.update(create=go.create(c, "slow-string", b"Z", log=2)))
        creator.start()
        assert wait_until(lambda: ask("slow-string-entered") == 1)
        closer = threading.Thread(target=lambda: result.update(close=fakeapi.close(c, log=2)))
        closer.start()
        assert wait_until(lambda: go.metadata(swept)[0] == f"{swept} is not a valid rows handle")
        ask("slow-string-release")
        creator.join(HANG_GUARD)
        closer.join(HANG_GUARD)
    assert not closer.is_alive(), "close connection waits for ever"
    assert "goCloseConnection calling con.Close" in log.read_text(errors="replace")
    assert fakeapi.close(other) is None
    err, h = result["create"]
    assert err == f"{c} is not a valid connection pool handle" and h > 0
    assert result["close"] is None
    assert go.fetch(h)[0] == f"{h} is not a valid rows handle"


def test_debug_lines_and_hex_dumps(fakeapi, conn, capfd):
    go = Rows(fakeapi, "go")
    capfd.readouterr()
    err, h = go.create(conn, "echo", b"I\x00\x00\x00\x07ZZ", log=3)
    out = capfd.readouterr().out
    assert err is None
    assert f"> enter createRows uConnHandle={conn} sRequestText=echo" in out
    assert "createRows bind row 1 column 1 byte offset 0 type 73 value 7" in out
    assert f"< leave createRows uConnHandle={conn}" in out
    assert "00000000  49 00 00 00 07 5a 5a" in out  # the bind buffer's dump
    e, n, p = c_void_p(None), i32(0), c_void_p(None)
    fakeapi.lib.goFetchRow(2, h, byref(e), byref(n), byref(p))
    go.take_buffer(p.value, n.value)
    out = capfd.readouterr().out
    assert "serializeRow column 1 of 1 type OstreldaValue" not in out  # a plain int32 here
    assert "serializeRow column 1 of 1 type int32 value 7" in out
    assert "goFetchRow returning nColumnValuesByteCount=6" in out
    assert "00000000  49 00 00 00 07 5a" in out


def test_trace_lines_nest(fakeapi, conn, capfd):
    from ostrelda_ctypes import log_messages
    lib = fakeapi.lib
    capfd.readouterr()
    n, p, h = i32(-1), u64(1), u64(0)
    lib.rgoCreateRows(byref(u64(1)), byref(u64(conn)), byref(c_char_p(b"sets 3")), byref(u64(1)), b"Z", byref(n),
                      byref(p), byref(h))
    assert (n.value, p.value) == (0, 0)
    en, ep, rc, cnt, buf = i32(-1), u64(1), i64(0), i64(0), c_void_p(None)
    lib.rgoFetchRows(byref(u64(1)), byref(u64(h.value)), byref(en), byref(ep), byref(rc), struct.pack(">q", 2),
                     byref(cnt), byref(buf))
    lib.goFreePointer(0, buf)
    e = c_void_p(None)
    lib.jsgoCloseRows(1, h.value, byref(e))
    assert e.value is None
    rows = h.value
    assert log_messages(capfd.readouterr().out) == [
        f"> enter rgoCreateRows uConnHandle={conn}",
        f"> enter createRows uConnHandle={conn} sRequestText=sets 3",
        f"> enter OstreldaRowsFromHandle uRowsHandle={rows}",
        f"< leave createRows uConnHandle={conn}",
        f"< leave rgoCreateRows uConnHandle={conn}",
        f"> enter rgoFetchRows uRowsHandle={rows}",
        f"< leave rgoFetchRows uRowsHandle={rows} nRowCount=2",
        "> enter jsgoCloseRows",
        f"> enter goCloseRows uRowsHandle={rows}",
        f"< leave goCloseRows uRowsHandle={rows}",
        "< leave jsgoCloseRows",
    ]


def test_fetch_debug_lines_in_order(fakeapi, conn, capfd):
    """The byte count line comes before the buffer's dump; the R batch logs its desired count after the cursor."""
    def debug_messages(out):  # the hex dumps between the lines are not log lines
        return [line.split(" GOSIDE-DEBUG ", 1)[1].split(" ", 1)[1] for line in out.splitlines()
                if " GOSIDE-DEBUG " in line]

    go = Rows(fakeapi, "go")
    err, h = go.create(conn, "echo", b"I\x00\x00\x00\x07ZZ")
    assert err is None
    capfd.readouterr()
    e, n, p = c_void_p(None), i32(0), c_void_p(None)
    fakeapi.lib.goFetchRow(2, h, byref(e), byref(n), byref(p))
    go.take_buffer(p.value, n.value)
    lines = [m for m in debug_messages(capfd.readouterr().out) if m.startswith("goFetchRow returning")]
    assert lines == ["goFetchRow returning nColumnValuesByteCount=6", "goFetchRow returning pcColumnValues="]

    err, h = go.create(conn, "echo", b"I\x00\x00\x00\x07ZZ")
    capfd.readouterr()
    en, ep, rc, cnt, buf = i32(-1), u64(1), i64(0), i64(0), c_void_p(None)
    fakeapi.lib.rgoFetchRows(byref(u64(2)), byref(u64(h)), byref(en), byref(ep), byref(rc), struct.pack(">q", 5),
                             byref(cnt), byref(buf))
    fakeapi.lib.goFreePointer(0, buf)
    lines = [m.split("=")[0] for m in debug_messages(capfd.readouterr().out) if m.startswith("rgoFetchRows uRowsHandle")
             or m.startswith("rgoFetchRows nDesiredRowCount")]
    assert lines == ["rgoFetchRows uRowsHandle", "rgoFetchRows uRowsHandle", "rgoFetchRows nDesiredRowCount"]
