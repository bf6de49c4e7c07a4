"""Requests of one session: the Start message taken apart and checked, its
statements run on the session's SQL engine (or a configured canned answer),
the response built statement by statement and cut into messages by the
request's response limit, Continue and Cancel, elicited data and client
files, procedure definitions in segments, CALL, batches, and the request
fault switches.

Canned answers (requests.canned: first entry whose "match" regular expression
is found in the request text; requests.default when set answers every other
request) are one of
  {"failure": {"code": n, "text": "..."}}
  {"statements": [{"activity_type": n, "activity_count": n, "warning_code": n,
                   "warning_text": "...", "columns": [...], "rows": [[...], ...]}]}
  {"parcels": [{"flavor": n, "hex": "..."}]}
  {"success": {"statement": n, "activity_count": n, "activity_type": n, ...}} (one success parcel)
A column is {"name": "...", "type": "<type text, e.g. INTEGER, DECIMAL(10,2)>",
"nullable": true}; BYTE/VARBYTE/BLOB row values are hex texts.
"""

import re
import sqlite3
import struct

from testgw import bulk_export, bulk_load, otypes, sqltext
from testgw.engine import ACT, Column, Locator, Result, SqlError
from testgw.wire import PCL, ProtocolError, Reader, failure_parcel, make_parcel, success_parcel

OPTION_NAMES = ["mode", "rpo", "lob_select", "clob_translate", "byte4", "want_sip", "byte6", "byte7", "agkr",
                "sp_dynamic_result_sets", "byte10", "byte11", "extended_names", "byte13",
                "statement_independence", "byte15", "byte16", "fail_fast", "byte18", "byte19", "big_rows"]
CLIENTFILE_RE = re.compile(r"\bCLIENTFILE\s*\(\s*$", re.I)
PROCEDURE_RE = re.compile(r"^\s*(CREATE|REPLACE)\s+PROCEDURE\s+([\w$.\"]+)\s*\((.*?)\)\s*"
                          r"(?:DYNAMIC\s+RESULT\s+SETS\s+(\d+)\s*)?(.*)$", re.I | re.S)
CALL_RE = re.compile(r"^\s*CALL\s+([\w$.\"]+)\s*\((.*)\)\s*$", re.I | re.S)
CURSOR_RE = re.compile(r"^\s*DECLARE\s+(\w+)\s+CURSOR\s+WITH\s+RETURN(?:\s+ONLY)?(?:\s+TO\s+(?:CALLER|CLIENT))?"
                       r"\s+FOR\s+(.*)$", re.I | re.S)
PROCEDURE_START_RE = re.compile(r"^\s*(CREATE|REPLACE)\s+PROCEDURE\b", re.I)
SEGMENT_MIN, SEGMENT_MAX = 999496, 999499   # a cut procedure segment, extended to a character's end
OPEN_RE = re.compile(r"^\s*OPEN\s+(\w+)\s*$", re.I)


def ch(b):
    return chr(b) if 32 < b < 127 else b


# ---------------------------------------------------------------- the Start message
class Bind:
    """One bind value's layout: cooked code, nullable code, byte count, precision, scale."""

    def __init__(self, raw, byte_count=0, precision=0, scale=0, digits=0, server_type=0, described=False):
        self.raw = raw
        self.code = otypes_cooked(raw)
        self.byte_count, self.precision, self.scale = byte_count, precision, scale
        self.digits, self.server_type = digits, server_type
        self.described = described  # by statement information: digits and scale are the value's

    def log(self):
        d = {"type": self.raw, "cooked": self.code, "name": otypes.NAMES.get(self.code, "unknown")}
        if self.code in (484, 604) or self.code in otypes.PREC_SCALE:
            d.update(precision=self.precision, scale=self.scale)
        elif self.described and self.code in otypes.TEXT_FORMS and self.code != 748:
            d["scale"] = self.scale
        d["byte_count"] = self.byte_count
        if self.digits:
            d["digits"] = self.digits
        if self.server_type:
            d["server_type"] = self.server_type
        return d

    def size(self):
        """Bytes of a value without a length prefix."""
        c = self.code
        if c == 484:
            return otypes.decimal_bytes(self.precision)
        return {832: 8, 836: 12, 840: 16}.get(c, 4 if c in otypes.DEFERRED else self.byte_count)


def otypes_cooked(raw):
    return ((raw - 500) if raw >= 900 else raw) & ~3


class Start:
    """The parts of a Start message, checked."""

    def __init__(self):
        self.options = b""
        self.text = ""
        self.run_startup = False
        self.layout = None          # list of Bind
        self.layout_form = None
        self.rows = []              # list of list of (present, bytes)
        self.limit = 0
        self.keep = False
        self.resp_form = None
        self.invalid_text = None    # why the request text is not UTF-8

    @property
    def lob(self):
        return self.options[:1] == b"M"

    def opt(self, i):
        return self.options[i] if i < len(self.options) else 0

    def log(self):
        d = {"options": {OPTION_NAMES[i]: ch(b) for i, b in enumerate(self.options)}, "text": self.text,
             "run_startup": self.run_startup, "response": {"parcel": self.resp_form, "limit": self.limit}}
        if self.layout is not None:
            d["layout"] = {"form": self.layout_form, "fields": [b.log() for b in self.layout]}
            d["rows"] = [{"nulls": [not p for p, _ in row], "fields": [v.hex() for _, v in row]} for row in self.rows]
        return d


def extended_names_in_parcels(c):
    """The fourth byte of config-response item 14 (extended object names in parcels)."""
    e = c["extended_object_names"]
    return e[3] if len(e) > 3 else 0


def expected_options_length(cfg):
    c = cfg["config_response"]
    f = c["features"].get
    ext = extended_names_in_parcels(c)
    if c["limits"].get("MaxAvailableBytesInResponseRow", 0) > 64768:
        return 21
    if f("XMLDataTypeAndXQuerySupport", 0) or f("QZWMFailFastSupport", 0):
        return 18
    if f("ArrayDataTypeSupport", 0):
        return 16
    if ext >= 2 or f("StructSupport", 0) >= 2 or f("TrustedSQLRequestSupport", 0) or f("StatementIndependenceSupport", 0):
        return 15
    if f("SPDynamicResultSetsSupport", 0):
        return 11
    return 10


