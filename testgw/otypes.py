"""Column types of the gateway's database: parsing type texts, keeping them in
SQLite's declared type, converting bound values to stored values and stored
values to their record fields, and describing columns in metadata parcels.

Stored (canonical) values, one form for each value of a column's type whatever
path wrote it (stored; the engine's triggers apply it): integers as int, FLOAT
as float (NaN as the text 'NaN', which SQLite would store as NULL; -0.0 kept),
DECIMAL and NUMBER rounded to their scale as number_value gives them (a double,
a 64-bit integer or the exact text), CHAR(n) as its n characters, other
character types and JSON/XML as text, BYTE(n) as its n bytes, other byte types
as bytes, DATE as 'YYYY-MM-DD', TIME and TIMESTAMP (with or without zone) and
intervals as their character form with six fractional digits, PERIOD as
'begin,end' text. A CHAR(n) column's field
in a record takes the UTF-8 bytes of its n characters, 4 each (its byte
count), so that every value it holds is answered whole. Record fields
follow the row layout of the protocol: fixed-width fields, u16/u64 length
prefixes, binary NUMBER, integer or character DATE, binary PERIOD.

The Ostrelda type of a column travels in its SQLite declared type as
"<AFFINITY> OT<hex of the type text>": the affinity word decides how SQLite
stores values (BLOB for DECIMAL and NUMBER keeps them exact), the hex part
holds the type text without any letters SQLite would read as an affinity.
"""

import datetime
import decimal
import json
import math
import re
import struct

# Exact decimal arithmetic in every thread (the default context rounds at 28 digits).
EXACT = decimal.Context(prec=100)


def exact(fn):
    def run(*args):
        with decimal.localcontext(EXACT):
            return fn(*args)
    run.__name__, run.__doc__ = fn.__name__, fn.__doc__
    return run

# cooked code -> (name, length-prefix size)
NAMES = {
    400: "BLOB", 408: "LOCATOR(BLOB)", 416: "CLOB", 424: "LOCATOR(CLOB)", 448: "VARCHAR",
    452: "CHAR", 456: "LONG VARCHAR", 480: "FLOAT", 484: "DECIMAL", 496: "INTEGER", 500: "SMALLINT",
    600: "BIGINT", 604: "NUMBER", 688: "VARBYTE", 692: "BYTE", 696: "LONG VARBYTE", 748: "DATE",
    752: "DATE", 756: "BYTEINT", 760: "TIME", 764: "TIMESTAMP", 768: "TIME WITH TIME ZONE",
    772: "TIMESTAMP WITH TIME ZONE", 776: "INTERVAL YEAR", 780: "INTERVAL YEAR TO MONTH",
    784: "INTERVAL MONTH", 788: "INTERVAL DAY", 792: "INTERVAL DAY TO HOUR",
    796: "INTERVAL DAY TO MINUTE", 800: "INTERVAL DAY TO SECOND", 804: "INTERVAL HOUR",
    808: "INTERVAL HOUR TO MINUTE", 812: "INTERVAL HOUR TO SECOND", 816: "INTERVAL MINUTE",
    820: "INTERVAL MINUTE TO SECOND", 824: "INTERVAL SECOND", 832: "PERIOD(DATE)", 836: "PERIOD(TIME)",
    840: "PERIOD(TIME WITH TIME ZONE)", 844: "PERIOD(TIMESTAMP)", 848: "PERIOD(TIMESTAMP WITH TIME ZONE)",
    852: "XML", 860: "LOCATOR(XML)", 880: "JSON", 884: "LOCATOR(JSON)",
    404: "BLOB", 420: "CLOB", 856: "XML", 888: "JSON",
}
PREFIX = {400: 8, 416: 8, 852: 8, 880: 8, 408: 2, 424: 2, 448: 2, 456: 2, 688: 2, 696: 2, 844: 2,
          848: 2, 860: 2, 884: 2, 604: 1}
PREC_SCALE = (484, 832, 836, 840, 844, 848)      # DataInfo carries precision/scale (or count/scale)
DEFERRED = (404, 420, 856, 888)                  # 4-byte token of a value the gateway elicits
LOCATORS = {400: 408, 416: 424, 852: 860, 880: 884}
INTERVALS = {
    ("YEAR", None): 776, ("YEAR", "MONTH"): 780, ("MONTH", None): 784, ("DAY", None): 788,
    ("DAY", "HOUR"): 792, ("DAY", "MINUTE"): 796, ("DAY", "SECOND"): 800, ("HOUR", None): 804,
    ("HOUR", "MINUTE"): 808, ("HOUR", "SECOND"): 812, ("MINUTE", None): 816,
    ("MINUTE", "SECOND"): 820, ("SECOND", None): 824,
}
INTERVAL_PARTS = {v: k for k, v in INTERVALS.items()}
# The types whose bind values arrive as their text form (a date in character form, times,
# timestamps and intervals).
TEXT_FORMS = (748, 760, 764, 768, 772) + tuple(INTERVAL_PARTS)
# fixed characters after the leading field of each interval kind (without the fraction)
INTERVAL_TAIL = {776: 0, 780: 3, 784: 0, 788: 0, 792: 3, 796: 6, 800: 9, 804: 0, 808: 3, 812: 6,
                 816: 0, 820: 3, 824: 0}


