"""Browser logon end to end: goCreateConnection with logmech BROWSER against
the local gateway (which names the identity provider in its config handshake
and verifies the JWT) and the loopback identity provider of idp.py. The
browser is either browser_user.py, which plays the user, or headless
Chromium. The gateway's message log and the provider's request log are the
witnesses."""
import hashlib
import base64
import json
import os
import pathlib
import socket
import threading
import urllib.parse

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from gwfixture import gateway  # noqa: F401
from gwprocess import CHROMIUM, CHROMIUM_FLAGS, end_browser
from idp import AUDIENCE, CLIENT_ID, CODE, ISSUER, IdP
from timescale import HANG_GUARD, scaled, wait_until

HERE = pathlib.Path(__file__).resolve().parent
PYTHON = "/usr/bin/python3"
KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)
PUBLIC_PEM = KEY.public_key().public_bytes(serialization.Encoding.PEM,
                                           serialization.PublicFormat.SubjectPublicKeyInfo).decode()
JWT_CONFIG = {"key": PUBLIC_PEM, "issuer": ISSUER, "audience": AUDIENCE, "user_claim": "sub"}


def first_line(err):
    return err.splitlines()[0] if err else err


@pytest.fixture
def idp():
    p = IdP(KEY)
    yield p
    p.stop()


def gateway_cfg(url, client_id=CLIENT_ID, **gtw):
    g = {"identity_provider": {"client_id": client_id, "url": url} if url is not None else None}
    g.update(gtw)
    return {"jwt": JWT_CONFIG, "gateway_config": g}


def user_command(tmp_path, mode="follow", extra=""):
    return f"{PYTHON} {HERE / 'browser_user.py'} PLACEHOLDER {tmp_path / 'user.log'} {mode} {extra}".strip()


def user_log(tmp_path):
    p = tmp_path / "user.log"
    return [json.loads(line) for line in p.read_text().splitlines()] if p.exists() else []


class SilentBrowser:
    """A browser that connects to the driver's listener and sends nothing until the driver closes the
    connection. The driver's command is /bin/ln, which makes a symbolic link to the URL it is given; a
    thread of the test, already running, reads it and connects at once, so no program's start on a
    loaded machine stands between the listener's start and the connection that its time limit must
    find."""

    def __init__(self, tmp_path):
        self.link = tmp_path / "browser-url"
        self.command = f"/bin/ln -s PLACEHOLDER {self.link}"
        self.result = None
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        try:
            if not wait_until(lambda: self.link.is_symlink()):
                self.result = "never started"
                return
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(os.readlink(self.link)).query)
            port = urllib.parse.urlsplit(query["redirect_uri"][0]).port
            with socket.create_connection(("127.0.0.1", port), timeout=HANG_GUARD) as s:
                self.result = "silent" if s.recv(1) == b"" else "sent"
        except OSError as e:
            self.result = repr(e)

    def outcome(self):
        """"silent" once the driver closed the connection without the browser sending anything."""
        self.thread.join(HANG_GUARD)
        return self.result


def browser_params(gw, browser, **kw):
    p = {"logmech": "BROWSER", "user": None, "password": None, "browser": browser,
         "browser_timeout": str(round(HANG_GUARD))}
    p.update(kw)
    return gw.params(**p)


def check_logged_on_by_browser(gw, idp, api, h, scope="openid"):
    assert api.close(h) is None
    first, second = gw.connections()
    assert gw.kinds(first) == ["Config"]
    msgs = gw.received(second, wait_for=lambda ms: any(m["kind_name"] == "Logoff" for m in ms))
    assert [m["kind_name"] for m in msgs] == ["Config", "Assign", "SSO", "Connect", "Logoff"]
    assert gw.entries("mechanism", second)[0]["name"] == "JWT"
    assert gw.entries("logon", second)[-1]["user"] == "alice"
    attributes = [p for p in msgs[3]["parcels"] if p.get("attributes")][0]["attributes"]
    assert "BA=Y;" in attributes["30"]
    # The provider saw each step once: discovery, authorization, token.
    assert idp.paths() == ["/.well-known/openid-configuration", "/authorize", "/token"], idp.log
    assert idp.problems == []
    authorize, token = idp.log[1], idp.log[2]
    form = dict(urllib.parse.parse_qsl(token["form"]))
    challenge = base64.urlsafe_b64encode(hashlib.sha256(form["code_verifier"].encode()).digest()).rstrip(b"=").decode()
    redirect = form["redirect_uri"]
    assert redirect.startswith("http://127.0.0.1:") and redirect.endswith("/openid-callback")
    assert authorize["query"] == (
        f"response_type=code&client_id={CLIENT_ID}&redirect_uri={urllib.parse.quote(redirect, safe='')}"
        f"&code_challenge={challenge}&code_challenge_method=S256&scope={urllib.parse.quote_plus(scope)}")
    # The escaped code came back decoded once (the provider checks it too).
    assert form["code"] == CODE and form["grant_type"] == "authorization_code"
    assert token["content_type"] == "application/x-www-form-urlencoded"


