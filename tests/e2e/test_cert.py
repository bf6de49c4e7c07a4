"""Server certificate checks end to end: goCreateConnection over TLS with the
WebSocket upgrade against gateways that present certificates of a throwaway
PKI, with CRLs served over http on loopback and `openssl ocsp` as the OCSP
responder. Each row gives the outcome: a logon with the certificate status
text the gateway received in the client attributes, or the exact lines of the
refusal."""
import re
import time

import pytest

from certpki import OcspResponder, Pki, RevocationServer, free_port
from gwfixture import run_calls
from gwprocess import RunningGateway
from timescale import HANG_GUARD

HTTP_READ_BOUND = 15  # seconds the driver's HTTP client waits for a read when nothing else bounds it


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    pki = Pki(d)
    rev = RevocationServer(pki)
    ocsp_port = free_port()
    closed = f"http://127.0.0.1:{free_port()}/gone.crl"  # nothing listens there
    crl = rev.url + "/inter.crl"
    ocsp_url = f"http://127.0.0.1:{ocsp_port}"
    # Responders whose answers carry no next update: fresh, and 30 days old.
    fresh_port, old_port = free_port(), free_port()
    fresh_url, old_url = f"http://127.0.0.1:{fresh_port}", f"http://127.0.0.1:{old_port}"
    # An https server of the same lists, whose own certificate names a list of
    # its own: a download from it must not lead to a further download.
    crl_server = pki.leaf("crlserver", crl_urls=[rev.url + "/nested.crl"], ocsp_urls=[ocsp_url])
    rev_tls = RevocationServer(pki, tls=(crl_server.cert_path, crl_server.key_path))
    rev_tls.files = rev.files
    rev.stall.add("/stall.crl")
    leaves = {
        "good": pki.leaf("good", crl_urls=[crl], ocsp_urls=[ocsp_url]),
        "crl-revoked": pki.leaf("crlrevoked", crl_urls=[crl], ocsp_urls=[ocsp_url]),
        "ocsp-revoked": pki.leaf("ocsprevoked", crl_urls=[crl], ocsp_urls=[ocsp_url]),
        # The unreachable point comes first; the second one is still asked.
        "dp-unreachable": pki.leaf("unreachable", crl_urls=[closed, crl], ocsp_urls=[ocsp_url]),
        "dp-unreachable-then-revoked": pki.leaf("unreachablerevoked", crl_urls=[closed, crl], ocsp_urls=[ocsp_url]),
        "ocsp-stale": pki.leaf("stale", crl_urls=[crl], ocsp_urls=[rev.url + "/stale"]),
        "ocsp-no-next-update": pki.leaf("nonextupdate", crl_urls=[crl], ocsp_urls=[fresh_url]),
        "ocsp-no-next-update-old": pki.leaf("nonextupdateold", crl_urls=[crl], ocsp_urls=[old_url]),
        "crl-wrong-ca": pki.leaf("wrongca", crl_urls=[rev.url + "/forged.crl"], ocsp_urls=[ocsp_url]),
        "ip-only": pki.leaf("iponly", sans=["127.0.0.1"], crl_urls=[crl], ocsp_urls=[ocsp_url], cn="xyz ip only"),
        "wrong-name": pki.leaf("wrongname", sans=["other.invalid"], crl_urls=[crl], ocsp_urls=[ocsp_url],
                               cn="other.invalid"),
        "unknown-ca": pki.self_signed_leaf("unknownca"),
        "counted": pki.leaf("counted", crl_urls=[rev.url + "/counted.crl"], ocsp_urls=[ocsp_url]),
        "via-https": pki.leaf("viahttps", crl_urls=[rev_tls.url + "/inter.crl"], ocsp_urls=[ocsp_url]),
        "stalled": pki.leaf("stalled", crl_urls=[rev.url + "/stall.crl"], ocsp_urls=[ocsp_url]),
    }
    rev.files["/inter.crl"] = pki.crl(revoked=[leaves[n].cert.serial_number
                                               for n in ("crl-revoked", "dp-unreachable-then-revoked")])
    rev.files["/counted.crl"] = pki.crl()
    rev.files["/nested.crl"] = pki.crl()
    # Names the intermediate as its issuer but is signed by the other CA, whose
    # certificate is in the trust file too.
    rev.files["/forged.crl"] = pki.crl(signer=pki.other, issuer_name=pki.inter.cert.subject)
    rev.stale_cert = leaves["ocsp-stale"].cert
    index = pki.ocsp_index(good=[leaf.cert.serial_number for name, leaf in leaves.items() if name != "ocsp-revoked"],
                           revoked=[leaves["ocsp-revoked"].cert.serial_number])
    responder = OcspResponder(pki, index, ocsp_port)
    responders = [responder, OcspResponder(pki, index, fresh_port, next_update=False),
                  OcspResponder(pki, index, old_port, next_update=False, clock_offset="-30d")]
    gws = {}
    try:
        for name, leaf in leaves.items():
            gws[name] = RunningGateway(d / f"gw-{name}", cert=leaf.cert_path, key=leaf.key_path)
        yield {"pki": pki, "rev": rev, "rev_tls": rev_tls, "gws": gws, "closed": closed, "crl": crl, "stale": rev.url + "/stale",
               "forged": rev.url + "/forged.crl", "old": old_url}
    finally:
        for g in gws.values():
            g.stop()
        for r in responders:
            r.stop()
        rev_tls.stop()
        rev.stop()


