/*
 * Decides whether a server's TLS certificates are acceptable for a connection. It builds optional
 * trust pools from a CA file and a CA directory of .pem files, and verifies each peer certificate
 * against both pools and the system store. It also checks every certificate's validity period and
 * matches the leaf's Subject CN and SANs against the host name, the resolved name and the endpoint
 * IP. Revocation is checked on the chains that verified. checkCert folds the findings into a
 * compact status string, and returns an error only when sslmode level 5 or 6 requires a check that
 * failed. The system store is built once and shared by every call.
 */
#include "driver/cert/CertChecker.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <re2/re2.h>

#include "driver/cert/CertDescription.h"
#include "driver/cert/Revocation.h"
#include "driver/net/TlsStream.h"
#include "driver/protocol/Errors.h"
#include "base/Logging.h"
#include "base/Patterns.h"
#include "base/Text.h"

namespace ostrelda {
namespace {

// 16 MiB cap on one PEM file. Reading stops with an error once the total would exceed it.
constexpr size_t kMaxPEMFileBytes = 16u * 1024u * 1024u;

std::string errnoText(int nErrno) { return std::strerror(nErrno); }

// "2006-01-02.15:04:05.000" of a broken-down time.
std::string formatDateTime(const std::tm& tm, int nMillis) {
  // tm_year counts from 1900 and tm_mon from zero, hence the offsets.
  return fmt::format("{:04}-{:02}-{:02}.{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, nMillis);
}

std::string formatAsn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "invalid time";
  return formatDateTime(tm, 0);
}

// Seconds since the epoch of a certificate time; false when unreadable.
bool asn1TimeToEpoch(const ASN1_TIME* t, time_t& tOut) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  // timegm reads the broken-down time as UTC, matching certificate times.
  tOut = timegm(&tm);
  return true;
}

std::string formatNowLocal() {
  const auto tp = std::chrono::system_clock::now();
  const time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The milliseconds within the current second, taken from the same time point as the seconds.
  const int nMillis =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count() % 1000);
  return formatDateTime(tm, nMillis);
}

// Joins the error texts with single spaces inside brackets, for example "[a b]".
std::string joinErrors(const std::vector<Error>& errs) {
  std::string s = "[";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) s += ' ';
    s += errs[i].text();
  }
  return s + "]";
}

std::string verdictText(const std::vector<Error>& errs) {
  if (errs.empty()) return "accepted certificate";
  return fmt::format("found {} certificate problem(s): {}", errs.size(), joinErrors(errs));
}

std::string asn1StringToUTF8(const ASN1_STRING* p) {
  unsigned char* pOut = nullptr;
  // ASN1_STRING_to_UTF8 allocates the output, which is copied and then freed. A negative length
  // means failure and gives "".
  const int n = ASN1_STRING_to_UTF8(&pOut, p);
  if (n < 0) return std::string();
  std::string s(reinterpret_cast<const char*>(pOut), static_cast<size_t>(n));
  OPENSSL_free(pOut);
  return s;
}

const X509_STORE* systemStore() {
  // A function-local static, so it is initialised once even with concurrent first calls and then
  // shared. It holds the default trust paths and allows partial chains, and it is never freed.
  // Errors left by loading the default paths are cleared so later error checks do not see them.
  static X509_STORE* s_pStore = []() {
    X509_STORE* p = X509_STORE_new();
    if (p != nullptr) {
      X509_STORE_set_default_paths(p);
      X509_STORE_set_flags(p, X509_V_FLAG_PARTIAL_CHAIN);
      ERR_clear_error();
    }
    return p;
  }();
  return s_pStore;
}

