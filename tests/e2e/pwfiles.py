"""Writes stored-password file pairs for the tests: a key file (AES key, MAC
key, algorithm names) and a password file (ciphertext, initialization vector
as a DER OCTET STRING, HMAC over ciphertext + transformation + params), made
with Python's cryptography. Every field can be overridden to build broken
pairs; `lines` rewrites the property lines (comments, CRLF, repeats)."""
import hashlib
import hmac
import os

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

try:  # newer releases keep the older modes apart
    from cryptography.hazmat.decrepit.ciphers import modes as old_modes
except ImportError:
    old_modes = modes

MODES = {"CBC": modes.CBC, "CFB": old_modes.CFB, "OFB": old_modes.OFB}
MACS = {"HmacSHA1": hashlib.sha1, "HmacSHA256": hashlib.sha256}


def encrypt(plain, key, iv, mode):
    enc = Cipher(algorithms.AES(key), MODES[mode](iv)).encryptor()
    return enc.update(plain) + enc.finalize()


def plaintext_for(password, mode, padding="NoPadding"):
    """The password, a zero byte, then fill to whole blocks for CBC."""
    data = password.encode() + b"\0"
    if mode == "CBC":
        if padding == "PKCS5Padding":
            n = 16 - len(data) % 16
            data += bytes([n]) * n
        else:
            data += b"\0" * (-len(data) % 16)
    return data


def der_octet_string(content):
    assert len(content) < 128
    return bytes([4, len(content)]) + content


def make_pair(directory, password="please", mode="CBC", mac="HmacSHA256", key_size=16, padding="NoPadding",
              name="pw", key_props=None, pass_props=None, plain=None, style=None, mackey=None, iv=None,
              cipher_text=None, params_tail=b""):
    """Writes name.key and name.pass into directory; returns (reference text, key path, password path).
    key_props / pass_props override (None value: drop the line) the computed properties; the MAC
    covers the ciphertext, IV and params actually written unless "hash" is overridden."""
    key = os.urandom(key_size)
    mac_key = os.urandom(20) if mackey is None else mackey
    iv = os.urandom(16) if iv is None else iv
    transformation = f"AES/{mode}/{padding}"
    data = plaintext_for(password, mode, padding) if plain is None else plain
    cipher_text = encrypt(data, key, iv, mode) if cipher_text is None else cipher_text
    params = der_octet_string(iv) + params_tail
    digest = hmac.new(mac_key, cipher_text + transformation.encode() + params, MACS[mac]).hexdigest()
    kp = {"version": "1", "match": "m-1", "algorithm": "AES", "transformation": transformation,
          "key": key.hex(), "mac": mac, "mackey": mac_key.hex()}
    pp = {"version": "1", "match": "m-1", "password": cipher_text.hex(), "params": params.hex(), "hash": digest}
    kp.update(key_props or {})
    pp.update(pass_props or {})
    key_path = os.path.join(directory, name + ".key")
    pass_path = os.path.join(directory, name + ".pass")
    for path, props in ((key_path, {k: v for k, v in kp.items() if v is not None}),
                        (pass_path, {k: v for k, v in pp.items() if v is not None})):
        with open(path, "wb") as f:
            f.write(render(props, style).encode())
    return f"ENCRYPTED_PASSWORD(file:{key_path},file:{pass_path})", key_path, pass_path


def render(props, style=None):
    """Property lines; style "crlf" (CRLF, blank and comment lines, spaces around "="),
    "repeat" (every key first with a wrong value, then the right one)."""
    lines = []
    for k, v in props.items():
        if v is None:
            continue
        if style == "repeat":
            lines.append(f"{k}=wrong-{k}")
        lines.append(f"  {k} = {v}  " if style == "crlf" else f"{k}={v}")
    if style == "crlf":
        return "# written by a test\r\n\r\n" + "\r\n# a comment\r\n".join(lines) + "\r\n"
    return "\n".join(lines) + "\n"
