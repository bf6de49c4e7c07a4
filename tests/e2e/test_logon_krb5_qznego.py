"""KRB5 and QZNEGO logons end to end against a real MIT Kerberos KDC.

The fixture sets up a throwaway realm in the test's temporary folder
(krb5kdc.Kdc); the gateway accepts with python3-gssapi and the service
keytab; the library runs in a child process whose environment points at the
realm and at a client keytab (the library loads the system's GSS-API library
at run time). The gateway's message log is the witness."""
import pytest

from gwfixture import gateway  # noqa: F401
from gwprocess import USERS
from krb5kdc import REALM, Kdc, run_client

KRB5_LIB = "libgssapi_krb5.so.2"  # the system's library, found by the loader


@pytest.fixture(scope="module")
def kdc(tmp_path_factory):
    k = Kdc(tmp_path_factory.mktemp("kdc"), users=("alice",))
    yield k
    k.stop()


@pytest.fixture
def krb_gateway(gateway, kdc, monkeypatch):
    """gateway(cfg) started with the service keytab's environment."""
    def start(cfg=None):
        for k, v in kdc.service_env().items():
            monkeypatch.setenv(k, v)
        return gateway(cfg)
    return start


def logon(lib_path, kdc, gw, transport, **params):
    make = gw.params if transport == "tcp" else gw.tls_params
    res, _ = run_client(lib_path, [{"op": "create", "params": make(**params)}, {"op": "close"}], kdc.client_env())
    return res[0]["err"], res[0]["handle"]


def first_line(err):
    return err.splitlines()[0] if err else err


KRB5 = {"logmech": "KRB5", "user": None, "password": None}


@pytest.mark.parametrize("transport", ["tcp", "wss"])
@pytest.mark.parametrize("logdata,user,props", [("", "alice", []), ("user=dbusr", "dbusr", ["user"])],
                         ids=["keytab", "user-property"])
def test_krb5_logon(lib_path, kdc, krb_gateway, transport, logdata, user, props):
    gw = krb_gateway()
    err, h = logon(lib_path, kdc, gw, transport, logdata=logdata, **KRB5)
    assert err is None and h > 0, err
    accepted = gw.entries("krb5", wait_for=lambda es: any(e["result"] == "established" for e in es))
    assert accepted[0]["principal"] == f"alice@{REALM}"
    assert accepted[0]["delegated"] is False  # no credential is delegated to the database
    assert accepted[-1]["user"] == user and accepted[-1]["properties"] == props
    conn = gw.connections()[0]
    msgs = gw.received(conn, wait_for=lambda ms: any(m["kind_name"] == "Logoff" for m in ms))
    assert [m["kind_name"] for m in msgs] == ["Config", "Assign", "SSO", "Connect", "Logoff"]
    connect = msgs[3]
    # On a plain socket the Connect travels wrapped under the GSS context.
    assert connect["protected"] == (transport == "tcp")
    if transport == "tcp":
        assert connect["conf"] is True
    assert gw.entries("logon", conn)[-1]["result"] == "ok"
    assert gw.entries("logon", conn)[-1]["user"] == user


def test_krb5_database_without_logon_data(lib_path, kdc, krb_gateway):
    gw = krb_gateway({"krb5": {"capabilities": 0}})
    err, h = logon(lib_path, kdc, gw, "tcp", logdata="", **KRB5)
    assert err is None and h > 0, err
    assert gw.kinds(wait_for_kind="Logoff") == ["Config", "Assign", "Connect", "Logoff"]
    # Properties the database cannot take are refused by the client.
    gw = krb_gateway({"krb5": {"capabilities": 0}})
    err, h = logon(lib_path, kdc, gw, "tcp", logdata="user=dbusr", **KRB5)
    assert h == 0 and "0xE30002F9" in err and "Server does not have logdata capabilities." in err, err


def test_krb5_database_claiming_completion_early_is_refused(lib_path, kdc, krb_gateway):
    gw = krb_gateway({"krb5": {"early_complete": True}})
    err, h = logon(lib_path, kdc, gw, "tcp", logdata="", **KRB5)
    assert h == 0
    assert "minorStatus=3808428736 (0xE30002C0) ERROR: Error while checking an input or output token." in err, err
    assert "before its mutual authentication reply was checked" in err


def test_missing_library_fails_and_a_later_logon_loads_it(lib_path, kdc, krb_gateway, tmp_path):
    gw = krb_gateway()
    missing = str(tmp_path / "libgssapi-missing.so.2")
    params = gw.params(logdata="", **KRB5)
    res, _ = run_client(lib_path, [
        {"op": "setenv", "name": "QZGSS_KRB5_KRB5LIB", "value": missing},
        {"op": "create", "params": params},
        {"op": "setenv", "name": "QZGSS_KRB5_KRB5LIB", "value": KRB5_LIB},
        {"op": "create", "params": params},
        {"op": "close"},
    ], kdc.client_env())
    err = res[1]["err"]
    assert res[1]["handle"] == 0 and err
    assert ("minorStatus=2701132075 (0xA100012B) WARNING: This mechanism has failed to initialize properly and "
            "will be disabled.") in err, err
    assert (f"Caused by ConfigureWarning: gssp2gss: {missing}: cannot open shared object file: "
            "No such file or directory") in err, err
    assert res[3]["err"] is None and res[3]["handle"] > 0, res[3]["err"]
    assert res[4]["err"] is None


