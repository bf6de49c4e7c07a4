/*
 * Decides whether the peer certificates are revoked, for checkCert at VERIFY-FULL.
 * checkRevocationStatus takes each verified chain in turn and runs verifyCRL, then verifyOCSP, on
 * its first certificate; either one reporting not good ends the check at once. CRLs come through
 * the caller's fetch, are kept in a process-wide cache keyed by URL, and count only when signed by
 * the certificate's issuer from the chain or the configured CA files. OCSP answers must be signed
 * by or through the chain's issuer and be current. A found revocation always fails; other problems
 * are collected and pass only under sslcrc ALLOW.
 */
#include "driver/cert/Revocation.h"

#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include "driver/protocol/Errors.h"
#include "base/Logging.h"

namespace ostrelda {
namespace {

// Seconds of clock skew allowed on a responder's this/next update times.
constexpr long kOcspClockSkewSeconds = 300;
// The oldest this-update accepted in an answer without a next-update time.
// Such an answer says newer information is always available, so its age is
// its only measure of freshness. The responder is asked at each logon: one
// that signs on demand answers seconds old, and one that signs ahead of time
// and renews daily still passes, while a recorded answer replays for at most
// a day after a revocation (without a limit it would replay for ever).
constexpr long kOcspMaxAgeWithoutNextUpdateSeconds = 24 * 60 * 60;

// Uses the oldest queued OpenSSL error for the text and drops the rest, so no stale error reaches
// a later call; with an empty queue only sWhat is returned.
std::string opensslErrorText(std::string_view sWhat) {
  const unsigned long uErr = ERR_get_error();
  ERR_clear_error();
  if (uErr == 0) return std::string(sWhat);
  char buf[256];
  ERR_error_string_n(uErr, buf, sizeof buf);
  return fmt::format("{}: {}", sWhat, buf);
}

std::string softText(bool bSoftFail) { return bSoftFail ? "ALLOW" : "REQUIRE"; }

// The standard checks of a candidate issuer of a list, and that it is the
// checked certificate's issuer: the list names it, it signed the
// certificate, and the list verifies with its key.
bool listSignedByIssuerOf(X509_CRL* pList, X509* pCert, X509* pCandidate) {
  const X509_NAME* pSubject = X509_get_subject_name(pCandidate);
  if (X509_NAME_cmp(X509_CRL_get_issuer(pList), pSubject) != 0) return false;
  if (X509_NAME_cmp(X509_get_issuer_name(pCert), pSubject) != 0) return false;
  // A v3 certificate (version value 2) or one carrying basic constraints must be a CA; a v1
  // certificate without them is accepted as it is.
  if (X509_get_version(pCandidate) >= 2 || X509_get_extension_flags(pCandidate) & EXFLAG_BCONS) {
    if (X509_check_ca(pCandidate) < 1) return false;
  }
  // A key-usage extension, when present, must allow CRL signing.
  if ((X509_get_extension_flags(pCandidate) & EXFLAG_KUSAGE) && !(X509_get_key_usage(pCandidate) & KU_CRL_SIGN)) {
    return false;
  }
  EVP_PKEY* pKey = X509_get0_pubkey(pCandidate);
  // Both signatures must verify with the candidate's key: the certificate's proves the candidate
  // signed it, the list's proves the candidate issued the list.
  const bool bOK = pKey != nullptr && X509_verify(pCert, pKey) == 1 && X509_CRL_verify(pList, pKey) == 1;
  ERR_clear_error();
  return bOK;
}

// Matches by serial number alone, in a linear scan of the revoked entries.
bool serialRevoked(X509_CRL* pList, X509* pCert) {
  const ASN1_INTEGER* pSerial = X509_get0_serialNumber(pCert);
  STACK_OF(X509_REVOKED)* pRevoked = X509_CRL_get_REVOKED(pList);
  for (int i = 0; i < sk_X509_REVOKED_num(pRevoked); ++i) {
    if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(pRevoked, i)), pSerial) == 0) return true;
  }
  return false;
}

// Log text of a list's next-update time; "none" when the list has none.
std::string formatNextUpdate(const ASN1_TIME* t) {
  if (t == nullptr) return "none";
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "?";
  ASN1_TIME_print(bio, t);
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(bio);
  return s;
}

struct OcspRequestFree {
  void operator()(OCSP_REQUEST* p) const noexcept { OCSP_REQUEST_free(p); }
};
struct OcspCertIdFree {
  void operator()(OCSP_CERTID* p) const noexcept { OCSP_CERTID_free(p); }
};

