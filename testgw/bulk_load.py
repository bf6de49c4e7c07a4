"""The load side of bulk jobs: the statements of a bulk load, its data rows, staging, the error tables.

Session roles come from bulk_sessions (control, extra SQL and load-data sessions, tied together by the
control session's logon sequence number). Once a control or extra SQL session has sent a load step (or its
LSN holds a load), every statement must have one of the exact forms the load uses; any other text fails
loudly (error 9901, event "bulk_unexpected"). Sessions of other bulk jobs run their statements as usual:

  control     SET SESSION DateForm = IntegerDate
              BEGIN LOADING <t> ERRORFILES <e1>, <e2> WITH INTERVAL
              USING "F_c" (TYPE), ..., "RowNumber" (INTEGER) INSERT INTO <t> ( "c", ... ) VALUES ( :"F_c", ... )
              CHECKPOINT LOADING END / END LOADING / DELETE <t> ALL / DROP TABLE <e>
              SELECT 1 FROM <t> WHERE 1=2                                 (2652 while another load holds t)
              LOCKING <e2> FOR ACCESS SELECT CAST(COUNT(*) AS BIGINT) FROM <e2>
              LOCKING <e2> FOR ACCESS SELECT * FROM <e2>
              BT, ET, SET QUERY_BAND ..., SET SESSION CHARACTER SET UNICODE PASS THROUGH ON, CHECK WORKLOAD ...
  extra SQL   LOCKING <e1> FOR ACCESS SELECT CAST(COUNT(*) AS BIGINT) FROM <e1> WHERE CAST(SUBSTRING(DataParcel
              FROM BYTES(DataParcel) - 3 FOR 4) AS BYTE(4)) >= 'hhhhhhhh'xb
              LOCKING <e1> FOR ACCESS SELECT ErrorCode, ErrorFieldName, CAST(SUBSTRING(DataParcel FROM
              BYTES(DataParcel) - 3 FOR 4) AS BYTE(4)) AS RowNumber FROM <e1> WHERE RowNumber >= 'hhhhhhhh'xb
              ORDER BY RowNumber

A load-data session sends Start messages of data parcels only (one per row, laid out by the USING fields,
the RowNumber last) and a response-size parcel; the answer's activity count is the number of rows accepted.
Rows are staged in memory; a row whose RowNumber is in bulk_load.refuse, or with a value that its USING field
or its column cannot hold (otypes.refusal: too long, of the wrong type, no value of the type, out of range;
the codes of sql.error_codes), goes to error table 1 (ErrorCode, ErrorFieldName, DataParcel = the row's data
parcel).
END LOADING inserts the staged rows into the SQLite table through the control session (inside its
transaction: the commit that follows keeps them and ends the load); a row the table refuses (a duplicate key)
goes to error table 2 (the table's columns, DBCErrorCode, DBCErrorField); its activity count is the number of
rows stored. The error tables are SQLite tables, made by BEGIN LOADING (the name without its database, as
every table): ordinary SQL of any session reads them and DROP TABLE removes them (the load's own DROP TABLE
answers 3807 when one is absent). The rows refused while the data arrives are kept with the load and written
to error table 1 by END LOADING, in its transaction (SQLite has one writer, and the control session's
transaction may hold it while the data arrives); the load's queries of error table 1 (the forms below) see
them before that too.

A begun load holds its table until END LOADING is committed: until then every statement of another session
that reads or changes the table (the probe included) answers 2652, also after the load's sessions logged off.
A load is of a table of one database file, the file of its control session: with sql.database_per_user another
user's table of that name (however the database part of its name reads) is another table, which the load
neither holds nor takes over, and neither are their error tables one.
END LOADING that is rolled back (a failure, an ABORT, a logoff without commit) leaves the load pending. A load
whose control session ended is an orphan: the next BEGIN LOADING of that table takes it over (event
"bulk_takeover"); a load held by a live control session refuses another BEGIN LOADING with 2652. A table must
be empty when its load begins (2636).

Prepare requests (response mode S) with parameter markers are answered without running the statement:
an INSERT with its parameters described (statement information, one item per marker: the target column's database, table,
name and type).

Faults (bulk_load config): refuse (RowNumbers), err1_lag (count queries that see no rows yet), drop_data
(the n-th data request of the gateway drops its socket), drop_2631 (DROP TABLE answers 2631 that many
times, after drop_2631_skip DROPs answered as usual), misreport (added to every data answer's count), misreport_end (added to END LOADING's count), fail_count2 (the
count of error table 2, asked after the load's rows are committed, fails with 3523 that many times), data_delay
(seconds every data answer waits before it is sent), sink
(data requests are counted, not decoded or staged; END LOADING reports the counted rows stored).
"""
import re
import sqlite3
import struct
import threading
import time

