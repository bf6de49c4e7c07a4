"""Bulk load fed from CSV files end to end: {fn ostrelda_require_brimfill}{fn ostrelda_read_csv(PATH)} through
goCreateRows without bind values against the gateway's load side. Files written by the bulk export into CSV
files are loaded back into empty copies of their tables and compared with SQLite; the gateway's log witnesses
the RowNumbers each data session received (the records' numbers in the file, the header being record 1) and
the segments they came in; a file that cannot be parsed fails with 543 and a rollback leaves the table empty."""
import os
import re

import pytest

from gwfixture import gateway  # noqa: F401
from rowcalls import Rows
from rowformat import bind_buffer
from test_bulk_export import NO_BINDS, REQUIRE as DRAIN, gw_config, sqlite_rows
from test_bulk_export_csv import DELIMITERS, TEXTS, make_tables
from test_bulk_load import (FIVE_COLUMNS, FIVE_RECORDS, SINGLE_ROW_TEXTS, TYPE_IDS, insert_text, marks_of,  # noqa: F401
                            sent_since, stored_alike_by_single_rows, texts_db)
from test_requests import run, session  # noqa: F401

REQUIRE = "{fn ostrelda_require_brimfill}"
TRY = "{fn ostrelda_try_brimfill}"
CODE = re.compile(r"\[(?:Error|Warning) (\d+)\]")


def read_csv(path):
    return "{fn ostrelda_read_csv(%s)}" % path


def load_file(go, conn, path, sql, escapes="", mode=REQUIRE):
    """Loads the file; (error, activity count)."""
    err, h = go.create(conn, mode + escapes + read_csv(path) + sql, NO_BINDS)
    if err:
        return err, None
    _, count, _ = go.metadata(h)
    assert go.close(h) is None
    return None, count


def escape_answer(go, conn, escape, sql):
    err, h = go.create(conn, "{fn ostrelda_nativesql}" + escape + sql, NO_BINDS)
    assert err is None, err
    got = go.fetch_all(h)
    assert go.close(h) is None
    text = got[0][0][1] if got else ""
    return text.decode() if isinstance(text, bytes) else text


def data_rows(gw, wait_for=None):
    """The RowNumbers of every data request, in the order the gateway logged them, with its connection."""
    return [(e["conn"], e["rows"]) for e in gw.entries("bulk_data", wait_for=wait_for)]


def write_records(path, n, header="a,b", bad=None):
    """A file of n records (a, "r" + a) after its header; record `bad` (the header is record 1) has a third
    field."""
    with open(path, "w") as f:
        f.write(header + "\n")
        for a in range(1, n + 1):
            f.write(f"{a},r{a}" + (",extra" if a + 1 == bad else "") + "\n")


def open_files(path):
    """The descriptors of this process open on path."""
    out = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == str(path):
                out.append(fd)
        except OSError:
            pass
    return out


@pytest.mark.parametrize("delimiters", ["comma", "bar"])
def test_exported_files_load_back_into_equal_tables(api, session, tmp_path, delimiters):
    gw, conn = session(gw_config(tmp_path, {"block_rows": 7}), sessions=3)
    go = Rows(api, "go")
    make_tables(tmp_path, go, conn, 40)
    sep, quote, escapes = DELIMITERS[delimiters]
    out = tmp_path / "out.csv"
    err, h = go.create(conn, DRAIN + escapes + "{fn ostrelda_write_csv(%s)}" % out +
                       "SELECT a, b, c FROM t1 ORDER BY a;\nSELECT v FROM t2 ORDER BY k", NO_BINDS)
    assert err is None, err
    assert go.close(h) is None
    out_1 = tmp_path / "out_1.csv"
    assert out_1.read_text().count("\n") == 6  # the header and five values, three of them NULL

    assert run(go, conn, "CREATE TABLE c1 (a INTEGER, b VARCHAR(60), c FLOAT)")[0] is None
    assert run(go, conn, "CREATE TABLE c2 (v VARCHAR(10))")[0] is None
    err, count = load_file(go, conn, out, "INSERT INTO c1 (a, b, c) VALUES (?, ?, ?)", escapes)
    assert err is None, err
    assert count == len(TEXTS) + 40
    err, count = load_file(go, conn, out_1, "INSERT INTO c2 (v) VALUES (?)", escapes)
    assert err is None, err
    assert count == 5

    assert sqlite_rows(tmp_path, "SELECT a, b, c FROM c1 ORDER BY a") == \
        sqlite_rows(tmp_path, "SELECT a, b, c FROM t1 ORDER BY a")
    assert sqlite_rows(tmp_path, "SELECT v FROM c2 ORDER BY rowid") == \
        sqlite_rows(tmp_path, "SELECT v FROM t2 ORDER BY k")
    # Each row carried its record's number in the file; the USING fields are VARCHAR casts of the columns.
    numbers = sorted(n for _, rows in data_rows(gw) for n in rows)
    assert numbers == sorted(list(range(2, len(TEXTS) + 42)) + list(range(2, 7)))
    assert gw.entries("bulk_unexpected") == []


