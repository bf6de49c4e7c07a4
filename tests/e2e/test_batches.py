"""Batches, deferred large values and client files end to end: goCreateRows
with a bind buffer of many rows, values above the deferral thresholds, and
CLIENTFILE('<name>') requests, against the gateway's SQL engine. The
gateway's log witnesses the Start messages of each segment and every
elicited chunk."""
import os
import re
import threading

import pytest

from gwfixture import gateway  # noqa: F401
from rowcalls import Rows
from rowformat import bind_value
from test_requests import NO_BINDS, run, session  # noqa: F401
from timescale import HANG_GUARD

ROWS = 40000
SEGMENTS = [16383, 16383, 7234]


def bind_buffer(rows, le=False):
    """rows: lists of (letter, value); each row ends in Z, then one more Z."""
    return b"".join(b"".join(bind_value(letter.encode(), value, le) for letter, value in row) + b"Z"
                    for row in rows) + b"Z"


def select_all(rows, conn, sql):
    err, h = rows.create(conn, sql, NO_BINDS)
    assert err is None, err
    got = rows.fetch_all(h)
    assert rows.close(h) is None
    return [[v for _, v in row] for row in got]


def native(rows, conn, sql):
    err, h = rows.create(conn, "{fn ostrelda_nativesql}" + sql, NO_BINDS)
    assert err is None, err
    got = rows.fetch_all(h)
    assert rows.close(h) is None
    value = got[0][0][1]
    return value.decode() if isinstance(value, bytes) else value


def batch_rows(n, duplicate_at=None):
    """Rows (key, text); row duplicate_at (1-based) repeats key 1."""
    out = []
    for i in range(1, n + 1):
        key = 1 if i == duplicate_at else i
        out.append([("I", key), ("S", f"r{i}")])
    return out


def batch_sizes(gw, conn=1):
    """The row counts of the Start messages that carried rows (on the gateway's connection conn)."""
    return [len(e["rows"]) for e in gw.entries("request", conn) if e.get("rows")]