from testgw import bulk_sessions, otypes, sqltext
from testgw.wire import PCL, ProtocolError, make_parcel, success_parcel

DEFAULTS = {
    "refuse": [],
    "refuse_code": 2673,
    "err1_lag": 0,
    "drop_data": None,
    "drop_2631": 0,
    "drop_2631_skip": 0,
    "misreport": 0,
    "misreport_end": 0,
    "fail_count2": 0,
    "data_delay": 0,
    "sink": False,
}

UNEXPECTED = 9901
LOCKED = 2652
NOT_EMPTY = 2636
NO_OBJECT = 3807
RETRY = 2631

NAME = r'"(?:[^"]|"")*"'
QNAME = rf'{NAME}\.{NAME}'
HEX = r"'([0-9a-f]{8})'xb"
SUBSTR = r"CAST\(SUBSTRING\(DataParcel FROM BYTES\(DataParcel\) - 3 FOR 4\) AS BYTE\(4\)\)"
FORMS = {
    "dateform": re.compile(r"SET SESSION DateForm = IntegerDate"),
    "begin": re.compile(rf"BEGIN LOADING ({QNAME}) ERRORFILES ({QNAME}), ({QNAME}) WITH INTERVAL"),
    "using": re.compile(r"USING (.+) INSERT INTO (" + QNAME + r") \( (.+) \) VALUES \( (.+) \)", re.S),
    "checkpoint": re.compile(r"CHECKPOINT LOADING END"),
    "end": re.compile(r"END LOADING"),
    "delete": re.compile(rf"DELETE ({QNAME}) ALL"),
    "drop": re.compile(rf"DROP TABLE ({QNAME})"),
    "probe": re.compile(rf"SELECT 1 FROM ({QNAME}) WHERE 1=2"),
    "count2": re.compile(rf"LOCKING ({QNAME}) FOR ACCESS SELECT CAST\(COUNT\(\*\) AS BIGINT\) FROM ({QNAME})"),
    "select2": re.compile(rf"LOCKING ({QNAME}) FOR ACCESS SELECT \* FROM ({QNAME})"),
    "count1": re.compile(rf"LOCKING ({QNAME}) FOR ACCESS SELECT CAST\(COUNT\(\*\) AS BIGINT\) FROM ({QNAME}) "
                         rf"WHERE {SUBSTR} >= {HEX}"),
    "select1": re.compile(rf"LOCKING ({QNAME}) FOR ACCESS SELECT ErrorCode, ErrorFieldName, {SUBSTR} AS RowNumber "
                          rf"FROM ({QNAME}) WHERE RowNumber >= {HEX} ORDER BY RowNumber"),
}
CONTROL = ("dateform", "begin", "using", "checkpoint", "end", "delete", "drop", "probe", "count2", "select2")
EXTRA = ("count1", "select1")
# Statements of the bulk-session base and of transactions, run as usual.
PASS = re.compile(r"(?is)\s*(BT|ET|COMMIT|SET QUERY_BAND\b.*|SET SESSION CHARACTER SET UNICODE PASS THROUGH ON"
                  r"|CHECK WORKLOAD\b.*)\s*")
FIELD_RE = re.compile(rf'({NAME}) \(([^()]*(?:\([^()]*\))?[^()]*)\)')


