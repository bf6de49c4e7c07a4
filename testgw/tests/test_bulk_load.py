"""The load side of bulk jobs as a database would hold it: a begun load keeps its table from other
sessions until END LOADING is committed, also after its sessions logged off."""

import struct

import qz2client as cl
import sqlclient as sq
from test_bulk_sessions import bulk_logon, lsn_of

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
    statements = ("SELECT a, b FROM t", "SELECT COUNT(*) FROM t", "INSERT INTO t VALUES (1, 'x')",
                  "DELETE FROM t", "UPDATE t SET a = 2", "DROP TABLE t")
    assert {sql: code_of(app.start(sql)) for sql in statements} == {sql: LOCKED for sql in statements}
    second = control_session(g)
    assert code_of(second.start(f"SELECT 1 FROM {T} WHERE 1=2")) == LOCKED

    # Taken over and ended, but rolled back: still held. Ended and committed: free.
    for sql in (BEGIN, "BT", "END LOADING", "ABORT"):
        second.start(sql)
    assert code_of(app.start("SELECT a FROM t")) == LOCKED
    assert [code_of(second.start(sql)) for sql in ("BT", "END LOADING", "ET")] == [0, 0, 0]
    assert code_of(app.start("SELECT a FROM t")) == 0
    assert code_of(app.start("INSERT INTO t VALUES (1, 'x')")) == 0
    assert [e["table"] for e in g.entries("bulk_load_committed")] == [T]
    for c in (app, second):
        c.close()


def data_row(fields, number):
    """A load row of VARCHAR fields and its RowNumber."""
    body = bytes(1) + b"".join(struct.pack(">H", len(f)) + f for f in fields) + struct.pack(">i", number)
    return cl.parcel(68, body)


def test_a_pending_load_holds_its_table_in_its_users_database_alone(gateway):
    """With sql.database_per_user each user's t is a table of its own: alice's pending load of t (its control
    session gone, a row refused) holds alice's t alone, also when both jobs name t and the error tables by the
    same database, and its refused row is no row of bob's error table 1."""
    g = gateway({"sql": {"database_per_user": True}})
    table = '"db"."t"'
    begin = f'BEGIN LOADING {table} ERRORFILES "db"."t_e1", "db"."t_e2" WITH INTERVAL'
    using = f'USING "F_a" (VARCHAR(5)), "RowNumber" (INTEGER) INSERT INTO {table} ( "a" ) VALUES ( :"F_a" )'
    count1 = ('LOCKING "db"."t_e1" FOR ACCESS SELECT CAST(COUNT(*) AS BIGINT) FROM "db"."t_e1" WHERE CAST('
              "SUBSTRING(DataParcel FROM BYTES(DataParcel) - 3 FOR 4) AS BYTE(4)) >= '00000001'xb")
    users = {"alice": "s3cret-pw", "bob": "hunter22"}
    apps = {u: bulk_logon(g, user=u, password=pw)[0] for u, pw in users.items()}
    for app in apps.values():
        assert code_of(app.start("CREATE TABLE t (a INTEGER)")) == 0
    first, ps = bulk_logon(g, function=1)
    assert [code_of(first.start(sql)) for sql in (begin, using)] == [0, 0]
    data, _ = bulk_logon(g, "brimfill", lsn_of(ps)[0], 2)
    answer = data.exchange(5, [data_row([b"x"], 1), cl.parcel(4, struct.pack(">H", 0xFE50))])
    assert sq.success(cl.parcels_of(answer)[0][1])["count"] == 0
    data.close()
    assert sq.flavors(first.logoff()) == [8]
    first.close()
    g.entries("close", wait_for=lambda es: len(es) >= 2)

    bob, ps = bulk_logon(g, function=1, user="bob", password="hunter22")
    steps = ('DATABASE "db"', f"SELECT 1 FROM {table} WHERE 1=2", begin)
    assert [code_of(bob.start(sql)) for sql in steps] == [0] * len(steps)
    extra, _ = bulk_logon(g, "DBC/SQL", lsn_of(ps)[0], 2, user="bob", password="hunter22")
    assert struct.unpack_from(">q", sq.rows_of(sq.request(extra, count1))[0], 1)[0] == 0
    assert [code_of(bob.start(sql)) for sql in ("BT", "END LOADING", "ET")] == [0, 0, 0]
    assert code_of(apps["bob"].start("SELECT a FROM t")) == 0
    # alice's load is still pending, not taken over by bob's job.
    assert code_of(apps["alice"].start("SELECT a FROM t")) == LOCKED
    second = control_session(g)
    assert code_of(second.start(f"SELECT 1 FROM {table} WHERE 1=2")) == LOCKED
    assert g.entries("bulk_takeover") == []
    for c in (*apps.values(), bob, extra, second):
        c.close()


