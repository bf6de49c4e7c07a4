"""docs/escapes.md through the library against the local gateway: every
escape function and ostrelda_provide keyword answers as its row says (text in
place, nothing, or an answer that needs ostrelda_nativesql), and the worked
examples run one after another on one connection, sending and answering what
the page shows; SIP_SUPPORT answers as its row says in each case that decides
it."""
import pathlib
import re

import pytest

from gwfixture import gateway  # noqa: F401
from rowcalls import Rows
from rowformat import bind_buffer
from test_escapes import native
from test_requests import NO_BINDS, request_texts, run, session  # noqa: F401

PAGE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "escapes.md"
# The page's rows hold a function that needs the database to offer key retrieval.
AGKR = {"config_response": {"features": {"AGKRSupport": 1}}}


def page_table(heading):
    """The cells of the table rows under the heading that begins with heading (backticks around a whole cell
    dropped, \\| read as a bar)."""
    rows, inside = [], False
    for line in PAGE.read_text().splitlines():
        if line.startswith("#"):
            inside = line.split(" ", 1)[1].startswith(heading)
        elif inside and line.startswith("| ") and not line.startswith("|---"):
            cells = [c.strip() for c in re.split(r"(?<!\\)\|", line)[1:-1]]
            cells = [c.replace("\\|", "|") for c in cells]
            rows.append([c[1:-1] if re.fullmatch(r"`[^`]*`", c) else c for c in cells])
    assert rows, heading
    return rows[1:]  # the header row


def check_answer(go, conn, call, answer):
    """call answers as the page's answer column says."""
    if answer == "after":
        err, _ = go.create(conn, call + "SELECT 1", NO_BINDS)
        assert err and "Escape function ostrelda_nativesql is required with escape function" in err, (call, err)
        assert not native(go, conn, call).startswith("ERROR: "), call
        return
    got = native(go, conn, "[" + call + "]")
    assert got == "[]" if answer == "nothing" else re.fullmatch(r"\[.+\]", got, re.S), (call, answer, got)


def test_every_function_and_keyword_answers_as_its_row_says(api, session, tmp_path, monkeypatch):  # noqa: F811
    cwd = tmp_path / "cwd"  # a CSV file named by a row would be made here
    cwd.mkdir()
    monkeypatch.chdir(cwd)
    gw, conn = session(AGKR)
    go = Rows(api, "go")
    functions = page_table("The functions")
    keywords = page_table("`ostrelda_provide` keywords")
    for call, _, answer, _, _ in functions:
        if answer != "by keyword":
            check_answer(go, conn, call, answer)
    for keyword, answer, _, _ in keywords:
        check_answer(go, conn, "{fn ostrelda_provide(%s)}" % keyword.lower(), answer)
    assert len(functions) == 54 and len(keywords) == 26
    assert request_texts(gw) == [] and list(cwd.iterdir()) == []


def value_of(v):
    return v.decode() if isinstance(v, bytes) else str(v)


def test_worked_examples_send_and_answer_what_the_page_shows(api, session):  # noqa: F811
    gw, conn = session()
    go = Rows(api, "go")
    expected_texts = []
    for kind, text, sent, answer in page_table("Worked examples"):
        if sent != "—":
            expected_texts += re.findall(r"`([^`]*)`", sent) or [sent]
        err, h = go.create(conn, text, NO_BINDS)
        if answer == "the database's syntax error":
            assert err and "[Ostrelda Database]" in err.splitlines()[0] and "yntax error" in err, (text, err)
            continue
        assert err is None, (text, err)
        if "ostrelda_nativesql" in text:
            merr, _, cols = go.metadata(h)
            assert (merr, go.activity, [(c["name"], c["type"]) for c in cols]) == (
                None, (0, "unknown"), [("NativeSQL", "VARCHAR")]), (text, cols)
        rows = go.fetch_all(h)
        assert go.close(h) is None
        if answer == "—":
            assert rows == [], (text, rows)
            continue
        assert len(rows) == 1 and len(rows[0]) == 1, (text, rows)
        letter, value = rows[0][0]
        m = re.fullmatch(r"`([^`]*)` as [\w/ ]+ \(`(\w)`\)", answer)
        if m:
            assert (letter, value_of(value)) == (m.group(2), m.group(1)), (text, rows)
        elif answer == "the empty text":
            assert value_of(value) == "", (text, rows)
        else:
            assert value_of(value) == answer, (text, answer, rows)
    assert request_texts(gw, wait_for=lambda es: len(es) >= len(expected_texts)) == expected_texts


