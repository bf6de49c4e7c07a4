// The QZNEGO logon mechanism: offers KRB5, LDAP and QZ2 to the database at
// once and follows its choice.
//
// gsspAcquireCred splits the credential name into its first element (the
// user and password: a double-quoted text, or a first word with no "=" before
// an "@@") and the logon data after it, and reads the user=, profile= and
// authcid= pairs of the logon data only: a key inside the password, or inside
// any quoted value, is never read, so no part of a password travels in the
// unprotected first token. The authentication ID is the authcid= value, else
// the user part of the first element (unquoted, cut before its "@@"). An
// empty authentication ID is single sign-on: only KRB5 is offered.
//
// The first gsspInitSecContext creates one sub-context per candidate through
// the mechanism factory, asks each for its first token and sends them all in
// a negTokenInit (major 1). Later calls decode the database's negTokenResp:
// Completed selects a sub-context and feeds it the database's token for it;
// the context is established only when that sub-context reports itself
// established (KRB5: mutual authentication checked), else the call fails
// with 0xE3000401, unless the sub-context asks for another exchange. Completed
// without a selection fails with 0xE3000411, a MIC request with 0xE3000410,
// Reject with 0xE3000414, an OID never offered with 0xE3000413; Incomplete
// answers with the client's table. Once established, wrap/unwrap/release go
// to the selected sub-context. A negotiation log is written to the DEBUG log
// only; it never holds a password or token.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "security/FurtherMechanisms.h"
#include "security/GsspQop.h"
#include "security/Gssp.h"
#include "security/Mechanisms.h"
#include "security/OsdaUtil.h"
#include "security/QzgssLogger.h"
#include "security/QznegoTokens.h"

namespace ostrelda::sec {

inline constexpr uint32_t kMinorQznegoContinue = 0x230003E9;
inline constexpr uint32_t kMinorQznegoSuccess = 0x230003E8;
inline constexpr uint32_t kMinorQznegoFirstInput = 0xE300025A;
inline constexpr uint32_t kMinorQznegoNoCandidates = 0xE30002C0;
inline constexpr uint32_t kMinorQznegoNoneAvailable = 0xE3000406;
inline constexpr uint32_t kMinorQznegoBadArg = 0xE30001B2;
inline constexpr uint32_t kMinorQznegoEmptyList = 0xE3000408;
inline constexpr uint32_t kMinorQznegoNotOffered = 0xE3000413;
inline constexpr uint32_t kMinorQznegoRejected = 0xE3000414;
inline constexpr uint32_t kMinorQznegoBadContext = 0xE30003FF;
inline constexpr uint32_t kMinorQznegoSelectedNotReady = 0xE3000401;
inline constexpr uint32_t kMinorQznegoUnsupportedNegState = 0xE3000410;
inline constexpr uint32_t kMinorQznegoNoSelection = 0xE3000411;

// The authentication, user and profile names of a credential name.
struct qznegoNames {
  std::string sAuthID;
  std::string sUserID;
  std::string sProfileID;
};
qznegoNames qznegoIntProcessNames(const std::string& sName);

class qznegoSecContext final : public gssp, public qznegoSelection {
 public:
  qznegoSecContext(QzgssLogger* pLogger, const mechanismInfo& info);

  QzgssStatus gsspAcquireCred(const std::string& userLgnMechName, int credUsage, const std::string& desiredName,
                              uint32_t* puTimeRec) override;
  QzgssStatus gsspConfigure() override { return qzgssOk(); }
  QzgssStatus gsspDeleteContext() override;
  const mechanismInfo& gsspGetMechInfo() const override { return *m_mechInfo; }
  QzgssStatus gsspInitSecContext(const std::string& targetName, ByteView in, uint32_t* puRetFlags,
                                 uint32_t* puTimeRec, bool* pbNeedTrailer, Bytes* pabyOut) override;
  bool gsspIsEstablished() const override { return m_completionStatus == 4; }
  QzgssStatus gsspReleaseCred() override;
  QzgssStatus gsspUnwrap(ByteView in, int* pnConfState, uint32_t* puQopState, Bytes* pabyOut) override;
  QzgssStatus gsspWrap(int confReqFlag, uint32_t qopReq, ByteView in, int* pnConfState, Bytes* pabyOut) override;
  std::string toString() const override;

  gssp* selectedCtx() const override { return m_selectedCtx; }
  const qznegoNames& names() const { return m_names; }
  bool isSSO() const { return m_bIsSSO; }
  const std::string& negotiationLog() const { return m_logBuffer; }

 private:
  QzgssStatus firstCall(const std::string& targetName, ByteView in, Bytes* pabyOut);
  QzgssStatus initMechData();
  void rejectNonSSOmechs();
  QzgssStatus buildInitToken(const std::string& targetName, Bytes* pabyOut);
  QzgssStatus buildRespToken(ByteView in, const std::string& targetName, Bytes* pabyOut);
  QzgssStatus completeSelection(const negTokenResp& resp, const std::string& targetName, Bytes* pabyOut);
  void formRespMechHT(const negMech& peer, const std::string& targetName);
  void writeLogHeader();
  void logRecord(const negMech& entry, const char* pcText);

  const mechanismInfo* m_mechInfo;
  QzgssLogger* m_logger;
  bool m_bProtReady = false;
  int m_nTokenNumber = 0;
  uint8_t m_completionStatus = 0;
  std::vector<std::string> m_asMechanisms;
  int m_nNegState = kNegIncomplete;
  int m_nNegStateFromPeer = kNegIncomplete;
  bool m_bIsPolicyApplied = false;
  std::shared_ptr<negMechHashTable> m_initMechHT = std::make_shared<negMechHashTable>();
  qznegoNames m_names;
  bool m_bIsSSO = false;
  gssp* m_selectedCtx = nullptr;  // owned by its entry of m_initMechHT
  osdaCred m_qznegoCred;
  std::chrono::steady_clock::time_point m_startTime;
  std::string m_logBuffer;
  int m_nInitCall = 1;
  int m_nRecordNumber = 0;
};

std::unique_ptr<gssp> newQznegoMech(QzgssLogger* pLogger, const mechanismInfo& info);

}  // namespace ostrelda::sec