def test_rows_with_values_their_field_or_column_cannot_hold_go_to_error_table_1(gateway):
    g = gateway()
    app, _ = bulk_logon(g)
    assert code_of(app.start("CREATE TABLE t (a INTEGER, b VARCHAR(3))")) == 0
    control, ps = bulk_logon(g, function=1)
    lsn = lsn_of(ps)[0]
    using = ('USING "F_a" (VARCHAR(11)), "F_b" (VARCHAR(5)), "RowNumber" (INTEGER) INSERT INTO "alice"."t" '
             '( "a", "b" ) VALUES ( :"F_a", :"F_b" )')
    assert [code_of(control.start(sql)) for sql in (BEGIN, using)] == [0, 0]
    data, ps = bulk_logon(g, "brimfill", lsn, 2)
    assert ps[0][0] == 8
    rows = [(b"12", b"abc"), (b"13", b"abcd"), (b"x1", b"a"), (b"14", b"abcdef")]
    answer = data.exchange(5, [data_row(r, i) for i, r in enumerate(rows, 1)] +
                           [cl.parcel(4, struct.pack(">H", 0xFE50))])
    assert sq.success(cl.parcels_of(answer)[0][1])["count"] == 1
    extra, _ = bulk_logon(g, "DBC/SQL", lsn, 2)
    msg = sq.request(extra, 'LOCKING "alice"."t_e1" FOR ACCESS SELECT ErrorCode, ErrorFieldName, CAST(SUBSTRING('
                            'DataParcel FROM BYTES(DataParcel) - 3 FOR 4) AS BYTE(4)) AS RowNumber FROM "alice"."t_e1" '
                            "WHERE RowNumber >= '00000001'xb ORDER BY RowNumber")
    refused = [(struct.unpack_from(">i", r, 1)[0], r[7:-4].decode(), struct.unpack(">i", r[-4:])[0])
               for r in sq.rows_of(msg)]
    # Too long for its column, not a number, too long for its USING field.
    assert refused == [(3996, "F_b", 2), (2620, "F_a", 3), (3996, "F_b", 4)]

    # Once the load has ended, its error tables are tables: any session reads them with ordinary SQL, and
    # DROP TABLE removes them.
    assert code_of(control.start("END LOADING")) == 0
    msg = app.start("SELECT ErrorCode, ErrorFieldName, DataParcel FROM t_e1 ORDER BY ErrorCode, ErrorFieldName")
    assert [(struct.unpack_from(">i", r, 1)[0], r[7:10].decode(), r[12:]) for r in sq.rows_of(msg)] == [
        (2620, "F_a", data_row(rows[2], 3)[4:]), (3996, "F_b", data_row(rows[1], 2)[4:]),
        (3996, "F_b", data_row(rows[3], 4)[4:])]
    msg = app.start("SELECT * FROM t_e2")
    assert sq.flavors(msg)[0] == 8 and sq.rows_of(msg) == []
    assert code_of(app.start("DROP TABLE t_e1")) == 0
    assert code_of(control.start('DROP TABLE "alice"."t_e1"')) == 3807
    assert code_of(control.start('DROP TABLE "alice"."t_e2"')) == 0
    assert code_of(app.start("SELECT * FROM t_e2")) == 3807
    for c in (app, control, data, extra):
        c.close()


def test_a_load_data_request_meets_the_top_level_faults_alone(gateway):
    """A data request of a load runs no SQL: a request fault never meets it, where a top-level fault of role
    load_data and kind Start does (here on the first data request alone)."""
    g = gateway({"faults": [{"action": "failure", "role": "load_data", "kind": "Start", "times": 1, "code": 2801}],
                 "requests": {"faults": [{"action": "drop", "role": "load_data"}]}})
    app, _ = bulk_logon(g)
    assert code_of(app.start("CREATE TABLE t (a VARCHAR(5))")) == 0
    control, ps = bulk_logon(g, function=1)
    using = 'USING "F_a" (VARCHAR(5)), "RowNumber" (INTEGER) INSERT INTO "alice"."t" ( "a" ) VALUES ( :"F_a" )'
    assert [code_of(control.start(sql)) for sql in (BEGIN, using)] == [0, 0]
    data, _ = bulk_logon(g, "brimfill", lsn_of(ps)[0], 2)
    answers = [cl.parcels_of(data.exchange(5, [data_row([b"x"], k), cl.parcel(4, struct.pack(">H", 0xFE50))]))[0]
               for k in (1, 2)]
    assert [(f, sq.failure(b)[0] if f == 9 else sq.success(b)["count"]) for f, b in answers] == [(9, 2801), (8, 1)]
    assert [("request_fault" in e, e["action"]) for e in g.entries("fault")] == [(False, "failure")]
    for c in (app, control, data):
        c.close()
