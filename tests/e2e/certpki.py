"""A throwaway PKI for the certificate tests, and the peers that serve its
revocation data on loopback.

Pki(dir) makes a root CA, an intermediate CA that issues the server
certificates, a responder certificate the intermediate delegates for OCSP
signing, and an unrelated CA. Leaves are made on demand with their SANs,
distribution points and responder URLs. RevocationServer serves CRLs (and a
small stale OCSP answer) over http and counts the requests per path;
OcspResponder runs `openssl ocsp` on an index file as a real responder.
"""
import contextlib
import datetime
import http.server
import ipaddress
import os
import ssl
import subprocess
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509 import ocsp
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from gwprocess import START_TIMEOUT, free_port, spawn, stop_process

NOW = datetime.datetime.now(datetime.timezone.utc)


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "xyz test"),
                      x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def _write(path, data, mode=0o644):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    return str(path)


class Issued:
    def __init__(self, cert, key):
        self.cert, self.key = cert, key

    def pem(self):
        return self.cert.public_bytes(serialization.Encoding.PEM)

    def key_pem(self):
        return self.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption())


class Pki:
    def __init__(self, directory):
        self.dir = directory
        self.root = self._ca("xyz Root CA", None)
        self.inter = self._ca("xyz Intermediate CA", self.root)
        self.other = self._ca("xyz Other CA", None)
        self.responder = self._issue(self.inter, "xyz OCSP Responder", extra=[
            (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.OCSP_SIGNING]), False)])
        # The trust file of the tests: root and intermediate, as each peer
        # certificate must chain to the trust source by itself.
        self.ca_file = _write(directory / "ca.pem", self.root.pem() + self.inter.pem())
        self.ca_with_other = _write(directory / "ca-other.pem", self.root.pem() + self.inter.pem() + self.other.pem())

    def _ca(self, cn, issuer):
        key = _key()
        b = (x509.CertificateBuilder().subject_name(_name(cn))
             .issuer_name(issuer.cert.subject if issuer else _name(cn))
             .public_key(key.public_key()).serial_number(x509.random_serial_number())
             .not_valid_before(NOW - datetime.timedelta(days=1)).not_valid_after(NOW + datetime.timedelta(days=30))
             .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
             .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                          data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                          crl_sign=True, encipher_only=False, decipher_only=False), critical=True))
        cert = b.sign(issuer.key if issuer else key, hashes.SHA256())
        return Issued(cert, key)

    def _issue(self, issuer, cn, sans=(), extra=(), not_after=None):
        key = _key()
        b = (x509.CertificateBuilder().subject_name(_name(cn)).issuer_name(issuer.cert.subject)
             .public_key(key.public_key()).serial_number(x509.random_serial_number())
             .not_valid_before(NOW - datetime.timedelta(days=1))
             .not_valid_after(not_after or NOW + datetime.timedelta(days=10))
             .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True))
        if sans:
            b = b.add_extension(x509.SubjectAlternativeName(list(sans)), critical=False)
        for ext, critical in extra:
            b = b.add_extension(ext, critical=critical)
        return Issued(b.sign(issuer.key, hashes.SHA256()), key)

    def leaf(self, name, sans=("localhost", "127.0.0.1"), crl_urls=(), ocsp_urls=(), issuer=None, cn=None):
        """A server certificate; writes NAME.pem (the certificate alone) and NAME.key."""
        general = [x509.IPAddress(ipaddress.ip_address(s)) if s[0].isdigit() else x509.DNSName(s) for s in sans]
        extra = []
        if crl_urls:
            extra.append((x509.CRLDistributionPoints([
                x509.DistributionPoint([x509.UniformResourceIdentifier(u)], None, None, None) for u in crl_urls]),
                False))
        if ocsp_urls:
            extra.append((x509.AuthorityInformationAccess([
                x509.AccessDescription(x509.oid.AuthorityInformationAccessOID.OCSP,
                                       x509.UniformResourceIdentifier(u)) for u in ocsp_urls]), False))
        issued = self._issue(issuer or self.inter, cn or name, general, extra)
        issued.cert_path = _write(self.dir / f"{name}.pem", issued.pem())
        issued.key_path = _write(self.dir / f"{name}.key", issued.key_pem(), 0o600)
        return issued

    def self_signed_leaf(self, name):
        key = _key()
        cert = (x509.CertificateBuilder().subject_name(_name("localhost")).issuer_name(_name("localhost"))
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(NOW - datetime.timedelta(days=1)).not_valid_after(NOW + datetime.timedelta(days=10))
                .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False)
                .sign(key, hashes.SHA256()))
        issued = Issued(cert, key)
        issued.cert_path = _write(self.dir / f"{name}.pem", issued.pem())
        issued.key_path = _write(self.dir / f"{name}.key", issued.key_pem(), 0o600)
        return issued

    def crl(self, revoked=(), signer=None, issuer_name=None):
        """A DER CRL of the intermediate (or signed by signer) listing the serials."""
        signer = signer or self.inter
        b = (x509.CertificateRevocationListBuilder().issuer_name(issuer_name or signer.cert.subject)
             .last_update(NOW - datetime.timedelta(hours=1)).next_update(NOW + datetime.timedelta(days=1)))
        for serial in revoked:
            b = b.add_revoked_certificate(x509.RevokedCertificateBuilder().serial_number(serial)
                                          .revocation_date(NOW - datetime.timedelta(hours=1)).build())
        return b.sign(signer.key, hashes.SHA256()).public_bytes(serialization.Encoding.DER)

    def stale_ocsp(self, cert):
        """An answer "good" for cert, signed by the intermediate, whose next update has passed."""
        b = (ocsp.OCSPResponseBuilder().add_response(
            cert=cert, issuer=self.inter.cert, algorithm=hashes.SHA1(), cert_status=ocsp.OCSPCertStatus.GOOD,
            this_update=NOW - datetime.timedelta(days=3), next_update=NOW - datetime.timedelta(days=2),
            revocation_time=None, revocation_reason=None)
             .responder_id(ocsp.OCSPResponderEncoding.HASH, self.inter.cert))
        return b.sign(self.inter.key, hashes.SHA256()).public_bytes(serialization.Encoding.DER)

    def ocsp_index(self, good=(), revoked=()):
        """An `openssl ocsp` index: the good and the revoked serials (others are unknown)."""
        expiry = (NOW + datetime.timedelta(days=10)).strftime("%y%m%d%H%M%SZ")
        revoked_at = (NOW - datetime.timedelta(hours=1)).strftime("%y%m%d%H%M%SZ")
        lines = [f"V\t{expiry}\t\t{serial:X}\tunknown\t/CN=good{serial:X}" for serial in good]
        lines += [f"R\t{expiry}\t{revoked_at}\t{serial:X}\tunknown\t/CN=revoked{serial:X}" for serial in revoked]
        return _write(self.dir / "index.txt", ("\n".join(lines) + "\n").encode())


