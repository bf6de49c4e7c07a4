// Certificate checks in process: host-name matching, the VERIFY-CA verdict
// without a peer certificate, CA-file errors, the list cache's lifetime and
// bound, whose signature an OCSP answer may carry, and the golden
// description of a committed throwaway certificate.
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "driver/cert/CertChecker.h"
#include "driver/cert/CertDescription.h"
#include "driver/cert/Revocation.h"
#include "base/Patterns.h"

namespace ostrelda {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Joins the fixture directory given by the OST_CERT_FIXTURES macro with a file name, so every test
// reads its certificates, answers and golden text from one place.
std::string fixturePath(const std::string& sName) { return std::string(OST_CERT_FIXTURES) + "/" + sName; }

// Reads the whole file in binary mode so DER answers and the golden text keep their exact bytes,
// with no newline translation, before they are compared or handed to the code under test.
std::string readText(const std::string& sPath) {
  std::ifstream f(sPath, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Expects the fixture to hold exactly one PEM certificate; a wrong count is recorded as a failure
// but the test goes on, getting the first certificate or an empty X509Ptr when none was found.
X509Ptr loadCert(const std::string& sName) {
  const std::string s = readText(fixturePath(sName));
  std::vector<X509Ptr> a = readPEMCertificates(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  EXPECT_EQ(a.size(), 1u) << sName;
  return a.empty() ? X509Ptr() : std::move(a.front());
}

// Turns errors into their texts so a whole list can be compared with one EXPECT_EQ, and a mismatch
// prints every message.
std::vector<std::string> texts(const std::vector<Error>& a) {
  std::vector<std::string> out;
  for (const Error& e : a) out.push_back(e.text());
  return out;
}

class CertTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so startupBasePatterns has been called before
  // any check below uses the host-name matching.
  static void SetUpTestSuite() { startupBasePatterns(); }
};

// ---- host names ----

TEST_F(CertTest, HostNamesMatchCommonNameSansAndAddressesButWildcardsNeverMatchAddresses) {
  X509Ptr cert = loadCert("host.pem");  // CN *.Example.test; SANs a*b.example.test *.wild.test *.0.0.1 10.0.0.1 ::1
  // The SAN list exactly as the mismatch message renders it: bracketed, space-separated, in
  // certificate order.
  const std::string sSANs = "[a*b.example.test *.wild.test *.0.0.1 10.0.0.1 ::1]";
  struct Case {
    const char* sHost;
    bool bMatch;
  } cases[] = {
      {"x.EXAMPLE.test", true},      // CN wildcard, any letter case
      {".example.test", true},       // "*" may stand for nothing
      {"a.b.example.test", false},   // but never for a "."
      {"ab.example.test", true},     // a*b
      {"aXYZb.Example.Test", true},
      {"axb.example.test.evil", false},
      {"q.wild.test", true},
      {"10.0.0.1", true},            // IP SAN
      {"0:0::1", true},              // compared in canonical form
      {"127.0.0.1", false},          // "*.0.0.1" is a DNS pattern
      {"10.0.0.2", false},
  };
  // A matching host yields no errors; a mismatch always yields exactly two, the CN one first and
  // then the SAN one, each starting with the label passed as the third argument.
  for (const Case& c : cases) {
    const std::vector<Error> a = getCertHostNameProblems(0, cert.get(), "Hostname", c.sHost);
    if (c.bMatch) {
      EXPECT_TRUE(a.empty()) << c.sHost;
    } else {
      EXPECT_EQ(texts(a), (std::vector<std::string>{
                              std::string("Hostname ") + c.sHost + " does not match Subject CN *.Example.test",
                              std::string("Hostname ") + c.sHost + " does not match any SANs from certificate: " + sSANs}))
          << c.sHost;
    }
  }
  // An empty host yields a single error naming the label instead of the two comparison errors.
  EXPECT_EQ(texts(getCertHostNameProblems(0, cert.get(), "Resolved", "")),
            std::vector<std::string>{"Resolved is not available to match Subject CN or SANs"});
  EXPECT_EQ(texts(getCertHostNameProblems(0, nullptr, "Hostname", "h")),
            std::vector<std::string>{"Peer certificate is not available to match Subject CN or SANs"});
  // Each "*" becomes [^.]*, which is why a wildcard never spans a dot, while "." and "-" are
  // escaped: "*.a-b.test" gives [^.]*\.a\-b\.test.
  EXPECT_EQ(convertHostNamePatternToRegexPattern("*.a-b.test"), R"([^.]*\.a\-b\.test)");
}

// ---- the verdicts ----

CertCheckParams paramsAt(int nLevel, const char* sMode) {
  // Sets only the mode level and name; CA sources, soft fail and the other fields keep their
  // defaults.
  CertCheckParams p;
  p.nSSLModeLevel = nLevel;
  p.sSSLMode = sMode;
  return p;
}

TEST_F(CertTest, VerifyCaFailsWhenTheServerSentNoCertificate) {
  const socketAddress addr = parseSocketAddress("https", "127.0.0.1", 443);
  PeerTlsState none;
  CertCheckParams p = paramsAt(5, "verify-ca");
  p.sCAFile = fixturePath("unit-root.pem");
  // No peer certificates, level 5: the status string is still filled and the error lists two
  // problems under the verify-ca heading.
  CertCheckResult r = checkCert(p, none, addr, {});
  EXPECT_EQ(r.sCertStatus, "V,PR,DU,SR,CN,HU,RU,IN,FN,SA");
  EXPECT_THAT(r.err.text(), HasSubstr("TLS certificate verification failed for sslmode=verify-ca"));
  EXPECT_THAT(r.err.text(), HasSubstr("Error 1 of 2: Peer certificate is not available to verify"));
  // REQUIRE never rejects, but reports the same status.
  r = checkCert(paramsAt(4, "REQUIRE"), none, addr, {});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.sCertStatus, "V,PU,DU,SR,CN,HU,RU,IN,FN,SA");
}

TEST_F(CertTest, UnusableCaSourcesFailEveryModeWithoutStatus) {
  const socketAddress addr = parseSocketAddress("https", "h.test", 443);
  PeerTlsState peer;
  peer.aCerts.push_back(loadCert("unit-leaf.pem"));
  CertCheckParams p = paramsAt(2, "ALLOW");
  p.sCAFile = "/nonexistent/ca.pem";
  // A CA file that cannot be read fails even level 2 ALLOW, and the status stays empty.
  CertCheckResult r = checkCert(p, peer, addr, {});
  EXPECT_EQ(r.sCertStatus, "");
  EXPECT_THAT(r.err.text(), HasSubstr("Unable to read PEM file /nonexistent/ca.pem"));
  // The file is cleared so the next check reaches the CA path, which here names a regular file
  // rather than a directory.
  p.sCAFile.clear();
  p.sCAPath = fixturePath("host.pem");
  EXPECT_THAT(checkCert(p, peer, addr, {}).err.text(), HasSubstr(p.sCAPath + " is not a directory"));
}

// ---- the list cache ----

TEST_F(CertTest, CachedListsLiveSixtySecondsAndTheCacheIsBounded) {
  crlCache cache;
  RevocationList list(X509_CRL_new(), X509CrlFree());
  const auto t0 = crlCache::Clock::now();
  cache.addToCache("http://a/x.crl", list, kCrlCacheTTL, t0);
  // An entry is still returned at exactly the 60-second mark and gone one second later; the
  // expired read also removes it, leaving the cache empty.
  EXPECT_EQ(cache.readCache("http://a/x.crl", t0 + std::chrono::seconds(60)), list);
  EXPECT_EQ(cache.readCache("http://a/x.crl", t0 + std::chrono::seconds(61)), nullptr);
  EXPECT_EQ(cache.size(), 0u);
  // Five more entries than the capacity, each added a millisecond later than the one before, so
  // their expiry times are ordered by index.
  for (size_t i = 0; i < kCrlCacheCapacity + 5; ++i) {
    cache.addToCache("http://a/" + std::to_string(i), list, kCrlCacheTTL, t0 + std::chrono::milliseconds(i));
  }
  EXPECT_EQ(cache.size(), kCrlCacheCapacity);
  // Reads at t0 so nothing has expired: entry 0, the earliest to expire, was evicted, while the
  // last entry added is still present.
  EXPECT_EQ(cache.readCache("http://a/0", t0), nullptr);  // the first to expire made room
  EXPECT_NE(cache.readCache("http://a/" + std::to_string(kCrlCacheCapacity + 4), t0), nullptr);
}

// ---- OCSP answers ----

TEST_F(CertTest, OcspAnswersCountOnlyFromTheIssuerOrItsDelegate) {
  CertChain chain;
  chain.push_back(loadCert("unit-leaf.pem"));
  chain.push_back(loadCert("unit-inter.pem"));
  chain.push_back(loadCert("unit-root.pem"));
  CertCheckParams p = paramsAt(6, "VERIFY-FULL");
  // Soft fail lets an undetermined answer keep the status good while still reporting problems.
  p.bSoftFail = true;
  struct Case {
    const char* sAnswer;
    bool bGood;
    std::vector<std::string> asProblems;
  } cases[] = {
      {"ocsp-good-by-issuer.der", true, {}},
      {"ocsp-good-by-delegate.der", true, {}},
      {"ocsp-good-by-undelegated.der", true,
       {"Could not parse OCSP response from URL http://ocsp.example.test/", "Could not determine OCSP Status"}},
      {"ocsp-unknown-by-issuer.der", true, {"Could not determine OCSP Status"}},
      {"ocsp-revoked-by-issuer.der", false, {"Certificate has been revoked by OCSP"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asMethods;
    // Records method, URL and the first header value, checks that a request body was sent, and
    // answers every request with the case's fixture as a 200.
    RevocationFetch fetch = [&](std::string_view sMethod, std::string_view sURL, const HttpHeaderList& aasHeaders,
                                std::optional<std::span<const uint8_t>> abyBody) {
      asMethods.push_back(std::string(sMethod) + " " + std::string(sURL) + " " + aasHeaders.at(0).second);
      EXPECT_TRUE(abyBody && !abyBody->empty());
      const std::string s = readText(fixturePath(c.sAnswer));
      return HttpResponse{200, "OK", WipingBytes(s.begin(), s.end()), Error()};
    };
    RevocationResult r = verifyOCSP(p, chain, fetch);
    EXPECT_EQ(r.bStatusGood, c.bGood) << c.sAnswer;
    std::vector<std::string> asFirstLines;
    for (const Error& e : r.aProblems) {
      const std::string& s = e.text();
      // Only the first line of each problem is compared, since the full text may continue on
      // further lines.
      asFirstLines.push_back(s.substr(0, s.find('\n')));
    }
    EXPECT_EQ(asFirstLines, c.asProblems) << c.sAnswer;
    // Each answer costs exactly one POST to the responder named in the certificate.
    EXPECT_EQ(asMethods, std::vector<std::string>{"POST http://ocsp.example.test/ application/ocsp-request"});
  }
  // An unreachable responder rejects even under ALLOW.
  RevocationResult r = verifyOCSP(p, chain, [](auto, auto, const auto&, auto) {
    return HttpResponse{0, {}, {}, Error::make("dial tcp: connection refused")};
  });
  EXPECT_FALSE(r.bStatusGood);
}

// ---- CRLs ----

TEST_F(CertTest, ListsCountOnlyWhenSignedByTheIssuerAndEveryPointIsAsked) {
  CertChain chain;
  chain.push_back(loadCert("unit-listed.pem"));  // points a.crl, b.crl; serial 15
  chain.push_back(loadCert("unit-inter.pem"));
  chain.push_back(loadCert("unit-root.pem"));
  const std::string sA = "http://crl.example.test/a.crl";
  struct Case {
    bool bSoftFail;
    // "404" makes the fetch answer Not Found; "pem" answers only a PEM header line, which also
    // ends in a download problem.
    const char* sA;  // fixture, "404" or "pem"
    const char* sB;
    bool bGood;
    std::vector<std::string> asProblems;
  } cases[] = {
      {true, "crl-good.der", "crl-good.der", true, {}},
      {true, "crl-outdated.der", "crl-good.der", true, {"Revocation list is outdated"}},
      {false, "crl-outdated.der", "crl-good.der", false, {"Revocation list is outdated"}},
      {true, "crl-forged.der", "crl-good.der", true, {"Unable to verify revocation list signature"}},
      // A point without a verdict does not hide a revocation in the next.
      {true, "crl-forged.der", "crl-revoked.der", false, {"Certificate has been revoked by CRL"}},
      {true, "404", "crl-good.der", true, {"Unable to download revocation list from URL " + sA}},
      {true, "pem", "crl-good.der", true, {"Unable to download revocation list from URL " + sA}},
      {true, "crl-revoked.der", "crl-good.der", false, {"Certificate has been revoked by CRL"}},
  };
  for (const Case& c : cases) {
    // The shared list cache is cleared per case so a list fetched in an earlier case is not
    // reused, and again after the loop so later tests start empty.
    g_crlCache().clear();
    RevocationFetch fetch = [&](std::string_view sMethod, std::string_view sURL, const HttpHeaderList&,
                                std::optional<std::span<const uint8_t>>) {
      EXPECT_EQ(sMethod, "GET");
      // Requests for a.crl get the case's first answer; every other URL, here b.crl, gets the
      // second.
      const std::string sWhich = sURL == sA ? c.sA : c.sB;
      if (sWhich == "404") return HttpResponse{404, "Not Found", {}, Error()};
      const std::string s = sWhich == "pem" ? std::string("-----BEGIN X509 CRL-----\n") : readText(fixturePath(sWhich));
      return HttpResponse{200, "OK", WipingBytes(s.begin(), s.end()), Error()};
    };
    CertCheckParams p = paramsAt(6, "VERIFY-FULL");
    p.bSoftFail = c.bSoftFail;
    RevocationResult r = verifyCRL(p, chain, fetch);
    std::vector<std::string> asFirstLines;
    for (const Error& e : r.aProblems) asFirstLines.push_back(e.text().substr(0, e.text().find('\n')));
    // The outdated case shows soft fail deciding the verdict: the same problem leaves the status
    // good with soft fail and not good without it.
    EXPECT_EQ(r.bStatusGood, c.bGood) << c.sA << " " << c.sB;
    EXPECT_EQ(asFirstLines, c.asProblems) << c.sA << " " << c.sB;
  }
  g_crlCache().clear();
}

// ---- descriptions ----

TEST_F(CertTest, DescriptionOfACommittedCertificateMatchesItsGoldenText) {
  X509Ptr cert = loadCert("described.pem");
  const std::string s = describePeerCertificate(cert.get(), 1, 2);
  const std::string sGolden = readText(fixturePath("described.golden.txt"));
  // On mismatch the actual text is written under TempDir, which ends in a separator, so the golden
  // file can be compared or replaced by hand.
  if (s != sGolden) std::ofstream(::testing::TempDir() + "described.actual.txt", std::ios::binary) << s;
  EXPECT_EQ(s, sGolden) << "actual text written to " << ::testing::TempDir() << "described.actual.txt";
  // With 2 as the second argument instead of 1, the description leaves out the phrase marking the
  // peer certificate.
  EXPECT_THAT(describePeerCertificate(cert.get(), 2, 2), Not(HasSubstr("which is the peer certificate")));
  EXPECT_EQ(formatCert(nullptr), "not available");
  EXPECT_EQ(formatValidity(nullptr), "validity is not available");
}

}  // namespace
}  // namespace ostrelda
