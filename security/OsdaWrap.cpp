/*
 * Protects and checks per-message data for an established security context. osdaWrap selects a QOP
 * record by number and builds a V3 or V1 header. With capability 0x10 it lays out a private-class
 * DER token and seals straight into it; otherwise it hands off to osdaGenericOldWrap. osdaUnwrap
 * reverses this: it takes QOP and confidentiality from the received header and returns sequence
 * findings as supplementary major bits. Both calls advance the context's own counter (mySeqNum or
 * peerSeqNum) by one after each success. osdaMechWrap and osdaMechUnwrap add a per-mechanism
 * minor-code translation on top.
 */
#include "security/OsdaWrap.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

namespace ostrelda::sec {
namespace {

// These three GCM modes produce an authentication tag.
bool isGcm(uint32_t uMode) { return uMode == kModeGCM || uMode == kModeAEADGCM || uMode == kModeGCM96; }
// Every mode except AEAD GCM and GCM96 also carries an HMAC over the ciphertext; plain GCM
// therefore carries both a MAC and a tag.
bool macOverCiphertext(uint32_t uMode) { return uMode != kModeAEADGCM && uMode != kModeGCM96; }

// The IV of a private-tag message: the header, or its bytes 4-15 in mode 9.
ByteView headerIv(ByteView hdr, uint32_t uMode) {
  // In a V3 header bytes 4-15 are the length and the sequence number, so the GCM96 nonce changes
  // with every message number.
  return uMode == kModeGCM96 ? hdr.subspan(4, kGcm96NonceLength) : hdr.first(kTokenHeaderLength);
}

// ---- DER heads

size_t derHeadSize(size_t n) {
  // Below 0x80 the head is the tag plus a one-byte length. Otherwise it is the tag, a 0x80|k byte
  // and k length bytes; for example, n = 300 needs k = 2, giving 4 bytes.
  size_t k = 0;
  if (n >= 0x80) {
    for (size_t m = n; m != 0; m >>= 8) ++k;
  }
  return 2 + k;
}

// The caller must supply derHeadSize(n) bytes of room. For example, tag 0xE0 with n = 300 writes
// E0 82 01 2C, and the function returns the position after the head.
uint8_t* putDerHead(uint8_t* p, uint8_t byTag, size_t n) {
  *p++ = byTag;
  if (n < 0x80) {
    *p++ = static_cast<uint8_t>(n);
    return p;
  }
  size_t k = derHeadSize(n) - 2;
  *p++ = static_cast<uint8_t>(0x80 + k);
  // The length bytes are written most significant first.
  for (size_t i = k; i-- > 0;) *p++ = static_cast<uint8_t>(n >> (8 * i));
  return p;
}

// Minimal two's-complement content of a 64-bit value (as a DER INTEGER's content).
size_t minimalInt(int64_t n, uint8_t out[8]) {
  uint8_t b[8];
  osdaPutU64(b, static_cast<uint64_t>(n));
  size_t i = 0;
  while (i < 7 && ((b[i] == 0x00 && (b[i + 1] & 0x80) == 0) || (b[i] == 0xFF && (b[i + 1] & 0x80) != 0))) ++i;
  std::memcpy(out, b + i, 8 - i);
  return 8 - i;
}

// One private-tag message laid out in a single buffer: heads and the header
// element written, body, MAC and tag left for the caller to fill.
struct TokenLayout {
  Bytes out;
  uint8_t* pBody = nullptr;
  uint8_t* pMac = nullptr;
  uint8_t* pTag = nullptr;
};

// 0xE0 is a constructed private-class tag 0, and 0xC0, 0xC2 and 0xC3 are primitive private tags 0,
// 2 and 3. The body element is always present. The MAC and tag elements are left out when their
// size is zero, and their pointers then stay null. The pointers aim into out, so out must not be
// resized after this call.
void layoutToken(size_t nBody, ByteView hdrElem, size_t nMac, size_t nTag, TokenLayout* pL) {
  size_t nInner = derHeadSize(nBody) + nBody + hdrElem.size();
  if (nMac) nInner += derHeadSize(nMac) + nMac;
  if (nTag) nInner += derHeadSize(nTag) + nTag;
  // The size is exact: outer head plus contents, so the final pointer arithmetic ends at out's
  // end.
  pL->out.resize(derHeadSize(nInner) + nInner);
  uint8_t* p = putDerHead(pL->out.data(), 0xE0, nInner);
  p = putDerHead(p, 0xC0, nBody);
  pL->pBody = p;
  p += nBody;
  p = std::copy(hdrElem.begin(), hdrElem.end(), p);
  if (nMac) {
    p = putDerHead(p, 0xC2, nMac);
    pL->pMac = p;
    p += nMac;
  }
  if (nTag) {
    p = putDerHead(p, 0xC3, nTag);
    pL->pTag = p;
  }
}

// ---- private-tag crypto, split so that the wrap can seal straight into its output

struct NewWrapPlan {
  // nBody is the plaintext size when bConf is false and the ciphertext size when it is true; nMac
  // and nTag are zero when that element is absent.
  bool bConf = false;
  size_t nBody = 0;
  size_t nMac = 0;
  size_t nTag = 0;
};

// Checks, sizes, and the header's length field (steps up to the encryption).
QzgssStatus newWrapPrepare(QzgssLogger* logger, std::span<uint8_t> hdr, const algQOP& qop, size_t nMsg,
                           NewWrapPlan* pPlan) {
  uint8_t byFlags = 0;
  if (QzgssStatus st = osdaFlagsAndDigest(logger, hdr, qop, "osdaGenericNewWrap", "osdaGenericNewWrap", &byFlags);
      st.Err) {
    return st;
  }
  uint32_t uMacLen = 0;
  if (QzgssStatus st = qop.digestCtx->getDigestLength(logger, &uMacLen); st.Major != kCryptoOk) {
    return qzgssFail(kMajorFailure, st.Minor, st.Err);
  }
  NewWrapPlan plan;
  plan.bConf = (byFlags & kFlagConfidential) != 0;
  if (!plan.bConf) {
    QZ_DEBUG(logger, "osdaGenericNewWrap: integrity only");
    // The status can be ignored: osdaFlagsAndDigest has already confirmed that hdr holds 16 bytes.
    // For example, a 100-byte message gives a length of 132.
    osdaIntSetMsgLength(static_cast<uint32_t>(kTokenHeaderLength + kTokenHeaderLength + nMsg), hdr);
    plan.nBody = nMsg;
    plan.nMac = uMacLen;
  } else {
    if (!qop.cipherCtx) {
      QZ_DEBUG(logger, "osdaGenericNewWrap: cipherFN is null");
      return qzgssFail(kMajorFailure, kMinorFunctionNotLoaded);
    }
    uint64_t uEnc = 0;
    // The size asked for covers 16 + nMsg bytes, because the header is encrypted together with the
    // message.
    if (QzgssStatus st = qop.cipherCtx->aesReturnLength(logger, kTokenHeaderLength + nMsg, &uEnc);
        st.Major != kCryptoOk) {
      QZ_DEBUG(logger, "osdaGenericNewWrap: aesReturnLength failed: {}", st.Major);
      return qzgssFail(kMajorFailure, st.Minor, st.Err);
    }
    osdaIntSetMsgLength(static_cast<uint32_t>(kTokenHeaderLength + uEnc), hdr);
    plan.nBody = uEnc;
    // Non-GCM modes get a MAC and no tag, plain GCM gets both, and AEAD GCM and GCM96 get only the
    // tag.
    plan.nMac = macOverCiphertext(qop.mode) ? uMacLen : 0;
    plan.nTag = isGcm(qop.mode) ? kGcmTagLength : 0;
  }
  *pPlan = plan;
  return qzgssOk();
}

// Writes body, MAC and tag for a prepared header.
QzgssStatus newWrapSeal(QzgssLogger* logger, ByteView hdr, const algQOP& qop, ByteView msg, const NewWrapPlan& plan,
                        uint8_t* pBody, uint8_t* pMac, uint8_t* pTag) {
  // Integrity only: the body is a plain copy and the HMAC covers the message followed by the
  // header. Confidential: the message followed by the header is encrypted as one input, with the
  // IV taken from the header.
  if (!plan.bConf) {
    std::copy(msg.begin(), msg.end(), pBody);
    if (QzgssStatus st = qop.digestCtx->generateHMACTo(logger, {msg, hdr}, pMac); st.Major != kCryptoOk) {
      QZ_DEBUG(logger, "osdaGenericNewWrap: generateHMAC failed: {}", st.Major);
      return qzgssFail(kMajorFailure, st.Minor, st.Err);
    }
    return qzgssOk();
  }
  // The tag goes to a local array first, so the encrypt call always has a destination even when
  // pTag is null because nTag is zero.
  std::array<uint8_t, kGcmTagLength> tag;
  if (QzgssStatus st = qop.cipherCtx->aesEncryptTo(logger, {msg, hdr}, headerIv(hdr, qop.mode), pBody, tag.data());
      st.Major != kCryptoOk) {
    QZ_DEBUG(logger, "osdaGenericNewWrap: aesEncrypt failed: {}", st.Major);
    return qzgssFail(kMajorFailure, st.Minor, st.Err);
  }
  QZ_DEBUG(logger, "osdaGenericNewWrap: aesEncrypt encrypted message length: {} authTag length {}", plan.nBody,
           plan.nTag);
  if (plan.nTag) std::copy(tag.begin(), tag.end(), pTag);
  if (plan.nMac) {
    // The MAC is computed over the ciphertext just written, so it must come after the encryption.
    if (QzgssStatus st = qop.digestCtx->generateHMACTo(logger, {ByteView(pBody, plan.nBody)}, pMac);
        st.Major != kCryptoOk) {
      QZ_DEBUG(logger, "osdaGenericNewWrap: generateHMAC failed: {}", st.Major);
      return qzgssFail(kMajorFailure, st.Minor, st.Err);
    }
    QZ_DEBUG(logger, "osdaGenericNewWrap hmac:\n{}", qzgssHexDump(ByteView(pMac, plan.nMac)));
  }
  return qzgssOk();
}

// The sequence check: supplementary bits for received R against expected E.
uint32_t sequenceBits(const confInteg& ci, uint64_t R, uint64_t E) {
  if ((!ci.replay && !ci.sequence) || R == E) return 0;
  uint32_t B = 0;
  if (ci.replay && E == R + 1) B |= kMajorDuplicateToken;
  if (E > R + 1) {
    B |= kMajorOldToken;
    if (ci.sequence) B |= kMajorUnseqToken;
  }
  if (ci.sequence && R > E) B |= kMajorGapToken;
  return B;
}

// The record a QOP number names, after the checks wrap and unwrap share.
QzgssStatus selectRecord(QzgssLogger* logger, const confInteg& ci, uint32_t uCaps, uint32_t uQop,
                         const char* pcCaller, const algQOPEx** ppRec) {
  if ((uCaps & kCapNegotiatedQop) == 0) {
    QZ_DEBUG(logger, "{} legacy QOP not supported", pcCaller);
    return qzgssFail(kMajorFailure, kSharedInputInvalid);
  }
  if (uQop >= ci.algQopEx.size()) {
    QzgssStatus st = qzgssFail(kMajorBadQop, kSharedInputInvalid);
    QZ_DEBUG(logger, "{}", formatMajorStatusErrOnly(st));
    return st;
  }
  *ppRec = &ci.algQopEx[uQop];
  QZ_DEBUG(logger, "{} QOP {} {}", pcCaller, uQop, osdaQopText(**ppRec));
  return qzgssOk();
}

}  // namespace

// Two caller names are taken because some callers log the flag step and the digest step under
// different names. *pFlags is set before the digest check runs.
QzgssStatus osdaFlagsAndDigest(QzgssLogger* logger, ByteView tokenHdr, const algQOP& qop, const char* pcFlagsWho,
                               const char* pcDigestWho, uint8_t* pFlags) {
  if (QzgssStatus st = osdaIntGetFlags(tokenHdr, pFlags); st.Err) {
    QZ_DEBUG(logger, "{}: osdaIntGetFlags failed", pcFlagsWho);
    return qzgssFail(kMajorFailure, kSharedInternal, st.Err);
  }
  if (!qop.digestCtx) {
    QZ_DEBUG(logger, "{}: digestFn is null {}", pcDigestWho, osdaAlgQopText(qop));
    return qzgssFail(kMajorFailure, kMinorFunctionNotLoaded);
  }
  return qzgssOk();
}

// This form puts body, MAC and tag into separate buffers. tokenHdr's length field is updated in
// place, and empty buffers are returned for absent elements.
QzgssStatus osdaGenericNewWrap(QzgssLogger* logger, std::span<uint8_t> tokenHdr, const algQOP& qop, ByteView inMsg,
                               Bytes* pOutMsg, Bytes* pOutMac, Bytes* pAuthTag) {
  QzTraceScope trace(logger, "osdaGenericNewWrap");
  NewWrapPlan plan;
  if (QzgssStatus st = newWrapPrepare(logger, tokenHdr, qop, inMsg.size(), &plan); st.Err) return st;
  Bytes body(plan.nBody), mac(plan.nMac), tag(plan.nTag);
  if (QzgssStatus st = newWrapSeal(logger, tokenHdr, qop, inMsg, plan, body.data(), mac.data(), tag.data()); st.Err) {
    return st;
  }
  *pOutMsg = std::move(body);
  *pOutMac = std::move(mac);
  *pAuthTag = std::move(tag);
  return qzgssOk();
}

// Only a version 3 header of type 7 is accepted; type 8 is rejected here. Without confidentiality,
// the HMAC must cover the body followed by the header. With confidentiality, the MAC over the
// ciphertext is checked where the mode has one, then the data is decrypted and its trailing 16
// bytes must equal the received header.
QzgssStatus osdaGenericNewUnwrap(QzgssLogger* logger, ByteView hdr, const algQOP& qop, ByteView body, ByteView mac,
                                 ByteView authTag, Bytes* pOutMsg) {
  QzTraceScope trace(logger, "osdaGenericNewUnwrap");
  uint8_t byFlags = 0;
  if (QzgssStatus st = osdaIntGetFlags(hdr, &byFlags); st.Err) {
    QZ_DEBUG(logger, "osdaGenericNewUnwrap: osdaIntGetFlags failed");
    return qzgssFail(kMajorFailure, kSharedInternal, st.Err);
  }
  if (hdr[0] != 3 || hdr[1] != kMsgTypePerMessageV3) {
    QZ_DEBUG(logger, "osdaGenericNewUnwrap: Invalid token header.");
    return qzgssFail(kMajorFailure, kSharedTokenNotExpected);
  }
  // The header is cut to 16 bytes so that the MAC input and the comparison below use exactly the
  // header bytes.
  hdr = hdr.first(kTokenHeaderLength);
  if (!qop.digestCtx) {
    QZ_DEBUG(logger, "osdaGenericNewUnwrap: digestFn is null {}", osdaAlgQopText(qop));
    return qzgssFail(kMajorFailure, kMinorFunctionNotLoaded);
  }
  if ((byFlags & kFlagConfidential) == 0) {
    if (mac.empty()) {
      QZ_DEBUG(logger, "osdaGenericNewUnwrap: Missing HMAC - HMAC is required.");
      return qzgssFail(kMajorFailure, kSharedTokenNotExpected);
    }
    if (QzgssStatus st = qop.digestCtx->verifyHMACParts(logger, {body, hdr}, mac); st.Major != kCryptoOk) {
      QZ_DEBUG(logger, "osdaGenericNewUnwrap: verifyHMAC failed: {}", st.Major);
      return qzgssFail(kMajorFailure, st.Minor, st.Err);
    }
    pOutMsg->assign(body.begin(), body.end());
    return qzgssOk();
  }
  if (!qop.cipherCtx) {
    QZ_DEBUG(logger, "osdaGenericNewUnwrap: cipherFN is null");
    return qzgssFail(kMajorFailure, kMinorFunctionNotLoaded);
  }
  if (macOverCiphertext(qop.mode)) {
    if (mac.empty()) {
      QZ_DEBUG(logger, "osdaGenericNewUnwrap: Missing HMAC - HMAC is required.");
      return qzgssFail(kMajorFailure, kSharedTokenNotExpected);
    }
    if (QzgssStatus st = qop.digestCtx->verifyHMACParts(logger, {body}, mac); st.Major != kCryptoOk) {
      QZ_DEBUG(logger, "osdaGenericNewUnwrap: verifyHMAC failed: {}", st.Major);
      return qzgssFail(kMajorFailure, st.Minor, st.Err);
    }
  }
  ByteView iv = headerIv(hdr, qop.mode);
  Bytes out(body.size());
  size_t nPlain = 0;
  // With no separate tag element, the joined form of decryption is used.
  QzgssStatus st = authTag.empty()
                       ? aesDecryptJoinedTo(*qop.cipherCtx, logger, body, iv, out.data(), &nPlain)
                       : qop.cipherCtx->aesDecryptTo(logger, body, authTag, iv, out.data(), &nPlain);
  if (st.Major != kCryptoOk) {
    QZ_DEBUG(logger, "osdaGenericNewUnwrap: aesDecrypt failed: {}", st.Major);
    return qzgssFail(kMajorFailure, st.Minor, st.Err);
  }
  // The plaintext is the message followed by the header, matching the order in which the seal step
  // encrypts, so fewer than 16 bytes cannot be valid.
  if (nPlain < kTokenHeaderLength) {
    QZ_DEBUG(logger, "osdaGenericNewUnwrap: decrypted message must contain the token header.");
    return qzgssFail(kMajorFailure, kSharedInternal);
  }
  // For example, 116 decrypted bytes give a 100-byte message, with the header at offset 100.
  nPlain -= kTokenHeaderLength;
  // The sender encrypts the very header it sends; a difference means the
  // header was changed on the way.
  if (!std::equal(hdr.begin(), hdr.end(), out.begin() + static_cast<std::ptrdiff_t>(nPlain))) {
    QZ_DEBUG(logger, "osdaGenericNewUnwrap: the received token header differs from the encrypted one.");
    return qzgssFail(kMajorFailure, kSharedTokenNotExpected);
  }
  out.resize(nPlain);
  *pOutMsg = std::move(out);
  return qzgssOk();
}

// Encodes six elements: tags 0-3 carry bytes 0-3 with a one-byte content each, tag 4 carries the
// 32-bit length as a minimal INTEGER, and tag 5 carries bytes 8-15 as a signed 64-bit INTEGER.
// nInner is at most 12 + 7 + 10 = 29, below 0x80, so the outer head is always 2 bytes. For
// example, a length of 300 encodes as C4 02 01 2C.
QzgssStatus osdaASN1EncodeHdr(ByteView hdr, Bytes* pWrappedHdr) {
  if (hdr.size() < kTokenHeaderLength) return qzgssFail(kMajorFailure, kMinorArgInvalid);
  uint8_t ab4[8], ab8[8];
  size_t n4 = minimalInt(osdaGetU32(&hdr[4]), ab4);
  size_t n8 = minimalInt(static_cast<int64_t>(osdaGetU64(&hdr[8])), ab8);
  size_t nInner = 4 * 3 + (2 + n4) + (2 + n8);
  Bytes out(2 + nInner);
  uint8_t* p = putDerHead(out.data(), 0xE1, nInner);
  for (uint8_t i = 0; i < 4; ++i) {
    p = putDerHead(p, static_cast<uint8_t>(0xC0 + i), 1);
    *p++ = hdr[i];
  }
  p = putDerHead(p, 0xC4, n4);
  p = std::copy(ab4, ab4 + n4, p);
  p = putDerHead(p, 0xC5, n8);
  std::copy(ab8, ab8 + n8, p);
  *pWrappedHdr = std::move(out);
  return qzgssOk();
}

// The element must have exactly six children, each private-class and non-empty. Tags above 5 are
// skipped, a repeated tag overwrites the earlier value, and fields that never appear stay zero.
QzgssStatus osdaASN1DecodeHdr(const asn1Value& parcel, TokenHeader* pTokenHdr) {
  if (parcel.children.size() != 6) return qzgssFail(kMajorFailure, kMinorArgInvalid);
  TokenHeader h{};
  for (const asn1Value& child : parcel.children) {
    const asn1Item& it = child.parent;
    if (it.byClass != 3 || it.abyBody.empty()) return qzgssFail(kMajorFailure, kMinorAsn1TagInvalid);
    // A one-byte content is taken as unsigned: FF gives 255, not -1.
    uint64_t uValue = it.abyBody[0];
    if (it.abyBody.size() > 1) {
      if (QzgssStatus st = readASN1Uint64Payload(it.abyBody, &uValue); st.Err) {
        return qzgssFail(kMajorFailure, kMinorArgInvalid, st.Err);
      }
    }
    if (it.uTag <= 3) {
      h[it.uTag] = static_cast<uint8_t>(uValue);
    } else if (it.uTag == 4) {
      osdaPutU32(&h[4], static_cast<uint32_t>(uValue));
    } else if (it.uTag == 5) {
      osdaPutU64(&h[8], uValue);
    }
  }
  *pTokenHdr = h;
  return qzgssOk();
}

// An empty message is refused. An empty hmac or authTag leaves its element out, so copying it into
// the null pointer copies nothing.
QzgssStatus osdaCryptoASN1Encode(ByteView message, ByteView tokenHdr, ByteView hmac, ByteView authTag,
                                 Bytes* pWrappedMsg) {
  if (message.empty() || tokenHdr.size() < kTokenHeaderLength) return qzgssFail(kMajorFailure, kMinorArgInvalid);
  Bytes hdrElem;
  if (QzgssStatus st = osdaASN1EncodeHdr(tokenHdr, &hdrElem); st.Err) return st;
  TokenLayout L;
  layoutToken(message.size(), hdrElem, hmac.size(), authTag.size(), &L);
  std::copy(message.begin(), message.end(), L.pBody);
  std::copy(hmac.begin(), hmac.end(), L.pMac);
  std::copy(authTag.begin(), authTag.end(), L.pTag);
  *pWrappedMsg = std::move(L.out);
  return qzgssOk();
}

// The outer element must be constructed private tag 0. Its children are sorted by tag, and a
// repeated tag overwrites the earlier one. A body and a header are required; the MAC and the tag
// are optional and stay empty when missing.
QzgssStatus osdaCryptoASN1Decode(ByteView wrapped, ByteView* pMessage, TokenHeader* pTokenHdr, ByteView* pHmac,
                                 ByteView* pAuthTag) {
  if (wrapped.empty()) return qzgssFail(kMajorFailure, kMinorArgInvalid);
  std::vector<asn1Value> values;
  if (Error err = readASN1Values(wrapped, &values)) return qzgssFail(kMajorFailure, kMinorAsn1TagInvalid, err);
  if (values.empty() || values[0].parent.byClass != 3 || !values[0].parent.bConstructed || values[0].parent.uTag != 0) {
    return qzgssFail(kMajorFailure, kMinorAsn1TagInvalid);
  }
  ByteView body, mac, tag;
  TokenHeader hdr{};
  bool bHeader = false;
  for (const asn1Value& child : values[0].children) {
    const asn1Item& it = child.parent;
    if (it.byClass != 3) return qzgssFail(kMajorFailure, kMinorAsn1TagInvalid);
    switch (it.uTag) {
      case 0: body = it.abyBody; break;
      case 1:
        if (!it.bConstructed) return qzgssFail(kMajorFailure, kMinorAsn1TagInvalid);
        if (QzgssStatus st = osdaASN1DecodeHdr(child, &hdr); st.Err) return st;
        bHeader = true;
        break;
      case 2: mac = it.abyBody; break;
      case 3: tag = it.abyBody; break;
      default: return qzgssFail(kMajorFailure, kMinorAsn1TagInvalid);
    }
  }
  if (body.empty() || !bHeader) return qzgssFail(kMajorFailure, kMinorArgInvalid);
  *pMessage = body;
  *pTokenHdr = hdr;
  *pHmac = mac;
  *pAuthTag = tag;
  return qzgssOk();
}

// *pConfState is zeroed first, so it reads 0 on every failure. With capability 0x1 the header is
// V3, carrying the QOP number and the current mySeqNum; otherwise it is V1 type 3, with no QOP and
// no number.
QzgssStatus osdaWrap(QzgssLogger* myLogger, confInteg* myCI, uint32_t peerCapabilities, int confReqFlag,
                     uint32_t qopReq, ByteView in, int* pConfState, Bytes* pOut) {
  QzTraceScope trace(myLogger, "osdaWrap");
  *pConfState = 0;
  if (!myCI->protReady) return qzgssFail(kMajorFailure, kSharedNotReady);
  const algQOPEx* pRec = nullptr;
  if (QzgssStatus st = selectRecord(myLogger, *myCI, peerCapabilities, qopReq, "osdaWrap", &pRec); st.Err) return st;
  const algQOP& qop = pRec->legacyQOP;
  // Any nonzero confReqFlag asks for confidentiality.
  uint8_t byFlags = confReqFlag != 0 ? kFlagConfidential : 0;

  TokenHeader hdr;
  QzgssStatus stHdr = (peerCapabilities & kCapUniqueIvKeyedMic) != 0
                          ? osdaIntBuildTokenHdr(myLogger, 3, kMsgTypePerMessageV3, kByteVarLater, peerCapabilities,
                                                 byFlags, qopReq, 0, myCI->mySeqNum, &hdr)
                          : osdaIntBuildTokenHdr(myLogger, 1, kMsgTypePerMessageV1, kByteVarLater, peerCapabilities,
                                                 byFlags, 0, 0, 0, &hdr);
  if (stHdr.Err) {
    QZ_DEBUG(myLogger, "osdaWrap: osdaIntBuildTokenHdr failed status={}", formatQzgssStatusErrOnly(stHdr));
    return qzgssFail(kMajorFailure, stHdr.Minor, stHdr.Err);
  }

  Bytes out;
  if ((peerCapabilities & kCapPrivateTagFormat) != 0) {
    QzTraceScope traceNew(myLogger, "osdaGenericNewWrap");
    NewWrapPlan plan;
    // Prepare must run before the header is DER-encoded, because it writes the final length into
    // hdr.
    if (QzgssStatus st = newWrapPrepare(myLogger, hdr, qop, in.size(), &plan); st.Err) return st;
    // A zero-size body arises, for example, from an empty message sent without confidentiality,
    // and is refused with ArgInvalid.
    if (plan.nBody == 0) {
      QzgssStatus st = qzgssFail(kMajorFailure, kMinorArgInvalid);
      QZ_DEBUG(myLogger, "osdaWrap: osdaGenericNewWrap failed status={}", formatQzgssStatusErrOnly(st));
      return st;
    }
    Bytes hdrElem;
    if (QzgssStatus st = osdaASN1EncodeHdr(hdr, &hdrElem); st.Err) return st;
    TokenLayout L;
    layoutToken(plan.nBody, hdrElem, plan.nMac, plan.nTag, &L);
    // Sealing writes into L.out through its pointers; moving the vector afterwards keeps the same
    // storage.
    if (QzgssStatus st = newWrapSeal(myLogger, hdr, qop, in, plan, L.pBody, L.pMac, L.pTag); st.Err) return st;
    out = std::move(L.out);
  } else {
    if (QzgssStatus st = osdaGenericOldWrap(myLogger, hdr, qop, in, pRec->hashKey, peerCapabilities, &out); st.Err) {
      QZ_DEBUG(myLogger, "osdaWrap osdaGenericOldWrap failed={}", formatQzgssStatusErrOnly(st));
      return qzgssFail(kMajorFailure, kSharedInputInvalid, st.Err);
    }
  }
  // The counter advances only after a successful wrap, so failed calls do not use up sequence
  // numbers.
  myCI->mySeqNum += 1;
  uint8_t byHdrFlags = 0;
  osdaIntGetFlags(hdr, &byHdrFlags);
  *pConfState = (byHdrFlags & kFlagConfidential) != 0 ? 1 : 0;
  *pOut = std::move(out);
  return qzgssOk();
}

// Without the private-tag format, the header is the last 16 bytes of the input. QOP and
// confidentiality state are written out before the record is selected, so the caller sees them
// even when selection fails. The sequence check runs only with capability 0x1, after the data has
// been verified.
QzgssStatus osdaUnwrap(QzgssLogger* myLogger, confInteg* myCI, uint32_t peerCapabilities, ByteView in,
                       int* pConfState, uint32_t* pQopState, Bytes* pOut) {
  QzTraceScope trace(myLogger, "osdaUnwrap");
  *pConfState = 0;
  *pQopState = 0;
  if (!myCI->protReady) return qzgssFail(kMajorFailure, kSharedNotReady);
  if (in.empty()) return qzgssFail(kMajorFailure, kSharedInputInvalid);

  bool bPrivateTag = (peerCapabilities & kCapPrivateTagFormat) != 0;
  ByteView body, mac, tag;
  TokenHeader hdr{};
  if (bPrivateTag) {
    if (QzgssStatus st = osdaCryptoASN1Decode(in, &body, &hdr, &mac, &tag); st.Err) {
      return qzgssFail(kMajorFailure, st.Minor, st.Err);
    }
  } else {
    if (in.size() < kTokenHeaderLength) {
      QZ_DEBUG(myLogger, "osdaUnwrap invalid input message length {}", in.size());
      return qzgssFail(kMajorFailure, kSharedInputInvalid);
    }
    ByteView t = in.last(kTokenHeaderLength);
    std::copy(t.begin(), t.end(), hdr.begin());
  }
  uint8_t byFlags = 0;
  // These results can be ignored because hdr is a 16-byte array, so the length check inside cannot
  // fail.
  osdaIntGetFlags(hdr, &byFlags);
  int nConf = (byFlags & kFlagConfidential) != 0 ? 1 : 0;
  uint32_t uQop = 0;
  osdaIntGetQOP(hdr, &uQop);
  *pConfState = nConf;
  *pQopState = uQop;

  const algQOPEx* pRec = nullptr;
  if (QzgssStatus st = selectRecord(myLogger, *myCI, peerCapabilities, uQop, "osdaUnwrap", &pRec); st.Err) return st;

  Bytes out;
  if (bPrivateTag) {
    if (QzgssStatus st = osdaGenericNewUnwrap(myLogger, hdr, pRec->legacyQOP, body, mac, tag, &out); st.Err) {
      QZ_DEBUG(myLogger, "osdaUnwrap: osdaGenericNewUnwrap failed status={}", formatQzgssStatusErrOnly(st));
      return qzgssFail(kMajorFailure, st.Minor, st.Err);
    }
  } else {
    if (QzgssStatus st = osdaGenericOldUnwrap(myLogger, pRec->legacyQOP, in, pRec->hashKey, peerCapabilities, &out);
        st.Err) {
      QZ_DEBUG(myLogger, "osdaWrap osdaGenericOldUnwrap failed={}", formatQzgssStatusErrOnly(st));
      return qzgssFail(kMajorFailure, kSharedInputInvalid, st.Err);
    }
  }
  uint32_t uBits = 0;
  if ((peerCapabilities & kCapUniqueIvKeyedMic) != 0) {
    uint64_t uSeq = 0;
    osdaIntGetSequenceNumber(hdr, &uSeq);
    uBits = sequenceBits(*myCI, uSeq, myCI->peerSeqNum);
  }
  // peerSeqNum advances on every successful unwrap, whatever number the message carried, so E in
  // sequenceBits counts accepted messages.
  myCI->peerSeqNum += 1;
  *pOut = std::move(out);
  // The major status is the supplementary bits alone. For example, a duplicate returns
  // kMajorDuplicateToken with minor 0 and the message still delivered in *pOut.
  return QzgssStatus{uBits, 0, Error()};
}

// The minor code is translated through map even on success. Failures are logged with pcFailText
// and rebuilt through qzgssFail, keeping the major code and the error.
QzgssStatus osdaMechWrap(QzgssLogger* logger, confInteg* cI, uint32_t peerCapabilities, const MinorStatusMap& map,
                         const char* pcFailText, int confReqFlag, uint32_t qopReq, ByteView in, int* pConfState,
                         Bytes* pOut) {
  QzgssStatus st = osdaWrap(logger, cI, peerCapabilities, confReqFlag, qopReq, in, pConfState, pOut);
  st.Minor = translateMinor(map, st.Minor);
  if (st.Major != kMajorComplete) {
    QZ_DEBUG(logger, "{}", pcFailText);
    return qzgssFail(st.Major, st.Minor, st.Err);
  }
  return st;
}

// Any status from osdaUnwrap that differs from kMajorComplete goes through the failure branch,
// including one that carries only supplementary bits; *pOut is already set in that case.
QzgssStatus osdaMechUnwrap(QzgssLogger* logger, confInteg* cI, uint32_t peerCapabilities, const MinorStatusMap& map,
                           const char* pcFailText, ByteView in, int* pConfState, uint32_t* pQopState, Bytes* pOut) {
  QzgssStatus st = osdaUnwrap(logger, cI, peerCapabilities, in, pConfState, pQopState, pOut);
  st.Minor = translateMinor(map, st.Minor);
  if (st.Major != kMajorComplete) {
    QZ_DEBUG(logger, "{}", pcFailText);
    return qzgssFail(st.Major, st.Minor, st.Err);
  }
  return st;
}

}  // namespace ostrelda::sec
