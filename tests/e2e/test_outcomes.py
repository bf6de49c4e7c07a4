"""What a request that a cancel or a time limit interrupts reports, against
the gateway's faults that put the answers where a database may put them: the
request's own answer before the Abort's (cross), the Abort's answer never
sent (hold_abort), an Abort that stops the request while its answer is held
(hold). Each call says what the database kept: done, not done, or not
known."""
import re
import threading

import pytest

from gwfixture import gateway  # noqa: F401
from rowcalls import Rows
from test_batches import ROWS, batch_rows, bind_buffer, native, select_all
from test_requests import NO_BINDS, run, session  # noqa: F401
from timescale import scaled

SEGMENT_2 = (16384, 32766)  # the rows of the second of a 40,000-row batch's segments
IMPORT_RECORDS = 40000
# The bound of the Abort's answer without request_timeout: it lets a test end
# soon once the gateway keeps the Abort's answer back, and leaves a loaded
# machine time to log on.
ABORT_BOUND = max(2, int(scaled(2)))


def cancel_at_request(api, gw, conn, text, nth=1):
    """Cancels conn's request from a thread of its own once the gateway has
    received the nth request whose text holds text."""
    def cancel():
        gw.entries("request", wait_for=lambda es: sum(text in e.get("text", "") for e in es) >= nth,
                   timeout=scaled(60))
        api.cancel(conn)
    canceller = threading.Thread(target=cancel)
    canceller.start()
    return canceller


def first_line(err):
    return err.splitlines()[0] if err else ""


def import_file(tmp_path, n=IMPORT_RECORDS):
    path = tmp_path / "in.csv"
    path.write_text("a,b\n" + "".join(f"{i},r{i}\n" for i in range(1, n + 1)))
    return path


def keys(go, conn, table):
    return [r[0] for r in select_all(go, conn, f"SELECT a FROM {table} ORDER BY a")]


# (what runs, the time limit or a cancel): the request runs to its end and
# is committed, and the gateway never answers its Abort. The library gives
# up after its bound and closes the connection; the first line says, with
# the interruption's code, that the outcome is not known.
NOT_KNOWN = [("INSERT SELECT", "cancel"), ("INSERT SELECT", "request_timeout"), ("batch", "cancel"),
             ("CSV import", "cancel")]


@pytest.mark.parametrize("what,by", NOT_KNOWN, ids=[f"{w}, {b}" for w, b in NOT_KNOWN])
def test_an_abort_whose_answer_never_comes_leaves_the_outcome_not_known(api, gateway, tmp_path, what,  # noqa: F811
                                                                        by):
    skip = 0 if what == "INSERT SELECT" else 1  # a batch or an import: its second piece
    gw = gateway({"requests": {"faults": [{"action": "hold_abort", "match": "^INSERT INTO tn ", "skip": skip,
                                           "times": 1, "seconds": None, "wait": scaled(60)}]}})
    bound = {"request_timeout": "1"} if by == "request_timeout" else {"logon_timeout": str(ABORT_BOUND)}
    err, conn = api.create(gw.params(**bound))
    assert err is None, err
    err, other = api.create(gw.params())
    assert err is None, err
    go = Rows(api, "go")
    assert run(go, other, "CREATE TABLE tn (a INTEGER NOT NULL, b VARCHAR(10))")[0] is None
    canceller = cancel_at_request(api, gw, conn, "INSERT INTO tn ", skip + 1) if by == "cancel" else None
    if what == "INSERT SELECT":
        e, _ = go.create(conn, "INSERT INTO tn (a) WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n "
                               "WHERE x < 2000) SELECT x FROM n", NO_BINDS)
    elif what == "batch":
        e, _ = go.create(conn, "INSERT INTO tn VALUES (?, ?)", bind_buffer(batch_rows(ROWS)))
    else:
        path = import_file(tmp_path)
        e, _ = go.create(conn, "{fn ostrelda_read_csv(%s)}INSERT INTO tn VALUES (?, ?)" % path, NO_BINDS)
    if canceller:
        canceller.join()
    code = "531" if by == "request_timeout" else "530"
    line = first_line(e)
    if what == "INSERT SELECT":
        assert line.startswith(f"[Version ") and f"[Error {code}]" in line, e
        assert line.endswith("the connection was closed before the Ostrelda Database answered: the request may "
                             "have completed."), e
        assert keys(go, other, "tn") == list(range(1, 2001))  # it had completed
    else:
        m = re.search(rf"\[Error {code}\] The outcome of rows (\d+) through (\d+) of a batch request is not known: "
                      r"the connection was closed before the Ostrelda Database answered, so they may have been "
                      r"stored\.", line)
        assert m, e
        first, last = int(m.group(1)), int(m.group(2))
        # The gateway had stored them: rows 1 to last (records 2 to last of the file, whose header is
        # record 1).
        assert keys(go, other, "tn") == list(range(1, last + 1 if what == "batch" else last))
        if what == "batch":
            assert (first, last) == SEGMENT_2, e
            assert "[Error 528] A failure occurred while executing rows 32767 through 40000" in e, e
        else:
            assert line.endswith("The records after them were not sent."), e
            assert first > 2 and last < IMPORT_RECORDS  # the second piece's records (the header is record 1)
    # The connection was closed: the Abort's answer may still come.
    e, _ = go.create(conn, "SELECT 1", NO_BINDS)
    assert e is not None and "closed" in e.lower(), e
    api.close(conn)
    assert api.close(other) is None