# The precision (decimal digits) a database reports for its integer types, and their bytes.
INTEGER_DIGITS = {756: 3, 500: 5, 496: 10, 600: 19}
INTEGER_BYTES = {756: 1, 500: 2, 496: 4, 600: 8}
PERIODS = {748: 832, 760: 836, 768: 840, 764: 844, 772: 848}  # a PERIOD's code by its element type's
PERIOD_ELEMENTS = {v: k for k, v in PERIODS.items()}


class TypeError_(ValueError):
    pass


def decimal_bytes(p):
    return 1 if p <= 2 else 2 if p <= 4 else 4 if p <= 9 else 8 if p <= 18 else 16


class OType:
    """One column type: cooked code, byte count, precision, scale, interval digits."""

    def __init__(self, code, byte_count=0, precision=0, scale=0, digits=0, text=None, max_chars=0):
        self.code = code
        self.byte_count = byte_count
        self.precision = precision or INTEGER_DIGITS.get(code, 0)
        self.scale = scale
        self.digits = digits
        self.max_chars = max_chars
        self.text = text or NAMES.get(code, "unknown")

    @property
    def name(self):
        return NAMES.get(self.code, "unknown")

    def __repr__(self):
        return f"OType({self.text})"

    # ------------------------------------------------------------ storage
    @property
    def affinity(self):
        """SQLite's affinity of a column: BLOB keeps values as they come (no conversion), which a
        FLOAT needs for -0.0 (REAL would store it as the integer 0), DECIMAL and NUMBER for their
        exact texts, and the integer types for a text that SQLite would read through a double
        ('9.223372036854775807E+18' is the largest BIGINT, not the double 2^63): the column's
        form (stored) is made from the value as it came."""
        c = self.code
        if c in (400, 688, 692, 696, 480, 484, 604) or c in INTEGER_BYTES:
            return "BLOB"
        return "TEXT"

    def decl(self):
        return f"{self.affinity} OT{self.text.encode().hex().upper()}"

    def with_date_form(self, integer_dates):
        if self.code in (748, 752):
            return OType(752, 4, text="DATE") if integer_dates else OType(748, 10, text="DATE")
        return self

    def as_locator(self):
        return OType(LOCATORS[self.code], 16, text=f"LOCATOR({self.name})")

    def as_column(self):
        """The type as a table's column answers it: a CHAR(n) in a field of the UTF-8 bytes of n
        characters (4 each); every other type as it is. (A USING field CHAR(n) is n bytes.)"""
        if self.code != 452:
            return self
        return OType(452, 4 * self.max_chars, text=self.text, max_chars=self.max_chars)

    # ------------------------------------------------------------ records
    def field(self, v):
        """The column's field in a record; None gives the NULL field."""
        c = self.code
        pre = PREFIX.get(c, 0)
        if v is None:
            return bytes(pre) if pre else bytes(self.byte_count)
        b = self.value_bytes(v)
        if pre == 8:
            return struct.pack(">Q", len(b)) + b
        if pre == 2:
            return struct.pack(">H", len(b)) + b
        if pre == 1:
            return struct.pack(">B", len(b)) + b
        return b

    @exact
    def value_bytes(self, v):
        c = self.code
        if c in INTEGER_BYTES:
            return integer_of(c, v).to_bytes(INTEGER_BYTES[c], "big", signed=True)
        if c == 480:
            return struct.pack(">d", float_of(v))
        if c == 484:
            n = int(self.exact_number(v).scaleb(self.scale))
            return n.to_bytes(self.byte_count, "big", signed=True)
        if c == 604:
            return number_bytes(self.exact_number(v))
        if c in (448, 456, 416, 852, 880):
            return to_text(v).encode()
        if c == 452:
            return fixed_text(to_text(v), self.byte_count)
        if c in (688, 696, 400, 408, 424, 860, 884):
            return to_bytes(v)
        if c == 692:
            b = to_bytes(v)[:self.byte_count]
            return b + bytes(self.byte_count - len(b))
        if c == 752:
            y, m, d = parse_date(to_text(v))
            return struct.pack(">i", y * 10000 + m * 100 + d - 19000000)
        if c == 748:
            return fixed_text(format_date(*parse_date(to_text(v))), self.byte_count)
        if c in (760, 764, 768, 772):
            return fixed_text(format_datetime(c, to_text(v), self.scale), self.byte_count)
        if c in INTERVAL_PARTS:
            return fixed_text(format_interval(c, to_text(v), self.digits, self.scale), self.byte_count)
        if c in (832, 836, 840, 844, 848):
            return period_bytes(c, to_text(v))
        raise TypeError_(f"type {self.text} cannot be written in a record")

    @exact
    def exact_number(self, v):
        """The number a DECIMAL or NUMBER of this type holds for v: v rounded half up to the scale
        (a NUMBER without one keeps every digit). OverflowError when it does not fit the precision."""
        d = to_decimal(v)
        if not d.is_finite():
            raise TypeError_(f"value {v!r} is not a number")
        if self.scale != 128:
            try:
                d = d.quantize(decimal.Decimal(1).scaleb(-self.scale), decimal.ROUND_HALF_UP)
            except decimal.InvalidOperation:
                raise OverflowError(f"{v} does not fit {self.text}") from None
        whole = self.precision - (0 if self.scale == 128 else self.scale)
        if self.precision != 128 and abs(d) >= decimal.Decimal(10) ** whole:
            raise OverflowError(f"{v} does not fit {self.text}")
        return d

    # ------------------------------------------------------------ metadata
    def raw(self, nullable):
        return self.code + (1 if nullable else 0)

    def datainfo(self, nullable, x=False):
        raw = self.raw(nullable)
        if self.code == 484:
            a, b = self.precision, self.scale
        elif self.code in PREC_SCALE:
            a, b = self.byte_count, self.scale
        else:
            return struct.pack(">HQ" if x else ">HH", raw, self.byte_count & (0xFFFFFFFFFFFFFFFF if x else 0xFFFF))
        return struct.pack(">HII", raw, a, b) if x else struct.pack(">HBB", raw, a, b)