def test_a_large_batch_goes_in_three_segments_and_every_row_is_stored(api, session):  # noqa: F811
    gw, conn = session()
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE tb (a INTEGER, b VARCHAR(10))")[0] is None
    err, h = go.create(conn, "INSERT INTO tb VALUES (?, ?)", bind_buffer(batch_rows(ROWS)))
    assert err is None, err
    assert go.close(h) is None
    assert batch_sizes(gw) == SEGMENTS
    assert select_all(go, conn, "SELECT COUNT(*), MIN(a), MAX(a), SUM(a) FROM tb") == [
        [ROWS, 1, ROWS, ROWS * (ROWS + 1) // 2]]


def test_no_segment_holds_more_rows_than_its_count_cut(api, session):  # noqa: F811
    # Rows 1 to 16,382 fill the request limit but for a few kilobytes, row
    # 16,383 does not fit after them, and the rows after it are small: the
    # cut by size lands on the row just before the cut by count.
    limit = 1000000
    gw, conn = session({"config_response": {"limits": {"MaxRequestSizeInBytes": limit}}})
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE ts (a INTEGER, b VARCHAR(20000))")[0] is None
    n = 33000
    rows = ([[("I", i), ("S", "x" * 45)] for i in range(1, 16383)] + [[("I", 16383), ("S", "y" * 20000)]] +
            [[("I", i), ("S", "")] for i in range(16384, n + 1)])
    err, h = go.create(conn, "INSERT INTO ts VALUES (?, ?)", bind_buffer(rows))
    assert err is None, err
    assert go.close(h) is None
    assert batch_sizes(gw) == [16382, 1, 16383, n - 32766]
    assert select_all(go, conn, "SELECT COUNT(*), SUM(a), MAX(LENGTH(b)) FROM ts") == [[n, n * (n + 1) // 2, 20000]]


@pytest.mark.parametrize("independent", [True, False])
@pytest.mark.parametrize("autocommit", [True, False])
def test_a_failure_in_the_second_segment_fails_the_request_with_its_rows(api, session, independent,
                                                                         autocommit):  # noqa: F811
    cfg = {"config_response": {"features": {"StatementIndependenceSupport": 1 if independent else 0}}}
    gw, conn = session(cfg)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE tu (a INTEGER NOT NULL UNIQUE, b VARCHAR(10))")[0] is None
    prefix = "" if autocommit else "{fn ostrelda_autocommit_off}"
    sql = "INSERT INTO tu VALUES (?, ?)"
    bad = 20000
    err, _ = go.create(conn, prefix + sql, bind_buffer(batch_rows(ROWS, duplicate_at=bad)))
    assert err is not None
    first = err.splitlines()[0]
    assert "[Error 528]" in first, err
    # Only segment 2 failed and segment 3 was still sent, unless the failure
    # rolled back the transaction of the whole batch (auto-commit off without
    # statement independence).
    whole = not autocommit and not independent
    lo, hi = (1, ROWS) if whole else (16384, 32766)
    assert f"executing rows {lo} through {hi} of a batch request" in first, err
    assert batch_sizes(gw) == (SEGMENTS[:2] if whole else SEGMENTS)
    errors = native(go, conn, "{fn ostrelda_get_errors}" + sql).splitlines()
    assert any(f"Batched statement {bad} failed to execute because of Ostrelda Database error 2801" in e
               for e in errors), errors[:3]
    # Counted before anything could roll the transaction back.
    count = select_all(go, conn, "SELECT COUNT(*) FROM tu")[0][0]
    if whole:
        assert count == 0
    elif independent:
        assert count == ROWS - 1  # each row in its own savepoint
    else:
        assert count == ROWS - 16383
    if not autocommit:
        # The application gives the transaction up: nothing stays.
        run(go, conn, "ROLLBACK")
        assert run(go, conn, "{fn ostrelda_autocommit_on}")[0] is None
        assert select_all(go, conn, "SELECT COUNT(*) FROM tu") == [[0]]


# A request limit that cuts rows of one width (an INTEGER and a text of five
# characters) into segments of SMALL_SEGMENT rows, so that a batch of three
# segments is quick to send.
SMALL_LIMIT = 3000
SMALL_SEGMENT = 143
SMALL_ROWS = 3 * SMALL_SEGMENT - 20
SMALL_SEGMENTS = [SMALL_SEGMENT, SMALL_SEGMENT, SMALL_ROWS - 2 * SMALL_SEGMENT]
NOT_NULL = 3811


def failed_rows(errors):
    """The batch row numbers the per-row error list names."""
    return [int(re.search(r"Batched statement (\d+) failed", e).group(1)) for e in errors]


def one_width_rows(n, null_at=()):
    """Rows (key, text) of one width; the key of the rows null_at (1-based) is NULL."""
    return [[("N", None) if i in null_at else ("I", i), ("S", f"r{i:04d}")] for i in range(1, n + 1)]


# Row ROLLBACK_ROW of a segment's Start is answered as a deadlock: its own
# error, in an answer that gives every row its outcome, and the transaction
# rolled back.
ROLLBACK_ROW = 9
DEADLOCK = 2631

# (statement independence, 1-based rows whose key is NULL, a fault hitting
# this segment (1-based): "answer" a failure answer to its Start, "rollback"
# its row ROLLBACK_ROW rolling the transaction back; the segments the error
# names as failed (None: the whole batch), the segments sent)
IN_TRANSACTION = [
    (True, [5], None, [1], 3),
    (True, [SMALL_SEGMENT + 7, SMALL_SEGMENT + 9], None, [2], 3),
    (True, [SMALL_ROWS], None, [3], 3),
    (True, [5, SMALL_ROWS - 1], None, [1, 3], 3),
    # The rows segment 1 kept go with the transaction that the failure of
    # segment 2 rolls back.
    (True, [5], ("answer", 2), None, 2),
    (True, [5], ("rollback", 2), None, 2),
    (False, [5], None, None, 1),
    (False, [SMALL_SEGMENT + 7], None, None, 2),
    (False, [SMALL_ROWS], None, None, 3),
]


@pytest.mark.parametrize("independent,nulls,fault,named,sent", IN_TRANSACTION,
                         ids=["independent first", "independent middle", "independent last",
                              "independent first and last", "independent then a failure answer",
                              "independent then a row that rolls the transaction back",
                              "dependent first", "dependent middle", "dependent last"])
def test_a_failed_batch_in_a_transaction_reports_the_rows_the_database_kept(api, session, independent, nulls,
                                                                             fault, named, sent):  # noqa: F811
    # Auto-commit off, so the batch runs in a transaction. With statement
    # independence a row that fails leaves the transaction and the other
    # rows in place; without it, after a failure answer, or when the answer
    # says the transaction is no longer open, the transaction is rolled back.
    # The report must say exactly which rows are not in the table: a user
    # who sends those rows again, corrected, and commits must find every row
    # once.
    sql = "INSERT INTO tq VALUES (?, ?)"
    cfg = {"config_response": {"features": {"StatementIndependenceSupport": 1 if independent else 0},
                               "limits": {"MaxRequestSizeInBytes": SMALL_LIMIT}}}
    what, segment = fault or (None, 0)
    if what == "answer":
        cfg["faults"] = [{"action": "failure", "kind": "Start", "request_text": "INSERT INTO tq",
                          "skip": segment - 1, "times": 1, "code": DEADLOCK}]
    elif what == "rollback":
        cfg["requests"] = {"faults": [{"action": "rollback", "match": "^INSERT INTO tq", "skip": segment - 1,
                                       "times": 1, "statement": ROLLBACK_ROW, "code": DEADLOCK}]}
    gw, conn = session(cfg)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE tq (a INTEGER NOT NULL, b VARCHAR(10))")[0] is None
    assert run(go, conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_off}")[0] is None
    err, _ = go.create(conn, sql, bind_buffer(one_width_rows(SMALL_ROWS, nulls)))
    assert err is not None and "[Error 528]" in err.splitlines()[0], err
    starts = [m for m in gw.received(1) if m["kind_name"] == "Start"
              and any("INSERT INTO tq" in str(p.get("text", "")) for p in m["parcels"])]
    assert len(starts) == sent
    # A Start answered by the failure switch never ran, so the gateway shows no rows of it.
    assert batch_sizes(gw) == SMALL_SEGMENTS[:sent - (1 if what == "answer" else 0)]
    bounds = [(1 + sum(SMALL_SEGMENTS[:k]), sum(SMALL_SEGMENTS[:k + 1])) for k in range(3)]
    expected = [(1, SMALL_ROWS)] if named is None else [bounds[k - 1] for k in named]
    ranges = re.findall(r"\[Error 528\] A failure occurred while executing rows (\d+) through (\d+)", err)
    assert [(int(a), int(b)) for a, b in ranges][:len(expected)] == expected, err
    errors = native(go, conn, "{fn ostrelda_get_errors}" + sql).splitlines()
    listed = failed_rows(errors)
    # Counted in the transaction, before anything could roll it back.
    count = select_all(go, conn, "SELECT COUNT(*) FROM tq")[0][0]
    if named is None:
        assert listed == list(range(1, SMALL_ROWS + 1))
        assert count == 0
    else:
        assert listed == nulls, errors
        assert all(f"Ostrelda Database error {NOT_NULL}" in e for e in errors), errors
        assert count == SMALL_ROWS - len(nulls)
    causes = {r: NOT_NULL for r in nulls}
    if what == "rollback":
        causes[sum(SMALL_SEGMENTS[:segment - 1]) + ROLLBACK_ROW] = DEADLOCK
    for r, code in causes.items():
        assert any(f"Batched statement {r} failed to execute because of Ostrelda Database error {code}" in e
                   for e in errors), errors
    # The listed rows again, corrected, then the commit.
    err, h = go.create(conn, sql, bind_buffer([[("I", r), ("S", f"r{r:04d}")] for r in listed]))
    assert err is None, err
    assert go.close(h) is None
    assert run(go, conn, "{fn ostrelda_commit}")[0] is None
    assert run(go, conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_on}")[0] is None
    assert select_all(go, conn, "SELECT COUNT(*), COUNT(DISTINCT a), SUM(a) FROM tq") == [
        [SMALL_ROWS, SMALL_ROWS, SMALL_ROWS * (SMALL_ROWS + 1) // 2]]


@pytest.mark.parametrize("what", ["batch", "csv"])
@pytest.mark.parametrize("autocommit", [True, False])
def test_the_activity_count_of_a_request_sent_in_segments_is_the_sum_of_theirs(api, session, tmp_path, what,
                                                                                autocommit):  # noqa: F811
    gw, conn = session({"config_response": {"limits": {"MaxRequestSizeInBytes": SMALL_LIMIT}}})
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE tn (a INTEGER NOT NULL, b VARCHAR(10))")[0] is None
    if not autocommit:
        assert run(go, conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_off}")[0] is None
    sql = "INSERT INTO tn VALUES (?, ?)"
    if what == "batch":
        err, h = go.create(conn, sql, bind_buffer(one_width_rows(SMALL_ROWS)))
    else:
        path = tmp_path / "in.csv"
        path.write_text("a,b\n" + "".join(f"{r},r{r:04d}\n" for r in range(1, SMALL_ROWS + 1)))
        err, h = go.create(conn, "{fn ostrelda_read_csv(%s)}%s" % (path, sql), NO_BINDS)
    assert err is None, err
    merr, count, _ = go.metadata(h)
    assert merr is None, merr
    assert go.close(h) is None
    assert len(batch_sizes(gw)) >= 3 and sum(batch_sizes(gw)) == SMALL_ROWS, batch_sizes(gw)
    assert count == SMALL_ROWS
    assert select_all(go, conn, "SELECT COUNT(*) FROM tn") == [[SMALL_ROWS]]


@pytest.mark.parametrize("case", ["segments 1 and 3 fail", "the connection is lost in segment 2"])
def test_a_failed_batch_names_every_failed_segment(api, session, case):  # noqa: F811
    sql = "INSERT INTO tm VALUES (?, ?)"
    cfg = {}
    if case == "segments 1 and 3 fail":
        rows = batch_rows(ROWS, duplicate_at=100)
        rows[35000 - 1] = [("I", 2), ("S", "again")]
        expected = [(1, 16383), (32767, ROWS)]
        segments = 3
    else:
        # The gateway closes the connection instead of answering the second
        # segment: what became of it is not known.
        rows = batch_rows(ROWS)
        cfg = {"faults": [{"action": "drop", "kind": "Start", "request_text": "INSERT INTO tm", "skip": 1}]}
        expected = [(32767, ROWS)]
        segments = 2
    gw, conn = session(cfg)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE tm (a INTEGER NOT NULL UNIQUE, b VARCHAR(10))")[0] is None
    err, _ = go.create(conn, sql, bind_buffer(rows))
    assert err is not None
    named = re.findall(r"\[Error 528\] A failure occurred while executing rows (\d+) through (\d+)", err)
    assert [(int(a), int(b)) for a, b in named] == expected, err
    starts = [m for m in gw.received(1) if m["kind_name"] == "Start"
              and any("INSERT INTO tm" in str(p.get("text", "")) for p in m["parcels"])]
    assert len(starts) == segments
    if case != "segments 1 and 3 fail":
        assert ("[Error 503] The outcome of rows 16384 through 32766 of a batch request is not known"
                in err.splitlines()[0]), err


def test_every_row_answered_one_by_one_gets_its_own_outcome(api, session):  # noqa: F811
    # Statement independence, and a response limit that cuts the answer of
    # the segment into many messages: rows 1 to 200 fail, 201 to 400 go in.
    cfg = {"config_response": {"features": {"StatementIndependenceSupport": 1},
                               "limits": {"MaxResponseSizeInBytes": 1000}}}
    gw, conn = session(cfg)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE ti (a INTEGER NOT NULL UNIQUE, b VARCHAR(10))")[0] is None
    err, h = go.create(conn, "INSERT INTO ti VALUES (?, ?)", bind_buffer(batch_rows(200)))
    assert err is None, err
    assert go.close(h) is None
    sql = "INSERT INTO ti VALUES (?, ?)"
    err, _ = go.create(conn, sql, bind_buffer(batch_rows(400)))
    assert "[Error 528] A failure occurred while executing rows 1 through 400" in err.splitlines()[0], err
    assert len(gw.entries("continue", 1)) > 1
    errors = native(go, conn, "{fn ostrelda_get_errors}" + sql).splitlines()
    failed = [int(re.search(r"Batched statement (\d+) failed", e).group(1)) for e in errors]
    assert failed == list(range(1, 201))
    assert all("because of Ostrelda Database error 2801" in e for e in errors), errors[:3]
    assert select_all(go, conn, "SELECT COUNT(*) FROM ti") == [[400]]


def test_a_clean_batch_after_a_failed_one_reports_success(api, session):  # noqa: F811
    gw, conn = session()
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE tc (a INTEGER NOT NULL UNIQUE)")[0] is None
    sql = "INSERT INTO tc VALUES (?)"
    err, _ = go.create(conn, sql, bind_buffer([[("I", i)] for i in (1, 2, 1)]))
    assert "[Error 528]" in err
    err, h = go.create(conn, sql, bind_buffer([[("I", i)] for i in range(10, 20000)]))
    assert err is None, err
    assert go.close(h) is None
    assert native(go, conn, "{fn ostrelda_get_errors}" + sql) == ""


@pytest.mark.parametrize("family", ["go", "js", "r"])
def test_deferred_values_are_elicited_in_chunks_and_read_back_equal(api, session, family):  # noqa: F811
    cfg = {"config_response": {"limits": {"MaxUsingDataSizeInBytes": 10100}}}
    gw, conn = session(cfg)
    rows = Rows(api, family)
    assert run(rows, conn, "CREATE TABLE td (k INTEGER, c CLOB, b BLOB)")[0] is None
    text = "".join(chr(0x41 + i % 26) for i in range(40000))
    data = bytes(i % 251 for i in range(100000))
    err, h = rows.create(conn, "INSERT INTO td VALUES (?, ?, ?)",
                         bind_buffer([[("I", 1), ("S", text), ("B", data)]], le=family == "r"))
    assert err is None, err
    assert rows.close(h) is None
    chunks = [(e["what"], e["chunk"], e["last"]) for e in gw.entries("elicit", 1)]
    assert chunks == ([("data", 10000, False)] * 3 + [("data", 10000, True)] +
                      [("data", 10000, False)] * 9 + [("data", 10000, True)]), chunks
    assert sum(c[1] for c in chunks) == len(text) + len(data)
    assert select_all(rows, conn, "SELECT c, b FROM td") == [[text, data]]


def test_a_small_max_message_body_cuts_deferred_values_within_it(api, session):  # noqa: F811
    # The database's limit for a value's chunk is larger than the connection's message bound: the chunks stay
    # within the smaller, and the database takes them.
    gw, conn = session({}, max_message_body="100000")
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE tm (k INTEGER, b BLOB)")[0] is None
    data = bytes(i % 251 for i in range(300000))
    err, h = go.create(conn, "INSERT INTO tm VALUES (?, ?)", bind_buffer([[("I", 1), ("B", data)]]))
    assert err is None, err
    assert go.close(h) is None
    assert [e["chunk"] for e in gw.entries("elicit", 1)] == [99900] * 3 + [300000 - 3 * 99900]
    assert select_all(go, conn, "SELECT b FROM tm") == [[data]]


# (the database's limit for the kind, max_message_body, the chunk): each chunk stays within every limit set,
# less the headers, however small; a limit of 0 sets none, so the chunk is within the other, and 4,096 bytes
# when neither is set (the library sent 4,096-byte chunks under max_message_body 2000 when the database
# announced 0).
ELICIT_CHUNKS = [(1100, None, 1000), (2000, None, 1900), (0, "2000", 1900), (0, "0", 4096), (3100, "0", 3000)]


@pytest.mark.parametrize("what", ["data", "file"])
@pytest.mark.parametrize("kind_limit,max_body,chunk", ELICIT_CHUNKS)
def test_elicited_chunks_stay_within_every_limit_set(api, session, tmp_path, what, kind_limit, max_body,
                                                     chunk):  # noqa: F811
    name = {"data": "MaxUsingDataSizeInBytes", "file": "MaxRequestSizeInBytes"}[what]
    params = {} if max_body is None else {"max_message_body": max_body}
    gw, conn = session({"config_response": {"limits": {name: kind_limit}}}, **params)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE tc (k INTEGER, c CLOB)")[0] is None
    text = "".join(chr(0x61 + i % 26) for i in range(40000))
    if what == "data":
        err, h = go.create(conn, "INSERT INTO tc VALUES (?, ?)", bind_buffer([[("I", 1), ("S", text)]]))
    else:
        path = tmp_path / "in.txt"
        path.write_text(text)
        err, h = go.create(conn, f"INSERT INTO tc VALUES (?, CLIENTFILE('{path}'))", bind_buffer([[("I", 1)]]))
    assert err is None, err
    assert go.close(h) is None
    rest = [40000 % chunk] if 40000 % chunk else []
    assert [e["chunk"] for e in gw.entries("elicit", 1)] == [chunk] * (40000 // chunk) + rest
    assert select_all(go, conn, "SELECT c FROM tc") == [[text]]


def test_a_client_file_is_read_to_its_end_whatever_size_it_reported(api, session):  # noqa: F811
    # A file of /proc reports the size 0 and holds text: all of it goes.
    gw, conn = session({})
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE tp (k INTEGER, c CLOB)")[0] is None
    with open("/proc/version") as f:
        content = f.read()
    assert content
    assert run(go, conn, "INSERT INTO tp VALUES (1, CLIENTFILE('/proc/version'))")[0] is None
    assert [e["last"] for e in gw.entries("elicit", 1)] == [True]
    assert select_all(go, conn, "SELECT c FROM tp") == [[content]]


def test_deferred_values_of_a_batch_and_no_leftovers(api, session):  # noqa: F811
    cfg = {"config_response": {"limits": {"MaxUsingDataSizeInBytes": 20100}}}
    gw, conn = session(cfg)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE tl (k INTEGER, c CLOB)")[0] is None
    big = "x" * 40000
    batch = [[("I", 1), ("S", "short")], [("I", 2), ("S", big)], [("I", 3), ("N", None)]]
    err, h = go.create(conn, "INSERT INTO tl VALUES (?, ?)", bind_buffer(batch))
    assert err is None, err
    assert go.close(h) is None
    assert select_all(go, conn, "SELECT k, c FROM tl ORDER BY k") == [[1, "short"], [2, big], [3, None]]
    # The whole column was deferred: both present values were elicited.
    assert len([e for e in gw.entries("elicit", 1) if e["last"]]) == 2


def test_a_client_file_named_in_the_request_is_elicited_and_used(api, session, tmp_path):  # noqa: F811
    cfg = {"config_response": {"limits": {"MaxRequestSizeInBytes": 5100}}}
    gw, conn = session(cfg)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE tf (k INTEGER, c CLOB)")[0] is None
    path = tmp_path / "in.txt"
    content = "".join(chr(0x61 + i % 26) for i in range(12000))
    path.write_text(content)
    err, h = go.create(conn, f"INSERT INTO tf VALUES (?, CLIENTFILE('{path}'))", bind_buffer([[("I", 1)]]))
    assert err is None, err
    assert go.close(h) is None
    assert [(e["what"], e["chunk"]) for e in gw.entries("elicit", 1)] == [("file", 5000), ("file", 5000),
                                                                          ("file", 2000)]
    assert select_all(go, conn, "SELECT c FROM tf") == [[content]]


def aborted_for_file(err, path):
    """What a request that a client file ended says: the Abort rolled back what the request did (its first
    line), because the file could not be sent whole, and nothing of the statement stays (its cause)."""
    return err is not None and err.splitlines()[0].endswith(
        "[Ostrelda SQL Driver] The Ostrelda Database rolled back the transaction that held the request's work: "
        "the work done in it since its last commit, this request's, is undone.") and (
        f"\nCaused by [Version 1.0.0-test] [Session " in err) and (
        f"[Ostrelda SQL Driver] File {path} could not be sent whole to the Ostrelda Database, so the request was "
        "aborted: nothing of the statement stays\n" in err)


@pytest.mark.parametrize("case", ["missing", "fifo", "not named", "named in a comment"])
def test_a_client_file_that_cannot_be_read_aborts_the_request(api, session, tmp_path, case):  # noqa: F811
    # No empty last chunk, which the database would store as the file's
    # contents: the request is aborted, and its error names the file and why.
    secret = tmp_path / "secret.txt"
    secret.write_text("must never be sent")
    cfg = {}
    path = tmp_path / "in.txt"
    if case == "missing":
        path = tmp_path / "absent.txt"
    elif case == "fifo":
        os.mkfifo(path)
    else:
        path.write_text("ok")
        cfg = {"requests": {"faults": [{"action": "elicit_name", "match": "CLIENTFILE", "name": str(secret)}]}}
    gw, conn = session(cfg)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE tf (c CLOB)")[0] is None
    # A name in a comment is no literal of the request.
    comment = f" -- '{secret}'" if case == "named in a comment" else ""
    err, _ = go.create(conn, f"INSERT INTO tf VALUES (CLIENTFILE('{path}')){comment}", NO_BINDS)
    asked = str(secret) if case in ("not named", "named in a comment") else str(path)
    assert aborted_for_file(err, asked), err
    assert f"File {asked} was requested by the Ostrelda Database and could not be opened" in err, err
    assert "[Ostrelda Database] [Error 2646]" in err, err  # the Abort's answer
    # Nothing was read or sent: no chunk, the Abort.
    assert gw.entries("elicit", 1) == []
    assert "Abort" in gw.kinds(1, wait_for_kind="Abort")
    assert select_all(go, conn, "SELECT COUNT(*) FROM tf") == [[0]]


def replace_file(path, content):
    """Another file takes the name: the one open is left as it was."""
    other = path.with_name(path.name + ".new")
    other.write_text(content)
    os.replace(other, path)


def rewrite_in_place(path, content, mode="r+"):
    with open(path, mode) as f:
        f.write(content)


# How a client file changes while the answer to its first chunk is held, and the cause that names it: cut short,
# rewritten in place with as many bytes, grown, or replaced under its name.
FILE_CHANGES = {
    "cut": (lambda path, content: os.truncate(path, 8092), "unexpected end of file"),
    "rewritten": (lambda path, content: rewrite_in_place(path, content.upper()),
                  "the file was modified while it was read"),
    "grown": (lambda path, content: rewrite_in_place(path, "more", "a"), "the file was modified while it was read"),
    "replaced": (lambda path, content: replace_file(path, content.upper()),
                 "another file took the file's name while it was read"),
}


@pytest.mark.parametrize("change", FILE_CHANGES)
@pytest.mark.parametrize("tmode", ["DEFAULT", "ANSI"])
def test_a_client_file_changed_while_it_is_read_aborts_the_request(api, session, tmp_path, tmode,
                                                                   change):  # noqa: F811
    # The file changes between its first and second chunk, placed by the gateway's hold of the answer to the
    # first. The database must not take a mix of old and new bytes, nor the chunks sent so far for the whole
    # file: the request is aborted and the statement leaves nothing (a rewrite was stored with success).
    path, release = tmp_path / "in.txt", tmp_path / "release"
    content = "".join(chr(0x61 + i % 26) for i in range(20000))
    path.write_text(content)
    # Well before the change, so that the change moves the modification time whatever the clock's grain.
    os.utime(path, (os.stat(path).st_atime - 60, os.stat(path).st_mtime - 60))
    hold = {"action": "hold", "kind": "Elicit", "times": 1, "seconds": HANG_GUARD, "until_file": str(release)}
    gw, conn = session({"config_response": {"limits": {"MaxRequestSizeInBytes": 5100}}, "faults": [hold]},
                       tmode=tmode)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE tf (k INTEGER, c CLOB)")[0] is None
    out = {}
    insert = threading.Thread(target=lambda: out.update(r=go.create(
        conn, f"INSERT INTO tf VALUES (1, CLIENTFILE('{path}'))", NO_BINDS)))
    insert.start()
    gw.entries("fault", wait_for=lambda es: any(e.get("action") == "hold" for e in es), timeout=HANG_GUARD)
    make_change, cause = FILE_CHANGES[change]
    make_change(path, content)
    release.touch()
    insert.join(HANG_GUARD)
    assert not insert.is_alive()
    err, _ = out["r"]
    assert aborted_for_file(err, path), err
    assert f"Failure reading from resource {path}" in err and f"\nCaused by {cause}\n" in err, err
    # The chunk read before the change went; the one read after it, and no last one, did not.
    assert [(e["chunk"], e["last"]) for e in gw.entries("elicit", 1)] == [(5000, False)]
    assert "Abort" in gw.kinds(1, wait_for_kind="Abort")
    assert select_all(go, conn, "SELECT COUNT(*) FROM tf") == [[0]]
    # The file as it is now, unchanged while it is read, goes in.
    now = path.read_text()
    assert run(go, conn, f"INSERT INTO tf VALUES (2, CLIENTFILE('{path}'))")[0] is None
    assert select_all(go, conn, "SELECT k, c FROM tf") == [[2, now]]


def test_records_a_csv_file_cannot_read_are_named_from_the_first_cause_line(api, session, tmp_path):  # noqa: F811
    # The cause's first line says what follows (it was empty, the count on the line after it), so a user shown
    # the first line and the first Caused by line sees why; the records read go in.
    gw, conn = session()
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE tr (a INTEGER, b VARCHAR(10))")[0] is None
    path = tmp_path / "bad.csv"
    path.write_text('a,b\n1,x\n2,y"z\n3,x\n4,"y"z\n5,x\n')
    err, _ = go.create(conn, "INSERT INTO tr VALUES (?, ?){fn ostrelda_read_csv(%s)}" % path, NO_BINDS)
    lines = [line for line in (err or "").splitlines() if not line.startswith(" at ")]
    assert lines == [
        "[Version 1.0.0-test] [Session 1000] [Ostrelda SQL Driver] [Error 528] A failure occurred while reading rows "
        "1 through 6 from a batch file and one or more of these rows were not inserted. Details of the failures can "
        "be found in this error message.",
        "Caused by 2 parser errors:",
        'parse error in record 3; line 3: bare quote (") in non-quoted-field',
        'Followed by parse error in record 5; line 5: extraneous quote (") in field'], err
    assert select_all(go, conn, "SELECT a FROM tr ORDER BY a") == [[1], [3], [5]]


def test_rows_of_a_csv_file_are_inserted_segment_by_segment(api, session, tmp_path):  # noqa: F811
    gw, conn = session()
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE tv (a INTEGER, b VARCHAR(10), c CLOB)")[0] is None
    path = tmp_path / "in.csv"
    n = 20000
    long_text = "z" * 33000
    lines = ["a,b,c"] + [f"{i},v{i}," + (long_text if i == 5 else "") for i in range(1, n + 1)]
    path.write_text("\n".join(lines) + "\n")
    err, h = go.create(conn, "{fn ostrelda_read_csv(%s)}INSERT INTO tv VALUES (?, ?, ?)" % path, NO_BINDS)
    assert err is None, err
    assert go.close(h) is None
    sizes = batch_sizes(gw)
    assert sum(sizes) == n and len(sizes) >= 2 and max(sizes) <= 16383, sizes
    assert select_all(go, conn, "SELECT COUNT(*), SUM(a), MAX(LENGTH(c)) FROM tv") == [
        [n, n * (n + 1) // 2, len(long_text)]]
    # Bind values beside the file are refused before anything is sent.
    err, _ = go.create(conn, "{fn ostrelda_read_csv(%s)}INSERT INTO tv VALUES (?, ?, ?)" % path,
                       bind_buffer([[("I", 1), ("S", "x"), ("S", "y")]]))
    assert "[Error 540]" in err, err
    err, _ = go.create(conn, "{fn ostrelda_read_csv(%s)}INSERT INTO tv VALUES (?, ?, ?)" % (tmp_path / "no.csv"),
                       NO_BINDS)
    assert "[Error 542]" in err, err


# (transaction mode, the 1-based record that fails): auto-commit on, or a
# transaction in OSTV or ANSI mode
CSV_FAILURES = [(mode, where) for mode in ("auto-commit", "OSTV transaction")
                for where in (5, SMALL_SEGMENT + 7, SMALL_ROWS)] + [("ANSI transaction", SMALL_SEGMENT + 7)]


@pytest.mark.parametrize("mode,bad", CSV_FAILURES, ids=[f"{mode} record {bad}" for mode, bad in CSV_FAILURES])
def test_a_failed_csv_import_reports_the_rows_the_database_kept(api, session, tmp_path, mode, bad):  # noqa: F811
    # The pieces of a CSV import go without statement independence, also to
    # a gateway that offers it: a record that fails rolls back its piece, and
    # in an OSTV transaction the whole transaction, with the work before the
    # import (the key 0). The report must say which
    # records are not in the table: a user who imports those records again,
    # corrected, and commits must find every record once. The import keeps
    # no lines for ostrelda_get_errors; a batch of bind values of the failed
    # piece's records, with the same text, names the bad one and stores the
    # others (the README's CSV section).
    cfg = {"config_response": {"features": {"StatementIndependenceSupport": 1},
                               "limits": {"MaxRequestSizeInBytes": SMALL_LIMIT}}}
    gw, conn = session(cfg, **({"tmode": "ANSI"} if mode == "ANSI transaction" else {}))
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE tw (a INTEGER NOT NULL, b VARCHAR(10))")[0] is None
    if mode != "auto-commit":
        assert run(go, conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_off}")[0] is None
        assert run(go, conn, "INSERT INTO tw VALUES (0, 'before')")[0] is None
    sql = "INSERT INTO tw VALUES (?, ?)"
    path = tmp_path / "in.csv"

    def field(r):
        return "x" if r == bad else str(r)

    def write(records):
        path.write_text("a,b\n" + "".join(f"{field(r)},r{r:04d}\n" for r in records))

    write(range(1, SMALL_ROWS + 1))
    import_text = "{fn ostrelda_read_csv(%s)}%s" % (path, sql)
    err, _ = go.create(conn, import_text, NO_BINDS)
    assert err is not None and "[Error 528]" in err.splitlines()[0], err
    pieces = batch_sizes(gw)
    assert sum(pieces) >= bad, pieces
    # The piece that holds the bad row: its rows lo to hi are the file's
    # records lo + 1 to hi + 1 (the header is record 1, named with the first
    # piece).
    k = next(k for k in range(len(pieces)) if sum(pieces[:k + 1]) >= bad)
    lo, hi = sum(pieces[:k]) + 1, sum(pieces[:k + 1])
    ranges = re.findall(r"\[Error 528\] A failure occurred while executing rows (\d+) through (\d+|the end of "
                        r"the file)(.*)", err)
    # Named from the first record not in the table: the first of the file
    # when the transaction went with the failure, and then to the end of the
    # file (its last record when the failed piece was the last).
    first = 1 if k == 0 or mode == "OSTV transaction" else lo + 1
    last = str(hi + 1) if mode != "OSTV transaction" or hi == SMALL_ROWS else "the end of the file"
    # Where the rollback undid every record, the refused piece is named after that line too, so that the bad
    # record can be found.
    refused = [(1 if k == 0 else lo + 1, str(hi + 1))] if mode == "OSTV transaction" else []
    assert [(int(a), b) for a, b, _ in ranges] == [(first, last)] + refused, err
    assert native(go, conn, "{fn ostrelda_get_errors}" + import_text) == ""
    count = select_all(go, conn, "SELECT COUNT(*) FROM tw WHERE a > 0")[0][0]
    before = select_all(go, conn, "SELECT COUNT(*) FROM tw WHERE a = 0")[0][0]
    assert before == (1 if mode == "ANSI transaction" else 0)
    if mode == "OSTV transaction":
        assert ranges[0][2] == " of a batch request: none of them took effect.", err
        assert ranges[1][2] == " of a batch request and none of these rows were inserted.", err
        assert hi == sum(pieces)  # nothing after the failed piece was sent
        assert count == 0
        again = range(1, SMALL_ROWS + 1)
    else:
        assert ranges[0][2] == " of a batch request and none of these rows were inserted.", err
        assert len(pieces) == 3 and sum(pieces) == SMALL_ROWS, pieces  # the import went on
        assert count == SMALL_ROWS - (hi - lo + 1)
        # The failed piece's records as a batch of texts: the bad one alone
        # fails, and the import's text answers its line.
        err, _ = go.create(conn, sql, bind_buffer([[("S", field(r)), ("S", f"r{r:04d}")] for r in range(lo, hi + 1)]))
        assert err is not None and "[Error 528]" in err.splitlines()[0], err
        lines = native(go, conn, "{fn ostrelda_get_errors}" + import_text).split("\n")
        batch_row = bad - lo + 1
        assert failed_rows(lines) == [batch_row], lines
        assert select_all(go, conn, "SELECT COUNT(*) FROM tw WHERE a > 0")[0][0] == SMALL_ROWS - 1
        again = [bad]
    bad = None
    write(again)
    err, h = go.create(conn, import_text, NO_BINDS)
    assert err is None, err
    assert go.close(h) is None
    if mode != "auto-commit":
        assert run(go, conn, "{fn ostrelda_commit}")[0] is None
        assert run(go, conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_on}")[0] is None
    assert select_all(go, conn, "SELECT COUNT(*), COUNT(DISTINCT a), SUM(a) FROM tw WHERE a > 0") == [
        [SMALL_ROWS, SMALL_ROWS, SMALL_ROWS * (SMALL_ROWS + 1) // 2]]
    if mode != "OSTV transaction":
        # An import stores no lines: those of the batch stay.
        assert failed_rows(native(go, conn, "{fn ostrelda_get_errors}" + sql).split("\n")) == [batch_row]


@pytest.mark.parametrize("case", ["CSV field", "declared JSON"])
def test_values_that_cannot_travel_outside_lob_mode_are_refused_before_they_are_sent(api, session, tmp_path,
                                                                                    case):  # noqa: F811
    # Outside large-object mode lengths travel in 16-bit fields: a CSV field
    # of 70,000 bytes, or a JSON parameter described with 16,776,192 bytes,
    # would go out cut.
    gw, conn = session(lob_support=False, sip_support=False)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE tx (a INTEGER, b VARCHAR(64000), c JSON)")[0] is None
    if case == "CSV field":
        path = tmp_path / "in.csv"
        path.write_text("a,b\n1,short\n2," + "v" * 70000 + "\n")
        err, _ = go.create(conn, "{fn ostrelda_read_csv(%s)}INSERT INTO tx (a, b) VALUES (?, ?)" % path, NO_BINDS)
        text = "Parameter 2 SQL data type VARCHAR 448 length 70000 is too large"
    else:
        err, _ = go.create(conn, "{fn ostrelda_parameter(2, JSON)}INSERT INTO tx (a, c) VALUES (?, ?)",
                           bind_buffer([[("I", 1), ("S", '{"k": 1}')]]))
        text = "Parameter 2 SQL data type JSON 880 length 16776192 is too large"
    assert err is not None and text in err, err
    assert not [r for r in gw.entries("request", 1) if "INSERT INTO tx" in r["text"]]
    # The session goes on.
    assert run(go, conn, "INSERT INTO tx (a) VALUES (3)")[0] is None
    assert select_all(go, conn, "SELECT a FROM tx") == [[3]]


def test_a_csv_import_is_cut_by_encoded_size_as_a_batch_is(api, session, tmp_path):  # noqa: F811
    # 2,000 rows of about 100 bytes under a request limit of 60,000 bytes:
    # the same rows from a batch and from a CSV file go in the same Starts.
    limit = 60000
    gw, conn = session({"config_response": {"limits": {"MaxRequestSizeInBytes": limit}}})
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE tk (a VARCHAR(10), b VARCHAR(100))")[0] is None
    values = [(str(i), "w" * 90) for i in range(1, 2001)]
    sql = "INSERT INTO tk VALUES (?, ?)"
    err, h = go.create(conn, sql, bind_buffer([[("S", a), ("S", b)] for a, b in values]))
    assert err is None, err
    assert go.close(h) is None
    from_batch = batch_sizes(gw)
    assert len(from_batch) > 1
    assert run(go, conn, "DELETE FROM tk")[1] == 2000
    path = tmp_path / "in.csv"
    path.write_text("a,b\n" + "".join(f"{a},{b}\n" for a, b in values))
    err, h = go.create(conn, "{fn ostrelda_read_csv(%s)}%s" % (path, sql), NO_BINDS)
    assert err is None, err
    assert go.close(h) is None
    assert batch_sizes(gw)[len(from_batch):] == from_batch
    starts = [m["body_length"] for m in gw.received(1) if m["kind_name"] == "Start"]
    assert max(starts) <= limit
    assert select_all(go, conn, "SELECT COUNT(*), SUM(CAST(a AS INTEGER)) FROM tk") == [[2000, 2001000]]



# (sip_support, the server's statement independence): the per-row lines of a
# batch whose second row fails follow the server's statement independence
# alone; sip_support decides whether result columns come back with names.
@pytest.mark.parametrize("sip", [True, False])
@pytest.mark.parametrize("independent", [True, False])
def test_sip_support_names_the_columns_and_leaves_statement_independence_to_the_server(api, session, tmp_path, sip,
                                                                                       independent):  # noqa: F811
    cfg = {"config_response": {"features": {"StatementIndependenceSupport": 1 if independent else 0}}}
    gw, conn = session(cfg, sip_support=sip)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE tp (a INTEGER NOT NULL UNIQUE, b VARCHAR(10))")[0] is None
    sql = "INSERT INTO tp VALUES (?, ?)"
    err, _ = go.create(conn, sql, bind_buffer(batch_rows(3, duplicate_at=2)))
    assert err is not None and "[Error 528]" in err.splitlines()[0], err
    asked = [e["options"]["statement_independence"] for e in gw.entries("request", 1) if e.get("text") == sql]
    assert asked == ["Y" if independent else 0]
    errors = native(go, conn, "{fn ostrelda_get_errors}" + sql).splitlines()
    if independent:
        # Only the refused row is listed, with the database's code; the others stay.
        assert failed_rows(errors) == [2] and "Ostrelda Database error 2801" in errors[0], errors
        assert select_all(go, conn, "SELECT a FROM tp ORDER BY a") == [[1], [3]]
    else:
        # The failed segment is rolled back: its other rows are listed with 529.
        assert sorted(failed_rows(errors)) == [1, 2, 3], errors
        assert sum("[Error 529]" in e for e in errors) == 2, errors
        assert select_all(go, conn, "SELECT a FROM tp ORDER BY a") == []
    names = ["a", "b"] if sip else ["", ""]
    err, h = go.create(conn, "SELECT a, b FROM tp", NO_BINDS)
    assert err is None, err
    merr, _, columns = go.metadata(h)
    assert merr is None, merr
    assert [c["name"] for c in columns] == names
    assert go.close(h) is None
    path = tmp_path / "out.csv"
    assert run(go, conn, "{fn ostrelda_write_csv(%s)}SELECT a, b FROM tp" % path)[0] is None
    assert path.read_text().splitlines()[0] == ("a,b" if sip else '"",""')
