"""A small client of the gateway protocol for the gateway's own tests.

Written apart from the gateway's code (it imports nothing from testgw), so a
misreading of the protocol on one side shows up as a test failure. It speaks
plain TCP or TLS with the WebSocket upgrade, runs the config handshake, the
QZ2 logon (first token with trailer, key token) and protects messages in the
private-tag format or the older trailer format.
"""

import base64
import hashlib
import hmac
import os
import socket
import ssl
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from timescale import HANG_GUARD  # tests/e2e: a wait that only guards against a hang

HDR = 52
OFFER_HEX = ("E144E22AD00102D30101D30103D30104D30102D30105D30107D30108D30109D40104D5020080"
             "D50200C0D5020100E203D10104E203D10106E203D10107E207D20105D6020800")
# DER of 1.3.6.1.4.1.64219.1.2 followed by the legacy QOP identifier.
QZ2_TRAILER_HEAD = bytes.fromhex("060A2B0601040183F55B0102") + bytes.fromhex("46080002810004040400")
HASHES = {4: hashlib.sha1, 6: hashlib.sha256, 7: hashlib.sha512}


def u16(b, o=0):
    return struct.unpack_from(">H", b, o)[0]


def u32(b, o=0):
    return struct.unpack_from(">I", b, o)[0]


def parcel(flavor, body=b""):
    return struct.pack(">HH", flavor, 4 + len(body)) + body


def message(kind, parcels, session=0, nonce=0, request=0, cls=1):
    body = b"".join(parcels)
    h = bytearray(52)
    h[0], h[1], h[2] = 3, cls, kind
    h[3:5] = struct.pack(">H", len(body) >> 16)
    h[5] = 7
    h[8:10] = struct.pack(">H", len(body) & 0xFFFF)
    h[20:24] = struct.pack(">I", session)
    h[24:32] = struct.pack(">Q", nonce)
    h[32:36] = struct.pack(">I", request)
    h[37] = 0xBF
    return bytes(h) + body


def parcels_of(msg):
    out, off, body = [], 0, msg[HDR:]
    while off < len(body):
        fl, ln = u16(body, off), u16(body, off + 2)
        if fl & 0x8000:
            ln, start = u32(body, off + 4), off + 8
        else:
            start = off + 4
        assert ln >= start - off and off + ln <= len(body), "bad parcel length"
        out.append((fl & 0x7FFF, body[start:off + ln]))
        off += ln
    return out


CONFIG_REQUEST = parcel(166, struct.pack(">I", 1) + struct.pack(">HH4B", 2, 4, 20, 0, 0, 0)
                        + struct.pack(">HH", 1, 12) + b"QXV 15.00.00" + struct.pack(">HH", 4, 0)
                        + struct.pack(">HHB", 8, 1, 1) + struct.pack(">HHB", 11, 1, 1)
                        + struct.pack(">HH", 14, 0) + struct.pack(">HH", 15, 0))


def first_token():
    offer = bytes.fromhex(OFFER_HEX)
    hdr = bytes([1, 1, 1, 0]) + struct.pack(">I", 64 + 70) + struct.pack(">I", 0x15) + bytes(4)
    init = bytes([20, 0, 0, 0]) + struct.pack(">IIIIII", 0, 0, 0, 0, 70, 0) + bytes(36)
    trailer = QZ2_TRAILER_HEAD + b"\x01" + struct.pack(">I", len(QZ2_TRAILER_HEAD) + 6) + b"\x01"
    return hdr + init + offer + trailer


# ------------------------------------------------------------------ TLV

def enc(tag, body):
    n = len(body)
    if n < 128:
        return bytes([tag, n]) + body
    lb = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 + len(lb)]) + lb + body


def dec(data):
    items, i = [], 0
    while i < len(data):
        tag, ln = data[i], data[i + 1]
        i += 2
        if ln & 0x80:
            k = ln & 0x7F
            ln = int.from_bytes(data[i:i + k], "big")
            i += k
        assert i + ln <= len(data), "TLV overrun"
        items.append((tag, data[i:i + ln]))
        i += ln
    return items


def int_content(v, signed64=False):
    if signed64 and v >= 1 << 63:
        v -= 1 << 64
    for n in range(1, 10):
        try:
            return v.to_bytes(n, "big", signed=True)
        except OverflowError:
            continue


# ------------------------------------------------------------- the client