CertPool newPool() {
  // The pool is false when X509_STORE_new failed, and createCertPoolFromPEMFiles reports that
  // case.
  CertPool pool(X509_STORE_new());
  // Any certificate of a pool is an anchor of its own, so a server
  // certificate issued by an intermediate verifies when the pool holds that
  // intermediate.
  if (pool) X509_STORE_set_flags(pool.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return pool;
}

// Verification against one trust source: no pool: no chains, no problems.
struct SourceOutcome {
  // False when no pool exists for this source. sourceLetter then reports U and the source cannot
  // verify.
  bool bConfigured = false;
  // One verified chain per peer certificate that verified, later pooled for the revocation check.
  std::vector<CertChain> aChains;
  std::vector<Error> aProblems;
  // A source verifies when it is configured, there was a certificate to
  // verify and none failed.
  bool verifies() const { return bConfigured && aProblems.empty(); }
};

// Each peer certificate, not only the leaf, is verified on its own, so one bad intermediate adds a
// problem even when the leaf verifies. An empty certificate list yields a single problem, which
// keeps verifies() false.
SourceOutcome getServerCertProblems(bool bConfigured, X509_STORE* pStore, const std::vector<X509Ptr>& aCerts) {
  SourceOutcome out;
  out.bConfigured = bConfigured;
  if (!bConfigured) return out;
  if (aCerts.empty()) {
    out.aProblems.push_back(Error::make("Peer certificate is not available to verify"));
    return out;
  }
  for (const X509Ptr& pCert : aCerts) {
    Result<CertChain> chain = verifyCert(pCert.get(), pStore);
    if (chain) {
      out.aChains.push_back(std::move(chain.value()));
    } else {
      out.aProblems.push_back(chain.error());
    }
  }
  return out;
}

// U for a source that is not configured, A for one that verifies, R for one that rejects.
char sourceLetter(const SourceOutcome& s) { return !s.bConfigured ? 'U' : s.verifies() ? 'A' : 'R'; }

bool hasWildcard(std::string_view s) { return s.find('*') != std::string_view::npos; }

}  // namespace

std::string canonicalIPAddress(std::string_view s) {
  const std::string sHost(s);
  unsigned char buf[16];
  char text[INET6_ADDRSTRLEN];
  // buf holds 16 bytes, enough for either address family. A string that is neither address gives
  // "". Example: "0:0:0:0:0:0:0:1" becomes "::1".
  if (inet_pton(AF_INET, sHost.c_str(), buf) == 1) return inet_ntop(AF_INET, buf, text, sizeof text);
  if (inet_pton(AF_INET6, sHost.c_str(), buf) == 1) return inet_ntop(AF_INET6, buf, text, sizeof text);
  return std::string();
}

// ---- files and pools ----

Result<std::vector<uint8_t>> readPEMFile(const std::string& sPath) {
  const int fd = ::open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return formatError(Error::make(fmt::format("open {}: {}", sPath, errnoText(errno))), "Unable to read PEM file {}",
                       sPath);
  }
  std::vector<uint8_t> aby;
  uint8_t buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close can overwrite it.
      const int nErr = errno;
      ::close(fd);
      return formatError(Error::make(fmt::format("read {}: {}", sPath, errnoText(nErr))),
                         "Unable to read PEM file {}", sPath);
    }
    if (n == 0) break;
    // Example: with 16777000 bytes already read, a further 16384 would pass 16777216, so the whole
    // file is rejected and nothing is returned.
    if (aby.size() + static_cast<size_t>(n) > kMaxPEMFileBytes) {
      ::close(fd);
      return formatError(Error::make(fmt::format("read {}: file exceeds {} bytes", sPath, kMaxPEMFileBytes)),
                         "Unable to read PEM file {}", sPath);
    }
    aby.insert(aby.end(), buf, buf + n);
  }
  ::close(fd);
  return aby;
}

