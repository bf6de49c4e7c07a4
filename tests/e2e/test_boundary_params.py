"""Parameter parsing, JSON combining, random bytes and the free functions,
called as the language packages call them."""
import ctypes
import json
from ctypes import byref, c_char_p, c_void_p

import pytest

from ostrelda_ctypes import i32, log_messages, u64

GOOD = '{"host":"db.example.com","log":"3","immediate":"false"}'


@pytest.mark.parametrize("family", ["go", "jsgo"])
def test_parse_params_general_families(api, family):
    assert api.parse_params(GOOD, family) == (None, 3)
    err, log = api.parse_params('{"host":"h","log":3}', family)
    assert err.startswith("Unable to parse JSON connection parameters")
    assert log == 12345  # left as it was
    err, log = api.parse_params("{}", family)
    assert err.startswith("A hostname or IP address must be specified for the host connection parameter")


def test_parse_params_r_family(api):
    assert api.r_parse_params(GOOD) == (None, 3, 0)
    assert api.r_parse_params('{"host":"h"}') == (None, 0, 1)
    err, log, imm = api.r_parse_params('{"host":"h","tmode":"ansi"}')
    assert err.startswith("Invalid argument ansi was specified for the tmode connection parameter")
    assert (log, imm) == (999, -1)


JSON_FAULT = "Unable to parse JSON connection parameters"


def port_fault(value, key):
    return (f"Invalid argument {value} was specified for the {key} connection parameter, which takes a port number "
            "from 1 to 65535")


# Parameter texts, the first line of goParseParams' error (None: accepted), its cause, and the
# first line of goCreateConnection's error (the default it adds reads the text first).
PARAM_TEXTS = [
    ('{"host":"h"} x', JSON_FAULT, "text follows the JSON object at byte offset 13", "invalid JSON text"),
    ('{"host":"h"}{"host":"g"}', JSON_FAULT, "text follows the JSON object at byte offset 12", "invalid JSON text"),
    ('{"host":"h"}\u0000x', None, None, None),  # a C text ends at its NUL
    ('{"host":"h","host":"g"}', JSON_FAULT, "connection parameter host is given more than once", JSON_FAULT),
    ('{"host":"h","HOST":"g"}', JSON_FAULT, "connection parameter host is given more than once", JSON_FAULT),
    ('{"user":null,"host":"h","User":"u"}', JSON_FAULT, "connection parameter user is given more than once",
     JSON_FAULT),
    ('{"host":"h","dbs_port":"0"}', port_fault(0, "dbs_port"), None, port_fault(0, "dbs_port")),
    ('{"host":"h","dbs_port":"70000"}', port_fault(70000, "dbs_port"), None, port_fault(70000, "dbs_port")),
    ('{"host":"h","https_port":"65536"}', port_fault(65536, "https_port"), None, port_fault(65536, "https_port")),
    ('{"host":"h","dbs_port":"1","https_port":"65535"} \r\n', None, None, None),
]


@pytest.mark.parametrize("text,first,cause,_", PARAM_TEXTS)
def test_parse_params_refuses_bad_texts(api, text, first, cause, _):
    for family in ("go", "jsgo"):
        err, log = api.parse_params(text, family)
        assert (err.splitlines()[0] if err else None) == first
        assert log == (12345 if err else 0)  # left as it was on failure
        if cause:
            assert f"Caused by {cause}" in err
    err, log, imm = api.r_parse_params(text)
    assert (err.splitlines()[0] if err else None) == first
    assert (log, imm) == ((999, -1) if err else (0, 1))


@pytest.mark.parametrize("text,_,cause,first", [c for c in PARAM_TEXTS if c[3]])
def test_create_connection_refuses_bad_texts(api, text, _, cause, first):
    # Refused before anything is sent: no connect attempt, no handle.
    for family in ("go", "jsgo"):
        err, h = api.create(text, family=family, handle_init=55)
        assert err.splitlines()[0] == first and h == 55
        if first == JSON_FAULT:
            assert f"Caused by {cause}" in err
    err, h = api.r_create(text)
    assert err.splitlines()[0] == first and h == 0


def test_parse_params_never_echoes_or_logs_a_password(api, capfd):
    for text in ['{"host":"h","password":"Sekr1t",', '{"password":"Sekr1t","host":"h","dbs_port":1}',
                 '{"host":"h","https_proxy":"http://u:Sekr1t@p:x"}']:
        err, _ = api.parse_params(text)
        assert err and "Sekr1t" not in err
    api.parse_params('{"host":"h","log":"1"}')
    assert capfd.readouterr().out == ""  # parse writes no line, even with TRACE