// Other covers any status that is neither good nor revoked, such as unknown.
enum class OcspStatus { Good, Revoked, Other };

// Parses and verifies one responder answer for the certificate id.
Result<OcspStatus> readOcspResponse(std::span<const uint8_t> aby, OCSP_CERTID* pId, X509* pIssuer) {
  const unsigned char* p = aby.data();
  OCSP_RESPONSE* pResp = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(aby.size()));
  // A parse failure carries the library's error text.
  if (pResp == nullptr) return Error::make(opensslErrorText("OCSP response does not parse"));
  Result<OcspStatus> out = Error::make("OCSP response is not usable");
  OCSP_BASICRESP* pBasic = nullptr;
  X509_STORE* pStore = nullptr;
  STACK_OF(X509)* pCerts = nullptr;
  // A single pass whose breaks all reach the shared cleanup below, so every exit frees the same
  // objects.
  do {
    const int nStatus = OCSP_response_status(pResp);
    if (nStatus != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
      out = Error::make(fmt::format("OCSP responder status {}", OCSP_response_status_str(nStatus)));
      break;
    }
    pBasic = OCSP_response_get1_basic(pResp);
    if (pBasic == nullptr) {
      out = Error::make(opensslErrorText("OCSP response holds no basic response"));
      break;
    }
    // The issuer is the only anchor: the signer is the issuer itself or a
    // certificate the issuer signed for OCSP signing (checked by the library).
    pStore = X509_STORE_new();
    pCerts = sk_X509_new_null();
    if (pStore == nullptr || pCerts == nullptr || X509_STORE_add_cert(pStore, pIssuer) != 1 ||
        sk_X509_push(pCerts, pIssuer) <= 0) {
      out = Error::make("out of memory");
      break;
    }
    // The issuer is usually not self-signed, so the partial-chain flag lets it stand alone as the
    // anchor; putting it in pCerts as well lets the library find it as the signer.
    X509_STORE_set_flags(pStore, X509_V_FLAG_PARTIAL_CHAIN);
    if (OCSP_basic_verify(pBasic, pCerts, pStore, 0) != 1) {
      out = Error::make(opensslErrorText("OCSP response signature does not verify"));
      break;
    }
    int nCertStatus = 0, nReason = 0;
    ASN1_GENERALIZEDTIME *pRevTime = nullptr, *pThis = nullptr, *pNext = nullptr;
    if (OCSP_resp_find_status(pBasic, pId, &nCertStatus, &nReason, &pRevTime, &pThis, &pNext) != 1) {
      out = Error::make("OCSP response has no entry for the certificate");
      break;
    }
    // -1 tells OCSP_check_validity to apply no age limit when a next-update time bounds the
    // answer. Without one, an answer whose this-update is 25 hours old exceeds 86400 seconds and
    // is rejected. Both times get 300 seconds of skew.
    const long nMaxAge = pNext == nullptr ? kOcspMaxAgeWithoutNextUpdateSeconds : -1;
    if (OCSP_check_validity(pThis, pNext, kOcspClockSkewSeconds, nMaxAge) != 1) {
      out = Error::make(opensslErrorText("OCSP response is not current"));
      break;
    }
    // The entry's status counts only after the signature and freshness tests have passed.
    out = nCertStatus == V_OCSP_CERTSTATUS_GOOD      ? OcspStatus::Good
          : nCertStatus == V_OCSP_CERTSTATUS_REVOKED ? OcspStatus::Revoked
                                                     : OcspStatus::Other;
  } while (false);
  sk_X509_free(pCerts);  // the issuer's reference stays with its chain
  X509_STORE_free(pStore);
  OCSP_BASICRESP_free(pBasic);
  OCSP_RESPONSE_free(pResp);
  ERR_clear_error();
  return out;
}

}  // namespace

// ---- the cache ----

crlCache& g_crlCache() {
  // A function-local static, so the first call creates it exactly once, even when threads race.
  static crlCache* s_p = new crlCache();  // lives for the process
  return *s_p;
}

void crlCache::deleteExpiredEntries(Clock::time_point tNow) {
  std::unique_lock lock(m_mutex);
  // An entry whose expiry equals tNow is kept; only strictly earlier ones go.
  std::erase_if(m_entries, [tNow](const auto& kv) { return kv.second.m_timeExpire < tNow; });
}

