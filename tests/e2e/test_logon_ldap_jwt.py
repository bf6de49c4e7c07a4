"""LDAP and JWT logons end to end: goCreateConnection and goCloseConnection of
the shipped library against the local gateway, over plain TCP and over TLS
with the WebSocket upgrade. The gateway checks the LDAP password itself and
verifies JWT tokens with PyJWT; the tests mint tokens with a throwaway RSA
key made for the test session. The gateway's message log is the witness of
what went over the wire."""
import time

import jwt
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from gwfixture import gateway  # noqa: F401
from gwprocess import USERS

ISSUER = "https://idp.example.invalid"
AUDIENCE = "ostrelda-test"
LOGON_KINDS = ["Config", "Assign", "SSO", "Connect"]


def _rsa_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


KEY = _rsa_key()
OTHER_KEY = _rsa_key()


def public_pem(key):
    return key.public_key().public_bytes(serialization.Encoding.PEM,
                                         serialization.PublicFormat.SubjectPublicKeyInfo).decode()


def mint(key=KEY, audience=AUDIENCE, expires_in=300, subject="alice"):
    now = int(time.time())
    return jwt.encode({"iss": ISSUER, "aud": audience, "sub": subject, "iat": now - 10, "exp": now + expires_in},
                      key, algorithm="RS256")


JWT_CONFIG = {"key": public_pem(KEY), "issuer": ISSUER, "audience": AUDIENCE, "user_claim": "sub"}


def first_line(err):
    return err.splitlines()[0] if err else err


def status_text(minor):
    return f"minorStatus={minor} (0x{minor:X}) ERROR: An argument was not valid."


LDAP = {"logmech": "LDAP"}
LDAP_DATA_ONLY = {"logmech": "LDAP", "user": None, "password": None, "logdata": f"alice@@{USERS['alice']}"}


def jwt_params(token):
    return {"logmech": "JWT", "user": None, "password": None, "logdata": f"token={token}"}


# (name, gateway configuration, connection parameters (or a function giving them),
#  expected user or None, text expected in the error)
CASES = [
    ("ldap-user-password", {}, LDAP, "guest", None),
    ("ldap-logon-data-only", {}, LDAP_DATA_ONLY, "alice", None),
    ("jwt", {"jwt": JWT_CONFIG}, lambda: jwt_params(mint()), "alice", None),
    ("jwt-bad-signature", {"jwt": JWT_CONFIG}, lambda: jwt_params(mint(key=OTHER_KEY)), None,
     "[Ostrelda Database] [Error 8017] The JWT signature is not valid."),
    ("jwt-expired", {"jwt": JWT_CONFIG}, lambda: jwt_params(mint(expires_in=-60)), None,
     "[Ostrelda Database] [Error 8017] The JWT has expired."),
    ("jwt-wrong-audience", {"jwt": JWT_CONFIG}, lambda: jwt_params(mint(audience="someone-else")), None,
     "[Ostrelda Database] [Error 8017] The JWT audience is not accepted."),
    ("ldap-wrong-password", {}, dict(LDAP, password="not-the-password"), None,
     "[Ostrelda Database] [Error 8017] The user name or password is not valid."),
    ("ldap-without-capability-08", {"ldap": {"capabilities": 0x15}}, LDAP, None, status_text(0xE300022E)),
    ("ldap-1024-bit-prime", {"ldap": {"prime_bits": 1024}}, LDAP, None, status_text(0xE300022E)),
    ("jwt-1024-bit-prime", {"jwt": dict(JWT_CONFIG, prime_bits=1024)}, lambda: jwt_params(mint()), None,
     status_text(0xE300044E)),
]


@pytest.mark.parametrize("transport", ["tcp", "wss"])
@pytest.mark.parametrize("name,cfg,params,user,error", CASES, ids=[c[0] for c in CASES])
def test_ldap_and_jwt_logons(api, gateway, transport, name, cfg, params, user, error):
    if callable(params):
        params = params()  # tokens are minted when their case runs, not when the suite is collected
    gw = gateway(cfg)
    conn_params = gw.params(**params) if transport == "tcp" else gw.tls_params(**params)
    err, h = api.create(conn_params)
    mech = params["logmech"]
    assert gw.entries("mechanism", wait_for=bool)[0]["name"] == mech
    secrets = [params.get("password") or "", params.get("logdata") or ""]
    if error is None:
        assert err is None and h > 0, first_line(err)
        assert api.close(h) is None
        conn = gw.connections()[0]
        msgs = gw.received(conn, wait_for=lambda ms: any(m["kind_name"] == "Logoff" for m in ms))
        assert [m["kind_name"] for m in msgs] == LOGON_KINDS + ["Logoff"]
        assert {m["transport"] for m in msgs} == {transport}
        assign, sso, connect = msgs[1], msgs[2], msgs[3]
        assert assign["parcels"][1]["trip"] == 0 and sso["parcels"][0]["trip"] == 2
        # The mechanism carried the credential: the LOGON parcel names nobody.
        logon = connect["parcels"][0]
        assert logon["name"] == "PCLLOGON" and logon["user"] == "" and not logon["password_given"]
        assert connect["protected"] == (transport == "tcp")
        if transport == "tcp":
            assert connect["conf"] is True and connect["qop"] == 0
        assert gw.entries("logon", conn)[-1]["result"] == "ok"
        assert gw.entries("logon", conn)[-1]["user"] == user
    else:
        assert h == 0 and err
        assert error in err, err
        for s in secrets:
            assert not s or s not in err
        if "Diffie-Hellman" in name or "1024" in name:
            assert "The Diffie-Hellman prime has 1024 bits; at least 2048 are required" in err
        assert gw.entries("close", wait_for=bool)  # the connection has ended: every message is logged
        # The client refuses a bad answer to its first token before any SSO message.
        kinds = gw.kinds()
        assert kinds == (LOGON_KINDS[:3] if "Error 8017" in error else LOGON_KINDS[:2])
    log_text = gw.log_path.read_text()
    for s in secrets:
        assert not s or s.split("=", 1)[-1].split("@@")[-1] not in log_text
