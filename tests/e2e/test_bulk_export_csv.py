"""Bulk export into CSV files end to end: {fn ostrelda_require_brimdrain}{fn ostrelda_write_csv(PATH)} through
the exported rows calls against the gateway's export side. Each statement's file (out.csv, out_1.csv, ...) is
read back with a reader of its own here and compared with what SQLite holds; the gateway's log witnesses that
every block was asked for once. An export never reaches another job of the application connection, and a file
that cannot be written whole fails the request."""
import re
import sqlite3

import pytest

from gwfixture import gateway  # noqa: F401
from rowcalls import Rows
from test_bulk_export import DRIVER_ERROR, NO_BINDS, REQUIRE, TRY, entries, fill_table, gw_config, \
    logged_off_bulk_sessions, plain, run, sqlite_rows
from test_requests import INCOMPLETE, session  # noqa: F401

# Texts that need quotes, or not, under either pair of delimiters used below.
TEXTS = [None, "", "plain", "a,b", "say \"hi\"", "it's", "x|y", "line1\nline2", "cr\r\nlf", "\r", ",", "\"",
         "\u00fcn\u00efc\u00f6d\u00e9 \u65e5\u672c\u8a9e \U0001F600", " lead and trail ", "NULL"]


def parse_csv(data, sep, quote):
    """Records of a file as the writer writes them: a quoted field is text (doubled quotes inside), an
    unquoted empty field is NULL, so an empty line is one NULL field."""
    records, i, n = [], 0, len(data)
    while i < n:
        record = []
        while True:
            if data.startswith(quote, i):
                i += len(quote)
                parts = []
                while True:
                    j = data.index(quote, i)
                    parts.append(data[i:j])
                    i = j + len(quote)
                    if not data.startswith(quote, i):
                        break
                    parts.append(quote)
                    i += len(quote)
                record.append("".join(parts))
            else:
                j = i
                while j < n and data[j] != "\n" and not data.startswith(sep, j):
                    j += 1
                record.append(data[i:j] or None)
                i = j
            if data.startswith(sep, i):
                i += len(sep)
                continue
            assert data[i] == "\n", (i, data[i - 20:i + 20])
            i += 1
            break
        records.append(record)
    return records


def read_file(path, sep=",", quote='"'):
    data = path.read_bytes().decode("utf-8")
    assert data.endswith("\n")
    return parse_csv(data, sep, quote)


def make_tables(tmp_path, go, conn, n_more):
    """t1: every text of TEXTS beside a float, then n_more plain rows; t2: one column mostly NULL."""
    run(go, conn, "CREATE TABLE t1 (a INTEGER, b VARCHAR(60), c FLOAT)")
    run(go, conn, "CREATE TABLE t2 (k INTEGER, v VARCHAR(10))")
    floats = [1.5, None, -2.25, 0.0, 1e300, 3.0000000000000004]
    rows = [(i + 1, t, floats[i % len(floats)]) for i, t in enumerate(TEXTS)]
    rows += [(len(TEXTS) + i + 1, f"r{i}", i / 4) for i in range(n_more)]
    # Written beside the gateway: line ends and quotes reach SQLite as they are.
    with sqlite3.connect(tmp_path / "export.db") as db:
        db.executemany("INSERT INTO t1 VALUES (?, ?, ?)", rows)
        db.executemany("INSERT INTO t2 VALUES (?, ?)", [(1, None), (2, "x"), (3, None), (4, ""), (5, None)])


def t1_from_csv(records):
    return [(int(a), b, None if c is None else float(c)) for a, b, c in records]


# separator, quote, the escapes that set them
DELIMITERS = {"comma": (",", '"', ""),
              "bar": ("|", "'", "{fn ostrelda_field_sep(\"|\")}{fn ostrelda_field_quote(\"'\")}")}


