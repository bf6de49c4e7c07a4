"""Gateway configuration: defaults, loading a JSON file over them, and the
builders of the config-response, gateway-config and authentication-mechanism
parcels that the config handshake returns.

A configuration file holds any subset of DEFAULTS; objects are merged key by
key, everything else replaces the default. Unknown top-level keys are refused
so that a typing error in a test's configuration shows at once.
"""

import copy
import json
import struct

from testgw import bulk_export, bulk_load, bulk_sessions, mech_jwt, mech_krb5, mech_ldap, mech_qznego, qz2
from testgw.wire import PCL, make_parcel

# Optional fields of config-response item 7 after the maximum row size and LOB size.
LIMITS = [
    "MaxRequestSizeInBytes", "MaxResponseSizeInBytes", "MaxSPParameterCount",
    "MaxColumnsInGroupBy", "MaxColumnsInOrderBy", "MaxColumnsInSelect",
    "MaxColumnsInTable", "MaxObjectNameLengthInChars", "MaxTablesInSelect",
    "MaxUsingFieldCount", "MaxUsingDataSizeInBytes", "MaxByteLiteralLengthInChars",
    "MaxCharLiteralLengthInChars", "MaxDecimalPrecision", "MaxColumnDataSizeInBytes",
    "MaxVarcharLengthInChars", "MaxCharLengthInChars", "MaxGraphicLengthInChars",
    "MaxVargraphicLengthInChars", "MaxVarbyteSizeInBytes", "MaxByteSizeInBytes",
    "MaxParameterCountInRequest", "MaxTimeScale", "MaxTimestampScale",
    "MaxIntervalToSecondScale", "MaxDeferredByNameFileNameBytes",
    "MaxAvailableBytesInResponseRow", "MaxJsonByteCount", "MaxRequestTextByteCount",
    "MaxRecordCountInIteratedRequest",
]

# Feature bytes of items 9 to 12 in wire order; None is a byte not used.
FEATURE_ITEMS = {
    9: ["SSOSupported"],
    10: ["AtomicUpsertSupport", "DMLArraySupport", "MergeIntoSupport",
         "OUTParamArgMarkerSupport", "LargeDecimalAndBigintSupport", "AGKRSupport",
         "QueryBandSupport", "FullANSIMergeSupport", "LoggingErrorsSupport",
         "ColumnCorrelationSupport", "TemporalSemanticsSupport",
         "QueryBandProxyUserSupport", "UserDefinedIndexSupport",
         "TrustedSQLRequestSupport", "MandatoryAccessControlSupport",
         "UserDefinedOperatorSupport", "XMLDataTypeAndXQuerySupport",
         "TemporalEnabledLevel", None, "PartitionLevelLockingSupport",
         "BooleanDataTypeSupport", "JSONDataTypeSupport", "SecureZonesSupport",
         "UnicodePassThroughSupport", "AvroDatasetDataTypeSupport",
         "CSVDatasetDataTypeSupport"],
    11: ["MultipartParcelAndLOBSupport", "APHRequestSupport",
         "1MBExtendedResponseSupport", "SSRCursorPositioningSupport", "UDTSupport",
         None, "APHResponseSupport", "SIPResponseSupport",
         "IncreasedHashBucketsSupport", "SPDynamicResultSetsSupport",
         "MSRCursorPositioningSupport", "SIPRequestSupport", "StructSupport",
         "PeriodDataTypeSupport", "ElicitByNameSupport",
         "ClientAttributesParcelSupport", "FetchRowCountParcelSupport",
         "StatementIndependenceSupport", "RNPSupport", "ArrayDataTypeSupport",
         "RowDataTypeSupport", "RedriveSupport", "ControlDataSupport",
         "OverrideGeneratedValuesSupport", "NumberDataTypeSupport",
         "EnhancedStatementStatusSupport", "QZWMFailFastSupport",
         "AmbrixClientAttributesSupport", "QZWMAmbrixSupport",
         "AmbrixStoredProcedureSupport", "SLOBClientToServerSupport",
         "SLOBServerToClientSupport", "AmbrixCDCSupport"],
    12: ["LoadIdentityColumnSupport", "BrimDrainNoSpoolSupport",
         "CheckWorkloadSupport", "PlexaXProtocolSupport",
         "MonitorPartitionAsyncAbort", "MultipleTransformSupport"],
}
FEATURES = [n for item in FEATURE_ITEMS.values() for n in item if n]

