// The mechanism interface gssp.
//
// A logon mechanism is an object behind gssp; the security API layer talks
// only to this interface. Every operation except gsspGetMechInfo and
// gsspIsEstablished returns a QzgssStatus first; further results come back
// through the out-parameters (never null).
//
// gsspInitSecContext returns major 0 when the context is established, 1 when
// it needs another server token (after *pabyOut has been sent), anything else
// on failure. *pbNeedTrailer true asks the API layer to append the mechanism's
// first-token trailer to *pabyOut. gsspAcquireCred is called with credUsage 1
// (0 both, 1 initiate, 2 accept). A context belongs to one session and is used
// by one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "security/Qzgss.h"

namespace ostrelda::sec {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

struct mechanismInfo;

class gssp {
 public:
  virtual ~gssp() = default;

  virtual QzgssStatus gsspAcquireCred(const std::string& userLgnMechName, int credUsage,
                                      const std::string& desiredName, uint32_t* puTimeRec) = 0;
  virtual QzgssStatus gsspConfigure() = 0;
  virtual QzgssStatus gsspDeleteContext() = 0;
  virtual const mechanismInfo& gsspGetMechInfo() const = 0;
  virtual QzgssStatus gsspInitSecContext(const std::string& targetName, ByteView in, uint32_t* puRetFlags,
                                         uint32_t* puTimeRec, bool* pbNeedTrailer, Bytes* pabyOut) = 0;
  virtual bool gsspIsEstablished() const = 0;
  virtual QzgssStatus gsspReleaseCred() = 0;
  virtual QzgssStatus gsspUnwrap(ByteView in, int* pnConfState, uint32_t* puQopState, Bytes* pabyOut) = 0;
  virtual QzgssStatus gsspWrap(int confReqFlag, uint32_t qopReq, ByteView in, int* pnConfState, Bytes* pabyOut) = 0;

  // Text form for TRACE lines: type name, a colon and the identity (e.g. "qz2SecContext:0x...").
  virtual std::string toString() const = 0;
};

// Credential usage values.
inline constexpr int kCredBoth = 0;
inline constexpr int kCredInitiate = 1;
inline constexpr int kCredAccept = 2;
// The lifetime of a credential or context that does not expire.
inline constexpr uint32_t kTimeIndefinite = 0xFFFFFFFF;

}  // namespace ostrelda::sec