// Walks every PEM block until parsing stops, so a malformed block ends the scan. It keeps only
// CERTIFICATE blocks that have no headers and that decode as DER. Other blocks are skipped, and
// the error queue is cleared at the end. If the memory BIO cannot be made, the result is empty.
std::vector<X509Ptr> readPEMCertificates(std::span<const uint8_t> abyPEM) {
  std::vector<X509Ptr> out;
  BIO* bio = BIO_new_mem_buf(abyPEM.data(), static_cast<int>(abyPEM.size()));
  if (bio == nullptr) return out;
  for (;;) {
    char* pName = nullptr;
    char* pHeader = nullptr;
    unsigned char* pData = nullptr;
    long nLen = 0;
    if (PEM_read_bio(bio, &pName, &pHeader, &pData, &nLen) != 1) break;
    if (std::strcmp(pName, "CERTIFICATE") == 0 && pHeader[0] == '\0') {
      const unsigned char* p = pData;
      // d2i_X509 advances the pointer it is given, so a copy is passed and pData stays intact for
      // OPENSSL_free.
      X509* pCert = d2i_X509(nullptr, &p, nLen);
      if (pCert != nullptr) out.emplace_back(pCert);
    }
    OPENSSL_free(pName);
    OPENSSL_free(pHeader);
    OPENSSL_free(pData);
  }
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

Result<std::optional<CertPool>> createCertPoolFromPEMFiles(const std::vector<std::string>& asPaths) {
  // No paths means no pool (nullopt), which is distinct from a pool that exists but is empty. A
  // readable file with no certificates still succeeds and adds nothing.
  if (asPaths.empty()) return std::optional<CertPool>();
  CertPool pool = newPool();
  if (!pool) return formatError(Error(), "Unable to create a certificate pool");
  for (const std::string& sPath : asPaths) {
    Result<std::vector<uint8_t>> aby = readPEMFile(sPath);
    // One unreadable file fails the whole pool.
    if (!aby) return aby.error();
    for (const X509Ptr& pCert : readPEMCertificates(aby.value())) X509_STORE_add_cert(pool.get(), pCert.get());
  }
  ERR_clear_error();
  return std::optional<CertPool>(std::move(pool));
}

// Lists the .pem files of a directory as full paths sorted by name, so the load order is fixed.
// stat follows symbolic links, and entries are not checked to be regular files.
Result<std::vector<std::string>> listPEMFiles(const std::string& sPath) {
  struct stat st{};
  if (::stat(sPath.c_str(), &st) != 0) {
    return formatError(Error::make(fmt::format("stat {}: {}", sPath, errnoText(errno))),
                       "Unable to access directory {}", sPath);
  }
  if (!S_ISDIR(st.st_mode)) return formatError(Error(), "{} is not a directory", sPath);
  DIR* pDir = ::opendir(sPath.c_str());
  if (pDir == nullptr) {
    return formatError(Error::make(fmt::format("open {}: {}", sPath, errnoText(errno))), "Unable to read directory {}",
                       sPath);
  }
  std::vector<std::string> asNames;
  while (const dirent* p = ::readdir(pDir)) {
    std::string_view sName(p->d_name);
    // The size test skips a name that is exactly ".pem".
    if (sName.size() > 4 && sName.ends_with(".pem")) asNames.emplace_back(sName);
  }
  ::closedir(pDir);
  std::sort(asNames.begin(), asNames.end());
  std::vector<std::string> asPaths;
  // A trailing slash in the path is not doubled.
  const std::string sPrefix = sPath.ends_with('/') ? sPath : sPath + "/";
  for (const std::string& s : asNames) asPaths.push_back(sPrefix + s);
  return asPaths;
}

Result<std::optional<CertPool>> createCertPoolFromPEMDirectory(const std::string& sPath) {
  // An empty path means no directory pool. A directory without .pem files is an error.
  if (sPath.empty()) return std::optional<CertPool>();
  Result<std::vector<std::string>> asPaths = listPEMFiles(sPath);
  if (!asPaths) return asPaths.error();
  if (asPaths->empty()) return formatError(Error(), "No .pem files found in directory {}", sPath);
  return createCertPoolFromPEMFiles(asPaths.value());
}

Result<CertChain> verifyCert(X509* pCert, X509_STORE* pStore) {
  // A null store means the shared system store.
  X509_STORE* pRoots = pStore != nullptr ? pStore : const_cast<X509_STORE*>(systemStore());
  if (pRoots == nullptr) return Error::make("x509: the system trust store is not available");
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  if (ctx == nullptr) return Error::make("x509: out of memory");
  // Stays the generic error when X509_STORE_CTX_init fails.
  Result<CertChain> out = Error::make("x509: verification failed");
  if (X509_STORE_CTX_init(ctx, pRoots, pCert, nullptr) == 1) {
    if (X509_verify_cert(ctx) == 1) {
      CertChain chain;
      STACK_OF(X509)* pChain = X509_STORE_CTX_get1_chain(ctx);
      for (int i = 0; i < sk_X509_num(pChain); ++i) chain.emplace_back(sk_X509_value(pChain, i));
      sk_X509_free(pChain);  // the references now live in chain
      out = std::move(chain);
    } else {
      out = Error::make(
          fmt::format("x509: {}", X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx))));
    }
  }
  X509_STORE_CTX_free(ctx);
  ERR_clear_error();
  return out;
}