def unquote(q):
    return q[1:-1].replace('""', '"')


quote = sqltext.quote


def split_qname(q):
    m = re.fullmatch(rf"({NAME})\.({NAME})", q)
    return unquote(m.group(1)), unquote(m.group(2))


class Load:
    """One bulk load of a table, from BEGIN LOADING to END LOADING."""

    def __init__(self, path, table, err1, err2, owner):
        self.table, self.err1, self.err2, self.owner = table, err1, err2, owner
        self.path = path        # the database file of the table and its error tables
        self.key = key(path, table)
        self.fields = None      # [(name, OType)] of the USING list, RowNumber last
        self.columns = None     # target column names
        self.targets = None     # their OTypes (None: not declared with an Ostrelda type)
        self.staged = []        # (row number, values)
        self.refused = []       # rows for error table 1 not yet in it: (code, field name, data parcel)
        self.refused_written = 0  # of them, those END LOADING wrote in its transaction
        self.accepted = 0
        self.sunk = 0           # rows counted in sink mode (END LOADING reports them stored)
        self.ending = False     # END LOADING ran in a transaction not yet committed


class State:
    """The loads of one gateway."""

    def __init__(self):
        self.lock = threading.RLock()  # also taken by the guard's authorizer inside a statement run under it
        self.loads = {}         # key(database file, table) -> Load
        self.data_requests = 0
        self.drops_2631 = 0
        self.count2_failures = 0
        self.drops = 0
        self.err1_counts = 0
        self.generation = 0     # counts the changes of the set of loads (guards renew their authorizer)

    def add(self, ld):
        self.loads[ld.key] = ld
        self.generation += 1

    def remove(self, ld):
        if self.loads.get(ld.key) is ld:
            del self.loads[ld.key]
            self.generation += 1

    def holder(self, path, table, lsn):
        """The load that keeps a session of this LSN from the SQLite table of that file, or None."""
        ld = self.loads.get((path, table.upper()))
        return ld if ld is not None and ld.owner != lsn else None

    def of_error_table_1(self, path, q):
        """The loads whose error table 1 is this table of that file."""
        return [ld for ld in self.loads.values() if key(ld.path, ld.err1) == key(path, q)]


def names(q):
    """The database and table of a qualified name, for comparing names."""
    return tuple(s.upper() for s in split_qname(q))


def key(path, q):
    """What tells tables apart: the database file (with sql.database_per_user each user has one) and the
    table's name (the tables of a file live in one schema, whatever database names them)."""
    return path, names(q)[1]


def sqlite_name(q):
    """The SQLite table of a qualified name: the name alone, quoted (all tables live in one schema)."""
    return quote(split_qname(q)[1])


ERROR_TABLE_1 = "(ErrorCode INTEGER, ErrorFieldName VARCHAR(128), DataParcel VARBYTE(64000))"
ERROR_TABLE_2_TAIL = "DBCErrorCode INTEGER, DBCErrorField VARCHAR(200)"


def state(gw):
    with gw._lock:
        if getattr(gw, "bulk_load_state", None) is None:
            gw.bulk_load_state = State()
        return gw.bulk_load_state


def cfg_of(session):
    return session.cfg["bulk_load"]


def load_of_lsn(st, lsn):
    for ld in st.loads.values():
        if ld.owner == lsn:
            return ld
    return None


def live(session, lsn):
    return bulk_sessions.registry(session.gw).known(lsn)


# ---------------------------------------------------------------- answers
def Result(*a, **k):
    from testgw.engine import Result as R
    return R(*a, **k)


def act(name):
    from testgw.engine import ACT
    return ACT[name]


def column(name, t):
    from testgw.engine import Column
    return Column(name, t, True)


def error_of(e, engine):
    from testgw.engine import error_of as sqlite_error
    return sqlite_error(e, engine.sqlcfg["error_codes"])


def err(code, text):
    from testgw.engine import SqlError
    return SqlError(code, text)


BIGINT = otypes.OType(600, 8, text="BIGINT")
INTEGER = otypes.OType(496, 4, text="INTEGER")


