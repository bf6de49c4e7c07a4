"""Values as the caller gave them on every path, against one gateway for the module (each case writes
tables of its own): single rows with declared and undeclared types, batches, deferred values, a bulk
load, CSV export and import, a bulk export; each value compared with what the gateway's tables hold
(its SQLite file, read directly) and with what each of the three fetch families answers. A declared
BYTE(2) is padded to 2 bytes and never cut on every path (a batch padded it to its longest value, a
bulk load dropped the declaration); a CHAR without a length is its text as it is (a batch padded it to
its longest, a bulk load refused a later execute's text of another length); a CHAR(n) text that would
lose more than its trailing blanks is refused (it was cut to n bytes); a DECIMAL text with a sign,
leading zeros or 38 fractional digits goes in (it was refused); a time or interval text is described
with the digits it has; FLOAT's NaN, -0.0 and infinities, a CHAR of multi-byte characters and a DECIMAL
literal beyond a double keep their value; a CSV export writes what its import reads, and a last line
ended by CR keeps no CR."""
import decimal
import math
import sqlite3
import struct

import pytest

from gwprocess import RunningGateway
from rowcalls import Rows
from rowformat import bind_buffer
from test_bulk_export import REQUIRE as EXPORT

LOAD = "{fn ostrelda_require_brimfill}"
NO_BINDS = b"Z"


@pytest.fixture(scope="module")
def db(api, tmp_path_factory):
    """(gateway, connection, the gateway's SQLite file, a folder for CSV files)."""
    tmp = tmp_path_factory.mktemp("values")
    path = tmp / "values.db"
    gw = RunningGateway(tmp / "gw", {"sql": {"database": str(path)}, "export": {},
                                     "config_response": {"amp_numbers": [0, 1]}})
    err, conn = api.create(gw.params(sessions=2))
    assert err is None, err
    yield gw, conn, path, tmp
    api.close(conn)
    gw.stop()


def request(api, conn, sql, rows=None):
    """Runs sql with rows of (letter, value) bound (None: no bind values); the error or None."""
    go = Rows(api, "go")
    buf = NO_BINDS if rows is None else bind_buffer([[(letter.encode(), v) for letter, v in row] for row in rows])
    err, h = go.create(conn, sql, buf)
    if err is None:
        go.fetch_all(h)
        assert go.close(h) is None
    return err


def same(value):
    """A value compared by its bits where it is a double (NaN equals itself, -0.0 differs from 0.0)."""
    return struct.pack(">d", value).hex() if isinstance(value, float) else value


def fetched(api, conn, sql):
    """The rows of sql as each family answers them; they must agree."""
    answers = []
    for family in ("go", "js", "r"):
        rows = Rows(api, family)
        err, h = rows.create(conn, sql, NO_BINDS)
        assert err is None, err
        answers.append([[(letter, same(v)) for letter, v in row] for row in rows.fetch_all(h)])
        assert rows.close(h) is None
    assert answers[0] == answers[1] == answers[2]
    return answers[0]


def stored(path, sql):
    """The rows of sql on the gateway's tables, as SQLite holds them."""
    with sqlite3.connect(path) as con:
        return [tuple(same(v) for v in row) for row in con.execute(sql)]


def first_line(err):
    return err.splitlines()[0].split("] ", 3)[-1]


# ---- declared types: a single row, a batch and a bulk load ------------------------------------------

def number(v):
    return None if v is None else decimal.Decimal(v)


def time_of_day(v):
    """A time text as hours, minutes, seconds and microseconds (a text bound in a bulk load is kept as
    the column's text; a value bound as a TIME in its canonical form)."""
    if v is None:
        return None
    h, m, s = v.split(":")
    whole, _, fraction = s.partition(".")
    return int(h), int(m), int(whole), int(fraction.ljust(6, "0"))


