"""Bulk load end to end: goCreateRows with a bind buffer of several rows (the batch form) and
{fn ostrelda_require_brimfill} / {fn ostrelda_try_brimfill} against the local gateway, which plays the
control, extra SQL and data sessions of the load and checks every statement's exact text. Witnesses: the
rows in SQLite, the RowNumbers each data session received, the steps of each session role, the error and
warning texts the escape functions return, and the refusal codes of construction."""
import json
import pathlib
import re
import subprocess
import sys
import threading
import time

import pytest

from gwfixture import gateway  # noqa: F401
from rowcalls import Rows
from rowformat import bind_buffer
from test_requests import cancel_once_held, run, session  # noqa: F401
from timescale import HANG_GUARD, scaled, time_limits

REQUIRE = "{fn ostrelda_require_brimfill}"
TRY = "{fn ostrelda_try_brimfill}"
INSERT = "INSERT INTO t (a, b) VALUES (?, ?)"
CODE = re.compile(r"\[(?:Error|Warning) (\d+)\]")
README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def rows_of(n, first=1):
    return [[(b"I", first + i), (b"S", f"r{first + i}")] for i in range(n)]


def load(rows, conn, sql, data):
    err, h = rows.create(conn, sql, bind_buffer(data))
    if err:
        return err, None
    _, count, _ = rows.metadata(h)
    assert rows.close(h) is None
    return None, count


def table(rows, conn, sql="SELECT a, b FROM t ORDER BY a"):
    err, h = rows.create(conn, sql, b"Z")
    assert err is None, err
    got = rows.fetch_all(h)
    assert rows.close(h) is None
    return [[v for _, v in row] for row in got]


def first_line(err):
    return err.splitlines()[0] if err else ""


def escape_answer(rows, conn, escape, sql=INSERT):
    err, h = rows.create(conn, "{fn ostrelda_nativesql}" + escape + sql, b"Z")
    assert err is None, err
    got = rows.fetch_all(h)
    assert rows.close(h) is None
    return got[0][0][1] if got else ""


def retry_loads_each_row_once(go, conn):
    err, count = load(go, conn, REQUIRE + INSERT, rows_of(6))
    assert err is None, err
    assert count == 6
    assert table(go, conn) == [[i, f"r{i}"] for i in range(1, 7)]


def steps(gw, role):
    return [e["step"] for e in gw.entries("bulk_statement") if e["role"] == role]


def test_batch_over_three_sessions_with_row_numbers_steps_and_logoffs(api, session):  # noqa: F811
    gw, conn = session(sessions=3)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE t (a INTEGER, b VARCHAR(20))")[0] is None
    err, count = load(go, conn, REQUIRE + INSERT, rows_of(10))
    assert err is None, err
    assert count == 10
    assert table(go, conn) == [[i, f"r{i}"] for i in range(1, 11)]
    data = gw.entries("bulk_data")
    by_session = {}
    for e in data:
        by_session.setdefault(e["conn"], []).extend(e["rows"])
    assert sorted(by_session.values()) == [[1, 4, 7, 10], [2, 5, 8], [3, 6, 9]]
    assert steps(gw, "control") == ["probe", "drop", "drop", "dateform", "begin", "using", "checkpoint", "end",
                                    "count2", "drop", "drop"]
    assert steps(gw, "extra_sql") == []
    assert gw.entries("bulk_unexpected") == []
    roles = [e for e in gw.entries("bulk_session") if e["role"] != "application"]
    assert sorted(e["role"] for e in roles) == ["control", "extra_sql", "load_data", "load_data", "load_data"]
    # Every session of the job logged off.
    conns = {e["conn"] for e in roles}

    def logged_off(es):
        return {e["conn"] for e in es if e["dir"] == "in" and e["kind"] == 8}
    assert conns <= logged_off(gw.entries("message", wait_for=lambda es: conns <= logged_off(es)))


def test_refused_rows_with_error_table_lag_and_duplicates(api, session):  # noqa: F811
    gw, conn = session({"bulk_load": {"refuse": [3, 8], "err1_lag": 2}}, sessions=2, error_query_interval=50)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE t (a INTEGER PRIMARY KEY, b VARCHAR(20))")[0] is None
    err, count = load(go, conn, REQUIRE + INSERT, rows_of(10))
    assert err is None, err
    assert count == 8
    texts = escape_answer(go, conn, "{fn ostrelda_get_errors}").split("\n")
    assert len(texts) == 2
    assert "Batched row 3 failed to insert because of Ostrelda Database error 2673" in texts[0]
    assert "Batched row 8 failed" in texts[1]
    assert "BrimFill failed to insert 2 of 10 batched rows" in texts[0]
    # Duplicates of the primary key: warning 518 and one 519 text per duplicate.
    assert run(go, conn, "DELETE FROM t")[0] is None
    dup = rows_of(4) + [[(b"I", 2), (b"S", "again")]]
    gw2, conn2 = session(sessions=2)
    assert run(go, conn2, "CREATE TABLE t (a INTEGER PRIMARY KEY, b VARCHAR(20))")[0] is None
    err, count = load(go, conn2, REQUIRE + INSERT, dup)
    assert err is None, err
    assert count == 5
    warnings = escape_answer(go, conn2, "{fn ostrelda_get_warnings}")
    assert "[Warning 518] Found 1 duplicate or faulty row(s) while ending BrimFill of database table" in warnings
    errors = escape_answer(go, conn2, "{fn ostrelda_get_errors}")
    assert "[Error 519] A row count of 1 was found in BrimFill table" in errors
    assert len(table(go, conn2)) == 4


# The README's form of the line get_errors gives a row that END LOADING refused, as a pattern.
README_DUPLICATE_FORM = re.escape(re.search(r"`(\[Ostrelda SQL Driver\] \[Error 519\] [^`]*)`",
                                            " ".join(README.read_text().split())).group(1))
for _letter in "KEJ":
    README_DUPLICATE_FORM = re.sub(rf"\b{_letter}\b", r".+?", README_DUPLICATE_FORM, count=1)


# Five rows, the third with a text its column cannot hold (refused as the data arrive: error table 1)
# and the fifth repeating the second's key (refused at END LOADING: error table 2).
TWO_REFUSED = [(1, "r1"), (2, "r2"), (3, "x" * 21), (4, "r4"), (2, "again")]
# (where the rows come from, how the load ends: the execute's own commit, a commit or a rollback later)
TWO_REFUSED_CASES = [("binds", "autocommit"), ("binds", "commit"), ("binds", "rollback"), ("file", "autocommit"),
                     ("file", "commit")]


