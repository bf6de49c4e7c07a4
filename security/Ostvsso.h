// The security session: the only door from the driver into the security
// library.
//
// Each connection creates one session (NewOstvsso) with its logger, feeds it
// the mechanisms the server announces (GssAppendCommonMechsList, one
// authentication-mechanism parcel at a time, starting at its flavor), the
// user's mechanism and logon data, the character set and the gateway's
// negotiation level; GssInit then creates and prepares the mechanism context,
// GssCall runs the token rounds (major 0 established, 1 continue, 0xD0000
// failure), GssWrap/GssUnwrap protect messages and GssTerm releases the
// context. Operations that need a context fail with {0xD0000, 0xE100010B}
// before GssInit has created one.
//
// Every failing status carries an error (GssSetMechCharSet's refusal
// included). The credential name built from user and password, and the
// logon data, are wiped once GssInit has used them and never logged.
// A session is used by one thread at a time and takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "security/Gssp.h"
#include "security/Qzgss.h"
#include "security/QzgssLogger.h"

namespace ostrelda::sec {

// The authentication-mechanism parcel's flavor.
inline constexpr uint16_t kAuthMechParcelFlavor = 0xA7;
// Longest logon data accepted by GssSetUserMechInfo.
inline constexpr size_t kMaxLogonDataLength = 65535;

// Character-set codes of GssSetMechCharSet.
inline constexpr uint8_t kMechCharSetDefault = 0;
inline constexpr uint8_t kMechCharSetUtf16 = 190;
inline constexpr uint8_t kMechCharSetUtf8 = 191;

class Ostvsso {
 public:
  virtual ~Ostvsso() = default;

  // "default=NAME mechs=[A B ...]": the server's default and the announced names in order.
  virtual std::string FormatAvailableMechs() const = 0;
  virtual QzgssStatus GssAppendCommonMechsList(ByteView authMechParcel) = 0;
  virtual QzgssStatus GssCall(ByteView in, Bytes* pabyOut) = 0;
  virtual bool GssGenCredFromLogon() = 0;
  virtual QzgssStatus GssGetActualMechName(std::string* psMechName) = 0;
  // QZPid: the database host name; userName and password as the driver passes them
  // (quoted, inner quotes doubled) or empty. *puMaxTokenSize is always 0.
  virtual QzgssStatus GssInit(std::string_view QZPid, std::string_view userName, std::string_view password,
                              uint32_t* puMaxTokenSize) = 0;
  virtual QzgssStatus GssSetGtwNegomechLevel(uint32_t gtwNegomechLevel) = 0;
  virtual QzgssStatus GssSetMechCharSet(uint8_t mechCharSetCode) = 0;
  virtual QzgssStatus GssSetUserMechInfo(std::string_view userLgnMechName, std::string_view userLgnData) = 0;
  virtual QzgssStatus GssTerm() = 0;
  virtual QzgssStatus GssUnwrap(ByteView in, int* pnConfState, uint32_t* puQopState, Bytes* pabyOut) = 0;
  virtual QzgssStatus GssWrap(int confReqFlag, uint32_t qopReq, ByteView in, int* pnConfState, Bytes* pabyOut) = 0;
};

// A new session writing through pLogger (owned by the caller, may be null).
std::unique_ptr<Ostvsso> NewOstvsso(QzgssLogger* pLogger);

}  // namespace ostrelda::sec