def count_result(n):
    return Result(act("SELECT"), 1, [column("Count(*)", BIGINT)], [(n,)])


# ---------------------------------------------------------------- statements
class StatementHook:
    """Steps of a bulk load on a control or extra SQL session: run through Engine.execute first."""

    def __init__(self, session, engine):
        self.s, self.engine = session, engine
        self.loading = False   # a load step was seen: from then on every statement must be one

    def __call__(self, text):
        t = text.strip()
        if PASS.fullmatch(t):
            return None
        names = CONTROL if self.s.bulk_role == "control" else EXTRA
        for name in names:
            m = FORMS[name].fullmatch(t)
            if m:
                self.loading = True
                self.s.log("bulk_statement", index=self.s.index, role=self.s.bulk_role, step=name)
                return getattr(self, "on_" + name)(m)
        if not self.loading and load_of_lsn(self.st, self.s.bulk_lsn) is None:
            return None  # a session of another bulk job (an export): not the load's to judge
        self.s.log("bulk_unexpected", index=self.s.index, role=self.s.bulk_role, text=t)
        raise err(UNEXPECTED, f"The gateway does not expect this statement on a bulk {self.s.bulk_role} session: {t}")

    def reads_only(self, text):
        """True for the steps that change nothing in SQLite (they take no write lock)."""
        t = text.strip()
        return any(FORMS[n].fullmatch(t) for n in ("count1", "select1", "count2", "select2", "checkpoint", "probe"))

    @property
    def st(self):
        return state(self.s.gw)

    def own_load(self):
        ld = load_of_lsn(self.st, self.s.bulk_lsn)
        if ld is None:
            raise err(UNEXPECTED, "No bulk load has begun on this session.")
        return ld

    def on_dateform(self, m):
        return None

    def on_probe(self, m):
        ld = self.st.loads.get(key(self.engine.path, m.group(1)))
        if ld is not None and ld.owner != self.s.bulk_lsn:
            raise err(LOCKED, f"Operation not allowed: {m.group(1)} is being Loaded.")
        return None

    def on_begin(self, m):
        table, e1, e2 = m.groups()
        st = self.st
        with st.lock:
            ld = st.loads.get(key(self.engine.path, table))
            if ld is not None and ld.owner != self.s.bulk_lsn:
                if live(self.s, ld.owner):
                    raise err(LOCKED, f"Operation not allowed: {table} is being Loaded.")
                self.s.log("bulk_takeover", index=self.s.index, table=table, old=ld.owner, new=self.s.bulk_lsn)
                ld.owner = self.s.bulk_lsn
                return Result(act("NULL"))
            if ld is None:
                if self.table_rows(table):
                    raise err(NOT_EMPTY, f"Table {table} is not empty.")
                self.make_error_tables(table, e1, e2)
                st.add(Load(self.engine.path, table, e1, e2, self.s.bulk_lsn))
        return Result(act("NULL"))

    def make_error_tables(self, table, e1, e2):
        """Error table 1 (code, field name, the row's data parcel) and error table 2 (the table's
        columns, code, field), unless they are left from an earlier load."""
        conn = self.engine.conn
        conn.execute(f"CREATE TABLE IF NOT EXISTS {sqlite_name(e1)} {ERROR_TABLE_1}")
        columns = [f"{quote(r[1])} {r[2]}" for r in conn.execute(f"PRAGMA table_info({sqlite_name(table)})")]
        conn.execute(f"CREATE TABLE IF NOT EXISTS {sqlite_name(e2)} ({', '.join(columns + [ERROR_TABLE_2_TAIL])})")

    def table_rows(self, table):
        _, name = split_qname(table)
        try:
            return self.engine.conn.execute(f"SELECT COUNT(*) FROM {quote(name)}").fetchone()[0]
        except Exception:
            raise err(NO_OBJECT, f"Object '{table}' does not exist.") from None

    def on_using(self, m):
        fields_text, table, cols_text, values_text = m.groups()
        ld = self.own_load()
        if names(table) != names(ld.table):
            raise err(UNEXPECTED, f"USING INSERT names {table}, the load is of {ld.table}")
        fields = [(unquote(f.group(1)), f.group(2)) for f in FIELD_RE.finditer(fields_text)]
        columns = [unquote(c) for c in re.findall(NAME, cols_text)]
        canonical = ", ".join(f"{quote(n)} ({t})" for n, t in fields)
        want_values = ", ".join(":" + quote("F_" + c) for c in columns)
        if (canonical != fields_text or not fields or fields[-1] != ("RowNumber", "INTEGER")
                or [n for n, _ in fields[:-1]] != ["F_" + c for c in columns]
                or ", ".join(quote(c) for c in columns) != cols_text or values_text != want_values):
            self.s.log("bulk_unexpected", index=self.s.index, role="control", text=m.group(0))
            raise err(UNEXPECTED, "The USING INSERT text does not have the expected form.")
        try:
            ld.fields = [(n, otypes.parse_type(t)) for n, t in fields]
        except otypes.TypeError_ as e:
            raise err(UNEXPECTED, f"USING type not understood: {e}") from None
        ld.columns = columns
        _, name = split_qname(table)
        declared = {r[1].upper(): r[2] for r in self.engine.conn.execute(f"PRAGMA table_info({quote(name)})")}
        ld.targets = [otypes.from_decl(declared.get(c.upper())) for c in columns]
        return Result(act("NULL"))

    def on_checkpoint(self, m):
        self.own_load()
        return Result(act("NULL"))

    def on_end(self, m):
        st = self.st
        ld = self.own_load()
        if ld.ending:
            raise err(UNEXPECTED, "END LOADING was already given in this transaction.")
        _, name = split_qname(ld.table)
        stored = 0
        conn = self.engine.conn
        cols = ", ".join(quote(c) for c in (ld.columns or []))
        marks = ", ".join("?" for _ in (ld.columns or []))
        self.engine.keep_stored_forms([name, split_qname(ld.err2)[1]])
        for row_number, values in sorted(ld.staged):
            try:
                conn.execute("SAVEPOINT gw_load_row")
                conn.execute(f"INSERT INTO {quote(name)} ({cols}) VALUES ({marks})",
                             [otypes.storable(v) for v in values])
                conn.execute("RELEASE gw_load_row")
                stored += 1
            except sqlite3.Error as e:
                conn.execute("ROLLBACK TO gw_load_row")
                conn.execute("RELEASE gw_load_row")
                self.refused_at_end(ld, cols, values, error_of(e, self.engine).code, str(e))
        with st.lock:
            refused = list(ld.refused)
        if refused:
            conn.executemany(f"INSERT INTO {sqlite_name(ld.err1)} (ErrorCode, ErrorFieldName, DataParcel) "
                             "VALUES (?, ?, ?)", refused)
        ld.refused_written = len(refused)
        ld.ending = True
        self.engine.on_transaction_end.append(lambda committed: self.ended(ld, committed))
        self.s.log("bulk_end", index=self.s.index, table=ld.table, staged=len(ld.staged), stored=stored)
        return Result(act("NULL"), stored + ld.sunk + int(cfg_of(self.s)["misreport_end"]))

    def refused_at_end(self, ld, cols, values, code, why):
        """A row the table refused at END LOADING goes to error table 2 (in the same transaction)."""
        try:
            self.engine.conn.execute(
                f"INSERT INTO {sqlite_name(ld.err2)} ({cols}{', ' if cols else ''}DBCErrorCode, DBCErrorField) "
                f"VALUES ({', '.join('?' for _ in values)}{', ' if values else ''}?, ?)",
                list(values) + [code, why[:200]])
        except sqlite3.Error as e:
            raise err(NO_OBJECT, f"Error table {ld.err2} cannot take the row: {e}") from None

    def ended(self, ld, committed):
        """The transaction of END LOADING ended: a commit ends the load, a rollback leaves it pending."""
        st = self.st
        with st.lock:
            ld.ending = False
            if committed:
                del ld.refused[:ld.refused_written]
                st.remove(ld)
            ld.refused_written = 0
        self.s.log("bulk_load_committed" if committed else "bulk_end_rolled_back", index=self.s.index,
                   table=ld.table)

    def on_delete(self, m):
        _, name = split_qname(m.group(1))
        cur = self.engine.conn.execute(f"DELETE FROM {quote(name)}")
        return Result(act("DELETE"), max(cur.rowcount, 0))

    def on_drop(self, m):
        st = self.st
        with st.lock:
            st.drops += 1
            if st.drops > int(cfg_of(self.s)["drop_2631_skip"]) and st.drops_2631 < int(cfg_of(self.s)["drop_2631"]):
                st.drops_2631 += 1
                self.s.log("bulk_fault", index=self.s.index, fault="drop_2631", n=st.drops_2631)
                raise err(RETRY, "Transaction ABORTed due to deadlock.")
            for ld in st.of_error_table_1(self.engine.path, m.group(1)):
                ld.refused.clear()
        try:
            self.engine.conn.execute(f"DROP TABLE {sqlite_name(m.group(1))}")
        except sqlite3.Error:
            raise err(NO_OBJECT, f"Object '{m.group(1)}' does not exist.") from None
        return Result(act("DROP TABLE"))

    def error_table(self, m, sql):
        """Runs sql on the error table that LOCKING and FROM both name ({t} in sql); 3807 when absent."""
        if names(m.group(1)) != names(m.group(2)):
            raise err(UNEXPECTED, "LOCKING and FROM name different tables.")
        try:
            return self.engine.run_sqlite("SELECT", sql.format(t=sqlite_name(m.group(1))), [], (), False)
        except sqlite3.Error:
            raise err(NO_OBJECT, f"Object '{m.group(1)}' does not exist.") from None

    def on_count2(self, m):
        st = self.st
        with st.lock:
            if st.count2_failures < int(cfg_of(self.s)["fail_count2"]):
                st.count2_failures += 1
                self.s.log("bulk_fault", index=self.s.index, fault="fail_count2", n=st.count2_failures)
                raise err(3523, "The user does not have SELECT access to the error table.")
        return count_result(self.error_table(m, "SELECT COUNT(*) FROM {t}").rows[0][0])

    def on_select2(self, m):
        return self.error_table(m, "SELECT * FROM {t}")

    def refused_from(self, m):
        rows = self.error_table(m, "SELECT ErrorCode, ErrorFieldName, DataParcel FROM {t}").rows
        with self.st.lock:
            for ld in self.st.of_error_table_1(self.engine.path, m.group(1)):
                rows = rows + ld.refused[ld.refused_written:]
        first = int(m.group(3), 16)
        return [r for r in rows if int.from_bytes(r[2][-4:], "big", signed=True) >= first]

    def on_count1(self, m):
        st = self.st
        with st.lock:
            st.err1_counts += 1
            lagging = st.err1_counts <= int(cfg_of(self.s)["err1_lag"])
        n = 0 if lagging else len(self.refused_from(m))
        return count_result(n)

    def on_select1(self, m):
        rows = sorted(self.refused_from(m), key=lambda r: int.from_bytes(r[2][-4:], "big", signed=True))
        cols = [column("ErrorCode", INTEGER),
                column("ErrorFieldName", otypes.OType(448, 128, text="VARCHAR(128)", max_chars=128)),
                column("RowNumber", otypes.OType(692, 4, text="BYTE(4)"))]
        return Result(act("SELECT"), len(rows), cols, [(r[0], r[1], r[2][-4:]) for r in rows])