DEFAULTS = {
    "config_response": {
        "first_session_number": 0,
        "first_request_number": 1,
        "max_session_count": 120,
        "vprocs": [[16383, 1]],
        "amp_numbers": [0, 1, 2, 3],
        "default_charset_code": 191,
        "charsets": [{"name": "UTF8", "code": 191, "hash": 0}],
        "in_doubt": "N",
        "extension_area_follows": 1,
        "transaction_semantics": "T",
        "ansi_datetime_support": 1,
        "default_date_form": "I",
        "default_row_size": "L",
        "max_multi_tsr_segment_count": 5000,
        "max_multi_tsr_segment_size": 65104,
        "max_row_size": 1048500,
        "max_lob_size": 2097088000,
        "limits": {
            "MaxRequestSizeInBytes": 7340032, "MaxResponseSizeInBytes": 16775168,
            "MaxSPParameterCount": 2048, "MaxColumnsInGroupBy": 64,
            "MaxColumnsInOrderBy": 64, "MaxColumnsInSelect": 2048,
            "MaxColumnsInTable": 2048, "MaxObjectNameLengthInChars": 128,
            "MaxTablesInSelect": 128, "MaxUsingFieldCount": 2536,
            "MaxUsingDataSizeInBytes": 1048500, "MaxByteLiteralLengthInChars": 62000,
            "MaxCharLiteralLengthInChars": 31000, "MaxDecimalPrecision": 38,
            "MaxColumnDataSizeInBytes": 64000, "MaxVarcharLengthInChars": 64000,
            "MaxCharLengthInChars": 64000, "MaxGraphicLengthInChars": 32000,
            "MaxVargraphicLengthInChars": 32000, "MaxVarbyteSizeInBytes": 64000,
            "MaxByteSizeInBytes": 64000, "MaxParameterCountInRequest": 2536,
            "MaxTimeScale": 6, "MaxTimestampScale": 6, "MaxIntervalToSecondScale": 6,
            "MaxDeferredByNameFileNameBytes": 1024,
            "MaxAvailableBytesInResponseRow": 1048500, "MaxJsonByteCount": 16776192,
            "MaxRequestTextByteCount": 1048500, "MaxRecordCountInIteratedRequest": 16383,
        },
        "features": {
            "SSOSupported": 1, "LargeDecimalAndBigintSupport": 1,
            "MultipartParcelAndLOBSupport": 1, "APHRequestSupport": 1,
            "1MBExtendedResponseSupport": 1, "APHResponseSupport": 1,
            "SIPResponseSupport": 1, "SPDynamicResultSetsSupport": 1,
            "SIPRequestSupport": 1, "ClientAttributesParcelSupport": 2,
            "StatementIndependenceSupport": 1, "NumberDataTypeSupport": 1,
            "EnhancedStatementStatusSupport": 1, "JSONDataTypeSupport": 1,
            "XMLDataTypeAndXQuerySupport": 1, "PeriodDataTypeSupport": 1,
        },
        "pde_version": "1.0.0-test",
        "database_version": "99.0.0-test",  # parsed as 990000: a server past every version gate
        "extended_object_names": [1, 1, 1, 1],
        # Items cut to this many body bytes ({"7": 8}); items appended as given.
        "item_lengths": {},
        "extra_items": [],
    },
    "gateway_config": {
        "present": True,
        "sso_support": 1,
        "qzgss_version": [20, 0, 0, 0],
        "utf16_credentials": False,
        "gateway_node_id": 1,
        "recoverable_protocol": False,
        "control_data": False,
        "redrive": False,
        "security_policy": 0,
        "nego_mech": 0,
        "identity_provider": None,       # {"client_id": ..., "url": ...}
        "tls_offer": {"legacy_port": 1, "https_port": 1},   # None: item absent
        "oidc_scope": None,
    },
    # Announced logon mechanisms: name (or "oid"), "default", "default_nego",
    # "properties" as [[id, type, value], ...] written before the default records.
    "mechanisms": [
        {"name": "QZ2", "default": True},
        {"name": "LDAP"},
        {"name": "JWT"},
        {"name": "KRB5"},
        {"name": "QZNEGO", "default_nego": True},
    ],
    # user name -> password; a value "sha256:<hex>" holds the SHA-256 of the password.
    "users": {},
    "logon": {
        "first_session_number": 1000,
        "host_id": 1,
        "lsn": None,
        "security_policy": None,  # {"security_required", "confidentiality_required", "security_level"}
        "failure_code": 8017,
        "failure_text": "The user name or password is not valid.",
        "mechanism_failure_code": 8018,
        "mechanism_failure_text": "The logon mechanism is not supported by this gateway.",
        "refusal_code": 9001,
    },
    "qz2": {
        "capabilities": 0x15,
        "verify_dh_key": False,
        "token_version": 1,
        "server_version": [20, 0, 0, 0],
        "client_version": [20, 0, 0, 0],
        "qops": [
            {"cipher": 2, "digest": 6, "key_exch": 5, "mode": 5, "padding": 4,
             "key_size": 256, "prime_size": 2048},
        ],
        # Replies: "none", "mirror" (as the request), "integrity" or "confidentiality".
        "protect_replies": "none",
        "reply_qop": 0,
    },
    "ldap": mech_ldap.DEFAULTS,
    "jwt": mech_jwt.DEFAULTS,
    "krb5": mech_krb5.DEFAULTS,
    "qznego": mech_qznego.DEFAULTS,
    "bulk": bulk_sessions.DEFAULTS,
    "bulk_load": bulk_load.DEFAULTS,
    "export": bulk_export.DEFAULTS,
    "requests": {
        # First match wins: {"match": regex on the request text, "response": {...}}.
        "canned": [],
        # An answer for every request no canned entry matches; null: run the SQL.
        "default": None,
        # The one answer to an Abort that stopped a request before its answer went (the request gets no
        # answer of its own), and the answer to an Abort that found the request answered already.
        "abort_reply": {"failure": {"code": 2646, "text": "The request was aborted by the client."}},
        "abort_answered_reply": {"success": {"activity_type": 0}},
        # Status parcel of each statement: "SUCCESS" or "STMTSTATUS".
        "status_parcel": "SUCCESS",
        # Describe result sets with PCLPREPINFO(X) instead of PCLDATAINFO(X) (not with SIP).
        "prepinfo": False,
        # Responses a session may hold open (not yet fully sent, or kept).
        "max_pending": 16,
        # Warning on the status of a batch whose rows failed with statement independence.
        "batch_warning": {"code": 7980, "text": "One or more statements of the iterated request failed."},
        # Failure of a statement whose client file arrived empty (the client could not send it).
        "empty_file": {"code": 3598, "text": "The client file {name} is empty or could not be read."},
        # Compile messages of every procedure definition; not empty: warning 5526 and a message result set.
        "procedure_warnings": [],
        # [{"action": failure|warning|malformed|hold|cross|hold_abort|drop|rollback|elicit_name, "match": regex,
        #   "statement": n, "message": n, "code", "text", "what": record|metadata, "seconds", "wait", "skip",
        #   "times", "until_file": a file whose appearance ends a hold}]
        "faults": [],
    },
    "sql": {
        # SQLite file shared by all sessions; null: a temporary file removed at exit.
        "database": None,
        # True: each user's sessions share a file of their own beside it (engine.user_database), and see
        # only its tables.
        "database_per_user": False,
        "busy_timeout": 10,
        # Error codes by kind: unique, not_null, check, no_object, exists, no_column, locked,
        # syntax, type, markers, other.
        "error_codes": {},
    },
    # [{"action": ..., "connection": n, "message": n, "kind": name, ...}]
    "faults": [],
    "transport": {
        "max_message_bytes": 16 * 1024 * 1024,
        "idle_timeout": 600,
        "tls_min_version": "TLSv1.2",
    },
}


