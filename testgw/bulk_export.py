"""The export side of bulk jobs: BEGIN BRIMDRAIN, the SELECT cut into blocks, block requests on
the data sessions, END BRIMDRAIN.

Control session (one per job, known by its LSN):
    BEGIN BRIMDRAIN [WITH NO SPOOL]    opens the job; WITH NO SPOOL exports without spool
    SELECT ...                         each statement runs on SQLite and is cut into blocks of
                                       export.block_rows rows; its answer carries the column
                                       description, no rows, activity type 1 and the block count
                                       (no spool: activity type 196, count 0)
    END BRIMDRAIN                      ends the job (logged with what was served)
Data session i (the i-th export session that logged on with the job's LSN), Start message of a
request parcel holding the block selector and a response-size parcel:
    spool      8 bytes: statement number, block number; block k of a statement with c blocks
               belongs to data session (k - 1) mod min(c, N), N data sessions; each block once
    no spool   4 bytes: statement number; the session gets the next block nobody had yet, or
               error 9112 once none is left (it then may not ask again)
Every other block request (wrong length, statement, number, session, a block asked twice, a
request while this session's previous block still has messages to send) is answered with
Failure 9120 and logged as "block_refused".

Fault switches (config "export"): empty_blocks (block numbers inserted as empty blocks; shape
"endstatement" or "endrequest"), split_blocks (sent as two messages), fail_blocks (Failure
fail_code), no_description (the SELECT answer lacks its column description), early_9112 (data
session indexes that get 9112 at once in no-spool mode), replay {"blocks", "block_rows"} (the
first statement's rows repeated into one prebuilt block that answers every block request).
"""
import struct
import threading

from testgw import bulk_sessions
from testgw.wire import PCL, failure_parcel, make_parcel, success_parcel

DEFAULTS = {
    "block_rows": 10,
    "empty_blocks": [],
    "empty_shape": "endstatement",
    "split_blocks": [],
    "fail_blocks": [],
    "fail_code": 3110,
    "no_description": False,
    "early_9112": [],
    "replay": None,
}

ACT_SELECT = 1
ACT_NO_SPOOL = 196
REFUSED = 9120
NO_MORE_BLOCKS = 9112


class Statement:
    def __init__(self, columns, blocks, replay=None):
        self.columns = columns
        self.blocks = blocks          # list of row lists (None in replay mode)
        self.count = replay["blocks"] if replay else len(blocks)
        self.replay_parcels = None
        self.served = set()
        self.next_free = 0            # no spool: next block nobody had
        self.finished = set()         # no spool: data session indexes told 9112


class Job:
    def __init__(self, lsn, no_spool):
        self.lsn = lsn
        self.no_spool = no_spool
        self.statements = {}
        self.lock = threading.RLock()  # refusals are counted under it too
        self.refused = 0


_jobs = {}
_jobs_lock = threading.Lock()


def job_of(lsn):
    with _jobs_lock:
        return _jobs.get(lsn)


def cut_blocks(rows, ecfg):
    n = max(int(ecfg["block_rows"]), 1)
    blocks = [rows[i:i + n] for i in range(0, len(rows), n)]
    for k in sorted(ecfg["empty_blocks"]):
        blocks.insert(min(max(k - 1, 0), len(blocks)), [])
    return blocks


