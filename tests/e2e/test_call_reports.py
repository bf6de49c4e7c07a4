"""What a call says once its last step is known: the commit after a request
(its own bound, also after a request that failed), a commit inside the
request, the auto-commit switch that commits what is open, the escape's time
limit that bounds the Abort's wait, the rollback's words after a batch's
segments that committed by themselves, and the commit that is the request.
Each case reads what the gateway kept on a second connection, and its
expected text follows from that."""
import re
import threading

import pytest

from gwfixture import gateway  # noqa: F401
from rowcalls import Rows
from test_batches import SMALL_LIMIT, bind_buffer, native, one_width_rows, select_all
from test_escapes_page import function_row
from test_requests import NO_BINDS, README_TEXT, run, session  # noqa: F401
from timescale import HANG_GUARD, scaled, wait_until

# The bound of the commit after the request and of an Abort's answer (logon_timeout, without
# request_timeout): the cases whose bound must pass end soon, and a loaded machine has time to log on.
BOUND = max(2, int(scaled(2)))
GENERATE = "INSERT INTO {t} (a) WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000) " \
           "SELECT x FROM n"
SINCE = "the work done in it since its last commit"


def first_line(err):
    return err.splitlines()[0] if err else ""


def keys(go, conn, table):
    return [r[0] for r in select_all(go, conn, f"SELECT a FROM {table} ORDER BY a")]


def cancel_on(api, gw, conn, event):
    """Cancels conn's request from a thread once the gateway logs event (its fault fired, or it holds an
    answer); the function returned joins the thread and fails when the event never came."""
    cancelled = []

    def cancel():
        if wait_until(lambda: bool(gw.entries(event, timeout=0))):
            api.cancel(conn)
            cancelled.append(True)
    t = threading.Thread(target=cancel)
    t.start()

    def finish():
        t.join()
        assert cancelled, f"the gateway never logged {event}"
    return finish


@pytest.fixture
def checker(api):
    """checker(gw) -> a second connection to gw that reads what it kept; closed after the test."""
    opened = []

    def open_checker(gw):
        err, h = api.create(gw.params())
        assert err is None, err
        opened.append(h)
        return h
    yield open_checker
    for h in opened:
        api.close(h)


@pytest.mark.parametrize("cancel", [False, True], ids=["no cancel", "a cancel during the commit"])
def test_the_commit_after_a_batch_that_failed_in_part_has_its_own_bound(api, session, checker, cancel):  # noqa: F811
    """ANSI mode: a batch whose row 5 repeats a key is refused there alone, and the COMMIT after it is held
    until an Abort comes. The commit's own bound (logon_timeout) sends that Abort, whether or not the
    request failed, and no cancel ends the commit first; the database answers it and rolls everything back.
    The error names every row as undone, rows 1 to 20, with the refused one's error in get_errors, and says
    that the commit's bound passed (no 531). The table is empty."""
    gw, conn = session({"config_response": {"features": {"StatementIndependenceSupport": 1}},
                        "requests": {"faults": [{"action": "hold", "match": "^COMMIT$", "times": 1,
                                                 "seconds": HANG_GUARD}]}},
                       tmode="ANSI", logon_timeout=str(BOUND))
    other = checker(gw)
    go = Rows(api, "go")
    assert run(go, other, "CREATE TABLE tb (a INTEGER NOT NULL UNIQUE, b VARCHAR(10))")[0] is None
    rows = one_width_rows(20)
    rows[4][0] = ("I", 1)
    finish = cancel_on(api, gw, conn, "fault") if cancel else None
    err, _ = go.create(conn, "INSERT INTO tb VALUES (?, ?)", bind_buffer(rows))
    if finish:
        finish()
    assert first_line(err).endswith("[Error 528] A failure occurred while executing rows 1 through 20 of a batch "
                                    "request. Details of the failure can be found in the error string that is "
                                    "accessible using the escape functions {fn ostrelda_nativesql}{fn "
                                    "ostrelda_get_errors}."), err
    assert "The Ostrelda Database rolled back the transaction that held the request's work: " \
           f"{SINCE}, this request's, is undone." in err, err
    assert f"The Ostrelda Database did not answer the commit after the request within {BOUND} seconds" in err, err
    assert "[Error 531]" not in err and "[Error 530]" not in err, err
    assert "Abort" in gw.kinds(1, wait_for_kind="Abort")
    assert keys(go, other, "tb") == []
    text = native(go, conn, "{fn ostrelda_get_errors}INSERT INTO tb VALUES (?, ?)")
    codes = {int(m.group(1)): int(m.group(2)) for m in
             re.finditer(r"Batched statement (\d+) failed to execute because of Ostrelda [A-Za-z ]+ error (\d+)", text)}
    assert codes == {r: 2801 if r == 5 else 529 for r in range(1, 21)}, text


