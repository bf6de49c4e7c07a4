"""What a column stores: each value in one form for its type, whatever path wrote it (a number or a
text in the request, a bind of text or of the type, a batch row, an UPDATE, an INSERT ... SELECT, a
client file, a bulk-load row), so that a WHERE, a SUM, a GROUP BY and an ORDER BY see the value the
fetch answers. One case per value, type and path: a failing value hides no other."""

import decimal
import itertools
import math
import re
import struct

import pytest

import qz2client as cl
import sqlclient as sq
from sqlclient import B
from test_bulk_sessions import bulk_logon, lsn_of
from test_sql import ansi_session, elicit

# type, the value written, the value as the column answers it (an SQL literal's text, hex for bytes),
# a value of the type above it (None: no ORDER BY check), whether a SUM adds it.
STORED = [
    ("DECIMAL(8,2)", "1.005", "1.01", "1.02", True),
    ("DECIMAL(10,2)", "1.50", "1.50", "1.51", True),
    ("DECIMAL(10,2)", "-0.005", "-0.01", "0", True),
    ("DECIMAL(4,2)", "00.5", "0.50", "0.51", True),
    ("DECIMAL(38,2)", "12345678901234567890123.455", "12345678901234567890123.46", "12345678901234567890123.47", True),
    ("DECIMAL(38,2)", "12345678901234567890123.50", "12345678901234567890123.50", "12345678901234567890123.51", True),
    ("DECIMAL(38,0)", "100000000000000000000", "100000000000000000000", "100000000000000000001", True),
    ("DECIMAL(18,0)", "123456789012345678", "123456789012345678", "123456789012345679", True),
    ("DECIMAL(18,1)", "12345678901234567.0", "12345678901234567.0", "12345678901234567.1", True),
    ("NUMBER", "1.50", "1.5", "1.51", True),
    ("NUMBER(5,2)", "1.495", "1.50", "1.51", True),
    ("INTEGER", "-7", "-7", "-6", True),
    ("BIGINT", "9007199254740993", "9007199254740993", "9007199254740994", True),
    # An integer text in exponent form is read exactly, to the ends of its type's range (a SUM of BIGINTs that
    # large overflows).
    ("BIGINT", "9.223372036854775807E+18", "9223372036854775807", None, False),
    ("BIGINT", "-9.223372036854775808E+18", "-9223372036854775808", "-9223372036854775807", False),
    ("BIGINT", "92233720368547758.079E2", "9223372036854775807", None, False),
    ("INTEGER", "2.147483647E+9", "2147483647", None, True),
    ("INTEGER", "-2.147483648e9", "-2147483648", "-2147483647", True),
    ("SMALLINT", "3.2767E+4", "32767", None, True), ("SMALLINT", "-3.2768E4", "-32768", "-32767", True),
    ("BYTEINT", "1.27E+2", "127", None, True), ("BYTEINT", "-1.28e2", "-128", "-127", True),
    ("DECIMAL(38,0)", "9.9999999999999999999999999999999999999E+37", "9" * 38, None, True),
    ("FLOAT", "1.5", "1.5", "1.75", True),
    ("FLOAT", "-0.0", "-0.0", "1", True),
    ("FLOAT", "1e300", "1e300", "1e301", True),
    ("FLOAT", "Infinity", "Infinity", None, True),
    ("FLOAT", "NaN", "NaN", None, False),
    ("CHAR(4)", "ab", "ab", "ac", False),
    ("CHAR(4)", "ab" + " " * 10, "ab", "ac", False),
    ("CHAR(3)", "a\u00e9", "a\u00e9", "b", False),
    ("VARCHAR(5)", "ab ", "ab ", "ac", False),
    ("BYTE(3)", b"\x01\x02", "010200", "010201", False),
    ("VARBYTE(4)", b"\x01\x02\x03", "010203", "010204", False),
    ("BYTE(4)", b"abcd", "61626364", "61626365", False),
    ("DATE", " 2024-02-29 ", "2024-02-29", "2024-03-01", False),
    ("TIME(0)", "13:14:15.7", "13:14:15", "13:14:16", False),
    ("TIME(3)", "9:02:03,5", "09:02:03.500", "10:00:00.000", False),
    ("TIMESTAMP(0)", "2024-02-29 13:14:15.5", "2024-02-29 13:14:15", "2024-02-29 13:14:16", False),
    ("TIMESTAMP(6)", "2024-01-02T03:04:05", "2024-01-02 03:04:05.000000", "2024-01-02 03:04:05.000001", False),
    ("TIME(2) WITH TIME ZONE", "01:02:03.456+05:30", "01:02:03.45+05:30", "01:02:03.46+05:30", False),
    ("TIMESTAMP(0) WITH TIME ZONE", "2024-01-02 03:04:05.9-08:00", "2024-01-02 03:04:05-08:00",
     "2024-01-02 03:04:06-08:00", False),
    ("INTERVAL DAY(2) TO SECOND(1)", "3 04:05:06.75", "3 04:05:06.7", "12 00:00:00.0", False),
    ("INTERVAL YEAR(3) TO MONTH", "-0-00", "0-00", "0-01", False),
    # A month after the years has one or two digits.
    ("INTERVAL YEAR TO MONTH", "0-0", "0-00", "0-01", False),
    ("INTERVAL YEAR(2) TO MONTH", "-5-1", "-5-01", None, False),
    ("PERIOD(DATE)", "2024-01-01, 2024-12-31", "2024-01-01,2024-12-31", None, False),
    ("PERIOD(TIME(2))", "10:00:00, 11:30:00.257", "10:00:00.00,11:30:00.25", None, False),
]

