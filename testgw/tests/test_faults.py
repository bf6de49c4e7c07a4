"""The gateway's faults act on the message they name and log there, and an
Abort stops a request wherever the gateway's watch reads it."""

import struct

import pytest

import qz2client as cl
import sqlclient as sq
from conftest import HANG_GUARD
from sqlclient import B
from test_sql import LONG_INSERT, ONE_ROW, ansi_session, ok, session
from testgw import config as gwconfig
from testgw.engine import Aborted, Engine

ABORT = [cl.parcel(40)]


def count(c, table):
    return struct.unpack(">i", sq.rows_of(sq.request(c, f"SELECT COUNT(*) FROM {table}"))[0][1:])[0]


def messages(g, conn=1):
    return [e for e in g.entries("message") if e["conn"] == conn]


def closed(g, conn=1):
    """The reason the gateway gives for the end of the connection, once it has ended."""
    return [e["reason"] for e in g.entries("close", wait_for=lambda es: any(e["conn"] == conn for e in es))
            if e["conn"] == conn][0]


# ---------------------------------------------------------------- a hold of the Abort's answer

# Where the Abort comes, the faults that put the request there, the request, and the rows of table a that
# stand once the session has ended: while a request fault holds the answer, while a top-level hold of the
# ANSI mode's COMMIT holds it (the Abort undoes the transaction, its row with it), while the request runs
# (the watch reads the Abort), and after the answer went (the work stays). Each time the top-level hold
# of the Abort's answer keeps that answer back until the client closes.
HOLD_ANSWER = {"action": "hold", "seconds": 600}
ABORT_HELD = [
    ("a request fault holds the answer", False, {"requests": {"faults": [dict(HOLD_ANSWER, match="^INSERT INTO a")]}},
     ONE_ROW, 0),
    ("a top-level hold of COMMIT holds the answer", True,
     {"faults": [dict(HOLD_ANSWER, kind="Start", request_match="^COMMIT$")]}, "COMMIT", 0),
    ("the request runs", False, {}, LONG_INSERT, 0),
    ("the answer went", False, {}, ONE_ROW, 1),
]


@pytest.mark.parametrize("where,ansi,cfg,sql,kept", ABORT_HELD, ids=[a[0] for a in ABORT_HELD])
def test_a_hold_of_the_aborts_answer_holds_it_wherever_the_abort_comes(gateway, where, ansi, cfg, sql, kept):
    g = gateway(dict(cfg, faults=cfg.get("faults", []) + [{"action": "hold", "kind": "Abort", "seconds": None}]))
    c = session(g)
    ok(sq.request(c, "CREATE TABLE a (k INTEGER)"))
    if ansi:
        c.close()
        c = ansi_session(g)
        assert sq.in_tx(sq.request(c, "INSERT INTO a VALUES (1)")) == 1
    conn = g.entries("logon")[-1]["conn"]
    c.sock.settimeout(HANG_GUARD)  # only guards against a hang
    c.send(c.build(5, sq.start_parcels(sql)))
    if where == "the answer went":
        ok(c.recv_message())
    elif where == "the request runs":
        g.entries("request", wait_for=lambda es: any(e["text"] == sql for e in es))
    else:  # the answer is held
        g.entries("fault", wait_for=lambda es: any(e["action"] == "hold" for e in es))
    c.send(c.build(7, ABORT, request=c.request - 1))
    abort = g.entries("message", wait_for=lambda es: any(e.get("kind_name") == "Abort" for e in es))
    index = [e["index"] for e in abort if e.get("kind_name") == "Abort"][0]
    g.entries("fault", wait_for=lambda es: any(e.get("index") == index for e in es))
    # The Abort stopped the request (where one ran or waited for its answer), and nothing answers it. The
    # fault acting on the Abort is logged as it is read, before the request it stops is undone.
    stopped = [] if where == "the answer went" else [index]
    aborted = g.entries("request_aborted", wait_for=lambda es: [e["index"] for e in es] == stopped)
    assert [e["index"] for e in aborted] == stopped
    c.close()
    assert closed(g, conn) == "client closed while a reply is pending"
    after = [e for e in messages(g, conn) if e["index"] >= index]
    assert [e["dir"] for e in after] == ["in"]
    assert count(session(g, "bob", "hunter22"), "a") == kept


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


# ---------------------------------------------------------------- where a request fault acts