void crlCache::addToCache(const std::string& sURL, RevocationList list, std::chrono::seconds ttl,
                          Clock::time_point tNow) {
  // Pruning takes the lock itself, so it runs before this function locks; another thread may act
  // between the two.
  deleteExpiredEntries(tNow);
  std::unique_lock lock(m_mutex);
  // Eviction happens only when full and the URL is new: the entry expiring first is dropped, so
  // the map never exceeds kCrlCacheCapacity. A known URL is simply overwritten with a fresh
  // expiry.
  if (m_entries.size() >= kCrlCacheCapacity && m_entries.find(sURL) == m_entries.end()) {
    auto itFirst = m_entries.begin();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
      if (it->second.m_timeExpire < itFirst->second.m_timeExpire) itFirst = it;
    }
    m_entries.erase(itFirst);
  }
  // The expiry is tNow + ttl, whatever next-update the list itself states.
  m_entries[sURL] = crlCacheEntry{tNow + ttl, std::move(list)};
}

RevocationList crlCache::readCache(const std::string& sURL, Clock::time_point tNow) {
  deleteExpiredEntries(tNow);
  std::shared_lock lock(m_mutex);
  auto it = m_entries.find(sURL);
  // A missing URL gives an empty RevocationList, which tests false in the caller.
  return it == m_entries.end() ? RevocationList() : it->second.m_revocationList;
}

size_t crlCache::size() const {
  std::shared_lock lock(m_mutex);
  return m_entries.size();
}

void crlCache::clear() {
  std::unique_lock lock(m_mutex);
  m_entries.clear();
}

// ---- CRL ----

Result<RevocationList> downloadRevocationList(const CertCheckParams& params, const std::string& sURL,
                                              const RevocationFetch& fetch) {
  const uint64_t uLog = params.uLog;
  OST_TRACE_LOG(uLog, "> enter downloadRevocationList sURL={}", sURL);
  OST_TRACE_LEAVE(uLog, "< leave downloadRevocationList sURL={}", sURL);

  // A cached list skips the download, but verifyCRL still checks its signature and freshness on
  // every use.
  if (RevocationList list = g_crlCache().readCache(sURL, crlCache::Clock::now())) return list;
  // Without a fetch the error has no cause.
  if (!fetch) return formatError(Error(), "Unable to download revocation list from URL {}", sURL);
  HttpResponse resp = fetch("GET", sURL, {}, std::nullopt);
  if (resp.err) return formatError(resp.err, "Unable to download revocation list from URL {}", sURL);
  if (resp.nRespCode != 200) {
    return formatError(Error(), "Download revocation list error code {} from URL {}", resp.nRespCode, sURL);
  }
  const unsigned char* p = resp.abyRespBody.data();
  // The body must be a DER-encoded list; any other data fails to parse.
  X509_CRL* pList = d2i_X509_CRL(nullptr, &p, static_cast<long>(resp.abyRespBody.size()));
  if (pList == nullptr) {
    return formatError(Error::make(opensslErrorText("x509: revocation list does not parse")),
                       "Unable to download revocation list from URL {}", sURL);
  }
  RevocationList list(pList, X509CrlFree());
  // Only lists that parsed are cached, so a failed download is tried again at the next check.
  g_crlCache().addToCache(sURL, list, kCrlCacheTTL, crlCache::Clock::now());
  return list;
}

Error verifyRevocationListSignature(const CertCheckParams& params, X509_CRL* pList, const CertChain& chain) {
  const uint64_t uLog = params.uLog;
  OST_TRACE_LOG(uLog, "> enter verifyRevocationListSignature");
  OST_TRACE_LEAVE(uLog, "< leave verifyRevocationListSignature");

  // front() is the checked certificate, so candidates start at index 1; verifyCRL ensures the
  // chain is not empty.
  X509* pCert = chain.front().get();
  for (size_t i = 1; i < chain.size(); ++i) {
    if (listSignedByIssuerOf(pList, pCert, chain[i].get())) return {};
  }
  // Then the configured CA file and the *.pem files of the CA directory, in that order; the system
  // store is not searched.
  std::vector<std::string> asFiles;
  if (!params.sCAFile.empty()) asFiles.push_back(params.sCAFile);
  if (!params.sCAPath.empty()) {
    Result<std::vector<std::string>> asDir = listPEMFiles(params.sCAPath);
    // A directory that cannot be listed ends the search with its error, while a single unreadable
    // file is skipped.
    if (!asDir) return asDir.error();
    asFiles.insert(asFiles.end(), asDir->begin(), asDir->end());
  }
  for (const std::string& sFile : asFiles) {
    Result<std::vector<uint8_t>> aby = readPEMFile(sFile);
    if (!aby) continue;
    for (const X509Ptr& pCandidate : readPEMCertificates(aby.value())) {
      if (listSignedByIssuerOf(pList, pCert, pCandidate.get())) return {};
    }
  }
  return formatError(Error(), "Unable to verify revocation list signature");
}