@pytest.mark.parametrize("source,ending", TWO_REFUSED_CASES, ids=[f"{s}-{e}" for s, e in TWO_REFUSED_CASES])
def test_get_errors_lists_the_rows_refused_as_the_data_arrive_and_at_end_loading(api, session, tmp_path,  # noqa: F811
                                                                                 source, ending):
    gw, conn = session(sessions=2)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE t (a INTEGER PRIMARY KEY, b VARCHAR(20))")[0] is None
    if ending != "autocommit":
        assert run(go, conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_off}")[0] is None
    if source == "binds":
        err, count = load(go, conn, REQUIRE + INSERT, [[(b"I", a), (b"S", b)] for a, b in TWO_REFUSED])
        refused = "BrimFill failed to insert 1 of 5 batched rows. Batched row 3 failed to insert because of " \
                  "Ostrelda Database error "
    else:
        path = tmp_path / "rows.csv"
        path.write_text("a,b\n" + "".join(f"{a},{b}\n" for a, b in TWO_REFUSED))
        err, count = load(go, conn, REQUIRE + "{fn ostrelda_read_csv(%s)}" % path + INSERT, [])
        # The header is record 1.
        refused = f"BrimFill failed to insert 1 of 5 rows of file {path}. Record 4 failed to insert because of " \
                  "Ostrelda Database error "
    assert err is None, err
    # The rows the data sessions accepted, the one END LOADING refuses among them.
    assert count == 4
    if ending != "autocommit":
        assert run(go, conn, "{fn ostrelda_commit}" if ending == "commit" else "ROLLBACK WORK")[0] is None
        assert run(go, conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_on}")[0] is None
    texts = re.split(r"\n(?=\[Version )", escape_answer(go, conn, "{fn ostrelda_get_errors}"))
    assert len(texts) == 2, texts
    assert refused in texts[0] and texts[0].endswith('"t"."b"'), texts[0]
    assert "[Error 519] A row count of 1 was found in BrimFill table" in texts[1], texts[1]
    assert "Row 1 has Unique Primary Index violation for data: \na=2\nb=again" in texts[1], texts[1]
    # In the README's form of such a line.
    assert re.search(README_DUPLICATE_FORM, texts[1]), (README_DUPLICATE_FORM, texts[1])
    if ending == "rollback":
        assert table(go, conn) == []
    else:
        # The warning names the difference between the count above and the rows stored.
        assert "[Warning 518] Found 1 duplicate or faulty row(s) while ending BrimFill of database table " \
               '"guest"."t": expected a row count of 4, got a row count of 3' in \
            escape_answer(go, conn, "{fn ostrelda_get_warnings}")
        assert table(go, conn) == [[1, "r1"], [2, "r2"], [4, "r4"]]


def readme_refused_row_forms():
    """The README's table of the lines {fn ostrelda_get_errors} gives for the rows a load's database refused:
    {where the rows come from: a pattern of the line after its [Error C], its letters as named groups}."""
    block = README.read_text().split("<!-- bulk-load-refused-rows -->\n", 1)[1].split("\n\n", 1)[0]
    forms = {}
    for row in block.splitlines()[2:]:
        source, line = row.removeprefix("| ").removesuffix(" |").split(" | ")
        pattern = re.escape(re.fullmatch(r"`([^`]+)`", line).group(1))
        for letter, value in (("N", r"\d+"), ("M", r"\d+"), ("R", r"\d+"), ("C", r"\d+"), ("F", r".+"),
                              ("T", r'"[^"]+"\."[^"]+"'), ("c", r'"[^"]+"')):
            pattern = re.sub(rf"\b{letter}\b", lambda _: f"(?P<{letter}>{value})", pattern, count=1)
        forms[source] = re.compile(pattern)
    return forms


# The README's words for what a program does next, and the rows of the case: (a, b) for a = 1 to 10, of which
# the database refuses rows 3 and 8 (a text longer than the column's five characters).
REFUSED_NEXT = "correct the refused rows and send them with the same INSERT without `{fn ostrelda_require_brimfill}` " \
               "or `{fn ostrelda_try_brimfill}`, as a batch of bind values (see Batches) or, for a file, as a CSV " \
               "import (`{fn ostrelda_read_csv}`) of a file that holds them; the table then holds every row."
REFUSED_ROWS = {3: "three long", 8: "eight long"}


@pytest.mark.parametrize("source", ["bind values", "a CSV file F"], ids=["bind values", "CSV file"])
def test_rows_the_database_refused_are_listed_and_a_plain_batch_of_them_completes_the_table(api, session,  # noqa: F811
                                                                                            tmp_path, source):
    """As the README says: the load succeeds with the count of the rows stored, {fn ostrelda_get_errors}
    with the load's text names each refused row in the page's form (a CSV file's by its record number, the
    line of column names being record 1), and the corrected rows, sent without a bulk-load escape into the
    table that is no longer empty, complete it. Bind values with auto-commit on; the file with auto-commit off,
    whose load ends with the commit."""
    gw, conn = session(sessions=2, error_query_interval=50)
    go = Rows(api, "go")
    assert REFUSED_NEXT in " ".join(README.read_text().split())
    assert run(go, conn, "CREATE TABLE t (a INTEGER, b VARCHAR(5))")[0] is None
    given = [(a, REFUSED_ROWS.get(a, f"r{a}")) for a in range(1, 11)]
    fixed = [(a, f"r{a}") for a in REFUSED_ROWS]
    if source == "bind values":
        err, count = load(go, conn, REQUIRE + INSERT, [[(b"I", a), (b"S", b)] for a, b in given])
        numbers = list(REFUSED_ROWS)
    else:
        path = tmp_path / "rows.csv"
        path.write_text("a,b\n" + "".join(f"{a},{b}\n" for a, b in given))
        assert run(go, conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_off}")[0] is None
        err, count = run(go, conn, REQUIRE + "{fn ostrelda_read_csv(%s)}" % path + INSERT)[:2]
        numbers = [a + 1 for a in REFUSED_ROWS]  # record 1 is the line of column names
    assert err is None, err
    assert count == len(given) - len(REFUSED_ROWS)
    lines = escape_answer(go, conn, "{fn ostrelda_get_errors}").split("\n")
    form = readme_refused_row_forms()[source]
    assert len(lines) == len(numbers), lines
    for line, number in zip(lines, numbers):
        m = re.fullmatch(r"\[Version [^\]]+\] \[Session \d+\] \[Ostrelda Database\] \[Error (\d+)\] (.*)", line)
        assert m, line
        got = form.fullmatch(m.group(2))
        assert got, (form.pattern, line)
        assert got.groupdict() == dict({"N": "2", "M": "10", "R": str(number), "C": m.group(1), "T": '"guest"."t"',
                                        "c": '"b"'}, **({"F": str(path)} if source != "bind values" else {}))
    if source == "bind values":
        err, count = load(go, conn, INSERT, [[(b"I", a), (b"S", b)] for a, b in fixed])
        assert (err, count) == (None, 2)
        # A batch of the same INSERT replaced the load's lines with its own: none.
        assert escape_answer(go, conn, "{fn ostrelda_get_errors}") == ""
    else:
        assert run(go, conn, "{fn ostrelda_commit}")[0] is None  # the load ends
        fix = tmp_path / "fixed.csv"
        fix.write_text("a,b\n" + "".join(f"{a},{b}\n" for a, b in fixed))
        assert run(go, conn, "{fn ostrelda_read_csv(%s)}" % fix + INSERT)[:2] == (None, 2)
        assert run(go, conn, "{fn ostrelda_commit}")[0] is None
    assert table(go, conn) == [[a, f"r{a}"] for a in range(1, 11)]


