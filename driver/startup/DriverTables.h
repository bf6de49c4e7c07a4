// The driver's process-wide tables.
//
// Constant tables (platform and runtime texts, TLS cipher suites and
// versions, object-identifier names, value kinds) are compile-time data:
// ready before any code runs, read-only, safe from any thread.
//
// The compiled patterns are built once by the driver's start-up step
// (ostreldaDriverStartup, run by ensureStarted in Startup.h) and never
// change afterwards; they are null before that step has run. Every exported
// entry point passes the start-up gate first, so code reached from there may
// use them without a check.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "driver/startup/ConstMap.h"
#include "framework/Value.h"

namespace re2 {
class RE2;
}

#ifndef OST_PLATFORM
#error "OST_PLATFORM must be defined by the build (\"os arch\")"
#endif

#if defined(__clang__)
#define OST_RUNTIME_NAME "clang++ " __clang_version__
#elif defined(__GNUC__)
#define OST_RUNTIME_NAME "g++ " __VERSION__
#else
#define OST_RUNTIME_NAME "c++"
#endif

namespace ostrelda {

// The operating system and processor this build targets, e.g. "linux amd64".
inline constexpr std::string_view G_sPlatform = OST_PLATFORM;

// The run-time system the library was built with, a blank, and G_sPlatform,
// e.g. "g++ 12.2.0 linux amd64".
inline constexpr std::string_view G_sRuntime = OST_RUNTIME_NAME " " OST_PLATFORM;

// ---- TLS versions and cipher suites -------------------------------------

inline constexpr uint16_t kVersionSSL30 = 0x0300;
inline constexpr uint16_t kVersionTLS10 = 0x0301;
inline constexpr uint16_t kVersionTLS11 = 0x0302;
inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

// One cipher suite the TLS client knows: IANA code, standard name, the
// protocol versions it works with, and whether it is one of the insecure ones.
struct CipherSuite {
  uint16_t uID;
  std::string_view sName;
  std::span<const uint16_t> auVersions;
  bool bInsecure;
};

namespace tlsdetail {
inline constexpr uint16_t kUpToTLS12[] = {kVersionTLS10, kVersionTLS11, kVersionTLS12};
inline constexpr uint16_t kOnlyTLS12[] = {kVersionTLS12};
inline constexpr uint16_t kOnlyTLS13[] = {kVersionTLS13};
}  // namespace tlsdetail

// The 17 secure suites followed by the 8 insecure ones.
inline constexpr std::array<CipherSuite, 25> g_aCiphers = {{
    {0x002f, "TLS_RSA_WITH_AES_128_CBC_SHA", tlsdetail::kUpToTLS12, false},
    {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA", tlsdetail::kUpToTLS12, false},
    {0x009c, "TLS_RSA_WITH_AES_128_GCM_SHA256", tlsdetail::kOnlyTLS12, false},
    {0x009d, "TLS_RSA_WITH_AES_256_GCM_SHA384", tlsdetail::kOnlyTLS12, false},
    {0x1301, "TLS_AES_128_GCM_SHA256", tlsdetail::kOnlyTLS13, false},
    {0x1302, "TLS_AES_256_GCM_SHA384", tlsdetail::kOnlyTLS13, false},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256", tlsdetail::kOnlyTLS13, false},
    {0xc009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", tlsdetail::kUpToTLS12, false},
    {0xc00a, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", tlsdetail::kUpToTLS12, false},
    {0xc013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", tlsdetail::kUpToTLS12, false},
    {0xc014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", tlsdetail::kUpToTLS12, false},
    {0xc02b, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", tlsdetail::kOnlyTLS12, false},
    {0xc02c, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", tlsdetail::kOnlyTLS12, false},
    {0xc02f, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", tlsdetail::kOnlyTLS12, false},
    {0xc030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", tlsdetail::kOnlyTLS12, false},
    {0xcca8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", tlsdetail::kOnlyTLS12, false},
    {0xcca9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", tlsdetail::kOnlyTLS12, false},
    {0x0005, "TLS_RSA_WITH_RC4_128_SHA", tlsdetail::kUpToTLS12, true},
    {0x000a, "TLS_RSA_WITH_3DES_EDE_CBC_SHA", tlsdetail::kUpToTLS12, true},
    {0x003c, "TLS_RSA_WITH_AES_128_CBC_SHA256", tlsdetail::kOnlyTLS12, true},
    {0xc007, "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", tlsdetail::kUpToTLS12, true},
    {0xc011, "TLS_ECDHE_RSA_WITH_RC4_128_SHA", tlsdetail::kUpToTLS12, true},
    {0xc012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", tlsdetail::kUpToTLS12, true},
    {0xc023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", tlsdetail::kOnlyTLS12, true},
    {0xc027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", tlsdetail::kOnlyTLS12, true},
}};

namespace tlsdetail {
consteval std::size_t countVersions() {
  std::array<uint16_t, 16> a{};
  std::size_t n = 0;
  for (const CipherSuite& c : g_aCiphers)
    for (uint16_t v : c.auVersions)
      if (std::find(a.begin(), a.begin() + n, v) == a.begin() + n) a[n++] = v;
  return n;
}
template <std::size_t N>
consteval std::array<uint16_t, N> collectVersions() {
  std::array<uint16_t, N> a{};
  std::size_t n = 0;
  for (const CipherSuite& c : g_aCiphers)
    for (uint16_t v : c.auVersions)
      if (std::find(a.begin(), a.begin() + n, v) == a.begin() + n) a[n++] = v;
  std::sort(a.begin(), a.end());
  return a;
}
}  // namespace tlsdetail

// The TLS versions that at least one suite of g_aCiphers works with, each once (ascending).
inline constexpr auto g_auTLSVersions = tlsdetail::collectVersions<tlsdetail::countVersions()>();

// Cipher-suite name -> IANA code, one entry per suite of g_aCiphers.
inline constexpr auto g_mapCipherNameToID = []() consteval {
  std::array<std::pair<std::string_view, uint16_t>, g_aCiphers.size()> a{};
  for (std::size_t i = 0; i < g_aCiphers.size(); ++i) a[i] = {g_aCiphers[i].sName, g_aCiphers[i].uID};
  return makeConstMap(a);
}();

// Protocol version code -> name (SSL 3.0 included, for naming what a server negotiated).
inline constexpr auto g_mapTLSVersionIDToName = makeConstMap(std::array<std::pair<uint16_t, std::string_view>, 5>{{
    {kVersionSSL30, "SSLv3"},
    {kVersionTLS10, "TLSv1.0"},
    {kVersionTLS11, "TLSv1.1"},
    {kVersionTLS12, "TLSv1.2"},
    {kVersionTLS13, "TLSv1.3"},
}});

// Version name -> code, restricted to the versions of g_auTLSVersions (no "SSLv3").
inline constexpr auto g_mapTLSVersionNameToID = []() consteval {
  std::array<std::pair<std::string_view, uint16_t>, g_auTLSVersions.size()> a{};
  for (std::size_t i = 0; i < g_auTLSVersions.size(); ++i)
    a[i] = {g_mapTLSVersionIDToName.find(g_auTLSVersions[i])->second, g_auTLSVersions[i]};
  return makeConstMap(a);
}();

// ---- Object-identifier names --------------------------------------------

// Dotted object identifier -> name, as shown by formatOID.
inline constexpr auto g_mapOIDs = makeConstMap(std::array<std::pair<std::string_view, std::string_view>, 59>{{
    {"2.5.4.3", "X500-CommonName"},
    {"2.5.4.4", "X500-Surname"},
    {"2.5.4.5", "X500-SerialNumber"},
    {"2.5.4.6", "X500-CountryName"},
    {"2.5.4.7", "X500-LocalityName"},
    {"2.5.4.8", "X500-StateName"},
    {"2.5.4.9", "X500-StreetAddress"},
    {"2.5.4.10", "X500-OrganizationName"},
    {"2.5.4.11", "X500-OrganizationalUnitName"},
    {"2.5.4.12", "X500-Title"},
    {"2.5.4.42", "X500-GivenName"},
    {"2.5.4.43", "X500-Initials"},
    {"2.5.4.44", "X500-GenerationQualifier"},
    {"2.5.4.46", "X500-DNQualifier"},
    {"2.5.29.9", "CertificateExtension-SubjectDirectoryAttributes"},
    {"2.5.29.14", "CertificateExtension-SubjectKeyID"},
    {"2.5.29.15", "CertificateExtension-KeyUsage"},
    {"2.5.29.16", "CertificateExtension-PrivateKeyUsage"},
    {"2.5.29.17", "CertificateExtension-SubjectAlternativeName"},
    {"2.5.29.18", "CertificateExtension-IssuerAlternativeName"},
    {"2.5.29.19", "CertificateExtension-BasicConstraints"},
    {"2.5.29.20", "CertificateExtension-CRLNumber"},
    {"2.5.29.21", "CertificateExtension-ReasonCode"},
    {"2.5.29.23", "CertificateExtension-HoldInstructionCode"},
    {"2.5.29.24", "CertificateExtension-InvalidityDate"},
    {"2.5.29.27", "CertificateExtension-DeltaCRLIndicator"},
    {"2.5.29.28", "CertificateExtension-IssuingDistributionPoint"},
    {"2.5.29.29", "CertificateExtension-CertificateIssuer"},
    {"2.5.29.30", "CertificateExtension-NameConstraints"},
    {"2.5.29.31", "CertificateExtension-CRLDistributionPoints"},
    {"2.5.29.32", "CertificateExtension-CertificatePolicies"},
    {"2.5.29.32.0", "CertificateExtension-AnyCertificatePolicy"},
    {"2.5.29.33", "CertificateExtension-PolicyMappings"},
    {"2.5.29.35", "CertificateExtension-AuthorityKeyID"},
    {"2.5.29.36", "CertificateExtension-PolicyConstraints"},
    {"2.5.29.37", "CertificateExtension-ExtendedKeyUsage"},
    {"2.5.29.37.0", "CertificateExtension-AnyExtendedKeyUsage"},
    {"2.5.29.46", "CertificateExtension-FreshestCRL"},
    {"2.5.29.54", "CertificateExtension-InhibitAnyPolicy"},
    {"1.3.6.1.5.5.7.3.1", "KeyPurpose-ServerAuth"},
    {"1.3.6.1.5.5.7.3.2", "KeyPurpose-ClientAuth"},
    {"1.3.6.1.5.5.7.3.3", "KeyPurpose-CodeSigning"},
    {"1.3.6.1.5.5.7.3.4", "KeyPurpose-EmailProtection"},
    {"1.3.6.1.5.5.7.3.5", "KeyPurpose-IPsecEndSystem"},
    {"1.3.6.1.5.5.7.3.6", "KeyPurpose-IPsecTunnel"},
    {"1.3.6.1.5.5.7.3.7", "KeyPurpose-IPsecUser"},
    {"1.3.6.1.5.5.7.3.8", "KeyPurpose-TimeStamping"},
    {"1.3.6.1.5.5.7.3.9", "KeyPurpose-OCSPSigning"},
    {"1.3.6.1.5.5.7.48.1", "AccessDescriptor-OCSP"},
    {"1.3.6.1.5.5.7.48.1.1", "AccessDescriptor-OCSPBasicResponse"},
    {"1.3.6.1.5.5.7.48.1.2", "AccessDescriptor-OCSPNonceExt"},
    {"1.3.6.1.5.5.7.48.1.5", "AccessDescriptor-OCSPNoCheck"},
    {"1.3.6.1.5.5.7.48.2", "AccessDescriptor-CAIssuers"},
    {"1.3.6.1.5.5.7.48.3", "AccessDescriptor-TimeStamping"},
    {"1.3.6.1.5.5.7.48.5", "AccessDescriptor-CARepository"},
    {"1.3.6.1.5.5.7.1.1", "PKIX-AuthInfoAccess"},
    {"1.3.6.1.5.5.7.1.11", "PKIX-SubjectInfoAccess"},
    {"1.3.6.1.4.1.11129.2.4.2", "CertificateExtension-SignedCertificateTimestampList"},
    {"1.3.6.1.4.1.11129.2.4.5", "OCSPExtension-SignedCertificateTimestampList"},
}});

// ---- Value kinds ---------------------------------------------------------

// The kinds of value a result column hands out (its scan type), as the
// framework names them.
inline constexpr sql::ScanType T_byteSlice = sql::ScanType::Bytes;
inline constexpr sql::ScanType T_float64 = sql::ScanType::Float64;
inline constexpr sql::ScanType T_int8 = sql::ScanType::Int8;
inline constexpr sql::ScanType T_int16 = sql::ScanType::Int16;
inline constexpr sql::ScanType T_int32 = sql::ScanType::Int32;
inline constexpr sql::ScanType T_int64 = sql::ScanType::Int64;
inline constexpr sql::ScanType T_string = sql::ScanType::String;
inline constexpr sql::ScanType T_OstreldaValue = sql::ScanType::Typed;  // every column while ostrelda_values is on

// The scan types of the nine columns of a description (fake) result set, in column order.
inline constexpr std::array<sql::ScanType, 9> g_atDescriptionScanTypes = {
    T_string, T_int32, T_int32, T_int16, T_int64, T_int32, T_string, T_string, T_string};

// ---- Compiled patterns (built by the start-up step) -----------------------

extern const re2::RE2* regexNonAlphaNumeric;    // "[\W]"
extern const re2::RE2* regexBackslashAsterisk;  // "\\\*"
extern const re2::RE2* regexHttpHeader;         // "^HTTP/[0-9.]+ ([0-9]+) (.*)$"
extern const re2::RE2* reNonDigits;             // "\D+"
extern const re2::RE2* reWhiteSpace;            // "\s+"

}  // namespace ostrelda
