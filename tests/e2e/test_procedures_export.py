"""Procedure definitions and the CSV export of result sets end to end:
goCreateRows of the shipped library against the local gateway. Procedures go
in segments (the gateway's procedure_segment log is the witness), a compile
warning that is really an error fails the request with the compile messages,
a CALL hands out its dynamic result set; ostrelda_write_csv writes one file
per result set with its header record, and a statement without a result set
gives warning 547 in the fake result set it writes."""
import pytest

from gwfixture import gateway  # noqa: F401
from rowcalls import Rows
from test_requests import NO_BINDS, run, session  # noqa: F401

SEGMENT_CUT = 999496


def segments(gw, n):
    return gw.entries("procedure_segment", 1, wait_for=lambda es: len(es) >= n)


def padded_procedure(head, tail, total, edge):
    """head + a comment + tail of exactly total bytes; with edge, the comment
    holds a two-byte character whose second byte sits at the segment cut."""
    fill = SEGMENT_CUT - 1 - len(head.encode()) - len("/* ") if edge else 0
    text = head + "/* " + "x" * fill + ("\u00e9" if edge else "")
    rest = total - len(text.encode()) - len(tail.encode()) - len(" */")
    text += "y" * rest + " */" + tail
    assert len(text.encode()) == total and (text.encode()[SEGMENT_CUT] & 0xC0 == 0x80) == edge
    return text


PROC_HEAD = "REPLACE PROCEDURE big (IN lim INTEGER) BEGIN "
PROC_BODY = "UPDATE pt SET a = a WHERE a <= lim;"


def test_procedure_in_two_segments_and_call_with_dynamic_result_set(api, session):  # noqa: F811
    # Under a request time limit each segment is bounded by it.
    gw, conn = session(request_timeout=60)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE pt (a INTEGER)")[0] is None
    assert run(go, conn, "INSERT INTO pt VALUES (1);INSERT INTO pt VALUES (2);INSERT INTO pt VALUES (3)")[0] is None
    # 999,501 bytes: a cut segment of 999,496 and the remaining 5 bytes; then
    # a text whose cut falls inside a character: that segment is one longer.
    cases = [(padded_procedure(PROC_HEAD + PROC_BODY, " END;", 999501, False), SEGMENT_CUT),
             (padded_procedure(PROC_HEAD, PROC_BODY + " END;", 999600, True), SEGMENT_CUT + 1)]
    for n, (text, first) in enumerate(cases):
        assert run(go, conn, text) == (None, 0, (107, "Replace Procedure"))
        segs = segments(gw, 2 * (n + 1))[2 * n:]
        assert [(s["segment"], s["last"], s["length"], s["aph"], s["spl"]) for s in segs] == [
            (1, False, first, True, True), (2, True, len(text.encode()) - first, True, True)]

    assert run(go, conn, "CREATE PROCEDURE pr (IN lim INTEGER) DYNAMIC RESULT SETS 1 BEGIN DECLARE c1 CURSOR WITH "
                         "RETURN ONLY FOR SELECT a FROM pt WHERE a <= lim ORDER BY a; OPEN c1; END;")[0] is None
    err, h = go.create(conn, "CALL pr(2)", NO_BINDS)
    assert err is None, err
    err, _, _ = go.metadata(h)
    assert err is None and go.activity[0] == 105
    assert go.fetch_all(h) == []
    err, avail = go.next_result(h)
    assert err is None and avail == b"Y"
    assert go.fetch_all(h) == [[("I", 1)], [("I", 2)]]
    assert go.close(h) is None


def test_procedure_without_source_text_sends_n_n(api, session):  # noqa: F811
    gw, conn = session(sp_spl=False)
    go = Rows(api, "go")
    # Leading white space does not hide the definition.
    assert run(go, conn, "\n\t REPLACE PROCEDURE p0 () BEGIN END;") == (None, 0, (107, "Replace Procedure"))
    segs = segments(gw, 1)
    assert [(s["segment"], s["last"], s["aph"], s["spl"]) for s in segs] == [(1, True, False, False)]


def test_a_client_file_asked_for_while_a_procedure_compiles_is_sent(api, session, tmp_path):  # noqa: F811
    gw, conn = session()
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE pf (c VARCHAR(20000))")[0] is None
    path = tmp_path / "body.txt"
    content = "it's " + "".join(chr(0x61 + i % 26) for i in range(9000))
    path.write_text(content)
    text = f"REPLACE PROCEDURE pfile () BEGIN INSERT INTO pf VALUES (CLIENTFILE('{path}')); END;"
    assert run(go, conn, text) == (None, 0, (107, "Replace Procedure"))
    assert [e["chunk"] for e in gw.entries("elicit", 1)] == [len(content)]
    # The session goes on, and the procedure holds the file's contents.
    assert run(go, conn, "CALL pfile()")[0] is None
    err, h = go.create(conn, "SELECT c FROM pf", NO_BINDS)
    assert err is None, err
    assert go.fetch_all(h) == [[("S", content)]]
    assert go.close(h) is None