def check_options(cfg, b, batch):
    c = cfg["config_response"]
    f = lambda n: int(c["features"].get(n, 0))  # noqa: E731
    n = expected_options_length(cfg)
    if len(b) != n:
        raise ProtocolError(f"options parcel of {len(b)} bytes, the server's capabilities ask for {n}")
    full = b + bytes(21 - len(b))
    if full[0] not in b"IM":
        raise ProtocolError(f"options byte 0 is {full[0]:#x}, expected I or M")
    if full[0] == ord("M") and not f("MultipartParcelAndLOBSupport"):
        raise ProtocolError("options ask for LOB mode, which the server does not support")
    if full[0] == ord("I") and (full[2] or full[3]):
        raise ProtocolError("options bytes 2 and 3 must be 0 outside LOB mode")
    if full[4] != ord("Y") or full[7] != 0x26:
        raise ProtocolError("options byte 4 must be Y and byte 7 '&'")
    if full[5] not in (0, ord("Y")) or (full[5] and not f("SIPResponseSupport")):
        raise ProtocolError(f"options byte 5 is {full[5]:#x}, not allowed by the server's capabilities")
    if full[9] != (ord("Y") if f("SPDynamicResultSetsSupport") else 0):
        raise ProtocolError("options byte 9 does not match the dynamic-result-set capability")
    ext = extended_names_in_parcels(c)
    if full[12] != (1 if ext >= 2 else 0):
        raise ProtocolError("options byte 12 does not match the extended-object-names capability")
    if full[14] not in (0, ord("Y")) or (full[14] and not (f("StatementIndependenceSupport") and batch)):
        raise ProtocolError("options byte 14 asks for statement independence outside a batch or unsupported")
    if full[17] not in (0, ord("Y")) or (full[17] and not f("QZWMFailFastSupport")):
        raise ProtocolError("options byte 17 asks for fail-fast, which the server does not support")
    if full[20] not in (0, 1) or (full[20] and c["limits"].get("MaxAvailableBytesInResponseRow", 0) <= 64768):
        raise ProtocolError("options byte 20 is not allowed")
    for i in (6, 10, 11, 13, 15, 16, 18, 19):
        if full[i]:
            raise ProtocolError(f"options byte {i} must be 0")


def parse_statement_info(body):
    r = Reader(body, "statement-info parcel")
    out = []
    while True:
        layout, content, ln = r.u16(), r.u16(), r.u16()
        if layout == 4:
            if content != 8 or ln != 0:
                raise ProtocolError("end item of the statement-info parcel is not (4, 8, 0)")
            r.expect_end()
            return out
        if content != 8 or (layout, ln) not in ((2, 16), (5, 24)):
            raise ProtocolError(f"statement-info item ({layout}, {content}, {ln}) is not a bind value item")
        raw, count, prec, digits, scale = r.u16(), r.u64(), r.u16(), r.u16(), r.u16()
        server = 0
        if layout == 5:
            z = (r.u16(), r.u16(), r.u16())
            server = r.u16()
            if any(z):
                raise ProtocolError("statement-info struct item has non-zero reserved fields")
        if prec > 255 or scale > 255:
            raise ProtocolError("statement-info precision or scale above 255")
        out.append(Bind(raw, count, prec, scale, digits, server, described=True))


def parse_data_info(body, x):
    r = Reader(body, "data-info parcel")
    n = r.u32() if x else r.u16()
    out = []
    for _ in range(n):
        raw = r.u16()
        b = Bind(raw)
        if b.code in (484, 604) or b.code in otypes.PREC_SCALE:
            if x:
                b.precision, b.scale = r.u32(), r.u32()
            else:
                b.precision, b.scale = r.u8(), r.u8()
            if b.code == 484:
                b.byte_count = otypes.decimal_bytes(b.precision)
        else:
            b.byte_count = r.u64() if x else r.u16()
        out.append(b)
    r.expect_end()
    return out


