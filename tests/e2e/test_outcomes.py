"""What a request that a cancel, a time limit or a lost connection interrupts
reports, against the gateway's faults that put the answers where a database
may put them: the request's own answer before the Abort's (cross), the
Abort's answer never sent (hold_abort), an Abort that stops the request while
its answer is held (hold), the connection closed instead of an answer
(drop_mid). Each call says what the database kept (done, not done, or not
known) and what became of the transaction that held the work, as a second
connection finds it.

The table at the end is the cross product of every kind of request, the four
transaction modes and every interruption; its cases share a gateway per
configuration, each case on a user of its own that its faults name.

The cases spend their time waiting (the library's bounds, the gateway's
holds): they run at once (concurrent_cases), each reported as a test of its
own."""
import pathlib
import re
import threading
import time

import pytest

from concurrent_cases import at_once, at_once_cases  # noqa: F401
from rowcalls import Rows
from sharedgw import ANSWER_FAULTS, SharedGateway, answer_fault
from test_batches import (ROWS, SMALL_LIMIT, batch_rows, batch_sizes, bind_buffer, native, one_width_rows,
                          select_all)
from test_bulk_export import fill_table
from test_bulk_export import gw_config as export_config
from test_requests import NO_BINDS, run, session  # noqa: F401
from test_row_outcomes import BAD, END_OF_FILE, classes_named, expected_classes, get_errors_lines, named_lines
from timescale import HANG_GUARD, scaled, time_limits, wait_until

# Many cases of a few seconds each, run at once: the first tests with a gateway of their own, the table's on
# shared ones.
pytestmark = pytest.mark.spread

SEGMENT_2 = (16384, 32766)  # the rows of the second of a 40,000-row batch's segments
IMPORT_RECORDS = 40000
# The bound of the Abort's answer without request_timeout (logon_timeout): it lets a test end soon once the
# gateway keeps the Abort's answer back.
ABORT_BOUND = max(2, int(scaled(2)))


def abort_bounds():
    """The logon_timeout a connection whose Abort must go unanswered tries in turn: ABORT_BOUND, then twice
    the one before, up to a third of the hang guard. It bounds the logon too: a loaded machine that makes the
    logon outlast it fails that logon, which tested nothing, and the next bound is tried."""
    bound = ABORT_BOUND
    while bound <= HANG_GUARD / 3:
        yield bound
        bound *= 2


def connect(api, params, bounded=False, longer=0, **kw):
    """A connection with params(**kw); bounded: with the shortest logon_timeout (abort_bounds, leaving out the
    `longer` shortest) whose logon succeeds, which then bounds the wait for an Abort's answer."""
    for bound in list(abort_bounds())[longer:] if bounded else [None]:
        err, conn = api.create(params(**kw, **({"logon_timeout": str(bound)} if bounded else {})))
        if err is None:
            return conn
    pytest.fail(f"no logon succeeded: {err}")


def cancel_when(api, conn, came, then=None):
    """Cancels conn's request from a thread of its own once came() holds (asked every 20 ms, within the hang
    guard), and then calls then() when given. Returns the function that the test calls once the call has
    returned: it joins the thread and fails the test when came() never held, so that no cancel goes out on a
    timer or after another step."""
    done = threading.Event()
    cancelled = []

    def cancel():
        if wait_until(lambda: done.is_set() or came()) and came():
            api.cancel(conn)
            cancelled.append(True)
            if then:
                then()
    canceller = threading.Thread(target=cancel)
    canceller.start()

    def finish():
        done.set()
        canceller.join()
        assert cancelled, "the message that the cancel was to meet never reached the gateway"
    return finish


def cancel_at_request(api, gw, conn, text, nth=1):
    """Cancels conn's request once the gateway has received the nth request whose text holds text."""
    return cancel_when(api, conn, lambda: sum(text in e.get("text", "") for e in gw.entries("request")) >= nth)


def first_line(err):
    return err.splitlines()[0] if err else ""


def says_closed(err, line=first_line):
    """Whether the call's first line (or another part of its error) says that the connection was closed (a
    batch's line says "the connection is closed")."""
    return any(words in line(err) for words in ("connection was closed", "the connection is closed"))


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
@at_once
def test_an_abort_whose_answer_never_comes_leaves_the_outcome_not_known(api, gateway, tmp_path, what, by):
    skip = 0 if what == "INSERT SELECT" else 1  # a batch or an import: its second piece
    gw = gateway({"requests": {"faults": [{"action": "hold_abort", "match": "^INSERT INTO tn ", "skip": skip,
                                           "times": 1, "seconds": None, "wait": HANG_GUARD}]}})
    if by == "request_timeout":
        conn = connect(api, gw.params, request_timeout="1")
    else:
        conn = connect(api, gw.params, bounded=True)
    other = connect(api, gw.params)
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
        canceller()
    code = "531" if by == "request_timeout" else "530"
    line = first_line(e)
    # What the gateway kept is read once it has ended the session: a loaded gateway may still be running the
    # request when the library's bound has closed the connection.
    def ended(closes):
        return any("while the Abort's answer is held" in c["reason"] for c in closes)
    assert ended(gw.entries("close", wait_for=ended, timeout=HANG_GUARD)), "the gateway never read the Abort"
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
        else:
            # The import's connection: a bounded logon that a loaded machine made outlast its bound was another.
            n = next(x["conn"] for x in gw.entries("request") if x.get("rows"))
            second = pieces_sent(gw, n)[1]  # the second piece's records (the header is record 1)
            assert (first, last) == (second[0] + 1, second[-1] + 1), e
        rest = ROWS if what == "batch" else END_OF_FILE
        assert f"[Error 528] A failure occurred while executing rows {last + 1} through {rest} of a batch " \
               "request: they were not sent, and the connection is closed." in e, e
        assert "ostrelda_get_errors" not in e, e  # that connection cannot answer it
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
@at_once
def test_a_segment_answered_across_the_abort_stands_as_its_answer_says(api, gateway, tmode, fails):
    gw = gateway({"config_response": {"features": {"StatementIndependenceSupport": 1}},
                  "requests": {"faults": [{"action": "cross", "match": "^INSERT INTO tx VALUES", "skip": 1,
                                           "times": 1, "seconds": HANG_GUARD}]}})
    # The gateway answers once the Abort comes, after the segment's work, which a loaded machine may make
    # outlast the 30 seconds that the Abort's answer is given without logon_timeout.
    conn = connect(api, gw.params, tmode=tmode, logon_timeout=str(int(HANG_GUARD)))
    other = connect(api, gw.params)
    go = Rows(api, "go")
    assert run(go, other, "CREATE TABLE tx (a INTEGER NOT NULL UNIQUE, b VARCHAR(10))")[0] is None
    if fails:
        assert run(go, other, "INSERT INTO tx (a, b) VALUES (20000, 'before')")[0] is None  # matches no fault
    canceller = cancel_at_request(api, gw, conn, "INSERT INTO tx VALUES", 2)
    e, _ = go.create(conn, "INSERT INTO tx VALUES (?, ?)", bind_buffer(batch_rows(ROWS)))
    canceller()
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
@at_once
def test_an_abort_that_undoes_the_transaction_names_every_row_from_the_first(api, gateway, tmp_path, tx, what):
    gw = gateway({"requests": {"faults": [{"action": "hold", "match": "^INSERT INTO tt VALUES", "skip": 1,
                                           "times": 1, "seconds": HANG_GUARD}]}})
    conn = connect(api, gw.params, **({"tmode": "ANSI"} if tx == "ANSI" else {}))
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
    canceller()
    line = first_line(e)
    if what == "batch":
        assert line.endswith("[Error 528] A failure occurred while executing rows 1 through 40000 of a batch "
                             "request. Details of the failure can be found in the error string that is accessible "
                             "using the escape functions {fn ostrelda_nativesql}{fn ostrelda_get_errors}."), e
    else:
        assert line.endswith("[Error 528] A failure occurred while executing rows 1 through the end of the file of "
                             "a batch request: none of them took effect."), e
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
@at_once
def test_after_a_time_limit_whose_abort_the_answer_crossed_no_continue_goes_out(api, gateway, tmp_path, export):
    """The first message of a long answer comes just after the request's time limit sent its Abort: the
    request completed, and its answer stands, but the database dropped the rest with the Abort. The rows
    received are handed out (or written), then the step that would need more fails with 531 saying that
    the time limit cut the result short; no Continue goes out, and the connection serves on."""
    select = "SELECT a FROM tc ORDER BY a"
    cut = "[Error 531] The request completed, but the Abort sent when its time limit expired ended its result"
    # A loaded machine may make the Abort's answer, which the time limit bounds too, come after it: the connection
    # is closed, which tested nothing, and a longer limit is tried.
    for limit in TX_LIMITS:
        gw = gateway({"requests": {"faults": [{"action": "cross", "match": "^SELECT a FROM tc", "times": 1,
                                               "seconds": HANG_GUARD}]}})
        conn = connect(api, gw.params, max_message_body="4096")
        go = Rows(api, "go")
        # The time limit bounds the request under test alone: the steps before it are of any length.
        limited = "{fn ostrelda_request_timeout(%d)}" % limit
        assert run(go, conn, "CREATE TABLE tc (a INTEGER NOT NULL)")[0] is None
        assert run(go, conn, "INSERT INTO tc WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n "
                             "WHERE x < 150000) SELECT x FROM n")[0] is None
        sent_before = records_sent(gw)
        if export:
            path = tmp_path / f"out{limit}.csv"
            e, _ = go.create(conn, "%s{fn ostrelda_write_csv(%s)}%s; SELECT 1" % (limited, path, select), NO_BINDS)
            if says_closed(e, line=lambda err: err or ""):  # the file's line first, then its cause
                api.close(conn)
                continue
            received = records_sent(gw) - sent_before
            assert first_line(e).endswith(f"The CSV file {path} is incomplete: it holds the first {received} rows "
                                          "of the result set"), e
            assert cut in e, e
            assert path.read_text().splitlines()[1:] == [str(a) for a in range(1, received + 1)]
        else:
            e, h = go.create(conn, limited + select, NO_BINDS)
            if says_closed(e or ""):
                api.close(conn)
                continue
            assert e is None, e
            received = records_sent(gw) - sent_before
            got = []
            while True:
                e, rows = go.fetch(h)
                if e or not rows:
                    break
                got += rows
            if says_closed(e):
                go.close(h)
                api.close(conn)
                continue
            assert [r[0] for r in got] == [("I", a) for a in range(1, received + 1)]
            assert cut in first_line(e), e
            assert go.close(h) is None
        break
    else:
        pytest.fail(f"the Abort's answer never came within the time limit: {e}")
    assert 0 < received < 150000
    assert gw.entries("continue", 1) == [] and gw.entries("cancel", 1) == []
    assert select_all(go, conn, "SELECT COUNT(*) FROM tc") == [[150000]]  # the connection serves on
    assert api.close(conn) is None


