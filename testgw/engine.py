"""The gateway's SQL engine: one per session, over a database file that all
sessions share (SQLite, WAL journal), or with sql.database_per_user a file
that the sessions of one user share (user_database).

Ordinary statements run on SQLite after their text has been read by sqltext
(line ends, statements, Ostrelda column types). The system's own statements
(BT, ET, COMMIT, ABORT, ROLLBACK, DATABASE, HELP SESSION, SET SESSION,
SET QUERY_BAND, the run-startup request) are handled here.

Transactions: in the default (non-ANSI) mode every request is its own
transaction unless BT opened one, which lasts until ET; a failure rolls the
whole transaction back. In ANSI mode a transaction opens with the first
statement and lasts until COMMIT, ROLLBACK or ABORT; a failure rolls back the
request. ABORT and ROLLBACK answer failure 3514 (which the client reads as a
warning) after rolling back.

A request's commit waits for its answer: end_request leaves the work of a
request that succeeded in auto-commit uncommitted, and settle() commits it when
the answer goes, so that an Abort that comes first still undoes it.

While a request runs, its session may watch for an Abort (start_watch): SQLite
asks the watch every PROGRESS_OPS virtual-machine steps, and the loops over rows
ask it too (check_abort); once it answers True the request's statement is
interrupted (the engine's own savepoints and commits run to their end) and
Aborted raised, and the session undoes what the request did (abort()).
"""

import functools
import math
import os
import re
import sqlite3

from testgw import bulk_sessions, otypes, sqltext

ACT = {"SELECT": 1, "INSERT": 2, "UPDATE": 3, "DELETE": 5, "CREATE TABLE": 6, "CREATE VIEW": 8,
       "DROP TABLE": 10, "DROP VIEW": 11, "DROP INDEX": 13, "CREATE INDEX": 17, "DATABASE": 25, "BT": 26,
       "ET": 27, "ABORT": 28, "NULL": 29, "EXECUTE": 30, "REPLACE VIEW": 34, "ROLLBACK": 38, "HELP": 50,
       "SET SESSION": 61, "COMMIT": 90, "DROP PROCEDURE": 103, "CREATE PROCEDURE": 104, "CALL": 105,
       "REPLACE PROCEDURE": 107, "SET QUERY_BAND": 165}

ERROR_CODES = {
    "unique": (2801, "Duplicate unique prime key error in {detail}."),
    "not_null": (3811, "Column {detail} is NOT NULL.  Give the column a value."),
    "check": (5317, "Check constraint violation: {detail}."),
    "no_object": (3807, "Object '{detail}' does not exist."),
    "exists": (3803, "Table '{detail}' already exists."),
    "no_column": (5628, "Column {detail} not found."),
    "locked": (2631, "Transaction ABORTed due to deadlock."),
    "syntax": (3706, "Syntax error: {detail}."),
    "type": (3532, "Conversion between BYTE data and other types is illegal: {detail}."),
    "too_long": (3996, "Right truncation of string data: {detail}."),
    "bad_data": (2620, "The format or data contains a bad character: {detail}."),
    "overflow": (2616, "Numeric overflow occurred during computation: {detail}."),
    "markers": (3939, "There is a mismatch between the number of parameters specified and the number of parameters required."),
    "other": (3707, "Syntax error, {detail}."),
    "text": (3704, "The request text is not valid UTF-8: {detail}."),
}


# SQLite steps between two looks for an Abort while a statement runs (about a
# millisecond of work: a look is one select() on the socket).
PROGRESS_OPS = 20000


class Aborted(Exception):
    """The session's watch saw an Abort (or another message) while the request ran."""


class SqlError(Exception):
    def __init__(self, code, text, statement=1):
        super().__init__(text)
        self.code = code
        self.text = text
        self.statement = statement


class Column:
    __slots__ = ("name", "otype", "nullable", "title", "database", "table")

    def __init__(self, name, otype, nullable=True, title="", database="", table=""):
        self.name, self.otype, self.nullable = name, otype, nullable
        self.title, self.database, self.table = title or name, database, table