# A number written as text: a sign, digits with at most one point, an exponent.
NUMBER_RE = re.compile(r" *[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)? *")
# The texts of a FLOAT that no number writes (any letter case, blanks around): the forms a CSV
# export writes and the library's float parser reads.
FLOAT_TEXTS = ("nan", "infinity", "+infinity", "-infinity")


def float_of(v):
    """A FLOAT value: a number, a text of NUMBER_RE or one of FLOAT_TEXTS. A number text beyond a
    double's range names no FLOAT (OverflowError): it is never made an infinity, which only the
    texts of FLOAT_TEXTS and a double's own form write."""
    if isinstance(v, bytes):
        v = v.decode()
    if isinstance(v, str) and not (NUMBER_RE.fullmatch(v) or v.strip().lower() in FLOAT_TEXTS):
        raise TypeError_(f"value {v!r} is not a FLOAT")
    f = float(v)
    if math.isinf(f) and isinstance(v, str) and NUMBER_RE.fullmatch(v):
        raise OverflowError(f"{v!r} is beyond the range of a FLOAT")
    return f


# The most digits before the point of a number that any column holds (a DECIMAL(38), a BIGINT's 19),
# with room to spare: a text of a larger number is refused before its digits are written out.
MOST_INTEGER_DIGITS = 40


def integer_of(code, v):
    """The integer that an integer column of the type code keeps for v: the number without its
    fraction (cut toward zero), read exactly (a text by its digits in any form, a double by its own
    value). OverflowError when it is outside the type's range."""
    if isinstance(v, float):
        if math.isnan(v):
            raise TypeError_("NaN is no integer")
        if math.isinf(v):
            raise OverflowError(f"{v} does not fit {NAMES[code]}")
        n = int(v)
    else:
        d = to_decimal(v)
        if d and d.adjusted() >= MOST_INTEGER_DIGITS:
            raise OverflowError(f"{shown(v)} does not fit {NAMES[code]}")
        n = int(d)
    bound = 1 << (8 * INTEGER_BYTES[code] - 1)
    if not -bound <= n < bound:
        raise OverflowError(f"{shown(v)} does not fit {NAMES[code]}")
    return n


def storable(v):
    """A value as SQLite is handed it: a NaN as its text, which SQLite would store as NULL."""
    return "NaN" if isinstance(v, float) and math.isnan(v) else v


def to_decimal(v):
    if isinstance(v, float):
        return decimal.Decimal(repr(v))
    if isinstance(v, bytes):
        v = v.decode()
    if isinstance(v, str) and not NUMBER_RE.fullmatch(v):
        raise TypeError_(f"value {v!r} is not a number")
    try:
        return decimal.Decimal(v.strip() if isinstance(v, str) else v)
    except decimal.InvalidOperation:
        raise TypeError_(f"value {v!r} is not a number") from None


def to_text(v):
    if isinstance(v, bytes):
        return v.decode("utf-8", "replace")
    if isinstance(v, float):
        return repr(v)
    return str(v)


def to_bytes(v):
    if isinstance(v, bytes):
        return v
    return to_text(v).encode()


def fixed_text(s, n):
    b = s.encode()
    if len(b) > n:
        cut = n
        while cut > 0 and (b[cut] & 0xC0) == 0x80:
            cut -= 1
        b = b[:cut]
    return b + b" " * (n - len(b))


@exact
def decimal_text(d):
    """Canonical text of a decimal value: plain notation, no exponent, no zeros that end a fraction."""
    s = format(d.normalize() if d else decimal.Decimal(0), "f")
    return "0" if s in ("-0", "") else s


@exact
def number_value(d):
    """The SQL value of an exact number, one for each number whatever its digits (1.5 and 1.50 are
    one value): the double when that is the number, as SQLite reads the literal; else the 64-bit
    integer; else its exact text (decimal_text), which SQLite compares and orders as a text, after
    every number."""
    if d == 0:
        return 0.0
    f = float(d)
    if math.isfinite(f) and decimal.Decimal(repr(f)) == d:
        return f
    if d == d.to_integral_value() and -(1 << 63) <= d < (1 << 63):
        return int(d)
    return decimal_text(d)


