// The TLS client's tables: protocol versions and the cipher suites it knows.
//
// Compile-time data: ready before any code runs, read-only, safe from any
// thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "base/ConstMap.h"

namespace ostrelda {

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

}  // namespace ostrelda
