/*
 * Implements the JWT mechanism as a two-step exchange held by completionStatus. gsspAcquireCred
 * stores the token taken from the credential name. The first gsspInitSecContext sends a
 * client-info token offering cipher suites. The second decodes the server info, agrees on a QOP,
 * derives keys by Diffie-Hellman and sends the JWT wrapped under those keys. gsspWrap and
 * gsspUnwrap delegate to the shared OSDA routines, using the key and sequence state in cI and the
 * peer's capabilities.
 */
#include "security/Gssp2Jwt.h"

#include <algorithm>

#include "security/GsspQop.h"
#include "security/OsdaLogData.h"
#include "security/OsdaWrap.h"

namespace ostrelda::sec {
namespace {

constexpr const char* kJwtTypeName = "jwtSecContext";
constexpr uint32_t kFlagsClientInfo = 0x30;   // confidentiality, integrity
constexpr uint32_t kFlagsEstablished = 0xB0;  // plus ready for protection
constexpr std::string_view kTokenKey = "token=";

}  // namespace

// Extracts the value after "token=" up to the next space or the end, and refuses a missing or
// repeated key.
QzgssStatus jwtParseToken(QzgssLogger* logger, std::string_view text, std::string* pToken) {
  pToken->clear();
  const size_t nKey = text.find(kTokenKey);
  if (nKey == std::string_view::npos) {
    QZ_DEBUG(logger, "jwtParseToken: token missing from content");
    return qzgssFail(kMajorFailure, kMinorJwtTokenMissing);
  }
  const size_t nStart = nKey + kTokenKey.size();
  // The search begins after the first key, so "token=atoken=b" also counts as two tokens.
  if (text.find(kTokenKey, nStart) != std::string_view::npos) {
    QZ_DEBUG(logger, "jwtParseToken: multiple tokens found");
    return qzgssFail(kMajorFailure, kMinorJwtMultipleTokens);
  }
  const size_t nEnd = text.find(' ', nStart);
  *pToken = std::string(text.substr(nStart, nEnd == std::string_view::npos ? std::string_view::npos : nEnd - nStart));
  return qzgssOk();
}

// The desired protection services are taken from the record's properties before any exchange.
jwtSecContext::jwtSecContext(QzgssLogger* pLogger, const mechanismInfo& info) : mechInfo(&info), logger(pLogger) {
  const mechanismProperties& p = info.mechProperties;
  cI.conf = p.ConfidentialityDesired;
  cI.integ = p.IntegrityDesired;
  cI.replay = p.ReplayDetection;
  cI.sequence = p.OutOfSequenceDetection;
}

// The stored token is wiped when the context is destroyed.
jwtSecContext::~jwtSecContext() { wipeString(&jwtCred.principalName); }

std::unique_ptr<gssp> newJwtMech(QzgssLogger* pLogger, const mechanismInfo& info) {
  return std::make_unique<jwtSecContext>(pLogger, info);
}

std::string jwtSecContext::toString() const { return qzObjectText(kJwtTypeName, this); }

QzgssStatus jwtSecContext::gsspAcquireCred(const std::string& /*userLgnMechName*/, int credUsage,
                                           const std::string& desiredName, uint32_t* puTimeRec) {
  QzTraceScope trace(logger, "gsspAcquireCred", kJwtTypeName, this);
  *puTimeRec = 0;
  // Only the usages 0, 1 and 2 are accepted.
  if (credUsage < kCredBoth || credUsage > kCredAccept) return qzgssFail(kMajorFailure, kMinorJwtInputInvalid);
  jwtCred.credUsage = credUsage;
  jwtCred.lifeTime = kTimeIndefinite;
  *puTimeRec = kTimeIndefinite;
  // An accepting credential needs no token.
  if (credUsage == kCredAccept) return qzgssOk();
  if (desiredName.empty()) return qzgssFail(kMajorFailure, kMinorJwtTokenNotFound);
  // The previous token is wiped before it is overwritten.
  wipeString(&jwtCred.principalName);
  QzgssStatus st = jwtParseToken(logger, desiredName, &jwtCred.principalName);
  if (st.Major != kMajorComplete) return qzgssFail(st.Major, st.Minor, st.Err);
  return st;
}

QzgssStatus jwtSecContext::gsspConfigure() {
  QzTraceScope trace(logger, "gsspConfigure", kJwtTypeName, this);
  return qzgssOk();
}

QzgssStatus jwtSecContext::gsspDeleteContext() {
  QzTraceScope trace(logger, "gsspDeleteContext", kJwtTypeName, this);
  return qzgssOk();
}

QzgssStatus jwtSecContext::gsspReleaseCred() {
  QzTraceScope trace(logger, "gsspReleaseCred", kJwtTypeName, this);
  return qzgssOk();
}

// This step is reached only from the kNew state. After it succeeds, the next call expects the
// server's info.
QzgssStatus jwtSecContext::clientInfo(Bytes* pabyOut) {
  const Bytes& abyOffer = composeCipherSuites();
  QzgssStatus st = jwtEncodeClientInfo(kJwtClientInfoHeader, abyOffer, pabyOut);
  if (st.Major != kMajorComplete) return qzgssFail(st.Major, kMinorInitSecContextFailed, st.Err);
  completionStatus = kClientInfoSent;
  QZ_DEBUG(logger, "JWT gsspInitSecContext client info token: {} bytes", pabyOut->size());
  return QzgssStatus{kMajorContinueNeeded, kMinorJwtContinue, Error()};
}

QzgssStatus jwtSecContext::encryptedJwt(ByteView in, Bytes* pabyOut) {
  if (in.empty()) {
    QZ_DEBUG(logger, "JWT gsspInitSecContext Bad input data!");
    return qzgssFail(kMajorDefectiveToken, kMinorJwtTokenNotExpected);
  }
  jwtServerInfo info;
  QzgssStatus st = jwtDecodeServerInfo(in, &info);
  if (st.Major != kMajorComplete) return qzgssFail(st.Major, st.Minor, st.Err);
  // The peer's capabilities are kept for every later wrap and unwrap.
  peerCapabilities = info.header.capabilities;
  QZ_DEBUG(logger, "JWT gsspInitSecContext peerCapabilities {:x}", peerCapabilities);
  st = gsspGetSelectedQops(info.qopList, &cI.algQopEx);
  if (st.Major != kMajorComplete) return qzgssFail(st.Major, st.Minor, st.Err);
  // The server's group parameters are checked before any key is computed from them.
  if (Error errDH = osdaCheckDHParams(info.p, info.g)) {
    QZ_DEBUG(logger, "JWT gsspInitSecContext Diffie-Hellman values refused: {}", errDH.text());
    return qzgssFail(kMajorFailure, kMinorJwtBadArg, errDH);
  }
  Bytes abyPublicKey;
  st = osdaComputeKeys(logger, &cI.algDH, info.p, info.g, info.publicKey, &abyPublicKey);
  if (st.Major != kMajorComplete) return qzgssFail(st.Major, st.Minor, st.Err);
  st = osdaIntSetAlgCtx(logger, &cI.algDH, &cI.algQopEx, peerCapabilities);
  if (st.Major != kMajorComplete) {
    return qzgssFail(st.Major, translateMinor(jwtMinorStatusMap, st.Minor), st.Err);
  }
  // Both sequence numbers start at 1 before the first protected message, which is the JWT below.
  cI.mySeqNum = 1;
  cI.peerSeqNum = 1;
  cI.protReady = true;

  Bytes abyPayload;
  st = jwtEncodeJWT(jwtCred.principalName, &abyPayload);
  if (st.Major != kMajorComplete) return qzgssFail(st.Major, st.Minor, st.Err);
  int nConfState = 0;
  Bytes abyProtected;
  st = gsspWrap(1, 0, abyPayload, &nConfState, &abyProtected);
  // The plaintext JWT is zeroed whether or not wrapping succeeded.
  std::fill(abyPayload.begin(), abyPayload.end(), uint8_t{0});
  if (st.Major != kMajorComplete) return qzgssFail(kMajorFailure, st.Minor, st.Err);
  // The token carries our public key, so the server can derive the same keys and unwrap.
  st = jwtEncodeEncryptedJWT(kJwtEncryptedHeader, abyPublicKey, abyProtected, pabyOut);
  if (st.Major != kMajorComplete) return qzgssFail(kMajorFailure, st.Minor, st.Err);
  QZ_DEBUG(logger, "JWT gsspInitSecContext encrypted JWT token: {} bytes", pabyOut->size());
  completionStatus = kEstablished;
  return qzgssOk(kMinorJwtSuccess);
}

QzgssStatus jwtSecContext::gsspInitSecContext(const std::string& /*targetName*/, ByteView in, uint32_t* puRetFlags,
                                              uint32_t* puTimeRec, bool* pbNeedTrailer, Bytes* pabyOut) {
  QzTraceScope trace(logger, "gsspInitSecContext", kJwtTypeName, this);
  *puRetFlags = 0;
  *puTimeRec = 0;
  *pbNeedTrailer = false;
  pabyOut->clear();
  // Without a stored token, for example after an accept-only acquire, no exchange starts.
  if (jwtCred.principalName.empty()) return qzgssFail(kMajorNoCred, kMinorJwtNoCred);
  QzgssStatus st;
  switch (completionStatus) {
    case kNew:
      st = clientInfo(pabyOut);
      *pbNeedTrailer = st.Major == kMajorContinueNeeded;
      break;
    case kClientInfoSent:
      st = encryptedJwt(in, pabyOut);
      break;
    case kEstablished:
      st = qzgssOk(kMinorJwtSuccess);
      break;
    default:
      st = qzgssFail(kMajorFailure, kMinorJwtInternal);
      break;
  }
  // On failure no partial output is returned, and the flags and time stay 0.
  if (st.Major != kMajorComplete && st.Major != kMajorContinueNeeded) {
    pabyOut->clear();
    return st;
  }
  *puRetFlags = completionStatus == kEstablished ? kFlagsEstablished : kFlagsClientInfo;
  *puTimeRec = kTimeIndefinite;
  return st;
}

QzgssStatus jwtSecContext::gsspWrap(int confReqFlag, uint32_t qopReq, ByteView in, int* pnConfState,
                                    Bytes* pabyOut) {
  QzTraceScope trace(logger, "gsspWrap", kJwtTypeName, this);
  // The minor codes of failures are passed through jwtMinorStatusMap.
  return osdaMechWrap(logger, &cI, peerCapabilities, jwtMinorStatusMap, "JWT gsspWrap failed", confReqFlag, qopReq, in,
                      pnConfState, pabyOut);
}

QzgssStatus jwtSecContext::gsspUnwrap(ByteView in, int* pnConfState, uint32_t* puQopState, Bytes* pabyOut) {
  QzTraceScope trace(logger, "gsspUnwrap", kJwtTypeName, this);
  return osdaMechUnwrap(logger, &cI, peerCapabilities, jwtMinorStatusMap, "JWT gsspUnwrap failed", in, pnConfState,
                        puQopState, pabyOut);
}

}  // namespace ostrelda::sec