class Result:
    """The answer to one statement."""

    def __init__(self, activity, count=0, columns=None, rows=None, warning=(0, "")):
        self.activity = activity
        self.count = count
        self.columns = columns
        self.rows = rows if rows is not None else []
        self.warning = warning
        self.error = None        # (code, text) of a failed batch row


def error_of(e, cfg_codes):
    """A SQLite exception -> SqlError with the configured code."""
    msg = str(e)
    kind, detail = "other", msg
    own = re.search(r"CHECK constraint failed: gw:(\w+):(.*)", msg)
    pats = [("unique", r"UNIQUE constraint failed: (.*)"), ("not_null", r"NOT NULL constraint failed: (.*)"),
            ("check", r"CHECK constraint failed: (.*)"), ("no_object", r"no such (?:table|view): (.*)"),
            ("exists", r"(?:table|view) (\S+) already exists"), ("no_column", r"no such column: (.*)"),
            ("locked", r"database is locked()"), ("syntax", r"(.*syntax error.*)"),
            ("syntax", r"(incomplete input)"), ("unique", r"(PRIMARY KEY must be unique)")]
    if own:  # a column's own check (sqltext.column_checks): its kind names the error
        kind, detail = own.group(1), "column " + own.group(2)
        pats = []
    for k, p in pats:
        m = re.search(p, msg)
        if m:
            kind, detail = k, m.group(1) or msg
            break
    code, text = ERROR_CODES[kind]
    over = cfg_codes.get(kind)
    if over is not None:
        code = over
    return SqlError(code, text.format(detail=detail))


LOCKING_RE = re.compile(r"^\s*LOCKING\s+(?:(?:TABLE|ROW|DATABASE|VIEW)\s+)?(?:[\w.\"]+\s+)?FOR\s+"
                        r"(?:ACCESS|READ|WRITE|EXCLUSIVE)(?:\s+MODE)?\s+", re.I)
ABBREVIATIONS = {"SEL": "SELECT", "INS": "INSERT", "UPD": "UPDATE", "DEL": "DELETE"}
ABBREVIATION_RE = re.compile(r"^(\s*)(SEL|INS|UPD|DEL)\b", re.I)
REPLACE_VIEW_RE = re.compile(r"^\s*REPLACE\s+VIEW\s+([\w.\"]+)", re.I)
DATABASE_RE = re.compile(r"^\s*DATABASE\s+(\"(?:[^\"]|\"\")*\"|[\w$]+)\s*$", re.I | re.S)
QUERY_BAND_RE = re.compile(r"^\s*SET\s+QUERY_BAND\s*=\s*(?:'((?:[^']|'')*)'|(NONE))\s*(UPDATE\s+)?FOR\s+"
                           r"(SESSION|TRANSACTION)(?:\s+VOLATILE)?\s*$", re.I | re.S)
DATEFORM_RE = re.compile(r"^\s*SET\s+SESSION\s+DATEFORM\s*=\s*(INTEGERDATE|ANSIDATE)\s*$", re.I)
UPT_RE = re.compile(r"^\s*SET\s+SESSION\s+CHARACTER\s+SET\s+UNICODE\s+PASS\s+THROUGH\s+(ON|OFF)\s*$", re.I)

HELP_SESSION_COLUMNS = 125


def band_pairs(text):
    out = {}
    for part in text.split(";"):
        if "=" in part:
            k, v = part.split("=", 1)
            out[k.strip()] = v.strip()
    return out


def user_database(db_path, user):
    """The database file of the user's sessions beside the shared one (its name holds the user's in hex), made
    with the shared file's WAL journal when the user's first session opens it. SQLite lets one session write at
    a time: users with files of their own never wait for each other's write locks."""
    root, ext = os.path.splitext(db_path)
    path = f"{root}-user-{user.encode().hex()}{ext or '.sqlite'}"
    if not os.path.exists(path):
        c = sqlite3.connect(path)
        c.execute("PRAGMA journal_mode=WAL")
        c.close()
    return path