ORPHAN = """
import ctypes, json, os, sys
sys.path.insert(0, sys.argv[2])
import ostrelda_ctypes
from rowcalls import Rows
from rowformat import bind_buffer
api = ostrelda_ctypes.Api(ostrelda_ctypes.load(sys.argv[1]))
err, h = api.create(sys.argv[3])
assert err is None, err
go = Rows(api, "go")
err, r = go.create(h, "{fn ostrelda_autocommit_off}{fn ostrelda_require_brimfill}INSERT INTO t (a, b) VALUES (?, ?)",
                   bind_buffer([[(b"I", 100 + i), (b"S", "orphan")] for i in range(3)]))
assert err is None, err
sys.stdout.write("loading\\n")
sys.stdout.flush()
os._exit(0)
"""


def test_orphan_takeover_and_drop_retry(api, lib_path, session):  # noqa: F811
    # The dead process's job drops two error tables before its load begins.
    gw, conn = session({"bulk_load": {"drop_2631": 1, "drop_2631_skip": 2}}, sessions=1)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE t (a INTEGER, b VARCHAR(20))")[0] is None
    # A process that began a load and died: its load is an orphan holding the table.
    here = pathlib.Path(__file__).parent
    proc = subprocess.run([sys.executable, "-c", ORPHAN, str(lib_path), str(here), gw.params(sessions="1")],
                          capture_output=True, text=True, timeout=HANG_GUARD)
    assert "loading" in proc.stdout, proc.stderr[-2000:]
    gw.entries("close", wait_for=lambda es: len(es) >= 4)
    t0 = time.monotonic()
    err, count = load(go, conn, REQUIRE + INSERT, rows_of(3))
    assert err is None, err
    assert count == 3
    assert time.monotonic() - t0 >= 4.5  # one DROP answered 2631, retried after the wait
    assert len(gw.entries("bulk_takeover")) == 1
    assert len(gw.entries("bulk_fault")) == 1
    assert table(go, conn) == [[1, "r1"], [2, "r2"], [3, "r3"]]  # the orphan's rows are gone


def test_dropped_data_session_rolls_back_and_a_retry_loads_once(api, session):  # noqa: F811
    # Manual commit: the error is returned, ROLLBACK empties the table.
    gw, conn = session({"bulk_load": {"drop_data": 2}}, sessions=2)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE t (a INTEGER, b VARCHAR(20))")[0] is None
    assert run(go, conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_off}")[0] is None
    err, _ = load(go, conn, REQUIRE + INSERT, rows_of(6))
    assert err is not None and "Followed by" not in err.splitlines()[0]
    assert run(go, conn, "ROLLBACK WORK")[0] is None
    assert run(go, conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_on}")[0] is None
    assert table(go, conn) == []
    # Autocommit: the failed execute is rolled back before its error returns; a retry loads each row once.
    gw2, conn2 = session({"bulk_load": {"drop_data": 2}}, sessions=2)
    assert run(go, conn2, "CREATE TABLE t (a INTEGER, b VARCHAR(20))")[0] is None
    err, _ = load(go, conn2, REQUIRE + INSERT, rows_of(6))
    assert err is not None and "was rolled back" in err
    assert table(go, conn2) == []
    retry_loads_each_row_once(go, conn2)


# The final commit is the control session's second ET (its texts holding "ET" are SET SESSION DateForm, then
# the commit after the checkpoint, then this one).
FINAL_COMMIT = {"role": "control", "kind": "Start", "request_text": "ET", "skip": 2, "times": 1}
END_FAULTS = [
    # (gateway config, committed: the rows stay and the error's first line says so, failure named in the error)
    ({"bulk_load": {"misreport_end": 1}}, False, "END LOADING of table \"guest\".\"t\" reported a row count of 7, "
                                                 "more than the 6 rows accepted"),
    ({"bulk_load": {"fail_count2": 1}}, True, "[Error 3523]"),
    ({"faults": [dict(FINAL_COMMIT, action="failure", code=2801)]}, False, "[Error 2801]"),
    ({"faults": [dict(FINAL_COMMIT, action="drop_mid")]}, True, ""),
]


@pytest.mark.parametrize("cfg,committed,failure", END_FAULTS, ids=["end_count_too_high", "after_commit", "commit_refused", "commit_lost"])
def test_failure_at_the_end_deletes_nothing_once_the_rows_are_committed(api, session, cfg, committed, failure):  # noqa: F811
    gw, conn = session(cfg, sessions=2)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE t (a INTEGER, b VARCHAR(20))")[0] is None
    err, _ = load(go, conn, REQUIRE + INSERT, rows_of(6))
    assert err is not None and failure in err, err
    assert "end" in steps(gw, "control")
    if committed:
        assert "loaded and committed 6 rows, which stay loaded" in err.splitlines()[0], err
        assert "rolled back" not in err and "delete" not in steps(gw, "control")
        assert table(go, conn) == [[i, f"r{i}"] for i in range(1, 7)]
    else:
        assert "was rolled back" in err and "committed" not in err, err
        assert table(go, conn) == []  # readable: no load holds the table any more