def test_forty_thousand_records_go_in_three_segments(api, session, tmp_path):
    gw, conn = session(sessions=2)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE t (a INTEGER, b VARCHAR(20))")[0] is None
    path = tmp_path / "big.csv"
    write_records(path, 40000)
    err, count = load_file(go, conn, path, "INSERT INTO t (a, b) VALUES (?, ?)")
    assert err is None, err
    assert count == 40000
    err, h = go.create(conn, "SELECT COUNT(*), MIN(a), MAX(a), SUM(a) FROM t", NO_BINDS)
    assert err is None, err
    assert [v for _, v in go.fetch_all(h)[0]] == [40000, 1, 40000, 40000 * 40001 // 2]
    go.close(h)
    # A segment holds 16383 records (the header not counted); its records are dealt to the two sessions and
    # sent before the next segment is read: no request holds records of two segments.
    segments = [range(2, 16385), range(16385, 32768), range(32768, 40002)]
    requests = data_rows(gw)
    covered = [[] for _ in segments]
    for _, rows in requests:
        seg = [i for i, r in enumerate(segments) if rows[0] in r]
        assert len(seg) == 1 and rows[-1] in segments[seg[0]], (rows[0], rows[-1])
        covered[seg[0]].extend(rows)
    assert [sorted(c) for c in covered] == [list(r) for r in segments]
    # A segment is sent whole before the next one goes.
    order = [next(i for i, seg in enumerate(segments) if rows[0] in seg) for _, rows in requests]
    assert order == sorted(order)
    # Round-robin goes on across segments: each session holds every other record.
    by_session = {}
    for c, rows in requests:
        by_session.setdefault(c, []).extend(rows)
    assert sorted(len(v) for v in by_session.values()) == [20000, 20000]
    for rows in by_session.values():
        assert all(b - a == 2 for a, b in zip(rows, rows[1:]))


@pytest.mark.parametrize("autocommit", [False, True])
def test_a_parse_error_at_record_20000_fails_with_543_and_leaves_the_table_empty(api, session, tmp_path,
                                                                                    autocommit):
    gw, conn = session(sessions=2)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE t (a INTEGER, b VARCHAR(20))")[0] is None
    path = tmp_path / "bad.csv"
    write_records(path, 40000, bad=20000)
    if not autocommit:
        assert run(go, conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_off}")[0] is None
    err, _ = load_file(go, conn, path, "INSERT INTO t (a, b) VALUES (?, ?)")
    assert err is not None
    assert CODE.search(err).group(1) == "543", err
    assert f"Cannot BrimFill because an error occured while reading data from the file {path}" in err
    assert "parse error in record 20000" in err, err
    # The first segment was sent before the second could not be read.
    assert sum(len(rows) for _, rows in data_rows(gw)) == 16383
    if autocommit:
        assert "was rolled back" in err
    else:
        assert run(go, conn, "ROLLBACK")[0] is None
        assert run(go, conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_on}")[0] is None
    err, h = go.create(conn, "SELECT COUNT(*) FROM t", NO_BINDS)
    assert err is None, err
    assert go.fetch_all(h)[0][0][1] == 0
    go.close(h)
    # The load ended on the server: a good file loads at once.
    good = tmp_path / "good.csv"
    write_records(good, 10)
    err, count = load_file(go, conn, good, "INSERT INTO t (a, b) VALUES (?, ?)")
    assert err is None, err
    assert count == 10


def test_refused_rows_name_their_records(api, session, tmp_path):
    # RowNumbers are record numbers: the gateway refuses records 3 and 8 (data rows 2 and 7).
    gw, conn = session({"bulk_load": {"refuse": [3, 8], "err1_lag": 1}}, sessions=2, error_query_interval=50)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE t (a INTEGER, b VARCHAR(20))")[0] is None
    path = tmp_path / "rows.csv"
    write_records(path, 10)
    sql = "INSERT INTO t (a, b) VALUES (?, ?)"
    err, count = load_file(go, conn, path, sql)
    assert err is None, err
    assert count == 8
    texts = escape_answer(go, conn, "{fn ostrelda_get_errors}", sql).split("\n")
    assert len(texts) == 2
    assert f"BrimFill failed to insert 2 of 10 rows of file {path}. Record 3 failed to insert because of " \
           "Ostrelda Database error 2673" in texts[0]
    assert "Record 8 failed" in texts[1]
    assert sorted(a for (a,) in sqlite_rows_of(go, conn, "SELECT a FROM t")) == [1, 3, 4, 5, 6, 8, 9, 10]


LONG_FIELDS = [
    # (columns, the record after the header, the column named, its bytes)
    ("a INTEGER, b VARCHAR(64000)", "1," + "x" * 70000, '"b"', 70000),
    # Its 16-bit length would read 10 bytes and take the rest for the other fields.
    ("a VARCHAR(64000), b VARCHAR(20), c VARCHAR(20)", "y" * 65546 + ",,", '"a"', 65546),
]


@pytest.mark.parametrize("columns,record,column,n", LONG_FIELDS, ids=["70000_bytes", "crafted"])
def test_a_field_longer_than_a_varchar_carries_is_refused_before_anything_is_sent(api, session, tmp_path, columns,
                                                                                  record, column, n):
    gw, conn = session(sessions=2)
    go = Rows(api, "go")
    assert run(go, conn, f"CREATE TABLE t ({columns})")[0] is None
    path = tmp_path / "long.csv"
    names = [c.split()[0] for c in columns.split(", ")]
    path.write_text(",".join(names) + "\n" + record + "\n")
    err, _ = load_file(go, conn, path, f"INSERT INTO t ({', '.join(names)}) VALUES ({', '.join('?' * len(names))})")
    assert err is not None and (f"Cannot BrimFill record 2 of file {path}: its value for column {column} has {n} "
                                "bytes, more than the 65535 bytes a VARCHAR field carries") in err, err
    assert data_rows(gw) == [] and "begin" not in [e["step"] for e in gw.entries("bulk_statement")]
    assert sqlite_rows_of(go, conn, "SELECT COUNT(*) FROM t") == [(0,)]


def sqlite_rows_of(go, conn, sql):
    err, h = go.create(conn, sql, NO_BINDS)
    assert err is None, err
    got = go.fetch_all(h)
    go.close(h)
    return [tuple(v for _, v in r) for r in got]


def test_a_job_holds_no_file_between_requests_and_serves_only_its_kind(api, session, tmp_path):
    gw, conn = session(sessions=2)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE t (a INTEGER, b VARCHAR(20))")[0] is None
    sql = "INSERT INTO t (a, b) VALUES (?, ?)"
    first, second = tmp_path / "first.csv", tmp_path / "second.csv"
    write_records(first, 5)
    with open(second, "w") as f:
        f.write("a,b\n" + "".join(f"{a},s{a}\n" for a in range(6, 10)))
    assert run(go, conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_off}")[0] is None
    err, count = load_file(go, conn, first, sql)
    assert err is None, err
    assert count == 5
    # The load goes on; the file went back with its request.
    assert open_files(first) == []
    # The same text with bound values cannot start a second load of the table meanwhile.
    err, _ = go.create(conn, REQUIRE + sql, bind_buffer([[(b"I", 100), (b"S", "bound")]]))
    assert err and "fed from a CSV file is still loading" in err, err
    # A second file goes into the same load; its RowNumbers follow the first file's.
    err, count = load_file(go, conn, second, sql)
    assert err is None, err
    assert count == 4
    assert open_files(second) == []
    assert run(go, conn, "{fn ostrelda_commit}")[0] is None
    assert run(go, conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_on}")[0] is None
    assert sorted(sqlite_rows_of(go, conn, "SELECT a, b FROM t")) == \
        [(a, f"r{a}") for a in range(1, 6)] + [(a, f"s{a}") for a in range(6, 10)]
    assert sorted(n for _, rows in data_rows(gw) for n in rows) == [2, 3, 4, 5, 6, 8, 9, 10, 11]
    ends = gw.entries("bulk_end")
    assert len(ends) == 1 and ends[0]["stored"] == 9


# table columns, file, mode, expected code (None: loaded the ordinary way), expected text
REFUSALS = [
    ("a INTEGER, b VARCHAR(20)", "a,b,c\n1,x,y\n", REQUIRE, "513",
     "Batched row 1 actual bound parameter count 3 differs from expected bound parameter count 2"),
    ("a INTEGER, b VARCHAR(20)", "", REQUIRE, "543",
     "Cannot BrimFill because an error occured while reading data from the file"),
    ("a INTEGER, b VARBYTE(10)", "a,b\n1,x\n", REQUIRE, "510",
     "Cannot BrimFill because a data type of VARBYTE in column 2 of the destination database table is not "
     "supported"),
    ("a INTEGER, b CLOB", "a,b\n1,x\n", TRY, None, "[Warning 526]"),
    ("a INTEGER, b VARCHAR(20)", None, REQUIRE, "542", "Escape function OSTRELDA_READ_CSV specifies an inaccessible file"),
]


@pytest.mark.parametrize("columns, content, mode, code, text", REFUSALS)
def test_refusals_before_loading(api, session, tmp_path, columns, content, mode, code, text):
    gw, conn = session(sessions=2)
    go = Rows(api, "go")
    assert run(go, conn, f"CREATE TABLE t ({columns})")[0] is None
    path = tmp_path / "in.csv"
    if content is not None:
        path.write_text(content)
    sql = "INSERT INTO t (a, b) VALUES (?, ?)"
    err, count = load_file(go, conn, path, sql, mode=mode)
    if code is None:
        # Try mode: the warning, and the file's rows go in as an ordinary batch INSERT.
        assert err is None, err
        assert count == 1
        assert text in escape_answer(go, conn, "{fn ostrelda_get_warnings}", sql)
        assert sqlite_rows_of(go, conn, "SELECT a FROM t") == [(1,)]
    else:
        assert err is not None and CODE.search(err).group(1) == code, err
        assert text in err, err
    assert not [e for e in gw.entries("bulk_statement") if e["step"] == "begin"]
    assert gw.entries("bulk_data") == []
    assert open_files(path) == []


# ---- texts a single row stores, loaded alike from a file -------------------------------------------

def csv_field(text):
    return '"' + text.replace('"', '""') + '"'


def write_keyed(path, columns, records):
    """A file of records k, texts... after a header of the column names, every field quoted."""
    names = ["k"] + [c.split()[0] for c in columns]
    with open(path, "w") as f:
        f.write(",".join(names) + "\n")
        for k, record in enumerate(records, 1):
            f.write(",".join([str(k)] + [csv_field(v) for v in record]) + "\n")


@pytest.mark.parametrize("column,texts", SINGLE_ROW_TEXTS, ids=TYPE_IDS)
def test_a_csv_load_stores_every_text_a_single_row_stores(api, texts_db, tmp_path, column, texts):
    gw, conn, _ = texts_db
    go = Rows(api, "go")
    name = "ct_" + re.sub(r"\W+", "_", column).strip("_").lower()
    records = [[text] for text in texts]
    path = tmp_path / f"{name}.csv"
    write_keyed(path, [f"v {column}"], records)
    stored_alike_by_single_rows(api, texts_db, name, [f"v {column}"], records,
                                lambda t: load_file(go, conn, path, insert_text(t, ["v"])))


def test_a_csv_load_stores_the_five_records_as_single_rows_do(api, texts_db, tmp_path):
    gw, conn, _ = texts_db
    go = Rows(api, "go")
    path = tmp_path / "five.csv"
    write_keyed(path, FIVE_COLUMNS, FIVE_RECORDS)
    stored_alike_by_single_rows(api, texts_db, "five_csv", FIVE_COLUMNS, FIVE_RECORDS,
                                lambda t: load_file(go, conn, path, insert_text(t, FIVE_COLUMNS)))
    # A plain CSV import of the file stores the same.
    assert run(go, conn, "CREATE TABLE i_five_csv (k INTEGER, %s)" % ", ".join(FIVE_COLUMNS))[0] is None
    assert run(go, conn, read_csv(path) + insert_text("i_five_csv", FIVE_COLUMNS))[0] is None
    assert sqlite_rows_of(go, conn, "SELECT * FROM i_five_csv ORDER BY k") == \
        sqlite_rows_of(go, conn, "SELECT * FROM b_five_csv ORDER BY k")


def test_a_field_longer_than_its_number_field_is_refused_before_anything_is_sent(api, texts_db, tmp_path):
    gw, conn, reader = texts_db
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE padded_csv (k INTEGER, d DECIMAL(1,1))")[0] is None
    path = tmp_path / "padded.csv"
    write_keyed(path, ["d DECIMAL(1,1)"], [["-0.5" + " " * 44], ["-0.5" + " " * 45]])
    marks = marks_of(gw)
    err, _ = load_file(go, conn, path, "INSERT INTO padded_csv VALUES (?, ?)")
    assert err is not None and (f'Cannot BrimFill record 3 of file {path}: its value for column "d" has 49 bytes, '
                                'more than the 48 bytes of its VARCHAR(48) field, the longest text of a DECIMAL '
                                'value') in err.splitlines()[0], err
    sent = sent_since(gw, marks)
    assert sent["bulk_data"] == [] and [e["step"] for e in sent["bulk_statement"] if e["step"] == "begin"] == []
    assert sqlite_rows_of(go, reader, "SELECT * FROM padded_csv") == []
