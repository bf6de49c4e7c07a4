/*
 * Turns an X509 certificate into the multi-line texts of the DEBUG log. Small helpers each read
 * one part through OpenSSL (names through a memory BIO, times, key parameters, and the SAN,
 * policy, name-constraint and basic-constraint extensions) and return a string, putting "not
 * present" or "not available" where data is missing. formatCert stacks their results into one
 * dump, each line prefixed by P, between two kRule lines, and describePeerCertificate puts a short
 * summary ahead of it. The helpers that parse extensions or key parameters call ERR_clear_error,
 * so a failed lookup leaves nothing on the thread's OpenSSL error queue.
 */
#include "driver/cert/CertDescription.h"

#include <arpa/inet.h>

#include <ctime>
#include <optional>
#include <span>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "driver/cert/CertChecker.h"
#include "base/Bytes.h"
#include "base/Numbers.h"

namespace ostrelda {
namespace {

// Prefix of every dump line; nested lines add two spaces after it, so the dump reads as one boxed
// column under kRule.
constexpr std::string_view P = "  |  ";
constexpr std::string_view kRule = "  ----------------------------------------------";

// A view into the string's own bytes (get0): it is valid only while s lives, and nothing is
// copied.
std::span<const uint8_t> asn1Bytes(const ASN1_STRING* s) {
  return {ASN1_STRING_get0_data(s), static_cast<size_t>(ASN1_STRING_length(s))};
}

// Copies the raw content bytes with no character-set conversion; used for the DNS, email and URI
// entries.
std::string asn1Text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
}

std::string hexDigits(std::span<const uint8_t> aby) { return formatByteSliceAsHexDigits(aby, ""); }

// Takes ownership of bio and frees it after copying its contents; a length of zero or below gives
// an empty string.
std::string bioText(BIO* bio) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio, &p);
  std::string s(p, static_cast<size_t>(n > 0 ? n : 0));
  BIO_free(bio);
  return s;
}

std::string nameText(const X509_NAME* pName) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return std::string();
  // RFC 2253 layout without ASN1_STRFLGS_ESC_MSB, so bytes with the high bit set (UTF-8 text)
  // print as they are rather than as escapes; a BIO that cannot be made gives an empty name.
  X509_NAME_print_ex(bio, pName, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  return bioText(bio);
}

