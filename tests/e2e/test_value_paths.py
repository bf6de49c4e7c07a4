"""Values as the caller gave them on every path, against one gateway for the module (each case writes
tables of its own). The table of paths: every column type with values in every form a single row takes,
written by single rows with and without declared types, batches, bind and CSV bulk loads, CSV imports,
client files, and CSV export then import (a plain and a bulk export), each table read back by the three
fetch families with values on and off and compared with the single-row path cell by cell; and the CSV round
trip of each column with every character of its file as the separator and as the quote. Beside it: a
declared BYTE(2) is padded to 2 bytes and never cut on every path; a CHAR without a length is its text as
it is; a CHAR(n) text that would lose more than its trailing blanks is refused; a time or interval text is
described with the digits it has; a result set with a column of bytes is not exported; a last line ended by
CR keeps no CR."""
import decimal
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
    # With statement independence a batch's row that fails fails alone.
    gw = RunningGateway(tmp / "gw", {"sql": {"database": str(path)}, "export": {},
                                     "config_response": {"amp_numbers": [0, 1],
                                                         "features": {"StatementIndependenceSupport": 1}}})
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
        return [tuple(row) for row in con.execute(sql)]


def first_line(err):
    return err.splitlines()[0].split("] ", 3)[-1]


# ---- declared types: a single row, a batch and a bulk load ------------------------------------------

def number(v):
    """A number as the gateway holds it: a DECIMAL exactly a double is kept as one, others as their text."""
    return None if v is None else decimal.Decimal(repr(v) if isinstance(v, float) else v)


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
    # Nothing went out: the bulk load converts its values by their declared types before it asks anything.
    assert [e for e in gw.entries("request") if "INSERT INTO cut" in e["text"]] == []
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


# ---- every value on every path, read back by every family -------------------------------------------
#
# One table of columns, each with the values a single row stores (texts bound as S, bytes as B); every value
# has a row of its own, keyed k, in which the other columns are NULL, so that a value a path refuses loses
# its own row alone (a batch here goes with statement independence, a bulk load lists a refused row in its
# error table, and a CSV import goes column by column, since its pieces fail whole). Each path writes the
# rows into a table of its own; the single-row path's table is the reference, and every other table must
# answer what it answers, cell by cell, to each family (go, jsgo, rgo) with values on and off.

class Column:
    """A column: its name, SQL type, the type a request declares for it, and the values a single row stores.
    csv: a CSV file carries it (bytes it cannot); bulk: a bulk load and a bulk export do (not JSON, nor a CLOB,
    whose values a load's field of at most 64,000 bytes could not carry)."""

    def __init__(self, name, sql, declared, values, bulk=True):
        self.name, self.sql, self.declared, self.values = name, sql, declared, values
        self.letter = "B" if isinstance(values[0], bytes) else "S"
        self.csv, self.bulk = self.letter == "S", bulk

    def declared_value(self, v):
        """The bind value of v under the declared type: an integer type takes a 64-bit integer."""
        return ("L", int(v)) if self.declared in ("BYTEINT", "SMALLINT", "INTEGER", "BIGINT") else (self.letter, v)


