// The LDAP logon mechanism.
//
// The database checks the credential against its directory; the client
// never talks to a directory. Client and database agree a Diffie-Hellman key
// and the protection suites in the shared handshake format (OsdaUtil), the
// client sends the credential text (user@@password and/or the logon data, as
// the API layer hands it to gsspAcquireCred) protected under that key, and
// the database answers with the user's directory properties. Afterwards the
// context protects messages with the shared per-message layer.
//
// Token rounds (gsspInitSecContext): state 0 sends header (capabilities
// 0x1D), init message and the cipher-suite offer and asks for the trailer;
// state 1 reads the database's answer (capabilities 0x08 and 0x04 required,
// Diffie-Hellman values checked), computes the keys and sends its public key
// with the protected credential; state 4 reads the user-properties token;
// state 5 is established. A failure leaves the state unchanged and returns
// major 0xD0000 with this mechanism's minor codes. The credential text is
// never logged and is wiped when the context is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "security/Gssp.h"
#include "security/Mechanisms.h"
#include "security/OsdaUtil.h"
#include "security/QzgssLogger.h"

namespace ostrelda::sec {

// Minor codes of the LDAP mechanism.
inline constexpr uint32_t kMinorLdapInputInvalid = 0xE3000227;  // The input is NULL or invalid
inline constexpr uint32_t kMinorLdapNoName = 0xE3000205;        // A name is required but was passed as NULL.
inline constexpr uint32_t kMinorLdapNoCred = 0xE3000207;        // The credential is defective.
inline constexpr uint32_t kMinorLdapBadArg = 0xE300022E;        // An argument was not valid.
inline constexpr uint32_t kMinorLdapBadState = 0xE3000209;      // The state of the security context is not valid.

// Capabilities of the client's first LDAP token: sequence numbers, negotiated
// QOPs, the long exchange with user properties, the newer per-message format.
inline constexpr uint32_t kLdapClientCapabilities = 0x1D;
inline constexpr uint32_t kCapUserProperties = 0x8;
inline constexpr uint8_t kMsgTypeLdapKeyV3 = 5;

// One directory property of the user-properties token.
struct ldapProperty {
  uint16_t dataId = 0;
  uint16_t frameLength = 0;
  uint16_t userNameLength = 0;
  std::string userName;
};

// Reads the property records (6-byte head DataId, FrameLength,
// UserNameLength, then the name and FrameLength-6-UserNameLength filler bytes,
// that difference taken modulo 65536). *pProps holds the records read before
// a failure too. Failure: {0xD0000, 0} with an error.
QzgssStatus ldapIntNormalizeProps(QzgssLogger* logger, ByteView aby, std::vector<ldapProperty>* pProps);

class ldapSecContext final : public gssp {
 public:
  ldapSecContext(QzgssLogger* pLogger, const mechanismInfo& info);
  ~ldapSecContext() override;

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

  // The directory properties of the last user-properties token.
  const std::vector<ldapProperty>& properties() const { return userProperties; }
  // For tests and peers that must reproduce a known exchange: the protection state.
  confInteg& protectionState() { return cI; }

  static constexpr uint8_t kNew = 0;
  static constexpr uint8_t kFirstTokenSent = 1;
  static constexpr uint8_t kKeyTokenSent = 4;
  static constexpr uint8_t kEstablished = 5;

 private:
  QzgssStatus firstToken(Bytes* pabyOut);
  QzgssStatus keyToken(ByteView in, Bytes* pabyOut);
  QzgssStatus userPropertiesToken(ByteView in);
  // The RFC 2744 context flags of the current state.
  uint32_t ldapIntClientReturns() const;

  const mechanismInfo* mechInfo;
  QzgssLogger* logger;
  confInteg cI;
  uint32_t peerCapabilities = 0;
  bool deleg = false;
  bool mutual = false;
  bool trans = false;
  uint8_t completionStatus = kNew;
  std::vector<ldapProperty> userProperties;
  osdaCred ldapCred;
};

// A new LDAP context for the given record (the LDAP row); cannot fail.
std::unique_ptr<gssp> newLdapMech(QzgssLogger* pLogger, const mechanismInfo& info);

}  // namespace ostrelda::sec