class RevocationServer:
    """http (or https with tls=(cert, key)) on loopback: GET of a CRL by path
    (paths in stall wait 20 s first), POST answers a stale OCSP response for
    stale_cert; counts requests per path."""

    def __init__(self, pki, tls=None):
        self.files = {}
        self.counts = {}
        self.pki = pki
        self.stale_cert = None
        self.stall = set()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _count(self):
                server.counts[self.path] = server.counts.get(self.path, 0) + 1

            def do_GET(self):
                self._count()
                if self.path in server.stall:
                    time.sleep(20)
                body = server.files.get(self.path)
                self.send_response(200 if body is not None else 404)
                self.end_headers()
                self.wfile.write(body or b"")

            def do_POST(self):
                self._count()
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                answer = server.pki.stale_ocsp(server.stale_cert)
                self.send_response(200)
                self.send_header("Content-Type", "application/ocsp-response")
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*tls)
            self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
            self.url = f"https://localhost:{self.port}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class OcspResponder:
    """`openssl ocsp` answering for the intermediate, signed by the delegated
    responder; its answers carry a next update 10 minutes on, or none with
    next_update=False. clock_offset (a faketime offset such as "-30d") runs
    the responder with its clock that far off, so its answers are that old."""

    def __init__(self, pki, index_path, port, next_update=True, clock_offset=None):
        for program in ["/usr/bin/openssl"] + (["/usr/bin/faketime"] if clock_offset else []):
            if not os.access(program, os.X_OK):
                raise RuntimeError(f"{program} is not installed (scripts/setup.sh installs it)")
        d = pki.dir
        ca = _write(d / "ocsp-ca.pem", pki.inter.pem())
        rsigner = _write(d / "ocsp-rsigner.pem", pki.responder.pem())
        rkey = _write(d / "ocsp-rkey.pem", pki.responder.key_pem(), 0o600)
        self.port = port
        self.url = f"http://127.0.0.1:{port}"
        log_path = d / f"ocsp-{port}.log"
        self.log = open(log_path, "wb")
        argv = ["/usr/bin/openssl", "ocsp", "-index", index_path, "-CA", ca, "-rsigner", rsigner, "-rkey", rkey,
                "-port", str(port), "-ignore_err", "-timeout", "5"] + (["-nmin", "10"] if next_update else [])
        if clock_offset:
            argv = ["/usr/bin/faketime", "-f", clock_offset] + argv
        # faketime runs the responder as its child, with shared memory in
        # /dev/shm named after its own process number; stop() ends both (the
        # whole process group) and removes that memory, which a stopped
        # faketime leaves behind.
        self.proc = spawn(argv, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.shm = [f"/dev/shm/faketime_shm_{self.proc.pid}", f"/dev/shm/sem.faketime_sem_{self.proc.pid}"] \
            if clock_offset else []
        # Probing the port would hold the single-threaded responder on the
        # probe's connection: wait for its ready line instead.
        deadline = time.monotonic() + START_TIMEOUT
        while b"waiting for OCSP client connections" not in log_path.read_bytes():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("openssl ocsp did not start: " + log_path.read_text(errors="replace"))
            time.sleep(0.05)

    def stop(self):
        stop_process(self.proc, grace=5)
        self.log.close()
        for path in self.shm:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)


__all__ = ["Pki", "RevocationServer", "OcspResponder", "free_port"]
