"""Escape translation end to end: request texts with {fn ostrelda_nativesql}
through goCreateRows (and the jsgo/rgo forms) against the local gateway; the
translated text comes back as the single value of a one-row answer and
nothing reaches the gateway. Line ends outside literals arrive as CR."""
import re

import pytest

from rowcalls import Rows
from gwfixture import gateway  # noqa: F401
from test_requests import NO_BINDS, request_texts, run, session  # noqa: F401

DRIVER_ERROR = re.compile(r"^\[Version [^\]]+\] \[Session \d+\] \[Ostrelda SQL Driver\] (.*)$")


def native(rows, conn, sql):
    """The translated text of sql, or "ERROR: " and the driver error's message."""
    err, h = rows.create(conn, "{fn ostrelda_nativesql}" + sql, NO_BINDS)
    if err:
        m = DRIVER_ERROR.match(err.splitlines()[0])
        assert m, err
        return "ERROR: " + m.group(1)
    merr, _, cols = rows.metadata(h)
    assert merr is None, merr
    assert len(cols) == 1
    got = rows.fetch_all(h)
    assert rows.close(h) is None
    assert len(got) == 1 and len(got[0]) == 1, got
    value = got[0][0][1]
    return value.decode() if isinstance(value, bytes) else value


CASES = [
    ("SELECT '{' FROM t", "SELECT '{' FROM t"),
    ("SELECT 1 -- {x\nFROM t", "SELECT 1 -- {x\rFROM t"),
    ("SELECT 1,\r\nFROM t", "SELECT 1,\r\rFROM t"),
    ("SELECT 'a\nb' /* c\nd */", "SELECT 'a\nb' /* c\nd */"),
    ("@BEGIN_PASS_THRU {x}\n@END_PASS_THRU\nx", "@BEGIN_PASS_THRU {x}\n@END_PASS_THRU\rx"),
    ("SELECT {d '2024-01-31'}, {t '10:11:12'}, {ts '2024-01-31 10:11:12'}",
     "SELECT date '2024-01-31', time '10:11:12', timestamp '2024-01-31 10:11:12'"),
    ("SELECT * FROM {oj a LEFT OUTER JOIN b ON a.k = b.k}", "SELECT * FROM a LEFT OUTER JOIN b ON a.k = b.k"),
    ("{call p;;}", "call p()"),
    ("{call p(1, 2)}", "call p(1, 2)"),
    ("x LIKE 'a!%' {escape '!'}", "x LIKE 'a!%' escape '!'"),
    ("{fn UCASE({fn LCASE(x)})}", "UPPER(LOWER(x))"),
    ("{fn ucase ( name )}", "UPPER(name)"),
    ("{fn ATAN2(y, x)} {fn LOCATE('b', s)} {fn LOG10(x)} {fn LOG(x)}", "ATAN2(x,y) INDEX(s,'b') LOG(x) LN(x)"),
    ("{fn NOW()} {fn NOW}", "CURRENT_TIMESTAMP(0) CURRENT_TIMESTAMP(0)"),
    ("{fn CONVERT(x, SQL_VARBINARY(10))} {fn CONVERT(x, sql_double)}",
     "CAST(x AS VARBYTE(10)) CAST(x AS DOUBLE PRECISION)"),
    ("{fn TIMESTAMPADD(SQL_TSI_MONTH, 3, ts)}", "ADD_MONTHS(ts,3)"),
    ("{fn TIMESTAMPADD(SQL_TSI_DAY, 3, ts)}", "((ts) + (3) * INTERVAL '1' DAY)"),
    ("{fn TIMESTAMPDIFF(SQL_TSI_HOUR, t1, t2)}", "CAST((((t2) - (t1)) HOUR) AS INTEGER)"),
    ("{fn ATAN(x)} {fn CHAR_LENGTH(s)} {fn IFNULL(f(a, b), 0)}", "ATAN(x) CHR(s) COALESCE(f(a, b),0)"),
    ("{fn ostrelda_autocommit}", "true"),
    ("{fn ostrelda_provide(request_scope_send_only)}SELECT 1", "SELECT 1"),
    ("{fn ostrelda_rpo(S)}{fn ostrelda_untrusted}SELECT 1", "SELECT 1"),
    ("{fn ostrelda_provide(session_charset_code)}", "191"),
    ("{fn ostrelda_rows_handle(3)}SELECT 1", "SELECT 1"),
    ("  \t\n ", ""),
    ("{d'2024-01-31'} x", "ERROR: Unrecognized escape syntax {d'2024-01-31'} x"),
    ("SELECT 1}", "ERROR: Unexpected escape syntax character }"),
    ("{fn UCASE(x)", "ERROR: Missing escape syntax character }"),
    ("{fn f((x)}", "ERROR: Too many open parentheses inside escape syntax"),
    ("{fn f(x))}", "ERROR: Too many close parentheses inside escape syntax"),
    ("{oj a JOIN b ON (a.k = b.k) AND (a.j = b.j)}", "ERROR: Too many pairs of parentheses inside escape syntax"),
    ("{fn SUBSTRING(s, 2)}", "ERROR: Escape function SUBSTRING expected 3 argument(s) but 2 argument(s) were provided"),
    ("{fn RAND(1, 2)}", "ERROR: Escape function RAND expected 1 argument(s) but 2 argument(s) were provided"),
    ("{fn ostrelda_rpo(SS)}", "ERROR: Invalid argument SS for escape function OSTRELDA_RPO"),
    ("{fn ostrelda_sessions(-1)}", "ERROR: Escape function OSTRELDA_SESSIONS requires numeric argument"),
    ("{fn ostrelda_field_sep(|)}", "ERROR: Escape function OSTRELDA_FIELD_SEP has invalid argument |"),
    ("{fn ostrelda_provide(xyz)}", "ERROR: Unrecognized argument xyz for escape function OSTRELDA_PROVIDE"),
    ("{fn ostrelda_field_sep('\"')}SELECT 1",
     "ERROR: [Error 550] Different values must be specified for the field quote and field separator characters, "
     "but the same value \" was used"),
    ("{fn ostrelda_parameter(1, varchar(10))}",
     "ERROR: Invalid data type 'varchar' (parameter index 1) for escape function OSTRELDA_PARAMETER"),
]


