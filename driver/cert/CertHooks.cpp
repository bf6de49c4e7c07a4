#include "driver/cert/CertHooks.h"

#include "driver/cert/Revocation.h"
#include "driver/net/HttpClient.h"
#include "driver/protocol/Logging.h"
#include "driver/session/ConParams.h"
#include "driver/startup/Startup.h"

namespace ostrelda {
namespace {

// Set while this thread downloads a list or asks a responder: the https check
// of that server then skips the revocation check.
thread_local int t_nRevocationFetches = 0;

struct RevocationFetchScope {
  RevocationFetchScope() { ++t_nRevocationFetches; }
  ~RevocationFetchScope() { --t_nRevocationFetches; }
  RevocationFetchScope(const RevocationFetchScope&) = delete;
  RevocationFetchScope& operator=(const RevocationFetchScope&) = delete;
};

}  // namespace

CertCheckParams certCheckParams(const ConParams& params) {
  CertCheckParams p;
  p.sSSLMode = params.M_sSSLMode;
  p.nSSLModeLevel = params.m_nSSLModeLevel;
  p.sCAFile = params.M_sSSLCAFile;
  p.sCAPath = params.M_sSSLCAPath;
  p.uLog = params.M_uLog;
  p.bSoftFail = params.m_bSSLCRCSoftFail;
  p.bCRL = params.M_bSSLCRL;
  p.bOCSP = params.M_bSSLOCSP;
  return p;
}

RevocationFetch makeRevocationFetch(const ConParams& params, NetDeadline tDeadline) {
  return [&params, tDeadline](std::string_view sMethod, std::string_view sURL, const HttpHeaderList& aasHeaders,
                              std::optional<std::span<const uint8_t>> abyBody) {
    HttpLimits limits;
    limits.tDeadline = tDeadline;
    RevocationFetchScope scope;
    return DoHttpRequest(params, sMethod, sURL, aasHeaders, abyBody, limits);
  };
}

Error checkCertForThread(std::string_view sConnText, const ConParams& params, const Stream& stream,
                         const socketAddress& addr, NetDeadline tDeadline, std::string& sCertStatus) {
  OST_TRACE_LOG(params.M_uLog, "> enter checkCertForThread {} thread={}", sConnText, addr.String());
  CertCheckResult r = checkCert(certCheckParams(params), stream, addr, makeRevocationFetch(params, tDeadline));
  OST_TRACE_LOG(params.M_uLog, "< leave checkCertForThread {} thread={}", sConnText, addr.String());
  sCertStatus = std::move(r.sCertStatus);
  return r.err;
}

Error checkHttpsServerCert(const ConParams& params, const socketAddress& addr, const Stream& stream) {
  CertCheckParams p = certCheckParams(params);
  if (t_nRevocationFetches > 0) {
    p.bCRL = false;
    p.bOCSP = false;
  }
  return checkCert(p, stream, addr, makeRevocationFetch(params, NetDeadline{})).err;
}

void startupCrlCache() {
  (void)g_crlCache();
  setHttpsCertCheck(
      [](const ConParams& params, const socketAddress& addr, Stream& stream) {
        return checkHttpsServerCert(params, addr, stream);
      });
}

}  // namespace ostrelda
