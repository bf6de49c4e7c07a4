"""What a batch of bind values and a CSV import that something interrupts say
of each of their rows, against what the table holds.

Every row (every record of the file, the line of column names included) must
be named by exactly one class: stored (no line names it), refused by the
database, undone, not sent, or not known; a batch whose connection stands
names rows through its lines for {fn ostrelda_get_errors}. Each line of the
error must be one of the forms the README lists (ROW_LINE below), and the
classes must match the table seen on a second connection.

The table: batch and import, times the transaction modes, times the
interruptions (a cancel, the time limit, the piece's answer crossing the
cancel's Abort, the Abort never answered, both, the connection dropped
instead of the answer), times the piece they meet (first, middle, last).
The cases share one gateway: each has a table of its own and the request
fault that meets its piece, so they do not interfere; a held answer goes on
the Abort, never on a timer. The data is just past two pieces: a request
limit cuts 409 rows into pieces of 143, 143 and 123 (388 records of a file into
pieces of 136, 136 and 116).
"""
import json
import pathlib
import re
import threading

import pytest

from gwfixture import gateway  # noqa: F401
from gwprocess import RunningGateway
from rowcalls import Rows
from sharedgw import answer_fault
from test_batches import SMALL_LIMIT, bind_buffer, native, one_width_rows, select_all
from test_requests import NO_BINDS, run
from timescale import HANG_GUARD, scaled, time_limits, wait_until

# Many cases of a second or two each, sharing a gateway per part of the run.
pytestmark = pytest.mark.spread

PIECES = 3
# The rows of each kind and the pieces the request limit cuts them into: a batch's rows (an INTEGER and a
# text) and an import's records (two texts) differ in size.
SIZES = {"batch": [143, 143, 123], "import": [136, 136, 116]}
ROWS = {what: sum(sizes) for what, sizes in SIZES.items()}
# The bound of an Abort's answer that never comes (logon_timeout): it ends the cases whose Abort goes
# unanswered soon, and leaves a loaded machine time to log on.
ABORT_BOUND = max(2, int(scaled(2)))

MODES = {"DEFAULT": ("DEFAULT", False), "ANSI": ("ANSI", False), "DEFAULT, auto-commit off": ("DEFAULT", True),
         "ANSI, auto-commit off": ("ANSI", True)}
BREAKS = ["cancel", "time limit", "cross", "Abort unanswered", "cross, Abort unanswered", "dropped"]
WHATS = ["batch", "import"]
WHERE = {"first": 1, "middle": 2, "last": 3}
CASES = [(w, m, b, p) for w in WHATS for m in MODES for b in BREAKS for p in WHERE]


def piece_time_limits():
    """The time limits a time-limit case tries in turn: 1 s (scaled), then twice the one before, up to a third
    of the hang guard. The pieces before the one the limit must meet take milliseconds; a loaded machine
    that makes them outlast the limit lets the limit meet an earlier piece, which the gateway's log shows,
    and the case tries again with a longer one."""
    limit = max(1, round(scaled(1)))
    while limit <= HANG_GUARD / 3:
        yield limit
        limit *= 2


ATTEMPTS = len(list(piece_time_limits()))



def table(i, attempt=0):
    return f"t{i}" if attempt == 0 else f"t{i}a{attempt}"


def fault_of(brk, tbl, piece):
    """The request fault that meets the piece of the request into the table."""
    f = {"match": f"^INSERT INTO {tbl} VALUES", "skip": piece - 1, "times": 1}
    return dict(f, action="drop") if brk == "dropped" else answer_fault(f, brk)