RevocationResult verifyCRL(const CertCheckParams& params, const CertChain& chain, const RevocationFetch& fetch) {
  const uint64_t uLog = params.uLog;
  OST_TRACE_LOG(uLog, "> enter verifyCRL M_bSSLCRL={}", params.bCRL);
  OST_TRACE_LEAVE(uLog, "< leave verifyCRL M_bSSLCRL={}", params.bCRL);

  RevocationResult r;
  // Switched off: the untouched default result, with no problems.
  if (!params.bCRL) {
    OST_DEBUG_LOG(uLog, "verifyCRL: skip CRL check because M_bSSLCRL={}", params.bCRL);
    return r;
  }
  if (chain.empty()) {
    OST_DEBUG_LOG(uLog, "verifyCRL: skip CRL check because no certificates are available");
    return r;
  }
  OST_DEBUG_LOG(uLog, "verifyCRL: bSoftFail={}", params.bSoftFail);
  X509* pCert = chain.front().get();
  const std::vector<std::string> asURLs = certCRLDistributionPoints(pCert);
  if (asURLs.empty()) {
    OST_DEBUG_LOG(uLog, "verifyCRL: Certificate has no CRL distribution point");
    // Nothing to ask: one problem, and the verdict follows the soft-fail setting.
    return {params.bSoftFail, {formatError(Error(), "Certificate has no CRL distribution point")}};
  }
  // A point that gives no verdict is noted and the next one still asked, so
  // a revocation in any verified list is found.
  for (const std::string& sURL : asURLs) {
    Result<RevocationList> list = downloadRevocationList(params, sURL, fetch);
    if (!list) {
      OST_DEBUG_LOG(uLog, "verifyCRL: Unable to download revocation list from URL {} err={}", sURL, list.error().text());
      r.aProblems.push_back(formatError(list.error(), "Unable to download revocation list from URL {}", sURL));
      continue;
    }
    X509_CRL* pList = list->get();
    if (Error err = verifyRevocationListSignature(params, pList, chain)) {
      OST_DEBUG_LOG(uLog, "verifyCRL: Unable to verify revocation list signature err={}", err.text());
      r.aProblems.push_back(formatError(err, "Unable to verify revocation list signature"));
      continue;
    }
    // A revocation ends the check as not good even under ALLOW, and it is tested before freshness,
    // so an outdated list still counts.
    if (serialRevoked(pList, pCert)) {
      OST_DEBUG_LOG(uLog, "verifyCRL: Certificate has been revoked by CRL");
      return {false, {formatError(Error(), "Certificate has been revoked by CRL")}};
    }
    const ASN1_TIME* pNext = X509_CRL_get0_nextUpdate(pList);
    // A list without a next-update, or whose next-update is already past, is outdated.
    if (pNext == nullptr || X509_cmp_current_time(pNext) < 0) {
      OST_DEBUG_LOG(uLog, "verifyCRL: Revocation list is outdated NextUpdate={}", formatNextUpdate(pNext));
      r.aProblems.push_back(formatError(Error(), "Revocation list is outdated"));
      continue;
    }
  }
  if (r.aProblems.empty()) {
    OST_DEBUG_LOG(uLog, "verifyCRL: Certificate passed CRL check");
    return r;
  }
  // Two points, the first unreachable and the second verified, current and without the serial,
  // leave one problem, so the result is good only under ALLOW.
  r.bStatusGood = params.bSoftFail;
  return r;
}

// ---- OCSP ----

