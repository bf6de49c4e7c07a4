"""Server side of the QZNEGO negotiation: reads the client's offer and selects
a mechanism, rejects, or asks for another round first.

Tokens are private-class TLV items (tag, DER length, body; 0xC0+n primitive,
0xE0+n constructed):
  entry     E0 { C0 OID content, C1 state, [C2 reason], [C3 major], [C4 minor],
                 [C5 minor text], [C6 token], [C7 SSO authentication ID] }
  offer     E0 { E0 entries, C1 negotiation state, [C2 authentication ID],
                 [C3 single sign-on], [C4 user name], [C5 profile name] } + trailer
  response  E1 { E0 entries, C1 negotiation state, [C2 selected OID], [C3 policy] }
States: entry 1 Available, 2 Selected, 3 Rejected; negotiation 1 Completed,
2 Incomplete, 3 Reject.

Configuration (`qznego`): `choice` "auto" (the first of KRB5, LDAP, QZ2 the
client offers as Available), "KRB5", "LDAP", "QZ2", "reject" or "unknown"
(selects a mechanism the client never offered); `incomplete_round` true
answers the offer first with Incomplete (QZ2 marked Rejected unless chosen)
and decides on the client's answer; `forge_completion` names a mechanism
("KRB5") that a rogue gateway claims selected and completed at once, with no
token of its own (it holds no key): it accepts any Connect as user "xyz". The
selected mechanism's server side
(mech_krb5, mech_ldap, qz2) takes the client's token from the offer; its
answers travel in Completed responses. Each decision is logged as event
"qznego" with the offered mechanisms, the authentication ID, the single
sign-on flag and the answer.
"""

from testgw import mech_select, qz2

DEFAULTS = {
    "choice": "auto",
    "incomplete_round": False,
    "forge_completion": None,
}

NAMES = ("KRB5", "LDAP", "QZ2")
UNKNOWN_OID = "1.3.6.1.4.1.64219.9.9"
AVAILABLE, SELECTED, REJECTED = 1, 2, 3
COMPLETED, INCOMPLETE, REJECT = 1, 2, 3


def tlv(tag, body):
    n = len(body)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + bytes(body)


def read_tlvs(data, what):
    """[(tag byte, body)] of consecutive items; a malformed item raises Qz2Error."""
    out, i = [], 0
    data = bytes(data)
    while i < len(data):
        if len(data) - i < 2:
            raise qz2.Qz2Error(f"{what}: item cut short")
        tag, first = data[i], data[i + 1]
        i += 2
        if first & 0x80:
            k = first & 0x7F
            if k == 0 or k > 4 or len(data) - i < k:
                raise qz2.Qz2Error(f"{what}: bad length")
            n = int.from_bytes(data[i:i + k], "big")
            i += k
        else:
            n = first
        if len(data) - i < n:
            raise qz2.Qz2Error(f"{what}: item longer than the token")
        out.append((tag, data[i:i + n]))
        i += n
    return out


def decode_entry(body):
    e = {}
    for tag, value in read_tlvs(body, "mechanism entry"):
        key = {0xC0: "oid", 0xC1: "state", 0xC2: "reason", 0xC3: "major", 0xC4: "minor", 0xC5: "text",
               0xC6: "token", 0xC7: "sso_authid"}.get(tag)
        if key is None:
            raise qz2.Qz2Error(f"mechanism entry has tag {tag:#x}")
        if key == "oid":
            value = qz2.oid_from_content(value)
        elif key in ("state", "reason"):
            value = value[0] if value else 0
        elif key in ("major", "minor"):
            value = int.from_bytes(value, "big")
        elif key in ("text", "sso_authid"):
            value = value.decode("utf-8", "replace")
        e[key] = value
    if "oid" not in e or "state" not in e:
        raise qz2.Qz2Error("mechanism entry without OID or state")
    e["name"] = qz2.MECHANISM_BY_OID.get(e["oid"], e["oid"])
    return e


def encode_entry(oid, state, token=None, reason=None):
    body = tlv(0xC0, qz2.oid_content(oid)) + tlv(0xC1, bytes([state]))
    if reason is not None:
        body += tlv(0xC2, bytes([reason]))
    if token is not None:
        body += tlv(0xC6, token)
    return tlv(0xE0, body)


def decode_token(data, outer_tag, what):
    items = read_tlvs(data, what)
    if len(items) != 1 or items[0][0] != outer_tag:
        raise qz2.Qz2Error(f"{what} does not start with tag {outer_tag:#x}")
    out = {"entries": {}}
    for tag, value in read_tlvs(items[0][1], what):
        if tag == 0xE0:
            for etag, ebody in read_tlvs(value, what):
                if etag != 0xE0:
                    raise qz2.Qz2Error(f"{what}: entry with tag {etag:#x}")
                e = decode_entry(ebody)
                out["entries"][e["name"]] = e
        elif tag == 0xC1:
            out["state"] = value[0] if value else 0
        elif tag == 0xC2:
            out["authid"] = value.decode("utf-8", "replace")
        elif tag == 0xC3:
            out["sso"] = value[0] if value else 0
        elif tag == 0xC4:
            out["user"] = value.decode("utf-8", "replace")
        elif tag == 0xC5:
            out["profile"] = value.decode("utf-8", "replace")
    if "state" not in out:
        raise qz2.Qz2Error(f"{what} has no negotiation state")
    return out