def pieces_sent(gw, conn=1):
    """The keys each Start message that carried rows held, in order (rows numbered from 1)."""
    out, first = [], 1
    for n in batch_sizes(gw, conn):
        out.append(list(range(first, first + n)))
        first += n
    return out


@at_once
def test_a_bulk_sessions_request_without_a_job_context_has_a_bound(api, gateway, tmp_path):
    """The close of a bulk export read part-way sends END BRIMDRAIN on the control session with no context of a
    job (and no time limit): its wait for the answer, which the database keeps back, is bounded as every
    exchange of a close is (logon_timeout here), and the job's sessions end; the connection serves on."""
    gw = gateway(dict(export_config(tmp_path), faults=[{"action": "hold", "kind": "Start", "seconds": HANG_GUARD,
                                                         "request_text": "END BRIMDRAIN"}]))
    go = Rows(api, "go")
    for longer in range(len(list(abort_bounds()))):
        conn = connect(api, gw.params, bounded=True, longer=longer)
        if longer == 0:
            fill_table(go, conn, "s", 5000)
        e, h = go.create(conn, "{fn ostrelda_require_brimdrain}SELECT a, b FROM s ORDER BY a", NO_BINDS)
        if e is None:
            break
        # logon_timeout bounds the job's set-up too, which a loaded machine made outlast it: a longer one is tried.
        assert "[Error 531]" in first_line(e), e
        assert api.close(conn) is None
    else:
        pytest.fail(f"the export's set-up never ended within a bound: {e}")
    for a in range(1, 11):
        e, got = go.fetch(h)
        assert e is None and got == [[("I", a), ("S", f"r{a}")]], (e, got)
    began = time.monotonic()
    e = go.close(h)
    took = time.monotonic() - began
    assert gw.entries("fault"), "the gateway never held END BRIMDRAIN"
    assert took < HANG_GUARD / 2, f"the close took {took:.0f} s: {e}"
    bulk = {x["conn"] for x in gw.entries("bulk_session") if x.get("role") != "application"}
    assert bulk and wait_until(lambda: bulk <= {x["conn"] for x in gw.entries("close")}), "a session of the job is open"
    assert select_all(go, conn, "SELECT COUNT(*) FROM s") == [[5000]]
    assert api.close(conn) is None


# ---- The table: every kind of request, in every transaction mode, under every interruption ----
#
# The kinds (KINDS): an INSERT ... SELECT of 2,000 rows (plain), several statements with a commit inside
# (multi-statement; in DEFAULT mode with auto-commit off also one whose ET ends the open transaction), a
# batch of binds and a CSV import in three pieces each (also with a row, or a record, that the database
# refuses), a bind large enough to be deferred (its value elicited in chunks), a client file (elicited in
# chunks), a procedure definition in three segments, a SELECT whose rows need several messages (the
# fetch's Continue), the commit after a request, the commit the program asks for as a request of its own
# (explicit commit), a request sent with {fn ostrelda_bypass_tx_commands}, and a CSV export of a result
# that needs several messages. The modes (TX_MODES): DEFAULT and ANSI, each with auto-commit on and off;
# with it off, a marker row (-1) waits in the transaction before the request, so that its fate is checked
# too, and the program's commit after the request is written in front of it ({fn ostrelda_commit}). The
# interruptions (TX_BREAKS): a cancel or the request's time limit while the gateway holds an answer (the
# Abort stops the request), the answer crossing the cancel's Abort, the Abort's answer never sent, both,
# the connection dropped after the first message, after a middle one (a piece, chunk, segment or
# Continue), at the release of a batch piece's answer that the database held, and before the commit's
# answer, the commit's answer that never comes and the commit's answer held (the library's own bound ends
# the wait, and the database answers, or does not answer, its Abort), and none at all (the rows that the
# database refuses, or the program's commit that it refuses with a FAILURE or an ERROR parcel). The Abort's
# interruptions meet the request's middle message where it has one, else its only one; for the commit after
# the request, and for the rows refused, they meet that commit, which no cancel stops: its bound, the
# request's time limit, sends the Abort that the answers meet.
#
# Each case's one answer follows from what the gateway keeps, read on a second connection: the first line
# of what the call says is done (success, "The request completed"), not done ("rolled back", "none of
# them took effect"), or not known ("may have completed", "is not known"), and what became of the
# transaction that held the work. The cases share a gateway per configuration (GROUPS) and run at once:
# each case logs on as a user of its own, which its faults name, with a database of its own (so that no
# case waits for another's transaction), writes a table of its own there, and reads what the gateway kept
# on a second connection of its user.

TX_MODES = {"DEFAULT auto-commit": ("DEFAULT", False), "ANSI auto-commit": ("ANSI", False),
            "ANSI, auto-commit off": ("ANSI", True), "DEFAULT, auto-commit off": ("DEFAULT", True)}