# The abort of a load whose data session dropped ends the load (END LOADING, committed) and then
# empties the table with DELETE ... ALL on the control session. (fault on the control session,
# whether the driver can know that the DELETE did not run, whether it ran, what the first line says
# of the rows)
KNOWN_TO_STAY = "rows of it were committed and remain in the table"
DELETE_UNKNOWN = "rows of it were committed, and whether the DELETE that was to remove them took effect is not known"
ABORT_FAULTS = [
    ({"action": "failure", "code": 3523, "request_text": "DELETE"}, True, False, KNOWN_TO_STAY),
    # The control session is lost before the DELETE: the count of error table 2 goes first.
    ({"action": "drop", "request_text": "SELECT CAST(COUNT(*)"}, True, False, KNOWN_TO_STAY),
    # The DELETE's answer is lost, once before and once after it ran.
    ({"action": "drop", "request_text": "DELETE"}, False, False, DELETE_UNKNOWN),
    ({"action": "drop_mid", "request_text": "DELETE"}, False, True, DELETE_UNKNOWN),
    # The answer to the commit that ended the load is lost after the commit took effect (the control
    # session's first text holding "ET" is SET SESSION DateForm, the next this commit): no DELETE is sent.
    ({"action": "drop_mid", "request_text": "ET", "skip": 1}, False, False,
     "rows of it may be committed and remain in the table, as the answer to the commit that ended it was lost; "
     "check the table"),
]


@pytest.mark.parametrize("fault,known,ran,said", ABORT_FAULTS,
                         ids=["delete_refused", "control_lost", "delete_answer_lost", "delete_ran_answer_lost",
                              "commit_answer_lost"])
def test_an_abort_that_cannot_empty_the_table_says_what_stays(api, session, fault, known, ran, said):  # noqa: F811
    cfg = {"bulk_load": {"drop_data": 2}, "faults": [dict(fault, role="control", kind="Start", times=1)]}
    gw, conn = session(cfg, sessions=2)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE t (a INTEGER, b VARCHAR(20))")[0] is None
    err, _ = load(go, conn, REQUIRE + INSERT, rows_of(10))
    assert err is not None
    control = steps(gw, "control")
    assert control.count("begin") == 2 and "end" in control, control
    stored = table(go, conn)
    first = err.splitlines()[0]
    n = re.search(r"(\d+) rows of it (?:were|may be) committed", first)
    assert n, err
    assert 0 < int(n.group(1)) < 10, err
    assert len(stored) == (0 if ran else int(n.group(1)))
    assert f"{n.group(1)} {said}" in first, err
    if known:
        assert "The bulk load of table \"guest\".\"t\" was not undone:" in first, err
    else:
        assert "The bulk load of table \"guest\".\"t\" may not have been undone:" in first, err
    if not ran:
        # Until it is emptied the table refuses the load.
        err, _ = load(go, conn, REQUIRE + INSERT, rows_of(6))
        assert err is not None and "[Error 2636]" in err, err
    assert "empty the table before the load is retried" in first, err
    assert run(go, conn, "DELETE FROM t")[0] is None
    retry_loads_each_row_once(go, conn)


DATA_FAILURE = {"action": "failure", "role": "load_data", "kind": "Start", "times": 1, "code": 2801}
LOGOFF_FAILURE = {"action": "failure", "role": "load_data", "kind": "Logoff", "times": 1, "code": 8018}


@pytest.mark.parametrize("faults", [[DATA_FAILURE], [DATA_FAILURE, LOGOFF_FAILURE]],
                         ids=["data_failure", "data_failure_and_logoff_refused"])
def test_data_session_failure_aborts_the_load_and_frees_the_table(api, session, faults):  # noqa: F811
    # Autocommit: a data session's first row request is answered with a failure (and, in the second case, a
    # data session's logoff too). The load is taken over by fresh sessions and emptied, so no pending load
    # keeps the table from the next user.
    gw, conn = session({"faults": faults}, sessions=2)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE t (a INTEGER, b VARCHAR(20))")[0] is None
    err, _ = load(go, conn, REQUIRE + INSERT, rows_of(6))
    assert err is not None and "[Error 2801]" in err.splitlines()[0] and "was rolled back" in err, err
    control = steps(gw, "control")
    assert control.count("begin") == 2 and "end" in control and "delete" in control, control
    assert table(go, conn) == []
    retry_loads_each_row_once(go, conn)


# What the first line says of the load when a cancel met one of its own requests, with T for the table (the
# README's words).
NOT_BEGUN = "The bulk load of table T did not begin, and none of its rows are in the table: ..."
ROLLED_BACK = "The bulk load of table T was rolled back, and nothing of it stays in the table: ..."
AWAITS_ROLLBACK = "The bulk load of table T failed, and none of its rows are in the table: ...; the commit or " \
                  "rollback that ends the transaction rolls the load back, and until then the load holds the table."
NOT_ENDED = "The bulk load of table T was not ended, and none of its rows are in the table: ..., and the rollback " \
            "that followed failed, so the load may still hold the table."
EARLIER_ROLLED_BACK = "The bulk load of table T failed in an earlier execute and was rolled back"
CANCELED = "the context associated with this SQL request was canceled by another thread before the Ostrelda " \
           "Database answered its "
# The request of the load's own that the cancel meets (the gateway holds its answer: the fault's selectors),
# the gateway's bulk_load switches, whether auto-commit is on, what the first line says, and the request's
# name in it. From BEGIN LOADING on the control session runs with auto-commit off: the library sends a BT
# of its own before the USING INSERT and before END LOADING, and the load's commits (after the checkpoint,
# and the final one) are ETs.
INTERNAL_REQUESTS = [
    ("the probe of the table", {"role": "control", "request_text": "SELECT 1 FROM"}, {}, True, NOT_BEGUN,
     "probe of the table"),
    ("SET SESSION", {"role": "control", "request_text": "DateForm"}, {}, True, NOT_BEGUN, "SET SESSION"),
    ("the DROP of an error table left behind", {"role": "control", "request_text": "DROP TABLE"}, {}, True,
     NOT_BEGUN, 'DROP TABLE "guest"."t_ERR_1"'),
    ("BEGIN LOADING", {"role": "control", "request_text": "BEGIN LOADING"}, {}, True, ROLLED_BACK, "BEGIN LOADING"),
    ("the BT before the USING INSERT", {"role": "control", "request_match": "^BT$"}, {}, True, ROLLED_BACK,
     "BT before USING INSERT"),
    ("the USING INSERT", {"role": "control", "request_text": "USING"}, {}, True, ROLLED_BACK, "USING INSERT"),
    ("the commit after the checkpoint", {"role": "control", "request_match": "^ET$"}, {}, True, ROLLED_BACK,
     "commit"),
    ("the BT before END LOADING", {"role": "control", "request_match": "^BT$", "skip": 1}, {}, True, ROLLED_BACK,
     "BT before END LOADING"),
    ("the final commit", {"role": "control", "request_match": "^ET$", "skip": 1}, {}, True, ROLLED_BACK, "commit"),
    ("the count of error table 1", {"role": "extra_sql", "request_text": "COUNT"}, {"refuse": [3]}, True,
     ROLLED_BACK, 'count of error table "guest"."t_ERR_1"'),
    ("the count of error table 1, auto-commit off", {"role": "extra_sql", "request_text": "COUNT"}, {"refuse": [3]},
     False, AWAITS_ROLLBACK, 'count of error table "guest"."t_ERR_1"'),
    ("a data request, auto-commit off", {"role": "load_data", "kind": "Start"}, {}, False, AWAITS_ROLLBACK,
     "data request"),
]


