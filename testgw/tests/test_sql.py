"""The gateway as a SQL server: typed columns in metadata and records, binds,
Continue and Cancel, transactions, batches, elicited data and files,
procedures, the statements the driver sends itself, strict checks and the
request fault switches."""

import itertools
import sqlite3
import struct
import threading
import time

import pytest

import qz2client as cl
import sqlclient as sq
from conftest import HANG_GUARD
from sqlclient import B
from testgw import config as gwconfig
from testgw import engine, otypes, sqltext


def session(g, user="alice", password="s3cret-pw"):
    c = cl.GatewayClient(g.db_port)
    assert sq.flavors(c.logon(user, password))[0] == 8
    return c


def ok(msg):
    ps = cl.parcels_of(msg)
    assert ps[0][0] in (8, 205), sq.failure(ps[0][1]) if ps[0][0] in (9, 49) else ps
    return ps


# type text, SQL literal, DataInfo entry after the two type bytes (hex), record field (hex)
GOLDEN = [
    ("BYTEINT", "7", "0001", "07"),
    ("SMALLINT", "-2", "0002", "fffe"),
    ("INTEGER", "42", "0004", "0000002a"),
    ("BIGINT", "1099511627776", "0008", "0000010000000000"),
    ("FLOAT", "1.5", "0008", "3ff8000000000000"),
    ("DECIMAL(10,2)", "12.34", "0a02", "00000000000004d2"),
    ("DECIMAL(38,0)", "'12345678901234567890123456789012345678'", "2600",
     (12345678901234567890123456789012345678).to_bytes(16, "big").hex()),
    ("DECIMAL(4,1)", "-0.5", "0401", "fffb"),
    ("NUMBER", "100", "0012", "03fffe01"),
    ("NUMBER(10,2)", "'1.495'", "0012", "0300010f"),
    ("CHAR(4)", "'ab'", "0010", "6162" + "20" * 14),  # the UTF-8 bytes of 4 characters, 4 each
    ("VARCHAR(10)", "'h\u00e9llo'", "000a", "000668c3a96c6c6f"),
    ("BYTE(3)", "x'0a0b'", "0003", "0a0b00"),
    ("VARBYTE(5)", "x'ff'", "0005", "0001ff"),
    ("DATE", "'2024-02-29'", "0004", sq.int_date(2024, 2, 29).hex()),
    ("TIME(0)", "'13:14:15'", "0008", b"13:14:15".hex()),
    ("TIMESTAMP(2)", "'2024-01-02 03:04:05.678'", "0016", b"2024-01-02 03:04:05.67".hex()),
    ("TIME(3) WITH TIME ZONE", "'01:02:03.5+05:30'", "0012", b"01:02:03.500+05:30".hex()),
    ("TIMESTAMP(0) WITH TIME ZONE", "'2024-01-02 03:04:05-08:00'", "0019", b"2024-01-02 03:04:05-08:00".hex()),
    ("INTERVAL DAY(2) TO SECOND(1)", "'3 04:05:06.7'", "000e", b"  3 04:05:06.7".hex()),
    ("INTERVAL YEAR(3) TO MONTH", "'-12-03'", "0007", b"- 12-03".hex()),
    ("INTERVAL SECOND(2,3)", "'7.25'", "0007", b"  7.250".hex()),
    ("PERIOD(DATE)", "'2024-01-01,2024-12-31'", "0800", sq.int_date(2024, 1, 1).hex() + sq.int_date(2024, 12, 31).hex()),
    ("PERIOD(TIME(2))", "'10:00:00,11:30:00.25'", "0c02",
     struct.pack(">IBB", 0, 10, 0).hex() + struct.pack(">IBB", 250000, 11, 30).hex()),
    ("PERIOD(TIMESTAMP(0) WITH TIME ZONE)", "'2024-01-02 03:04:05+01:00,2024-01-02 04:00:00-00:30'", "1800",
     "0018" + struct.pack(">IHBBBB", 5000000, 2024, 1, 2, 3, 4).hex() + "1100"
     + struct.pack(">IHBBBB", 0, 2024, 1, 2, 4, 0).hex() + "001e"),
]
CODES = {"BYTEINT": 756, "SMALLINT": 500, "INTEGER": 496, "BIGINT": 600, "FLOAT": 480, "DECIMAL": 484,
         "NUMBER": 604, "CHAR": 452, "VARCHAR": 448, "BYTE": 692, "VARBYTE": 688, "DATE": 752, "TIME(0)": 760,
         "TIMESTAMP(2)": 764, "TIME(3) WITH": 768, "TIMESTAMP(0) WITH": 772, "INTERVAL DAY": 800,
         "INTERVAL YEAR": 780, "INTERVAL SECOND": 824, "PERIOD(DATE)": 832, "PERIOD(TIME(2))": 836,
         "PERIOD(TIMESTAMP": 848}


def code_of(t):
    return next(v for k, v in CODES.items() if t.startswith(k))


TABLES = itertools.count(1)


def table(c, columns, *rows):
    """A table of its own on the session (name returned), with the columns and rows (SQL texts)."""
    name = f"x{next(TABLES)}"
    ok(sq.request(c, f"CREATE TABLE {name} ({columns})"))
    for row in rows:
        ok(sq.request(c, f"INSERT INTO {name} VALUES ({row})"))
    return name


def code_or_0(msg):
    ps = cl.parcels_of(msg)
    return sq.failure(ps[0][1])[0] if ps[0][0] == 9 else 0


