"""Writes the QZ2 fixtures of the C++ security tests: tests/security/fixtures/qz2/.

    /usr/bin/python3 testgw/make_qz2_fixtures.py [output directory]

Both Diffie-Hellman private values are fixed (derived from labels), so every
token and protected message is deterministic: per-message protection takes
its IV from the token header, never from a random source. The server side is
the gateway's own QZ2 implementation; the client side's key token and wraps
come from the same symmetric protection code run with the client's counters.
The gateway's pytest suite checks every value against its independent client.
"""

import hashlib
import json
import os
import sys

if __package__ in (None, ""):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from testgw import qz2  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_OUT = os.path.join(ROOT, "tests", "security", "fixtures", "qz2")


def fixed_private(label):
    raw = b"".join(hashlib.sha512(f"{label}/{i}".encode()).digest() for i in range(4))
    return 2 + int.from_bytes(raw, "big") % (qz2.MODP2048_P - 3)


SERVER_PRIVATE = fixed_private("testgw qz2 fixture server")
CLIENT_PRIVATE = fixed_private("testgw qz2 fixture client")


def suite(mode, key_size, digest):
    return {"cipher": 2, "digest": digest, "key_exch": 5, "mode": mode, "padding": 4,
            "key_size": key_size, "prime_size": 2048}


CASES = [
    {"name": "gcm256_sha256_caps15", "capabilities": 0x15, "verify_dh_key": False, "token_version": 1,
     "qops": [suite(5, 256, 6)]},
    {"name": "six_suites_caps15_verify", "capabilities": 0x15, "verify_dh_key": True, "token_version": 3,
     "qops": [suite(1, 128, 4), suite(3, 192, 6), suite(4, 256, 7), suite(7, 128, 6), suite(8, 256, 6),
              suite(9, 256, 7)]},
    {"name": "older_format_caps05", "capabilities": 0x05, "verify_dh_key": False, "token_version": 1,
     "qops": [suite(1, 128, 6), suite(4, 256, 4), suite(7, 192, 7)]},
    {"name": "v1_headers_caps14", "capabilities": 0x14, "verify_dh_key": False, "token_version": 1,
     "qops": [suite(5, 128, 6)]},
    {"name": "no_qop_negotiation_caps11", "capabilities": 0x11, "verify_dh_key": False, "token_version": 1,
     "qops": [suite(5, 256, 6)]},
]

PLAINTEXTS = [b"abc", bytes(range(10)), bytes((i * 7) & 0xFF for i in range(300))]


def client_key_token(server_token, caps):
    """The client's answer to the server token, with the fixed client private value."""
    plen = int.from_bytes(server_token[20:24], "big")
    p = int.from_bytes(server_token[80:80 + plen], "big")
    glen = int.from_bytes(server_token[24:28], "big")
    g = int.from_bytes(server_token[80 + plen:80 + plen + glen], "big")
    public = pow(g, CLIENT_PRIVATE, p).to_bytes(plen, "big")
    return qz2.token_header(3 if caps & qz2.CAP_SEQUENCE else 1, 1, 2, plen) + public


