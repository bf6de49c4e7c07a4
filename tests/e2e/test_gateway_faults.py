"""The gateway's faults that the outcome tests lean on act where they say,
seen through the library: a hold of the Abort's answer keeps it back wherever
the Abort comes, and a request fault on a later response message of a request
lets the messages before it through and logs when it acts. Each case fails
when its fault does nothing."""
import threading

import pytest

from gwfixture import gateway  # noqa: F401
from rowcalls import Rows
from test_requests import NO_BINDS, run, session  # noqa: F401
from timescale import HANG_GUARD, scaled

# The bound of the Abort's answer (logon_timeout; without request_timeout it bounds the commit after a request
# too): long enough for a loaded machine's logon, short enough that a test whose Abort goes unanswered ends soon.
ABORT_BOUND = str(max(4, round(scaled(4))))
ABORT_UNANSWERED = {"action": "hold", "kind": "Abort", "seconds": None}


def first_line(err):
    return err.splitlines()[0] if err else ""


def cancel_on(api, gw, conn, came):
    """Cancels conn's request from a thread of its own once the gateway's log holds a `fault` entry for which
    came(entry) holds (within the hang guard). Returns the function that the test calls once the call has
    returned: it fails the test when the entry never came, so that no cancel goes out on a timer."""
    cancelled = []

    def cancel():
        if any(map(came, gw.entries("fault", 1, wait_for=lambda es: any(map(came, es)), timeout=HANG_GUARD))):
            cancelled.append(api.cancel(conn))
    canceller = threading.Thread(target=cancel)
    canceller.start()

    def finish():
        canceller.join()
        assert cancelled == [None], "the fault the cancel was to meet never acted"
    return finish


# What holds the answer that the Abort meets: a request fault on the INSERT's answer (auto-commit; a cancel
# sends the Abort once the fault holds it), a top-level hold of the COMMIT that the ANSI mode sends after the
# INSERT (its own bound sends the Abort); and the first line the library then says. The Abort stops the request
# and undoes the work, and its answer never comes: the library gives up after its bound and closes the
# connection, and says that the outcome is not known.
HELD = {
    "a request fault on the answer": (
        {"requests": {"faults": [{"action": "hold", "match": "^INSERT INTO ta ", "seconds": HANG_GUARD}]}}, "DEFAULT",
        "[Error 530] The context associated with this SQL request has been canceled by another thread, so an Abort "
        "Request was sent to the Ostrelda Database, but the connection was closed before the Ostrelda Database "
        "answered: the request may have completed."),
    "a top-level hold of the COMMIT": (
        {"faults": [{"action": "hold", "kind": "Start", "request_match": "^COMMIT$", "seconds": HANG_GUARD}]}, "ANSI",
        "[Error 503] The request completed, but the connection was closed before the Ostrelda Database answered the "
        "commit after the request: whether the work of its transaction was committed is not known."),
}


@pytest.mark.parametrize("held", list(HELD))
def test_the_abort_of_a_held_answer_goes_unanswered_under_a_hold_of_its_answer(api, session, held):
    cfg, tmode, said = HELD[held]
    gw, conn = session(dict(cfg, faults=cfg.get("faults", []) + [ABORT_UNANSWERED]), tmode=tmode,
                       logon_timeout=ABORT_BOUND)
    err, other = api.create(gw.params())
    assert err is None, err
    go = Rows(api, "go")
    assert run(go, other, "CREATE TABLE ta (a INTEGER)")[0] is None
    finish = None
    if tmode == "DEFAULT":
        finish = cancel_on(api, gw, conn, lambda e: "request_fault" in e)
    err, _ = go.create(conn, "INSERT INTO ta VALUES (1)", NO_BINDS)
    if finish:
        finish()
    assert first_line(err).endswith(said), err
    aborts = [e for e in gw.received(1) if e["kind_name"] == "Abort"]
    assert len(aborts) == 1
    # The Abort stopped the request before its answer went, and nothing answered the Abort.
    assert [e["index"] for e in gw.entries("request_aborted", 1)] == [aborts[0]["index"]]
    assert [e["dir"] for e in gw.entries("message", 1) if e["index"] >= aborts[0]["index"]] == ["in"]
    e, _ = go.create(conn, "SELECT 1", NO_BINDS)
    assert e is not None and "Connection is closed" in first_line(e), e
    err, h = go.create(other, "SELECT COUNT(*) FROM ta", NO_BINDS)
    assert err is None, err
    assert [r[0][1] for r in go.fetch_all(h)] == [0]
    assert go.close(h) is None
    assert api.close(other) is None


def records_sent(gw):
    """The rows of each message the gateway sent on connection 1 that carried rows, in order."""
    return [n for n in (sum(p.get("name") == "PCLRECORD" for p in e.get("parcels", []))
                        for e in gw.entries("message", 1) if e.get("dir") == "out") if n]


def test_a_cancel_on_a_hold_of_the_fourth_message_keeps_the_rows_of_the_three_before(api, session, tmp_path):
    """A request fault that holds the fourth message of an export's result logs its entry when that message
    is due, so that a cancel on the entry comes once three messages of rows went: the file holds them."""
    select = "SELECT a FROM src ORDER BY a"
    gw, conn = session({"requests": {"faults": [{"action": "hold", "match": "^SELECT a FROM src", "message": 4,
                                                 "seconds": HANG_GUARD}]}}, max_message_body="4096")
    go = Rows(api, "go")
    assert run(go, conn, "CREATE TABLE src (a INTEGER NOT NULL)")[0] is None
    assert run(go, conn, "INSERT INTO src WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n "
                         "WHERE x < 20000) SELECT x FROM n")[0] is None
    path = tmp_path / "out.csv"
    finish = cancel_on(api, gw, conn, lambda e: "request_fault" in e)
    err, _ = go.create(conn, "{fn ostrelda_write_csv(%s)}%s" % (path, select), NO_BINDS)
    finish()
    sent = records_sent(gw)
    assert len(sent) == 3 and 0 < sum(sent) < 20000, sent
    assert first_line(err).endswith(f"The CSV file {path} is incomplete: it holds the first {sum(sent)} rows of "
                                    "the result set"), err
    assert path.read_text() == "a\n" + "".join(f"{a}\n" for a in range(1, sum(sent) + 1))
