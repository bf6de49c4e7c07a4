"""Byte-exact examples of what the gateway parses and builds."""

import hashlib
import hmac
import struct

import pytest

import qz2client as cl
from testgw import config as gwconfig
from testgw import qz2, wire


def test_client_config_request_is_the_54_byte_parcel():
    cfg = gwconfig.load()
    body = gwconfig.expected_client_config(cfg)
    assert len(body) == 50
    assert cl.CONFIG_REQUEST == wire.make_parcel(166, body)
    assert len(cl.CONFIG_REQUEST) == 54


def test_offer_and_first_token():
    offer = qz2.cipher_suite_offer()
    assert len(offer) == 70 and offer.hex().upper() == cl.OFFER_HEX
    first = qz2.client_first_token()
    assert len(first) == 150
    assert first[:16].hex() == "01010100000000860000001500000000"
    assert first[16:20] == bytes([0x14, 0, 0, 0])
    trailer = qz2.mechanism_trailer("QZ2")
    assert struct.unpack_from(">I", trailer, len(trailer) - 5)[0] == len(trailer) and trailer[-1] == 1
    assert first + trailer == cl.first_token()
    assert qz2.mechanism_trailer("KRB5").hex() == "06092a864886f712010202000000001101"


@pytest.mark.parametrize("args,expected", [
    ((1, 1, 1, 134, 0x15), "01010100000000860000001500000000"),
    ((3, 1, 2, 256), "03010200000001000000000000000000"),
    ((1, 3, 2, 0, 0, 4), "01030200000000000000000004000000"),
])
def test_token_headers(args, expected):
    assert qz2.token_header(*args).hex() == expected


def test_v3_per_message_header():
    p = qz2.Protection([qz2.Qop()] * 3, 0x15, my_seq=5)
    assert bytes(p._header(True, 2)).hex() == "03070402000000000000000000000005"


def keyed(mode=5, digest=6, key_size=256, caps=0x15):
    q = qz2.Qop(mode=mode, digest=digest, key_size=key_size)
    qz2.derive_keys([q], bytes(range(256)), caps)
    return q


def test_private_tag_example_abc_integrity():
    q = keyed()
    out = qz2.Protection([q], 0x15).wrap(b"abc", conf=False)
    header = bytes.fromhex("03070000000000230000000000000001")
    mac = hmac.new(q.key, b"abc" + header, hashlib.sha256).digest()
    expected = (bytes.fromhex("e03b" "c003616263" "e112c00103c10107c20100c30100c40123c50101" "c220") + mac)
    assert out == expected


@pytest.mark.parametrize("value,width,content", [(128, 4, "0080"), (0, 8, "00"), (127, 4, "7f"),
                                                 (0xFFFFFFFF, 4, "00ffffffff"), ((1 << 64) - 1, 8, "ff")])
def test_header_integer_forms(value, width, content):
    assert qz2.min_int(value, width).hex() == content
    assert qz2.read_min_int(bytes.fromhex(content), width) == value