# The paths a value is written by (each writes key 1; a batch keys 1 and 2).
PATHS = ["number", "text", "text bind", "typed bind", "batch", "update", "insert select", "client file", "bulk load"]

# type, a value no column of the type holds, the error.
REFUSED = [
    ("CHAR(3)", "ab   x", 3996), ("CHAR(3)", "abcd", 3996), ("VARCHAR(3)", "abc ", 3996),
    ("TIME(6)", "13:14:15.1234567", 2620), ("TIMESTAMP(6)", "2024-01-02 03:04:05.1234567", 2620),
    ("INTERVAL SECOND(2,6)", "1.1234567", 2620), ("DECIMAL(4,2)", "99.995", 2616),
    ("INTERVAL YEAR TO MONTH", "1-12", 2620), ("INTERVAL YEAR TO MONTH", "1-011", 2620),
    ("INTERVAL DAY(2) TO SECOND(1)", "3 4:05:06.7", 2620), ("INTERVAL DAY(2) TO SECOND(1)", "3 04:5:06", 2620),
    ("BYTE(2)", b"\x01\x02\x03", 3996),
    # Beyond an integer type's range, in exponent form too; beyond a DECIMAL's digits once rounded; beyond the
    # range of a FLOAT (whose largest value is 1.7976931348623157e308): never an infinity.
    ("BIGINT", "9.223372036854775808E+18", 2616), ("BIGINT", "-9.223372036854775809E+18", 2616),
    ("BIGINT", "9223372036854775808", 2616), ("INTEGER", "2.147483648E+9", 2616),
    ("SMALLINT", "-3.2769E+4", 2616), ("BYTEINT", "1.28E+2", 2616),
    ("DECIMAL(38,0)", "9.99999999999999999999999999999999999995E+37", 2616),
    ("FLOAT", "1e400", 2616), ("FLOAT", "-1.8e308", 2616), ("FLOAT", "1.7976931348623159e308", 2616),
]

NUMBERS = ("DECIMAL", "NUMBER", "BYTEINT", "SMALLINT", "INTEGER", "BIGINT", "FLOAT")
INTERVALS = {"INTERVAL DAY TO SECOND": 800, "INTERVAL YEAR TO MONTH": 780, "INTERVAL SECOND": 824}


def is_bytes(t):
    return t.startswith(("BYTE(", "VARBYTE"))


def applies(path, t, written):
    """Whether a path writes values of the type: a number in the request only for the number types, the
    text paths not for byte columns (whose value is written as x'..' there)."""
    if path == "number":
        return literal(t, written) == written
    if path == "typed bind":
        return carried(t, written)
    return not (is_bytes(t) and path in ("text bind", "batch"))


def carried(t, v):
    """Whether the type's own bind form carries the value (an integer within its bytes, a FLOAT's text within a
    double's range)."""
    try:
        typed_bind(t, v)
    except (OverflowError, ValueError):
        return False
    return not t.startswith("FLOAT") or v.strip().lower().lstrip("+-") in ("nan", "infinity") or math.isfinite(float(v))


