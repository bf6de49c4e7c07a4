"""Seed inputs of the fuzz targets over the driver's readers (run_fuzz.sh).

    /usr/bin/python3 tests/fuzz/fuzz_seeds.py TARGET CORPUS_DIR

response: answers in the target's input form (a mode byte, then parcels as
[u16 flavor][u16 length][body], flavor 0xFFFF ending a message): result sets of
several column types in the short and X metadata forms and StatementInfo, a
multipart row, statement status, a failure, a warning, an answer cut into
messages. stored_password: a valid key and password file pair of each mode
([u16 key-file length][key file][password file]), made like the end-to-end
tests make them. bind_buffer: a mode byte and bind buffers of every letter in
both byte orders, batches, declared parameter types. con_params: parameter
texts. record_walk: plans of every record form, narrow and wider than a word
of columns, with records that fit them.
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
ELICITDATA, ELICITFILE, ELICITDATARECEIVED = 150, 151, 152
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


def elicit_file(name, language=0, file_type=1, supplied=0):
    return parcel(ELICITFILE, bytes([language, file_type, supplied, 0]) + struct.pack(">H", len(name)) + name)


def elicit_data(token):
    return parcel(ELICITDATA, struct.pack(">i", token))


def elicit_seeds():
    done = success(1, 1) + parcel(ENDSTATEMENT) + parcel(ENDREQUEST)
    received = parcel(ELICITDATARECEIVED) + end_message()
    # The file of 10,000 bytes goes in three chunks; each reply but the last is not read.
    yield "file", bytes([8]) + elicit_file(b"elicit-in.txt") + end_message() + received * 2 + done
    yield "folder", bytes([8]) + elicit_file(b".") + end_message() + done
    yield "devnull", bytes([8]) + elicit_file(b"/dev/null") + end_message() + done
    yield "unnamed", bytes([8]) + elicit_file(b"/etc/hostname") + end_message() + done
    # The text (token 1) in nine chunks, the byte string (token 2) in five.
    yield "text", bytes([1 | 8]) + elicit_data(1) + end_message() + received * 8 + done
    yield "both", bytes([3 | 8]) + elicit_data(1) + end_message() + received * 8 + elicit_data(2) + \
        end_message() + received * 4 + done
    yield "file_then_data", bytes([2 | 8]) + elicit_file(b"elicit-in.txt") + end_message() + received * 2 + \
        elicit_data(1) + end_message() + received * 4 + done
    yield "unknown_token", bytes([1]) + elicit_data(9) + end_message() + done
    yield "too_many", bytes([0]) + (elicit_file(b".") + end_message()) * 5 + done
    yield "raw", bytes([1 | 4 | 8]) + elicit_data(1) + end_message() + received * 8 + done


def split_parcels(raw):
    """Standard parcels (header length counts the header) in the seed form."""
    out, i = b"", 0
    while i < len(raw):
        flavor, length = struct.unpack_from(">HH", raw, i)
        out += parcel(flavor, raw[i + 4:i + length])
        i += length
    return out


def logon_seeds():
    import json
    sys.path.insert(0, str(ROOT))
    from testgw import config as gwconfig
    cfg = gwconfig.load()
    config_reply = split_parcels(b"".join(gwconfig.config_reply_parcels(cfg))) + end_message()
    fixtures = json.loads((ROOT / "tests/security/fixtures/ldap_jwt/ldap_jwt_fixtures.json").read_text())
    negresp = bytes.fromhex("e115e010e00ec009" "2a864886f712010202" "c10101c10102")
    assign = bytes(92) + struct.pack(">H", 7) + bytes(2)

    def sso(token):
        return parcel(134, struct.pack(">IH", 0, len(token)) + token)

    connect = success(0, 0, activity=0) + parcel(89, struct.pack(">I", 77)) + \
        parcel(206, struct.pack(">BBHI", 0, 0, 0, 0)) + end_message()
    refused = failure(FAILURE, 0, 8017, b"The UserId, Password or Account is invalid.") + end_message()
    for mode, name, token in ((0, "ldap", bytes.fromhex(fixtures["ldap"]["server_token"])),
                              (1, "jwt", bytes.fromhex(fixtures["jwt"]["server_token"])),
                              (2, "qznego", negresp), (3, "krb5", b"\x60\x03\x06\x01\x00")):
        first = parcel(101, assign) + sso(token) + end_message()
        yield name, bytes([mode]) + config_reply + first + parcel(134, struct.pack(">IH", 0, 1) + b"\x01") + \
            end_message() + connect
        yield name + "_refused", bytes([mode]) + config_reply + first + refused
        yield name + "_short", bytes([mode]) + config_reply + parcel(101, assign[:20]) + end_message()


def bulk_answers_seeds():
    import random
    def text(t):
        return bytes([1, len(t)]) + t
    cols = [text(b"")] * 125
    cols[4], cols[43], cols[74], cols[124] = text(b"db0"), text(b"=T> a=1; =S> b=2;"), text(b"db1"), text(b" s ")
    help_row = bytes([125]) + b"".join(cols)
    workload = bytes([2]) + text(b"Y") + bytes([2, 0, 0, 0, 3])
    rnd = random.Random(31)
    for mode in (0, 1, 2, 4, 8, 9):
        # Sessions open, three data sessions granted, then every answer a count.
        yield f"counts_{mode}", bytes([mode]) + help_row + workload + bytes([0, 0, 3, 0, 0, 0]) + bytes(400)
        yield f"random_{mode}", bytes([mode]) + help_row + workload + bytes([0, 0, 2, 0, 0]) + \
            bytes(rnd.randrange(256) for _ in range(600))
    # Error-table rows: (ErrorCode, ErrorFieldName, RowNumber as 4 bytes).
    row = bytes([3, 2, 0, 0, 0x0a, 0x71]) + text(b"F_b") + bytes([4, 4, 0, 0, 0, 3])
    yield "error_rows", bytes([0]) + bytes([0, 0]) + bytes([0, 0, 2, 0, 0]) + \
        (bytes([0, 1, 4 << 2 | 1]) + row * 4) * 20


def bind_value(letter, payload=b"", le=False, length=True):
    """One value of a bind buffer: the letter, len (for the letters with one) and the payload."""
    if not length:
        return letter + payload
    return letter + struct.pack("<Q" if le else ">Q", len(payload)) + payload


def bind_row(values):
    return b"".join(values) + b"Z"


def bind_buffer_seeds():
    # Mode: 0x01 little-endian, 0x02 run a request, 0x0C its SQL text.
    for le in (False, True):
        order = "<" if le else ">"
        long_value = bind_value(b"L", b"-42", le) if le else bind_value(b"L", struct.pack(">q", -42), length=False)
        every = [bind_value(b"B", b"\x00\xffab", le), bind_value(b"D", struct.pack(order + "d", -2.5), length=False),
                 bind_value(b"I", struct.pack(order + "i", -2), length=False), long_value,
                 bind_value(b"M", b"1.50", le), b"N", bind_value(b"S", "h\u00e9llo".encode(), le),
                 bind_value(b"U", b"2024-02-29", le), bind_value(b"V", b"10:11:12.5", le),
                 bind_value(b"W", b"10:11:12+05:30", le), bind_value(b"X", b"2024-01-02 03:04:05", le),
                 bind_value(b"Y", b"2024-01-02 03:04:05-08:00", le)]
        name = "le" if le else "be"
        yield f"every_letter_{name}", bytes([int(le) | 2]) + bind_row(every) + b"Z"
        plain = [bind_row([bind_value(b"I", struct.pack(order + "i", i), length=False),
                           bind_value(b"S", b"row%d" % i, le) if i % 3 else b"N",
                           bind_value(b"B", bytes(range(i)), le)]) for i in range(5)]
        yield f"batch_{name}", bytes([int(le) | 2]) + b"".join(plain) + b"Z"
    declared = [bind_value(b"S", b"1.23456"), bind_value(b"S", b"2024-01-02 03:04:05.123"), bind_value(b"S", b"abcdefg"),
                bind_value(b"B", b"\x01\x02")]
    yield "declared_1", bytes([2 | 4]) + bind_row(declared) + b"Z"
    declared = [bind_value(b"S", b"2024-02-29"), bind_value(b"S", b"10:11:12.25+05:30"), bind_value(b"S", b"-12.5e3"),
                bind_value(b"S", b"2.5")]
    yield "declared_2", bytes([2 | 8]) + bind_row(declared) * 2 + b"Z"
    declared = [bind_value(b"L", struct.pack(">q", 70000), length=False), bind_value(b"S", b"1 02:03:04.5"),
                bind_value(b"S", b"(2024-01-02 03:04:05+00:00, 2024-01-03 03:04:05+00:00)"),
                bind_value(b"L", struct.pack(">q", 300), length=False)]
    yield "declared_3", bytes([2 | 12]) + bind_row(declared) + b"Z"
    yield "only_z", bytes([2]) + b"Z"
    yield "ragged", bytes([0]) + b"NZ" + bind_row([b"N", b"N"]) + b"ZQQ"
    yield "mixed_letters", bytes([0]) + bind_row([bind_value(b"I", bytes(4), length=False)]) + \
        bind_row([bind_value(b"L", bytes(8), length=False)]) + b"Z"
    yield "long_text", bytes([0]) + bind_row([bind_value(b"S", b"t" * 70000)]) * 2 + b"Z"
    yield "truncated", bytes([1]) + b"S\x05\x00\x00\x00\x00\x00\x00\x00ab"


CON_PARAMS = [
    '{"host":"db.example.com","user":"guest","password":"Sekr1t-pw","log":"3","immediate":"false"}',
    '{"HOST":" h ","DBS_Port":"1026","https_port":"8443","logmech":" ldap ","logdata":"authcid=u password=Sekr1t"}',
    '{"host":"h","http_proxy":"http://u:Sekr1t@proxy:3128","http_proxy_user":"pu","http_proxy_password":"Sekr1t",'
    '"https_proxy":"http://[::1]:3128","https_proxy_user":"su","https_proxy_password":"Sekr1t2",'
    '"proxy_bypass_hosts":"localhost|*.example.com"}',
    '{"host":"h","sslmode":"verify-full","sslcrc":"require","sslprotocol":"TLSv1.3",'
    '"sslcipher":"TLS_AES_256_GCM_SHA384","tmode":"ANSI","field_sep":"\\t","field_quote":"\\u00a7"}',
    '{"host":"h","host":"g"}',
    '{"host":"h","HOST":"g"}',
    '{"host":"h"} trailing',
    '{"host":"h","dbs_port":"0"}',
    '{"host":"h","https_port":"65536"}',
    '{"host":"h","dbs_port":1025,"cop":true,"user":null,"x":{"a":[1,2.5e3,-0]}}',
    '{"host":"h\\ud83d\\ude00","user":"\\u00e9\\n\\"","ostrelda_values":"false"}',
    'null',
    '[{"host":"h"}]',
    '\ufeff{"host":"h"}',
]


def con_params_seeds():
    for i, text in enumerate(CON_PARAMS):
        yield f"text_{i}", text.encode()


# The type table of record_walk_fuzz.cpp, in its order: (form, width); form
# 8, 2, 1 for the length prefixes, 0 fixed, None for no record form.
RECORD_TYPES = [(8, 1000)] * 4 + [(2, 100)] * 4 + [(2, 20), (2, 24)] + [(2, 100)] * 4 + [(1, 18)] + \
    [(0, 5), (0, 10), (0, 8), (0, 26), (0, 14), (0, 32), (0, 8), (0, 4), (0, 8), (0, 16), (0, 4), (0, 2), (0, 8),
     (0, 4), (0, 4), (0, 1), (0, 8), (0, 12), (0, 16), (0, 4), (0, 7), (0, 20), (0, 17), (0, 12)] + [(None, 4)] * 3
RECORD_WALK_FIELDS = 256  # kMaxFields of record_walk_fuzz.cpp


def walk_record(types, columns, rnd, nulls):
    out = bytearray()
    null_bytes = bytearray((columns - 1) // 8 + 1 if columns else 1)
    for i in range(columns):
        form, width = RECORD_TYPES[types[i % len(types)]]
        null = i in nulls
        if null:
            null_bytes[i // 8] |= 0x80 >> (i % 8)
        if form == 0:
            out += bytes(rnd.randrange(256) for _ in range(width))
        elif form == 1:  # NUMBER: a scale of a few digits, then the unscaled integer
            n = rnd.randrange(width + 1)
            value = rnd.randrange(-4, 39).to_bytes(2, "big", signed=True) + bytes(rnd.randrange(256) for _ in range(n))
            out += bytes([n]) + value[:n]
        elif form is not None:
            n = 0 if null and form == 8 else rnd.randrange(min(width, 40) + 1)
            out += n.to_bytes(form, "big") + bytes(rnd.randrange(48, 58) for _ in range(n))
    return bytes(null_bytes + out)


def record_walk_seeds():
    import random
    rnd = random.Random(7)
    plans = {
        "numbers": [21, 22, 23, 24, 25, 26, 27, 30],  # FLOAT, DECIMAL of 4, 8, 16 bytes, INTEGER ... BYTEINT
        "texts": [12, 13, 15, 16, 17, 18, 19, 20],    # VARCHAR, LONG VARCHAR, CHAR and the time texts
        "bytes": [4, 6, 0, 28, 7],                    # a locator, VARBYTE, BLOB, BYTE, LONG VARBYTE
        "dates": [29, 31, 32, 33, 8, 9, 14],          # integer DATE, periods, NUMBER
        "intervals": [34, 35, 36, 37, 38],
        "unsupported": [25, 39],
    }
    # The target walks at most RECORD_WALK_FIELDS fields of an input, so the
    # wide plans have as many records as fit them. Where values are built as
    # texts (every plan but numbers and texts), a wide record holds a value
    # in every eighth column and NULL in the others, so that one input stays
    # cheap.
    dense = ("numbers", "texts")
    for flags in (0, 1, 2, 3):
        for name, types in plans.items():
            for columns in (len(types), 70, 130):
                head = bytes([flags, 0xFF, columns, len(types) - 1]) + b"".join(bytes([t, 0xFF, 2]) for t in types)
                rows = b""
                for k in range(min(4, RECORD_WALK_FIELDS // columns)):
                    if columns == len(types) or name in dense:
                        nulls = {i for i in range(columns) if (i + k) % 5 == 0}
                    else:
                        nulls = {i for i in range(columns) if (i + k) % 8 != 0}
                    rec = walk_record(types, columns, rnd, nulls)
                    rows += struct.pack(">H", len(rec)) + rec
                yield f"{name}_{columns}_{flags}", head + rows
    # A row cut short, a width too wide for a word's minimum, and NUMBERs of
    # scales beyond a DECIMAL's (a scale of s makes a text of about s
    # characters: the widest, 32767, of 32 KB).
    head = bytes([0, 4, 3, 0]) + bytes([25, 0xFF, 0])
    yield "short", head + struct.pack(">H", 7) + bytes(7)
    head = bytes([0, 0xFF, 2, 1]) + bytes([15, 0xFE, 0, 25, 0xFF, 0])
    yield "too_wide", head + struct.pack(">H", 9) + bytes(9)
    head = bytes([1, 0xFF, 2, 0]) + bytes([14, 0xFF, 0])
    rec = bytes([0]) + bytes([3]) + (200).to_bytes(2, "big") + bytes([5]) + \
        bytes([3]) + (-200).to_bytes(2, "big", signed=True) + bytes([0xFB])
    yield "number_scales", head + struct.pack(">H", len(rec)) + rec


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
    seeds = {"response": response_seeds, "stored_password": stored_password_seeds, "elicit": elicit_seeds,
             "logon": logon_seeds, "bulk_answers": bulk_answers_seeds, "bind_buffer": bind_buffer_seeds,
             "con_params": con_params_seeds, "record_walk": record_walk_seeds}[target]
    for name, data in seeds():
        (out / f"seed_{name}").write_bytes(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