COMBINE_CASES = [
    ('{"user":"a","log":1}', '{"log":3}', '{"log":3,"user":"a"}'),
    ('{"b":"x"}', '{"a":"y","b":"z"}', '{"a":"y","b":"z"}'),
    ('{"a":1}', "null", "null"),
    ("null", '{"b":2}', '{"b":2}'),
    ("{}", "{}", "{}"),
    ('{"s":"<a&b>"}', "{}", '{"s":"\\u003ca\\u0026b\\u003e"}'),
    ('{"s":"\u2028\u2029\\n\\"\\\\"}', "{}", '{"s":"\\u2028\\u2029\\n\\"\\\\"}'),
    ('{"n":1.0,"m":1e21,"k":12345678901234567890,"s":1e-7,"f":0.000001,"z":-0.0,"h":100}', "{}",
     '{"f":0.000001,"h":100,"k":12345678901234567000,"m":1e+21,"n":1,"s":1e-7,"z":-0}'),
    ('{"z":{"b":1,"a":[true,null,"x"]},"y":false}', "{}", '{"y":false,"z":{"a":[true,null,"x"],"b":1}}'),
    ('{"a":"1","a":"2"}', "{}", '{"a":"2"}'),
    ('{"é":"ü"}', "{}", '{"é":"ü"}'),
]


@pytest.mark.parametrize("a,b,expected", COMBINE_CASES)
def test_combine_json(api, a, b, expected):
    assert api.combine(a, b) == (None, expected)
    assert api.r_combine(a, b) == (None, expected)


@pytest.mark.parametrize("a,b", [("[1]", "{}"), ('{"a":' + "[" * 100000 + "]" * 100000 + "}", "{}"), ("{}", '"text"'), ('{"password":"Sekr1t"', "{}"),
                                 ("{}", '{"a":1} trailing'), ("", "{}")])
def test_combine_json_errors(api, a, b):
    err, out = api.combine(a, b)
    assert err and out is None
    assert "Sekr1t" not in err and "trailing" not in err
    err, out = api.r_combine(a, b)
    assert err and out is None


def test_random_bytes(api, lib):
    err, p1 = api.random(32)
    assert err is None and p1
    b1 = ctypes.string_at(p1, 32)
    lib.goFreePointer(0, c_void_p(p1))
    err, p2 = api.random(32)
    b2 = ctypes.string_at(p2, 32)
    lib.goFreePointer(0, c_void_p(p2))
    assert b1 != b2

    err, p0 = api.random(0)
    assert err is None and p0  # a zero-byte result still has an address
    lib.goFreePointer(0, c_void_p(p0))

    buf = c_void_p(0x5A5A)
    e = c_void_p(None)
    lib.goGetRandomBytes(0, -1, byref(e), byref(buf))
    assert api.take_go_text(e.value) and buf.value == 0x5A5A


def test_random_bytes_r_family(api, lib):
    err, p = api.r_random(16)
    assert err is None and p
    dest = ctypes.create_string_buffer(16)
    lib.rgoFreeRawPointer(byref(u64(0)), byref(i32(16)), byref(u64(p)), dest)
    err, p = api.r_random(-5)
    assert err and "-5" in err and p is None


def test_random_bytes_trace_nesting(api, lib, capfd):
    api.r_random(4, log=1)
    assert log_messages(capfd.readouterr().out) == [
        "> enter rgoGetRandomBytes nRandomByteCount=4",
        "> enter goGetRandomBytes nRandomByteCount=4",
        "< leave goGetRandomBytes",
        "< leave rgoGetRandomBytes",
    ]


def test_free_functions_tolerate_bad_input(api, lib):
    lib.goFreePointer(0, None)
    lib.jsgoFreePointer(1, None)
    # NULL references everywhere: nothing is dereferenced.
    lib.rgoFreeCharPointer(None, None, None, None)
    lib.rgoFreeRawPointer(None, None, None, None)
    # A negative count copies nothing but still frees the source.
    _, p = api.random(8)
    dest = ctypes.create_string_buffer(b"untouched", 9)
    lib.rgoFreeRawPointer(byref(u64(0)), byref(i32(-3)), byref(u64(p)), dest)
    assert dest.raw == b"untouched"
    # A NULL destination pointer behind the reference.
    n, e = i32(-1), u64(0)
    lib.rgoParseParams(byref(c_char_p(b"[]")), byref(n), byref(e), None, None)
    lib.rgoFreeCharPointer(byref(u64(0)), byref(n), byref(e), byref(c_char_p(None)))
    # NULL inputs and destinations of the other families.
    lib.goParseParams(None, None, None)
    lib.rgoParseParams(None, None, None, None, None)
    lib.goCombineJSON(None, None, None, None)
    lib.goGetRandomBytes(0, 4, None, None)


def test_free_pointer_trace_lines(api, lib, capfd):
    _, p = api.random(1)
    lib.jsgoFreePointer(1, c_void_p(p))
    msgs = log_messages(capfd.readouterr().out)
    assert msgs[0] == "> enter jsgoFreePointer"
    assert msgs[1].startswith("> enter goFreePointer p=0x")
    assert msgs[2].startswith("< leave goFreePointer p=0x")
    assert msgs[3] == "< leave jsgoFreePointer"


def test_rows_calls_on_unknown_handles(api, lib):
    e, h = c_void_p(None), u64(77)
    lib.goCreateRows(0, 987654, b"select 1", 1, b"Z", byref(e), byref(h))
    assert api.take_go_text(e.value) == "987654 is not a valid connection pool handle" and h.value == 77
    n, p = i32(-1), u64(1)
    lib.rgoFetchRows(None, None, byref(n), byref(p), None, None, None, None)
    assert (n.value, p.value) == (-1, 1)  # a desired row count of 0 (here: none given) stores nothing