def literal(t, v):
    """The SQL literal of a value of type t (a text; bytes or their hex for a byte type)."""
    if is_bytes(t):
        return "x'" + (v.hex() if isinstance(v, bytes) else v) + "'"
    if t.startswith(NUMBERS) and re.fullmatch(r"-?[\d.]+(e-?\d+)?", v):
        return v
    for word in ("DATE", "TIMESTAMP", "TIME"):
        if t.startswith(word):
            return f"{word} '{v}'"
    if t.startswith("INTERVAL"):
        return f"INTERVAL {'-' if v.startswith('-') else ''}'{v.lstrip('-')}' {t[len('INTERVAL '):]}"
    return "'" + v.replace("'", "''") + "'"


def where_literal(t, v):
    """The literal a WHERE compares a column with (None: the type has no typed literal)."""
    return None if t.startswith("PERIOD") else literal(t, v)


def int_date(text):
    y, m, d = map(int, text.strip().split("-"))
    return sq.int_date(y, m, d)


def binary_time(text):
    hms, _, frac = text.strip().replace(",", ".").partition(".")
    h, mi, s = map(int, hms.split(":"))
    return struct.pack(">IBB", s * 1000000 + int(frac.ljust(6, "0")[:6] or 0), h, mi)


def typed_bind(t, v):
    """The layout and bytes of a value bound as its type's own form."""
    if is_bytes(t):
        v = v if isinstance(v, bytes) else bytes.fromhex(v)
        return B(692 if t.startswith("BYTE") else 688, len(v)), v
    if t.startswith("DECIMAL"):
        d = decimal.Decimal(v)
        scale = max(0, -d.as_tuple().exponent)
        precision = max(len(d.as_tuple().digits), scale, 1)
        size = 1 if precision <= 2 else 2 if precision <= 4 else 4 if precision <= 9 else 8 if precision <= 18 else 16
        unscaled = int(d.scaleb(scale, decimal.Context(prec=80)))
        return B(484, precision=precision, scale=scale), unscaled.to_bytes(size, "big", signed=True)
    if t.startswith("NUMBER"):
        sign, digits, exp = decimal.Decimal(v).normalize().as_tuple()
        n = int("".join(map(str, digits))) * (-1 if sign else 1)
        return B(604, 18), b"" if n == 0 else struct.pack(">h", -exp) + n.to_bytes((n.bit_length() + 8) // 8, "big",
                                                                                     signed=True)
    if t.startswith(("BYTEINT", "SMALLINT", "INTEGER", "BIGINT")):
        size = {"BYTEINT": 1, "SMALLINT": 2, "INTEGER": 4, "BIGINT": 8}[t]
        code = {1: 756, 2: 500, 4: 496, 8: 600}[size]
        return B(code, size), int(decimal.Decimal(v)).to_bytes(size, "big", signed=True)
    if t.startswith("FLOAT"):
        return B(480, 8), struct.pack(">d", float(v))
    if t.startswith("DATE"):
        return B(752, 4), int_date(v)
    if t.startswith("PERIOD(DATE"):
        return B(832, precision=8), b"".join(int_date(p) for p in v.split(","))
    if t.startswith("PERIOD(TIME"):
        return B(836, precision=12, scale=6), b"".join(binary_time(p) for p in v.split(","))
    code = 448
    if t.startswith(("TIME", "TIMESTAMP")):
        code = {"TIME": 760, "TIMESTAMP": 764}[t.split("(")[0]] + (8 if "ZONE" in t else 0)
    elif t.startswith("INTERVAL"):
        code = INTERVALS[re.sub(r"\(\d+(,\d+)?\)", "", t)]
    elif t.startswith("CHAR"):
        code = 452
    data = v.encode()
    return B(code, max(len(data), 1)), data


TABLES = itertools.count(1)