def cert_status(gw):
    """The CERT= value of the client attributes of the gateway's first Connect."""
    conn = gw.connections()[-1]
    msgs = gw.received(conn, wait_for=lambda ms: any(m["kind_name"] == "Connect" for m in ms))
    connect = [m for m in msgs if m["kind_name"] == "Connect"][0]
    attrs = [p for p in connect["parcels"] if p["name"] == "PCLCLIENTATTRIBUTES"][0]["attributes"]
    found = [m.group(1) for v in attrs.values() if isinstance(v, str) for m in [re.search(r"CERT=([^;]*);", v)] if m]
    assert len(found) == 1, attrs
    return found[0]


def refusal_lines(err):
    """The verdict line and the numbered problem lines of a refusal."""
    out = []
    for line in err.splitlines():
        if "TLS certificate verification failed for sslmode=" in line:
            out.append(line[line.index("TLS certificate"):])
        m = re.match(r"^(?:Caused by )?(?:\[[^\]]*\] )*(Error \d+ of \d+: )(?:\[[^\]]*\] )*(.*)$", line)
        if m:
            out.append(m.group(1) + m.group(2))
    return out


OK = "V,PA,DU,SR,CY,HY,RY,IY,FY,SA"

# (sslmode, sslcrc, certificate case, host) -> status text of a logon, or the refusal's lines.
# The certificate case names the server certificate and with it its CRL/OCSP case.
CASES = [
    ("REQUIRE", "ALLOW", "good", "localhost", OK),
    ("VERIFY-CA", "ALLOW", "good", "localhost", OK),
    ("VERIFY-FULL", "ALLOW", "good", "localhost", OK),
    ("verify-full", "REQUIRE", "good", "localhost", OK),
    # Unknown CA: REQUIRE logs on and says so; VERIFY-CA refuses.
    ("REQUIRE", "ALLOW", "unknown-ca", "localhost", "V,PR,DU,SR,CN,HY,RY,IN,FN,SA"),
    ("VERIFY-CA", "ALLOW", "unknown-ca", "localhost", [
        "TLS certificate verification failed for sslmode=VERIFY-CA",
        "Error 1 of 2: x509: self-signed certificate",
        "Error 2 of 2: x509: self-signed certificate"]),
    # Wrong host name.
    ("VERIFY-CA", "ALLOW", "wrong-name", "localhost", "V,PA,DU,SR,CY,HN,RN,IN,FN,SA"),
    ("VERIFY-FULL", "ALLOW", "wrong-name", "localhost", [
        "TLS certificate verification failed for sslmode=VERIFY-FULL",
        "Error 1 of 4: Hostname localhost does not match Subject CN other.invalid",
        "Error 2 of 4: Hostname localhost does not match any SANs from certificate: [other.invalid]",
        "Error 3 of 4: IP Address 127.0.0.1 does not match Subject CN other.invalid",
        "Error 4 of 4: IP Address 127.0.0.1 does not match any SANs from certificate: [other.invalid]"]),
    # An IP-only certificate: the address decides only when the user gave it.
    ("VERIFY-FULL", "ALLOW", "ip-only", "localhost", [
        "TLS certificate verification failed for sslmode=VERIFY-FULL",
        "Error 1 of 2: Hostname localhost does not match Subject CN xyz ip only",
        "Error 2 of 2: Hostname localhost does not match any SANs from certificate: [127.0.0.1]"]),
    ("VERIFY-FULL", "ALLOW", "ip-only", "127.0.0.1", "V,PA,DU,SR,CY,HU,RU,IY,FY,SA"),
    # Revoked in the list / by the responder: refused under both sslcrc values.
    ("VERIFY-FULL", "ALLOW", "crl-revoked", "localhost", [
        "TLS certificate verification failed for sslmode=VERIFY-FULL",
        "Error 1 of 1: Certificate has been revoked by CRL"]),
    ("VERIFY-CA", "REQUIRE", "crl-revoked", "localhost", OK),  # no revocation check below VERIFY-FULL
    ("VERIFY-FULL", "ALLOW", "ocsp-revoked", "localhost", [
        "TLS certificate verification failed for sslmode=VERIFY-FULL",
        "Error 1 of 1: Certificate has been revoked by OCSP"]),
    # An unreachable distribution point: tolerated under ALLOW, refused under REQUIRE.
    ("VERIFY-FULL", "ALLOW", "dp-unreachable", "localhost", "V,PA,DU,SR,CY,HY,RY,IY,FY,SU"),
    ("VERIFY-FULL", "REQUIRE", "dp-unreachable", "localhost", [
        "TLS certificate verification failed for sslmode=VERIFY-FULL",
        "Error 1 of 1: Unable to download revocation list from URL {closed}"]),
    # The list of the second point still counts after the first gave no verdict.
    ("VERIFY-FULL", "ALLOW", "dp-unreachable-then-revoked", "localhost", [
        "TLS certificate verification failed for sslmode=VERIFY-FULL",
        "Error 1 of 1: Certificate has been revoked by CRL"]),
    # A stale responder answer gives no verdict.
    ("VERIFY-FULL", "ALLOW", "ocsp-stale", "localhost", "V,PA,DU,SR,CY,HY,RY,IY,FY,SU"),
    ("VERIFY-FULL", "REQUIRE", "ocsp-stale", "localhost", [
        "TLS certificate verification failed for sslmode=VERIFY-FULL",
        "Error 1 of 2: Could not parse OCSP response from URL {stale}",
        "Error 2 of 2: Could not determine OCSP Status"]),
    # An answer without a next update counts while it is fresh; 30 days old it
    # gives no verdict (a recorded answer cannot outlive a revocation for ever).
    ("VERIFY-FULL", "REQUIRE", "ocsp-no-next-update", "localhost", OK),
    ("VERIFY-FULL", "ALLOW", "ocsp-no-next-update-old", "localhost", "V,PA,DU,SR,CY,HY,RY,IY,FY,SU"),
    ("VERIFY-FULL", "REQUIRE", "ocsp-no-next-update-old", "localhost", [
        "TLS certificate verification failed for sslmode=VERIFY-FULL",
        "Error 1 of 2: Could not parse OCSP response from URL {old}",
        "Error 2 of 2: Could not determine OCSP Status"]),
    # A list signed by another CA (though named for the right one) does not count.
    ("VERIFY-FULL", "ALLOW", "crl-wrong-ca", "localhost", "V,PA,DU,SR,CY,HY,RY,IY,FY,SU"),
    ("VERIFY-FULL", "REQUIRE", "crl-wrong-ca", "localhost", [
        "TLS certificate verification failed for sslmode=VERIFY-FULL",
        "Error 1 of 1: Unable to verify revocation list signature"]),
]


