"""The destinations of the exported calls against the local gateway, as the
header describes them: every out-pointer of every call may be NULL (the call
still does its work and drops what it would have stored), and the error
destination of the general and JavaScript families is overwritten by every
call but the create-rows calls, which do nothing while it holds a text, and
the calls that leave it as it was on success."""
import json
import struct
import subprocess
import sys
from ctypes import byref, c_char, c_char_p, c_void_p

import pytest

import ostrelda_ctypes
from gwfixture import gateway  # noqa: F401
from gwprocess import PYTHON
from ostrelda_ctypes import i32, i64, u16, u64
from rowcalls import Rows
from rowformat import bind_buffer
from test_requests import NO_BINDS, request_texts, run, session  # noqa: F401
from timescale import HANG_GUARD

N = None
ONE_ROW = struct.pack(">q", 1)
DONE = "every call done"


def r(v):
    """A value by reference, as the R family passes every input."""
    return byref(u64(v))


def ids(go, conn):
    err, h = go.create(conn, "SELECT a FROM tn ORDER BY a", NO_BINDS)
    assert err is None, err
    got = [row[0][1] for row in go.fetch_all(h)]
    assert go.close(h) is None
    return got


def call_every_function_without_destinations(api, params):
    """Every call with NULL for each of its out-pointers, on a connection of
    its own to the gateway of params; run in a child process (below), so that
    a NULL written through ends the child and not the test's process."""
    lib, go = api.lib, Rows(api, "go")
    err, conn = api.create(params)
    assert err is None, err
    params = params.encode()
    lib.goParseParams(params, N, N)
    lib.jsgoParseParams(params, N, N)
    lib.rgoParseParams(byref(c_char_p(params)), N, N, N, N)
    lib.goCombineJSON(params, b'{"user": "guest"}', N, N)
    lib.rgoCombineJSON(byref(c_char_p(params)), byref(c_char_p(b"{}")), N, N, N, N)
    lib.goGetRandomBytes(0, 16, N, N)
    lib.rgoGetRandomBytes(r(0), byref(i32(16)), N, N, N)
    # Connections made without a handle destination (the test counts them).
    lib.goCreateConnection(0, b"1.0.0-test", params, N, N)
    lib.jsgoCreateConnection(0, b"1.0.0-test", params, N, N)
    lib.rgoCreateConnection(r(0), byref(c_char_p(b"1.0.0-test")), byref(c_char_p(params)), N, N, N)
    lib.goPingConnection(0, conn, N)
    lib.jsgoPingConnection(0, conn, N)
    lib.rgoPingConnection(r(0), r(conn), N)
    lib.goCancelRequest(0, conn, N)
    lib.jsgoCancelRequest(0, conn, N)

    assert run(go, conn, "CREATE TABLE tn (a INTEGER)")[0] is None
    # Requests run without their destinations: three inserts, one failing.
    lib.goCreateRows(0, conn, b"INSERT INTO tn VALUES (?)", 7, bind_buffer([[(b"I", 1)]]), N, N)
    lib.jsgoCreateRows(0, conn, b"INSERT INTO tn VALUES (?)", 7, bind_buffer([[(b"I", 2)]]), N, N)
    lib.rgoCreateRows(r(0), r(conn), byref(c_char_p(b"INSERT INTO tn VALUES (?)")), r(7),
                      bind_buffer([[(b"I", 3)]], le=True), N, N, N)
    lib.goCreateRows(0, conn, b"INSERT INTO xyz VALUES (1)", 1, NO_BINDS, N, N)
    assert ids(go, conn) == [1, 2, 3]

    for log in (0, 2):  # the quiet path and the one with DEBUG lines
        assert run(go, conn, f"INSERT INTO tn VALUES ({10 + log})")[0] is None
        err, h = go.create(conn, "SELECT a FROM tn ORDER BY a; SELECT 5", NO_BINDS)
        assert err is None, err
        lib.goResultMetaData(log, h, N, N, N, N, N, N)
        lib.jsgoResultMetaData(log, h, N, N, N, N)
        lib.rgoResultMetaData(r(log), r(h), N, N, N, N, N)
        lib.goResultPOSIXlt(log, h, N, N)
        lib.rgoResultPOSIXlt(r(log), r(h), N, N, N)
        # Each fetch without destinations takes its rows: the fourth row is the next one left.
        lib.goFetchRow(log, h, N, N, N)
        lib.jsgoFetchRow(log, h, N, N, N, 1)
        lib.rgoFetchRows(r(log), r(h), N, N, N, ONE_ROW, N, N)
        lib.rgoFetchRows(r(log), r(h), N, N, N, N, N, N)  # no desired count: nothing fetched
        assert go.fetch(h) == (None, [[("I", 10 + log)]])
        lib.goNextResult(log, h, N, N)  # moves on to the second result set
        assert go.fetch(h) == (None, [[("I", 5)]])
        lib.jsgoNextResult(log, h, N, N)
        lib.rgoNextResult(r(log), r(h), N, N, N)
        lib.goCloseRows(log, h, N)
        assert go.fetch(h)[0] == f"{h} is not a valid rows handle"
        assert run(go, conn, f"DELETE FROM tn WHERE a = {10 + log}")[0] is None
    for close in ("jsgoCloseRows", "rgoCloseRows"):
        err, h = go.create(conn, "SELECT a FROM tn", NO_BINDS)
        assert err is None, err
        if close == "jsgoCloseRows":
            lib.jsgoCloseRows(0, h, N)
        else:
            lib.rgoCloseRows(r(0), r(h), N, N)
        assert go.fetch(h)[0] == f"{h} is not a valid rows handle"
    # Each family closes a connection of its own.
    closes = [lambda h: lib.goCloseConnection(0, h, N), lambda h: lib.jsgoCloseConnection(0, h, N),
              lambda h: lib.rgoCloseConnection(r(0), r(h), N, N)]
    handles = [conn] + [api.create(params.decode())[1] for _ in closes[1:]]
    for close, h in zip(closes, handles):
        assert api.ping(h) == 1
        close(h)
        assert api.ping(h) == 0


