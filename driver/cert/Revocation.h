// Revocation checks of the server's verified chains (sslmode VERIFY-FULL).
//
// For every verified chain the first certificate is checked: first by each
// of its CRL distribution points (sslcrl), then by its OCSP responders
// (sslocsp). sslcrc ALLOW (soft fail) tolerates checks that reach no verdict;
// REQUIRE rejects them. A revocation found in a list or reported by a
// responder rejects in both modes, and so does a responder that cannot be
// reached or answers with a status other than 200.
//
// A list counts only when its issuer is the checked certificate's issuer and
// its signature verifies with the key that signed the certificate (the chain's
// next certificate, else one of the sslca / sslcapath certificates with that
// name and key). A responder's answer counts only when signed by the issuer or
// by a certificate the issuer delegated for OCSP signing, and when it is
// current (this/next update, 5 minutes of clock skew; an answer without a
// next update at most 24 hours after its this-update, else it counts as no
// answer, a soft problem). A soft problem at one
// distribution point goes on to the next, so a revocation in any verified
// list is found.
//
// Downloaded lists are cached process-wide by URL for 60 seconds (at most
// kCrlCacheCapacity entries; the one expiring first makes room).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "driver/cert/CertChecker.h"

namespace ostrelda {

struct RevocationResult {
  bool bStatusGood = true;
  std::vector<Error> aProblems;
};

RevocationResult checkRevocationStatus(const CertCheckParams& params, const std::vector<CertChain>& aChains,
                                       const RevocationFetch& fetch);

// One chain's CRL check; problems in the order found.
RevocationResult verifyCRL(const CertCheckParams& params, const CertChain& chain, const RevocationFetch& fetch);
// One chain's OCSP check.
RevocationResult verifyOCSP(const CertCheckParams& params, const CertChain& chain, const RevocationFetch& fetch);

struct X509CrlFree {
  void operator()(X509_CRL* p) const noexcept { X509_CRL_free(p); }
};
using RevocationList = std::shared_ptr<X509_CRL>;

// The list of a URL: from the cache, else downloaded, parsed (DER) and cached.
Result<RevocationList> downloadRevocationList(const CertCheckParams& params, const std::string& sURL,
                                              const RevocationFetch& fetch);
// None when a candidate issuer signed the list (see above).
Error verifyRevocationListSignature(const CertCheckParams& params, X509_CRL* pList, const CertChain& chain);

inline constexpr size_t kCrlCacheCapacity = 64;
inline constexpr std::chrono::seconds kCrlCacheTTL{60};

// The process-wide list cache. Times are passed in so tests can move them.
class crlCache {
 public:
  using Clock = std::chrono::steady_clock;
  void deleteExpiredEntries(Clock::time_point tNow);
  void addToCache(const std::string& sURL, RevocationList list, std::chrono::seconds ttl, Clock::time_point tNow);
  RevocationList readCache(const std::string& sURL, Clock::time_point tNow);
  size_t size() const;
  void clear();  // tests only

 private:
  struct crlCacheEntry {
    Clock::time_point m_timeExpire;
    RevocationList m_revocationList;
  };
  mutable std::shared_mutex m_mutex;
  std::map<std::string, crlCacheEntry> m_entries;
};

crlCache& g_crlCache();

}  // namespace ostrelda
