"""Server side of the KRB5 logon mechanism, with python3-gssapi as acceptor.

The gateway accepts the client's AP-REQ with the service key of its keytab
(the process's KRB5_KTNAME, its realm from KRB5_CONFIG: the gateway reads no
Kerberos setting of its own) and answers with the AP-REP. Every token is
framed by the 16-byte version-2 header: Version 2, MsgType, ByteVar,
ClientOrServer, MsgLength u32, Flags, Capabilities u32, three zero bytes.

Exchange: client header (MsgType 1, ByteVar 1, Capabilities 2) + AP-REQ;
gateway header (ByteVar 1, its `capabilities`) + AP-REP; with capabilities 2
the client then sends header (ByteVar 5) + a per-message token (header
MsgType 3, ByteVar 0xFF, then the GSS wrap token) of its user=/profile=
properties, and the gateway answers with an empty token. The logged-on user
is the user= property when given, else the principal without its realm.
Afterwards messages are protected with the GSS context.

Configuration (`krb5`): `capabilities` (2: logon data accepted; 0: not),
`early_complete` (answer "complete" (ByteVar 4) instead of the AP-REP, which
a client must refuse). Every acceptance is logged as event "krb5" with the
principal, whether a delegated credential arrived and the properties' keys.
"""

import struct

from testgw import mech_select, qz2

DEFAULTS = {
    "capabilities": 2,
    "early_complete": False,
}

HEADER = struct.Struct(">BBBBIBI3x")
MSG_CONTEXT, MSG_PER_MESSAGE = 1, 3
BYTEVAR_FIRST, BYTEVAR_COMPLETE, BYTEVAR_LOGDATA, BYTEVAR_PER_MESSAGE = 1, 4, 5, 0xFF
CAP_LOGDATA = 2


def header(msg_type, byte_var, length, caps=0):
    return HEADER.pack(2, msg_type, byte_var, 0, length, 3, caps)


def parse_header(token, what):
    if len(token) < HEADER.size:
        raise qz2.Qz2Error(f"{what} is shorter than its 16-byte header")
    version, msg_type, byte_var, _, length, _, caps = HEADER.unpack_from(token)
    if version != 2:
        raise qz2.Qz2Error(f"{what} has header version {version}")
    if length > len(token) - HEADER.size:
        raise qz2.Qz2Error(f"{what} is shorter than its header's length {length}")
    return msg_type, byte_var, length, caps


def parse_properties(text):
    """key=value pairs, each followed by one blank."""
    out = {}
    for pair in text.split():
        key, sep, value = pair.partition("=")
        if not sep:
            raise qz2.Qz2Error("logon data holds text that is no key=value pair")
        out[key] = value
    return out


class Krb5Protection:
    """Per-message protection under the GSS context, in the session's wrap/unwrap form."""

    def __init__(self, ctx):
        self.ctx = ctx

    def wrap(self, msg, conf, qop, tamper=False):
        import gssapi
        try:
            token = bytearray(self.ctx.wrap(bytes(msg), bool(conf)).message)
        except gssapi.exceptions.GSSError as e:
            raise qz2.Qz2Error(f"gss wrap failed: {e.gen_message()}") from None
        if tamper and token:
            token[-1] ^= 0x01
        return header(MSG_PER_MESSAGE, BYTEVAR_PER_MESSAGE, len(token)) + bytes(token)

    def unwrap(self, data):
        import gssapi
        msg_type, byte_var, length, _ = parse_header(data, "per-message token")
        if msg_type != MSG_PER_MESSAGE or byte_var != BYTEVAR_PER_MESSAGE:
            raise qz2.Qz2Error("per-message token header is not as expected")
        try:
            res = self.ctx.unwrap(bytes(data[HEADER.size:HEADER.size + length]))
        except gssapi.exceptions.GSSError as e:
            raise qz2.Qz2Error(f"gss unwrap failed: {e.gen_message()}") from None
        return res.message, bool(res.encrypted), 0


class Krb5Server:
    """One KRB5 acceptor: first token -> AP-REP, logon-data token -> established."""

    def __init__(self, cfg, log):
        self.cfg = cfg["krb5"]
        self.logon = cfg["logon"]
        self.log = log
        self.ctx = None
        self.answer = None
        self.protection = None
        self.user = None
        self.principal = None
        self.established = False

    def check_first_token(self, token):
        body, _, mech = mech_select.split_trailer(token)
        if mech != "KRB5":
            raise qz2.Qz2Error(f"first token names mechanism {mech}, expected KRB5")
        self.take_first_body(body)
        return mech

    def take_first_body(self, body):
        """Accepts the client's header + AP-REQ (the first token without its trailer)."""
        import gssapi
        msg_type, byte_var, length, caps = parse_header(body, "first KRB5 token")
        if (msg_type, byte_var, caps, length) != (MSG_CONTEXT, BYTEVAR_FIRST, CAP_LOGDATA, len(body) - HEADER.size):
            raise qz2.Qz2Error("first KRB5 token header is not as expected")
        try:
            # The service key comes from the process's keytab (KRB5_KTNAME).
            self.ctx = gssapi.SecurityContext(creds=gssapi.Credentials(usage="accept"), usage="accept")
            reply = self.ctx.step(bytes(body[HEADER.size:]))
        except gssapi.exceptions.GSSError as e:
            self.log("krb5", result="refused", reason=e.gen_message())
            raise mech_select.MechanismFailure(self.logon["failure_code"], self.logon["failure_text"]) from None
        if not self.ctx.complete:
            raise qz2.Qz2Error("the AP-REQ did not complete the acceptor's context")
        self.principal = str(self.ctx.initiator_name)
        self.protection = Krb5Protection(self.ctx)
        self.log("krb5", result="accepted", principal=self.principal,
                 delegated=self.ctx.delegated_creds is not None, mutual=bool(reply))
        if self.cfg["early_complete"]:
            self.answer = header(MSG_CONTEXT, BYTEVAR_COMPLETE, 0)
            return
        caps = self.cfg["capabilities"]
        self.answer = header(MSG_CONTEXT, BYTEVAR_FIRST, len(reply or b""), caps) + (reply or b"")
        if caps != CAP_LOGDATA:
            self.finish({})

    def finish(self, props):
        self.user = props.get("user") or self.principal.split("@", 1)[0]
        self.established = True
        self.log("krb5", result="established", principal=self.principal, user=self.user,
                 properties=sorted(props))

    def server_token(self):
        return self.answer

    def take_key_token(self, token):
        """The logon-data token: unwraps the properties; returns an empty answer."""
        if self.established or self.protection is None:
            raise qz2.Qz2Error("KRB5 logon-data token out of turn")
        msg_type, byte_var, length, _ = parse_header(token, "logon-data token")
        if msg_type != MSG_CONTEXT or byte_var != BYTEVAR_LOGDATA or length != len(token) - HEADER.size:
            raise qz2.Qz2Error("logon-data token header is not as expected")
        text, conf, _ = self.protection.unwrap(token[HEADER.size:])
        if not conf:
            raise qz2.Qz2Error("logon data must be protected with confidentiality")
        try:
            self.finish(parse_properties(text.decode("utf-8")))
        except UnicodeDecodeError:
            raise qz2.Qz2Error("logon data is not UTF-8") from None
        return b""
