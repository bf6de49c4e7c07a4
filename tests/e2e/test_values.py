"""Values and files as the caller gave them, end to end through the exported
calls against the gateway: a value goes in and is read back as the database
stored it, or the call fails before anything is sent, naming what it cannot
take; never is a value changed on its way. One table per path: the declared
integer types at their limits and one past each, the R family's 64-bit
integer texts, declared periods with fractional seconds, a declared DECIMAL
with more digits than its precision, the file names of a CSV export of
several result sets, and a locator that the database resolves to nothing
during a CSV export."""
import pytest

from gwfixture import gateway  # noqa: F401
from rowcalls import Rows
from rowformat import bind_buffer
from test_bulk_export import REQUIRE, fill_table, gw_config
from test_requests import NO_BINDS, run, session  # noqa: F401


def create(rows, conn, sql, row_values, le=False):
    """Runs one request with the rows of (letter, value); (error, rows handle), the rows closed again."""
    rows_of_bytes = [[(letter.encode(), value) for letter, value in row] for row in row_values]
    err, h = rows.create(conn, sql, bind_buffer(rows_of_bytes, le=le))
    if err is None:
        assert rows.close(h) is None
    return err, h


def select_all(rows, conn, sql):
    err, h = rows.create(conn, sql, NO_BINDS)
    assert err is None, err
    got = rows.fetch_all(h)
    assert rows.close(h) is None
    return got


def sent(gw, part):
    """The request texts holding part that the gateway received on the first connection."""
    return [e["text"] for e in gw.entries("request", 1) if part in e["text"]]


def first_line(err):
    return err.splitlines()[0].split("[Ostrelda SQL Driver] ", 1)[-1]


# ---- the files of a CSV export ---------------------------------------------

# the export file named, the files of the request's two result sets
EXPORT_NAMES = [
    ("out.csv", ["out.csv", "out_1.csv"]),
    ("data.old/report", ["data.old/report", "data.old/report_1"]),
    ("./plain", ["plain", "plain_1"]),
    ("data.old/a.b.csv", ["data.old/a.b.csv", "data.old/a.b_1.csv"]),
    (".env", [".env", ".env_1"]),
]
# The caller's own files, where a number put before a folder's dot would have written.
UNRELATED = {"data_1.old/report": "the caller's own text\n", "_1./plain": "mine\n"}


@pytest.mark.parametrize("kind", ["plain", "bulk"])
@pytest.mark.parametrize("name,files", EXPORT_NAMES)
def test_export_files_stay_in_the_folder_of_the_name(api, session, tmp_path, monkeypatch, name, files,
                                                     kind):  # noqa: F811
    work = tmp_path / "work"
    (work / "data.old").mkdir(parents=True)
    for path, text in UNRELATED.items():
        (work / path).parent.mkdir(parents=True, exist_ok=True)
        (work / path).write_text(text)
    monkeypatch.chdir(work)
    gw, conn = session(gw_config(tmp_path, {"block_rows": 3}))
    go = Rows(api, "go")
    fill_table(go, conn, "t1", 4)
    escapes = REQUIRE if kind == "bulk" else ""
    err, h = go.create(conn, escapes + "{fn ostrelda_write_csv(%s)}SELECT a FROM t1 ORDER BY a;"
                       "SELECT b FROM t1 ORDER BY a" % name, NO_BINDS)
    assert err is None, err
    assert go.close(h) is None
    assert (work / files[0]).read_text() == "a\n1\n2\n3\n4\n"
    assert (work / files[1]).read_text() == "b\nr1\nr2\nr3\nr4\n"
    for path, text in UNRELATED.items():
        assert (work / path).read_text() == text
    written = sorted(str(p.relative_to(work)) for p in work.rglob("*") if p.is_file())
    assert written == sorted(set(files) | set(UNRELATED))

