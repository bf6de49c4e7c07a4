"""The gateway as a process: start-up, logon over both transports, the log,
canned requests, refusals and every fault switch."""

import json
import os
import resource
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

import pytest
from cryptography.exceptions import InvalidTag

import qz2client as cl
from conftest import HANG_GUARD, ROOT
from gwprocess import read_line
from testgw.transport import Transport


def flavors(msg):
    return [f for f, _ in cl.parcels_of(msg)]


def logged_on(g, tls=False, user="alice", password="s3cret-pw"):
    c = cl.GatewayClient(g.https_port if tls else g.db_port, tls=tls)
    r = c.logon(user, password)
    return c, r


@pytest.mark.parametrize("tls", [False, True], ids=["tcp", "tls"])
@pytest.mark.parametrize("as_module", [False, True])
def test_start_up_line_and_both_transports(gateway, as_module, tls):
    g = gateway(as_module=as_module)
    assert set(g.ports) == {"db_port", "https_port", "cert", "pid"} and os.path.exists(g.ports["cert"])
    c, r = logged_on(g, tls)
    assert flavors(r) == [8]
    assert flavors(c.logoff()) == [8]
    c.close()
    upgrade = g.entries("upgrade")
    assert len(upgrade) == tls and all(u["accepted"] for u in upgrade)


def test_a_port_in_use_ends_the_gateway_and_leaves_no_folder(tmp_path):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    env = dict(os.environ, TMPDIR=str(tmp_path))
    try:
        r = subprocess.run([sys.executable, "-m", "testgw", "--db-port", str(taken.getsockname()[1])], cwd=ROOT,
                           env=env, capture_output=True, text=True, timeout=HANG_GUARD)
    finally:
        taken.close()
    assert r.returncode == 2 and r.stdout == ""
    assert r.stderr.startswith("testgw: cannot listen on 127.0.0.1:"), r.stderr
    assert list(tmp_path.iterdir()) == []