# Each form of the README's table produced once: (what happens, batch or import, tmode, auto-commit off,
# the interruption and the piece it meets, the row made to fail (BAD) or a marker row left in the
# transaction before, the classes of the error's lines in order).
PAGE = [
    ("a row refused", "batch", "DEFAULT", False, None, 0, "duplicate", ["listed"]),
    ("a row refused, then the connection lost", "batch", "DEFAULT", False, "dropped", 3, "duplicate",
     ["not known", "some refused", "row"]),
    ("a row refused, then the connection lost in ANSI mode", "batch", "ANSI", False, "dropped", 3, "duplicate",
     ["undone", "row"]),
    ("the connection lost", "batch", "DEFAULT", False, "dropped", 2, None, ["not known", "not sent"]),
    ("an answer across the Abort", "import", "DEFAULT", False, "cross", 1, None, ["not sent"]),
    ("a piece the Abort undid", "import", "DEFAULT", False, "cancel", 2, None, ["undone"]),
    ("a bad value", "import", "DEFAULT", False, None, 0, "bad value", ["refused"]),
    ("a bad value, then the Abort undid the transaction", "import", "ANSI", False, "cancel", 3, "bad value",
     ["undone", "refused"]),
    ("a record of three fields", "import", "DEFAULT", False, None, 0, "three fields", ["not read"]),
    ("an Abort unanswered after earlier work", "batch", "DEFAULT", True, "Abort unanswered", 1, "marker",
     ["undone"]),
    # On a gateway of its own: the fault meets every COMMIT.
    ("a row refused, then the commit after the request lost", "batch", "ANSI", False, "commit lost", 0,
     "duplicate", ["some refused", "row", "commit not known"]),
    ("the commit after the request lost", "import", "ANSI", False, "commit lost", 0, None, ["commit not known"]),
]
# The gateway of the commit whose answer never comes (the commit runs to its end).
COMMIT_LOST = {"action": "hold_abort", "match": "^COMMIT$", "times": 1, "wait": HANG_GUARD, "seconds": None}


def page_table(name):
    return "p" + re.sub(r"\W", "_", name)


def gateway_config(faults):
    """Statement independence, a request limit that cuts the rows into three pieces, and the faults."""
    return {"config_response": {"features": {"StatementIndependenceSupport": 1},
                                "limits": {"MaxRequestSizeInBytes": SMALL_LIMIT}},
            "requests": {"faults": faults}}


@pytest.fixture(scope="module")
def shared(api, tmp_path_factory):
    """One gateway for every case, with each case's fault, and a second connection that looks at the tables."""
    faults = []
    for i, (what, mode, brk, where) in enumerate(CASES):
        for attempt in range(ATTEMPTS if brk == "time limit" else 1):
            faults.append(fault_of(brk, table(i, attempt), WHERE[where]))
    for name, what, tmode, off, brk, k, data, forms in PAGE:
        if brk and brk != "commit lost":
            faults.append(fault_of(brk, page_table(name), k))
    gw = RunningGateway(tmp_path_factory.mktemp("gw"), gateway_config(faults))
    err, checker = api.create(gw.params())
    assert err is None, err
    yield gw, checker
    api.close(checker)
    gw.stop()


class LogTail:
    """The gateway's log entries written after a point, read from where the last read ended (the log of the
    cases before grows large)."""

    def __init__(self, gw, offset=None):
        self.path, self.entries = gw.log_path, []
        self.offset = gw.log_path.stat().st_size if offset is None else offset

    def read(self):
        with open(self.path, "rb") as f:
            f.seek(max(self.offset - 1, 0))
            data = f.read()
        if self.offset > 0:
            begun, data = data[:1] != b"\n", data[1:]
        else:
            begun = False
        end = data.rfind(b"\n") + 1  # what follows the last line break is still being written
        lines = data[:end].split(b"\n")
        if begun:
            lines = lines[1:]  # the rest of an entry begun before the point
        self.offset += end
        self.entries += [json.loads(line) for line in lines if line.strip()]
        return self.entries

    def requests(self, tbl):
        """The row counts of the requests into the table the gateway received, in order."""
        return [len(e.get("rows") or []) for e in self.read()
                if e["event"] == "request" and e.get("text", "").startswith(f"INSERT INTO {tbl} VALUES")]

    def answer_held(self):
        """Whether the gateway holds an answer whose request's work it has done (cross, hold_abort)."""
        return any(e["event"] == "answer_held" for e in self.read())


# Row 150 of a batch (record 150 of a file, key 149) made to fail: its key taken ("duplicate", in a table
# whose key is unique), a value the column refuses ("bad value"), three fields ("three fields").
BAD = 150


