"""Message and parcel framing of the gateway protocol, server side.

A message is a 52-byte header followed by parcels. Everything is big-endian.
This module builds replies and takes received messages apart; every reader
checks lengths and raises ProtocolError instead of reading past the bytes it
was given.
"""

import struct

HEADER_LEN = 52

CLASS_REQUEST = 1
CLASS_RESPONSE = 2
PROTECTED_BIT = 0x80

KIND_NAMES = {
    1: "Assign", 2: "Reassign", 3: "Connect", 4: "Reconnect", 5: "Start",
    6: "Continue", 7: "Abort", 8: "Logoff", 9: "Test", 10: "Config",
    11: "AuthMethods", 12: "SSO", 13: "Elicit", 14: "ElicitStartResp",
    15: "MessageReceived",
}
KIND_BY_NAME = {v: k for k, v in KIND_NAMES.items()}

# Parcel flavors the gateway reads or writes.
PCL = {
    "REQUEST": 1, "RUNSTARTUP": 2, "DATA": 3, "RESP": 4, "KEEPRESP": 5,
    "ABORT": 6, "CANCEL": 7, "SUCCESS": 8, "FAILURE": 9, "RECORD": 10,
    "ENDSTATEMENT": 11, "ENDREQUEST": 12, "LOGON": 36, "LOGOFF": 37,
    "UCABORT": 40, "CONFIGRESP": 43, "ERROR": 49, "DATAINFO": 71,
    "OPTIONS": 85, "CONNECT": 88, "LSN": 89, "INDICREQ": 69, "INDICDATA": 68,
    "ASSIGN": 100, "ASSIGNRSP": 101, "SESSOPT": 114, "SSOREQ": 132,
    "SSORESP": 134, "DATAINFOX": 146, "BIGRESP": 153, "BIGKEEPRESP": 154,
    "GTWCONFIG": 165, "CLIENTCONFIG": 166, "AUTHMECH": 167,
    "STATEMENTINFO": 169, "STATEMENTINFOEND": 170, "CLIENTATTRIBUTES": 189,
    "STMTSTATUS": 205, "SECURITYPOLICY": 206, "PREPINFO": 86, "PREPINFOX": 125,
    "MULTITSR": 128, "SPOPTIONS": 129, "MULTIPARTDATA": 140, "ENDMULTIPARTDATA": 141,
    "MULTIPARTINDICDATA": 142, "ENDMULTIPARTINDICDATA": 143, "MULTIPARTRECORD": 144,
    "ENDMULTIPARTRECORD": 145, "ELICITDATA": 150, "ELICITFILE": 151, "ELICITDATARECEIVED": 152,
    "RESULTSET": 172, "STMTERROR": 192,
}
PCL_NAMES = {v: "PCL" + k for k, v in PCL.items()}


class ProtocolError(Exception):
    """A received message that the protocol does not allow."""


def flavor_name(flavor):
    return PCL_NAMES.get(flavor & 0x7FFF, "unknown")


def kind_name(kind):
    return KIND_NAMES.get(kind, "unknown")


def make_parcel(flavor, body=b"", force_aph=False):
    """One parcel; the alternate 8-byte header when forced or when the body needs it."""
    body = bytes(body)
    if force_aph or len(body) + 4 > 0xFFFF:
        return struct.pack(">HHI", flavor | 0x8000, 0, len(body) + 8) + body
    return struct.pack(">HH", flavor, len(body) + 4) + body


def make_header(msg_class, kind, body_len, session=0, nonce=0, request=0,
                charset=0xBF, flags=7):
    h = bytearray(HEADER_LEN)
    h[0] = 3
    h[1] = msg_class
    h[2] = kind
    struct.pack_into(">H", h, 3, (body_len >> 16) & 0xFFFF)
    h[5] = flags
    struct.pack_into(">H", h, 8, body_len & 0xFFFF)
    struct.pack_into(">IQI", h, 20, session, nonce, request)
    h[37] = charset
    return h


def make_message(msg_class, kind, parcels, session=0, nonce=0, request=0,
                 charset=0xBF, flags=7):
    body = b"".join(parcels)
    return bytes(make_header(msg_class, kind, len(body), session, nonce,
                             request, charset, flags)) + body


def body_length(header):
    hi, = struct.unpack_from(">H", header, 3)
    lo, = struct.unpack_from(">H", header, 8)
    return (hi << 16) | lo


def set_body_length(msg, n):
    struct.pack_into(">H", msg, 3, (n >> 16) & 0xFFFF)
    struct.pack_into(">H", msg, 8, n & 0xFFFF)