class Table:
    """A table of one typed column v (and a key k) on a session of its own."""

    def __init__(self, g, t):
        self.g, self.t, self.name = g, t, f"s{next(TABLES)}"
        self.c = cl.GatewayClient(g.db_port)
        assert sq.flavors(self.c.logon("alice", "s3cret-pw"))[0] == 8
        self.ok(f"CREATE TABLE {self.name} (k INTEGER, v {t})")

    def request(self, sql, **kw):
        return sq.request(self.c, sql, **kw)

    def ok(self, sql, **kw):
        ps = cl.parcels_of(self.request(sql, **kw))
        assert ps[0][0] == 8, (sql, sq.failure(ps[0][1]) if ps[0][0] == 9 else ps)
        return ps

    def rows(self, sql, **kw):
        return [r[1:] for r in sq.rows_of(self.request(sql, **kw))]

    def write(self, path, v):
        """Writes v by the path (key 1; a batch also key 2); returns the answer's first parcel, and for a bulk
        load the error codes of error table 1."""
        t, n = self.t, self.name
        text = v.decode("latin-1") if isinstance(v, bytes) else v
        if path == "number":
            return self.first(f"INSERT INTO {n} VALUES (1, {v})")
        if path == "text":
            return self.first(f"INSERT INTO {n} VALUES (1, {literal(t, v) if is_bytes(t) else literal('', text)})")
        if path in ("text bind", "batch"):
            keys = (1, 2) if path == "batch" else (1,)
            return self.first(f"INSERT INTO {n} VALUES (?, ?)", binds=[B(496, 4), B(448, max(len(v.encode()), 1))],
                              rows=[[struct.pack(">i", k), v.encode()] for k in keys])
        if path == "typed bind":
            b, data = typed_bind(t, v)
            return self.first(f"INSERT INTO {n} VALUES (1, ?)", binds=[b], rows=[[data]])
        written = literal(t, v) if is_bytes(t) else literal("", text)
        if path == "update":
            self.ok(f"INSERT INTO {n} VALUES (1, NULL)")
            return self.first(f"UPDATE {n} SET v = {written} WHERE k = 1")
        if path == "insert select":
            return self.first(f"INSERT INTO {n} SELECT 1, {written}")
        if path == "client file":
            first = self.request(f"INSERT INTO {n} VALUES (1, CLIENTFILE('value.dat'))")
            assert sq.flavors(first) == [151]
            return cl.parcels_of(elicit(self.c, sq.req_no(first), [v if isinstance(v, bytes) else v.encode()])[0])[0]
        return self.bulk_load(v)

    def first(self, sql, **kw):
        return cl.parcels_of(self.request(sql, **kw))[0]

    def bulk_load(self, v):
        n = self.name
        control, ps = bulk_logon(self.g, function=1)
        lsn = lsn_of(ps)[0]
        field = "VARBYTE(64)" if is_bytes(self.t) else "VARCHAR(64)"
        for sql in (f'BEGIN LOADING "alice"."{n}" ERRORFILES "alice"."{n}_e1", "alice"."{n}_e2" WITH INTERVAL',
                    f'USING "F_k" (VARCHAR(5)), "F_v" ({field}), "RowNumber" (INTEGER) INSERT INTO "alice"."{n}" '
                    '( "k", "v" ) VALUES ( :"F_k", :"F_v" )'):
            assert sq.flavors(control.start(sql))[0] == 8, sql
        data, _ = bulk_logon(self.g, "brimfill", lsn, 2)
        value = v if isinstance(v, bytes) else v.encode()
        body = bytes(1) + struct.pack(">H", 1) + b"1" + struct.pack(">H", len(value)) + value + struct.pack(">i", 1)
        answer = data.exchange(5, [cl.parcel(68, body), cl.parcel(4, struct.pack(">H", 0xFE50))])
        assert sq.flavors(answer)[0] == 8
        assert sq.flavors(control.start("END LOADING"))[0] == 8
        errors = [struct.unpack(">i", r)[0] for r in self.rows(f"SELECT ErrorCode FROM {n}_e1")]
        for c in (data, control):
            c.close()
        return errors

    def close(self):
        """Drops the table (and a bulk load's error tables) and ends the session: the module's cases share
        one database, whose schema every session reads again after each change, so tables left behind would
        make each case slower than the one before."""
        for n in (self.name, f"{self.name}_e1", f"{self.name}_e2"):
            self.request(f"DROP TABLE IF EXISTS {n}")
        self.c.close()


def by_path(cases):
    """Each case with each path that writes its value."""
    return pytest.mark.parametrize(
        "path," + ",".join(CASE_FIELDS[len(cases[0])]),
        [(path, *c) for c in cases for path in PATHS if applies(path, c[0], c[1])],
        ids=[f"{c[0]} {c[1]!r} {path}" for c in cases for path in PATHS if applies(path, c[0], c[1])])