def request_of(what, tbl, tmp_path, data=None):
    """(request text, bind buffer) of the batch or the import of ROWS rows into the table."""
    sql = f"INSERT INTO {tbl} VALUES (?, ?)"
    if what == "batch":
        rows = one_width_rows(ROWS[what])
        if data == "duplicate":
            rows[BAD - 1][0] = ("I", 1)
        return sql, bind_buffer(rows)
    records = [f"{r:03d},r{r:04d}" for r in range(1, ROWS[what] + 1)]
    records[BAD - 2] = {None: records[BAD - 2], "bad value": "x,bad", "three fields": "149,r0149,z"}[data]
    path = tmp_path / f"{tbl}.csv"
    path.write_text("a,b\n" + "".join(r + "\n" for r in records))
    return "{fn ostrelda_read_csv(%s)}%s" % (path, sql), NO_BINDS


# ---- reading an error ------------------------------------------------------------------------------

# The forms of the lines of a batch's or an import's error (the first line, and each after "Followed by "):
# the README's table of them, read from the page (so that the page and the library cannot drift apart),
# with the class each names its rows by, in the order of the table.
README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
FORM_CLASSES = ["listed", "not sent", "not sent", "undone", "undone", "some refused", "row", "not known", "refused",
                "not read", "commit not known", "commit not known"]
PLACEHOLDERS = {"F": r"(\d+)", "L": r"(\d+|the end of the file)", "R": r"(\d+)", "N": r"\d+", "T": r"\d+", "C": r"\d+",
                "...": r".*"}


def readme_forms():
    """The quoted lines of the README's table of the forms of a batch's error lines."""
    block = README.read_text().split("<!-- batch-error-forms -->\n", 1)[1].split("\n\n", 1)[0]
    return [re.match(r"\| `([^`]*)` \|", row).group(1) for row in block.splitlines() if row.startswith("| `")]


def form_pattern(phrase):
    """The pattern of a quoted form: F to L name the rows (L may be the end of an import's file), R a row,
    N, T and C numbers, and "..." the rest of the line."""
    out, at = "", 0
    for m in re.finditer(r"\b[FLRNTC]\b|\.\.\.$", phrase):
        out += re.escape(phrase[at:m.start()]) + PLACEHOLDERS[m.group(0)]
        at = m.end()
    return out + re.escape(phrase[at:])


ROW_LINE = list(zip(FORM_CLASSES, map(form_pattern, readme_forms())))
HEAD = re.compile(r"^\[Version [^\]]*\] \[Session \d+\] \[Ostrelda (?:SQL Driver|Database)\] \[Error (\d+)\] (.*)$")
END_OF_FILE = "the end of the file"


class Line:
    """One line of an error: its form (the index of the README's table row and its class), its code, the
    first row it names (None: it names none) and the last (END_OF_FILE, or None for a row's own line)."""

    def __init__(self, index, code, first, last):
        self.index, self.form, self.code, self.first, self.last = index, ROW_LINE[index][0], code, first, last

    def rows(self, total):
        return range(self.first, (total if self.last == END_OF_FILE else self.last or self.first) + 1)


def named_lines(err):
    """The error's lines, in order; a line of no form the README lists fails."""
    lines = err.split("\n")
    heads = [lines[0]] + [x[len("Followed by "):] for x in lines[1:] if x.startswith("Followed by ")]
    out = []
    for head in heads:
        m = HEAD.match(head)
        assert m, f"a line of no listed form: {head}\n{err}"
        for index, (_, pattern) in enumerate(ROW_LINE):
            f = re.fullmatch(pattern, m.group(2))
            if f:
                first = int(f.group(1)) if f.re.groups else None
                last = (f.group(2) if f.group(2) == END_OF_FILE else int(f.group(2))) if f.re.groups > 1 else None
                out.append(Line(index, int(m.group(1)), first, last))
                break
        else:
            pytest.fail(f"a line of no listed form: {head}\n{err}")
    return out


def get_errors_lines(go, conn, sql):
    """{row: code} of the lines {fn ostrelda_get_errors} answers for the request text."""
    text = native(go, conn, "{fn ostrelda_get_errors}" + sql)
    out = {}
    for line in filter(None, text.split("\n")):
        m = re.search(r"Batched statement (\d+) failed to execute because of Ostrelda (?:Database|SQL Driver) error "
                      r"(\d+)", line)
        assert m, line
        out[int(m.group(1))] = int(m.group(2))
    return out