def says_of_the_load(form, request):
    """The first line's text of the README form for table t and the request whose answer never came."""
    head, tail = form.replace(" T ", ' "guest"."t" ', 1).split("...")
    return f"{head}{CANCELED}{request}{tail or '.'}"


def loader_and_looker(api, gw, **params):
    """A connection that loads (two data sessions, the params given) and another that makes table t and
    looks at it."""
    err, conn = api.create(gw.params(sessions="2", **params))
    assert err is None, err
    err, other = api.create(gw.params())
    assert err is None, err
    go = Rows(api, "go")
    assert run(go, other, "CREATE TABLE t (a INTEGER, b VARCHAR(20))")[0] is None
    return go, conn, other


def table_is_held(go, conn):
    """Whether a pending load holds table t (the database answers 2652)."""
    err, h = go.create(conn, "SELECT a FROM t", b"Z")
    if err is None:
        assert go.close(h) is None
    return err is not None and "[Error 2652]" in first_line(err)


@pytest.mark.parametrize("held, bulk_load, autocommit, form, name", [c[1:] for c in INTERNAL_REQUESTS],
                         ids=[c[0] for c in INTERNAL_REQUESTS])
def test_a_cancel_during_a_request_of_the_loads_own_says_first_what_became_of_the_load(api, gateway, held,  # noqa: F811
                                                                                     bulk_load, autocommit,
                                                                                     form, name):
    """A cancel from another thread while the gateway holds the answer to one of the load's own requests: the
    first line says what became of the load, with 530 and the request whose answer never came, never that
    that request may have completed: the cancel ended the wait (a commit's own bound would have said 531
    and that the time expired). A second connection finds what it says: before BEGIN LOADING was sent
    the load did not begin, and the table is free and empty; after it the load was rolled back, and the table
    is free and empty; with auto-commit off the load holds the table until the commit, which rolls it back.
    The load's retry then loads each row once."""
    fault = dict(held, action="hold", seconds=HANG_GUARD, times=1)
    gw = gateway({"faults": [fault], "bulk_load": bulk_load})
    go, conn, other = loader_and_looker(api, gw)
    if not autocommit:
        assert run(go, conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_off}")[0] is None
    canceller = cancel_once_held(api, gw, conn, "go")
    err, _ = load(go, conn, REQUIRE + INSERT, rows_of(6))
    canceller.join()
    assert err is not None, "the load succeeded"
    assert first_line(err).endswith(f"[Error 530] {says_of_the_load(form, name)}"), err
    assert "may have completed" not in err, err
    if not autocommit:
        assert table_is_held(go, other)
        err = run(go, conn, "{fn ostrelda_commit}")[0]
        assert err is not None and EARLIER_ROLLED_BACK.replace(" T ", ' "guest"."t" ') in first_line(err), err
        assert run(go, conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_on}")[0] is None
    assert table(go, other) == []
    # The retry (the gateway refuses the same rows again).
    kept = [[i, f"r{i}"] for i in range(1, 7) if i not in bulk_load.get("refuse", [])]
    assert load(go, conn, REQUIRE + INSERT, rows_of(6)) == (None, len(kept))
    assert table(go, other) == kept
    api.close(conn)
    api.close(other)


def test_the_rollback_after_a_cancel_during_begin_loading_waits_for_each_answer_at_most_the_shutdown_bound(
        api, gateway):  # noqa: F811
    """A cancel while the gateway holds the answer to BEGIN LOADING, which it also holds for the rollback's
    BEGIN LOADING that takes the load over on fresh sessions: the rollback waits for that answer only as long
    as an Abort's answer is waited for (logon_timeout here), then fails, saying so. The first line says that
    the load was not ended and none of its rows are in the table, and that it may still hold the table: a
    second connection finds it held. The load's retry takes the pending load over and loads each row once."""
    bound = max(2, int(scaled(2)))  # leaves a loaded machine time to log on
    fault = {"action": "hold", "seconds": None, "role": "control", "request_text": "BEGIN LOADING", "times": 2}
    gw = gateway({"faults": [fault]})
    go, conn, other = loader_and_looker(api, gw, logon_timeout=str(bound))
    canceller = cancel_once_held(api, gw, conn, "go")
    err, _ = load(go, conn, REQUIRE + INSERT, rows_of(6))
    canceller.join()
    assert err is not None, "the load succeeded"
    assert first_line(err).endswith(f"[Error 530] {says_of_the_load(NOT_ENDED, 'BEGIN LOADING')}"), err
    said = f'The Ostrelda Database did not answer the BEGIN LOADING of the rollback of the bulk load of table ' \
           f'"guest"."t" within {bound} seconds'
    assert "\nFollowed by [Version " in err and said in err, err
    assert len([e for e in gw.entries("fault") if e.get("action") == "hold"]) == 2, "the rollback's BEGIN LOADING " \
        "was not held"
    assert table_is_held(go, other)
    retry_loads_each_row_once(go, conn)
    assert table(go, other) == [[i, f"r{i}"] for i in range(1, 7)]
    api.close(conn)
    api.close(other)


# What begins a load's rollback: the control session lost at BEGIN LOADING (the load may have begun), or a
# program's ROLLBACK of a load that waits in its transaction (auto-commit off, its rows executed).
ROLLBACK_BEGUN_BY = ["a lost control session", "a program's ROLLBACK"]


