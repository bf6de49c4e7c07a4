/*
 * Drives the client side of the LDAP logon exchange and protects messages once it is established.
 * gsspAcquireCred stores the credential text in ldapCred. gsspInitSecContext then dispatches on
 * completionStatus to firstToken, keyToken and userPropertiesToken, and each of these advances the
 * state only on success, so a failed round leaves the context where it was. keyToken fills the
 * shared confInteg cI with the Diffie-Hellman and QOP contexts. gsspWrap and gsspUnwrap pass that
 * same cI and the peer's capabilities to the shared per-message layer. ldapIntNormalizeProps
 * parses the database's final token into userProperties.
 */
#include "security/Gssp2Ldap.h"

#include <fmt/format.h>

#include "security/GsspQop.h"
#include "security/OsdaLogData.h"
#include "security/OsdaWrap.h"

namespace ostrelda::sec {
namespace {

constexpr const char* kLdapTypeName = "ldapSecContext";
// Each property record starts with three big-endian 16-bit fields, in order: DataId, FrameLength
// and UserNameLength.
constexpr size_t kPropertyHeadLength = 6;

// Big-endian read; p must have two readable bytes. Example: bytes {0x01, 0x02} give 0x0102 = 258.
uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Error for a record part that runs past the end of the input, giving the bytes left against the
// bytes required.
Error shortRecord(size_t nHave, size_t nNeed) {
  return Error::make(fmt::format("user property record cut short: {} bytes left, {} needed", nHave, nNeed));
}

}  // namespace

QzgssStatus ldapIntNormalizeProps(QzgssLogger* logger, ByteView aby, std::vector<ldapProperty>* pProps) {
  QzTraceScope trace(logger, "ldapIntNormalizeProps");
  // Cleared first so the output never mixes in records from an earlier call; on failure it still
  // holds the records parsed before the bad one.
  pProps->clear();
  if (aby.empty()) {
    QZ_DEBUG(logger, "ldapIntNormalizeProps: empty aby provided");
    return qzgssFail(kMajorFailure, 0, Error::make("no user properties"));
  }
  size_t nPos = 0;
  // Every pass consumes at least the 6-byte head, so the loop ends; success requires the last
  // record to end exactly at the buffer's end.
  while (nPos < aby.size()) {
    const size_t nLeft = aby.size() - nPos;
    if (nLeft < kPropertyHeadLength) return qzgssFail(kMajorFailure, 0, shortRecord(nLeft, kPropertyHeadLength));
    ldapProperty prop;
    prop.dataId = getU16(&aby[nPos]);
    prop.frameLength = getU16(&aby[nPos + 2]);
    prop.userNameLength = getU16(&aby[nPos + 4]);
    nPos += kPropertyHeadLength;
    // The remaining count is compared with the needed length, so no position sum is formed that
    // could pass the end.
    if (aby.size() - nPos < prop.userNameLength) {
      return qzgssFail(kMajorFailure, 0, shortRecord(aby.size() - nPos, prop.userNameLength));
    }
    prop.userName.assign(reinterpret_cast<const char*>(&aby[nPos]), prop.userNameLength);
    nPos += prop.userNameLength;
    // Filler after the name is FrameLength minus head and name, wrapped to 16 bits. Example:
    // FrameLength 20 and UserNameLength 8 give 20-6-8 = 6 filler bytes.
    const uint16_t uSkip = static_cast<uint16_t>(prop.frameLength - kPropertyHeadLength - prop.userNameLength);
    if (aby.size() - nPos < uSkip) return qzgssFail(kMajorFailure, 0, shortRecord(aby.size() - nPos, uSkip));
    nPos += uSkip;
    pProps->push_back(std::move(prop));
  }
  return qzgssOk();
}

// Copies the record's desired protection and its delegation and mutual settings; these feed
// ldapIntClientReturns and the per-message layer.
ldapSecContext::ldapSecContext(QzgssLogger* pLogger, const mechanismInfo& info) : mechInfo(&info), logger(pLogger) {
  const mechanismProperties& p = info.mechProperties;
  cI.conf = p.ConfidentialityDesired;
  cI.integ = p.IntegrityDesired;
  cI.replay = p.ReplayDetection;
  cI.sequence = p.OutOfSequenceDetection;
  deleg = p.DelegateCredentials;
  mutual = p.MutualAuthentication;
}

// Overwrites the credential text before its storage is released.
ldapSecContext::~ldapSecContext() { wipeString(&ldapCred.principalName); }

std::unique_ptr<gssp> newLdapMech(QzgssLogger* pLogger, const mechanismInfo& info) {
  return std::make_unique<ldapSecContext>(pLogger, info);
}

std::string ldapSecContext::toString() const { return qzObjectText(kLdapTypeName, this); }

// Builds the result bit by bit: 0x01 delegation, 0x02 mutual, 0x04 replay, 0x08 sequence, 0x10
// confidentiality, 0x20 integrity, 0x80 protection ready, 0x100 transferable. Example: with only
// confidentiality and integrity desired, an established context returns 0x10|0x20|0x80|0x100 =
// 0x1B0.
uint32_t ldapSecContext::ldapIntClientReturns() const {
  uint32_t u = 0;
  if (deleg) u |= 0x01;
  if (mutual) u |= 0x02;
  if (cI.replay) u |= 0x04;
  if (cI.sequence) u |= 0x08;
  if (cI.conf) u |= 0x10;
  if (cI.integ) u |= 0x20;
  if (cI.protReady) u |= 0x80;
  if (trans) u |= 0x100;
  return u;
}

QzgssStatus ldapSecContext::gsspAcquireCred(const std::string& /*userLgnMechName*/, int credUsage,
                                            const std::string& desiredName, uint32_t* puTimeRec) {
  QzTraceScope trace(logger, "gsspAcquireCred", kLdapTypeName, this);
  *puTimeRec = 0;
  // Usages outside the kCredBoth to kCredAccept range are refused, and only an accept-only
  // credential may have an empty name.
  if (credUsage < kCredBoth || credUsage > kCredAccept) return qzgssFail(kMajorFailure, kMinorLdapInputInvalid);
  if (desiredName.empty() && credUsage != kCredAccept) return qzgssFail(kMajorFailure, kMinorLdapNoName);
  // The previous credential text is wiped before the new one is assigned.
  wipeString(&ldapCred.principalName);
  ldapCred.principalName = desiredName;
  ldapCred.lifeTime = kTimeIndefinite;
  ldapCred.credUsage = credUsage;
  *puTimeRec = kTimeIndefinite;
  return qzgssOk();
}

QzgssStatus ldapSecContext::gsspConfigure() {
  QzTraceScope trace(logger, "gsspConfigure", kLdapTypeName, this);
  return qzgssOk();
}

QzgssStatus ldapSecContext::gsspDeleteContext() {
  QzTraceScope trace(logger, "gsspDeleteContext", kLdapTypeName, this);
  return qzgssOk();
}

QzgssStatus ldapSecContext::gsspReleaseCred() {
  QzTraceScope trace(logger, "gsspReleaseCred", kLdapTypeName, this);
  return qzgssOk();
}

// State 0 sends the shared first token with the LDAP capability set. The state moves to
// kFirstTokenSent only if the token was built, and continue-needed tells the caller that another
// round follows.
QzgssStatus ldapSecContext::firstToken(Bytes* pabyOut) {
  QzgssStatus st = osdaIntBuildFirstToken(logger, kLdapClientCapabilities, pabyOut);
  if (st.Major != kMajorComplete) return st;
  completionStatus = kFirstTokenSent;
  QZ_DEBUG(logger, "gsspInitSecContext Initial token: {} bytes", pabyOut->size());
  return QzgssStatus{kMajorContinueNeeded, kMinorLdapSuccess, Error()};
}

// State 1 parses the database's answer, agrees the keys and builds the token that carries the
// client's public key and the protected credential. All checks run before any output is built, and
// completionStatus changes only at the end.
QzgssStatus ldapSecContext::keyToken(ByteView in, Bytes* pabyOut) {
  if (in.empty()) {
    QZ_DEBUG(logger, "gsspInitSecContext Bad input data!");
    return qzgssFail(kMajorFailure, kMinorLdapBadArg);
  }
  osdaV1TokenHeader hdr;
  osdaInitMessage initMsg;
  QzgssStatus st = osdaIntRetrieveHeadersV1(in, &hdr, &initMsg);
  if (st.Major != kMajorComplete) {
    QZ_DEBUG(logger, "gsspInitSecContext Unable to retrieve header!");
    return qzgssFail(kMajorFailure, kMinorLdapBadArg, st.Err);
  }
  peerCapabilities = hdr.FQop;
  QZ_DEBUG(logger, "gsspInitSecContext peerCapabilities {:x}", peerCapabilities);
  if ((peerCapabilities & kCapUserProperties) == 0) {
    QZ_DEBUG(logger, "gsspInitSecContext does not support 6 token exchange!");
    return qzgssFail(kMajorFailure, kMinorLdapBadArg,
                     Error::make("The database's LDAP answer lacks capability 0x08 (user properties)"));
  }
  ByteView p, g, peerPublicKey;
  st = osdaIntRetrievePGAndPublicKeys(initMsg, in, &p, &g, &peerPublicKey);
  if (st.Major != kMajorComplete) {
    QZ_DEBUG(logger, "gsspInitSecContext Unable to retrieve P, G, and Server public key!");
    return qzgssFail(kMajorFailure, kMinorLdapBadArg, st.Err);
  }
  if ((peerCapabilities & kCapNegotiatedQop) == 0) {
    QZ_DEBUG(logger, "gsspInitSecContext legacy Qops are not supported!");
    return qzgssFail(kMajorFailure, kMinorLdapBadArg);
  }
  ByteView qops;
  st = osdaIntRetrieveQOPs(initMsg, in, &qops);
  if (st.Major != kMajorComplete) {
    QZ_DEBUG(logger, "gsspInitSecContext Unable to retrieve QOPs!");
    return qzgssFail(kMajorFailure, kMinorLdapBadArg, st.Err);
  }
  st = gsspGetSelectedQops(qops, &cI.algQopEx);
  if (st.Major != kMajorComplete) {
    QZ_DEBUG(logger, "gsspInitSecContext Unable to convert QOPs from ASN.1!");
    return qzgssFail(kMajorFailure, st.Minor, st.Err);
  }
  // The peer's P and G are checked before they are used to compute the shared key.
  if (Error errDH = osdaCheckDHParams(p, g)) {
    QZ_DEBUG(logger, "gsspInitSecContext Diffie-Hellman values refused: {}", errDH.text());
    return qzgssFail(kMajorFailure, kMinorLdapBadArg, errDH);
  }
  Bytes abyPublicKey;
  st = osdaComputeKeys(logger, &cI.algDH, p, g, peerPublicKey, &abyPublicKey);
  if (st.Major != kMajorComplete) {
    QZ_DEBUG(logger, "gsspInitSecContext Unable to compute keys!");
    return qzgssFail(kMajorFailure, st.Minor, st.Err);
  }
  // Turns the agreed key and the selected QOP into cipher contexts; its minor code is translated
  // into this mechanism's code space.
  st = osdaIntSetAlgCtx(logger, &cI.algDH, &cI.algQopEx, peerCapabilities);
  if (st.Major != kMajorComplete) {
    QZ_DEBUG(logger, "gsspInitSecContext osdaIntSetAlgCtx failed!");
    return qzgssFail(kMajorFailure, translateMinor(ldapMinorStatusMap, st.Minor), st.Err);
  }
  // With the unique-IV capability both sequence numbers restart at 1; otherwise they keep their
  // current values.
  if (peerCapabilities & kCapUniqueIvKeyedMic) {
    cI.mySeqNum = 1;
    cI.peerSeqNum = 1;
  }
  // Set before the credential is wrapped with the same cI, so the flags report protection as ready
  // from this round on.
  cI.protReady = true;

  const std::string& sCred = ldapCred.principalName;
  const ByteView abyCred(reinterpret_cast<const uint8_t*>(sCred.data()), sCred.size());
  int nConfState = 0;
  Bytes abyProtected;
  // confReqFlag 1 asks for confidentiality of the credential text, and qopReq 0 leaves the choice
  // to the negotiated QOP.
  st = gsspWrap(1, 0, abyCred, &nConfState, &abyProtected);
  if (st.Major != kMajorComplete) {
    QZ_DEBUG(logger, "gsspInitSecContext Unable to protect the credential!");
    return qzgssFail(kMajorFailure, st.Minor, st.Err);
  }
  osdaInitMessage keyInit;
  // The init message records the lengths of the two variable parts so the receiver can split the
  // token.
  keyInit.PublicKeyLength = static_cast<uint32_t>(abyPublicKey.size());
  keyInit.EncLogDataLength = static_cast<uint32_t>(abyProtected.size());
  Bytes abyInit;
  st = osdaIntBuildInitMsg(logger, &keyInit, &abyInit);
  if (st.Major != kMajorComplete) return qzgssFail(kMajorFailure, kMinorInitSecContextFailed, st.Err);

  // Uses version 3 with kMsgTypeLdapKeyV3 when the peer supports the newer format, and otherwise
  // version 1 with kMsgTypeServerReply. The header length counts the init message, public key and
  // protected credential, and delegation sets 0x10 in the header.
  const bool bV3 = (peerCapabilities & kCapUniqueIvKeyedMic) != 0;
  TokenHeader keyHdr{};
  st = osdaIntBuildTokenHdr(logger, bV3 ? 3 : 1, bV3 ? kMsgTypeLdapKeyV3 : kMsgTypeServerReply, kByteVarLater,
                            peerCapabilities, deleg ? 0x10 : 0, 0,
                            static_cast<uint32_t>(kInitMessageLength + abyPublicKey.size() + abyProtected.size()), 0,
                            &keyHdr);
  if (st.Major != kMajorComplete) {
    QZ_DEBUG(logger, "gsspInitSecContext Unable to build header file!");
    return qzgssFail(kMajorFailure, kMinorInitSecContextFailed, st.Err);
  }
  // Token layout: header, init message, public key, protected credential, in that order.
  pabyOut->clear();
  pabyOut->reserve(keyHdr.size() + abyInit.size() + abyPublicKey.size() + abyProtected.size());
  pabyOut->insert(pabyOut->end(), keyHdr.begin(), keyHdr.end());
  pabyOut->insert(pabyOut->end(), abyInit.begin(), abyInit.end());
  pabyOut->insert(pabyOut->end(), abyPublicKey.begin(), abyPublicKey.end());
  pabyOut->insert(pabyOut->end(), abyProtected.begin(), abyProtected.end());
  QZ_DEBUG(logger, "gsspInitSecContext key token: {} bytes", pabyOut->size());
  completionStatus = kKeyTokenSent;
  return QzgssStatus{kMajorContinueNeeded, kMinorLdapSuccess, Error()};
}

// State 4 expects a header whose 32-bit field at offset 4 equals the byte count after the header,
// followed by the property records. Example: 40 bytes after the header require that field to be
// 40.
QzgssStatus ldapSecContext::userPropertiesToken(ByteView in) {
  if (in.empty()) return qzgssFail(kMajorFailure, kMinorLdapBadArg);
  if (in.size() < kTokenHeaderLength) {
    return qzgssFail(kMajorFailure, kMinorLdapBadArg,
                     Error::make(fmt::format("user properties token of {} bytes has no header", in.size())));
  }
  const uint32_t uMsgLength = osdaGetU32(&in[4]);
  if (uMsgLength != in.size() - kTokenHeaderLength) {
    QZ_DEBUG(logger, "gsspInitSecContext invalid user properties length!");
    return qzgssFail(kMajorFailure, kMinorLdapBadArg,
                     Error::make(fmt::format("user properties length {} differs from the {} bytes received",
                                             uMsgLength, in.size() - kTokenHeaderLength)));
  }
  QzgssStatus st = ldapIntNormalizeProps(logger, in.subspan(kTokenHeaderLength), &userProperties);
  if (st.Major != kMajorComplete) return qzgssFail(kMajorFailure, 0, st.Err);
  QZ_DEBUG(logger, "gsspInitSecContext user properties: {} records", userProperties.size());
  // Establishment also marks the context transferable, which adds 0x100 to the returned flags.
  completionStatus = kEstablished;
  trans = true;
  return qzgssOk(kMinorLdapSuccess);
}

QzgssStatus ldapSecContext::gsspInitSecContext(const std::string& /*targetName*/, ByteView in, uint32_t* puRetFlags,
                                               uint32_t* puTimeRec, bool* pbNeedTrailer, Bytes* pabyOut) {
  QzTraceScope trace(logger, "gsspInitSecContext", kLdapTypeName, this);
  *puTimeRec = 0;
  *pbNeedTrailer = false;
  pabyOut->clear();
  QzgssStatus st;
  // Without a credential name every state fails, including an established one.
  if (ldapCred.principalName.empty()) {
    st = qzgssFail(kMajorFailure, kMinorLdapNoCred);
  } else {
    // Each handler advances completionStatus itself; the trailer is requested only after the first
    // token.
    switch (completionStatus) {
      case kNew:
        st = firstToken(pabyOut);
        *pbNeedTrailer = st.Major == kMajorContinueNeeded;
        break;
      case kFirstTokenSent:
        st = keyToken(in, pabyOut);
        break;
      case kKeyTokenSent:
        st = userPropertiesToken(in);
        break;
      case kEstablished:
        st = qzgssOk(kMinorLdapSuccess);
        break;
      default:
        st = qzgssFail(kMajorFailure, kMinorLdapBadState);
        break;
    }
  }
  *puRetFlags = ldapIntClientReturns();
  // Flags are returned even on failure. A failure clears the output and leaves the lifetime at 0,
  // while success and continue-needed report an indefinite lifetime.
  if (st.Major != kMajorComplete && st.Major != kMajorContinueNeeded) {
    pabyOut->clear();
    return st;
  }
  *puTimeRec = kTimeIndefinite;
  return st;
}

QzgssStatus ldapSecContext::gsspWrap(int confReqFlag, uint32_t qopReq, ByteView in, int* pnConfState,
                                     Bytes* pabyOut) {
  QzTraceScope trace(logger, "gsspWrap", kLdapTypeName, this);
  // The per-message layer works on the keys and sequence numbers in cI and the peer's
  // capabilities; its minor codes are mapped through ldapMinorStatusMap.
  return osdaMechWrap(logger, &cI, peerCapabilities, ldapMinorStatusMap, "ldap gsspWrap failed", confReqFlag, qopReq,
                      in, pnConfState, pabyOut);
}

QzgssStatus ldapSecContext::gsspUnwrap(ByteView in, int* pnConfState, uint32_t* puQopState, Bytes* pabyOut) {
  QzTraceScope trace(logger, "gsspUnwrap", kLdapTypeName, this);
  return osdaMechUnwrap(logger, &cI, peerCapabilities, ldapMinorStatusMap, "ldap gsspUnwrap failed", in, pnConfState,
                        puQopState, pabyOut);
}

}  // namespace ostrelda::sec
