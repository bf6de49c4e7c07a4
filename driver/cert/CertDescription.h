// Certificate descriptions for the DEBUG log.
//
// describePeerCertificate gives the DEBUG line of peer certificate i of n: a
// short summary (date range, validity, key usage, subject DN and CN, SANs)
// followed by formatCert, the full dump of the certificate's fields between
// two rules, every line of it starting with "  |  ". The texts go to the log
// only; callers test the DEBUG bit before building them. No state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

namespace ostrelda {

std::string describePeerCertificate(X509* pCert, size_t i, size_t n);

std::string formatValidity(X509* pCert);
std::string formatCertPurpose(X509* pCert);
std::string formatDN(X509* pCert);
std::string formatCN(X509* pCert);
std::string formatSANs(X509* pCert);
std::string formatIndentedList(std::string_view sPrefix, const std::vector<std::string>& asValues);
std::string formatCert(X509* pCert);

}  // namespace ostrelda
