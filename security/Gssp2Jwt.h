// The JWT logon mechanism.
//
// The user logs on with a JSON Web Token issued by some identity provider;
// the client takes it from the logon data ("token=" followed by the token,
// up to the first blank), sends it encrypted under a Diffie-Hellman key
// agreed in the exchange and leaves every check of the token to the
// database. Afterwards the context protects messages with the shared
// per-message layer (both sequence numbers start at 1).
//
// Token rounds (gsspInitSecContext): state 0 sends the client-info token and
// asks for the first-token trailer; state 1 reads the server-info token
// (Diffie-Hellman values checked), computes the keys and sends the encrypted
// JWT, and is then established (state 3). A failure leaves the state
// unchanged and returns a failing major with the JWT minor codes. The token
// is never logged and is wiped when the context is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "security/Gssp.h"
#include "security/JwtTokens.h"
#include "security/Mechanisms.h"
#include "security/OsdaUtil.h"
#include "security/QzgssLogger.h"

namespace ostrelda::sec {

// The two headers the client sends.
inline constexpr jwtTokenHeader kJwtClientInfoHeader{1, 1, 0, 0x15, 0x3C};
inline constexpr jwtTokenHeader kJwtEncryptedHeader{3, 1, 0, 1, 0x3C};

// The token of logon data "... token=TOKEN ...". Failures: no "token="
// {0xD0000, 0x10}; a second "token=" {0xD0000, 0x1A}.
QzgssStatus jwtParseToken(QzgssLogger* logger, std::string_view text, std::string* pToken);

class jwtSecContext final : public gssp {
 public:
  jwtSecContext(QzgssLogger* pLogger, const mechanismInfo& info);
  ~jwtSecContext() override;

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
  static constexpr uint8_t kClientInfoSent = 1;
  static constexpr uint8_t kEstablished = 3;

 private:
  QzgssStatus clientInfo(Bytes* pabyOut);
  QzgssStatus encryptedJwt(ByteView in, Bytes* pabyOut);

  const mechanismInfo* mechInfo;
  QzgssLogger* logger;
  confInteg cI;
  uint8_t completionStatus = kNew;
  uint32_t peerCapabilities = 0;
  osdaCred jwtCred;
};

// A new JWT context for the given record (the JWT row); cannot fail.
std::unique_ptr<gssp> newJwtMech(QzgssLogger* pLogger, const mechanismInfo& info);

}  // namespace ostrelda::sec
