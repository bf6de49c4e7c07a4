/*
 * Checks the process-wide state that startup sets up, and the constant tables. After
 * ensureStarted, startupError must be empty, and each shared regex pointer must be set, compiled,
 * and match or refuse sample texts as expected. The other tests check fixed sizes and chosen
 * entries of several tables: the TLS version and cipher suite tables, the object identifier names,
 * the platform and runtime strings, and the description scan-type table.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/Numbers.h"
#include "base/Patterns.h"
#include "base/Platform.h"
#include "boundary/Startup.h"
#include "driver/net/HttpUtil.h"
#include "driver/net/TlsTables.h"
#include "driver/value/ValueKinds.h"

namespace ostrelda {
namespace {

TEST(StartupGate, compilesEveryPatternOnce) {
  // The pattern pointers are read only after this call, and the non-null checks below depend on
  // it.
  ensureStarted();
  EXPECT_FALSE(startupError()) << startupError().text();
  for (const re2::RE2* p :
       {regexNonAlphaNumeric, regexBackslashAsterisk, regexHttpHeader, reNonDigits, reWhiteSpace}) {
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->ok()) << p->pattern();
  }
  int nCode = 0;
  std::string sReason;
  // The header pattern captures the status code as an integer and the rest of the line as the
  // reason.
  EXPECT_TRUE(RE2::FullMatch("HTTP/1.1 407 Proxy Authentication Required", *regexHttpHeader, &nCode, &sReason));
  EXPECT_EQ(nCode, 407);
  EXPECT_EQ(sReason, "Proxy Authentication Required");
  EXPECT_FALSE(RE2::PartialMatch("HTTP/1.1 200", *regexHttpHeader));  // the blank after the code is required
  EXPECT_TRUE(RE2::PartialMatch("a-b", *regexNonAlphaNumeric));
  EXPECT_FALSE(RE2::PartialMatch("aZ_9", *regexNonAlphaNumeric));
  EXPECT_TRUE(RE2::PartialMatch(R"(a\.\*\.b)", *regexBackslashAsterisk));  // a backslash followed by an asterisk
  EXPECT_FALSE(RE2::PartialMatch(R"(a*\.b\)", *regexBackslashAsterisk));
}

TEST(DriverTables, tlsVersionsAndCipherSuites) {
  // The name map has four versions; SSLv3 has a name in the ID-to-name map but cannot be looked up
  // by name.
  EXPECT_EQ(g_mapTLSVersionNameToID.size(), 4u);
  EXPECT_FALSE(g_mapTLSVersionNameToID.contains("SSLv3"));
  EXPECT_EQ(g_mapTLSVersionNameToID.find("TLSv1.0")->second, 0x0301);
  EXPECT_EQ(g_mapTLSVersionNameToID.find("TLSv1.3")->second, 0x0304);
  EXPECT_EQ(g_mapTLSVersionIDToName.find(0x0300)->second, "SSLv3");
  EXPECT_EQ(g_mapTLSVersionIDToName.find(0x0303)->second, "TLSv1.2");
  EXPECT_EQ(g_mapTLSVersionIDToName.find(0x0305), g_mapTLSVersionIDToName.end());
  // The version list holds exactly the four named versions, in ascending order.
  EXPECT_EQ(std::vector<uint16_t>(g_auTLSVersions.begin(), g_auTLSVersions.end()),
            (std::vector<uint16_t>{0x0301, 0x0302, 0x0303, 0x0304}));

  EXPECT_EQ(g_mapCipherNameToID.size(), 25u);
  EXPECT_EQ(g_mapCipherNameToID.find("TLS_RSA_WITH_RC4_128_SHA")->second, 0x0005);
  EXPECT_EQ(g_mapCipherNameToID.find("TLS_AES_256_GCM_SHA384")->second, 0x1302);
  // Cipher names are matched case-sensitively.
  EXPECT_FALSE(g_mapCipherNameToID.contains("tls_aes_256_gcm_sha384"));
  int nInsecure = 0;
  for (std::size_t i = 0; i < g_aCiphers.size(); ++i) {
    EXPECT_EQ(g_aCiphers[i].bInsecure, i >= 17) << g_aCiphers[i].sName;  // secure ones first
    nInsecure += g_aCiphers[i].bInsecure;
  }
  // 17 secure entries followed by 8 insecure ones make 25, matching the name map's size.
  EXPECT_EQ(nInsecure, 8);
}

TEST(DriverTables, objectIdentifierNames) {
  EXPECT_EQ(g_mapOIDs.size(), 59u);
  EXPECT_EQ(g_mapOIDs.find("2.5.29.32")->second, "CertificateExtension-CertificatePolicies");
  EXPECT_EQ(g_mapOIDs.find("2.5.29.32.0")->second, "CertificateExtension-AnyCertificatePolicy");
  EXPECT_EQ(g_mapOIDs.find("1.3.6.1.5.5.7.48.1.5")->second, "AccessDescriptor-OCSPNoCheck");
  EXPECT_EQ(g_mapOIDs.find("1.3.6.1.4.1.11129.2.4.5")->second, "OCSPExtension-SignedCertificateTimestampList");
  // Keys are whole identifiers, so a prefix of a listed identifier is not found.
  EXPECT_FALSE(g_mapOIDs.contains("2.5.29.3"));
}

TEST(DriverTables, platformRuntimeAndScanTypes) {
#if defined(__x86_64__) && defined(__linux__)
  EXPECT_EQ(G_sPlatform, "linux amd64");
#elif defined(__aarch64__) && defined(__linux__)
  EXPECT_EQ(G_sPlatform, "linux arm64");
#endif
  EXPECT_TRUE(G_sRuntime.ends_with(std::string(" ") + std::string(G_sPlatform))) << G_sRuntime;
  // The runtime string starts with g++ and the compiler's own version, and ends with a blank and
  // the platform text.
  EXPECT_TRUE(G_sRuntime.starts_with("g++ " __VERSION__)) << G_sRuntime;
  EXPECT_EQ(g_atDescriptionScanTypes[0], T_string);
  EXPECT_EQ(g_atDescriptionScanTypes[3], T_int16);
  EXPECT_EQ(g_atDescriptionScanTypes[4], T_int64);
}

}  // namespace
}  // namespace ostrelda
