"""The gateway's faults act on the message they name and log there, and an
Abort stops a request wherever the gateway's watch reads it."""

import pytest

from testgw import config as gwconfig
from testgw.engine import Aborted, Engine


# ---------------------------------------------------------------- the watch for an Abort

@pytest.mark.parametrize("ansi", [False, True], ids=["default mode", "ANSI mode"])
def test_an_abort_read_in_the_engines_own_statements_stops_the_request_at_its_next_step(tmp_path, ansi):
    """SQLite asks the watch in every statement, the engine's own savepoints among them (a batch runs two
    for each row). An Abort read there must not interrupt them, which would end the connection without an
    answer to the Abort: the request stops at its next statement, and its work is undone."""
    eng = Engine(gwconfig.load(), str(tmp_path / "gw.sqlite"), ansi)
    assert eng.execute("CREATE TABLE t (a INTEGER)", []).count == 0
    eng.end_request(True)
    eng.settle()
    eng.begin_request(["INSERT INTO t VALUES (?)"])
    eng.execute("INSERT INTO t VALUES (?)", [1])
    eng.start_watch(lambda: True)  # the Abort has come
    # Enough savepoints for SQLite to ask the watch in them many times.
    for _ in range(20000):
        eng.row_savepoint("begin")
        eng.row_savepoint("ok")
    assert eng.aborted
    with pytest.raises(Aborted):
        eng.execute("INSERT INTO t VALUES (?)", [2])
    eng.stop_watch()
    eng.abort()
    assert eng.conn.execute("SELECT COUNT(*) FROM t").fetchone() == (0,)
    eng.close()
