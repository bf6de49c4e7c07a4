"""Runs no_secret_copies (the harness program built against the shipped
library, NO_SECRET_COPIES names it) for every logon mechanism and every
family's connect call: each scenario logs on and off at log mask 15 against
the local gateway (with the real peers a mechanism needs: an MIT KDC for KRB5
and QZNEGO's single sign-on, an identity provider and headless Chromium for
the browser logon) and then finds no run of FRAGMENT bytes of a password,
logon data or token in the harness's memory (the secrets are long, so a
freed copy whose first bytes the allocator reused still shows), and no secret
in the log output. Tokens come in two sizes, about 0.5 KB and 2 KB.

The scan proves it looked: it must find a value planted in each kind of
memory of the harness (static data, heap, a large allocation, another
thread's heap, the stack), read every writable mapping whole, and read at
least MIN_SCANNED bytes, and find a copy that a leaking library left in a
large allocation of its own, in one mapping with the scan's buffer."""
import json
import os
import pathlib
import re
import secrets
import subprocess
import sys
import time

import jwt
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
import gwprocess  # noqa: E402
import krb5kdc  # noqa: E402
import pwfiles  # noqa: E402
from idp import AUDIENCE, CLIENT_ID, ISSUER, IdP  # noqa: E402
from timescale import HANG_GUARD, scaled  # noqa: E402

KEY = 0x5A
FRAGMENT = 8
USER = "harness"
PASSWORD = "pw-harness-4417-q-Vb8:Rt2;Kx6=Mz3~Nq7|Hc5"
LOGDATA = "logdata-harness-8823-z-Gd4{Wp9}Lf1<Sj6>Ty2"
TOKEN_SIZES = [500, 2000]
PLACES = 5
MIN_SCANNED = 1 << 20  # the harness's writable memory with the library loaded is several MB
SCAN_BUFFER, LEAK = 1 << 20, 300 << 10  # (no_secret_copies.c: kChunk, kLeak)
JWT_KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)
JWT_CONFIG = {"key": JWT_KEY.public_key().public_bytes(serialization.Encoding.PEM,
                                                       serialization.PublicFormat.SubjectPublicKeyInfo).decode(),
              "issuer": ISSUER, "audience": AUDIENCE, "user_claim": "sub"}


def harness():
    path = os.environ.get("NO_SECRET_COPIES") or str(REPO / "build" / "tests" / "secrets" / "no_secret_copies")
    assert os.access(path, os.X_OK), f"{path} is not built (set NO_SECRET_COPIES)"
    return path


def masked_hex(text):
    return bytes(b ^ KEY for b in text.encode()).hex()