@pytest.mark.parametrize("action", ["hold", "drop"])
def test_a_request_fault_acts_on_and_logs_at_the_response_message_it_names(gateway, action):
    """A fault on the third response message of a request (the answer to its second Continue) lets the
    first two answers go, logs its `fault` entry when the third is due, and acts on it: a hold keeps it
    back until the Abort stops the request (whose answer is then the only one), a drop closes the
    connection instead."""
    g = gateway({"requests": {"faults": [{"action": action, "match": "^SELECT a FROM r", "message": 3,
                                          "seconds": 600}]}})
    c = session(g)
    ok(sq.request(c, "CREATE TABLE r (a INTEGER)"))
    ok(sq.request(c, "INSERT INTO r VALUES (?)", binds=[B(496, 4)], rows=[[struct.pack(">i", k)] for k in range(50)]))
    first = sq.request(c, "SELECT a FROM r ORDER BY a", limit=100)
    req = sq.req_no(first)
    assert 12 not in sq.flavors(sq.cont(c, req, limit=100))
    assert g.entries("fault") == []  # the gateway logs before it answers: nothing acted on the first two
    c.sock.settimeout(HANG_GUARD)  # only guards against a hang
    c.send(c.build(6, [cl.parcel(153, struct.pack(">I", 100))], request=req))
    entry, = g.entries("fault", wait_for=bool)
    third = [e["index"] for e in messages(g) if e.get("kind_name") == "Continue"][-1]
    assert entry == dict(entry, index=third, action=action, request_fault=0, request=req, message=3)
    if action == "drop":
        with pytest.raises(EOFError):
            c.recv_message()
        assert closed(g) == "dropped by a request fault at response message 3"
        return
    c.send(c.build(7, ABORT, request=req))
    r = c.recv_message()
    assert r[2] == 7 and sq.failure(cl.parcels_of(r)[0][1])[0] == 2646  # the Abort's answer; none for the Continue
    ok(sq.request(c, "SELECT 1"))  # the session goes on
    c.close()


# Requests that a request fault's selectors leave out, and so no skip counts: those of another user (a
# test's set-up on a connection of its own) and a prepare request (the set-up of a bulk job: described and
# rolled back). Each step: (its user, its text, its response mode, whether the fault fails it).
SET_UPS = [
    ("another user's requests", {"user": "bob"},
     [("alice", "INSERT INTO s VALUES (0)", b"B", False), ("alice", "INSERT INTO s VALUES (0)", b"B", False)]),
    ("a prepare request", {}, [("bob", "INSERT INTO s VALUES (1)", b"S", False)]),
]


@pytest.mark.parametrize("what,selectors,set_up", SET_UPS, ids=[s[0] for s in SET_UPS])
def test_a_request_faults_skip_counts_only_the_requests_it_selects(gateway, what, selectors, set_up):
    g = gateway({"requests": {"faults": [dict(selectors, action="failure", match="^INSERT INTO s VALUES", skip=1,
                                              times=1, code=3001, text="injected")]}})
    users = {"alice": session(g), "bob": session(g, "bob", "hunter22")}
    ok(sq.request(users["alice"], "CREATE TABLE s (k INTEGER)"))
    steps = set_up + [("bob", f"INSERT INTO s VALUES ({k})", b"B", k == 2) for k in (1, 2, 3)]
    for user, sql, mode, fails in steps:
        first, *_ = cl.parcels_of(sq.request(users[user], sql, rpo=mode))
        assert (first[0], sq.failure(first[1])[0]) == (9, 3001) if fails else first[0] == 8, (user, sql, mode)
    assert [e["request_fault"] for e in g.entries("fault")] == [0]
    for c in users.values():
        c.close()


def test_a_drop_of_a_cancel_closes_the_connection_as_the_cancel_comes(gateway):
    """A top-level drop with kind Cancel names the Continue that carries the cancel parcel (the release of
    a held answer): the selected user's second Cancel closes the connection without an answer."""
    g = gateway({"faults": [{"action": "drop", "kind": "Cancel", "user": "bob", "skip": 1}]})
    alice, bob = session(g), session(g, "bob", "hunter22")
    ok(sq.request(alice, "CREATE TABLE r (a INTEGER)"))
    ok(sq.request(alice, "INSERT INTO r VALUES (?)", binds=[B(496, 4)],
                  rows=[[struct.pack(">i", k)] for k in range(50)]))
    for c in (alice, alice, bob):
        first = sq.request(c, "SELECT a FROM r", limit=100)
        assert sq.flavors(sq.cancel(c, sq.req_no(first)))[0] == 8
    first = sq.request(bob, "SELECT a FROM r", limit=100)
    with pytest.raises(EOFError):
        sq.cancel(bob, sq.req_no(first))
    conn = g.entries("logon")[-1]["conn"]
    cancel = [e["index"] for e in messages(g, conn) if e.get("kind_name") == "Continue"][-1]
    assert [(e["conn"], e["index"]) for e in g.entries("fault")] == [(conn, cancel)]
    assert closed(g, conn) == f"dropped by fault at message {cancel}"
    ok(sq.request(alice, "SELECT 1"))
    alice.close()


# A fault that names a key its list does not read would act on more than it says: the gateway refuses it.
MISNAMED = [
    ({"requests": {"faults": [{"action": "hold", "kind": "Abort"}]}},
     "requests.faults[0] has keys that fault list does not read: kind"),
    ({"faults": [{"action": "hold", "match": "^COMMIT$"}]}, "faults[0] has keys that fault list does not read: match"),
    ({"faults": [{"action": "rollback", "kind": "Start"}]}, "faults[0] has an action that fault list does not know: "
                                                             "'rollback'"),
]


@pytest.mark.parametrize("cfg,reason", MISNAMED, ids=["kind of a request fault", "match of a message fault",
                                                      "a request fault's action as a message fault"])
def test_a_fault_with_a_key_of_the_other_list_is_refused(cfg, reason):
    with pytest.raises(gwconfig.ConfigError) as e:
        gwconfig.load(overrides=cfg)
    assert str(e.value) == reason