CASE_FIELDS = {5: ("t", "written", "answered", "above", "adds"), 3: ("t", "written", "code")}


@by_path(STORED)
def test_a_value_is_stored_in_one_form_whatever_path_wrote_it(module_gateway, path, t, written, answered, above, adds):
    """The value written by the path and the same value written as the literal of what the column answers
    are one value: the same record field, found by a WHERE with that literal and with a bind of the type,
    one group, a SUM of both, and sorted below a greater value."""
    tab = Table(module_gateway, t)
    n = tab.name
    try:
        if path == "bulk load":
            assert tab.write(path, written) == []  # a load needs its table empty
        tab.ok(f"INSERT INTO {n} VALUES (0, {literal(t, answered)})")
        if above is not None:
            tab.ok(f"INSERT INTO {n} VALUES (99, {literal(t, above)})")
        if path != "bulk load":
            f, body = tab.write(path, written)
            assert f == 8, sq.failure(body)
        keys = [0, 1, 2] if path == "batch" else [0, 1]
        assert [r[:4] for r in tab.rows(f"SELECT k, v FROM {n} WHERE k < 99 ORDER BY k")] == [
            struct.pack(">i", k) for k in keys]
        fields = {r[4:] for r in tab.rows(f"SELECT k, v FROM {n} WHERE k < 99")}
        assert len(fields) == 1, fields
        count = struct.pack(">i", len(keys))
        if answered != "NaN":  # NaN equals nothing, itself neither
            compared = where_literal(t, answered)
            if compared is not None:
                assert tab.rows(f"SELECT COUNT(*) FROM {n} WHERE v = {compared}") == [count]
            b, data = typed_bind(t, answered)
            assert tab.rows(f"SELECT COUNT(*) FROM {n} WHERE v = ?", binds=[b], rows=[[data]]) == [count]
        assert tab.rows(f"SELECT COUNT(*) FROM {n} WHERE k < 99 GROUP BY v") == [count]
        if adds:
            total, = struct.unpack(">d", tab.rows(f"SELECT CAST(SUM(v) AS REAL) FROM {n} WHERE k < 99")[0])
            assert total == pytest.approx(float(decimal.Decimal(answered) * len(keys)), rel=1e-12)
        if above is not None:
            assert tab.rows(f"SELECT k FROM {n} ORDER BY v, k") == [struct.pack(">i", k) for k in keys + [99]]
    finally:
        tab.close()


@by_path(REFUSED)
def test_a_value_no_column_of_the_type_holds_is_refused_whatever_path_wrote_it(module_gateway, path, t, written, code):
    tab = Table(module_gateway, t)
    try:
        if path == "bulk load":
            assert tab.write(path, written) == [code]
        else:
            f, body = tab.write(path, written)
            assert f == 9 and sq.failure(body)[0] == code, (f, body)
        assert tab.rows(f"SELECT COUNT(*) FROM {tab.name} WHERE v IS NOT NULL") == [struct.pack(">i", 0)]
    finally:
        tab.close()


def undo_in_a_transaction(tab, n):
    tab.ok("BT")
    tab.ok(f"INSERT INTO {n} VALUES (1, '1.005')")
    assert tab.first("ROLLBACK")[0] == 9


def undo_a_failed_request(tab, n):
    assert tab.first(f"INSERT INTO {n} VALUES (1, '1.005'); INSERT INTO no_such_table VALUES (1)")[0] == 9


def undo_a_failed_statement_in_ansi_mode(tab, n):
    # The failure undoes the request; the session's transaction goes on (the next write commits it).
    tab.c.close()
    tab.c = ansi_session(tab.g)
    assert tab.first(f"INSERT INTO {n} VALUES (1, '1.005'); INSERT INTO no_such_table VALUES (1)")[0] == 9


def undo_a_failed_batch_row(tab, n):
    rows = [[struct.pack(">i", 1), b"1.2.3"], [struct.pack(">i", 3), b"1.005"]]
    tab.ok(f"INSERT INTO {n} VALUES (?, ?)", binds=[B(496, 4), B(448, 5)], rows=rows, independent=True)
    tab.ok(f"DELETE FROM {n}")


def undo_a_prepared_request(tab, n):
    tab.ok(f"INSERT INTO {n} VALUES (1, '1.005')", rpo=b"S")


