/*
 * Encodes the client's fixed cipher-suite offer as nested ASN.1 values and decodes the database's
 * parcel of selected protection suites into algQOPEx records. composeCipherSuites builds the offer
 * once and gives every caller the same bytes. gsspGetSelectedQops checks the outer list and hands
 * each element to asn1ToAlgQopEx, which reads one suite.
 */
#include "security/GsspQop.h"
#include "base/BigEndian.h"

namespace ostrelda::sec {
namespace {


// Wraps the listed bytes as one ASN.1 value with the given tag.
std::vector<uint8_t> field(uint8_t byTag, std::initializer_list<uint8_t> body) {
  return makeASN1Value(byTag, std::span<const uint8_t>(body.begin(), body.size()));
}

std::vector<uint8_t> buildCipherSuites() {
  // Group 1: AES, its modes, PKCS#5 padding and the key sizes.
  std::vector<uint8_t> cipherGroup;
  appendASN1(&cipherGroup, field(kTagCipher, {2}));
  // The order of the modes and of the groups is part of the encoded bytes; reordering them changes
  // what the database receives.
  for (uint8_t byMode : {1, 3, 4, 2, 5, 7, 8, 9}) appendASN1(&cipherGroup, field(kTagMode, {byMode}));
  appendASN1(&cipherGroup, field(kTagPadding, {4}));
  appendASN1(&cipherGroup, field(kTagKeySize, {0x00, 0x80}));
  appendASN1(&cipherGroup, field(kTagKeySize, {0x00, 0xC0}));
  appendASN1(&cipherGroup, field(kTagKeySize, {0x01, 0x00}));

  std::vector<uint8_t> body;
  appendASN1(&body, makeASN1Value(kTagOfferGroup, cipherGroup));
  // Groups 2-4: one digest each (SHA-1, SHA-256, SHA-512).
  for (uint8_t byDigest : {4, 6, 7}) appendASN1(&body, makeASN1Value(kTagOfferGroup, field(kTagDigest, {byDigest})));
  // Group 5: Diffie-Hellman with a 2048-bit prime.
  std::vector<uint8_t> dhGroup = field(kTagKeyExch, {5});
  appendASN1(&dhGroup, field(kTagPrimeSize, {0x08, 0x00}));
  appendASN1(&body, makeASN1Value(kTagOfferGroup, dhGroup));
  return makeASN1Value(kTagOffer, body);
}

}  // namespace

// Built once: every handshake of the process sends the same bytes.
const std::vector<uint8_t>& composeCipherSuites() {
  // A function-local static is built on first use, thread-safe under C++11 rules, and kept for the
  // whole process.
  static const std::vector<uint8_t> s_abyOffer = buildCipherSuites();
  return s_abyOffer;
}

QzgssStatus asn1ToAlgQopEx(const asn1Value& qop, algQOPEx* pQop) {
  *pQop = algQOPEx();
  const asn1Item& item = qop.parent;
  // The output is reset first, so a failure leaves a default record. Only a private, constructed
  // item tagged 4 to 7 is a suite, and its tag minus 4 is the mechanism QOP, so tag 5 gives 1.
  if (item.byClass != kAsn1ClassPrivate || !item.bConstructed || item.uTag < 4 || item.uTag > 7) {
    return qzgssFail(kMajorFailure, kMinorQopParcelDecode);
  }
  algQOPEx result;
  result.mechQOP = static_cast<uint32_t>(item.uTag - 4);
  for (const asn1Value& child : qop.children) {
    const asn1Item& c = child.parent;
    if (c.byClass != kAsn1ClassPrivate || c.bConstructed || c.uTag < 16 || c.uTag > 22) {
      return qzgssFail(kMajorFailure, kMinorQopParcelDecode);
    }
    const auto& aby = c.abyBody;
    uint32_t uValue = 0;
    // Tags 16 to 20 take the last byte of a 1 to 127 byte body; tags 21 and 22 read the first two
    // bytes big-endian, so body 01 00 gives 256.
    if (c.uTag <= 20) {
      if (aby.empty() || aby.size() > 127) return qzgssFail(kMajorFailure, kMinorQopParcelDecode);
      uValue = aby.back();
    } else {
      if (aby.size() < 2) return qzgssFail(kMajorFailure, kMinorQopParcelDecode);
      uValue = readBE16(aby.data());
    }
    // A repeated child tag overwrites the earlier value.
    switch (c.uTag) {
      case 16: result.legacyQOP.cipher = uValue; break;
      case 17: result.legacyQOP.digest = uValue; break;
      case 18: result.keyExchAlg = uValue; break;
      case 19: result.legacyQOP.mode = uValue; break;
      case 20: result.legacyQOP.padding = uValue; break;
      case 21: result.legacyQOP.keySize = uValue; break;
      default: result.pKeySize = uValue; break;
    }
  }
  result.legacyQOP.version = 1;
  *pQop = std::move(result);
  return qzgssOk();
}

QzgssStatus gsspGetSelectedQops(std::span<const uint8_t> qopsParcel, std::vector<algQOPEx>* pQops) {
  pQops->clear();
  if (qopsParcel.empty()) return qzgssFail(kMajorInaccessibleRead, kMinorQopArgInvalid);
  std::vector<asn1Value> values;
  // Only the first top-level value is read, and it must be a private, constructed list with tag 3;
  // any further values are ignored.
  if (Error err = readASN1Values(qopsParcel, &values)) return qzgssFail(kMajorFailure, kMinorQopParcelDecode, err);
  if (values.empty()) return qzgssFail(kMajorFailure, kMinorQopParcelDecode);
  const asn1Item& list = values[0].parent;
  if (list.byClass != kAsn1ClassPrivate || !list.bConstructed || list.uTag != 3) {
    return qzgssFail(kMajorFailure, kMinorQopParcelDecode);
  }
  std::vector<algQOPEx> qops;
  qops.reserve(values[0].children.size());
  for (const asn1Value& child : values[0].children) {
    algQOPEx qop;
    QzgssStatus st = asn1ToAlgQopEx(child, &qop);
    // One bad suite fails the whole parcel; pQops stays empty because it is cleared first and
    // filled only at the end.
    if (st.Major != kMajorComplete) return qzgssFail(kMajorFailure, st.Minor, st.Err);
    qops.push_back(std::move(qop));
  }
  *pQops = std::move(qops);
  return qzgssOk(kMinorLibSuccess);
}

}  // namespace ostrelda::sec