FLOAT_26 = "-1.2345678901234567890e-99"  # a FLOAT text of 26 characters
COLUMNS = [
    # A bulk load's fields held the shortest text of their column only: a sign, leading zeros, a long FLOAT
    # text and more fractional digits than the column keeps went to its error table.
    Column("i", "INTEGER", "INTEGER", ["0", "-02147483648", "2147483647", "+7", " 42 "]),
    Column("si", "SMALLINT", "SMALLINT", ["-32768", "00007"]),
    Column("bi", "BYTEINT", "BYTEINT", ["-128", "+127"]),
    Column("li", "BIGINT", "BIGINT", ["-9223372036854775808", "09223372036854775807"]),
    Column("d11", "DECIMAL(1,1)", "DECIMAL(1,1)", ["-0.5", "+0.5", "00.5", ".5", "-.5", "0"]),
    Column("d38", "DECIMAL(38,0)", "DECIMAL(38,0)", ["+" + "9" * 38, "-" + "9" * 38, "12345678901234567890123",
                                                      "-00012"]),
    Column("d3838", "DECIMAL(38,38)", "DECIMAL(38,38)", ["0." + "1" * 38, "-." + "9" * 38]),
    # A value is kept in its column's scale: 1.005 is 1.01 wherever it arrives, and 1.5, 1.50, 001.500 alike.
    Column("d82", "DECIMAL(8,2)", "DECIMAL(8,2)", ["1.005", "-0.05", "1.5", "1.50", "001.500"]),
    Column("n", "NUMBER", "NUMBER", ["123.456", "-1.5", "0"]),
    # Infinity was written unquoted with i, t or y as separator or quote; a declared FLOAT took 1_0 and 0x1p-3,
    # which the database refuses, and refused blanks around a number, which it takes.
    Column("f", "FLOAT", "FLOAT", ["Infinity", "-Infinity", "NaN", "-0e+00", "1.5e+00", "5e-324", FLOAT_26, " 1.5 ",
                                   ".5", "5."]),
    # A CHAR(n) loses only the blanks that end it, and counts characters, not bytes.
    Column("c3", "CHAR(3)", "CHAR", ["a\u00e9b", "ab", "", "abc  "]),
    Column("vc", "VARCHAR(20)", "VARCHAR(20)", ['say "hi"', "it's", "a,b", "x\ny", "", "  lead", "\u65e5\u672c",
                                                "Infinity", "-"]),
    # Longer than a small load row's half and than the inline threshold of a bind value: deferred in a row
    # and a batch; a bulk load's field is as wide as the column.
    Column("wide", "VARCHAR(64000)", "VARCHAR(64000)", ["\u00e9" * 20000 + "x", "y" * 40000]),
    Column("dt", "DATE", "DATE ANSI", ["2024-02-29", "0001-01-01"]),
    Column("t0", "TIME(0)", "TIME(0)", ["13:14:15", "13:14:15.7", "1:14:15"]),
    Column("t2", "TIME(2)", "TIME(2)", ["13:14:15.123456", "1:14:15.55"]),
    Column("ts0", "TIMESTAMP(0)", "TIMESTAMP(0)", ["2024-02-29 13:14:15.5", "2024-02-29 13:14:15"]),
    Column("ts6", "TIMESTAMP(6)", "TIMESTAMP(6)", ["2024-02-29 13:14:15.123456", "2024-02-29 1:02:03"]),
    Column("tz", "TIME(0) WITH TIME ZONE", "TIME(0) WITH TIME ZONE", ["13:14:15+05:30", "1:14:15.5-08:00"]),
    Column("tsz", "TIMESTAMP(6) WITH TIME ZONE", "TIMESTAMP(6) WITH TIME ZONE", ["2024-02-29 13:14:15.5-08:00"]),
    # A declared INTERVAL refused the texts without the sign position that the column takes undeclared.
    Column("iy", "INTERVAL YEAR(4)", "INTERVAL YEAR(4)", ["5", "-9999", " 12"]),
    Column("iym", "INTERVAL YEAR TO MONTH", "INTERVAL YEAR TO MONTH", ["0-00", "0-0", "-1-11"]),
    Column("ids", "INTERVAL DAY TO SECOND", "INTERVAL DAY TO SECOND", ["3 04:05:06", "-3 04:05:06.5"]),
    Column("ihm", "INTERVAL HOUR TO MINUTE", "INTERVAL HOUR TO MINUTE", ["5:30"]),
    Column("pd", "PERIOD(DATE)", "PERIOD(DATE)", ["2024-01-01,2024-12-31"]),
    Column("js", "JSON", "JSON", ['{"a": [1, "x,y"]}'], bulk=False),
    # A 70,000-byte text declared LONG VARCHAR or CHAR was refused as too large; undeclared it is deferred.
    Column("lv", "CLOB", "LONG VARCHAR", ["z" * 70000], bulk=False),
    Column("lc", "CLOB", "CHAR", ["q" * 70000], bulk=False),
    # A client file's bytes were bound as text whenever they were UTF-8, which a byte column refuses.
    Column("vb", "VARBYTE(10)", "VARBYTE(10)", [b"\x01\x02\x03", b"010203", b"\xff\x00"]),
    Column("by", "BYTE(3)", "BYTE(3)", [b"\x01\x02\x03", b"abc"]),
]
for c in COLUMNS:  # the name of its cases: its type, and its declared type where that is not the only column's
    c.id = c.sql if sum(o.sql == c.sql for o in COLUMNS) == 1 else f"{c.sql} declared {c.declared}"