@pytest.mark.parametrize("undo", [undo_in_a_transaction, undo_a_failed_request, undo_a_failed_statement_in_ansi_mode,
                                  undo_a_failed_batch_row, undo_a_prepared_request], ids=lambda f: f.__name__)
def test_what_a_rollback_undoes_leaves_the_next_write_stored_in_its_form(module_gateway, undo):
    """A rollback undoes the work of the request or the row, and with it what the session made so that
    its writes keep a column's form: the next write is kept in that form too."""
    tab = Table(module_gateway, "DECIMAL(8,2)")
    n = tab.name
    try:
        undo(tab, n)
        tab.ok(f"INSERT INTO {n} VALUES (2, '1.005'); COMMIT" if undo is undo_a_failed_statement_in_ansi_mode
               else f"INSERT INTO {n} VALUES (2, '1.005')")
        assert tab.rows(f"SELECT k FROM {n} WHERE v = 1.01") == [struct.pack(">i", 2)]
    finally:
        tab.close()


@pytest.mark.parametrize("again,written,kept", [("DECIMAL(8,2)", "1.005", "1.01"), ("DECIMAL(8,1)", "1.05", "1.1")])
def test_a_table_made_again_by_another_session_keeps_the_form_of_its_new_columns(module_gateway, again, written,
                                                                                 kept):
    tab = Table(module_gateway, "DECIMAL(8,2)")
    n = tab.name
    other = Table(module_gateway, "INTEGER")
    try:
        tab.ok(f"INSERT INTO {n} VALUES (1, '1.005')")
        other.ok(f"DROP TABLE {n}")
        other.ok(f"CREATE TABLE {n} (k INTEGER, v {again})")
        tab.ok(f"INSERT INTO {n} VALUES (2, '{written}')")
        assert tab.rows(f"SELECT k FROM {n} WHERE v = {kept}") == [struct.pack(">i", 2)]
    finally:
        tab.close()
        other.close()


# type, a value written into the column (as its literal), a text compared with the column, and whether the
# column holds the value the text writes (None: the text is no value of the type, and the comparison is refused
# with 2620, as a database refuses to convert it). The text is read as a value of the column's type at that
# type's full precision, as a literal of the type is: 1.005 is not the 1.01 that a DECIMAL(8,2) keeps for it.
COMPARED = [
    ("DECIMAL(8,2)", "1.005", "1.01", True), ("DECIMAL(8,2)", "1.005", " +01.010 ", True),
    ("DECIMAL(8,2)", "1.005", "1.005", False), ("DECIMAL(8,2)", "1.01", "101e-2", True),
    ("DECIMAL(38,2)", "12345678901234567890123.455", "12345678901234567890123.46", True),
    ("DECIMAL(38,2)", "12345678901234567890123.46", "1.234567890123456789012346E+22", True),
    ("DECIMAL(38,2)", "12345678901234567890123.46", "12345678901234567890123.47", False),
    ("NUMBER", "1.50", "1.5", True), ("NUMBER(5,2)", "1.495", "1.50", True),
    ("FLOAT", "1.5", "15e-1", True), ("FLOAT", "Infinity", " infinity", True),
    ("FLOAT", "Infinity", "-Infinity", False),
    ("INTEGER", "7", "7.0", True), ("INTEGER", "7", "7.5", False), ("INTEGER", "-7", " -7 ", True),
    ("BIGINT", "9007199254740993", "9007199254740993", True),
    ("BIGINT", "9223372036854775807", "9.223372036854775807E+18", True), ("BYTEINT", "-128", "-1.28e2", True),
    ("SMALLINT", "5", "+5", True),
    ("DATE", "2024-02-29", " 2024-02-29 ", True), ("DATE", "2024-02-29", "2024-03-01", False),
    ("TIME(0)", "13:14:15.7", "13:14:15", True), ("TIME(3)", "9:02:03,5", "09:02:03.5", True),
    ("TIMESTAMP(0)", "2024-01-02 03:04:05.9", "2024-01-02T03:04:05", True),
    ("TIMESTAMP(6)", "2024-01-02 03:04:05.5", "2024-01-02 03:04:05.500", True),
    ("TIME(2) WITH TIME ZONE", "01:02:03.456+05:30", "1:02:03.45+05:30", True),
    ("TIMESTAMP(0) WITH TIME ZONE", "2024-01-02 03:04:05-08:00", "2024-01-02T03:04:05-08:00", True),
    ("INTERVAL DAY(2) TO SECOND(1)", "3 04:05:06.75", "  3 04:05:06.7", True),
    ("INTERVAL YEAR(3) TO MONTH", "-0-00", "0-00", True), ("INTERVAL YEAR(3) TO MONTH", "12-03", "-12-03", False),
    ("PERIOD(DATE)", "2024-01-01,2024-12-31", "2024-01-01, 2024-12-31", True),
    ("DECIMAL(8,2)", "1", "abc", None), ("INTEGER", "1", "1x", None), ("DATE", "2024-02-29", "2024-02-30", None),
    ("TIMESTAMP(0)", "2024-01-02 03:04:05", "soon", None), ("INTERVAL YEAR TO MONTH", "0-00", "0-0", True),
    ("INTERVAL YEAR TO MONTH", "0-00", "0-000", None),
]


