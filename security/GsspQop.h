// Quality-of-protection (QOP) records, the client's fixed cipher-suite offer
// and the decoding of the server's QOP list.
//
// The offer and the QOP list are private-class DER items: 0xE1 offer, 0xE2
// group of alternatives, 0xE3 the server's list, 0xE4..0xE7 one selected
// suite (mechQOP = tag number - 4), and the primitive fields 0xD0..0xD6
// (cipher, digest, key exchange, mode, padding, key size, DH prime size).
// The position of a record in the decoded list is the QOP number that
// protected messages carry. All functions are pure and never fail on
// malformed input other than by status.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "security/OsdaAsn1.h"
#include "security/Qzgss.h"

namespace ostrelda::sec {

class algCipherFn;  // AES cipher context (crypto contexts)
class algDigestFn;  // SHA digest context (crypto contexts)

// A protection suite; cipherCtx and digestCtx are filled by the key set-up.
struct algQOP {
  uint32_t version = 0;
  uint32_t cipher = 0;
  uint32_t digest = 0;
  uint32_t keySize = 0;
  uint32_t mode = 0;
  uint32_t padding = 0;
  uint32_t reserved = 0;
  uint32_t custom = 0;
  std::shared_ptr<algCipherFn> cipherCtx;
  std::shared_ptr<algDigestFn> digestCtx;
};

// A negotiated suite.
struct algQOPEx {
  algQOP legacyQOP;
  uint32_t mechQOP = 0;
  uint32_t keyExchAlg = 0;
  uint32_t pKeySize = 0;
  std::vector<uint8_t> hashKey;
};

// The credential record of the Diffie-Hellman mechanisms.
struct osdaCred {
  std::string principalName;
  uint32_t lifeTime = 0;
  int credUsage = 0;
};

// Wire codes.
inline constexpr uint8_t kTagOffer = 0xE1;
inline constexpr uint8_t kTagOfferGroup = 0xE2;
inline constexpr uint8_t kTagQopList = 0xE3;
inline constexpr uint8_t kTagCipher = 0xD0;
inline constexpr uint8_t kTagDigest = 0xD1;
inline constexpr uint8_t kTagKeyExch = 0xD2;
inline constexpr uint8_t kTagMode = 0xD3;
inline constexpr uint8_t kTagPadding = 0xD4;
inline constexpr uint8_t kTagKeySize = 0xD5;
inline constexpr uint8_t kTagPrimeSize = 0xD6;

inline constexpr size_t kCipherSuiteOfferLength = 70;

// The client's fixed 70-byte cipher-suite offer (the same bytes on every call,
// built on the first).
const std::vector<uint8_t>& composeCipherSuites();

// Decodes the server's QOP list (0xE3 {0xE4..0xE7 {...}}) in list order.
// Empty input: {0x1000000, 0xE10000CD}; malformed: {0xD0000, 0xE10000E1}.
// Success: {0, 0x21000064}; the list may be empty.
QzgssStatus gsspGetSelectedQops(std::span<const uint8_t> qopsParcel, std::vector<algQOPEx>* pQops);

// Decodes one selected suite; success {0, 0}, any violation {0xD0000, 0xE10000E1}
// with *pQop zeroed.
QzgssStatus asn1ToAlgQopEx(const asn1Value& qop, algQOPEx* pQop);

}  // namespace ostrelda::sec
