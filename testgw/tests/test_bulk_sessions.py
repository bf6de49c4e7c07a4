"""Bulk sessions: roles by partition, connect function and logon sequence number, the LSN of a
control session, refusals, and the CHECK WORKLOAD answers."""

import struct

import pytest

import qz2client as cl
import sqlclient as sq


def bulk_logon(g, partition="DBC/SQL", lsn=0, function=0, user="alice", password="s3cret-pw"):
    c = cl.GatewayClient(g.db_port)
    c.config()
    r = c.assign(None)
    sso_body = [b for f, b in cl.parcels_of(r) if f == 134][-1]
    c.sso(sso_body[6:6 + cl.u16(sso_body, 4)])
    cred = f'"{user}","{password}"'.encode()
    conn = partition.encode().ljust(16, b" ") + struct.pack(">IH", lsn, function) + bytes(2)
    msg = c.exchange(3, [cl.parcel(36, cred), cl.parcel(114, b"TNNDE\x00\x00\x00\x01\x00"), cl.parcel(88, conn),
                         cl.parcel(189, c.client_attributes())], protect=True)
    return c, cl.parcels_of(msg)


def lsn_of(ps):
    return [struct.unpack(">I", b)[0] for f, b in ps if f == 89]


def test_roles_and_logon_sequence_numbers(gateway):
    g = gateway({"bulk": {"first_lsn": 7000}})
    control, ps = bulk_logon(g, function=1)
    assert ps[0][0] == 8 and lsn_of(ps) == [7000]
    control2, ps2 = bulk_logon(g, function=1)
    assert lsn_of(ps2) == [7001]
    cases = [("export", 7000, 2, "export_data"), ("EXPORT", 7001, 2, "export_data"),
             ("brimfill", 7000, 2, "load_data"), ("DBC/SQL", 7000, 2, "extra_sql")]
    answers = []
    for partition, lsn, function, role in cases:
        c, ps = bulk_logon(g, partition, lsn, function)
        answers.append((ps[0][0], lsn_of(ps)))
        c.close()
    assert answers == [(8, [])] * len(cases)
    roles = [(e["role"], e["lsn"]) for e in g.entries("bulk_session", wait_for=lambda es: len(es) >= 6)]
    assert roles == [("control", 7000), ("control", 7001), ("export_data", 7000), ("export_data", 7001),
                     ("load_data", 7000), ("extra_sql", 7000)]

    # Unknown LSNs, a control session on a data partition and an unknown function are refused.
    refused = []
    for partition, lsn, function in [("export", 6999, 2), ("brimfill", 0, 2), ("DBC/SQL", 1234, 2),
                                     ("export", 0, 1), ("DBC/SQL", 7000, 3)]:
        c, ps = bulk_logon(g, partition, lsn, function)
        refused.append(sq.failure(ps[0][1])[0] if ps[0][0] == 9 else ps[0][0])
        c.close()
    assert refused == [8024] * 5
    # The LSN dies with its control session.
    assert sq.flavors(control.logoff()) == [8]
    control.close()
    g.entries("close", wait_for=lambda es: len(es) >= 7)
    c, ps = bulk_logon(g, "export", 7000, 2)
    assert ps[0][0] == 9
    c.close()
    c, ps = bulk_logon(g, "export", 7001, 2)
    assert ps[0][0] == 8
    c.close()
    control2.close()


@pytest.mark.parametrize("workload, expect", [
    ({}, [("Y", 4)]),
    ({"verdict": "y ", "sessions": 3}, [("y ", 3)]),
    ({"verdict": "N", "sessions": 3}, [("N", 3)]),
    ({"rows": False}, []),
])
def test_check_workload_answers(gateway, workload, expect):
    g = gateway({"bulk": {"workload": dict({"verdict": "Y", "sessions": 4, "names": ["Verdict", "Sessions"],
                                            "rows": True, "sessions_type": "INTEGER"}, **workload)}})
    c, ps = bulk_logon(g, function=1)
    assert ps[0][0] == 8
    assert [sq.flavors(c.start(text))[0] for text in ["CHECK WORKLOAD FOR BEGIN BRIMDRAIN",
                                                      "CHECK WORKLOAD FOR SELECT 1"]] == [8, 8]
    msg = sq.request(c, "CHECK WORKLOAD END")
    ps = cl.parcels_of(msg)
    assert ps[0][0] == 8
    answered = []
    for body in sq.rows_of(msg):
        # VARCHAR: length and text; INTEGER: 4 bytes (after one indicator byte).
        ln = struct.unpack_from(">H", body, 1)[0]
        answered.append((body[3:3 + ln].decode(), struct.unpack_from(">i", body, 3 + ln)[0]))
    assert answered == expect
    c.close()


