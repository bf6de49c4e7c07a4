"""No secret in the log, at any log mask: for every logon mechanism (QZ2, LDAP,
JWT, KRB5 against a real MIT KDC, QZNEGO), for browser logon and for stored
password files, a child process logs on, runs a request and logs off with the
log mask 1, 2, 4, 8 and 15; its whole output (standard output and standard
error) and every error text must hold no password, logon data, token, key or
decrypted secret, neither in clear nor in hex (any 6-byte run of the secret,
in either letter case, with or without blanks between the bytes).

Each case is one entry of CASES: a function that sets the logon up and
returns the connection parameters, the environment of the child and the
secrets it must not show.
"""
import json
import pathlib
import re
import subprocess
import time
import urllib.parse

import jwt
import pytest

from gwfixture import RESULT_MARK, gateway  # noqa: F401
from gwprocess import PYTHON
from idp import CODE, IdP
from krb5kdc import Kdc
from pwfiles import make_pair
from test_browser_logon import JWT_CONFIG as BROWSER_JWT, KEY as BROWSER_KEY, browser_params, gateway_cfg, \
    user_command
from test_logon_ldap_jwt import JWT_CONFIG, mint
from timescale import HANG_GUARD

pytestmark = pytest.mark.slow

MASKS = (1, 2, 4, 8, 15)
# Passwords of this test's own gateway users, long enough that a 6-byte run is never a coincidence.
USERS = {"guest": "Gu3st-Secret-Pw-41", "alice": "Al1ce-Secret-Pw-97"}

# The child: log on, run one request that returns a row, log off; each error text goes to stderr.
_CHILD = r"""
import json, sys
sys.path.insert(0, sys.argv[2])
import ostrelda_ctypes
from rowcalls import Rows
spec = json.load(sys.stdin)
api = ostrelda_ctypes.Api(ostrelda_ctypes.load(sys.argv[1]))
mask = spec["log"]
err, h = api.create(spec["params"], log=mask)
errors = [err]
if h:
    go = Rows(api, "go")
    e, r = go.create(h, "SELECT 1 AS one", b"Z", log=mask)
    errors.append(e)
    if r:
        errors.append(go.fetch(r)[0])
        errors.append(go.close(r))
    errors.append(api.close(h, log=mask))
sys.stdout.flush()
sys.stderr.write("@@result " + json.dumps({"handle": h, "errors": errors}) + "\n")
"""


def run_child(lib_path, params, mask, env=None):
    """(result, whole output) of one logon, request and logoff at the mask."""
    proc = subprocess.run([PYTHON, "-c", _CHILD, str(lib_path), str(pathlib.Path(__file__).parent)],
                          input=json.dumps({"params": params, "log": mask}), capture_output=True, text=True,
                          timeout=HANG_GUARD, env=env)
    marks = [line for line in proc.stderr.splitlines() if line.startswith(RESULT_MARK)]
    assert proc.returncode == 0 and marks, f"child failed ({proc.returncode}): {proc.stderr[-2000:]}"
    return json.loads(marks[-1][len(RESULT_MARK):]), proc.stdout + proc.stderr


WINDOW = 6


def leaks(out, secret):
    """Where the secret (text or bytes) shows in out: in clear, or any WINDOW-byte run in hex."""
    data = secret.encode() if isinstance(secret, str) else bytes(secret)
    found = []
    if data.decode(errors="replace") in out:
        found.append("clear")
    hexes = re.sub(r"[^0-9a-f]", "", out.lower())
    plain = out.lower().replace(" ", "")
    for i in range(0, max(1, len(data) - WINDOW + 1)):
        h = data[i:i + WINDOW].hex()
        if len(h) == 2 * WINDOW and (h in hexes or h in plain):
            found.append(f"hex at byte {i}")
            break
    return found


def check(lib_path, params, secrets, env=None, expect_user=True):
    for mask in MASKS:
        res, out = run_child(lib_path, params, mask, env)
        assert res["handle"] > 0, res["errors"]
        assert [e for e in res["errors"] if e] == [], res["errors"]
        assert out.strip(), "the log wrote nothing"
        for name, secret in secrets.items():
            assert not leaks(out, secret), f"mask {mask}: {name} {leaks(out, secret)}"


# ---- the cases ----
def case_qz2(gw, tmp_path):
    return gw.params(password=USERS["guest"]), {"password": USERS["guest"]}, None


def case_ldap(gw, tmp_path):
    data = f"alice@@{USERS['alice']}"
    return (gw.params(logmech="LDAP", user=None, password=None, logdata=data),
            {"password": USERS["alice"], "logon data": data}, None)


