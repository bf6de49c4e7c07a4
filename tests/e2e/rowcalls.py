"""The rows calls of one family (go, jsgo, rgo) as the language packages
make them: create rows, result metadata, fetch, next result, close rows."""
import ctypes
import struct
from ctypes import byref, c_char, c_char_p, c_void_p

from ostrelda_ctypes import i32, i64, u16, u64
from rowformat import read_metadata, read_rows


class Rows:
    """The rows calls of one family on the test library."""

    # The rows handles (with their library) whose last fetch met the end of their result set or failed, or
    # whose goNextResult answered N, for every family (a test may mix them on one handle): the next fetch
    # finds the cursor closed (but at the end of a result set that another follows).
    met_end = set()

    def __init__(self, api, family):
        self.api, self.lib, self.family = api, api.lib, family
        self.prefix = {"go": "go", "js": "jsgo", "r": "rgo"}[family]
        self.activity = None  # (type, name) of the last go-family metadata call

    def take_buffer(self, addr, count):
        if not addr:
            return None
        data = ctypes.string_at(addr, count)
        self.lib.goFreePointer(0, c_void_p(addr))
        return data

    def create(self, conn, sql, buf, log=0, count=None):
        """(error, rows handle); sql: a text, bytes sent as they are, or None for a NULL text."""
        count = len(buf) if count is None else count
        text = sql.encode() if isinstance(sql, str) else sql
        if self.family == "r":
            n, p, h = i32(-1), u64(1), u64(0)
            self.lib.rgoCreateRows(byref(u64(log)), byref(u64(conn)), byref(c_char_p(text)),
                                   byref(u64(count)), buf, byref(n), byref(p), byref(h))
            return self.api.take_r_text(n.value, p.value), h.value
        e, h = c_void_p(None), u64(0)
        getattr(self.lib, self.prefix + "CreateRows")(log, conn, text, count, buf, byref(e), byref(h))
        return self.api.take_go_text(e.value), h.value

    def posixlt(self, rows):
        """(error, the rows' POSIXlt flag) of goResultPOSIXlt, which reads the flag alone: it never waits
        for the rows' connection, and tells at once whether the handle is registered."""
        e, n = c_void_p(None), i32(-1)
        self.lib.goResultPOSIXlt(0, rows, byref(e), byref(n))
        return self.api.take_go_text(e.value), n.value

    def metadata(self, rows):
        """(error, activity count, columns)."""
        count, n, meta = u64(0), i32(-1), c_void_p(None)
        if self.family == "r":
            en, ep = i32(-1), u64(1)
            self.lib.rgoResultMetaData(byref(u64(0)), byref(u64(rows)), byref(en), byref(ep), byref(count),
                                       byref(n), byref(meta))
            err = self.api.take_r_text(en.value, ep.value)
        elif self.family == "js":
            e = c_void_p(None)
            self.lib.jsgoResultMetaData(0, rows, byref(e), byref(count), byref(n), byref(meta))
            err = self.api.take_go_text(e.value)
        else:
            e, t, name = c_void_p(None), u16(0), c_void_p(None)
            self.lib.goResultMetaData(0, rows, byref(e), byref(count), byref(t), byref(name), byref(n), byref(meta))
            err = self.api.take_go_text(e.value)
            if not err:
                self.activity = (t.value, self.api.take_go_text(name.value))
        data = self.take_buffer(meta.value, n.value) if not err else None
        return err, count.value, (read_metadata(data) if data is not None else None)

    def fetch(self, rows, desired=-1, log=0, more=False, ended=False):
        """(error, rows or None for end of data) of one fetch call with the log mask given, checking the R
        family's row count: it comes with a buffer of that many rows, and as 0 from the call that meets the end
        of a result set without a row (and from every such call while another result set follows: more). A
        call that fails, one that asks for no row, one after a call that met the end of the last result set
        or failed, or after goNextResult answered N (the cursor closed then), and one on rows that a cancel
        ended before it began (ended) leave it as it was (-7 here); so does a call that fails after the rows
        of an earlier batch call, whose failure it answers."""
        key = (id(self.lib), rows)
        err, got = self._fetch(rows, desired, log, more or key not in Rows.met_end, ended)
        batch = self.family != "go" and (desired == -1 or (desired > 0 and got is not None and len(got) < desired))
        if err is not None or (desired != 0 and (got is None or batch)):
            Rows.met_end.add(key)
        return err, got

    def _fetch(self, rows, desired, log, open_at_end, ended):
        if self.family == "go":
            e, n, p = c_void_p(None), i32(-7), c_void_p(None)
            self.lib.goFetchRow(log, rows, byref(e), byref(n), byref(p))
            err = self.api.take_go_text(e.value)
            data = self.take_buffer(p.value, n.value)
            return err, (read_rows(data, batch=False) if data is not None else None)
        if self.family == "js":
            e, n, p = c_void_p(None), i64(-7), c_void_p(None)
            self.lib.jsgoFetchRow(log, rows, byref(e), byref(n), byref(p), desired)
            err = self.api.take_go_text(e.value)
            data = self.take_buffer(p.value, n.value)
            return err, (read_rows(data) if data is not None else None)
        en, ep, rc, n, p = i32(-1), u64(1), i64(-7), i64(-7), c_void_p(None)
        want = struct.pack(">q", desired)
        self.lib.rgoFetchRows(byref(u64(log)), byref(u64(rows)), byref(en), byref(ep), byref(rc), want, byref(n),
                              byref(p))
        err = self.api.take_r_text(en.value, ep.value)
        data = self.take_buffer(p.value, n.value)
        if data is not None:
            assert rc.value == len(read_rows(data, le=True))
        elif err is not None:
            assert rc.value == -7, f"a row count of {rc.value} with the error {err}"
        else:
            stored = desired != 0 and open_at_end and not ended
            assert rc.value == (0 if stored else -7), f"a row count of {rc.value} with no buffer"
        return err, (read_rows(data, le=True) if data is not None else None)

    def fetch_all(self, rows, more=False):
        """Every row left of the current result set (more: another result set follows)."""
        out = []
        while True:
            err, got = self.fetch(rows, more=more)
            assert err is None
            if not got:
                return out
            out.extend(got)

    def next_result(self, rows):
        err, avail = self._next_result(rows)
        (Rows.met_end.discard if avail == b"Y" else Rows.met_end.add)((id(self.lib), rows))
        return err, avail

    def _next_result(self, rows):
        if self.family == "r":
            en, ep = i32(-1), u64(1)
            avail = ctypes.create_string_buffer(b"?")
            self.lib.rgoNextResult(byref(u64(0)), byref(u64(rows)), byref(en), byref(ep),
                                   byref(ctypes.cast(avail, c_char_p)))
            return self.api.take_r_text(en.value, ep.value), avail.raw[:1]
        e, avail = c_void_p(None), c_char(b"?")
        getattr(self.lib, self.prefix + "NextResult")(0, rows, byref(e), byref(avail))
        return self.api.take_go_text(e.value), avail.value

    def close(self, rows):
        Rows.met_end.discard((id(self.lib), rows))
        if self.family == "r":
            en, ep = i32(-1), u64(1)
            self.lib.rgoCloseRows(byref(u64(0)), byref(u64(rows)), byref(en), byref(ep))
            return self.api.take_r_text(en.value, ep.value)
        e = c_void_p(None)
        getattr(self.lib, self.prefix + "CloseRows")(0, rows, byref(e))
        return self.api.take_go_text(e.value)