@pytest.mark.parametrize("family", ["go", "js", "r"])
def test_escape_translation_table(api, session, family):  # noqa: F811
    gw, conn = session()
    rows = Rows(api, family)
    for sql, expected in CASES:
        assert native(rows, conn, sql) == expected, sql
    assert request_texts(gw) == []  # nothing was executed


# The host connected to: an address written as the host, or a name.
@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_facts_and_connection_settings(api, session, host):  # noqa: F811
    gw, conn = session(host=host)
    go = Rows(api, "go")
    assert native(go, conn, "{fn ostrelda_session_number}").isdigit()
    assert native(go, conn, "{fn ostrelda_logon_sequence_number}").isdigit()
    assert native(go, conn, "{fn ostrelda_logon_sequence_number}SELECT 1") == ""  # no bulk job under this text
    assert native(go, conn, "{fn ostrelda_get_errors}SELECT 1") == ""
    socket_info = native(go, conn, "{fn ostrelda_socket_info}")
    assert re.match(r"^socket orig=\S+ local=\S+:\d+ remote=\S+:\d+ connectattempts=\d+$", socket_info), socket_info
    local = re.search(r" local=(\S+):(\d+) ", socket_info)
    remote = re.search(r" remote=(\S+):(\d+) ", socket_info)
    provide = {k: native(go, conn, "{fn ostrelda_provide(%s)}" % k) for k in (
        "local_port", "local_address", "remote_port", "remote_address", "lob_support", "sip_support",
        "original_hostname", "transaction_mode", "default_connection", "session_charset_name")}
    assert provide["local_port"] == local.group(2) and provide["local_address"] == local.group(1)
    assert provide["remote_port"] == remote.group(2) == str(gw.db_port)
    assert provide["remote_address"] == host + "/" + remote.group(1), provide
    assert provide["lob_support"] in ("true", "false") and provide["sip_support"] in ("true", "false")
    assert provide["original_hostname"] == host and socket_info.startswith("socket orig=" + host + " ")
    assert (provide["transaction_mode"], provide["default_connection"], provide["session_charset_name"]) == (
        "OSTV", "false", "UTF8")
    # Auto-commit off stays with the connection for later requests.
    assert native(go, conn, "{fn ostrelda_autocommit_off}") == ""
    assert native(go, conn, "{fn ostrelda_autocommit}") == "false"
    assert native(go, conn, "{fn ostrelda_autocommit_on}{fn ostrelda_autocommit}") == "true"
    assert request_texts(gw) == []