class Header:
    """The fields of a received 52-byte header."""

    def __init__(self, raw):
        if len(raw) < HEADER_LEN:
            raise ProtocolError("message header shorter than 52 bytes")
        self.raw = bytes(raw[:HEADER_LEN])
        self.version = raw[0]
        self.msg_class = raw[1] & 0x7F
        self.protected = bool(raw[1] & PROTECTED_BIT)
        self.kind = raw[2]
        self.flags = raw[5]
        self.body_length = body_length(raw)
        self.session, self.nonce, self.request = struct.unpack_from(">IQI", raw, 20)
        self.charset = raw[37]

    def check_plain_fields(self):
        """Checks the fields every client header must carry (after unprotection): class 1
        (Request), except the Elicit answers, which are class 2 (Response)."""
        r = self.raw
        if self.version != 3:
            raise ProtocolError(f"header version {self.version}, expected 3")
        want = CLASS_RESPONSE if self.kind == 13 else CLASS_REQUEST
        if self.msg_class != want:
            raise ProtocolError(f"header class {self.msg_class}, expected {want} for {kind_name(self.kind)}")
        if self.flags != 7:
            raise ProtocolError(f"header flags {self.flags}, expected 7")
        if any(r[6:8]) or any(r[10:20]) or r[36] or any(r[38:52]):
            raise ProtocolError("reserved header bytes are not zero")
        if self.charset != 0xBF:
            raise ProtocolError(f"character set code {self.charset}, expected 191")

    def to_log(self):
        return {"version": self.version, "class": self.msg_class,
                "kind": self.kind, "kind_name": kind_name(self.kind),
                "flags": self.flags, "body_length": self.body_length,
                "session": self.session, "nonce": self.nonce,
                "request": self.request, "charset": self.charset}


class Parcel:
    __slots__ = ("flavor", "aph", "body")

    def __init__(self, flavor, aph, body):
        self.flavor = flavor
        self.aph = aph
        self.body = body

    @property
    def name(self):
        return flavor_name(self.flavor)


def split_parcels(body):
    """Walks the parcels of a message body; every length is checked."""
    out = []
    off = 0
    n = len(body)
    while off < n:
        if n - off < 4:
            raise ProtocolError(f"{n - off} bytes left at offset {off}: too short for a parcel header")
        raw_flavor, short_len = struct.unpack_from(">HH", body, off)
        aph = bool(raw_flavor & 0x8000)
        if aph:
            if n - off < 8:
                raise ProtocolError(f"alternate parcel header cut short at offset {off}")
            if short_len != 0:
                raise ProtocolError(f"alternate parcel header at offset {off} has non-zero bytes 2-3")
            total, = struct.unpack_from(">I", body, off + 4)
            hlen = 8
        else:
            total, hlen = short_len, 4
        if total < hlen:
            raise ProtocolError(f"parcel at offset {off} has length {total}, below its header length {hlen}")
        if total > n - off:
            raise ProtocolError(f"parcel at offset {off} has length {total}, beyond the {n - off} bytes left")
        out.append(Parcel(raw_flavor & 0x7FFF, aph, bytes(body[off + hlen:off + total])))
        off += total
    return out


class Reader:
    """Big-endian reads over bytes with a bound check on every step."""

    def __init__(self, data, what="parcel"):
        self.data = bytes(data)
        self.off = 0
        self.what = what

    def left(self):
        return len(self.data) - self.off

    def take(self, n):
        if n < 0 or self.left() < n:
            raise ProtocolError(f"{self.what} ends after {self.off} bytes, {n} more needed")
        b = self.data[self.off:self.off + n]
        self.off += n
        return b

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def u64(self):
        return struct.unpack(">Q", self.take(8))[0]

    def rest(self):
        return self.take(self.left())

    def expect_end(self):
        if self.left():
            raise ProtocolError(f"{self.what} has {self.left()} unexpected bytes after offset {self.off}")


# Status parcels built by the gateway.

def success_parcel(statement=1, activity_count=0, activity_type=0,
                   warning_code=0, warning_text=b"", field_count=0):
    w = warning_text.encode() if isinstance(warning_text, str) else bytes(warning_text)
    return make_parcel(PCL["SUCCESS"], struct.pack(
        ">HIHHHH", statement, activity_count, warning_code, field_count,
        activity_type, len(w)) + w)


def failure_parcel(code, text, statement=1, flavor=PCL["FAILURE"]):
    t = text.encode() if isinstance(text, str) else bytes(text)
    return make_parcel(flavor, struct.pack(">HHHH", statement, 0, code, len(t)) + t)