RevocationResult verifyOCSP(const CertCheckParams& params, const CertChain& chain, const RevocationFetch& fetch) {
  const uint64_t uLog = params.uLog;
  OST_TRACE_LOG(uLog, "> enter verifyOCSP M_bSSLOCSP={}", params.bOCSP);
  OST_TRACE_LEAVE(uLog, "< leave verifyOCSP M_bSSLOCSP={}", params.bOCSP);

  RevocationResult r;
  if (!params.bOCSP) {
    OST_DEBUG_LOG(uLog, "verifyOCSP: skip OCSP check because M_bSSLOCSP={}", params.bOCSP);
    return r;
  }
  if (chain.empty()) {
    OST_DEBUG_LOG(uLog, "verifyOCSP: skip OCSP check because because no certificates are available");
    return r;
  }
  OST_DEBUG_LOG(uLog, "verifyOCSP: bSoftFail={}", params.bSoftFail);
  X509* pCert = chain.front().get();
  const std::vector<std::string> asURLs = certOCSPServers(pCert);
  if (asURLs.empty()) {
    OST_DEBUG_LOG(uLog, "verifyOCSP: Certificate does not specify OCSP responder");
    return {params.bSoftFail, {formatError(Error(), "Certificate does not specify OCSP responder")}};
  }

  // The request: one SHA-1 certificate id, no nonce, no signature.
  std::vector<uint8_t> abyRequest;
  std::unique_ptr<OCSP_CERTID, OcspCertIdFree> pId;
  Error errBuild;
  // The issuer is the chain's second certificate; a chain of the certificate alone cannot build a
  // request.
  X509* pIssuer = chain.size() > 1 ? chain[1].get() : nullptr;
  if (pIssuer != nullptr) {
    pId.reset(OCSP_cert_to_id(EVP_sha1(), pCert, pIssuer));
    std::unique_ptr<OCSP_REQUEST, OcspRequestFree> pReq(OCSP_REQUEST_new());
    // The request takes ownership of the id it is given (add0), so it gets a duplicate and pId
    // stays for matching the answer; on any failure the duplicate is freed here.
    OCSP_CERTID* pIdCopy = pId ? OCSP_CERTID_dup(pId.get()) : nullptr;
    if (!pId || !pReq || pIdCopy == nullptr || OCSP_request_add0_id(pReq.get(), pIdCopy) == nullptr) {
      OCSP_CERTID_free(pIdCopy);
      errBuild = Error::make(opensslErrorText("OCSP request cannot be built"));
    } else {
      unsigned char* pDer = nullptr;
      const int n = i2d_OCSP_REQUEST(pReq.get(), &pDer);
      if (n <= 0) {
        errBuild = Error::make(opensslErrorText("OCSP request cannot be encoded"));
      } else {
        abyRequest.assign(pDer, pDer + n);
        OPENSSL_free(pDer);
      }
    }
  }
  // errBuild has no cause when the issuer is missing, so that case reports only the outer text.
  if (pIssuer == nullptr || errBuild) {
    OST_DEBUG_LOG(uLog, "verifyOCSP: Could not create OCSP request err={}", errBuild.text());
    return {params.bSoftFail, {formatError(errBuild, "Could not create OCSP request")}};
  }

  const HttpHeaderList aasHeaders = {{"Content-Type", "application/ocsp-request"},
                                     {"Accept", "application/ocsp-response"}};
  for (const std::string& sURL : asURLs) {
    // A missing fetch is treated like a failed exchange.
    HttpResponse resp = fetch ? fetch("POST", sURL, aasHeaders, std::span<const uint8_t>(abyRequest))
                              : HttpResponse{0, {}, {}, Error::make("no HTTP client")};
    // A failed exchange or a non-200 status stops at this URL as not good, even under ALLOW; later
    // responders are not asked.
    if (resp.err) {
      OST_DEBUG_LOG(uLog, "verifyOCSP: OCSP request failed to URL {} err={}", sURL, resp.err.text());
      r.aProblems.push_back(formatError(resp.err, "OCSP request failed to URL {}", sURL));
      r.bStatusGood = false;
      return r;
    }
    if (resp.nRespCode != 200) {
      OST_DEBUG_LOG(uLog, "OCSP response error code {} from URL {}", resp.nRespCode, sURL);
      r.aProblems.push_back(formatError(Error(), "OCSP response error code {} from URL {}", resp.nRespCode, sURL));
      r.bStatusGood = false;
      return r;
    }
    // An answer that does not parse, verify or stay current is noted and the next responder is
    // asked; so is a status that is neither good nor revoked.
    Result<OcspStatus> st = readOcspResponse(resp.abyRespBody, pId.get(), pIssuer);
    if (!st) {
      OST_DEBUG_LOG(uLog, "verifyOCSP: Could not parse OCSP response from URL {} err={}", sURL, st.error().text());
      r.aProblems.push_back(formatError(st.error(), "Could not parse OCSP response from URL {}", sURL));
      continue;
    }
    if (st.value() == OcspStatus::Revoked) {
      OST_DEBUG_LOG(uLog, "verifyOCSP: Certificate has been revoked by OCSP");
      return {false, {formatError(Error(), "Certificate has been revoked by OCSP")}};
    }
    if (st.value() == OcspStatus::Good) {
      OST_DEBUG_LOG(uLog, "verifyOCSP: Certificate status is good");
      return {true, {}};
    }
  }
  OST_DEBUG_LOG(uLog, "verifyOCSP: Could not determine OCSP Status");
  r.aProblems.push_back(formatError(Error(), "Could not determine OCSP Status"));
  // No responder said good or revoked: the soft-fail setting decides.
  r.bStatusGood = params.bSoftFail;
  return r;
}