# (the requests, in order, and whether the row is committed when the last ends): a commit that the text asks
# for, with {fn ostrelda_commit} or by switching auto-commit on, holds whatever switch follows it
COMMIT_ORDERS = [
    (["{fn ostrelda_commit}{fn ostrelda_autocommit_off}INSERT INTO t VALUES (11)"], True),
    (["{fn ostrelda_autocommit_off}{fn ostrelda_commit}INSERT INTO t VALUES (11)"], True),
    (["{fn ostrelda_autocommit_off}INSERT INTO t VALUES (11){fn ostrelda_commit}"], True),
    (["{fn ostrelda_commit}{fn ostrelda_autocommit_on}{fn ostrelda_autocommit_off}INSERT INTO t VALUES (11)"], True),
    (["{fn ostrelda_autocommit_off}INSERT INTO t VALUES (11)"], False),
    (["{fn ostrelda_autocommit_on}{fn ostrelda_autocommit_off}INSERT INTO t VALUES (11)"], True),
    (["{fn ostrelda_autocommit_off}INSERT INTO t VALUES (11)", "{fn ostrelda_autocommit_on}{fn ostrelda_autocommit_off}"],
     True),
]


@pytest.mark.parametrize("requests,committed", COMMIT_ORDERS,
                         ids=["commit then off", "off then commit", "commit at the end", "commit, on, off", "off",
                              "on, off", "open, then on and off"])
def test_an_explicit_commit_holds_whatever_the_auto_commit_switches_around_it(api, session, requests,
                                                                             committed):  # noqa: F811
    gw, conn = session()
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE t (a INTEGER)")[0] is None
    for sql in requests:
        assert run(go, conn, sql)[0] is None, sql
    # The switch still holds for the requests after this one.
    assert native(go, conn, "{fn ostrelda_autocommit}") == "false"
    # A second connection sees only what a commit ended.
    err, other = api.create(gw.params())
    assert err is None, err
    try:
        assert select_values(go, other, "SELECT COUNT(*) FROM t") == [[1 if committed else 0]], requests
    finally:
        api.close(other)
    # A rollback removes the rest.
    assert run(go, conn, "{fn ostrelda_rollback}")[0] is None
    assert select_values(go, conn, "SELECT COUNT(*) FROM t") == [[1 if committed else 0]], requests


def select_values(rows, conn, sql):
    err, h = rows.create(conn, sql, NO_BINDS)
    assert err is None, err
    got = [[v for _, v in row] for row in rows.fetch_all(h)]
    assert rows.close(h) is None
    return got


def test_rows_handle_written_in_the_text(api, session):  # noqa: F811
    """A text that opens with the rows-handle escape runs under the rows handle the call gives it: the escape leaves
    the text, the number it names takes nothing, and two open requests may name the same one."""
    gw, conn = session()
    go = Rows(api, "go")
    err1, h1 = go.create(conn, "{fn ostrelda_rows_handle(7)}SELECT 1", NO_BINDS)
    err2, h2 = go.create(conn, "{fn ostrelda_rows_handle(7)}SELECT 2", NO_BINDS)
    assert (err1, err2) == (None, None) and h1 != h2
    assert [[v for _, v in row] for row in go.fetch_all(h2)] == [[2]]
    assert [[v for _, v in row] for row in go.fetch_all(h1)] == [[1]]
    assert go.close(h1) is None and go.close(h2) is None
    assert request_texts(gw) == ["SELECT 1", "SELECT 2"]