TOUCH = (sqlite3.SQLITE_READ, sqlite3.SQLITE_INSERT, sqlite3.SQLITE_UPDATE, sqlite3.SQLITE_DELETE,
         sqlite3.SQLITE_DROP_TABLE)


def guard(session, engine):
    """Keeps a session's statements off the tables that other sessions' loads hold (2652). SQLite asks
    the authorizer only when it prepares a statement, so it is set again (which expires the prepared
    statements) whenever the set of loads has changed."""
    st = state(session.gw)
    seen = [None]

    def authorize(action, table, *_):
        if action not in TOUCH or not table:
            return sqlite3.SQLITE_OK
        with st.lock:
            ld = st.holder(engine.path, table, session.bulk_lsn)
        if ld is None:
            return sqlite3.SQLITE_OK
        engine.refusal = err(LOCKED, f"Operation not allowed: {ld.table} is being Loaded.")
        return sqlite3.SQLITE_DENY

    def renew():
        if seen[0] != st.generation:
            seen[0] = st.generation
            engine.conn.set_authorizer(authorize)

    engine.before_statement = renew


def attach(handler):
    """Gives a control or extra SQL session's engine the statement hook (once)."""
    s = handler.s
    if getattr(s, "bulk_role", None) in ("control", "extra_sql") and getattr(handler.engine, "bulk_hook", None) is None:
        handler.engine.bulk_hook = StatementHook(s, handler.engine)