class ConfigError(Exception):
    pass


def _merge(base, over, path):
    for k, v in over.items():
        if path == "" and k not in base:
            raise ConfigError(f"unknown configuration key {k}")
        if isinstance(base.get(k), dict) and isinstance(v, dict):
            _merge(base[k], v, path + k + ".")
        else:
            base[k] = v


def load(path=None, overrides=None):
    cfg = copy.deepcopy(DEFAULTS)
    if path:
        with open(path, encoding="utf-8") as f:
            try:
                data = json.load(f)
            except json.JSONDecodeError as e:
                raise ConfigError(f"configuration file is not valid JSON (line {e.lineno})") from None
        if not isinstance(data, dict):
            raise ConfigError("configuration file must hold a JSON object")
        _merge(cfg, data, "")
    if overrides:
        _merge(cfg, overrides, "")
    validate(cfg)
    return cfg


def validate(cfg):
    cr = cfg["config_response"]
    for k in cr["features"]:
        if k not in FEATURES:
            raise ConfigError(f"unknown feature {k}")
    for k in cr["limits"]:
        if k not in LIMITS:
            raise ConfigError(f"unknown limit {k}")
    for m in cfg["mechanisms"]:
        if "oid" not in m and m.get("name") not in qz2.MECHANISM_OIDS:
            raise ConfigError(f"unknown mechanism {m.get('name')}")
    qz2_qops(cfg)
    if cfg["qz2"]["protect_replies"] not in ("none", "mirror", "integrity", "confidentiality"):
        raise ConfigError("qz2.protect_replies must be none, mirror, integrity or confidentiality")
    for where, faults in (("faults", cfg["faults"]), ("requests.faults", cfg["requests"]["faults"])):
        for i, f in enumerate(faults):
            check_fault(where, i, f)