@pytest.mark.parametrize("spool, delimiters", [("spool", "comma"), ("no_spool", "bar")])
def test_two_statements_into_out_and_out_1(api, session, tmp_path, spool, delimiters):
    features = {"BrimDrainNoSpoolSupport": 1} if spool == "no_spool" else None
    gw, conn = session(gw_config(tmp_path, {"block_rows": 3}, features=features))
    go = Rows(api, "go")
    make_tables(tmp_path, go, conn, 40)
    sep, quote, escapes = DELIMITERS[delimiters]
    out = tmp_path / "out.csv"
    sql = "SELECT a, b, c FROM t1 ORDER BY a;\nSELECT v FROM t2 ORDER BY k"
    err, h = go.create(conn, REQUIRE + escapes + "{fn ostrelda_write_csv(%s)}" % out + sql, NO_BINDS)
    assert err is None, err
    # Every row is in the files when the request returns; the cursor reads none.
    assert go.fetch_all(h) == []
    _, count, _ = go.metadata(h)
    assert count == len(TEXTS) + 40 + 5
    assert go.close(h) is None

    assert sorted(p.name for p in tmp_path.iterdir() if p.suffix == ".csv") == ["out.csv", "out_1.csv"]
    first = read_file(out, sep, quote)
    assert first[0] == ["a", "b", "c"]
    want = sqlite_rows(tmp_path, "SELECT a, b, c FROM t1 ORDER BY a")
    got = t1_from_csv(first[1:])
    # Without spool the database chooses which session gets which block: every row comes, each once.
    assert (got if spool == "spool" else sorted(got)) == want
    second = read_file(tmp_path / "out_1.csv", sep, quote)
    assert second[0] == ["v"]
    want2 = sqlite_rows(tmp_path, "SELECT v FROM t2 ORDER BY k")
    if spool == "spool":
        # A one-column NULL is an empty line, an empty text two quotes.
        assert (tmp_path / "out_1.csv").read_text() == f"v\n\nx\n\n{quote}{quote}\n\n"
        assert [tuple(r) for r in second[1:]] == want2
    else:
        assert sorted(second[1:], key=repr) == sorted([list(r) for r in want2], key=repr)

    blocks = entries(gw, "block")
    assert not entries(gw, "block_refused")
    s1 = sorted(e["block"] for e in blocks if e["statement"] == 1 and e["block"])
    assert s1 == list(range(1, (len(TEXTS) + 40 + 2) // 3 + 1))
    ends = entries(gw, "end_brimdrain", wait_for=lambda es: es)
    assert len(ends) == 1 and ends[0]["refused"] == 0


def test_the_files_hold_the_rows_the_ordinary_cursor_gives(api, session, tmp_path):
    # The SELECT ends in a line comment: it reaches the database as the application wrote it, and nothing of
    # it travels inside an escape to the data sessions.
    gw, conn = session(gw_config(tmp_path, {"block_rows": 3}), sessions=2)
    go = Rows(api, "go")
    fill_table(go, conn, "t1", 10)
    sql = "SELECT a, b FROM t1 WHERE a > 2 ORDER BY a -- all but the first two)}"
    err, h = go.create(conn, sql, NO_BINDS)
    assert err is None, err
    cursor = plain(go.fetch_all(h))
    assert go.close(h) is None and len(cursor) == 8
    out = tmp_path / "out.csv"
    err, h = go.create(conn, REQUIRE + "{fn ostrelda_write_csv(%s)}" % out + sql, NO_BINDS)
    assert err is None, err
    assert go.close(h) is None
    assert read_file(out) == [["a", "b"]] + [[str(a), b] for a, b in cursor]


def test_a_statement_without_rows_leaves_its_header(api, session, tmp_path):
    gw, conn = session(gw_config(tmp_path, {"block_rows": 3}))
    go = Rows(api, "go")
    fill_table(go, conn, "t1", 7)
    out = tmp_path / "out.csv"
    err, h = go.create(conn, REQUIRE + "{fn ostrelda_write_csv(%s)}SELECT b FROM t1 WHERE a > 100;"
                       "SELECT a, b FROM t1 ORDER BY a" % out, NO_BINDS)
    assert err is None, err
    assert go.close(h) is None
    assert out.read_text() == "b\n"
    assert read_file(tmp_path / "out_1.csv")[1:] == [[str(a), b] for a, b in
                                                 sqlite_rows(tmp_path, "SELECT a, b FROM t1 ORDER BY a")]


@pytest.mark.parametrize("rows", [5, 4000])
def test_a_device_that_fails_writes_gives_an_error(api, session, tmp_path, rows):
    # 5 rows reach the device only when the file is closed; 4000 rows fill the writer's buffer on the way.
    gw, conn = session(gw_config(tmp_path, {"block_rows": 500}))
    go = Rows(api, "go")
    fill_table(go, conn, "t1", rows)
    err, _ = go.create(conn, REQUIRE + "{fn ostrelda_write_csv(/dev/full)}SELECT a, b FROM t1 ORDER BY a", NO_BINDS)
    assert err is not None and "/dev/full" in err and "No space left on device" in err, err
    # The job is closed and forgotten: its sessions ended in step and the same request can run again.
    ends = entries(gw, "end_brimdrain", wait_for=lambda es: es)
    assert len(ends) == 1 and ends[0]["refused"] == 0
    err2, _ = go.create(conn, REQUIRE + "{fn ostrelda_write_csv(/dev/full)}SELECT a, b FROM t1 ORDER BY a",
                        NO_BINDS)
    assert err2 is not None and "still open" not in err2 and "No space left on device" in err2, err2


def test_an_export_into_files_never_closes_another_job_of_the_connection(api, session, tmp_path):
    gw, conn = session(gw_config(tmp_path, {"block_rows": 4}))
    go = Rows(api, "go")
    fill_table(go, conn, "t1", 60)
    # An ordinary export, read part-way.
    err, h1 = go.create(conn, REQUIRE + "SELECT a, b FROM t1 ORDER BY a", NO_BINDS)
    assert err is None, err
    _, first = go.fetch(h1)
    assert first
    # An export into files runs, ends and closes all its sessions meanwhile.
    out = tmp_path / "other.csv"
    err, h2 = go.create(conn, REQUIRE + "{fn ostrelda_write_csv(%s)}SELECT b, a FROM t1 ORDER BY a" % out, NO_BINDS)
    assert err is None, err
    assert go.close(h2) is None
    assert len(entries(gw, "end_brimdrain", wait_for=lambda es: es)) == 1
    assert len(read_file(out)) == 61
    # The first export reads on undisturbed.
    rest = plain(go.fetch_all(h1))
    assert plain(first) + rest == sqlite_rows(tmp_path, "SELECT a, b FROM t1 ORDER BY a")
    assert go.close(h1) is None
    assert len(entries(gw, "end_brimdrain", wait_for=lambda es: len(es) == 2)) == 2
    assert not entries(gw, "block_refused")


# escapes, statement, expected code, expected message start
REFUSALS = [
    (TRY, "SELECT a, v FROM t3", "533",
     "Cannot BrimDrain because a data type of VARBYTE (688) in column 2 of the selected table "),
    (REQUIRE, "SELECT a, v FROM t3", "533", "Cannot BrimDrain because a data type of VARBYTE (688)"),
    (REQUIRE + "{fn ostrelda_field_sep(',')}{fn ostrelda_field_quote(',')}", "SELECT a FROM t3", "550",
     "Different values must be specified for the field quote and field separator characters, but the same value "
     ", was used"),
]


@pytest.mark.parametrize("escapes, sql, code, text", REFUSALS)
def test_refusals(api, session, tmp_path, escapes, sql, code, text):
    gw, conn = session(gw_config(tmp_path))
    go = Rows(api, "go")
    run(go, conn, "CREATE TABLE t3 (a INTEGER, v VARBYTE(10))")
    run(go, conn, "INSERT INTO t3 VALUES (1, x'ab')")
    out = tmp_path / "out.csv"
    err, _ = go.create(conn, escapes + "{fn ostrelda_write_csv(%s)}" % out + sql, NO_BINDS)
    assert err is not None
    first = err.splitlines()[0]
    if code == "533":
        # The check of the request text made the file, which stays empty: the first line says so.
        m = INCOMPLETE.match(first)
        # (its rows are "the first 0", as for any export that ended before its first row)
        assert m and m.group(1) == str(out) and not m.group(2) and m.group(3) and m.group(4) == "0", err
        assert out.read_text() == ""
        first = err.split("\nCaused by ", 1)[1].splitlines()[0]
    m = DRIVER_ERROR.match(first)
    assert m and m.group(1) == code and m.group(2).startswith(text), err
    if code == "533":
        assert re.search(r"is not supported when exporting to a csv file$", m.group(2)), err
    assert not entries(gw, "begin_brimdrain")


def test_closing_the_connection_ends_an_open_export_once(api, session, tmp_path):
    gw, conn = session(gw_config(tmp_path, {"block_rows": 4}))
    go = Rows(api, "go")
    fill_table(go, conn, "t1", 30)
    out = tmp_path / "out.csv"
    err, _ = go.create(conn, REQUIRE + "{fn ostrelda_write_csv(%s)}SELECT a, b FROM t1 ORDER BY a" % out, NO_BINDS)
    assert err is None, err
    assert api.close(conn) is None
    ends = entries(gw, "end_brimdrain", wait_for=lambda es: es)
    assert len(ends) == 1 and ends[0]["refused"] == 0
    assert logged_off_bulk_sessions(gw, 5) == ["logged off"] * 5
    assert len(read_file(out)) == 31
