"""Connection calls of the three families through the framework, against the
stand-in driver of the test copy of the library."""
import json
import threading
from ctypes import byref, c_void_p

import pytest

from ostrelda_ctypes import log_lines, log_messages, u64

OK = '{"host":"fake-db","user":"u"}'


def test_handles_count_up_and_are_never_reused(fakeapi):
    err, h1 = fakeapi.create(OK)
    assert err is None and h1 >= 1
    assert fakeapi.close(h1) is None
    err, h = fakeapi.create('{"host":"refuse"}')
    assert err == "fake driver refused the logon" and h == 0  # no handle issued or stored
    err, h2 = fakeapi.create(OK)
    assert err is None and h2 == h1 + 1
    assert fakeapi.close(h2) is None


def test_parameter_errors_come_from_the_drivers_open(fakeapi):
    err, h = fakeapi.create("{}")
    assert err.startswith("A hostname or IP address must be specified for the host connection parameter\n")
    err, h = fakeapi.create("not json")
    assert err and h == 0


@pytest.mark.parametrize("params,expected", [
    ('{"host":"echo"}', {"host": "echo", "ostrelda_values": "true"}),
    ('{"host":"echo","ostrelda_values":"false"}', {"host": "echo", "ostrelda_values": "false"}),
    ('{"host":"echo","OSTRELDA_VALUES":"false"}', {"host": "echo", "OSTRELDA_VALUES": "false"}),
    ('{"host":"echo","ostrelda_values":null}', {"host": "echo", "ostrelda_values": None}),  # keeps the parser's false
    ('{"user":"a","host":"echo","log":"0"}', {"host": "echo", "log": "0", "ostrelda_values": "true", "user": "a"}),
])
def test_default_ostrelda_values(fakeapi, params, expected):
    err, _ = fakeapi.create(params)
    assert json.loads(err) == expected
    assert err == json.dumps(expected, separators=(",", ":"), sort_keys=True)


def test_close_twice_and_unknown_handles(fakeapi, fakelib):
    _, h = fakeapi.create(OK)
    assert fakeapi.close(h) is None
    assert fakeapi.close(h) == f"{h} is not a valid connection pool handle"
    fakelib.goCloseConnection(0, h, None)  # NULL error destination: nothing stored
    assert fakeapi.close(0) == "0 is not a valid connection pool handle"
    assert fakeapi.close(2**64 - 1) == "18446744073709551615 is not a valid connection pool handle"
    assert fakeapi.ping(h) == 0
    assert fakeapi.r_close(h) == f"{h} is not a valid connection pool handle"


def test_close_reports_the_sessions_close_error(fakeapi):
    err, h = fakeapi.create('{"host":"close-fails"}')
    assert err is None
    assert fakeapi.close(h) == "fake close failed"
    assert fakeapi.close(h) == f"{h} is not a valid connection pool handle"


def test_ping(fakeapi):
    _, h = fakeapi.create(OK)
    _, hbad = fakeapi.create('{"host":"ping-fails"}')
    for family in ("go", "jsgo"):
        assert fakeapi.ping(h, family=family) == 1
        assert fakeapi.ping(hbad, family=family) == 0
        assert fakeapi.ping(123456789, family=family) == 0
    assert fakeapi.r_ping(h) == 1 and fakeapi.r_ping(hbad) == 0
    fakeapi.close(h)
    fakeapi.close(hbad)


def test_cancel_request(fakeapi):
    _, h = fakeapi.create(OK)
    for family in ("go", "jsgo"):
        assert fakeapi.cancel(h, family=family, err_init=0x1234) == 0x1234  # left as it was
    assert fakeapi.ping(h) == 1  # the connection works on under its new context
    err = fakeapi.cancel(987654321, err_init=None)
    assert fakeapi.take_go_text(err) == "987654321 is not a valid connection pool handle"
    assert fakeapi.close(h) is None


def test_javascript_and_r_families(fakeapi):
    err, h = fakeapi.create(OK, family="jsgo")
    assert err is None and h >= 1
    assert fakeapi.close(h, family="jsgo") is None
    assert fakeapi.close(h, family="jsgo") == f"{h} is not a valid connection pool handle"

    err, h = fakeapi.r_create(OK)
    assert err is None and h >= 1
    assert fakeapi.r_close(h) is None
    err, h2 = fakeapi.r_create('{"host":"refuse"}')
    assert err == "fake driver refused the logon" and h2 == 0