def classes_named(err, lines, total, listed=None):
    """{row: class} of rows 1 to total that the lines of err name (a row no line names is stored): each row is
    named by one range. listed: {row: code} of the lines for ostrelda_get_errors, which the "listed" lines point
    at. A database error line names a refused row of a range that holds it; the reader's errors under a "not
    read" line name the records it could not read."""
    classes = {}
    # A line that names every row from the first as undone, first: the lines after it only say which of
    # those rows the database had refused, and why.
    whole = bool(lines) and lines[0].form == "undone" and lines[0].first == 1 and \
        lines[0].last in (END_OF_FILE, total)
    for line in lines:
        if line.form in ("row", "not read", "commit not known") or (whole and line.form == "refused"):
            continue
        for r in line.rows(total):
            assert r not in classes, f"row {r} is named twice"
            if line.form == "listed":
                code = listed.get(r)
                classes[r] = "stored" if code is None else "not executed" if code == 529 else "refused"
            else:
                classes[r] = "stored" if line.form == "some refused" else line.form
    held = {r for line in lines if line.form in ("some refused", "undone") for r in line.rows(total)}
    for line in lines:
        if line.form == "refused" and whole:
            assert set(line.rows(total)) <= held, f"rows {line.first} to {line.last} are not of the whole"
            classes.update((r, "refused") for r in line.rows(total))
        elif line.form == "row":
            assert line.first in held, f"row {line.first}'s error follows no range that holds it"
            classes[line.first] = "refused"
        elif line.form == "not read":
            for r in map(int, re.findall(r"parse error in record (\d+);", err)):
                assert r in line.rows(total), f"record {r} is not of the range {line.first} to {line.last}"
                classes[r] = "not read"
    # A commit after the request whose answer never came leaves what the lines leave stored not known.
    stored = "not known" if any(line.form == "commit not known" for line in lines) else "stored"
    return {r: stored if classes.get(r, "stored") == "stored" else classes[r] for r in range(1, total + 1)}


# ---- what each case must say --------------------------------------------------------------------------

def expected_classes(tmode, off, brk, k, pieces, total):
    """{row: class} the case must name: pieces holds the (first, last) rows of each piece."""
    held_open = tmode == "ANSI" or off  # the pieces wait in a transaction that a rollback or the session's end takes
    first_k, last_k = pieces[k - 1]
    if brk == "cross" or (brk == "cross, Abort unanswered" and not held_open):
        # The piece's own answer stands; nothing is sent after it.
        return {r: "stored" if r <= last_k else "not sent" for r in range(1, total + 1)}
    if held_open:
        # The Abort's answer, or the end of the session, rolled the transaction back.
        return {r: "undone" for r in range(1, total + 1)}
    if brk in ("cancel", "time limit"):
        return {r: "stored" if r < first_k else "undone" for r in range(1, total + 1)}
    # No answer came for the piece: it committed by itself, or not.
    return {r: "stored" if r < first_k else "not known" if r <= last_k else "not sent" for r in range(1, total + 1)}


def interrupt_code(brk):
    return {"time limit": 531, "dropped": 503}.get(brk, 530)


# ---- running a request ------------------------------------------------------------------------------

