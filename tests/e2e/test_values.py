"""Values and files as the caller gave them, end to end through the exported
calls against the gateway: a value goes in and is read back as the database
stored it, or the call fails before anything is sent, naming what it cannot
take; never is a value changed on its way. One table per path: the declared
integer types at their limits and one past each, the R family's 64-bit
integer texts, declared periods with fractional seconds, a declared DECIMAL
with more digits than its precision, the file names of a CSV export of
several result sets, and a locator that the database resolves to nothing
during a CSV export."""
import pytest

from gwfixture import gateway  # noqa: F401
from rowcalls import Rows
from rowformat import bind_buffer
from test_bulk_export import REQUIRE, fill_table, gw_config
from test_requests import NO_BINDS, run, session  # noqa: F401


def create(rows, conn, sql, row_values, le=False):
    """Runs one request with the rows of (letter, value); (error, rows handle), the rows closed again."""
    rows_of_bytes = [[(letter.encode(), value) for letter, value in row] for row in row_values]
    err, h = rows.create(conn, sql, bind_buffer(rows_of_bytes, le=le))
    if err is None:
        assert rows.close(h) is None
    return err, h


def select_all(rows, conn, sql):
    err, h = rows.create(conn, sql, NO_BINDS)
    assert err is None, err
    got = rows.fetch_all(h)
    assert rows.close(h) is None
    return got


def sent(gw, part):
    """The request texts holding part that the gateway received on the first connection."""
    return [e["text"] for e in gw.entries("request", 1) if part in e["text"]]


def first_line(err):
    return err.splitlines()[0].split("[Ostrelda SQL Driver] ", 1)[-1]


# ---- declared integer types ------------------------------------------------

RANGES = {"BYTEINT": (-2**7, 2**7 - 1), "SMALLINT": (-2**15, 2**15 - 1), "INTEGER": (-2**31, 2**31 - 1),
          "BIGINT": (-2**63, 2**63 - 1)}
# declared type: the values bound, each its type's limit, one past it, or the escapes page's example
INTEGERS = {t: [lo, hi] + ([lo - 1, hi + 1] if t != "BIGINT" else []) for t, (lo, hi) in RANGES.items()}
INTEGERS["SMALLINT"].append(70000)


@pytest.mark.parametrize("family", ["go", "r"])
@pytest.mark.parametrize("declared", list(INTEGERS))
def test_declared_integers_are_stored_as_given_or_refused(api, session, declared, family):  # noqa: F811
    # A value the declared type cannot hold is refused before anything is sent, where it was once sent as its
    # low-order bytes (128 as -128): the error names the parameter, the type, the value and the range.
    gw, conn = session()
    rows = Rows(api, family)
    assert run(rows, conn, f"CREATE TABLE ti (k INTEGER, a {declared})")[0] is None
    lo, hi = RANGES[declared]
    stored = []
    for k, v in enumerate(INTEGERS[declared]):
        err, _ = create(rows, conn, f"{{fn ostrelda_parameter(2, {declared})}}INSERT INTO ti VALUES (?, ?)",
                        [[("I", k), ("L", v)]], le=family == "r")
        if lo <= v <= hi:
            assert err is None, (v, err)
            stored.append([("I", k), ("L" if declared == "BIGINT" else "I", v)])
        else:
            assert err is not None and first_line(err) == (
                f"Parameter 2, declared {declared}, cannot hold {v}: its range is {lo} to {hi}"), (v, err)
    assert select_all(rows, conn, "SELECT k, a FROM ti ORDER BY k") == stored
    assert len(sent(gw, "INSERT INTO ti")) == len(stored)  # nothing of a refused value went out


def test_a_batch_names_the_row_whose_integer_its_type_cannot_hold(api, session):  # noqa: F811
    gw, conn = session()
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE ti (a SMALLINT)")[0] is None
    batch = [[("L", v)] for v in (1, -32768, 32768, 4)]
    err, _ = create(go, conn, "{fn ostrelda_parameter(1, SMALLINT)}INSERT INTO ti VALUES (?)", batch)
    assert err is not None and first_line(err) == (
        "Batch row 3 bound parameter 1, declared SMALLINT, cannot hold 32768: its range is -32768 to 32767"), err
    assert sent(gw, "INSERT INTO ti") == []
    batch[2] = [("L", 32767)]
    assert create(go, conn, "{fn ostrelda_parameter(1, SMALLINT)}INSERT INTO ti VALUES (?)", batch)[0] is None
    assert select_all(go, conn, "SELECT a FROM ti ORDER BY a") == [[("I", v)] for v in (-32768, 1, 4, 32767)]


# ---- the R family's 64-bit integers as text --------------------------------