def test_compile_warning_5526_is_an_error_with_the_messages(api, session):  # noqa: F811
    messages = ["SPL1001:W(L1), Example warning.", "SPL1002:W(L2), Second xyz warning."]
    gw, conn = session({"requests": {"procedure_warnings": messages}})
    go = Rows(api, "go")
    err, _ = go.create(conn, "REPLACE PROCEDURE p1 () BEGIN END;", NO_BINDS)
    assert err is not None
    first = err.splitlines()[0]
    assert "[Ostrelda Database] [Error 5526] Stored Procedure Created with Warnings." in first, err
    for m in messages:
        assert m in err
    # The session goes on.
    assert run(go, conn, "CREATE TABLE after5526 (a INTEGER)")[0] is None


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8")


def test_three_selects_write_three_files(api, session, tmp_path):  # noqa: F811
    tmp_path = tmp_path / "out"
    tmp_path.mkdir()
    gw, conn = session()
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE t (a INTEGER, b VARCHAR(20), c FLOAT)")[0] is None
    assert run(go, conn, "INSERT INTO t VALUES (1, 'say \"hi\"', 1.5);INSERT INTO t VALUES (2, '', NULL);"
                         "INSERT INTO t VALUES (3, NULL, -2.25);INSERT INTO t VALUES (4, 'x,y', 0)")[0] is None
    out = tmp_path / "r.csv"
    sql = ("{fn ostrelda_write_csv(%s)}SELECT a, b, c FROM t ORDER BY a;SELECT b FROM t WHERE a = 1;"
           "SELECT COUNT(*) AS n FROM t" % out)
    err, h = go.create(conn, sql, NO_BINDS)
    assert err is None, err
    assert go.close(h) is None
    assert read(out) == ('a,b,c\n1,"say ""hi""",1.5e+00\n2,"",\n3,,-2.25e+00\n4,"x,y",0e+00\n')
    assert read(tmp_path / "r_1.csv") == 'b\n"say ""hi"""\n'
    assert read(tmp_path / "r_2.csv") == "n\n4\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.csv", "r_1.csv", "r_2.csv"]


@pytest.mark.parametrize("fake", [False, True])
def test_update_gives_warning_547(api, session, tmp_path, fake):  # noqa: F811
    tmp_path = tmp_path / "out"
    tmp_path.mkdir()
    gw, conn = session(fake_result_sets=fake)
    go = Rows(api, "go")
    for sql in ("CREATE TABLE u (a INTEGER)", "INSERT INTO u VALUES (1)"):
        err, h = go.create(conn, sql, NO_BINDS)
        assert err is None and go.close(h) is None
    out = tmp_path / "u.csv"
    err, h = go.create(conn, "{fn ostrelda_write_csv(%s)}UPDATE u SET a = 2" % out, NO_BINDS)
    assert err is None, err
    assert go.close(h) is None
    if not fake:
        # No result set and no fake one: nothing is written.
        assert not out.exists() or read(out) == ""
        return
    lines = read(out).split("\n")
    assert lines[0] == ("NativeSQL,RequestNumber,StatementNumber,ActivityType,ActivityCount,WarningCode,"
                        "WarningMessage,ColumnMetadata,ParameterMetadata")
    record = read(out)[len(lines[0]) + 1:]
    assert record.startswith("UPDATE u SET a = 2,")
    assert ",1,3,1,547,\"[Version " in record, record
    assert ("[Ostrelda SQL Driver] [Warning 547] No result set was produced for statement 1 (activity type "
            "'Update').\u00a0Cannot export results to file %s." % out) in record
    assert sorted(p.name for p in tmp_path.iterdir()) == ["u.csv"]


def test_character_locators_export_the_text_they_point_to(api, session, tmp_path):  # noqa: F811
    # With locators selected the gateway answers CLOB, XML and JSON columns
    # with locators; the export reads each one's text with a request of its
    # own ("SELECT ?" with the locator bound) on the same connection, and
    # writes the text as the value.
    gw, conn = session(lob_support=True)
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE lt (a INTEGER, c CLOB, x XML, j JSON)")[0] is None
    assert run(go, conn, "INSERT INTO lt VALUES (1, 'say \"hi\", twice', '<r a=\"1\"/>', '{\"k\": [1, 2]}');"
                         "INSERT INTO lt VALUES (2, NULL, NULL, NULL);INSERT INTO lt VALUES (3, '', '<e/>', 'null')")[0] is None
    out = tmp_path / "lt.csv"
    err, h = go.create(conn, "{fn ostrelda_lobselect(L)}{fn ostrelda_write_csv(%s)}SELECT a, c, x, j FROM lt ORDER BY a"
                       % out, NO_BINDS)
    assert err is None, err
    assert go.close(h) is None
    assert read(out) == ('a,c,x,j\n1,"say ""hi"", twice","<r a=""1""/>","{""k"": [1, 2]}"\n2,,,\n3,"",<e/>,null\n')
    requests = gw.entries("request", 1)
    export = next(i for i, e in enumerate(requests) if "FROM lt ORDER" in e.get("text", ""))
    nested = [e for e in requests[export + 1:] if e.get("text") == "SELECT ?"]
    assert len(nested) == 6  # the present locators of rows 1 and 3 (an empty CLOB is present)
    # The connection is free for the next request, with the same result.
    assert run(go, conn, "SELECT COUNT(*) FROM lt")[0] is None