// "Mon Jan 02 15:04:05 UTC 2006".
std::string longTime(const ASN1_TIME* t) {
  std::tm tm{};
  // A null or unconvertible time prints as "invalid time" rather than as a made-up date.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "invalid time";
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The modulo keeps each table index in range whatever tm holds; tm_year counts from 1900, hence
  // the addition.
  return fmt::format("{} {} {:02} {:02}:{:02}:{:02} UTC {:04}", kDays[tm.tm_wday % 7], kMonths[tm.tm_mon % 12],
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
}

std::string bnDecimal(const BIGNUM* pn) {
  // A missing parameter prints as "0"; BN_bn2dec allocates, so its text is copied and the buffer
  // released with OPENSSL_free.
  if (pn == nullptr) return "0";
  char* p = BN_bn2dec(pn);
  std::string s = p != nullptr ? p : "";
  OPENSSL_free(p);
  return s;
}

std::string publicKeyAlgorithm(EVP_PKEY* pKey) {
  // A null key prints "0"; key types not listed print their numeric OpenSSL id.
  if (pKey == nullptr) return "0";
  switch (EVP_PKEY_get_base_id(pKey)) {
    case EVP_PKEY_RSA:
      return "RSA";
    case EVP_PKEY_DSA:
      return "DSA";
    case EVP_PKEY_EC:
      return "ECDSA";
    case EVP_PKEY_ED25519:
      return "Ed25519";
    default:
      return std::to_string(EVP_PKEY_get_base_id(pKey));
  }
}

std::string publicKeyText(EVP_PKEY* pKey) {
  if (pKey == nullptr) return "not present";
  const int nId = EVP_PKEY_get_base_id(pKey);
  if (nId == EVP_PKEY_RSA) {
    BIGNUM *pn = nullptr, *pe = nullptr;
    // Modulus and exponent arrive as new BIGNUMs owned here and freed below. The size rounds to
    // whole bytes: a 2048-bit modulus is 256 bytes and shows 2048, and a 2047-bit one also shows
    // 2048.
    EVP_PKEY_get_bn_param(pKey, OSSL_PKEY_PARAM_RSA_N, &pn);
    EVP_PKEY_get_bn_param(pKey, OSSL_PKEY_PARAM_RSA_E, &pe);
    const int nBits = pn != nullptr ? BN_num_bytes(pn) * 8 : 0;
    std::string s = fmt::format("[\n{}  size: {} bits\n{}  modulus: {}\n{}  public exponent: {}\n{}]", P, nBits, P,
                                bnDecimal(pn), P, bnDecimal(pe), P);
    BN_free(pn);
    BN_free(pe);
    // Clears any error left by a parameter the key lacks.
    ERR_clear_error();
    return s;
  }
  // Other key types: the algorithm name, then the curve group and the encoded public key only when
  // the key provides them, as in "ECDSA Curve:prime256v1 PublicKey:04...".
  std::string s = publicKeyAlgorithm(pKey);
  char sGroup[80] = {0};
  size_t nGroup = 0;
  if (EVP_PKEY_get_utf8_string_param(pKey, OSSL_PKEY_PARAM_GROUP_NAME, sGroup, sizeof sGroup, &nGroup) == 1) {
    s += fmt::format(" Curve:{}", sGroup);
  }
  unsigned char abyPub[600];
  size_t nPub = 0;
  if (EVP_PKEY_get_octet_string_param(pKey, OSSL_PKEY_PARAM_PUB_KEY, abyPub, sizeof abyPub, &nPub) == 1) {
    s += " PublicKey:" + hexDigits(std::span<const uint8_t>(abyPub, nPub));
  }
  ERR_clear_error();
  return s;
}

// Names the signature algorithm by its NID in the dash style shown; any NID not listed prints as
// its number.
std::string signatureAlgorithm(int nNid) {
  switch (nNid) {
    case NID_md5WithRSAEncryption: return "MD5-RSA";
    case NID_sha1WithRSAEncryption: return "SHA1-RSA";
    case NID_sha256WithRSAEncryption: return "SHA256-RSA";
    case NID_sha384WithRSAEncryption: return "SHA384-RSA";
    case NID_sha512WithRSAEncryption: return "SHA512-RSA";
    case NID_rsassaPss: return "RSAPSS";
    case NID_dsaWithSHA1: return "DSA-SHA1";
    case NID_dsa_with_SHA256: return "DSA-SHA256";
    case NID_ecdsa_with_SHA1: return "ECDSA-SHA1";
    case NID_ecdsa_with_SHA256: return "ECDSA-SHA256";
    case NID_ecdsa_with_SHA384: return "ECDSA-SHA384";
    case NID_ecdsa_with_SHA512: return "ECDSA-SHA512";
    case NID_ED25519: return "Ed25519";
    default: return std::to_string(nNid);
  }
}

std::string ipText(const ASN1_OCTET_STRING* s) {
  char text[INET6_ADDRSTRLEN];
  const auto aby = asn1Bytes(s);
  // Only 4-byte (IPv4) and 16-byte (IPv6) values are addresses; any other length, or a failed
  // conversion, falls back to hex digits.
  if ((aby.size() == 4 || aby.size() == 16) &&
      inet_ntop(aby.size() == 4 ? AF_INET : AF_INET6, aby.data(), text, sizeof text) != nullptr) {
    return text;
  }
  return hexDigits(aby);
}

// An address and mask of a name constraint as "address/prefix length".
std::string ipRangeText(const ASN1_OCTET_STRING* s) {
  const auto aby = asn1Bytes(s);
  if (aby.size() != 8 && aby.size() != 32) return hexDigits(aby);
  const size_t n = aby.size() / 2;
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(n == 4 ? AF_INET : AF_INET6, aby.data(), text, sizeof text) == nullptr) return hexDigits(aby);
  int nPrefix = 0;
  for (size_t i = n; i < aby.size(); ++i) nPrefix += __builtin_popcount(aby[i]);
  return fmt::format("{}/{}", text, nPrefix);
}

struct SubjectNames {
  std::vector<std::string> asDNS, asEmail, asIP, asURI;
};

// Sorts the SAN entries by type and ignores other name types. When the extension is absent the
// stack is null, sk_GENERAL_NAME_num gives -1 and the loop does not run.
SubjectNames subjectNames(X509* pCert) {
  SubjectNames out;
  auto* pNames = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(pCert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(pNames); ++i) {
    const GENERAL_NAME* p = sk_GENERAL_NAME_value(pNames, i);
    if (p->type == GEN_DNS) out.asDNS.push_back(asn1Text(p->d.dNSName));
    if (p->type == GEN_EMAIL) out.asEmail.push_back(asn1Text(p->d.rfc822Name));
    if (p->type == GEN_IPADD) out.asIP.push_back(ipText(p->d.iPAddress));
    if (p->type == GEN_URI) out.asURI.push_back(asn1Text(p->d.uniformResourceIdentifier));
  }
  GENERAL_NAMES_free(pNames);
  ERR_clear_error();
  return out;
}

