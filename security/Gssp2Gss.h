// The KRB5 logon mechanism, on top of the system's GSS-API library
// (QzgssShim), which does all Kerberos work.
//
// The mechanism derives the client principal from the credential name
// (user[@domain] -> user@DOMAIN; no user: the library's default credential),
// frames every token with a 16-byte version-2 header (gssV2TokenHeader),
// and, when the database accepts logon data (header capabilities 2), sends
// the remaining user=/profile= properties wrapped under the new context.
//
// The context counts as established only after the library itself reported
// it complete with mutual authentication (so the database's AP-REP was
// checked); a database that claims completion earlier is refused. Credentials
// are delegated only where the realm marks the service as trusted for
// delegation (GSS delegation-policy flag), never unconditionally.
//
// Failures return major 0xD0000 (or the library's pair) with the minor codes
// below. Nothing here logs the credential name, a password or a token.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/Secret.h"
#include "security/Gssp.h"
#include "security/Mechanisms.h"
#include "security/QzgssLogger.h"
#include "security/QzgssShim.h"

namespace ostrelda::sec {

inline constexpr uint32_t kMinorKrb5BadHandle = 0xE30002BF;   // Error while passing an invalid handle.
inline constexpr uint32_t kMinorKrb5BadToken = 0xE30002C0;    // Error while checking an input or output token.
inline constexpr uint32_t kMinorKrb5BadBuffer = 0xE30002C1;   // Error while checking a buffer.
inline constexpr uint32_t kMinorKrb5BadParam = 0xE30002C2;    // Error while checking an input parameter.
inline constexpr uint32_t kMinorKrb5Cred = 0xE30002CA;        // Error while inquiring credential.
inline constexpr uint32_t kMinorKrb5OldVersion = 0xE30002DC;  // version prior to 12.0
inline constexpr uint32_t kMinorKrb5NoLogdata = 0xE30002F9;   // Server does not have logdata capabilities.

inline constexpr size_t kGssV2HeaderLength = 16;

// The 16-byte version-2 header.
struct gssV2TokenHeader {
  uint8_t Version = 2;
  uint8_t MsgType = 0;
  uint8_t ByteVar = 0;
  uint8_t ClientOrServer = 0;
  uint32_t MsgLength = 0;
  uint8_t Flags = 0;
  uint32_t Capabilities = 0;
};

QzgssStatus gssIntBuildTokenHdr(QzgssLogger* logger, uint8_t msgType, uint8_t msgSeq, int confReqFlag,
                                uint32_t tokenLength, uint32_t fCapabilities, Bytes* pabyHeader);
QzgssStatus gssIntRetrieveHeader(QzgssLogger* logger, ByteView in, gssV2TokenHeader* pHeader);

class gssSecContext final : public gssp {
 public:
  gssSecContext(QzgssLogger* pLogger, const mechanismInfo& info) : mechInfo(&info), logger(pLogger) {}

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

  // The request flags passed to gss_init_sec_context.
  uint32_t requestFlags() const;
  std::string_view pendingLogdata() const { return {extraLogdata.data(), extraLogdata.size()}; }

  static constexpr uint8_t kNew = 0;
  static constexpr uint8_t kInProgress = 1;
  static constexpr uint8_t kEstablished = 4;

 private:
  QzgssStatus gssIntAcquireCred(const std::string& desiredName, uint32_t timeReq, uint32_t* puTimeRec);
  QzgssStatus gssIntInitSecContext(const std::string& targetName, uint32_t reqFlags, ByteView input, Bytes* pabyOut,
                                   uint32_t* puRetFlags);
  // Established only when the library completed the context with mutual authentication.
  QzgssStatus libraryCompleted(uint32_t uRetFlags);

  const mechanismInfo* mechInfo;
  QzgssLogger* logger;
  uint8_t completionStatus = kNew;
  bool bLibraryComplete = false;
  WipingString extraLogdata;
  std::unique_ptr<qzgssCredId> gssCred;
  std::unique_ptr<qzgssCtxId> gssCtx;
};

std::unique_ptr<gssp> newKrb5Mech(QzgssLogger* pLogger, const mechanismInfo& info);

}  // namespace ostrelda::sec