def number_bytes(d):
    if d == 0:
        return b""
    sign, digits, exp = d.normalize().as_tuple()
    n = int("".join(map(str, digits)))
    if sign:
        n = -n
    scale = -exp
    ln = (n.bit_length() + 8) // 8
    return struct.pack(">h", scale) + n.to_bytes(ln, "big", signed=True)


def number_from_bytes(b):
    if not b:
        return decimal.Decimal(0)
    scale, = struct.unpack(">h", b[:2])
    n = int.from_bytes(b[2:], "big", signed=True) if len(b) > 2 else 0
    return decimal.Decimal(n).scaleb(-scale)


# ---------------------------------------------------------------- dates and times
DATE_RE = re.compile(r"^\s*(\d{4})-(\d{2})-(\d{2})\s*$")
MAX_FRACTION = 6  # the most fractional digits of a second a time, timestamp or interval holds
TIME_RE = re.compile(r"^(\d{1,2}):(\d{2}):(\d{2})(?:[.,](\d+))?$")
ZONE_RE = re.compile(r"([+-])(\d{2}):(\d{2})$")


def parse_date(s):
    m = DATE_RE.match(s)
    if not m:
        raise TypeError_(f"invalid date {s!r}")
    y, mo, d = map(int, m.groups())
    datetime.date(y, mo, d)  # validates
    return y, mo, d


def format_date(y, m, d):
    return f"{y:04d}-{m:02d}-{d:02d}"


# The largest hours of a zone displacement east (+) and west (-) of UTC; its minutes stay below 60.
ZONE_HOURS = {"+": 14, "-": 12}


def split_zone(s):
    m = ZONE_RE.search(s)
    if not m:
        raise TypeError_(f"missing time zone in {s!r}")
    sign, zh, zm = m.group(1), int(m.group(2)), int(m.group(3))
    if zh > ZONE_HOURS[sign] or zm > 59:
        raise TypeError_(f"time zone {m.group(0)} out of range in {s!r}")
    return s[:m.start()].strip(), sign, zh, zm


def parse_time(s):
    m = TIME_RE.match(s.strip())
    if not m:
        raise TypeError_(f"invalid time {s!r}")
    h, mi, sec = int(m.group(1)), int(m.group(2)), int(m.group(3))
    frac = m.group(4) or ""
    if h > 23 or mi > 59 or sec > 59 or len(frac) > MAX_FRACTION:
        raise TypeError_(f"invalid time {s!r}")
    return h, mi, sec, int(frac.ljust(6, "0")) if frac else 0


def parse_timestamp(s):
    s = s.strip()
    if len(s) < 10 or (len(s) > 10 and s[10] not in " T"):
        raise TypeError_(f"invalid timestamp {s!r}")
    y, mo, d = parse_date(s[:10])
    h, mi, sec, us = parse_time(s[11:]) if len(s) > 10 else (0, 0, 0, 0)
    return y, mo, d, h, mi, sec, us


def _frac(us, scale):
    return "" if scale == 0 else "." + f"{us:06d}"[:scale].ljust(scale, "0")


def format_datetime(code, s, scale):
    zone = ""
    if code in (768, 772):
        s, sign, zh, zm = split_zone(s)
        zone = f"{sign}{zh:02d}:{zm:02d}"
    if code in (760, 768):
        h, mi, sec, us = parse_time(s)
        return f"{h:02d}:{mi:02d}:{sec:02d}{_frac(us, scale)}{zone}"
    y, mo, d, h, mi, sec, us = parse_timestamp(s)
    return f"{y:04d}-{mo:02d}-{d:02d} {h:02d}:{mi:02d}:{sec:02d}{_frac(us, scale)}{zone}"


def canonical_datetime(code, s):
    """Stored form of a time or timestamp: every field, six fraction digits."""
    return format_datetime(code, s, 6)


# The fields after the leading one of an interval: the separator before each,
# its largest value and its least digits (two at most): a month may have one.
INTERVAL_FIELDS = {"MONTH": ("-", 11, 1), "HOUR": (" ", 23, 2), "MINUTE": (":", 59, 2), "SECOND": (":", 59, 2)}


def interval_fields(code):
    """The fields of an interval kind, leading one first."""
    lead, tail = INTERVAL_PARTS[code]
    order = ["YEAR", "MONTH"] if lead in ("YEAR", "MONTH") else ["DAY", "HOUR", "MINUTE", "SECOND"]
    return order[order.index(lead):order.index(tail or lead) + 1]