def test_help_session_answers_for_bulk_jobs(gateway):
    g = gateway({})
    c, ps = bulk_logon(g)
    assert ps[0][0] == 8
    assert sq.flavors(c.start("SET QUERY_BAND='a=1;' FOR SESSION"))[0] == 8
    msg = sq.request(c, "HELP SESSION")
    assert cl.parcels_of(msg)[0][0] == 8 and len(sq.rows_of(msg)) == 1
    assert b"=S> a=1;" in sq.rows_of(msg)[0]
    c.close()


def block(c, selector, limit=1 << 20):
    return cl.parcels_of(c.exchange(5, [cl.parcel(1, selector), cl.parcel(153, struct.pack(">I", limit))]))


def export_job(g, rows=20, begin="BEGIN BRIMDRAIN", sessions=2):
    control, ps = bulk_logon(g, function=1)
    lsn = lsn_of(ps)[0]
    assert sq.flavors(control.start("CREATE TABLE t (a INTEGER)"))[0] == 8
    for i in range(rows):
        assert sq.flavors(control.start(f"INSERT INTO t VALUES ({i})"))[0] == 8
    data = []
    for _ in range(sessions):
        c, ps = bulk_logon(g, "export", lsn, 2)
        assert ps[0][0] == 8
        data.append(c)
    assert sq.flavors(control.start(begin))[0] == 8
    answer = cl.parcels_of(sq.request(control, "SELECT a FROM t ORDER BY a"))
    return control, data, answer


def test_block_requests_are_checked_strictly(gateway):
    g = gateway({"export": {"block_rows": 3, "split_blocks": [3]}})
    control, (d0, d1), answer = export_job(g)
    ok = sq.success(answer[0][1])
    assert (ok["activity"], ok["count"]) == (1, 7)  # 20 rows in blocks of 3
    assert 10 not in [f for f, _ in answer]  # the answer itself carries no rows
    sel = lambda k: struct.pack(">II", 1, k)  # noqa: E731
    ps = block(d0, sel(1))
    assert [f for f, _ in ps] == [8, 10, 10, 10, 11, 12] and sq.success(ps[0][1])["count"] == 3
    cases = [(d0, sel(1), "asked for before"), (d0, sel(2), "belongs to data session 1"),
             (d1, sel(8), "does not exist"), (d1, struct.pack(">II", 2, 2), "not exported"),
             (d1, struct.pack(">I", 1), "selector of 4 bytes")]
    answers = [(reason, block(c, s)[0]) for c, s, reason in cases]
    assert [(reason, f, sq.failure(body)[0] if f == 9 else None) for reason, (f, body) in answers] == [
        (reason, 9, 9120) for _, _, reason in cases]
    assert block(d1, sel(2))[0][0] == 8
    # Block 3 comes in two messages: a request before the rest is read is refused.
    ps = block(d0, sel(3))
    assert 12 not in [f for f, _ in ps]
    ps2 = block(d0, sel(5))
    assert ps2[0][0] == 9 and "not read whole" in sq.failure(ps2[0][1])[1]
    refusals = [e["reason"] for e in g.entries("block_refused", wait_for=lambda es: len(es) == 6)]
    assert any("belongs to data session 1" in r for r in refusals) and len(refusals) == 6
    assert sq.flavors(control.start("END BRIMDRAIN"))[0] == 8
    end = g.entries("end_brimdrain", wait_for=lambda es: es)[0]
    assert end["served"] == {"1": [1, 2, 3]} and end["refused"] == 6
    for c in (control, d0, d1):
        c.close()


def test_no_spool_hands_out_blocks_until_9112(gateway):
    cfg = {"export": {"block_rows": 4},
           "config_response": {"features": {"BrimDrainNoSpoolSupport": 1}}}
    g = gateway(cfg)
    control, (d0, d1), answer = export_job(g, rows=10, begin="BEGIN BRIMDRAIN WITH NO SPOOL")
    assert sq.success(answer[0][1])["activity"] == 196
    sel = struct.pack(">I", 1)
    got = [sq.success(block(c, sel)[0][1])["count"] for c in (d0, d1, d0)]
    assert got == [4, 4, 2]
    ps = block(d1, sel)
    assert ps[0][0] == 9 and sq.failure(ps[0][1])[0] == 9112
    ps = block(d1, sel)  # told it has no more: may not ask again
    assert sq.failure(ps[0][1])[0] == 9120
    for c in (control, d0, d1):
        c.close()
