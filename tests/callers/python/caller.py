"""A caller of the general ("go") family, written as a thin Python package
would write it with ctypes: one session against a running gateway.

Usage: caller.py LIBRARY PARAMS_JSON
Connects, creates the table of callers_cases, inserts row 0 with literal SQL,
row 1 with one row of bind values and rows 2 and 3 as a batch, selects them
back with goFetchRow, reads the column metadata, cancels a held request from
another thread and closes. Exits non-zero at the first difference.
"""
import ctypes
import struct
import sys
import threading
from ctypes import POINTER, byref, c_char, c_char_p, c_int32, c_uint16, c_uint64, c_void_p

P = POINTER
OUT = P(c_void_p)  # char**: kept as an address so that it can be freed

SIGNATURES = {
    "goParseParams": [c_char_p, OUT, P(c_uint64)],
    "goCreateConnection": [c_uint64, c_char_p, c_char_p, OUT, P(c_uint64)],
    "goCloseConnection": [c_uint64, c_uint64, OUT],
    "goCancelRequest": [c_uint64, c_uint64, OUT],
    "goCreateRows": [c_uint64, c_uint64, c_char_p, c_uint64, c_void_p, OUT, P(c_uint64)],
    "goResultMetaData": [c_uint64, c_uint64, OUT, P(c_uint64), P(c_uint16), OUT, P(c_int32), OUT],
    "goFetchRow": [c_uint64, c_uint64, OUT, P(c_int32), OUT],
    "goNextResult": [c_uint64, c_uint64, OUT, P(c_char)],
    "goCloseRows": [c_uint64, c_uint64, OUT],
    "goFreePointer": [c_uint64, c_void_p],
}

TABLE = ("CREATE TABLE callers (k INTEGER NOT NULL, b VARBYTE(10), d FLOAT, i INTEGER, l BIGINT, m DECIMAL(10,2), "
         "n VARCHAR(5), s VARCHAR(20), u DATE, v TIME(0), w TIME(0) WITH TIME ZONE, x TIMESTAMP(0), "
         "y TIMESTAMP(0) WITH TIME ZONE)")
COLUMNS = [("k", "INTEGER"), ("b", "VARBYTE"), ("d", "FLOAT"), ("i", "INTEGER"), ("l", "BIGINT"), ("m", "DECIMAL"),
           ("n", "VARCHAR"), ("s", "VARCHAR"), ("u", "DATE"), ("v", "TIME"), ("w", "TIME WITH TIME ZONE"),
           ("x", "TIMESTAMP"), ("y", "TIMESTAMP WITH TIME ZONE")]


def row_values(k):
    """(letter, value) of every column of row k, as bound and as fetched."""
    return [("I", k), ("B", b"\x01\xff\x00"), ("D", -2.25), ("I", k - 7), ("L", 1099511627776 + k),
            ("M", "12.34"), ("N", None), ("S", f"h\u00e9llo {k}"), ("U", "2024-02-29"), ("V", "13:14:15"),
            ("W", "13:14:15+05:30"), ("X", "2024-01-02 03:04:05"), ("Y", "2024-01-02 03:04:05-08:00")]


LITERAL_ROW0 = ("INSERT INTO callers VALUES (0, x'01ff00', -2.25, -7, 1099511627776, 12.34, NULL, 'h\u00e9llo 0', "
                "'2024-02-29', '13:14:15', '13:14:15+05:30', '2024-01-02 03:04:05', '2024-01-02 03:04:05-08:00')")


# --- the byte formats (big-endian) -------------------------------------------
def encode_value(letter, value):
    if letter == "N":
        return b"N"
    if letter == "I":
        return b"I" + struct.pack(">i", value)
    if letter == "L":
        return b"L" + struct.pack(">q", value)
    if letter == "D":
        return b"D" + struct.pack(">d", value)
    data = value if isinstance(value, bytes) else value.encode()
    return letter.encode() + struct.pack(">Q", len(data)) + data


def encode_rows(rows):
    return b"".join(b"".join(encode_value(*v) for v in row) + b"Z" for row in rows) + b"Z"


class Reader:
    def __init__(self, data):
        self.data, self.i = data, 0

    def take(self, n):
        if self.i + n > len(self.data):
            raise AssertionError(f"value runs past the buffer at {self.i}")
        self.i += n
        return self.data[self.i - n:self.i]

    def value(self):
        letter = self.take(1).decode()
        if letter in "NZ":
            return letter, None
        if letter in "TF":
            return letter, letter == "T"
        fixed = {"I": ">i", "L": ">q", "D": ">d"}.get(letter)
        if fixed:
            return letter, struct.unpack(fixed, self.take(struct.calcsize(fixed)))[0]
        data = self.take(struct.unpack(">Q", self.take(8))[0])
        return letter, data if letter == "B" else data.decode()


def decode_row(data):
    r, row = Reader(data), []
    while True:
        v = r.value()
        if v[0] == "Z":
            assert r.i == len(data), "bytes after the row"
            return row
        row.append(v)


def decode_metadata(data):
    """(name, type name) of every column; each column is seven values."""
    r, cols = Reader(data), []
    while r.data[r.i:r.i + 1] != b"Z":
        col = [r.value() for _ in range(7)]
        cols.append((col[0][1], col[1][1]))
    return cols


