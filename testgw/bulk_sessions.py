"""Sessions of bulk jobs: who may log on as what, and the answers every bulk job asks for.

A Connect parcel names the session's partition, its logon sequence number (LSN) and its
connect function. The gateway gives each session a role from them:
    function 0                           application session
    function 1                           control session: gets a fresh LSN (sent in an LSN parcel)
    function 2, partition "export"       bulk-export data session
    function 2, partition "brimfill"     bulk-load data session
    function 2, any other partition      extra SQL session of a bulk load
A session of function 2 must present the LSN of a control session that is still logged on;
an unknown LSN (or another partition with function 1, or an unknown function) is refused with
a Failure parcel. The LSN is forgotten when its control session ends.

CHECK WORKLOAD FOR <text> is accepted on a control session and remembered; CHECK WORKLOAD END
answers one row built from bulk.workload (verdict, sessions; a column name or a value may be
set to test the driver's reading of odd answers; rows=False gives an answer without a row).
"""
import struct
import threading

from testgw import otypes
from testgw.wire import PCL, failure_parcel, make_parcel

DEFAULTS = {
    # First LSN handed to a control session; later ones count up.
    "first_lsn": 5000,
    # Failure answered to a Connect the gateway refuses.
    "refusal_code": 8024,
    "refusal_text": "The logon sequence number is not valid for this partition.",
    # The answer to CHECK WORKLOAD END.
    "workload": {"verdict": "Y", "sessions": 4, "names": ["Verdict", "Sessions"], "rows": True,
                 "sessions_type": "INTEGER"},
}

EXPORT_PARTITION = "EXPORT"
LOAD_PARTITION = "BRIMFILL"


class Refusal(Exception):
    pass


class Registry:
    """The LSNs of the control sessions that are logged on (one per gateway)."""

    def __init__(self, cfg):
        self._lock = threading.Lock()
        self._next = cfg["bulk"]["first_lsn"]
        self._live = {}
        self._data = {}

    def new_lsn(self, session_number):
        with self._lock:
            lsn = self._next
            self._next += 1
            self._live[lsn] = session_number
            return lsn

    def known(self, lsn):
        with self._lock:
            return lsn in self._live

    def forget(self, lsn):
        with self._lock:
            self._live.pop(lsn, None)
            for key in [k for k in self._data if k[0] == lsn]:
                del self._data[key]

    def join(self, lsn, partition):
        """The index of a new data session among those of the LSN and partition, in logon order."""
        with self._lock:
            key = (lsn, partition.upper())
            self._data[key] = self._data.get(key, 0) + 1
            return self._data[key] - 1

    def data_count(self, lsn, partition=EXPORT_PARTITION):
        with self._lock:
            return self._data.get((lsn, partition.upper()), 0)


def registry(gw):
    with gw._lock:
        if getattr(gw, "bulk_registry", None) is None:
            gw.bulk_registry = Registry(gw.cfg)
        return gw.bulk_registry


def connect_fields(body):
    return (body[:16].decode("utf-8", "replace").rstrip(" "), struct.unpack_from(">I", body, 16)[0],
            struct.unpack_from(">H", body, 20)[0])


def role_of(partition, function):
    if function == 0:
        return "application"
    if function == 1:
        if partition.upper() in (EXPORT_PARTITION, LOAD_PARTITION):
            raise Refusal(f"a control session cannot use partition {partition}")
        return "control"
    if function == 2:
        return {EXPORT_PARTITION: "export_data", LOAD_PARTITION: "load_data"}.get(partition.upper(), "extra_sql")
    raise Refusal(f"connect function {function} is not known")


def accept(session, connect_body):
    """The session's role and LSN parcels to add to the logon answer, or a Failure parcel list.
    Sets session.bulk_role and session.bulk_lsn."""
    partition, lsn, function = connect_fields(connect_body)
    cfg = session.cfg["bulk"]
    reg = registry(session.gw)
    try:
        role = role_of(partition, function)
        if function == 2 and not reg.known(lsn):
            raise Refusal(f"logon sequence number {lsn} is not known")
    except Refusal as e:
        session.log("bulk_refused", index=session.index, partition=partition, lsn=lsn, function=function,
                    reason=str(e))
        return None, [failure_parcel(cfg["refusal_code"], cfg["refusal_text"])]
    session.bulk_role = role
    session.bulk_lsn = lsn if function == 2 else None
    if role in ("export_data", "load_data"):
        session.bulk_index = reg.join(lsn, partition)
    extra = []
    if role == "control":
        session.bulk_lsn = reg.new_lsn(session.session)
        extra.append(make_parcel(PCL["LSN"], struct.pack(">I", session.bulk_lsn)))
    session.log("bulk_session", index=session.index, role=role, partition=partition, lsn=session.bulk_lsn,
                function=function)
    return role, extra


def closed(session):
    if getattr(session, "bulk_role", None) == "control" and session.bulk_lsn is not None:
        registry(session.gw).forget(session.bulk_lsn)


def check_workload(engine, clean):
    """CHECK WORKLOAD FOR <text> / CHECK WORKLOAD END, as the statement's Result."""
    from testgw.engine import ACT, Column, Result, SqlError
    words = clean.split(None, 3)
    if len(words) >= 3 and words[1].upper() == "WORKLOAD" and words[2].upper() == "FOR" and len(words) == 4:
        engine.workload_for = getattr(engine, "workload_for", []) + [words[3]]
        return Result(ACT["NULL"])
    if [w.upper() for w in words] == ["CHECK", "WORKLOAD", "END"]:
        w = engine.cfg["bulk"]["workload"]
        if w["sessions_type"] == "INTEGER":
            t2 = otypes.OType(496, 4)
        else:
            t2 = otypes.OType(448, 64, text="VARCHAR(64)", max_chars=64)
        columns = [Column(w["names"][0], otypes.OType(448, 64, text="VARCHAR(64)", max_chars=64), False),
                   Column(w["names"][1], t2, False)]
        rows = [(w["verdict"], w["sessions"])] if w["rows"] else []
        return Result(ACT["SELECT"], len(rows), columns, rows)
    raise SqlError(3706, "Syntax error: CHECK WORKLOAD needs FOR or END.")
