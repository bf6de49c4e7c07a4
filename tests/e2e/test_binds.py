"""Bind values end to end: goCreateRows (and the jsgo/rgo forms) with '?'
markers against the gateway's SQL engine. Every bind letter goes in and comes
back equal; the gateway's log witnesses the parcel forms of the values
(statement information or DataInfo, multipart data parcels in LOB mode), the
NULL indicators and the declared parameter types."""
import pytest

from gwfixture import gateway  # noqa: F401
from rowcalls import Rows
from rowformat import bind_buffer
from test_requests import run, session  # noqa: F401

FAMILIES = ("go", "js", "r")

# column type, bind letter, bound value (read back with the same letter)
LETTERS = [
    ("VARBYTE(10)", b"B", b"\x00\xff\x10"),
    ("FLOAT", b"D", -2.25),
    ("INTEGER", b"I", -7),
    ("BIGINT", b"L", 1099511627776),
    ("NUMBER(10,2)", b"M", "12.5"),
    ("VARCHAR(10)", b"N", None),
    ("VARCHAR(20)", b"S", "h\u00e9llo"),
    ("DATE", b"U", "2024-02-29"),
    ("TIME(0)", b"V", "13:14:15"),
    ("TIME(0) WITH TIME ZONE", b"W", "01:02:03+05:30"),
    ("TIMESTAMP(0)", b"X", "2024-01-02 03:04:05"),
    ("TIMESTAMP(0) WITH TIME ZONE", b"Y", "2024-01-02 03:04:05-08:00"),
]


def create(rows, conn, sql, values, le=False):
    """Runs one request with one row of (letter, value); (error, rows handle)."""
    return rows.create(conn, sql, bind_buffer([values], le=le))


def last_request(gw, text_part):
    return [r for r in gw.entries("request", 1) if text_part in r["text"]][-1]


def select_all(rows, conn, sql):
    err, h = rows.create(conn, sql, b"Z")
    assert err is None, err
    got = rows.fetch_all(h)
    assert rows.close(h) is None
    return got


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("sip", [True, False])
def test_every_bind_letter_goes_in_and_comes_back_equal(api, session, family, sip):  # noqa: F811
    gw, conn = session(sip_support=sip)
    rows = Rows(api, family)
    cols = ", ".join(f"c{i} {t}" for i, (t, *_rest) in enumerate(LETTERS))
    assert run(rows, conn, f"CREATE TABLE tb ({cols})")[0] is None
    marks = ", ".join("?" for _ in LETTERS)
    err, h = create(rows, conn, f"INSERT INTO tb VALUES ({marks})",
                    [(letter, value) for _, letter, value in LETTERS], le=family == "r")
    assert err is None, err
    assert rows.metadata(h)[1] == 1
    assert rows.close(h) is None
    got = select_all(rows, conn, "SELECT * FROM tb")
    assert got == [[(letter.decode(), value) for _, letter, value in LETTERS]]
    # Without statement information the dates and times travel as VARCHAR.
    fields = last_request(gw, "INSERT INTO tb")["layout"]["fields"]
    names = [f["name"] for f in fields]
    if sip:
        assert names[7:] == ["DATE", "TIME", "TIME WITH TIME ZONE", "TIMESTAMP", "TIMESTAMP WITH TIME ZONE"]
    else:
        assert names[7:] == ["VARCHAR"] * 5
    assert names[:7] == ["VARBYTE", "FLOAT", "INTEGER", "BIGINT", "NUMBER", "VARCHAR", "VARCHAR"]


