"""Logon end to end: goCreateConnection and goCloseConnection of the shipped
library against the local gateway, over plain TCP, TLS with the WebSocket
upgrade and an HTTP CONNECT proxy, with the gateway's message log as the
witness of what went over the wire."""
import json
import os
import pwd
import re
import time

import pytest

from gwfixture import gateway, run_calls, tinyproxy  # noqa: F401
from gwprocess import USERS
from rowcalls import Rows
from test_requests import README_TEXT
from timescale import HANG_GUARD, time_limits

LOGON_KINDS = ["Config", "Assign", "SSO", "Connect"]


def first_line(err):
    return err.splitlines()[0] if err else err


def check_qz2_session(gw, conn, transport):
    """The messages of one QZ2 logon and logoff on gateway connection conn."""
    msgs = gw.received(conn, wait_for=lambda ms: any(m["kind_name"] == "Logoff" for m in ms))
    assert [m["kind_name"] for m in msgs] == LOGON_KINDS + ["Logoff"]
    assert {m["transport"] for m in msgs} == {transport}
    session = gw.entries("logon", conn)[0]["session"]
    # Message counter: one per message built; the Connect takes request number
    # 0 from the counter, so the Logoff carries 1.
    assert [m["nonce"] for m in msgs] == [0, 1, 2, 3, 4]
    assert [m["request"] for m in msgs] == [0, 0, 0, 0, 1]
    assert [m["session"] for m in msgs] == [0, 0, session, session, session]
    assign, sso, connect = msgs[1], msgs[2], msgs[3]
    assert [p["name"] for p in assign["parcels"]] == ["PCLASSIGN", "PCLSSOREQ"]
    assert assign["parcels"][1]["trip"] == 0 and assign["parcels"][1]["token_length"] > 0
    assert sso["parcels"][0]["trip"] == 2
    # The gateway's default config response offers client attributes level 2.
    assert [p["name"] for p in connect["parcels"]] == ["PCLLOGON", "PCLSESSOPT", "PCLCONNECT", "PCLCLIENTATTRIBUTES"]
    assert connect["parcels"][0]["user"] == "guest" and connect["parcels"][0]["password_given"]
    assert connect["parcels"][2]["partition"] == "DBC/SQL"
    # The Connect message is protected (with confidentiality) on a plain socket only.
    assert connect["protected"] == (transport == "tcp")
    if transport == "tcp":
        assert connect["conf"] is True
    assert gw.entries("close", conn, wait_for=bool)[0]["reason"] == "logged off"
    return session


def test_mechanism_none_stops_after_the_config_handshake(api, gateway):
    gw = gateway()
    err, h = api.create(gw.params(logmech="NONE", user=None, password=None))
    assert err is None and h > 0
    assert api.close(h) is None
    assert gw.entries("close", wait_for=bool)  # the connection has ended: every message is logged
    assert gw.kinds() == ["Config"]  # no Assign, SSO, Connect, and no Logoff on close


@pytest.mark.parametrize("transport", ["tcp", "wss"])
def test_qz2_logon_and_logoff(api, gateway, transport):
    gw = gateway()
    params = gw.params() if transport == "tcp" else gw.tls_params()
    err, h = api.create(params)
    assert err is None and h > 0
    assert api.close(h) is None
    check_qz2_session(gw, gw.connections()[0], transport)
    if transport == "wss":
        assert gw.entries("upgrade")[0]["accepted"] is True


@pytest.mark.parametrize("mode,transport,kinds", [
    # ALLOW and PREFER prove the candidate socket with a config handshake, and
    # the logon runs it once more on the chosen socket.
    ("ALLOW", "tcp", ["Config"] + LOGON_KINDS + ["Logoff"]),
    ("PREFER", "wss", ["Config"] + LOGON_KINDS + ["Logoff"]),
    ("REQUIRE", "wss", LOGON_KINDS + ["Logoff"]),
])
def test_tls_modes_choose_their_port(api, gateway, mode, transport, kinds):
    gw = gateway()
    err, h = api.create(gw.params(sslmode=mode))
    assert err is None, first_line(err)
    assert api.close(h) is None
    conn = gw.connections()[0]
    assert gw.kinds(conn, wait_for_kind="Logoff") == kinds
    assert {m["transport"] for m in gw.received(conn)} == {transport}


