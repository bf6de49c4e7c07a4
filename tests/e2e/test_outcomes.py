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
from test_batches import ROWS, batch_rows, batch_sizes, bind_buffer, native, select_all
from test_requests import NO_BINDS, run, session  # noqa: F401
from timescale import HANG_GUARD, scaled

# Many cases of a few seconds each, every one with a gateway of its own.
pytestmark = pytest.mark.spread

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
            assert "[Error 528] A failure occurred while executing rows 32767 through 40000 of a batch request: " \
                   "they were not sent, and the connection is closed." in e, e
            assert "ostrelda_get_errors" not in e, e  # that connection cannot answer it
        else:
            assert line.endswith("The records after them were not sent."), e
            second = pieces_sent(gw)[1]  # the second piece's records (the header is record 1)
            assert (first, last) == (second[0] + 1, second[-1] + 1), e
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


# ---- What each call says the transaction kept, in every transaction mode ----
#
# One table (tf) per case, checked on a second connection. The modes: auto-commit in the default
# (OSTV) mode and in ANSI mode, and auto-commit off in both, with a marker row (-1) left in the open
# transaction before the request. The interruptions: a cancel or the request's time limit while the
# gateway holds the answer (the Abort stops the request and the gateway rolls the open transaction
# back), the answer crossing the cancel's Abort, the Abort's answer never sent (hold_abort: the work
# was done, and an open transaction goes with the session the client closes), both (the answer
# crosses, then the Abort is never answered), and the answer of the commit after the request never
# sent. The kinds: one INSERT, several statements with a commit inside (what it kept stays), a batch
# and a CSV import of 40,000 rows (the fault on their second piece; on the first for the time
# limit, which counts from the request's start).

TX_MODES = {"DEFAULT auto-commit": ("DEFAULT", False), "ANSI auto-commit": ("ANSI", False),
            "ANSI, auto-commit off": ("ANSI", True), "DEFAULT, auto-commit off": ("DEFAULT", True)}
TX_BREAKS = ["cancel", "time limit", "cross", "hold_abort", "cross, Abort unanswered", "commit lost"]
TX_KINDS = ["single", "multi-statement", "batch", "CSV import"]
TX_CASES = [(m, b, k) for m in TX_MODES for b in TX_BREAKS for k in TX_KINDS
            if not (b == "commit lost" and m == "DEFAULT auto-commit")]  # no commit follows there
GENERATE = "INSERT INTO tf (a) WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000) " \
           "SELECT x FROM n"


def tx_request(kind, tmode, path):
    """(request text, bind buffer, the regex of the fault's request)."""
    if kind == "single":
        return GENERATE, NO_BINDS, r"^INSERT INTO tf \(a\) WITH"
    if kind == "multi-statement":
        inner = "BT; INSERT INTO tf (a) VALUES (0); ET; " if tmode == "DEFAULT" else \
            "INSERT INTO tf (a) VALUES (0); COMMIT; "
        return inner + GENERATE, NO_BINDS, r"^(BT; )?INSERT INTO tf \(a\) VALUES \(0\)"
    if kind == "batch":
        return "INSERT INTO tf VALUES (?, ?)", bind_buffer(batch_rows(ROWS)), r"^INSERT INTO tf VALUES"
    return "{fn ostrelda_read_csv(%s)}INSERT INTO tf VALUES (?, ?)" % path, NO_BINDS, r"^INSERT INTO tf VALUES"


def tx_gateway_config(brk, match, skip):
    held = {"match": match, "skip": skip, "times": 1}
    if brk in ("cancel", "time limit"):
        faults = [dict(held, action="hold", seconds=HANG_GUARD)]
    elif brk in ("cross", "cross, Abort unanswered"):
        faults = [dict(held, action="cross", seconds=HANG_GUARD)]
    elif brk == "hold_abort":
        faults = [dict(held, action="hold_abort", wait=HANG_GUARD, seconds=None)]
    else:
        faults = [{"action": "hold_abort", "match": "^(COMMIT|ET)$", "times": 1, "wait": HANG_GUARD,
                   "seconds": None}]
    top = [{"action": "hold", "kind": "Abort", "seconds": None}] if brk == "cross, Abort unanswered" else []
    return {"faults": top, "requests": {"faults": faults}}


