"""The boundary's tagged byte formats, written independently of the library:
bind buffers to send and row / column-metadata buffers to read back.

Big-endian for the general and JavaScript families (le=False), little-endian
for the R family (le=True), which also carries L values as len + decimal text.
"""
import struct


def _u64(n, le):
    return struct.pack("<Q" if le else ">Q", n)


def _text(letter, data, le):
    if isinstance(data, str):
        data = data.encode()
    return letter + _u64(len(data), le) + data


def bind_value(letter, value=None, le=False):
    """One bind value: letter and payload."""
    if letter == b"N":
        return b"N"
    if letter == b"D":
        return b"D" + struct.pack("<d" if le else ">d", value)
    if letter == b"I":
        return b"I" + struct.pack("<i" if le else ">i", value)
    if letter == b"L":
        return _text(b"L", str(value), le) if le else b"L" + struct.pack(">q", value)
    return _text(letter, value, le)


def bind_buffer(rows, le=False):
    """rows: lists of (letter, value); each row ends in Z, then one more Z."""
    out = b""
    for row in rows:
        out += b"".join(bind_value(letter, value, le) for letter, value in row) + b"Z"
    return out + b"Z"


class Reader:
    def __init__(self, data, le):
        self.data, self.le, self.i = data, le, 0

    def take(self, n):
        assert self.i + n <= len(self.data), f"item runs past the buffer at {self.i}"
        b = self.data[self.i:self.i + n]
        self.i += n
        return b

    def u64(self):
        return struct.unpack("<Q" if self.le else ">Q", self.take(8))[0]

    def item(self):
        """(letter, value) of the next item; value None for N, Z, T, F."""
        letter = self.take(1).decode()
        if letter in "NZ":
            return letter, None
        if letter in "TF":
            return letter, letter == "T"
        if letter == "D":
            return letter, struct.unpack("<d" if self.le else ">d", self.take(8))[0]
        if letter == "I":
            return letter, struct.unpack("<i" if self.le else ">i", self.take(4))[0]
        if letter == "L" and not self.le:
            return letter, struct.unpack(">q", self.take(8))[0]
        data = self.take(self.u64())
        if letter == "L":
            return letter, int(data.decode())
        if letter == "B":
            return letter, data
        return letter, data.decode()


def read_rows(data, le=False, batch=True):
    """The rows of a row buffer (one row, or a batch ending in an extra Z)."""
    r = Reader(data, le)
    rows = []
    while True:
        if batch and r.data[r.i:r.i + 1] == b"Z":
            r.take(1)
            break
        row = []
        while True:
            letter, value = r.item()
            if letter == "Z":
                break
            row.append((letter, value))
        rows.append(row)
        if not batch:
            break
    assert r.i == len(data), "bytes after the end"
    return rows


def read_metadata(data):
    """Columns of a metadata buffer (always big-endian) as dicts."""
    r = Reader(data, False)
    cols = []
    while r.data[r.i:r.i + 1] != b"Z":
        name, type_name, code = r.item()[1], r.item()[1], r.item()[1]
        length = r.item()
        assert length[0] == "L"
        p, s = r.item(), r.item()
        nullable = r.item()
        cols.append({"name": name, "type": type_name, "code": code, "length": length[1],
                     "precision": p[1] if p[0] == "L" else None, "scale": s[1] if s[0] == "L" else None,
                     "ps_letters": p[0] + s[0], "nullable": nullable[0]})
    r.take(1)
    assert r.i == len(data)
    return cols