# (k, column, value) of every value: k counts from 1 in the order above.
ROWS = [(k, c, v) for k, (c, v) in enumerate(((c, v) for c in COLUMNS for v in c.values), 1)]
FAMILIES = ["go", "js", "r"]
READS = [(family, values) for family in FAMILIES for values in ("on", "off")]


def csv_text(names, records):
    """A CSV file as the README lays it out: a field holding the separator, the quote, CR or LF between quotes
    with its quotes doubled, NULL an empty field, the empty text two quotes."""
    def field(v):
        if v is None:
            return ""
        if v == "" or any(ch in v for ch in ',"\r\n'):
            return '"' + v.replace('"', '""') + '"'
        return v
    return "".join(",".join(field(v) for v in record) + "\n" for record in [names] + records)


def delimiters(sep, quote):
    """The escapes that set them, each character between apostrophes ('''' for an apostrophe)."""
    def arg(ch):
        return "''''" if ch == "'" else f"'{ch}'"
    return f"{{fn ostrelda_field_sep({arg(sep)})}}{{fn ostrelda_field_quote({arg(quote)})}}"


def sweep_delimiters(ch):
    """(role, separator, quote) with ch in each role, the other a character that differs from it."""
    return [("separator", ch, "'" if ch == '"' else '"'), ("quote", ";" if ch == "," else ",", ch)]