@pytest.mark.parametrize("begun_by", ROLLBACK_BEGUN_BY)
def test_a_cancel_during_the_rollback_of_a_load_does_not_cut_it(api, gateway, tmp_path, begun_by):  # noqa: F811
    """A cancel comes while a load's rollback, which runs on fresh sessions, waits for the answer to its own
    BEGIN LOADING, which the gateway releases only after the cancel: the rollback is cleanup, whatever began
    it, so it waits on for that answer and ends the load, and a second connection finds the table free and
    empty. After a lost control session the first line says that the load was rolled back because the
    connection was lost (503); a program's ROLLBACK says nothing of the load, which it asked to undo."""
    release = tmp_path / "release"
    lost = begun_by == "a lost control session"
    hold = {"action": "hold", "role": "control", "request_text": "BEGIN LOADING", "times": 1,
            "seconds": HANG_GUARD, "until_file": str(release)}
    if lost:
        faults = [{"action": "drop", "role": "control", "request_text": "BEGIN LOADING", "times": 1}, hold]
    else:
        faults = [dict(hold, skip=1)]  # the load's own BEGIN LOADING passes
    gw = gateway({"faults": faults})
    go, conn, other = loader_and_looker(api, gw)

    def cancel_then_release():
        gw.entries("fault", wait_for=lambda es: any(e.get("action") == "hold" for e in es))
        assert api.cancel(conn, family="go") is None
        release.touch()
    canceller = threading.Thread(target=cancel_then_release)
    if lost:
        canceller.start()
        err, _ = load(go, conn, REQUIRE + INSERT, rows_of(6))
        assert err is not None, "the load succeeded"
        said = ROLLED_BACK.removesuffix("...").replace(" T ", ' "guest"."t" ', 1)
        assert first_line(err).endswith(f"[Error 503] {said}the connection was lost before the Ostrelda Database "
                                        "answered its BEGIN LOADING."), err
    else:
        assert run(go, conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_off}")[0] is None
        assert load(go, conn, REQUIRE + INSERT, rows_of(6)) == (None, 6)
        assert table_is_held(go, other)
        canceller.start()
        err = run(go, conn, "ROLLBACK WORK")[0]
        # The rollback of the load stood; the ROLLBACK itself, which the cancel kept back, fails with it alone.
        assert err is not None and "[Error 530]" in first_line(err) and "bulk load" not in err, err
        assert run(go, conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_on}")[0] is None
    canceller.join()
    assert gw.entries("released"), "the rollback's BEGIN LOADING was not awaited after the cancel"
    assert not table_is_held(go, other)
    assert table(go, other) == []
    retry_loads_each_row_once(go, conn)
    api.close(conn)
    api.close(other)


def test_data_session_reads_end_with_the_request_deadline(api, session):  # noqa: F811
    # Every data answer is held back (the hang guard); the request's deadline is the tests' time limit.
    delay = HANG_GUARD
    go = Rows(api, "go")
    for limit in time_limits():
        gw, conn = session({"bulk_load": {"data_delay": delay}}, sessions=2, request_timeout=str(limit))
        assert run(go, conn, "CREATE TABLE t (a INTEGER, b VARCHAR(20))")[0] is None
        t0 = time.monotonic()
        err, _ = load(go, conn, REQUIRE + INSERT, rows_of(6))
        elapsed = time.monotonic() - t0
        if gw.entries("bulk_fault"):
            break
    assert err is not None and "timeout expired" in err and "was rolled back" in err, err
    # The call returned long before any held answer could come: the read ended at the deadline.
    assert elapsed < delay / 2, elapsed
    assert gw.entries("bulk_fault"), "no data answer was held"
    assert table(go, conn) == []


# END LOADING that the database never answers, in every mode a load runs in: (transaction mode, auto-commit,
# what ends the wait). The gateway holds its answer back (a cancel or request_timeout then ends the wait, and
# the library closes the control session) or closes the connection instead of answering.
END_UNANSWERED = [(tmode, autocommit, how) for tmode in ("DEFAULT", "ANSI") for autocommit in (True, False)
                  for how in ("cancel", "request_timeout", "dropped connection")]
# The first line's code and what it says ended the wait.
WHY_UNANSWERED = {
    "cancel": (530, "the context associated with this SQL request was canceled by another thread"),
    "request_timeout": (531, "the context timeout expired"),
    "dropped connection": (503, "the connection was lost"),
}
# The README's words for it (the Bulk load section), with T for the table, and its example of what follows.
README_ROLLED_BACK = ROLLED_BACK
README_WHY = WHY_UNANSWERED["request_timeout"][1] + " before the Ostrelda Database answered its END LOADING"


@pytest.mark.parametrize("tmode,autocommit,how", END_UNANSWERED,
                         ids=[f"{t}, auto-commit {'on' if a else 'off'}, {h}" for t, a, h in END_UNANSWERED])
def test_an_end_loading_left_unanswered_says_first_that_the_load_was_rolled_back(api, gateway, tmode,  # noqa: F811
                                                                                 autocommit, how):
    """END LOADING runs in the control session's transaction, which the end of that session rolls back: the
    load is still pending, the library takes it over on fresh sessions and rolls it back. The first line
    says so, with the code of what ended the wait; no line says that anything may have completed or is not
    known. A second connection finds the table free and empty."""
    code, why = WHY_UNANSWERED[how]
    fault = {"action": "drop"} if how == "dropped connection" else {"action": "hold", "seconds": HANG_GUARD}
    fault.update(role="control", request_text="END LOADING", times=1)
    for limit in time_limits() if how == "request_timeout" else [0]:
        gw = gateway({"faults": [fault]})
        go, conn, other = loader_and_looker(api, gw, tmode=tmode, request_timeout=str(limit))
        if not autocommit:
            assert run(go, conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_off}")[0] is None
        canceller = cancel_once_held(api, gw, conn, "go") if how == "cancel" else None
        err, _ = load(go, conn, REQUIRE + INSERT, rows_of(6))
        if not autocommit and err is None:
            err = run(go, conn, "{fn ostrelda_commit}")[0]  # the load ends with the commit
        if canceller:
            canceller.join()
        # A time limit that the steps before END LOADING outlasted met one of them: a longer one is tried.
        if gw.entries("fault"):
            break
        api.close(conn)
        api.close(other)
    assert gw.entries("fault"), "END LOADING was never reached"
    assert err is not None
    said = README_ROLLED_BACK.removesuffix("...").replace(" T ", ' "guest"."t" ', 1)
    assert first_line(err).endswith(f"[Error {code}] {said}{why} before the Ostrelda Database answered its END "
                                    "LOADING."), err
    assert not re.search("may have completed|not known|committed", err), err
    assert table(go, other) == []
    api.close(conn)
    api.close(other)


def readme_load_forms():
    """The first lines the README's table of a load's first lines quotes (its first column)."""
    block = README.read_text().split("<!-- bulk-load-forms -->\n", 1)[1].split("\n\n", 1)[0]
    forms = []
    for row in block.splitlines()[2:]:
        cell = row.split(" | ")[0].removeprefix("| ")
        forms += [f for f in re.findall(r"`([^`]+)`", cell) if f != "..."]
    return forms


