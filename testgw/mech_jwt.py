"""Server side of the JWT logon mechanism.

The client's client-info token (its header and the cipher-suite offer) is
answered with the server-info token (header, Diffie-Hellman values and public
key, the chosen protection suites); the client then sends its public key and
the token, protected under the agreed key. The gateway unprotects it and
verifies it with PyJWT against the key of its configuration: signature,
expiry, issuer and audience. The user is the value of a configured claim.

Every token is a private-class TLV structure:
  header         E0 { C0 version, C1 type, C2 client-or-server, C3 capabilities, C4 flags }
  client info    E0 { header, C1 offer }
  server info    E1 { header, E1 { C0 00, E1 { C0 P, C1 G, C2 public key } }, E2 { QOP list } }
  encrypted JWT  E2 { header, E1 { C0 00, E1 { C2 public key } }, C2 protected E0 { C0 token } }

Configuration (`jwt`): `key` (PEM public key, or the shared secret of an
HMAC algorithm), `algorithms`, `issuer`, `audience` (null: not checked),
`user_claim`, `leeway` (seconds), `capabilities` of the server header (0x15),
`prime_bits` (2048, or 1024 to see a client refuse a short prime),
`failure_code`. A refused token is answered with a failure parcel whose text
names the reason; the token itself is never logged.
"""

import jwt

from testgw import mech_select, qz2

DEFAULTS = {
    "key": None,
    "algorithms": ["RS256"],
    "issuer": None,
    "audience": None,
    "user_claim": "sub",
    "leeway": 0,
    "capabilities": 0x15,
    "prime_bits": 2048,
    "failure_code": 8017,
}

CLIENT_INFO_HEADER = (1, 1, 0, 0x15, 0x3C)
ENCRYPTED_HEADER = (3, 1, 0, 1, 0x3C)
SERVER_MSG_TYPE = 2

# Refusals by PyJWT's exception class, most specific first.
REFUSALS = [
    (jwt.InvalidSignatureError, "The JWT signature is not valid."),
    (jwt.ExpiredSignatureError, "The JWT has expired."),
    (jwt.InvalidAudienceError, "The JWT audience is not accepted."),
    (jwt.InvalidIssuerError, "The JWT issuer is not accepted."),
    (jwt.ImmatureSignatureError, "The JWT is not valid yet."),
    (jwt.MissingRequiredClaimError, "The JWT lacks a required claim."),
    (jwt.InvalidTokenError, "The JWT is not valid."),
]


def min_uint(value):
    b = value.to_bytes(8, "big")
    while len(b) > 1 and b[0] == 0 and b[1] < 0x80:
        b = b[1:]
    return b


def header(version, msg_type, client_or_server, caps, flags):
    return qz2.tlv(0xE0, qz2.tlv(0xC0, bytes([version])) + qz2.tlv(0xC1, bytes([msg_type]))
                   + qz2.tlv(0xC2, bytes([client_or_server])) + qz2.tlv(0xC3, min_uint(caps))
                   + qz2.tlv(0xC4, bytes([flags])))


def client_info_token():
    return qz2.tlv(0xE0, header(*CLIENT_INFO_HEADER) + qz2.tlv(0xC1, qz2.cipher_suite_offer()))


def _one(data, tag, what):
    items = qz2.read_tlvs(data)
    if len(items) != 1 or items[0][0] != tag:
        raise qz2.Qz2Error(f"{what} is not one {tag:#x} element")
    return items[0][1]