def control_statement(handler, stmt, params, marker_types, i, opts):
    """The answer of a statement on a control session when it belongs to an export, else None."""
    from testgw import sqltext
    from testgw.engine import ACT, Result
    s = handler.s
    words = [w.upper() for w in sqltext.words(stmt, 6)]
    ecfg = s.cfg["export"]
    if words[:2] == ["BEGIN", "BRIMDRAIN"]:
        no_spool = words[2:] == ["WITH", "NO", "SPOOL"]
        if words[2:] not in ([], ["WITH", "NO", "SPOOL"]):
            raise handler_error("BEGIN BRIMDRAIN takes only WITH NO SPOOL")
        with _jobs_lock:
            _jobs[s.bulk_lsn] = Job(s.bulk_lsn, no_spool)
        s.log("begin_brimdrain", lsn=s.bulk_lsn, no_spool=no_spool)
        return Result(ACT["NULL"])
    if words[:2] == ["END", "BRIMDRAIN"]:
        with _jobs_lock:
            job = _jobs.pop(s.bulk_lsn, None)
        if job is None:
            raise handler_error("END BRIMDRAIN without BEGIN BRIMDRAIN")
        s.log("end_brimdrain", lsn=s.bulk_lsn, refused=job.refused,
              served={str(n): sorted(st.served) if st.count <= 10000 else len(st.served)
                      for n, st in job.statements.items()},
              blocks={str(n): st.count for n, st in job.statements.items()})
        return Result(ACT["NULL"])
    job = job_of(s.bulk_lsn)
    if job is None or handler.engine.classify(stmt) != "SELECT":
        return None
    res = handler.engine.execute(stmt, params, marker_types, i, False)
    replay = ecfg["replay"]
    if replay and i == 1:
        rows = (res.rows * (replay["block_rows"] // max(len(res.rows), 1) + 1))[:replay["block_rows"]]
        st = Statement(res.columns, None, replay)
        # One byte string: it goes out as it is, however often it is asked for.
        st.replay_parcels = [b"".join(block_parcels(res.columns, rows, ecfg, shape="endstatement"))]
    else:
        st = Statement(res.columns, cut_blocks(res.rows, ecfg))
    with job.lock:
        job.statements[i] = st
    s.log("export_statement", statement=i, blocks=st.count, rows=len(res.rows), no_spool=job.no_spool)
    if job.no_spool:
        out = Result(ACT_NO_SPOOL, 0, None if ecfg["no_description"] else res.columns, [])
    else:
        out = Result(ACT_SELECT, st.count, None if ecfg["no_description"] else res.columns, [])
    return out


def handler_error(text):
    from testgw.engine import SqlError
    return SqlError(3706, f"Syntax error: {text}.")


def block_parcels(columns, rows, ecfg, shape=None):
    from testgw.request_handler import record_parcel
    shape = shape or ecfg["empty_shape"]
    out = [success_parcel(statement=1, activity_count=len(rows), activity_type=ACT_SELECT)]
    out += [record_parcel(columns, r) for r in rows]
    if rows or shape == "endstatement":
        out.append(make_parcel(PCL["ENDSTATEMENT"], struct.pack(">H", 1)))
    out.append(make_parcel(PCL["ENDREQUEST"]))
    return out


class _Start:
    __slots__ = ("limit", "keep")

    def __init__(self, limit):
        self.limit, self.keep = limit, False


def block_request(session, h, parcels):
    """The answer of a block request on a data session."""
    from testgw.wire import ProtocolError, Reader
    req = session.requests
    ecfg = session.cfg["export"]
    if len(parcels) != 2 or parcels[0].flavor != PCL["REQUEST"] or parcels[1].flavor not in (PCL["BIGRESP"],
                                                                                                 PCL["RESP"]):
        raise ProtocolError("a block request is a request parcel and a response-size parcel")
    r = Reader(parcels[1].body, "response-size parcel")
    limit = r.u32() if parcels[1].flavor == PCL["BIGRESP"] else r.u16()
    r.expect_end()
    sel = parcels[0].body
    index = session.bulk_index

    def refuse(reason):
        if job is not None:
            with job.lock:
                job.refused += 1
        session.log("block_refused", request=h.request, session_index=index, selector=sel.hex(), reason=reason)
        return req.respond(h.request, _Start(limit), [failure_parcel(REFUSED, f"Block request refused: {reason}."),
                                                      make_parcel(PCL["ENDREQUEST"])], [])

    job = job_of(session.bulk_lsn)
    if job is None:
        return refuse("no export is running")
    if req.pending:
        return refuse("the previous block of this session is not read whole")
    n_data = bulk_sessions.registry(session.gw).data_count(session.bulk_lsn)
    if len(sel) != (4 if job.no_spool else 8):
        return refuse(f"selector of {len(sel)} bytes")
    stmt = struct.unpack_from(">I", sel, 0)[0]
    st = job.statements.get(stmt)
    if st is None:
        return refuse(f"statement {stmt} is not exported")
    with job.lock:
        if job.no_spool:
            if index in st.finished:
                return refuse("this session was told it has no more blocks")
            if index in ecfg["early_9112"] or st.next_free >= st.count:
                st.finished.add(index)
                session.log("block", request=h.request, statement=stmt, block=None, session_index=index,
                            no_more=True)
                return req.respond(h.request, _Start(limit), [
                    failure_parcel(NO_MORE_BLOCKS, "There are no more blocks for this session."),
                    make_parcel(PCL["ENDREQUEST"])], [])
            blk = st.next_free + 1
            st.next_free += 1
        else:
            blk = struct.unpack_from(">I", sel, 4)[0]
            if not 1 <= blk <= st.count:
                return refuse(f"block {blk} of statement {stmt} does not exist")
            if blk in st.served:
                return refuse(f"block {blk} of statement {stmt} was asked for before")
            n = min(st.count, n_data)
            if (blk - 1) % n != index:
                return refuse(f"block {blk} belongs to data session {(blk - 1) % n}, not {index}")
        st.served.add(blk)
    if blk in ecfg["fail_blocks"]:
        session.log("block", request=h.request, statement=stmt, block=blk, session_index=index, failed=True)
        return req.respond(h.request, _Start(limit), [failure_parcel(ecfg["fail_code"], "The block failed."),
                                                      make_parcel(PCL["ENDREQUEST"])], [])
    if st.replay_parcels is not None:
        return list(st.replay_parcels)
    else:
        rows = st.blocks[blk - 1]
        out = block_parcels(st.columns, rows, ecfg)
    session.log("block", request=h.request, statement=stmt, block=blk, session_index=index, rows=len(rows),
                    split=blk in ecfg["split_blocks"])
    cut = limit
    if blk in ecfg["split_blocks"] and len(out) > 2:
        half = len(out) // 2
        cut = max(sum(len(p) for p in out[:half]), max(len(p) for p in out))
    return req.respond(h.request, _Start(cut), list(out), [])
