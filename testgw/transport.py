"""Transports of the gateway: plain TCP on the database port, and TLS with the
WebSocket upgrade on the HTTPS port.

Both hand whole messages (52-byte header and body) to the session and take
whole replies. Every read is bounded: a message body above the configured
maximum is refused before anything is allocated, and an idle socket times
out. The client's WebSocket frames are unmasked binary frames, one message
per frame, each in the shortest length form; anything else is refused.
"""

import base64
import datetime
import hashlib
import ipaddress
import os
import re
import select
import socket
import ssl
import struct

from testgw.wire import HEADER_LEN, ProtocolError, body_length

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MAX_UPGRADE_BYTES = 8192


def make_certificate(directory):
    """A throwaway self-signed certificate for localhost, 127.0.0.1 and ::1."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.oid import NameOID

    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName("localhost"),
                x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                x509.IPAddress(ipaddress.ip_address("::1"))]), critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    cert_path = os.path.join(directory, "gateway-cert.pem")
    key_path = os.path.join(directory, "gateway-key.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    fd = os.open(key_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


def server_tls_context(cert_path, key_path, min_version="TLSv1.2"):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = getattr(ssl.TLSVersion, min_version.replace(".", "_"))
    if ctx.minimum_version < ssl.TLSVersion.TLSv1_2:
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    ctx.load_cert_chain(cert_path, key_path)
    return ctx


class Transport:
    """A connected client socket that carries whole messages."""

    name = "tcp"
    is_tls = False

    def __init__(self, sock, max_message, idle_timeout):
        self.sock = sock
        self.max_message = max_message
        sock.settimeout(idle_timeout)
        self.peer = sock.getpeername()[:2]
        self.local = sock.getsockname()[:2]
        # poll, not select: a gateway serving many connections holds descriptors beyond select's 1,024.
        self.poller = select.poll()
        self.poller.register(sock, select.POLLIN)

    def _read(self, n, eof_ok=False):
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(min(n - len(buf), 1 << 16))
            if not chunk:
                if eof_ok and not buf:
                    return None
                raise ProtocolError(f"connection closed after {len(buf)} of {n} bytes")
            buf += chunk
        return bytes(buf)

    def _read_message(self, eof_ok, limit=None):
        head = self._read(HEADER_LEN, eof_ok)
        if head is None:
            return None
        n = body_length(head)
        if n > self.max_message or (limit is not None and n != limit - HEADER_LEN):
            if n > self.max_message:
                raise ProtocolError(f"message body of {n} bytes exceeds the limit of {self.max_message}")
            raise ProtocolError(f"WebSocket frame of {limit} bytes does not hold one message of {HEADER_LEN + n}")
        return head + self._read(n) if n else head

    def recv_message(self):
        """The next whole message, or None when the client closed between messages."""
        return self._read_message(True)

    def readable(self, timeout):
        if isinstance(self.sock, ssl.SSLSocket) and self.sock.pending():
            return True
        return bool(self.poller.poll(None if timeout is None else max(0.0, timeout) * 1000))

    def send_message(self, data):
        self.sock.sendall(data)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class WebSocketTransport(Transport):
    name = "wss"
    is_tls = True

    def recv_message(self):
        head = self._read(2, True)
        if head is None:
            return None
        if head[0] == 0x88:
            return None
        if head[0] != 0x82:
            raise ProtocolError(f"WebSocket frame byte 0 is {head[0]:#04x}, expected 0x82")
        if head[1] & 0x80:
            raise ProtocolError("client WebSocket frame is masked")
        n = head[1] & 0x7F
        if n == 126:
            n, = struct.unpack(">H", self._read(2))
            if n < 126:
                raise ProtocolError("WebSocket length not in its shortest form")
        elif n == 127:
            ext = self._read(8)
            if ext[:4] != b"\0\0\0\0":
                raise ProtocolError("WebSocket 64-bit length with non-zero high bytes")
            n, = struct.unpack(">I", ext[4:])
            if n <= 0xFFFF:
                raise ProtocolError("WebSocket length not in its shortest form")
        if n < HEADER_LEN:
            raise ProtocolError(f"WebSocket frame of {n} bytes is shorter than a message header")
        return self._read_message(False, n)

    def send_message(self, data):
        n = len(data)
        if n <= 125:
            head = bytes([0x82, n])
        elif n <= 0xFFFF:
            head = bytes([0x82, 126]) + struct.pack(">H", n)
        else:
            head = bytes([0x82, 127]) + struct.pack(">Q", n)
        self.sock.sendall(head + data)


_UPGRADE = re.compile(
    rb"GET /gateway HTTP/1\.1\r\nHost: [^\r\n]+\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    rb"Sec-WebSocket-Key: ([A-Za-z0-9+/=]+)\r\nSec-WebSocket-Version: 13\r\n\r\n")


def read_upgrade(sock):
    """Reads the HTTP upgrade request up to its blank line (bounded)."""
    buf = bytearray()
    while b"\r\n\r\n" not in buf:
        if len(buf) > MAX_UPGRADE_BYTES:
            raise ProtocolError("upgrade request too long")
        chunk = sock.recv(1)
        if not chunk:
            raise ProtocolError("connection closed inside the upgrade request")
        buf += chunk
    return bytes(buf)


def accept_upgrade(sock, status_line=None):
    """Checks the client's upgrade request byte for byte and answers 101 (or the given status line)."""
    req = read_upgrade(sock)
    m = _UPGRADE.fullmatch(req)
    key = m.group(1) if m else b""
    try:
        ok = m is not None and len(base64.b64decode(key, validate=True)) == 16
    except ValueError:
        ok = False
    if not ok:
        sock.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
        raise ProtocolError("upgrade request is not the expected WebSocket upgrade")
    if status_line:
        sock.sendall(status_line.encode() + b"\r\nContent-Length: 0\r\n\r\n")
        return req, False
    accept = base64.b64encode(hashlib.sha1(key + WS_GUID.encode()).digest())
    sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                 b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    return req, True