@pytest.mark.parametrize("sip,lob,form,parcels", [
    (False, False, "PCLDATAINFO", ["PCLOPTIONS", "PCLINDICREQ", "PCLDATAINFO", "PCLINDICDATA", "PCLBIGRESP"]),
    (True, False, "PCLSTATEMENTINFO",
     ["PCLOPTIONS", "PCLINDICREQ", "PCLSTATEMENTINFO", "PCLSTATEMENTINFOEND", "PCLINDICDATA", "PCLBIGRESP"]),
    (False, True, "PCLDATAINFOX",
     ["PCLOPTIONS", "PCLINDICREQ", "PCLDATAINFOX", "PCLMULTIPARTINDICDATA", "PCLENDMULTIPARTINDICDATA",
      "PCLBIGRESP"]),
    (True, True, "PCLSTATEMENTINFO",
     ["PCLOPTIONS", "PCLINDICREQ", "PCLSTATEMENTINFO", "PCLSTATEMENTINFOEND", "PCLMULTIPARTINDICDATA",
      "PCLENDMULTIPARTINDICDATA", "PCLBIGRESP"]),
])
def test_parcel_forms_follow_sip_and_lob_support(api, session, sip, lob, form, parcels):  # noqa: F811
    gw, conn = session(sip_support=sip, lob_support=lob)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE tf (a INTEGER, b VARCHAR(5))")[0] is None
    err, h = create(go, conn, "INSERT INTO tf VALUES (?, ?)", [(b"I", 1), (b"S", "x")])
    assert err is None, err
    assert go.close(h) is None
    request = last_request(gw, "INSERT INTO tf")
    assert request["layout"]["form"] == form
    assert request["options"]["mode"] == ("M" if lob else "I")
    start = [m for m in gw.received(1) if m["kind_name"] == "Start"][-1]
    assert [p["name"] for p in start["parcels"]] == parcels


def test_null_indicators_and_fixed_width_nulls(api, session):  # noqa: F811
    gw, conn = session(lob_support=False)
    go = Rows(api, "go")
    cols = ", ".join(f"c{i} INTEGER" for i in range(9))
    assert run(go, conn, f"CREATE TABLE tn ({cols}, k CHAR(5))")[0] is None
    values = [(b"I", i) for i in range(9)]
    values[2] = (b"N", None)
    err, h = create(go, conn, "{fn ostrelda_parameter(10, CHAR(5))}INSERT INTO tn VALUES (?,?,?,?,?,?,?,?,?,?)",
                    values + [(b"N", None)])
    assert err is None, err
    assert go.close(h) is None
    request = last_request(gw, "INSERT INTO tn")
    row = request["rows"][0]
    assert row["nulls"] == [False, False, True] + [False] * 6 + [True]
    assert row["fields"][2] == ""  # a NULL VARCHAR: a zero length, no bytes
    assert row["fields"][9] == "00" * 5  # a NULL CHAR(5): five zero bytes
    assert request["layout"]["fields"][9]["byte_count"] == 5
    assert select_all(go, conn, "SELECT c2, k FROM tn") == [[("N", None), ("N", None)]]


# declared type, bound (letter, value), the stored value read back, the layout the gateway saw
DECLARED = [
    ("SMALLINT", (b"L", -32768), ("I", -32768), {"name": "SMALLINT"}),
    ("BYTEINT", (b"L", 127), ("I", 127), {"name": "BYTEINT"}),
    ("INTEGER", (b"N", None), ("N", None), {"name": "INTEGER"}),
    # A CHAR(5) column answers its 5 characters in 20 bytes (4 each), blanks after.
    ("CHAR(5)", (b"S", "ab"), ("S", "ab" + " " * 18), {"name": "CHAR", "byte_count": 5}),
    # A longer text loses only the blanks that end it.
    ("CHAR(5)", (b"S", "abcde  "), ("S", "abcde" + " " * 15), {"name": "CHAR", "byte_count": 5}),
    ("VARCHAR(100)", (b"S", "x"), ("S", "x"), {"name": "VARCHAR", "byte_count": 100}),
    ("DECIMAL(10,4)", (b"S", "1.5"), ("M", "1.5000"), {"name": "DECIMAL", "precision": 10, "scale": 4}),
    ("DECIMAL(10,4)", (b"S", "1.23456"), ("M", "1.2346"), {"name": "DECIMAL", "scale": 5}),  # the column rounds
    ("BYTE(4)", (b"B", b"\x01\x02"), ("B", b"\x01\x02\x00\x00"), {"name": "BYTE", "byte_count": 4}),
    ("TIMESTAMP", (b"S", "2024-01-02 03:04:05.123456"), ("X", "2024-01-02 03:04:05.123456"),
     {"name": "TIMESTAMP", "byte_count": 26}),
    # A NULL takes the declared scale: 6 by default (26 bytes), 0 for TIMESTAMP(0) (19 bytes).
    ("TIMESTAMP", (b"N", None), ("N", None), {"name": "TIMESTAMP", "byte_count": 26}),
    ("TIMESTAMP(0)", (b"N", None), ("N", None), {"name": "TIMESTAMP", "byte_count": 19}),
    ("FLOAT", (b"S", "2.5"), ("D", 2.5), {"name": "FLOAT"}),
    ("NUMBER", (b"S", "-12.5"), ("M", "-12.5"), {"name": "NUMBER"}),
]

