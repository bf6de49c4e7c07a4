"""Request handling of the gateway: the answer to a Start message.

For now every request gets a configured canned answer: the first entry of
requests.canned whose "match" (a regular expression searched in the request
text) fits, else requests.default. An answer is one of
  {"failure": {"code": n, "text": "..."}}
  {"statements": [{"activity_type": n, "activity_count": n, "warning_code": n,
                   "warning_text": "...", "columns": [...], "rows": [[...], ...]}]}
  {"parcels": [{"flavor": n, "hex": "..."}]}
A column is {"name": "...", "type": "INTEGER", "nullable": true} with type one
of BYTEINT, SMALLINT, INTEGER, BIGINT, FLOAT, DECIMAL (with "precision" and
"scale"), CHAR, BYTE (with "length"), VARCHAR, VARBYTE (with "length", the
maximum). Row values are JSON numbers, texts, hex texts for the byte types,
or null.
"""

import decimal
import re
import struct

from testgw.wire import PCL, ProtocolError, Reader, failure_parcel, make_parcel, success_parcel

LEAD_FLAVORS = (PCL["INDICREQ"], PCL["RUNSTARTUP"], PCL["REQUEST"])
DATA_FLAVORS = (PCL["DATAINFO"], PCL["DATAINFOX"], PCL["STATEMENTINFO"], PCL["STATEMENTINFOEND"],
                PCL["INDICDATA"], 142, 143)
RESPONSE_SIZE_FLAVORS = (PCL["RESP"], PCL["BIGRESP"], PCL["BIGKEEPRESP"])

# type name -> (data-type code, fixed byte count or None)
TYPES = {
    "BYTEINT": (756, 1), "SMALLINT": (500, 2), "INTEGER": (496, 4), "BIGINT": (600, 8),
    "FLOAT": (480, 8), "DECIMAL": (484, None), "CHAR": (452, None), "BYTE": (692, None),
    "VARCHAR": (448, None), "VARBYTE": (688, None),
}
INT_FORMATS = {1: ">b", 2: ">h", 4: ">i", 8: ">q"}


def decimal_bytes(precision):
    return 1 if precision <= 2 else 2 if precision <= 4 else 4 if precision <= 9 else 8 if precision <= 18 else 16


class Column:
    def __init__(self, d):
        self.type = d["type"].upper()
        if self.type not in TYPES:
            raise ValueError(f"column type {self.type} is not served")
        self.code, self.size = TYPES[self.type]
        self.nullable = d.get("nullable", True)
        self.precision, self.scale = d.get("precision", 18), d.get("scale", 0)
        if self.type == "DECIMAL":
            self.size = decimal_bytes(self.precision)
        elif self.size is None:
            self.size = d.get("length", 100)

    def datainfo(self):
        raw = self.code + (1 if self.nullable else 0)
        if self.type == "DECIMAL":
            return struct.pack(">HBB", raw, self.precision, self.scale)
        return struct.pack(">HH", raw, self.size)

    def field(self, value):
        """The column's bytes in a record; a NULL still takes its fixed or length field."""
        if self.type in ("VARCHAR", "VARBYTE"):
            b = b"" if value is None else (value.encode() if self.type == "VARCHAR" else bytes.fromhex(value))
            return struct.pack(">H", len(b)) + b
        if value is None:
            return bytes(self.size)
        if self.type == "FLOAT":
            return struct.pack(">d", float(value))
        if self.type == "DECIMAL":
            scaled = int(decimal.Decimal(str(value)).scaleb(self.scale).to_integral_value())
            return scaled.to_bytes(self.size, "big", signed=True)
        if self.type in ("CHAR", "BYTE"):
            b = value.encode() if self.type == "CHAR" else bytes.fromhex(value)
            return b[:self.size] + (b" " if self.type == "CHAR" else b"\0") * (self.size - len(b))
        return struct.pack(INT_FORMATS[self.size], int(value))


def record(columns, row):
    if len(row) != len(columns):
        raise ValueError("row does not have one value per column")
    nulls = bytearray((len(columns) - 1) // 8 + 1 if columns else 1)
    for i, v in enumerate(row):
        if v is None:
            nulls[i // 8] |= 0x80 >> (i % 8)
    return make_parcel(PCL["RECORD"], bytes(nulls) + b"".join(c.field(v) for c, v in zip(columns, row)))


class RequestHandler:
    def __init__(self, cfg):
        self.cfg = cfg["requests"]
        self.canned = [(re.compile(e["match"], re.S), e["response"]) for e in self.cfg["canned"]]

    def request_text(self, parcels):
        """Checks the Start message's parcel order and returns its request text."""
        if len(parcels) < 3 or parcels[0].flavor != PCL["OPTIONS"]:
            raise ProtocolError("Start message must begin with an options parcel")
        if not 10 <= len(parcels[0].body) <= 21:
            raise ProtocolError(f"options parcel of {len(parcels[0].body)} bytes")
        if parcels[1].flavor not in LEAD_FLAVORS:
            raise ProtocolError(f"Start message parcel 2 is {parcels[1].name}, expected the request text")
        last = parcels[-1]
        if last.flavor not in RESPONSE_SIZE_FLAVORS:
            raise ProtocolError(f"Start message ends with {last.name}, expected a response-size parcel")
        r = Reader(last.body, "response-size parcel")
        r.u16() if last.flavor == PCL["RESP"] else r.u32()
        r.expect_end()
        for p in parcels[2:-1]:
            if p.flavor not in DATA_FLAVORS:
                raise ProtocolError(f"unexpected {p.name} parcel in a Start message")
        if parcels[1].flavor == PCL["RUNSTARTUP"]:
            return ""
        try:
            return parcels[1].body.decode("utf-8")
        except UnicodeDecodeError:
            raise ProtocolError("request text is not UTF-8") from None

    def handle(self, h, parcels, log):
        text = self.request_text(parcels)
        for pattern, response in self.canned:
            if pattern.search(text):
                log("request", request=h.request, text=text, canned=pattern.pattern)
                return self.build(response)
        log("request", request=h.request, text=text, canned=None)
        return self.build(self.cfg["default"])

    @staticmethod
    def build(answer):
        if "failure" in answer:
            f = answer["failure"]
            return [failure_parcel(f["code"], f["text"]), make_parcel(PCL["ENDREQUEST"])]
        if "parcels" in answer:
            return [make_parcel(p["flavor"], bytes.fromhex(p.get("hex", ""))) for p in answer["parcels"]]
        out = []
        for i, st in enumerate(answer["statements"], 1):
            columns = [Column(c) for c in st.get("columns", [])]
            rows = st.get("rows", [])
            count = len(rows) if columns else st.get("activity_count", 0)
            out.append(success_parcel(statement=i, activity_count=count,
                                      activity_type=st.get("activity_type", 1),
                                      warning_code=st.get("warning_code", 0),
                                      warning_text=st.get("warning_text", ""),
                                      field_count=len(columns)))
            if columns:
                out.append(make_parcel(PCL["DATAINFO"], struct.pack(">H", len(columns))
                                       + b"".join(c.datainfo() for c in columns)))
                out += [record(columns, row) for row in rows]
            out.append(make_parcel(PCL["ENDSTATEMENT"], struct.pack(">H", i)))
        out.append(make_parcel(PCL["ENDREQUEST"]))
        return out
