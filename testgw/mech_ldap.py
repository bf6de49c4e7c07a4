"""Server side of the LDAP logon mechanism.

The gateway plays the database and its directory at once: it answers the
client's first token with the Diffie-Hellman group, its public key and the
chosen protection suites (the QZ2 handshake layout with capability 0x08 for
the user-properties exchange), takes the client's key token, unprotects the
credential text inside it, checks user and password against its own user
table and answers with one user-property record naming the user.

Configuration (`ldap`): `capabilities` of the answer (0x1D by default;
leave out 0x08 to see a client refuse the exchange), `prime_bits` (2048, or
1024 to see a client refuse a short prime). The suites are those of `qz2`.
A wrong user or password is refused with the `logon` failure code and text.
Nothing here logs the credential.
"""

import struct

from testgw import mech_select, qz2

DEFAULTS = {
    "capabilities": 0x1D,
    "prime_bits": 2048,
}

CAP_USER_PROPERTIES = 0x8
CLIENT_CAPABILITIES = 0x1D
KEY_TOKEN_TYPE_V3 = 5
PROPERTY_USER_NAME = 1


def _unescape(text):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            nxt = text[i + 1]
            out.append({"b": "\b", "n": "\n", "t": "\t"}.get(nxt, nxt))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def parse_credential(text):
    """(user, password) of a credential text: user[@domain]@@password, in
    double quotes when quoted (two quotes inside stand for one), the password's
    escapes undone; logon-data properties after the first blank are ignored."""
    text = text.strip()
    if text.startswith('"'):
        chars = []
        i = 1
        while True:
            if i >= len(text):
                raise qz2.Qz2Error("the credential text has an unterminated quote")
            if text[i] == '"':
                if text[i + 1:i + 2] == '"':
                    chars.append('"')
                    i += 2
                    continue
                break
            chars.append(text[i])
            i += 1
        principal = "".join(chars)
    else:
        principal = text.split(" ", 1)[0]
    if "@@" not in principal:
        return principal.split("@", 1)[0], None
    head, password = principal.split("@@", 1)
    return head.split("@", 1)[0], _unescape(password)


class LdapServer(qz2.Qz2Server):
    """One LDAP server context: first token -> answer, key token -> user properties."""

    def __init__(self, cfg, private_key=None):
        c, q = cfg["ldap"], cfg["qz2"]
        p, g = mech_select.dh_group(c["prime_bits"])
        qops = [qz2.Qop.from_config(d, i) for i, d in enumerate(q["qops"])]
        super().__init__(caps=c["capabilities"], qops=qops, server_version=q["server_version"],
                         client_version=q["client_version"], private_key=private_key, p=p, g=g)
        self.users = cfg["users"]
        self.logon = cfg["logon"]
        self.user = None

    def check_first_token(self, token):
        body, _, mech = mech_select.split_trailer(token)
        if mech != "LDAP":
            raise qz2.Qz2Error(f"first token names mechanism {mech}, expected LDAP")
        offer = qz2.cipher_suite_offer()
        want = (qz2.token_header(1, 1, 1, 64 + len(offer), CLIENT_CAPABILITIES)
                + qz2.init_message(0, 0, 0, 0, len(offer), self.client_version) + offer)
        if body != want:
            raise qz2.Qz2Error("first token differs from the client's LDAP handshake token")
        return mech

    def take_key_token(self, token):
        """Checks the key token, keys the suites, checks the credential; returns the user-properties token."""
        if self.state != 1:
            raise qz2.Qz2Error("key token out of turn")
        if not self.caps & CAP_USER_PROPERTIES:
            raise qz2.Qz2Error("a key token without the user-properties exchange")
        seq = self.caps & qz2.CAP_SEQUENCE
        if len(token) < 80:
            raise qz2.Qz2Error("key token shorter than header and init message")
        want = qz2.token_header(3 if seq else 1, KEY_TOKEN_TYPE_V3 if seq else 2, 2, len(token) - 16)
        if token[:16] != want:
            raise qz2.Qz2Error("key token header is not as expected")
        version, p_len, g_len, pub_len, verify, suites_len, enc_len = struct.unpack_from(">4sIIIIII", token, 16)
        if (version != self.client_version or p_len or g_len or verify or suites_len
                or token[44:80] != bytes(36)):
            raise qz2.Qz2Error("key token init message is not as expected")
        if pub_len != self.plen or 80 + pub_len + enc_len != len(token) or enc_len == 0:
            raise qz2.Qz2Error("key token lengths do not add up")
        y = int.from_bytes(token[80:80 + pub_len], "big")
        if not self.caps & qz2.CAP_QOP_NEGOTIATION:
            raise qz2.Qz2Error("no negotiated suites without capability 0x4")
        self.secret = mech_select.shared_secret(self, y)
        qz2.derive_keys(self.qops, self.secret, self.caps)
        self.protection = qz2.Protection(self.qops, self.caps)
        cred, conf, number = self.protection.unwrap(token[80 + pub_len:])
        if not conf or number != 0:
            raise qz2.Qz2Error("the credential must be protected with confidentiality and QOP 0")
        try:
            user, password = parse_credential(cred.decode("utf-8"))
        except UnicodeDecodeError:
            raise qz2.Qz2Error("the credential text is not UTF-8") from None
        from testgw.session import password_matches
        stored = self.users.get(user)
        if not user or password is None or stored is None or not password_matches(stored, password):
            raise mech_select.MechanismFailure(self.logon["failure_code"], self.logon["failure_text"])
        self.user = user
        self.state = 4
        name = user.encode("utf-8")
        record = struct.pack(">HHH", PROPERTY_USER_NAME, 6 + len(name), len(name)) + name
        return qz2.token_header(1, 2, 2, len(record)) + record
