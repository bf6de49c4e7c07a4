"""Server side of the QZ2 logon mechanism and of per-message protection.

Qz2Server answers the client's first token with the server handshake token
(Diffie-Hellman group, server public key, chosen protection suites), takes the
client's key token, derives the per-suite keys and then owns a Protection
object that unwraps the client's protected messages and wraps replies.

Protection is symmetric: both sides use the server's capability word. Bit 0x1
gives V3 headers with sequence numbers (both start at 1), bit 0x4 is required
(negotiated suites), bit 0x10 selects the private-tag format, otherwise the
older trailer format is used. Every check here is strict: malformed or
tampered input raises Qz2Error, never reads past its bytes.
"""

import hashlib
import hmac
import struct

from cryptography.hazmat.primitives.asymmetric import dh
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

# The 2048-bit MODP group of RFC 3526 (group 14), generator 2.
MODP2048_P = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
    "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
    "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3D"
    "C2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D"
    "670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9"
    "DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF", 16)
MODP2048_G = 2

LIBRARY_VERSION = bytes([20, 0, 0, 0])

CAP_SEQUENCE = 0x1
CAP_QOP_NEGOTIATION = 0x4
CAP_PRIVATE_TAG = 0x10

MECHANISM_OIDS = {
    "QZ2": "1.3.6.1.4.1.64219.1.2",
    "LDAP": "1.3.6.1.4.1.64219.1.3",
    "QZNEGO": "1.3.6.1.4.1.64219.2.1",
    "JWT": "1.3.6.1.4.1.64219.2.2",
    "KRB5": "1.2.840.113554.1.2.2",
}
MECHANISM_BY_OID = {v: k for k, v in MECHANISM_OIDS.items()}

DIGESTS = {4: hashlib.sha1, 6: hashlib.sha256, 7: hashlib.sha512}
PADDED_MODES = (1, 3, 4)
GCM_MODES = (5, 8, 9)
KNOWN_MODES = (1, 3, 4, 5, 7, 8, 9)


class Qz2Error(Exception):
    """A handshake token or protected message the server refuses."""


# ---------------------------------------------------------------- TLV layer

def tlv(tag, body):
    """Private-tag item: tag byte, DER definite length, body."""
    body = bytes(body)
    n = len(body)
    if n < 0x80:
        return bytes([tag, n]) + body
    ln = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(ln)]) + ln + body


def read_tlvs(data):
    """Consecutive DER items of data as (tag, content); lengths must be definite and minimal."""
    out = []
    off = 0
    data = bytes(data)
    while off < len(data):
        if len(data) - off < 2:
            raise Qz2Error("TLV item cut short")
        tag = data[off]
        if tag & 0x1F == 0x1F:
            raise Qz2Error("multi-byte TLV tags are not used")
        first = data[off + 1]
        off += 2
        if first < 0x80:
            n = first
        else:
            k = first & 0x7F
            if k == 0 or k > 4 or len(data) - off < k:
                raise Qz2Error("TLV length form not allowed")
            n = int.from_bytes(data[off:off + k], "big")
            if n < 0x80 or data[off] == 0:
                raise Qz2Error("TLV length not minimally encoded")
            off += k
        if len(data) - off < n:
            raise Qz2Error("TLV item runs past its enclosing bytes")
        out.append((tag, data[off:off + n]))
        off += n
    return out


def min_int(value, width):
    """Minimal two's-complement big-endian content of a DER INTEGER."""
    if width == 8 and value >= 1 << 63:
        value -= 1 << 64
    n = ((value if value >= 0 else ~value).bit_length() + 8) // 8
    return value.to_bytes(n, "big", signed=True)


def read_min_int(content, width):
    if not content or len(content) > width + (1 if width == 4 else 0):
        raise Qz2Error("header integer has a bad length")
    if len(content) > 1 and (
            (content[0] == 0 and content[1] < 0x80) or (content[0] == 0xFF and content[1] >= 0x80)):
        raise Qz2Error("header integer not minimally encoded")
    v = int.from_bytes(content, "big", signed=True)
    if width == 4:
        if v < 0 or v > 0xFFFFFFFF:
            raise Qz2Error("header length field out of range")
        return v
    return v & 0xFFFFFFFFFFFFFFFF