OFF_MODES = ["ANSI, auto-commit off", "DEFAULT, auto-commit off"]
DROP_FIRST = "dropped after the first message"
DROP_MIDDLE = "dropped after a middle message"
DROP_RELEASE = "dropped at the release of a held answer"
DROP_COMMIT = "dropped before the commit's answer"
COMMIT_HELD = "the commit held past its own bound"
UNINTERRUPTED = "no interruption"
# The commit the program asks for, refused by the database (failure 3807) in a parcel of each flavor.
COMMIT_REFUSED = {"the commit refused with a FAILURE parcel": "FAILURE",
                  "the commit refused with an ERROR parcel": "ERROR"}
TX_BREAKS = ["cancel", "time limit", "cross", "Abort unanswered", "cross, Abort unanswered", DROP_FIRST, DROP_MIDDLE,
             DROP_RELEASE, DROP_COMMIT, "commit lost", COMMIT_HELD, UNINTERRUPTED, *COMMIT_REFUSED]
# The interruptions of the commit after the request, whatever the kind's others meet.
OF_THE_COMMIT = (DROP_COMMIT, "commit lost", COMMIT_HELD)
# The interruptions whose answer never comes: the library closes the connection after its bound.
UNANSWERED = ("Abort unanswered", "cross, Abort unanswered", "commit lost")
CODE = {"time limit": "[Error 531]", DROP_FIRST: "[Error 503]", DROP_MIDDLE: "[Error 503]", DROP_RELEASE: "[Error 503]"}
# The time limits a time-limit case tries in turn (see time_limits): 1 s first (scaled), since only a few
# messages of milliseconds go before the one held, then longer ones when a loaded machine made the limit
# meet an earlier message (which the gateway's log shows: its fault never fired, a batch's or an import's
# last piece never came before the commit that it met, or an Abort went for the commit after a fetch's request
# before the Continue held) or outlast the wait for the Abort's answer, which it bounds too (the connection
# closed, where the gateway answers the Abort).
TX_LIMITS = [max(1, round(scaled(1)))] + list(time_limits())
# logon_timeout where the request's time limit alone must bound the wait for the Abort's answer: a call under
# the longest limit (its request, the commit after it and the Abort's wait, each within the limit) ends well
# within half of it, and one that waits it out instead is told apart whatever the load.
UNLIMITED_ABORT_WAIT = 3 * HANG_GUARD

GENERATE = "INSERT INTO {t} (a) WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000) " \
           "SELECT x FROM n"
GENERATED = list(range(1, 2001))
COMMIT = {"kind": "Start", "request_match": "^(COMMIT|ET)$"}  # the commit after a request, on its connection
PLAIN = {"kind": "Start", "request_match": r"^INSERT INTO \w+ \(a\) WITH"}
MULTI = {"kind": "Start", "request_match": r"^(BT; )?INSERT INTO \w+ \(a\) VALUES \(0\)"}
ROWS_INTO = {"kind": "Start", "request_match": r"^INSERT INTO \w+ VALUES"}
PIECE_ROWS = 409                # a batch in three pieces under the request limit SMALL_LIMIT
IMPORT_LINES = 388              # the records of an import in three pieces under it
DEFERRED_TEXT = "d" * 40000     # a bind past the 32,000 bytes that go in the row: elicited in chunks
CLIENT_FILE_TEXT = "f" * 20000  # a client file of several chunks
SEGMENT = 999496                # the bytes of a procedure's text that one segment carries
MESSAGE_BODY = "4096"           # the answer's limit that puts 2,000 rows in several messages
# The cause of the rollback that the commit's own bound brought about (the README's text).
COMMIT_BOUND = "The Ostrelda Database did not answer the commit after the request within"


class Kind:
    """A kind of request: the gateway it runs on, the fault selectors of its first and middle messages (None:
    one message only), what its work leaves in the table ("P": the procedure's definition), the column its
    value goes to, its connection's parameters, and the requests that the checker makes first in the case's
    database (none of them matches the kind's faults). pieced: a batch or an import, whose lines name each
    row (imports: numbered from the file's line of column names); refused: the row (record) of it that the
    database refuses (key: the table's key column, unique for a batch's duplicate key); on_commit: the
    Abort's interruptions meet the commit after the request; modes: the modes it runs in (None: all);
    ends_transaction: a statement of the request ends the open transaction, and no commit follows it."""

    def __init__(self, group, first, middle=None, work=(), column="b VARCHAR(10)", params=None, pieced=False,
                 setup=(), imports=False, refused=None, key="a INTEGER NOT NULL", on_commit=False, modes=None,
                 ends_transaction=False):
        self.group, self.first, self.middle, self.work = group, first, middle, list(work)
        self.column, self.params, self.pieced, self.setup = column, params or {}, pieced, list(setup)
        self.imports, self.refused, self.key, self.on_commit = imports, refused, key, on_commit
        self.modes, self.ends_transaction = modes, ends_transaction


KINDS = {
    "plain": Kind("default", PLAIN, work=GENERATED),
    "multi-statement": Kind("default", MULTI, work=[0] + GENERATED),
    # INSERT ...; ET; INSERT ...: the ET commits the transaction that the library opened (the marker with it),
    # and what follows commits by itself.
    "multi-statement, ET ending the transaction": Kind("default", MULTI, work=[0] + GENERATED,
                                                       modes=["DEFAULT, auto-commit off"], ends_transaction=True),
    "batch": Kind("pieces", ROWS_INTO, dict(ROWS_INTO, skip=1), range(1, PIECE_ROWS + 1), pieced=True),
    "CSV import": Kind("pieces", ROWS_INTO, dict(ROWS_INTO, skip=1), range(1, IMPORT_LINES + 1), pieced=True,
                       imports=True),
    # Row BAD repeats key 1 of a unique key (statement independence: the database refuses it alone); record BAD
    # of the file holds no number (the database refuses its piece).
    "batch, a row refused": Kind("refused", ROWS_INTO, dict(ROWS_INTO, skip=1), pieced=True, refused=BAD,
                                 key="a INTEGER NOT NULL UNIQUE", on_commit=True),
    "CSV import, a record refused": Kind("pieces", ROWS_INTO, dict(ROWS_INTO, skip=1), pieced=True, imports=True,
                                         refused=BAD, on_commit=True),
    "deferred value": Kind("pieces", ROWS_INTO, {"kind": "Elicit", "skip": 1}, [1], "c CLOB"),
    "client file": Kind("pieces", ROWS_INTO, {"kind": "Elicit", "skip": 1}, [1], "c CLOB"),
    # The gateway's table of procedures made (by a definition its faults leave alone), for the look at it.
    "procedure": Kind("default", {"kind": "Start", "request_match": "^REPLACE PROCEDURE"},
                      {"kind": "Start", "request_match": "^bbbbbbbb"}, ["P"],
                      setup=["CREATE PROCEDURE pstart () BEGIN END;"]),
    "fetch's Continue": Kind("default", PLAIN, {"kind": "Continue", "skip": 1}, GENERATED,
                             params={"max_message_body": MESSAGE_BODY}),
    "commit": Kind("default", PLAIN, work=GENERATED, on_commit=True),
    # The plain request, then {fn ostrelda_commit} as a request of its own, which the interruptions meet.
    "explicit commit": Kind("default", COMMIT, work=GENERATED, modes=OFF_MODES),
    "bypass_tx_commands": Kind("default", PLAIN, work=GENERATED),
    "CSV export": Kind("default", {"kind": "Start", "request_match": "^SELECT a FROM src "},
                       {"kind": "Continue", "skip": 1}, params={"max_message_body": MESSAGE_BODY},
                       setup=["CREATE TABLE src (a INTEGER NOT NULL)", GENERATE.format(t="src")]),
}
# A batch and an import go in three pieces, a deferred value and a client file in chunks of 4,096 bytes (the
# smallest, whatever the limits); a batch whose row is refused goes with statement independence.
PIECES = {"limits": {"MaxRequestSizeInBytes": SMALL_LIMIT, "MaxUsingDataSizeInBytes": SMALL_LIMIT}}
GROUPS = {"default": {},
          "pieces": {"config_response": PIECES},
          "refused": {"config_response": dict(PIECES, features={"StatementIndependenceSupport": 1})}}


