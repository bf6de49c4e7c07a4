/*
 * Implements the KRB5 mechanism as a gssSecContext that leaves all Kerberos work to the GSS-API
 * library and wraps every library token in a 16-byte version-2 header. gsspAcquireCred must run
 * first: it imports the principal, obtains the library credential and lays out any extra logon
 * data. gsspInitSecContext creates the library context on its first call and feeds each later
 * server payload, with the header removed, back to the library. It tracks completionStatus
 * together with bLibraryComplete, which only libraryCompleted sets. gsspWrap and gsspUnwrap need
 * that context, and they frame or unframe per-message tokens with the same header helpers.
 */
#include "security/Gssp2Gss.h"

#include <algorithm>

#include "security/OsdaLogData.h"
#include "security/OsdaUtil.h"

namespace ostrelda::sec {
namespace {

constexpr const char* kGssTypeName = "gssSecContext";
// These go into header byte 1 (message type) and byte 2 (ByteVar). First and Later mark this
// client's context tokens, Complete is the server's completion notice, Logdata marks the wrapped
// logon data and PerMessage marks every wrap token.
constexpr uint8_t kMsgTypeContext = 1;
constexpr uint8_t kMsgTypePerMessage = 3;
constexpr uint8_t kKrbByteVarFirst = 1;
constexpr uint8_t kKrbByteVarLater = 2;
constexpr uint8_t kByteVarComplete = 4;
constexpr uint8_t kByteVarLogdata = 5;
constexpr uint8_t kByteVarPerMessage = 0xFF;
// Sent in the capabilities of the first token and expected back in the server's reply before any
// logon data is sent.
constexpr uint32_t kCapLogdata = 2;

// DER contents of the Kerberos 5 mechanism and of GSS_KRB5_NT_PRINCIPAL_NAME.
constexpr uint8_t abyKRB5OID[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};
constexpr uint8_t abyPrincipalNameOID[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02, 0x01};

// Returns an upper-cased copy, converted byte by byte, which is used for the realm part of the
// principal.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// The library's pair as a failing status, with an error of its own text.
QzgssStatus libraryFailure(uint32_t uMajor, uint32_t uMinor) { return qzgssFail(uMajor, uMinor); }

// Joins the header and the token into one buffer whose size is reserved up front, so the caller
// gets a single contiguous message.
Bytes framed(const Bytes& abyHeader, const Bytes& abyToken) {
  Bytes out;
  out.reserve(abyHeader.size() + abyToken.size());
  out.insert(out.end(), abyHeader.begin(), abyHeader.end());
  out.insert(out.end(), abyToken.begin(), abyToken.end());
  return out;
}

}  // namespace

// Layout: byte 0 version 2, byte 1 type, byte 2 sequence variant, byte 3 zero, bytes 4-7 length,
// byte 8 flags, bytes 9-12 capabilities, and bytes 13-15 left zero. For a first context token of
// 100 bytes the fields are 2, 1, 1, 0, 100, 3, 2. It cannot fail.
QzgssStatus gssIntBuildTokenHdr(QzgssLogger* logger, uint8_t msgType, uint8_t msgSeq, int confReqFlag,
                                uint32_t tokenLength, uint32_t fCapabilities, Bytes* pabyHeader) {
  Bytes h(kGssV2HeaderLength, 0);
  h[0] = 2;
  h[1] = msgType;
  h[2] = msgSeq;
  h[3] = 0;
  osdaPutU32(&h[4], tokenLength);
  // A confReqFlag of 0 or the 0xFF marker gives 3; any other value gives 7.
  h[8] = (confReqFlag == 0 || confReqFlag == 0xFF) ? 3 : 7;
  osdaPutU32(&h[9], fCapabilities == 0xFF ? 0 : fCapabilities);
  *pabyHeader = std::move(h);
  return qzgssOk();
}

// Reads the fields back at the same offsets. Only the length and the version are checked, and the
// caller judges MsgLength and ByteVar.
QzgssStatus gssIntRetrieveHeader(QzgssLogger* logger, ByteView in, gssV2TokenHeader* pHeader) {
  if (in.size() < kGssV2HeaderLength) {
    return qzgssFail(kMajorFailure, kMinorKrb5BadParam,
                     Error::make(fmt::format("token of {} bytes is shorter than its 16-byte header", in.size())));
  }
  pHeader->Version = in[0];
  pHeader->MsgType = in[1];
  pHeader->ByteVar = in[2];
  pHeader->ClientOrServer = in[3];
  pHeader->MsgLength = osdaGetU32(&in[4]);
  pHeader->Flags = in[8];
  pHeader->Capabilities = osdaGetU32(&in[9]);
  if (pHeader->Version != 2) {
    return qzgssFail(kMajorFailure, kMinorKrb5OldVersion,
                     Error::make(fmt::format("token header version {} is not 2", pHeader->Version)));
  }
  return qzgssOk();
}

std::unique_ptr<gssp> newKrb5Mech(QzgssLogger* pLogger, const mechanismInfo& info) {
  return std::make_unique<gssSecContext>(pLogger, info);
}

std::string gssSecContext::toString() const { return qzObjectText(kGssTypeName, this); }

uint32_t gssSecContext::requestFlags() const {
  // Mutual authentication is always requested, so that libraryCompleted can demand it in the
  // returned flags.
  uint32_t u = mechInfo->desiredServices | kGssMutualFlag;
  // Delegation only to services the realm trusts for it.
  if (u & kGssDelegFlag) u = (u & ~kGssDelegFlag) | kGssDelegPolicyFlag;
  return u;
}

QzgssStatus gssSecContext::gsspConfigure() {
  QzTraceScope trace(logger, "gsspConfigure", kGssTypeName, this);
  // Only the library is configured here, and the context's own state is left untouched.
  return gssConfigureLibrary(logger);
}

QzgssStatus gssSecContext::gsspAcquireCred(const std::string& /*userLgnMechName*/, int /*credUsage*/,
                                           const std::string& desiredName, uint32_t* puTimeRec) {
  QzTraceScope trace(logger, "gsspAcquireCred", kGssTypeName, this);
  *puTimeRec = 0;
  // A Kerberos name takes no password or authentication identity, so such properties are refused
  // before any credential is touched.
  if (desiredName.find("authcid=") != std::string::npos || desiredName.find("password=") != std::string::npos) {
    return qzgssFail(kMajorFailure, kMinorParseUnexpectedProperty);
  }
  uint32_t uTimeRec = 0;
  // The requested lifetime comes from the record's DesiredCredentialTime property.
  QzgssStatus st = gssIntAcquireCred(desiredName, mechInfo->mechProperties.DesiredCredentialTime, &uTimeRec);
  if (st.Major != kMajorComplete) {
    QZ_DEBUG(logger, "GSS gsspAcquireCred: gssIntAcquireCred failed");
    // Any inner failure is reported with the credential minor code, but it keeps the inner error.
    return qzgssFail(kMajorFailure, kMinorKrb5Cred, st.Err);
  }
  *puTimeRec = uTimeRec;
  return QzgssStatus{kMajorComplete, st.Minor, Error()};
}

QzgssStatus gssSecContext::gssIntAcquireCred(const std::string& desiredName, uint32_t timeReq, uint32_t* puTimeRec) {
  // Each call replaces the credential and clears earlier logon data, so a failed call leaves no
  // stale data to send.
  gssCred = std::make_unique<qzgssCredId>();
  extraLogdata.clear();
  ParsedLogData parsed;
  // With an empty name nothing is parsed, parsed.user stays empty and the default credential is
  // used.
  if (!desiredName.empty()) {
    QzgssStatus st = osdaParseLogData(logger, desiredName, {"user", "profile"}, &parsed);
    if (st.Major != kMajorComplete) {
      QZ_DEBUG(logger, "gssIntAcquireCred: osdaParseLogData failed");
      return qzgssFail(kMajorFailure, kMinorKrb5BadParam, st.Err);
    }
  }
  qzgssName name;
  const bool bNamed = !desiredName.empty() && !parsed.user.empty();
  if (bNamed) {
    std::string sPrincipal = parsed.user;
    if (!parsed.domain.empty()) sPrincipal += "@" + upper(parsed.domain);
    uint32_t uMinor = 0;
    qzgssBuffer nameBuffer{std::string_view(sPrincipal)};
    qzgssOID nameType{ByteView(abyPrincipalNameOID)};
    const uint32_t uMajor = gss_import_name(&uMinor, nameBuffer, nameType, &name);
    if (uMajor != kMajorComplete) {
      QZ_DEBUG(logger, "gssIntAcquireCred: gss_import_name failed. Major = 0x{:x} Minor = 0x{:x}", uMajor, uMinor);
      return libraryFailure(uMajor, uMinor);
    }
  }
  qzgssOIDSet mechs{ByteView(abyKRB5OID)};
  uint32_t uMinor = 0;
  // A null name asks the library for its default credential.
  const uint32_t uMajor = gss_acquire_cred(&uMinor, bNamed ? &name : nullptr, timeReq, mechs, gssCred.get(), puTimeRec);
  if (uMajor != kMajorComplete) {
    QZ_DEBUG(logger, "gssIntAcquireCred: gss_acquire_cred failed. Major = 0x{:x} Minor = 0x{:x}", uMajor, uMinor);
    return libraryFailure(uMajor, uMinor);
  }
  // Logon data: laid out once in a wiping buffer of its final size.
  size_t nLogdata = 0;
  // Each pair adds key, value, "=" and " ". For example, profile/P1 becomes "profile=P1 ", which
  // is 7+2+2 = 11 bytes.
  for (const auto& [sKey, sValue] : parsed.mapExtra) nLogdata += sKey.size() + sValue.size() + 2;
  extraLogdata.reserve(nLogdata);
  for (const auto& [sKey, sValue] : parsed.mapExtra) extraLogdata.append(sKey).append("=").append(sValue).append(" ");
  return qzgssOk();
}

QzgssStatus gssSecContext::gssIntInitSecContext(const std::string& targetName, uint32_t reqFlags, ByteView input,
                                                 Bytes* pabyOut, uint32_t* puRetFlags) {
  pabyOut->clear();
  *puRetFlags = 0;
  // This needs the credential from gsspAcquireCred and the context that the first
  // gsspInitSecContext call creates.
  if (!gssCred || !gssCtx) {
    QZ_DEBUG(logger, "gssIntInitSecContext: invalid credId or ctxId");
    return qzgssFail(kMajorFailure, kMinorKrb5BadParam);
  }
  qzgssName target;
  if (!targetName.empty()) {
    uint32_t uMinor = 0;
    qzgssBuffer nameBuffer{std::string_view(targetName)};
    qzgssOID nameType{ByteView(abyPrincipalNameOID)};
    const uint32_t uMajor = gss_import_name(&uMinor, nameBuffer, nameType, &target);
    if (uMajor != kMajorComplete) {
      QZ_DEBUG(logger, "gssIntInitSecContext: gss_import_name failed. Major = 0x{:x} Minor = 0x{:x}", uMajor,
               uMinor);
      return libraryFailure(uMajor, uMinor);
    }
  }
  qzgssOID mech{ByteView(abyKRB5OID)};
  qzgssBuffer inputBuffer{input};
  qzgssBuffer outputBuffer{qzgssBuffer::kAllocLibrary};
  uint32_t uMinor = 0, uTimeRec = 0;
  // The same context handle is passed on every round, so the library continues the exchange it
  // began.
  const uint32_t uMajor = gss_init_sec_context(&uMinor, *gssCred, gssCtx.get(), targetName.empty() ? nullptr : &target,
                                               mech, reqFlags, 0, inputBuffer, &outputBuffer, puRetFlags, &uTimeRec);
  // The continue-needed result counts as success here, and the caller decides whether to wait for
  // another token.
  if (uMajor != kMajorComplete && uMajor != kMajorContinueNeeded) {
    QZ_DEBUG(logger, "gssIntInitSecContext: gss_init_sec_context failed. Major = 0x{:x} Minor = 0x{:x}", uMajor,
             uMinor);
    return libraryFailure(uMajor, uMinor);
  }
  *pabyOut = outputBuffer.bytes();
  return QzgssStatus{uMajor, uMinor, Error()};
}

QzgssStatus gssSecContext::libraryCompleted(uint32_t uRetFlags) {
  // Without the mutual flag the database's reply was not proven, so completion is refused.
  if ((uRetFlags & kGssMutualFlag) == 0) {
    QZ_DEBUG(logger, "gsspInitSecContext: the context completed without mutual authentication");
    return qzgssFail(kMajorFailure, kMinorKrb5BadToken,
                     Error::make("The Kerberos context completed without mutual authentication of the database"));
  }
  // This gates both the server's completion notice and the sending of logon data.
  bLibraryComplete = true;
  return qzgssOk(kMinorKrb5Success);
}

QzgssStatus gssSecContext::gsspInitSecContext(const std::string& targetName, ByteView in, uint32_t* puRetFlags,
                                              uint32_t* puTimeRec, bool* pbNeedTrailer, Bytes* pabyOut) {
  QzTraceScope trace(logger, "gsspInitSecContext", kGssTypeName, this);
  *puRetFlags = 0;
  *puTimeRec = 0;
  *pbNeedTrailer = false;
  pabyOut->clear();
  QZ_DEBUG(logger, "Target Name in gsspInitSecContext {}", targetName);

  // A repeated call after establishment with no input returns success without calling the library.
  if (completionStatus == kEstablished && in.empty()) return qzgssOk(kMinorKrb5Success);
  // The first call is recognized by the absence of a library context.
  const bool bFirst = !gssCtx;
  ByteView input;
  gssV2TokenHeader hdr;
  if (bFirst) {
    // The client speaks first, so input on the first call is defective.
    if (!in.empty()) return qzgssFail(kMajorDefectiveToken, kMinorKrb5BadToken);
    gssCtx = std::make_unique<qzgssCtxId>();
    completionStatus = kNew;
    *pbNeedTrailer = true;
  } else {
    // Every later round needs a server token.
    if (in.empty()) return qzgssFail(kMajorDefectiveToken, kMinorKrb5BadToken);
    QzgssStatus st = gssIntRetrieveHeader(logger, in, &hdr);
    if (st.Major != kMajorComplete) return qzgssFail(kMajorFailure, st.Minor, st.Err);
    // The server's notice is accepted only after at least one round, and only if the library
    // completed the context itself.
    if (hdr.ByteVar == kByteVarComplete && completionStatus == kInProgress) {
      // The database's word alone never completes the context: the library must have.
      if (!bLibraryComplete) {
        QZ_DEBUG(logger, "gsspInitSecContext: the database reported completion before the library completed");
        return qzgssFail(kMajorFailure, kMinorKrb5BadToken,
                         Error::make("The database reported the Kerberos context complete before its mutual "
                                     "authentication reply was checked"));
      }
      completionStatus = kEstablished;
      return qzgssOk(kMinorKrb5Success);
    }
    completionStatus = kInProgress;
    // Only the payload after the 16-byte header goes to the library.
    input = in.subspan(kGssV2HeaderLength);
  }

  Bytes abyToken;
  uint32_t uRetFlags = 0;
  // On the first call the input is empty.
  QzgssStatus stLib = gssIntInitSecContext(targetName, requestFlags(), input, &abyToken, &uRetFlags);
  if (stLib.Major != kMajorComplete && stLib.Major != kMajorContinueNeeded) {
    QZ_DEBUG(logger, "gssIntInitSecContext returned an error: Major=0x{:x} Minor=0x{:x}", stLib.Major, stLib.Minor);
    *pbNeedTrailer = false;
    return qzgssFail(kMajorFailure, stLib.Minor, stLib.Err);
  }
  completionStatus = kInProgress;
  if (stLib.Major == kMajorComplete) {
    QzgssStatus st = libraryCompleted(uRetFlags);
    if (st.Major != kMajorComplete) {
      *pbNeedTrailer = false;
      return st;
    }
  }
  if (!abyToken.empty()) {
    Bytes abyHeader;
    // The first token carries variant 1 and capability 2, and later tokens carry variant 2 and
    // capability 0.
    gssIntBuildTokenHdr(logger, kMsgTypeContext, bFirst ? kKrbByteVarFirst : kKrbByteVarLater, 0xFF,
                        static_cast<uint32_t>(abyToken.size()), bFirst ? kCapLogdata : 0, &abyHeader);
    *pabyOut = framed(abyHeader, abyToken);
  }

  // A server token with variant 1 is the reply to our first token, and it carries the server's
  // capabilities.
  if (!bFirst && hdr.ByteVar == kKrbByteVarFirst) {
    if (hdr.Capabilities == kCapLogdata) {
      // The logon data must be sent under a completed context, and the library may have nothing
      // left to send.
      if (!abyToken.empty() || !bLibraryComplete) {
        QZ_DEBUG(logger, "gssIntInitSecContext output token should be zero length!");
        pabyOut->clear();
        return qzgssFail(kMajorFailure, stLib.Minor,
                         Error::make("The Kerberos context is not complete when the database asks for logon data"));
      }
      int nConfState = 0;
      Bytes abyWrapped;
      const ByteView abyLogdata(reinterpret_cast<const uint8_t*>(extraLogdata.data()), extraLogdata.size());
      // The data is wrapped with confidentiality requested under the context just established.
      QzgssStatus stWrap = gsspWrap(1, 0, abyLogdata, &nConfState, &abyWrapped);
      if (stWrap.Major != kMajorComplete) {
        pabyOut->clear();
        return QzgssStatus{stWrap.Major, stWrap.Minor,
                           qzgssErrorText(stWrap.Err, formatQzgssStatusErrOnly(stWrap))};
      }
      Bytes abyHeader;
      gssIntBuildTokenHdr(logger, kMsgTypeContext, kByteVarLogdata, 0xFF, static_cast<uint32_t>(abyWrapped.size()),
                          0, &abyHeader);
      *pabyOut = framed(abyHeader, abyWrapped);
      // The logon data token ends the exchange.
      completionStatus = kEstablished;
      return qzgssOk(kMinorKrb5Success);
    }
    // Logon data that the server cannot accept fails the logon rather than being dropped.
    if (!extraLogdata.empty()) {
      pabyOut->clear();
      return QzgssStatus{kMajorFailure, kMinorKrb5NoLogdata, Error()};
    }
    // Without logon data, a completed library context establishes the mechanism at once.
    if (stLib.Major == kMajorComplete) completionStatus = kEstablished;
  }
  // This returns the library's major status, 0 when complete or 1 when another server token is
  // needed.
  return QzgssStatus{stLib.Major, stLib.Minor, Error()};
}

QzgssStatus gssSecContext::gsspWrap(int confReqFlag, uint32_t /*qopReq*/, ByteView in, int* pnConfState,
                                    Bytes* pabyOut) {
  QzTraceScope trace(logger, "gsspWrap", kGssTypeName, this);
  pabyOut->clear();
  *pnConfState = 0;
  // Wrapping needs a library context.
  if (!gssCtx) return qzgssFail(kMajorInaccessibleRead | kMajorNoContext, kMinorKrb5BadHandle);
  qzgssBuffer input{in};
  qzgssBuffer output{qzgssBuffer::kAllocLibrary};
  uint32_t uMinor = 0;
  // qopReq is ignored and the default protection 0 is requested.
  const uint32_t uMajor = gss_wrap(&uMinor, *gssCtx, confReqFlag, 0, input, pnConfState, &output);
  if (uMajor != kMajorComplete) {
    QZ_DEBUG(logger, "gssIntWrap: gss_wrap failed. Major = 0x{:x} Minor = 0x{:x}", uMajor, uMinor);
    QZ_DEBUG(logger, "KRB5 gssIntWrap failed");
    return qzgssFail(uMajor, uMinor, libraryFailure(uMajor, uMinor).Err);
  }
  const Bytes abyToken = output.bytes();
  Bytes abyHeader;
  // Wrap tokens are framed as per-message type 3 with variant 0xFF and no capabilities.
  gssIntBuildTokenHdr(logger, kMsgTypePerMessage, kByteVarPerMessage, 0xFF, static_cast<uint32_t>(abyToken.size()), 0,
                      &abyHeader);
  *pabyOut = framed(abyHeader, abyToken);
  return qzgssOk();
}

QzgssStatus gssSecContext::gsspUnwrap(ByteView in, int* pnConfState, uint32_t* puQopState, Bytes* pabyOut) {
  QzTraceScope trace(logger, "gsspUnwrap", kGssTypeName, this);
  pabyOut->clear();
  *pnConfState = 0;
  *puQopState = 0;
  if (!gssCtx) return qzgssFail(kMajorInaccessibleRead | kMajorNoContext, kMinorKrb5BadHandle);
  // An empty input cannot hold a header.
  if (in.empty()) return qzgssFail(kMajorFailure, kMinorKrb5BadBuffer);
  gssV2TokenHeader hdr;
  QzgssStatus st = gssIntRetrieveHeader(logger, in, &hdr);
  if (st.Major != kMajorComplete) return qzgssFail(kMajorFailure, st.Minor, st.Err);
  // The header was checked to be at least 16 bytes long, so the subtraction cannot wrap. The
  // payload must hold at least MsgLength bytes.
  if (in.size() - kGssV2HeaderLength < hdr.MsgLength) return qzgssFail(kMajorFailure, 0);
  qzgssBuffer input{in.subspan(kGssV2HeaderLength)};
  qzgssBuffer output{qzgssBuffer::kAllocLibrary};
  uint32_t uMinor = 0;
  // No QOP is asked for, so puQopState stays 0.
  const uint32_t uMajor = gss_unwrap(&uMinor, *gssCtx, input, &output, pnConfState, nullptr);
  if (uMajor != kMajorComplete) {
    QZ_DEBUG(logger, "gssIntUnwrap: gss_unwrap failed. Major = 0x{:x} Minor = 0x{:x}", uMajor, uMinor);
    return qzgssFail(uMajor, uMinor, libraryFailure(uMajor, uMinor).Err);
  }
  *pabyOut = output.bytes();
  return qzgssOk();
}

QzgssStatus gssSecContext::gsspReleaseCred() {
  QzTraceScope trace(logger, "gsspReleaseCred", kGssTypeName, this);
  // The handles are released in place and the pointers stay set.
  if (gssCred) gssCred->Release();
  return qzgssOk();
}

QzgssStatus gssSecContext::gsspDeleteContext() {
  QzTraceScope trace(logger, "gsspDeleteContext", kGssTypeName, this);
  if (gssCtx) gssCtx->Release();
  return qzgssOk();
}

}  // namespace ostrelda::sec
