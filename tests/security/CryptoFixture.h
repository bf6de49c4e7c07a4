// Known-answer data for the crypto, key set-up and protection tests, read
// from fixtures/crypto_kat.json (made by fixtures/make_crypto_fixtures.py
// with Python's cryptography package, independently of the library).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "security/GsspQop.h"
#include "security/OsdaCrypto.h"
#include "security/OsdaUtil.h"

namespace ostrelda::sec::testing {

inline const nlohmann::json& cryptoKat() {
  static const nlohmann::json s_kat = [] {
    std::filesystem::path path = std::filesystem::path(OST_SECURITY_FIXTURES) / "crypto_kat.json";
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return nlohmann::json::parse(ss.str(), nullptr, false);
  }();
  return s_kat;
}

inline Bytes unhex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

inline Bytes hexField(const nlohmann::json& j, const char* pcName) { return unhex(j.at(pcName).get<std::string>()); }

inline Bytes asBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A negotiated record with the given algorithm fields (AES, PKCS#5, DH 2048).
inline algQOPEx makeQop(uint32_t uMode, uint32_t uKeySize, uint32_t uDigest) {
  algQOPEx q;
  q.legacyQOP.version = 1;
  q.legacyQOP.cipher = kCipherAES;
  q.legacyQOP.digest = uDigest;
  q.legacyQOP.keySize = uKeySize;
  q.legacyQOP.mode = uMode;
  q.legacyQOP.padding = 4;
  q.keyExchAlg = 5;
  q.pKeySize = 2048;
  return q;
}

inline std::vector<algQOPEx> qopsFrom(const nlohmann::json& setup) {
  std::vector<algQOPEx> qops;
  for (const auto& r : setup) qops.push_back(makeQop(r.at("mode"), r.at("keySize"), r.at("digest")));
  return qops;
}

// Runs the client side of the fixture's key exchange ("full" or "short")
// into ci with the given records; returns the client public key.
inline Bytes exchangeKeys(confInteg* ci, const char* pcCase, std::vector<algQOPEx> qops, uint32_t uPeerCaps,
                          QzgssStatus* pSetup = nullptr) {
  const auto& dh = cryptoKat().at("dh");
  const auto& c = dh.at(pcCase);
  ci->algDH.setPrivateKey(hexField(c, "clientPrivate"));
  Bytes pub;
  QzgssStatus st = osdaComputeKeys(nullptr, &ci->algDH, hexField(dh, "p"), hexField(dh, "g"),
                                   hexField(c, "serverPublic"), &pub);
  if (st.Major != 0) return {};
  ci->algQopEx = std::move(qops);
  QzgssStatus stSetup = osdaIntSetAlgCtx(nullptr, &ci->algDH, &ci->algQopEx, uPeerCaps);
  if (pSetup) *pSetup = stSetup;
  ci->protReady = stSetup.Major == 0;
  ci->mySeqNum = ci->peerSeqNum = 1;
  return pub;
}

}  // namespace ostrelda::sec::testing