@pytest.mark.parametrize("url_suffix,gtw,scope", [
    ("/", {}, "openid"),
    ("/.WELL-KNOWN/openid-configuration", {"oidc_scope": "openid profile"}, "openid profile"),
])
def test_browser_logon_with_a_command_that_plays_the_user(api, gateway, idp, tmp_path, url_suffix, gtw, scope):
    # A URL that already ends in the discovery path (any letter case) is used as it stands.
    gw = gateway(gateway_cfg(idp.url + url_suffix, **gtw))
    err, h = api.create(browser_params(gw, user_command(tmp_path, extra="tab=PLACEHOLDER")))
    assert err is None and h > 0, first_line(err)
    check_logged_on_by_browser(gw, idp, api, h, scope)
    assert idp.log[0]["raw_path"] == (url_suffix if "WELL" in url_suffix else "/.well-known/openid-configuration")
    (seen,) = user_log(tmp_path)
    # The URL filled in inside each argument: never an extra argument.
    assert len(seen["argv"]) == 4 and seen["argv"][3] == "tab=" + seen["argv"][0]
    assert seen["status"] == 200 and "OSTRELDA BROWSER AUTHENTICATION COMPLETED" in seen["page"]
    assert 'onload="setTimeout(window.close,5000);"' in seen["page"]


def test_a_quote_in_the_authorization_endpoint_stays_inside_its_argument(api, gateway, idp, tmp_path):
    # The command is split into arguments before the URL is filled in: a
    # quote in the provider's endpoint (white space is refused outright) can
    # neither join arguments nor make one of its own.
    endpoint = idp.url + '/authorize/x"y'
    idp.sw["authorization_endpoint"] = endpoint
    gw = gateway(gateway_cfg(idp.url))
    err, h = api.create(browser_params(gw, user_command(tmp_path, extra="tab=PLACEHOLDER")))
    assert err is None and h > 0, first_line(err)
    assert api.close(h) is None
    (seen,) = user_log(tmp_path)
    assert len(seen["argv"]) == 4, seen["argv"]
    assert seen["argv"][0].startswith(endpoint + "?response_type=code&") and seen["argv"][3] == "tab=" + seen["argv"][0]
    assert [e["raw_path"] for e in idp.log][1] == '/authorize/x"y'


def test_browser_logon_with_headless_chromium(api, gateway, idp, tmp_path):
    assert os.access(CHROMIUM, os.X_OK), "chromium is not installed (scripts/setup.sh installs it)"
    profile = tmp_path / "chromium-profile"
    gw = gateway(gateway_cfg(idp.url))
    try:
        err, h = api.create(browser_params(gw, f"chromium {CHROMIUM_FLAGS} --user-data-dir={profile} PLACEHOLDER",
                                           browser_tab_timeout="0"))
        assert err is None and h > 0, first_line(err)
        check_logged_on_by_browser(gw, idp, api, h)
    finally:
        end_browser(profile)


BAD_URL = "http://127.0.0.1:1/authorize"

