// The older protected-message format: message ‖ digest ‖ header, encrypted
// as a whole for confidentiality, with the header repeated as a clear trailer.

#include <algorithm>
#include <array>

#include <openssl/crypto.h>

#include "security/OsdaWrap.h"

namespace ostrelda::sec {

// Before anything else the header's flags and the record's digest context are checked, so a short
// header or a missing digest context fails here with the statuses of osdaFlagsAndDigest and
// nothing is written to pOutMsg.
QzgssStatus osdaGenericOldWrap(QzgssLogger* logger, std::span<uint8_t> hdr, const algQOP& qop, ByteView inMsg,
                               ByteView hashKey, uint32_t peerCapabilities, Bytes* pOutMsg) {
  QzTraceScope trace(logger, "osdaGenericOldWrap");
  uint8_t byFlags = 0;
  if (QzgssStatus st = osdaFlagsAndDigest(logger, hdr, qop, "osdaGenericOldWrap", "osdaGenericNewWrap", &byFlags);
      st.Err) {
    return st;
  }
  // Narrowing to the header's length is valid only after the flag check, which has already refused
  // a header shorter than kTokenHeaderLength.
  hdr = hdr.first(kTokenHeaderLength);
  if ((peerCapabilities & kCapUniqueIvKeyedMic) == 0) {
    QZ_DEBUG(logger, "osdaGenericOldWrap: Require UNIQUEIVKEYEDMIC support");
    return qzgssFail(kMajorFailure, kSharedInternal);
  }
  uint32_t uDigestLen = 0;
  if (QzgssStatus st = qop.digestCtx->getDigestLength(logger, &uDigestLen); st.Major != kCryptoOk) {
    return qzgssFail(kMajorFailure, st.Minor, st.Err);
  }
  // The length written into the header counts the hash key, not the digest. With a 16-byte header,
  // a 100-byte message and a 32-byte hash key, uFinal is 148.
  uint64_t uFinal = kTokenHeaderLength + inMsg.size() + hashKey.size();
  QZ_DEBUG(logger, "osdaGenericOldWrap: len(inMsg)={} len(hashKey)={} len(tokenHdr)={}", inMsg.size(),
           hashKey.size(), hdr.size());
  QZ_DEBUG(logger, "osdaGenericOldWrap: finalMsgLength={}", uFinal);
  std::array<uint8_t, kMaxDigestLength> digest;
  // D views the first uDigestLen bytes of the fixed array; makeDigest fills them, and D is copied
  // or encrypted only after that.
  ByteView D(digest.data(), uDigestLen);
  // The digest covers message ‖ hashKey ‖ header, and that includes the header's length field.
  // Each branch therefore sets the length before calling makeDigest; reversing the two steps would
  // give a digest the unwrap cannot verify.
  auto makeDigest = [&]() -> QzgssStatus {
    if (QzgssStatus st = qop.digestCtx->generateDigestTo(logger, {inMsg, hashKey, hdr}, digest.data());
        st.Major != kCryptoOk) {
      QZ_DEBUG(logger, "osdaGenericOldWrap: generateDigest failed: Major=0x{:x}  Minor=0x{:x} ", st.Major, st.Minor);
      return qzgssFail(kMajorFailure, st.Minor, st.Err);
    }
    return qzgssOk();
  };

  // Integrity only: the output is message ‖ digest ‖ header, all in clear, and the hash key is
  // never placed in the token.
  if ((byFlags & kFlagConfidential) == 0) {
    osdaIntSetMsgLength(static_cast<uint32_t>(uFinal), hdr);
    if (QzgssStatus st = makeDigest(); st.Err) return st;
    Bytes out(inMsg.size() + D.size() + kTokenHeaderLength);
    auto p = std::copy(inMsg.begin(), inMsg.end(), out.begin());
    p = std::copy(D.begin(), D.end(), p);
    std::copy(hdr.begin(), hdr.end(), p);
    *pOutMsg = std::move(out);
    return qzgssOk();
  }
  if (!qop.cipherCtx) {
    QZ_DEBUG(logger, "osdaGenericOldWrap: cipherFN is null");
    return qzgssFail(kMajorFailure, kMinorFunctionNotLoaded);
  }
  uint64_t uEnc = 0;
  // When the message is encrypted, the header's length field carries the ciphertext length of
  // uFinal plaintext bytes rather than uFinal itself.
  if (QzgssStatus st = qop.cipherCtx->aesReturnLength(logger, uFinal, &uEnc); st.Major != kCryptoOk) {
    QZ_DEBUG(logger, "osdaGenericOldWrap: aesReturnLength failed: {}", st.Major);
    return qzgssFail(kMajorFailure, st.Minor, st.Err);
  }
  QZ_DEBUG(logger, "osdaGenericOldWrap: encryptedLength={}", uEnc);
  osdaIntSetMsgLength(static_cast<uint32_t>(uEnc), hdr);
  if (QzgssStatus st = makeDigest(); st.Err) return st;
  QZ_DEBUG(logger, "osdaGenericOldWrap: len(abyDigest)={}", D.size());
  QZ_DEBUG(logger, "osdaGenericOldWrap: abyDigest: {} bytes", D.size());
  // The buffer follows what is really encrypted (equal to the header's
  // length whenever the hash key has the digest's length).
  uint64_t uCipher = 0;
  qop.cipherCtx->aesReturnLength(logger, inMsg.size() + D.size() + kTokenHeaderLength, &uCipher);
  Bytes out(uCipher + kTokenHeaderLength);
  // Receives the tag the encryption call writes; the older format carries no tag, so it is
  // discarded.
  std::array<uint8_t, kGcmTagLength> tagDropped;
  // The plaintext is message ‖ digest ‖ header, and the header is also passed as the cipher's
  // second input. The unwrap hands the clear trailer to decryption in that same position.
  if (QzgssStatus st = qop.cipherCtx->aesEncryptTo(logger, {inMsg, D, hdr}, hdr, out.data(), tagDropped.data());
      st.Major != kCryptoOk) {
    QZ_DEBUG(logger, "osdaGenericOldWrap: aesEncrypt failed: {}", st.Major);
    return qzgssFail(kMajorFailure, st.Minor, st.Err);
  }
  QZ_DEBUG(logger, "osdaGenericOldWrap: aesEncrypt encrypted message length: {}", uCipher);
  // The clear trailer follows the ciphertext, so the token is ciphertext ‖ header. The unwrap
  // reads the header from the last kTokenHeaderLength bytes before it decrypts anything.
  std::copy(hdr.begin(), hdr.end(), out.begin() + static_cast<std::ptrdiff_t>(uCipher));
  *pOutMsg = std::move(out);
  return qzgssOk();
}

QzgssStatus osdaGenericOldUnwrap(QzgssLogger* logger, const algQOP& qop, ByteView inMsg, ByteView hashKey,
                                 uint32_t peerCapabilities, Bytes* pOutMsg) {
  QzTraceScope trace(logger, "osdaGenericOldUnwrap");
  // The clear header trailer must be present before it can be read from the end.
  if (inMsg.size() < kTokenHeaderLength) {
    QZ_DEBUG(logger, "osdaGenericOldUnwrap: invalid input message length ({})", inMsg.size());
    return qzgssFail(kMajorFailure, kSharedInputInvalid);
  }
  ByteView T = inMsg.last(kTokenHeaderLength);
  uint8_t byFlags = 0;
  if (QzgssStatus st = osdaFlagsAndDigest(logger, T, qop, "osdaGenericOldUnwrap", "osdaGenericOldUnwrap", &byFlags);
      st.Err) {
    return st;
  }
  if ((peerCapabilities & kCapUniqueIvKeyedMic) == 0) {
    QZ_DEBUG(logger, "osdaGenericOldUnwrap: Require UNIQUEIVKEYEDMIC support");
    return qzgssFail(kMajorFailure, kSharedInternal);
  }
  // Only version 3 headers of the V3 per-message type are accepted by this format.
  if (T[0] != 3 || T[1] != kMsgTypePerMessageV3) {
    QZ_DEBUG(logger, "osdaGenericOldUnwrap: wrong version ({}) or msg type ({})", T[0], T[1]);
    return qzgssFail(kMajorFailure, kSharedInputInvalid);
  }
  uint32_t L = 0;
  if (QzgssStatus st = qop.digestCtx->getDigestLength(logger, &L); st.Major != kCryptoOk) {
    QZ_DEBUG(logger, "osdaGenericOldUnwrap: getDigestLength failed: {}", formatQzgssStatusErrOnly(st));
    return qzgssFail(kMajorFailure, st.Minor, st.Err);
  }
  // Mirrors the wrap's digest over message ‖ hashKey ‖ header. Both sides must hold the same hash
  // key, because it never travels in the token.
  auto checkDigest = [&](ByteView message, ByteView D) -> QzgssStatus {
    if (QzgssStatus st = qop.digestCtx->verifyDigestParts(logger, {message, hashKey, T}, D); st.Major != kCryptoOk) {
      QZ_DEBUG(logger, "osdaGenericOldUnwrap: verifyDigest failed: Major=0x{:x}  Minor=0x{:x} ", st.Major, st.Minor);
      return qzgssFail(kMajorFailure, st.Minor, st.Err);
    }
    return qzgssOk();
  };

  if ((byFlags & kFlagConfidential) == 0) {
    if (inMsg.size() < L + kTokenHeaderLength) {
      QZ_DEBUG(logger, "osdaGenericOldUnwrap: invalid input message length ({})", inMsg.size());
      return qzgssFail(kMajorFailure, kSharedInputInvalid);
    }
    // Layout message ‖ digest ‖ header. For example, a 100-byte input with L = 32 gives a 52-byte
    // message, the digest at bytes 52–83 and the header at bytes 84–99.
    size_t nMsg = inMsg.size() - L - kTokenHeaderLength;
    ByteView message = inMsg.first(nMsg);
    if (QzgssStatus st = checkDigest(message, inMsg.subspan(nMsg, L)); st.Err) return st;
    pOutMsg->assign(message.begin(), message.end());
    return qzgssOk();
  }
  if (!qop.cipherCtx) {
    QZ_DEBUG(logger, "osdaGenericOldUnwrap: cipherFN is null");
    return qzgssFail(kMajorFailure, kMinorFunctionNotLoaded);
  }
  // Everything before the clear trailer is ciphertext; the output buffer is sized to it, and
  // decryption reports the real plaintext length in nPlain.
  ByteView enc = inMsg.first(inMsg.size() - kTokenHeaderLength);
  Bytes out(enc.size());
  size_t nPlain = 0;
  if (QzgssStatus st = aesDecryptJoinedTo(*qop.cipherCtx, logger, enc, T, out.data(), &nPlain);
      st.Major != kCryptoOk) {
    QZ_DEBUG(logger, "osdaGenericOldUnwrap: aesDecrypt failed: {}", st.Major);
    return qzgssFail(kMajorFailure, st.Minor, st.Err);
  }
  // The decrypted plaintext must hold at least a digest and the encrypted header copy; anything
  // before them is the message.
  if (nPlain < L + kTokenHeaderLength) {
    QZ_DEBUG(logger, "osdaGenericOldUnwrap: invalid decrypted message length ({})", nPlain);
    return qzgssFail(kMajorFailure, kSharedInputInvalid);
  }
  size_t nMsg = nPlain - L - kTokenHeaderLength;
  ByteView plain(out.data(), nPlain);
  // The encrypted header copy sits at offset nMsg + L, right after the digest.
  if (!std::equal(T.begin(), T.end(), plain.begin() + static_cast<std::ptrdiff_t>(nMsg + L))) {
    QZ_DEBUG(logger, "osdaGenericOldUnwrap: the trailer differs from the encrypted token header");
    return qzgssFail(kMajorFailure, kSharedInputInvalid);
  }
  // The digest is checked only once the trailer is known to equal the encrypted copy, so using T
  // here is the same as using that copy.
  if (QzgssStatus st = checkDigest(plain.first(nMsg), plain.subspan(nMsg, L)); st.Err) return st;
  // Shrinking the decryption buffer to the message length returns the message without a further
  // copy.
  out.resize(nMsg);
  *pOutMsg = std::move(out);
  return qzgssOk();
}

}  // namespace ostrelda::sec