@pytest.mark.parametrize("sslmode,sslcrc,case,host,expected", CASES,
                         ids=[f"{c[0]}-{c[1]}-{c[2]}-{c[3]}" for c in CASES])
def test_certificate_table(api, world, sslmode, sslcrc, case, host, expected):
    gw = world["gws"][case]
    n_upgrades = len(gw.entries("upgrade"))
    err, h = api.create(gw.tls_params(sslmode=sslmode, sslcrc=sslcrc, host=host, sslca=world["pki"].ca_with_other,
                                      logon_timeout=round(HANG_GUARD)))
    if isinstance(expected, str):
        assert err is None, err
        assert api.close(h) is None
        assert cert_status(gw) == expected
        assert len(expected) == 28
    else:
        assert h == 0 and err
        assert refusal_lines(err) == [line.format(**world) for line in expected], err
        # Refused before the WebSocket upgrade.
        assert len(gw.entries("upgrade")) == n_upgrades


def test_two_connects_within_a_minute_fetch_the_list_once(api, world):
    gw = world["gws"]["counted"]
    for _ in range(2):
        err, h = api.create(gw.tls_params(sslmode="VERIFY-FULL", sslcrc="REQUIRE", host="localhost",
                                          sslca=world["pki"].ca_with_other))
        assert err is None, err
        assert api.close(h) is None
        assert cert_status(gw) == OK
    assert world["rev"].counts.get("/counted.crl") == 1