def text_bind(text):
    return {"binds": [B(448, max(len(text.encode()), 1))], "rows": [[text.encode()]]}


def two_text_binds(text):
    return {"binds": [B(448, max(len(text.encode()), 1))] * 2, "rows": [[text.encode()] * 2]}


def quoted(text):
    return "'" + text.replace("'", "''") + "'"


# How a statement compares the column v of table n (key k = 1) with the text: the request, its binds, and the
# request that then counts the rows the comparison found.
COMPARISONS = {
    "literal": lambda n, x: (f"SELECT COUNT(*) FROM {n} WHERE v = {quoted(x)}", {}, None),
    "literal on the left": lambda n, x: (f"SELECT COUNT(*) FROM {n} WHERE {quoted(x)} = v", {}, None),
    "text bind": lambda n, x: (f"SELECT COUNT(*) FROM {n} WHERE v = ?", text_bind(x), None),
    "qualified": lambda n, x: (f"SELECT COUNT(*) FROM {n} AS t WHERE t.v = ? AND t.k = 1", text_bind(x), None),
    "in a join": lambda n, x: (f"SELECT COUNT(*) FROM {n} a JOIN {n} b ON a.k = b.k AND b.v = ?", text_bind(x),
                               None),
    "in a list": lambda n, x: (f"SELECT COUNT(*) FROM {n} WHERE v IN (?, {quoted(x)})", text_bind(x), None),
    "between": lambda n, x: (f"SELECT COUNT(*) FROM {n} WHERE v BETWEEN ? AND ?", two_text_binds(x), None),
    "not unequal": lambda n, x: (f"SELECT COUNT(*) FROM {n} WHERE NOT v <> {quoted(x)}", {}, None),
    "update": lambda n, x: (f"UPDATE {n} SET k = 2 WHERE v = ?", text_bind(x), f"SELECT COUNT(*) FROM {n} WHERE k = 2"),
    "delete": lambda n, x: (f"DELETE FROM {n} WHERE {quoted(x)} = v", {},
                            f"SELECT 1 - COUNT(*) FROM {n}"),
}


@pytest.mark.parametrize("form", COMPARISONS)
@pytest.mark.parametrize("t,written,text,same", COMPARED, ids=[f"{c[0]} {c[1]!r} {c[2]!r}" for c in COMPARED])
def test_a_text_compared_with_a_column_is_read_as_a_value_of_its_type(module_gateway, t, written, text, same, form):
    """A text literal or a text bind that a WHERE, an ON, an IN list or a BETWEEN compares with a typed column is
    the value it writes in the column's type, however the column keeps it, as a value of the type bound in its
    own form is (a TIMESTAMP bound as text): a DECIMAL, an integer, a FLOAT, a date, a time, an interval."""
    tab = Table(module_gateway, t)
    n = tab.name
    try:
        tab.ok(f"INSERT INTO {n} VALUES (1, {literal(t, written)})")
        sql, kw, count = COMPARISONS[form](n, text)
        answer = tab.request(sql, **kw)
        f, body = cl.parcels_of(answer)[0]
        if same is None:
            assert f == 9 and sq.failure(body)[0] == 2620, (f, body)
            return
        assert f == 8, sq.failure(body)
        found = tab.rows(count) if count else [r[1:] for r in sq.rows_of(answer)]
        assert found == [struct.pack(">i", int(same))], found
    finally:
        tab.close()