def tx_case_exists(kind, mode, brk):
    """The rule that leaves out the cases that cannot exist."""
    tmode, off = TX_MODES[mode]
    k = KINDS[kind]
    # A commit follows the request: the library's, or the program's.
    commits = (tmode == "ANSI" or off) and not k.ends_transaction
    if k.modes is not None and mode not in k.modes:
        return False
    if brk == UNINTERRUPTED:
        return k.refused is not None  # the database's refusal is the case
    if brk in COMMIT_REFUSED:
        return kind == "explicit commit"  # the database's refusal of the commit that is the request is the case
    if k.refused is not None and k.imports and mode == "DEFAULT, auto-commit off":
        # The refused piece's failure rolls back the transaction in OSTV mode: no commit follows it.
        return False
    if brk in OF_THE_COMMIT:
        # DEFAULT mode with auto-commit commits each request by itself, and a request sent with
        # bypass_tx_commands has no commit after it; for the commit kinds these are the plain request's cases.
        return commits and kind not in ("bypass_tx_commands", "commit", "explicit commit")
    if k.on_commit:
        # The cancel, the time limit and the answers around the Abort meet the commit after the request.
        return commits and brk in ("cancel", "time limit", "cross", "Abort unanswered", "cross, Abort unanswered")
    if brk == DROP_RELEASE:
        # Answers that the database holds until released: a batch's or an import's pieces
        # ({fn ostrelda_lobselect(S)}).
        return kind in ("batch", "CSV import")
    if brk == DROP_MIDDLE and k.middle is None:
        return False  # a request of one message has no middle message
    if kind == "fetch's Continue":
        # No Abort goes out for a fetch: the request completed with its first answer, and a cancel ends the
        # rows by the cut and the send gate (test_fetch.py holds those cases); the time limit ends a fetch
        # that waits for the Continue's answer with 503.
        return brk in (DROP_FIRST, DROP_MIDDLE, "time limit")
    return True


TX_CASES = [(k, m, b) for k in KINDS for m in TX_MODES for b in TX_BREAKS if tx_case_exists(k, m, b)]


def tx_user(i, attempt):
    return f"u{i}" if attempt == 0 else f"u{i}a{attempt}"


def limited(kind, brk):
    """Whether the request runs under a time limit: the time limit's cases, and the answers around the Abort of
    the commit after the request, which only that commit's bound (the request's time limit again) sends."""
    return brk == "time limit" or (KINDS[kind].on_commit and brk in ("cross", "Abort unanswered",
                                                                     "cross, Abort unanswered"))


# The interruptions whose tries take a longer bound of the Abort's wait (logon_timeout) in turn: the held
# commit's Abort answered, and the request's answer that crosses an Abort left unanswered (a loaded machine may
# make either answer outlast a shorter bound).
LONGER_BOUNDS = (COMMIT_HELD, "cross, Abort unanswered")


def tx_attempts(kind, brk):
    """The tries of a case: one for each time limit of a limited case, one for each bound of the Abort's wait
    where an answer must come within it (LONGER_BOUNDS)."""
    if limited(kind, brk):
        return len(TX_LIMITS)
    return len(list(abort_bounds())) if brk in LONGER_BOUNDS else 1


def tx_faults(kind, brk, user, release):
    """The fault of a try of a case: it names the try's user and meets the message the interruption is for
    (None: no interruption)."""
    k = KINDS[kind]
    if brk == UNINTERRUPTED:
        return None
    if brk in COMMIT_REFUSED:
        return dict(COMMIT, user=user, times=1, action="failure", code=3807, text="Object 'tq' does not exist.",
                    flavor=COMMIT_REFUSED[brk])
    if brk == DROP_RELEASE:
        # The release of the first piece's held answer (a Cancel) closes the connection, unanswered.
        return {"kind": "Cancel", "user": user, "times": 1, "action": "drop"}
    at = dict(COMMIT if k.on_commit or brk in OF_THE_COMMIT else k.middle or k.first, user=user, times=1)
    if k.on_commit and brk == "cancel":
        at["until_file"] = str(release)  # the cancel sends no Abort for the commit: the file ends the hold
    if brk == COMMIT_HELD:
        return answer_fault(at, "time limit")  # held until an Abort stops it: the commit's own bound sends one
    if brk == "commit lost":
        return answer_fault(at, "Abort unanswered")  # the commit is made
    if brk in ANSWER_FAULTS:
        return answer_fault(at, brk)
    # The message's work is done (committed where it commits by itself), and half its answer goes.
    return dict({DROP_FIRST: k.first, DROP_MIDDLE: k.middle, DROP_COMMIT: COMMIT}[brk], user=user, times=1,
                action="drop_mid")


@pytest.fixture(scope="module")
def tx_gateways(tmp_path_factory):
    """(group -> its SharedGateway, started when a case first asks for it with the faults of every case on it,
    the folder of the files that release the commit kind's holds)."""
    started, lock = {}, threading.Lock()
    work = tmp_path_factory.mktemp("tx")

    def get(group):
        with lock:
            if group not in started:
                faults, users = [], []
                for i, (kind, mode, brk) in enumerate(TX_CASES):
                    for attempt in range(tx_attempts(kind, brk) if KINDS[kind].group == group else 0):
                        users.append(tx_user(i, attempt))
                        fault = tx_faults(kind, brk, users[-1], work / f"release-{users[-1]}")
                        faults += [fault] if fault else []
                started[group] = SharedGateway(work / group, dict(GROUPS[group], faults=faults), users)
            return started[group]
    yield get, work
    for shared in started.values():
        shared.stop()


def procedure_text(name):
    """A definition in three segments, the second of b's only (which its fault looks for)."""
    head = f"REPLACE PROCEDURE {name} () BEGIN /* "
    return head + "a" * (SEGMENT - len(head)) + "b" * SEGMENT + " */ END;"


def tx_request(kind, tmode, t, name, tmp_path):
    """(request text, bind buffer) of the kind into table t."""
    if kind in ("plain", "commit", "explicit commit"):
        return GENERATE.format(t=t), NO_BINDS
    if kind == "bypass_tx_commands":
        return "{fn ostrelda_bypass_tx_commands}" + GENERATE.format(t=t), NO_BINDS
    if kind == "multi-statement":
        inner = f"BT; INSERT INTO {t} (a) VALUES (0); ET; " if tmode == "DEFAULT" else \
            f"INSERT INTO {t} (a) VALUES (0); COMMIT; "
        return inner + GENERATE.format(t=t), NO_BINDS
    if kind == "multi-statement, ET ending the transaction":
        return f"INSERT INTO {t} (a) VALUES (0); ET; " + GENERATE.format(t=t), NO_BINDS
    if kind in ("batch", "batch, a row refused"):
        rows = one_width_rows(PIECE_ROWS)
        if KINDS[kind].refused:
            rows[BAD - 1][0] = ("I", 1)
        return f"INSERT INTO {t} VALUES (?, ?)", bind_buffer(rows)
    if kind in ("CSV import", "CSV import, a record refused"):
        records = [f"{r:03d},r{r:04d}" for r in range(1, IMPORT_LINES + 1)]
        if KINDS[kind].refused:
            records[BAD - 2] = "x,bad"  # record BAD (the line of column names is record 1)
        path = tmp_path / "in.csv"
        path.write_text("a,b\n" + "".join(r + "\n" for r in records))
        return "{fn ostrelda_read_csv(%s)}INSERT INTO %s VALUES (?, ?)" % (path, t), NO_BINDS
    if kind == "deferred value":
        return f"INSERT INTO {t} VALUES (?, ?)", bind_buffer([[("I", 1), ("S", DEFERRED_TEXT)]])
    if kind == "client file":
        path = tmp_path / "client.txt"
        path.write_text(CLIENT_FILE_TEXT)
        return f"INSERT INTO {t} VALUES (?, CLIENTFILE('{path}'))", bind_buffer([[("I", 1)]])
    if kind == "procedure":
        return procedure_text(name), NO_BINDS
    if kind == "fetch's Continue":
        return f"{GENERATE.format(t=t)}; SELECT a FROM {t} ORDER BY a", NO_BINDS
    return "{fn ostrelda_write_csv(%s)}SELECT a FROM src ORDER BY a" % (tmp_path / "out.csv"), NO_BINDS


