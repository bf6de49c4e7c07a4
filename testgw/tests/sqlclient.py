"""A small client of the request protocol for the gateway's tests, written
from the protocol description and sharing nothing with the gateway."""

import struct

import qz2client as cl

I, M = b"I", b"M"


def options(lob=False, sip=False, lob_select=b"I", independent=False, rpo=b"B"):
    b = bytearray(21)
    b[0:1] = M if lob else I
    b[1:2] = rpo
    if lob:
        b[2:3], b[3:4] = lob_select, b"L"
    b[4:5] = b"Y"
    b[5] = ord("Y") if sip else 0
    b[7] = 0x26
    b[9] = ord("Y")
    b[14] = ord("Y") if independent else 0
    return bytes(b)


class B:
    """A bind value's layout: type code (cooked), byte count, precision, scale, interval digits."""

    PREFIX = {448: 2, 456: 2, 688: 2, 696: 2, 604: 1, 416: 8, 400: 8, 852: 8, 880: 8, 408: 2, 424: 2, 844: 2, 848: 2}

    def __init__(self, code, count=0, precision=0, scale=0, digits=0):
        self.code, self.count, self.precision, self.scale, self.digits = code, count, precision, scale, digits

    def datainfo(self, x):
        raw = self.code + 1
        if self.code in (484, 604, 832, 836, 840, 844, 848):
            return struct.pack(">HII" if x else ">HBB", raw, self.precision, self.scale)
        return struct.pack(">HQ" if x else ">HH", raw, self.count)

    def item(self):
        return struct.pack(">HHHHQHHH", 2, 8, 16, self.code + 1, self.count, self.precision, self.digits, self.scale)

    def field(self, v):
        p = self.PREFIX.get(self.code, 0)
        if v is None:
            fixed = self.count
            if self.code == 484:
                pr = self.precision
                fixed = 1 if pr <= 2 else 2 if pr <= 4 else 4 if pr <= 9 else 8 if pr <= 18 else 16
            fixed = {832: 8, 836: 12, 840: 16}.get(self.code, fixed)
            return bytes({0: fixed, 1: 1, 2: 2, 8: 8}[p])
        return (struct.pack({1: ">B", 2: ">H", 8: ">Q"}[p], len(v)) if p else b"") + v


def parcel(flavor, body=b"", aph=False):
    """A parcel; the 8-byte header when asked for or when the body needs it."""
    if aph or len(body) + 4 > 0xFFFF:
        return struct.pack(">HHI", flavor | 0x8000, 0, len(body) + 8) + body
    return struct.pack(">HH", flavor, len(body) + 4) + body


def layout_parcels(binds, lob=False, sip=False):
    if sip:
        return [cl.parcel(169, b"".join(b.item() for b in binds) + struct.pack(">HHH", 4, 8, 0)), cl.parcel(170)]
    if lob:
        return [cl.parcel(146, struct.pack(">I", len(binds)) + b"".join(b.datainfo(True) for b in binds))]
    return [cl.parcel(71, struct.pack(">H", len(binds)) + b"".join(b.datainfo(False) for b in binds))]


def data_parcels(binds, row, lob=False):
    nulls = bytearray((len(binds) + 7) // 8 or 1)
    for i, v in enumerate(row):
        if v is None:
            nulls[i // 8] |= 0x80 >> (i % 8)
    body = bytes(nulls) + b"".join(b.field(v) for b, v in zip(binds, row))
    return [cl.parcel(142, body), cl.parcel(143)] if lob else [cl.parcel(68, body)]


def start_parcels(sql, binds=None, rows=(), lob=False, sip=False, limit=1 << 20, keep=False, **opts):
    ps = [cl.parcel(85, options(lob=lob, sip=sip, **opts)), cl.parcel(69, sql.encode())]
    if binds is not None:
        ps += layout_parcels(binds, lob, sip)
        for row in rows:
            ps += data_parcels(binds, row, lob)
    ps.append(cl.parcel(154 if keep else 153, struct.pack(">I", limit)))
    return ps


def request(c, sql, **kw):
    """Sends a Start message; returns the first response message."""
    return c.exchange(5, start_parcels(sql, **kw))


def cont(c, req, limit=1 << 20, keep=False):
    return c.exchange(6, [cl.parcel(154 if keep else 153, struct.pack(">I", limit))], request=req)


def cancel(c, req):
    return c.exchange(6, [cl.parcel(7)], request=req)


def flavors(msg):
    return [f for f, _ in cl.parcels_of(msg)]


def in_tx(msg):
    return msg[5] & 1


def req_no(msg):
    return cl.u32(msg, 32)


def success(body):
    stmt, count, wcode, fields, act, wlen = struct.unpack_from(">HIHHHH", body)
    return {"statement": stmt, "count": count, "warning": wcode, "fields": fields, "activity": act,
            "warning_text": body[14:14 + wlen].decode()}


def failure(body):
    return cl.u16(body, 4), body[8:8 + cl.u16(body, 6)].decode()


def rows_of(msg):
    return [b for f, b in cl.parcels_of(msg) if f == 10]


def int_date(y, m, d):
    return struct.pack(">i", y * 10000 + m * 100 + d - 19000000)
