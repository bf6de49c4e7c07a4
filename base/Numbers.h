// Decimal parsing and formatting, small integer helpers and object-identifier
// names.
//
// The parse10 functions accept one or more ASCII digits and nothing else (no
// sign, blank, prefix or separator). A syntax error gives 0 and an error; a
// value above the width's maximum gives that maximum and an error, so callers
// that ignore the error get a clamped value. Stateless; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "base/ConstMap.h"
#include "base/Error.h"

namespace ostrelda {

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

// A parsed number and the parser's error (none on success).
template <class T>
struct ParsedNumber {
  T value;
  Error err;
};

ParsedNumber<uint8_t> parse10Uint8(std::string_view s);
ParsedNumber<uint16_t> parse10Uint16(std::string_view s);
ParsedNumber<uint32_t> parse10Uint32(std::string_view s);
ParsedNumber<uint64_t> parse10Uint64(std::string_view s);

// Every maximal run of ASCII digits of sInput, in order, each by
// parse10Uint32 with its error ignored (a run above 4294967295 gives that).
std::vector<uint32_t> parseAllUint32(std::string_view sInput);

// Sum over the first k = min(runs, uNumberCount) runs au[i] of
// au[i] * 10^(uDigitsPerNumber * (uNumberCount - 1 - i)), in wrapping 32-bit
// arithmetic (for 2 and 3: "12.34.5.6" -> 123405, "12" -> 120000).
uint32_t composeParseAllUint32(std::string_view sInput, uint32_t uDigitsPerNumber, uint32_t uNumberCount);

// b to the power e in wrapping 32-bit arithmetic.
constexpr uint32_t powUint32(uint32_t b, uint32_t e) noexcept {
  uint32_t uResult = 1;
  while (e != 0) {
    if (e & 1) uResult *= b;
    b *= b;
    e >>= 1;
  }
  return uResult;
}

// The value in the given base (2 to 36; any other base counts as 10), lower-case digits, no sign or prefix.
std::string formatUint64(uint64_t u, int nBase);
inline std::string formatUint8(uint8_t u, int nBase) { return formatUint64(u, nBase); }
inline std::string formatUint16(uint16_t u, int nBase) { return formatUint64(u, nBase); }
inline std::string formatUint32(uint32_t u, int nBase) { return formatUint64(u, nBase); }
inline std::string format10Uint64(uint64_t u) { return formatUint64(u, 10); }
inline std::string format10Uint8(uint8_t u) { return format10Uint64(u); }
inline std::string format10Uint16(uint16_t u) { return format10Uint64(u); }
inline std::string format10Uint32(uint32_t u) { return format10Uint64(u); }

constexpr int minInt(int a, int b) noexcept { return a < b ? a : b; }
constexpr int maxInt(int a, int b) noexcept { return a > b ? a : b; }
constexpr uint32_t minUint32(uint32_t a, uint32_t b) noexcept { return a < b ? a : b; }
constexpr uint64_t minUint64(uint64_t a, uint64_t b) noexcept { return a < b ? a : b; }
constexpr uint8_t maxUint8(uint8_t a, uint8_t b) noexcept { return a > b ? a : b; }

// Number of decimal digits of |pnInput|; 1 for zero (and for null).
int bigIntDigitCount(const BIGNUM* pnInput);

// The dotted text of an object identifier, preceded by its name from
// g_mapOIDs and one blank when it has one:
// "KeyPurpose-ServerAuth 1.3.6.1.5.5.7.3.1"; else just the dotted text.
std::string formatOID(std::string_view sDotted);
std::string formatOID(std::span<const uint64_t> auArcs);
std::string formatOID(const ASN1_OBJECT* pObject);  // "" for null

}  // namespace ostrelda
