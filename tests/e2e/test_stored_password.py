"""Stored-password references end to end: goCreateConnection with a password
or logon data of the form ENCRYPTED_PASSWORD(file:KEY,file:PASSWORD) against
the local gateway. The file pairs are written by the tests (pwfiles.py, with
Python's cryptography); a logon succeeds only when the driver decrypted the
gateway user's password exactly."""
import pathlib

import pytest

from gwfixture import run_calls
from gwprocess import USERS, RunningGateway
from pwfiles import make_pair


@pytest.fixture(scope="module")
def gw(tmp_path_factory):
    g = RunningGateway(tmp_path_factory.mktemp("gw"))
    yield g
    g.stop()


def first_line(err):
    return err.splitlines()[0] if err else err


def logon(api, gw, **params):
    err, h = api.create(gw.params(**params))
    if h:
        assert api.close(h) is None
    return err, h


# (name, make_pair arguments) — every pair decrypts to the password of the user guest.
DECRYPTIONS = [(f"{mode}-{mac}-{8 * size}", dict(mode=mode, mac=mac, key_size=size))
               for mode in ("CBC", "CFB", "OFB") for mac in ("HmacSHA1", "HmacSHA256") for size in (16, 24, 32)] + [
    ("crlf-comments-spaces", dict(style="crlf")),
    ("repeated-keys-last-wins", dict(style="repeat")),
    ("empty-mackey", dict(mackey=b"")),
    ("absent-mackey", dict(mackey=b"", key_props={"mackey": None})),
    ("pkcs5-fill-after-zero", dict(padding="PKCS5Padding")),
    ("upper-case-hex", dict(upper=True)),
    ("zero-byte-in-the-middle", dict(mode="OFB", plain=b"please\0rest-is-dropped")),
    ("no-zero-byte", dict(mode="CFB", plain=b"please")),
    ("bytes-after-the-params-element", dict(params_tail=b"\x05\x00")),
]


def _make(directory, name, args):
    args = dict(args)
    upper = args.pop("upper", False)
    ref, key_path, pass_path = make_pair(directory, name=name, **args)
    if upper:  # every hexadecimal value but "hash" in upper case
        for path, keys in ((key_path, ("key", "mackey")), (pass_path, ("password", "params"))):
            lines = []
            for line in pathlib.Path(path).read_text().splitlines():
                k, _, v = line.partition("=")
                lines.append(f"{k}={v.upper()}" if k in keys else line)
            pathlib.Path(path).write_text("\n".join(lines) + "\n")
    return ref


@pytest.mark.parametrize("name,args", DECRYPTIONS, ids=[d[0] for d in DECRYPTIONS])
def test_successful_decryptions_log_on_with_qz2(api, gw, tmp_path, name, args):
    ref = _make(tmp_path, name, args)
    err, h = logon(api, gw, password=ref)
    assert err is None and h > 0, first_line(err)


def test_qz2_password_and_ldap_logon_data_references(lib_path, gw, tmp_path):
    pw_ref, pw_key, _ = make_pair(str(tmp_path), name="qz2", password=USERS["guest"])
    ld_ref, ld_key, _ = make_pair(str(tmp_path), name="ldap", password=USERS["alice"], mode="OFB", key_size=32)
    calls = [{"op": "create", "params": gw.params(password=pw_ref, log=15), "log": 15}, {"op": "close", "log": 15},
             {"op": "create", "params": gw.params(logmech="LDAP", user=None, password=None, log=15,
                                                  logdata=f"alice@@{ld_ref}"), "log": 15},
             {"op": "close", "log": 15}]
    results, out = run_calls(lib_path, calls)
    assert [r["err"] for r in results] == [None] * 4 and results[0]["handle"] > 0 and results[2]["handle"] > 0
    conns = gw.connections()[-2:]
    assert gw.entries("logon", conns[0])[-1]["user"] == "guest"
    assert gw.entries("mechanism", conns[1])[0]["name"] == "LDAP"
    assert gw.entries("logon", conns[1])[-1]["user"] == "alice"
    # The log names the files, never a secret of them or the decrypted password.
    assert "DecryptPass: sPasswordEncryptionKeyFileName=" + pw_key in out
    for path in (pw_key, ld_key):
        for line in pathlib.Path(path).read_text().splitlines():
            if line.startswith(("key=", "mackey=")):
                assert line.split("=", 1)[1] not in out
    assert USERS["alice"] not in out and USERS["guest"] not in out