// ---- validity ----

std::string formatDateRange(X509* pCert) {
  if (pCert == nullptr) return "not available";
  return formatAsn1Time(X509_get0_notBefore(pCert)) + " to " + formatAsn1Time(X509_get0_notAfter(pCert));
}

// Returns an empty Error when now lies within the range, with both ends inclusive. An unreadable
// notBefore counts as not yet valid, and an unreadable notAfter counts as expired.
Error checkValidity(X509* pCert) {
  const time_t tNow = std::time(nullptr);
  time_t tFrom = 0, tTo = 0;
  const bool bFrom = asn1TimeToEpoch(X509_get0_notBefore(pCert), tFrom);
  const bool bTo = asn1TimeToEpoch(X509_get0_notAfter(pCert), tTo);
  std::string sDetail;
  if (!bFrom || tNow < tFrom) {
    sDetail = fmt::format("Certificate is not valid yet because the current time {} is before the certificate date "
                          "range {}",
                          formatNowLocal(), formatDateRange(pCert));
  } else if (!bTo || tNow > tTo) {
    sDetail = fmt::format("Certificate is expired because the current time {} is after the certificate date range {}",
                          formatNowLocal(), formatDateRange(pCert));
  } else {
    return {};
  }
  return Error::make("x509: certificate has expired or is not yet valid: " + sDetail);
}

// ---- host names ----

std::vector<std::string> extractSANsFromCert(X509* pCert) {
  std::vector<std::string> out;
  if (pCert == nullptr) return out;
  auto* pNames = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(pCert, NID_subject_alt_name, nullptr, nullptr));
  if (pNames == nullptr) {
    ERR_clear_error();
    return out;
  }
  std::vector<std::string> asIPs;
  for (int i = 0; i < sk_GENERAL_NAME_num(pNames); ++i) {
    const GENERAL_NAME* p = sk_GENERAL_NAME_value(pNames, i);
    if (p->type == GEN_DNS) {
      const ASN1_STRING* s = p->d.dNSName;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    } else if (p->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = p->d.iPAddress;
      char text[INET6_ADDRSTRLEN];
      const int n = ASN1_STRING_length(s);
      if ((n == 4 || n == 16) &&
          inet_ntop(n == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), text, sizeof text) != nullptr) {
        asIPs.emplace_back(text);
      }
    }
  }
  GENERAL_NAMES_free(pNames);
  out.insert(out.end(), asIPs.begin(), asIPs.end());
  return out;
}

// The URIs of the full names of the CRL distribution points, in order.
std::vector<std::string> certCRLDistributionPoints(X509* pCert) {
  std::vector<std::string> out;
  auto* pDPs = static_cast<STACK_OF(DIST_POINT)*>(X509_get_ext_d2i(pCert, NID_crl_distribution_points, nullptr, nullptr));
  if (pDPs == nullptr) {
    ERR_clear_error();
    return out;
  }
  for (int i = 0; i < sk_DIST_POINT_num(pDPs); ++i) {
    const DIST_POINT* pDP = sk_DIST_POINT_value(pDPs, i);
    // Type 0 selects a full name list. Relative names are skipped.
    if (pDP->distpoint == nullptr || pDP->distpoint->type != 0) continue;
    const GENERAL_NAMES* pNames = pDP->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(pNames); ++j) {
      const GENERAL_NAME* p = sk_GENERAL_NAME_value(pNames, j);
      if (p->type != GEN_URI) continue;
      const ASN1_STRING* s = p->d.uniformResourceIdentifier;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    }
  }
  sk_DIST_POINT_pop_free(pDPs, DIST_POINT_free);
  return out;
}

std::vector<std::string> certOCSPServers(X509* pCert) {
  std::vector<std::string> out;
  // The stack comes back null when there is no OCSP URL, and the count of a null stack is
  // negative, so the loop then does nothing.
  STACK_OF(OPENSSL_STRING)* pURLs = X509_get1_ocsp(pCert);
  for (int i = 0; i < sk_OPENSSL_STRING_num(pURLs); ++i) out.emplace_back(sk_OPENSSL_STRING_value(pURLs, i));
  X509_email_free(pURLs);
  return out;
}

