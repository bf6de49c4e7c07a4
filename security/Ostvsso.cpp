/*
 * Implements the Ostvsso session interface over one gssp mechanism context, and keeps the state
 * that a session builds up before and during logon. GssAppendCommonMechsList is fed the server's
 * mechanism parcels and records the offered names and the server's default choices.
 * GssSetUserMechInfo records the user's mechanism and logon data. GssInit then checks that
 * mechanism against the offered set, creates and configures the context, acquires a credential and
 * wipes the secrets it used. GssCall drives context establishment, GssWrap and GssUnwrap protect
 * messages and GssTerm releases the context. Each of these goes through a private qzgss* method
 * that returns the null-context failure until GssInit has created a context.
 */
#include "security/Ostvsso.h"

#include <cstring>
#include <set>

#include "security/FurtherMechanisms.h"
#include "security/Mechanisms.h"
#include "security/OsdaLogData.h"
#include "security/OsdaUtil.h"
#include "base/BigEndian.h"

namespace ostrelda::sec {
namespace {

constexpr const char* kOstvssoTypeName = "ostvssoSecurity";

// Name types of the logon data (nothing in the library reads them).
const ObjectIdentifier kNtMechData{1, 3, 6, 1, 4, 1, 64219, 3, 1};
const ObjectIdentifier kNtMechDataUtf16{1, 3, 6, 1, 4, 1, 64219, 3, 2};
const ObjectIdentifier kNtMechDataUtf8{1, 3, 6, 1, 4, 1, 64219, 3, 3};

// Property identifiers read from the mechanism parcel; the first record carrying either one ends
// the property scan.
constexpr uint32_t kPropDefaultMech = 0x10;
constexpr uint32_t kPropDefaultNegoMech = 0x70;
// Each property record is 12 bytes: a big-endian 16-bit identifier, a big-endian 16-bit length,
// four bytes that are not read, and a 32-bit value at offset 8.
constexpr size_t kPropRecordLength = 12;

// A mechanism's status passed on unchanged, except that a failure always
// carries an error.
QzgssStatus withError(QzgssStatus st) {
  if (st.Major != kMajorComplete && !st.Err) st.Err = qzgssErrorText(Error(), formatQzgssStatusErrOnly(st));
  return st;
}

class ostvssoSecurity final : public Ostvsso {
 public:
  explicit ostvssoSecurity(QzgssLogger* pLogger) : logger(pLogger), desiredCharSet(&kNtMechData) {}
  // The logon data is wiped here as well, so it is cleared even when GssInit never runs; GssInit
  // otherwise wipes it once the credential has been acquired.
  ~ostvssoSecurity() override { wipeString(&userLgnData); }

  std::string FormatAvailableMechs() const override;
  QzgssStatus GssAppendCommonMechsList(ByteView authMechParcel) override;
  QzgssStatus GssCall(ByteView in, Bytes* pabyOut) override;
  bool GssGenCredFromLogon() override;
  QzgssStatus GssGetActualMechName(std::string* psMechName) override;
  QzgssStatus GssInit(std::string_view QZPid, std::string_view userName, std::string_view password,
                      uint32_t* puMaxTokenSize) override;
  QzgssStatus GssSetGtwNegomechLevel(uint32_t uLevel) override;
  QzgssStatus GssSetMechCharSet(uint8_t mechCharSetCode) override;
  QzgssStatus GssSetUserMechInfo(std::string_view sMechName, std::string_view sLogonData) override;
  QzgssStatus GssTerm() override;
  QzgssStatus GssUnwrap(ByteView in, int* pnConfState, uint32_t* puQopState, Bytes* pabyOut) override;
  QzgssStatus GssWrap(int confReqFlag, uint32_t qopReq, ByteView in, int* pnConfState, Bytes* pabyOut) override;

 private:
  // The security API layer between the session and the mechanism.
  QzgssStatus qzgssConfigure(uint32_t clientServer);
  QzgssStatus qzgssAcquireCred(const std::string& desiredName);
  QzgssStatus qzgssInitSecContext(ByteView in, Bytes* pabyOut);
  QzgssStatus qzgssWrap(int confReqFlag, uint32_t qopReq, ByteView in, int* pnConfState, Bytes* pabyOut);
  QzgssStatus qzgssUnwrap(ByteView in, int* pnConfState, uint32_t* puQopState, Bytes* pabyOut);
  QzgssStatus qzgssRelease();