# (tmode, auto-commit off: the commit inside the request, and what the second connection finds kept: the
# earlier request's -1 and the request's 0, both committed by it, and none of the 2,000 rows after it)
INSIDE = [("ANSI", True, "INSERT INTO {t} (a) VALUES (0); COMMIT; ", [-1, 0]),
          ("ANSI", False, "INSERT INTO {t} (a) VALUES (0); COMMIT; ", [0]),
          ("DEFAULT", False, "BT; INSERT INTO {t} (a) VALUES (0); ET; ", [0])]


@pytest.mark.parametrize("tmode,off,inner,kept", INSIDE, ids=["ANSI, auto-commit off", "ANSI", "DEFAULT"])
def test_a_rollback_after_a_commit_inside_the_request_does_not_say_the_committed_work_is_undone(
        api, session, checker, tmode, off, inner, kept):
    """The request commits its first statement (and the work before it) and then inserts 2,000 rows; a cancel
    comes while the gateway holds its answer, and the Abort undoes what followed the commit. The call cannot
    know whether the database had reached the commit: it says what is undone either way, and never that the
    committed work is undone."""
    held = {"action": "hold", "match": r"^(BT; )?INSERT INTO ti \(a\) VALUES \(0\)", "times": 1, "seconds": HANG_GUARD}
    gw, conn = session({"requests": {"faults": [held]}}, tmode=tmode)
    other = checker(gw)
    go = Rows(api, "go")
    assert run(go, other, "CREATE TABLE ti (a INTEGER NOT NULL)")[0] is None
    if off:
        assert run(go, conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_off}")[0] is None
        assert run(go, conn, "INSERT INTO ti (a) VALUES (-1)")[0] is None
    finish = cancel_on(api, gw, conn, "fault")
    err, _ = go.create(conn, inner.format(t="ti") + GENERATE.format(t="ti"), NO_BINDS)
    finish()
    either = ("this request's and that of the requests before it" if off else "all of this request's")
    said = f"{SINCE} is undone: this request's after the commit it holds, or" + \
        (", if the Ostrelda Database had not run that commit, " + either if off else
         f" {either} if the Ostrelda Database had not run that commit")
    assert first_line(err).endswith("The Ostrelda Database rolled back the transaction that held the request's "
                                    f"work: {said}."), err
    assert "[Error 530]" in err and "[Error 2646]" in err, err
    if off:
        assert run(go, conn, "{fn ostrelda_commit}")[0] is None
    assert keys(go, other, "ti") == kept


