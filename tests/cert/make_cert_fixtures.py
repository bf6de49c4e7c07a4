"""Makes the committed throwaway certificates of the certificate unit tests
(run once; the outputs are committed): a described certificate with many
fields, a certificate for host-name matching, and a small PKI with OCSP
answers signed by the issuer, by a delegated responder and by a certificate
without the OCSP-signing purpose, and CRLs of the intermediate (good,
revoking, outdated, and one signed by the root's key). Keys are thrown away, except that nothing
here needs them again."""
import datetime
import ipaddress
import pathlib

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509 import ocsp
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID, ObjectIdentifier

OUT = pathlib.Path(__file__).parent / "fixtures"
FROM = datetime.datetime(2026, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)
TO = datetime.datetime(2125, 12, 31, 23, 59, 59, tzinfo=datetime.timezone.utc)


def key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COUNTRY_NAME, "XY"),
                      x509.NameAttribute(NameOID.ORGANIZATION_NAME, "xyz test"),
                      x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def ku(**bits):
    names = ["digital_signature", "content_commitment", "key_encipherment", "data_encipherment", "key_agreement",
             "key_cert_sign", "crl_sign", "encipher_only", "decipher_only"]
    return x509.KeyUsage(**{n: bits.get(n, False) for n in names})


def build(subject, issuer_name, pub, signer, serial, exts):
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer_name).public_key(pub)
         .serial_number(serial).not_valid_before(FROM).not_valid_after(TO))
    for e, c in exts:
        b = b.add_extension(e, critical=c)
    return b.sign(signer, hashes.SHA256())


def pem(path, *certs):
    (OUT / path).write_bytes(b"".join(c.public_bytes(serialization.Encoding.PEM) for c in certs))


