/*
 * Builds and parses the 16-byte token headers and the 64-byte init message of the Diffie-Hellman
 * handshake, and turns the shared secret into per-QOP keys. A client's first token is a header, an
 * init message and a cipher-suite offer. The server's reply is read in stages:
 * osdaIntRetrieveHeadersV1 parses the first 80 bytes, and the lengths in the parsed init message
 * then locate P, G, the peer public key and the QOP list in the same buffer. osdaIntSetAlgCtx
 * reads the secret that osdaComputeKeys leaves in the same algDHCtx, so it can only succeed after
 * that. The header getters read fields of a finished header at fixed offsets.
 */
#include "security/OsdaUtil.h"

#include <openssl/bn.h>

#include <memory>

#include <fmt/format.h>

#include "base/Secret.h"

namespace ostrelda::sec {
namespace {

// The cause of a reader failure on input that ends too early.
Error shortInput(size_t nHave, uint64_t nNeed) {
  // nNeed is 64-bit so that the sums of 32-bit wire lengths built by the retrieve functions reach
  // the message without wrapping.
  return Error::make(fmt::format("unexpected end of token: {} bytes, {} needed", nHave, nNeed));
}

}  // namespace

// The doubled braces are fmt's escape for literal braces, so the whole text is enclosed in one
// pair of braces.
std::string osdaAlgQopText(const algQOP& l) {
  return fmt::format("{{version:{} cipher:{} digest:{} keySize:{} mode:{} padding:{}}}", l.version, l.cipher,
                     l.digest, l.keySize, l.mode, l.padding);
}

// Prints the legacy fields followed by the three extended ones; hashKey is not among the formatted
// fields.
std::string osdaQopText(const algQOPEx& q) {
  const algQOP& l = q.legacyQOP;
  return fmt::format(
      "{{version:{} cipher:{} digest:{} keySize:{} mode:{} padding:{} mechQOP:{} keyExchAlg:{} pKeySize:{}}}",
      l.version, l.cipher, l.digest, l.keySize, l.mode, l.padding, q.mechQOP, q.keyExchAlg, q.pKeySize);
}

// V3 layout: byte 0 is 3, byte 1 the type, byte 2 reqFlags, byte 3 the low 8 bits of fQop, bytes
// 4-7 the length and bytes 8-15 seqNum. V1 layout: byte 0 is version, byte 1 the type, byte 2
// byteVar, byte 3 zero, bytes 4-7 the length, bytes 8-11 the capabilities or zero, and byte 12
// reqFlags. byteVar is ignored in V3, and fQop and seqNum are ignored in V1.
QzgssStatus osdaIntBuildTokenHdr(QzgssLogger* logger, uint8_t version, uint8_t msgType, uint8_t byteVar,
                                 uint32_t fCapabilities, uint8_t reqFlags, uint32_t fQop, uint32_t tokenLength,
                                 uint64_t seqNum, TokenHeader* pTokenHdr) {
  QzTraceScope trace(logger, "osdaIntBuildTokenHdr");
  TokenHeader& h = *pTokenHdr;
  // Zeroing first leaves bytes 13-15 of the V1 layout at zero; the V3 branch overwrites all 16
  // bytes.
  h.fill(0);
  if ((fCapabilities & kCapUniqueIvKeyedMic) != 0 &&
      (msgType == kMsgTypePerMessageV3 || msgType == kMsgTypePerMessageV3Alt)) {
    if (version != 3) {
      QZ_DEBUG(logger, "osdaIntBuildTokenHdr: wrong version for version 3 header {}", version);
      // The failure carries minor 0 and no error, and the header is left all zero.
      return qzgssFail(kMajorFailure, 0);
    }
    h[0] = 3;
    h[1] = msgType;
    h[2] = reqFlags;
    // Only one byte is kept; for example, fQop 0x105 is written as 0x05.
    h[3] = static_cast<uint8_t>(fQop);
    osdaPutU32(&h[4], tokenLength);
    osdaPutU64(&h[8], seqNum);
    return qzgssOk();
  }
  h[0] = version;
  h[1] = msgType;
  h[2] = byteVar;
  h[3] = 0;
  osdaPutU32(&h[4], tokenLength);
  // Only type 1 or 2 with byte variable 1 advertises capabilities. A per-message V1 header built
  // by osdaWrap (type 3, kByteVarLater) gets zero in bytes 8-11.
  bool bFirst = (msgType == kMsgTypeClientHandshake || msgType == kMsgTypeServerReply) && byteVar == kByteVarFirst;
  osdaPutU32(&h[8], bFirst ? fCapabilities : 0);
  h[12] = reqFlags;
  return qzgssOk();
}

// The version fields are also written back into *m, so the caller's struct matches the bytes
// produced. The length fields must already be set by the caller.
QzgssStatus osdaIntBuildInitMsg(QzgssLogger* logger, osdaInitMessage* m, Bytes* pInitMsg) {
  QzTraceScope trace(logger, "osdaIntBuildInitMsg");
  m->MajorVersion = OstvGSSMajorVersion;
  m->MinorVersion = OstvGSSMinorVersion;
  m->MaintVersion = OstvGSSMaintVersion;
  m->EfixVersion = OstvGSSEfixVersion;
  // The fields fill bytes 0-27 only; bytes 28-63 stay zero.
  Bytes out(kInitMessageLength, 0);
  out[0] = m->MajorVersion;
  out[1] = m->MinorVersion;
  out[2] = m->MaintVersion;
  out[3] = m->EfixVersion;
  osdaPutU32(&out[4], m->PKeyLength);
  osdaPutU32(&out[8], m->GKeyLength);
  osdaPutU32(&out[12], m->PublicKeyLength);
  osdaPutU32(&out[16], m->VerifyDHKeyFlag);
  osdaPutU32(&out[20], m->CipherSuitesLength);
  osdaPutU32(&out[24], m->EncLogDataLength);
  *pInitMsg = std::move(out);
  return qzgssOk();
}

// pOut is cleared before anything else, so on failure the caller holds an empty buffer rather than
// a partial token.
QzgssStatus osdaIntBuildFirstToken(QzgssLogger* logger, uint32_t fCapabilities, Bytes* pOut) {
  pOut->clear();
  const Bytes& abyOffer = composeCipherSuites();
  TokenHeader hdr{};
  // The length field counts everything after the 16-byte header: 64 bytes of init message plus the
  // offer. Flags, QOP and sequence number are zero.
  QzgssStatus st = osdaIntBuildTokenHdr(logger, 1, kMsgTypeClientHandshake, kByteVarFirst, fCapabilities, 0, 0,
                                        static_cast<uint32_t>(kInitMessageLength + abyOffer.size()), 0, &hdr);
  // Any builder failure is reported as InitSecContextFailed, keeping only the builder's error.
  if (st.Major != kMajorComplete) return qzgssFail(kMajorFailure, kMinorInitSecContextFailed, st.Err);
  osdaInitMessage initMsg;
  initMsg.CipherSuitesLength = static_cast<uint32_t>(abyOffer.size());
  Bytes abyInit;
  st = osdaIntBuildInitMsg(logger, &initMsg, &abyInit);
  if (st.Major != kMajorComplete) return qzgssFail(kMajorFailure, kMinorInitSecContextFailed, st.Err);
  // Token order is header, init message, offer, for 16 + 64 + offer-size bytes in total.
  pOut->reserve(hdr.size() + abyInit.size() + abyOffer.size() + 32);
  pOut->insert(pOut->end(), hdr.begin(), hdr.end());
  pOut->insert(pOut->end(), abyInit.begin(), abyInit.end());
  pOut->insert(pOut->end(), abyOffer.begin(), abyOffer.end());
  return qzgssOk();
}

// Always parses the V1 layout, even when byte 0 is 3. The outputs are written only once every
// check has passed. Each rejection carries minor 0.
QzgssStatus osdaIntRetrieveHeadersV1(ByteView in, osdaV1TokenHeader* pTokHdr, osdaInitMessage* pInitMsg) {
  if (in.size() < kTokenHeaderLength) return qzgssFail(kMajorFailure, 0, shortInput(in.size(), kTokenHeaderLength));
  if (in.size() < kServerReplyHeadLength) {
    return qzgssFail(kMajorFailure, 0, shortInput(in.size(), kServerReplyHeadLength));
  }
  const uint8_t* p = in.data();
  osdaV1TokenHeader h;
  h.Version = p[0];
  h.MsgType = p[1];
  h.ByteVar = p[2];
  h.ClientOrServer = p[3];
  h.MsgLength = osdaGetU32(p + 4);
  h.FQop = osdaGetU32(p + 8);
  h.Flags = p[12];
  if (h.Version != 1 && h.Version != 3) return qzgssFail(kMajorFailure, 0);
  if (h.MsgType != kMsgTypeServerReply) return qzgssFail(kMajorFailure, 0);
  // MsgLength counts the bytes after the header, so anything below 64 cannot hold the init
  // message. It is not compared with in.size() here; later readers check their own extents.
  if (h.MsgLength < kInitMessageLength) return qzgssFail(kMajorFailure, 0);
  // The init message starts at offset 16. Only its first 28 bytes are read; the rest of the 64 is
  // skipped.
  const uint8_t* q = p + kTokenHeaderLength;
  osdaInitMessage m;
  m.MajorVersion = q[0];
  m.MinorVersion = q[1];
  m.MaintVersion = q[2];
  m.EfixVersion = q[3];
  m.PKeyLength = osdaGetU32(q + 4);
  m.GKeyLength = osdaGetU32(q + 8);
  m.PublicKeyLength = osdaGetU32(q + 12);
  m.VerifyDHKeyFlag = osdaGetU32(q + 16);
  m.CipherSuitesLength = osdaGetU32(q + 20);
  m.EncLogDataLength = osdaGetU32(q + 24);
  *pTokHdr = h;
  *pInitMsg = m;
  return qzgssOk();
}

QzgssStatus osdaIntRetrievePGAndPublicKeys(const osdaInitMessage& m, ByteView in, ByteView* pValue,
                                           ByteView* gValue, ByteView* peerPublicKey) {
  // For example, with P, G and the public key each 256 bytes, 80 + 768 = 848 bytes are needed.
  uint64_t nNeed = uint64_t{kServerReplyHeadLength} + m.PKeyLength + m.GKeyLength + m.PublicKeyLength;
  if (in.size() < nNeed) return qzgssFail(kMajorFailure, 0, shortInput(in.size(), nNeed));
  size_t nOff = kServerReplyHeadLength;
  *pValue = in.subspan(nOff, m.PKeyLength);
  nOff += m.PKeyLength;
  *gValue = in.subspan(nOff, m.GKeyLength);
  nOff += m.GKeyLength;
  *peerPublicKey = in.subspan(nOff, m.PublicKeyLength);
  return qzgssOk();
}

QzgssStatus osdaIntRetrieveQOPs(const osdaInitMessage& m, ByteView in, ByteView* qOPs) {
  // The QOP list begins right after the public key. With the numbers above it starts at 848, and a
  // 40-byte list needs 888 bytes.
  uint64_t nStart = uint64_t{kServerReplyHeadLength} + m.PKeyLength + m.GKeyLength + m.PublicKeyLength;
  uint64_t nNeed = nStart + m.CipherSuitesLength;
  if (in.size() < nNeed) return qzgssFail(kMajorFailure, 0, shortInput(in.size(), nNeed));
  *qOPs = in.subspan(static_cast<size_t>(nStart), m.CipherSuitesLength);
  return qzgssOk();
}

// BN_bin2bn reads big-endian magnitudes, so leading zero bytes do not count as bits. A 256-byte P
// whose first byte is zero has at most 2040 bits and is refused.
Error osdaCheckDHParams(ByteView pValue, ByteView gValue) {
  using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  BnPtr p(BN_bin2bn(pValue.data(), static_cast<int>(pValue.size()), nullptr), BN_free);
  BnPtr g(BN_bin2bn(gValue.data(), static_cast<int>(gValue.size()), nullptr), BN_free);
  BnPtr pMinus2(BN_new(), BN_free);
  // Any of the three allocations failing, or a conversion failing, gives this same error.
  if (!p || !g || !pMinus2) return Error::make("The Diffie-Hellman values cannot be read");
  const int nBits = BN_num_bits(p.get());
  if (nBits < kMinDhPrimeBits) {
    return Error::make(fmt::format("The Diffie-Hellman prime has {} bits; at least {} are required", nBits,
                                   kMinDhPrimeBits));
  }
  if (!BN_is_odd(p.get())) return Error::make("The Diffie-Hellman prime is even");
  // P-2 is computed on a copy so that p stays intact for the bit and parity checks.
  if (BN_copy(pMinus2.get(), p.get()) == nullptr || BN_sub_word(pMinus2.get(), 2) != 1) {
    return Error::make("The Diffie-Hellman values cannot be read");
  }
  // G must be at least 2 and at most P-2; for example, with P = 23 the accepted G values are 2 to
  // 21.
  if (BN_cmp(g.get(), BN_value_one()) <= 0 || BN_cmp(g.get(), pMinus2.get()) > 0) {
    return Error::make("The Diffie-Hellman generator is outside 2 <= G <= P-2");
  }
  // A default-constructed Error means the values passed.
  return {};
}

// The four steps must run in this order: store P and G, make the key pair, derive the secret from
// the peer key, then export our public key. Each failure keeps the crypto layer's minor and error
// and reports major failure. *pPublicKey is set only by the final step.
QzgssStatus osdaComputeKeys(QzgssLogger* logger, algDHCtx* algDH, ByteView pValue, ByteView gValue,
                            ByteView peerPublicKey, Bytes* pPublicKey) {
  if (QzgssStatus st = algDH->storeKeys(logger, pValue, gValue); st.Major != kCryptoOk) {
    QZ_DEBUG(logger, "osdaComputeKeys Unable to store P, G, and Server public key!");
    return qzgssFail(kMajorFailure, st.Minor, st.Err);
  }
  if (QzgssStatus st = algDH->generateKeys(logger); st.Major != kCryptoOk) {
    QZ_DEBUG(logger, "osdaComputeKeys Unable to generate private and public keys!");
    return qzgssFail(kMajorFailure, st.Minor, st.Err);
  }
  if (QzgssStatus st = algDH->generateSecret(logger, peerPublicKey); st.Major != kCryptoOk) {
    QZ_DEBUG(logger, "osdaComputeKeys Unable to compute shared secret key!");
    return qzgssFail(kMajorFailure, st.Minor, st.Err);
  }
  if (QzgssStatus st = algDH->getPublicKey(logger, pPublicKey); st.Major != kCryptoOk) {
    QZ_DEBUG(logger, "osdaComputeKeys Unable to retrieve public key!");
    return qzgssFail(kMajorFailure, st.Minor, st.Err);
  }
  return qzgssOk();
}

// The checks run in order: context, then secret, then capability 0x4, then a non-empty list.
// Records are keyed in list order. Each record's slice starts nOff bytes into S, and nOff grows by
// keySize/8. For example, with key sizes 256 and 128, the first record reads from offset 0, the
// second from 32, and a third would read from 48.
QzgssStatus osdaIntSetAlgCtx(QzgssLogger* logger, algDHCtx* algDH, std::vector<algQOPEx>* algQopEx,
                             uint32_t peerCapabilities) {
  QzTraceScope trace(logger, "osdaIntSetAlgCtx");
  if (algDH == nullptr) {
    QZ_DEBUG(logger, "osdaIntSetAlgCtx algDH context is nil");
    return qzgssFail(kMajorFailure, kSharedAlgCtx);
  }
  Bytes S;
  // The guard is set up before S is filled, so it is in scope on every return below.
  WipeOnExit wipeS{S};
  if (QzgssStatus st = algDH->getSecretKey(logger, &S); st.Major != kCryptoOk) {
    QZ_DEBUG(logger, "osdaIntSetAlgCtx secretKey is missing");
    return qzgssFail(kMajorFailure, st.Minor, st.Err);
  }
  if ((peerCapabilities & kCapNegotiatedQop) == 0) {
    QZ_DEBUG(logger, "osdaIntSetAlgCtx legacy Qops are not supported!");
    return qzgssFail(kMajorFailure, kSharedLegacyQop);
  }
  if (algQopEx == nullptr || algQopEx->empty()) {
    QZ_DEBUG(logger, "osdaIntSetAlgCtx length of qops is zero.");
    return qzgssFail(kMajorFailure, kSharedQopCount);
  }
  size_t nOff = 0;
  for (algQOPEx& rec : *algQopEx) {
    algQOP& q = rec.legacyQOP;
    // newCipher and newDigest populate q.cipherCtx and q.digestCtx, which the calls further down
    // dereference.
    if (QzgssStatus st = newCipher(&q); st.Major != kCryptoOk) {
      QZ_DEBUG(logger, "osdaIntSetAlgCtx newCipher failed! {}", osdaQopText(rec));
      return qzgssFail(kMajorFailure, st.Minor, st.Err);
    }
    if (QzgssStatus st = newDigest(&q); st.Major != kCryptoOk) {
      QZ_DEBUG(logger, "osdaIntSetAlgCtx newDigest failed! {}", osdaQopText(rec));
      return qzgssFail(kMajorFailure, st.Minor, st.Err);
    }
    // This requires at least one secret byte at the record's offset; a list longer than the secret
    // fails here with kSharedInternal.
    if (S.size() < nOff + 1) {
      QZ_DEBUG(logger, "osdaIntSetAlgCtx secretKey is too short {}", S.size());
      return qzgssFail(kMajorFailure, kSharedInternal);
    }
    // The whole tail from nOff is passed, and the cipher and digest set-ups each take their key
    // from its front.
    ByteView rest = ByteView(S).subspan(nOff);
    if (QzgssStatus st = q.cipherCtx->aesInitializeCipher(logger, q, rest); st.Major != kCryptoOk) {
      QZ_DEBUG(logger, "osdaIntSetAlgCtx aesInitializeCipher failed! {}", formatQzgssStatusErrOnly(st));
      return qzgssFail(kMajorFailure, st.Minor, st.Err);
    }
    uint32_t uKeyLen = 0;
    // uKeyLen reports how many bytes the digest took as its key; the hash key is derived from
    // exactly that prefix.
    if (QzgssStatus st = q.digestCtx->setKeyInDigestCtx(logger, q, rest, &uKeyLen); st.Major != kCryptoOk) {
      QZ_DEBUG(logger, "osdaIntSetAlgCtx setKeyInDigestCtx failed! {}", formatQzgssStatusErrOnly(st));
      return qzgssFail(kMajorFailure, st.Minor, st.Err);
    }
    if ((peerCapabilities & kCapUniqueIvKeyedMic) != 0) {
      QZ_DEBUG(logger, "osdaIntSetAlgCtx keyLen={}", uKeyLen);
      // Without capability 0x1 the record's hashKey is left as it was.
      if (QzgssStatus st = q.digestCtx->generateDigest(logger, rest.first(uKeyLen), &rec.hashKey);
          st.Major != kCryptoOk) {
        QZ_DEBUG(logger, "osdaIntSetAlgCtx generateDigest failed! {}", formatQzgssStatusErrOnly(st));
        return qzgssFail(kMajorFailure, st.Minor, st.Err);
      }
    }
    QZ_DEBUG(logger, "osdaIntSetAlgCtx qop {}", osdaQopText(rec));
    // keySize is in bits, hence the division by 8.
    nOff += q.keySize / 8;
  }
  return qzgssOk();
}

namespace {

// Every accessor below relies on this check before it indexes up to byte 15.
QzgssStatus checkHeader(ByteView tokenHdr) {
  if (tokenHdr.size() < kTokenHeaderLength) {
    return qzgssFail(kMajorFailure, 0, shortInput(tokenHdr.size(), kTokenHeaderLength));
  }
  return qzgssOk();
}

}  // namespace

// Bytes 4-7 are the length field in both layouts.
QzgssStatus osdaIntSetMsgLength(uint32_t msgLength, std::span<uint8_t> tokenHdr) {
  if (QzgssStatus st = checkHeader(tokenHdr); st.Err) return st;
  osdaPutU32(&tokenHdr[4], msgLength);
  return qzgssOk();
}

QzgssStatus osdaIntGetFlags(ByteView tokenHdr, uint8_t* pFlags) {
  if (QzgssStatus st = checkHeader(tokenHdr); st.Err) return st;
  *pFlags = tokenHdr[0] == 3 ? tokenHdr[2] : tokenHdr[12];
  return qzgssOk();
}

QzgssStatus osdaIntGetVersion(ByteView tokenHdr, uint32_t* pVersion) {
  if (QzgssStatus st = checkHeader(tokenHdr); st.Err) return st;
  *pVersion = tokenHdr[0];
  return qzgssOk();
}

QzgssStatus osdaIntGetMsgType(ByteView tokenHdr, uint32_t* pMsgType) {
  if (QzgssStatus st = checkHeader(tokenHdr); st.Err) return st;
  *pMsgType = tokenHdr[1];
  return qzgssOk();
}

// Only the V3 layout keeps a sequence number in bytes 8-15; in a V1 header those bytes hold the
// capabilities and the flags.
QzgssStatus osdaIntGetSequenceNumber(ByteView tokenHdrV3, uint64_t* pSeqNum) {
  if (QzgssStatus st = checkHeader(tokenHdrV3); st.Err) return st;
  *pSeqNum = osdaGetU64(&tokenHdrV3[8]);
  return qzgssOk();
}

QzgssStatus osdaIntGetQOP(ByteView tokenHdr, uint32_t* pQop) {
  if (QzgssStatus st = checkHeader(tokenHdr); st.Err) return st;
  // The QOP location is chosen by message type, not by version. Types 7 and 8 keep it in byte 3;
  // every other type uses bytes 8-11. Per-message V1 headers built by osdaWrap have zero there.
  bool bV3 = tokenHdr[1] == kMsgTypePerMessageV3 || tokenHdr[1] == kMsgTypePerMessageV3Alt;
  *pQop = bV3 ? tokenHdr[3] : osdaGetU32(&tokenHdr[8]);
  return qzgssOk();
}

}  // namespace ostrelda::sec
