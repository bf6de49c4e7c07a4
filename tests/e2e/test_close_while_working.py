"""goCloseConnection from a second thread while a long request runs on the connection: the close waits
for the request, and the request then reports what it did. Each case holds one answer of the gateway
(a bulk load's data request or its END LOADING, a later segment of a batch or of a CSV import, a block
of a bulk export, a message of a result set written to a file) and closes the connection once the hold
has begun. The request runs to its end meanwhile and commits or writes everything, so it must return
success with a rows handle that answers as it does when nothing closes the connection (its activity
count, its columns, no rows); the database and the files hold exactly what that count says. A plain
result set whose first message is held completes too, but its rows cannot be read any more: its call
fails saying so."""
import csv
import threading
from collections import namedtuple

import pytest

from gwfixture import gateway  # noqa: F401
from rowcalls import Rows
from rowformat import bind_buffer
from timescale import HANG_GUARD, wait_until

NO_BINDS = b"Z"
TABLE = "CREATE TABLE t (a INTEGER, b VARCHAR(20))"
INSERT = "INSERT INTO t (a, b) VALUES (?, ?)"
SELECT = "SELECT a, b FROM t ORDER BY a"
LOAD = "{fn ostrelda_require_brimfill}"
DRAIN = "{fn ostrelda_require_brimdrain}"


def rows_of(n):
    return [[(b"I", i), (b"S", f"r{i}")] for i in range(1, n + 1)]


def write_records(path, n):
    with open(path, "w") as f:
        f.write("a,b\n")
        for i in range(1, n + 1):
            f.write(f"{i},r{i}\n")


def read_records(path):
    with open(path, newline="") as f:
        return list(csv.reader(f))


# A case: the rows in play, whether the request loads them (else it reads the table's rows), the request text
# (given its folder), its bind buffer, the gateway's hold selector, connection parameters, gateway settings, and
# whether its rows are still to be read when it returns (a result set: the call then fails saying so).
Case = namedtuple("Case", "n loads text binds selector params cfg unread", defaults=({}, {}, False))
CASES = {
    "bulk load, data request held": Case(5000, True, lambda d: LOAD + INSERT, lambda: bind_buffer(rows_of(5000)),
                                         {"role": "load_data", "kind": "Start"}, {"sessions": "2"}),
    "bulk load, END LOADING held": Case(5000, True, lambda d: LOAD + INSERT, lambda: bind_buffer(rows_of(5000)),
                                        {"role": "control", "request_text": "END LOADING"}, {"sessions": "2"}),
    "auto-commit batch, second segment held": Case(40000, True, lambda d: INSERT, lambda: bind_buffer(rows_of(40000)),
                                                   {"request_text": INSERT, "kind": "Start", "skip": 1}),
    "CSV import, second segment held": Case(40000, True, lambda d: "{fn ostrelda_read_csv(%s)}" % (d / "in.csv") + INSERT,
                                            lambda: NO_BINDS, {"request_text": INSERT, "kind": "Start", "skip": 1}),
    "result set written to a file, a Continue held": Case(
        3000, False, lambda d: "{fn ostrelda_write_csv(%s)}" % (d / "out.csv") + SELECT, lambda: NO_BINDS,
        {"connection": 2, "kind": "Continue", "skip": 2}, {"max_message_body": "2000"}),
    "bulk export into a file, a block held": Case(
        3000, False, lambda d: DRAIN + "{fn ostrelda_write_csv(%s)}" % (d / "out.csv") + SELECT, lambda: NO_BINDS,
        {"role": "export_data", "kind": "Start", "skip": 2}, {"sessions": "2"}, {"export": {"block_rows": 100}}),
    "result set, its first message held": Case(3000, False, lambda d: SELECT, lambda: NO_BINDS,
                                               {"request_text": SELECT, "kind": "Start"}, unread=True),
}
UNREAD = "The request completed, but its connection was closed before its rows were read"