def parse_interval(code, s):
    """(negative, [leading, further fields...], microseconds) of an interval
    written as the record form writes it (blanks around, a minus sign, the
    leading field's digits, each further field with its separator and two
    digits (a month one or two), a fraction after a point when the last field is SECOND)."""
    fields = interval_fields(code)
    pattern = r" *(-?) *(\d+)" + "".join(re.escape(INTERVAL_FIELDS[f][0]) + rf"(\d{{{INTERVAL_FIELDS[f][2]},2}})"
                                          for f in fields[1:])
    m = re.fullmatch(pattern + (r"(?:\.(\d+))? *" if fields[-1] == "SECOND" else " *"), s)
    if not m:
        raise TypeError_(f"interval {s!r} does not match {NAMES[code]}")
    nums = [int(g) for g in m.groups()[1:len(fields) + 1]]
    if any(n > INTERVAL_FIELDS[f][1] for f, n in zip(fields[1:], nums[1:])):
        raise TypeError_(f"interval {s!r} has a field out of range")
    frac = (m.group(len(fields) + 2) or "") if fields[-1] == "SECOND" else ""
    if len(frac) > MAX_FRACTION:
        raise TypeError_(f"interval {s!r} has more than {MAX_FRACTION} fractional digits")
    return m.group(1) == "-", nums, int(frac.ljust(6, "0")) if frac else 0


def format_interval(code, s, digits, scale):
    neg, nums, us = parse_interval(code, s)
    if len(str(nums[0])) > digits:
        raise TypeError_(f"interval {s!r} has more than {digits} leading digits")
    return ("-" if neg else " ") + str(nums[0]).rjust(digits) + interval_tail(code, nums, us, scale)


def interval_tail(code, nums, us, scale):
    """The fields of an interval after its leading one, each after its separator, and the fraction of
    its seconds in scale digits."""
    fields = interval_fields(code)
    out = "".join(INTERVAL_FIELDS[part][0] + f"{n:02d}" for part, n in zip(fields[1:], nums[1:]))
    return out + _frac(us, scale) if fields[-1] == "SECOND" else out


def check_described_text(code, digits, scale, b):
    """A time or interval value received as its text must fit the digits and scale it is described
    with (statement information), as a database reads the value by them: TypeError_ when it has more
    fractional digits than its scale, or (an interval) more leading digits than its digits."""
    if code not in TEXT_FORMS or code == 748:
        return
    s = b.decode(errors="replace").strip()
    point = re.search(r"[.,](\d*)", s)
    if point and len(point.group(1)) > scale:
        raise TypeError_(f"{s!r} has {len(point.group(1))} fractional digits, described with {scale}")
    if code in INTERVAL_PARTS and digits:  # a description without digits says nothing of them
        lead = re.match(r"[-+]? *(\d*)", s).group(1)
        if len(lead) > digits:
            raise TypeError_(f"{s!r} has {len(lead)} leading digits, described with {digits}")


def canonical_interval(code, s):
    """Stored form of an interval: its leading field in four digits (zeros before it, the most
    digits an interval has, so that intervals of one sign sort as texts), six fraction digits when
    it ends in seconds, a zero interval without its sign."""
    neg, nums, us = parse_interval(code, s)
    sign = "-" if neg and (any(nums) or us) else ""
    return sign + f"{nums[0]:04d}" + interval_tail(code, nums, us, 6)


def binary_time(h, mi, sec, us):
    return struct.pack(">IBB", sec * 1000000 + us, h, mi)


def binary_timestamp(y, mo, d, h, mi, sec, us):
    return struct.pack(">IHBBBB", sec * 1000000 + us, y, mo, d, h, mi)


def zone_bytes(sign, zh, zm):
    return bytes([zh + 16 if sign == "+" else zh, zm])


def period_bytes(code, s):
    parts = s.split(",")
    if len(parts) != 2:
        raise TypeError_(f"period {s!r} must hold one comma")
    out = b""
    for p in parts:
        if code == 832:
            y, m, d = parse_date(p)
            out += struct.pack(">i", y * 10000 + m * 100 + d - 19000000)
        elif code in (836, 840):
            zone = b""
            if code == 840:
                p, sign, zh, zm = split_zone(p)
                zone = zone_bytes(sign, zh, zm)
            out += binary_time(*parse_time(p)) + zone
        else:
            zone = b""
            if code == 848:
                p, sign, zh, zm = split_zone(p)
                zone = zone_bytes(sign, zh, zm)
            out += binary_timestamp(*parse_timestamp(p)) + zone
    return out


def _shred_zone(b):
    return ("+", b[0] - 16, b[1]) if b[0] >= 16 else ("-", b[0], b[1])