# (name, gateway URL (None: no provider; "idp": the test provider), provider switches,
#  extra parameters, browser mode, expected first-line text, text expected further down, browser started)
ERROR_CASES = [
    ("user", "idp", {}, {"user": "guest"}, "follow",
     "[Error 552] Do not specify user with the Browser Authentication Mechanism", None, False),
    ("password", "idp", {}, {"password": "x"}, "follow",
     "[Error 553] Do not specify password with the Browser Authentication Mechanism", None, False),
    ("logdata", "idp", {}, {"logdata": "x"}, "follow",
     "[Error 554] Do not specify logdata with the Browser Authentication Mechanism", None, False),
    ("all-three", "idp", {}, {"user": "guest", "password": "x", "logdata": "x"}, "follow",
     "[Error 552] Do not specify user", None, False),
    ("no-browser", "idp", {}, {"browser": None}, "follow",
     "[Error 555] Browser Authentication Mechanism requires browser to be specified for linux", None, False),
    ("no-provider", None, {}, {}, "follow",
     "[Error 556] Browser Authentication Mechanism not supported by this database", None, False),
    ("slashes-only", "///", {}, {}, "follow",
     "[Error 557] This database has not been configured with Identity Provider information for the Browser "
     "Authentication Mechanism", None, False),
    ("discovery-status", "idp", {"discovery_status": 500}, {}, "follow",
     "[Error 566] Failed to obtain metadata from Identity Provider for Browser Authentication",
     "[Error 558] Received error response code 500 from URL", False),
    ("discovery-json", "idp", {"discovery_body": "{not json"}, {}, "follow",
     "Failed to parse metadata JSON from Identity Provider", None, False),
    ("plain-http-remote-provider", "http://idp.example.invalid", {}, {}, "follow",
     "[Error 566] Failed to obtain metadata from Identity Provider for Browser Authentication",
     "plain http is accepted only for a loopback host", False),
    ("endpoint-with-blank", "idp", {"authorization_endpoint": BAD_URL + " --remote-debugging-port=9"}, {}, "follow",
     "The Identity Provider's authorization endpoint is not a valid URL", "white space", False),
    ("endpoint-second-url", "idp", {"authorization_endpoint": BAD_URL + "\thttp://other.invalid/"}, {}, "follow",
     "The Identity Provider's authorization endpoint is not a valid URL", "white space", False),
    ("endpoint-not-http", "idp", {"authorization_endpoint": "file:///etc/passwd"}, {}, "follow",
     "The Identity Provider's authorization endpoint is not a valid URL", "not an absolute http or https URL", False),
    ("browser-cannot-start", "idp", {}, {"browser": "/nonexistent/browser PLACEHOLDER"}, "follow",
     "[Error 564] Cannot start browser command /nonexistent/browser http://127.0.0.1:", None, False),
    ("browser-never-comes", "idp", {}, {"browser": "/bin/true PLACEHOLDER", "browser_timeout": "1"}, "follow",
     "[Error 559] Failed to accept HTTP request from browser", "i/o timeout", False),
    ("browser-timeout-zero", "idp", {}, {"browser": "/bin/true PLACEHOLDER", "browser_timeout": "0"}, "follow",
     "[Error 559] Failed to accept HTTP request from browser", None, False),
    ("browser-sends-nothing", "idp", {}, {"browser_timeout": str(round(scaled(3)))}, "silent",
     "[Error 560] Failed to read HTTP headers from browser", "i/o timeout", True),
    ("redirect-elsewhere", "idp", {"redirect_path": "/elsewhere"}, {}, "follow",
     "[Error 565] Did not receive authorization code for Browser Authentication Mechanism", None, True),
    ("redirect-with-error", "idp", {"redirect_query": "error=access_denied&code"}, {}, "follow",
     "[Error 565] Did not receive authorization code for Browser Authentication Mechanism", None, True),
    ("no-token-endpoint", "idp", {"token_endpoint": None}, {}, "follow",
     "[Error 567] Failed to obtain token from Identity Provider for Browser Authentication", "HTTP request failed for",
     True),
    ("plain-http-remote-token", "idp", {"token_endpoint": "http://idp.example.invalid/token"}, {}, "follow",
     "[Error 567] Failed to obtain token from Identity Provider for Browser Authentication",
     "plain http is accepted only for a loopback host", True),
    ("token-status", "idp", {"token_status": 400}, {}, "follow",
     "[Error 567] Failed to obtain token from Identity Provider for Browser Authentication",
     "[Error 558] Received error response code 400 from URL", True),
    ("token-json", "idp", {"token_body": "[not json"}, {}, "follow",
     "Failed to parse token JSON from Identity Provider", None, True),
    ("token-missing", "idp", {"token_body": '{"id_token": "x"}'}, {}, "follow",
     "[Error 568] Missing access_token in response from Identity Provider http://127.0.0.1:", None, True),
    ("token-null", "idp", {"token_body": '{"access_token": null}'}, {}, "follow",
     "[Error 568] Missing access_token in response from Identity Provider", None, True),
    ("other-token-member", "idp", {"token_body": '{"access_token": "a"}'}, {"oidc_token": "id_token"}, "follow",
     "[Error 568] Missing id_token in response from Identity Provider", None, True),
]


