// The server-certificate check run after every TLS handshake.
//
// The TLS client verifies nothing; checkCert judges the certificates the
// server sent by the sslmode ladder and always yields the 28-character status
// text sent later in the client attributes ("V,PU,DU,SA,CY,HY,RY,IN,FY,SA").
// It fails only when a configured CA file or directory cannot be used, or when
// sslmode is VERIFY-CA / VERIFY-FULL and that test fails ("TLS certificate
// verification failed for sslmode=..." caused by the numbered problems).
//
// Each peer certificate is verified on its own (no intermediates from the
// server) against three trust sources: the sslca file, the *.pem files of
// sslcapath and the system store. VERIFY-CA needs every validity period to
// hold and one source that verified every peer certificate (a server that
// sent no certificate never passes). VERIFY-FULL further needs the host name
// the user gave to match the subject CN or a SAN, or, only when the user gave
// a literal IP address, that address to match; a name pattern with "*" never
// matches an IP address. At VERIFY-FULL the revocation check (Revocation.h)
// must also pass.
//
// Keeps no state: the CA files are read for every check. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "driver/net/HttpClient.h"
#include "driver/net/SocketAddress.h"
#include "driver/net/Stream.h"
#include "base/Error.h"

namespace ostrelda {

// What the check reads of the connection parameters.
struct CertCheckParams {
  std::string sSSLMode;    // as the user wrote it (quoted in the failure text)
  int nSSLModeLevel = 0;   // 1 DISABLE .. 5 VERIFY-CA, 6 VERIFY-FULL
  std::string sCAFile;     // sslca; empty: none
  std::string sCAPath;     // sslcapath; empty: none
  uint64_t uLog = 0;
  bool bSoftFail = true;   // sslcrc ALLOW
  bool bCRL = true;        // sslcrl
  bool bOCSP = true;       // sslocsp
};

// One HTTP exchange of the revocation checks (GET of a list, POST to a
// responder). The caller binds the connection's transport settings and the
// logon's deadline.
using RevocationFetch = std::function<HttpResponse(std::string_view sMethod, std::string_view sURL,
                                                   const HttpHeaderList& aasHeaders,
                                                   std::optional<std::span<const uint8_t>> abyBody)>;

// A verified chain: the checked certificate first, a trusted certificate last.
using CertChain = std::vector<X509Ptr>;

struct X509StoreFree {
  void operator()(X509_STORE* p) const noexcept { X509_STORE_free(p); }
};
using CertPool = std::unique_ptr<X509_STORE, X509StoreFree>;

// What the TLS socket tells after its handshake.
struct PeerTlsState {
  TlsConnectionInfo info;
  std::vector<X509Ptr> aCerts;  // in the order sent; the first is the server's own
};

struct CertCheckResult {
  std::string sCertStatus;  // empty only when a CA source could not be used
  Error err;
};

CertCheckResult checkCert(const CertCheckParams& params, const PeerTlsState& peer, const socketAddress& addr,
                          const RevocationFetch& fetch);
CertCheckResult checkCert(const CertCheckParams& params, const Stream& stream, const socketAddress& addr,
                          const RevocationFetch& fetch);

// ---- the pieces, for the revocation check, the descriptions and tests ----

// Empty list / path: no pool, no error.
Result<std::optional<CertPool>> createCertPoolFromPEMFiles(const std::vector<std::string>& asPaths);
Result<std::optional<CertPool>> createCertPoolFromPEMDirectory(const std::string& sPath);
// The "*.pem" files of a directory in name order, with the directory errors above.
Result<std::vector<std::string>> listPEMFiles(const std::string& sPath);
// The certificates of the PEM blocks labelled exactly "CERTIFICATE" without
// headers; other blocks and unparsable ones are skipped.
std::vector<X509Ptr> readPEMCertificates(std::span<const uint8_t> abyPEM);
// The whole file; "Unable to read PEM file PATH" caused by the failure.
Result<std::vector<uint8_t>> readPEMFile(const std::string& sPath);

// Verifies one certificate against the roots alone (no intermediates, any
// key usage, now); pStore null: the system store.
Result<CertChain> verifyCert(X509* pCert, X509_STORE* pStore);

// The validity-period problem of a certificate, or none.
Error checkValidity(X509* pCert);
// "not available", or "FROM to TO" in the layout 2006-01-02.15:04:05.000 (UTC).
std::string formatDateRange(X509* pCert);

// DNS names then IP addresses of the subject alternative names.
std::vector<std::string> extractSANsFromCert(X509* pCert);
// The URIs of the CRL distribution points' full names, and the OCSP
// responder URLs, in certificate order.
std::vector<std::string> certCRLDistributionPoints(X509* pCert);
std::vector<std::string> certOCSPServers(X509* pCert);
// The subject's common name ("" when none).
std::string subjectCommonName(X509* pCert);
std::string convertHostNamePatternToRegexPattern(std::string_view sPattern);
// Problems of matching sHostName against the certificate; empty: it matched.
std::vector<Error> getCertHostNameProblems(uint64_t uLog, X509* pCert, std::string_view sTitle,
                                           std::string_view sHostName);

// The canonical text of an IP address ("" when s is not one).
std::string canonicalIPAddress(std::string_view s);

}  // namespace ostrelda