INT64_MIN, INT64_MAX = -2**63, 2**63 - 1
NOT_AN_INTEGER = "is not a 64-bit integer in decimal digits (with an optional sign)"
OUT_OF_RANGE = "is outside the 64-bit range -9223372036854775808 to 9223372036854775807"
# the text of an R 'L' value, and the integer stored or the reason it is refused
R_TEXTS = [
    ("42", 42),
    ("+7", 7),
    ("-0", 0),
    (str(INT64_MIN), INT64_MIN),
    (str(INT64_MAX), INT64_MAX),
    ("4x", NOT_AN_INTEGER),
    ("12abc", NOT_AN_INTEGER),
    ("", NOT_AN_INTEGER),
    ("NA", NOT_AN_INTEGER),
    (" 7", NOT_AN_INTEGER),
    ("1.0", NOT_AN_INTEGER),
    ("99999999999999999999", OUT_OF_RANGE),
    (str(INT64_MAX + 1), OUT_OF_RANGE),
    (str(INT64_MIN - 1), OUT_OF_RANGE),
]


def test_r_integer_texts_are_stored_as_given_or_refused(api, session):  # noqa: F811
    # A text that is not an integer was bound as 0, one beyond the range as the nearest limit: now each is
    # refused as a malformed bind buffer, naming the row, the column and the byte offset of the value.
    gw, conn = session()
    r = Rows(api, "r")
    assert run(r, conn, "CREATE TABLE tl (k INTEGER, a BIGINT)")[0] is None
    stored = []
    for k, (text, want) in enumerate(R_TEXTS):
        # The value is the second of the second row: after the first row (5 + 9 + 1 + 1 bytes) and an I.
        err, _ = create(r, conn, "INSERT INTO tl VALUES (?, ?)", [[("I", -k), ("L", 0)], [("I", k), ("L", text)]],
                        le=True)
        if isinstance(want, int):
            assert err is None, (text, err)
            stored += [[("I", -k), ("L", 0)], [("I", k), ("L", want)]]
        else:
            assert err == f'Bind row 2 column 2 bind type 76 at byte offset 21 holds the text "{text}", which {want}', \
                (text, err)
    assert sorted(select_all(r, conn, "SELECT k, a FROM tl")) == sorted(stored)
    assert len(sent(gw, "INSERT INTO tl")) == len(stored) // 2


# ---- declared periods ------------------------------------------------------

# declared type, the text bound, the text stored or, when refused, the bound the error names
PERIODS = [
    ("PERIOD(TIME)", "12:00:00.123456,13:00:00", "12:00:00.123456,13:00:00.000000"),
    ("PERIOD(TIME)", "12:00:00.1234567,13:00:00", "12:00:00.1234567"),
    ("PERIOD(TIME)", "12:00:00,13:00:00.0000001", "13:00:00.0000001"),
    ("PERIOD(TIME WITH TIME ZONE)", "10:00:00.1234567+01:00,11:00:00+01:00", "10:00:00.1234567"),
    ("PERIOD(TIMESTAMP)", "2024-01-01 10:00:00.5,2024-01-02 00:00:00",
     "2024-01-01 10:00:00.500000,2024-01-02 00:00:00.000000"),
    ("PERIOD(TIMESTAMP)", "2024-01-01 10:00:00.1234567,2024-01-02 00:00:00", "2024-01-01 10:00:00.1234567"),
    ("PERIOD(TIMESTAMP WITH TIME ZONE)", "2024-01-01 10:00:00+01:00,2024-01-02 00:00:00.12345678+01:00",
     "2024-01-02 00:00:00.12345678"),
]


@pytest.mark.parametrize("declared,text,stored", PERIODS)
def test_declared_periods_keep_every_fractional_digit_or_are_refused(api, session, declared, text,
                                                                     stored):  # noqa: F811
    # A seventh fractional digit was dropped (and the period described with scale 7 while its bytes held
    # microseconds); the same bound as a TIME or TIMESTAMP is refused, and so now is the period.
    gw, conn = session()
    go = Rows(api, "go")
    assert run(go, conn, f"CREATE TABLE tp (a {declared})")[0] is None
    err, _ = create(go, conn, f"{{fn ostrelda_parameter(1, {declared})}}INSERT INTO tp VALUES (?)",
                    [[("S", text)]])
    if "," in stored:
        assert err is None, err
        assert select_all(go, conn, "SELECT a FROM tp") == [[("S", stored)]]
        return
    assert err is not None and first_line(err) == "Parameter 1 is an invalid value", err
    assert f" value {stored}\n" in err and "more than 6 fractional digits of a second" in err, err
    assert sent(gw, "INSERT INTO tp") == []
    assert select_all(go, conn, "SELECT COUNT(*) FROM tp") == [[("I", 0)]]


# ---- declared DECIMAL ------------------------------------------------------

class Refused(str):
    """A value refused before it is sent, with this phrase in the error."""


# The refusals: digits that the declared scale takes past 38, and more than 38 digits as the text stands.
PAST_38_BY_SCALE = Refused("it would need more than 38 digits")
PAST_38 = Refused("a DECIMAL holds at most 38 digits")