def parse_row(body, layout):
    r = Reader(body, "data parcel")
    n = len(layout)
    nulls = r.take((n + 7) // 8 if n else 1)
    row = []
    for i, b in enumerate(layout):
        null = bool(nulls[i // 8] & (0x80 >> (i % 8)))
        pre = otypes.PREFIX.get(b.code, 0)
        if b.code not in otypes.NAMES:
            raise ProtocolError(f"bind value {i + 1} has unknown type {b.raw}")
        if pre == 0:
            v = r.take(b.size())
        else:
            ln = {1: r.u8, 2: r.u16, 8: r.u64}[pre]()
            v = r.take(ln)
        if null and any(v):
            raise ProtocolError(f"NULL bind value {i + 1} carries non-zero bytes")
        row.append((not null, v))
    r.expect_end()
    return row


def request_text(body):
    """The request text and, when its bytes are not UTF-8, why (the text then has the bad bytes
    replaced, for the log): such a text is the statement's failure, not the message's."""
    try:
        return body.decode("utf-8"), None
    except UnicodeDecodeError as e:
        return body.decode("utf-8", "replace"), f"byte {body[e.start]:#04x} at offset {e.start}"


def parse_start(cfg, parcels):
    s = Start()
    ps = list(parcels)
    if not ps or ps[0].flavor != PCL["OPTIONS"]:
        raise ProtocolError("Start message must begin with an options parcel")
    s.options = ps.pop(0).body
    if not ps or ps[0].flavor not in (PCL["INDICREQ"], PCL["RUNSTARTUP"]):
        raise ProtocolError("Start message parcel 2 must be the request text or the run-startup parcel")
    p = ps.pop(0)
    if p.flavor == PCL["RUNSTARTUP"]:
        if p.body:
            raise ProtocolError("run-startup parcel must be empty")
        s.run_startup = True
    else:
        s.text, s.invalid_text = request_text(p.body)
    if not ps:
        raise ProtocolError("Start message lacks the response-size parcel")
    last = ps.pop()
    r = Reader(last.body, "response-size parcel")
    if last.flavor == PCL["RESP"]:
        s.limit = r.u16()
    elif last.flavor in (PCL["BIGRESP"], PCL["BIGKEEPRESP"]):
        s.limit = r.u32()
    else:
        raise ProtocolError(f"Start message ends with {last.name}, expected a response-size parcel")
    r.expect_end()
    s.resp_form = last.name
    s.keep = last.flavor == PCL["BIGKEEPRESP"]
    if ps:
        f = ps[0].flavor
        if f == PCL["STATEMENTINFO"]:
            if len(ps) < 2 or ps[1].flavor != PCL["STATEMENTINFOEND"] or ps[1].body:
                raise ProtocolError("statement-info parcel must be followed by an empty statement-info end")
            if not gw_feature(cfg, "SIPRequestSupport"):
                raise ProtocolError("statement-info parcel sent to a server without SIP request support")
            s.layout, s.layout_form = parse_statement_info(ps[0].body), "PCLSTATEMENTINFO"
            ps = ps[2:]
        elif f in (PCL["DATAINFO"], PCL["DATAINFOX"]):
            x = f == PCL["DATAINFOX"]
            s.layout, s.layout_form = parse_data_info(ps[0].body, x), ps[0].name
            ps = ps[1:]
        else:
            raise ProtocolError(f"unexpected {ps[0].name} parcel after the request text")
    lob = s.lob
    if s.layout_form == "PCLDATAINFOX" and not lob or s.layout_form == "PCLDATAINFO" and lob:
        raise ProtocolError(f"{s.layout_form} does not match options byte 0 ({chr(s.options[0]) if s.options else '?'})")
    while ps:
        p = ps.pop(0)
        if lob:
            if p.flavor != PCL["MULTIPARTINDICDATA"]:
                raise ProtocolError(f"unexpected {p.name} parcel in LOB mode, expected a multipart data parcel")
            if not ps or ps[0].flavor != PCL["ENDMULTIPARTINDICDATA"] or ps[0].body:
                raise ProtocolError("multipart data parcel must be followed by an empty end parcel")
            ps.pop(0)
        elif p.flavor != PCL["INDICDATA"]:
            raise ProtocolError(f"unexpected {p.name} parcel, expected a data parcel")
        if s.layout is None:
            raise ProtocolError("data parcel without a bind layout")
        s.rows.append(parse_row(p.body, s.layout))
    if s.layout is not None and not s.rows:
        raise ProtocolError("bind layout without a data parcel")
    check_options(cfg, s.options, len(s.rows) > 0)
    if s.keep and not (lob and s.opt(2) != ord("I")):
        raise ProtocolError("keep-response parcel outside LOB mode with a non-inline LOB select byte")
    if not s.keep and last.flavor == PCL["BIGRESP"] and lob and s.opt(2) != ord("I"):
        raise ProtocolError("LOB select byte asks to keep the response, but the response parcel does not")
    return s


def within(limit, n):
    """Whether n keeps to a limit the gateway announced: 0 announces no limit."""
    return limit == 0 or n <= limit


def gw_feature(cfg, name):
    return int(cfg["config_response"]["features"].get(name, 0))


# ---------------------------------------------------------------- answers
def status_parcel(form, stmt, res):
    wcode, wtext = res.warning
    if form == "STMTSTATUS":
        items = b""
        if wtext:
            w = wtext.encode()
            body = struct.pack(">HHI", wcode, 0, len(w)) + w
            items = struct.pack(">HI", 1, len(body)) + body
        fields = len(res.columns or [])
        return make_parcel(PCL["STMTSTATUS"], struct.pack(">BBHIHHQII", 0, 0, 0, stmt, 0, res.activity,
                                                          res.count, fields, 0) + items)
    return success_parcel(statement=stmt, activity_count=res.count & 0xFFFFFFFF, activity_type=res.activity,
                          warning_code=wcode, warning_text=wtext, field_count=len(res.columns or []))


def varchar(s):
    b = s.encode()
    return struct.pack(">H", len(b)) + b


def statement_info(columns):
    body = b""
    for i, c in enumerate(columns, 1):
        t = c.otype
        char = t.code in (448, 452, 456, 416)
        item = (varchar(c.database) + varchar(c.table) + varchar(c.name) + struct.pack(">H", i) + varchar(c.name)
                + varchar(c.title) + varchar("") + varchar("") + b"N" + b"N" + (b"Y" if c.nullable else b"N")
                + (b"Y" if c.nullable else b"N") + b"Y" + b"N"
                + struct.pack(">HH", t.raw(c.nullable), 0) + varchar("") + varchar("")
                + struct.pack(">QHHHB", t.byte_count, t.precision & 0xFF, t.digits, t.scale & 0xFF,
                              191 if char else 0)
                + struct.pack(">Q", t.max_chars) + b"Y" + (b"Y" if t.code in (480, 484, 496, 500, 600, 604, 756)
                                                           else b"N") + b"N" + b"N" + b"N" + b"Y" + b"\0")
        body += struct.pack(">HHH", 1, 2, len(item)) + item
    body += struct.pack(">HHH", 4, 2, 0)
    return [make_parcel(PCL["STATEMENTINFO"], body), make_parcel(PCL["STATEMENTINFOEND"])]


def prep_info(columns, x):
    body = bytes(8) + struct.pack(">HH", 0, len(columns))
    for c in columns:
        t = c.otype
        d = t.datainfo(c.nullable, x)
        body += d + struct.pack(">BB", 191 if t.code in (448, 452, 456, 416) else 0, 0)
        body += varchar(c.name) + varchar("") + varchar(c.title)
    return [make_parcel(PCL["PREPINFOX" if x else "PREPINFO"], body)]


def data_info(columns, x):
    head = struct.pack(">I", len(columns)) if x else struct.pack(">H", len(columns))
    return [make_parcel(PCL["DATAINFOX" if x else "DATAINFO"], head + b"".join(
        c.otype.datainfo(c.nullable, x) for c in columns))]


def record_parcel(columns, row):
    nulls = bytearray((len(columns) + 7) // 8 if columns else 1)
    fields = []
    for i, (c, v) in enumerate(zip(columns, row)):
        if v is None:
            nulls[i // 8] |= 0x80 >> (i % 8)
        fields.append(c.otype.field(v))
    return make_parcel(PCL["RECORD"], bytes(nulls) + b"".join(fields))


def canned_result(st):
    cols = []
    for c in st.get("columns", []):
        t = otypes.parse_type(c["type"] if "(" in c["type"] or c["type"].upper() not in ("VARCHAR", "VARBYTE", "CHAR", "BYTE")
                              else f"{c['type']}({c.get('length', 100)})")
        if t.code == 484 and ("precision" in c or "scale" in c):
            t = otypes.parse_type(f"DECIMAL({c.get('precision', 18)},{c.get('scale', 0)})")
        cols.append(Column(c.get("name", ""), t, c.get("nullable", True)))
    rows = []
    for row in st.get("rows", []):
        if len(row) != len(cols):
            raise ValueError("row does not have one value per column")
        rows.append(tuple(bytes.fromhex(v) if v is not None and c.otype.code in (400, 688, 692, 696) else v
                          for c, v in zip(cols, row)))
    res = Result(st.get("activity_type", 1), len(rows) if cols else st.get("activity_count", 0),
                 cols or None, rows, (st.get("warning_code", 0), st.get("warning_text", "")))
    return res


def build(answer):
    """Parcels of a canned answer."""
    if "success" in answer:
        return [success_parcel(**answer["success"])]
    if "failure" in answer:
        f = answer["failure"]
        return [failure_parcel(f["code"], f["text"]), make_parcel(PCL["ENDREQUEST"])]
    if "parcels" in answer:
        return [make_parcel(p["flavor"], bytes.fromhex(p.get("hex", ""))) for p in answer["parcels"]]
    out = []
    for i, st in enumerate(answer["statements"], 1):
        res = canned_result(st)
        out.append(status_parcel("SUCCESS", i, res))
        if res.columns:
            out += data_info(res.columns, False)
            out += [record_parcel(res.columns, r) for r in res.rows]
        out.append(make_parcel(PCL["ENDSTATEMENT"], struct.pack(">H", i)))
    out.append(make_parcel(PCL["ENDREQUEST"]))
    return out


# The request faults whose request runs to its end, its Abort read only after its answer is ready.
ANSWER_CROSSING = ("cross", "hold_abort")


class MetFault:
    """A request fault that meets a request: its configuration (read as the configured object), its
    index among requests.faults and the request's number. It logs its `fault` entry where it acts,
    with the index of the message whose answer it acts on."""

    def __init__(self, index, cfg, request, session):
        self.index, self.cfg, self.request, self.session = index, cfg, request, session

    def __getitem__(self, key):
        return self.cfg[key]

    def __contains__(self, key):
        return key in self.cfg

    def get(self, key, default=None):
        return self.cfg.get(key, default)

    def acts(self, **where):
        """Logs that the fault acts now, where `where` says (its statement, row, response message or
        the file it names)."""
        self.session.log("fault", index=self.session.index, action=self.cfg["action"], request_fault=self.index,
                         request=self.request, **where)


class Pending:
    __slots__ = ("parcels", "keep", "messages", "faults")

    def __init__(self, parcels, keep, faults):
        self.parcels, self.keep, self.messages, self.faults = parcels, keep, 0, faults


class Waiting:
    """A request that waits for elicited files and values before it runs."""

    def __init__(self, request, start, needs, run):
        self.request, self.start, self.needs, self.run = request, start, needs, run
        self.values = {}
        self.buf = bytearray()
        self.first = True
        self.ask_as = None


class Drop(Exception):
    """A request fault closes the connection."""


class RequestHandler:
    def __init__(self, cfg, session):
        self.cfg = cfg
        self.rcfg = cfg["requests"]
        self.s = session
        self.canned = [(re.compile(e["match"], re.S), e["response"]) for e in self.rcfg["canned"]]
        self.pending = {}
        self.waiting = None
        self.tsr = None
        self.engine = None
        self.sent = None

    def log(self, event, **kw):
        self.s.log(event, **kw)

    # ------------------------------------------------------------ Start
    def start(self, h, parcels):
        if getattr(self.s, "bulk_role", None) == "load_data":
            return bulk_load.data_start(self, h, parcels)
        if parcels and parcels[0].flavor == PCL["MULTITSR"]:
            return self.segment(h, parcels)
        if self.tsr is not None:
            raise ProtocolError("Start message while a procedure definition is being sent")
        st = parse_start(self.cfg, parcels)
        self.log("request", index=self.s.index, request=h.request, **st.log())
        lim = self.cfg["config_response"]["limits"]
        if not within(lim["MaxRequestSizeInBytes"], h.body_length):
            raise ProtocolError(f"request message of {h.body_length} bytes exceeds MaxRequestSizeInBytes "
                                f"{lim['MaxRequestSizeInBytes']}")
        if not within(lim["MaxRecordCountInIteratedRequest"], len(st.rows)):
            raise ProtocolError(f"request of {len(st.rows)} rows exceeds MaxRecordCountInIteratedRequest "
                                f"{lim['MaxRecordCountInIteratedRequest']}")
        if len(self.pending) >= self.rcfg["max_pending"]:
            return [failure_parcel(3130, "Response limit exceeded: too many open responses for this session."),
                    make_parcel(PCL["ENDREQUEST"])]
        if st.invalid_text:
            return self.refuse_text(h.request, st)
        for pattern, response in self.canned:
            if pattern.search(st.text):
                self.log("answer", request=h.request, canned=pattern.pattern)
                return self.respond(h.request, st, build(response), [])
        if self.rcfg["default"] is not None:
            self.log("answer", request=h.request, canned=None)
            return self.respond(h.request, st, build(self.rcfg["default"]), [])
        return self.prepare(h.request, st)

    def refuse_text(self, request, st):
        """A request text that is not UTF-8 fails as a statement does: a database error, the
        request rolled back as any failed request is, and the session goes on."""
        code, text = self.engine.code("text", st.invalid_text)
        self.log("statement_failed", request=request, statement=1, code=code, text=text)
        self.engine.begin_request()
        self.engine.end_request(False)
        return self.respond(request, st, [failure_parcel(code, text, statement=1), make_parcel(PCL["ENDREQUEST"])], [])

    def prepare(self, request, st):
        """Elicits client files and deferred values, then runs the request."""
        faults = self.faults_for(request, st)
        text, files = client_files(sqltext.normalize_line_ends(st.text))
        needs = [("file", name) for _, name in files]
        # The elicit_name fault asks for another name than the one written (the file still takes
        # the written marker's place).
        asked = [f for f in faults if f["action"] == "elicit_name"]
        for row in st.rows:
            for (present, v), b in zip(row, st.layout):
                if present and b.code in otypes.DEFERRED:
                    if len(v) != 4:
                        raise ProtocolError("deferred value token is not 4 bytes")
                    needs.append(("data", v))
        if not needs:
            return self.run(request, st, text, {}, faults, files)
        self.waiting = Waiting(request, st, needs, lambda values: self.run(request, st, text, values, faults, files))
        self.waiting.ask_as = asked[0] if asked else None
        return [self.elicit_parcel(needs[0])]

    def elicit_parcel(self, need):
        if need[0] == "file":
            ask_as = self.waiting.ask_as if self.waiting is not None else None
            if ask_as is not None:
                ask_as.acts(file=need[1])
            name = (ask_as["name"] if ask_as is not None else need[1]).encode()
            return make_parcel(PCL["ELICITFILE"], struct.pack(">BBBBH", 0, 1, 0, 0, len(name)) + name)
        return make_parcel(PCL["ELICITDATA"], need[1])

    def elicit(self, h, parcels):
        w = self.waiting
        if w is None:
            raise ProtocolError("Elicit message without an elicit request")
        if h.request != w.request:
            raise ProtocolError(f"Elicit message carries request number {h.request}, expected {w.request}")
        if not parcels or parcels[0].flavor != PCL["MULTIPARTDATA"]:
            raise ProtocolError("Elicit message must start with a multipart data parcel")
        last = len(parcels) == 2 and parcels[1].flavor == PCL["ENDMULTIPARTDATA"] and not parcels[1].body
        if len(parcels) > 2 or (len(parcels) == 2 and not last):
            raise ProtocolError("Elicit message parcels must be multipart data and an empty end parcel")
        kind, key = w.needs[0]
        data = parcels[0].body
        if kind == "data" and w.first:
            if data[:8] != bytes(8) or len(data) < 8:
                raise ProtocolError("first chunk of an elicited value must start with 8 zero bytes")
            data = data[8:]
        # A chunk of any size within the announced limit is taken, the last one or not: a value's
        # bytes within MaxUsingDataSizeInBytes, a file's within MaxRequestSizeInBytes.
        limit = "MaxUsingDataSizeInBytes" if kind == "data" else "MaxRequestSizeInBytes"
        most = self.cfg["config_response"]["limits"][limit]
        if not within(most, len(data)):
            raise ProtocolError(f"elicited chunk of {len(data)} bytes exceeds {limit} {most}")
        w.buf += data
        w.first = False
        self.log("elicit", request=h.request, what=kind, name=key if kind == "file" else key.hex(),
                 chunk=len(data), last=last)
        if not last:
            return [make_parcel(PCL["ELICITDATARECEIVED"])]
        w.values[(kind, key)] = bytes(w.buf)
        w.buf = bytearray()
        w.first = True
        w.needs.pop(0)
        if w.needs:
            return [self.elicit_parcel(w.needs[0])]
        self.waiting = None
        return w.run(w.values)

    # ------------------------------------------------------------ running
    def run(self, request, st, text, values, faults, files=()):
        opts = {"sip": st.opt(5) == ord("Y"), "lob": st.lob, "locators": st.lob and st.opt(2) == ord("L"),
                "independent": st.opt(14) == ord("Y"), "prepare": st.opt(1) == ord("S")}
        if any(f["action"] in ANSWER_CROSSING and f.get("message", 1) == 1 for f in faults):
            self.engine.stop_watch()  # the request runs to its end, its Abort read after its answer
        form = "STMTSTATUS" if self.rcfg["status_parcel"] == "STMTSTATUS" else "SUCCESS"
        bulk_load.attach(self)
        if opts["prepare"] and bulk_load.prepares(text):
            try:
                out = bulk_load.prepare_answer(self, sqltext.split_statements(text))
            except SqlError as e:
                out = [failure_parcel(e.code, e.text, statement=e.statement)]
            return self.respond(request, st, out + [make_parcel(PCL["ENDREQUEST"])], faults)
        try:
            self.engine.begin_request([""] if st.run_startup else sqltext.split_statements(text))
        except sqlite3.Error:
            return self.respond(request, st, [failure_parcel(2631, "Transaction ABORTed due to deadlock."),
                                              make_parcel(PCL["ENDREQUEST"])], faults)
        ok = False
        try:
            out = self.statements(st, text, values, files, opts, form, faults)
            ok = True
        except (SqlError, otypes.TypeError_, ValueError, OverflowError) as e:
            if not isinstance(e, SqlError):
                e = SqlError(2616, "Numeric overflow occurred during computation.") if isinstance(
                    e, OverflowError) else SqlError(3532, f"Conversion failed: {e}")
            out = [failure_parcel(e.code, e.text, statement=e.statement)]
            self.log("statement_failed", request=request, statement=e.statement, code=e.code, text=e.text)
        finally:
            self.engine.end_request(ok, undo_only=opts["prepare"])
        out.append(make_parcel(PCL["ENDREQUEST"]))
        return self.respond(request, st, out, faults)

    def statements(self, st, text, values, files, opts, form, faults):
        """The bundles of the request's statements (or of its batch)."""
        rows = [[self.bound(present, v, b, values) for (present, v), b in zip(row, st.layout)] for row in st.rows]
        marker_types = [b.code for b in st.layout] if st.layout else []
        if files:
            rows = rows or [[]]
            for pos, name in files:
                data = values[("file", name)]
                if not data:
                    e = self.rcfg["empty_file"]
                    raise SqlError(e["code"], e["text"].format(name=name), 1)
                # A file is a value of the column it is written for: bytes for a byte column; else
                # its text (bytes when it is not UTF-8).
                target = self.file_target(text, pos)
                if target is None or target.code not in otypes.BYTES:
                    try:
                        data = data.decode("utf-8")
                    except UnicodeDecodeError:
                        pass
                for r in rows:
                    r.insert(pos, data)
                marker_types.insert(pos, 0)
        if st.run_startup:
            return self.bundle(1, Result(ACT["EXECUTE"]), opts, form, faults)
        if PROCEDURE_START_RE.match(sqltext.strip_comments(text)):
            self.fault_failure(faults, 1)
            return self.bundle(1, self.compile_procedure(text, 1), opts, form, faults)
        stmts = sqltext.split_statements(text)
        if len(rows) > 1 or opts["independent"]:
            return self.batch(stmts, rows, marker_types, opts, form, faults)
        params = rows[0] if rows else []
        out, at = [], 0
        for i, stmt in enumerate(stmts, 1):
            self.fault_failure(faults, i)
            if CALL_RE.match(sqltext.strip_comments(stmt)):
                n = call_markers(stmt)
                out += self.call(stmt, params[at:at + n], i, opts, form, faults)
            else:
                n = sqltext.count_markers(stmt)
                res = None
                if self.s.bulk_role == "control":
                    res = bulk_export.control_statement(self, stmt, params[at:at + n], marker_types[at:at + n], i,
                                                        opts)
                if res is None:
                    res = self.engine.execute(stmt, params[at:at + n], marker_types[at:at + n], i,
                                              opts["locators"], last=i == len(stmts))
                out += self.bundle(i, res, opts, form, faults)
            at += n
        if at != len(params):
            raise SqlError(3939, "There is a mismatch between the number of parameters specified and "
                                 "the number of parameters required.", 1)
        return out

    def bound(self, present, v, b, values):
        if not present:
            return None
        if b.code in otypes.DEFERRED:
            data = values[("data", bytes(v))]
            base = {404: 400, 420: 416, 856: 852, 888: 880}[b.code]
            return otypes.bound_value(base, 0, data)
        if b.code in (408, 424, 860, 884):
            return Locator(v)
        try:
            if b.described:
                otypes.check_described_text(b.code, b.digits, b.scale, v)
            return otypes.bound_value(b.code, b.scale, v)
        except otypes.TypeError_ as e:
            if b.code in otypes.TEXT_FORMS:  # a text that is no value of its type, as a column refuses it
                raise SqlError(*self.engine.code("bad_data", f"bind value of type {b.code}: {e}")) from None
            raise SqlError(3532, f"Bind value of type {b.code} is not valid: {e}") from None

    def batch(self, stmts, rows, marker_types, opts, form, faults):
        if len(stmts) != 1:
            raise SqlError(3939, "A batch request must hold exactly one statement.", 1)
        eng = self.engine
        stmt = stmts[0]
        errors = []
        count = 0
        activity = ACT["NULL"]
        rolled_back = False
        for i, row in enumerate(rows, 1):
            if i % 16 == 0:
                eng.check_abort()
            lost = self.fault_rollback(faults, i)
            if lost is not None:
                # As a deadlock does: the whole transaction is undone, and nothing after the row runs.
                eng.rollback()
                if not opts["independent"]:
                    raise lost
                errors.append(lost)
                count = 0
                rolled_back = True
                break
            eng.row_savepoint("begin")
            try:
                self.fault_failure(faults, i)
                res = eng.execute(stmt, row, marker_types, i)
                eng.row_savepoint("ok")
                count += res.count
                activity = res.activity
            except SqlError as e:
                eng.row_savepoint("undo")
                if not opts["independent"]:
                    raise
                errors.append(e)
        res = Result(activity, count)
        if errors:
            w = self.rcfg["batch_warning"]
            res.warning = (w["code"], w["text"])
        out = [status_parcel(form, 1, res)]
        for e in errors:
            t = e.text.encode()
            out.append(make_parcel(PCL["STMTERROR"], struct.pack(">HHHH", e.statement, 0, e.code, len(t)) + t))
        out.append(make_parcel(PCL["ENDSTATEMENT"], struct.pack(">H", 1)))
        self.log("batch", rows=len(rows), failed=[e.statement for e in errors], independent=opts["independent"],
                 rolled_back=rolled_back)
        return out

    def bundle(self, i, res, opts, form, faults, result_set=False):
        for f in faults:
            if f["action"] == "warning" and f.get("statement", 1) == i:
                f.acts(statement=i)
                res.warning = (f.get("code", 7980), f.get("text", "Warning injected by the gateway."))
        out = [status_parcel(form, i, res)]
        if result_set:
            out.append(make_parcel(PCL["RESULTSET"]))
        if res.columns is not None:
            if opts["sip"]:
                meta = statement_info(res.columns)
            elif self.rcfg["prepinfo"]:
                meta = prep_info(res.columns, opts["lob"])
            else:
                meta = data_info(res.columns, opts["lob"])
            recs = [] if opts.get("prepare") else self.records(res)
            for f in faults:
                if f["action"] == "malformed" and f.get("statement", 1) == i:
                    if f.get("what") == "metadata":
                        f.acts(statement=i)
                        meta[0] = cut_parcel(meta[0])
                    elif recs:
                        f.acts(statement=i)
                        recs[0] = cut_parcel(recs[0])
            out += meta + recs
        out.append(make_parcel(PCL["ENDSTATEMENT"], struct.pack(">H", i)))
        return out

    def records(self, res):
        """The record parcels of a result set, looking for an Abort now and then."""
        out = []
        for k, r in enumerate(res.rows, 1):
            if k % 1024 == 0:
                self.engine.check_abort()
            out.append(record_parcel(res.columns, r))
        return out

    # ------------------------------------------------------------ cutting
    def respond(self, request, st, parcels, faults):
        limit = max(st.limit, 1)
        p = Pending(split_large_records(parcels, limit), st.keep, faults)
        self.pending[request] = p
        return self.next_chunk(request, limit)

    def next_chunk(self, request, limit):
        p = self.pending[request]
        chunk, size = [], 0
        while p.parcels and (not chunk or size + len(p.parcels[0]) <= limit):
            size += len(p.parcels[0])
            chunk.append(p.parcels.pop(0))
        p.messages += 1
        self.sent = (request, p.messages, p.faults)
        if not p.parcels and not p.keep:
            del self.pending[request]
        for f in p.faults:
            if f["action"] == "drop" and f.get("message", 1) == p.messages:
                f.acts(message=p.messages)
                raise Drop(f"dropped by a request fault at response message {p.messages}")
        return chunk

    def answer_fault(self, request):
        """The request fault that acts on the reply just built for the request (hold, cross or
        hold_abort on its response message), logged as it acts, or None. Asked once for each reply:
        a reply built after it (a Cancel's) is no response message of the request."""
        sent, self.sent = self.sent, None
        if sent is None or sent[0] != request:
            return None
        for f in sent[2]:
            if f["action"] in ("hold",) + ANSWER_CROSSING and f.get("message", 1) == sent[1]:
                f.acts(message=sent[1])
                return f
        return None

    def abort(self, request):
        """An Abort for the request: a value or file still awaited is given up, and so is a procedure
        definition whose next segment is awaited; the response is dropped."""
        if self.waiting is not None and self.waiting.request == request:
            self.waiting = None
            self.log("elicit_aborted", request=request)
        if self.tsr is not None:
            self.tsr = None
            self.log("procedure_abandoned", request=request)
        self.pending.pop(request, None)

    def continue_or_cancel(self, h, parcels):
        if len(parcels) != 1:
            raise ProtocolError("Continue message must carry one parcel")
        p = parcels[0]
        if h.request not in self.pending:
            raise ProtocolError(f"Continue message for request {h.request}, which has no pending response")
        if p.flavor == PCL["CANCEL"]:
            if p.body:
                raise ProtocolError("cancel parcel must be empty")
            del self.pending[h.request]
            self.log("cancel", request=h.request)
            return [success_parcel(activity_type=0), make_parcel(PCL["ENDREQUEST"])]
        r = Reader(p.body, "response-size parcel")
        if p.flavor == PCL["RESP"]:
            limit = r.u16()
        elif p.flavor in (PCL["BIGRESP"], PCL["BIGKEEPRESP"]):
            limit = r.u32()
        else:
            raise ProtocolError(f"Continue message carries {p.name}, expected a response-size or cancel parcel")
        r.expect_end()
        pend = self.pending[h.request]
        if (p.flavor == PCL["BIGKEEPRESP"]) != pend.keep:
            raise ProtocolError("Continue's response-size parcel does not match the request's keep-response form")
        if not pend.parcels:
            return [failure_parcel(2824, "No more response data for this request."), make_parcel(PCL["ENDREQUEST"])]
        self.log("continue", request=h.request, limit=limit)
        return self.next_chunk(h.request, max(limit, 1))

    def file_target(self, text, pos):
        """The type of the column that marker pos of the request text (counted over its statements)
        gives its value, or None."""
        for stmt in sqltext.split_statements(text):
            n = sqltext.count_markers(stmt)
            if pos < n:
                return self.engine.marker_type(stmt, pos)
            pos -= n
        return None

    # ------------------------------------------------------------ faults
    def faults_for(self, request, st):
        """The request faults that meet the request (each logs where it acts). A prepare request
        (response mode S: described and rolled back, the set-up of a bulk job) meets none, and no
        `skip` counts it."""
        if st.opt(1) == ord("S"):
            return []
        s = self.s
        return [MetFault(i, f, request, s) for i, f in s.gw.request_faults(s.n, s.user, s.bulk_role, st.text)]

    @staticmethod
    def fault_failure(faults, i):
        for f in faults:
            if f["action"] == "failure" and f.get("statement", 1) == i:
                f.acts(statement=i)
                raise SqlError(f.get("code", 9002), f.get("text", "Failure injected by the gateway."), i)

    @staticmethod
    def fault_rollback(faults, i):
        """The error of batch row i when a rollback fault hits it, else None."""
        for f in faults:
            if f["action"] == "rollback" and f.get("statement", 1) == i:
                f.acts(statement=i)
                return SqlError(f.get("code", 2631), f.get("text", "Transaction ABORTed due to deadlock."), i)
        return None

    # ------------------------------------------------------------ procedures
    def segment(self, h, parcels):
        p0 = parcels[0]
        r = Reader(p0.body, "multi-TSR parcel")
        number, last = r.u16(), r.u8()
        r.expect_end()
        if last not in (0, 1):
            raise ProtocolError("multi-TSR last-segment flag must be 0 or 1")
        first = number == 1
        want = [PCL["MULTITSR"]] + ([PCL["OPTIONS"]] if first else []) + [PCL["INDICREQ"]] + (
            [PCL["SPOPTIONS"]] if first else []) + [PCL["BIGRESP"]]
        if [p.flavor for p in parcels] != want:
            raise ProtocolError(f"procedure segment {number} parcels are not {want}")
        if first:
            if self.tsr is not None:
                raise ProtocolError("a new procedure definition started before the last one ended")
            check_options(self.cfg, parcels[1].body, False)
            if parcels[1].body[1:2] != b"E":
                raise ProtocolError("procedure definition options must carry response mode E")
            spo = parcels[3].body
            if len(spo) != 2 or spo[0:1] != b"N" or spo[1:2] not in (b"Y", b"N"):
                raise ProtocolError("SP-options parcel must be N followed by Y or N")
            self.tsr = {"text": bytearray(), "next": 1, "options": parcels[1].body, "spl": spo[1:2] == b"Y",
                        "aph": p0.aph}
        if self.tsr is None or number != self.tsr["next"]:
            raise ProtocolError(f"procedure segment {number} out of order")
        if p0.aph != self.tsr["aph"]:
            raise ProtocolError("procedure segments differ in the header form of their multi-TSR parcel")
        text = parcels[2 if first else 1].body
        if not last and not SEGMENT_MIN <= len(text) <= SEGMENT_MAX:
            raise ProtocolError(f"procedure segment {number} of {len(text)} bytes; a cut segment holds "
                                f"{SEGMENT_MIN} to {SEGMENT_MAX} bytes")
        if self.tsr["text"] and text and (text[0] & 0xC0) == 0x80:
            raise ProtocolError(f"procedure segment {number} starts inside a character")
        limit = struct.unpack(">I", parcels[-1].body)[0] if len(parcels[-1].body) == 4 else 0
        self.tsr["text"] += text
        self.tsr["next"] += 1
        self.log("procedure_segment", request=h.request, segment=number, last=bool(last), length=len(text),
                 aph=p0.aph, spl=self.tsr["spl"])
        st = Start()
        st.options, st.limit, st.resp_form = self.tsr["options"], limit, "PCLBIGRESP"
        if not last:
            return self.respond(h.request, st, [status_parcel("SUCCESS", 1, Result(ACT["NULL"])),
                                                make_parcel(PCL["ENDREQUEST"])], [])
        tsr, self.tsr = self.tsr, None
        if tsr["aph"] != (len(tsr["text"]) + 4 > 0xFFFF) and text:
            raise ProtocolError("multi-TSR parcel header form does not match the length of the procedure text")
        if number > 1 and not text:
            self.log("procedure_abandoned", request=h.request)
            return self.respond(h.request, st, [status_parcel("SUCCESS", 1, Result(ACT["NULL"])),
                                                make_parcel(PCL["ENDREQUEST"])], [])
        full, st.invalid_text = request_text(bytes(tsr["text"]))
        if st.invalid_text:
            return self.refuse_text(h.request, st)
        st.text = full
        return self.define_procedure(h.request, st, full)

    def define_procedure(self, request, st, text):
        """A definition that names client files asks for them (in the order written) before it is
        compiled: the answer to its last segment is the first file request. Each file's contents,
        which must be UTF-8 text, take its marker's place as a character literal of the kept text."""
        faults = self.faults_for(request, st)
        _, files = client_files(sqltext.normalize_line_ends(text))
        if not files:
            return self.run(request, st, text, {}, faults)

        def compile_with(values):
            for _, name in files:
                try:
                    values[("file", name)].decode("utf-8")
                except UnicodeDecodeError:
                    values[("file", name)] = b""
                if not values[("file", name)]:
                    e = self.rcfg["empty_file"]
                    return self.respond(request, st, [failure_parcel(e["code"], e["text"].format(name=name)),
                                                      make_parcel(PCL["ENDREQUEST"])], [])
            body, _ = client_files(sqltext.normalize_line_ends(text), lambda name: "'" + values[(
                "file", name)].decode("utf-8").replace("'", "''") + "'")
            return self.run(request, st, body, {}, faults)

        needs = [("file", name) for _, name in files]
        self.waiting = Waiting(request, st, needs, compile_with)
        return [self.elicit_parcel(needs[0])]

    def compile_procedure(self, text, i):
        m = PROCEDURE_RE.match(sqltext.normalize_line_ends(text))
        if not m:
            raise SqlError(3706, "Syntax error: the procedure definition is not understood.", i)
        verb, name, params, _, body = m.groups()
        # The definition is work of the open transaction: committed with it (at once in
        # auto-commit), undone by its rollback, an Abort or the end of the session.
        self.engine.statement_begins(verb.upper() + " PROCEDURE")
        c = self.engine.conn
        c.execute("CREATE TABLE IF NOT EXISTS gw_procedures (name TEXT PRIMARY KEY, params TEXT, body TEXT)")
        exists = c.execute("SELECT 1 FROM gw_procedures WHERE name = ?", (name.upper(),)).fetchone()
        if verb.upper() == "CREATE" and exists:
            raise SqlError(5589, f"Procedure '{name}' already exists.", i)
        c.execute("INSERT OR REPLACE INTO gw_procedures VALUES (?, ?, ?)", (name.upper(), params, body))
        act = ACT["CREATE PROCEDURE"] if verb.upper() == "CREATE" else ACT["REPLACE PROCEDURE"]
        msgs = self.rcfg["procedure_warnings"]
        if not msgs:
            return Result(act)
        col = Column("Compile Messages", otypes.OType(448, 1024, text="VARCHAR(1024)", max_chars=1024), False)
        return Result(act, len(msgs), [col], [(m,) for m in msgs],
                      (5526, "Stored Procedure Created with Warnings."))

    def call(self, stmt, params, i, opts, form, faults):
        m = CALL_RE.match(sqltext.strip_comments(stmt))
        name, args = m.group(1), m.group(2)
        self.engine.statement_begins("CALL")
        c = self.engine.conn
        row = None
        try:
            row = c.execute("SELECT params, body FROM gw_procedures WHERE name = ?", (name.upper(),)).fetchone()
        except Exception:
            pass
        if row is None:
            raise SqlError(5495, f"Stored Procedure '{name}' does not exist.", i)
        pnames = [re.split(r"\s+", p.strip())[1] if re.match(r"^\s*(IN|OUT|INOUT)\s", p, re.I)
                  else re.split(r"\s+", p.strip())[0] for p in sqltext.split_top(row[0]) if p.strip()]
        argv = [a.strip() for a in sqltext.split_top(args)] if args.strip() else []
        if len(argv) != len(pnames):
            raise SqlError(3939, f"Procedure '{name}' takes {len(pnames)} arguments.", i)
        values, it = {}, iter(params)
        for pn, a in zip(pnames, argv):
            values[pn.upper()] = next(it) if a == "?" else c.execute(f"SELECT {a}").fetchone()[0]
        body = row[1].strip()
        bm = re.match(r"^BEGIN\b(.*)\bEND\s*;?\s*$", body, re.I | re.S)
        stmts = sqltext.split_statements(bm.group(1) if bm else body)
        cursors = {}
        out = self.bundle(i, Result(ACT["CALL"]), opts, form, faults)
        for s in stmts:
            s = s.strip()
            cm = CURSOR_RE.match(s)
            if cm:
                cursors[cm.group(1).upper()] = cm.group(2)
                continue
            om = OPEN_RE.match(s)
            sql = cursors.get(om.group(1).upper()) if om else s
            if sql is None:
                raise SqlError(7691, f"Cursor {om.group(1)} is not declared.", i)
            sql, binds = bind_names(sql, values)
            res = self.engine.execute(sql, binds, (), i, opts["locators"])
            if om:
                out += self.bundle(i, res, opts, form, faults, result_set=True)
        return out


def cut_parcel(p):
    """The parcel one byte short: its length and its body both lose the last byte."""
    raw, = struct.unpack_from(">H", p)
    body = p[8:] if raw & 0x8000 else p[4:]
    return make_parcel(raw & 0x7FFF, body[:-1], force_aph=bool(raw & 0x8000))


def split_large_records(parcels, limit):
    """A record that does not fit a message of the response limit goes as multipart records
    (each fitting a message) followed by an end parcel."""
    room = limit - 8
    if room < 64:
        return parcels
    out = []
    for p in parcels:
        raw, = struct.unpack_from(">H", p)
        if raw & 0x7FFF != PCL["RECORD"] or len(p) <= limit:
            out.append(p)
            continue
        body = p[8:] if raw & 0x8000 else p[4:]
        for i in range(0, len(body), room):
            out.append(make_parcel(PCL["MULTIPARTRECORD"], body[i:i + room]))
        out.append(make_parcel(PCL["ENDMULTIPARTRECORD"]))
    return out


def call_markers(stmt):
    m = CALL_RE.match(sqltext.strip_comments(stmt))
    return sum(1 for a in sqltext.split_top(m.group(2)) if a.strip() == "?") if m and m.group(2).strip() else 0


def bind_names(sql, values):
    """Procedure parameters named in a statement -> markers and their values."""
    binds = []
    out = []
    for k, p in sqltext.scan(sql):
        if k != "code":
            out.append(p)
            continue

        def repl(m):
            w = m.group(0)
            if w.upper() in values:
                binds.append(values[w.upper()])
                return "?"
            if w == "?":
                raise SqlError(3939, "Markers are not allowed inside a procedure body.")
            return w
        out.append(re.sub(r"[A-Za-z_]\w*|\?", repl, p))
    return "".join(out), binds


def client_files(text, replacement=lambda name: "?"):
    """CLIENTFILE('name') outside literals -> a marker (or what replacement makes of the name);
    returns the text and, for each such marker, (its 0-based position among all markers, the
    file name)."""
    pieces = list(sqltext.scan(text))
    out, files = [], []
    i = 0
    while i < len(pieces):
        k, p = pieces[i]
        if k == "code" and i + 2 < len(pieces) and pieces[i + 1][0] == "str" and pieces[i + 2][0] == "code":
            m = CLIENTFILE_RE.search(p)
            close = re.match(r"^\s*\)", pieces[i + 2][1])
            if m and close:
                out.append(p[:m.start()])
                name = pieces[i + 1][1][1:-1].replace("''", "'")
                files.append((sqltext.count_markers("".join(out)), name))
                out.append(replacement(name))
                pieces[i + 2] = ("code", pieces[i + 2][1][close.end():])
                i += 2
                continue
        out.append(p)
        i += 1
    return "".join(out), files
