"""QZ2 handshake and protected exchanges against the independent test client,
and the committed fixtures checked by that client."""

import json
import os
import struct
import subprocess
import sys

import pytest

import qz2client as cl
from conftest import ROOT
from testgw import qz2

FIXTURES = os.path.join(ROOT, "tests", "security", "fixtures", "qz2", "qz2_fixtures.json")


def suite(mode, key_size=256, digest=6):
    return {"cipher": 2, "digest": digest, "key_exch": 5, "mode": mode, "padding": 4,
            "key_size": key_size, "prime_size": 2048}


@pytest.mark.parametrize("caps,qops,replies", [
    (0x15, [suite(5)], "confidentiality"),
    (0x15, [suite(1, 128, 4), suite(9, 256, 7)], "integrity"),
    (0x15, [suite(8, 192)], "mirror"),
    (0x05, [suite(1, 128), suite(4, 256, 4)], "confidentiality"),
    (0x05, [suite(7, 192, 7)], "integrity"),
])
def test_handshake_and_protected_exchange(gateway, caps, qops, replies):
    g = gateway({"qz2": {"capabilities": caps, "qops": qops, "protect_replies": replies,
                         "reply_qop": len(qops) - 1},
                 "logon": {"security_policy": {"security_required": 1, "confidentiality_required": 0,
                                               "security_level": len(qops) - 1}}})
    c = cl.GatewayClient(g.db_port)
    r = c.logon("alice", "s3cret-pw")
    assert [f for f, _ in cl.parcels_of(r)] == [8, 206]
    answers = [c.start("select 1", protect=True, conf=conf, qop=len(qops) - 1) for conf in (True, False)]
    assert [[f for f, _ in cl.parcels_of(r)] for r in answers] == [[8, 71, 10, 11, 12]] * 2
    assert [f for f, _ in cl.parcels_of(c.logoff(protect=True, qop=len(qops) - 1))] == [8]
    c.close()
    both_logged = lambda es: sum(e["dir"] == "in" for e in es) >= 7 and sum(e["dir"] == "out" for e in es) >= 7
    ins = [e for e in g.entries("message", both_logged) if e["dir"] == "in"]
    assert [(e["kind_name"], e["protected"], e.get("conf")) for e in ins] == [
        ("Config", False, None), ("Assign", False, None), ("SSO", False, None), ("Connect", True, True),
        ("Start", True, True), ("Start", True, False), ("Logoff", True, True)]
    outs = [e for e in g.entries("message", both_logged) if e["dir"] == "out"]
    assert [e["protected"] for e in outs] == [False, False, False] + [True] * 4


def test_key_verification_and_its_failure(gateway):
    g = gateway({"qz2": {"verify_dh_key": True},
                 "faults": [{"action": "bad_verify", "connection": 2, "kind": "SSO"}]})
    answers = []
    for _ in range(2):  # the second connection's token fails the verification
        c = cl.GatewayClient(g.db_port)
        c.config()
        ps = cl.parcels_of(c.assign())
        body = ps[-1][1]
        answers.append(cl.parcels_of(c.sso(body[6:6 + cl.u16(body, 4)]))[0][1][4:])
        c.close()
    assert answers == [b"\x00\x01\x00", b"\x00\x01\x01"]


def test_server_token_layout(gateway):
    g = gateway({"qz2": {"capabilities": 0x15, "verify_dh_key": False, "token_version": 3}})
    c = cl.GatewayClient(g.db_port)
    c.config()
    r = c.assign()
    ps = cl.parcels_of(r)
    assert [f for f, _ in ps] == [101, 134]
    assert len(ps[0][1]) >= 94 and cl.u16(ps[0][1], 92) == 1
    tok = ps[1][1][6:]
    assert tok[:4] == b"\x03\x02\x01\x00" and cl.u32(tok, 8) == 0x15 and cl.u32(tok, 4) == len(tok) - 16
    init = tok[16:80]
    assert init[:4] == bytes([20, 0, 0, 0])
    assert struct.unpack_from(">IIIII", init, 4) == (256, 1, 256, 0, len(tok) - 80 - 513)
    assert int.from_bytes(tok[80:336], "big") == qz2.MODP2048_P and tok[336] == 2
    c.close()


@pytest.mark.parametrize("tamper", ["mac", "sequence", "unprotected_connect"])
def test_gateway_refuses_bad_protection(gateway, tamper):
    g = gateway()
    c = cl.GatewayClient(g.db_port)
    c.config()
    ps = cl.parcels_of(c.assign())
    c.sso(ps[-1][1][6:])
    if tamper == "unprotected_connect":
        r = c.connect("alice", "s3cret-pw", protect=False)
    else:
        if tamper == "sequence":
            c.qz2.send_seq += 1
        msg = c.build(3, [cl.parcel(36, b'"alice","s3cret-pw"'), cl.parcel(114, b"TNNDE\x00\x00\x00\x01\x00"),
                          cl.parcel(88, b" " * 16 + bytes(8)), cl.parcel(189, c.client_attributes())])
        w = bytearray(c.qz2.wrap(msg[24:]))
        if tamper == "mac":
            w[-1] ^= 1
        m = bytearray(msg[:24] + w)
        m[1] |= 0x80
        m[8:10] = struct.pack(">H", len(m) - 52)
        c.send_raw(bytes(m))
        r = c.recv_message()
    f, body = cl.parcels_of(r)[0]
    assert f == 9 and cl.u16(body, 4) == 9001
    refused = g.entries("refused", lambda es: es)
    assert refused and "Connect" in refused[0]["reason"] or "unwrap" in refused[0]["reason"]
    c.close()


def test_fixtures_are_current(tmp_path):
    subprocess.run([sys.executable, os.path.join(ROOT, "testgw", "make_qz2_fixtures.py"), str(tmp_path)], check=True)
    with open(FIXTURES) as f, open(tmp_path / "qz2_fixtures.json") as g:
        assert json.load(f) == json.load(g)


with open(FIXTURES) as fixtures:
    FIXTURE_DATA = json.load(fixtures)


def test_fixtures_agree_with_the_independent_client():
    assert bytes.fromhex(FIXTURE_DATA["client_first_token"]) == cl.first_token()
    assert sum(len(case["messages"]) for case in FIXTURE_DATA["cases"] if "client_refuses_server_token" not in case) > 90


@pytest.mark.parametrize("case", FIXTURE_DATA["cases"], ids=lambda case: case.get("name"))
def test_each_fixture_case_agrees_with_the_independent_client(case):
    token = bytes.fromhex(case["server_token"])
    if "client_refuses_server_token" in case:
        assert not cl.u32(token, 8) & 0x4
        return
    client = cl.Qz2Client(int(FIXTURE_DATA["client_private"], 16))
    assert client.take_server_token(token).hex() == case["client_key_token"]
    assert [s.key.hex() for s in client.suites] == [s["key"] for s in case["suites"]]
    for m in case["messages"]:
        plain, wrapped = bytes.fromhex(m["plain"]), bytes.fromhex(m["wrapped"])
        if m["direction"] == "client_to_server":
            assert client.send_seq == m["seq"]
            assert client.wrap(plain, m["conf"], m["qop"]) == wrapped
        elif m["unwrappable"]:
            assert client.unwrap(wrapped) == plain
        else:
            with pytest.raises(AssertionError):
                client.unwrap(wrapped)