def read_results(go, h):
    """The first error that reading every row of every result set of h meets, or None."""
    while True:
        e, got = go.fetch(h)
        if e:
            return e
        if not got:
            e, avail = go.next_result(h)
            if e or avail != b"Y":
                return e


def undone(earlier, own=None):
    """What a rollback undid: the request's work (earlier: and that of the requests before it); of a request
    whose text holds a commit of its own (own not None), only what followed that commit when its answers show
    that it ran (own True), else both what is undone when it ran and when it did not (that commit kept the
    work before it, the earlier work included)."""
    if own:
        return "the work done in it since its last commit, this request's after the commit it holds, is undone."
    if own is not None:
        return "the work done in it since its last commit is undone: this request's after the commit it holds, " + (
            "or, if the Ostrelda Database had not run that commit, this request's and that of the requests before it."
            if earlier else "or all of this request's if the Ostrelda Database had not run that commit.")
    return "the work done in it since its last commit, this request's%s, is undone." % (
        " and that of the requests before it" if earlier else "")


def rolled_back(earlier, own=None):
    """The README's text for the transaction that the database rolled back (the Abort's answer came first)."""
    return "The Ostrelda Database rolled back the transaction that held the request's work: " + undone(earlier, own)


def session_took_after_abort(earlier, own=None):
    """The README's text for the transaction that the end of the session took after an unanswered Abort."""
    return ", so an Abort Request was sent to the Ostrelda Database, but the connection was closed before the " \
           "Ostrelda Database answered the Abort, and the end of the session rolled back the transaction that " \
           "held the request's work: " + undone(earlier, own)


def session_took_when_lost(earlier, own=None):
    """The README's text for the transaction that the end of the session took after a lost connection."""
    return "[Error 503] The connection was closed while the transaction that held the request's work was open, " \
           "and the end of the session rolled it back: " + undone(earlier, own)


def or_session_took(earlier):
    """The README's text that follows "may have completed" for a request whose own commit leaves no transaction
    open: the commit and what followed it may have run, or the end of the session took what it had not
    committed."""
    return ", or, if the Ostrelda Database had not run the commit it holds, the end of the session rolled back the " \
           "transaction that held the request's work: " + undone(earlier)


MAY_HAVE_COMPLETED = "the connection was closed before the Ostrelda Database answered: the request may have completed."
LOST_MAY_HAVE_COMPLETED = "[Error 503] The connection was closed before the Ostrelda Database answered: the request " \
                          "may have completed."
OWN_COMMIT_NOT_KNOWN = "[Error 503] The connection was closed before the Ostrelda Database answered the commit: " \
                       "whether the work of its transaction was committed is not known."
COMMIT_NOT_KNOWN = "[Error 503] The request completed, but the connection was closed before the Ostrelda Database " \
                   "answered the commit after the request: whether the work of its transaction was committed is " \
                   "not known."