std::string subjectCommonName(X509* pCert) {
  if (pCert == nullptr) return std::string();
  const X509_NAME* pName = X509_get_subject_name(pCert);
  std::string sCN;
  for (int i = X509_NAME_get_index_by_NID(pName, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(pName, NID_commonName, i)) {
    sCN = asn1StringToUTF8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(pName, i)));  // the last one counts
  }
  return sCN;
}

// Prefixes each match of regexNonAlphaNumeric with a backslash. It then replaces each match of
// regexBackslashAsterisk with [^.]*, which matches any run of characters without a dot, so a
// wildcard spans at most one label.
std::string convertHostNamePatternToRegexPattern(std::string_view sPattern) {
  std::string s(sPattern);
  RE2::GlobalReplace(&s, *regexNonAlphaNumeric, R"(\\\0)");
  RE2::GlobalReplace(&s, *regexBackslashAsterisk, "[^.]*");
  return s;
}

// Returns one problem for a null certificate or an empty name. Otherwise it returns nothing when
// the CN or any SAN matches, and two problems when neither does.
std::vector<Error> getCertHostNameProblems(uint64_t uLog, X509* pCert, std::string_view sTitle,
                                           std::string_view sHostName) {
  std::vector<Error> out;
  if (pCert == nullptr) {
    out.push_back(Error::make("Peer certificate is not available to match Subject CN or SANs"));
    return out;
  }
  if (sHostName.empty()) {
    out.push_back(Error::make(fmt::format("{} is not available to match Subject CN or SANs", sTitle)));
    return out;
  }
  // An IP address is compared in its canonical form, and never by a pattern
  // with a wildcard: "*" stands for DNS labels only.
  const std::string sIP = canonicalIPAddress(sHostName);
  const std::string sName = sIP.empty() ? std::string(sHostName) : sIP;
  const auto matches = [&](const std::string& sEntry) {
    if (!sIP.empty() && hasWildcard(sEntry)) return false;
    const std::string sEntryIP = canonicalIPAddress(sEntry);
    // An IP-address entry is compared in canonical form, so different spellings of one address
    // match.
    const std::string& s = sEntryIP.empty() ? sEntry : sEntryIP;
    return matchesPatternIgnoreCase(sName, convertHostNamePatternToRegexPattern(s));
  };

  const std::string sCN = subjectCommonName(pCert);
  // An empty CN never matches.
  const bool bCN = !sCN.empty() && matches(sCN);
  OST_DEBUG_LOG(uLog, "{} {} {} Subject CN{}", sTitle, sHostName, bCN ? "matches" : "does not match",
                sCN.empty() ? std::string() : " " + sCN);

  const std::vector<std::string> asSANs = extractSANsFromCert(pCert);
  std::vector<std::string> asKept;
  for (const std::string& s : asSANs) {
    // Kept in regex form only for the debug log.
    if (matches(s)) asKept.push_back(convertHostNamePatternToRegexPattern(s));
  }
  if ((uLog & kLogDebug) != 0) {
    if (asKept.empty()) {
      debugLog(fmt::format("{} {} does not match any SANs", sTitle, sHostName));
    } else {
      debugLog(fmt::format("{} {} matches SANs [{}]", sTitle, sHostName, fmt::join(asKept, " ")));
    }
  }
  // A CN match alone is enough to pass, even when no SAN matches.
  if (!bCN && asKept.empty()) {
    out.push_back(Error::make(sCN.empty() ? fmt::format("{} {} cannnot match missing Subject CN", sTitle, sHostName)
                                          : fmt::format("{} {} does not match Subject CN {}", sTitle, sHostName, sCN)));
    out.push_back(Error::make(fmt::format("{} {} does not match any SANs from certificate: [{}]", sTitle, sHostName,
                                          fmt::join(asSANs, " "))));
  }
  return out;
}

// ---- the check ----