# (what the database offers, parameters, text before the keyword, SIP_SUPPORT's answer): the keyword's row
# says it answers whether statement-information parcels describe the result columns, which sip_support,
# REQUEST_SCOPE_SIP_SUPPORT_OFF and the server's offer decide, and not whether statement independence is used.
SIP_CASES = [
    ({}, {}, "", "true"),
    ({"StatementIndependenceSupport": 0}, {}, "", "true"),
    ({"SIPResponseSupport": 0}, {}, "", "false"),
    ({}, {"sip_support": False}, "", "false"),
    ({}, {}, "{fn ostrelda_provide(REQUEST_SCOPE_SIP_SUPPORT_OFF)}", "false"),
]


@pytest.mark.parametrize("features,params,before,answer", SIP_CASES,
                         ids=["default", "no statement independence", "no SIP offered", "sip_support false",
                              "switched off in the text"])
def test_sip_support_answers_whether_statement_information_is_used(api, session, features, params, before,
                                                                   answer):  # noqa: F811
    gw, conn = session({"config_response": {"features": features}} if features else None, **params)
    go = Rows(api, "go")
    assert native(go, conn, before + "{fn ostrelda_provide(sip_support)}") == answer
    # Result columns described without statement information come back without names.
    err, h = go.create(conn, before + "SELECT 1 AS one", NO_BINDS)
    assert err is None, err
    _, _, cols = go.metadata(h)
    assert go.close(h) is None
    assert [c["name"] for c in cols] == (["one"] if answer == "true" else [""])


def declared_insert(go, conn, declared, letter, value):
    """INSERT of one value declared as declared into tv; the error's first line after the driver's prefix, or
    None."""
    err, h = go.create(conn, f"{{fn ostrelda_parameter(1, {declared})}}INSERT INTO tv VALUES (?)",
                       bind_buffer([[(letter, value)]]))
    if err is None:
        assert go.close(h) is None
        return None
    return err.splitlines()[0].split("[Ostrelda SQL Driver] ", 1)[1]