  // The status of an API-layer call made before a context exists.
  QzgssStatus noContext();
  // A failure with its DEBUG major line and an error from its own text and the cause.
  QzgssStatus fail(uint32_t uMajor, uint32_t uMinor, const Error& errCause = Error());
  // A failure of GssAppendCommonMechsList: its message and major text at DEBUG.
  QzgssStatus appendFailure(std::string_view sMessage, uint32_t uMinor = kMajorSessionLogonData,
                            const Error& errCause = Error());
  void debugMajor(const QzgssStatus& status) { QZ_DEBUG(logger, "{}", formatMajorStatusErrOnly(status)); }

  QzgssLogger* logger;
  // Reset at the start of each GssInit and set by newSecContext; while it is null, each qzgss*
  // method returns noContext.
  std::unique_ptr<gssp> secContext;
  // Empty unless GssInit was given a process id for KRB5 or QZNEGO; it is passed as the target to
  // each gsspInitSecContext call.
  std::string targetName;
  // A std::set, so a mechanism offered in several parcels is stored once and listed in sorted
  // order.
  std::set<std::string> commonMechs;
  std::string serverDefaultMechName;
  std::string serverDefaultNegoMechName;
  const ObjectIdentifier* desiredCharSet;
  uint32_t desiredServicesMask = 0xFFFFFFFF;
  uint32_t actualServices = 0;
  uint32_t actualCtxTime = 0;
  uint32_t actualCredTime = 0;
  uint32_t gtwNegomechLevel = 0;
  uint32_t maxTokenSize = 0;
  std::string userLgnMechName;
  std::string userLgnData;
};

// The three builders below keep their frames (noinline, no tail call) so
// that the call chain of the error starts at the operation that failed.
__attribute__((noinline)) QzgssStatus ostvssoSecurity::fail(uint32_t uMajor, uint32_t uMinor, const Error& errCause) {
  QzgssStatus status = qzgssFail(uMajor, uMinor, errCause, 1);
  debugMajor(status);
  asm volatile("" ::: "memory");
  return status;
}

__attribute__((noinline)) QzgssStatus ostvssoSecurity::noContext() {
  QzgssStatus status = qzgssFail(kMajorFailure, kMinorNullContext, Error(), 1);
  debugMajor(status);
  asm volatile("" ::: "memory");
  return status;
}

__attribute__((noinline)) QzgssStatus ostvssoSecurity::appendFailure(std::string_view sMessage, uint32_t uMinor,
                                                                     const Error& errCause) {
  QZ_DEBUG(logger, "GssAppendCommonMechsList failed: {}", sMessage);
  QzgssStatus status = qzgssFail(kMajorFailure, uMinor, errCause, 1);
  debugMajor(status);
  asm volatile("" ::: "memory");
  return status;
}

// ---- Security API layer ----

QzgssStatus ostvssoSecurity::qzgssConfigure(uint32_t /*clientServer*/) {
  QzTraceScope trace(logger, "qzgssConfigure", kOstvssoTypeName, this);
  if (!secContext) return noContext();
  QzgssStatus st = secContext->gsspConfigure();
  if (st.Major != kMajorComplete) return fail(st.Major, st.Minor, st.Err);
  return QzgssStatus{kMajorComplete, st.Minor, st.Err};
}

QzgssStatus ostvssoSecurity::qzgssAcquireCred(const std::string& desiredName) {
  QzTraceScope trace(logger, "qzgssAcquireCred", kOstvssoTypeName, this);
  if (!secContext) return noContext();
  uint32_t uTimeRec = 0;
  // An initiating credential is requested for the user's mechanism under desiredName. The granted
  // time is kept even when the call fails.
  QzgssStatus st = secContext->gsspAcquireCred(userLgnMechName, kCredInitiate, desiredName, &uTimeRec);
  actualCredTime = uTimeRec;
  if (st.Major != kMajorComplete) return fail(st.Major, st.Minor, st.Err);
  return st;
}

QzgssStatus ostvssoSecurity::qzgssInitSecContext(ByteView in, Bytes* pabyOut) {
  QzTraceScope trace(logger, "qzgssInitSecContext", kOstvssoTypeName, this);
  // The output is cleared first so that the trailer appended below follows only this call's token.
  pabyOut->clear();
  if (!secContext) return noContext();
  uint32_t uRetFlags = 0, uTimeRec = 0;
  bool bNeedTrailer = false;
  QzgssStatus st = secContext->gsspInitSecContext(targetName, in, &uRetFlags, &uTimeRec, &bNeedTrailer, pabyOut);
  actualServices = uRetFlags;
  actualCtxTime = uTimeRec;
  // Both complete and continue-needed count as success. Any other major becomes kMajorFailure,
  // while the mechanism's minor and error are kept.
  if (st.Major != kMajorComplete && st.Major != kMajorContinueNeeded) return fail(kMajorFailure, st.Minor, st.Err);
  // The trailer is added only when the mechanism asks for it. The mechanism's status, possibly
  // continue-needed, is returned so the caller knows whether another round is due.
  if (!bNeedTrailer) return st;

  const mechanismInfo& info = secContext->gsspGetMechInfo();
  Bytes abyTrailer;
  QzgssStatus stTrailer = info.buildTrailer(logger, &abyTrailer);
  if (stTrailer.Major != kMajorComplete) return fail(kMajorFailure, stTrailer.Minor, stTrailer.Err);
  pabyOut->insert(pabyOut->end(), abyTrailer.begin(), abyTrailer.end());
  if (qzDebugOn(logger) && (info.mechName == "QZ2" || info.mechName == "LDAP")) {
    QZ_DEBUG(logger, "Initial token with trailer: {} bytes", pabyOut->size());
  }
  return st;
}

QzgssStatus ostvssoSecurity::qzgssWrap(int confReqFlag, uint32_t qopReq, ByteView in, int* pnConfState,
                                       Bytes* pabyOut) {
  QzTraceScope trace(logger, "qzgssWrap", kOstvssoTypeName, this);
  if (!secContext) return noContext();
  // Unlike fail, the mechanism's major and minor reach the caller unchanged and no DEBUG major
  // line is written.
  return withError(secContext->gsspWrap(confReqFlag, qopReq, in, pnConfState, pabyOut));
}

QzgssStatus ostvssoSecurity::qzgssUnwrap(ByteView in, int* pnConfState, uint32_t* puQopState, Bytes* pabyOut) {
  QzTraceScope trace(logger, "qzgssUnwrap", kOstvssoTypeName, this);
  if (!secContext) return noContext();
  return withError(secContext->gsspUnwrap(in, pnConfState, puQopState, pabyOut));
}

QzgssStatus ostvssoSecurity::qzgssRelease() {
  QzTraceScope trace(logger, "qzgssRelease", kOstvssoTypeName, this);
  if (!secContext) return noContext();
  // Deleting the context and releasing the credential are both attempted. A delete failure is only
  // logged, and the release status is what the caller gets; the context object stays until the
  // next GssInit resets it.
  QzgssStatus stDelete = secContext->gsspDeleteContext();
  if (stDelete.Major != kMajorComplete) debugMajor(stDelete);
  QzgssStatus stRelease = secContext->gsspReleaseCred();
  if (stRelease.Major != kMajorComplete) debugMajor(stRelease);
  return withError(std::move(stRelease));
}

// ---- Session operations ----

std::string ostvssoSecurity::FormatAvailableMechs() const {
  std::string sMechs;
  // For example, the mechanisms {"KRB5","LDAP"} with default "LDAP" format as "default=LDAP
  // mechs=[KRB5 LDAP]".
  for (const std::string& s : commonMechs) {
    if (!sMechs.empty()) sMechs += ' ';
    sMechs += s;
  }
  return fmt::format("default={} mechs=[{}]", serverDefaultMechName, sMechs);
}

// Parcel layout: big-endian 16-bit flavor, 16-bit length (skipped), 32-bit configuration
// extension, 32-bit OID length, OID content, and then, when the extension is 1, property records.
// Each bounds check compares against parcel.size() - nPos, which cannot wrap because nPos never
// passes the end.
QzgssStatus ostvssoSecurity::GssAppendCommonMechsList(ByteView parcel) {
  QzTraceScope trace(logger, "GssAppendCommonMechsList", kOstvssoTypeName, this);
  if (parcel.empty()) return appendFailure("The input authentication mechanism parcel is empty.");
  if (parcel.size() < 2) {
    return appendFailure("Unable to retrieve the parcel flavor contained in the authentication mechanism parcel.");
  }
  size_t nPos = 0;
  // A parcel of another flavor is accepted and records nothing.
  if (readBE16(parcel.data()) != kAuthMechParcelFlavor) return qzgssOk();
  nPos += 2;
  if (parcel.size() - nPos < 2) return appendFailure("Unable to retrieve the authentication mechanism parcel's length.");
  nPos += 2;  // the parcel length is not used
  if (parcel.size() - nPos < 4) {
    return appendFailure(
        "Unable to retrieve the mechanism configuration extension contained in the authentication mechanism parcel.");
  }
  const uint32_t uConfigExtension = osdaGetU32(parcel.data() + nPos);
  nPos += 4;
  if (parcel.size() - nPos < 4) {
    return appendFailure(
        "Unable to retrieve the length of the mechanism OID contained in the authentication mechanism parcel.");
  }
  const uint32_t uOidLength = osdaGetU32(parcel.data() + nPos);
  nPos += 4;
  if (parcel.size() - nPos < uOidLength) {
    return appendFailure("Unable to retrieve the mechanism OID contained in the authentication mechanism parcel.");
  }
  ByteView oidContent = parcel.subspan(nPos, uOidLength);
  nPos += uOidLength;

  // The identifier travels as DER content; it is read as tag 0x06 with a
  // one-byte length, so identifiers of 128 bytes or more never decode.
  Result<ObjectIdentifier> oid = uOidLength < 0x80 ? decodeOidContent(oidContent)
                                                   : Result<ObjectIdentifier>(Error::make("asn1: data truncated"));
  if (!oid) return appendFailure("Unable to unmarshal the mechanism OID.", 0, oid.error());

  const auto& oidsToNames = gMechOidsToNames();
  auto it = oidsToNames.find(oidToString(*oid));
  // An identifier with no known mechanism name is accepted and records nothing, and its properties
  // are not read.
  if (it == oidsToNames.end()) return qzgssOk();
  const std::string& sMechName = it->second;
  commonMechs.insert(sMechName);
  QZ_DEBUG(logger, "GssAppendCommonMechsList mechname: {}", sMechName);

  // Only configuration extension 1 carries property records; with any other value the mechanism is
  // recorded without defaults.
  if (uConfigExtension != 1) return qzgssOk();
  while (nPos < parcel.size()) {
    // A partial record fails the whole call, although the mechanism name has already been added to
    // commonMechs.
    if (parcel.size() - nPos < kPropRecordLength) {
      Error errRead = Error::make("unexpected EOF");
      QZ_DEBUG(logger,
               "GssAppendCommonMechsList failed: Unable to binary.Read() the mechanism properties contained in the "
               "authentication mechanism parcel (err: {}).",
               errRead.text());
      return fail(kMajorFailure, kMajorSessionLogonData, errRead);
    }
    const uint8_t* p = parcel.data() + nPos;
    const uint16_t uPropDataId = readBE16(p);
    const uint16_t uPropLength = readBE16(p + 2);
    const uint32_t uPropValue = osdaGetU32(p + 8);
    nPos += kPropRecordLength;
    // The first default-mech or default-nego-mech record ends the scan whatever its value. A
    // non-zero value makes this mechanism the server's default, and any records after it are not
    // read.
    if (uPropDataId == kPropDefaultMech) {
      if (uPropValue != 0) serverDefaultMechName = sMechName;
      return qzgssOk();
    }
    if (uPropDataId == kPropDefaultNegoMech) {
      if (uPropValue != 0) serverDefaultNegoMechName = sMechName;
      return qzgssOk();
    }
    // Other records skip the part of their declared length beyond the 12 bytes already read; a
    // length of 20 skips 8 more. The skip is capped at the remaining bytes. A length under 12
    // wraps in 16 bits, so 10 gives 65534, and the cap then consumes the rest of the parcel.
    const uint16_t uSkip = static_cast<uint16_t>(uPropLength - kPropRecordLength);
    nPos += std::min<size_t>(uSkip, parcel.size() - nPos);
  }
  return qzgssOk();
}

QzgssStatus ostvssoSecurity::GssSetUserMechInfo(std::string_view sMechName, std::string_view sLogonData) {
  QzTraceScope trace(logger, "GssSetUserMechInfo", kOstvssoTypeName, this);
  // The mechanism name is stored even when the logon data is then refused for its length; in that
  // case the previous logon data stays.
  userLgnMechName = std::string(sMechName);
  if (sLogonData.size() > kMaxLogonDataLength) return qzgssFail(kMajorSessionLogonData, 0);
  // The old logon data is wiped before it is replaced, so its bytes are cleared rather than left
  // in the old buffer.
  wipeString(&userLgnData);
  userLgnData = std::string(sLogonData);
  QZ_DEBUG(logger, "GssSetUserMechInfo: userLgnMechName = {}", userLgnMechName);
  return qzgssOk();
}

QzgssStatus ostvssoSecurity::GssSetMechCharSet(uint8_t mechCharSetCode) {
  QzTraceScope trace(logger, "GssSetMechCharSet", kOstvssoTypeName, this);
  switch (mechCharSetCode) {
    case kMechCharSetDefault: desiredCharSet = &kNtMechData; return qzgssOk();
    case kMechCharSetUtf16: desiredCharSet = &kNtMechDataUtf16; return qzgssOk();
    case kMechCharSetUtf8: desiredCharSet = &kNtMechDataUtf8; return qzgssOk();
    // An unknown code fails and leaves the previous character-set choice in place.
    default: return qzgssFail(kMajorSessionCharSet, 0);
  }
}

QzgssStatus ostvssoSecurity::GssSetGtwNegomechLevel(uint32_t uLevel) {
  QzTraceScope trace(logger, "GssSetGtwNegomechLevel", kOstvssoTypeName, this);
  gtwNegomechLevel = uLevel;
  return qzgssOk();
}

QzgssStatus ostvssoSecurity::GssGetActualMechName(std::string* psMechName) {
  QzTraceScope trace(logger, "GssGetActualMechName", kOstvssoTypeName, this);
  *psMechName = userLgnMechName;
  return qzgssOk();
}

bool ostvssoSecurity::GssGenCredFromLogon() {
  QzTraceScope trace(logger, "GssGenCredFromLogon", kOstvssoTypeName, this);
  const std::string sName = normalizeMechName(userLgnMechName);
  // Under QZNEGO, the mechanism that negotiation has selected decides. When none is selected yet,
  // or the context is not a qznegoSelection, the registry entry for the normalized name decides,
  // and an unknown name gives false.
  if (sName == "QZNEGO" && secContext) {
    if (auto* pNego = dynamic_cast<qznegoSelection*>(secContext.get())) {
      if (gssp* pSelected = pNego->selectedCtx()) {
        return pSelected->gsspGetMechInfo().mechProperties.GenerateCredentialFromLogon;
      }
    }
  }
  const mechanismInfo* pInfo = findMechanism(sName);
  return pInfo != nullptr && pInfo->mechProperties.GenerateCredentialFromLogon;
}

QzgssStatus ostvssoSecurity::GssInit(std::string_view QZPid, std::string_view userName, std::string_view password,
                                     uint32_t* puMaxTokenSize) {
  QzTraceScope trace(logger, "GssInit", kOstvssoTypeName, this);
  // The previous session's results are cleared and its context is dropped, and the reported
  // maximum token size is written before any step can fail.
  actualServices = actualCtxTime = actualCredTime = maxTokenSize = 0;
  targetName.clear();
  secContext.reset();
  *puMaxTokenSize = maxTokenSize;

  if (qzDebugOn(logger)) {
    std::string sMechs;
    for (const std::string& s : commonMechs) sMechs += (sMechs.empty() ? "" : " ") + s;
    QZ_DEBUG(logger, "GssInit: sec.commonMechs = [{}]", sMechs);
  }
  const std::string sMechName = normalizeMechName(userLgnMechName);
  // The normalized user mechanism must be one the server offered; otherwise the call fails with
  // major kMajorSessionInit and minor 0.
  if (commonMechs.count(sMechName) == 0) return fail(kMajorSessionInit, 0);

  QzgssStatus st = newSecContext(logger, userLgnMechName, &secContext);
  if (st.Major != kMajorComplete) {
    QZ_DEBUG(logger, "GssInit: Failed to create security context for mech = {}", userLgnMechName);
    return fail(kMajorSessionInit, st.Minor, st.Err);
  }
  st = qzgssConfigure(0);
  if (st.Major != kMajorComplete) {
    QZ_DEBUG(logger, "GssInit: configure failed for mech = {}", userLgnMechName);
    return fail(kMajorSessionInit, st.Minor, st.Err);
  }

  // The credential name may hold a password: it is wiped as soon as the
  // mechanism has taken it, and the logon data with it.
  std::string desiredName;
  // With both a user name and a password, the name is built from them and the logon data.
  // Otherwise the logon data alone is used, and with neither the name stays empty.
  if (!userName.empty() && !password.empty()) {
    desiredName = getSPN(userName, password, userLgnData);
  } else if (!userLgnData.empty()) {
    desiredName = userLgnData;
  } else {
    QZ_DEBUG(logger, "GssInit: desiredName not initialized");
  }
  QZ_DEBUG(logger, "GssInit: userLgnMechName = {}", userLgnMechName);
  QzgssStatus stCred = qzgssAcquireCred(desiredName);
  // Both are wiped whatever the credential outcome, so a later GssInit has no logon data unless
  // GssSetUserMechInfo is called again.
  wipeString(&desiredName);
  wipeString(&userLgnData);

  // The target is set before the credential status is checked, so it is set even when GssInit then
  // fails. For example, pid "db1" with KRB5 gives "OSTRELDA/db1".
  if (!QZPid.empty() && (sMechName == "KRB5" || sMechName == "QZNEGO")) {
    targetName = "OSTRELDA/" + std::string(QZPid);
    QZ_DEBUG(logger, "GssInit: sec.targetName = {}", targetName);
  }
  // A credential failure keeps the mechanism's own major, whereas the earlier steps report
  // kMajorSessionInit.
  if (stCred.Major != kMajorComplete) {
    QZ_DEBUG(logger, "GssInit: status.Major = {}, status.Minor = {}", stCred.Major, stCred.Minor);
    return fail(stCred.Major, stCred.Minor, stCred.Err);
  }
  return qzgssOk();
}

QzgssStatus ostvssoSecurity::GssCall(ByteView in, Bytes* pabyOut) {
  QzTraceScope trace(logger, "GssCall", kOstvssoTypeName, this);
  // Each call is one round of context establishment; the caller repeats it with the peer's reply
  // while the status is continue-needed.
  return qzgssInitSecContext(in, pabyOut);
}

QzgssStatus ostvssoSecurity::GssWrap(int confReqFlag, uint32_t qopReq, ByteView in, int* pnConfState, Bytes* pabyOut) {
  QzTraceScope trace(logger, "GssWrap", kOstvssoTypeName, this);
  return qzgssWrap(confReqFlag, qopReq, in, pnConfState, pabyOut);
}

QzgssStatus ostvssoSecurity::GssUnwrap(ByteView in, int* pnConfState, uint32_t* puQopState, Bytes* pabyOut) {
  QzTraceScope trace(logger, "GssUnwrap", kOstvssoTypeName, this);
  return qzgssUnwrap(in, pnConfState, puQopState, pabyOut);
}

QzgssStatus ostvssoSecurity::GssTerm() {
  QzTraceScope trace(logger, "GssTerm", kOstvssoTypeName, this);
  return qzgssRelease();
}

}  // namespace

// A new session starts with the default name type, no context and no known mechanisms.
std::unique_ptr<Ostvsso> NewOstvsso(QzgssLogger* pLogger) { return std::make_unique<ostvssoSecurity>(pLogger); }

}  // namespace ostrelda::sec
