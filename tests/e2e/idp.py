"""A small OpenID Connect identity provider for the browser-logon tests,
served on loopback from a thread of the test process.

GET  /.well-known/openid-configuration  the discovery document
GET  /authorize?...                     checks the query (client, redirect URI
                                        on 127.0.0.1, S256 challenge, scope) and
                                        redirects to redirect_uri?code=...
POST /token                             checks grant, client, code, redirect
                                        URI and the PKCE verifier, then mints an
                                        RS256 JWT the gateway accepts

With tls=(certificate, key) it serves https. Every request is recorded in `log` as {"path", "query" or "form"}. Switches
in `sw` change one answer at a time (see SWITCHES) so that tests can drive
each failure of the driver's side."""
import base64
import hashlib
import http.server
import json
import ssl
import threading
import time
import urllib.parse

import jwt

CLIENT_ID = "xyz-client"
ISSUER = "https://idp.example.invalid"
AUDIENCE = "ostrelda-test"
# The code holds characters a redirect must escape: the driver decodes it once.
CODE = "c0de/+=&x"

SWITCHES = {
    "discovery_status": 200,      # another status: the driver reports 566 caused by 558
    "discovery_body": None,       # text replacing the discovery document
    "authorization_endpoint": None,  # text replacing the endpoint in the document
    "token_endpoint": "default",  # None: left out of the document
    "redirect_path": "/openid-callback",  # where the redirect goes on the driver's listener
    "redirect_query": None,       # text replacing "code=..." in the redirect
    "token_status": 200,
    "token_body": None,           # text replacing the token response
    "token_value": None,          # text replacing the minted access token
}


class IdP:
    def __init__(self, private_key, subject="alice", tls=None):
        self.key = private_key
        self.subject = subject
        self.sw = dict(SWITCHES)
        self.log = []
        self.problems = []
        self.challenge = None
        self.redirect_uri = None
        idp = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                idp.handle(self, "GET")

            def do_POST(self):
                idp.handle(self, "POST")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        if tls:  # (certificate file, key file): https
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*tls)
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.url = f"{'https' if tls else 'http'}://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def paths(self):
        return [e["path"] for e in self.log]

    # --- answers -----------------------------------------------------------
    def send(self, h, status, body=b"", headers=()):
        h.send_response(status)
        for k, v in headers:
            h.send_header(k, v)
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)

    def handle(self, h, method):
        url = urllib.parse.urlsplit(h.path)
        path = url.path.lower() if url.path.lower() == "/.well-known/openid-configuration" else url.path
        entry = {"method": method, "path": path, "query": url.query, "raw_path": url.path}
        if method == "POST":
            n = int(h.headers.get("Content-Length", "0"))
            entry["form"] = h.rfile.read(n).decode()
            entry["content_type"] = h.headers.get("Content-Type")
        self.log.append(entry)
        if path == "/.well-known/openid-configuration":
            return self.discovery(h)
        if path.startswith("/authorize"):  # an endpoint the switch names may go on below it
            return self.authorize(h, url.query)
        if path == "/token":
            return self.token(h, entry["form"])
        self.send(h, 404)

    def discovery(self, h):
        if self.sw["discovery_body"] is not None:
            return self.send(h, self.sw["discovery_status"], self.sw["discovery_body"].encode())
        doc = {"issuer": ISSUER, "authorization_endpoint": self.sw["authorization_endpoint"] or self.url + "/authorize"}
        if self.sw["token_endpoint"] == "default":
            doc["token_endpoint"] = self.url + "/token"
        elif self.sw["token_endpoint"] is not None:
            doc["token_endpoint"] = self.sw["token_endpoint"]
        self.send(h, self.sw["discovery_status"], json.dumps(doc).encode(), [("Content-Type", "application/json")])

    def authorize(self, h, query):
        q = urllib.parse.parse_qs(query, keep_blank_values=True)
        one = {k: v[0] for k, v in q.items() if len(v) == 1}
        redirect = one.get("redirect_uri", "")
        if (one.get("response_type") != "code" or one.get("client_id") != CLIENT_ID
                or one.get("code_challenge_method") != "S256" or len(one.get("code_challenge", "")) != 43
                or not redirect.startswith("http://127.0.0.1:") or not redirect.endswith("/openid-callback")):
            self.problems.append("bad authorization query: " + query)
            return self.send(h, 400)
        self.challenge = one["code_challenge"]
        self.redirect_uri = redirect
        target = redirect.rsplit("/", 1)[0] + self.sw["redirect_path"]
        rq = self.sw["redirect_query"]
        rq = "code=" + urllib.parse.quote(CODE, safe="") + "&state=none" if rq is None else rq
        self.send(h, 302, b"", [("Location", target + "?" + rq)])

    def token(self, h, form_text):
        form = {k: v[0] for k, v in urllib.parse.parse_qs(form_text, keep_blank_values=True).items()}
        verifier = form.get("code_verifier", "")
        digest = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
        ok = (form.get("grant_type") == "authorization_code" and form.get("client_id") == CLIENT_ID
              and form.get("code") == CODE and form.get("redirect_uri") == self.redirect_uri
              and len(verifier) == 43 and digest == self.challenge)
        if not ok:
            self.problems.append("bad token request")
            return self.send(h, 400, b'{"error":"invalid_grant"}')
        if self.sw["token_body"] is not None:
            return self.send(h, self.sw["token_status"], self.sw["token_body"].encode())
        now = int(time.time())
        token = self.sw["token_value"] or jwt.encode(
            {"iss": ISSUER, "aud": AUDIENCE, "sub": self.subject, "iat": now - 10, "exp": now + 300},
            self.key, algorithm="RS256")
        body = {"access_token": token, "token_type": "Bearer", "id_token": "not-used"}
        self.send(h, self.sw["token_status"], json.dumps(body).encode(), [("Content-Type", "application/json")])