// ---- the whole check ----

RevocationResult checkRevocationStatus(const CertCheckParams& params, const std::vector<CertChain>& aChains,
                                       const RevocationFetch& fetch) {
  const uint64_t uLog = params.uLog;
  OST_TRACE_LOG(uLog, "> enter checkRevocationStatus");
  RevocationResult r;
  OST_TRACE_LEAVE(uLog, "< leave checkRevocationStatus bStatusGood={}", r.bStatusGood);

  // Level 6 is VERIFY-FULL; every lower mode passes without a check.
  if (params.nSSLModeLevel != 6) {
    OST_DEBUG_LOG(uLog, "checkRevocationStatus: skip check because m_nSSLModeLevel != LEVEL_VERIFY_FULL");
    return r;
  }
  OST_DEBUG_LOG(uLog, "checkRevocationStatus: M_bSSLCRL={} M_bSSLOCSP={} bSoftFail={} {}", params.bCRL, params.bOCSP,
                params.bSoftFail, softText(params.bSoftFail));
  // No chains: revocation cannot be learned, so soft-fail decides, with a problem naming the
  // missing certificate.
  if (aChains.empty()) {
    OST_DEBUG_LOG(uLog, "checkRevocationStatus: skip check because no certificates are available");
    r.bStatusGood = params.bSoftFail;
    r.aProblems.push_back(
        formatError(Error(), "Cannot check certificate revocation status because server certificate is missing"));
    return r;
  }
  for (size_t i = 0; i < aChains.size(); ++i) {
    OST_DEBUG_LOG(uLog, "checkRevocationStatus: check certificate {} of {}", i + 1, aChains.size());
    // CRL first, then OCSP, for each chain; problems of both are kept, and OCSP still runs when
    // CRL passed only by soft failure.
    RevocationResult crl = verifyCRL(params, aChains[i], fetch);
    r.aProblems.insert(r.aProblems.end(), crl.aProblems.begin(), crl.aProblems.end());
    if (!crl.bStatusGood) {
      OST_DEBUG_LOG(uLog, "checkRevocationStatus: verifyCRL said certificate has been revoked crlErr={}",
                    crl.aProblems.empty() ? std::string() : crl.aProblems.back().text());
      r.bStatusGood = false;
      return r;
    }
    RevocationResult ocsp = verifyOCSP(params, aChains[i], fetch);
    r.aProblems.insert(r.aProblems.end(), ocsp.aProblems.begin(), ocsp.aProblems.end());
    if (!ocsp.bStatusGood) {
      OST_DEBUG_LOG(uLog, "checkRevocationStatus: verifyOCSP said certificate has been revoked len(ocspErrs)={}",
                    ocsp.aProblems.size());
      r.bStatusGood = false;
      return r;
    }
  }
  if (r.aProblems.empty()) {
    OST_DEBUG_LOG(uLog, "checkRevocationStatus: Certificate has been accepted");
    return r;
  }
  // Every problem is logged, marked as ignored when ALLOW lets it pass.
  for (size_t i = 0; i < r.aProblems.size(); ++i) {
    OST_DEBUG_LOG(uLog, "checkRevocationStatus {}failure {} of {}: {}", params.bSoftFail ? "ignored soft " : "", i + 1,
                  r.aProblems.size(), r.aProblems[i].text());
  }
  // Problems but no revocation: the outcome is the soft-fail setting.
  r.bStatusGood = params.bSoftFail;
  return r;
}

}  // namespace ostrelda
