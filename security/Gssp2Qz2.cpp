/*
 * Drives the client side of the QZ2 key-agreement logon and protects messages once it is
 * established. gsspInitSecContext dispatches on completionStatus. firstToken sends the capability
 * offer; serverKeys reads the database's answer, fills the shared confInteg cI with the
 * Diffie-Hellman and QOP contexts and sends the client's public key; keyVerification reads the
 * database's confirmation when one was requested. Each handler advances the state only on success.
 * gsspWrap and gsspUnwrap give the same cI and peer capabilities to the shared per-message layer,
 * and no credential text is sent or kept.
 */
#include "security/Gssp2Qz2.h"

#include "security/OsdaLogData.h"
#include "security/OsdaWrap.h"

namespace ostrelda::sec {
namespace {

constexpr const char* kQz2TypeName = "qz2SecContext";

}  // namespace

// Only replay and out-of-sequence detection come from the record, and verifyDHKey starts off.
qz2SecContext::qz2SecContext(QzgssLogger* pLogger, const mechanismInfo& info) : mechInfo(&info), logger(pLogger) {
  cI.verifyDHKey = false;
  cI.replay = info.mechProperties.ReplayDetection;
  cI.sequence = info.mechProperties.OutOfSequenceDetection;
}

std::unique_ptr<gssp> newQz2Mech(QzgssLogger* pLogger) { return std::make_unique<qz2SecContext>(pLogger, qz2MechInfo()); }

std::string qz2SecContext::toString() const { return qzObjectText(kQz2TypeName, this); }

// Base flags depend on establishment. Replay and sequence bits are added only when the peer
// offered the unique-IV format, the same capability that restarts the sequence numbers in
// serverKeys.
uint32_t qz2SecContext::serviceFlags(bool bEstablished) const {
  uint32_t u = bEstablished ? kQz2FlagsEstablished : kQz2FlagsInProgress;
  if (peerCapabilities & kCapUniqueIvKeyedMic) {
    if (cI.replay) u |= kFlagReplay;
    if (cI.sequence) u |= kFlagSequence;
  }
  return u;
}

QzgssStatus qz2SecContext::gsspConfigure() {
  QzTraceScope trace(logger, "gsspConfigure", kQz2TypeName, this);
  return qzgssOk();
}

QzgssStatus qz2SecContext::gsspAcquireCred(const std::string& /*userLgnMechName*/, int credUsage,
                                           const std::string& /*desiredName*/, uint32_t* puTimeRec) {
  QzTraceScope trace(logger, "gsspAcquireCred", kQz2TypeName, this);
  *puTimeRec = 0;
  // Only the usage range is checked, so an empty desired name is accepted.
  if (credUsage < kCredBoth || credUsage > kCredAccept) return qzgssFail(kMajorFailure, kMinorQz2InputInvalid);
  // The credential name may carry a password and QZ2 never reads it back, so
  // it is not kept.
  qz2Cred.principalName.clear();
  qz2Cred.credUsage = credUsage;
  qz2Cred.lifeTime = kTimeIndefinite;
  return qzgssOk();
}

QzgssStatus qz2SecContext::gsspReleaseCred() {
  QzTraceScope trace(logger, "gsspReleaseCred", kQz2TypeName, this);
  return qzgssOk();
}

QzgssStatus qz2SecContext::gsspDeleteContext() {
  QzTraceScope trace(logger, "gsspDeleteContext", kQz2TypeName, this);
  return qzgssOk();
}

// State 0 builds the shared first token with kOsdaClientCapabilities and moves to kFirstTokenSent
// only on success.
QzgssStatus qz2SecContext::firstToken(Bytes* pabyOut) {
  QzgssStatus st = osdaIntBuildFirstToken(logger, kOsdaClientCapabilities, pabyOut);
  if (st.Major != kMajorComplete) return st;
  completionStatus = kFirstTokenSent;
  QZ_DEBUG(logger, "gsspInitSecContext Initial token: {} bytes", pabyOut->size());
  return QzgssStatus{kMajorContinueNeeded, kMinorQz2Continue, Error()};
}

// State 1 parses the answer and agrees the keys. Failures from the parsing helpers keep those
// helpers' major status instead of forcing kMajorFailure, and negotiated QOPs are the only
// capability required.
QzgssStatus qz2SecContext::serverKeys(ByteView in, Bytes* pabyOut) {
  if (in.empty()) {
    QZ_DEBUG(logger, "gsspInitSecContext Bad input data!");
    return qzgssFail(kMajorFailure, kMinorQz2BadArg);
  }
  osdaV1TokenHeader hdr;
  osdaInitMessage initMsg;
  QzgssStatus st = osdaIntRetrieveHeadersV1(in, &hdr, &initMsg);
  if (st.Major != kMajorComplete) {
    QZ_DEBUG(logger, "gsspInitSecContext Unable to retrieve header!");
    return qzgssFail(st.Major, kMinorQz2BadArg, st.Err);
  }
  peerCapabilities = hdr.FQop;
  QZ_DEBUG(logger, "gsspInitSecContext peerCapabilities {:x}", peerCapabilities);

  ByteView p, g, peerPublicKey;
  st = osdaIntRetrievePGAndPublicKeys(initMsg, in, &p, &g, &peerPublicKey);
  if (st.Major != kMajorComplete) {
    QZ_DEBUG(logger, "gsspInitSecContext Unable to retrieve P, G, and Server public key!");
    return qzgssFail(st.Major, kMinorQz2BadArg, st.Err);
  }
  if ((peerCapabilities & kCapNegotiatedQop) == 0) {
    QZ_DEBUG(logger, "gsspInitSecContext legacy Qops are not supported!");
    return qzgssFail(kMajorFailure, kMinorQz2BadArg);
  }
  ByteView qops;
  st = osdaIntRetrieveQOPs(initMsg, in, &qops);
  if (st.Major != kMajorComplete) {
    QZ_DEBUG(logger, "gsspInitSecContext Unable to retrieve QOPs!");
    return qzgssFail(st.Major, kMinorQz2BadArg, st.Err);
  }
  QZ_DEBUG(logger, "gsspInitSecContext qOPS:\n{}", qzgssHexDump(qops));
  st = gsspGetSelectedQops(qops, &cI.algQopEx);
  if (st.Major != kMajorComplete) {
    QZ_DEBUG(logger, "gsspInitSecContext Unable to convert QOPs from ASN.1!");
    return qzgssFail(st.Major, st.Minor, st.Err);
  }
  // P and G are checked before key computation uses them.
  if (Error errDH = osdaCheckDHParams(p, g)) {
    QZ_DEBUG(logger, "gsspInitSecContext Diffie-Hellman values refused: {}", errDH.text());
    return qzgssFail(kMajorFailure, kMinorQz2BadArg, errDH);
  }
  Bytes abyPublicKey;
  st = osdaComputeKeys(logger, &cI.algDH, p, g, peerPublicKey, &abyPublicKey);
  if (st.Major != kMajorComplete) {
    QZ_DEBUG(logger, "gsspInitSecContext Unable to compute keys!");
    return qzgssFail(st.Major, st.Minor, st.Err);
  }
  st = osdaIntSetAlgCtx(logger, &cI.algDH, &cI.algQopEx, peerCapabilities);
  if (st.Major != kMajorComplete) {
    QZ_DEBUG(logger, "gsspInitSecContext osdaIntSetAlgCtx failed!");
    return qzgssFail(st.Major, translateMinor(qz2MinorStatusMap, st.Minor), st.Err);
  }
  // Sequence numbers restart at 1 only for the unique-IV format.
  if (peerCapabilities & kCapUniqueIvKeyedMic) {
    cI.mySeqNum = 1;
    cI.peerSeqNum = 1;
  }
  // Version 3 for that format, else 1. The header's length field is the public key size, and the
  // token is just the header followed by the public key.
  const uint8_t byVersion = (peerCapabilities & kCapUniqueIvKeyedMic) ? 3 : 1;
  TokenHeader keyHdr{};
  st = osdaIntBuildTokenHdr(logger, byVersion, kMsgTypeClientHandshake, kByteVarLater, 0, 0, 0,
                            static_cast<uint32_t>(abyPublicKey.size()), 0, &keyHdr);
  if (st.Major != kMajorComplete) {
    QZ_DEBUG(logger, "gsspInitSecContext Unable to build header file!");
    return qzgssFail(st.Major, kMinorInitSecContextFailed, st.Err);
  }
  pabyOut->clear();
  pabyOut->reserve(keyHdr.size() + abyPublicKey.size());
  pabyOut->insert(pabyOut->end(), keyHdr.begin(), keyHdr.end());
  pabyOut->insert(pabyOut->end(), abyPublicKey.begin(), abyPublicKey.end());
  QZ_DEBUG(logger, "gsspInitSecContext send keys output token: {} bytes", pabyOut->size());

  // Protection counts as ready once the keys are set, even while key verification is still
  // pending.
  cI.protReady = true;
  // The database's init message decides whether one more round is needed: a nonzero
  // VerifyDHKeyFlag waits for the verification byte, and zero establishes the context now.
  if (initMsg.VerifyDHKeyFlag != 0) {
    completionStatus = kAwaitingKeyVerification;
    return QzgssStatus{kMajorContinueNeeded, kMinorQz2Continue, Error()};
  }
  completionStatus = kEstablished;
  return qzgssOk(kMinorQz2Success);
}

// Only the first byte is read, and 0 means the key was accepted. Any other value fails with
// kMinorQz2Internal and keeps the state unchanged.
QzgssStatus qz2SecContext::keyVerification(ByteView in) {
  if (in.empty()) {
    QZ_DEBUG(logger, "gsspInitSecContext verify key Bad input data!");
    // No error of its own: the API layer builds the one error of this status.
    return QzgssStatus{kMajorFailure, 0, Error()};
  }
  if (in[0] != 0) return qzgssFail(kMajorFailure, kMinorQz2Internal);
  completionStatus = kEstablished;
  return qzgssOk(kMinorQz2Success);
}

QzgssStatus qz2SecContext::gsspInitSecContext(const std::string& /*targetName*/, ByteView in, uint32_t* puRetFlags,
                                              uint32_t* puTimeRec, bool* pbNeedTrailer, Bytes* pabyOut) {
  // The lifetime is set to indefinite before any state runs, so it is reported even when the round
  // fails.
  QzTraceScope trace(logger, "gsspInitSecContext", kQz2TypeName, this);
  *puTimeRec = kTimeIndefinite;
  *pbNeedTrailer = false;
  pabyOut->clear();
  QzgssStatus st;
  // Flags are computed after the handler runs, so a round that establishes the context already
  // returns the established flags.
  switch (completionStatus) {
    case kNew:
      st = firstToken(pabyOut);
      *pbNeedTrailer = st.Major == kMajorContinueNeeded;
      break;
    case kFirstTokenSent:
      st = serverKeys(in, pabyOut);
      // A failed key round clears any partly built token.
      if (st.Major != kMajorComplete && st.Major != kMajorContinueNeeded) pabyOut->clear();
      break;
    case kAwaitingKeyVerification:
      st = keyVerification(in);
      break;
    case kEstablished:
      st = qzgssOk(kMinorQz2Success);
      break;
    default:
      st = qzgssFail(kMajorFailure, kMinorQz2Internal);
      break;
  }
  *puRetFlags = serviceFlags(completionStatus == kEstablished);
  return st;
}

QzgssStatus qz2SecContext::gsspWrap(int confReqFlag, uint32_t qopReq, ByteView in, int* pnConfState, Bytes* pabyOut) {
  QzTraceScope trace(logger, "gsspWrap", kQz2TypeName, this);
  // Minor codes from the shared layer are mapped through qz2MinorStatusMap.
  return osdaMechWrap(logger, &cI, peerCapabilities, qz2MinorStatusMap, "gsspWrap failed", confReqFlag, qopReq, in,
                      pnConfState, pabyOut);
}

QzgssStatus qz2SecContext::gsspUnwrap(ByteView in, int* pnConfState, uint32_t* puQopState, Bytes* pabyOut) {
  QzTraceScope trace(logger, "gsspUnwrap", kQz2TypeName, this);
  return osdaMechUnwrap(logger, &cI, peerCapabilities, qz2MinorStatusMap, "gsspUnwrap failed", in, pnConfState,
                        puQopState, pabyOut);
}

}  // namespace ostrelda::sec