def prepare(api, go, gw, tmp, n, loads):
    """Table t, empty for a load, else with rows 1..n; in.csv holds records 1..n."""
    err, conn = api.create(gw.params())
    assert err is None, err
    write_records(tmp / "in.csv", n)
    for sql, binds in [(TABLE, NO_BINDS)] + ([] if loads else [(INSERT, bind_buffer(rows_of(n)))]):
        err, h = go.create(conn, sql, binds)
        assert err is None, err
        assert go.close(h) is None
    assert api.close(conn) is None


def table_count(go, conn):
    err, h = go.create(conn, "SELECT COUNT(*), MIN(a), MAX(a) FROM t", NO_BINDS)
    assert err is None, err
    got = [v for _, v in go.fetch_all(h)[0]]
    assert go.close(h) is None
    return got


def answers(go, h):
    """What the rows handle answers: its activity count, its columns, its rows; it is closed then."""
    err, count, columns = go.metadata(h)
    assert err is None, err
    got = go.fetch_all(h)
    assert go.close(h) is None
    return count, columns, got


@pytest.mark.parametrize("case", CASES)
def test_a_request_running_when_its_connection_closes_reports_what_it_did(api, gateway, tmp_path, case):  # noqa: F811
    n, loads, text, binds, selector, params, cfg, unread = CASES[case]
    go = Rows(api, "go")
    # What the request answers when nothing closes its connection, on a gateway of its own.
    plain, held = tmp_path / "plain", tmp_path / "held"
    plain.mkdir()
    held.mkdir()
    gw = gateway(cfg)
    prepare(api, go, gw, plain, n, loads)
    err, conn = api.create(gw.params(**params))
    assert err is None, err
    err, h = go.create(conn, text(plain), binds())
    assert err is None, err
    want = answers(go, h)
    assert api.close(conn) is None

    # The gateway holds the chosen answer until the close has begun (it has swept the connection's rows
    # handles: one opened before is gone, which goResultPOSIXlt tells without waiting for the connection)
    # and waits for the request; then it lets the answer go.
    release = held / "release"
    hold = {"action": "hold", "seconds": HANG_GUARD, "until_file": str(release), "times": 1}
    gw = gateway(dict(cfg, faults=[dict(hold, **selector)]))
    prepare(api, go, gw, held, n, loads)  # its messages match no hold
    err, conn = api.create(gw.params(request_timeout=str(round(HANG_GUARD)), **params))
    assert err is None, err
    err, swept = go.create(conn, "SELECT 1", NO_BINDS)
    assert err is None, err
    closed = {}

    def close_once_held():
        # The gateway logs the fault when the held message arrives; the close follows at once.
        gw.entries("fault", wait_for=lambda es: any(e.get("action") == "hold" for e in es))
        closed["err"] = api.close(conn)

    def release_once_the_close_began():
        assert wait_until(lambda: go.posixlt(swept)[0] == f"{swept} is not a valid rows handle")
        release.touch()
    threads = [threading.Thread(target=close_once_held), threading.Thread(target=release_once_the_close_began)]
    for t in threads:
        t.start()
    err, h = go.create(conn, text(held), binds())
    for t in threads:
        t.join()
    assert any(e.get("event") == "released" for e in gw.entries()), "the close did not begin while the answer was held"
    assert any(e.get("action") == "hold" for e in gw.entries("fault")), "the hold never fired"
    assert closed["err"] is None, closed["err"]
    if unread:
        assert err and err.splitlines()[0].endswith("[Ostrelda SQL Driver] [Error 503] " + UNREAD), err
        assert "connection is already closed" in err, err
    else:
        assert err is None, err
        assert answers(go, h) == want

    err, check = api.create(gw.params())
    assert err is None, err
    if loads:
        assert table_count(go, check) == [n, 1, n]
    elif not unread:
        got = read_records(held / "out.csv")
        assert got[0] == ["a", "b"] and [int(r[0]) for r in got[1:]] == list(range(1, n + 1))
    assert api.close(check) is None