def case_jwt(gw, tmp_path):
    token = mint()
    sig = jwt.utils.base64url_decode(token.rsplit(".", 1)[1])
    return (gw.params(logmech="JWT", user=None, password=None, logdata=f"token={token}"),
            {"token": token, "token signature": sig, "token payload": token.split(".")[1]}, None)


def case_stored_password(gw, tmp_path):
    ref, key_path, pass_path = make_pair(str(tmp_path), password=USERS["guest"])
    secrets = {"decrypted password": USERS["guest"]}
    for path in (key_path, pass_path):
        for line in pathlib.Path(path).read_text().splitlines():
            k, _, v = line.partition("=")
            if k in ("key", "mackey", "password", "hash"):
                secrets[f"{pathlib.Path(path).suffix} {k}"] = v
                secrets[f"{pathlib.Path(path).suffix} {k} bytes"] = bytes.fromhex(v)
    return gw.params(password=ref), secrets, None


CASES = {"QZ2": case_qz2, "LDAP": case_ldap, "JWT": case_jwt, "stored-password": case_stored_password}


@pytest.mark.parametrize("name", list(CASES))
def test_no_secret_at_any_log_mask(lib_path, gateway, tmp_path, name):  # noqa: F811
    gw = gateway({"users": USERS, "jwt": JWT_CONFIG})
    params, secrets, env = CASES[name](gw, tmp_path)
    check(lib_path, params, secrets, env)


@pytest.fixture(scope="module")
def kdc(tmp_path_factory):
    k = Kdc(tmp_path_factory.mktemp("kdc"), users=("alice",))
    yield k
    k.stop()


def keytab_keys(path):
    """The keys of a keytab, as klist shows them."""
    out = subprocess.run(["klist", "-k", "-K", "-e", str(path)], capture_output=True, text=True, check=True).stdout
    return [bytes.fromhex(m) for m in re.findall(r"\(0x([0-9a-fA-F]+)\)", out)]


@pytest.mark.parametrize("mech", ["KRB5", "QZNEGO"])
def test_no_secret_at_any_log_mask_kerberos(lib_path, gateway, kdc, monkeypatch, mech):  # noqa: F811
    for k, v in kdc.service_env().items():
        monkeypatch.setenv(k, v)
    gw = gateway({"users": USERS})
    keys = keytab_keys(kdc.client_keytab) + keytab_keys(kdc.service_keytab)
    assert keys
    secrets = {f"keytab key {i}": k for i, k in enumerate(keys)}
    params = gw.params(logmech=mech, user=None, password=None, logdata="")
    check(lib_path, params, secrets, kdc.client_env())
    if mech == "QZNEGO":
        # QZNEGO with a password candidate (the database picks LDAP or QZ2).
        secrets["password"] = USERS["guest"]
        check(lib_path, gw.params(logmech=mech, password=USERS["guest"]), secrets, kdc.client_env())


def test_no_secret_at_any_log_mask_browser_logon(lib_path, gateway, tmp_path):  # noqa: F811
    idp = IdP(BROWSER_KEY)
    try:
        now = int(time.time())
        token = jwt.encode({"iss": BROWSER_JWT["issuer"], "aud": BROWSER_JWT["audience"], "sub": "alice",
                            "iat": now - 10, "exp": now + 600}, BROWSER_KEY, algorithm="RS256")
        idp.sw["token_value"] = token
        gw = gateway(dict(gateway_cfg(idp.url), users=USERS))
        params = browser_params(gw, user_command(tmp_path))
        secrets = {"access token": token, "token signature": jwt.utils.base64url_decode(token.rsplit(".", 1)[1]),
                   "authorization code": CODE}
        for mask in MASKS:
            idp.log.clear()
            res, out = run_child(lib_path, params, mask)
            assert res["handle"] > 0, res["errors"]
            verifier = [dict(urllib.parse.parse_qsl(e["form"]))["code_verifier"]
                        for e in idp.log if e.get("form")]
            assert verifier
            for name, secret in dict(secrets, **{"code verifier": verifier[0]}).items():
                assert not leaks(out, secret), f"mask {mask}: {name} {leaks(out, secret)}"
    finally:
        idp.stop()


def test_the_search_finds_a_secret_in_clear_and_in_hex():
    secret = USERS["guest"]
    h = secret.encode().hex()
    assert "clear" in leaks(f"x {secret} y", secret)
    assert leaks("0010: " + " ".join(h[i:i + 2] for i in range(4, 20, 2)) + "  |....|", secret)
    assert leaks("dump " + h.upper()[6:30], secret)
    assert leaks("password=<masked> user=guest", secret) == []