def _error_cases(d):
    """(name, password parameter, expected text); d is the directory of the files."""
    k, p = f"{d}/pw.key", f"{d}/pw.pass"
    cases = [
        ("missing-suffix", f"ENCRYPTED_PASSWORD(file:{k},file:{p}",
         "Encrypted password string contains prefix ENCRYPTED_PASSWORD( but is missing suffix )"),
        ("leading", f"xENCRYPTED_PASSWORD(file:{k},file:{p})",
         "The password must consist solely of an encrypted password string, but it contains 1 leading character(s) "
         "and 0 trailing character(s) outside the encrypted password string"),
        ("trailing", f"ENCRYPTED_PASSWORD(file:{k},file:{p})yz", "contains 0 leading character(s) and 2 trailing"),
        ("three-names", f"ENCRYPTED_PASSWORD(file:{k},file:{p},file:{p})",
         "The encrypted password string contains 3 resource name(s), but must contain 2 resource names"),
        ("one-name", f"ENCRYPTED_PASSWORD(file:{k})", "contains 1 resource name(s), but must contain 2"),
        ("first-blank", f"ENCRYPTED_PASSWORD( file:{k},file:{p})",
         "The first argument of the encrypted password string (the password encryption key resource name) contains "
         "non-permitted whitespace"),
        ("second-blank", f"ENCRYPTED_PASSWORD(file:{k}, file:{p})",
         "The second argument of the encrypted password string (the encrypted password resource name) contains "
         "non-permitted whitespace"),
        ("first-missing", f"ENCRYPTED_PASSWORD(,file:{p})",
         "The first argument of the encrypted password string (the password encryption key resource name) is missing"),
        ("second-missing", f"ENCRYPTED_PASSWORD(file:{k},)",
         "The second argument of the encrypted password string (the encrypted password resource name) is missing"),
        ("first-prefix", f"ENCRYPTED_PASSWORD({k},file:{p})",
         "The first argument of the encrypted password string (the password encryption key resource name) does not "
         "start with the required prefix file:"),
        ("second-prefix", f"ENCRYPTED_PASSWORD(file:{k},{p})",
         "The second argument of the encrypted password string (the encrypted password resource name) does not start "
         "with the required prefix file:"),
        ("unreadable", f"ENCRYPTED_PASSWORD(file:{d}/none.key,file:{p})",
         f"Unable to load properties file {d}/none.key"),
        # A file that never ends is refused at its bound, not read into memory.
        ("endless", f"ENCRYPTED_PASSWORD(file:/dev/zero,file:{p})",
         "Unable to load properties file /dev/zero"),
    ]
    return cases


K, P = "Password encryption key file {k}", "Encrypted password file {p}"
# (name, make_pair arguments, expected text with {k} and {p} for the two paths)
PROPERTY_CASES = [
    ("key-version-absent", dict(key_props={"version": None}), K + " is missing a version value"),
    ("pass-version-absent", dict(pass_props={"version": ""}), P + " is missing a version value"),
    ("key-version", dict(key_props={"version": "2"}), K + " contains unexpected version 2"),
    ("pass-version", dict(pass_props={"version": "3"}), P + " contains unexpected version 3"),
    ("key-match-absent", dict(key_props={"match": None}), K + " is missing a match value"),
    ("pass-match-absent", dict(pass_props={"match": ""}), P + " is missing a match value"),
    ("match-differs", dict(pass_props={"match": "m-2", "password": "not-hex"}),
     K + " match value m-1 differs from encrypted password file {p} match value m-2"),
    ("algorithm-absent", dict(key_props={"algorithm": None}), K + " is missing an algorithm"),
    ("algorithm", dict(key_props={"algorithm": "DES"}), K + " contains invalid algorithm DES"),
    ("transformation-absent", dict(key_props={"transformation": None}), K + " is missing a transformation"),
    ("transformation-parts", dict(key_props={"transformation": "AES/CBC"}),
     K + " contains invalid transformation AES/CBC"),
    ("transformation-algorithm", dict(key_props={"transformation": "DES/CBC/NoPadding"}),
     K + " algorithm AES differs from transformation algorithm DES"),
    ("mode", dict(key_props={"transformation": "AES/GCM/NoPadding"}), K + " contains invalid mode GCM"),
    ("padding", dict(key_props={"transformation": "AES/CBC/ISO10126Padding"}),
     K + " contains invalid padding ISO10126Padding"),
    ("key-absent", dict(key_props={"key": None}), K + " is missing a key"),
    ("key-hex", dict(key_props={"key": "zz00"}), K + " contains an invalid key: invalid hexadecimal digit at offset 0"),
    ("mackey-hex", dict(key_props={"mackey": "abc"}), K + " contains an invalid mackey: odd length"),
    ("mac-absent", dict(key_props={"mac": None}), K + " is missing a mac"),
    ("mac", dict(key_props={"mac": "HmacMD5"}), K + " contains invalid mac HmacMD5"),
    ("password-absent", dict(pass_props={"password": None}), P + " is missing a password"),
    ("password-hex", dict(pass_props={"password": "0q"}), P + " contains an invalid password: invalid hexadecimal"),
    ("params-absent", dict(pass_props={"params": None}), P + " is missing params"),
    ("params-hex", dict(pass_props={"params": "04g0"}), P + " contains invalid hex-encoded params: invalid hex"),
    ("params-asn1", dict(pass_props={"params": "0510" + "00" * 16}), P + " contains invalid ASN1-encoded params: "),
    ("params-asn1-truncated", dict(pass_props={"params": "0410" + "00" * 8}),
     P + " contains invalid ASN1-encoded params: "),
    ("hash-absent", dict(pass_props={"hash": None}), P + " is missing hash"),
    ("hash-upper-case", dict(upper_hash=True),
     "Hash mismatch indicates possible tampering with file {k} and/or file {p}"),
    ("ciphertext-tampered", dict(tamper=True), "Hash mismatch indicates possible tampering with file {k} and/or file {p}"),
    ("key-size", dict(key_size=20, cipher_text=b"\1" * 16), "Unable to decrypt password file {p}"),
    ("iv-size", dict(iv=b"\2" * 8, cipher_text=b"\1" * 16), "Unable to decrypt password file {p}"),
    ("cbc-partial-block", dict(cipher_text=b"\1" * 20), "Unable to decrypt password file {p}"),
]