class Paths:
    """The tables of the paths, each written once, on first use, over the module's connection."""

    def __init__(self, api, conn, tmp):
        self.api, self.conn, self.tmp = api, conn, tmp
        self.tables, self.errors, self.reads, self.columns = {}, {}, {}, {}
        self.path = None

    def ok(self, sql, rows=None, where=""):
        """Runs a request of the path; its error, noted with where it came from, fails the path's cells."""
        err = request(self.api, self.conn, sql, rows)
        if err is not None:
            self.errors.setdefault(self.path, []).append(f"{where or sql[:120]}: {first_line(err)}")
        return err

    def create(self, table, columns):
        assert request(self.api, self.conn, f"CREATE TABLE {table} (k INTEGER, " +
                       ", ".join(f"{c.name} {c.sql}" for c in columns) + ")") is None
        self.columns[table] = columns

    def table(self, path):
        """The table that path wrote (running it the first time)."""
        if path not in self.tables:
            if path != "row":
                self.table("row")
            self.path = path
            table = "p_" + path.replace(" ", "_")
            self.tables[path] = table
            getattr(self, "write_" + path.replace(" ", "_"))(table)
        return self.tables[path]

    # ---- the paths -------------------------------------------------------------------------------------
    def write_row(self, table, declare=False):
        self.create(table, COLUMNS)
        for k, c, v in ROWS:
            escape = f"{{fn ostrelda_parameter(2, {c.declared})}}" if declare else ""
            bound = c.declared_value(v) if declare else (c.letter, v)
            self.ok(escape + f"INSERT INTO {table} (k, {c.name}) VALUES (?, ?)", [[("I", k), bound]], f"row {k}")

    def write_declared_row(self, table):
        self.write_row(table, declare=True)

    def batch(self, table, columns, escape, declare):
        self.create(table, columns)
        names = [c.name for c in columns]
        rows = [[("I", k)] + [(c.declared_value(v) if declare else (c.letter, v)) if c is col else ("N", None)
                              for c in columns] for k, col, v in ROWS if col in columns]
        if declare:
            escape += "".join(f"{{fn ostrelda_parameter({i}, {c.declared})}}" for i, c in enumerate(columns, 2))
        self.ok(escape + f"INSERT INTO {table} (k, {', '.join(names)}) VALUES ({', '.join('?' * (len(names) + 1))})",
                rows, "the batch")

    def write_batch(self, table):
        self.batch(table, COLUMNS, "", False)

    def write_declared_batch(self, table):
        self.batch(table, COLUMNS, "", True)

    def write_load(self, table):
        self.batch(table, [c for c in COLUMNS if c.bulk], LOAD, False)

    def write_declared_load(self, table):
        self.batch(table, [c for c in COLUMNS if c.bulk], LOAD, True)

    def write_csv_import(self, table):
        columns = [c for c in COLUMNS if c.csv]
        self.create(table, columns)
        for c in columns:
            path = self.tmp / f"import {c.name}.csv"
            path.write_text(csv_text(["k", c.name], [[str(k), v] for k, col, v in ROWS if col is c]))
            self.ok(f"INSERT INTO {table} (k, {c.name}) VALUES (?, ?){{fn ostrelda_read_csv({path})}}",
                    where=f"import of {c.name}")

    def write_csv_load(self, table):
        columns = [c for c in COLUMNS if c.csv and c.bulk]
        self.create(table, columns)
        path = self.tmp / "load.csv"
        path.write_text(csv_text(["k"] + [c.name for c in columns],
                                 [[str(k)] + [v if c is col else None for c in columns]
                                  for k, col, v in ROWS if col in columns]))
        self.ok(LOAD + f"INSERT INTO {table} VALUES ({', '.join('?' * (len(columns) + 1))})"
                f"{{fn ostrelda_read_csv({path})}}", where="the load")

    def write_client_file(self, table):
        self.create(table, COLUMNS)
        for k, c, v in ROWS:
            if not takes_value("client file", v):
                continue
            path = self.tmp / f"client {k}.dat"
            path.write_bytes(v if isinstance(v, bytes) else v.encode())
            self.ok(f"INSERT INTO {table} (k, {c.name}) VALUES (?, CLIENTFILE('{path}'))", [[("I", k)]], f"row {k}")

    def export_import(self, table, prefix, name, columns):
        """Each of the columns of the reference exported (prefix: the escapes before the SELECT) into a file
        and the file imported into table."""
        self.create(table, columns)
        reference = self.table("row")
        for c in columns:
            keys = [k for k, col, _ in ROWS if col is c]
            path = self.tmp / f"{name} {c.name}.csv"
            if self.ok(prefix + f"{{fn ostrelda_write_csv({path})}}SELECT k, {c.name} FROM {reference} "
                       f"WHERE k BETWEEN {keys[0]} AND {keys[-1]}", where=f"export of {c.name}") is None:
                self.ok(f"INSERT INTO {table} (k, {c.name}) VALUES (?, ?){{fn ostrelda_read_csv({path})}}",
                        where=f"import of {c.name}")

    def write_csv_export(self, table):
        # Written by the library and read back as it wrote it (its name holds a quote, which is part of it).
        self.export_import(table, "", "it's", [c for c in COLUMNS if c.csv])

    def write_bulk_export_csv(self, table):
        self.export_import(table, EXPORT, "bulk", [c for c in COLUMNS if c.csv and c.bulk])

    # ---- reading ---------------------------------------------------------------------------------------
    def read(self, table, family, values, prefix=""):
        """{k: {column: (letter, value)}} of table as family answers it with values on or off (prefix: the
        escapes before the SELECT; a bulk export reads the columns it carries)."""
        key = (table, family, values, prefix)
        if key not in self.reads:
            names = [c.name for c in self.columns[table] if c.bulk or prefix != EXPORT]
            rows = Rows(self.api, family)
            err, h = rows.create(self.conn, prefix + f"{{fn ostrelda_values_{values}}}SELECT k, {', '.join(names)} "
                                 f"FROM {table}", NO_BINDS)
            assert err is None, err
            got = rows.fetch_all(h)
            assert rows.close(h) is None
            self.reads[key] = {row[0][1]: {n: (letter, same(v)) for n, (letter, v) in zip(names, row[1:])}
                               for row in got}
        return self.reads[key]

    def differences(self, table, column, prefix="", path=None):
        """The cells of column in table (written by path) that differ from the reference, for every read;
        each as (family, values, k, the reference's cell, table's cell)."""
        out = []
        for family, values in READS:
            want = self.read(self.table("row"), family, values)
            got = self.read(table, family, values, prefix)
            for k, c, v in ROWS:
                if c is not column or not takes_value(path, v):
                    continue
                cells = [answer.get(k, {}).get(c.name, "missing") for answer in (want, got)]
                if cells[0] != cells[1]:
                    out.append((family, values, k, *cells))
        return out