def test_the_readme_quotes_the_first_line_of_a_load_rolled_back_after_an_unanswered_request():
    page = " ".join(README.read_text().split())
    for form in (ROLLED_BACK, README_WHY, NOT_BEGUN, AWAITS_ROLLBACK,
                 "The Ostrelda Database did not answer the BEGIN LOADING of the rollback of the bulk load of table T "
                 "within N seconds"):
        assert f"`{form}`" in page, form
    # Every first line of a load that these tests read from the library is a form of the README's table (the
    # reporter's unit table holds the table to every line the reporter makes, both ways).
    forms = readme_load_forms()
    for form in (NOT_BEGUN, ROLLED_BACK, AWAITS_ROLLBACK, NOT_ENDED, EARLIER_ROLLED_BACK,
                 "The bulk load of table T was rolled back"):
        assert form in forms, form


CONSTRUCTION = [
    # (params, table, SQL, code)
    ({"sip_support": False}, "a INTEGER, b VARCHAR(20)", INSERT, 504),
    ({}, "a INTEGER, b VARCHAR(20)", "SELECT a, b FROM t WHERE a = ? AND b = ?", 505),
    ({}, "a INTEGER, b VARCHAR(20)", INSERT + ";INSERT INTO t (a, b) VALUES (?, ?)", 506),
    ({}, "a INTEGER, b VARCHAR(20)", "INSERT INTO t (a, b) VALUES (1, 'x')", 507),
    ({}, "a INTEGER, b VARCHAR(20)", "INSERT INTO t (a, b) VALUES (?, 'x')", 508),
    ({}, "a INTEGER, b CLOB", INSERT, 510),
]


@pytest.mark.parametrize("params,columns,sql,code", CONSTRUCTION)
def test_construction_refusals_in_require_and_try_mode(api, session, params, columns, sql, code):  # noqa: F811
    gw, conn = session(**params)
    go = Rows(api, "go")
    assert run(go, conn, f"CREATE TABLE t ({columns})")[0] is None
    markers = sql.split(";")[0].count("?")
    one = [[(b"I", 1), (b"S", "x")][:markers]] if markers else [[]]
    # Require mode: the driver error of the code, nothing loaded.
    err, h = go.create(conn, REQUIRE + sql, bind_buffer(one) if markers else b"Z")
    assert err is not None and CODE.search(err).group(1) == str(code), err
    assert [e for e in gw.entries("bulk_session") if e["role"] != "application"] == []
    # Try mode: warning code + 16 and the ordinary request.
    err, h = go.create(conn, TRY + sql, bind_buffer(one) if markers else b"Z")
    if code not in (505, 506):
        assert err is None, err
    if err is None:
        go.close(h)
    warnings = escape_answer(go, conn, "{fn ostrelda_get_warnings}", sql)
    assert f"[Warning {code + 16}]" in warnings, warnings
    assert [e for e in gw.entries("bulk_session") if e["role"] != "application"] == []


# ---- texts a single row stores, loaded alike --------------------------------------------------------

# Per column type, texts that a single row gives the database to read (as a VARCHAR) and that it stores:
# signs, leading zeros, exponents, digits the column rounds or cuts (a time's up to six), blanks around. A
# bulk load stores each alike, where its field held only the column's shortest text and the database
# refused the others into the error table (3996) with success.
SINGLE_ROW_TEXTS = [
    ("DECIMAL(1,1)", ["-0.5", "+0.5", "00.5", " .5 ", "5E-1", "-0." + "1" * 38]),
    ("DECIMAL(38,38)", ["-0." + "9" * 38, "+0." + "1" * 38]),
    ("DECIMAL(8,2)", ["1.005", "-000123456.785"]),
    ("INTEGER", ["-02147483648", "+2147483647", "2.147483647E9", " 7 "]),
    ("BIGINT", ["-09223372036854775808", "9.2E+18"]),
    ("FLOAT", ["-1.79769313486231570E+0308", "0.000012345678901234567890", "4.9406564584124654E-324",
               " -Infinity "]),
    ("DATE", [" 2024-02-29 ", "2024-02-29"]),
    ("TIME(0)", ["13:14:15.5", " 13:14:15.123456 ", "1:14:15.999999"]),
    ("TIMESTAMP(0)", ["2024-02-29 13:14:15.5", "2024-02-29T13:14:15.123456"]),
    ("TIME(0) WITH TIME ZONE", ["13:14:15.123456+05:30"]),
    ("INTERVAL DAY(2) TO SECOND(0)", ["-12 13:14:15.123456", " 12 13:14:15.5"]),
]
TYPE_IDS = [t for t, _ in SINGLE_ROW_TEXTS]

# Five records of those forms, one column of each kind: every record loads.
FIVE_COLUMNS = ["d DECIMAL(1,1)", "i INTEGER", "f FLOAT", "ts TIMESTAMP(0)", "t TIME(0)"]
FIVE_RECORDS = [
    ["-0.5", "-02147483648", "-1.79769313486231570E+0308", "2024-02-29 13:14:15.5", "13:14:15.5"],
    ["+0.5", "+2147483647", "0.000012345678901234567890", "2024-02-29T13:14:15.123456", "13:14:15.123456"],
    ["00.5", "2.147483647E9", "1.5e+00", "2024-02-29 13:14:15.999999", " 13:14:15 "],
    [".5", "7", "1.5", "2024-02-29 13:14:15", "13:14:15"],
    ["0.5", "-7", "-0.0", "2024-02-29 00:00:00", "00:00:00"],
]


@pytest.fixture(scope="module")
def texts_db(api, tmp_path_factory):
    """(gateway, the connection that writes, a second connection that reads back); each case makes tables of
    its own."""
    from gwprocess import RunningGateway
    gw = RunningGateway(tmp_path_factory.mktemp("texts") / "gw", {})
    err, conn = api.create(gw.params(sessions=2))
    assert err is None, err
    err, reader = api.create(gw.params())
    assert err is None, err
    yield gw, conn, reader
    api.close(reader)
    api.close(conn)
    gw.stop()


def insert_text(name, columns):
    return f"INSERT INTO {name} VALUES ({', '.join('?' * (len(columns) + 1))})"


def keyed(records):
    """Bind rows of (k, the texts of a record) for k = 1, 2, ..."""
    return [[(b"I", k)] + [(b"S", v) for v in record] for k, record in enumerate(records, 1)]