class TxRun:
    """One try of a case: a user of its own with a database of its own, a table there, a second connection
    that reads what the gateway kept (checker, logged on first), the request and the interruption."""

    def __init__(self, api, shared, tmp_path, kind, mode, brk, user, release, limit, attempt=0):
        self.api, self.shared, self.kind, self.brk, self.release = api, shared, kind, brk, release
        self.tmode, self.off = TX_MODES[mode]
        self.k = KINDS[kind]
        self.go = go = Rows(api, "go")
        self.t, self.name = "t" + user, "p" + user
        self.export = tmp_path / "out.csv"
        self.conn = None
        self.checker = connect(api, shared.params, user=user)
        try:
            for sql in [f"CREATE TABLE {self.t} ({self.k.key}, {self.k.column})"] + self.k.setup:
                assert run(go, self.checker, sql)[0] is None, sql
            # The time limit alone must bound the wait for the Abort's answer, as request_timeout does:
            # logon_timeout, the bound without one, is far beyond what the longest limit gives the call.
            time_limited = limited(kind, brk) and brk in UNANSWERED
            self.conn = connect(api, shared.params, bounded=brk in UNANSWERED + (COMMIT_HELD,) and not time_limited,
                                longer=attempt if brk in LONGER_BOUNDS else 0,
                                user=user, tmode=self.tmode, **self.k.params,
                                **({"logon_timeout": str(int(UNLIMITED_ABORT_WAIT))} if time_limited else {}))
            self.n = shared.log.connection_of(user)
            if self.off:
                assert run(go, self.conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_off}")[0] is None
                assert run(go, self.conn, f"INSERT INTO {self.t} (a) VALUES (-1)")[0] is None
            self.call(tmp_path, limit)
        except BaseException:
            self.close()
            raise

    def close(self):
        """Closes the connection of the request (when open) and the checker."""
        if self.conn:
            self.api.close(self.conn)
        self.api.close(self.checker)

    def fired(self):
        """Whether the gateway met the case's message with its fault; the commit after a batch or an import once
        every piece had gone (a time limit that a loaded machine made run out between the pieces cut the request
        short, and the commit that the fault met went after that)."""
        if not self.shared.log.entries(self.n, "fault"):
            return False
        if not (self.k.on_commit and self.k.pieced):
            return True
        pieces = self.pieces()
        return bool(pieces) and pieces[-1][1] == row_count(self)

    def abort_outlasted_the_limit(self):
        """Whether a try whose bound sends the Abort, where the gateway answers that Abort or lets the commit's
        answer cross it and the case's connection serves on, left the connection closed (as the library's ping
        finds it, whatever the call said: an export's file line, a batch's or an import's row lines, or the
        success of a commit whose answer crossed the Abort), and the gateway's log shows that the Abort met the
        answer it held: the Abort's answer came only after the bound, which bounds the wait for it too, had run
        out (a loaded machine); a longer bound is tried. The time limit closes a fetch by design (its commit
        held past its own bound does not: it is decided as any other kind's)."""
        answered = self.brk in ("time limit", COMMIT_HELD) or (self.k.on_commit and self.brk == "cross")
        by_design = self.kind == "fetch's Continue" and self.brk == "time limit"
        return answered and not by_design and self.api.ping(self.conn) == 0 and self.abort_met_the_answer()

    def answer_outlasted_the_bound(self):
        """Whether a try whose answer crosses an Abort left unanswered, where that answer stands, ended with the
        library saying that the connection was closed before the database answered: the answer came only after
        the bound of the Abort's wait had run out (a loaded machine); a longer bound is tried."""
        return self.brk == "cross, Abort unanswered" and self.err is not None and \
            "closed before the Ostrelda Database answered" in first_line(self.err) and \
            bool(tx_expected(self).get("success"))

    def limit_met_the_commit(self):
        """Whether the time limit of a fetch's try ran out on the commit after the request, before the Continue
        that the gateway held went (a loaded machine): an Abort went for that commit, which the limit bounds too;
        a longer limit is tried."""
        return self.kind == "fetch's Continue" and self.brk == "time limit" and bool(self.aborts(before_held=True))

    def abort_met_the_answer(self):
        """Whether the Abort met the answer that the gateway held for it: a held answer never went (the Abort
        stopped its request), a crossing answer went because the Abort was pending, and an answer that waits
        for the Abort saw it come; not whether the answer's wait ran out (the hang guard) first. The gateway's
        log is waited for (within the hang guard): a loaded gateway may log the Abort only after the library,
        its bound run out, has closed the connection and returned."""
        log = self.shared.log
        if self.brk in ("cancel", "time limit", COMMIT_HELD):
            held = log.entries(self.n, "fault")[0]["index"]
            return log.wait(lambda: bool(self.aborts()) and not any(e.get("dir") == "out" and e.get("index") == held
                                                                    for e in log.entries(self.n, "message")))
        if self.brk in ("cross", "cross, Abort unanswered"):
            return log.wait(lambda: [e["pending"] for e in log.entries(self.n, "crossed")] == [True])
        # The Abort unanswered: the gateway logs the hold_abort fault again once the Abort came.
        return log.wait(lambda: any("seconds" in e for e in log.entries(self.n, "fault")))

    def aborts(self, before_held=None):
        """The Abort messages the gateway received on the connection (and its answers to them); before_held
        True or False: only those before, or after, the message that its fault held."""
        messages = self.shared.log.entries(self.n, "message")
        if before_held is not None:
            faults = self.shared.log.entries(self.n, "fault")
            held = faults[0]["index"] if faults else None
            messages = [e for e in messages if (held is None or e["index"] < held) == before_held]
        return [e for e in messages if e.get("kind_name") == "Abort"]

    def call(self, tmp_path, limit):
        """Runs the request (and reads its rows, for the fetch's Continue); the call's error is self.err, and
        the seconds it took self.took."""
        go, kind, brk, k = self.go, self.kind, self.brk, self.k
        text, binds = tx_request(kind, self.tmode, self.t, self.name, tmp_path)
        if kind == "explicit commit":
            # The commit the program asks for, as a request of its own after the request.
            e, h = go.create(self.conn, text, binds)
            assert e is None, e
            assert go.close(h) is None
            text, binds = "{fn ostrelda_commit}", NO_BINDS
        elif self.off and brk != UNINTERRUPTED and (k.on_commit or brk in OF_THE_COMMIT):
            text = "{fn ostrelda_commit}" + text  # the program's commit, after the request
        if brk == DROP_RELEASE:
            text = "{fn ostrelda_lobselect(S)}" + text  # each piece's answer is held until it is released
        if limit is not None:
            text = "{fn ostrelda_request_timeout(%d)}%s" % (limit, text)
        finish = None
        if brk in ANSWER_FAULTS and not limited(kind, brk):
            # The cancel comes once the gateway holds the answer: with the message's work done where the answer
            # goes on the Abort (cross, hold_abort), else once the message came (the Abort stops its work). The
            # commit's hold, which the cancel must not end, ends once the cancel has returned.
            event = "fault" if brk == "cancel" else "answer_held"
            finish = cancel_when(self.api, self.conn, lambda: bool(self.shared.log.entries(self.n, event)),
                                 then=self.release.touch if k.on_commit else None)
        began = time.monotonic()
        self.err, h = go.create(self.conn, text, binds)
        self.took = time.monotonic() - began
        if h and self.err is None:
            if kind == "fetch's Continue":
                self.err = read_results(go, h)
            assert go.close(h) is None
        if finish:
            finish()

    def pieces(self):
        """The (first, last) rows of each piece of a batch or an import that the gateway received (an import's
        records numbered from its line of column names, record 1)."""
        shift = 1 if self.k.imports else 0
        out, first = [], 1 + shift
        for e in self.shared.log.entries(self.n, "request"):
            if e.get("rows"):
                out.append((first, first + len(e["rows"]) - 1))
                first += len(e["rows"])
        if out and shift:
            out[0] = (1, out[0][1])
        return out

    def records_sent(self):
        """The rows of the messages the gateway sent whole on the connection."""
        return sum(sum(p.get("name") == "PCLRECORD" for p in e.get("parcels", []))
                   for e in self.shared.log.entries(self.n, "message") if e.get("dir") == "out")

    def kept(self):
        """What the gateway kept, seen on the second connection: the table's keys ("P" when the procedure is
        defined). The positive keys are read as their count, distinct count, least and greatest: they are
        the range from 1 that every case keeps of them."""
        go, checker = self.go, self.checker
        if self.k.refused is not None:
            # Rows refused leave a gap: every key is read.
            return {r[0] for r in select_all(go, checker, f"SELECT a FROM {self.t}")}
        low = [r[0] for r in select_all(go, checker, f"SELECT a FROM {self.t} WHERE a < 1 ORDER BY a")]
        n, distinct, least, most = select_all(
            go, checker, f"SELECT COUNT(*), COUNT(DISTINCT a), MIN(a), MAX(a) FROM {self.t} WHERE a > 0")[0]
        assert n == distinct and (n == 0 or (least, most) == (1, n)), (n, distinct, least, most)
        defined = self.kind == "procedure" and select_all(
            go, checker, f"SELECT COUNT(*) FROM gw_procedures WHERE name = '{self.name.upper()}'") == [[1]]
        return set(low) | set(range(1, n + 1)) | ({"P"} if defined else set())