# The selectors and settings each list of faults reads, and its actions (the README's table of
# faults): a key of the other list, or one misspelt, would leave the fault acting on more than it says.
FAULT_KEYS = {
    "faults": {"action", "connection", "message", "kind", "role", "request_text", "request_match", "user", "skip",
               "times", "code", "text", "flavor", "seconds", "until_file", "abort_seconds", "wait", "what", "conf",
               "status_line"},
    "requests.faults": {"action", "match", "user", "connection", "role", "skip", "times", "message", "statement",
                        "code", "text", "seconds", "until_file", "abort_seconds", "wait", "what", "name"},
}
FAULT_ACTIONS = {
    "faults": {"failure", "hold", "drop", "drop_mid", "drop_after", "cross", "hold_abort", "malformed", "tamper",
               "bad_verify"},
    "requests.faults": {"failure", "warning", "malformed", "hold", "cross", "hold_abort", "drop", "rollback",
                        "elicit_name"},
}


def check_fault(where, i, f):
    if not isinstance(f, dict):
        raise ConfigError(f"{where}[{i}] is not an object")
    unknown = sorted(set(f) - FAULT_KEYS[where])
    if unknown:
        raise ConfigError(f"{where}[{i}] has keys that fault list does not read: {', '.join(unknown)}")
    # The WebSocket upgrade's fault answers with its status line whatever its action.
    if f.get("action") not in FAULT_ACTIONS[where] and f.get("kind") != "Upgrade":
        raise ConfigError(f"{where}[{i}] has an action that fault list does not know: {f.get('action')!r}")


def qz2_qops(cfg):
    try:
        return [qz2.Qop.from_config(d, i) for i, d in enumerate(cfg["qz2"]["qops"])]
    except (TypeError, ValueError) as e:
        raise ConfigError(f"bad QOP in qz2.qops: {e}") from None


def feature(cfg, name):
    return int(cfg["config_response"]["features"].get(name, 0))


# ---------------------------------------------------------------- builders

def _item(itype, body):
    return struct.pack(">HH", itype, len(body)) + body


def _char(s):
    b = s.encode("latin-1")
    if len(b) != 1:
        raise ConfigError(f"one-character field holds {s!r}")
    return b


def _fixed(text, width):
    b = text.encode("utf-8")[:width]
    return b + b" " * (width - len(b))


