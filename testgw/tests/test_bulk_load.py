"""The load side of bulk jobs as a database would hold it: a begun load keeps its table from other
sessions until END LOADING is committed, also after its sessions logged off."""

import qz2client as cl
import sqlclient as sq
from test_bulk_sessions import bulk_logon

T = '"alice"."t"'
BEGIN = f'BEGIN LOADING {T} ERRORFILES "alice"."t_e1", "alice"."t_e2" WITH INTERVAL'
LOCKED = 2652


def code_of(msg):
    """0 for a success, else the failure's code."""
    (f, body), *_ = cl.parcels_of(msg)
    return 0 if f == 8 else sq.failure(body)[0]


def control_session(g):
    c, ps = bulk_logon(g, function=1)
    assert ps[0][0] == 8
    return c


def test_begun_load_holds_its_table_across_logoff_until_end_loading_commits(gateway):
    g = gateway()
    app, _ = bulk_logon(g)
    assert code_of(app.start("CREATE TABLE t (a INTEGER, b VARCHAR(20))")) == 0
    first = control_session(g)
    assert code_of(first.start(BEGIN)) == 0
    assert code_of(app.start("SELECT a FROM t")) == LOCKED
    assert sq.flavors(first.logoff()) == [8]
    first.close()
    g.entries("close", wait_for=lambda es: es)

    # The orphan still holds the table: reads, writes and the probe are refused.
    for sql in ("SELECT a, b FROM t", "SELECT COUNT(*) FROM t", "INSERT INTO t VALUES (1, 'x')",
                "DELETE FROM t", "UPDATE t SET a = 2", "DROP TABLE t"):
        assert code_of(app.start(sql)) == LOCKED, sql
    second = control_session(g)
    assert code_of(second.start(f"SELECT 1 FROM {T} WHERE 1=2")) == LOCKED

    # Taken over and ended, but rolled back: still held. Ended and committed: free.
    for sql in (BEGIN, "BT", "END LOADING", "ABORT"):
        second.start(sql)
    assert code_of(app.start("SELECT a FROM t")) == LOCKED
    for sql in ("BT", "END LOADING", "ET"):
        assert code_of(second.start(sql)) == 0, sql
    assert code_of(app.start("SELECT a FROM t")) == 0
    assert code_of(app.start("INSERT INTO t VALUES (1, 'x')")) == 0
    assert [e["table"] for e in g.entries("bulk_load_committed")] == [T]
    for c in (app, second):
        c.close()