class Outcome:
    """One request into its table, on a connection of its own, interrupted as brk says at piece k."""

    def __init__(self, api, gw, checker, tmp_path, tbl, what, tmode, off, brk, k, data=None, limit=None,
                 marker=False):
        self.api, self.checker, self.tbl, self.what, self.off = api, checker, tbl, what, off
        self.go = go = Rows(api, "go")
        self.log = log = LogTail(gw)
        unanswered = brk in ("Abort unanswered", "cross, Abort unanswered", "commit lost")
        self.closed = unanswered or brk == "dropped"
        # The bound of an Abort's answer, and of the commit after the request (which sends an Abort).
        bounded = unanswered or brk == "commit rolled back"
        err, self.conn = api.create(gw.params(tmode=tmode, **({"logon_timeout": str(ABORT_BOUND)} if bounded
                                                              else {})))
        assert err is None, err
        key = "UNIQUE" if data == "duplicate" else ""
        assert run(go, checker, f"CREATE TABLE {tbl} (a INTEGER NOT NULL {key}, b VARCHAR(10))")[0] is None
        if off:
            assert run(go, self.conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_off}")[0] is None
        if marker:  # work of an earlier request in the transaction
            assert run(go, self.conn, f"INSERT INTO {tbl} (a, b) VALUES (0, 'marker')")[0] is None
        text, binds = request_of(what, tbl, tmp_path, data)
        canceller = None
        if brk in ("cancel", "cross", "Abort unanswered", "cross, Abort unanswered"):
            # The cancel comes once the gateway holds the piece's answer: with the piece's work done where the
            # answer goes on the Abort (cross, hold_abort), else once the piece came (the Abort stops it).
            ready = log.answer_held if brk != "cancel" else lambda: len(log.requests(tbl)) >= k

            def cancel():
                assert wait_until(ready), "no piece held"
                api.cancel(self.conn)
            canceller = threading.Thread(target=cancel)
            canceller.start()
        if limit is not None:
            text = "{fn ostrelda_request_timeout(%d)}%s" % (limit, text)
        if off and brk in COMMIT_EVENTS:
            text = "{fn ostrelda_commit}" + text  # the program asks for the commit after the request
        self.err, self.rows = go.create(self.conn, text, binds)
        if canceller:
            canceller.join(HANG_GUARD)
            assert not canceller.is_alive()
        # An import's records are numbered from the line of column names (record 1): record r holds key r - 1.
        self.shift = 1 if what == "import" else 0
        self.total = ROWS[what] + self.shift

    def pieces(self):
        """The (first, last) rows of each piece the gateway received."""
        out, first = [], 1 + self.shift
        for n in self.log.requests(self.tbl):
            out.append((first, first + n - 1))
            first += n
        if out and self.shift:
            out[0] = (1, out[0][1])
        return out

    def named(self):
        """(the error's lines, {row: class}) as the error names the rows."""
        if self.err is None:
            assert self.go.close(self.rows) is None
            return [], {r: "stored" for r in range(1, self.total + 1)}
        lines = named_lines(self.err)
        listed = None
        if self.what == "batch" and not self.closed:
            listed = get_errors_lines(self.go, self.conn, f"INSERT INTO {self.tbl} VALUES (?, ?)")
        else:
            assert "ostrelda_get_errors" not in self.err, self.err
        return lines, classes_named(self.err, lines, self.total, listed)

    def check_table(self, named):
        """The table, seen on the second connection, holds the rows stored and those whose outcome is not known
        (the gateway commits the work of a piece whose answer never came), and none other. What the connection
        kept in its open transaction is committed first; a closed connection kept nothing."""
        if self.off and not self.closed:
            assert run(self.go, self.conn, "{fn ostrelda_commit}")[0] is None
        stored = [r[0] for r in select_all(self.go, self.checker, f"SELECT a FROM {self.tbl} ORDER BY a")]
        assert stored == [r - self.shift for r, c in named.items() if c in ("stored", "not known") and r > self.shift]
        if self.closed:
            e, _ = self.go.create(self.conn, "SELECT 1", NO_BINDS)
            assert e is not None and "Connection is closed" in e.split("\n")[0], e
        self.api.close(self.conn)


# ---- the table --------------------------------------------------------------------------------------

def run_case(api, gw, checker, tmp_path, what, mode, brk, where, i, attempt, limit):
    """Runs one case; None when the time limit met an earlier piece than the case's (try again)."""
    tmode, off = MODES[mode]
    k = WHERE[where]
    out = Outcome(api, gw, checker, tmp_path, table(i, attempt), what, tmode, off, brk, k, limit=limit)
    if brk == "time limit" and len(out.pieces()) < k:
        api.close(out.conn)
        return None  # the limit met an earlier piece
    pieces = out.pieces()
    assert len(pieces) == k, pieces  # nothing went after the piece
    expected = expected_classes(tmode, off, brk, k, pieces, out.total)
    if out.what == "batch" and not out.closed:
        # Undone and not sent alike are listed as not executed (529).
        expected = {r: "not executed" if c in ("undone", "not sent") else c for r, c in expected.items()}
    lines, named = out.named()
    assert named == expected, out.err
    if out.err is not None:
        # The interruption's code is there; rows whose outcome is not known come first.
        assert f"[Error {interrupt_code(brk)}]" in out.err, out.err
        if "not known" in expected.values():
            assert (lines[0].form, lines[0].code) == ("not known", interrupt_code(brk)), out.err
        # A range to the end of an import's file that it did not read so far says so.
        ends = [line for line in lines if line.last == END_OF_FILE]
        assert bool(ends) == (what == "import" and k < PIECES), out.err
    out.check_table(named)
    return True