# --- the calls ----------------------------------------------------------------
class Session:
    def __init__(self, path, params):
        self.lib = ctypes.CDLL(path)
        for name, args in SIGNATURES.items():
            getattr(self.lib, name).argtypes = args
            getattr(self.lib, name).restype = None
        self.log = c_uint64(0)
        err = c_void_p()
        self.lib.goParseParams(params.encode(), byref(err), byref(self.log))
        self.check(err)
        self.conn = c_uint64(0)
        self.lib.goCreateConnection(self.log, b"1.0.0-test", params.encode(), byref(err), byref(self.conn))
        self.check(err)

    def take(self, addr, count=None):
        """Copies what the library handed out and frees it."""
        if not addr:
            return None
        data = ctypes.string_at(addr) if count is None else ctypes.string_at(addr, count)
        self.lib.goFreePointer(self.log, c_void_p(addr))
        return data

    def error(self, err):
        text = self.take(err.value)
        return text.decode(errors="replace") if text is not None else None

    def check(self, err):
        text = self.error(err)
        if text is not None:
            raise AssertionError(text)

    def create_rows(self, sql, binds=b"Z"):
        """(error, rows handle)."""
        err, rows = c_void_p(), c_uint64(0)
        self.lib.goCreateRows(self.log, self.conn, sql.encode(), len(binds), binds, byref(err), byref(rows))
        return self.error(err), rows.value

    def metadata(self, rows):
        err, count, kind, name, n, meta = c_void_p(), c_uint64(0), c_uint16(0), c_void_p(), c_int32(0), c_void_p()
        self.lib.goResultMetaData(self.log, rows, byref(err), byref(count), byref(kind), byref(name), byref(n),
                                  byref(meta))
        self.check(err)
        return count.value, self.take(name.value).decode(), decode_metadata(self.take(meta.value, n.value))

    def fetch_all(self, rows):
        out = []
        while True:
            err, n, values = c_void_p(), c_int32(0), c_void_p()
            self.lib.goFetchRow(self.log, rows, byref(err), byref(n), byref(values))
            self.check(err)
            if not values.value:
                return out
            out.append(decode_row(self.take(values.value, n.value)))

    def next_result(self, rows):
        err, avail = c_void_p(), c_char(b"?")
        self.lib.goNextResult(self.log, rows, byref(err), byref(avail))
        self.check(err)
        return avail.value

    def close_rows(self, rows):
        err = c_void_p()
        self.lib.goCloseRows(self.log, rows, byref(err))
        self.check(err)

    def run(self, sql, binds=b"Z"):
        """Runs a request to its end; (activity count, activity name)."""
        err, rows = self.create_rows(sql, binds)
        if err:
            raise AssertionError(f"{sql}: {err}")
        count, name, _ = self.metadata(rows)
        self.fetch_all(rows)
        assert self.next_result(rows) == b"N"
        self.close_rows(rows)
        return count, name

    def cancel(self):
        err = c_void_p()
        self.lib.goCancelRequest(self.log, self.conn, byref(err))
        self.check(err)

    def close(self):
        err = c_void_p()
        self.lib.goCloseConnection(self.log, self.conn, byref(err))
        self.check(err)


def expect(got, want, what):
    if got != want:
        raise AssertionError(f"{what}: got {got!r}, want {want!r}")


def bind_part(s, sql, rows):
    """Runs an insert with bind values; it must go in."""
    err, handle = s.create_rows(sql, encode_rows(rows))
    if err:
        raise AssertionError(f"{sql}: {err}")
    count, name, _ = s.metadata(handle)
    s.close_rows(handle)
    expect((count, name), (len(rows), "Insert"), "activity of the insert with bind values")


def main(path, params):
    s = Session(path, params)
    expect(s.run(TABLE), (0, "Create Table"), "create table")
    expect(s.run(LITERAL_ROW0), (1, "Insert"), "literal insert")
    insert = "INSERT INTO callers VALUES (" + ", ".join("?" * len(COLUMNS)) + ")"
    bind_part(s, insert, [row_values(1)])
    # A batch of two rows.
    bind_part(s, insert, [row_values(2), row_values(3)])
    keys = [0, 1, 2, 3]

    err, rows = s.create_rows("SELECT * FROM callers ORDER BY k")
    expect(err, None, "select")
    count, name, columns = s.metadata(rows)
    expect((count, name, columns), (len(keys), "Select", COLUMNS), "metadata of the select")
    expect(s.fetch_all(rows), [row_values(k) for k in keys], "rows selected back")
    s.close_rows(rows)

    # A request whose answer the gateway holds back, cancelled from another
    # thread. A cancel ends only the request in flight, so it is repeated
    # until the request has returned; the held answer would end it without
    # an error.
    returned = threading.Event()

    def cancel_until_returned():
        while not returned.wait(0.2):
            s.cancel()

    canceller = threading.Thread(target=cancel_until_returned)
    canceller.start()
    try:
        err, rows = s.create_rows("SELECT k AS hold_me FROM callers")
    finally:
        returned.set()
        canceller.join()
    if err is None:
        s.close_rows(rows)
        raise AssertionError("the held request was not cancelled")
    print("cancelled:", err.splitlines()[0])
    # The session goes on.
    expect(s.run("UPDATE callers SET n = NULL WHERE k = 0"), (1, "Update"), "update after the cancel")
    s.close()
    print("stored keys:", " ".join(map(str, keys)))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