def test_declared_values_are_sent_or_refused_as_the_types_rows_say(api, session):  # noqa: F811
    # The integer types take their rows' ranges and refuse one past either end with the page's text; the DECIMAL
    # example widens to the precision its digits need and the PERIOD(TIME) example fails.
    page = " ".join(PAGE.read_text().split())
    rows = {cells[0]: cells[2] for cells in page_table("`ostrelda_parameter` types")}
    gw, conn = session()
    go = Rows(api, "go")
    for declared in ("BYTEINT", "SMALLINT", "INTEGER"):
        assert run(go, conn, f"DROP TABLE IF EXISTS tv; CREATE TABLE tv (a {declared})")[0] is None
        lo, hi = map(int, re.fullmatch(r"—; (-?\d+) to (-?\d+), sent in \w+ bytes?", rows[declared]).groups())
        for v in (lo, hi):
            assert declared_insert(go, conn, declared, b"L", v) is None, (declared, v)
        for v in (lo - 1, hi + 1):
            assert declared_insert(go, conn, declared, b"L", v) == (
                f"Parameter 1, declared {declared}, cannot hold {v}: its range is {lo} to {hi}"), (declared, v)
        err, h = go.create(conn, "SELECT a FROM tv ORDER BY a", NO_BINDS)
        assert err is None, err
        assert go.fetch_all(h) == [[("I", lo)], [("I", hi)]]
        assert go.close(h) is None
    refusal = re.search(r"`(Parameter 1, declared SMALLINT, cannot hold 70000: [^`]*)`", page).group(1)
    assert declared_insert(go, conn, "SMALLINT", b"L", 70000) == refusal

    # A CHAR(n) text loses only the blanks that end it; one that would lose more is refused with the page's text.
    kept, declared, sent = re.search(r"\(`(\w+)` and two blanks as `(CHAR\(\d\))` is sent as `(\w+)`\)",
                                     rows["CHAR"]).groups()
    refused, refused_as, refusal = re.search(r"`([^`]+)` as `(CHAR\(\d\))` fails with `([^`]+)`", rows["CHAR"]).groups()
    assert run(go, conn, "DROP TABLE tv; CREATE TABLE tv (a VARCHAR(10))")[0] is None
    assert declared_insert(go, conn, declared, b"S", kept + "  ") is None
    assert declared_insert(go, conn, refused_as, b"S", refused) == refusal
    assert f"a text of {len(refused.encode())} bytes" in refusal
    err, h = go.create(conn, "SELECT a FROM tv", NO_BINDS)
    assert err is None, err
    assert go.fetch_all(h) == [[("S", sent)]]
    assert go.close(h) is None

    text, declared, precision = re.search(r"\(`(\d+)` as `(DECIMAL\(\d+,\d+\))` is sent with precision (\d+):",
                                          rows["DECIMAL"]).groups()
    assert run(go, conn, "DROP TABLE tv; CREATE TABLE tv (a DECIMAL(38,4))")[0] is None
    assert declared_insert(go, conn, declared, b"S", text) is None
    field = [e for e in gw.entries("request", 1) if "INSERT INTO tv" in e["text"]][-1]["layout"]["fields"][0]
    assert (field["name"], field["precision"]) == ("DECIMAL", int(precision))

    # The digits of a time or interval text are counted in it: a one-digit hour, a leading field without a
    # sign; a seventh fractional digit, which a one-digit hour leaves room for, is refused with the page's text.
    text, declared, scale = re.search(r"`([^`]+)` as `(TIME\(\d\))` is described with (\d)", rows["TIME"]).groups()
    assert run(go, conn, "DROP TABLE tv; CREATE TABLE tv (a TIME(6))")[0] is None
    assert declared_insert(go, conn, declared, b"S", text) is None
    field = [e for e in gw.entries("request", 1) if "INSERT INTO tv" in e["text"]][-1]["layout"]["fields"][0]
    assert (field["name"], field["scale"]) == ("TIME", int(scale))
    refusal = re.search(r"`(Parameter 1, declared TIME: a TIME value has at most 6 fractional digits[^`]*)`",
                        page).group(1)
    assert declared_insert(go, conn, "TIME", b"S", "1:14:15.1234567") == refusal
    first, second, declared, digits = re.search(r"`(\d+)` and `(-\d+)` as `(INTERVAL YEAR\(\d\))` are described "
                                                r"with (\d)", rows["INTERVAL YEAR"]).groups()
    assert run(go, conn, "DROP TABLE tv; CREATE TABLE tv (a INTERVAL YEAR(4))")[0] is None
    for text in (first, second):
        assert declared_insert(go, conn, declared, b"S", text) is None
        field = [e for e in gw.entries("request", 1) if "INSERT INTO tv" in e["text"]][-1]["layout"]["fields"][0]
        assert (field["name"], field["digits"]) == ("INTERVAL YEAR", int(digits)), text
    err, h = go.create(conn, "SELECT a FROM tv", NO_BINDS)
    assert err is None, err
    assert sorted(v.strip() for (_, v), in go.fetch_all(h)) == sorted([first, second])  # the record form
    assert go.close(h) is None

    period = re.search(r"each with at most 6 fractional digits \(`([^`]+)` fails the request\)",
                       rows["PERIOD(TIME)"]).group(1)
    assert run(go, conn, "DROP TABLE tv; CREATE TABLE tv (a PERIOD(TIME))")[0] is None
    assert declared_insert(go, conn, "PERIOD(TIME)", b"S", period) == "Parameter 1 is an invalid value"


def function_row(call):
    """What the row of the function call says it answers or sets."""
    return {cells[0]: cells[4] for cells in page_table("The functions")}[call]


def test_a_tried_bulk_load_into_a_table_that_is_not_empty_fails_as_its_row_says(api, session):  # noqa: F811
    # The library could load it, so the load is tried; the database refuses to begin it, and the call fails with
    # the code the row names, without running the ordinary way: the table keeps its one row.
    code = re.search(r"`\[Error (\d+)\]` for a table that is not empty", function_row("{fn ostrelda_try_brimfill}"))
    assert code, function_row("{fn ostrelda_try_brimfill}")
    gw, conn = session(sessions=2)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE tl (a INTEGER, b VARCHAR(5)); INSERT INTO tl VALUES (1, 'one')")[0] is None
    err, _ = go.create(conn, "{fn ostrelda_try_brimfill}INSERT INTO tl (a, b) VALUES (?, ?)",
                       bind_buffer([[(b"I", 2), (b"S", "two")], [(b"I", 3), (b"S", "three")]]))
    assert err and f"[Ostrelda Database] [Error {code.group(1)}] " in err.splitlines()[0], err
    err, h = go.create(conn, "SELECT a FROM tl", NO_BINDS)
    assert err is None, err
    assert go.fetch_all(h) == [[("I", 1)]]
    assert go.close(h) is None