@pytest.mark.parametrize("what", WHATS)
def test_the_tables_requests_go_in_three_pieces(api, shared, tmp_path, what):
    gw, checker = shared
    go = Rows(api, "go")
    log = LogTail(gw)
    tbl = f"clean_{what}"
    assert run(go, checker, f"CREATE TABLE {tbl} (a INTEGER NOT NULL, b VARCHAR(10))")[0] is None
    e, h = go.create(checker, *request_of(what, tbl, tmp_path))
    assert e is None, e
    assert go.close(h) is None
    assert log.requests(tbl) == SIZES[what]
    assert select_all(go, checker, f"SELECT COUNT(*) FROM {tbl}") == [[ROWS[what]]]


@pytest.mark.parametrize("what,mode,brk,where", CASES, ids=[f"{w}, {m}, {b}, {p}" for w, m, b, p in CASES])
def test_every_row_is_named_once_as_the_table_holds_it(api, shared, tmp_path, what, mode, brk, where):
    gw, checker = shared
    i = CASES.index((what, mode, brk, where))
    for attempt, limit in enumerate(piece_time_limits() if brk == "time limit" else [None]):
        if run_case(api, gw, checker, tmp_path, what, mode, brk, where, i, attempt, limit):
            return
    pytest.fail("the time limit never met the piece")


# What the README says of the transaction that the end of the session rolled back: after an Abort, and after
# a lost connection (the library's texts, quoted in the Transactions section).
SESSION_TOOK = {
    "Abort": "... but the connection was closed before the Ostrelda Database answered the Abort, and the end of the "
             "session rolled back the transaction that held the request's work: the work done in it since its "
             "last commit, this request's and that of the requests before it, is undone.",
    "lost": "[Error 503] The connection was closed while the transaction that held the request's work was open, "
            "and the end of the session rolled it back: the work done in it since its last commit, ...",
}


def quoted(phrase):
    """The phrase as the library says it, without the README's "..." for what it leaves out."""
    return phrase.removeprefix("... ").removesuffix(" ...")


def test_the_readme_lists_the_forms_this_file_reads():
    assert len(readme_forms()) == len(FORM_CLASSES)
    page = " ".join(README.read_text().split())
    for phrase in SESSION_TOOK.values():
        assert f"`{phrase}`" in page


def test_each_form_the_readme_lists_is_one_the_library_gives(api, shared, gateway, tmp_path):  # noqa: F811
    """Each line of the README's table comes from the library, each error of these requests names every row
    once as the table holds it, and the texts the Transactions section quotes are the library's."""
    seen, texts = set(), []
    for name, what, tmode, off, brk, k, data, forms in PAGE:
        gw, checker = shared
        limit = None
        if brk == "commit lost":
            # The commit after a request that failed in part runs under the request's time limit, which must
            # pass while the commit waits: a limit that the pieces outlast on a loaded machine meets a piece
            # instead, and a longer one is tried.
            for limit in time_limits():
                gw = gateway(gateway_config([COMMIT_LOST]))
                err, checker = api.create(gw.params())
                assert err is None, err
                out = Outcome(api, gw, checker, tmp_path, page_table(name), what, tmode, off, brk, k, data=data,
                              limit=limit)
                if LogTail(gw, 0).answer_held():
                    break
                api.close(out.conn)
                api.close(checker)
            else:
                pytest.fail("the time limit never met the commit")
        else:
            out = Outcome(api, gw, checker, tmp_path, page_table(name), what, tmode, off, brk, k,
                          data=None if data == "marker" else data, marker=data == "marker")
        assert out.err is not None, name
        lines, named = out.named()
        assert [line.form for line in lines] == forms, f"{name}: {out.err}"
        if data in ("duplicate", "bad value", "three fields"):
            assert named[BAD] == ("not read" if data == "three fields" else "refused"), f"{name}: {out.err}"
        out.check_table(named)
        if brk == "commit lost":
            assert api.close(checker) is None
        seen |= {line.index for line in lines}
        texts.append(out.err)
    assert seen == set(range(len(ROW_LINE)))
    for phrase in SESSION_TOOK.values():
        assert any(quoted(phrase) in " ".join(t.split()) for t in texts), phrase