def stored_alike_by_single_rows(api, texts_db, name, columns, records, load):
    """Creates tables s_NAME and b_NAME, inserts the records into s_NAME a row at a time and into b_NAME by
    load(table name), and compares what a second connection reads back of both."""
    gw, conn, reader = texts_db
    go = Rows(api, "go")
    for t in ("s_" + name, "b_" + name):
        assert run(go, conn, f"CREATE TABLE {t} (k INTEGER, {', '.join(columns)})")[0] is None
    for row in keyed(records):
        err, h = go.create(conn, insert_text("s_" + name, columns), bind_buffer([row]))
        assert err is None, (row, err)
        go.close(h)
    err, count = load("b_" + name)
    assert err is None, err
    assert count == len(records)
    single = table(go, reader, f"SELECT * FROM s_{name} ORDER BY k")
    assert len(single) == len(records)
    assert table(go, reader, f"SELECT * FROM b_{name} ORDER BY k") == single


@pytest.mark.parametrize("column,texts", SINGLE_ROW_TEXTS, ids=TYPE_IDS)
def test_a_bind_load_stores_every_text_a_single_row_stores(api, texts_db, column, texts):
    gw, conn, _ = texts_db
    go = Rows(api, "go")
    name = "bt_" + re.sub(r"\W+", "_", column).strip("_").lower()
    records = [[text] for text in texts]
    stored_alike_by_single_rows(
        api, texts_db, name, [f"v {column}"], records,
        lambda t: load(go, conn, REQUIRE + insert_text(t, ["v"]), keyed(records)))


def test_a_bind_load_stores_the_five_records_as_single_rows_do(api, texts_db):
    gw, conn, _ = texts_db
    go = Rows(api, "go")
    stored_alike_by_single_rows(
        api, texts_db, "five", FIVE_COLUMNS, FIVE_RECORDS,
        lambda t: load(go, conn, REQUIRE + insert_text(t, FIVE_COLUMNS), keyed(FIVE_RECORDS)))
    # Each text went in a field that holds it: a number's of 48 characters, a time's with six fractional digits.
    using = [e["text"] for e in gw.entries("request") if 'INTO "guest"."b_five"' in e["text"]]
    assert len(using) == 1, using
    for field in ('"F_d" (VARCHAR(48))', '"F_i" (VARCHAR(48))', '"F_f" (VARCHAR(48))', '"F_ts" (VARCHAR(28))',
                  '"F_t" (VARCHAR(17))'):
        assert field in using[0], using[0]
    # As the README says: the longest number text, with a blank on each side.
    page = " ".join(README.read_text().split())
    longest = "-0.12345678901234567890123456789012345678E-308"
    assert "for every number column 48 characters" in page and f"`{longest}`" in page and len(longest) + 2 == 48


def sent_since(gw, marks):
    """What the gateway received since marks (a dict of event -> count): the requests' texts, the bulk
    sessions' roles, the load statements' steps and the data requests."""
    now = {e: gw.entries(e) for e in marks}
    return {e: now[e][marks[e]:] for e in marks}


def marks_of(gw):
    return {e: len(gw.entries(e)) for e in ("request", "bulk_session", "bulk_statement", "bulk_data")}


def test_a_text_longer_than_its_field_fails_before_anything_of_the_load_is_sent(api, texts_db):
    # A number text with more padding than the longest number text (48 characters) cannot go in its field:
    # the database would refuse it as truncated into the error table, where a single row stores it. The
    # execute fails naming the row and the column, before any row is sent.
    gw, conn, reader = texts_db
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE padded (k INTEGER, d DECIMAL(1,1))")[0] is None
    marks = marks_of(gw)
    rows = [[(b"I", 1), (b"S", "-0.5" + " " * 44)], [(b"I", 2), (b"S", "-0.5" + " " * 45)]]
    err, _ = load(go, conn, REQUIRE + "INSERT INTO padded VALUES (?, ?)", rows)
    assert err is not None and first_line(err).endswith(
        'Cannot BrimFill batched row 2: its value for column "d" has 49 bytes, more than the 48 bytes of its '
        'VARCHAR(48) field, the longest text of a DECIMAL value'), err
    sent = sent_since(gw, marks)
    assert sent["bulk_data"] == [] and [e["step"] for e in sent["bulk_statement"] if e["step"] == "begin"] == []
    assert table(go, reader, "SELECT * FROM padded") == []


# Values that a single row refuses before sending: a declared CHAR(3) that would lose more than its blanks, a
# declared time with a seventh fractional digit or of no length of its type, a time bound as such (V) with
# a seventh digit. (declared parameter escape or "", the value's letter and value)
REFUSED_BEFORE_SENDING = [
    ("{fn ostrelda_parameter(2, CHAR(3))}", b"S", "a\u00e9b"),
    ("{fn ostrelda_parameter(2, TIME)}", b"S", "1:14:15.1234567"),
    ("{fn ostrelda_parameter(2, TIMESTAMP)}", b"S", "2024-02-29 13:14:15.1234567"),
    ("{fn ostrelda_parameter(2, TIME)}", b"S", "9:08"),
    ("", b"V", "1:14:15.1234567"),
]


@pytest.mark.parametrize("escape,letter,value", REFUSED_BEFORE_SENDING,
                         ids=["CHAR(3)", "TIME 7 digits", "TIMESTAMP 7 digits", "TIME 9:08", "V 7 digits"])
def test_a_value_a_single_row_refuses_fails_the_load_with_its_error_before_anything_is_sent(
        api, texts_db, escape, letter, value):
    gw, conn, reader = texts_db
    go = Rows(api, "go")
    name = "refused_" + re.sub(r"\W+", "_", f"{escape}{letter.decode()}{len(value)}").strip("_").lower()
    assert run(go, conn, f"CREATE TABLE {name} (k INTEGER, v VARCHAR(40))")[0] is None
    sql = escape + f"INSERT INTO {name} VALUES (?, ?)"
    for rows in ([[(b"I", 1), (letter, value)]], [[(b"I", 1), (b"N", None)], [(b"I", 2), (letter, value)]]):
        err, h = go.create(conn, sql, bind_buffer(rows))
        assert err is not None, rows
        single = first_line(err)
        marks = marks_of(gw)
        err, _ = load(go, conn, REQUIRE + sql, rows)
        assert err is not None and first_line(err) == single, (single, err)
        assert value not in err
        sent = sent_since(gw, marks)
        assert sent["bulk_data"] == [] and sent["bulk_statement"] == []
        if escape:
            # Refused by its declared type before the load asked the database anything.
            assert sent["request"] == [] and sent["bulk_session"] == [], sent
    assert table(go, reader, f"SELECT * FROM {name}") == []