@pytest.mark.parametrize("t,lit,info,field", GOLDEN, ids=[g[0] for g in GOLDEN])
def test_golden_metadata_and_records_of_each_type(module_gateway, t, lit, info, field):
    c = session(module_gateway)
    name = table(c, f"k INTEGER NOT NULL, c {t}", f"1, {lit}", "2, NULL")
    ps = ok(sq.request(c, f"SELECT c FROM {name} ORDER BY k"))
    assert [f for f, _ in ps] == [8, 71, 10, 10, 11, 12]
    code = code_of(t)
    assert ps[1][1].hex() == "0001" + f"{code + 1:04x}" + info
    assert ps[2][1].hex() == "00" + field
    null_field = {604: "00", 688: "0000", 448: "0000", 848: "0000"}.get(code, "00" * (len(field) // 2))
    assert ps[3][1].hex() == "80" + null_field
    c.close()


@pytest.mark.parametrize("t,value", [("SMALLINT", "100000"), ("DECIMAL(10,2)", "123456789.5")])
def test_a_value_out_of_its_columns_range_is_refused_when_it_would_be_stored(module_gateway, t, value):
    c = session(module_gateway)
    name = table(c, f"k INTEGER NOT NULL, c {t}", "1, NULL")
    ps = cl.parcels_of(sq.request(c, f"INSERT INTO {name} VALUES (3, {value})"))
    assert [f for f, _ in ps] == [9, 12] and sq.failure(ps[0][1])[0] == 2616
    assert len(sq.rows_of(sq.request(c, f"SELECT c FROM {name}"))) == 1
    c.close()


# A statement (on a table {s} of VARCHAR(20), INTEGER and VARBYTE(4) columns holding a row, a table {d}
# of a key, date, time, interval, period, DECIMAL(5,2), JSON and zoned columns holding a row), its bind
# values and the error that refuses it.
REFUSALS = [
    ("INSERT INTO {s} (v) VALUES ('" + "y" * 30 + "')", {}, 3996),
    ("INSERT INTO {s} (v) VALUES (?)", {"binds": [B(448, 30)], "rows": [[b"y" * 30]]}, 3996),
    ("UPDATE {s} SET v = v || '" + "y" * 20 + "'", {}, 3996),
    ("INSERT INTO {s} (n) VALUES ('abc')", {}, 2620),
    ("INSERT INTO {s} (n) VALUES (?)", {"binds": [B(448, 3)], "rows": [[b"abc"]]}, 2620),
    ("INSERT INTO {s} (n) VALUES (3000000000)", {}, 2616),
    ("INSERT INTO {s} (v) VALUES (x'00')", {}, 3532),
    ("INSERT INTO {s} (b) VALUES ('ab')", {}, 3532),
    ("INSERT INTO {s} (b) VALUES (x'0102030405')", {}, 3996),
    ("INSERT INTO {d} (dt) VALUES ('not-a-date')", {}, 2620),
    ("INSERT INTO {d} (dt) VALUES (?)", {"binds": [B(448, 10)], "rows": [[b"2024-02-30"]]}, 2620),
    ("INSERT INTO {d} (k, dt) VALUES (?, ?)", {"binds": [B(496, 4), B(448, 10)],
                                                "rows": [[struct.pack(">i", 2), b"2024-01-03"],
                                                         [struct.pack(">i", 3), b"soon"]]}, 2620),
    ("UPDATE {d} SET ts = '2024-01-02 25:00:00'", {}, 2620),
    ("INSERT INTO {d} (iv) VALUES ('5:75')", {}, 2620),
    ("INSERT INTO {d} (p) VALUES ('2024-01-01')", {}, 2620),
    ("INSERT INTO {d} (m) VALUES ('1.2.3')", {}, 2620),
    ("UPDATE {d} SET m = m + 0.005", {}, 2616),
    ("INSERT INTO {d} (j) VALUES ('{{k: 1}}')", {}, 2620),
    ("INSERT INTO {d} (m) VALUES (x'01')", {}, 3532),
] + [
    # Zone displacements out of range, as literals, as text binds and as typed binds.
    case for col, code, value in (("tz", 768, "10:00:00+99:00"), ("tz", 768, "10:00:00+05:99"),
                                  ("tsz", 772, "2024-01-01 10:00:00+25:00"))
    for case in ((f"INSERT INTO {{d}} ({col}) VALUES ('{value}')", {}, 2620),
                 (f"INSERT INTO {{d}} ({col}) VALUES (?)", {"binds": [B(448, len(value))], "rows": [[value.encode()]]},
                  2620),
                 (f"INSERT INTO {{d}} ({col}) VALUES (?)", {"binds": [B(code, len(value))], "rows": [[value.encode()]]},
                  2620))
]


@pytest.mark.parametrize("sql,kw,code", REFUSALS, ids=[f"{r[0]} {i}" for i, r in enumerate(REFUSALS)])
def test_values_a_column_cannot_hold_are_refused(module_gateway, sql, kw, code):
    """Too long, of the wrong type, no value of the type or out of range: refused as a database
    refuses them, whether written as a literal, bound, made by an UPDATE or a row of a batch, and
    the table keeps what it had and answers it."""
    c = session(module_gateway)
    s = table(c, "v VARCHAR(20), n INTEGER, b VARBYTE(4)", "'x', 1, x'01'")
    d = table(c, "k INTEGER, dt DATE, ts TIMESTAMP(0), iv INTERVAL HOUR(2) TO MINUTE, p PERIOD(DATE), "
                 "m DECIMAL(5,2), j JSON, tz TIME(0) WITH TIME ZONE, tsz TIMESTAMP(0) WITH TIME ZONE",
              "1, '2024-01-02', '2024-01-02 03:04:05', '5:30', '2024-01-01,2024-02-01', 999.99, '[1]', "
              "'10:00:00+14:00', '2024-01-01 10:00:00-12:00'")
    ps = cl.parcels_of(sq.request(c, sql.format(s=s, d=d), **kw))
    assert ps[0][0] == 9 and sq.failure(ps[0][1])[0] == code, ps
    assert sq.rows_of(sq.request(c, f"SELECT v, n FROM {s}")) == [b"\x00\x00\x01x\x00\x00\x00\x01"]
    assert len(sq.rows_of(sq.request(c, f"SELECT * FROM {d}"))) == 1
    c.close()


def test_a_varchar_value_beyond_a_varchar_field_is_answered_whole_as_a_clob(module_gateway):
    # A VARCHAR value longer than a VARCHAR field can carry (64 KB).
    c = session(module_gateway)
    w = table(c, "v VARCHAR(64000) CHARACTER SET UNICODE", "replace(hex(zeroblob(35000)), '00', '\u00e9')")
    text = ("\u00e9" * 35000).encode()  # 35000 characters, 70000 bytes
    ps = ok(sq.request(c, f"SELECT v FROM {w}"))
    assert [f for f, _ in ps] == [8, 71, 10, 11, 12]
    assert ps[1][1][2:4].hex() == f"{416 + 1:04x}"
    assert ps[2][1] == b"\x00" + struct.pack(">Q", len(text)) + text
    c.close()


# type text, a value as it reaches SQLite, the kind of error that refuses it
# (None: the column holds it)
HOLDS = [
    ("TIME(6)", "13:14:15.1234567", "bad_data"), ("INTERVAL SECOND(2,6)", "1.1234567", "bad_data"),
    ("FLOAT", "NaN", None), ("FLOAT", " -infinity ", None), ("FLOAT", "+Inf", "bad_data"), ("FLOAT", -0.0, None),
    ("FLOAT", b"\x00" * 8, "type"), ("CHAR(3)", "a\u00e9b", None), ("CHAR(3)", "a\u00e9bc", "too_long"),
    ("CHAR(3)", "ab" + " " * 7, None), ("CHAR(3)", "ab   x", "too_long"), ("VARCHAR(3)", "abc ", "too_long"),
    ("DATE", "2024-02-29", None), ("DATE", " 2024-02-29 ", None), ("DATE", "not-a-date", "bad_data"),
    ("DATE", "2023-02-29", "bad_data"), ("DATE", "2024-13-01", "bad_data"), ("DATE", "0000-01-01", "bad_data"),
    ("DATE", "2024-1-01", "bad_data"), ("DATE", "2024-02-29 10:00:00", "bad_data"), ("DATE", 20240229, "bad_data"),
    ("DATE", b"\x01", "type"),
    ("TIME(3)", "13:14:15", None), ("TIME(3)", "1:02:03,5", None), ("TIME(3)", "24:00:00", "bad_data"),
    ("TIME(3)", "12:60:00", "bad_data"), ("TIME(3)", "12:00", "bad_data"), ("TIME(3)", "12:00:00.", "bad_data"),
    ("TIME(3)", "12:00:00+01:00", "bad_data"),
    ("TIMESTAMP(2)", "2024-01-02 03:04:05.678", None), ("TIMESTAMP(0)", "2024-01-02T03:04:05", None),
    ("TIMESTAMP(0)", "2024-01-02", None), ("TIMESTAMP(0)", "2024-01-02x03:04:05", "bad_data"),
    ("TIMESTAMP(0)", "2024-02-30 00:00:00", "bad_data"), ("TIMESTAMP(0)", "2024-01-02 03:04", "bad_data"),
    ("TIME(3) WITH TIME ZONE", "01:02:03.5+05:30", None), ("TIME(0) WITH TIME ZONE", "01:02:03", "bad_data"),
    ("TIME(0) WITH TIME ZONE", "01:02:03+05:30 ", "bad_data"),
    ("TIME(0) WITH TIME ZONE", "10:00:00+99:00", "bad_data"), ("TIME(0) WITH TIME ZONE", "10:00:00+05:99", "bad_data"),
    ("TIME(0) WITH TIME ZONE", "10:00:00+14:00", None), ("TIME(0) WITH TIME ZONE", "10:00:00-12:59", None),
    ("TIME(0) WITH TIME ZONE", "10:00:00-13:00", "bad_data"), ("TIME(0) WITH TIME ZONE", "10:00:00+15:00", "bad_data"),
    ("TIMESTAMP(0) WITH TIME ZONE", "2024-01-02 03:04:05-08:00", None),
    ("TIMESTAMP(0) WITH TIME ZONE", "2024-01-02 25:04:05-08:00", "bad_data"),
    ("TIMESTAMP(0) WITH TIME ZONE", "2024-01-01 10:00:00+25:00", "bad_data"),
    ("PERIOD(TIME(0) WITH TIME ZONE)", "10:00:00+01:00,11:00:00-13:00", "bad_data"),
    ("INTERVAL DAY(2) TO SECOND(1)", "3 04:05:06.7", None), ("INTERVAL DAY(2) TO SECOND(1)", "- 3 04:05:06", None),
    ("INTERVAL DAY(2) TO SECOND(1)", "3 24:05:06", "bad_data"), ("INTERVAL DAY(2) TO SECOND(1)", "123 04:05:06", "bad_data"),
    ("INTERVAL DAY(2) TO SECOND(1)", "3 4:05:06", "bad_data"), ("INTERVAL DAY(2) TO SECOND(1)", "3:04:05:06", "bad_data"),
    ("INTERVAL DAY(2) TO SECOND(1)", "--3 04:05:06", "bad_data"),
    ("INTERVAL YEAR(3) TO MONTH", "-12-03", None), ("INTERVAL YEAR(3) TO MONTH", "12-12", "bad_data"),
    ("INTERVAL YEAR(3) TO MONTH", "12", "bad_data"), ("INTERVAL SECOND(2,3)", "7.25", None),
    ("INTERVAL SECOND(2,3)", 7.25, None), ("INTERVAL SECOND(2,3)", "7.", "bad_data"), ("INTERVAL HOUR(2)", "7.5", "bad_data"),
    ("INTERVAL MINUTE(2) TO SECOND", "5:60", "bad_data"), ("INTERVAL MONTH(4)", "0012", None),
    ("PERIOD(DATE)", "2024-01-01,2024-12-31", None), ("PERIOD(DATE)", "2024-01-01", "bad_data"),
    ("PERIOD(DATE)", "2024-01-01,2024-12-31,2025-01-01", "bad_data"), ("PERIOD(DATE)", "2024-01-01,soon", "bad_data"),
    ("PERIOD(TIME(2))", "10:00:00, 11:30:00.25", None), ("PERIOD(TIME(2))", "10:00:00,11:30", "bad_data"),
    ("PERIOD(TIME(0) WITH TIME ZONE)", "10:00:00+01:00,11:00:00-02:00", None),
    ("PERIOD(TIMESTAMP(0) WITH TIME ZONE)", "2024-01-02 03:04:05+01:00,2024-01-02 04:00:00-00:30", None),
    ("PERIOD(TIMESTAMP(0) WITH TIME ZONE)", "2024-01-02 03:04:05,2024-01-02 04:00:00", "bad_data"),
    ("DECIMAL(4,2)", "99.994", None), ("DECIMAL(4,2)", "-99.995", "overflow"), ("DECIMAL(4,2)", 99.995, "overflow"),
    ("DECIMAL(4,2)", "-1e1", None), ("DECIMAL(4,2)", " +.5 ", None), ("DECIMAL(4,2)", "5.", None),
    ("DECIMAL(4,2)", "1e2", "overflow"), ("DECIMAL(4,2)", 100, "overflow"), ("DECIMAL(4,2)", "1.2.3", "bad_data"),
    ("DECIMAL(4,2)", "1-2", "bad_data"), ("DECIMAL(4,2)", "NaN", "bad_data"), ("DECIMAL(4,2)", "e5", "bad_data"),
    ("DECIMAL(4,2)", "1e", "bad_data"), ("DECIMAL(4,2)", "1_0", "bad_data"), ("DECIMAL(4,2)", b"1", "type"),
    ("DECIMAL(2,2)", "0.994", None), ("DECIMAL(2,2)", "0.995", "overflow"),
    ("DECIMAL(18,0)", "999999999999999999", None), ("DECIMAL(18,0)", "999999999999999999.5", "overflow"),
    ("DECIMAL(38,0)", "9" * 38, None), ("DECIMAL(38,0)", "1" + "0" * 38, "overflow"),
    ("NUMBER(5,2)", "999.994", None), ("NUMBER(5,2)", "999.995", "overflow"), ("NUMBER", "1e100", None),
    ("NUMBER", "1e", "bad_data"),
    ("INTEGER", "12", None), ("INTEGER", "12x4", "bad_data"), ("INTEGER", 3000000000, "overflow"),
    ("INTEGER", b"\x00", "type"), ("FLOAT", "1.5e3", None), ("FLOAT", "4.5f", "bad_data"),
    # Number texts at the edges of a range, read exactly (not through a double).
    ("BIGINT", "9.223372036854775807E+18", None), ("BIGINT", "9.223372036854775808E+18", "overflow"),
    ("BIGINT", "-9223372036854775808.9", None), ("BIGINT", "-9223372036854775809", "overflow"),
    ("SMALLINT", "32767.99", None), ("SMALLINT", "3.2768e4", "overflow"), ("BYTEINT", "-0.0128e+4", None),
    ("FLOAT", "1.7976931348623158e308", None), ("FLOAT", "1.797693134862315808e308", "overflow"),
    ("FLOAT", "-1e400", "overflow"), ("INTERVAL YEAR TO MONTH", "0-0", None),
    ("INTERVAL YEAR TO MONTH", "1-012", "bad_data"), ("INTERVAL DAY TO SECOND", "3 4:05:06", "bad_data"),
    ("JSON", '{"k": [1, 2]}', None), ("JSON", "null", None), ("JSON", "{k: 1}", "bad_data"), ("JSON", "NaN", "bad_data"),
    ("VARCHAR(3)", "abcd", "too_long"), ("BYTE(2)", b"\x01\x02\x03", "too_long"), ("BYTE(2)", "ab", "type"),
]


# A typed literal (as the driver's date and time escapes write them) or an interval literal, the
# column that stores it, and 0 or the error of a value that no column of the type holds.
TYPED_LITERALS = [
    ("dt", "date '2024-01-31'", 0), ("dt", "DATE '2024-02-30'", 2620), ("tm", "time '13:14:15'", 0),
    ("tm", "TIME '24:00:00'", 2620), ("ts", "timestamp '2024-01-02 03:04:05'", 0),
    ("tz", "TIMESTAMP '2024-01-02 03:04:05+05:30'", 0), ("tz", "TIMESTAMP '2024-01-02 03:04:05+25:00'", 2620),
    ("iv", "INTERVAL '3 04:05:06.7' DAY TO SECOND", 0), ("iv", "INTERVAL '3 24:00:00' DAY TO SECOND", 2620),
    ("ym", "INTERVAL -'12-03' YEAR(3) TO MONTH", 0), ("ym", "INTERVAL '1000-01' YEAR(3) TO MONTH", 2620),
]


@pytest.mark.parametrize("col,literal,code", TYPED_LITERALS, ids=[t[1] for t in TYPED_LITERALS])
def test_typed_literals_are_values_of_their_type(module_gateway, col, literal, code):
    """A typed literal stands in a VALUES list, a WHERE clause and a SELECT list for the value a
    column of its type stores, checked as such a value is."""
    c = session(module_gateway)
    tl = table(c, "k INTEGER, dt DATE, tm TIME(0), ts TIMESTAMP(0), tz TIMESTAMP(0) WITH TIME ZONE, "
                  "iv INTERVAL DAY(2) TO SECOND(1), ym INTERVAL YEAR(3) TO MONTH")
    assert code_or_0(sq.request(c, f"INSERT INTO {tl} (k, {col}) VALUES (7, {literal})")) == code
    m = sq.request(c, f"SELECT k FROM {tl} WHERE {col} = {literal}")
    assert code_or_0(m) == code
    if not code:
        assert [r[1:] for r in sq.rows_of(m)] == [struct.pack(">i", 7)]
        assert len(sq.rows_of(sq.request(c, f"SELECT {literal}"))) == 1
    c.close()


@pytest.mark.parametrize("type_text,value,kind", HOLDS)
def test_a_column_stores_what_it_can_answer_and_refuses_the_rest(type_text, value, kind):
    """The column's CHECKs (plain SQL, in the database file) and the gateway's own reading of a
    value (otypes.refusal, as a bulk load refuses a row) agree, and whatever a column stores is
    answered: a stored value always has its record field, and the form the column keeps it in
    (otypes.stored) passes the CHECKs too and answers the same field."""
    t = otypes.parse_type(type_text)
    assert (otypes.refusal(t, value) or (None,))[0] == kind, otypes.refusal(t, value)
    db = sqlite3.connect(":memory:")
    db.execute(sqltext.rewrite_create_table(f"CREATE TABLE t (c {type_text})"))
    try:
        db.execute("INSERT INTO t VALUES (?)", [value])
    except sqlite3.IntegrityError as e:
        assert engine.error_of(e, {}).code == engine.ERROR_CODES[kind][0], (e, kind)
        return
    assert kind is None, f"{value!r} stored in {type_text}"
    db.execute("INSERT INTO t VALUES (?)", [otypes.stored(t, value)])
    written, kept = (t.field(v) for v, in db.execute("SELECT c FROM t ORDER BY rowid"))
    assert written == kept


@pytest.mark.parametrize("sip,lob", [(False, False), (True, False), (False, True)],
                         ids=["data info", "statement info", "LOB mode"])
def test_bound_values_stored_canonically_and_written_back(module_gateway, sip, lob):
    c = session(module_gateway)
    b = table(c, "i INTEGER, d DECIMAL(10,2), n NUMBER, v VARCHAR(20), dt DATE, ts TIMESTAMP(6), p PERIOD(DATE), "
                 "f FLOAT")
    binds = [B(496, 4), B(484, precision=10, scale=2), B(604, 18), B(448, 20), B(752, 4), B(448, 26),
             B(832, precision=8), B(480, 8)]
    row = [struct.pack(">i", -5), (123456).to_bytes(8, "big", signed=True), bytes.fromhex("fffe01"), "x\u20acy".encode(),
           sq.int_date(1899, 12, 31), b"2024-05-06 07:08:09.123456", sq.int_date(2024, 1, 1) + sq.int_date(2024, 2, 1),
           struct.pack(">d", 0.1)]
    ok(sq.request(c, f"INSERT INTO {b} VALUES (?, ?, ?, ?, ?, ?, ?, ?)", binds=binds, rows=[row], sip=sip, lob=lob))
    ok(sq.request(c, f"INSERT INTO {b} VALUES (?, ?, ?, ?, ?, ?, ?, ?)", binds=binds, rows=[[None] * 8], sip=sip,
                  lob=lob))
    recs = sq.rows_of(sq.request(c, f"SELECT * FROM {b} ORDER BY rowid"))
    want = (b"\x00" + struct.pack(">i", -5) + (123456).to_bytes(8, "big", signed=True) + b"\x03\xff\xfe\x01"
            + b"\x00\x05x\xe2\x82\xacy" + sq.int_date(1899, 12, 31) + b"2024-05-06 07:08:09.123456"
            + sq.int_date(2024, 1, 1) + sq.int_date(2024, 2, 1) + struct.pack(">d", 0.1))
    assert len(recs) == 2 and recs[0] == want
    assert recs[1][:1] == b"\xff"
    # Stored forms are canonical values, not wire bytes.
    r = sq.rows_of(sq.request(c, f"SELECT typeof(d), '' || d, typeof(dt), '' || dt, '' || p FROM {b} WHERE i = -5"))[0]
    assert b"1234.56" in r and b"1899-12-31" in r and b"2024-01-01,2024-02-01" in r
    c.close()


# How a value is written into a table of a key and columns c CHAR(3), f FLOAT, d DECIMAL(38,0),
# t TIME(6) and y INTERVAL YEAR(4): the column, a literal (a text) or a bind (its layout and bytes),
# whether statement information describes the bind; what the column then answers (its field in hex)
# or the error that refuses the value.
ANSWERED = [
    # a CHAR(3) answers its 3 characters whole: its field holds 4 bytes of UTF-8 each (it held 3 bytes
    # and cut the last)
    ("c", "'a\u00e9b'", False, "a\u00e9b".encode().ljust(12, b" ").hex()),
    # a number literal a double cannot hold goes in exactly (it was stored as 12345678901234568000000)
    ("d", "12345678901234567890123", False, (12345678901234567890123).to_bytes(16, "big", signed=True).hex()),
    # a FLOAT keeps NaN (stored as NULL before) and -0.0 (stored as 0.0), and reads the texts
    # Infinity and NaN
    ("f", (B(480, 8), struct.pack(">d", float("nan"))), False, "7ff8000000000000"),
    ("f", (B(480, 8), struct.pack(">d", -0.0)), False, "8000000000000000"),
    ("f", (B(480, 8), struct.pack(">d", float("-inf"))), False, "fff0000000000000"),
    ("f", (B(448, 8), b"Infinity"), False, "7ff0000000000000"),
    ("f", (B(448, 4), b" NaN"), False, "7ff8000000000000"),
    ("f", (B(448, 4), b"+Inf"), False, 2620),
    # a TIME text with 7 fractional digits is refused as a text bind (it was cut to 6), as a bind of
    # type TIME is
    ("t", (B(448, 16), b"13:14:15.1234567"), False, 2620),
    ("t", (B(760, 16, scale=6), b"13:14:15.1234567"), False, 2620),
    # a time or interval text with more digits than its statement information describes is refused
    ("t", (B(760, 10, scale=1), b"1:14:15.55"), True, 2620),
    ("t", (B(760, 10, scale=2), b"1:14:15.55"), True, b"01:14:15.550000".hex()),
    ("y", (B(776, 4, digits=3), b"9999"), True, 2620),
    ("y", (B(776, 4, digits=4), b"9999"), True, b" 9999".hex()),
]


@pytest.mark.parametrize("col,written,sip,answered", ANSWERED,
                         ids=[f"{a[0]} {a[1] if isinstance(a[1], str) else a[1][1]!r} {a[2]}" for a in ANSWERED])
def test_values_are_answered_as_they_were_stored(module_gateway, col, written, sip, answered):
    """What a column stores is what it answers, and a value it cannot hold is refused."""
    c = session(module_gateway)
    v = table(c, "k INTEGER, c CHAR(3), f FLOAT, d DECIMAL(38,0), t TIME(6), y INTERVAL YEAR(4)")
    if isinstance(written, str):
        m = sq.request(c, f"INSERT INTO {v} (k, {col}) VALUES (1, {written})")
    else:
        b, value = written
        m = sq.request(c, f"INSERT INTO {v} (k, {col}) VALUES (1, ?)", binds=[b], rows=[[value]], sip=sip)
    if isinstance(answered, int):
        assert code_or_0(m) == answered
        assert sq.rows_of(sq.request(c, f"SELECT COUNT(*) FROM {v}")) == [b"\x00" + struct.pack(">i", 0)]
    else:
        assert code_or_0(m) == 0
        assert [r[1:].hex() for r in sq.rows_of(sq.request(c, f"SELECT {col} FROM {v}"))] == [answered]
    c.close()


def test_lob_mode_metadata_and_large_object_fields(gateway):
    g = gateway()
    c = session(g)
    ok(sq.request(c, "CREATE TABLE l (c CLOB, b BLOB(1000), j JSON(100), x XML)"))
    ok(sq.request(c, "INSERT INTO l VALUES ('clob', x'00ff', '{\"a\":1}', '<a/>')"))
    ps = ok(sq.request(c, "SELECT * FROM l", lob=True))
    assert [f for f, _ in ps] == [8, 146, 10, 11, 12]
    assert ps[1][1].hex() == ("00000004" + "01a1" + (2097088000).to_bytes(8, "big").hex() + "0191" + (1000).to_bytes(8, "big").hex()
                              + "0371" + (100).to_bytes(8, "big").hex() + "0355" + (2097088000).to_bytes(8, "big").hex())
    assert ps[2][1] == (b"\x00" + struct.pack(">Q", 4) + b"clob" + struct.pack(">Q", 2) + b"\x00\xff"
                        + struct.pack(">Q", 7) + b'{"a":1}' + struct.pack(">Q", 4) + b"<a/>")
    # A row larger than the response limit comes as multipart records over several messages.
    ok(sq.request(c, "INSERT INTO l (c) VALUES (?)", binds=[B(416, 5000)], rows=[[b"z" * 5000]], lob=True))
    first = sq.request(c, "SELECT c FROM l WHERE LENGTH(c) = 5000", lob=True, limit=2000)
    msgs = [first]
    while 12 not in sq.flavors(msgs[-1]):
        msgs.append(sq.cont(c, sq.req_no(first), limit=2000))
    ps = [p for m in msgs for p in cl.parcels_of(m)]
    assert [f for f, _ in ps] == [8, 146, 144, 144, 144, 145, 11, 12]
    assert b"".join(b for f, b in ps if f == 144) == b"\x00" + struct.pack(">Q", 5000) + b"z" * 5000
    # Locators when the LOB select byte asks for them, resolved by SELECT ?.
    ps = ok(sq.request(c, "SELECT c FROM l", lob=True, lob_select=b"L", keep=True))
    assert ps[1][1][4:6].hex() == "01a9"
    loc = ps[2][1][3:]
    ps = ok(sq.request(c, "SELECT ?", binds=[B(424, 16)], rows=[[loc]], lob=True))
    assert ps[1][1][4:6].hex() == "01a1" and ps[2][1] == b"\x00" + struct.pack(">Q", 4) + b"clob"
    c.close()


def test_statement_info_and_prep_info_forms(gateway):
    g = gateway({"requests": {"prepinfo": True}})
    c = session(g)
    ok(sq.request(c, "CREATE TABLE s (a DECIMAL(9,3), b VARCHAR(7))"))
    ps = ok(sq.request(c, "SELECT a, b AS bee FROM s", sip=True))
    assert [f for f, _ in ps] == [8, 169, 170, 11, 12]
    body = ps[1][1]
    layout, content, ln = struct.unpack_from(">HHH", body)
    assert (layout, content) == (1, 2) and body[-6:] == struct.pack(">HHH", 4, 2, 0)
    assert b"\x00\x01a" in body and b"\x00\x03bee" in body
    ps = ok(sq.request(c, "SELECT a, b AS bee FROM s"))
    assert [f for f, _ in ps] == [8, 86, 11, 12]
    assert ps[1][1][:12] == bytes(8) + struct.pack(">HH", 0, 2)
    assert ps[1][1][12:16].hex() == "01e50903"
    c.close()


def test_multi_statement_request_and_line_ends(gateway):
    g = gateway()
    c = session(g)
    ps = ok(sq.request(c, "CREATE TABLE m (a INTEGER);\rINSERT INTO m VALUES (1); -- note; {x\rSELECT a FROM m;"))
    assert [f for f, _ in ps] == [8, 11, 8, 11, 8, 71, 10, 11, 12]
    ps = ok(sq.request(c, "INSERT INTO m VALUES (2);INS INTO m VALUES (3);SEL COUNT(*) FROM m"))
    assert [f for f, _ in ps] == [8, 11, 8, 11, 8, 71, 10, 11, 12]
    assert [sq.success(b)["statement"] for f, b in ps if f == 8] == [1, 2, 3]
    assert [sq.success(b)["activity"] for f, b in ps if f == 8] == [2, 2, 1]
    assert ps[6][1] == b"\x00" + struct.pack(">i", 3)
    # A failing statement fails the request and rolls it back.
    ps = cl.parcels_of(sq.request(c, "INSERT INTO m VALUES (4);SELECT nope FROM m"))
    assert [f for f, _ in ps] == [9, 12] and cl.u16(ps[0][1]) == 2 and sq.failure(ps[0][1])[0] == 5628
    assert sq.rows_of(sq.request(c, "SELECT COUNT(*) FROM m"))[0] == b"\x00" + struct.pack(">i", 3)
    c.close()


def test_result_over_several_continues_and_cancel(gateway):
    g = gateway()
    c = session(g)
    ok(sq.request(c, "CREATE TABLE r (a INTEGER, b VARCHAR(100))"))
    ok(sq.request(c, "INSERT INTO r VALUES (?, ?)", binds=[B(496, 4), B(448, 100)],
                  rows=[[struct.pack(">i", i), b"x" * 50] for i in range(100)]))
    first = sq.request(c, "SELECT a, b FROM r ORDER BY a", limit=1000)
    req = sq.req_no(first)
    msgs = [first]
    while 12 not in sq.flavors(msgs[-1]):
        msgs.append(sq.cont(c, req, limit=1000))
        assert len(msgs[-1]) - 52 <= 1000
    assert len(msgs) > 5
    recs = [b for m in msgs for b in sq.rows_of(m)]
    assert [struct.unpack(">i", r[1:5])[0] for r in recs] == list(range(100))
    # Continue after the end: no pending response.
    with pytest.raises(EOFError):
        sq.cont(c, req)
        c.recv_message()
    c = session(g)
    first = sq.request(c, "SELECT a FROM r", limit=200)
    req = sq.req_no(first)
    assert 12 not in sq.flavors(first)
    assert sq.flavors(sq.cancel(c, req))[0] == 8
    ps = ok(sq.request(c, "SELECT COUNT(*) FROM r"))
    assert len(ps) == 5
    # Keep-response requests stay pending until Cancel.
    first = sq.request(c, "SELECT a FROM r WHERE a < 2", lob=True, lob_select=b"S", keep=True)
    assert sq.flavors(first)[-1] == 12
    assert sq.flavors(sq.cancel(c, sq.req_no(first)))[0] == 8
    c.close()


def test_transactions_and_the_header_bit(gateway):
    g = gateway()
    c = session(g)
    ok(sq.request(c, "CREATE TABLE x (a INTEGER)"))
    m = sq.request(c, "BT")
    assert sq.in_tx(m) == 1 and sq.success(cl.parcels_of(m)[0][1])["activity"] == 26
    assert sq.in_tx(sq.request(c, "INSERT INTO x VALUES (1)")) == 1
    other = session(g)
    assert sq.rows_of(sq.request(other, "SELECT COUNT(*) FROM x"))[0][1:] == struct.pack(">i", 0)
    m = sq.request(c, "ET")
    assert sq.in_tx(m) == 0
    assert sq.rows_of(sq.request(other, "SELECT COUNT(*) FROM x"))[0][1:] == struct.pack(">i", 1)
    # A failure inside BT rolls the whole transaction back; ABORT answers 3514.
    sq.request(c, "BT")
    sq.request(c, "INSERT INTO x VALUES (2)")
    m = sq.request(c, "INSERT INTO nowhere VALUES (1)")
    assert sq.in_tx(m) == 0 and sq.failure(cl.parcels_of(m)[0][1])[0] == 3807
    sq.request(c, "BT")
    sq.request(c, "INSERT INTO x VALUES (3)")
    m = sq.request(c, "ABORT")
    assert sq.in_tx(m) == 0 and sq.failure(cl.parcels_of(m)[0][1])[0] == 3514
    assert sq.failure(cl.parcels_of(sq.request(c, "ET"))[0][1])[0] == 3510
    assert sq.rows_of(sq.request(c, "SELECT COUNT(*) FROM x"))[0][1:] == struct.pack(">i", 1)
    c.close()
    other.close()


def test_each_user_has_a_database_of_their_own_when_asked(gateway):
    """With sql.database_per_user a session's open write transaction holds its user's file alone: another
    user writes at once (busy_timeout 0 would refuse a wait), sees only its own tables, and a second session
    of the same user sees the first one's committed work."""
    g = gateway({"sql": {"database_per_user": True, "busy_timeout": 0}})
    a, b = session(g), session(g, "bob", "hunter22")
    ok(sq.request(a, "CREATE TABLE x (a INTEGER)"))
    ok(sq.request(a, "BT"))
    assert sq.in_tx(sq.request(a, "INSERT INTO x VALUES (1)")) == 1
    ok(sq.request(b, "CREATE TABLE x (a INTEGER)"))
    ok(sq.request(b, "INSERT INTO x VALUES (2)"))
    ok(sq.request(b, "INSERT INTO x VALUES (3)"))
    assert sq.rows_of(sq.request(b, "SELECT SUM(a) FROM x"))[0][1:] == struct.pack(">i", 5)
    ok(sq.request(a, "ET"))
    again = session(g)
    assert sq.rows_of(sq.request(again, "SELECT SUM(a) FROM x"))[0][1:] == struct.pack(">i", 1)
    for c in (a, b, again):
        c.close()


def test_ansi_session_keeps_the_transaction_open_until_commit(gateway):
    g = gateway({"config_response": {"transaction_semantics": "A"}})
    c = cl.GatewayClient(g.db_port)
    c.logon("alice", "s3cret-pw")   # session options 'T' (not ANSI) in the client: use a fresh client below
    ok(sq.request(c, "CREATE TABLE y (a INTEGER)"))
    c.close()
    c = cl.GatewayClient(g.db_port)
    c.config()
    r = c.assign()
    tok = [b for f, b in cl.parcels_of(r) if f == 134][-1]
    c.sso(tok[6:6 + cl.u16(tok, 4)])
    cred = b'"alice","s3cret-pw"'
    r = c.exchange(3, [cl.parcel(36, cred), cl.parcel(114, b"ANNDE\x00\x00\x00\x01\x00"),
                       cl.parcel(88, b" " * 16 + bytes(8)), cl.parcel(189, c.client_attributes())], protect=True)
    assert sq.flavors(r) == [8]
    m = sq.request(c, "INSERT INTO y VALUES (1)")
    assert sq.in_tx(m) == 1
    assert sq.failure(cl.parcels_of(sq.request(c, "BT"))[0][1])[0] == 3932
    m = sq.request(c, "COMMIT")
    assert sq.in_tx(m) == 0 and sq.success(cl.parcels_of(m)[0][1])["activity"] == 90
    m = sq.request(c, "INSERT INTO y VALUES (2)")
    m = sq.request(c, "ROLLBACK")
    assert sq.in_tx(m) == 0 and sq.failure(cl.parcels_of(m)[0][1])[0] == 3514
    assert sq.rows_of(sq.request(c, "SELECT COUNT(*) FROM y"))[0][1:] == struct.pack(">i", 1)
    c.close()


@pytest.mark.parametrize("in_transaction", [False, True])
@pytest.mark.parametrize("independent", [False, True])
def test_batch_with_a_failing_row(gateway, independent, in_transaction):
    # With statement independence a failing row is undone alone: the other
    # rows stay, and so does an open transaction with what it holds. Without
    # it the failure rolls back the request, and in a transaction the whole
    # transaction.
    g = gateway()
    c = session(g)
    ok(sq.request(c, "CREATE TABLE k (a INTEGER PRIMARY KEY)"))
    if in_transaction:
        ok(sq.request(c, "BT"))
        ok(sq.request(c, "INSERT INTO k VALUES (10)"))
    rows = [[struct.pack(">i", v)] for v in (1, 2, 2, 3)]
    m = sq.request(c, "INSERT INTO k VALUES (?)", binds=[B(496, 4)], rows=rows, independent=independent)
    ps = cl.parcels_of(m)
    assert sq.in_tx(m) == (1 if in_transaction and independent else 0)
    count = struct.unpack(">i", sq.rows_of(sq.request(c, "SELECT COUNT(*) FROM k"))[0][1:])[0]
    if independent:
        assert [f for f, _ in ps] == [8, 192, 11, 12]
        st = sq.success(ps[0][1])
        assert (st["count"], st["warning"], st["activity"]) == (3, 7980, 2)
        assert cl.u16(ps[1][1]) == 3 and sq.failure(ps[1][1])[0] == 2801
        assert count == 3 + in_transaction
    else:
        assert [f for f, _ in ps] == [9, 12]
        assert cl.u16(ps[0][1]) == 3 and sq.failure(ps[0][1])[0] == 2801
        assert count == 0
    if in_transaction and independent:
        # What the transaction kept is committed by its end.
        assert sq.in_tx(sq.request(c, "ET")) == 0
        other = session(g)
        assert sq.rows_of(sq.request(other, "SELECT COUNT(*) FROM k"))[0][1:] == struct.pack(">i", 4)
        other.close()
    c.close()


def test_a_statement_that_failed_is_prepared_once_for_the_rows_after_it(tmp_path):
    """A batch keeps each refused row's error for its answer; the statement must still be taken from
    the cache for the rows after it, not prepared again for each (which parses the CHECKs of its table
    every time). SQLite asks the authorizer only while it prepares a statement."""
    eng = engine.Engine(gwconfig.load(), str(tmp_path / "gw.sqlite"), False)
    eng.execute("CREATE TABLE k (a INTEGER UNIQUE)", [])
    eng.execute("INSERT INTO k VALUES (?)", [2])
    prepared = []
    eng.conn.set_authorizer(lambda *args: prepared.append(args[:2]) or sqlite3.SQLITE_OK)
    kept = []
    for v in range(2, 8):
        try:
            eng.execute("INSERT INTO k VALUES (?)", [v])
        except engine.SqlError as e:
            kept.append(e)
    assert len(kept) == 1, "the first row is refused alone"
    assert prepared.count((sqlite3.SQLITE_INSERT, "k")) == 1, prepared
    eng.close()


def test_a_batch_row_that_rolls_the_transaction_back(gateway):
    # As a deadlock does: the row's error ends the answer, and the whole
    # transaction is gone, with what an earlier request put in it and the
    # rows before; the reply says no transaction is open. The first matching
    # batch is let pass.
    g = gateway({"requests": {"faults": [{"action": "rollback", "match": "^INSERT INTO k", "statement": 2,
                                          "skip": 1, "times": 1}]}})
    c = session(g)
    ok(sq.request(c, "CREATE TABLE k (a INTEGER PRIMARY KEY)"))
    ok(sq.request(c, "BT"))

    def batch(*keys):
        rows = [[struct.pack(">i", v)] for v in keys]
        return sq.request(c, "INSERT INTO k VALUES (?)", binds=[B(496, 4)], rows=rows, independent=True)

    assert sq.in_tx(batch(1, 2)) == 1
    m = batch(3, 4, 5)
    ps = cl.parcels_of(m)
    assert sq.in_tx(m) == 0
    assert [f for f, _ in ps] == [8, 192, 11, 12]
    assert sq.success(ps[0][1])["count"] == 0
    assert cl.u16(ps[1][1]) == 2 and sq.failure(ps[1][1])[0] == 2631
    assert sq.failure(cl.parcels_of(sq.request(c, "ET"))[0][1])[0] == 3510
    assert sq.rows_of(sq.request(c, "SELECT COUNT(*) FROM k"))[0][1:] == struct.pack(">i", 0)
    # Used up: the same batch goes in whole.
    assert sq.in_tx(batch(3, 4, 5)) == 0
    assert sq.rows_of(sq.request(c, "SELECT COUNT(*) FROM k"))[0][1:] == struct.pack(">i", 3)
    batches = g.entries("batch", wait_for=lambda es: len(es) >= 3)
    assert [(e["failed"], e["rolled_back"]) for e in batches] == [([], False), ([2], True), ([], False)]
    c.close()


def elicit(c, req, chunks):
    """Sends the chunks as Elicit messages (class 2); returns the replies."""
    out = []
    for i, ch in enumerate(chunks):
        ps = [cl.parcel(140, ch)] + ([cl.parcel(141)] if i == len(chunks) - 1 else [])
        m = bytearray(cl.message(13, ps, c.session, c.nonce, req))
        m[1] = 2
        c.nonce += 1
        c.send_raw(bytes(m))
        out.append(c.recv_message())
    return out


# The limit of an elicited chunk by what it carries: a deferred value's bytes, or a client file's.
CHUNK_LIMITS = {"value": "MaxUsingDataSizeInBytes", "file": "MaxRequestSizeInBytes"}
SMALL_LIMITS = {"MaxUsingDataSizeInBytes": 300, "MaxRequestSizeInBytes": 400}


def elicited_insert(c, what):
    """Starts an INSERT of key 1 and a CLOB the gateway asks for (a deferred value or a client
    file); returns the request number."""
    if what == "value":
        first = sq.request(c, "INSERT INTO e VALUES (?, ?)", binds=[B(496, 4), B(420, 4)],
                           rows=[[struct.pack(">i", 1), struct.pack(">i", 7)]], lob=True)
        assert cl.parcels_of(first) == [(150, struct.pack(">i", 7))]
    else:
        first = sq.request(c, "INSERT INTO e VALUES (?, CLIENTFILE('in.txt'))", binds=[B(496, 4)],
                           rows=[[struct.pack(">i", 1)]])
        assert sq.flavors(first) == [151]
    return sq.req_no(first)


def chunked(what, value, sizes):
    """The value cut into chunks of the sizes (a deferred value's first one after its 8 zero bytes)."""
    out, at = [], 0
    for n in sizes:
        out.append(value[at:at + n])
        at += n
    if what == "value":
        out[0] = bytes(8) + out[0]
    return out


@pytest.mark.parametrize("what", CHUNK_LIMITS)
def test_elicited_chunks_of_any_size_within_the_limit_are_joined_in_order(gateway, what):
    # As a database takes them: empty chunks, a chunk of the whole limit and chunks of any size
    # between, the last one empty too; one byte over the limit is refused with the reason, and
    # nothing of that request is stored.
    limit = SMALL_LIMITS[CHUNK_LIMITS[what]]
    g = gateway({"config_response": {"limits": SMALL_LIMITS}})
    c = session(g)
    ok(sq.request(c, "CREATE TABLE e (k INTEGER, c CLOB)"))
    sizes = [0, 1, limit, 37, limit - 1, 0]
    value = bytes(65 + i % 26 for i in range(sum(sizes)))
    replies = elicit(c, elicited_insert(c, what), chunked(what, value, sizes))
    assert [sq.flavors(r) for r in replies] == [[152]] * (len(sizes) - 1) + [[8, 11, 12]]
    assert sq.rows_of(sq.request(c, "SELECT c FROM e", lob=True)) == [b"\x00" + struct.pack(">Q", len(value)) + value]
    assert [(e["chunk"], e["last"]) for e in g.entries("elicit")] == [(n, False) for n in sizes[:-1]] + [(0, True)]
    c2 = session(g)
    r = elicit(c2, elicited_insert(c2, what), chunked(what, value[:limit + 6], [5, limit + 1]))
    assert sq.flavors(r[0]) == [152]
    code, text = sq.failure(cl.parcels_of(r[1])[0][1])
    assert (code, text) == (9001, f"The gateway refused the message: elicited chunk of {limit + 1} bytes exceeds "
                                  f"{CHUNK_LIMITS[what]} {limit}")
    assert sq.rows_of(sq.request(c, "SELECT COUNT(*) FROM e"))[0][1:] == struct.pack(">i", 1)
    c.close()
    c2.close()


@pytest.mark.parametrize("limit", ["MaxUsingDataSizeInBytes", "MaxRequestSizeInBytes",
                                   "MaxRecordCountInIteratedRequest"])
def test_an_announced_limit_of_0_bounds_nothing(gateway, limit):
    # What the limit bounds: a chunk of an elicited value or of a client file, a Start message's body,
    # the rows of a batch (a limit of 0 refused them all, and closed the connection).
    g = gateway({"config_response": {"limits": {limit: 0}}})
    c = session(g)
    ok(sq.request(c, "CREATE TABLE e (k INTEGER, c CLOB)"))
    value = b"v" * 5000
    if limit == "MaxRecordCountInIteratedRequest":
        ok(sq.request(c, "INSERT INTO e (k) VALUES (?)", binds=[B(496, 4)],
                      rows=[[struct.pack(">i", k)] for k in range(1, 4)]))
    elif limit == "MaxRequestSizeInBytes":
        ok(sq.request(c, "INSERT INTO e VALUES (1, ?)", binds=[B(448, len(value))], rows=[[value]]))
        r = elicit(c, elicited_insert(c, "file"), [value])
        assert sq.flavors(r[0]) == [8, 11, 12]
    else:
        r = elicit(c, elicited_insert(c, "value"), chunked("value", value, [len(value)]))
        assert sq.flavors(r[0]) == [8, 11, 12]
    assert sq.rows_of(sq.request(c, "SELECT COUNT(*) FROM e"))[0][1:] == struct.pack(">i", {
        "MaxRecordCountInIteratedRequest": 3, "MaxRequestSizeInBytes": 2}.get(limit, 1))
    c.close()


def test_an_elicited_value_starts_with_its_length_field(gateway):
    # A first chunk without its 8 zero bytes is refused with the reason.
    g = gateway()
    c = session(g)
    ok(sq.request(c, "CREATE TABLE e (k INTEGER, c CLOB)"))
    r = elicit(c, elicited_insert(c, "value"), [b"\x01" + bytes(7) + b"abc"])[0]
    assert b"8 zero bytes" in cl.parcels_of(r)[0][1]
    c.close()


def test_client_file_is_elicited(gateway):
    g = gateway()
    c = session(g)
    ok(sq.request(c, "CREATE TABLE f (k INTEGER, c CLOB)"))
    first = sq.request(c, "INSERT INTO f VALUES (?, CLIENTFILE('data/in.txt'))", binds=[B(496, 4)],
                       rows=[[struct.pack(">i", 5)]])
    (fl, body), = cl.parcels_of(first)
    assert fl == 151 and body == struct.pack(">BBBBH", 0, 1, 0, 0, 11) + b"data/in.txt"
    r = elicit(c, sq.req_no(first), [b"hello ", b"file"])
    assert sq.flavors(r[1]) == [8, 11, 12]
    assert sq.rows_of(sq.request(c, "SELECT k, c FROM f", lob=True))[0] == (
        b"\x00" + struct.pack(">i", 5) + struct.pack(">Q", 10) + b"hello file")
    # An Abort stops a request that waits for a file: the Abort's one answer is the failure; the
    # session goes on.
    first = sq.request(c, "INSERT INTO f VALUES (6, CLIENTFILE('x'))")
    assert sq.flavors(first) == [151]
    r = c.exchange(7, [cl.parcel(40)], request=sq.req_no(first))
    assert r[2] == 7 and sq.flavors(r) == [9, 12] and sq.failure(cl.parcels_of(r)[0][1])[0] == 2646
    assert sq.rows_of(sq.request(c, "SELECT COUNT(*) FROM f"))[0] == b"\x00" + struct.pack(">i", 1)
    c.close()


# A request that names a client file, the file's bytes, and what the row of key 1 then holds (the
# hex of its byte column, its VARCHAR or "-" for NULL) or the error that refuses the file.
FILE_TARGETS = [
    ("INSERT INTO f VALUES (1, CLIENTFILE('x'), NULL)", b"\x01\x02\x03", ("010203", "-")),
    ("INSERT INTO f (c, b, k) VALUES (NULL, CLIENTFILE('x'), 1)", b"\x01\x02\x03", ("010203", "-")),
    ("INS INTO f VALUES (1, CLIENTFILE('x'), NULL)", b"ab", ("6162", "-")),
    ("INSERT INTO f VALUES (1, NULL, NULL); UPDATE f SET c = 'y', b = CLIENTFILE('x') WHERE k = 1", b"\x00",
     ("00", "y")),
    ("INSERT INTO f VALUES (1, NULL, CLIENTFILE('x'))", b"abc", ("", "abc")),
    ("INSERT INTO f VALUES (1, NULL, CLIENTFILE('x'))", b"\xff", 3532),
]


@pytest.mark.parametrize("sql,data,held", FILE_TARGETS)
def test_a_client_file_is_a_value_of_the_column_it_is_written_for(gateway, sql, data, held):
    """A file is bytes for a byte column, whatever its bytes (a UTF-8 file was a text, which the column
    refused), and its text for a character column."""
    g = gateway()
    c = session(g)
    ok(sq.request(c, "CREATE TABLE f (k INTEGER, b VARBYTE(4), c VARCHAR(10))"))
    first = sq.request(c, sql)
    assert sq.flavors(first) == [151]
    ps = cl.parcels_of(elicit(c, sq.req_no(first), [data])[0])
    if isinstance(held, int):
        assert ps[0][0] == 9 and sq.failure(ps[0][1])[0] == held, ps
        return
    assert ps[0][0] == 8, ps
    row = sq.rows_of(sq.request(c, "SELECT hex(b), coalesce(c, '-') FROM f WHERE k = 1"))
    assert row == [b"\x00" + b"".join(struct.pack(">H", len(v)) + v.encode() for v in held)]
    c.close()


def tsr_messages(text, seg=999496, spl=b"Y"):
    """The parcels of each Start message of a procedure definition in segments of seg bytes."""
    data = text.encode()
    parts = [data[i:i + seg] for i in range(0, len(data), seg)]
    aph = len(data) + 4 > 0xFFFF
    out = []
    for n, part in enumerate(parts, 1):
        last = n == len(parts)
        ps = [sq.parcel(128, struct.pack(">HB", n, 1 if last else 0), aph)]
        if n == 1:
            ps.append(cl.parcel(85, sq.options(rpo=b"E")))
        ps.append(sq.parcel(69, part))
        if n == 1:
            ps.append(cl.parcel(129, b"N" + spl))
        ps.append(cl.parcel(153, struct.pack(">I", 1 << 20)))
        out.append(ps)
    return out


def tsr_segments(c, text, seg=999496, spl=b"Y"):
    """Sends a procedure definition in segments of seg bytes; returns the replies."""
    return [c.exchange(5, ps) for ps in tsr_messages(text, seg, spl)]


def test_procedure_in_segments_and_call_with_dynamic_result_set(gateway):
    g = gateway()
    c = session(g)
    ok(sq.request(c, "CREATE TABLE pt (a INTEGER)"))
    ok(sq.request(c, "INSERT INTO pt VALUES (1);INSERT INTO pt VALUES (2);INSERT INTO pt VALUES (3)"))
    text = ("CREATE PROCEDURE pr (IN lim INTEGER) DYNAMIC RESULT SETS 1 BEGIN "
            "DECLARE c1 CURSOR WITH RETURN ONLY FOR SELECT a FROM pt WHERE a <= lim ORDER BY a; OPEN c1; END;")
    replies = tsr_segments(c, text)
    assert len(replies) == 1
    ps = ok(replies[-1])
    assert sq.success(ps[0][1])["activity"] == 104
    ps = ok(sq.request(c, "CALL pr(?)", binds=[B(496, 4)], rows=[[struct.pack(">i", 2)]]))
    assert [f for f, _ in ps] == [8, 11, 8, 172, 71, 10, 10, 11, 12]
    assert sq.success(ps[0][1])["activity"] == 105
    assert [r for f, r in ps if f == 10] == [b"\x00" + struct.pack(">i", 1), b"\x00" + struct.pack(">i", 2)]
    # Compile warnings behind the switch: warning 5526 and a message result set.
    g2 = gateway({"requests": {"procedure_warnings": ["SPL1001:W(L1), Example warning."]}})
    c2 = session(g2)
    ps = ok(tsr_segments(c2, "REPLACE PROCEDURE p2 () BEGIN END;")[-1])
    st = sq.success(ps[0][1])
    assert (st["activity"], st["warning"]) == (107, 5526)
    assert [f for f, _ in ps] == [8, 71, 10, 11, 12] and b"SPL1001" in ps[2][1]
    # A text of more than one segment, with the 8-byte multi-TSR header.
    big = "REPLACE PROCEDURE big () BEGIN /* " + "\u00e9" * 600000 + " */ END;"
    replies = tsr_segments(c2, big)
    assert [sq.flavors(r) for r in replies] == [[8, 12], [8, 71, 10, 11, 12]]
    assert sq.success(ok(replies[1])[0][1])["activity"] == 107
    segs = [e["length"] for e in g2.entries("procedure_segment", lambda es: len(es) >= 3)][-2:]
    assert segs == [999496, len(big.encode()) - 999496]
    # Segments out of order, and segments cut inside a character, are refused.
    refusals = [(struct.pack(">HB", 3, 1), b"out of order"), (struct.pack(">HB", 2, 1), b"inside a character")]
    answers = []
    for second, reason in refusals:
        c3 = session(g2)
        r = c3.exchange(5, [sq.parcel(128, struct.pack(">HB", 1, 0), True), cl.parcel(85, sq.options(rpo=b"E")),
                            sq.parcel(69, b"CREATE PROCEDURE" + b"\xc3\xa9" * 499740), cl.parcel(129, b"NY"),
                            cl.parcel(153, struct.pack(">I", 1000))])
        first = sq.flavors(r)
        r = c3.exchange(5, [sq.parcel(128, second, True), cl.parcel(69, b"\xa9x"),
                            cl.parcel(153, struct.pack(">I", 1000))])
        answers.append((first, reason in cl.parcels_of(r)[0][1]))
    assert answers == [([8, 12], True)] * len(refusals)
    c.close()


# How the transaction that holds a procedure definition ends: its commit (COMMIT, or ET in BT),
# a ROLLBACK or ABORT statement, an Abort that stops the definition while its answer is held, or
# the end of the session.
TX_MODES = ["ansi", "bt", "auto"]
TX_ENDINGS = ["commit", "ROLLBACK", "ABORT", "Abort", "close"]


@pytest.mark.parametrize("ending", TX_ENDINGS)
@pytest.mark.parametrize("mode", TX_MODES)
def test_a_procedure_definition_is_work_of_the_transaction(gateway, mode, ending):
    # In ANSI mode the definition opens the transaction, inside BT it joins it: until the commit
    # another session does not see it, and every other end of the transaction undoes it. In
    # auto-commit it is committed as its answer goes; only an Abort that stops it first undoes it.
    g = gateway({"requests": {"faults": [{"action": "hold", "match": "^CREATE PROCEDURE p_held ", "seconds": 600}]}})
    other = session(g)
    ok(tsr_segments(other, "CREATE PROCEDURE p_base () BEGIN END;")[-1])

    def defined():
        return sorted(r[3:].decode() for r in sq.rows_of(sq.request(other, "SELECT name FROM gw_procedures")))

    name = "p_held" if ending == "Abort" else "p_1"
    c = ansi_session(g) if mode == "ansi" else session(g)
    if mode == "bt":
        ok(sq.request(c, "BT"))
    (parcels,) = tsr_messages(f"CREATE PROCEDURE {name} () BEGIN END;")
    if ending == "Abort":
        c.sock.settimeout(HANG_GUARD)  # only guards against a hang: the Abort ends the hold
        c.send(c.build(5, parcels))
        g.entries("fault", wait_for=lambda es: any(e.get("action") == "hold" for e in es))
        c.send(c.build(7, [cl.parcel(40)], request=c.request - 1))
        m = c.recv_message()
        assert (answer_of(m), sq.in_tx(m)) == (ABORTED, 0)
    else:
        m = c.exchange(5, parcels)
        assert sq.success(ok(m)[0][1])["activity"] == 104
        assert sq.in_tx(m) == (mode != "auto")
        assert (name.upper() in defined()) == (mode == "auto")
    if ending == "commit":
        m = sq.request(c, "ET" if mode == "bt" else "COMMIT")
        assert sq.in_tx(m) == 0 and ok(m)
    elif ending in ("ROLLBACK", "ABORT"):
        m = sq.request(c, ending)
        assert sq.in_tx(m) == 0 and sq.failure(cl.parcels_of(m)[0][1])[0] == 3514
    if ending == "close":
        closes = len(g.entries("close"))
        c.close()
        g.entries("close", wait_for=lambda es: len(es) > closes)
    kept = ending == "commit" or (mode == "auto" and ending != "Abort")
    assert (name.upper() in defined()) == kept
    c.close()
    assert g.entries("refused") == []
    other.close()


def test_statements_the_driver_sends_itself(gateway):
    g = gateway()
    c = session(g)
    ps = ok(c.exchange(5, [cl.parcel(85, sq.options()), cl.parcel(2), cl.parcel(153, struct.pack(">I", 4096))]))
    assert [f for f, _ in ps] == [8, 11, 12] and sq.success(ps[0][1])["activity"] == 30
    assert sq.success(ok(sq.request(c, 'DATABASE "my""db"'))[0][1])["activity"] == 25
    # Names qualified by a database the session knows live in the one schema.
    ok(sq.request(c, 'CREATE TABLE "my""db".q (a INTEGER);INSERT INTO alice.q VALUES (4)'))
    assert sq.rows_of(sq.request(c, "SELECT q.a FROM q"))[0] == b"\x00" + struct.pack(">i", 4)
    assert sq.success(ok(sq.request(c, "--ping"))[0][1])["activity"] == 29
    ok(sq.request(c, "SET QUERY_BAND='a=1;b=x''y;' FOR SESSION"))
    ok(sq.request(c, "SET QUERY_BAND='t=2;' FOR TRANSACTION"))
    ok(sq.request(c, "SET SESSION CHARACTER SET UNICODE PASS THROUGH ON"))
    ps = ok(sq.request(c, "HELP SESSION", rpo=b"E"))
    assert sq.success(ps[0][1])["activity"] == 50
    cols = struct.unpack_from(">H", ps[1][1])[0]
    assert cols == 125
    (rec,) = [b for f, b in ps if f == 10]
    vals, off = [], 16
    for _ in range(cols):
        n = struct.unpack_from(">H", rec, off)[0]
        vals.append(rec[off + 2:off + 2 + n].decode())
        off += 2 + n
    assert vals[43] == "=S> a=1;b=x'y;" and vals[124] == "S" and vals[74] == 'my"db' and vals[4] == 'my"db'
    # The session-number query of the demo.
    rec = sq.rows_of(sq.request(c, "SELECT 1000"))[0]
    assert rec == b"\x00" + struct.pack(">i", 1000)
    ok(sq.request(c, "SET SESSION DateForm = ANSIDate"))
    ok(sq.request(c, "CREATE TABLE d (x DATE)"))
    ok(sq.request(c, "INSERT INTO d VALUES ('2020-02-02')"))
    ps = ok(sq.request(c, "SELECT x FROM d"))
    assert ps[1][1].hex() == "000102ed000a" and ps[2][1] == b"\x002020-02-02"
    c.close()


@pytest.mark.parametrize("what,parcels,reason", [
    ("short options", lambda: [cl.parcel(85, sq.options()[:10]), cl.parcel(69, b"x"), cl.parcel(153, bytes(4))],
     b"options parcel of 10 bytes"),
    ("data without layout", lambda: [cl.parcel(85, sq.options()), cl.parcel(69, b"x"), cl.parcel(68, b"\0"),
                                     cl.parcel(153, bytes(4))], b"unexpected PCLINDICDATA parcel after the request text"),
    ("datainfox outside LOB", lambda: [cl.parcel(85, sq.options()), cl.parcel(69, b"x"),
                                       cl.parcel(146, bytes(4)), cl.parcel(68, b"\0"), cl.parcel(153, bytes(4))],
     b"PCLDATAINFOX does not match"),
    ("keep outside LOB", lambda: [cl.parcel(85, sq.options()), cl.parcel(69, b"x"), cl.parcel(154, bytes(4))],
     b"keep-response parcel"),
    ("independence without batch", lambda: [cl.parcel(85, sq.options(independent=True)), cl.parcel(69, b"x"),
                                            cl.parcel(153, bytes(4))], b"statement independence"),
    ("short row", lambda: [cl.parcel(85, sq.options()), cl.parcel(69, b"x?"), cl.parcel(71, bytes.fromhex("000101f10004")),
                           cl.parcel(68, b"\0\0\0"), cl.parcel(153, bytes(4))], b"data parcel ends"),
])
def test_strict_checks_say_why(gateway, what, parcels, reason):
    g = gateway()
    c = session(g)
    r = c.exchange(5, parcels())
    (f, body), = cl.parcels_of(r)
    assert f == 9 and reason in body, body
    assert any(reason.decode() in e["reason"] for e in g.entries("refused", lambda es: es))


def test_request_logged_decoded(gateway):
    g = gateway()
    c = session(g)
    ok(sq.request(c, "SELECT ?, ?", binds=[B(484, precision=5, scale=2), B(448, 10)],
                  rows=[[(-150).to_bytes(4, "big", signed=True), None]], limit=5000))
    e = [x for x in g.entries("request", lambda es: es) if x["text"] == "SELECT ?, ?"][0]
    assert e["options"]["mode"] == "I" and e["options"]["rpo"] == "B" and e["options"]["want_sip"] == 0
    assert e["layout"]["form"] == "PCLDATAINFO"
    assert e["layout"]["fields"][0] == {"type": 485, "cooked": 484, "name": "DECIMAL", "precision": 5, "scale": 2,
                                        "byte_count": 4}
    assert e["rows"] == [{"nulls": [False, True], "fields": ["ffffff6a", ""]}]
    assert e["response"] == {"parcel": "PCLBIGRESP", "limit": 5000}


def test_request_faults(gateway):
    g = gateway({"requests": {"faults": [
        {"action": "failure", "match": "^SELECT 2", "statement": 2, "code": 3001, "text": "boom"},
        {"action": "warning", "match": "^SELECT 3", "code": 5603, "text": "careful"},
        {"action": "malformed", "match": "^SELECT 4", "what": "record"},
        {"action": "malformed", "match": "^SELECT 8", "what": "metadata"},
        {"action": "drop", "match": "^SELECT 5", "message": 2},
        {"action": "hold", "match": "^SELECT 6", "seconds": 0.4}]}})
    c = session(g)
    ps = cl.parcels_of(sq.request(c, "SELECT 2; SELECT 1"))
    assert ps[0][0] == 9 and cl.u16(ps[0][1]) == 2 and sq.failure(ps[0][1]) == (3001, "boom")
    ps = ok(sq.request(c, "SELECT 3"))
    assert sq.success(ps[0][1])["warning"] == 5603 and sq.success(ps[0][1])["warning_text"] == "careful"
    ps = ok(sq.request(c, "SELECT 4"))
    assert ps[2][1] == b"\x00\x00\x00\x00"
    ps = ok(sq.request(c, "SELECT 8"))
    assert ps[1][1] == bytes.fromhex("000101f100")
    t0 = time.monotonic()
    ps = ok(sq.request(c, "SELECT 6"))
    assert time.monotonic() - t0 >= 0.4
    # An Abort while the answer is held stops the request: the Abort's one answer is the failure.
    c.send(c.build(5, sq.start_parcels("SELECT 6 + 1")))
    r = c.exchange(7, [cl.parcel(40)], request=c.request - 1)
    assert r[2] == 7 and sq.failure(cl.parcels_of(r)[0][1])[0] == 2646
    first = sq.request(c, "SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7", limit=20)
    with pytest.raises(EOFError):
        sq.cont(c, sq.req_no(first), limit=20)


def test_a_held_request_answer_goes_once_its_file_appears(gateway, tmp_path):
    """A request fault's hold with until_file keeps the answer back until the file appears, long before its seconds."""
    release = tmp_path / "release"
    g = gateway({"requests": {"faults": [{"action": "hold", "match": "^SELECT 9", "seconds": 600,
                                          "until_file": str(release)}]}})
    c = session(g)
    answered = threading.Event()
    asker = threading.Thread(target=lambda: (ok(sq.request(c, "SELECT 9")), answered.set()))
    asker.start()
    g.entries("fault", wait_for=lambda es: any(e.get("action") == "hold" for e in es), timeout=HANG_GUARD)
    assert not answered.is_set()
    release.touch()
    asker.join(timeout=HANG_GUARD)
    assert answered.is_set()


def ansi_session(g):
    """A session whose Connect asks for ANSI mode."""
    c = cl.GatewayClient(g.db_port)
    c.config()
    r = c.assign()
    tok = [b for f, b in cl.parcels_of(r) if f == 134][-1]
    c.sso(tok[6:6 + cl.u16(tok, 4)])
    r = c.exchange(3, [cl.parcel(36, b'"alice","s3cret-pw"'), cl.parcel(114, b"ANNDE\x00\x00\x00\x01\x00"),
                       cl.parcel(88, b" " * 16 + bytes(8)), cl.parcel(189, c.client_attributes())], protect=True)
    assert sq.flavors(r) == [8]
    return c


# Requests that run until something stops them: an INSERT that stores every thousandth number
# of an endless series, and a count of that series.
ENDLESS = "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT x FROM n"
LONG_INSERT = f"INSERT INTO a SELECT x FROM ({ENDLESS}) WHERE x % 1000 = 0"
LONG_SELECT = f"SELECT COUNT(*) FROM ({ENDLESS})"
ONE_ROW = "INSERT INTO a VALUES (2)"
BATCH = ("INSERT INTO a VALUES (?)", {"binds": [B(496, 4)], "rows": [[struct.pack(">i", k)] for k in range(100)]})
HOLD = {"action": "hold", "match": "^INSERT INTO a VALUES \\(2\\)", "seconds": 600}
CROSS = {"action": "cross", "match": "^INSERT INTO a VALUES \\(2\\)", "seconds": 600}
HOLD_ABORT = {"action": "hold_abort", "match": "^INSERT INTO a VALUES \\(2\\)", "seconds": 0.2}
ABORTED, SUCCESS = (7, 2646), (5, 0)
ABORT_ANSWERED = (7, 0)

# A request (its text, or its text and binds) on a session in auto-commit ("auto", over TLS "tls"), in a
# transaction that BT opened and that holds one row ("bt"), or in an ANSI session whose transaction holds
# one row ("ansi"), an Abort sent once
# the gateway has the request, and what follows: the answers (message kind, failure code or 0 for
# a success), the transaction bit they carry and the rows that stand for the session. An Abort
# that meets the running request (it never ends by itself) or its held answer stops it: the
# Abort's one answer is 2646 (the request gets none of its own), and the request's work is undone
# with the open transaction. A cross fault sends the answer before the gateway reads the Abort: the work stays.
# hold_abort holds both answers back, the work committed.
ABORTS = [
    ("running INSERT", "auto", [], LONG_INSERT, [ABORTED], 0, 0),
    ("running INSERT in a transaction", "bt", [], LONG_INSERT, [ABORTED], 0, 0),
    ("running INSERT in ANSI mode", "ansi", [], LONG_INSERT, [ABORTED], 0, 0),
    ("running SELECT", "auto", [], LONG_SELECT, [ABORTED], 0, 0),
    ("running INSERT over TLS", "tls", [], LONG_INSERT, [ABORTED], 0, 0),
    ("held batch", "auto", [dict(HOLD, match="^INSERT INTO a VALUES \\(\\?\\)")], BATCH, [ABORTED], 0, 0),
    ("held INSERT", "auto", [HOLD], ONE_ROW, [ABORTED], 0, 0),
    ("held INSERT in a transaction", "bt", [HOLD], ONE_ROW, [ABORTED], 0, 0),
    ("held INSERT in ANSI mode", "ansi", [HOLD], ONE_ROW, [ABORTED], 0, 0),
    ("held ET", "bt", [dict(HOLD, match="^ET$")], "ET", [ABORTED], 0, 0),
    ("held COMMIT in ANSI mode", "ansi", [dict(HOLD, match="^COMMIT$")], "COMMIT", [ABORTED], 0, 0),
    ("answer crossing the Abort", "auto", [CROSS], ONE_ROW, [SUCCESS, ABORT_ANSWERED], 0, 1),
    ("answer crossing the Abort in a transaction", "bt", [CROSS], ONE_ROW, [SUCCESS, ABORT_ANSWERED], 1, 2),
    ("answer crossing the Abort in ANSI mode", "ansi", [CROSS], ONE_ROW, [SUCCESS, ABORT_ANSWERED], 1, 2),
    ("Abort's answer held", "auto", [HOLD_ABORT], ONE_ROW, [SUCCESS, ABORT_ANSWERED], 0, 1),
]


def answer_of(msg):
    (f, body), *_ = cl.parcels_of(msg)
    return msg[2], sq.failure(body)[0] if f == 9 else 0


@pytest.mark.parametrize("name,mode,faults,sql,answers,tx,rows", ABORTS, ids=[a[0] for a in ABORTS])
def test_an_abort_stops_the_request_as_a_database_does(gateway, name, mode, faults, sql, answers, tx, rows):
    g = gateway({"requests": {"faults": faults}})
    c = session(g)
    ok(sq.request(c, "CREATE TABLE a (k INTEGER)"))
    if mode in ("ansi", "tls"):
        c.close()
        c = ansi_session(g) if mode == "ansi" else cl.GatewayClient(g.https_port, tls=True)
        if mode == "tls":
            assert sq.flavors(c.logon("alice", "s3cret-pw"))[0] == 8
    sql, kw = sql if isinstance(sql, tuple) else (sql, {})
    for setup in {"bt": ["BT", "INSERT INTO a VALUES (1)"], "ansi": ["INSERT INTO a VALUES (1)"]}.get(mode, []):
        assert sq.in_tx(sq.request(c, setup)) == 1
    c.sock.settimeout(HANG_GUARD)  # only guards against a hang: the Abort ends the wait
    c.send(c.build(5, sq.start_parcels(sql, **kw)))
    g.entries("request", wait_for=lambda es: any(e["text"] == sql for e in es))
    c.send(c.build(7, [cl.parcel(40)], request=c.request - 1))
    got = [c.recv_message() for _ in answers]
    assert [answer_of(m) for m in got] == answers
    assert [sq.in_tx(m) for m in got] == [tx] * len(answers)
    assert sq.rows_of(sq.request(c, "SELECT COUNT(*) FROM a"))[0][1:] == struct.pack(">i", rows)
    assert g.entries("refused") == []
    c.close()


def test_an_abort_whose_answer_is_never_sent_leaves_the_work_committed(gateway):
    """hold_abort without seconds: the request runs to its end and its work is committed, the Abort
    is read, and neither answer is sent; the client can only close."""
    g = gateway({"requests": {"faults": [dict(HOLD_ABORT, seconds=None)]}})
    c = session(g)
    ok(sq.request(c, "CREATE TABLE a (k INTEGER)"))
    c.send(c.build(5, sq.start_parcels(ONE_ROW)))
    c.send(c.build(7, [cl.parcel(40)], request=c.request - 1))
    g.entries("fault", wait_for=lambda es: any(e["action"] == "hold_abort" for e in es))
    other = session(g)
    assert sq.rows_of(sq.request(other, "SELECT COUNT(*) FROM a"))[0][1:] == struct.pack(">i", 1)
    c.close()
    closed = g.entries("close", wait_for=lambda es: any(e["conn"] == 1 for e in es))
    assert [e["reason"] for e in closed if e["conn"] == 1] == ["client closed while the Abort's answer is held"]
    messages = [e for e in g.entries("message") if e["conn"] == 1]
    after = messages[[e.get("kind_name") for e in messages].index("Abort"):]
    assert [e["dir"] for e in after] == ["in"]  # nothing answered the Start or the Abort
    other.close()


def test_a_crossing_answer_can_leave_its_abort_unanswered(gateway):
    """cross with abort_seconds null: the request's answer goes before the Abort is read, its work
    committed, and nothing answers the Abort until the client closes."""
    g = gateway({"requests": {"faults": [dict(CROSS, abort_seconds=None, times=1)]}})
    c = session(g)
    ok(sq.request(c, "CREATE TABLE a (k INTEGER)"))
    c.sock.settimeout(HANG_GUARD)  # only guards against a hang: the Abort ends the cross's wait
    c.send(c.build(5, sq.start_parcels(ONE_ROW)))
    # The work is done and committed before the Abort comes.
    assert [e["action"] for e in g.entries("answer_held", wait_for=bool)] == ["cross"]
    other = session(g)
    assert sq.rows_of(sq.request(other, "SELECT COUNT(*) FROM a"))[0][1:] == struct.pack(">i", 1)
    c.send(c.build(7, [cl.parcel(40)], request=c.request - 1))
    assert answer_of(c.recv_message()) == SUCCESS
    g.entries("fault", wait_for=lambda es: any(e["action"] == "hold" for e in es))
    c.close()
    closed = g.entries("close", wait_for=lambda es: any(e["conn"] == 1 for e in es))
    assert [e["reason"] for e in closed if e["conn"] == 1] == ["client closed while a reply is pending"]
    messages = [e for e in g.entries("message") if e["conn"] == 1]
    after = messages[[e.get("kind_name") for e in messages].index("Abort"):]
    assert [e["dir"] for e in after] == ["in"]  # nothing answered the Abort
    other.close()


def test_faults_that_name_a_user_and_a_request_pattern_meet_only_their_messages(gateway):
    """user and request_match select a fault's messages: bob's "SELECT 7" alone fails, alice's and bob's
    other requests run."""
    g = gateway({"faults": [{"action": "failure", "kind": "Start", "user": "bob", "request_match": "^SELECT 7$",
                             "code": 3807, "text": "Object 'x' does not exist."}]})
    alice, bob = session(g), session(g, "bob", "hunter22")
    assert sq.rows_of(sq.request(alice, "SELECT 7"))[0][1:] == struct.pack(">i", 7)
    assert sq.rows_of(sq.request(bob, "SELECT 77"))[0][1:] == struct.pack(">i", 77)
    assert sq.failure(cl.parcels_of(sq.request(bob, "SELECT 7"))[0][1])[0] == 3807
    alice.close()
    bob.close()


def test_an_abort_stops_a_request_that_waits_for_its_next_chunk_or_segment(gateway):
    """An Abort after the answer of a chunk (or of a procedure's segment) that the gateway sent before it
    read the Abort (a top-level cross) stops the request that waits for the rest: its work undone, the
    Abort answered with 2646, the session going on; with the Abort's answer held (abort_seconds null),
    nothing answers it until the client closes, and the end of the session undoes the open transaction."""
    for held in (False, True):
        cross = {"action": "cross", "kind": "Elicit", "seconds": HANG_GUARD, "times": 1}
        g = gateway({"config_response": {"limits": {"MaxUsingDataSizeInBytes": 110}},
                     "faults": [dict(cross, abort_seconds=None) if held else cross,
                                dict(cross, kind="Start", request_match="^bbbb")]})
        c = session(g)
        ok(sq.request(c, "CREATE TABLE e (k INTEGER, c CLOB)"))
        ok(sq.request(c, "BT"))
        ok(sq.request(c, "INSERT INTO e VALUES (0, 'before')"))
        first = sq.request(c, "INSERT INTO e VALUES (?, ?)", binds=[B(496, 4), B(420, 4)],
                           rows=[[struct.pack(">i", 1), struct.pack(">i", 7)]], lob=True)
        req = sq.req_no(first)
        m = bytearray(cl.message(13, [cl.parcel(140, bytes(8 + 100))], c.session, c.nonce, req))
        m[1] = 2
        c.nonce += 1
        c.send_raw(bytes(m))
        g.entries("answer_held", wait_for=bool)
        c.send(c.build(7, [cl.parcel(40)], request=req))
        assert sq.flavors(c.recv_message()) == [152]  # the chunk's answer, sent before the Abort was read
        other = session(g, "bob", "hunter22")
        if held:
            g.entries("fault", wait_for=lambda es: any(e["action"] == "hold" for e in es))
            c.close()
            g.entries("close", wait_for=lambda es: any(e["conn"] == 1 for e in es))
        else:
            r = c.recv_message()
            assert r[2] == 7 and sq.failure(cl.parcels_of(r)[0][1])[0] == 2646 and sq.in_tx(r) == 0
            # A procedure definition whose third segment is awaited is stopped the same way.
            text = "REPLACE PROCEDURE pa () BEGIN /* " + "a" * (999496 - 33) + "b" * 999496 + " */ END;"
            data = text.encode()
            for n, part in enumerate((data[:999496], data[999496:2 * 999496]), 1):
                ps = [sq.parcel(128, struct.pack(">HB", n, 0), True)] + (
                    [cl.parcel(85, sq.options(rpo=b"E"))] if n == 1 else []) + [sq.parcel(69, part)] + (
                    [cl.parcel(129, b"NY")] if n == 1 else []) + [cl.parcel(153, struct.pack(">I", 1 << 20))]
                c.send(c.build(5, ps))
            assert sq.flavors(c.recv_message()) == [8, 12]
            g.entries("answer_held", wait_for=lambda es: len(es) == 2)
            c.send(c.build(7, [cl.parcel(40)], request=c.request - 1))
            assert sq.flavors(c.recv_message()) == [8, 12]  # the second segment's answer
            r = c.recv_message()
            assert r[2] == 7 and sq.failure(cl.parcels_of(r)[0][1])[0] == 2646
            assert [e["event"] for e in g.entries() if e["event"] in ("procedure_abandoned", "elicit_aborted")] == [
                "elicit_aborted", "procedure_abandoned"]
            ok(sq.request(c, "SELECT 1"))  # the session goes on
            c.close()
        # Each crossing answer went because the Abort was pending, not because its wait ran out.
        assert [e["pending"] for e in g.entries("crossed")] == [True] * (1 if held else 2)
        # Nothing of the transaction stays: the row before and the request's.
        assert sq.rows_of(sq.request(other, "SELECT COUNT(*) FROM e"))[0][1:] == struct.pack(">i", 0)
        other.close()
        assert g.entries("refused") == []


def test_a_message_other_than_an_abort_while_a_request_runs_is_refused(gateway):
    g = gateway()
    c = session(g)
    ok(sq.request(c, "CREATE TABLE a (k INTEGER)"))
    c.send(c.build(5, sq.start_parcels(LONG_SELECT)))
    g.entries("request", wait_for=lambda es: any(e["text"] == LONG_SELECT for e in es))
    r = c.exchange(5, sq.start_parcels("SELECT 1"))
    assert sq.failure(cl.parcels_of(r)[0][1])[0] == 9001
    assert [e["reason"] for e in g.entries("refused", wait_for=bool)] == ["Start message sent while a request runs"]
    c.close()


def test_statement_status_parcels_behind_the_switch(gateway):
    g = gateway({"requests": {"status_parcel": "STMTSTATUS",
                              "faults": [{"action": "warning", "statement": 2, "code": 5603, "text": "w"}]}})
    c = session(g)
    ps = ok(sq.request(c, "SELECT 5; SELECT 6"))
    assert [f for f, _ in ps] == [205, 71, 10, 11, 205, 71, 10, 11, 12]
    st = ps[4][1]
    assert struct.unpack_from(">BBHIHHQII", st) == (0, 0, 0, 2, 0, 1, 1, 1, 0)
    assert st[28:] == struct.pack(">HIHHI", 1, 9, 5603, 0, 1) + b"w"
    assert len(ps[0][1]) == 28


def test_sessions_write_side_by_side(gateway):
    g = gateway()
    c = session(g)
    ok(sq.request(c, "CREATE TABLE w (s INTEGER, n INTEGER)"))
    errors = []

    def writer(k):
        try:
            cc = session(g)
            for n in range(40):
                ok(sq.request(cc, f"SELECT COUNT(*) FROM w;INSERT INTO w VALUES ({k}, {n})"))
            cc.close()
        except Exception as e:  # reported below
            errors.append(e)
    threads = [threading.Thread(target=writer, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert sq.rows_of(sq.request(c, "SELECT COUNT(*) FROM w"))[0] == b"\x00" + struct.pack(">i", 160)


def test_mutated_start_messages_are_answered_never_crash(gateway):
    import random
    rnd = random.Random(17)
    g = gateway()
    c = session(g)
    ok(sq.request(c, "CREATE TABLE z (a INTEGER, b VARCHAR(10), d DECIMAL(5,2))"))
    binds = [B(496, 4), B(448, 10), B(484, precision=5, scale=2)]
    good = sq.start_parcels("INSERT INTO z VALUES (?, ?, ?)", binds=binds,
                            rows=[[struct.pack(">i", 1), b"abc", struct.pack(">i", 5)]], sip=True)
    for _ in range(200):
        ps = [bytearray(p) for p in good]
        for _ in range(rnd.randrange(1, 3)):
            p = rnd.choice(ps)
            if len(p) > 4:
                p[rnd.randrange(4, len(p))] = rnd.randrange(256)
        try:
            r = c.exchange(5, [bytes(x) for x in ps])
            assert sq.flavors(r)
        except (EOFError, ConnectionError):
            c = session(g)
    closes = g.entries("close", lambda es: es)
    assert not [e for e in closes if "internal error" in e["reason"]]


@pytest.mark.parametrize("cfg,n,byte12", [
    ({}, 21, 0),
    ({"config_response": {"extended_object_names": [0, 0, 0, 2]}}, 21, 1),
    ({"config_response": {"limits": {"MaxAvailableBytesInResponseRow": 64768}}}, 18, 0),
    ({"config_response": {"limits": {"MaxAvailableBytesInResponseRow": 64768},
                          "features": {"XMLDataTypeAndXQuerySupport": 0}}}, 15, 0),
    ({"config_response": {"limits": {"MaxAvailableBytesInResponseRow": 64768},
                          "features": {"XMLDataTypeAndXQuerySupport": 0, "StatementIndependenceSupport": 0}}}, 11, 0),
])
def test_options_length_follows_the_capabilities(gateway, cfg, n, byte12):
    g = gateway(cfg)
    c = session(g)
    opts = bytearray(sq.options())
    opts[12] = byte12
    assert sq.flavors(c.exchange(5, [cl.parcel(85, bytes(opts[:n])), cl.parcel(69, b"--x"),
                                     cl.parcel(153, struct.pack(">I", 4096))])) == [8, 11, 12]
    c = session(g)
    r = c.exchange(5, [cl.parcel(85, bytes(opts[:n - 1])), cl.parcel(69, b"--x"), cl.parcel(153, struct.pack(">I", 4096))])
    assert f"ask for {n}".encode() in cl.parcels_of(r)[0][1]
