"""One client connection of the gateway: config handshake, logon, requests,
logoff and abort, with the fault switches.

Session.run() reads messages until the client closes. Each message is
unprotected when its class byte says so, checked field by field against what
the protocol allows in the session's state, logged, and answered. A message
the protocol does not allow is refused: the refusal is logged, answered with a
failure parcel naming the reason, and the connection is closed.
"""

import hashlib
import hmac
import os
import socket
import ssl
import struct
import time

from testgw import config as gwconfig
from testgw import bulk_export, bulk_load, bulk_sessions, mech_select, qz2
from testgw.engine import Aborted, Engine
from testgw.request_handler import ANSWER_CROSSING, Drop, RequestHandler, build as build_answer
from testgw.wire import (CLASS_RESPONSE, HEADER_LEN, PCL, Header, ProtocolError, Reader,
                         failure_parcel, flavor_name, kind_name, KIND_BY_NAME, make_message,
                         make_parcel, set_body_length, split_parcels, success_parcel)

PLAIN_KINDS = (1, 2, 10, 11, 12)      # never protected
CONNECT_KINDS = (3, 4)                # always protected with confidentiality on a plain socket
TOKEN_FLAVORS = (PCL["SSOREQ"], PCL["SSORESP"])
RELEASE_POLL = 0.01                   # seconds between looks for a hold's release file


class Refused(Exception):
    """The message breaks the protocol; the connection ends after the refusal."""


class Closed(Exception):
    """The connection ends without a further reply (a fault dropped it)."""


def parse_cred_string(text):
    """Splits the logon parcel's text into user, password and account (quotes undone)."""
    out = []
    i = 0
    n = len(text)
    for field, quote in ((0, '"'), (1, '"'), (2, "'")):
        if i < n and text[i] == quote:
            j = i + 1
            value = []
            while True:
                if j >= n:
                    raise ProtocolError("unterminated quoted field in the logon parcel")
                if text[j] == quote:
                    if j + 1 < n and text[j + 1] == quote:
                        value.append(quote)
                        j += 2
                        continue
                    break
                value.append(text[j])
                j += 1
            out.append("".join(value))
            i = j + 1
        else:
            out.append("")
        if i < n:
            if text[i] != ",":
                raise ProtocolError("logon parcel fields must be separated by commas")
            i += 1
            if i == n:
                raise ProtocolError("logon parcel ends with a comma")
    if i != n:
        raise ProtocolError("logon parcel has text after the account")
    return out[0], out[1], out[2]


def password_matches(stored, given):
    if isinstance(stored, str) and stored.startswith("sha256:"):
        return hmac.compare_digest(stored[7:].lower(), hashlib.sha256(given.encode()).hexdigest())
    return isinstance(stored, str) and hmac.compare_digest(stored.encode(), given.encode())


def _text_attr(value):
    if not value or value[0] != 0xBF:
        raise ProtocolError("text attribute does not start with 0xBF")
    try:
        text = value[1:].decode("utf-8")
    except UnicodeDecodeError:
        text = value[1:].decode("utf-8", "replace")
    if len(text) > 500:
        raise ProtocolError("text attribute longer than 500 characters")
    return text


CLIENT_ATTRIBUTES = [(7, "text"), (8, "text"), (9, "text"), (10, "text"), (11, "text"),
                     (22, "text"), (28, "text"), (29, "text"), (30, "text"), (31, "text"),
                     (32, "number"), (33, "text"), (34, "number")]


def parse_client_attributes(body):
    """Client attributes in their fixed order; returns {number: value}."""
    r = Reader(body, "client attributes parcel")
    items = []
    while True:
        num, ln = r.u16(), r.u16()
        if num == 0x7FFF:
            if ln != 0:
                raise ProtocolError("end of client attributes has a non-zero length")
            r.expect_end()
            break
        items.append((num, r.take(ln)))
    expected = [n for n, _ in CLIENT_ATTRIBUTES]
    got = [n for n, _ in items]
    tail = [45, 58] if 45 in got else [58]
    if got != expected + tail:
        raise ProtocolError(f"client attributes {got} are not in the expected order")
    forms = dict(CLIENT_ATTRIBUTES)
    forms.update({45: "text", 58: "letter"})
    out = {}
    for num, value in items:
        form = forms[num]
        if form == "text":
            out[num] = _text_attr(value)
        elif form == "number":
            if len(value) != 2:
                raise ProtocolError(f"numeric attribute {num} is not two bytes")
            out[num] = struct.unpack(">H", value)[0]
        else:
            if len(value) != 1 or value not in b"VCREUFH":
                raise ProtocolError(f"protection letter {value!r} is not allowed")
            out[num] = value.decode()
    return out