# (the transaction mode, whether the second segment's answer refuses a row):
# the second segment's own answer crosses the Abort of the cancel. It stands
# as it says: its stored rows are not named, its refused row is (with the
# database's code), and the rest of the batch is named as not sent with the
# cancel chained; the ANSI mode's commit after the request commits what stood.
CROSSED = [(mode, fails) for mode in ("DEFAULT", "ANSI") for fails in (False, True)]


@pytest.mark.parametrize("tmode,fails", CROSSED,
                         ids=[f"{m}, {'a row refused' if f else 'stored'}" for m, f in CROSSED])
def test_a_segment_answered_across_the_abort_stands_as_its_answer_says(api, gateway, tmode, fails):  # noqa: F811
    gw = gateway({"config_response": {"features": {"StatementIndependenceSupport": 1}},
                  "requests": {"faults": [{"action": "cross", "match": "^INSERT INTO tx VALUES", "skip": 1,
                                           "times": 1, "seconds": scaled(60)}]}})
    err, conn = api.create(gw.params(tmode=tmode))
    assert err is None, err
    err, other = api.create(gw.params())
    assert err is None, err
    go = Rows(api, "go")
    assert run(go, other, "CREATE TABLE tx (a INTEGER NOT NULL UNIQUE, b VARCHAR(10))")[0] is None
    if fails:
        assert run(go, other, "INSERT INTO tx (a, b) VALUES (20000, 'before')")[0] is None  # matches no fault
    canceller = cancel_at_request(api, gw, conn, "INSERT INTO tx VALUES", 2)
    e, _ = go.create(conn, "INSERT INTO tx VALUES (?, ?)", bind_buffer(batch_rows(ROWS)))
    canceller.join()
    named = re.findall(r"\[Error 528\] A failure occurred while executing rows (\d+) through (\d+)", e or "")
    expected = ([SEGMENT_2] if fails else []) + [(32767, ROWS)]
    assert [(int(a), int(b)) for a, b in named] == expected, e
    assert "has been canceled by another thread" in e.split("[Error 528] A failure occurred while executing rows "
                                                            "32767", 1)[1], e
    # Every row but those named as not sent is in the table, committed.
    assert keys(go, other, "tx") == list(range(1, 32767))
    lines = native(go, conn, "{fn ostrelda_get_errors}INSERT INTO tx VALUES (?, ?)").split("\n")
    refused = [int(re.search(r"Batched statement (\d+)", x).group(1)) for x in lines if "error 2801" in x]
    assert refused == ([20000] if fails else [])
    assert api.close(conn) is None
    assert api.close(other) is None


# (the transaction, what is sent): an Abort during the held answer of the
# second piece stops it, and the gateway undoes the whole transaction, the
# first piece included: the error names every row from the first.
UNDONE = [(tx, what) for tx in ("ANSI", "transaction") for what in ("batch", "CSV import")]