# column, declared type, per row: (bound letter and value, what the gateway's table holds, what a fetch
# answers); the values held are compared as values of the column's type (as_held)
DECLARED = [
    ("b VARBYTE(10)", "BYTE(2)", [(("B", b"\x01"), b"\x01\x00", ("B", b"\x01\x00")),
                                  (("B", b"\x01\x02\x03"), b"\x01\x02\x03", ("B", b"\x01\x02\x03"))]),
    ("c VARCHAR(10)", "CHAR(3)", [(("S", "ab"), "ab", ("S", "ab")), (("S", "a\u00e9"), "a\u00e9", ("S", "a\u00e9"))]),
    ("d DECIMAL(38,2)", "DECIMAL(10,2)", [(("S", "0001.5"), "1.50", ("M", "1.50")),
                                          (("S", "-0.05"), "-0.05", ("M", "-.05"))]),
    ("e DECIMAL(38,0)", "DECIMAL(38,0)", [(("S", "+" + "9" * 38), "9" * 38, ("M", "9" * 38)),
                                          (("S", "-" + "9" * 38), "-" + "9" * 38, ("M", "-" + "9" * 38))]),
    ("f DECIMAL(38,38)", "DECIMAL(38,38)", [(("S", "0." + "1" * 38), "0." + "1" * 38, ("M", "." + "1" * 38)),
                                            (("N", None), None, ("N", None))]),
    ("y INTERVAL YEAR(4)", "INTERVAL YEAR", [(("S", "9999"), "9999", ("S", " 9999")),
                                             (("S", "-9999"), "-9999", ("S", "-9999"))]),
    ("t TIME(6)", "TIME(0)", [(("S", "1:14:15.55"), "01:14:15.550000", ("V", "01:14:15.550000")),
                              (("S", "13:14:15"), "13:14:15.000000", ("V", "13:14:15.000000"))]),
    # A CHAR without a length is its text as it is (a batch padded it to its longest); a CHAR(n) text loses
    # only the blanks that end it.
    ("g VARCHAR(10)", "CHAR", [(("S", "ab"), "ab", ("S", "ab")), (("S", "abcd"), "abcd", ("S", "abcd"))]),
    ("h VARCHAR(10)", "CHAR(3)", [(("S", "abc  "), "abc", ("S", "abc")),
                                  (("S", "a\u00e9 "), "a\u00e9", ("S", "a\u00e9"))]),
]
AS_HELD = {"d": number, "e": number, "f": number, "y": lambda v: None if v is None else int(v), "t": time_of_day}


def as_held(names, row):
    return tuple(AS_HELD.get(n, lambda v: v)(v) for n, v in zip(names, row))


@pytest.mark.parametrize("path", ["row", "batch", "load"])
def test_declared_values_arrive_alike_in_a_row_a_batch_and_a_bulk_load(api, db, path):
    gw, conn, dbfile, _ = db
    table = f"declared_{path}"
    columns = ", ".join(c for c, _, _ in DECLARED)
    assert request(api, conn, f"CREATE TABLE {table} (k INTEGER, {columns})") is None
    escapes = "".join(f"{{fn ostrelda_parameter({i}, {t})}}" for i, (_, t, _) in enumerate(DECLARED, 2))
    sql = escapes + f"INSERT INTO {table} VALUES ({', '.join('?' * (len(DECLARED) + 1))})"
    rows = [[("I", r + 1)] + [values[r][0] for _, _, values in DECLARED] for r in range(2)]
    if path == "row":
        for row in rows:
            assert request(api, conn, sql, [row]) is None
    else:
        assert request(api, conn, (LOAD if path == "load" else "") + sql, rows) is None
    keys = ["k"] + [c.split()[0] for c, _, _ in DECLARED]
    names = ", ".join(keys[1:])
    assert [as_held(keys, row) for row in stored(dbfile, f"SELECT k, {names} FROM {table} ORDER BY k")] == [
        as_held(keys, [r + 1] + [values[r][1] for _, _, values in DECLARED]) for r in range(2)]
    assert fetched(api, conn, f"SELECT k, {names} FROM {table} ORDER BY k") == [
        [("I", r + 1)] + [values[r][2] for _, _, values in DECLARED] for r in range(2)]
    if path == "load":
        # The CHAR without a length travels in the column's VARCHAR field (it went in a CHAR of the longest text).
        using = [e["text"] for e in gw.entries("request") if f'INTO "guest"."{table}"' in e["text"]]
        assert len(using) == 1 and '"F_g" (VARCHAR(10))' in using[0], using
    else:
        # With statement information each value is described with the digits its text has; in a batch the
        # BYTE(2) column holding a longer value is sent as VARBYTE, each value with its own bytes.
        sent = [e for e in gw.entries("request") if f"INSERT INTO {table}" in e["text"]]
        fields = sent[-1]["layout"]["fields"]
        byte, interval, time, char = fields[1], fields[6], fields[7], fields[8]
        assert (interval["name"], interval["digits"], time["name"], time["scale"]) == ("INTERVAL YEAR", 4, "TIME",
                                                                                      2 if path == "batch" else 0)
        assert byte["name"] == ("VARBYTE" if path == "batch" else "BYTE")
        # The CHAR without a length: in a batch as VARCHAR, each text its own bytes, as the rows sent alone.
        assert char["name"] == ("VARCHAR" if path == "batch" else "CHAR")
        assert [row["fields"][8] for e in sent for row in e["rows"]] == [b"ab".hex(), b"abcd".hex()]