def test_every_out_pointer_may_be_null(lib_path, gateway):  # noqa: F811
    gw = gateway()
    proc = subprocess.run([PYTHON, __file__, lib_path, gw.params()], capture_output=True, text=True,
                          timeout=HANG_GUARD)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout.splitlines()[-1:] == [DONE]
    # The child's three connections and the three made without a handle destination.
    assert len(gw.connections()) == 6
    assert "INSERT INTO xyz VALUES (1)" in request_texts(gw, 1)


PLANTED = 0x5eed  # an error destination that already holds a "text"


def destination_after(api, call):
    """What call left in an error destination that held a text on entry."""
    e = c_void_p(PLANTED)
    call(byref(e))
    if e.value in (None, PLANTED):
        return e.value
    api.take_go_text(e.value)
    return "a new text"


def test_the_error_destination_on_entry(api, session):  # noqa: F811
    gw, conn = session()
    lib, go = api.lib, Rows(api, "go")
    assert run(go, conn, "CREATE TABLE te (a INTEGER)")[0] is None
    assert run(go, conn, "INSERT INTO te VALUES (1)")[0] is None
    sent = len(request_texts(gw, 1))

    # The create-rows calls do nothing at all: nothing sent, no handle stored.
    for family in ("go", "jsgo"):
        h = u64(77)
        assert destination_after(api, lambda pe: getattr(lib, family + "CreateRows")(
            0, conn, b"INSERT INTO te VALUES (2)", 1, NO_BINDS, pe, byref(h))) == PLANTED
        assert h.value == 77
    assert len(request_texts(gw, 1)) == sent

    err, h = go.create(conn, "SELECT a FROM te", NO_BINDS)
    assert err is None, err
    # Every other call writes its outcome over it, but for the answers that
    # leave it as it was. (Its other destinations are given: only the error
    # destination is looked at here.)
    count, n32, n64, ptr, kind, avail = u64(), i32(), i64(), c_void_p(), u16(), c_char()

    def out():
        """The buffer destination, emptied of what the call before stored."""
        lib.goFreePointer(0, ptr)
        ptr.value = None
        return byref(ptr)

    cases = [
        ("goResultMetaData", lambda pe: lib.goResultMetaData(0, h, pe, byref(count), byref(kind), out(), byref(n32),
                                                             out()), None),
        ("goResultPOSIXlt", lambda pe: lib.goResultPOSIXlt(0, h, pe, byref(n32)), PLANTED),
        ("jsgoFetchRow of 0 rows", lambda pe: lib.jsgoFetchRow(0, h, pe, byref(n64), out(), 0), PLANTED),
        ("goFetchRow of a row", lambda pe: lib.goFetchRow(0, h, pe, byref(n32), out()), None),
        ("goFetchRow at the end", lambda pe: lib.goFetchRow(0, h, pe, byref(n32), out()), PLANTED),
        ("jsgoFetchRow at the end", lambda pe: lib.jsgoFetchRow(0, h, pe, byref(n64), out(), 5), PLANTED),
        ("goNextResult", lambda pe: lib.goNextResult(0, h, pe, byref(avail)), None),
        ("goCloseRows", lambda pe: lib.goCloseRows(0, h, pe), None),
        ("goCloseRows of a closed handle", lambda pe: lib.goCloseRows(0, h, pe), "a new text"),
        ("goCancelRequest", lambda pe: lib.goCancelRequest(0, conn, pe), PLANTED),
        ("jsgoCancelRequest", lambda pe: lib.jsgoCancelRequest(0, conn, pe), PLANTED),
        ("goParseParams", lambda pe: lib.goParseParams(gw.params().encode(), pe, byref(count)), None),
        ("goCombineJSON", lambda pe: lib.goCombineJSON(b"{}", b"{}", pe, out()), None),
        ("goGetRandomBytes", lambda pe: lib.goGetRandomBytes(0, 4, pe, out()), None),
        ("goCreateConnection", lambda pe: lib.goCreateConnection(0, b"1.0.0-test", json.dumps(
            {"host": "127.0.0.1", "dbs_port": "1", "sslmode": "DISABLE"}).encode(), pe, byref(count)),
         "a new text"),
        ("goCloseConnection of an unknown handle", lambda pe: lib.goCloseConnection(0, 987654, pe), "a new text"),
    ]
    got = [(name, destination_after(api, call)) for name, call, _ in cases]
    out()
    assert got == [(name, expected) for name, _, expected in cases]


@pytest.mark.parametrize("family", ["go", "jsgo"])
def test_a_failed_request_stores_a_handle_that_is_never_valid(api, session, family):  # noqa: F811
    gw, conn = session()
    go = Rows(api, "go")
    err, h = Rows(api, "js" if family == "jsgo" else "go").create(conn, "SELECT * FROM xyz", NO_BINDS)
    assert "[Error 3807]" in err.splitlines()[0], err
    assert h > 0
    assert go.fetch(h)[0] == f"{h} is not a valid rows handle"
    assert go.close(h) == f"{h} is not a valid rows handle"


if __name__ == "__main__":
    call_every_function_without_destinations(ostrelda_ctypes.Api(ostrelda_ctypes.load(sys.argv[1])), sys.argv[2])
    print(DONE)
