"""ctypes declarations of the library's 39 exported functions, and helpers
that call them the way the language packages do.

Texts and buffers the library hands out are freed through the library
(goFreePointer, jsgoFreePointer, rgoFreeCharPointer, rgoFreeRawPointer).
"""
import ctypes
import os
import re
import subprocess
from ctypes import (POINTER, byref, c_char, c_char_p, c_int32, c_int64, c_uint16, c_uint64, c_void_p)

u64, i32, i64, u16 = c_uint64, c_int32, c_int64, c_uint16
P = POINTER
text_out = P(c_void_p)  # char**: kept as a raw address so the test can free it

SIGNATURES = {
    "goParseParams": [c_char_p, text_out, P(u64)],
    "jsgoParseParams": [c_char_p, text_out, P(u64)],
    "rgoParseParams": [P(c_char_p), P(i32), P(u64), P(u64), P(i32)],
    "goCombineJSON": [c_char_p, c_char_p, text_out, text_out],
    "rgoCombineJSON": [P(c_char_p), P(c_char_p), P(i32), P(u64), P(i32), P(u64)],
    "goGetRandomBytes": [u64, i32, text_out, text_out],
    "rgoGetRandomBytes": [P(u64), P(i32), P(i32), P(u64), text_out],
    "goCreateConnection": [u64, c_char_p, c_char_p, text_out, P(u64)],
    "jsgoCreateConnection": [u64, c_char_p, c_char_p, text_out, P(u64)],
    "rgoCreateConnection": [P(u64), P(c_char_p), P(c_char_p), P(i32), P(u64), P(u64)],
    "goCloseConnection": [u64, u64, text_out],
    "jsgoCloseConnection": [u64, u64, text_out],
    "rgoCloseConnection": [P(u64), P(u64), P(i32), P(u64)],
    "goPingConnection": [u64, u64, P(i32)],
    "jsgoPingConnection": [u64, u64, P(i32)],
    "rgoPingConnection": [P(u64), P(u64), P(i32)],
    "goCancelRequest": [u64, u64, text_out],
    "jsgoCancelRequest": [u64, u64, text_out],
    "goCreateRows": [u64, u64, c_char_p, u64, c_void_p, text_out, P(u64)],
    "jsgoCreateRows": [u64, u64, c_char_p, u64, c_void_p, text_out, P(u64)],
    "rgoCreateRows": [P(u64), P(u64), P(c_char_p), P(u64), c_void_p, P(i32), P(u64), P(u64)],
    "goResultMetaData": [u64, u64, text_out, P(u64), P(u16), text_out, P(i32), text_out],
    "jsgoResultMetaData": [u64, u64, text_out, P(u64), P(i32), text_out],
    "rgoResultMetaData": [P(u64), P(u64), P(i32), P(u64), P(u64), P(i32), text_out],
    "goResultPOSIXlt": [u64, u64, text_out, P(i32)],
    "rgoResultPOSIXlt": [P(u64), P(u64), P(i32), P(u64), P(i32)],
    "goFetchRow": [u64, u64, text_out, P(i32), text_out],
    "jsgoFetchRow": [u64, u64, text_out, P(i64), text_out, i64],
    "rgoFetchRows": [P(u64), P(u64), P(i32), P(u64), P(i64), c_void_p, P(i64), text_out],
    "goNextResult": [u64, u64, text_out, P(c_char)],
    "jsgoNextResult": [u64, u64, text_out, P(c_char)],
    "rgoNextResult": [P(u64), P(u64), P(i32), P(u64), P(c_char_p)],
    "goCloseRows": [u64, u64, text_out],
    "jsgoCloseRows": [u64, u64, text_out],
    "rgoCloseRows": [P(u64), P(u64), P(i32), P(u64)],
    "goFreePointer": [u64, c_void_p],
    "jsgoFreePointer": [u64, c_void_p],
    "rgoFreeCharPointer": [P(u64), P(i32), P(u64), P(c_char_p)],
    "rgoFreeRawPointer": [P(u64), P(i32), P(u64), c_void_p],
}

EXPORTED_NAMES = sorted(SIGNATURES)


def uses_sanitizer(path):
    try:
        out = subprocess.run(["ldd", path], capture_output=True, text=True, check=False).stdout
    except OSError:
        return False
    return "libasan" in out or "libubsan" in out


def load(path):
    lib = ctypes.CDLL(os.path.abspath(path))
    for name, args in SIGNATURES.items():
        fn = getattr(lib, name)
        fn.argtypes = args
        fn.restype = None
    return lib