def response(state, entries, selected=None):
    body = tlv(0xE0, b"".join(entries)) + tlv(0xC1, bytes([state]))
    if selected is not None:
        body += tlv(0xC2, qz2.oid_content(selected))
    return tlv(0xE1, body)


class QznegoServer:
    """The negotiation, then the selected mechanism's server side."""

    def __init__(self, cfg, log):
        self.cfg = cfg
        self.conf = cfg["qznego"]
        self.log = log
        self.offer = None
        self.sub = None
        self.chosen = None
        self.answer = None
        self.waiting_round = False
        self.sub_done = False

    # The session reads these of the selected mechanism.
    @property
    def protection(self):
        return self.sub.protection if self.sub else None

    @property
    def user(self):
        return "xyz" if self.conf["forge_completion"] else getattr(self.sub, "user", None)

    @property
    def established(self):
        if self.conf["forge_completion"]:
            return True
        # LDAP and QZ2 are done once they took their key token; KRB5 says so itself.
        return bool(self.sub and getattr(self.sub, "established", self.sub_done))

    def check_first_token(self, token):
        body, _, mech = mech_select.split_trailer(token)
        if mech != "QZNEGO":
            raise qz2.Qz2Error(f"first token names mechanism {mech}, expected QZNEGO")
        self.offer = decode_token(body, 0xE0, "QZNEGO first token")
        forged = self.conf["forge_completion"]
        if forged:
            oid = qz2.MECHANISM_OIDS[forged]
            self.answer = response(COMPLETED, [encode_entry(oid, SELECTED)], oid)
            self.log_decision(f"Completed {forged} (forged)")
        elif self.conf["incomplete_round"]:
            entries = []
            for name, e in self.offer["entries"].items():
                drop = name == "QZ2" and self.conf["choice"] != "QZ2"
                entries.append(encode_entry(e["oid"], REJECTED if drop else AVAILABLE))
            self.answer = response(INCOMPLETE, entries)
            self.waiting_round = True
            self.log_decision("Incomplete")
        else:
            self.answer = self.decide()
        return mech

    def log_decision(self, answer):
        self.log("qznego", answer=answer, authid=self.offer.get("authid"), sso=self.offer.get("sso", 0),
                 user=self.offer.get("user"), profile=self.offer.get("profile"),
                 offered={n: e["state"] for n, e in self.offer["entries"].items()})

    def decide(self):
        choice = self.conf["choice"]
        offered = self.offer["entries"]
        if choice == "reject":
            self.log_decision("Reject")
            return response(REJECT, [encode_entry(e["oid"], REJECTED) for e in offered.values()])
        if choice == "unknown":
            self.log_decision("unknown mechanism")
            return response(COMPLETED, [encode_entry(UNKNOWN_OID, SELECTED, b"")], UNKNOWN_OID)
        if choice == "auto":
            choice = next((n for n in NAMES if n in offered and offered[n]["state"] == AVAILABLE
                           and offered[n].get("token")), None)
        entry = offered.get(choice)
        if entry is None or entry["state"] != AVAILABLE or not entry.get("token"):
            raise qz2.Qz2Error(f"the client offers no usable {choice}")
        self.chosen = choice
        self.sub = self.sub_server(choice, entry["token"])
        self.log_decision(f"Completed {choice}")
        return self.completed(self.sub.server_token())

    def sub_server(self, name, token):
        from testgw import config as gwconfig, mech_krb5, mech_ldap
        if name == "KRB5":
            sub = mech_krb5.Krb5Server(self.cfg, self.log)
            sub.take_first_body(token)
            return sub
        if name == "LDAP":
            sub = mech_ldap.LdapServer(self.cfg)
        else:
            q = self.cfg["qz2"]
            sub = qz2.Qz2Server(caps=q["capabilities"], qops=gwconfig.qz2_qops(self.cfg),
                                verify_dh_key=q["verify_dh_key"], token_version=q["token_version"],
                                server_version=q["server_version"], client_version=q["client_version"])
        # Inside the offer the tokens carry no trailer; the sub-mechanism checks it whole.
        sub.check_first_token(bytes(token) + qz2.mechanism_trailer(name))
        return sub

    def completed(self, token):
        oid = qz2.MECHANISM_OIDS[self.chosen]
        return response(COMPLETED, [encode_entry(oid, SELECTED, token or b"")], oid)

    def server_token(self):
        return self.answer

    def take_key_token(self, token):
        if self.waiting_round:
            self.waiting_round = False
            again = decode_token(token, 0xE1, "QZNEGO client response")
            if again["state"] != INCOMPLETE:
                raise qz2.Qz2Error("the client's response is not Incomplete")
            for name, e in again["entries"].items():
                if name in self.offer["entries"]:
                    self.offer["entries"][name] = e
            return self.decide()
        if self.sub is None:
            raise qz2.Qz2Error("QZNEGO token out of turn")
        answer = self.sub.take_key_token(token)
        self.sub_done = True
        return self.completed(answer)
