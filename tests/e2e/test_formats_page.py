"""The worked examples of docs/formats.md run through the library: each bind
buffer of the page goes in through its family's create-rows call, and the
rows and the column metadata read back are the page's bytes, in both byte
orders."""
import pathlib
import re

import pytest

from gwfixture import gateway  # noqa: F401
from rowcalls import Rows
from rowformat import bind_value
from test_requests import session  # noqa: F401

PAGE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "formats.md"


def page_examples():
    """name -> bytes of every block marked <!-- example: name --> (hex before the first run of two blanks)."""
    text = PAGE.read_text()
    out = {}
    for name, block in re.findall(r"<!-- example: ([\w-]+) -->\n```\n(.*?)```", text, re.S):
        hex_part = "".join(re.split(r"\s{2,}", line.strip())[0] for line in block.splitlines())
        out[name] = bytes.fromhex(hex_part)
    return out


class RawRows(Rows):
    """The rows calls of a family, keeping the last buffer handed out as it came."""

    def take_buffer(self, addr, count):
        self.raw = super().take_buffer(addr, count)
        return self.raw


def request(rows, conn, sql, binds=b"Z"):
    """Runs one request; (error, activity count) with the rows closed again."""
    err, h = rows.create(conn, sql, binds)
    if err:
        return err, None
    merr, count, _ = rows.metadata(h)
    assert merr is None, merr
    assert rows.close(h) is None
    return None, count


def test_the_page_holds_every_example():
    assert sorted(page_examples()) == ["batch-be", "batch-le", "bind-bad-long-le", "bind-batch-be", "bind-batch-le",
                                       "bind-mixed-be", "bind-row-be", "bind-row-le", "metadata", "row-be", "row-le"]


@pytest.mark.parametrize("order, bind_family, row_family, batch_family",
                         [("be", "go", "go", "js"), ("be", "js", "go", "js"), ("le", "r", "r", "r")])
def test_examples_are_the_bytes_the_library_reads_and_writes(api, session, order, bind_family,  # noqa: F811
                                                             row_family, batch_family):
    ex = page_examples()
    gw, conn = session()
    binder, fetcher, batcher = RawRows(api, bind_family), RawRows(api, row_family), RawRows(api, batch_family)
    assert request(binder, conn, "CREATE TABLE items (id INTEGER, name VARCHAR(20), qty BIGINT, price DECIMAL(8,2))")[0] is None
    assert request(binder, conn, "INSERT INTO items VALUES (?, ?, ?, ?)", ex[f"bind-row-{order}"]) == (None, 1)
    assert request(binder, conn, "INSERT INTO items (id, name) VALUES (?, ?)", ex[f"bind-batch-{order}"]) == (None, 2)

    err, h = fetcher.create(conn, "SELECT id, name, qty, price FROM items WHERE id = 7", b"Z")
    assert err is None, err
    assert fetcher.metadata(h)[0] is None
    assert fetcher.raw == ex["metadata"]
    assert fetcher.fetch(h)[0] is None
    assert fetcher.raw == ex[f"row-{order}"]
    assert fetcher.close(h) is None

    err, h = batcher.create(conn, "SELECT id, name FROM items WHERE id >= 9 ORDER BY id", b"Z")
    assert err is None, err
    assert batcher.fetch(h, desired=100)[0] is None
    assert batcher.raw == ex[f"batch-{order}"]
    assert batcher.close(h) is None


def test_a_batch_whose_rows_give_a_column_two_letters_is_refused_as_the_page_says(api, session):  # noqa: F811
    gw, conn = session()
    go = Rows(api, "go")
    assert request(go, conn, "CREATE TABLE items (id INTEGER)")[0] is None
    mixed = page_examples()["bind-mixed-be"]
    err, _ = request(go, conn, "INSERT INTO items (id) VALUES (?)", mixed)
    refusal = err.splitlines()[0].split("[Ostrelda SQL Driver] ")[1]
    assert refusal.startswith("[Error 502] "), err
    assert refusal in " ".join(PAGE.read_text().split())
    assert "INSERT INTO items (id) VALUES (?)" not in [e["text"] for e in gw.entries("request")]
    # The same rows with one letter go in.
    assert request(go, conn, "INSERT INTO items (id) VALUES (?)", mixed.replace(b"L" + bytes(4), b"I")) == (None, 2)


def test_an_r_integer_text_that_is_no_integer_is_refused_as_the_page_says(api, session):  # noqa: F811
    gw, conn = session()
    r = Rows(api, "r")
    assert request(r, conn, "CREATE TABLE items (id INTEGER, qty BIGINT)")[0] is None
    page = " ".join(PAGE.read_text().split())
    bad = page_examples()["bind-bad-long-le"]
    err, _ = request(r, conn, "INSERT INTO items VALUES (?, ?)", bad)
    assert f"is refused with `{err}`" in page, err
    # The page's second text: the same value out of the range.
    wide = bad.replace(b"\x02" + bytes(7) + b"4x", b"\x14" + bytes(7) + b"9" * 20)
    err, _ = request(r, conn, "INSERT INTO items VALUES (?, ?)", wide)
    assert err.startswith("Bind row 1 column 2 bind type 76 at byte offset 5 ") and \
        f"`... {err.split(' at byte offset 5 ', 1)[1]}`" in page, err
    assert "INSERT INTO items" not in [e["text"] for e in gw.entries("request")]
    # The text of an integer goes in.
    assert request(r, conn, "INSERT INTO items VALUES (?, ?)", bad.replace(b"4x", b"42")) == (None, 1)


def test_decimal_texts_read_as_the_page_shows(api, session):  # noqa: F811
    gw, conn = session()
    go = Rows(api, "go")
    assert request(go, conn, "CREATE TABLE d (k INTEGER, a DECIMAL(8,2), b NUMBER)")[0] is None
    values = ["0.75", "-0.05", "0", "12.5"]
    binds = b"".join(bind_value(b"I", k) + bind_value(b"M", v) + bind_value(b"M", v) + b"Z"
                     for k, v in enumerate(values)) + b"Z"
    assert request(go, conn, "INSERT INTO d VALUES (?, ?, ?)", binds) == (None, 4)
    err, h = go.create(conn, "SELECT a, b FROM d ORDER BY k", b"Z")
    assert err is None, err
    rows = go.fetch_all(h)
    assert go.close(h) is None
    decimal, number = ([row[i][1] for row in rows] for i in (0, 1))
    page = " ".join(PAGE.read_text().split())
    assert (f"For a DECIMAL(8,2) column the values {', '.join(values[:3])} and 12.5 read "
            f"`{decimal[0]}`, `{decimal[1]}`, `{decimal[2]}` and `{decimal[3]}`; for a NUMBER column `{number[0]}`, "
            f"`{number[1]}`, `{number[2]}` and `{number[3]}`.") in page, (decimal, number)