def tx_expected(r):
    """What case r must answer: "success", or the first line's end ("ends") and parts ("has"), parts of the
    whole error ("also") and what it must not say ("lacks"); the keys the gateway keeps ("kept"), whether
    the connection serves on ("up"), and for an export the rows its file holds ("file")."""
    kind, brk, k = r.kind, r.brk, r.k
    # The work waits in a transaction until a commit (a statement that ends it leaves nothing waiting).
    held_open = (r.tmode == "ANSI" or r.off) and not k.ends_transaction
    code = CODE.get(brk, "[Error 530]")
    everything = ([-1] if r.off else []) + k.work
    up = brk in ("cancel", "time limit", "cross", COMMIT_HELD, UNINTERRUPTED)
    if k.refused is not None:
        return refused_expected(r, code, up)
    # What the request's inner commit keeps of the multi-statement request (inside the transaction the
    # library opened in DEFAULT mode with auto-commit off, its BT nests and its ET commits nothing; a lone ET
    # commits that transaction). A rollback names the work of the requests before it where no commit inside
    # the request kept it. Of a request that holds one (own: whether its answers showed that the commit ran,
    # None when it holds none) it names what followed that commit, and, when the answers did not show it, also
    # what it undid if the commit had not run.
    inside = [] if not kind.startswith("multi-statement") or (r.off and r.tmode == "DEFAULT" and held_open) else \
        [-1, 0] if r.off else [0]
    own = None if not inside else brk in ("cross, Abort unanswered", COMMIT_HELD)
    earlier = r.off
    if brk in (DROP_COMMIT, "commit lost"):
        # The commit went out and its answer never came: the gateway had committed. A 531 only for
        # request_timeout.
        return {"ends": COMMIT_NOT_KNOWN, "lacks": ["[Error 530]", "[Error 531]"] if brk == "commit lost" else [],
                "kept": everything, "up": False}
    if brk == COMMIT_HELD and not k.pieced:
        # The commit's own bound (logon_timeout) sent an Abort, which the database answered: it rolled the
        # transaction back. That bound is not a time limit of the request: no 531.
        return {"ends": "[Ostrelda SQL Driver] " + rolled_back(earlier, own), "also": [COMMIT_BOUND],
                "lacks": ["[Error 530]", "[Error 531]"], "kept": inside, "up": True}
    if kind == "commit":
        return commit_expected(r, everything)
    if kind == "explicit commit":
        return explicit_commit_expected(r, code, everything)
    if kind == "CSV export":
        return export_expected(r, code, up)
    if k.pieced:
        return pieced_expected(r, code, up)
    if kind == "fetch's Continue" and brk != DROP_FIRST:
        # The request completed with its first answer, before the Continue: its work was committed then (the
        # commit after it, in ANSI mode), or waits in the transaction with auto-commit off. The time limit
        # ends a fetch's wait as a lost connection does: no Abort goes for it.
        code = "[Error 503]" if brk == "time limit" else code
        up = up and brk != "time limit"
        if not r.off or brk == "cross":
            return {"has": ["The request completed", code], "kept": everything, "up": up}
        if brk == "cancel":
            return {"ends": "[Ostrelda SQL Driver] " + rolled_back(True), "also": [code], "kept": [], "up": True}
        if brk in (DROP_MIDDLE, "time limit"):
            return {"ends": session_took_when_lost(True), "kept": [], "up": False}
        return {"ends": session_took_after_abort(True), "has": [code], "kept": [], "up": False}
    # The request's answer comes with the message met, or the message met is a chunk or a segment before it.
    ends_request = k.middle is None or brk == DROP_FIRST and kind == "fetch's Continue"
    if brk in ("cancel", "time limit") or (brk == "cross" and not ends_request):
        # The Abort's answer came first, or after the answer of a chunk or segment that crossed it, which
        # does not end the request: the database rolled back the work done since the last commit.
        return {"ends": "[Ostrelda SQL Driver] " + rolled_back(earlier, own), "also": [code, "[Error 2646]"],
                "kept": inside if ends_request else [], "up": True}
    if brk == "cross":
        return {"success": True, "kept": everything, "up": True}  # the answer stands
    # The connection is closed: the Abort's answer never came, or the connection was dropped.
    if held_open:
        # The end of the session rolled back the transaction that held the work.
        kept = inside if ends_request else []
        if brk in (DROP_FIRST, DROP_MIDDLE):
            return {"ends": session_took_when_lost(earlier, own), "kept": kept, "up": False}
        return {"ends": session_took_after_abort(earlier, own), "has": [code], "kept": kept, "up": False}
    if brk == "cross, Abort unanswered" and ends_request:
        return {"success": True, "kept": everything, "up": False}  # the answer stands
    # Nobody can know whether the request got so far (the gateway ran it where the message met ends it). A
    # lost connection says so in a sentence of its own; a cancel or the time limit after its own. No open
    # transaction held the work, so the end of the session took none, unless the database had not run the
    # commit that the request holds (after which the statements commit by themselves): then it took the
    # transaction that held the request's work (the gateway ran it).
    ends = LOST_MAY_HAVE_COMPLETED if code == "[Error 503]" else MAY_HAVE_COMPLETED
    if inside:
        return {"ends": ends[:-1] + or_session_took(earlier), "has": [code], "kept": everything, "up": False}
    return {"ends": ends, "has": [code], "lacks": ["the end of the session rolled"],
            "kept": everything if ends_request else [], "up": False}


def commit_expected(r, everything):
    """The commit after a request that succeeded belongs to that success: no cancel stops it. Its bound, the
    request's time limit again, sends an Abort: the database's answer to it rolled the transaction back; an
    answer of the commit's own that crossed it committed; without the Abort's answer the library closes the
    connection, and only the commit's answer tells (it committed)."""
    brk, code = r.brk, CODE.get(r.brk, "[Error 531]")
    if brk == "time limit":
        return {"ends": "[Ostrelda SQL Driver] " + rolled_back(r.off), "also": [code, "[Error 2646]"], "kept": [],
                "up": True}
    if brk == "Abort unanswered":
        return {"ends": COMMIT_NOT_KNOWN, "also": ["[Error 531]"], "kept": everything, "up": False}
    return {"success": True, "kept": everything, "up": brk != "cross, Abort unanswered"}


def explicit_commit_expected(r, code, everything):
    """{fn ostrelda_commit} as a request of its own is interrupted like any request: the database's answer to
    the Abort rolled back the transaction (the work of the requests before it); the commit's own answer
    stands (it committed, and no transaction is left for the end of the session); without an answer nobody
    knows whether it committed (the gateway did). It is no commit after a request. A commit that the database
    refuses fails the call with its error: in ANSI mode the refusal ends the commit alone, and the work waits
    in the open transaction (the session's next commit keeps it); in DEFAULT mode it rolls the transaction
    back."""
    brk, lacks = r.brk, ["commit after the request"]
    if brk in COMMIT_REFUSED:
        if r.tmode == "ANSI":
            return {"ends": "[Ostrelda Database] [Error 3807] Object 'tq' does not exist.",
                    "lacks": lacks + ["rolled back"], "kept": everything, "up": True}
        return {"ends": "[Ostrelda SQL Driver] " + rolled_back(True), "also": ["[Error 3807]"], "lacks": lacks,
                "kept": [], "up": True}
    if brk in ("cancel", "time limit"):
        return {"ends": "[Ostrelda SQL Driver] " + rolled_back(True), "also": [code, "[Error 2646]"],
                "lacks": lacks, "kept": [], "up": True}
    if brk in ("cross", "cross, Abort unanswered"):
        return {"success": True, "kept": everything, "up": brk == "cross"}
    # A lost connection says that the commit's answer never came; an Abort unanswered, that the request may have
    # completed.
    ends = OWN_COMMIT_NOT_KNOWN if code == "[Error 503]" else MAY_HAVE_COMPLETED
    return {"ends": ends, "has": [code], "lacks": lacks + ["the end of the session rolled"], "kept": everything,
            "up": False}


def export_expected(r, code, up):
    """A CSV export's first line says what its file holds (the rows of the messages that came whole, none
    when its first answer never came); what became of the transaction (the marker's) follows."""
    rows = 0 if r.brk == DROP_FIRST else r.records_sent()
    also, kept = [code], [-1] if r.off else []
    if r.off and r.brk != "cross":
        kept = []
        also.append(rolled_back(True) if r.brk in ("cancel", "time limit") else session_took_when_lost(True)
                    if r.brk in (DROP_FIRST, DROP_MIDDLE) else session_took_after_abort(True))
    return {"ends": f"The CSV file {r.export} is incomplete: it holds the first {rows} rows of the result set",
            "also": also, "kept": kept, "up": up, "file": rows}


def row_count(r):
    """The rows of a batch, or the records of an import (its line of column names included)."""
    return IMPORT_LINES + 1 if r.k.imports else PIECE_ROWS


def kept_of(r, classes):
    """The keys that the rows of these classes leave in the table (an import's record r holds key r - 1)."""
    shift = 1 if r.k.imports else 0
    return [row - shift for row, c in classes.items() if c in ("stored", "not known") and row > shift]


def pieced_expected(r, code, up):
    """A batch's or an import's lines name every row once as the table holds it (the classes of
    test_row_outcomes), and the rollback's text says what it undid; the marker stays where the transaction
    does (an answer across the Abort)."""
    held_open = r.tmode == "ANSI" or r.off
    also, lacks = [code], []
    if r.brk == COMMIT_HELD:
        # Every piece went; the commit's own bound sent an Abort, which the database answered: it rolled the
        # transaction back with every piece.
        also, lacks = [rolled_back(r.off), COMMIT_BOUND], ["[Error 530]", "[Error 531]"]
    elif held_open and r.brk in ("cancel", "time limit"):
        also.append(rolled_back(r.off))
    elif held_open and r.brk in (DROP_FIRST, DROP_MIDDLE, DROP_RELEASE):
        also.append(session_took_when_lost(r.off))
    elif held_open and r.brk != "cross":
        also.append(session_took_after_abort(r.off))
    elif r.brk in ("cancel", "time limit"):
        # Each piece committed by itself: the Abort undid the piece it met, not the request's work.
        lacks.append(undone(False))
    theirs = {DROP_FIRST: "dropped", DROP_MIDDLE: "dropped", COMMIT_HELD: "cancel",
              # The first piece's answer came and stands (as one that crossed the Abort); the end of the
              # session takes what an open transaction held (as after a drop).
              DROP_RELEASE: "dropped" if held_open else "cross"}.get(r.brk, r.brk)
    piece = {DROP_FIRST: 1, DROP_RELEASE: 1, COMMIT_HELD: 3}.get(r.brk, 2)
    pieces = r.pieces()
    assert len(pieces) == piece, pieces  # nothing went after the piece met
    classes = expected_classes(r.tmode, r.off, theirs, piece, pieces, row_count(r))
    if not r.k.imports and up:
        # The lines of a batch whose connection stands list undone and unsent rows alike as not executed.
        classes = {row: "not executed" if c in ("undone", "not sent") else c for row, c in classes.items()}
    marker = [-1] if r.off and r.brk == "cross" else []
    return {"also": also, "lacks": lacks, "classes": classes, "kept": marker + kept_of(r, classes), "up": up}