# ---------------------------------------------------------------- data sessions
class DataStart:
    limit = 0xFE50
    keep = False
    text = ""


def data_start(handler, h, parcels):
    """A Start message of a load-data session -> the answer parcels (sent through handler.respond)."""
    from testgw.request_handler import Bind, Drop, parse_row
    s = handler.s
    cfg = cfg_of(s)
    st = state(s.gw)
    if not parcels or parcels[-1].flavor != PCL["RESP"] or len(parcels[-1].body) != 2:
        raise ProtocolError("a bulk data request must end with a two-byte response-size parcel")
    if struct.unpack(">H", parcels[-1].body)[0] != 0xFE50:
        raise ProtocolError("a bulk data request must ask for responses of 0xFE50 bytes")
    rows = parcels[:-1]
    if not rows or any(p.flavor != PCL["INDICDATA"] for p in rows):
        raise ProtocolError("a bulk data request carries data parcels only")
    with st.lock:
        st.data_requests += 1
        n_request = st.data_requests
    if cfg["drop_data"] is not None and n_request == int(cfg["drop_data"]):
        s.log("bulk_fault", index=s.index, fault="drop_data", request=n_request)
        raise Drop(f"bulk data request {n_request} dropped by the drop_data fault")
    if cfg["data_delay"]:
        s.log("bulk_fault", index=s.index, fault="data_delay", request=n_request)
        time.sleep(float(cfg["data_delay"]))
    if cfg["sink"]:
        ld = load_of_lsn(st, s.bulk_lsn)
        if ld is not None:
            with st.lock:
                ld.sunk += len(rows)
        s.log("bulk_data", index=s.index, lsn=s.bulk_lsn, count=len(rows), sink=True)
        return answer(handler, h, len(rows) + int(cfg["misreport"]))
    ld = load_of_lsn(st, s.bulk_lsn)
    if ld is None or ld.fields is None:
        raise ProtocolError("bulk data request without a load that has its USING INSERT")
    layout = [Bind(t.code, t.byte_count, t.precision, t.scale) for _, t in ld.fields]
    numbers, accepted = [], 0
    refuse = set(cfg["refuse"])
    for p in rows:
        row = parse_row(p.body, layout)
        present, last = row[-1]
        if not present or len(last) != 4:
            raise ProtocolError("the RowNumber of a bulk data row is missing")
        number = int.from_bytes(last, "big", signed=True)
        numbers.append(number)
        code, field = None, ""
        values = []
        if number in refuse:
            code, field = int(cfg["refuse_code"]), ld.fields[0][0]
        else:
            for (ok, v), (name, t), target in zip(row[:-1], ld.fields[:-1], ld.targets):
                try:
                    value = otypes.bound_value(t.code, t.scale, v) if ok else None
                except otypes.TypeError_:
                    code, field = 2673, name
                    break
                # A value its USING field or its column cannot hold is refused as the row arrives.
                why = otypes.refusal(t, value) or (target is not None and otypes.refusal(target, value))
                if why:
                    code, field = handler.engine.code(why[0], why[1])[0], name
                    break
                values.append(value)
        with st.lock:
            if code is None:
                ld.staged.append((number, values))
                accepted += 1
            else:
                ld.refused.append((code, field, bytes(p.body)))
    s.log("bulk_data", index=s.index, lsn=s.bulk_lsn, rows=numbers, accepted=accepted)
    return answer(handler, h, accepted + int(cfg["misreport"]))