def test_a_declared_type_the_text_cannot_take_is_refused_on_each_path(api, db):
    _, conn, _, tmp = db
    assert request(api, conn, "CREATE TABLE refused (k INTEGER, t TIME(6), d DECIMAL(38,38))") is None
    cases = [
        # A seventh fractional digit, which a one-digit hour leaves room for.
        ("{fn ostrelda_parameter(2, TIME)}", [("I", 1), ("S", "1:14:15.1234567"), ("N", None)],
         "Parameter 2, declared TIME: a TIME value has at most 6 fractional digits of a second, not 7"),
        # 39 digits after the point.
        ("{fn ostrelda_parameter(3, DECIMAL(38,38))}", [("I", 2), ("N", None), ("S", "0." + "1" * 39)],
         "Parameter 3 is an invalid value"),
    ]
    for escape, row, text in cases:
        for rows in ([row], [row, row]):
            err = request(api, conn, escape + "INSERT INTO refused VALUES (?, ?, ?)", rows)
            assert err is not None and first_line(err) == text, err
    # Undeclared, the same text goes as VARCHAR, and the database refuses it as a TIME(6) value.
    err = request(api, conn, "INSERT INTO refused (k, t) VALUES (?, ?)", [[("I", 3), ("S", "13:14:15.1234567")]])
    assert err is not None and "[Error 2620]" in err.splitlines()[0], err
    # A CSV import binds every field as text: a declaration is refused, not dropped.
    (tmp / "refused.csv").write_text("k,t,d\n4,,\n")
    err = request(api, conn, "{fn ostrelda_parameter(1, INTEGER)}INSERT INTO refused VALUES (?, ?, ?)"
                             "{fn ostrelda_read_csv(%s)}" % (tmp / "refused.csv"))
    assert err is not None and first_line(err) == (
        "Escape functions ostrelda_parameter and ostrelda_read_csv cannot be used together"), err
    assert fetched(api, conn, "SELECT COUNT(*) FROM refused") == [[("I", 0)]]