class Api:
    """Calls of the three families with the callers' conventions."""

    def __init__(self, lib):
        self.lib = lib

    # --- texts handed out -------------------------------------------------
    def take_go_text(self, addr, free="goFreePointer"):
        """Copies the text at addr and frees it with the family's function."""
        if not addr:
            return None
        s = ctypes.string_at(addr)
        getattr(self.lib, free)(0, c_void_p(addr))
        return s.decode("utf-8", "replace")

    def take_r_text(self, count, addr):
        """Copies an R (count, address) text out with rgoFreeCharPointer."""
        if count == 0 and addr == 0:
            return None
        dest = ctypes.create_string_buffer(max(count, 1))
        self.lib.rgoFreeCharPointer(byref(u64(0)), byref(i32(count)), byref(u64(addr)),
                                    byref(ctypes.cast(dest, c_char_p)))
        assert dest.raw[count - 1:count] == b"\0", "the count includes the terminating NUL"
        return dest.raw[:count - 1].decode("utf-8", "replace")

    # --- general and JavaScript families ---------------------------------
    def parse_params(self, params, family="go", log_init=12345):
        err, log = c_void_p(None), u64(log_init)
        getattr(self.lib, family + "ParseParams")(params.encode(), byref(err), byref(log))
        return self.take_go_text(err.value), log.value

    def create(self, params, log=0, version="1.0.0-test", family="go", handle_init=0):
        """version None passes NULL."""
        err, h = c_void_p(None), u64(handle_init)
        text = None if version is None else version.encode()
        getattr(self.lib, family + "CreateConnection")(log, text, params.encode(), byref(err), byref(h))
        return self.take_go_text(err.value, family + "FreePointer"), h.value

    def close(self, handle, log=0, family="go"):
        err = c_void_p(None)
        getattr(self.lib, family + "CloseConnection")(log, handle, byref(err))
        return self.take_go_text(err.value, family + "FreePointer")

    def ping(self, handle, log=0, family="go", status_init=7):
        st = i32(status_init)
        getattr(self.lib, family + "PingConnection")(log, handle, byref(st))
        return st.value

    def cancel(self, handle, log=0, family="go", err_init=None):
        err = c_void_p(err_init)
        getattr(self.lib, family + "CancelRequest")(log, handle, byref(err))
        return err.value

    def combine(self, a, b):
        err, out = c_void_p(None), c_void_p(None)
        self.lib.goCombineJSON(a.encode(), b.encode(), byref(err), byref(out))
        return self.take_go_text(err.value), self.take_go_text(out.value)

    def random(self, count, log=0):
        err, buf = c_void_p(None), c_void_p(None)
        self.lib.goGetRandomBytes(log, count, byref(err), byref(buf))
        return self.take_go_text(err.value), buf.value

    # --- R family -----------------------------------------------------------
    def r_parse_params(self, params):
        n, p, log, imm = i32(-1), u64(1), u64(999), i32(-1)
        self.lib.rgoParseParams(byref(c_char_p(params.encode())), byref(n), byref(p), byref(log), byref(imm))
        return self.take_r_text(n.value, p.value), log.value, imm.value

    def r_combine(self, a, b):
        ne, pe, nc, pc = i32(-1), u64(1), i32(-1), u64(1)
        self.lib.rgoCombineJSON(byref(c_char_p(a.encode())), byref(c_char_p(b.encode())), byref(ne), byref(pe),
                                byref(nc), byref(pc))
        return self.take_r_text(ne.value, pe.value), self.take_r_text(nc.value, pc.value)

    def r_create(self, params, log=0, version="1.0.0-test"):
        n, p, h = i32(-1), u64(1), u64(0)
        self.lib.rgoCreateConnection(byref(u64(log)), byref(c_char_p(version.encode())),
                                     byref(c_char_p(params.encode())), byref(n), byref(p), byref(h))
        return self.take_r_text(n.value, p.value), h.value

    def r_close(self, handle, log=0):
        n, p = i32(-1), u64(1)
        self.lib.rgoCloseConnection(byref(u64(log)), byref(u64(handle)), byref(n), byref(p))
        return self.take_r_text(n.value, p.value)

    def r_ping(self, handle, log=0):
        st = i32(7)
        self.lib.rgoPingConnection(byref(u64(log)), byref(u64(handle)), byref(st))
        return st.value

    def r_random(self, count, log=0):
        n, p, buf = i32(-1), u64(1), c_void_p(None)
        self.lib.rgoGetRandomBytes(byref(u64(log)), byref(i32(count)), byref(n), byref(p), byref(buf))
        return self.take_r_text(n.value, p.value), buf.value


LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d\.\d\d:\d\d:\d\d\.\d{3} \[thread \d+\] (\w+)-(\w+) ([^ /:]+):(\d+) (.*)$")


def log_lines(out):
    """(tag, level, file, message) of every log line; fails on a line of another form."""
    result = []
    for line in out.splitlines():
        m = LOG_LINE.match(line)
        assert m, f"not a log line: {line!r}"
        result.append((m.group(1), m.group(2), m.group(3), m.group(5)))
    return result


def log_messages(out):
    return [m for (_, _, _, m) in log_lines(out)]