def oid_content(dotted):
    arcs = [int(a) for a in dotted.split(".")]
    out = bytearray()
    for arc in [40 * arcs[0] + arcs[1]] + arcs[2:]:
        chunk = [arc & 0x7F]
        arc >>= 7
        while arc:
            chunk.append(0x80 | (arc & 0x7F))
            arc >>= 7
        out += bytes(reversed(chunk))
    return bytes(out)


def oid_from_content(content):
    if not content or content[-1] & 0x80:
        raise Qz2Error("object identifier cut short")
    arcs = []
    v = 0
    fresh = True
    for b in content:
        if fresh and b == 0x80:
            raise Qz2Error("object identifier not minimally encoded")
        v = (v << 7) | (b & 0x7F)
        fresh = not (b & 0x80)
        if fresh:
            arcs.append(v)
            v = 0
    first = arcs[0]
    head = [min(first // 40, 2), first - 40 * min(first // 40, 2)]
    return ".".join(str(a) for a in head + arcs[1:])


# ------------------------------------------------------- offer and QOP list

def cipher_suite_offer():
    """The client's fixed cipher-suite offer (70 bytes), built from its structure."""
    aes = tlv(0xD0, b"\x02") + b"".join(tlv(0xD3, bytes([m])) for m in (1, 3, 4, 2, 5, 7, 8, 9))
    aes += tlv(0xD4, b"\x04") + b"".join(tlv(0xD5, struct.pack(">H", k)) for k in (128, 192, 256))
    groups = [aes] + [tlv(0xD1, bytes([d])) for d in (4, 6, 7)]
    groups.append(tlv(0xD2, b"\x05") + tlv(0xD6, struct.pack(">H", 2048)))
    return tlv(0xE1, b"".join(tlv(0xE2, g) for g in groups))


class Qop:
    """One negotiated protection suite and, after key set-up, its keys."""

    FIELDS = ("cipher", "digest", "key_exch", "mode", "padding", "key_size", "prime_size")

    def __init__(self, cipher=2, digest=6, key_exch=5, mode=5, padding=4,
                 key_size=256, prime_size=2048, mech_qop=0):
        self.cipher, self.digest, self.key_exch = cipher, digest, key_exch
        self.mode, self.padding = mode, padding
        self.key_size, self.prime_size, self.mech_qop = key_size, prime_size, mech_qop
        self.key = b""
        self.hash_key = b""

    @classmethod
    def from_config(cls, d, index):
        unknown = set(d) - set(cls.FIELDS) - {"mech_qop"}
        if unknown:
            raise ValueError(f"unknown QOP fields {sorted(unknown)}")
        return cls(mech_qop=d.get("mech_qop", min(index, 3)), **{k: d[k] for k in cls.FIELDS if k in d})

    def encode(self):
        body = b"".join(tlv(t, bytes([v])) for t, v in (
            (0xD0, self.cipher), (0xD1, self.digest), (0xD2, self.key_exch),
            (0xD3, self.mode), (0xD4, self.padding)))
        body += tlv(0xD5, struct.pack(">H", self.key_size)) + tlv(0xD6, struct.pack(">H", self.prime_size))
        return tlv(0xE4 + self.mech_qop, body)

    def describe(self):
        return {k: getattr(self, k) for k in self.FIELDS + ("mech_qop",)}

    def usable(self):
        return (self.cipher == 2 and self.digest in DIGESTS and self.mode in KNOWN_MODES
                and self.key_size in (128, 192, 256))


def qop_list(qops):
    return tlv(0xE3, b"".join(q.encode() for q in qops))


# ------------------------------------------------------------ AES and MACs

def _pad(data):
    n = 16 - len(data) % 16
    return data + bytes([n]) * n


def _unpad(data):
    if not data or len(data) % 16:
        raise Qz2Error("padded plaintext is not a whole number of blocks")
    n = data[-1]
    if n < 1 or n > 16 or data[-n:] != bytes([n]) * n:
        raise Qz2Error("bad block padding after decryption")
    return data[:-n]


def encrypted_length(mode, n):
    return n + 16 - n % 16 if mode in PADDED_MODES else n


def _block_cipher(mode, key, iv):
    if mode == 1:
        return Cipher(algorithms.AES(key), modes.CBC(iv))
    if mode == 3:
        return Cipher(algorithms.AES(key), modes.ECB())
    if mode == 4:
        return Cipher(algorithms.AES(key), modes.OFB(iv))
    if mode == 7:
        return Cipher(algorithms.AES(key), modes.CTR(iv))
    raise Qz2Error(f"cipher mode {mode} is not supported")


def _check_iv(mode, iv):
    if mode in (1, 4, 7) and len(iv) != 16:
        raise Qz2Error("IV must be 16 bytes")
    if mode == 9 and len(iv) != 12:
        raise Qz2Error("mode 9 needs a 12-byte nonce")
    if mode in (5, 8) and len(iv) < 8:
        raise Qz2Error("GCM nonce too short")


def aes_encrypt(mode, key, data, iv):
    """Returns (ciphertext, GCM tag or b"")."""
    _check_iv(mode, iv)
    if mode in GCM_MODES:
        sealed = AESGCM(key).encrypt(iv, data, None)
        return sealed[:-16], sealed[-16:]
    if mode in PADDED_MODES:
        data = _pad(data)
    enc = _block_cipher(mode, key, iv).encryptor()
    return enc.update(data) + enc.finalize(), b""


def aes_decrypt(mode, key, data, iv, tag=b""):
    _check_iv(mode, iv)
    if mode in GCM_MODES:
        if len(tag) != 16:
            raise Qz2Error("GCM tag missing or not 16 bytes")
        try:
            return AESGCM(key).decrypt(iv, data + tag, None)
        except Exception:
            raise Qz2Error("GCM authentication failed") from None
    if mode in (1, 3) and len(data) % 16:
        raise Qz2Error("ciphertext is not a whole number of blocks")
    dec = _block_cipher(mode, key, iv).decryptor()
    plain = dec.update(data) + dec.finalize()
    return _unpad(plain) if mode in PADDED_MODES else plain


def mac(qop, data):
    return hmac.new(qop.key, data, DIGESTS[qop.digest]).digest()


# ---------------------------------------------------------- key set-up

def pad_left(value, n):
    return value.to_bytes(n, "big")


def shared_secret_bytes(secret, n):
    """The secret's minimal big-endian bytes, left-aligned in n bytes (zero bytes after)."""
    raw = secret.to_bytes(max(1, (secret.bit_length() + 7) // 8), "big")
    return raw + bytes(n - len(raw))


def derive_keys(qops, secret_bytes, caps):
    """Consecutive slices of the secret become each suite's AES and HMAC key."""
    off = 0
    for q in qops:
        if not q.usable():
            raise Qz2Error(f"suite {q.describe()} cannot be keyed")
        n = q.key_size // 8
        if len(secret_bytes) < off + n:
            raise Qz2Error("shared secret too short for the negotiated suites")
        q.key = secret_bytes[off:off + n]
        q.hash_key = DIGESTS[q.digest](q.key).digest() if caps & CAP_SEQUENCE else b""
        off += n


# ------------------------------------------------------ token headers

def token_header(version, msg_type, byte_var, msg_length, fqop=0, flags=0):
    return struct.pack(">BBBBIIB3x", version, msg_type, byte_var, 0, msg_length, fqop, flags)


def init_message(p_len, g_len, pub_len, verify, suites_len, version=LIBRARY_VERSION):
    return bytes(version) + struct.pack(">IIIIII36x", p_len, g_len, pub_len, verify, suites_len, 0)


def mechanism_trailer(mech):
    """The first-token trailer the client appends for the mechanism (QZ2 and LDAP carry a legacy QOP)."""
    oid = oid_content(MECHANISM_OIDS[mech])
    body = b"\x06" + bytes([len(oid)]) + oid
    count = 0
    if mech == "QZ2":
        body += bytes.fromhex("46080002810004040400")
        count = 1
    elif mech == "LDAP":
        body += bytes.fromhex("46080001810003000000")
        count = 1
    return body + struct.pack(">BIB", count, len(body) + 6, 1)


def client_first_token(version=LIBRARY_VERSION):
    offer = cipher_suite_offer()
    return (token_header(1, 1, 1, 64 + len(offer), 0x15)
            + init_message(0, 0, 0, 0, len(offer), version) + offer)


def trailer_mechanism(token):
    """Names the mechanism a first token's trailer carries (after the 150 handshake bytes)."""
    if len(token) < 2 or token[0] != 0x06 or token[1] >= 0x80 or len(token) < 2 + token[1]:
        raise Qz2Error("first token trailer does not start with an object identifier")
    oid = oid_from_content(token[2:2 + token[1]])
    return MECHANISM_BY_OID.get(oid, oid)


# ------------------------------------------------------- protection

def _flags_of(h):
    return h[2] if h[0] == 3 else h[12]


def _qop_of(h):
    return h[3] if h[1] in (7, 8) else struct.unpack_from(">I", h, 8)[0]


class Protection:
    """Per-message protection with the negotiated suites, for one side of a session."""

    def __init__(self, qops, caps, my_seq=None, peer_seq=None):
        self.qops = qops
        self.caps = caps
        start = 1 if caps & CAP_SEQUENCE else 0
        self.my_seq = start if my_seq is None else my_seq
        self.peer_seq = start if peer_seq is None else peer_seq

    def _suite(self, number):
        if not self.caps & CAP_QOP_NEGOTIATION:
            raise Qz2Error("legacy QOPs are not supported")
        if number >= len(self.qops):
            raise Qz2Error(f"QOP number {number} is not negotiated ({len(self.qops)} suites)")
        return self.qops[number]

    def _header(self, conf, number):
        flags = 0x4 if conf else 0
        if self.caps & CAP_SEQUENCE:
            return bytearray(struct.pack(">BBBBIQ", 3, 7, flags, number, 0, self.my_seq))
        return bytearray(token_header(1, 3, 2, 0, 0, flags))

    # wrapping --------------------------------------------------------
    def wrap(self, data, conf, number=0, tamper=False):
        q = self._suite(number)
        h = self._header(conf, number)
        if self.caps & CAP_PRIVATE_TAG:
            out = self._wrap_tagged(q, h, bytes(data), conf)
        else:
            out = self._wrap_old(q, h, bytes(data), conf)
        self.my_seq += 1
        if tamper:
            out = out[:-1] + bytes([out[-1] ^ 0x01])
        return out

    def _wrap_tagged(self, q, h, data, conf):
        if not conf:
            if not data:
                raise Qz2Error("an empty message cannot be wrapped for integrity")
            struct.pack_into(">I", h, 4, 32 + len(data))
            body, m, tag = data, mac(q, data + bytes(h)), b""
        else:
            struct.pack_into(">I", h, 4, 16 + encrypted_length(q.mode, 16 + len(data)))
            iv = bytes(h[4:16]) if q.mode == 9 else bytes(h)
            body, tag = aes_encrypt(q.mode, q.key, data + bytes(h), iv)
            m = b"" if q.mode in (8, 9) else mac(q, body)
        hdr = tlv(0xE1, b"".join(tlv(0xC0 + i, h[i:i + 1]) for i in range(4))
                  + tlv(0xC4, min_int(struct.unpack_from(">I", h, 4)[0], 4))
                  + tlv(0xC5, min_int(struct.unpack_from(">Q", h, 8)[0], 8)))
        parts = tlv(0xC0, body) + hdr
        if m:
            parts += tlv(0xC2, m)
        if tag:
            parts += tlv(0xC3, tag)
        return tlv(0xE0, parts)

    def _wrap_old(self, q, h, data, conf):
        if not self.caps & CAP_SEQUENCE:
            raise Qz2Error("the older format needs sequence numbers (capability 0x1)")
        f = 16 + len(data) + len(q.hash_key)
        if not conf:
            struct.pack_into(">I", h, 4, f)
            d = DIGESTS[q.digest](data + q.hash_key + bytes(h)).digest()
            return data + d + bytes(h)
        if q.mode == 9:
            raise Qz2Error("mode 9 cannot be used in the older format")
        struct.pack_into(">I", h, 4, encrypted_length(q.mode, f))
        d = DIGESTS[q.digest](data + q.hash_key + bytes(h)).digest()
        ct, _ = aes_encrypt(q.mode, q.key, data + d + bytes(h), bytes(h))
        return ct + bytes(h)

    # unwrapping ------------------------------------------------------
    def unwrap(self, data):
        """Returns (message, confidential, qop number); refuses anything out of order."""
        data = bytes(data)
        if not data:
            raise Qz2Error("empty protected message")
        if self.caps & CAP_PRIVATE_TAG:
            msg, conf, number, h = self._unwrap_tagged(data)
        else:
            msg, conf, number, h = self._unwrap_old(data)
        if self.caps & CAP_SEQUENCE:
            seq, = struct.unpack_from(">Q", h, 8)
            if seq != self.peer_seq:
                raise Qz2Error(f"sequence number {seq}, expected {self.peer_seq}")
        self.peer_seq += 1
        return msg, conf, number

    def _unwrap_tagged(self, data):
        top = read_tlvs(data)
        if len(top) != 1 or top[0][0] != 0xE0:
            raise Qz2Error("protected message is not one 0xE0 element")
        items = read_tlvs(top[0][1])
        tags = [t for t, _ in items]
        if tags[:2] != [0xC0, 0xE1] or tags[2:] not in ([], [0xC2], [0xC3], [0xC2, 0xC3]):
            raise Qz2Error(f"protected message elements {[hex(t) for t in tags]} out of order")
        parts = dict(items)
        body, m, tag = parts[0xC0], parts.get(0xC2, b""), parts.get(0xC3, b"")
        fields = read_tlvs(parts[0xE1])
        if [t for t, _ in fields] != [0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5]:
            raise Qz2Error("header element must hold six elements 0xC0 to 0xC5 in order")
        for t, v in fields[:4]:
            if len(v) != 1:
                raise Qz2Error("header byte element must hold one byte")
        h = bytes(v[0] for _, v in fields[:4]) + struct.pack(
            ">IQ", read_min_int(fields[4][1], 4), read_min_int(fields[5][1], 8))
        if h[0] != 3 or h[1] != 7:
            raise Qz2Error(f"per-message header version {h[0]} type {h[1]}, expected 3 and 7")
        conf = bool(_flags_of(h) & 0x4)
        if _flags_of(h) & ~0x4:
            raise Qz2Error(f"unknown per-message flags {_flags_of(h):#x}")
        number = _qop_of(h)
        q = self._suite(number)
        length, = struct.unpack_from(">I", h, 4)
        if not body:
            raise Qz2Error("empty body element")
        if not conf:
            if tag or not m:
                raise Qz2Error("integrity-only message needs a MAC and no GCM tag")
            if length != 32 + len(body):
                raise Qz2Error(f"header length {length} does not match the body")
            if not hmac.compare_digest(m, mac(q, body + h)):
                raise Qz2Error("MAC check failed")
            return body, False, number, h
        want_mac = q.mode not in (8, 9)
        if bool(m) != want_mac or bool(tag) != (q.mode in GCM_MODES):
            raise Qz2Error(f"MAC or GCM tag element present where mode {q.mode} does not allow it")
        if length != 16 + len(body):
            raise Qz2Error(f"header length {length} does not match the ciphertext")
        if want_mac and not hmac.compare_digest(m, mac(q, body)):
            raise Qz2Error("MAC check failed")
        plain = aes_decrypt(q.mode, q.key, body, h[4:16] if q.mode == 9 else h, tag)
        if len(plain) < 16 or plain[-16:] != h:
            raise Qz2Error("encrypted header copy does not match the header")
        return plain[:-16], True, number, h

    def _unwrap_old(self, data):
        if not self.caps & CAP_SEQUENCE:
            raise Qz2Error("the older format needs sequence numbers (capability 0x1)")
        if len(data) < 16:
            raise Qz2Error("protected message shorter than its trailer")
        t = data[-16:]
        if t[0] != 3 or t[1] != 7:
            raise Qz2Error(f"trailer version {t[0]} type {t[1]}, expected 3 and 7")
        conf = bool(_flags_of(t) & 0x4)
        number = _qop_of(t)
        q = self._suite(number)
        dlen = DIGESTS[q.digest]().digest_size
        length, = struct.unpack_from(">I", t, 4)
        if conf:
            if q.mode in GCM_MODES:
                raise Qz2Error(f"mode {q.mode} cannot be unwrapped in the older format")
            plain = aes_decrypt(q.mode, q.key, data[:-16], t)
            if length != len(data) - 16:
                raise Qz2Error("trailer length does not match the ciphertext")
            if len(plain) < dlen + 16 or plain[-16:] != t:
                raise Qz2Error("encrypted header copy does not match the trailer")
            msg, d = plain[:-(dlen + 16)], plain[-(dlen + 16):-16]
        else:
            if len(data) < dlen + 16:
                raise Qz2Error("protected message shorter than digest and trailer")
            msg, d = data[:-(dlen + 16)], data[-(dlen + 16):-16]
            if length != 16 + len(msg) + len(q.hash_key):
                raise Qz2Error("trailer length does not match the message")
        if not hmac.compare_digest(d, DIGESTS[q.digest](msg + q.hash_key + t).digest()):
            raise Qz2Error("digest check failed")
        return msg, conf, number, t


# ------------------------------------------------------- server handshake

class Qz2Server:
    """One QZ2 server context: first token -> server token, key token -> keys."""

    def __init__(self, caps=0x15, qops=None, verify_dh_key=False, token_version=1,
                 server_version=LIBRARY_VERSION, client_version=LIBRARY_VERSION,
                 private_key=None, p=MODP2048_P, g=MODP2048_G):
        self.caps = caps
        self.qops = qops if qops is not None else [Qop()]
        self.verify = verify_dh_key
        self.token_version = token_version
        self.server_version = bytes(server_version)
        self.client_version = bytes(client_version)
        self.p, self.g = p, g
        self.plen = (p.bit_length() + 7) // 8
        # Diffie-Hellman through OpenSSL, so that the gateway's share of a logon stays small.
        self.group = dh.DHParameterNumbers(p, g)
        if private_key is None:
            self.key = self.group.parameters().generate_private_key()
        else:
            self.key = dh.DHPrivateNumbers(private_key, dh.DHPublicNumbers(pow(g, private_key, p),
                                                                           self.group)).private_key()
        self.public = self.key.public_key().public_numbers().y
        self.state = 0
        self.protection = None
        self.secret = None

    def check_first_token(self, token):
        """Checks the client's 150 handshake bytes and trailer; returns the mechanism name."""
        expected = client_first_token(self.client_version)
        if len(token) < len(expected) or token[:len(expected)] != expected:
            raise Qz2Error("first token differs from the client handshake token")
        trailer = token[len(expected):]
        mech = trailer_mechanism(trailer)
        if mech != "QZ2":
            raise Qz2Error(f"first token names mechanism {mech}, expected QZ2")
        if trailer != mechanism_trailer(mech):
            raise Qz2Error("first token trailer of QZ2 is malformed")
        return mech

    def server_token(self):
        """The server's answer to the first token (header, init message, P, G, public key, QOPs)."""
        if self.state != 0:
            raise Qz2Error("server token already sent")
        p = pad_left(self.p, self.plen)
        g = self.g.to_bytes(max(1, (self.g.bit_length() + 7) // 8), "big")
        pub = pad_left(self.public, self.plen)
        suites = qop_list(self.qops)
        init = init_message(len(p), len(g), len(pub), 1 if self.verify else 0, len(suites),
                            self.server_version)
        body = init + p + g + pub + suites
        self.state = 1
        return token_header(self.token_version, 2, 1, len(body), self.caps) + body

    def take_key_token(self, token):
        """Checks the client's key token, derives the keys; returns the verification token or b""."""
        if self.state != 1:
            raise Qz2Error("key token out of turn")
        want_version = 3 if self.caps & CAP_SEQUENCE else 1
        head = token_header(want_version, 1, 2, self.plen)
        if len(token) != 16 + self.plen or token[:16] != head:
            raise Qz2Error("key token header or length is not as expected")
        y = int.from_bytes(token[16:], "big")
        if not 1 < y < self.p - 1:
            raise Qz2Error("client public key out of range")
        try:
            shared = self.key.exchange(dh.DHPublicNumbers(y, self.group).public_key())
        except ValueError as e:
            raise Qz2Error(f"client public key refused: {e}") from None
        self.secret = shared_secret_bytes(int.from_bytes(shared, "big"), self.plen)
        if not self.caps & CAP_QOP_NEGOTIATION:
            raise Qz2Error("no negotiated suites without capability 0x4")
        derive_keys(self.qops, self.secret, self.caps)
        self.protection = Protection(self.qops, self.caps)
        self.state = 4
        return b"\x00" if self.verify else b""