def test_a_char_text_that_would_lose_more_than_its_blanks_is_refused_on_each_path(api, db):
    # A CHAR(n) text cut to n bytes was sent with success (CHAR(3) given 'a\u00e9b' stored 'a\u00e9'); it is
    # refused before anything is sent, naming its length in bytes and never its text, also a text long enough to
    # be deferred, in a single row, a batch (naming the row) and a bulk load.
    gw, conn, dbfile, _ = db
    assert request(api, conn, "CREATE TABLE cut (k INTEGER, c VARCHAR(64000))") is None
    sql = "{fn ostrelda_parameter(2, CHAR(3))}INSERT INTO cut VALUES (?, ?)"
    long = "abc" + "d" * 39997
    fits = [("I", 1), ("S", "abc  ")]
    cases = [([[("I", 2), ("S", "a\u00e9b")]], "Parameter 2, declared CHAR(3), cannot hold a text of 4 bytes"),
             ([[("I", 2), ("S", long)]], "Parameter 2, declared CHAR(3), cannot hold a text of 40000 bytes"),
             ([fits, [("I", 2), ("S", "ab c")]], "Batch row 2 bound parameter 2, declared CHAR(3), cannot hold a "
                                                 "text of 4 bytes"),
             ([fits, [("I", 2), ("S", long)]], "Batch row 2 bound parameter 2, declared CHAR(3), cannot hold a "
                                               "text of 40000 bytes")]
    for escape in ("", LOAD):
        for rows, text in cases:
            err = request(api, conn, escape + sql, rows)
            assert err is not None and first_line(err) == text + (
                ": its length is 3 bytes, and only trailing blanks are cut"), (escape, err)
            assert "d" * 100 not in err and "a\u00e9b" not in err
    # Only the bulk load's prepare (no values) went out.
    sent = [e for e in gw.entries("request") if "INSERT INTO cut" in e["text"]]
    assert [(e["options"]["rpo"], e.get("rows")) for e in sent] == [("S", None)] * len(cases)
    assert stored(dbfile, "SELECT k, c FROM cut") == []


def test_a_char_without_a_length_loads_texts_of_any_length_in_every_execute(api, db):
    # A bulk load's executes each send their texts as they are, where the first execute's CHAR(2) field refused
    # a later execute's text of 4 bytes and failed the load that single rows would have done.
    _, conn, dbfile, _ = db
    assert request(api, conn, "CREATE TABLE unsized (k INTEGER, c VARCHAR(10))") is None
    sql = LOAD + "{fn ostrelda_parameter(2, CHAR)}INSERT INTO unsized VALUES (?, ?)"
    assert request(api, conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_off}") is None
    try:
        for rows in ([[("I", 1), ("S", "ab")]], [[("I", 2), ("S", "abcd")], [("I", 3), ("N", None)]],
                     [[("I", 4), ("S", "a")]]):
            assert request(api, conn, sql, rows) is None, rows
    finally:  # commits the load
        assert request(api, conn, "{fn ostrelda_autocommit_on}") is None
    assert stored(dbfile, "SELECT k, c FROM unsized ORDER BY k") == [(1, "ab"), (2, "abcd"), (3, None), (4, "a")]


# ---- FLOAT, CHAR and DECIMAL values through rows, files and bulk jobs --------------------------------

FLOATS = [math.inf, -math.inf, math.nan, -0.0, 1.5, 5e-324]
# the CSV file of the export of FLOATS, each with its key, a CHAR(3) of multi-byte characters and a DECIMAL
CSV = ("k,f,c,d\n" + "".join(f"{k},{text},a\u00e9b,12345678901234567890123\n" for k, text in
                             enumerate(["Infinity", "-Infinity", "NaN", "-0e+00", "1.5e+00", "5e-324"])))


def float_rows(api, conn, table):
    """The rows of table as each family answers them, and as the gateway holds them."""
    return fetched(api, conn, f"SELECT k, f, c, d FROM {table} ORDER BY k")