# declared type, bound (letter, value), the error's text
DECLARED_ERRORS = [
    ("varchar(10)", (b"S", "x"), "Invalid data type 'varchar' (parameter index 1) for escape function OSTRELDA_PARAMETER"),
    ("VARCHAR(100) CHARACTER SET UNICODE", (b"S", "x"),
     "Invalid data type 'VARCHAR CHARACTER SET UNICODE' (parameter index 1) for escape function OSTRELDA_PARAMETER"),
    # A value of another letter than the type takes: what was bound and what it takes, each with its letter.
    ("INTEGER", (b"S", "x"), "Parameter 1, declared INTEGER, takes a 64-bit integer (L) or NULL (N), not a text (S)"),
    ("INTEGER", (b"I", 5),
     "Parameter 1, declared INTEGER, takes a 64-bit integer (L) or NULL (N), not a 32-bit integer (I)"),
    ("VARCHAR(5)", (b"L", 5), "Parameter 1, declared VARCHAR, takes a text (S) or NULL (N), not a 64-bit integer (L)"),
    ("VARCHAR(5)", (b"M", "1.5"),
     "Parameter 1, declared VARCHAR, takes a text (S) or NULL (N), not a NUMBER value (M)"),
    ("LOCATOR(CLOB)", (b"N", None), "Parameter 1, declared LOCATOR(CLOB), takes a byte string (B), not NULL (N)"),
    ("DECIMAL(10,2)", (b"S", "abc"), "Parameter 1 is an invalid value"),
    # An integer its type cannot hold is refused, never cut to its low-order bytes.
    ("SMALLINT", (b"L", 70000), "Parameter 1, declared SMALLINT, cannot hold 70000: its range is -32768 to 32767"),
    ("BYTEINT", (b"L", 300), "Parameter 1, declared BYTEINT, cannot hold 300: its range is -128 to 127"),
    # A text a CHAR(n) could hold only by losing more than its trailing blanks is refused, never cut to n bytes.
    ("CHAR(3)", (b"S", "a\u00e9b"), "Parameter 1, declared CHAR(3), cannot hold a text of 4 bytes: its length is 3 "
                                   "bytes, and only trailing blanks are cut"),
    ("TIME", (b"S", "noon"), "Parameter 1, declared TIME: a TIME value is a text of at least 7 characters "
                            "(13:14:15.5), not one of 4"),
]


@pytest.mark.parametrize("declared,bound,back,layout", DECLARED)
def test_declared_parameter_types(api, session, declared, bound, back, layout):  # noqa: F811
    gw, conn = session()
    go = Rows(api, "go")
    column = declared if declared not in ("INTEGER",) else "INTEGER"
    assert run(go, conn, f"CREATE TABLE td (a {column})")[0] is None
    err, h = create(go, conn, f"{{fn ostrelda_parameter(1, {declared})}}INSERT INTO td VALUES (?)", [bound])
    assert err is None, err
    assert go.close(h) is None
    field = last_request(gw, "INSERT INTO td")["layout"]["fields"][0]
    assert {k: field.get(k) for k in layout} == layout
    assert select_all(go, conn, "SELECT a FROM td") == [[back]]