def connect_attributes(gw, conn):
    """The client attributes of the Connect message of gateway connection conn."""
    msgs = gw.received(conn, wait_for=lambda ms: any(m["kind_name"] == "Connect" for m in ms))
    connect = [m for m in msgs if m["kind_name"] == "Connect"][0]
    return [p for p in connect["parcels"] if p["name"] == "PCLCLIENTATTRIBUTES"][0]["attributes"]


def test_verify_full_trusts_the_gateway_certificate_from_sslca(api, gateway):
    gw = gateway()
    err, h = api.create(gw.params(sslmode="VERIFY-FULL", sslca=gw.cert))
    assert err is None, first_line(err)
    assert api.close(h) is None
    attrs = connect_attributes(gw, gw.connections()[0])
    # A literal IP host: the names are not compared, the address decides. The
    # self-signed certificate names no revocation sources: tolerated (ALLOW).
    assert any("CERT=V,PA,DU,SR,CY,HU,RU,IY,FY,SU;" in v for v in attrs.values() if isinstance(v, str))


def test_the_logon_tells_the_database_who_the_client_is(api, gateway):
    gw = gateway()
    err, h = api.create(gw.params(client_stack="xyz-package 1.0.0-test"), version="xyz-app 1.0.0-test")
    assert err is None, first_line(err)
    assert api.close(h) is None
    attrs = connect_attributes(gw, gw.connections()[0])
    assert attrs["7"] == "127.0.0.1"
    assert "45" not in attrs  # the host connected to is the host parameter itself
    assert attrs["8"] == str(os.getpid())
    assert attrs["9"] == pwd.getpwuid(os.getuid()).pw_name
    # The program: the running executable's full path, client_stack, then the
    # library's own names.
    program = os.path.realpath("/proc/self/exe") + " xyz-package 1.0.0-test "
    assert attrs["10"].startswith(program) and len(attrs["10"]) > len(program), attrs["10"]
    assert attrs["29"] == "xyz-app 1.0.0-test"
    assert attrs["30"].startswith("GO=") and ";SSLM=DISABLE;" in attrs["30"]


@pytest.mark.parametrize("version,field", [("xyz-app 1.0.0-test", "[Version xyz-app 1.0.0-test]"),
                                           ("", "[Version ]"), (None, "[Version ]")])
def test_the_callers_version_text_is_what_the_connection_reports(api, gateway, version, field):
    gw = gateway()
    err, h = api.create(gw.params(), version=version)
    assert err is None, first_line(err)
    try:
        rows = Rows(api, "go")
        err, _ = rows.create(h, "SELECT * FROM xyz", b"Z")
        assert first_line(err).startswith(field + " [Session "), err
        err, r = rows.create(h, "{fn ostrelda_nativesql}{fn ostrelda_driver_version}", b"Z")
        assert err is None, err
        assert rows.fetch_all(r) == [[("S", version or "")]]
        assert rows.close(r) is None
    finally:
        assert api.close(h) is None
    assert connect_attributes(gw, gw.connections()[0])["29"] == (version or "")
    # A failed connect carries the text too.
    err, h = api.create(gw.params(password="xyz"), version=version)
    assert h == 0 and first_line(err).startswith(field + " [Session "), err


def test_sessions_count_up_and_logons_run_in_parallel(api, gateway):
    gw = gateway()
    results = [api.create(gw.params()) for _ in range(2)]
    assert [e for e, _ in results] == [None, None]
    for _, h in results:
        assert api.close(h) is None
    sessions = sorted(check_qz2_session(gw, c, "tcp") for c in gw.connections())
    assert sessions == [1000, 1001]


def test_qz2_through_tinyproxy_with_basic_auth(api, gateway, tinyproxy):
    gw = gateway()
    proxy = tinyproxy(allow_ports=[gw.https_port], basic_auth=("proxyuser", "proxy-pw-1"))
    # 127.* bypasses the proxies by default; name another host as the exception.
    params = gw.tls_params(https_proxy=proxy.url, https_proxy_user="proxyuser", https_proxy_password="proxy-pw-1",
                           proxy_bypass_hosts="bypass.invalid")
    err, h = api.create(params)
    assert err is None, first_line(err)
    assert api.close(h) is None
    check_qz2_session(gw, gw.connections()[0], "wss")
    assert re.search(rf"CONNECT .*127\.0\.0\.1:{gw.https_port}", proxy.log())

    # A wrong proxy password is refused by the proxy; nothing reaches the gateway.
    err, h = api.create(gw.tls_params(https_proxy=proxy.url, https_proxy_user="proxyuser",
                                      https_proxy_password="wrong", proxy_bypass_hosts="bypass.invalid",
                                      connect_timeout=5000))
    assert err and h == 0 and "proxy-pw" not in err and "wrong" not in err
    assert len(gw.connections()) == 1