def test_trace_lines_nest_per_level(fakeapi, capfd):
    capfd.readouterr()
    err, h = fakeapi.create(OK, log=1, family="jsgo")
    fakeapi.ping(h, log=1, family="jsgo")
    fakeapi.cancel(h, log=1, family="jsgo")
    fakeapi.close(h, log=1, family="jsgo")
    lines = log_lines(capfd.readouterr().out)
    assert all(tag == "GOSIDE" and level == "TRACE" and f == "ConnectionCalls.cpp" for tag, level, f, _ in lines)
    assert [m for *_, m in lines] == [
        "> enter jsgoCreateConnection",
        '> enter goCreateConnection G_sVersionNumber=1.0.0-test sConnectParams={"host":"fake-db","user":"u"}',
        "< leave goCreateConnection",
        "< leave jsgoCreateConnection",
        "> enter jsgoPingConnection",
        f"> enter goPingConnection uConnHandle={h}",
        f"< leave goPingConnection uConnHandle={h}",
        "< leave jsgoPingConnection",
        "> enter jsgoCancelRequest",
        f"> enter goCancelRequest uConnHandle={h}",
        f"< leave goCancelRequest uConnHandle={h}",
        "< leave jsgoCancelRequest",
        "> enter jsgoCloseConnection",
        f"> enter goCloseConnection uConnHandle={h}",
        f"< leave goCloseConnection uConnHandle={h}",
        "< leave jsgoCloseConnection",
    ]


def test_no_line_without_log_bits(fakeapi, capfd):
    capfd.readouterr()
    _, h = fakeapi.create(OK, log=4)
    fakeapi.ping(h, log=4)
    fakeapi.close(h, log=0)
    assert capfd.readouterr().out == ""


def test_secrets_never_reach_the_log(fakeapi, capfd):
    capfd.readouterr()
    params = ('{"host":"fake-db","PASSWORD":"Sekr1tA","LogData":"Sekr1tC",'
              '"Https_Proxy_Password":"Sekr1tD","http_proxy_password":"Sekr1tE","user":"u"}')
    err, h = fakeapi.create(params, log=3)  # the driver refuses the proxy passwords without proxies, or not
    fakeapi.close(h, log=3)
    err2, _ = fakeapi.create('{"host":"echo","password":"Sekr1tF"', log=3)  # not an object: no text at all
    err3, _ = fakeapi.create('{"host":"echo","PASSWORD":"Sekr1tG","password":"Sekr1tH"}', log=3)  # given twice
    out = capfd.readouterr().out
    assert "Sekr1t" not in out
    assert "Sekr1t" not in (err2 or "") + (err3 or "")
    msgs = log_messages(out)
    assert any(m.startswith("goCreateConnection calling sql.Open sConnectParams=") and '"ostrelda_values":"true"' in m
               for m in msgs)
    assert "> enter goCreateConnection G_sVersionNumber=1.0.0-test sConnectParams=" in msgs


def test_debug_lines_of_close(fakeapi, capfd):
    _, h = fakeapi.create(OK)
    capfd.readouterr()
    fakeapi.close(h, log=2)
    msgs = log_messages(capfd.readouterr().out)
    assert msgs[0].startswith(f"goCloseConnection delete from map uConnHandle={h} pool=0x")
    assert msgs[1] == "goCloseConnection orphaned rows to close 0"
    assert msgs[2].startswith(f"goCloseConnection calling con.Close uConnHandle={h} con=0x")
    assert msgs[3].startswith(f"goCloseConnection calling pool.Close uConnHandle={h} pool=0x")
    fakeapi.close(h, log=2)
    assert log_messages(capfd.readouterr().out) == [f"goCloseConnection {h} is not a valid connection pool handle"]


def test_concurrent_creates_get_distinct_handles(fakeapi):
    handles, errors = [], []
    lock = threading.Lock()

    def worker():
        for _ in range(25):
            err, h = fakeapi.create(OK)
            with lock:
                (errors.append(err) if err else handles.append(h))
            if h:
                assert fakeapi.ping(h) == 1
                assert fakeapi.close(h) is None

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(handles) == 200 and len(set(handles)) == 200


def test_shipped_library_has_no_stand_in_driver(api):
    err, h = api.create(OK)
    assert err and h == 0  # the real driver (or its absence) answers, never the stand-in
    assert "fake driver" not in err  # the stand-in's own texts