def config_response_body(cfg):
    c = cfg["config_response"]
    out = struct.pack(">IIHH", c["first_session_number"], c["first_request_number"],
                      c["max_session_count"], len(c["vprocs"]))
    for number, state in c["vprocs"]:
        out += struct.pack(">HBB", number, state, 0)
    out += struct.pack(">H", len(c["amp_numbers"]))
    out += b"".join(struct.pack(">H", n) for n in c["amp_numbers"])
    out += struct.pack(">BBH", c["default_charset_code"], 0, len(c["charsets"]))
    for cs in c["charsets"]:
        out += struct.pack(">BB", cs["code"], cs.get("hash", 0)) + _fixed(cs["name"], 30)
    out += _char(c["in_doubt"]) + bytes([c["extension_area_follows"]])

    items = {
        1: _char(c["transaction_semantics"]),
        6: bytes([c["ansi_datetime_support"]]) + _char(c["default_date_form"]),
        7: (_char(c["default_row_size"]) + b"\x00"
            + struct.pack(">HIIQ", c["max_multi_tsr_segment_count"], c["max_multi_tsr_segment_size"],
                          c["max_row_size"], c["max_lob_size"])
            + b"".join(struct.pack(">I", c["limits"].get(n, 0)) for n in LIMITS)),
    }
    for itype, names in FEATURE_ITEMS.items():
        items[itype] = bytes(0 if n is None else c["features"].get(n, 0) for n in names)
    items[13] = _fixed(c["pde_version"], 30) + _fixed(c["database_version"], 32)
    items[14] = bytes(c["extended_object_names"])
    cuts = {int(k): v for k, v in c["item_lengths"].items()}
    for itype in (1, 6, 7, 9, 10, 11, 12, 13, 14):
        out += _item(itype, items[itype][:cuts.get(itype, len(items[itype]))])
    for extra in c["extra_items"]:
        out += _item(extra["type"], bytes.fromhex(extra.get("hex", "")))
    return out


def _gitem(itype, body=b""):
    return struct.pack(">HH", itype, len(body) + 4) + body


def _text16(s):
    b = s.encode("utf-8")
    return struct.pack(">H", len(b)) + b


def gateway_config_parcel(cfg):
    g = cfg["gateway_config"]
    body = struct.pack(">I", 1)
    body += _gitem(1, bytes([g["sso_support"]])) + _gitem(2, bytes(g["qzgss_version"]))
    if g["utf16_credentials"]:
        body += _gitem(3)
    body += _gitem(4, struct.pack(">H", g["gateway_node_id"]))
    for itype, key in ((5, "recoverable_protocol"), (6, "control_data"), (7, "redrive")):
        if g[key]:
            body += _gitem(itype)
    body += _gitem(10, bytes([g["security_policy"]])) + _gitem(12, bytes([g["nego_mech"]]))
    if g["identity_provider"]:
        idp = g["identity_provider"]
        body += _gitem(15, _text16(idp.get("client_id", "")) + _text16(idp.get("url", "")))
    if g["tls_offer"] is not None:
        body += _gitem(16, bytes([g["tls_offer"]["legacy_port"], g["tls_offer"]["https_port"]]))
    if g["oidc_scope"] is not None:
        body += _gitem(17, _text16(g["oidc_scope"]))
    return make_parcel(PCL["GTWCONFIG"], body)


def auth_mech_parcel(m):
    oid = qz2.oid_content(m["oid"] if "oid" in m else qz2.MECHANISM_OIDS[m["name"]])
    props = [tuple(p) for p in m.get("properties", [])]
    if m.get("default"):
        props.append((0x10, 0, 1))
    elif m.get("default_nego"):
        props.append((0x70, 0, 1))
    body = struct.pack(">II", 1 if props else 0, len(oid)) + oid
    body += b"".join(struct.pack(">HHII", pid, 12, ptype, value) for pid, ptype, value in props)
    return make_parcel(PCL["AUTHMECH"], body)


def config_reply_parcels(cfg):
    parcels = [make_parcel(PCL["CONFIGRESP"], config_response_body(cfg))]
    if cfg["gateway_config"]["present"]:
        parcels.append(gateway_config_parcel(cfg))
    parcels += [auth_mech_parcel(m) for m in cfg["mechanisms"]]
    return parcels


# The client config request, byte for byte.
CLIENT_CONFIG_BODY = (
    struct.pack(">I", 1)
    + struct.pack(">HH", 2, 4) + bytes([20, 0, 0, 0])
    + struct.pack(">HH", 1, 12) + b"QXV 15.00.00"
    + struct.pack(">HH", 4, 0)
    + struct.pack(">HHB", 8, 1, 1)
    + struct.pack(">HHB", 11, 1, 1)
    + struct.pack(">HH", 14, 0)
    + struct.pack(">HH", 15, 0)
)


def expected_client_config(cfg):
    v = bytes(cfg["qz2"]["client_version"])
    return CLIENT_CONFIG_BODY[:8] + v + CLIENT_CONFIG_BODY[12:]