def test_a_download_over_https_checks_that_server_but_not_its_revocation(api, world):
    gw = world["gws"]["via-https"]
    err, h = api.create(gw.tls_params(sslmode="VERIFY-FULL", sslcrc="REQUIRE", host="localhost",
                                      sslca=world["pki"].ca_with_other))
    assert err is None, err
    assert api.close(h) is None
    assert cert_status(gw) == OK
    assert world["rev_tls"].counts.get("/inter.crl") == 1
    assert "/nested.crl" not in world["rev"].counts


def test_revocation_downloads_stay_within_the_logon_deadline(api, world):
    gw = world["gws"]["stalled"]
    start = time.monotonic()
    err, h = api.create(gw.tls_params(sslmode="VERIFY-FULL", sslcrc="ALLOW", host="localhost",
                                      sslca=world["pki"].ca_with_other, logon_timeout=3))
    elapsed = time.monotonic() - start
    assert h == 0 and err
    # The list comes after 20 s and the HTTP client's own bound on a read is
    # 15 s: a logon that ends before that bound was ended by its deadline.
    assert elapsed < HTTP_READ_BOUND, elapsed
    assert world["rev"].counts.get("/stall.crl") == 1


def test_debug_log_describes_the_certificates_and_the_verdicts(lib_path, world):
    gw = world["gws"]["good"]
    params = gw.tls_params(sslmode="VERIFY-FULL", host="localhost", sslca=world["pki"].ca_with_other, log=2)
    results, out = run_calls(lib_path, [{"op": "create", "params": params}, {"op": "close"}])
    assert [r["err"] for r in results] == [None, None], results
    for text in ["state.PeerCertificates 1 of 1 which is the peer certificate",
                 "  Subject Alternative Names (SANs) are localhost, 127.0.0.1",
                 "  |  CRLDistributionPoints: [", "sslmode=VERIFY-CA would accept this connection",
                 "checkRevocationStatus: Certificate has been accepted",
                 "sslmode=VERIFY_FULL would accept this connection", "sCertStatus=" + OK]:
        assert text in out, text


def test_a_ca_directory_is_a_trust_source_of_its_own(api, world, tmp_path):
    pki = world["pki"]
    (tmp_path / "root.pem").write_bytes(pki.root.pem())
    (tmp_path / "inter.pem").write_bytes(pki.inter.pem())
    (tmp_path / "inter.crt").write_bytes(b"not a certificate")  # only *.pem files are read
    gw = world["gws"]["good"]
    err, h = api.create(gw.tls_params(sslmode="VERIFY-FULL", host="localhost", sslcapath=str(tmp_path)))
    assert err is None, err
    assert api.close(h) is None
    assert cert_status(gw) == "V,PU,DA,SR,CY,HY,RY,IY,FY,SA"