// Policy OIDs in dotted numeric form: the final 1 asks OBJ_obj2txt for numbers rather than names.
std::vector<std::string> policyIdentifiers(X509* pCert) {
  std::vector<std::string> out;
  auto* pPolicies = static_cast<CERTIFICATEPOLICIES*>(X509_get_ext_d2i(pCert, NID_certificate_policies, nullptr, nullptr));
  for (int i = 0; i < sk_POLICYINFO_num(pPolicies); ++i) {
    char buf[128];
    OBJ_obj2txt(buf, sizeof buf, sk_POLICYINFO_value(pPolicies, i)->policyid, 1);
    out.emplace_back(buf);
  }
  CERTIFICATEPOLICIES_free(pPolicies);
  ERR_clear_error();
  return out;
}

struct Constraints {
  bool bCritical = false;
  std::vector<std::string> asPermitted[4], asExcluded[4];  // DNS, IP, email, URI
};

// IP bases go through ipRangeText because they carry a mask; name types other than the four shown
// are dropped.
void addSubtrees(const STACK_OF(GENERAL_SUBTREE)* pTrees, std::vector<std::string>* as) {
  for (int i = 0; i < sk_GENERAL_SUBTREE_num(pTrees); ++i) {
    const GENERAL_NAME* p = sk_GENERAL_SUBTREE_value(pTrees, i)->base;
    if (p->type == GEN_DNS) as[0].push_back(asn1Text(p->d.dNSName));
    if (p->type == GEN_IPADD) as[1].push_back(ipRangeText(p->d.iPAddress));
    if (p->type == GEN_EMAIL) as[2].push_back(asn1Text(p->d.rfc822Name));
    if (p->type == GEN_URI) as[3].push_back(asn1Text(p->d.uniformResourceIdentifier));
  }
}

Constraints nameConstraints(X509* pCert) {
  Constraints out;
  int nCritical = 0;
  // nCritical receives the extension's critical flag; it is read only when the extension parsed.
  auto* pNC = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(pCert, NID_name_constraints, &nCritical, nullptr));
  if (pNC != nullptr) {
    out.bCritical = nCritical == 1;
    addSubtrees(pNC->permittedSubtrees, out.asPermitted);
    addSubtrees(pNC->excludedSubtrees, out.asExcluded);
    NAME_CONSTRAINTS_free(pNC);
  }
  ERR_clear_error();
  return out;
}

std::string basicConstraintsText(X509* pCert) {
  auto* pBC = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(pCert, NID_basic_constraints, nullptr, nullptr));
  ERR_clear_error();
  if (pBC == nullptr) return "not present";
  // -1 marks an absent path length, so MaxPathLenZero is true only when a length is present and
  // equals 0: pathlen 0 prints MaxPathLen: 0 and MaxPathLenZero: true, no pathlen prints -1 and
  // false.
  const long nPathLen = pBC->pathlen != nullptr ? ASN1_INTEGER_get(pBC->pathlen) : -1;
  std::string s = fmt::format("[\n{}  IsCA: {}\n{}  MaxPathLen: {}\n{}  MaxPathLenZero: {}\n{}]", P,
                              pBC->ca != 0, P, nPathLen, P, pBC->pathlen != nullptr && nPathLen == 0, P);
  BASIC_CONSTRAINTS_free(pBC);
  return s;
}

// Lists each extension in certificate order with its OID, " Critical" when marked so and "
// Unhandled" when it is critical but unknown to X509_supported_extension, then its raw value as a
// hex dump indented under Q.
std::string formatExtensions(std::string_view Q, X509* pCert) {
  const int n = X509_get_ext_count(pCert);
  if (n <= 0) return "not present";
  std::string s = "[\n";
  for (int i = 0; i < n; ++i) {
    X509_EXTENSION* pExt = X509_get_ext(pCert, i);
    const bool bCritical = X509_EXTENSION_get_critical(pExt) != 0;
    const bool bUnhandled = bCritical && X509_supported_extension(pExt) == 0;
    const ASN1_OCTET_STRING* pData = X509_EXTENSION_get_data(pExt);
    s += fmt::format("{}  {}{}{} [\n", Q, formatOID(X509_EXTENSION_get_object(pExt)), bCritical ? " Critical" : "",
                     bUnhandled ? " Unhandled" : "");
    const std::string sIndent = std::string(Q) + "    ";
    s += fmt::format("{}    {}\n", Q,
                     formatByteSliceAsHexDump(pData != nullptr ? std::optional(asn1Bytes(pData)) : std::nullopt,
                                              sIndent, "not present"));
    s += fmt::format("{}  ]\n", Q);
  }
  return s + std::string(Q) + "]";
}