def takes_value(path, v):
    """A client file is never empty: the database refuses an empty one."""
    return path != "client file" or len(v) > 0


@pytest.fixture(scope="module")
def paths(api, db):
    _, conn, _, tmp = db
    folder = tmp / "paths"
    folder.mkdir()
    return Paths(api, conn, folder)


def shown(cells):
    """Differences with long values cut."""
    def cut(v):
        return v if not isinstance(v, (str, bytes)) or len(v) <= 40 else v[:20] + "..." + v[-10:]
    return [tuple(cut(x) if not isinstance(x, tuple) else tuple(cut(y) for y in x) for x in cell) for cell in cells]


@pytest.mark.parametrize("column", COLUMNS, ids=lambda c: c.id)
def test_a_single_row_stores_every_value_and_every_family_reads_it_alike(paths, column):
    table = paths.table("row")
    keys = [k for k, c, _ in ROWS if c is column]
    assert not [e for e in paths.errors.get("row", []) if any(e.startswith(f"row {k}: ") for k in keys)]
    for values in ("on", "off"):
        answers = [paths.read(table, family, values) for family in FAMILIES]
        cells = [[a.get(k, {}).get(column.name) for k, c, _ in ROWS if c is column] for a in answers]
        assert cells[0] == cells[1] == cells[2], (values, shown([tuple(c) for c in cells]))
        assert all(cell is not None and cell[0] != "N" for cell in cells[0]), (values, shown([tuple(cells[0])]))


# Each path with the columns it takes: a CSV file carries no bytes, a bulk job no JSON and no CLOB.
PATHS = {
    "declared row": lambda c: True,
    "batch": lambda c: True,
    "declared batch": lambda c: True,
    "load": lambda c: c.bulk,
    "declared load": lambda c: c.bulk,
    "csv import": lambda c: c.csv,
    "csv load": lambda c: c.csv and c.bulk,
    "client file": lambda c: True,
    "csv export": lambda c: c.csv,
    "bulk export csv": lambda c: c.csv and c.bulk,
}
CASES = [(path, c) for path, takes in PATHS.items() for c in COLUMNS if takes(c)]


@pytest.mark.parametrize("path,column", CASES, ids=[f"{path}-{c.id}" for path, c in CASES])
def test_every_path_stores_what_a_single_row_stores(paths, path, column):
    table = paths.table(path)
    cells = paths.differences(table, column, path=path)
    assert not cells, (paths.errors.get(path), shown(cells))


@pytest.mark.parametrize("column", [c for c in COLUMNS if c.bulk], ids=lambda c: c.id)
def test_a_bulk_export_answers_what_the_cursor_answers(paths, column):
    cells = paths.differences(paths.table("row"), column, prefix=EXPORT)
    assert not cells, shown(cells)


