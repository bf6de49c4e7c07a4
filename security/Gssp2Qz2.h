// The QZ2 mechanism: the default logon mechanism.
//
// QZ2 agrees a Diffie-Hellman secret with the database in one and a half
// round trips, takes the server's choice of protection suites (QOPs), keys
// each chosen suite from the shared secret and then protects and unprotects
// every message of the session. User name and password never travel in its
// tokens.
//
// Token rounds (gsspInitSecContext): state 0 sends the 150-byte first token
// (16-byte header announcing capabilities 0x15, 64-byte init message, the
// 70-byte cipher-suite offer) and asks for the trailer; state 1 reads the
// server's header, init message, P, G, public key and QOP list, computes the
// keys and sends its own public key; it completes at once, or waits in state
// 3 for the server's key verification (one byte, 0 = accepted). State 4 is
// established. A failure leaves the state unchanged.
#pragma once

#include <memory>

#include "security/GsspQop.h"
#include "security/Gssp.h"
#include "security/Mechanisms.h"
#include "security/OsdaUtil.h"
#include "security/QzgssLogger.h"

namespace ostrelda::sec {

// Service flags reported by the QZ2 context (RFC 2744 values).
inline constexpr uint32_t kQz2FlagsInProgress = 0x30;   // confidentiality, integrity
inline constexpr uint32_t kQz2FlagsEstablished = 0x1B0; // plus protection ready, transferable
inline constexpr uint32_t kFlagReplay = 0x4;
inline constexpr uint32_t kFlagSequence = 0x8;

class qz2SecContext final : public gssp {
 public:
  qz2SecContext(QzgssLogger* pLogger, const mechanismInfo& info);

  QzgssStatus gsspAcquireCred(const std::string& userLgnMechName, int credUsage, const std::string& desiredName,
                              uint32_t* puTimeRec) override;
  QzgssStatus gsspConfigure() override;
  QzgssStatus gsspDeleteContext() override;
  const mechanismInfo& gsspGetMechInfo() const override { return *mechInfo; }
  QzgssStatus gsspInitSecContext(const std::string& targetName, ByteView in, uint32_t* puRetFlags,
                                 uint32_t* puTimeRec, bool* pbNeedTrailer, Bytes* pabyOut) override;
  bool gsspIsEstablished() const override { return completionStatus == kEstablished; }
  QzgssStatus gsspReleaseCred() override;
  QzgssStatus gsspUnwrap(ByteView in, int* pnConfState, uint32_t* puQopState, Bytes* pabyOut) override;
  QzgssStatus gsspWrap(int confReqFlag, uint32_t qopReq, ByteView in, int* pnConfState, Bytes* pabyOut) override;
  std::string toString() const override;

  // For tests and peers that must reproduce a known exchange: the protection state.
  confInteg& protectionState() { return cI; }

  static constexpr uint8_t kNew = 0;
  static constexpr uint8_t kFirstTokenSent = 1;
  static constexpr uint8_t kAwaitingKeyVerification = 3;
  static constexpr uint8_t kEstablished = 4;

 private:
  QzgssStatus firstToken(Bytes* pabyOut);
  QzgssStatus serverKeys(ByteView in, Bytes* pabyOut);
  QzgssStatus keyVerification(ByteView in);
  uint32_t serviceFlags(bool bEstablished) const;

  const mechanismInfo* mechInfo;
  QzgssLogger* logger;
  confInteg cI;
  uint8_t completionStatus = kNew;
  uint32_t peerCapabilities = 0;
  osdaCred qz2Cred;
};

// A new QZ2 context with the QZ2 record; cannot fail.
std::unique_ptr<gssp> newQz2Mech(QzgssLogger* pLogger);

}  // namespace ostrelda::sec