def test_a_gateway_stopped_while_it_starts_removes_its_folders(tmp_path):
    # SIGTERM as soon as the folder of its certificate exists, while the key
    # is being made: the gateway must end by itself, having removed it.
    env = dict(os.environ, TMPDIR=str(tmp_path))
    proc = subprocess.Popen([sys.executable, "-m", "testgw"], cwd=ROOT, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + HANG_GUARD
        while not any(p.name.startswith("testgw-") for p in tmp_path.iterdir()):
            assert proc.poll() is None and time.monotonic() < deadline, "the gateway made no folder"
            time.sleep(0.01)  # (the key takes far longer to make than this pause)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(HANG_GUARD) == 0, proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()
    assert list(tmp_path.iterdir()) == []


# The gateway's wait for a stop signal, with the signal raised at each step
# of the wait in turn (a tracer counts the steps of the Python code it runs):
# each time the wait must end. A handler that took a lock hung when the
# signal came at a step where the main thread held that lock.
STOP_AT_EACH_STEP = r"""
import signal, sys
sys.path.insert(0, sys.argv[1])
from testgw.gateway import StopSignals

stops = StopSignals()
for n in range(1, int(sys.argv[2]) + 1):
    steps = 0

    def tracer(frame, event, arg):
        global steps
        frame.f_trace_opcodes = True
        if event == "opcode":
            steps += 1
            if steps == n:
                signal.raise_signal(signal.SIGTERM)
        return tracer

    stops.received = False
    sys.settrace(tracer)
    stops.wait(poll=0.0001)
    sys.settrace(None)
    print(n, flush=True)
"""


def test_a_stop_signal_at_any_step_of_the_wait_ends_it():
    steps = 300
    proc = subprocess.Popen([sys.executable, "-c", STOP_AT_EACH_STEP, ROOT, str(steps)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        for n in range(1, steps + 1):
            line = read_line(proc, HANG_GUARD)
            assert line == str(n), f"the wait did not end with the signal at step {n}: {line!r}"
        assert proc.wait(HANG_GUARD) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()


def test_waits_on_descriptors_beyond_1024():
    """A gateway serving many connections, and a test process running many cases at once, hold descriptors
    beyond select's 1,024: the wait for a message on a connection, and for a line of a child, works there too."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    a, b = socket.socketpair()
    high = socket.socket(fileno=os.dup2(a.detach(), 2000))
    try:
        t = Transport(high, 1 << 20, HANG_GUARD)
        assert not t.readable(0)
        b.sendall(b"x")
        assert t.readable(HANG_GUARD)

        class Child:
            stdout = high
        b.sendall(b"a line\n")
        high.recv(1)  # the x
        assert read_line(Child, HANG_GUARD) == "a line"
    finally:
        high.close()
        b.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_message_log_shows_counters_and_never_a_password(gateway):
    g = gateway({"logon": {"lsn": 77}})
    c, r = logged_on(g)
    assert flavors(r) == [8, 89] and cl.u32(cl.parcels_of(r)[1][1]) == 77
    c.start("select 1")
    c.logoff()
    c.close()
    ins = [e for e in g.entries("message", lambda es: len(es) >= 12) if e["dir"] == "in"]
    assert [(e["kind_name"], e["request"], e["nonce"]) for e in ins] == [
        ("Config", 0, 0), ("Assign", 0, 1), ("SSO", 0, 2), ("Connect", 0, 3), ("Start", 1, 4), ("Logoff", 2, 5)]
    assert [e["session"] for e in ins] == [0, 0, 1000, 1000, 1000, 1000]
    assert ins[3]["user"] == "alice" and ins[2]["parcels"][0]["trip"] == 2
    assert "s3cret-pw" not in g.log_path.read_text()


def test_session_numbers_count_up_across_concurrent_clients(gateway):
    g = gateway({"users": {"alice": "s3cret-pw", "bob": "sha256:" + __import__("hashlib").sha256(b"x").hexdigest()}})
    results = []

    def one(i):
        user, pw = ("alice", "s3cret-pw") if i % 2 else ("bob", "x")
        c, r = logged_on(g, tls=i % 3 == 0, user=user, password=pw)
        results.append((c.session, flavors(r)))
        c.logoff()
        c.close()

    threads = [threading.Thread(target=one, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(s for s, _ in results) == list(range(1000, 1008))
    assert all(f == [8] for _, f in results)


@pytest.mark.parametrize("user,pw", [("alice", "nope"), ("mallory", "s3cret-pw"), ("bob", "hunter2")])
def test_wrong_password_and_unknown_user_fail(gateway, user, pw):
    g = gateway()
    c, r = logged_on(g, user=user, password=pw)
    (f, body), = cl.parcels_of(r)
    assert f == 9 and cl.u16(body, 4) == 8017
    assert body[8:8 + cl.u16(body, 6)] == b"The user name or password is not valid."
    c.close()
    c, r = logged_on(g, user="bob", password="hunter22")
    assert flavors(r) == [8]


def test_one_row_canned_result(gateway):
    g = gateway({"requests": {"canned": [{"match": "^select", "response": {"statements": [{
        "activity_type": 1,
        "columns": [{"type": "INTEGER"}, {"type": "VARCHAR", "length": 20}, {"type": "DECIMAL", "precision": 10,
                                                                             "scale": 2}],
        "rows": [[42, "hi", "12.34"]]}]}}]}})
    c, _ = logged_on(g)
    ps = cl.parcels_of(c.start("select 42, 'hi', 12.34"))
    assert [f for f, _ in ps] == [8, 71, 10, 11, 12]
    assert struct.unpack(">HIHHHH", ps[0][1]) == (1, 1, 0, 3, 1, 0)
    assert ps[1][1].hex() == "0003" "01f10004" "01c10014" "01e50a02"
    assert ps[2][1] == b"\x00" + struct.pack(">i", 42) + b"\x00\x02hi" + struct.pack(">q", 1234)
    assert flavors(c.start("--ping")) == [8, 11, 12]


@pytest.mark.parametrize("what", ["config_byte", "request_number", "config_after_assign", "protected_on_tls"])
def test_refusals(gateway, what):
    g = gateway()
    c = cl.GatewayClient(g.https_port if what == "protected_on_tls" else g.db_port, tls=what == "protected_on_tls")
    if what == "config_byte":
        bad = bytearray(cl.CONFIG_REQUEST)
        bad[-1] = 1
        r = c.exchange(10, [bytes(bad)], request=0)
    elif what == "config_after_assign":
        c.config()
        c.config()  # repeating the handshake before the logon is allowed
        c.assign()
        r = c.config()
    else:
        c.config()
        ps = cl.parcels_of(c.assign())
        c.sso(ps[-1][1][6:])
        r = c.connect("alice", "s3cret-pw") if what != "protected_on_tls" else c.connect("alice", "s3cret-pw", protect=True)
        if what == "request_number":
            r = c.exchange(5, [cl.parcel(85, cl.OPTIONS), cl.parcel(69, b"x"), cl.parcel(153, bytes(4))], request=7)
    (f, body), = cl.parcels_of(r)
    assert f == 9 and cl.u16(body, 4) == 9001
    assert g.entries("refused", lambda es: es)
    assert g.entries("close", lambda es: es)[0]["reason"].startswith("refused")


def test_upgrade_checks(gateway):
    g = gateway({"faults": [{"kind": "Upgrade", "connection": 2, "action": "failure"}]})
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", g.https_port)))
    s.sendall(b"GET /other HTTP/1.1\r\nHost: x\r\n\r\n")
    assert s.recv(100).startswith(b"HTTP/1.1 400 ")
    s.close()
    c = cl.GatewayClient(g.https_port, tls=True)
    assert c.upgrade_response.startswith(b"HTTP/1.1 200 OK\r\n")
    c.close()
    c = cl.GatewayClient(g.https_port, tls=True)
    assert c.upgrade_response.startswith(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n")
    c.close()


def test_fault_failure_at_message_n(gateway):
    g = gateway({"faults": [{"action": "failure", "message": 4, "code": 3807, "text": "no way"},
                            {"action": "failure", "kind": "Config", "connection": 2, "flavor": "ERROR"}]})
    c, r = logged_on(g)
    (f, body), = cl.parcels_of(r)
    assert (f, cl.u16(body, 4), body[8:]) == (9, 3807, b"no way")
    c.close()
    c = cl.GatewayClient(g.db_port)
    assert flavors(c.config()) == [49]
    c.close()


def test_session_goes_on_after_an_injected_failure_answer(gateway):
    """The failure uses up the Start's request number and, as a database's failure does in the
    default mode, rolls the open transaction back; the next request and the logoff go on."""
    g = gateway({"faults": [{"action": "failure", "kind": "Start", "request_text": "boom", "code": 3807}]})
    c, _ = logged_on(g)
    for sql in ("CREATE TABLE t (a INTEGER)", "BT", "INSERT INTO t VALUES (1)"):
        assert flavors(c.start(sql))[0] == 8, sql
    r = c.start("SELECT boom")
    (f, body), = cl.parcels_of(r)
    assert (f, cl.u16(body, 4)) == (9, 3807)
    assert cl.u32(r, 32) == c.request - 1  # answered under the Start's own number
    msg = c.start("SELECT COUNT(*) FROM t")
    assert flavors(msg)[0] == 8 and msg[5] & 1 == 0  # no transaction open any more
    assert [b[1:] for f, b in cl.parcels_of(msg) if f == 10] == [bytes(4)]  # the insert was rolled back
    assert flavors(c.logoff()) == [8]
    c.close()
    assert g.entries("refused") == []


def test_fault_hold_then_abort_or_release(gateway):
    # The first hold is far longer than any answer takes: only the Abort ends it
    # (the held answer would come first, and after the socket's bound).
    g = gateway({"faults": [{"action": "hold", "kind": "Start", "seconds": HANG_GUARD, "connection": 1,
                             "times": 1},
                            {"action": "hold", "kind": "Start", "seconds": 0.3, "connection": 2}]})
    c, _ = logged_on(g)
    c.send(c.build(5, [cl.parcel(85, cl.OPTIONS), cl.parcel(69, b"--slow"), cl.parcel(153, bytes(4))]))
    c.sock.settimeout(0.5)
    with pytest.raises(socket.timeout):
        c.recv_message()
    c.sock.settimeout(HANG_GUARD)
    r = c.exchange(7, [cl.parcel(6)], request=c.request - 1)
    (f, body), *_ = cl.parcels_of(r)
    assert r[2] == 7 and f == 9 and cl.u16(body, 4) == 2646  # the Abort's one answer; none for the request
    assert flavors(c.start("--next")) == [8, 11, 12]
    c.close()
    c, _ = logged_on(g)
    t0 = time.monotonic()
    assert flavors(c.start("--slow")) == [8, 11, 12]
    assert time.monotonic() - t0 >= 0.3
    c.close()


def test_fault_hold_until_a_file_exists(gateway, tmp_path):
    # Without a bound of its own the hold ends only when the file appears: the answer then comes.
    release = tmp_path / "release"
    g = gateway({"faults": [{"action": "hold", "kind": "Start", "seconds": None, "until_file": str(release),
                             "times": 1}]})
    c, _ = logged_on(g)
    c.send(c.build(5, [cl.parcel(85, cl.OPTIONS), cl.parcel(69, b"--held"), cl.parcel(153, bytes(4))]))
    g.entries("fault", lambda es: any(e.get("action") == "hold" for e in es), timeout=HANG_GUARD)
    c.sock.setblocking(False)
    with pytest.raises(BlockingIOError):
        c.sock.recv(1)  # nothing has come while the file is missing
    c.sock.setblocking(True)
    release.touch()
    c.sock.settimeout(HANG_GUARD)
    assert flavors(c.recv_message())[0] == 8  # the request's success
    assert flavors(c.start("--next")) == [8, 11, 12]
    c.close()


def test_fault_drop(gateway):
    g = gateway({"faults": [{"action": "drop", "kind": "SSO"}]})
    c = cl.GatewayClient(g.db_port)
    c.config()
    ps = cl.parcels_of(c.assign())
    with pytest.raises(EOFError):
        c.sso(ps[-1][1][6:])
    assert "dropped" in g.entries("close", lambda es: es)[0]["reason"]


@pytest.mark.parametrize("what", ["huge_body", "parcel_overrun", "parcel_underrun", "truncated"])
def test_fault_malformed_lengths(gateway, what):
    g = gateway({"faults": [{"action": "malformed", "kind": "Config", "what": what}]})
    c = cl.GatewayClient(g.db_port)
    c.send(c.build(10, [cl.CONFIG_REQUEST], request=0))
    head = c._recv(52)
    n = (cl.u16(head, 3) << 16) | cl.u16(head, 8)
    if what == "huge_body":
        assert n == 0x7FFFFFFF
        c.close()
        return
    c.sock.settimeout(HANG_GUARD)
    body = b""
    try:
        while len(body) < n:
            chunk = c.sock.recv(n - len(body))
            if not chunk:
                break
            body += chunk
    except socket.timeout:
        pass
    if what == "truncated":
        assert len(body) == n - 10
    else:
        with pytest.raises(AssertionError):
            cl.parcels_of(head + body)
    c.close()


def test_fault_tamper_protected_reply(gateway):
    g = gateway({"faults": [{"action": "tamper", "kind": "Start", "conf": True}]})
    c, _ = logged_on(g)
    with pytest.raises(InvalidTag):     # the last element of a GCM reply is its tag
        c.start("select 1")
    c.close()
    out = [e for e in g.entries("message", lambda es: len(es) >= 10) if e["dir"] == "out"]
    assert out[-1]["kind_name"] == "Start" and out[-1]["protected"]


def test_bad_configuration_is_refused(tmp_path):
    p = tmp_path / "bad.json"
    p.write_text(json.dumps({"no_such_key": 1}))
    r = subprocess.run([sys.executable, os.path.join(ROOT, "testgw", "gateway.py"), "--config", str(p)],
                       capture_output=True, text=True, timeout=HANG_GUARD)
    assert r.returncode == 2 and "no_such_key" in r.stderr


@pytest.mark.parametrize("support,send_data,send_attrs,ok", [
    (0, True, False, True), (1, True, True, True), (1, False, True, False), (2, True, True, False)])
def test_connect_parcels_follow_client_attributes_support(gateway, support, send_data, send_attrs, ok):
    g = gateway({"config_response": {"features": {"ClientAttributesParcelSupport": support}}})
    c = cl.GatewayClient(g.db_port)
    c.config()
    ps = cl.parcels_of(c.assign())
    c.sso(ps[-1][1][6:])
    parcels = [cl.parcel(36, b'"alice","s3cret-pw"'), cl.parcel(114, b"TNNDE\x00\x00\x00\x01\x00"),
               cl.parcel(88, b" " * 16 + bytes(8))]
    if send_data:
        parcels.append(cl.parcel(3, b"127.0.0.1 123 tester python3 01 LSS"))
    if send_attrs:
        parcels.append(cl.parcel(189, c.client_attributes()))
    r = c.exchange(3, parcels, protect=True)
    (f, body), = cl.parcels_of(r)
    assert f == (8 if ok else 9)
    c.close()


@pytest.mark.parametrize("tls,raw", [
    (False, bytes(3) + b"\x7f\xff\x07" + bytes(2) + b"\xff\xff" + bytes(42)),
    (True, b"\x82\xb4" + bytes(4) + bytes(52)),          # masked client frame
    (True, b"\x82\x7e\x00\x34" + bytes(52)),             # length not in its shortest form
])
def test_transport_refuses_oversized_or_malformed_frames(gateway, tls, raw):
    g = gateway()
    c = cl.GatewayClient(g.https_port if tls else g.db_port, tls=tls)
    c.sock.sendall(raw)
    c.sock.settimeout(HANG_GUARD)
    assert c.sock.recv(10) == b""
    refused = g.entries("refused", lambda es: es)
    assert refused and any(w in refused[0]["reason"] for w in ("exceeds", "masked", "shortest"))
    c.close()