def test_wrong_password_returns_the_database_error(api, gateway):
    gw = gateway()
    err, h = api.create(gw.params(password="not-the-password"))
    assert h == 0
    assert first_line(err) == ("[Version 1.0.0-test] [Session 1000] [Ostrelda Database] [Error 8017] "
                               "The user name or password is not valid.")
    assert "not-the-password" not in err
    assert gw.entries("logon")[0]["result"] == "failed"
    assert gw.entries("close", wait_for=bool)  # the connection has ended: every message is logged
    assert gw.kinds() == LOGON_KINDS  # no Logoff after a failed logon


@pytest.mark.parametrize("params,code,kinds", [
    ({"password": ""}, 544, ["Config"]),
    ({"user": None}, 544, ["Config"]),
])
def test_missing_credentials_fail_before_any_logon_message(api, gateway, params, code, kinds):
    gw = gateway()
    err, h = api.create(gw.params(**params))
    assert h == 0 and f"[Error {code}] QZ2 logon mechanism requires username and password" in first_line(err)
    assert gw.entries("close", wait_for=bool)  # the connection has ended: every message is logged
    assert gw.kinds() == kinds


@pytest.mark.parametrize("kind", ["Assign", "SSO", "Connect"])
def test_logon_timeout_while_the_gateway_holds_its_reply(api, gateway, kind):
    for limit in time_limits():
        gw = gateway({"faults": [{"action": "hold", "seconds": HANG_GUARD, "kind": kind}]})
        t0 = time.monotonic()
        err, h = api.create(gw.params(logon_timeout=limit))
        elapsed = time.monotonic() - t0
        if gw.entries("fault"):
            break
    assert h == 0 and err
    assert gw.entries("fault"), "the gateway never held the reply"
    assert "Failure receiving message header" in first_line(err) and "i/o timeout" in err
    assert elapsed < HANG_GUARD / 2, elapsed  # ended by the time-out, long before the held reply
    # The socket was closed: the gateway sees the connection end.
    assert gw.entries("close", wait_for=bool)
    msgs = gw.kinds()
    assert msgs[-1] == kind and "Logoff" not in msgs


def test_logon_timeout_while_the_database_command_waits_gives_531(api, gateway):
    """As the README says where it explains 531: the DATABASE command that the database parameter asks for is
    aborted when logon_timeout runs out before its answer, and the database's 2646 comes first, caused by 531.
    (A logon message left unanswered gives the header failure of the test above, which the README quotes.)"""
    assert "A connect whose `logon_timeout` runs out may give 531 too, as when the `DATABASE` command that the " \
           "`database` parameter asks for has not been answered by then: the command is aborted, and the " \
           "database's `[Error 2646]` comes first, with 531 as its cause; one that runs out while the gateway has " \
           "not answered a message of the logon fails with `Failure receiving message header`, caused by an " \
           "`i/o timeout`, and no code." in README_TEXT
    for limit in time_limits():
        gw = gateway({"requests": {"faults": [{"action": "hold", "match": "^DATABASE ", "times": 1,
                                               "seconds": HANG_GUARD}]}})
        err, h = api.create(gw.params(logon_timeout=limit, database="guest"))
        # A loaded machine can make the logon outlast the limit: a longer one is tried.
        if gw.entries("fault"):
            break
    assert h == 0 and err
    assert gw.entries("fault"), "the gateway never held the DATABASE command's answer"
    assert "[Ostrelda Database] [Error 2646] " in first_line(err), err
    assert re.search(r"\nCaused by \[Version [^\]]*\] \[Session \d+\] \[Ostrelda SQL Driver\] \[Error 531\] The "
                     r"context timeout expired while the SQL request was being executed, so an Abort Request was sent "
                     r"to the Ostrelda Database\.\n", err), err
    assert "Abort" in gw.kinds(wait_for_kind="Abort")


@pytest.mark.parametrize("kind", ["Config", "Assign", "SSO", "Connect"])
def test_gateway_drops_the_socket_mid_logon(api, gateway, kind):
    gw = gateway({"faults": [{"action": "drop", "kind": kind}]})
    err, h = api.create(gw.params())
    assert h == 0
    assert "[Error 503] Lost connection to the Ostrelda Database" in first_line(err)
    assert gw.kinds()[-1] == kind