@pytest.mark.parametrize("commit", ["made", "answer lost"])
def test_switching_auto_commit_on_commits_what_is_open_and_says_what_became_of_it(api, session, checker,  # noqa: F811
                                                                                 commit):
    """Auto-commit off, a row inserted; {fn ostrelda_nativesql}{fn ostrelda_autocommit_on} commits it in that
    call, as its row of docs/escapes.md says: a second connection finds it at once. When the commit's answer
    never comes (the gateway commits and keeps the answer and the Abort's back), the call says so as after any
    request, and the connection is closed."""
    assert "and with `{fn ostrelda_nativesql}`, which sends nothing else, the commit still goes in that call" in \
        function_row("{fn ostrelda_autocommit_on}")
    faults = [{"action": "hold_abort", "match": "^ET$", "times": 1, "wait": HANG_GUARD, "seconds": None}] \
        if commit == "answer lost" else []
    gw, conn = session({"requests": {"faults": faults}}, logon_timeout=str(BOUND))
    other = checker(gw)
    go = Rows(api, "go")
    assert run(go, other, "CREATE TABLE ts (a INTEGER NOT NULL)")[0] is None
    assert run(go, conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_off}")[0] is None
    assert run(go, conn, "INSERT INTO ts (a) VALUES (7)")[0] is None
    err, h = go.create(conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_on}", NO_BINDS)
    if commit == "made":
        assert err is None, err
        assert go.close(h) is None
    else:
        assert first_line(err).endswith("[Error 503] The request completed, but the connection was closed before "
                                        "the Ostrelda Database answered the commit after the request: whether the "
                                        "work of its transaction was committed is not known."), err
        assert "Connection is closed" in first_line(go.create(conn, "SELECT 1", NO_BINDS)[0])
    assert keys(go, other, "ts") == [7]


def test_a_commit_that_is_the_request_has_no_bound_of_its_own(api, session, checker, tmp_path):  # noqa: F811
    """As the README says: logon_timeout is BOUND and no time limit is set, so the commit after a request would
    send an Abort once BOUND passed; {fn ostrelda_commit} alone is the request itself and waits for its answer
    as any request does. The gateway holds the ET's answer until a file appears, which the test makes once
    more than twice BOUND has passed with no Abort; the commit then succeeds and keeps the row."""
    assert "is the request itself, not a commit after one, and has no bound of its own: only the request's time " \
           "limit bounds its wait for its answer (without one it waits as long as the answer takes, whatever " \
           "`logon_timeout` says)" in README_TEXT
    release = tmp_path / "release"
    gw, conn = session({"requests": {"faults": [{"action": "hold", "match": "^ET$", "times": 1,
                                                 "seconds": HANG_GUARD, "until_file": str(release)}]}},
                       logon_timeout=str(BOUND))
    other = checker(gw)
    go = Rows(api, "go")
    assert run(go, other, "CREATE TABLE tn (a INTEGER NOT NULL)")[0] is None
    assert run(go, conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_off}")[0] is None
    assert run(go, conn, "INSERT INTO tn (a) VALUES (4)")[0] is None
    out = {}
    commit = threading.Thread(target=lambda: out.update(r=run(go, conn, "{fn ostrelda_commit}")))
    commit.start()
    assert gw.entries("fault", wait_for=bool, timeout=HANG_GUARD), "the gateway never held the ET's answer"
    assert "Abort" not in gw.kinds(1, wait_for_kind="Abort", timeout=2 * BOUND + 1)
    release.touch()
    commit.join()
    assert out["r"][0] is None, out["r"][0]
    assert "Abort" not in gw.kinds(1)
    assert keys(go, other, "tn") == [4]


def test_the_escapes_time_limit_bounds_the_wait_for_the_aborts_answer(api, session, checker):  # noqa: F811
    """{fn ostrelda_request_timeout(N)} on a connection whose logon_timeout is far longer: the time limit sends
    the Abort, and the gateway answers neither it nor the request until long after N. The library waits for
    the Abort's answer as long as the escape says, as it does for the parameter: the call says that the request
    may have completed (531), and the connection is closed; waiting as long as logon_timeout would have read
    the request's answer instead."""
    limit = max(1, round(scaled(1)))
    late = int(HANG_GUARD / 2)
    gw, conn = session({"requests": {"faults": [{"action": "hold_abort", "match": "^INSERT INTO te ", "times": 1,
                                                 "wait": HANG_GUARD, "seconds": late}]}},
                       logon_timeout=str(int(HANG_GUARD)))
    other = checker(gw)
    go = Rows(api, "go")
    assert run(go, other, "CREATE TABLE te (a INTEGER NOT NULL)")[0] is None
    err, _ = go.create(conn, "{fn ostrelda_request_timeout(%d)}INSERT INTO te (a) VALUES (1)" % limit, NO_BINDS)
    assert first_line(err).endswith("[Error 531] The context timeout expired while the SQL request was being "
                                    "executed, so an Abort Request was sent to the Ostrelda Database, but the "
                                    "connection was closed before the Ostrelda Database answered: the request may "
                                    "have completed."), err
    assert "Connection is closed" in first_line(go.create(conn, "SELECT 1", NO_BINDS)[0])
    assert keys(go, other, "te") == [1]  # it had completed