@pytest.mark.parametrize("n,head", [(127, "c07f"), (128, "c08180"), (256, "c0820100")])
def test_tlv_length_forms(n, head):
    item = qz2.tlv(0xC0, bytes(n))
    assert item[:len(head) // 2].hex() == head
    assert qz2.read_tlvs(item) == [(0xC0, bytes(n))]


@pytest.mark.parametrize("data", ["c08100", "c0820080", "c002aa", "c0"])
def test_tlv_reader_refuses_long_forms_and_overruns(data):
    with pytest.raises(qz2.Qz2Error):
        qz2.read_tlvs(bytes.fromhex(data))


def test_qop_list_item_example():
    q = qz2.Qop(cipher=2, digest=6, key_exch=5, mode=5, padding=4, key_size=256, prime_size=2048, mech_qop=1)
    assert q.encode().hex() == "e517d00102d10106d20105d30105d40104d5020100d6020800"
    assert qz2.qop_list([]) == bytes.fromhex("e300")


def test_older_format_examples():
    q = keyed(mode=1, digest=4)
    token = qz2.Protection([q], 0x05).wrap(b"abc", conf=False)
    assert len(token) == 39 and struct.unpack_from(">I", token, 27)[0] == 39
    q = keyed(mode=1, digest=6)
    token = qz2.Protection([q], 0x05).wrap(bytes(10), conf=True)
    assert len(token) == 80 and struct.unpack_from(">I", token, 68)[0] == 64


def test_parcels_and_message_header():
    assert wire.make_parcel(37) == bytes.fromhex("00250004")
    assert wire.make_parcel(6) == bytes.fromhex("00060004")
    p = wire.make_parcel(10, bytes(65531))
    assert p[:4] == bytes.fromhex("000affff")
    p = wire.make_parcel(10, bytes(65532))
    assert p[:8] == bytes.fromhex("800a000000010004")
    m = wire.make_message(1, 5, [bytes(70000)])
    assert m[3:5] == b"\x00\x01" and struct.unpack(">H", m[8:10])[0] == 4464
    assert [p.body for p in wire.split_parcels(bytes.fromhex("00250004800800000000000901"))] == [b"", b"\x01"]


@pytest.mark.parametrize("body", ["0025", "00250002", "00250008aa", "8008000000000007", "80080001000000080000"])
def test_parcel_walk_refuses_bad_lengths(body):
    with pytest.raises(wire.ProtocolError):
        wire.split_parcels(bytes.fromhex(body))


def read_items(body, header_counts):
    out = []
    while len(body) >= 4:
        t, n = struct.unpack_from(">HH", body)
        n -= 4 if header_counts else 0
        out.append((t, body[4:4 + n]))
        body = body[4 + n:]
    return out


def test_config_reply_layout():
    cfg = gwconfig.load(overrides={"config_response": {"item_lengths": {"7": 8}},
                                   "gateway_config": {"identity_provider": {"client_id": "c", "url": "https://i"}}})
    parcels = gwconfig.config_reply_parcels(cfg)
    flavors = [struct.unpack_from(">H", p)[0] for p in parcels]
    assert flavors == [43, 165, 167, 167, 167, 167, 167]
    body = parcels[0][4:]
    first_session, first_request, max_sessions, ifp = struct.unpack_from(">IIHH", body)
    assert (first_request, ifp) == (1, 1)
    off = 12 + 4
    amps, = struct.unpack_from(">H", body, off)
    off += 2 + 2 * amps
    assert body[off] == 191 and struct.unpack_from(">H", body, off + 2)[0] == 1
    off += 4
    assert body[off + 2:off + 32] == b"UTF8".ljust(30)
    off += 32 + 2
    items = dict(read_items(body[off:], False))
    assert sorted(items) == [1, 6, 7, 9, 10, 11, 12, 13, 14]
    assert len(items[7]) == 8 and items[1] == b"T"
    assert len(items[10]) == 26 and len(items[11]) == 33 and len(items[12]) == 6
    assert items[11][15] == 2          # ClientAttributesParcelSupport
    assert items[13][30:62].rstrip() == b"99.0.0-test"
    g = read_items(parcels[1][8:], True)
    assert dict(g)[2] == bytes([20, 0, 0, 0]) and dict(g)[16] == b"\x01\x01"
    assert dict(g)[15] == b"\x00\x01c\x00\x09https://i"
    qz2_mech = parcels[2][4:]
    assert qz2_mech == struct.pack(">II", 1, 10) + bytes.fromhex("2b0601040183f55b0102") + struct.pack(">HHII", 0x10, 12, 0, 1)


def test_credential_text_parsing():
    from testgw.session import parse_cred_string
    assert parse_cred_string('"u""x","p",\'a\'\'b\'') == ('u"x', "p", "a'b")
    assert parse_cred_string('"u",,\'a\'') == ("u", "", "a")
    assert parse_cred_string("") == ("", "", "")


@pytest.mark.parametrize("bad", ['"u', '"u"x', '"u",', '"u","p","q"'])
def test_a_credential_text_not_well_formed_is_refused(bad):
    from testgw.session import parse_cred_string
    with pytest.raises(wire.ProtocolError):
        parse_cred_string(bad)