def test_database_failure_parcel_in_the_assign_response(api, gateway):
    gw = gateway({"faults": [{"action": "failure", "kind": "Assign", "code": 8024, "text": "No more sessions."}]})
    err, h = api.create(gw.params())
    assert h == 0 and "[Ostrelda Database] [Error 8024] No more sessions." in first_line(err)


def test_lsn_and_security_policy_protect_later_messages(api, gateway):
    gw = gateway({"logon": {"lsn": 4711, "security_policy": {"security_required": 1, "confidentiality_required": 1,
                                                              "security_level": 0}}})
    err, h = api.create(gw.params())
    assert err is None, first_line(err)
    assert api.close(h) is None
    msgs = gw.received(wait_for=lambda ms: any(m["kind_name"] == "Logoff" for m in ms))
    logoff = msgs[-1]
    assert logoff["kind_name"] == "Logoff" and logoff["protected"] and logoff["conf"]


@pytest.mark.parametrize("level,parcels", [
    (0, ["PCLLOGON", "PCLSESSOPT", "PCLCONNECT", "PCLDATA"]),
    (1, ["PCLLOGON", "PCLSESSOPT", "PCLCONNECT", "PCLDATA", "PCLCLIENTATTRIBUTES"]),
])
def test_connect_parcels_follow_client_attributes_support(api, gateway, level, parcels):
    gw = gateway({"config_response": {"features": {"ClientAttributesParcelSupport": level}}})
    err, h = api.create(gw.params(tmode="ANSI", partition="P" * 20))
    assert err is None, first_line(err)
    api.close(h)
    connect = [m for m in gw.received() if m["kind_name"] == "Connect"][0]
    assert [p["name"] for p in connect["parcels"]] == parcels
    assert connect["parcels"][2]["partition"] == "P" * 16


SECRETS = {"password": USERS["guest"], "proxy_password": "proxy-pw-2", "logdata": "logdata-secret-9"}


def secret_forms(secret):
    """The ways a secret could show in log text: as is, as hex digits, as a hex dump row."""
    raw = secret.encode()
    return [secret, raw.hex(), raw.hex().upper(), " ".join(f"{b:02x}" for b in raw[:6])]


def test_dump_log_shows_no_secret(lib_path, gateway, tinyproxy):
    gw = gateway()
    proxy = tinyproxy(allow_ports=[gw.https_port], basic_auth=("proxyuser", SECRETS["proxy_password"]))
    # The connection's log mask is its "log" parameter; the calls' own mask is the boundary's.
    plain = gw.params(log=4, logdata=SECRETS["logdata"])
    tls = gw.tls_params(log=15, https_proxy=proxy.url, https_proxy_user="proxyuser",
                        https_proxy_password=SECRETS["proxy_password"], proxy_bypass_hosts="bypass.invalid")
    wrong = gw.params(log=15, password="wrong-password-77")
    results, out = run_calls(lib_path, [{"op": "create", "params": plain, "log": 4}, {"op": "close", "log": 4},
                                        {"op": "create", "params": tls, "log": 15}, {"op": "close", "log": 15},
                                        {"op": "create", "params": wrong, "log": 15}])
    assert [r["err"] for r in results[:4]] == [None] * 4, results
    assert "[Error 8017]" in results[4]["err"]
    for secret in list(SECRETS.values()) + ["wrong-password-77"]:
        for form in secret_forms(secret):
            assert form not in out, f"a secret shows in the log as {form!r}"
    # Logon and SSO parcels are dumped with their bodies redacted.
    dumped = message_dumps(out)
    for title in ("Assign Request", "Assign Response", "SSO Request", "SSO Response", "Connect Request"):
        # (a protected message is dumped once more after protection: only ciphertext)
        found = [aby for t, aby in dumped if t.startswith(title) and not aby[1] & 0x80]
        assert found, f"no dump of the {title} message"
        assert all(b"<redacted " in aby for aby in found), title


DUMP_TITLE = re.compile(r"-DUMP \S+ (.*) message dump = \d+ bytes$")
DUMP_ROW = re.compile(r"^[0-9a-f]{8}  ((?:[0-9a-f]{2} {1,2})+)")


def message_dumps(out):
    """(title, bytes) of every message dump in the log output."""
    result = []
    for line in out.splitlines():
        m = DUMP_TITLE.search(line)
        if m:
            result.append((m.group(1), bytearray()))
            continue
        m = DUMP_ROW.match(line)
        if m and result:
            result[-1][1].extend(bytes.fromhex(m.group(1).replace(" ", "")))
    return result