def main():
    k = key()
    desc = build(name("described.example.test"), name("xyz Described CA"), k.public_key(), k, 0x0123456789abcdef, [
        (x509.BasicConstraints(ca=True, path_length=None), True),
        (ku(digital_signature=True, key_encipherment=True), True),
        (x509.SubjectKeyIdentifier(bytes(range(1, 21))), False),
        (x509.SubjectAlternativeName([x509.DNSName("described.example.test"), x509.RFC822Name("ops@example.test"),
                                      x509.IPAddress(ipaddress.ip_address("192.0.2.7")),
                                      x509.IPAddress(ipaddress.ip_address("2001:db8::7")),
                                      x509.UniformResourceIdentifier("https://described.example.test/")]), False),
        (x509.AuthorityInformationAccess([x509.AccessDescription(x509.oid.AuthorityInformationAccessOID.OCSP,
                                          x509.UniformResourceIdentifier("http://ocsp.example.test/"))]), False),
        (x509.CRLDistributionPoints([x509.DistributionPoint(
            [x509.UniformResourceIdentifier("http://crl.example.test/ca.crl")], None, None, None)]), False),
        (x509.CertificatePolicies([x509.PolicyInformation(ObjectIdentifier("1.3.6.1.4.1.99999.1"), None)]), False),
        (x509.NameConstraints(permitted_subtrees=[x509.DNSName("example.test"),
                                                  x509.IPAddress(ipaddress.ip_network("192.0.2.0/24"))],
                              excluded_subtrees=[x509.DNSName("bad.example.test")]), True),
        (x509.UnrecognizedExtension(ObjectIdentifier("1.3.6.1.4.1.99999.2"), b"\x05\x00"), True),
    ])
    pem("described.pem", desc)

    k = key()
    host = build(name("*.Example.test"), name("*.Example.test"), k.public_key(), k, 2, [
        (x509.SubjectAlternativeName([x509.DNSName("a*b.example.test"), x509.DNSName("*.wild.test"),
                                      x509.DNSName("*.0.0.1"),
                                      x509.IPAddress(ipaddress.ip_address("10.0.0.1")),
                                      x509.IPAddress(ipaddress.ip_address("::1"))]), False)])
    pem("host.pem", host)

    root_k, inter_k = key(), key()
    ca_exts = [(x509.BasicConstraints(ca=True, path_length=None), True),
               (ku(digital_signature=True, key_cert_sign=True, crl_sign=True), True)]
    root = build(name("xyz Unit Root"), name("xyz Unit Root"), root_k.public_key(), root_k, 10, ca_exts)
    inter = build(name("xyz Unit Inter"), root.subject, inter_k.public_key(), root_k, 11, ca_exts)
    leaf_k, resp_k, plain_k = key(), key(), key()
    leaf = build(name("leaf.example.test"), inter.subject, leaf_k.public_key(), inter_k, 12, [
        (x509.AuthorityInformationAccess([x509.AccessDescription(x509.oid.AuthorityInformationAccessOID.OCSP,
                                          x509.UniformResourceIdentifier("http://ocsp.example.test/"))]), False)])
    responder = build(name("xyz Unit Responder"), inter.subject, resp_k.public_key(), inter_k, 13, [
        (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.OCSP_SIGNING]), False)])
    plain = build(name("xyz Unit Plain"), inter.subject, plain_k.public_key(), inter_k, 14, [
        (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), False)])
    listed = build(name("listed.example.test"), inter.subject, key().public_key(), inter_k, 15, [
        (x509.CRLDistributionPoints([x509.DistributionPoint([x509.UniformResourceIdentifier(u)], None, None, None)
                                     for u in ("http://crl.example.test/a.crl", "http://crl.example.test/b.crl")]),
         False)])
    pem("unit-listed.pem", listed)

    def crl(signer_key, revoked, next_update=TO):
        b = (x509.CertificateRevocationListBuilder().issuer_name(inter.subject).last_update(FROM)
             .next_update(next_update))
        for serial in revoked:
            b = b.add_revoked_certificate(x509.RevokedCertificateBuilder().serial_number(serial)
                                          .revocation_date(FROM).build())
        return b.sign(signer_key, hashes.SHA256()).public_bytes(serialization.Encoding.DER)

    (OUT / "crl-good.der").write_bytes(crl(inter_k, [99]))
    (OUT / "crl-revoked.der").write_bytes(crl(inter_k, [99, 15]))
    (OUT / "crl-outdated.der").write_bytes(crl(inter_k, [], FROM + datetime.timedelta(days=1)))
    # Names the intermediate but is signed by the root's key.
    (OUT / "crl-forged.der").write_bytes(crl(root_k, []))
    pem("unit-root.pem", root)
    pem("unit-inter.pem", inter)
    pem("unit-leaf.pem", leaf)

    def answer(signer_cert, signer_key, status, certs):
        b = (ocsp.OCSPResponseBuilder().add_response(
            cert=leaf, issuer=inter, algorithm=hashes.SHA1(), cert_status=status,
            this_update=FROM, next_update=TO,
            revocation_time=FROM if status == ocsp.OCSPCertStatus.REVOKED else None, revocation_reason=None)
             .responder_id(ocsp.OCSPResponderEncoding.HASH, signer_cert))
        if certs:
            b = b.certificates(certs)
        return b.sign(signer_key, hashes.SHA256()).public_bytes(serialization.Encoding.DER)

    (OUT / "ocsp-good-by-issuer.der").write_bytes(answer(inter, inter_k, ocsp.OCSPCertStatus.GOOD, []))
    (OUT / "ocsp-good-by-delegate.der").write_bytes(answer(responder, resp_k, ocsp.OCSPCertStatus.GOOD, [responder]))
    (OUT / "ocsp-good-by-undelegated.der").write_bytes(answer(plain, plain_k, ocsp.OCSPCertStatus.GOOD, [plain]))
    (OUT / "ocsp-revoked-by-issuer.der").write_bytes(answer(inter, inter_k, ocsp.OCSPCertStatus.REVOKED, []))
    (OUT / "ocsp-unknown-by-issuer.der").write_bytes(answer(inter, inter_k, ocsp.OCSPCertStatus.UNKNOWN, []))


if __name__ == "__main__":
    main()
