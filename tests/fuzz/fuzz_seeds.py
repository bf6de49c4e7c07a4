"""Seed inputs of the fuzz targets over the driver's readers (run_fuzz.sh).

    /usr/bin/python3 tests/fuzz/fuzz_seeds.py TARGET CORPUS_DIR

response: answers in the target's input form (a mode byte, then parcels as
[u16 flavor][u16 length][body], flavor 0xFFFF ending a message): result sets of
several column types in the short and X metadata forms and StatementInfo, a
multipart row, statement status, a failure, a warning, an answer cut into
messages. stored_password: a valid key and password file pair of each mode
([u16 key-file length][key file][password file]), made like the end-to-end
tests make them.
"""
import os
import pathlib
import struct
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]

SUCCESS, FAILURE, RECORD, ENDSTATEMENT, ENDREQUEST = 8, 9, 10, 11, 12
ERROR, DATAINFO, MULTIPART, ENDMULTIPART, DATAINFOX = 49, 71, 144, 145, 146
STATEMENTINFO, STATEMENTINFOEND, RESULTSET, STMTSTATUS, PREPINFO = 169, 170, 172, 205, 86
END_MESSAGE = 0xFFFF


def parcel(flavor, body=b""):
    return struct.pack(">HH", flavor, len(body)) + body


def end_message():
    return struct.pack(">H", END_MESSAGE)


def success(statement, count, activity=1, warning=0, text=b""):
    return parcel(SUCCESS, struct.pack(">HIHHHH", statement, count, warning, 0, activity, len(text)) + text)


def failure(flavor, statement, code, text):
    return parcel(flavor, struct.pack(">HHHH", statement, 0, code, len(text)) + text)


def stmt_status(statement, count, activity=1, items=b""):
    return parcel(STMTSTATUS, struct.pack(">BBHIHHQII", 0, 2, 0, statement, 0, activity, count, 3, 0) + items)


# (raw type, short length field, X length field, one present value)
COLUMNS = [
    (497, struct.pack(">H", 4), struct.pack(">Q", 4), struct.pack(">i", 42)),
    (449, struct.pack(">H", 20), struct.pack(">Q", 20), struct.pack(">H", 5) + b"hello"),
    (485, bytes([9, 2]), bytes([0, 0, 0, 9, 0, 0, 0, 2]), struct.pack(">i", 12345)),
    (481, struct.pack(">H", 8), struct.pack(">Q", 8), struct.pack(">d", 1.5)),
    (753, struct.pack(">H", 4), struct.pack(">Q", 4), struct.pack(">i", 1240101)),
    (693, struct.pack(">H", 8), struct.pack(">Q", 8), b"12:34:56"),
    (601, struct.pack(">H", 8), struct.pack(">Q", 8), struct.pack(">q", -7)),
    (409, struct.pack(">H", 0), struct.pack(">Q", 1 << 20), struct.pack(">Q", 3) + b"abc"),
]


def datainfo(cols, extended=False):
    body = struct.pack(">I" if extended else ">H", len(cols))
    for raw, short, ext, _ in cols:
        body += struct.pack(">H", raw) + (ext if extended else short)
    return parcel(DATAINFOX if extended else DATAINFO, body)


def record(cols, nulls=0):
    n = (len(cols) - 1) // 8 + 1
    body = nulls.to_bytes(n, "big")
    for _, _, _, value in cols:
        body += value
    return body


def result_set(statement, cols, rows=2, extended=False):
    out = success(statement, rows) + datainfo(cols, extended)
    for i in range(rows):
        out += parcel(RECORD, record(cols, nulls=0x40 if i else 0))
    return out + parcel(ENDSTATEMENT)


def response_seeds():
    cols = COLUMNS[:3]
    yield "two_sets", bytes([3]) + result_set(1, cols) + result_set(2, COLUMNS[3:7]) + parcel(ENDREQUEST)
    yield "x_form", bytes([3]) + result_set(1, COLUMNS, extended=True) + parcel(ENDREQUEST)
    yield "cut", bytes([3]) + result_set(1, cols, rows=1) + end_message() + result_set(2, cols) + parcel(ENDREQUEST)
    yield "cancel", bytes([1]) + result_set(1, cols, rows=3) + end_message() + success(0, 0)
    row = record(cols)
    yield "multipart", bytes([3]) + success(1, 1) + datainfo(cols) + parcel(MULTIPART, row[:5]) + \
        parcel(MULTIPART, row[5:]) + parcel(ENDMULTIPART) + parcel(ENDSTATEMENT) + parcel(ENDREQUEST)
    yield "failure", bytes([3]) + failure(FAILURE, 1, 3807, b"Object 't' does not exist.") + parcel(ENDREQUEST)
    yield "warning", bytes([3]) + success(1, 0, warning=7980, text=b"careful") + parcel(ENDSTATEMENT) + \
        failure(ERROR, 2, 3747, b"only a warning") + parcel(ENDREQUEST)
    item = struct.pack(">HI", 1, 12) + struct.pack(">HHI", 5526, 7, 4) + b"warn"
    yield "status", bytes([3]) + stmt_status(1, 1 << 33, items=item) + datainfo(cols) + \
        parcel(RECORD, record(cols)) + parcel(ENDSTATEMENT) + parcel(ENDREQUEST)
    info = struct.pack(">HH", 1, 2) + struct.pack(">H", 497) + bytes(60)
    yield "statementinfo", bytes([3]) + success(1, 1) + parcel(STATEMENTINFO, info) + parcel(STATEMENTINFOEND) + \
        parcel(RECORD, struct.pack(">Bi", 0, 1)) + parcel(ENDSTATEMENT) + parcel(ENDREQUEST)
    yield "resultset", bytes([3]) + success(1, 0, activity=105) + parcel(ENDSTATEMENT) + success(2, 1) + \
        parcel(RESULTSET, bytes(8)) + datainfo(cols) + parcel(RECORD, record(cols)) + parcel(ENDSTATEMENT) + \
        parcel(ENDREQUEST)
    yield "raw", bytes([7]) + result_set(1, cols) + parcel(ENDREQUEST)


def stored_password_seeds():
    sys.path.insert(0, str(ROOT / "tests" / "e2e"))
    import pwfiles
    with tempfile.TemporaryDirectory() as d:
        for mode, mac in (("CBC", "HmacSHA256"), ("CFB", "HmacSHA1"), ("OFB", "HmacSHA256")):
            _, key_path, pass_path = pwfiles.make_pair(d, password="fuzz-pw", mode=mode, mac=mac,
                                                       key_size=32 if mode == "OFB" else 16,
                                                       style="crlf" if mode == "CFB" else None)
            key, pw = pathlib.Path(key_path).read_bytes(), pathlib.Path(pass_path).read_bytes()
            yield mode, struct.pack(">H", len(key)) + key + pw


def main(argv):
    target, out = argv[1], pathlib.Path(argv[2])
    out.mkdir(parents=True, exist_ok=True)
    seeds = {"response": response_seeds, "stored_password": stored_password_seeds}[target]
    for name, data in seeds():
        (out / f"seed_{name}").write_bytes(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