def refused_expected(r, code, up):
    """The database refused row BAD of a batch (alone: statement independence), or the piece of an import
    that holds record BAD; the commit after the request then met an interruption (or nothing did). Each row
    is named once: those refused as refused, the others as the transaction left them. Stored where the
    commit committed: no cancel stops it, and an answer of its own that crossed its Abort stands; where no
    commit follows (auto-commit in OSTV mode commits each piece by itself; with auto-commit off the program
    commits later). Undone where the database rolled the transaction back: its answer to the Abort that the
    commit's bound sent (the request's time limit, else its own bound), or in OSTV mode the failure of the
    import's piece, which ended the import. Not known where the commit's answer never came (the gateway had
    committed). A batch whose connection stands lists them for ostrelda_get_errors."""
    brk, pieces, total = r.brk, r.pieces(), row_count(r)
    if r.k.imports:
        refused = next(range(first, last + 1) for first, last in pieces if first <= BAD <= last)
    else:
        refused = [BAD]
    also, lacks = [], []
    undone_by_failure = r.k.imports and r.tmode == "DEFAULT" and r.off
    if brk in ("time limit", COMMIT_HELD) or undone_by_failure:
        fate = "undone"
        also.append(rolled_back(r.off))
        if brk == "time limit":
            also += ["[Error 531]", "[Error 2646]"]
        elif brk == COMMIT_HELD:
            also.append(COMMIT_BOUND)
            lacks += ["[Error 530]", "[Error 531]"]
    elif brk in ("Abort unanswered", DROP_COMMIT, "commit lost"):
        fate = "not known"
        also += {"Abort unanswered": ["[Error 531]"], DROP_COMMIT: ["[Error 503]"]}.get(brk, [])
        lacks += ["[Error 530]", "[Error 531]"] if brk == "commit lost" else []
    else:
        fate = "stored"
    classes = {row: "refused" if row in refused else fate for row in range(1, total + 1)}
    if not r.k.imports and up:
        classes = {row: "not executed" if c == "undone" else c for row, c in classes.items()}
    marker = [-1] if r.off and fate != "undone" else []
    return {"also": also, "lacks": lacks, "classes": classes, "kept": marker + kept_of(r, classes), "up": up}


def says(e, exp):
    """The call's error against the expected answer (see tx_expected)."""
    if exp.get("success"):
        assert e is None, e
        return
    assert e is not None, "the call succeeded"
    line = first_line(e)
    assert line.endswith(exp.get("ends", "")), e
    for part in exp.get("has", []):
        assert part in line, f"{part!r} is not in the first line of {e}"
    for part in exp.get("also", []):
        assert part in e, f"{part!r} is not in {e}"
    for part in exp.get("lacks", []):
        assert part not in e, f"{part!r} is in {e}"


@pytest.mark.parametrize("kind,mode,brk", TX_CASES, ids=[f"{k}, {m}, {b}" for k, m, b in TX_CASES])
@at_once(pilot_key=lambda params: params["kind"])
def test_every_call_says_what_the_transaction_kept(api, tx_gateways, tmp_path, kind, mode, brk):
    get, work = tx_gateways
    shared = get(KINDS[kind].group)
    i = TX_CASES.index((kind, mode, brk))
    for attempt in range(tx_attempts(kind, brk)):
        user = tx_user(i, attempt)
        r = TxRun(api, shared, tmp_path, kind, mode, brk, user, work / f"release-{user}",
                  TX_LIMITS[attempt] if limited(kind, brk) else None, attempt)
        if brk == UNINTERRUPTED or (r.fired() and not (r.abort_outlasted_the_limit() or r.limit_met_the_commit()
                                                       or r.answer_outlasted_the_bound())):
            break
        r.close()
        assert tx_attempts(kind, brk) > 1, "the case's fault never met its message"  # else a longer bound is tried
    else:
        pytest.fail("the bound never met the message held, or the Abort's answer never came within it")
    try:
        exp = tx_expected(r)
        if "classes" in exp:
            # What each row's line says first: a program resends the rows the lines name.
            assert r.err is not None, "the call succeeded"
            listed = None
            if KINDS[kind].pieced and not KINDS[kind].imports and exp["up"]:
                listed = get_errors_lines(r.go, r.conn, f"INSERT INTO {r.t} VALUES (?, ?)")
            else:
                assert "ostrelda_get_errors" not in r.err, r.err  # a closed connection cannot answer it
            assert classes_named(r.err, named_lines(r.err), len(exp["classes"]), listed) == exp["classes"], r.err
        says(r.err, exp)
        if KINDS[kind].on_commit and brk == "cancel":
            assert r.aborts() == [], f"an Abort went for the commit after the request, which no cancel stops: {r.err}"
        elif kind == "fetch's Continue" and brk == "time limit":
            assert r.aborts(before_held=False) == [], f"an Abort went for a fetch: {r.err}"
        elif brk in ANSWER_FAULTS or brk == COMMIT_HELD:
            assert r.abort_met_the_answer(), f"no Abort met the held answer before the hang guard let it go: {r.err}"
        if limited(kind, brk) and brk in UNANSWERED:
            # The time limit bounds the wait for the Abort's answer, not logon_timeout (UNLIMITED_ABORT_WAIT).
            assert r.took < UNLIMITED_ABORT_WAIT / 2, f"the call took {r.took:.0f} s: {r.err}"
        if "file" in exp:
            assert r.export.read_text() == ("a\n" + "".join(f"{a}\n" for a in range(1, exp["file"] + 1))
                                            if exp["file"] else ""), r.err
        if exp["up"]:
            # The session goes on: a commit keeps what stands, and finds nothing open after a rollback.
            after = run(r.go, r.conn, "{fn ostrelda_commit}")[0]
            assert after is None, (after, r.err)
        else:
            e, _ = r.go.create(r.conn, "SELECT 1", NO_BINDS)
            assert e is not None and "Connection is closed" in first_line(e), e
        api.close(r.conn)
        r.conn = None
        assert r.kept() == set(exp["kept"]), r.err
    finally:
        r.close()


def test_the_readme_quotes_the_texts_the_table_asserts():
    """The texts the table holds the library to are those the README quotes, so that neither drifts."""
    page = " ".join((pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text().split())
    after_abort = session_took_after_abort(True)
    for text in (rolled_back(True), after_abort[after_abort.index("but the connection"):],
                 session_took_when_lost(False).split("this request's")[0], MAY_HAVE_COMPLETED.rstrip("."),
                 LOST_MAY_HAVE_COMPLETED.split("] ")[1],
                 COMMIT_NOT_KNOWN, OWN_COMMIT_NOT_KNOWN.split("] ")[1], COMMIT_BOUND, "The request completed",
                 "is incomplete: it holds the first",
                 or_session_took(False).lstrip(", "), *(undone(earlier, False).split("is undone: ")[1].rstrip(".")
                                                         for earlier in (False, True))):
        assert text in page, text