class Engine:
    def __init__(self, cfg, db_path, ansi, user="", session=0):
        self.cfg = cfg
        self.sqlcfg = cfg["sql"]
        self.ansi = ansi
        self.user = user
        self.session = session
        if self.sqlcfg.get("database_per_user"):
            db_path = user_database(db_path, user)
        self.path = db_path  # the file of the session's tables (a bulk load's table is found by it)
        self.conn = sqlite3.connect(db_path, timeout=self.sqlcfg["busy_timeout"], isolation_level=None,
                                    check_same_thread=False)
        self.conn.execute("PRAGMA foreign_keys=ON")
        self.conn.create_function(sqltext.STORED, 2, self.stored, deterministic=True)
        self.conn.create_function(sqltext.UNSTORED, 2, self.unstored, deterministic=True)
        self.conn.create_function(sqltext.COMPARED, 2, self.compared, deterministic=True)
        # The schema version under which the tables of forms (lower-case names) got their stored-form
        # triggers (None: a rollback may have undone them), and how many tables got them.
        self.forms_version, self.forms, self.forms_made = None, set(), 0
        self.bt_depth = 0
        self.ansi_open = False
        self.was_open = False
        self.database = user
        self.databases = set()
        self.integer_dates = cfg["config_response"]["default_date_form"] == "I"
        self.session_band = {}
        self.txn_band = {}
        self.unicode_pass_through = False
        self.locators = {}
        # Called with True or False when the open transaction commits or rolls back (then forgotten).
        self.on_transaction_end = []
        # Called before each statement reaches SQLite (a guard may renew its authorizer there).
        self.before_statement = None
        # The SqlError an authorizer (bulk_load.guard) gives for the statement it stopped; it
        # replaces SQLite's own error.
        self.refusal = None
        # The watch of the running request (a callable: True once it must stop), whether it
        # stopped it, and whether the request's work waits for settle() to be committed.
        self.watch = None
        self.aborted = False
        # Whether a statement of the request runs (execute): only such a statement stops at once.
        self.in_statement = False
        self.commit_due = False
        self.last_statement = False

    def close(self):
        try:
            if self.conn.in_transaction:
                self.conn.execute("ROLLBACK")
        except sqlite3.Error:
            pass
        self.transaction_ended(False)
        self.conn.close()

    def transaction_ended(self, committed):
        listeners, self.on_transaction_end = self.on_transaction_end, []
        for f in listeners:
            f(committed)

    @property
    def in_transaction(self):
        if self.ansi:
            return self.ansi_open
        return self.bt_depth > 0

    # ------------------------------------------------------------ transactions
    READ_ONLY = ("SELECT", "HELP SESSION", "HELP", "NULL", "DATABASE", "SET SESSION", "SET QUERY_BAND", "ET",
                 "COMMIT", "ABORT", "ROLLBACK", "SHOW",
                 "CHECK WORKLOAD")

    def begin_request(self, texts=()):
        """Opens the request's savepoint; a request that may write takes the write lock at once,
        so that two sessions never deadlock on upgrading their read locks."""
        self.settle()  # the answer of the request before went (a commit it left waits no longer)
        if not self.conn.in_transaction and texts and all(self.classify(t) == "BT" for t in texts):
            # BT alone touches no table: the transaction's first statement takes the locks it needs
            # (so a session that only opened a transaction blocks no other session).
            return
        if not self.conn.in_transaction:
            hook = getattr(self, "bulk_hook", None)
            writes = any(self.classify(t) not in self.READ_ONLY and not (hook and hook.reads_only(t)) for t in texts)
            self.conn.execute("BEGIN IMMEDIATE" if writes else "BEGIN")
        self.conn.execute("SAVEPOINT gw_request")
        self.was_open = self.ansi_open

    def end_request(self, ok, undo_only=False):
        """Ends the request's savepoint. The work of a request that succeeded and ends its
        transaction (auto-commit, or ET/COMMIT as its last statement) is committed by settle(),
        when its answer goes. A request that the watch stopped is left to abort()."""
        c = self.conn
        if self.aborted or not c.in_transaction:
            return
        if undo_only:
            # A prepared request: described, nothing of it stays.
            self.forms_version = None
            c.execute("ROLLBACK TO gw_request")
            c.execute("RELEASE gw_request")
            if self.ansi:
                self.ansi_open = self.was_open
            if (not self.ansi and self.bt_depth == 0) or (self.ansi and not self.ansi_open):
                c.execute("COMMIT")
                self.transaction_ended(True)
            return
        if ok:
            c.execute("RELEASE gw_request")
            if not self.ansi and self.bt_depth == 0:
                self.commit_due = True
        elif self.ansi:
            self.forms_version = None
            c.execute("ROLLBACK TO gw_request")
            c.execute("RELEASE gw_request")
            self.ansi_open = self.was_open
        else:
            self.rollback()
        if self.ansi and not self.ansi_open and c.in_transaction:
            self.commit_due = True

    def settle(self):
        """Commits the work that end_request left for the answer (nothing when none waits)."""
        if not self.commit_due:
            return
        self.commit_due = False
        if self.conn.in_transaction:
            self.conn.execute("COMMIT")
        self.transaction_ended(True)
        self.txn_band = {}

    def abort(self):
        """An Abort stopped the request before its answer went: as a database does for an aborted
        request, the open transaction is rolled back (in auto-commit, the request's own)."""
        self.commit_due = False
        self.aborted = False
        self.rollback()

    # ------------------------------------------------------------ stored forms
    def keep_stored_forms(self, tables):
        """Gives each of the tables a statement writes (the names) this connection's triggers that
        store every value of a typed column in its column's form (sqltext.stored_form_triggers),
        before the statement runs. They are temporary, so that the database file holds plain SQL
        alone, and made anew once the schema changed (by any session; SQLite drops a temporary
        trigger whose table another connection dropped) or a rollback may have undone them."""
        c = self.conn
        version = c.execute("PRAGMA main.schema_version").fetchone()[0]
        if version != self.forms_version:
            for (name,) in c.execute("SELECT name FROM temp.sqlite_master WHERE type = 'trigger' "
                                     "AND name GLOB 'gw_store_*'").fetchall():
                c.execute(f"DROP TRIGGER IF EXISTS temp.{sqltext.quote(name)}")
            self.forms, self.forms_version = set(), version
        for table in tables:
            if table.lower() in self.forms:
                continue
            row = c.execute("SELECT name, sql FROM main.sqlite_master WHERE type = 'table' AND name = ? "
                            "COLLATE NOCASE", (table,)).fetchone()
            if row is not None and otypes.OT_RE.search(row[1] or ""):
                columns = [(r[1], r[2]) for r in c.execute(f"PRAGMA main.table_info({sqltext.quote(row[0])})")]
                self.forms_made += 1
                for sql in sqltext.stored_form_triggers(row[0], columns, self.forms_made):
                    c.execute(sql)
            self.forms.add(table.lower())

    def marker_type(self, text, i):
        """The type of the column that marker i (0-based) of a statement gives its value
        (sqltext.marker_columns), or None."""
        target = sqltext.marker_columns(self.unqualify(self.spelled_out(text)))[i]
        if target is None:
            return None
        table, column = target
        info = self.conn.execute(f"PRAGMA main.table_info({sqltext.quote(table)})").fetchall()
        for position, name, decl, *_ in info:
            if column == position if isinstance(column, int) else name.lower() == column.lower():
                return self.column_type(decl)
        return None

    @staticmethod
    @functools.lru_cache(maxsize=4096)
    def column_type(decl):
        return otypes.from_decl(decl)

    def stored(self, decl, v):
        """The stored form of v in a column of the declared type (sqltext.STORED). A value the column
        cannot hold, which its CHECKs let through, fails the statement with the refusal's error."""
        return self.read_as(otypes.stored, decl, v)

    def compared(self, decl, v):
        """v as a comparison with a column of the declared type reads it (sqltext.COMPARED). A text that
        is no value of the type fails the statement, as the conversion to the type does in a database."""
        return self.read_as(otypes.compared, decl, v)

    def read_as(self, form, decl, v):
        t = self.column_type(decl)
        try:
            return form(t, v)
        except (otypes.TypeError_, ValueError, ArithmeticError) as e:
            kind, detail = otypes.refusal(t, v) or ("bad_data", f"{otypes.shown(v)} for {t.text}: {e}")
            self.refusal = SqlError(*self.code(kind, detail))
            raise

    def typed_comparisons(self, text):
        """The statement with each text literal and marker that it compares with a column of a typed table
        (sqltext.compared_values) read as a value of the column's type (sqltext.COMPARED), as a database
        converts it: a TIMESTAMP or a number bound as text compares as the column's type, not as a text.
        A column that no named table has, or that two of them have with different types, stays as it is."""
        values = sqltext.compared_values(text)
        if not values:
            return text
        tables = sqltext.table_references(text)
        columns = {}
        out, pos = [], 0
        for start, end, (qualifier, name) in values:
            decls = set()
            for table, alias in tables:
                if qualifier is not None and qualifier.lower() not in (table.lower(), (alias or "").lower()):
                    continue
                if table.lower() not in columns:
                    columns[table.lower()] = {r[1].lower(): r[2] for r in self.conn.execute(
                        f"PRAGMA main.table_info({sqltext.quote(table)})")}
                decl = columns[table.lower()].get(name.lower())
                if decl is not None:
                    decls.add(decl)
            if len(decls) != 1 or otypes.from_decl(next(iter(decls))) is None:
                continue
            out.append(f"{text[pos:start]}{sqltext.COMPARED}({sqltext.literal(decls.pop())}, {text[start:end]})")
            pos = end
        out.append(text[pos:])
        return "".join(out)

    def unstored(self, decl, v):
        """Whether v is not in its stored form (sqltext.UNSTORED)."""
        w = self.stored(decl, v)
        if type(w) is not type(v):
            return True
        return math.copysign(1, w) != math.copysign(1, v) or w != v if isinstance(v, float) else w != v

    # ------------------------------------------------------------ the watch for an Abort
    def start_watch(self, watch):
        self.watch, self.aborted = watch, False
        self.conn.set_progress_handler(self._progress, PROGRESS_OPS)

    def stop_watch(self):
        """The request runs on without looking for an Abort."""
        self.watch = None
        self.conn.set_progress_handler(None, 0)

    def _progress(self):
        if self.aborted or self.watch is None or not self.watch():
            return 0
        self.aborted = True
        # SQLite interrupts a statement of the request, which execute() turns into Aborted. The
        # engine's own statements (savepoints, the commit of the request before) run to their end,
        # and the request stops at its next step: interrupted, they would end the connection.
        return 1 if self.in_statement else 0

    def check_abort(self):
        """Raises Aborted once the watch has seen an Abort (between rows of a loop)."""
        if not self.aborted and self.watch is not None and self.watch():
            self.aborted = True
        if self.aborted:
            raise Aborted()

    def rollback(self):
        self.commit_due = False
        self.forms_version = None
        if self.conn.in_transaction:
            self.conn.execute("ROLLBACK")
        self.transaction_ended(False)
        self.bt_depth = 0
        self.ansi_open = False
        self.txn_band = {}

    def commit(self):
        """ET or COMMIT. As the request's last statement its commit waits for the answer (settle);
        inside the request it commits at once, and a new transaction holds the rest."""
        if self.last_statement:
            self.ansi_open = False
            return
        if self.conn.in_transaction:
            self.conn.execute("RELEASE gw_request")
            self.conn.execute("COMMIT")
            self.conn.execute("BEGIN")
            self.conn.execute("SAVEPOINT gw_request")
        self.transaction_ended(True)
        self.txn_band = {}
        self.ansi_open = False

    def statement_begins(self, kind):
        """Every statement but the transaction statements is work of the transaction: in ANSI mode
        the first one opens the transaction, which holds it until COMMIT (a procedure definition
        and a CALL as much as any other statement)."""
        if self.ansi and kind not in ("BT", "ET", "COMMIT", "ABORT", "ROLLBACK", "NULL"):
            self.ansi_open = True

    def row_savepoint(self, action):
        self.conn.execute({"begin": "SAVEPOINT gw_row", "ok": "RELEASE gw_row",
                           "undo": "ROLLBACK TO gw_row"}[action])
        if action == "undo":
            self.forms_version = None
            self.conn.execute("RELEASE gw_row")

    # ------------------------------------------------------------ statements
    def classify(self, text):
        w = [x.upper() for x in sqltext.words(text, 3)]
        if not w:
            return "NULL"
        two = " ".join(w[:2])
        if two in ("CREATE TABLE", "CREATE VIEW", "DROP TABLE", "DROP VIEW", "DROP INDEX", "CREATE INDEX",
                   "REPLACE VIEW", "SET SESSION", "SET QUERY_BAND", "HELP SESSION", "CREATE PROCEDURE",
                   "REPLACE PROCEDURE", "DROP PROCEDURE", "CHECK WORKLOAD"):
            return two
        if w[0] == "CREATE" and len(w) > 2 and w[2] == "TABLE":
            return "CREATE TABLE"
        if w[0] in ("WITH", "VALUES"):
            return "SELECT"
        if w[0] in ("BEGIN", "END") and len(w) > 1 and w[1] == "TRANSACTION":
            return "BT" if w[0] == "BEGIN" else "ET"
        return w[0]

    def execute(self, text, params, marker_types=(), stmt_no=1, lob_locators=False, last=False):
        """Runs one statement (last: the request's last one); returns a Result or raises SqlError
        (Aborted once the watch has stopped the request)."""
        if self.aborted:
            raise Aborted()
        self.last_statement = last
        hook = getattr(self, "bulk_hook", None)
        if hook is not None:
            try:
                res = hook(text)
            except SqlError as e:
                e.statement = stmt_no
                raise
            if res is not None:
                return res
        text = self.spelled_out(text)
        kind = self.classify(text)
        self.statement_begins(kind)
        self.in_statement = True
        try:
            special = self.special(kind, text, params)
            if special is not None:
                return special
            return self.run_sqlite(kind, text, params, marker_types, lob_locators)
        except SqlError as e:
            e.statement = stmt_no
            raise
        except otypes.TypeError_ as e:
            raise SqlError(*self.code("type", str(e)), stmt_no) from None
        except sqlite3.Error as e:
            if self.aborted:
                raise Aborted() from None
            err, self.refusal = self.refusal or error_of(e, self.sqlcfg["error_codes"]), None
            err.statement = stmt_no
            raise err from None
        finally:
            self.in_statement = False

    @staticmethod
    def spelled_out(text):
        """A statement without its LOCKING prefix and with its first word spelled out (SEL, INS, ...)."""
        text = LOCKING_RE.sub("", text, count=1)
        return ABBREVIATION_RE.sub(lambda m: m.group(1) + ABBREVIATIONS[m.group(2).upper()], text, count=1)

    def code(self, kind, detail):
        code, text = ERROR_CODES[kind]
        return self.sqlcfg["error_codes"].get(kind, code), text.format(detail=detail)

    def special(self, kind, text, params):
        clean = sqltext.strip_comments(text).strip()
        if kind == "NULL":
            return Result(ACT["NULL"])
        if kind in ("BT", "ET", "COMMIT", "ABORT", "ROLLBACK"):
            return self.transaction_statement(kind, clean)
        if kind == "DATABASE":
            m = DATABASE_RE.match(clean)
            if not m:
                raise SqlError(*self.code("syntax", "DATABASE needs one name"))
            name = m.group(1)
            self.database = name[1:-1].replace('""', '"') if name.startswith('"') else name
            self.databases.add(self.database)
            return Result(ACT["DATABASE"])
        if kind == "HELP SESSION":
            return self.help_session()
        if kind == "CHECK WORKLOAD":
            return bulk_sessions.check_workload(self, clean)
        if kind == "SET QUERY_BAND":
            m = QUERY_BAND_RE.match(clean)
            if not m:
                raise SqlError(*self.code("syntax", "SET QUERY_BAND is not well formed"))
            band = {} if m.group(2) else band_pairs(m.group(1).replace("''", "'"))
            target = self.session_band if m.group(4).upper() == "SESSION" else self.txn_band
            if not m.group(3):
                target.clear()
            target.update(band)
            return Result(ACT["SET QUERY_BAND"])
        if kind == "SET SESSION":
            m = DATEFORM_RE.match(clean)
            if m:
                self.integer_dates = m.group(1).upper() == "INTEGERDATE"
            m = UPT_RE.match(clean)
            if m:
                self.unicode_pass_through = m.group(1).upper() == "ON"
            return Result(ACT["SET SESSION"])
        return None

    def transaction_statement(self, kind, clean):
        words = clean.upper().split()
        if kind == "COMMIT" and words[1:] not in ([], ["WORK"]):
            raise SqlError(*self.code("syntax", clean))
        if kind in ("BT", "ET") and self.ansi:
            raise SqlError(3932, f"{kind} is not allowed in an ANSI mode session.")
        if kind == "BT":
            self.bt_depth += 1
            return Result(ACT["BT"])
        if kind == "ET":
            if self.bt_depth == 0:
                raise SqlError(3510, "Too many END TRANSACTION statements.")
            self.bt_depth -= 1
            if self.bt_depth == 0:
                self.commit()
            return Result(ACT["ET"])
        if kind == "COMMIT":
            if self.ansi:
                self.commit()
            elif self.bt_depth:
                self.bt_depth = 0
                self.commit()
            return Result(ACT["COMMIT"])
        self.rollback()
        raise SqlError(3514, "User-generated transaction ABORT.")

    def help_session(self):
        cols = [f"Column{i}" for i in range(HELP_SESSION_COLUMNS)]
        vals = [""] * HELP_SESSION_COLUMNS
        named = {0: ("User Name", self.user), 1: ("Account Name", self.user), 4: ("Current DataBase", self.database),
                 5: ("Collation", "ASCII"), 6: ("Character Set", "UTF8"),
                 7: ("Transaction Semantics", "ANSI" if self.ansi else "Default"),
                 9: ("Session Number", str(self.session)),
                 12: ("Date Form", "IntegerDate" if self.integer_dates else "AnsiDate"),
                 43: ("Query Band", self.query_band_text()),
                 74: ("Default Database", self.database),
                 124: ("Unicode Pass Through", "S" if self.unicode_pass_through else "N")}
        for i, (n, v) in named.items():
            cols[i], vals[i] = n, v
        columns = [Column(n, otypes.OType(448, 1024, text="VARCHAR(1024)", max_chars=1024), False) for n in cols]
        return Result(ACT["HELP"], 1, columns, [tuple(vals)])

    def query_band_text(self):
        def fmt(d):
            return "".join(f"{k}={v};" for k, v in d.items())
        parts = []
        if self.txn_band:
            parts.append("=T> " + fmt(self.txn_band))
        if self.session_band:
            parts.append("=S> " + fmt(self.session_band))
        return " ".join(parts)

    # ------------------------------------------------------------ SQLite
    def unqualify(self, text):
        """Drops the database part of names qualified by a database the session knows (its user,
        the current database, any database named by DATABASE): all tables live in one schema."""
        known = {n.upper() for n in self.databases | {self.user, self.database} if n}
        pat = re.compile(r'(?<![\w$."])("(?:[^"]|"")+"|[A-Za-z_][\w$]*)\s*\.\s*(?=[A-Za-z_"])')

        def repl(m):
            name = m.group(1)
            plain = name[1:-1].replace('""', '"') if name.startswith('"') else name
            return "" if plain.upper() in known else m.group(0)
        out = []
        pieces = list(sqltext.scan(text))
        for i, (k, p) in enumerate(pieces):
            if k == "code":
                out.append(pat.sub(repl, p))
            elif k == "name" and i + 1 < len(pieces) and pieces[i + 1][0] == "code" and \
                    re.match(r"\s*\.", pieces[i + 1][1]) and p[1:-1].replace('""', '"').upper() in known:
                pieces[i + 1] = ("code", re.sub(r"^\s*\.\s*", "", pieces[i + 1][1]))
            else:
                out.append(p)
        return "".join(out)

    def run_sqlite(self, kind, text, params, marker_types, lob_locators):
        self.refusal = None
        if self.before_statement is not None:
            self.before_statement()
        try:
            text = sqltext.exact_numbers(sqltext.typed_literals(text))
        except sqltext.BadLiteral as e:
            raise SqlError(*self.code(e.kind, str(e))) from None
        text = self.unqualify(text)
        if kind in ("SELECT", "INSERT", "UPDATE", "DELETE"):
            text = self.typed_comparisons(text)
        if kind == "CREATE TABLE":
            text = sqltext.rewrite_create_table(text)
        elif kind == "REPLACE VIEW":
            m = REPLACE_VIEW_RE.match(text)
            self.conn.execute(f"DROP VIEW IF EXISTS {m.group(1)}")
            text = "CREATE" + text[text.upper().index("REPLACE") + 7:]
        want = sqltext.count_markers(text)
        if want != len(params):
            raise SqlError(*self.code("markers", ""))
        self.keep_stored_forms(sqltext.written_tables(text))
        cur = self.conn.cursor()
        try:
            cur.execute(text, [self.resolve(p) for p in params])
            rows = None if cur.description is None else cur.fetchall()
        except sqlite3.Error:
            # The error, kept for the answer (a batch keeps each row's), holds this frame and so the
            # cursor, whose statement would stay in use: SQLite would then prepare the statement
            # afresh each time it runs again, each time parsing the CHECKs of its tables.
            cur.close()
            raise
        if rows is None:
            count = cur.rowcount if kind in ("INSERT", "UPDATE", "DELETE") else 0
            return Result(ACT.get(kind, ACT["NULL"]), max(count, 0))
        columns = self.describe(text, cur.description, rows, marker_types, lob_locators)
        if lob_locators:
            rows = [tuple(self.make_locator(c, v) for c, v in zip(columns, r)) for r in rows]
        return Result(ACT["SELECT"], len(rows), columns, rows)

    def describe(self, text, description, rows, marker_types, lob_locators):
        decls = self.probe_types(text)
        markers = iter(marker_types)
        out = []
        for i, d in enumerate(description):
            name = d[0]
            t = otypes.from_decl(decls[i]) if decls and i < len(decls) else None
            if t is None and name == "?":
                mt = next(markers, None)
                if mt in (408, 424, 860, 884):
                    base = {408: 400, 424: 416, 860: 852, 884: 880}[mt]
                    t = otypes.OType(base, 2097088000, text=otypes.NAMES[base])
            if t is None:
                v = next((r[i] for r in rows if r[i] is not None), None)
                t = otypes.from_value(v) if v is not None else otypes.OType(448, 1, text="VARCHAR(1)")
                if t.code == 448 and v is not None:
                    n = max(len(str(r[i]).encode()) for r in rows if r[i] is not None)
                    t = otypes.OType(448, max(n, 1), text=f"VARCHAR({max(n, 1)})", max_chars=max(n, 1))
            t = t.with_date_form(self.integer_dates)
            t = self.whole_text(t, [r[i] for r in rows])
            if lob_locators and t.code in otypes.LOCATORS:
                t = t.as_locator()
            out.append(Column(name, t, True, database=self.database))
        return out

    @staticmethod
    def whole_text(t, values):
        """A VARCHAR or LONG VARCHAR column whose values do not all fit a VARCHAR field (a 2-byte
        length) is described as a CLOB, so that every value is answered whole. Only a column whose
        characters can take more than 64 KB in UTF-8 is looked at."""
        if t.code not in (448, 456) or 4 * (t.max_chars or t.byte_count) <= 0xFFFF:
            return t
        if all(v is None or len(otypes.to_text(v).encode()) <= 0xFFFF for v in values):
            return t
        return otypes.OType(416, 2097088000, text="CLOB")

    def probe_types(self, text):
        """Declared types of a SELECT's columns, through a temporary view."""
        probe = sqltext.replace_markers(text, lambda i: "NULL")
        try:
            self.conn.execute("DROP VIEW IF EXISTS temp.gw_probe")
            self.conn.execute(f"CREATE TEMP VIEW gw_probe AS {probe}")
            info = self.conn.execute("PRAGMA temp.table_info(gw_probe)").fetchall()
            self.conn.execute("DROP VIEW temp.gw_probe")
            return [r[2] for r in info]
        except sqlite3.Error:
            return None

    def make_locator(self, col, v):
        if v is None or col.otype.code not in (408, 424, 860, 884):
            return v
        token = b"GWLOC" + len(self.locators).to_bytes(11, "big")
        self.locators[token] = v
        return token

    def resolve(self, p):
        if isinstance(p, Locator):
            if p.token not in self.locators:
                raise SqlError(3800, "The locator is not valid.")
            return self.locators[p.token]
        return otypes.storable(p)


class Locator:
    __slots__ = ("token",)

    def __init__(self, token):
        self.token = bytes(token)