CertCheckResult checkCert(const CertCheckParams& params, const Stream& stream, const socketAddress& addr,
                          const RevocationFetch& fetch) {
  // Takes the stream's TLS state and peer certificates and defers to the overload that does the
  // check.
  PeerTlsState peer;
  peer.info = stream.tlsInfo();
  peer.aCerts = stream.peerCertificates();
  return checkCert(params, peer, addr, fetch);
}

CertCheckResult checkCert(const CertCheckParams& params, const PeerTlsState& peer, const socketAddress& addr,
                          const RevocationFetch& fetch) {
  const uint64_t uLog = params.uLog;
  OST_TRACE_LOG(uLog, "> enter checkCert addrDest={}", addr.String());
  OST_TRACE_LEAVE(uLog, "< leave checkCert addrDest={}", addr.String());

  const std::vector<X509Ptr>& aCerts = peer.aCerts;
  if ((uLog & kLogDebug) != 0) {
    debugLog(fmt::format("ConnectionState.Version=0x{:04x} {} CipherSuite=0x{:04x} {}", peer.info.uVersion,
                         tlsVersionName(peer.info.uVersion), peer.info.uCipherSuite, peer.info.sCipherName));
    for (size_t i = 0; i < aCerts.size(); ++i) debugLog(describePeerCertificate(aCerts[i].get(), i + 1, aCerts.size()));
  }

  std::vector<std::string> asCAFiles;
  // An empty CA file name gives an empty list and so no file pool.
  if (!params.sCAFile.empty()) asCAFiles.push_back(params.sCAFile);
  Result<std::optional<CertPool>> filePool = createCertPoolFromPEMFiles(asCAFiles);
  // An unreadable CA file or directory fails the check outright, with an empty status.
  if (!filePool) return {std::string(), filePool.error()};
  Result<std::optional<CertPool>> dirPool = createCertPoolFromPEMDirectory(params.sCAPath);
  if (!dirPool) return {std::string(), dirPool.error()};

  std::vector<Error> aValidity;
  for (const X509Ptr& p : aCerts) {
    // Every peer certificate is checked, not only the leaf.
    if (Error err = checkValidity(p.get())) aValidity.push_back(std::move(err));
  }

  SourceOutcome file = getServerCertProblems(filePool->has_value(), filePool->has_value() ? (*filePool)->get() : nullptr,
                                             aCerts);
  SourceOutcome dir =
      getServerCertProblems(dirPool->has_value(), dirPool->has_value() ? (*dirPool)->get() : nullptr, aCerts);
  // The system store is always configured, so it is the one source that never reports U.
  SourceOutcome sys = getServerCertProblems(true, nullptr, aCerts);

  std::vector<CertChain> aChains;
  for (SourceOutcome* p : {&file, &dir, &sys}) {
    // Chains are moved out, and later code reads only each source's problems.
    for (CertChain& chain : p->aChains) aChains.push_back(std::move(chain));
  }
  // Below VERIFY-FULL the revocation check reports good without asking anyone.
  RevocationResult revocation = checkRevocationStatus(params, aChains, fetch);

  if ((uLog & kLogDebug) != 0) {
    debugLog("getValidityProblems " + verdictText(aValidity));
    debugLog(fmt::format("createCertPoolFromPEMFiles([{}]) {}", fmt::join(asCAFiles, " "),
                         file.bConfigured ? verdictText(file.aProblems) : "is not available"));
    debugLog(fmt::format("createCertPoolFromPEMDirectory({}) {}", params.sCAPath,
                         dir.bConfigured ? verdictText(dir.aProblems) : "is not available"));
    debugLog("System verifier " + verdictText(sys.aProblems));
  }

  const bool bAnySource = file.verifies() || dir.verifies() || sys.verifies();
  // VERIFY-CA needs at least one certificate, every certificate within its dates, and at least one
  // source that verified.
  const bool bVerifyCA = !aCerts.empty() && aValidity.empty() && bAnySource;
  OST_DEBUG_LOG(uLog, "sslmode=VERIFY-CA would {} this connection", bVerifyCA ? "accept" : "reject");

  X509* pLeaf = aCerts.empty() ? nullptr : aCerts.front().get();
  // For a literal IP the names are left empty, which makes those checks report a problem. The
  // status then shows U for them instead.
  const std::string sOriginal = addr.m_bLiteralIP ? std::string() : addr.m_sOriginalHostName;
  const std::string sResolved = addr.m_bLiteralIP ? std::string() : addr.m_sResolvedHostName;
  // The endpoint's own address (never a proxy's); it decides only when the
  // user gave a literal IP address.
  const std::string sIP = canonicalIPAddress(addr.m_sAddress);
  const std::vector<Error> aHost = getCertHostNameProblems(uLog, pLeaf, "Hostname", sOriginal);
  const std::vector<Error> aResolved = getCertHostNameProblems(uLog, pLeaf, "Resolved", sResolved);
  const std::vector<Error> aIP = getCertHostNameProblems(uLog, pLeaf, "IP Address", sIP);
  const bool bMatchesHostName = aHost.empty();
  const bool bMatchesIPAddress = aIP.empty();
  // An IP match counts only when the user gave a literal IP address.
  const bool bIPDecides = addr.m_bLiteralIP && bMatchesIPAddress;
  const bool bVerifyFull = bVerifyCA && (bMatchesHostName || bIPDecides) && revocation.bStatusGood;
  OST_DEBUG_LOG(uLog,
                "checkCert: bVerifyFull={} = bVerifyCA={} && ( bMatchesHostName={} || bMatchesIPAddress={} ) && "
                "bStatusGood={}",
                bVerifyFull, bVerifyCA, bMatchesHostName, bIPDecides, revocation.bStatusGood);
  OST_DEBUG_LOG(uLog, "sslmode=VERIFY_FULL would {} this connection", bVerifyFull ? "accept" : "reject");

  // R when revocation is bad, A when it is good without problems, U when it is good but problems
  // were recorded.
  const char cRevocation = !revocation.bStatusGood ? 'R' : revocation.aProblems.empty() ? 'A' : 'U';
  // Fields in order: validity V or I, the file pool, the directory pool, the system store, the
  // VERIFY-CA verdict, the host name match, the resolved-name match, the IP match, the VERIFY-FULL
  // verdict, and revocation.
  std::string sStatus = fmt::format(
      "{},P{},D{},S{},C{},H{},R{},I{},F{},S{}", aValidity.empty() ? 'V' : 'I', sourceLetter(file), sourceLetter(dir),
      sys.verifies() ? 'A' : 'R', yn(bVerifyCA), addr.m_bLiteralIP ? "U" : yn(bMatchesHostName),
      addr.m_bLiteralIP ? "U" : yn(aResolved.empty()), yn(bMatchesIPAddress), yn(bVerifyFull), cRevocation);
  OST_DEBUG_LOG(uLog, "sCertStatus={}", sStatus);

  // Only levels 5 and 6 can fail here. At any other level the status comes back with an empty
  // error.
  const bool bFailCA = params.nSSLModeLevel == 5 && !bVerifyCA;
  const bool bFailFull = params.nSSLModeLevel == 6 && !bVerifyFull;
  if (!bFailCA && !bFailFull) return {std::move(sStatus), Error()};

  std::vector<Error> aGathered;
  // Source problems are reported only when no source verified. Host, IP and revocation problems
  // are reported only at level 6. Resolved-name problems are never reported.
  if (!bAnySource) {
    for (const SourceOutcome* p : {&file, &dir, &sys}) aGathered.insert(aGathered.end(), p->aProblems.begin(), p->aProblems.end());
  }
  if (bFailFull) {
    aGathered.insert(aGathered.end(), aHost.begin(), aHost.end());
    aGathered.insert(aGathered.end(), aIP.begin(), aIP.end());
    aGathered.insert(aGathered.end(), revocation.aProblems.begin(), revocation.aProblems.end());
  }
  if (aGathered.empty() && !aValidity.empty()) {
    // Only the validity period failed: say so rather than fail without a reason.
    aGathered = aValidity;
  }
  // A last resort so that the error always carries a reason.
  if (aGathered.empty() && aCerts.empty()) aGathered.push_back(Error::make("Peer certificate is not available"));
  // The gathered problems are enumerated under one heading that names the sslmode.
  return {std::move(sStatus), formatError(enumerateErrors(aGathered), "TLS certificate verification failed for sslmode={}",
                                          params.sSSLMode)};
}

}  // namespace ostrelda