def build_case(case):
    qops = [qz2.Qop.from_config(d, i) for i, d in enumerate(case["qops"])]
    server = qz2.Qz2Server(caps=case["capabilities"], qops=qops, verify_dh_key=case["verify_dh_key"],
                           token_version=case["token_version"], private_key=SERVER_PRIVATE)
    first = qz2.client_first_token() + qz2.mechanism_trailer("QZ2")
    server.check_first_token(first)
    token = server.server_token()
    key_token = client_key_token(token, case["capabilities"])
    out = {"name": case["name"], "capabilities": case["capabilities"], "verify_dh_key": case["verify_dh_key"],
           "token_version": case["token_version"], "qops": [q.describe() for q in qops],
           "server_token": token.hex(), "client_key_token": key_token.hex()}
    try:
        out["verify_token"] = server.take_key_token(key_token).hex()
    except qz2.Qz2Error as e:
        out["client_refuses_server_token"] = str(e)
        return out
    out["shared_secret"] = server.secret.hex()
    out["suites"] = [{"key": q.key.hex(), "hash_key": q.hash_key.hex()} for q in qops]
    client_qops = [qz2.Qop.from_config(d, i) for i, d in enumerate(case["qops"])]
    qz2.derive_keys(client_qops, server.secret, case["capabilities"])
    sides = {"client_to_server": qz2.Protection(client_qops, case["capabilities"]),
             "server_to_client": server.protection}
    unwrappable = bool(case["capabilities"] & qz2.CAP_SEQUENCE)
    messages = []
    for number, q in enumerate(qops):
        for conf in (True, False):
            if not (case["capabilities"] & qz2.CAP_PRIVATE_TAG) and conf and q.mode in qz2.GCM_MODES:
                continue  # the older format cannot carry a GCM tag
            for plain in PLAINTEXTS[:2] if number else PLAINTEXTS:
                for direction, prot in sides.items():
                    seq = prot.my_seq
                    messages.append({"direction": direction, "qop": number, "conf": conf, "seq": seq,
                                     "plain": plain.hex(), "wrapped": prot.wrap(plain, conf, number).hex(),
                                     "unwrappable": unwrappable})
    out["messages"] = messages
    return out


def main(argv):
    out_dir = argv[1] if len(argv) > 1 else DEFAULT_OUT
    os.makedirs(out_dir, exist_ok=True)
    data = {
        "group": {"p": qz2.pad_left(qz2.MODP2048_P, 256).hex(), "g": "02"},
        "server_private": qz2.pad_left(SERVER_PRIVATE, 256).hex(),
        "client_private": qz2.pad_left(CLIENT_PRIVATE, 256).hex(),
        "client_first_token": (qz2.client_first_token() + qz2.mechanism_trailer("QZ2")).hex(),
        "cases": [build_case(c) for c in CASES],
    }
    with open(os.path.join(out_dir, "qz2_fixtures.json"), "w", encoding="utf-8") as f:
        json.dump(data, f, indent=1, sort_keys=True)
        f.write("\n")
    with open(os.path.join(out_dir, "README.md"), "w", encoding="utf-8") as f:
        f.write(README)
    return 0


README = """# QZ2 fixtures

Made by `/usr/bin/python3 testgw/make_qz2_fixtures.py` (the local gateway's server side of QZ2); do not edit by hand.

`qz2_fixtures.json`: all byte strings are lowercase hex. `group` is the Diffie-Hellman group the server sends (the 2048-bit MODP group of RFC 3526, P as 256 bytes, G = 2); `server_private` and `client_private` are the fixed private exponents (256 bytes, big-endian) of the two sides; `client_first_token` is the client's first token (150 bytes and the QZ2 trailer).
Each entry of `cases` is one server configuration: `capabilities` (the server's capability word), `verify_dh_key`, `token_version` (version byte of the server token header), `qops` (the suites in list order; `mech_qop` is the 0xE4..0xE7 tag number), `server_token` (the answer to the first token), `client_key_token` (what a client with `client_private` must send back), `verify_token` (the server's next token: "00" when key verification is on, else empty), `shared_secret` (the secret as key set-up uses it: len(P) bytes, left-aligned), `suites` (per suite its AES/HMAC `key` and, with capability 0x1, `hash_key`) and `messages`.
`messages` are in the order they were wrapped; each side's sequence numbers count its own messages: `direction` ("client_to_server" or "server_to_client"), `qop` (QOP number), `conf` (confidentiality), `seq` (sender's sequence number; 0 without capability 0x1), `plain` (the bytes handed to wrap, i.e. the message from offset 24), `wrapped` (the wrap output) and `unwrappable` (false when the receiver must refuse it: V1 headers in the private-tag format).
A case with `client_refuses_server_token` has no keys or messages: a client must refuse its server token (here: no QOP negotiation bit 0x4).
"""

if __name__ == "__main__":
    sys.exit(main(sys.argv))