def test_floats_chars_and_decimals_keep_their_value_through_rows_files_and_bulk_jobs(api, db):
    gw, conn, dbfile, tmp = db
    create = "CREATE TABLE {} (k INTEGER, f FLOAT, c CHAR(3), d DECIMAL(38,0))"
    assert request(api, conn, create.format("fl")) is None
    # Single rows and a batch; the DECIMAL as a literal that a double cannot hold.
    insert = "INSERT INTO fl VALUES (?, ?, 'a\u00e9b', 12345678901234567890123)"
    assert request(api, conn, insert, [[("I", 0), ("D", FLOATS[0])]]) is None
    assert request(api, conn, insert, [[("I", k), ("D", f)] for k, f in enumerate(FLOATS) if k > 0]) is None
    want = [[("I", k), ("D", same(f)), ("S", "a\u00e9b" + " " * 8), ("M", "12345678901234567890123")]
            for k, f in enumerate(FLOATS)]
    assert float_rows(api, conn, "fl") == want
    held = stored(dbfile, "SELECT f, c, d FROM fl ORDER BY k")
    assert held == [("NaN" if math.isnan(f) else same(f), "a\u00e9b", "12345678901234567890123") for f in FLOATS]

    # A CSV export writes what its import reads back.
    out = tmp / "fl.csv"
    assert request(api, conn, "{fn ostrelda_write_csv(%s)}SELECT k, f, c, d FROM fl ORDER BY k" % out) is None
    assert out.read_text() == CSV.replace("a\u00e9b,", "a\u00e9b" + " " * 8 + ",")
    out.write_text(CSV)
    for table, escape in (("fl_import", ""), ("fl_load", LOAD)):
        assert request(api, conn, create.format(table)) is None
        assert request(api, conn, escape + f"INSERT INTO {table} VALUES (?, ?, ?, ?)"
                                  "{fn ostrelda_read_csv(%s)}" % out) is None
        assert float_rows(api, conn, table) == want, table

    # A bulk export answers and writes the same.
    assert fetched(api, conn, EXPORT + "SELECT k, f, c, d FROM fl ORDER BY k") == want
    out_bulk = tmp / "fl_bulk.csv"
    assert request(api, conn, EXPORT + "{fn ostrelda_write_csv(%s)}SELECT k, f, c, d FROM fl" % out_bulk) is None
    assert sorted(out_bulk.read_text().splitlines()) == sorted(out.read_text().replace(
        "a\u00e9b,", "a\u00e9b" + " " * 8 + ",").splitlines())


def test_a_csv_file_reads_as_written_and_a_column_of_bytes_is_not_exported(api, db):
    _, conn, dbfile, tmp = db
    # The last line ended by CR alone, or CRs and nothing more, keeps no CR in its last value.
    for table, escape in (("cr_import", ""), ("cr_load", LOAD)):
        assert request(api, conn, f"CREATE TABLE {table} (k INTEGER, s VARCHAR(10))") is None
        path = tmp / f"{table}.csv"
        path.write_bytes(b"k,s\r\n1,x\r\n2,y\r")
        assert request(api, conn, escape + f"INSERT INTO {table} VALUES (?, ?)"
                                  "{fn ostrelda_read_csv(%s)}" % path) is None
        assert stored(dbfile, f"SELECT k, s FROM {table} ORDER BY k") == [(1, "x"), (2, "y")], table
    # A column of bytes is refused before any row is written, also when it holds only NULLs.
    assert request(api, conn, "CREATE TABLE vb (k INTEGER, b VARBYTE(4))") is None
    assert request(api, conn, "INSERT INTO vb VALUES (1, NULL)") is None
    out = tmp / "vb.csv"
    err = request(api, conn, "{fn ostrelda_write_csv(%s)}SELECT k, b FROM vb" % out)
    assert err is not None and "[Error 546] Cannot export result set to file %s because a data type of VARBYTE " \
                                "(688) in column 2" % out in err, err
    assert out.read_text() == ""


# ---- long texts: deferred values and a bulk load into a wide column ---------------------------------

def test_long_texts_arrive_whole_deferred_and_through_a_bulk_load(api, db):
    _, conn, dbfile, _ = db
    # Longer than a small load row's half (32000 bytes) and than the inline threshold of a bind value:
    # deferred in a row and a batch; in a bulk load the field is as wide as the column.
    texts = ["\u00e9" * 20000 + "x", "y" * 40000]
    for table, escape in (("long_row", ""), ("long_load", LOAD)):
        assert request(api, conn, f"CREATE TABLE {table} (k INTEGER, s VARCHAR(64000))") is None
        rows = [[("I", k), ("S", s)] for k, s in enumerate(texts)]
        if escape:
            assert request(api, conn, escape + f"INSERT INTO {table} VALUES (?, ?)", rows) is None
        else:
            assert request(api, conn, f"INSERT INTO {table} VALUES (?, ?)", rows[:1]) is None
            assert request(api, conn, f"INSERT INTO {table} VALUES (?, ?)", rows[1:] + rows[1:]) is None
        held = stored(dbfile, f"SELECT k, s FROM {table} ORDER BY k")
        assert [s for _, s in held] == (texts if escape else [texts[0], texts[1], texts[1]]), table