def test_an_abort_after_segments_that_committed_says_it_undid_the_last_one(api, session, checker):  # noqa: F811
    """DEFAULT mode with auto-commit: a batch in three segments, each committed by itself; a cancel comes while
    the gateway holds the second one's answer, and the Abort undoes that segment alone. The rollback's words say
    so, and the first segment's rows are in the table."""
    gw, conn = session({"config_response": {"limits": {"MaxRequestSizeInBytes": SMALL_LIMIT}},
                        "requests": {"faults": [{"action": "hold", "match": "^INSERT INTO tg VALUES", "skip": 1,
                                                 "times": 1, "seconds": HANG_GUARD}]}})
    other = checker(gw)
    go = Rows(api, "go")
    assert run(go, other, "CREATE TABLE tg (a INTEGER NOT NULL, b VARCHAR(10))")[0] is None
    finish = cancel_on(api, gw, conn, "fault")
    err, _ = go.create(conn, "INSERT INTO tg VALUES (?, ?)", bind_buffer(one_width_rows(409)))
    finish()
    m = re.search(r"\[Error 528\] A failure occurred while executing rows (\d+) through (\d+) of a batch request",
                  first_line(err))
    assert m, err
    first = int(m.group(1))
    assert first > 1, err
    assert f"rolled back the transaction that held the request's work: {SINCE}, that of the request's last " \
           "segment, is undone." in err, err
    assert "this request's, is undone" not in err, err
    assert keys(go, other, "tg") == list(range(1, first))


@pytest.mark.parametrize("by", ["cancel", "time limit"])
def test_a_commit_that_is_the_request_is_interrupted_as_any_request(api, session, checker, by):  # noqa: F811
    """Auto-commit off, a row inserted; {fn ostrelda_commit} alone is the request. The gateway holds the ET's
    answer until an Abort comes; the cancel (or the escape's time limit) sends it, as for any request, the
    database rolls the transaction back, and the error says so with the interruption's code, not as a commit
    after a request. Nothing is kept."""
    gw, conn = session({"requests": {"faults": [{"action": "hold", "match": "^ET$", "times": 1,
                                                 "seconds": HANG_GUARD}]}})
    other = checker(gw)
    go = Rows(api, "go")
    assert run(go, other, "CREATE TABLE tk (a INTEGER NOT NULL)")[0] is None
    assert run(go, conn, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_off}")[0] is None
    assert run(go, conn, "INSERT INTO tk (a) VALUES (3)")[0] is None
    finish = cancel_on(api, gw, conn, "fault") if by == "cancel" else None
    limit = "{fn ostrelda_request_timeout(%d)}" % max(1, round(scaled(1))) if by == "time limit" else ""
    err, _ = go.create(conn, limit + "{fn ostrelda_commit}", NO_BINDS)
    if finish:
        finish()
    assert first_line(err).endswith("The Ostrelda Database rolled back the transaction that held the request's work: "
                                    f"{SINCE}, this request's and that of the requests before it, is undone."), err
    assert ("[Error 531]" if by == "time limit" else "[Error 530]") in err and "[Error 2646]" in err, err
    assert "commit after the request" not in err, err
    assert "Abort" in gw.kinds(1, wait_for_kind="Abort")
    assert keys(go, other, "tk") == []