@pytest.mark.parametrize("column", [c for c in COLUMNS if c.csv], ids=lambda c: c.id)
def test_a_csv_export_reads_back_with_any_character_of_it_as_separator_or_quote(paths, column):
    # Every character that the column's file holds, as the separator and as the quote, each set by the escape
    # functions: a field that holds either is quoted, whatever its type, and reads back as it was.
    reference = paths.table("row")
    plain = paths.tmp / f"plain {column.name}.csv"
    keys = [k for k, c, _ in ROWS if c is column]
    select = f"SELECT k, {column.name} FROM {reference} WHERE k BETWEEN {keys[0]} AND {keys[-1]}"
    assert request(paths.api, paths.conn, f"{{fn ostrelda_write_csv({plain})}}{select}") is None
    characters = sorted(set(plain.read_text().split("\n", 1)[1]) - {"\n"})
    failed = {}
    for ch in characters:
        for role, sep, quote in sweep_delimiters(ch):
            table = f"sweep_{column.name}_{role}_{ord(ch)}"
            paths.create(table, [column])
            path = paths.tmp / f"sweep {column.name} {role} {ord(ch)}.csv"
            err = request(paths.api, paths.conn, delimiters(sep, quote) + f"{{fn ostrelda_write_csv({path})}}{select}")
            err = err or request(paths.api, paths.conn, delimiters(sep, quote) +
                                 f"INSERT INTO {table} VALUES (?, ?){{fn ostrelda_read_csv({path})}}")
            cells = paths.differences(table, column)
            if err or cells:
                failed[(role, ch)] = first_line(err) if err else shown(cells)[:2]
    assert not failed, failed


# ---- a result set with a column of bytes is not exported ----------------------------------------------

BYTE_TYPES = ["BYTE(4)", "VARBYTE(4)", "LONG VARBYTE", "BLOB"]
BYTE_CODES = {"BYTE(4)": "BYTE (692)", "VARBYTE(4)": "VARBYTE (688)", "LONG VARBYTE": "LONG VARBYTE (696)",
              "BLOB": "BLOB (400)"}


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("nulls", ["values", "NULLs only"])
@pytest.mark.parametrize("column", BYTE_TYPES)
def test_a_csv_export_refuses_a_column_of_bytes_before_any_row(api, db, column, nulls, family):
    # Refused once the columns are known, before any row is written, also when every value of it is NULL;
    # the first line names the file, which holds what it held (the check made it empty).
    _, conn, _, tmp = db
    table = "bytes_" + "".join(ch for ch in column if ch.isalnum()).lower() + ("_null" if nulls != "values" else "")
    if request(api, conn, f"SELECT COUNT(*) FROM {table}") is not None:
        assert request(api, conn, f"CREATE TABLE {table} (k INTEGER, b {column})") is None
        value = ("N", None) if nulls != "values" else ("B", b"\x01\x02\x03\x04")
        assert request(api, conn, f"INSERT INTO {table} VALUES (?, ?)", [[("I", 1), value], [("I", 2), ("N", None)]]) \
            is None
    out = tmp / f"{table} {family}.csv"
    rows = Rows(api, family)
    err, _ = rows.create(conn, "{fn ostrelda_write_csv(%s)}SELECT k, b FROM %s ORDER BY k" % (out, table), NO_BINDS)
    assert err is not None, table
    lines = [line for line in err.splitlines() if not line.startswith(" at ")]
    assert lines[0].endswith(f"The CSV file {out} is incomplete: it holds the first 0 rows of the result set"), err
    assert lines[1].startswith("Caused by ") and (
        f"[Error 546] Cannot export result set to file {out} because a data type of {BYTE_CODES[column]} in "
        "column 2 of the selected table " in lines[1]) and lines[1].endswith(" is not supported for CSV exports."), err
    assert out.read_text() == ""


# ---- a last line ended by CR ------------------------------------------------------------------------------

def test_a_last_line_ended_by_cr_keeps_no_cr_in_its_value(api, db):
    _, conn, dbfile, tmp = db
    # The last line ended by CR alone, or CRs and nothing more, keeps no CR in its last value.
    for table, escape in (("cr_import", ""), ("cr_load", LOAD)):
        assert request(api, conn, f"CREATE TABLE {table} (k INTEGER, s VARCHAR(10))") is None
        path = tmp / f"{table}.csv"
        path.write_bytes(b"k,s\r\n1,x\r\n2,y\r")
        assert request(api, conn, escape + f"INSERT INTO {table} VALUES (?, ?)"
                                  "{fn ostrelda_read_csv(%s)}" % path) is None
        assert stored(dbfile, f"SELECT k, s FROM {table} ORDER BY k") == [(1, "x"), (2, "y")], table