@pytest.mark.parametrize("declared,bound,text", DECLARED_ERRORS)
def test_declared_parameter_types_refused(api, session, declared, bound, text):  # noqa: F811
    gw, conn = session()
    go = Rows(api, "go")
    err, _ = create(go, conn, f"{{fn ostrelda_parameter(1, {declared})}}INSERT INTO xyz VALUES (?)", [bound])
    assert err is not None and text in err.splitlines()[0], err
    assert not [r for r in gw.entries("request", 1) if "xyz" in r["text"]]  # nothing was sent


@pytest.mark.parametrize("declared,column,bound,server", [
    ("DATASET STORAGE FORMAT CSV", "CLOB", (b"S", "a,b\n1,2\n"), 517),
    ("DATASET STORAGE FORMAT AVRO", "BLOB", (b"B", b"Obj\x01\x00xyz"), 513),
])
def test_declared_datasets_travel_as_deferred_data(api, session, declared, column, bound, server):  # noqa: F811
    # However short, a dataset value is deferred: the request carries its
    # token and the server type, and the database asks for the bytes.
    gw, conn = session()
    go = Rows(api, "go")
    assert run(go, conn, f"CREATE TABLE tds (a {column})")[0] is None
    err, h = create(go, conn, f"{{fn ostrelda_parameter(1, {declared})}}INSERT INTO tds VALUES (?)", [bound])
    assert err is None, err
    assert go.close(h) is None
    field = last_request(gw, "INSERT INTO tds")["layout"]["fields"][0]
    assert (field["cooked"], field["server_type"]) == ({"CLOB": 420, "BLOB": 404}[column], server)
    assert [(e["chunk"], e["last"]) for e in gw.entries("elicit", 1)] == [(len(bound[1]), True)]
    assert select_all(go, conn, "SELECT a FROM tds") == [[(bound[0].decode(), bound[1])]]


def test_declared_parameter_numbers_are_checked_first(api, session):  # noqa: F811
    gw, conn = session()
    go = Rows(api, "go")
    err, _ = create(go, conn, "{fn ostrelda_parameter(0, INTEGER)}{fn ostrelda_parameter(1, INTEGER)}"
                    "INSERT INTO xyz VALUES (?)", [(b"S", "not an integer")])
    assert "Parameter number 0 specified in the ostrelda_parameter escape function is below 1" in err
    err, _ = create(go, conn, "{fn ostrelda_parameter(3, INTEGER)}{fn ostrelda_parameter(1, INTEGER)}"
                    "INSERT INTO xyz VALUES (?, ?)", [(b"S", "x"), (b"S", "y")])
    assert ("Parameter number 3 specified in the ostrelda_parameter escape function exceeds the parameter count 2"
            in err)


def test_too_many_values_and_values_too_large(api, session):  # noqa: F811
    gw, conn = session()
    go = Rows(api, "go")
    err, _ = create(go, conn, "INSERT INTO xyz VALUES (?)", [(b"I", 1)] * 65536)
    assert "Too many bound parameter values: 65536" in err.splitlines()[0]
    assert not [r for r in gw.entries("request", 1) if "xyz" in r["text"]]


def test_large_values_inline_outside_lob_mode(api, session):  # noqa: F811
    # Outside large-object mode nothing is deferred: values up to 65535 bytes
    # travel inline and a longer one fails its length check.
    gw, conn = session(lob_support=False)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE tl (a VARCHAR(64000), b VARBYTE(65535))")[0] is None
    err, h = create(go, conn, "INSERT INTO tl VALUES (?, ?)", [(b"S", "y" * 40000), (b"B", b"\x01" * 65535)])
    assert err is None, err
    assert go.close(h) is None
    field = last_request(gw, "INSERT INTO tl")["layout"]["fields"]
    assert [f["byte_count"] for f in field] == [40000, 65535]
    err, _ = create(go, conn, "INSERT INTO tl VALUES (?, ?)", [(b"S", "y"), (b"B", b"\x01" * 65536)])
    assert "Parameter 2 SQL data type VARBYTE 688 length 65536 is too large" in err