# declared type, column, the text bound, the text stored (or the refusal)
DECIMALS = [
    ("DECIMAL(18,4)", "DECIMAL(38,4)", "1234567890123456789", "1234567890123456789.0000"),
    ("DECIMAL(18,4)", "DECIMAL(38,4)", "123456789012345678901234567890", "123456789012345678901234567890.0000"),
    ("DECIMAL(18,4)", "DECIMAL(38,4)", "-1234567890123456789012345678901234",
     "-1234567890123456789012345678901234.0000"),
    ("DECIMAL(18,4)", "DECIMAL(38,4)", "12345678901234567890123456789012345", PAST_38_BY_SCALE),
    ("DECIMAL(18,0)", "DECIMAL(38,0)", "9" * 38, "9" * 38),
    ("DECIMAL(18,0)", "DECIMAL(38,0)", "9" * 39, PAST_38),
    ("DECIMAL(4,2)", "DECIMAL(38,2)", "-1000.5", "-1000.50"),
    ("DECIMAL(10,4)", "DECIMAL(38,5)", "123456789012.34567", "123456789012.34567"),
]


@pytest.mark.parametrize("declared,column,text,stored", DECIMALS)
def test_declared_decimals_widen_for_their_digits(api, session, declared, column, text, stored):  # noqa: F811
    # More digits than the declared precision (up to 38) are sent in the size they need, where they were
    # refused with "invalid length"; beyond 38 digits the refusal says so.
    gw, conn = session()
    go = Rows(api, "go")
    assert run(go, conn, f"CREATE TABLE td (k INTEGER, a {column})")[0] is None
    err, _ = create(go, conn, f"{{fn ostrelda_parameter(2, {declared})}}INSERT INTO td VALUES (?, ?)",
                    [[("I", 1), ("S", text)]])
    if not isinstance(stored, Refused):
        assert err is None, err
        assert select_all(go, conn, "SELECT a FROM td") == [[("M", stored)]]
        return
    assert err is not None and first_line(err) == "Parameter 2 is an invalid value", err
    assert stored in err, err
    assert sent(gw, "INSERT INTO td") == []


# ---- the files of a CSV export ---------------------------------------------

# the export file named, the files of the request's two result sets
EXPORT_NAMES = [
    ("out.csv", ["out.csv", "out_1.csv"]),
    ("data.old/report", ["data.old/report", "data.old/report_1"]),
    ("./plain", ["plain", "plain_1"]),
    ("data.old/a.b.csv", ["data.old/a.b.csv", "data.old/a.b_1.csv"]),
    (".env", [".env", ".env_1"]),
]
# The caller's own files, where a number put before a folder's dot would have written.
UNRELATED = {"data_1.old/report": "the caller's own text\n", "_1./plain": "mine\n"}


@pytest.mark.parametrize("kind", ["plain", "bulk"])
@pytest.mark.parametrize("name,files", EXPORT_NAMES)
def test_export_files_stay_in_the_folder_of_the_name(api, session, tmp_path, monkeypatch, name, files,
                                                     kind):  # noqa: F811
    work = tmp_path / "work"
    (work / "data.old").mkdir(parents=True)
    for path, text in UNRELATED.items():
        (work / path).parent.mkdir(parents=True, exist_ok=True)
        (work / path).write_text(text)
    monkeypatch.chdir(work)
    gw, conn = session(gw_config(tmp_path, {"block_rows": 3}))
    go = Rows(api, "go")
    fill_table(go, conn, "t1", 4)
    escapes = REQUIRE if kind == "bulk" else ""
    err, h = go.create(conn, escapes + "{fn ostrelda_write_csv(%s)}SELECT a FROM t1 ORDER BY a;"
                       "SELECT b FROM t1 ORDER BY a" % name, NO_BINDS)
    assert err is None, err
    assert go.close(h) is None
    assert (work / files[0]).read_text() == "a\n1\n2\n3\n4\n"
    assert (work / files[1]).read_text() == "b\nr1\nr2\nr3\nr4\n"
    for path, text in UNRELATED.items():
        assert (work / path).read_text() == text
    written = sorted(str(p.relative_to(work)) for p in work.rglob("*") if p.is_file())
    assert written == sorted(set(files) | set(UNRELATED))


# ---- locators resolved during a CSV export ---------------------------------

def test_a_locator_the_database_resolves_to_nothing_fails_the_export(api, session, tmp_path):  # noqa: F811
    # The export reads each locator's text with "SELECT ?"; a database that answers it with no row left the
    # value empty in the file, as if the caller's text were empty.
    no_row = {"statements": [{"activity_type": 1, "columns": [{"name": "c", "type": "CLOB"}], "rows": []}]}
    gw, conn = session({"requests": {"canned": [{"match": r"^SELECT \?$", "response": no_row}]}}, lob_support=True)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE lt (a INTEGER, c CLOB)")[0] is None
    assert run(go, conn, "INSERT INTO lt VALUES (1, 'the text')")[0] is None
    out = tmp_path / "lt.csv"
    err, _ = go.create(conn, "{fn ostrelda_lobselect(L)}{fn ostrelda_write_csv(%s)}SELECT a, c FROM lt" % out,
                       NO_BINDS)
    assert err is not None and first_line(err) == (
        f"The CSV file {out} is incomplete: it holds the first 0 rows of the result set"), err
    assert "\nCaused by [" in err and "] The Ostrelda Database answered no value for the locator in column 2\n" in err
    assert sent(gw, "SELECT ?") == ["SELECT ?"]
    assert out.read_text() == "a,c\n"  # no row was written with an empty value