class Session:
    def __init__(self, gateway, transport, number):
        self.gw = gateway
        self.cfg = gateway.cfg
        self.t = transport
        self.n = number
        self.index = 0
        self.state = "new"
        self.session = 0
        self.prev_nonce = None
        self.prev_kind = None
        self.last_request = None
        self.server = None
        self.protection = None
        self.trip = 0
        self.user = None
        self.policy = {"security_required": 0, "confidentiality_required": 0, "security_level": 0}
        self.requests = RequestHandler(self.cfg, self)
        self.bulk_role = None
        self.bulk_lsn = None
        self.bulk_index = None
        # The header of the message that carried the request the gateway works on last (a Start,
        # Continue or Elicit), and what the watch read while the request ran: the Abort's header,
        # or the exception that ends the connection (the client closed, a message refused).
        self.request_header = None
        self.interjection = None
        # The hold of the next Abort's answer that a crossing answer left (its abort_seconds), or None.
        self.abort_hold = None

    # ------------------------------------------------------------ plumbing
    def log(self, event, **fields):
        self.gw.log.write(event, conn=self.n, transport=self.t.name, **fields)

    def run(self):
        self.log("open", peer=list(self.t.peer), local=list(self.t.local))
        reason = "client closed"
        try:
            while True:
                raw = self.t.recv_message()
                if raw is None:
                    break
                self.index += 1
                self.handle(raw)
                if self.state == "logged_off":
                    reason = "logged off"
                    break
        except Refused as e:
            reason = f"refused: {e}"
        except Closed as e:
            reason = str(e)
        except ProtocolError as e:
            reason = f"refused: {e}"
            self.log("refused", index=self.index, reason=str(e))
        except (socket.timeout, TimeoutError):
            reason = "idle timeout"
        except (OSError, ssl.SSLError) as e:
            reason = f"socket error: {e.__class__.__name__}"
        finally:
            bulk_sessions.closed(self)
            if self.requests.engine is not None:
                self.requests.engine.close()
            self.t.close()
            self.log("close", reason=reason, messages=self.index)

    def refuse(self, reason, h=None):
        self.log("refused", index=self.index, reason=reason)
        try:
            text = f"The gateway refused the message: {reason}"
            self.send(h, [failure_parcel(self.cfg["logon"]["refusal_code"], text)], protect=False)
        except OSError:
            pass
        raise Refused(reason)

    def reply_header_kind(self, h):
        return h.kind if h is not None else 0

    def build_reply(self, h, parcels, protect=None, conf=None, qop=None, tamper=False):
        kind = self.reply_header_kind(h)
        eng = self.requests.engine
        in_tx = 1 if eng is not None and eng.in_transaction else 0
        msg = bytearray(make_message(CLASS_RESPONSE, kind, parcels, session=self.session,
                                     nonce=h.nonce if h else 0, request=h.request if h else 0,
                                     flags=6 | in_tx))
        if protect and self.protection is not None:
            wrapped = self.protection.wrap(bytes(msg[24:]), conf, qop, tamper=tamper)
            msg = bytearray(msg[:24] + wrapped)
            msg[1] |= 0x80
            set_body_length(msg, len(msg) - HEADER_LEN)
        return bytes(msg), [p_flavor(p) for p in parcels]

    def reply_protection(self, h, in_conf, in_qop):
        mode = self.cfg["qz2"]["protect_replies"]
        if self.protection is None or mode == "none" or h.kind in PLAIN_KINDS:
            return False, False, 0
        if mode == "mirror":
            return h.protected_in, in_conf, in_qop
        return True, mode == "confidentiality", self.cfg["qz2"]["reply_qop"]

    def send(self, h, parcels, protect=False, conf=False, qop=0, tamper=False):
        data, flavors = self.build_reply(h, parcels, protect, conf, qop, tamper)
        self.t.send_message(data)
        self.log("message", dir="out", index=self.index, kind=self.reply_header_kind(h),
                 kind_name=kind_name(self.reply_header_kind(h)), session=self.session,
                 protected=bool(protect and self.protection), length=len(data),
                 parcels=[{"flavor": f, "name": flavor_name(f)} for f in flavors])

    # ------------------------------------------------------------ receive
    def unprotect(self, raw):
        """The message with its protection removed, and the protection it had."""
        outer = Header(raw)
        if not outer.protected:
            return raw, outer, False, 0
        if self.protection is None:
            self.refuse("protected message before the security context was established")
        if self.t.is_tls:
            self.refuse("protected message on a TLS connection")
        try:
            inner, conf, qop = self.protection.unwrap(raw[24:])
        except qz2.Qz2Error as e:
            self.refuse(f"protected message does not unwrap: {e}")
        if len(inner) < HEADER_LEN - 24:
            self.refuse("unwrapped message shorter than its header")
        m = bytearray(raw[:24] + inner)
        m[1] &= 0x7F
        set_body_length(m, len(m) - HEADER_LEN)
        return bytes(m), outer, conf, qop

    def handle(self, raw):
        msg, outer, conf, qop = self.unprotect(raw)
        entry = {"index": self.index, "protected": outer.protected}
        if outer.protected:
            entry.update(conf=conf, qop=qop)
        h = Header(msg)
        h.protected_in, h.conf_in, h.qop_in = outer.protected, conf, qop
        entry.update(h.to_log())
        try:
            parcels = split_parcels(msg[HEADER_LEN:])
        except ProtocolError as e:
            self.log("message", dir="in", **entry)
            self.refuse(str(e), h)
        if self.bulk_role == "load_data" and self.cfg["bulk_load"]["sink"]:
            entry["parcels"] = len(parcels)  # a sink counts rows; describing each would cost more than the load
        else:
            entry["parcels"] = [self.describe(p) for p in parcels]
        if h.kind == 3 and parcels and parcels[0].flavor == PCL["LOGON"]:
            entry["user"] = entry["parcels"][0].get("user")
        self.log("message", dir="in", **entry)
        try:
            h.check_plain_fields()
            self.check_protection(h, outer.protected, conf, qop)
            self.check_counters(h)
        except ProtocolError as e:
            self.refuse(str(e), h)
        fault = self.message_fault(h, parcels)
        if fault and fault["action"] == "drop":
            raise Closed(f"dropped by fault at message {self.index}")
        if fault and fault["action"] == "failure":
            self.fail_request(h)
            self.send(h, injected_failure(fault))
            return
        handler = {10: self.on_config, 1: self.on_assign, 12: self.on_sso, 3: self.on_connect,
                   5: self.on_start, 6: self.on_continue, 13: self.on_elicit, 7: self.on_abort,
                   8: self.on_logoff}.get(h.kind)
        if handler is None:
            self.refuse(f"message kind {h.kind} ({kind_name(h.kind)}) is not served", h)
        if h.kind in (5, 6, 13):
            self.request_header = h
        parcels_out = self.run_handler(handler, h, parcels, fault)
        if parcels_out is None:
            return
        if h.kind in (5, 6, 13) and not fault:
            fault = self.requests.answer_fault(h.request)
        self.reply(h, parcels_out, fault)

    def message_fault(self, h, parcels):
        """The top-level fault that acts on the reply to h's message, logged as it is chosen: the
        first whose selectors match the message, and for an Abort that none matches, the hold of its
        answer that a crossing answer left (abort_seconds). None when none acts."""
        cancel = h.kind == KIND_BY_NAME["Continue"] and any(p.flavor == PCL["CANCEL"] for p in parcels)
        fault = self.gw.fault_for(self.n, self.index, h.kind, cancel=cancel, role=self.bulk_role,
                                  text=lambda: "".join(p.body.decode("utf-8", "replace") for p in parcels
                                                       if p.flavor in (PCL["REQUEST"], PCL["INDICREQ"])),
                                  user=self.user)
        if fault is None and h.kind == KIND_BY_NAME["Abort"] and self.abort_hold is not None:
            fault, self.abort_hold = self.abort_hold, None
        if fault:
            self.log("fault", index=self.index, action=fault["action"])
        return fault

    def reply(self, h, parcels_out, fault):
        """Sends the reply to h's message as the fault that acts on it says (see the README's table
        of faults), or at once. A hold keeps it back (an Abort that comes meanwhile stops the request,
        and its answer goes instead); then the work the request left for its answer is committed;
        a crossing answer waits until the Abort is pending; hold_abort waits for the Abort and holds
        both answers; the other actions change or cut what is sent."""
        protect, rconf, rqop = self.reply_protection(h, h.conf_in, h.qop_in)
        action = fault["action"] if fault else None
        if action == "drop":
            raise Closed(f"dropped by fault at message {self.index}")
        if action == "failure":
            parcels_out = injected_failure(fault)
        if action == "tamper":
            protect = self.protection is not None
            rconf = fault.get("conf", rconf)
        if action == "hold" and self.hold(h, fault):
            return
        self.settle()
        if action == "cross":
            self.cross(h, fault)
        if action == "hold_abort" and self.hold_abort(h, fault, parcels_out):
            return
        if action == "malformed":
            self.send_malformed(h, parcels_out, fault)
            return
        if action in ("drop_mid", "drop_after"):
            data = self.build_reply(h, parcels_out, protect, rconf, rqop)[0]
            if action == "drop_mid":
                data = data[:len(data) // 2]
            self.t.send_message(data)
            self.log("message", dir="out", index=self.index, kind=h.kind, dropped=action, length=len(data))
            raise Closed(f"dropped by fault after {len(data)} bytes of the reply to message {self.index}")
        self.send(h, parcels_out, protect, rconf, rqop, action == "tamper")

    def run_handler(self, handler, h, parcels, fault):
        """The handler's reply parcels, or None when it sent its replies itself. While a Start or
        Elicit message's request runs, the engine watches for an Abort: one that comes stops the
        request, which answers it as a database does (answer_abort)."""
        eng = self.requests.engine
        # A fault whose answer crosses the Abort (or waits for it) lets the request run to its end.
        crossing = fault is not None and fault["action"] in ANSWER_CROSSING
        watched = h.kind in (5, 13) and self.state == "logged_on" and eng is not None and not crossing
        self.interjection = None
        if watched:
            eng.start_watch(lambda: self.poll_interjection(h))
        try:
            parcels_out = handler(h, parcels, fault)
        except Aborted:
            parcels_out = None
        except (ProtocolError, qz2.Qz2Error) as e:
            self.refuse(str(e), h)
        except Drop as e:
            self.settle()
            raise Closed(str(e)) from None
        finally:
            if watched:
                eng.stop_watch()
        got, self.interjection = self.interjection, None
        if isinstance(got, BaseException):
            raise got
        if got is not None:
            self.answer_abort(h, got)
            return None
        return parcels_out

    def poll_interjection(self, h):
        """The engine's watch while h's request runs: True once a message has come (it is read and
        kept: an Abort's header, or the exception that ends the connection)."""
        if self.interjection is None:
            try:
                if self.t.readable(0):
                    self.interjection = self.read_interjection(h, "while a request runs")
            except BaseException as e:  # raised again once the request has stopped
                self.interjection = e
        return self.interjection is not None

    def read_interjection(self, h, when, abort=True):
        """Reads the message that came while h's request runs or its reply is held: it must be an
        Abort of that request (anything else is refused; with abort False, everything). Returns the
        Abort's header, whose `fault` is the top-level fault that acts on its answer (message_fault)."""
        raw = self.t.recv_message()
        if raw is None:
            raise Closed(f"client closed {when}")
        self.index += 1
        msg, outer, conf, qop = self.unprotect(raw)
        ah = Header(msg)
        ah.protected_in, ah.conf_in, ah.qop_in = outer.protected, conf, qop
        entry = {"index": self.index, "protected": outer.protected}
        if outer.protected:
            entry.update(conf=conf, qop=qop)
        try:
            parcels = split_parcels(msg[HEADER_LEN:])
        except ProtocolError as e:
            self.log("message", dir="in", **entry, **ah.to_log())
            self.refuse(str(e), ah)
        self.log("message", dir="in", **entry, parcels=[self.describe(p) for p in parcels], **ah.to_log())
        try:
            ah.check_plain_fields()
            self.check_protection(ah, outer.protected, conf, qop)
            self.check_counters(ah)
            if ah.kind != KIND_BY_NAME["Abort"] or not abort:
                raise ProtocolError(f"{kind_name(ah.kind)} message sent {when}")
            if ah.request != h.request:
                raise ProtocolError(f"Abort for request {ah.request}, the running one is {h.request}")
            self.check_abort_parcels(parcels)
        except ProtocolError as e:
            self.refuse(str(e), ah)
        ah.fault = self.message_fault(ah, parcels)
        return ah

    def answer_abort(self, h, ah):
        """An Abort (header ah) stopped the request of h before its answer went: what the request
        did is undone as a database undoes an aborted request's work (the open transaction; in
        auto-commit the request's own), and the Abort gets the one answer, requests.abort_reply
        (the 2646 failure), as the fault that acts on it says; the request gets none of its own."""
        self.stop_request(h)
        self.send_abort_reply(ah, "abort_reply")

    def stop_request(self, h):
        """Undoes what the request of h did, as a database undoes an aborted request's work."""
        self.requests.abort(h.request)
        eng = self.requests.engine
        if eng is not None and self.state == "logged_on":
            eng.abort()
        self.log("request_aborted", index=self.index, request=h.request)

    def send_abort_reply(self, ah, key="abort_answered_reply"):
        """The answer to the Abort that read_interjection read: requests.abort_reply when it stopped
        a request, else (the request's answer went already) requests.abort_answered_reply, as the
        fault that acts on it says."""
        self.reply(ah, build_answer(self.cfg["requests"][key]), ah.fault)

    def settle(self):
        """The request's answer goes now: the work it left for the answer is committed."""
        eng = self.requests.engine
        if eng is not None:
            eng.settle()

    def fail_request(self, h):
        """An injected failure answers the message as a database's failure would: a Start or Logoff
        uses up its request number (checked as for any), a failed Start rolls the transaction back in
        the default mode (in ANSI mode only the request, which ran nothing), and a failed Continue
        ends its response."""
        if self.state != "logged_on":
            return
        if h.kind in (KIND_BY_NAME["Start"], KIND_BY_NAME["Logoff"]):
            try:
                self.expect_request(h, self.last_request + 1)
            except ProtocolError as e:
                self.refuse(str(e), h)
            self.last_request = h.request
            eng = self.requests.engine
            if h.kind == KIND_BY_NAME["Start"] and eng is not None and not eng.ansi:
                eng.rollback()
        elif h.kind == KIND_BY_NAME["Continue"]:
            self.requests.pending.pop(h.request, None)

    def check_protection(self, h, protected, conf, qop):
        if self.t.is_tls:
            return  # protected messages on TLS were refused before unwrapping
        if h.kind in PLAIN_KINDS and protected:
            raise ProtocolError(f"{kind_name(h.kind)} message must not be protected")
        if h.kind in CONNECT_KINDS and not (protected and conf):
            raise ProtocolError(f"{kind_name(h.kind)} message on a plain socket must be protected with confidentiality")
        if h.kind in CONNECT_KINDS and qop != 0:
            raise ProtocolError(f"Connect message protected with QOP {qop}, expected 0")
        if h.kind not in PLAIN_KINDS + CONNECT_KINDS:
            if self.policy["security_required"] and not protected:
                raise ProtocolError("the security policy requires protected messages")
            if self.policy["confidentiality_required"] and not conf:
                raise ProtocolError("the security policy requires confidentiality")
            if protected and qop != self.policy["security_level"]:
                raise ProtocolError(f"message protected with QOP {qop}, expected {self.policy['security_level']}")

    def check_counters(self, h):
        want_session = self.session if self.state not in ("new", "configured") else 0
        if h.session != want_session:
            raise ProtocolError(f"session number {h.session}, expected {want_session}")
        if self.prev_nonce is not None:
            if self.prev_kind == 10 and h.nonce < self.prev_nonce:
                raise ProtocolError(f"message counter {h.nonce} went back from {self.prev_nonce}")
            if self.prev_kind != 10 and h.nonce <= self.prev_nonce:
                raise ProtocolError(f"message counter {h.nonce} does not grow from {self.prev_nonce}")
        self.prev_nonce, self.prev_kind = h.nonce, h.kind

    def expect_state(self, h, *states):
        if self.state not in states:
            raise ProtocolError(f"{kind_name(h.kind)} message not allowed in state {self.state}")

    def expect_request(self, h, number):
        if h.request != number:
            raise ProtocolError(f"{kind_name(h.kind)} message carries request number {h.request}, expected {number}")

    @staticmethod
    def expect_flavors(parcels, flavors, what):
        got = [p.flavor for p in parcels]
        if got != list(flavors):
            raise ProtocolError(f"{what} carries parcels {[flavor_name(f) for f in got]}, "
                                f"expected {[flavor_name(f) for f in flavors]}")

    # ------------------------------------------------------------ logging
    def describe(self, p):
        d = {"flavor": p.flavor, "name": p.name, "length": len(p.body) + (8 if p.aph else 4)}
        if p.aph:
            d["aph"] = True
        try:
            if p.flavor == PCL["LOGON"]:
                user, password, account = parse_cred_string(p.body.decode("utf-8"))
                d.update(user=user, account=account, password_given=bool(password))
            elif p.flavor in TOKEN_FLAVORS:
                d.update(trip=p.body[1], token_length=len(p.body) - 4)
            elif p.flavor == PCL["CONNECT"] and len(p.body) == 24:
                d.update(partition=p.body[:16].decode("utf-8", "replace").rstrip(" "),
                         lsn=struct.unpack_from(">I", p.body, 16)[0],
                         function=struct.unpack_from(">H", p.body, 20)[0])
            elif p.flavor in (PCL["INDICREQ"], PCL["REQUEST"], PCL["DATA"]):
                d["text"] = p.body.decode("utf-8", "replace")
            elif p.flavor == PCL["CLIENTATTRIBUTES"]:
                d["attributes"] = {str(k): v for k, v in parse_client_attributes(p.body).items()}
            elif len(p.body) <= 256:
                d["hex"] = p.body.hex()
        except (ProtocolError, UnicodeDecodeError, IndexError) as e:
            d["unreadable"] = str(e) if not isinstance(e, UnicodeDecodeError) else "not UTF-8"
        return d

    # ------------------------------------------------------------ handlers
    def on_config(self, h, parcels, fault):
        # A client that raced several sockets repeats the handshake on the one it keeps.
        self.expect_state(h, "new", "configured")
        self.expect_request(h, 0)
        self.expect_flavors(parcels, [PCL["CLIENTCONFIG"]], "Config message")
        if parcels[0].aph:
            raise ProtocolError("client config parcel must use the 4-byte header")
        if parcels[0].body != gwconfig.expected_client_config(self.cfg):
            raise ProtocolError("client config parcel differs from the expected 50 bytes")
        self.state = "configured"
        return gwconfig.config_reply_parcels(self.cfg)

    @staticmethod
    def sso_token(p, trip):
        r = Reader(p.body, "SSO request parcel")
        if r.u8() != 0:
            raise ProtocolError("SSO request byte 0 is not 0")
        got = r.u8()
        if got != trip:
            raise ProtocolError(f"SSO trip number {got}, expected {trip}")
        n = r.u16()
        token = r.take(n)
        r.expect_end()
        return token

    @staticmethod
    def sso_reply(token):
        return make_parcel(PCL["SSORESP"], struct.pack(">IH", 0, len(token)) + token)

    def on_assign(self, h, parcels, fault):
        self.expect_state(h, "configured")
        self.expect_request(h, 0)
        self.expect_flavors(parcels, [PCL["ASSIGN"], PCL["SSOREQ"]], "Assign message")
        if parcels[0].body != bytes(32):
            raise ProtocolError("assign parcel must hold 32 zero bytes")
        token = self.sso_token(parcels[1], 0)
        q = self.cfg["qz2"]
        self.server = mech_select.server_for(self.cfg, token, self.log) or qz2.Qz2Server(
            caps=q["capabilities"], qops=gwconfig.qz2_qops(self.cfg), verify_dh_key=q["verify_dh_key"],
            token_version=q["token_version"], server_version=q["server_version"],
            client_version=q["client_version"])
        try:
            self.server.check_first_token(token)
        except qz2.Qz2Error as e:
            lg = self.cfg["logon"]
            self.log("logon", index=self.index, result="mechanism refused", reason=str(e))
            return [failure_parcel(lg["mechanism_failure_code"], lg["mechanism_failure_text"])]
        self.session = self.gw.next_session()
        self.state = "sso"
        self.trip = 2
        assign = bytearray(96)
        struct.pack_into(">H", assign, 92, self.cfg["logon"]["host_id"])
        answer = self.server.server_token()
        if getattr(self.server, "established", False):
            self.protection = self.server.protection
            self.state = "authenticated"
        return [make_parcel(PCL["ASSIGNRSP"], bytes(assign)), self.sso_reply(answer)]

    def on_sso(self, h, parcels, fault):
        self.expect_state(h, "sso")
        self.expect_request(h, 0)
        self.expect_flavors(parcels, [PCL["SSOREQ"]], "SSO message")
        token = self.sso_token(parcels[0], self.trip)
        try:
            answer = self.server.take_key_token(token)
        except mech_select.MechanismFailure as e:
            self.log("logon", index=self.index, result="failed", reason=e.text)
            return [failure_parcel(e.code, e.text)]
        if answer and fault and fault["action"] == "bad_verify":
            answer = b"\x01"
        self.protection = self.server.protection
        self.trip += 2
        if getattr(self.server, "established", True):
            self.state = "authenticated"
        return [self.sso_reply(answer)]

    def on_connect(self, h, parcels, fault):
        self.expect_state(h, "authenticated")
        self.expect_request(h, 0)
        support = gwconfig.feature(self.cfg, "ClientAttributesParcelSupport")
        want = [PCL["LOGON"], PCL["SESSOPT"], PCL["CONNECT"]]
        want += {0: [PCL["DATA"]], 1: [PCL["DATA"], PCL["CLIENTATTRIBUTES"]]}.get(
            support, [PCL["CLIENTATTRIBUTES"]])
        self.expect_flavors(parcels, want, "Connect message")
        try:
            user, password, account = parse_cred_string(parcels[0].body.decode("utf-8"))
        except UnicodeDecodeError:
            raise ProtocolError("logon parcel is not UTF-8") from None
        self.check_session_options(parcels[1].body)
        if len(parcels[2].body) != 24 or parcels[2].body[22:] != b"\0\0":
            raise ProtocolError("connect parcel must be 24 bytes ending in two zero bytes")
        for p in parcels[3:]:
            if p.flavor == PCL["DATA"] and not p.body.endswith(b" 01 LSS"):
                raise ProtocolError("client data parcel does not end with ' 01 LSS'")
            if p.flavor == PCL["CLIENTATTRIBUTES"]:
                self.check_addresses(parse_client_attributes(p.body))
        stored = self.cfg["users"].get(user)
        if getattr(self.server, "user", None):  # the mechanism authenticated the user itself
            user = self.server.user
        elif not user or stored is None or not password_matches(stored, password):
            lg = self.cfg["logon"]
            self.log("logon", index=self.index, result="failed", user=user)
            return [failure_parcel(lg["failure_code"], lg["failure_text"])]
        role, bulk_parcels = bulk_sessions.accept(self, parcels[2].body)
        if role is None:
            return bulk_parcels
        self.user = user
        mode = parcels[1].body[0:1]
        ansi = mode == b"A" or (mode == b"D" and self.cfg["config_response"]["transaction_semantics"] == "A")
        self.requests.engine = Engine(self.cfg, self.gw.database, ansi, user, self.session)
        bulk_load.guard(self, self.requests.engine)
        self.state = "logged_on"
        self.last_request = h.request
        self.log("logon", index=self.index, result="ok", user=user, account=account, session=self.session)
        out = [success_parcel(activity_type=0)]
        lg = self.cfg["logon"]
        if bulk_parcels:
            out += bulk_parcels
        elif lg["lsn"] is not None:
            out.append(make_parcel(PCL["LSN"], struct.pack(">I", lg["lsn"])))
        if lg["security_policy"] is not None:
            sp = dict(self.policy, **lg["security_policy"])
            out.append(make_parcel(PCL["SECURITYPOLICY"], struct.pack(
                ">BBHI", sp["security_required"], sp["confidentiality_required"], 0, sp["security_level"])))
            self.policy = sp
        return out

    def check_session_options(self, b):
        workload = b"1" if gwconfig.feature(self.cfg, "CheckWorkloadSupport") else b"\0"
        if (len(b) != 10 or b[0:1] not in (b"A", b"T", b"D") or b[1:5] != b"NNDE"
                or b[5:6] != workload or b[6:] != b"\0\0\x01\0"):
            raise ProtocolError(f"session options parcel {b.hex()} is not as expected")

    def check_addresses(self, attrs):
        seen = (attrs[31], attrs[32], attrs[33], attrs[34])
        actual = (self.t.peer[0], self.t.peer[1], self.t.local[0], self.t.local[1])
        self.log("client_addresses", index=self.index, match=seen == actual,
                 sent=list(seen), actual=list(actual))

    def on_start(self, h, parcels, fault):
        self.expect_state(h, "logged_on")
        self.expect_request(h, self.last_request + 1)
        if self.requests.waiting is not None:
            raise ProtocolError("Start message while the gateway waits for elicited data")
        self.last_request = h.request
        if self.bulk_role == "export_data":
            return bulk_export.block_request(self, h, parcels)
        return self.requests.start(h, parcels)

    def on_continue(self, h, parcels, fault):
        self.expect_state(h, "logged_on")
        return self.requests.continue_or_cancel(h, parcels)

    def on_elicit(self, h, parcels, fault):
        self.expect_state(h, "logged_on")
        return self.requests.elicit(h, parcels)

    def on_abort(self, h, parcels, fault):
        """An Abort that finds no request running: a request that waits for elicited data, or a
        procedure definition whose next segment is awaited, is stopped as one that runs (its work
        undone, and the Abort answered with requests.abort_reply, which a hold of the Abort's
        answer keeps back as it keeps any); else the rest of a response is dropped, and the work of
        an answered request stays (also in an open transaction)."""
        self.expect_state(h, "logged_on")
        self.expect_request(h, self.last_request)
        self.check_abort_parcels(parcels)
        w = self.requests.waiting
        waits = w is not None and w.request == h.request or self.requests.tsr is not None
        if waits and self.request_header is not None and self.request_header.request == h.request:
            self.stop_request(self.request_header)
            return build_answer(self.cfg["requests"]["abort_reply"])
        self.requests.abort(h.request)
        return build_answer(self.cfg["requests"]["abort_answered_reply"])

    def check_abort_parcels(self, parcels):
        if len(parcels) != 1 or parcels[0].flavor not in (PCL["ABORT"], PCL["UCABORT"]) or parcels[0].body:
            raise ProtocolError("Abort message must carry one empty abort parcel")

    def on_logoff(self, h, parcels, fault):
        self.expect_state(h, "logged_on")
        self.expect_request(h, self.last_request + 1)
        self.expect_flavors(parcels, [PCL["LOGOFF"]], "Logoff message")
        if parcels[0].body:
            raise ProtocolError("logoff parcel must be empty")
        self.state = "logged_off"
        self.last_request = h.request
        return [success_parcel(activity_type=0)]

    # ------------------------------------------------------------ faults
    def hold(self, h, fault):
        """Holds the reply back `seconds` (null: no bound), or until the file `until_file` exists,
        the request's work not yet committed; an Abort that arrives meanwhile stops the request
        (answer_abort). Returns True when it did. The answer to an Abort stops nothing: a message
        that comes while it is held is refused, and the client's close ends the hold."""
        ah = self.await_abort(h, fault.get("seconds", 5), fault.get("until_file"),
                              abort=h.kind != KIND_BY_NAME["Abort"])
        if ah is None:
            return False
        self.answer_abort(h, ah)
        return True

    def await_abort(self, h, seconds, until_file=None, abort=True):
        """The header of the Abort that arrives within `seconds` (None: no bound) and before the
        file `until_file` (when given) exists, else None (abort False: any message is refused)."""
        deadline = None if seconds is None else time.monotonic() + float(seconds)
        while True:
            if until_file is not None and os.path.exists(until_file):
                self.log("released", index=self.index)
                return None
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                return None
            if until_file is not None:
                left = RELEASE_POLL if left is None else min(left, RELEASE_POLL)
            if self.t.readable(left):
                return self.read_interjection(h, "while a reply is pending", abort)

    def cross(self, h, fault):
        """The request ran to its end and its work is committed; its reply waits until a message
        (an Abort) is pending on the connection, at most `seconds`, and then goes before the
        gateway reads it: the answer crosses the Abort, which then finds nothing running. With
        `abort_seconds` the answer to that Abort is held so long (null: until the client closes)."""
        self.log("answer_held", index=self.index, action="cross", request=h.request)
        if "abort_seconds" in fault:
            self.abort_hold = {"action": "hold", "seconds": fault["abort_seconds"]}
        pending = self.t.readable(float(fault.get("seconds", 5)))
        self.log("crossed", index=self.index, request=h.request, pending=bool(pending))

    def hold_abort(self, h, fault, parcels_out):
        """The request ran to its end and its work is committed; its reply waits for an Abort (at
        most `wait` seconds, else it goes as usual). Once the Abort is read, the reply and the
        Abort's answer are held `seconds` more (null: never sent; the gateway waits for the client
        to close) and then go in that order. Returns True when it sent the reply."""
        self.log("answer_held", index=self.index, action="hold_abort", request=h.request)
        ah = self.await_abort(h, fault.get("wait", 60))
        if ah is None:
            return False
        seconds = fault.get("seconds", 5)
        self.log("fault", index=self.index, action="hold_abort", request=h.request, seconds=seconds)
        if self.t.readable(None if seconds is None else float(seconds)):
            self.read_interjection(h, "while the Abort's answer is held")  # the client's close ends it
            self.refuse("a second Abort while the first one's answer is held", h)
        self.send(h, parcels_out, *self.reply_protection(h, h.conf_in, h.qop_in))
        self.send_abort_reply(ah)
        return True

    def send_malformed(self, h, parcels, fault):
        what = fault.get("what", "parcel_overrun")
        data = bytearray(self.build_reply(h, parcels)[0])
        if what == "huge_body":
            set_body_length(data, 0x7FFFFFFF)
            self.t.send_message(bytes(data[:HEADER_LEN]))
        elif what == "parcel_overrun":
            struct.pack_into(">H", data, HEADER_LEN + 2, struct.unpack_from(">H", data, HEADER_LEN + 2)[0] + 100)
            self.t.send_message(bytes(data))
        elif what == "parcel_underrun":
            struct.pack_into(">H", data, HEADER_LEN + 2, 2)
            self.t.send_message(bytes(data))
        elif what == "truncated":
            set_body_length(data, len(data) - HEADER_LEN + 10)
            self.t.send_message(bytes(data))
            raise Closed("closed after a truncated reply")
        else:
            raise Closed(f"unknown malformed reply {what}")
        self.log("message", dir="out", index=self.index, malformed=what)


def injected_failure(fault):
    """The failure parcel that a `failure` fault answers with."""
    flavor = PCL["ERROR"] if fault.get("flavor") == "ERROR" else PCL["FAILURE"]
    return [failure_parcel(fault.get("code", 9002), fault.get("text", "Failure injected by the gateway."),
                           flavor=flavor)]


def p_flavor(parcel):
    raw, = struct.unpack_from(">H", parcel, 0)
    return raw & 0x7FFF