std::string keyIdText(const ASN1_OCTET_STRING* p) { return p == nullptr ? "not present" : hexDigits(asn1Bytes(p)); }

}  // namespace

// A null certificate gets a sentence of its own; otherwise the text follows "Certificate " in
// describePeerCertificate.
std::string formatValidity(X509* pCert) {
  if (pCert == nullptr) return "validity is not available";
  if (Error err = checkValidity(pCert)) return "is invalid due to " + err.text();
  return "is valid";
}

std::string formatCertPurpose(X509* pCert) {
  if (pCert == nullptr) return "not available";
  static constexpr std::pair<uint32_t, std::string_view> kBits[] = {
      {KU_DIGITAL_SIGNATURE, "DigitalSignature(0)"}, {KU_NON_REPUDIATION, "ContentCommitment(1)"},
      {KU_KEY_ENCIPHERMENT, "KeyEncipherment(2)"},  {KU_DATA_ENCIPHERMENT, "DataEncipherment(3)"},
      {KU_KEY_AGREEMENT, "KeyAgreement(4)"},        {KU_KEY_CERT_SIGN, "CertSign(5)"},
      {KU_CRL_SIGN, "CRLSign(6)"},                  {KU_ENCIPHER_ONLY, "EncipherOnly(7)"},
      {KU_DECIPHER_ONLY, "DecipherOnly(8)"}};
  // Without the key-usage extension every bit counts as clear and the result is "not present".
  // Bits print in table order: digital signature plus key encipherment gives "DigitalSignature(0),
  // KeyEncipherment(2)".
  const bool bPresent = (X509_get_extension_flags(pCert) & EXFLAG_KUSAGE) != 0;
  const uint32_t uUsage = bPresent ? X509_get_key_usage(pCert) : 0;
  std::vector<std::string_view> as;
  for (const auto& [uBit, sName] : kBits) {
    if ((uUsage & uBit) != 0) as.push_back(sName);
  }
  return as.empty() ? "not present" : fmt::format("{}", fmt::join(as, ", "));
}

std::string formatDN(X509* pCert) { return pCert == nullptr ? "not available" : nameText(X509_get_subject_name(pCert)); }

std::string formatCN(X509* pCert) { return pCert == nullptr ? "not available" : subjectCommonName(pCert); }

std::string formatSANs(X509* pCert) {
  if (pCert == nullptr) return "not available";
  const std::vector<std::string> as = extractSANsFromCert(pCert);
  return as.empty() ? "not present" : fmt::format("{}", fmt::join(as, ", "));
}

// Each value goes on its own line two spaces past Q, closed by Q and "]": {"a","b"} with Q = P
// gives "[", "  |    a", "  |    b", "  |  ]". An empty list gives "not present".
std::string formatIndentedList(std::string_view Q, const std::vector<std::string>& asValues) {
  if (asValues.empty()) return "not present";
  std::string s = "[\n";
  for (const std::string& v : asValues) s += fmt::format("{}  {}\n", Q, v);
  return s + std::string(Q) + "]";
}