class JwtServer(qz2.Qz2Server):
    """One JWT server context: client info -> server info, encrypted JWT -> verified user."""

    def __init__(self, cfg, private_key=None):
        c, q = cfg["jwt"], cfg["qz2"]
        p, g = mech_select.dh_group(c["prime_bits"])
        qops = [qz2.Qop.from_config(d, i) for i, d in enumerate(q["qops"])]
        super().__init__(caps=c["capabilities"], qops=qops, private_key=private_key, p=p, g=g)
        self.jcfg = c
        self.user = None

    def check_first_token(self, token):
        body, _, mech = mech_select.split_trailer(token)
        if mech != "JWT":
            raise qz2.Qz2Error(f"first token names mechanism {mech}, expected JWT")
        if body != client_info_token():
            raise qz2.Qz2Error("first token differs from the client-info token")
        return mech

    def server_token(self):
        if self.state != 0:
            raise qz2.Qz2Error("server token already sent")
        g = self.g.to_bytes(max(1, (self.g.bit_length() + 7) // 8), "big")
        dh = (qz2.tlv(0xC0, qz2.pad_left(self.p, self.plen)) + qz2.tlv(0xC1, g)
              + qz2.tlv(0xC2, qz2.pad_left(self.public, self.plen)))
        key_exchange = qz2.tlv(0xE1, qz2.tlv(0xC0, b"\x00") + qz2.tlv(0xE1, dh))
        self.state = 1
        return qz2.tlv(0xE1, header(1, SERVER_MSG_TYPE, 1, self.caps, 0x3C) + key_exchange
                       + qz2.tlv(0xE2, qz2.qop_list(self.qops)))

    def take_key_token(self, token):
        """Keys the suites from the client's public key and verifies the token; returns b""."""
        if self.state != 1:
            raise qz2.Qz2Error("encrypted JWT token out of turn")
        items = qz2.read_tlvs(_one(token, 0xE2, "encrypted JWT token"))
        if [t for t, _ in items] != [0xE0, 0xE1, 0xC2]:
            raise qz2.Qz2Error("encrypted JWT token elements are not header, key exchange, payload")
        if qz2.tlv(0xE0, items[0][1]) != header(*ENCRYPTED_HEADER):
            raise qz2.Qz2Error("encrypted JWT header is not as expected")
        kx = qz2.read_tlvs(items[1][1])
        if len(kx) != 2 or kx[0] != (0xC0, b"\x00") or kx[1][0] != 0xE1:
            raise qz2.Qz2Error("key exchange element is not as expected")
        pub = _one(kx[1][1], 0xC2, "client public key")
        if len(pub) != self.plen:
            raise qz2.Qz2Error(f"client public key of {len(pub)} bytes, expected {self.plen}")
        y = int.from_bytes(pub, "big")
        self.secret = mech_select.shared_secret(self, y)
        qz2.derive_keys(self.qops, self.secret, self.caps)
        # Both sides start their sequence numbers at 1 whatever the capabilities.
        self.protection = qz2.Protection(self.qops, self.caps, my_seq=1, peer_seq=1)
        payload, conf, number = self.protection.unwrap(items[2][1])
        if not conf or number != 0:
            raise qz2.Qz2Error("the token must be protected with confidentiality and QOP 0")
        token_text = _one(_one(payload, 0xE0, "JWT payload"), 0xC0, "JWT").decode("ascii", "replace")
        self.user = self.verify_token(token_text)
        self.state = 4
        return b""

    def verify_token(self, token_text):
        c = self.jcfg
        if not c["key"]:
            raise mech_select.MechanismFailure(c["failure_code"], "The gateway has no JWT verification key.")
        try:
            claims = jwt.decode(token_text, c["key"], algorithms=c["algorithms"], audience=c["audience"],
                                issuer=c["issuer"], leeway=c["leeway"],
                                options={"require": ["exp"], "verify_aud": c["audience"] is not None})
        except jwt.PyJWTError as e:
            text = next((t for cls, t in REFUSALS if isinstance(e, cls)), "The JWT is not valid.")
            raise mech_select.MechanismFailure(c["failure_code"], text) from None
        user = claims.get(c["user_claim"])
        if not isinstance(user, str) or not user:
            raise mech_select.MechanismFailure(c["failure_code"], "The JWT names no user.")
        return user