class Suite:
    def __init__(self, fields, mech_qop):
        self.f = fields
        self.mech_qop = mech_qop
        self.key = b""
        self.hkey = b""


def parse_qops(data):
    (tag, body), = dec(data)
    assert tag == 0xE3
    out = []
    for t, inner in dec(body):
        assert 0xE4 <= t <= 0xE7
        f = {}
        for ct, v in dec(inner):
            f[ct] = u16(v) if ct in (0xD5, 0xD6) else v[-1]
        out.append(Suite(f, t - 0xE4))
    return out


class Qz2Client:
    """Client side of the QZ2 handshake and of message protection."""

    def __init__(self, private=None):
        self.x = private
        self.caps = 0
        self.suites = []
        self.send_seq = self.recv_seq = 0
        self.verify = 0

    def take_server_token(self, tok):
        assert tok[1] == 2 and tok[0] in (1, 3) and u32(tok, 4) >= 64
        self.caps = u32(tok, 8)
        init = tok[16:80]
        plen, glen, publen, self.verify, qlen = (u32(init, 4), u32(init, 8), u32(init, 12),
                                                 u32(init, 16), u32(init, 20))
        o = 80
        p = int.from_bytes(tok[o:o + plen], "big")
        g = int.from_bytes(tok[o + plen:o + plen + glen], "big")
        y = int.from_bytes(tok[o + plen + glen:o + plen + glen + publen], "big")
        q = tok[o + plen + glen + publen:o + plen + glen + publen + qlen]
        assert len(q) == qlen
        self.suites = parse_qops(q)
        if self.x is None:
            self.x = int.from_bytes(os.urandom(plen), "big") % p
        mine = pow(g, self.x, p).to_bytes(plen, "big")
        s = pow(y, self.x, p)
        sb = s.to_bytes((s.bit_length() + 7) // 8, "big")
        sb += bytes(plen - len(sb))
        off = 0
        for st in self.suites:
            n = st.f[0xD5] // 8
            st.key = sb[off:off + n]
            st.hkey = HASHES[st.f[0xD1]](st.key).digest() if self.caps & 1 else b""
            off += n
        if self.caps & 1:
            self.send_seq = self.recv_seq = 1
        ver = 3 if self.caps & 1 else 1
        return bytes([ver, 1, 2, 0]) + struct.pack(">I", plen) + bytes(8) + mine

    # AES as the protocol uses it
    @staticmethod
    def _aes(st, data, iv, encrypt, tag=b""):
        mode, key = st.f[0xD3], st.key
        if mode in (5, 8, 9):
            g = AESGCM(key)
            if encrypt:
                out = g.encrypt(iv, data, None)
                return out[:-16], out[-16:]
            return g.decrypt(iv, data + tag, None), b""
        m = {1: lambda: modes.CBC(iv), 3: modes.ECB, 4: lambda: modes.OFB(iv), 7: lambda: modes.CTR(iv)}[mode]()
        c = Cipher(algorithms.AES(key), m)
        if encrypt:
            if mode in (1, 3, 4):
                k = 16 - len(data) % 16
                data += bytes([k]) * k
            e = c.encryptor()
            return e.update(data) + e.finalize(), b""
        d = c.decryptor()
        out = d.update(data) + d.finalize()
        if mode in (1, 3, 4):
            out = out[:-out[-1]]
        return out, b""

    def _hmac(self, st, data):
        return hmac.new(st.key, data, HASHES[st.f[0xD1]]).digest()

    def wrap(self, msg, conf=True, qop=0):
        st = self.suites[qop]
        fl = 4 if conf else 0
        if self.caps & 1:
            h = bytearray([3, 7, fl, qop]) + bytes(4) + struct.pack(">Q", self.send_seq)
        else:
            h = bytearray([1, 3, 2, 0]) + bytes(8) + bytes([fl, 0, 0, 0])
        mode = st.f[0xD3]
        if self.caps & 0x10:
            if conf:
                ln = 16 + len(msg)
                h[4:8] = struct.pack(">I", 16 + (ln + 16 - ln % 16 if mode in (1, 3, 4) else ln))
                iv = bytes(h[4:16]) if mode == 9 else bytes(h)
                body, tag = self._aes(st, msg + bytes(h), iv, True)
                mac = b"" if mode in (8, 9) else self._hmac(st, body)
            else:
                h[4:8] = struct.pack(">I", 32 + len(msg))
                body, tag, mac = msg, b"", self._hmac(st, msg + bytes(h))
            hdr = b"".join(enc(0xC0 + i, h[i:i + 1]) for i in range(4))
            hdr += enc(0xC4, int_content(u32(h, 4))) + enc(0xC5, int_content(struct.unpack(">Q", h[8:])[0], True))
            out = enc(0xE0, enc(0xC0, body) + enc(0xE1, hdr) + (enc(0xC2, mac) if mac else b"")
                      + (enc(0xC3, tag) if tag else b""))
        else:
            hl = HASHES[st.f[0xD1]]
            f = 16 + len(msg) + len(st.hkey)
            if conf:
                h[4:8] = struct.pack(">I", f + 16 - f % 16 if mode in (1, 3, 4) else f)
                d = hl(msg + st.hkey + bytes(h)).digest()
                out = self._aes(st, msg + d + bytes(h), bytes(h), True)[0] + bytes(h)
            else:
                h[4:8] = struct.pack(">I", f)
                out = msg + hl(msg + st.hkey + bytes(h)).digest() + bytes(h)
        self.send_seq += 1
        return out

    def unwrap(self, data):
        if self.caps & 0x10:
            (t, inner), = dec(data)
            assert t == 0xE0
            parts = dict(dec(inner))
            hf = dict(dec(parts[0xE1]))
            h = bytes([hf[0xC0][0], hf[0xC1][0], hf[0xC2][0], hf[0xC3][0]]) + struct.pack(
                ">IQ", int.from_bytes(hf[0xC4], "big"), int.from_bytes(hf[0xC5], "big"))
            assert h[:2] == b"\x03\x07"
            st = self.suites[h[3]]
            if h[2] & 4:
                mode = st.f[0xD3]
                if mode not in (8, 9):
                    assert hmac.compare_digest(parts[0xC2], self._hmac(st, parts[0xC0])), "MAC"
                iv = h[4:16] if mode == 9 else h
                plain, _ = self._aes(st, parts[0xC0], iv, False, parts.get(0xC3, b""))
                msg = plain[:-16]
            else:
                assert hmac.compare_digest(parts[0xC2], self._hmac(st, parts[0xC0] + h)), "MAC"
                msg = parts[0xC0]
        else:
            h = data[-16:]
            st = self.suites[h[3]]
            hl = HASHES[st.f[0xD1]]
            L = hl().digest_size
            if h[2] & 4:
                plain, _ = self._aes(st, data[:-16], h, False)
                assert plain[-16:] == h
                msg, d = plain[:-(L + 16)], plain[-(L + 16):-16]
            else:
                msg, d = data[:-(L + 16)], data[-(L + 16):-16]
            assert hmac.compare_digest(d, hl(msg + st.hkey + h).digest()), "digest"
        if self.caps & 1:
            assert struct.unpack(">Q", h[8:16])[0] == self.recv_seq, "sequence"
        self.recv_seq += 1
        return msg


# Options of a plain request to a gateway with the default capabilities (21 bytes).
OPTIONS = b"IB\0\0Y\0\0&\0Y" + bytes(11)


class GatewayClient:
    """One connection to the gateway with the client's counters."""

    def __init__(self, port, tls=False, host="127.0.0.1", timeout=HANG_GUARD):
        raw = socket.create_connection((host, port), timeout=timeout)
        self.tls = tls
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            raw = ctx.wrap_socket(raw)
            key = base64.b64encode(os.urandom(16)).decode()
            raw.sendall(f"GET /gateway HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                        f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                        f"Sec-WebSocket-Version: 13\r\n\r\n".encode())
            resp = b""
            while b"\r\n\r\n" not in resp:
                c = raw.recv(1)
                if not c:
                    break
                resp += c
            self.upgrade_response = resp
        self.sock = raw
        self.session = 0
        self.nonce = 0
        self.request = 0
        self.qz2 = None

    def close(self):
        self.sock.close()

    def _recv(self, n):
        b = b""
        while len(b) < n:
            c = self.sock.recv(n - len(b))
            if not c:
                raise EOFError(f"closed after {len(b)} of {n} bytes")
            b += c
        return b

    def send_raw(self, data):
        if self.tls:
            n = len(data)
            head = bytes([0x82, n]) if n < 126 else (bytes([0x82, 126]) + struct.pack(">H", n) if n < 65536
                                                     else bytes([0x82, 127]) + struct.pack(">Q", n))
            data = head + data
        self.sock.sendall(data)

    def recv_message(self):
        if self.tls:
            h = self._recv(2)
            self._recv({126: 2, 127: 8}.get(h[1] & 0x7F, 0))
        head = self._recv(HDR)
        n = (u16(head, 3) << 16) | u16(head, 8)
        msg = head + self._recv(n)
        if msg[1] & 0x80:
            inner = self.qz2.unwrap(msg[24:])
            m = bytearray(msg[:24] + inner)
            m[1] &= 0x7F
            n = len(m) - HDR
            m[3:5], m[8:10] = struct.pack(">H", n >> 16), struct.pack(">H", n & 0xFFFF)
            msg = bytes(m)
        return msg

    def build(self, kind, parcels, request=None):
        if request is None:
            request = self.request
            self.request += 1
        m = message(kind, parcels, self.session, self.nonce, request)
        self.nonce += 1
        return m

    def send(self, msg, protect=False, conf=True, qop=0):
        if protect:
            w = self.qz2.wrap(msg[24:], conf, qop)
            m = bytearray(msg[:24] + w)
            m[1] |= 0x80
            n = len(m) - HDR
            m[3:5], m[8:10] = struct.pack(">H", n >> 16), struct.pack(">H", n & 0xFFFF)
            msg = bytes(m)
        self.send_raw(msg)

    def exchange(self, kind, parcels, request=None, protect=False, conf=True, qop=0):
        self.send(self.build(kind, parcels, request), protect, conf, qop)
        return self.recv_message()

    # ---------------------------------------------------------- the logon
    def config(self):
        return self.exchange(10, [CONFIG_REQUEST], request=0)

    def assign(self, private=None):
        self.qz2 = Qz2Client(private)
        tok = first_token()
        r = self.exchange(1, [parcel(100, bytes(32)), parcel(132, bytes([0, 0]) + struct.pack(">H", len(tok)) + tok)],
                          request=0)
        self.session = u32(r, 20)
        return r

    def sso(self, server_token, trip=2):
        key_token = self.qz2.take_server_token(server_token)
        return self.exchange(12, [parcel(132, bytes([0, trip]) + struct.pack(">H", len(key_token)) + key_token)],
                             request=0)

    def connect(self, user, password, protect=None, client_attrs=None):
        cred = f'"{user}","{password}"'.encode()
        sessopt = b"TNNDE\x00\x00\x00\x01\x00"
        conn = b"".ljust(16, b" ") + bytes(8)
        attrs = client_attrs if client_attrs is not None else self.client_attributes()
        protect = (not self.tls) if protect is None else protect
        return self.exchange(3, [parcel(36, cred), parcel(114, sessopt), parcel(88, conn), parcel(189, attrs)],
                             protect=protect)

    def client_attributes(self):
        def text(n, s):
            b = s.encode()
            return struct.pack(">HHB", n, len(b) + 1, 0xBF) + b

        lip, lport = self.sock.getsockname()[:2]
        rip, rport = self.sock.getpeername()[:2]
        out = b"".join(text(n, s) for n, s in ((7, "127.0.0.1"), (8, str(os.getpid())), (9, "tester"),
                                                (10, "/usr/bin/python3"), (11, "linux amd64"), (22, "py"),
                                                (28, "G"), (29, "1.0.0"),
                                                (30, "GO=py;SCS=UTF8;CCS=UTF8;LOB=N;SIP=N;TM=T;ENC=N;"),
                                                (31, lip)))
        out += struct.pack(">HHH", 32, 2, lport) + text(33, rip) + struct.pack(">HHH", 34, 2, rport)
        out += struct.pack(">HHc", 58, 1, b"R" if self.tls else b"U") + struct.pack(">HH", 0x7FFF, 0)
        return out

    def logon(self, user, password, private=None):
        """Config, Assign, SSO and Connect; returns the Connect response."""
        self.config()
        r = self.assign(private)
        ps = parcels_of(r)
        sso_body = [b for f, b in ps if f == 134][-1]
        tok = sso_body[6:6 + u16(sso_body, 4)]
        self.sso(tok)
        return self.connect(user, password)

    def start(self, sql, protect=False, conf=True, qop=0):
        ps = [parcel(85, OPTIONS), parcel(69, sql.encode()), parcel(153, struct.pack(">I", 1 << 20))]
        return self.exchange(5, ps, protect=protect, conf=conf, qop=qop)

    def logoff(self, protect=False, qop=0):
        return self.exchange(8, [parcel(37)], protect=protect, qop=qop)