def token_of_size(size):
    """An RS256 JWT of about size bytes the gateway accepts; random filler, so
    no run of it is found anywhere but in a copy."""
    now = int(time.time())
    claims = {"iss": ISSUER, "aud": AUDIENCE, "sub": "alice", "iat": now - 10, "exp": now + 300, "pad": ""}
    base = len(jwt.encode(claims, JWT_KEY, algorithm="RS256"))
    claims["pad"] = secrets.token_urlsafe(max(0, (size - base) * 3 // 4))
    return jwt.encode(claims, JWT_KEY, algorithm="RS256")


def fresh_env(**extra):
    """An environment of PATH and extra alone, but for the test run's
    temporary folder and mark, by which scripts/test.sh finds what a test
    leaves behind."""
    kept = {k: os.environ[k] for k in ("TMPDIR", "OSTRELDA_TEST_RUN") if k in os.environ}
    return {"PATH": "/usr/bin:/bin", **extra, **kept}


def run_harness(calls, hidden, env=None, timeout=scaled(180)):
    """Runs the harness on [(call, params text)]; checks that its scan
    looked everywhere and returns its outcome."""
    args = [harness(), str(KEY)] + [f"{call}:{masked_hex(params)}" for call, params in calls]
    run_env = dict(env or fresh_env())
    run_env.update(OSTRELDA_SECRETS=",".join(masked_hex(s) for s in hidden), OSTRELDA_FRAGMENT=str(FRAGMENT),
                   OSTRELDA_PLANTED=masked_hex("planted-" + secrets.token_hex(12)))
    r = subprocess.run(args, env=run_env, capture_output=True, text=True, errors="replace", timeout=timeout)
    assert f"found the planted value in {PLACES} of {PLACES} places" in r.stderr, r.stderr[-6000:]
    scanned = re.search(r"^scanned (\d+) bytes of writable memory$", r.stderr, re.M)
    assert scanned and int(scanned.group(1)) >= MIN_SCANNED, r.stderr[-2000:]
    return r


def scan(calls, hidden, env=None, timeout=scaled(180)):
    """Runs the harness on [(call, params text)]; fails on any copy of a hidden text."""
    r = run_harness(calls, hidden, env, timeout)
    assert r.returncode == 0, r.stderr[-6000:]
    assert "no copy of any secret is left in memory" in r.stderr
    assert not [s for s in hidden if s in r.stdout], "a secret shows in the log output"
    assert "TRACE" in r.stdout and "DEBUG" in r.stdout, "the log mask was not applied"


@pytest.fixture
def gateway(tmp_path):
    started = []

    def start(cfg=None, env=None):
        old = {k: os.environ.get(k) for k in (env or {})}
        os.environ.update(env or {})
        try:
            started.append(gwprocess.RunningGateway(tmp_path / f"gw{len(started) + 1}", cfg))
        finally:
            for k, v in old.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
        return started[-1]

    yield start
    for g in started:
        g.stop()


@pytest.fixture(scope="module")
def kdc(tmp_path_factory):
    k = krb5kdc.Kdc(tmp_path_factory.mktemp("kdc"), users=("alice",))
    yield k
    k.stop()


def test_the_scan_finds_a_large_leaked_copy_beside_its_own_buffer():
    # A leaking library's copy of the parameters in a large allocation of its
    # own, which the kernel placed right below the scan's buffer and merged
    # into one mapping with it: only the buffer's own bytes may be passed over.
    params = json.dumps({"user": USER, "password": PASSWORD, "host": "127.0.0.1"})
    r = run_harness([("leak", params)], [PASSWORD])
    assert r.returncode == 1, r.stderr[-6000:]
    found = re.search(rf"^secret 0 bytes 0\.\.{len(PASSWORD)} found at \S+ \(offset \w+ of (\w+)-(\w+) ", r.stderr,
                      re.M)
    assert found, r.stderr[-2000:]
    assert int(found.group(2), 16) - int(found.group(1), 16) >= LEAK + SCAN_BUFFER, "not in one mapping with the buffer"


def test_every_family_connect_call_with_a_password_and_logon_data(gateway):
    gw = gateway({"users": {USER: PASSWORD}})
    common = {"user": USER, "password": PASSWORD, "logdata": LOGDATA, "log": "15"}
    plain, tls = gw.params(**common), gw.tls_params(**common)
    scan([("go", plain), ("go", tls), ("jsgo", tls), ("rgo", plain), ("gocombine", tls), ("rgocombine", plain),
          ("gocombinenone", plain)],
         [PASSWORD, LOGDATA])


@pytest.mark.parametrize("how", ["password", "logon-data"])
def test_ldap(gateway, how):
    gw = gateway({"users": {USER: PASSWORD}})
    if how == "password":
        params = {"logmech": "LDAP", "user": USER, "password": PASSWORD, "log": "15"}
    else:
        params = {"logmech": "LDAP", "user": None, "password": None, "logdata": f"{USER}@@{PASSWORD}", "log": "15"}
    scan([("go", gw.params(**params)), ("rgo", gw.tls_params(**params))], [PASSWORD])


@pytest.mark.parametrize("size", TOKEN_SIZES)
def test_jwt(gateway, size):
    token = token_of_size(size)
    gw = gateway({"jwt": JWT_CONFIG})
    params = {"logmech": "JWT", "user": None, "password": None, "logdata": f"token={token}", "log": "15"}
    scan([("go", gw.params(**params)), ("jsgo", gw.tls_params(**params))], [token])


def test_krb5(gateway, kdc):
    # The password and the logon data go to the mechanism, which sends the
    # logon data wrapped and never uses the password: neither may stay.
    gw = gateway(env=kdc.service_env())
    params = {"logmech": "KRB5", "user": "alice", "password": PASSWORD, "logdata": f"profile={LOGDATA}", "log": "15"}
    scan([("go", gw.params(**params)), ("go", gw.tls_params(**params))], [PASSWORD, LOGDATA], env=kdc.client_env())


@pytest.mark.parametrize("choice", ["LDAP", "QZ2"])
def test_qznego(gateway, kdc, choice):
    # The logon data's profile travels in the clear first token by design:
    # only the password is secret here.
    gw = gateway({"users": {USER: PASSWORD}, "qznego": {"choice": choice}}, env=kdc.service_env())
    params = {"logmech": "QZNEGO", "user": USER, "password": PASSWORD, "logdata": "profile=p1", "log": "15"}
    scan([("go", gw.params(**params)), ("go", gw.tls_params(**params))], [PASSWORD], env=kdc.client_env())


def test_stored_password(gateway, tmp_path):
    reference, key_path, _ = pwfiles.make_pair(tmp_path, password=PASSWORD)
    key_hex = dict(line.split("=", 1) for line in pathlib.Path(key_path).read_text().splitlines()
                   if "=" in line)["key"]
    gw = gateway({"users": {USER: PASSWORD}})
    params = {"user": USER, "password": reference, "log": "15"}
    scan([("go", gw.params(**params)), ("rgo", gw.tls_params(**params))], [PASSWORD, key_hex])


@pytest.mark.parametrize("size", TOKEN_SIZES)
def test_browser_logon(gateway, tmp_path, size):
    assert os.access(gwprocess.CHROMIUM, os.X_OK), "chromium is not installed (scripts/setup.sh installs it)"
    token = token_of_size(size)
    idp = IdP(JWT_KEY)
    idp.sw["token_value"] = token
    profile = tmp_path / "chromium-profile"
    try:
        gw = gateway({"jwt": JWT_CONFIG, "gateway_config": {"identity_provider": {"client_id": CLIENT_ID,
                                                                                   "url": idp.url}}})
        params = {"logmech": "BROWSER", "user": None, "password": None, "browser_timeout": str(round(HANG_GUARD)), "log": "15",
                  "browser": f"chromium {gwprocess.CHROMIUM_FLAGS} --user-data-dir={profile} PLACEHOLDER",
                  "browser_tab_timeout": "0"}
        scan([("go", gw.params(**params))], [token], env=fresh_env(HOME=str(tmp_path)))
        assert [e["path"] for e in idp.log] == ["/.well-known/openid-configuration", "/authorize", "/token"]
    finally:
        idp.stop()
        gwprocess.end_browser(profile)