std::string formatCert(X509* pCert) {
  if (pCert == nullptr) return "not available";
  // The key is borrowed from the certificate (get0) and is not freed here.
  EVP_PKEY* pKey = X509_get0_pubkey(pCert);
  ERR_clear_error();
  std::string sSerial;
  // The serial's magnitude in big-endian hex; zero converts to no bytes and shows as "00", and a
  // failed conversion leaves the field empty.
  if (BIGNUM* pn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(pCert), nullptr)) {
    std::vector<uint8_t> aby(static_cast<size_t>(BN_num_bytes(pn)));
    BN_bn2bin(pn, aby.data());
    sSerial = aby.empty() ? "00" : hexDigits(aby);
    BN_free(pn);
  }
  const SubjectNames names = subjectNames(pCert);
  const Constraints nc = nameConstraints(pCert);
  const ASN1_BIT_STRING* pSig = nullptr;
  const X509_ALGOR* pAlg = nullptr;
  X509_get0_signature(&pSig, &pAlg, pCert);

  std::string s = std::string(kRule) + "\n";
  // Every field line gets the P prefix; multi-line values carry their own inner prefixes.
  const auto line = [&](std::string_view sText) { s.append(P).append(sText).append("\n"); };
  // X509_get_version is zero-based, so a version-3 certificate stores 2 and prints V3.
  line(fmt::format("Version: V{}", X509_get_version(pCert) + 1));
  line(fmt::format("Subject: {}", formatDN(pCert)));
  line(fmt::format("PublicKeyAlgorithm: {}", publicKeyAlgorithm(pKey)));
  line(fmt::format("PublicKey: {}", publicKeyText(pKey)));
  line("Validity: [");
  line(fmt::format("  From: {}", longTime(X509_get0_notBefore(pCert))));
  line(fmt::format("  To:   {}", longTime(X509_get0_notAfter(pCert))));
  line("]");
  line(fmt::format("Issuer: {}", nameText(X509_get_issuer_name(pCert))));
  line(fmt::format("SerialNumber: {}", sSerial));
  line(fmt::format("SubjectKeyId:   {}", keyIdText(X509_get0_subject_key_id(pCert))));
  line(fmt::format("AuthorityKeyId: {}", keyIdText(X509_get0_authority_key_id(pCert))));
  line(fmt::format("BasicConstraints: {}", basicConstraintsText(pCert)));
  line(fmt::format("DNSNames: {}", formatIndentedList(P, names.asDNS)));
  line(fmt::format("EmailAddresses: {}", formatIndentedList(P, names.asEmail)));
  line(fmt::format("IPAddresses: {}", formatIndentedList(P, names.asIP)));
  line(fmt::format("URIs: {}", formatIndentedList(P, names.asURI)));
  line(fmt::format("OCSPServer: {}", formatIndentedList(P, certOCSPServers(pCert))));
  line(fmt::format("CRLDistributionPoints: {}", formatIndentedList(P, certCRLDistributionPoints(pCert))));
  line(fmt::format("PolicyIdentifiers: {}", formatIndentedList(P, policyIdentifiers(pCert))));
  line(fmt::format("PermittedDNSDomainsCritical: {}", nc.bCritical));
  line(fmt::format("PermittedDNSDomains: {}", formatIndentedList(P, nc.asPermitted[0])));
  line(fmt::format("ExcludedDNSDomains: {}", formatIndentedList(P, nc.asExcluded[0])));
  line(fmt::format("PermittedIPRanges: {}", formatIndentedList(P, nc.asPermitted[1])));
  line(fmt::format("ExcludedIPRanges: {}", formatIndentedList(P, nc.asExcluded[1])));
  line(fmt::format("PermittedEmailAddresses: {}", formatIndentedList(P, nc.asPermitted[2])));
  line(fmt::format("ExcludedEmailAddresses: {}", formatIndentedList(P, nc.asExcluded[2])));
  line(fmt::format("PermittedURIDomains: {}", formatIndentedList(P, nc.asPermitted[3])));
  line(fmt::format("ExcludedURIDomains: {}", formatIndentedList(P, nc.asExcluded[3])));
  line(fmt::format("Extensions: {}", formatExtensions(P, pCert)));
  line(fmt::format("SignatureAlgorithm: {}", signatureAlgorithm(X509_get_signature_nid(pCert))));
  line("Signature: [");
  const std::string sSigIndent = std::string(P) + "  ";
  line(fmt::format("  {}", formatByteSliceAsHexDump(pSig != nullptr ? std::optional(asn1Bytes(pSig)) : std::nullopt,
                                                    sSigIndent, "not present")));
  line("]");
  return s + std::string(kRule);
}

// i counts from 1, and 1 marks the server's own certificate, which comes first in the order the
// server sent them.
std::string describePeerCertificate(X509* pCert, size_t i, size_t n) {
  std::string s = fmt::format("state.PeerCertificates {} of {}", i, n);
  if (i == 1) s += " which is the peer certificate";
  s += "\n  Certificate date range is " + formatDateRange(pCert);
  s += "\n  Certificate " + formatValidity(pCert);
  s += "\n  Certificate purpose is " + formatCertPurpose(pCert);
  s += "\n  Subject Distinguished Name (DN) is " + formatDN(pCert);
  s += "\n  Subject Common Name (CN) is " + formatCN(pCert);
  s += "\n  Subject Alternative Names (SANs) are " + formatSANs(pCert);
  s += "\n" + formatCert(pCert);
  return s;
}

}  // namespace ostrelda