def period_text(code, b):
    """Stored text of a PERIOD value received in its binary form."""
    size = {832: 4, 836: 6, 840: 8, 844: 10, 848: 12}[code]
    if len(b) != 2 * size:
        raise TypeError_(f"{NAMES[code]} value of {len(b)} bytes")
    out = []
    for half in (b[:size], b[size:]):
        if code == 832:
            n, = struct.unpack(">i", half)
            n += 19000000
            out.append(format_date(n // 10000, n // 100 % 100, n % 100))
            continue
        usec, = struct.unpack_from(">I", half)
        sec, us = divmod(usec, 1000000)
        if code in (836, 840):
            h, mi = half[4], half[5]
            t = f"{h:02d}:{mi:02d}:{sec:02d}.{us:06d}"
            rest = half[6:]
        else:
            y, mo, d, h, mi = struct.unpack_from(">HBBBB", half, 4)
            t = f"{y:04d}-{mo:02d}-{d:02d} {h:02d}:{mi:02d}:{sec:02d}.{us:06d}"
            rest = half[10:]
        if rest:
            sign, zh, zm = _shred_zone(rest)
            t += f"{sign}{zh:02d}:{zm:02d}"
        out.append(t)
    return ",".join(out)


# ---------------------------------------------------------------- type texts
_TYPE_RE = re.compile(r"\s*([A-Za-z_]+)")


class TypeParser:
    """Reads one Ostrelda type from the start of a text; .end is where it stopped."""

    def __init__(self, text, pos=0):
        self.s = text
        self.pos = pos

    def word(self, peek=False):
        m = _TYPE_RE.match(self.s, self.pos)
        if not m:
            return None
        if not peek:
            self.pos = m.end()
        return m.group(1).upper()

    def accept(self, *words):
        save = self.pos
        for w in words:
            if self.word() != w:
                self.pos = save
                return False
        return True

    def args(self, allow_star=False):
        m = re.compile(r"\s*\(\s*([0-9*]+)\s*([KMG])?\s*(?:,\s*([0-9]+)\s*)?\)").match(self.s, self.pos)
        if not m:
            return None
        self.pos = m.end()
        a = m.group(1)
        if a == "*":
            if not allow_star:
                raise TypeError_("'*' is not allowed here")
            a = None
        else:
            a = int(a) * {None: 1, "K": 1024, "M": 1 << 20, "G": 1 << 30}[m.group(2)]
        return a, (int(m.group(3)) if m.group(3) is not None else None)

    def parse(self):
        w = self.word()
        if w is None:
            raise TypeError_("missing data type")
        simple = {"BYTEINT": (756, 1), "SMALLINT": (500, 2), "INTEGER": (496, 4), "INT": (496, 4),
                  "BIGINT": (600, 8), "FLOAT": (480, 8), "REAL": (480, 8), "DATE": (748, 10)}
        if w in simple:
            code, n = simple[w]
            return OType(code, n, text=NAMES[code])
        if w == "DOUBLE":
            self.accept("PRECISION")
            return OType(480, 8, text="FLOAT")
        if w in ("DECIMAL", "DEC", "NUMERIC"):
            a = self.args() or (5, 0)
            p, s = a[0], a[1] or 0
            if not 1 <= p <= 38 or s > p:
                raise TypeError_(f"DECIMAL({p},{s}) is out of range")
            return OType(484, decimal_bytes(p), p, s, text=f"DECIMAL({p},{s})")
        if w == "NUMBER":
            a = self.args(allow_star=True)
            p, s = (a[0], a[1]) if a else (None, None)
            t = "NUMBER" if a is None else f"NUMBER({'*' if p is None else p}{'' if s is None else f',{s}'})"
            return OType(604, 18, 128 if p is None else p, 128 if s is None and p is None else (s or 0), text=t)
        if w in ("CHAR", "CHARACTER"):
            if self.accept("VARYING"):
                return self._var(448, "VARCHAR")
            a = self.args()
            n = a[0] if a else 1
            return self._charset(OType(452, n, text=f"CHAR({n})", max_chars=n))
        if w == "VARCHAR":
            return self._var(448, "VARCHAR")
        if w == "LONG":
            if self.accept("VARCHAR"):
                return self._charset(OType(456, 64000, text="LONG VARCHAR", max_chars=64000))
            if self.accept("VARBYTE"):
                return OType(696, 64000, text="LONG VARBYTE")
            raise TypeError_("unknown LONG type")
        if w in ("CLOB", "BLOB", "JSON", "XML"):
            a = self.args()
            n = a[0] if a else (2097088000 if w != "JSON" else 16776192)
            code = {"CLOB": 416, "BLOB": 400, "JSON": 880, "XML": 852}[w]
            t = w if a is None else f"{w}({n})"
            return self._charset(OType(code, n, text=t)) if w == "CLOB" else OType(code, n, text=t)
        if w == "BYTE":
            a = self.args()
            n = a[0] if a else 1
            return OType(692, n, text=f"BYTE({n})")
        if w == "VARBYTE":
            a = self.args()
            if not a:
                raise TypeError_("VARBYTE needs a length")
            return OType(688, a[0], text=f"VARBYTE({a[0]})")
        if w in ("TIME", "TIMESTAMP"):
            a = self.args()
            p = a[0] if a else 6
            if p > 6:
                raise TypeError_("fractional seconds above 6 digits")
            zone = self.accept("WITH", "TIME", "ZONE")
            code = {("TIME", False): 760, ("TIMESTAMP", False): 764, ("TIME", True): 768,
                    ("TIMESTAMP", True): 772}[(w, zone)]
            base = {760: 8, 764: 19, 768: 14, 772: 25}[code]
            return OType(code, base + (p + 1 if p else 0), 0, p,
                         text=f"{w}({p})" + (" WITH TIME ZONE" if zone else ""))
        if w == "INTERVAL":
            return self._interval()
        if w == "PERIOD":
            if not self.accept_char("("):
                raise TypeError_("PERIOD needs an element type")
            inner = self.parse()
            if not self.accept_char(")"):
                raise TypeError_("PERIOD element type not closed")
            code = PERIODS.get(inner.code)
            if code is None:
                raise TypeError_(f"PERIOD of {inner.text} is not allowed")
            size = {832: 8, 836: 12, 840: 16, 844: 20, 848: 24}[code]
            return OType(code, size, 0, inner.scale, text=f"PERIOD({inner.text})")
        raise TypeError_(f"unknown data type {w}")

    def accept_char(self, ch):
        m = re.compile(r"\s*" + re.escape(ch)).match(self.s, self.pos)
        if m:
            self.pos = m.end()
            return True
        return False

    def _var(self, code, name):
        a = self.args()
        if not a:
            raise TypeError_(f"{name} needs a length")
        return self._charset(OType(code, a[0], text=f"{name}({a[0]})", max_chars=a[0]))

    def _charset(self, t):
        save = self.pos
        if self.accept("CHARACTER", "SET"):
            if self.word() is None:
                self.pos = save
        return t

    def _interval(self):
        lead = self.word()
        if lead not in ("YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"):
            raise TypeError_(f"unknown interval {lead}")
        a = self.args()
        d = a[0] if a else 2
        f = 6
        if lead == "SECOND" and a and a[1] is not None:
            f = a[1]
        tail = None
        if self.accept("TO"):
            tail = self.word()
            if tail == "SECOND":
                b = self.args()
                f = b[0] if b else 6
        code = INTERVALS.get((lead, tail))
        if code is None:
            raise TypeError_(f"unknown interval {lead} TO {tail}")
        if not 1 <= d <= 4 or f > 6:
            raise TypeError_("interval precision out of range")
        sec = (tail or lead) == "SECOND"
        n = d + 1 + INTERVAL_TAIL[code] + ((f + 1 if f else 0) if sec else 0)
        text = f"INTERVAL {lead}({d})" + (f" TO {tail}" if tail else "")
        if sec:
            text = f"INTERVAL {lead}({d}" + (f",{f})" if not tail else ")") + (f" TO SECOND({f})" if tail else "")
        return OType(code, n, d, f if sec else 0, d, text=text)


def parse_type(text):
    p = TypeParser(text)
    t = p.parse()
    if text[p.pos:].strip():
        raise TypeError_(f"text after the type: {text[p.pos:].strip()!r}")
    return t


OT_RE = re.compile(r"\bOT([0-9A-F]+)\b")


def from_decl(decl):
    """The OType of a column, kept in its SQLite declared type (as_column), or None."""
    m = OT_RE.search(decl or "")
    if not m:
        return None
    try:
        return parse_type(bytes.fromhex(m.group(1)).decode()).as_column()
    except (ValueError, TypeError_):
        return None


# ---------------------------------------------------------------- what a column stores
CHARACTERS = (448, 452, 456, 416, 852, 880)
BYTES = (688, 692, 696, 400)


def refusal(t, v):
    """Why a column of type t cannot store the value v (as SQLite holds it, or as a bind value
    arrives): None when it can, else (kind, detail) with kind "type" (bytes for a column that is
    no byte column, or characters for a byte column), "too_long" (more characters or bytes than the
    column holds), "bad_data" (no value of the type) or "overflow" (a number outside the type's
    range). The CHECKs of sqltext.column_checks keep the same rule in the database file."""
    if v is None:
        return None
    c = t.code
    if c in CHARACTERS:
        if isinstance(v, bytes):
            return "type", f"a byte value for {t.text}"
        text, limit = to_text(v), t.max_chars or t.byte_count
        # A CHAR(n) takes a text whose characters beyond n are blanks, and drops them.
        n = len(text.rstrip(" ") if c == 452 else text)
        if limit and n > limit:
            return "too_long", f"{n} characters for {t.text}"
        return ("bad_data", f"{shown(v)} for {t.text}") if c == 880 and not is_json(to_text(v)) else None
    if c in BYTES:
        if not isinstance(v, bytes):
            return "type", f"a character value for {t.text}"
        return ("too_long", f"{len(v)} bytes for {t.text}") if len(v) > t.byte_count else None
    if isinstance(v, bytes):
        return "type", f"a byte value for {t.text}"
    try:
        t.value_bytes(v)
    except OverflowError:
        return "overflow", f"{shown(v)} for {t.text}"
    except (TypeError_, ValueError, ArithmeticError):
        return "bad_data", f"{shown(v)} for {t.text}"
    return None


@exact
def stored(t, v):
    """The value a column of type t keeps for v, which it can hold (refusal(t, v) is None): one
    canonical form of each value of the type, whatever path v came by, so that WHERE, SUM, GROUP BY
    and ORDER BY see what the column answers. Integers as int (a fraction cut off, as the record
    answers it: integer_of); FLOAT as float (NaN as the text 'NaN', which SQLite would store as NULL; its texts
    as their numbers); DECIMAL and NUMBER rounded half up to their scale, as number_value; CHAR(n)
    as its n characters (blanks after; blanks beyond n dropped); BYTE(n) as its n bytes (zeros
    after); DATE as 'YYYY-MM-DD'; TIME and TIMESTAMP cut to their scale and written with six
    fractional digits (canonical_datetime); intervals likewise (canonical_interval); PERIOD as its
    two elements so written, a comma between them; every other type as it is."""
    if v is None:
        return None
    c = t.code
    if c in INTEGER_BYTES:
        return integer_of(c, v)
    if c == 480:
        return storable(float_of(v))
    if c in (484, 604):
        return number_value(t.exact_number(v))
    if c == 452:
        return to_text(v)[:t.max_chars].ljust(t.max_chars)
    if c == 692:
        return bytes(v).ljust(t.byte_count, b"\0")
    if c in (748, 752):
        return format_date(*parse_date(to_text(v)))
    if c in (760, 764, 768, 772):
        return canonical_datetime(c, format_datetime(c, to_text(v), t.scale))
    if c in INTERVAL_PARTS:
        return canonical_interval(c, format_interval(c, to_text(v), t.digits, t.scale))
    if c in PERIOD_ELEMENTS:
        element = PERIOD_ELEMENTS[c]
        parts = to_text(v).split(",")
        if len(parts) != 2:
            raise TypeError_(f"period {v!r} must hold one comma")
        if element == 748:
            return ",".join(format_date(*parse_date(p)) for p in parts)
        return ",".join(canonical_datetime(element, format_datetime(element, p.strip(), t.scale)) for p in parts)
    return v


@exact
def compared(t, v):
    """The value that a comparison with a column of type t reads v as (a text or a bound value): the value
    of the type that v writes, at the type's full precision and in the form the column keeps (stored), so
    that it equals what the column keeps for the same value and nothing else: 1.005 is not the 1.01 that a
    DECIMAL(8,2) keeps for it, nor is 13:14:15.7 the 13:14:15 of a TIME(0). Numbers as number_value (an
    integer column compares as a number too; a text beyond its range equals none of its values); the
    characters, bytes and every other type as they are. TypeError_ or ValueError (no value of the type) and
    OverflowError (a FLOAT text beyond a double) as stored."""
    c = t.code
    if v is None or isinstance(v, bytes) or c in CHARACTERS or c in BYTES:
        return v
    if c in INTEGER_BYTES or c in (484, 604):
        return number_value(to_decimal(v))
    if c == 480 or c in (748, 752):
        return stored(t, v)
    if c in TEXT_FORMS or c in PERIOD_ELEMENTS:
        return stored(OType(c, t.byte_count, t.precision, MAX_FRACTION, max(t.digits, 4), t.text), v)
    return v


def is_json(s):
    """Whether s is one JSON value (RFC 8259: no NaN or Infinity)."""
    def refuse(name):
        raise ValueError(name)
    try:
        json.loads(s, parse_constant=refuse)
    except (ValueError, RecursionError):
        return False
    return True


def shown(v):
    """A value in an error text: its first 40 characters."""
    s = repr(v)
    return s if len(s) <= 40 else s[:37] + "..."


def from_value(v):
    """Type of a result column that is an expression, from its first non-NULL value."""
    if isinstance(v, bool) or isinstance(v, int):
        if -2 ** 31 <= v < 2 ** 31:
            return OType(496, 4, text="INTEGER")
        return OType(600, 8, text="BIGINT")
    if isinstance(v, float):
        return OType(480, 8, text="FLOAT")
    if isinstance(v, bytes):
        return OType(688, max(1, len(v)), text=f"VARBYTE({max(1, len(v))})")
    return OType(448, 64000, text="VARCHAR(64000)", max_chars=64000)


# ---------------------------------------------------------------- bound values
@exact
def bound_value(code, scale, b):
    """A bind value received in its wire form -> the value the gateway stores."""
    if code in (756, 500, 496, 600):
        return int.from_bytes(b, "big", signed=True)
    if code == 480:
        if len(b) != 8:
            raise TypeError_("FLOAT value is not 8 bytes")
        return struct.unpack(">d", b)[0]
    if code == 484:
        return number_value(decimal.Decimal(int.from_bytes(b, "big", signed=True)).scaleb(-scale))
    if code == 604:
        return number_value(number_from_bytes(b))
    if code in (448, 452, 456, 416, 852, 880):
        try:
            s = b.decode("utf-8")
        except UnicodeDecodeError:
            raise TypeError_("character value is not UTF-8") from None
        return s.rstrip(" ") if code == 452 else s
    if code in (688, 692, 696, 400):
        return bytes(b)
    if code == 752:
        if len(b) != 4:
            raise TypeError_("DATE value is not 4 bytes")
        n = struct.unpack(">i", b)[0] + 19000000
        return format_date(n // 10000, n // 100 % 100, n % 100)
    if code == 748:
        return format_date(*parse_date(b.decode()))
    if code in (760, 764, 768, 772):
        return canonical_datetime(code, b.decode().strip())
    if code in INTERVAL_PARTS:
        return canonical_interval(code, b.decode())
    if code in (832, 836, 840, 844, 848):
        return period_text(code, bytes(b))
    raise TypeError_(f"bind values of type {code} are not served")
