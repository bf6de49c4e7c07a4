// The logon sequence: construction, security session, addresses, connect,
// config handshake, mechanism set-up, the Assign and SSO rounds and Connect.
#include "driver/session/Logon.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "driver/net/Resolver.h"
#include "driver/net/WebSocketFrame.h"
#include "driver/net/ServerCertCheck.h"
#include "driver/net/SocketAddress.h"
#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Errors.h"
#include "base/Logging.h"
#include "driver/session/ClientAttributes.h"
#include "driver/session/ConcurrentConnect.h"
#include "driver/session/Config.h"
#include "driver/session/CopDiscovery.h"
#include "driver/session/OstreldaConnection.h"
#include "driver/session/StoredPassword.h"
#include "driver/session/BrowserLogon.h"
#include "base/Bytes.h"
#include "base/Secret.h"
#include "base/OSUtil.h"
#include "base/Text.h"
#include "security/Ostvsso.h"
#include "security/Qzgss.h"
#include "base/BigEndian.h"

namespace ostrelda {

namespace {

// The Assign parcel sent by runTokenExchange carries this many zero bytes as its body.
constexpr size_t kAssignBodyLength = 32;
// The host ID is a big-endian 16-bit value at this body offset, so an Assign response body shorter
// than 94 bytes is malformed.
constexpr size_t kAssignRspHostIDOffset = 92;
// An SSO request stores the token length in two bytes, so 65535 bytes is the largest token it can
// carry.
constexpr size_t kMaxTokenLength = 0xFFFF;
// The message header holds the body length in 32 bits; runConnect casts nBody to uint32_t when
// writing it.
constexpr size_t kMaxConnectBodyLength = 0xFFFFFFFF;


// sWhat names the message, such as "Assign", "SSO" or "Connect". The cause, when one is given, is
// chained under the fixed text.
Error malformedResponse(const ostreldaConnection& con, std::string_view sWhat, const Error& errCause = Error()) {
  return con.makeDriverError(errCause, "The Ostrelda Database sent a malformed {} response", sWhat);
}

Error noSSOResponse(const ostreldaConnection& con) {
  return con.makeDriverError(Error(), "The Ostrelda Database did not provide the expected SSO Response parcel");
}

// An error value for a failed security-session status.
Error statusError(const ostreldaConnection& con, const sec::QzgssStatus& st, std::string_view sOperation) {
  // A status that already carries an error returns that error unchanged. Otherwise the text names
  // the operation and gives both status codes in hex.
  if (st.Err) return st.Err;
  return con.makeDriverError(Error(), "{} failed with major status {:#x} minor status {:#x}", sOperation, st.Major,
                             st.Minor);
}

// Sends one logon message and reads its response.
Result<Bytes> exchangeMessage(ostreldaConnection& con, const LogonExchange& exchange, uint8_t uKind,
                              uint32_t uRequestNumber, std::initializer_list<ByteView> aabyParcels) {
  Result<Bytes> message = con.makeMessage(kMessageClassRequest, uKind, uRequestNumber, aabyParcels);
  if (!message) return message.error();
  return exchange(*message);
}

// The token of the last PCLSSORESP of a response; PCLFAILURE always, and
// PCLERROR when bErrorParcelFails, end the logon with the database error.
// Each parcel is logged at DEBUG as it is visited; a malformed body is an error.
Result<Bytes> readSSOResponse(ostreldaConnection& con, ByteView abyMessage, std::string_view sWhat,
                              bool bErrorParcelFails) {
  // Every parcel is visited before deciding. A failure parcel after the SSO response therefore
  // still ends the logon, and a later SSO response replaces an earlier one.
  Result<std::vector<ByteView>> parcels = getParcelHeadersFromMessage(abyMessage);
  if (!parcels) return malformedResponse(con, sWhat, parcels.error());
  std::optional<ByteView> abySSOResp;
  for (size_t i = 0; i < parcels->size(); ++i) {
    const ByteView ref = (*parcels)[i];
    const uint16_t uFlavor = cookedParcelFlavor(ref);
    OST_DEBUG_LOG(con.logMask(), "Parcel {} of {} {} {}", i + 1, parcels->size(), nameOf(FLAVOR, uFlavor), uFlavor);
    if (uFlavor == PCLSSORESP) {
      abySSOResp = ref;
    } else if (uFlavor == PCLFAILURE || (bErrorParcelFails && uFlavor == PCLERROR)) {
      return con.makeChainedDatabaseError(Error(), ref);
    }
  }
  if (!abySSOResp) return noSSOResponse(con);
  Result<ByteView> token = ssoResponseToken(*abySSOResp);
  if (!token) return malformedResponse(con, sWhat, token.error());
  // Returns an owned copy, so the token no longer points into the response buffer, which
  // runTokenExchange replaces each round.
  return Bytes(token->begin(), token->end());
}

// ANSI gives 'A' and OSTV gives 'T'. Every other value, including DEFAULT and the empty string,
// gives 'D'.
uint8_t tmodeLetter(std::string_view sTMode) {
  if (sTMode == "ANSI") return 'A';
  if (sTMode == "OSTV") return 'T';
  return 'D';
}

}  // namespace

// ---- message parts ----

Result<Bytes> composeSSORequestParcel(uint8_t uTripNumber, ByteView abyToken) {
  if (abyToken.size() > kMaxTokenLength) {
    return formatError(Error(), "The security token of {} bytes is longer than the {} bytes an SSO request can carry",
                       abyToken.size(), kMaxTokenLength);
  }
  // The head is a zero byte, the trip number, then the length with the high byte first: a 300-byte
  // token gives length bytes 0x01 0x2C.
  const uint8_t abyHead[] = {0, uTripNumber, uint8_t(abyToken.size() >> 8), uint8_t(abyToken.size())};
  return makeParcelEx(false, PCLSSOREQ, {ByteView(abyHead), abyToken});
}

Result<ByteView> ssoResponseToken(ByteView abyParcel) {
  const size_t nHeader = parcelHeaderLength(abyParcel);
  const size_t nLength = parcelLength(abyParcel);
  // The declared parcel length must cover the header and fit within the bytes given, so the body
  // slice below stays inside abyParcel.
  if (nHeader == 0 || nLength < nHeader || nLength > abyParcel.size()) {
    return formatError(Error(), "The SSO Response parcel is not complete");
  }
  ByteView abyBody = abyParcel.subspan(nHeader, nLength - nHeader);
  if (abyBody.size() < 6) {
    return formatError(Error(), "The SSO Response parcel body of {} bytes is too short", abyBody.size());
  }
  // The body opens with six bytes, the last two holding the token length big-endian, and the token
  // follows. A 10-byte body with length 4 yields bytes 6 to 9; length 5 is rejected.
  const size_t nToken = readBE16(abyBody, 4);
  if (nToken > abyBody.size() - 6) {
    return formatError(Error(), "The SSO Response token length {} exceeds the {} bytes of the parcel body", nToken,
                       abyBody.size() - 6);
  }
  // The returned view aliases abyParcel and stays valid only as long as that buffer does.
  return abyBody.subspan(6, nToken);
}

Result<Bytes> composeSessionOptionsParcel(std::string_view sTMode, uint8_t uCheckWorkloadSupport) {
  // The body is ten bytes. Only the first (the TMode letter) and the sixth ('1' when workload
  // checking is supported, else zero) vary.
  const uint8_t abyBody[10] = {tmodeLetter(sTMode), 'N', 'N', 'D', 'E',
                               uint8_t(uCheckWorkloadSupport != 0 ? '1' : 0), 0, 0, 1, 0};
  return makeParcelEx(false, PCLSESSOPT, {ByteView(abyBody)});
}

Result<Bytes> composeConnectParcel(const ConParams& params) {
  // The partition goes in at a fixed width of 16 with space fill. The logon sequence number, the
  // connect function and two zero bytes follow, in that order.
  const Bytes abyPartition = fixedWidthBytes(params.M_sPartition, 16, ' ');
  const auto abyLSN = fourBytes(params.M_uLogonSequenceNumber);
  const auto abyFunction = twoBytes(params.M_uConnectFunction);
  const uint8_t abyZero[2] = {0, 0};
  return makeParcelEx(false, PCLCONNECT, {ByteView(abyPartition), ByteView(abyLSN), ByteView(abyFunction),
                                          ByteView(abyZero)});
}

std::string composeClientDataText(std::string_view sHost, int64_t nProcessID, std::string_view sOSUser,
                                  std::string_view sProgram) {
  // Fields are separated by spaces, and each text is limited to its width. Host "h", process 42,
  // user "u" and program "p" give "h 42 u p 01 LSS".
  return fmt::format("{} {} {} {} 01 LSS", limitWidthUTF8(sHost, 30), nProcessID, limitWidthUTF8(sOSUser, 20),
                     limitWidthUTF8(sProgram, 32));
}

std::string composeDatabaseCommand(const ConParams& params, const config& cfg) {
  std::string s = "DATABASE " + doubleQuote(params.M_sDatabase);
  // COMMIT is appended for TMode ANSI, and for DEFAULT when the server's default transaction
  // semantics is "A". OSTV never gets it.
  const bool bANSI = params.M_sTMode == "ANSI" ||
                     (params.M_sTMode == "DEFAULT" && cfg.M_sDefaultTransactionSemantics == "A");
  if (bANSI) s += " ; COMMIT";
  return s;
}

// ---- logon steps ----

Error parseAssignResponse(ostreldaConnection& con, ByteView abyMessage) {
  // The session number is the big-endian 32-bit value at byte 20 of the message. It is recorded
  // before any parcel is checked.
  if (abyMessage.size() < kMessageHeaderLength) return malformedResponse(con, "Assign");
  LogonWriter::recordSessionNumber(con, readBE32(abyMessage, 20));
  OST_DEBUG_LOG(con.logMask(), "Session Number = {}", con.sessionNumber());
  ParcelCursor cursor(abyMessage.subspan(kMessageHeaderLength));
  // Only the first parcel is examined. When there is none, or it is not PCLASSIGNRSP, the host ID
  // keeps its value and no error follows.
  if (cursor.next() && cursor.flavor() == PCLASSIGNRSP) {
    ByteView abyBody = cursor.body();
    if (abyBody.size() < kAssignRspHostIDOffset + 2) return malformedResponse(con, "Assign");
    LogonWriter::facts(con).uHostID = readBE16(abyBody, kAssignRspHostIDOffset);
  }
  // The cursor is checked after the flavor test, so a parcel the cursor could not read is still
  // reported.
  if (cursor.error()) return malformedResponse(con, "Assign", cursor.error());
  return {};
}

Error processLSNParcel(ostreldaConnection& con, ByteView abyParcel) {
  const ByteView abyBody = constrainedParcelBody(abyParcel);
  // The LSN is the first four body bytes, read big-endian. It overwrites the number runConnect
  // recorded from the parameters.
  if (abyBody.size() < 4) return malformedResponse(con, "Connect");
  LogonWriter::recordLogonSequenceNumber(con, readBE32(abyBody, 0));
  OST_DEBUG_LOG(con.logMask(), "processLSNParcel: {} {} m_uLogonSequenceNumber={}", con.String(),
                nameOf(FLAVOR, PCLLSN), con.logonSequenceNumber());
  return {};
}

Error processSecurityPolicyParcel(ostreldaConnection& con, ByteView abyParcel) {
  const ByteView abyBody = constrainedParcelBody(abyParcel);
  // Bytes 0 and 1 are single flags and bytes 4 to 7 are a big-endian level. Bytes 2 and 3 are not
  // read, yet 8 bytes are required.
  if (abyBody.size() < 8) return malformedResponse(con, "Connect");
  LogonFacts& facts = LogonWriter::facts(con);
  facts.uSecurityRequired = abyBody[0];
  facts.uConfidentialityRequired = abyBody[1];
  facts.uSecurityLevel = readBE32(abyBody, 4);
  OST_DEBUG_LOG(con.logMask(),
                "processSecurityPolicyParcel: {} {} uSecurityRequired={} uConfidentialityRequired={} "
                "uSecurityLevel={}",
                con.String(), nameOf(FLAVOR, PCLSECURITYPOLICY), facts.uSecurityRequired,
                facts.uConfidentialityRequired, facts.uSecurityLevel);
  return {};
}

Error runTokenExchange(ostreldaConnection& con, const LogonExchange& exchange) {
  bool bComplete = false;
  Bytes abyToken;
  // The first call gets no server token and produces the opening token, which is sent inside the
  // Assign message.
  if (Error err = con.doGssCall({}, bComplete, abyToken)) return err;

  const Bytes abyAssignBody(kAssignBodyLength, 0);
  Result<Bytes> abyAssign = makeParcelEx(false, PCLASSIGN, {ByteView(abyAssignBody)});
  if (!abyAssign) return abyAssign.error();
  Result<Bytes> abySSOReq = composeSSORequestParcel(0, abyToken);
  if (!abySSOReq) return abySSOReq.error();
  // The Assign message carries the zero-filled Assign parcel and an SSO request with trip number
  // 0, both in one request.
  Result<Bytes> response = exchangeMessage(con, exchange, kMessageKindAssign, 0, {*abyAssign, *abySSOReq});
  if (!response) return response.error();
  if (Error err = parseAssignResponse(con, *response)) return err;
  Result<Bytes> abyServerToken = readSSOResponse(con, *response, "Assign", true);
  if (!abyServerToken) return abyServerToken.error();
  // Completion is tested only after the response has been read. The server's last reply is
  // therefore still checked for failure parcels, but it is not fed to the mechanism.
  if (bComplete) return {};
  if (Error err = con.doGssCall(*abyServerToken, bComplete, abyToken)) return err;

  // The trip number is one byte: after kMaxSSORounds messages it would repeat.
  constexpr int kMaxSSORounds = 127;
  uint8_t uTripNumber = 2;
  // The loop runs while the mechanism has a token to send. Trip numbers go 2, 4, 6 and so on,
  // reaching 254 in round 126, so round 127 would wrap to 0, the Assign's number.
  for (int nRound = 0; !abyToken.empty(); ++nRound, uTripNumber = uint8_t(uTripNumber + 2)) {
    if (nRound == kMaxSSORounds) {
      return con.makeDriverError(Error(), "The security token exchange did not complete within {} SSO messages",
                                 kMaxSSORounds);
    }
    abySSOReq = composeSSORequestParcel(uTripNumber, abyToken);
    if (!abySSOReq) return abySSOReq.error();
    response = exchangeMessage(con, exchange, kMessageKindSSO, 0, {*abySSOReq});
    if (!response) return response.error();
    abyServerToken = readSSOResponse(con, *response, "SSO", false);
    if (!abyServerToken) return abyServerToken.error();
    // This follows the same order as the Assign round: a complete context ends the exchange before
    // the reply's token is used.
    if (bComplete) return {};
    if (Error err = con.doGssCall(*abyServerToken, bComplete, abyToken)) return err;
  }
  return {};
}

// The message is the logon parcel with the credentials, then the session options, connect and tail
// parcels. The response's LSN and security policy parcels are stored before the connection is
// marked logged on.
Error runConnect(ostreldaConnection& con, const LogonExchange& exchange, std::string_view sCredentials) {
  const ConParams& params = con.params();
  const config& cfg = con.serverConfig();
  const uint8_t uCAS = cfg.M_uClientAttributesParcelSupport;

  // The parcels after the credentials hold nothing secret: they are built
  // first, so the one buffer of the message can be sized exactly.
  Result<Bytes> abySessOpt = composeSessionOptionsParcel(params.M_sTMode, cfg.M_uCheckWorkloadSupport);
  if (!abySessOpt) return abySessOpt.error();
  Result<Bytes> abyConnect = composeConnectParcel(params);
  if (!abyConnect) return abyConnect.error();
  Bytes abyTail;
  // A support value of 0 sends only the PCLDATA parcel, 1 sends both parcels, and any larger value
  // sends only the attributes parcel.
  if (uCAS <= 1) {
    const std::string sData = composeClientDataText(params.M_sHostName, getOSProcessID(), getOSUserName(),
                                                    getOSProgramBaseName(con.logMask()));
    if (Error err = appendParcelEx(abyTail, false, PCLDATA, {asBytes(sData)})) return err;
  }
  if (uCAS != 0) {
    Result<Bytes> abyAttributes = composeClientAttributesParcel(
        {params, cfg, con.stream(), con.logonFacts().sCertStatus,
         con.logonFacts().sConnectedHostName, con.logonFacts().bBrowserAuth});
    if (!abyAttributes) return abyAttributes.error();
    abyTail.insert(abyTail.end(), abyAttributes->begin(), abyAttributes->end());
  }
  // The logon parcel is never built on its own. Only its size is computed here, and its bytes are
  // written straight into the message buffer below.
  const size_t nLogonParcel = MessageBuilder::parcelSize(sCredentials.size());
  const size_t nBody = nLogonParcel + abySessOpt->size() + abyConnect->size() + abyTail.size();
  if (nBody > kMaxConnectBodyLength) {
    return con.makeDriverError(Error(), "The Connect message body of {} bytes is longer than a message can carry",
                               nBody);
  }

  // The Connect message: one wiping buffer, allocated once at its final
  // size, with head room for the transport's frame header, so the clear
  // credentials are written once and never copied or left in freed memory.
  constexpr size_t nHeadroom = kWebSocketMaxFrameHeaderLength;
  WipingBytes abyBuffer(nHeadroom + kMessageHeaderLength + nBody);
  // p walks the buffer in writing order and must end exactly at the buffer's end. That holds only
  // if parcelSize agrees with what writeParcelHeader writes plus the credentials.
  uint8_t* p = abyBuffer.data() + nHeadroom;
  writeMessageHeader(std::span<uint8_t>(p, kMessageHeaderLength),
                     con.nextMessageHeader(kMessageClassRequest, kMessageKindConnect, kTakeNextRequestNumber),
                     uint32_t(nBody));
  p += kMessageHeaderLength;
  p += writeParcelHeader(p, PCLLOGON, sCredentials.size());
  if (!sCredentials.empty()) std::memcpy(p, sCredentials.data(), sCredentials.size());
  p += sCredentials.size();
  for (const Bytes* pParcels : {&*abySessOpt, &*abyConnect, &abyTail}) {
    if (!pParcels->empty()) std::memcpy(p, pParcels->data(), pParcels->size());
    p += pParcels->size();
  }
  // The message starts nHeadroom bytes in, leaving room for the transport's frame header in front
  // of it.
  Result<Bytes> response = exchange(OutgoingMessage(std::span<uint8_t>(abyBuffer), nHeadroom));
  if (!response) return response.error();
  // An error response ends the logon here, before any of its parcels is examined.
  if (Error err = con.processMessageSuccessOrError(*response, true)) return err;

  // The requested LSN is the default, and a PCLLSN parcel in the response replaces it.
  LogonWriter::recordLogonSequenceNumber(con, params.M_uLogonSequenceNumber);
  Result<std::vector<ByteView>> parcels = getParcelHeadersFromMessage(*response);
  if (!parcels) return malformedResponse(con, "Connect", parcels.error());
  for (ByteView ref : *parcels) {
    const uint16_t uFlavor = cookedParcelFlavor(ref);
    Error err;
    // Other flavors are ignored. A too-short LSN or policy body fails the logon before
    // markLoggedOn.
    if (uFlavor == PCLLSN) err = processLSNParcel(con, ref);
    if (uFlavor == PCLSECURITYPOLICY) err = processSecurityPolicyParcel(con, ref);
    if (err) return err;
  }
  // newOstreldaConnection relies on this: a failure after this point returns the connection
  // together with the error.
  LogonWriter::markLoggedOn(con);
  return {};
}

namespace {

// The host name the mechanism is given: for KRB5 and QZNEGO the name the
// connected address resolves back to (it names the service principal), else
// the host parameter.
std::string mechanismHostName(ostreldaConnection& con) {
  std::string sHost = con.params().M_sHostName;
  const std::string& sMech = con.params().M_sLogMech;
  // Only these two mechanisms, and only with an attached stream, do the reverse lookup. All others
  // use the host parameter as given.
  if ((sMech == "KRB5" || sMech == "QZNEGO") && con.stream()) {
    const std::string sAddress = hostFromAddr(con.stream()->remoteAddr());
    const auto tStart = std::chrono::steady_clock::now();
    Result<std::vector<std::string>> names = currentResolver()->lookupAddr(sAddress);
    if (con.hasTimingLog()) {
      timingLog(fmt::format("Reverse lookup for {} took {} and returned {}", sAddress, formatElapsed(tStart),
                            names ? fmt::format("{} address(es) [{}]", names->size(), fmt::join(*names, " "))
                                  : fmt::format("error {}", names.error().text())));
    }
    if (names && !names->empty()) {
      // The first name wins, with its trailing dots removed: "db.example.com." becomes
      // "db.example.com". A failed or empty answer, or a name made only of dots, keeps the host
      // parameter.
      std::string sName = names->front();
      while (!sName.empty() && sName.back() == '.') sName.pop_back();
      if (!sName.empty()) sHost = std::move(sName);
    }
  }
  OST_DEBUG_LOG(con.logMask(), "Using hostname {}", sHost);
  return sHost;
}

}  // namespace

Error logonConfiguredConnection(ostreldaConnection& con, const LogonExchange& exchange) {
  const ConParams& params = con.params();
  sec::Ostvsso* pSecurity = con.security();
  // logOn attaches the security session before discovery, and every mechanism step below needs it.
  if (!pSecurity) return con.makeDriverError(Error(), "The security session is not available");
  const uint64_t uLog = con.logMask();

  // Mechanism set-up.
  OST_DEBUG_LOG(uLog, "Available mechs {}", pSecurity->FormatAvailableMechs());
  // A token obtained through the browser is the provider's text: it is never
  // taken for a stored-password reference (that would read local files).
  Result<Secret> logData =
      con.logonFacts().bBrowserAuth ? Result<Secret>(params.M_sLogData.clone()) : DecryptPass(con, params.M_sLogData.view(), false);
  if (!logData) return logData.error();
  const Secret sLogData = std::move(*logData);
  // The set-up calls run in this order: user mech info, character set, then negotiation level.
  // Each returns as soon as its major status is not complete.
  sec::QzgssStatus st = pSecurity->GssSetUserMechInfo(params.M_sLogMech, sLogData.view());
  if (st.Major != sec::kMajorComplete) return statusError(con, st, "GssSetUserMechInfo");
  OST_DEBUG_LOG(uLog, "GssSetUserMechInfo SUCCESS");
  st = pSecurity->GssSetMechCharSet(sec::kMechCharSetUtf8);
  if (st.Major != sec::kMajorComplete) return statusError(con, st, "GssSetMechCharSet");
  OST_DEBUG_LOG(uLog, "GssSetMechCharSet SUCCESS");
  st = pSecurity->GssSetGtwNegomechLevel(con.gatewayConfig().M_uNegoMech);
  if (st.Major != sec::kMajorComplete) return statusError(con, st, "GssSetGtwNegomechLevel");
  OST_DEBUG_LOG(uLog, "GssSetGtwNegomechLevel SUCCESS");
  const std::string sHost = mechanismHostName(con);

  // Credentials: every text holding the password is a wiping buffer
  // reserved at its final size.
  const std::string sQuotedUser = params.M_sUserName.empty() ? std::string() : doubleQuote(params.M_sUserName);
  Result<Secret> password = DecryptPass(con, params.M_sPassword.view(), true);
  if (!password) return password.error();
  const Secret sPassword = std::move(*password);
  WipingString sQuotedPassword;
  if (!sPassword.empty()) {
    // Reserves twice the password length plus two, so a 5-byte password reserves 12 bytes and the
    // quoted text is built in place.
    sQuotedPassword.reserve(2 * sPassword.size() + 2);
    appendQuoted(sQuotedPassword, sPassword.view(), '"');
  }
  const bool bMissingCredentials = params.M_sUserName.empty() || sPassword.empty();
  // QZ2 needs both a user name and a password. LDAP also accepts logdata alone, so LDAP with a
  // user, no password and empty logdata fails with 545.
  if (params.M_sLogMech == "QZ2" && bMissingCredentials) {
    return con.makeDriverErrorCode(Error(), 544, "QZ2 logon mechanism requires username and password");
  }
  if (params.M_sLogMech == "LDAP" && bMissingCredentials && sLogData.empty()) {
    return con.makeDriverErrorCode(Error(), 545, "LDAP logon mechanism requires username and password, or logdata");
  }
  uint32_t uMaxTokenSize = 0;
  st = pSecurity->GssInit(sHost, sQuotedUser, sQuotedPassword, &uMaxTokenSize);
  if (st.Major != sec::kMajorComplete) return statusError(con, st, "GssInit");
  OST_DEBUG_LOG(uLog, "GssInit SUCCESS");

  // The exchange uses the context GssInit set up. Only after it is the mechanism actually chosen
  // read.
  if (Error err = runTokenExchange(con, exchange)) return err;

  std::string sMechName;
  st = pSecurity->GssGetActualMechName(&sMechName);
  if (st.Major != sec::kMajorComplete) return statusError(con, st, "GssGetActualMechName");
  OST_DEBUG_LOG(uLog, "GssGetActualMechName SUCCESS sMechName={}", sMechName);
  const bool bGeneratedCredentials = pSecurity->GssGenCredFromLogon();
  OST_DEBUG_LOG(uLog, "GssGenCredFromLogon returned bGeneratedCredentials={}", bGeneratedCredentials);
  WipingString sCredentials;
  // credStringBound sizes the wiping string first, so appendCredString writes the clear
  // credentials into a single allocation.
  sCredentials.reserve(credStringBound(params.M_sUserName, sPassword.view(), params.M_sAccount));
  appendCredString(sCredentials, bGeneratedCredentials, params.M_sUserName, sPassword.view(), params.M_sAccount);
  return runConnect(con, exchange, sCredentials);
}

namespace {

// The logon of a constructed connection: the browser logon when asked for,
// the security session, host discovery, the connect with its certificate
// checks, the config handshake, the mechanism's exchange and Connect, then
// the start-up and DATABASE commands. The socket is left open on success and
// on error (the caller closes it on error).
Error logOn(ostreldaConnection& con) {
  const ConParams& params = con.params();
  const uint64_t uLog = con.logMask();
  // The browser logon runs first. Its failure ends the logon before any security session exists.
  if (params.M_sLogMech == "BROWSER") {
    if (Error err = browserAuth(con)) return err;
  }
  // The security session is attached before anything reaches the network;
  // logonConfiguredConnection requires it.
  con.attachSecurity(sec::NewOstvsso(&con));
  OST_DEBUG_LOG(uLog, "OstvGSS version {} {} {} {}", sec::OstvGSSMajorVersion, sec::OstvGSSMinorVersion,
                sec::OstvGSSMaintVersion, sec::OstvGSSEfixVersion);
  OST_DEBUG_LOG(uLog, "con.m_params={}", formatConParamsForLog(params));

  // A discovery failure ends the logon with no connect attempted.
  Result<std::vector<nameAddress>> addresses = discoverCops(params, CopEnv{uLog, con.sessionNumber(), con.String()});
  if (!addresses) return addresses.error();

  sql::ContextPtr ctx;
  sql::CancelFunc cancel;
  // A timeout of zero leaves ctx and cancel empty. Otherwise the connect, the exchanges and the
  // session commands all share this one deadline.
  if (params.M_uLogonTimeout != 0) {
    std::tie(ctx, cancel) = sql::Context::WithTimeout(nullptr, std::chrono::seconds(params.M_uLogonTimeout));
  }
  // Calls cancel on every return path below, on success or error, whenever a timeout context was
  // made.
  struct CancelOnReturn {
    sql::CancelFunc& cancel;
    ~CancelOnReturn() {
      if (cancel) cancel();
    }
  } cancelOnReturn{cancel};

  // The candidates' own handshakes hand no mechanism parcels to the security
  // session: the handshake on the chosen socket below does that once.
  ConnectRequest req{params, HandshakeEnv{uLog, con.sessionNumber(), con.String()}, nullptr,
                     [&params, &ctx](Stream& stream, const socketAddress& addr, std::string& sCertStatus) {
                       // Revocation downloads stay within the logon's deadline.
                       const NetDeadline tDeadline =
                           ctx && ctx->Deadline() ? *ctx->Deadline() : NetDeadline{};
                       return checkServerCert(params, addr, stream, tDeadline, sCertStatus);
                     },
                     [&con]() {
                       return con.makeMessage(kMessageClassRequest, kMessageKindConfig, 0,
                                              {ByteView(composeClientConfigParcel())});
                     }};
  ConnectOutcome outcome;
  // Ports go in and come back even when connecting fails, as does the attempt count, so both are
  // recorded before errConnect is examined.
  outcome.m_auPorts = LogonWriter::ports(con);
  Error errConnect = connectToHost(req, ctx, *addresses, outcome);
  LogonWriter::recordPorts(con, std::move(outcome.m_auPorts));
  LogonFacts& facts = LogonWriter::facts(con);
  facts.nConnectAttempts = outcome.m_nConnectAttempts;
  if (errConnect) return errConnect;
  if (!outcome.m_socket) return con.makeDriverError(Error(), "Failed to connect to {}", params.M_sHostName);
  con.attachStream(std::move(outcome.m_socket));
  // Both values are read later by the client attributes parcel in runConnect.
  facts.sCertStatus = std::move(outcome.m_sCertStatus);
  facts.sConnectedHostName = std::move(outcome.m_sConnectedHostName);

  // Captures con and ctx by reference, so it is valid only while logOn runs. The handshake, the
  // token exchange and Connect all go through it.
  const LogonExchange exchange = [&con, &ctx](OutgoingMessage message) -> Result<Bytes> {
    ExchangeResult r = con.socketSendAndReceiveContext(con.stream(), ctx, message, false, false);
    if (r.err) return r.err;
    return std::move(r.abyMessage);
  };

  // Config handshake on the chosen socket.
  const Bytes abyConfigParcel = composeClientConfigParcel();
  Result<Bytes> abyConfigRequest = con.makeMessage(kMessageClassRequest, kMessageKindConfig, 0, {abyConfigParcel});
  if (!abyConfigRequest) return abyConfigRequest.error();
  Result<ConfigHandshakeResult> handshake = configMessageHandshake(
      HandshakeEnv{uLog, con.sessionNumber(), con.String()}, con.security(), *abyConfigRequest, exchange);
  if (!handshake) return handshake.error();
  // Stored before logonConfiguredConnection, which reads both the server and the gateway
  // configuration.
  LogonWriter::recordConfig(con, std::move(handshake->m_config), std::move(handshake->m_gtwConfig));
  // With NONE the logon stops here: there is no Connect and no start-up command, and loggedOn
  // stays false. newOstreldaConnection still keeps the connection, because there is no error.
  if (params.M_sLogMech == "NONE") return {};

  if (Error err = logonConfiguredConnection(con, exchange)) return err;

  // Start-up commands, as requests on the logged-on session.
  if (params.M_bRunStartup) {
    // These commands run after markLoggedOn, so a failure here leaves the caller a logged-on
    // connection together with the error.
    if (Error err = con.executeSessionCommand(ctx, "{fn ostrelda_send_run_startup_parcel}")) return err;
  }
  if (!params.M_sDatabase.empty()) {
    // Sent only when a database is named; composeDatabaseCommand decides whether COMMIT is added.
    if (Error err = con.executeSessionCommand(ctx, composeDatabaseCommand(params, con.serverConfig()))) return err;
  }
  return {};
}

}  // namespace

// The connection exists from the start, since every logon step writes into it. On any error
// closeSocketOnError runs first, and only then is the connection kept or dropped.
NewConnectionResult newOstreldaConnection(ConParams params) {
  NewConnectionResult r;
  r.pCon = std::make_unique<ostreldaConnection>(std::move(params));
  ostreldaConnection& con = *r.pCon;
  const VersionTextScope scopeVersion(con.versionText());
  OST_TRACE_LOG(con.logMask(), "> enter newOstreldaConnection {}", con.String());
  r.err = logOn(con);
  if (r.err) con.closeSocketOnError(r.err);
  // Written here, not by a trace scope: the connection may go just below.
  OST_TRACE_LOG(con.logMask(), "< leave newOstreldaConnection {}", con.String());
  // Up to the Connect response a failure returns no connection; after it
  // (a start-up command failed) the connection comes back beside the error.
  if (r.err && !con.loggedOn()) r.pCon.reset();
  return r;
}

}  // namespace ostrelda