# ---- refused rows, and the commit after the request ----------------------------------------------------
#
# Rows the database refused (row BAD of a batch repeats a key; record BAD of an import holds a value the
# column refuses), named in every mode with no interruption: a batch's refused row alone; an import's refused
# piece by its own line, also beside the line that names every record when the failure rolled the whole
# transaction back (DEFAULT mode with auto-commit off).
REFUSED_CASES = [(w, m) for w in WHATS for m in MODES]


def refused_rows(what, pieces):
    """The rows the database refused: a batch's row BAD (statement independence), or the records of the
    import's piece that holds record BAD."""
    if what == "batch":
        return {BAD}
    first, last = next(p for p in pieces if p[0] <= BAD <= p[1])
    return set(range(first, last + 1))


@pytest.mark.parametrize("what,mode", REFUSED_CASES, ids=[f"{w}, {m}" for w, m in REFUSED_CASES])
def test_the_refused_rows_are_named_in_every_mode(api, shared, tmp_path, what, mode):
    gw, checker = shared
    tmode, off = MODES[mode]
    data = "duplicate" if what == "batch" else "bad value"
    out = Outcome(api, gw, checker, tmp_path, f"rf{REFUSED_CASES.index((what, mode))}", what, tmode, off, None, 0,
                  data=data)
    refused = refused_rows(what, out.pieces())
    # A failure rolls back the whole transaction in DEFAULT mode (OSTV) with auto-commit off; an import, sent
    # without statement independence, meets it there.
    undone = what == "import" and tmode == "DEFAULT" and off
    expected = {r: "refused" if r in refused else "undone" if undone else "stored" for r in range(1, out.total + 1)}
    lines, named = out.named()
    assert named == expected, out.err
    if what == "import":
        assert any(line.form == "refused" and (line.first, line.last) == (min(refused), max(refused))
                   for line in lines), out.err
    out.check_table(named)


# The commit after the request in ANSI mode (with auto-commit off, the program's {fn ostrelda_commit} in front of
# the text asks for it), with or without refused rows, meets the gateway's hold of the COMMIT's answer. Its own
# bound (logon_timeout) sends the Abort: the database answers it by rolling the transaction back ("commit rolled
# back": no row stays, and every row is named, undone or refused), or, having committed, leaves it unanswered
# ("commit lost": every row not refused is not known, and the connection is closed).
COMMIT_EVENTS = ["commit rolled back", "commit lost"]
COMMIT_MODES = {"ANSI": ("ANSI", False), "ANSI, auto-commit off": ("ANSI", True)}
COMMIT_CASES = [(w, m, refused, e) for w in WHATS for m in COMMIT_MODES for refused in (False, True)
                for e in COMMIT_EVENTS]
COMMIT_HOLD = {"action": "hold", "match": "^COMMIT$", "times": 1, "seconds": HANG_GUARD}


@pytest.mark.parametrize("what,mode,refused,event", COMMIT_CASES,
                         ids=[f"{w}, {m}, {'refused' if r else 'all stood'}, {e}" for w, m, r, e in COMMIT_CASES])
def test_the_rows_left_to_the_commit_after_the_request_are_named_as_its_end_leaves_them(
        api, gateway, tmp_path, what, mode, refused, event):  # noqa: F811
    tmode, off = COMMIT_MODES[mode]
    gw = gateway(gateway_config([COMMIT_HOLD if event == "commit rolled back" else COMMIT_LOST]))
    err, checker = api.create(gw.params())
    assert err is None, err
    try:
        data = ("duplicate" if what == "batch" else "bad value") if refused else None
        out = Outcome(api, gw, checker, tmp_path, "tc", what, tmode, off, event, 0, data=data)
        # The commit's own bound sent the Abort (the checker is the gateway's connection 1, the case's 2).
        assert "Abort" in gw.kinds(2, wait_for_kind="Abort"), out.err
        pieces = out.pieces()
        assert len(pieces) == PIECES, pieces
        bad = refused_rows(what, pieces) if refused else set()
        other = "undone" if event == "commit rolled back" else "not known"
        expected = {r: "refused" if r in bad else other for r in range(1, out.total + 1)}
        if what == "batch" and not out.closed:
            expected = {r: "not executed" if c == "undone" else c for r, c in expected.items()}
        lines, named = out.named()
        assert named == expected, out.err
        if event == "commit rolled back":
            assert "rolled back the transaction that held the request's work" in out.err, out.err
        out.check_table(named)
    finally:
        api.close(checker)