def pieces_sent(gw):
    """The keys each Start message that carried rows held, in order (rows numbered from 1)."""
    out, first = [], 1
    for n in batch_sizes(gw):
        out.append(list(range(first, first + n)))
        first += n
    return out


@pytest.mark.parametrize("mode,brk,kind", TX_CASES, ids=[f"{m}, {b}, {k}" for m, b, k in TX_CASES])
def test_every_call_says_what_the_transaction_kept(api, gateway, tmp_path, mode, brk, kind):  # noqa: F811
    tmode, off = TX_MODES[mode]
    pieced = kind in ("batch", "CSV import")
    # A piece that a time limit meets must be the first: the limit counts from the request's start.
    skip = 1 if pieced and brk != "time limit" else 0
    path = import_file(tmp_path) if kind == "CSV import" else None
    text, binds, match = tx_request(kind, tmode, path)
    gw = gateway(tx_gateway_config(brk, match, skip))
    bounded = brk in ("hold_abort", "cross, Abort unanswered", "commit lost")
    err, conn = api.create(gw.params(tmode=tmode, **({"logon_timeout": str(ABORT_BOUND)} if bounded else {})))
    assert err is None, err
    err, other = api.create(gw.params())
    assert err is None, err
    go = Rows(api, "go")
    assert run(go, other, "CREATE TABLE tf (a INTEGER NOT NULL, b VARCHAR(10))")[0] is None
    if off:
        assert run(go, conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_off}")[0] is None
        assert run(go, conn, "INSERT INTO tf (a) VALUES (-1)")[0] is None
    canceller = cancel_at_request(api, gw, conn, "INSERT INTO tf", skip + 1 + off) \
        if brk not in ("time limit", "commit lost") else None
    if brk == "time limit":
        text = "{fn ostrelda_request_timeout(1)}" + text
    e, h = go.create(conn, text, binds)
    if canceller:
        canceller.join()
    if h and not e:
        assert go.close(h) is None
    if brk == "commit lost" and off:
        assert e is None, e
        e = run(go, conn, "{fn ostrelda_commit}")[0]  # the commit that the program asks for

    # What the request's work is: the pieces the gateway received (a batch's segments, an import's
    # pieces of records), or the row before the commit inside the request and the rest.
    work = pieces_sent(gw) if pieced else [[0], list(range(1, 2001))] if kind == "multi-statement" \
        else [list(range(1, 2001))]
    all_keys = [k for p in work for k in p]
    kept_inside = kind == "multi-statement" and mode != "DEFAULT, auto-commit off"  # BT nests there
    held_open = tmode == "ANSI" or off  # the work waits in a transaction until a commit
    code = "531" if brk == "time limit" else "530"
    undone = "the work done in it since its last commit, this request's%s, is undone." % (
        " and that of the requests before it" if off else "")
    rolled_back = "The Ostrelda Database rolled back the transaction that held the request's work: " + undone
    session_took = ", so an Abort Request was sent to the Ostrelda Database, but the connection was closed before " \
                   "the Ostrelda Database answered the Abort, and the end of the session rolled back the " \
                   "transaction that held the request's work: " + undone
    line = first_line(e)
    if brk in ("cancel", "time limit"):
        # The Abort stopped the request: the database rolled back the work since the last commit.
        aborted = 0 if brk == "time limit" else skip
        kept = ([-1, 0] if off else [0]) if kept_inside and tmode == "ANSI" else [0] if kept_inside else []
        # The rollback takes the earlier pieces too when they waited in the transaction.
        undid_all = off or (held_open and aborted > 0)
        if pieced and not held_open:
            kept = [k for p in work[:aborted] for k in p]
        assert f"[Error {code}]" in e and "[Error 2646]" in e, e
        if not pieced:
            assert line.endswith("[Ostrelda SQL Driver] " + rolled_back), e
        else:
            assert rolled_back in e, e
            first = 1 if undid_all else work[aborted][0]
            if kind == "batch":
                assert f"[Error 528] A failure occurred while executing rows {first} through {ROWS} of a batch " \
                       "request." in line, e
            elif undid_all:
                assert re.search(r"\[Error 528\] A failure occurred while executing rows 1 through \d+ and the "
                                 r"entire batch request failed\.$", line), e
            else:
                record = first + 1 if first > 1 else 1  # the file's first line is record 1
                assert re.search(rf"\[Error 528\] A failure occurred while executing rows {record} through \d+ and "
                                 r"the remaining rows in the batch request failed$", line), e
    elif brk == "cross" or (brk == "cross, Abort unanswered" and not held_open):
        # The request's own answer stands: a batch or an import sends nothing after it.
        kept = all_keys if not pieced else [k for p in work[:2] for k in p]
        if off:
            kept = [-1] + kept
        if not pieced:
            assert e is None, e
        elif kind == "batch":
            tail = "of a batch request. Details" if brk == "cross" else \
                "of a batch request: they were not sent, and the connection is closed."
            assert f"[Error 528] A failure occurred while executing rows {work[1][-1] + 1} through {ROWS} {tail}" \
                in line, e
        else:
            assert line.endswith(f"[Error 528] A failure occurred while executing row {work[1][-1] + 2} of a batch "
                                 "request and the remaining batch request failed."), e
    elif brk in ("hold_abort", "cross, Abort unanswered"):
        if not held_open:
            # The request (or piece) committed by itself, and nobody knows whether it got so far.
            kept = all_keys if not pieced else [k for p in work[:2] for k in p]
            if not pieced:
                assert line.endswith("the connection was closed before the Ostrelda Database answered: the request "
                                     "may have completed."), e
            elif kind == "batch":
                assert line.endswith(f"[Error 530] The outcome of rows {work[1][0]} through {work[1][-1]} of a "
                                     "batch request is not known: the connection was closed before the Ostrelda "
                                     "Database answered, so they may have been stored."), e
                assert f"[Error 528] A failure occurred while executing rows {work[1][-1] + 1} through {ROWS} of a " \
                       "batch request: they were not sent, and the connection is closed." in e, e
                assert "ostrelda_get_errors" not in e, e
            else:
                assert line.endswith(f"[Error 530] The outcome of rows {work[1][0] + 1} through {work[1][-1] + 1} "
                                     "of a batch request is not known: the connection was closed before the "
                                     "Ostrelda Database answered, so they may have been stored. The records after "
                                     "them were not sent."), e
        else:
            # The work waited in the open transaction, which the end of the session took with it.
            kept = ([-1, 0] if off else [0]) if kept_inside and tmode == "ANSI" else []
            if not pieced:
                assert line.endswith("[Error 530] The context associated with this SQL request has been canceled "
                                     "by another thread" + session_took), e
            else:
                assert "[Error 530] The context associated with this SQL request has been canceled by another " \
                       "thread" + session_took in e, e
                if kind == "batch":
                    assert line.endswith(f"[Error 528] A failure occurred while executing rows 1 through {ROWS} of "
                                         "a batch request: none of them took effect, and the connection is "
                                         "closed."), e
                else:
                    assert re.search(r"\[Error 528\] A failure occurred while executing rows 1 through \d+ and the "
                                     r"entire batch request failed\.$", line), e
    else:
        # The commit went out and its answer never came; the gateway had committed.
        kept = ([-1] if off else []) + all_keys
        assert line.endswith("[Error 503] The request completed, but the connection was closed before the Ostrelda "
                             "Database answered the commit after the request: whether the work of its transaction "
                             "was committed is not known."), e
        assert "[Error 531]" not in e and "[Error 530]" not in e, e
    if off and brk in ("cancel", "time limit", "cross"):
        # The session goes on: a commit keeps what stands, and finds nothing open after a rollback.
        assert run(go, conn, "{fn ostrelda_commit}")[0] is None
    assert keys(go, other, "tf") == sorted(kept)
    api.close(conn)
    assert api.close(other) is None