def test_argument_and_property_error_texts(api, gw, tmp_path):
    d = str(tmp_path)
    ref, k, p = make_pair(d, name="pw")
    key_text, pass_text = pathlib.Path(k).read_text(), pathlib.Path(p).read_text()
    cases = [(n, pw, text, [key_text, pass_text]) for n, pw, text in _error_cases(d)]
    for name, args, text in PROPERTY_CASES:
        args = dict(args)
        upper_hash, tamper = args.pop("upper_hash", False), args.pop("tamper", False)
        ref, k2, p2 = make_pair(d, name=name, **args)
        if upper_hash or tamper:
            lines = pathlib.Path(p2).read_text().splitlines()
            for i, line in enumerate(lines):
                if upper_hash and line.startswith("hash="):
                    lines[i] = line.upper().replace("HASH=", "hash=")
                if tamper and line.startswith("password="):
                    lines[i] = "password=" + ("0" if line[9] != "0" else "1") + line[10:]
            pathlib.Path(p2).write_text("\n".join(lines) + "\n")
        cases.append((name, ref, text.format(k=k2, p=p2),
                      [pathlib.Path(k2).read_text(), pathlib.Path(p2).read_text()]))
    assert len(cases) == 13 + len(PROPERTY_CASES)
    failures = []
    for name, password, text, files in cases:
        before = len(gw.connections())
        for params in ({"password": password},
                       {"logmech": "LDAP", "user": None, "password": None, "logdata": "alice@@" + password}):
            if params.get("logdata") and ("leading" in name or "trailing" in name):
                continue  # logon data may hold text around the reference
            err, h = logon(api, gw, **params)
            line = first_line(err) or ""
            if h or text not in line or not line.startswith("[Version "):
                failures.append((name, params.get("logmech", "QZ2"), line))
            # Neither file's secrets reach the text.
            for f in files:
                for prop in f.splitlines():
                    key, _, value = prop.partition("=")
                    if key in ("key", "mackey", "password") and len(value) > 4 and value in (err or ""):
                        failures.append((name, "secret in error", key))
        # Nothing past the config handshake was sent.
        conns = gw.connections()[before:]
        if any(gw.kinds(c) != ["Config"] for c in conns):
            failures.append((name, "kinds", [gw.kinds(c) for c in conns]))
    assert failures == []


def test_logon_data_keeps_the_text_around_the_reference(api, gw, tmp_path):
    ref, _, _ = make_pair(str(tmp_path), name="mid", password="s3cret")
    # "alice@@" + "s3cret" + "-pw": the reference stands in the middle of the logon data.
    err, h = logon(api, gw, logmech="LDAP", user=None, password=None, logdata=f"alice@@{ref}-pw")
    assert err is None and h > 0, first_line(err)