# ---- QZNEGO ----

QZNEGO = {"logmech": "QZNEGO"}


@pytest.mark.parametrize("transport", ["tcp", "wss"])
@pytest.mark.parametrize("choice,params,selected,user", [
    ("auto", {"user": None, "password": None, "logdata": ""}, "KRB5", "alice"),
    ("LDAP", {}, "LDAP", "guest"),
    ("QZ2", {}, "QZ2", "guest"),
], ids=["sso-krb5", "ldap", "qz2"])
def test_qznego_follows_the_database(lib_path, kdc, krb_gateway, transport, choice, params, selected, user):
    gw = krb_gateway({"qznego": {"choice": choice}})
    err, h = logon(lib_path, kdc, gw, transport, **QZNEGO, **params)
    assert err is None and h > 0, err
    decision = gw.entries("qznego", wait_for=bool)[0]
    assert decision["answer"] == f"Completed {selected}"
    if selected == "KRB5":
        assert decision["sso"] == 1 and decision["authid"] == ""
        assert decision["offered"] == {"KRB5": 1, "QZ2": 3}
    else:
        # The authentication ID is the user name, without quotes or password.
        assert decision["sso"] == 0 and decision["authid"] == "guest"
        assert decision["offered"]["LDAP"] == 1 and decision["offered"]["QZ2"] == 1
    conn = gw.connections()[0]
    gw.kinds(conn, wait_for_kind="Logoff")
    assert gw.entries("logon", conn)[-1]["result"] == "ok"
    assert gw.entries("logon", conn)[-1]["user"] == user
    assert USERS["guest"] not in gw.log_path.read_text()


def test_qznego_after_an_incomplete_round(lib_path, kdc, krb_gateway):
    gw = krb_gateway({"qznego": {"choice": "LDAP", "incomplete_round": True}})
    err, h = logon(lib_path, kdc, gw, "tcp", **QZNEGO)
    assert err is None and h > 0, err
    answers = [e["answer"] for e in gw.entries("qznego", wait_for=lambda es: len(es) >= 2)]
    assert answers == ["Incomplete", "Completed LDAP"]
    assert gw.entries("qznego")[1]["offered"]["QZ2"] == 3  # sent back as rejected by the database
    assert gw.kinds(wait_for_kind="Logoff") == ["Config", "Assign", "SSO", "SSO", "Connect", "Logoff"]


@pytest.mark.parametrize("choice,text", [
    ("reject", "minorStatus=3808429076 (0xE3000414) ERROR: Error while trying to access an unavailable mechanism."),
    ("unknown", "minorStatus=3808429075 (0xE3000413) ERROR: Selected mechanism from context token not found."),
])
def test_qznego_refusals(lib_path, kdc, krb_gateway, choice, text):
    gw = krb_gateway({"qznego": {"choice": choice}})
    err, h = logon(lib_path, kdc, gw, "tcp", **QZNEGO)
    assert h == 0 and text in err, err


@pytest.mark.parametrize("transport", ["tcp", "wss"])
def test_qznego_completion_without_the_krb5_token_is_refused(lib_path, kdc, gateway, transport):
    # A rogue gateway holding no Kerberos key claims KRB5 selected and completed
    # without the mutual-authentication token; at sslmode REQUIRE nothing else
    # authenticates it.
    gw = gateway({"qznego": {"forge_completion": "KRB5"}})
    extra = {} if transport == "tcp" else {"sslmode": "REQUIRE"}
    err, h = logon(lib_path, kdc, gw, transport, **QZNEGO, user=None, password=None, logdata="", **extra)
    assert h == 0, "logged on to a gateway that never proved its key"
    assert ("minorStatus=3808429057 (0xE3000401) ERROR: The security context was used before it was ready."
            in err), err
    assert gw.entries("qznego", wait_for=bool)[0]["answer"] == "Completed KRB5 (forged)"
    assert gw.kinds() == ["Config", "Assign"]  # nothing is sent after the forged answer


@pytest.mark.parametrize("key", ["authcid=", "user=", "profile="])
def test_qznego_first_token_never_carries_part_of_the_password(lib_path, kdc, krb_gateway, key):
    # The keys are read in the logon data only, never inside the quoted user
    # and password; the gateway's log shows what the unprotected first token held.
    secret = "Tail8SECRETy"
    password = f"Cc3 {key}{secret}"
    gw = krb_gateway({"users": {"guest": password}, "qznego": {"choice": "QZ2"}})
    err, h = logon(lib_path, kdc, gw, "tcp", **QZNEGO, password=password, logdata="profile=p1")
    assert err is None and h > 0, err
    decision = gw.entries("qznego", wait_for=bool)[0]
    assert (decision["authid"], decision["user"], decision["profile"]) == ("guest", None, "p1")
    gw.kinds(wait_for_kind="Logoff")
    assert secret not in gw.log_path.read_text()