def answer(handler, h, count):
    out = [success_parcel(statement=1, activity_count=count & 0xFFFFFFFF, activity_type=2),
           make_parcel(PCL["ENDSTATEMENT"], struct.pack(">H", 1)), make_parcel(PCL["ENDREQUEST"])]
    # A data request runs no SQL and meets no request fault; the top-level faults of role load_data act on it.
    return handler.respond(h.request, DataStart(), out, [])


# ---------------------------------------------------------------- prepare requests
INSERT_RE = re.compile(r'(?is)\s*INSERT\s+INTO\s+(?:("(?:""|[^"])*"|[^\s."(]+)\s*\.\s*)?("(?:""|[^"])*"|[^\s"(;]+)'
                       r'\s*(?:\(([^?()]*?)\))?(.*)')


def plain(name):
    return unquote(name) if name.startswith('"') else name


def prepares(text):
    """True for the prepare requests answered here: those with parameter markers (they cannot run)."""
    return sqltext.count_markers(text) > 0


def prepare_answer(handler, texts):
    """Parcels of a prepare request: each statement's kind, an INSERT's parameters, nothing run."""
    from testgw.request_handler import status_parcel, varchar
    out = []
    for i, text in enumerate(texts, 1):
        kind = handler.engine.classify(text)
        m = INSERT_RE.fullmatch(text) if kind == "INSERT" else None
        res = Result(act(kind) if kind in ("SELECT", "INSERT", "UPDATE", "DELETE") else act("NULL"))
        out.append(status_parcel("SUCCESS", i, res))
        if m:
            db, table, cols, rest = m.groups()
            table = plain(table)
            info = handler.engine.conn.execute(f"PRAGMA table_info({quote(table)})").fetchall()
            if not info:
                from testgw.engine import SqlError
                raise SqlError(NO_OBJECT, f"Object '{table}' does not exist.", i)
            by_name = {r[1].upper(): r for r in info}
            names = [plain(c.strip()) for c in cols.split(",")] if cols and cols.strip() else [r[1] for r in info]
            n = sqltext.count_markers(rest)
            body = b""
            for j, name in enumerate(names[:n], 1):
                r = by_name.get(name.upper())
                t = otypes.from_decl(r[2]) if r else None
                t = (t or otypes.OType(448, 1, text="VARCHAR(1)")).with_date_form(handler.engine.integer_dates)
                database = plain(db) if db else handler.engine.database or handler.engine.user
                item = (varchar(database) + varchar(table) + varchar(r[1] if r else name) + struct.pack(">H", j)
                        + varchar(r[1] if r else name) + varchar(r[1] if r else name) + varchar("") + varchar("")
                        + b"N" + b"N" + b"Y" + b"Y" + b"Y" + b"N"
                        + struct.pack(">HH", t.raw(True), 0) + varchar("") + varchar("")
                        + struct.pack(">QHHHB", t.byte_count, t.precision & 0xFF, t.digits, t.scale & 0xFF,
                                      191 if t.code in (448, 452, 456) else 0)
                        + struct.pack(">Q", t.max_chars) + b"Y" + b"N" + b"N" + b"N" + b"N" + b"Y" + b"\0")
                body += struct.pack(">HHH", 1, 1, len(item)) + item
            body += struct.pack(">HHH", 4, 1, 0)
            out += [make_parcel(PCL["STATEMENTINFO"], body), make_parcel(PCL["STATEMENTINFOEND"])]
        out.append(make_parcel(PCL["ENDSTATEMENT"], struct.pack(">H", i)))
    return out