# Call mixes for read_mixed. A goFetchRow without log bits hands out the rows that a call before it wrote
# ahead while it held the cursor's lock; every other step on the rows (a fetch with DEBUG lines, a js or r
# batch, goNextResult, closing) puts the rows not handed out back first, so the rows read stay the same.
CALL_MIXES = {
    "debug": [("go", 2)],
    "quiet": [("go", 0)],
    "quiet then debug": [("go", 0)] * 5 + [("go", 2)] + [("go", 0)] * 3,
    "quiet with batches": [("go", 0), ("go", 0), ("js", 3), ("go", 0), ("meta", 0), ("r", 5), ("go", 0),
                           ("go", 2), ("js", 1), ("go", 0), ("r", 1)],
    "quiet with long batches": [("go", 0)] * 3 + [("js", 70), ("go", 0), ("r", 40)],
}


def read_mixed(api, h, calls, at_least=None, more=False):
    """The rows of h's current result set read call by call, the calls taken in turn from calls (cycling):
    ("go", log mask) one goFetchRow, ("js", n) / ("r", n) a jsgoFetchRow / rgoFetchRows batch of n rows (-1: all),
    ("meta", 0) goResultMetaData between fetches (the columns must stay those of the first such call).
    Reads to the end of the data, or stops once at least at_least rows came (more: another result set
    follows). Every call must succeed."""
    families = {f: Rows(api, f) for f in ("go", "js", "r")}
    got, columns, i = [], None, 0
    while at_least is None or len(got) < at_least:
        kind, arg = calls[i % len(calls)]
        i += 1
        if kind == "meta":
            err, _, cols = families["go"].metadata(h)
            assert err is None, err
            columns = columns or cols
            assert cols == columns
            continue
        err, rows = families[kind].fetch(h, log=arg) if kind == "go" else families[kind].fetch(h, desired=arg,
                                                                                              more=more)
        assert err is None, (kind, arg, len(got), err)
        if not rows:
            return got
        assert len(rows) == 1 if kind == "go" else arg == -1 or len(rows) <= arg, (kind, arg, len(rows))
        got.extend(rows)
    return got


def read_two_results(api, conn, sql, calls, cut=None):
    """The rows of the two result sets of sql, each read with read_mixed and the calls given; goNextResult
    moves on once at least cut rows of the first came (None: at its end)."""
    go = Rows(api, "go")
    err, h = go.create(conn, sql, b"Z")
    assert err is None, err
    first = read_mixed(api, h, calls, at_least=cut, more=True)
    assert go.next_result(h) == (None, b"Y")
    second = read_mixed(api, h, calls)
    assert go.next_result(h) == (None, b"N")
    assert go.close(h) is None
    return first, second