@pytest.mark.parametrize("name,url,switches,extra,mode,error,detail,started", ERROR_CASES,
                         ids=[c[0] for c in ERROR_CASES])
def test_browser_logon_errors(api, gateway, idp, tmp_path, capfd, name, url, switches, extra, mode, error, detail,
                              started):
    idp.sw.update(switches)
    gw = gateway(gateway_cfg(idp.url if url == "idp" else url))
    silent = SilentBrowser(tmp_path) if mode == "silent" else None
    params = {"browser": silent.command if silent else user_command(tmp_path, mode), "log": "8"}
    params.update(extra)
    capfd.readouterr()
    err, h = api.create(browser_params(gw, **params))
    launched = [line for line in capfd.readouterr().out.splitlines() if "Launching browser " in line]
    if silent:
        assert silent.outcome() == "silent"
    assert h == 0 and err, name
    assert error in first_line(err), err
    if detail:
        assert detail in err, err
    if not started:
        # The driver starts the browser within the call, after its (TIMING) line: it started none of
        # the user's, and no request of the user's reached the provider.
        assert not any("browser_user.py" in line for line in launched), launched
        assert user_log(tmp_path) == []
        assert "/authorize" not in idp.paths()
    elif mode == "follow":
        assert "/authorize" in idp.paths()
    # Parameter errors come before any connection; the temporary connection stops after Config.
    if error.startswith("[Error 55") and int(error[7:10]) <= 555:
        assert gw.connections() == []
    else:
        assert [gw.kinds(c) for c in gw.connections()] == [["Config"]]
    assert "code_verifier" not in err and CODE not in err


def test_a_token_from_the_browser_is_never_read_as_a_stored_password(api, gateway, idp, tmp_path):
    # A provider that hands out a stored-password reference cannot make the
    # driver read local files: the text goes to the gateway as a token.
    secret = tmp_path / "secret.key"
    secret.write_text("version=1\n")
    idp.sw["token_value"] = f"ENCRYPTED_PASSWORD(file:{secret},file:{secret})"
    gw = gateway(gateway_cfg(idp.url))
    err, h = api.create(browser_params(gw, user_command(tmp_path)))
    assert h == 0 and "[Error 8017]" in first_line(err), err
    assert "properties file" not in err and "Password encryption key file" not in err
    assert gw.entries("mechanism")[-1]["name"] == "JWT"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    from certpki import Pki
    p = Pki(tmp_path_factory.mktemp("pki"))
    p.leaf("idp")
    p.leaf("idpwrongname", sans=["other.invalid"])
    return p


@pytest.mark.parametrize("leaf,sslca,error", [
    ("idp", True, None),
    ("idp", False, "[Error 566] Failed to obtain metadata from Identity Provider"),
    ("idpwrongname", True, "[Error 566] Failed to obtain metadata from Identity Provider"),
])
def test_https_provider_is_always_verified(api, gateway, pki, tmp_path, leaf, sslca, error):
    # The database connection itself is plain TCP (sslmode DISABLE): the
    # provider's chain and host name are checked all the same.
    provider = IdP(KEY, tls=(str(pki.dir / f"{leaf}.pem"), str(pki.dir / f"{leaf}.key")))
    try:
        gw = gateway(gateway_cfg(provider.url))
        extra = {"sslca": str(pki.ca_file)} if sslca else {}
        err, h = api.create(browser_params(gw, user_command(tmp_path, extra=f"cafile={pki.ca_file}"), **extra))
        if error is None:
            assert err is None and h > 0, first_line(err)
            check_logged_on_by_browser(gw, provider, api, h)
        else:
            assert h == 0 and error in first_line(err), err
            assert provider.log == [] and user_log(tmp_path) == []
            assert "Caused by" in err
    finally:
        provider.stop()
