/*
 * Connects the certificate check to the network layer: it copies the connection options into
 * CertCheckParams, wraps the HTTP client as the revocation fetch, and installs the database and
 * https checks. A thread-local counter, raised while a fetch runs, lets the https check that the
 * HTTP client makes during that fetch switch off CRL and OCSP, so revocation downloads never nest.
 */
#include "driver/cert/CertHooks.h"

#include "base/Logging.h"
#include "driver/cert/Revocation.h"
#include "driver/net/HttpClient.h"
#include "driver/net/ServerCertCheck.h"

namespace ostrelda {
namespace {

// Set while this thread downloads a list or asks a responder: the https check
// of that server then skips the revocation check.
thread_local int t_nRevocationFetches = 0;

// Raises the counter for exactly the lifetime of one fetch, on every way out, exceptions included.
struct RevocationFetchScope {
  RevocationFetchScope() { ++t_nRevocationFetches; }
  ~RevocationFetchScope() { --t_nRevocationFetches; }
  RevocationFetchScope(const RevocationFetchScope&) = delete;
  RevocationFetchScope& operator=(const RevocationFetchScope&) = delete;
};

}  // namespace

CertCheckParams certCheckParams(const NetOptions& options) {
  CertCheckParams p;
  p.sSSLMode = options.M_sSSLMode;
  p.nSSLModeLevel = options.m_nSSLModeLevel;
  p.sCAFile = options.M_sSSLCAFile;
  p.sCAPath = options.M_sSSLCAPath;
  p.uLog = options.M_uLog;
  p.bSoftFail = options.m_bSSLCRCSoftFail;
  p.bCRL = options.M_bSSLCRL;
  p.bOCSP = options.M_bSSLOCSP;
  return p;
}

RevocationFetch makeRevocationFetch(const NetOptions& options, NetDeadline tDeadline) {
  // options is captured by reference, so the returned fetch must not outlive it.
  return [&options, tDeadline](std::string_view sMethod, std::string_view sURL, const HttpHeaderList& aasHeaders,
                               std::optional<std::span<const uint8_t>> abyBody) {
    HttpLimits limits;
    limits.tDeadline = tDeadline;
    RevocationFetchScope scope;
    return DoHttpRequest(options, sMethod, sURL, aasHeaders, abyBody, limits);
  };
}

Error checkCertForThread(const NetOptions& options, const socketAddress& addr, const Stream& stream,
                         NetDeadline tDeadline, std::string& sCertStatus) {
  OST_TRACE_LOG(options.M_uLog, "> enter checkCertForThread thread={}", addr.String());
  OST_TRACE_LEAVE(options.M_uLog, "< leave checkCertForThread thread={}", addr.String());
  CertCheckResult r = checkCert(certCheckParams(options), stream, addr, makeRevocationFetch(options, tDeadline));
  sCertStatus = std::move(r.sCertStatus);
  return r.err;
}

Error checkHttpsServerCert(const NetOptions& options, const socketAddress& addr, const Stream& stream) {
  CertCheckParams p = certCheckParams(options);
  // A nonzero count means this connection serves a revocation download of an outer check on the
  // same thread.
  if (t_nRevocationFetches > 0) {
    p.bCRL = false;
    p.bOCSP = false;
  }
  return checkCert(p, stream, addr, makeRevocationFetch(options, NetDeadline{})).err;
}

void startupCertChecks() {
  (void)g_crlCache();
  // The list cache is created first, before the checks that use it are installed.
  setHttpsCertCheck([](const NetOptions& options, const socketAddress& addr, Stream& stream) {
    return checkHttpsServerCert(options, addr, stream);
  });
  setServerCertCheck(checkCertForThread);
}

}  // namespace ostrelda