@pytest.mark.parametrize("tx,what", UNDONE, ids=[f"{t}, {w}" for t, w in UNDONE])
def test_an_abort_that_undoes_the_transaction_names_every_row_from_the_first(api, gateway, tmp_path, tx,  # noqa: F811
                                                                            what):
    gw = gateway({"requests": {"faults": [{"action": "hold", "match": "^INSERT INTO tt VALUES", "skip": 1,
                                           "times": 1, "seconds": scaled(120)}]}})
    err, conn = api.create(gw.params(**({"tmode": "ANSI"} if tx == "ANSI" else {})))
    assert err is None, err
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE tt (a INTEGER NOT NULL, b VARCHAR(10))")[0] is None
    if tx == "transaction":
        assert run(go, conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_off}")[0] is None
    canceller = cancel_at_request(api, gw, conn, "INSERT INTO tt VALUES", 2)
    if what == "batch":
        e, _ = go.create(conn, "INSERT INTO tt VALUES (?, ?)", bind_buffer(batch_rows(ROWS)))
    else:
        path = import_file(tmp_path)
        e, _ = go.create(conn, "{fn ostrelda_read_csv(%s)}INSERT INTO tt VALUES (?, ?)" % path, NO_BINDS)
    canceller.join()
    line = first_line(e)
    if what == "batch":
        assert "[Error 528] A failure occurred while executing rows 1 through 40000 of a batch request" in line, e
    else:
        assert re.search(r"\[Error 528\] A failure occurred while executing rows 1 through \d+ and the entire batch "
                         r"request failed\.", line), e
    assert "has been canceled by another thread" in e, e
    if tx == "transaction":
        assert run(go, conn, "{fn ostrelda_commit}")[0] is None
    assert select_all(go, conn, "SELECT COUNT(*) FROM tt") == [[0]]
    assert api.close(conn) is None


def records_sent(gw, conn=1):
    """The records the gateway sent on the connection."""
    return sum(sum(p.get("name") == "PCLRECORD" for p in e.get("parcels", []))
               for e in gw.entries("message", conn) if e.get("dir") == "out")


@pytest.mark.parametrize("export", [False, True], ids=["fetched", "exported to CSV"])
def test_after_a_time_limit_whose_abort_the_answer_crossed_no_continue_goes_out(api, gateway, tmp_path,  # noqa: F811
                                                                               export):
    """The first message of a long answer comes just after the request's time limit sent its Abort: the
    request completed, and its answer stands, but the database dropped the rest with the Abort. The rows
    received are handed out (or written), then the step that would need more fails with 531 saying that
    the time limit cut the result short; no Continue goes out, and the connection serves on."""
    select = "SELECT a FROM tc ORDER BY a"
    gw = gateway({"requests": {"faults": [{"action": "cross", "match": "^SELECT a FROM tc", "times": 1,
                                           "seconds": scaled(60)}]}})
    err, conn = api.create(gw.params(request_timeout="1", max_message_body="4096"))
    assert err is None, err
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE tc (a INTEGER NOT NULL)")[0] is None
    assert run(go, conn, "INSERT INTO tc WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n "
                         "WHERE x < 150000) SELECT x FROM n")[0] is None
    sent_before = records_sent(gw)
    cut = "[Error 531] The request completed, but the Abort sent when its time limit expired ended its result"
    if export:
        path = tmp_path / "out.csv"
        e, _ = go.create(conn, "{fn ostrelda_write_csv(%s)}%s; SELECT 1" % (path, select), NO_BINDS)
        received = records_sent(gw) - sent_before
        assert first_line(e).endswith(f"The CSV file {path} is incomplete: it holds the first {received} rows of "
                                      "the result set"), e
        assert cut in e, e
        assert path.read_text().splitlines()[1:] == [str(a) for a in range(1, received + 1)]
    else:
        e, h = go.create(conn, select, NO_BINDS)
        assert e is None, e
        received = records_sent(gw) - sent_before
        got = []
        while True:
            e, rows = go.fetch(h)
            if e or not rows:
                break
            got += rows
        assert [r[0] for r in got] == [("I", a) for a in range(1, received + 1)]
        assert cut in first_line(e), e
        assert go.close(h) is None
    assert 0 < received < 150000
    assert gw.entries("continue", 1) == [] and gw.entries("cancel", 1) == []
    assert select_all(go, conn, "SELECT COUNT(*) FROM tc") == [[150000]]  # the connection serves on
    assert api.close(conn) is None
