/*
 * Builds the client attributes parcel sent to the gateway as a list of entries: a two-byte
 * attribute number, a two-byte length, then the value. String values start with a UTF-8 charset
 * byte and are cut to kMaxClientAttributeChars characters. composeClientAttributesParcel gathers
 * host, process, user, program, platform, version, a settings text, local and remote addresses and
 * a protection letter, ends the list with kClientAttributesEnd and a zero length, and wraps it
 * with makeParcelEx.
 */
#include "driver/session/ClientAttributes.h"

#include <fmt/format.h>

#include "driver/net/SocketAddress.h"
#include "driver/net/Stream.h"
#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Errors.h"
#include "driver/session/ConParams.h"
#include "driver/session/Config.h"
#include "base/Platform.h"
#include "base/Bytes.h"
#include "base/Numbers.h"
#include "base/OSUtil.h"
#include "base/Text.h"

namespace ostrelda {

namespace {

void appendU16(Bytes& aby, uint16_t u) {
  const auto a = twoBytes(u);
  aby.insert(aby.end(), a.begin(), a.end());
}

// A number attribute always has length 2, so its value takes exactly two bytes after the header.
void appendNumberAttribute(Bytes& aby, uint16_t uNumber, uint16_t uValue) {
  appendU16(aby, uNumber);
  appendU16(aby, 2);
  appendU16(aby, uValue);
}

void appendLetterAttribute(Bytes& aby, uint16_t uNumber, char c) {
  appendU16(aby, uNumber);
  appendU16(aby, 1);
  aby.push_back(static_cast<uint8_t>(c));
}

// A missing port, or one that is not a valid 16-bit decimal, gives 0 rather than an error.
uint16_t portOf(const std::string& sAddr) {
  const ParsedNumber<uint16_t> n = parse10Uint16(portFromAddr(sAddr));
  return n.err ? 0 : n.value;
}

// TMode "DEFAULT" follows the gateway config's default semantics; any TMode other than "ANSI" or
// "DEFAULT" gives transaction mode.
bool isAnsiMode(const ConParams& params, const config& cfg) {
  return params.M_sTMode == "ANSI" || (params.M_sTMode == "DEFAULT" && cfg.M_sDefaultTransactionSemantics == "A");
}

}  // namespace

void serializeStringAttribute(Bytes& aby, uint16_t uNumber, std::string_view s) {
  // Cutting at a rune boundary keeps multi-byte characters whole; the length field counts the
  // charset byte plus the bytes kept.
  const std::string_view sCut = substringToRune(s, kMaxClientAttributeChars);
  appendU16(aby, uNumber);
  appendU16(aby, static_cast<uint16_t>(sCut.size() + 1));  // 500 characters of at most 4 bytes fit
  aby.push_back(kCharsetCodeUTF8);
  aby.insert(aby.end(), sCut.begin(), sCut.end());
}

std::string composeClientSettingsText(const ClientAttributesInput& in) {
  const ConParams& p = in.params;
  // Caller-supplied extra text comes first, unchanged; LOB and SIP are "Y" only when both the
  // parameter and the gateway config allow them, and an empty certificate status becomes "U".
  return fmt::format("{}GO={};SCS=UTF8;CCS=UTF8;LOB={};SIP={};TM={};ENC={};DP={};HP={};SSL={};SSLM={};CERT={};BA={};",
                     p.M_sClientExtra, G_sRuntime, yn(p.M_bLOBSupport && in.cfg.M_uMultipartParcelAndLOBSupport != 0),
                     yn(p.M_bSIPSupport && in.cfg.M_uSIPResponseSupport != 0), isAnsiMode(p, in.cfg) ? "A" : "T",
                     yn(p.M_bEncryptData), p.M_uDbsPort, p.M_uHTTPSPort, p.m_nSSLModeLevel, p.M_sSSLMode,
                     in.sCertStatus.empty() ? std::string_view("U") : in.sCertStatus, yn(in.bBrowserAuth));
}

// The order decides the letter: level 6 gives 'V' even on a TLS socket, and a TLS socket at level
// 1 gives 'R', not 'E' or 'U'; level 3 without TLS gives 'F' or 'H'.
char clientProtectionLetter(int nSSLModeLevel, bool bTLSSocket, bool bEncryptData) {
  if (nSSLModeLevel == 6) return 'V';
  if (nSSLModeLevel == 5) return 'C';
  if (bTLSSocket) return 'R';
  if (nSSLModeLevel == 1 || nSSLModeLevel == 2) return bEncryptData ? 'E' : 'U';
  return bEncryptData ? 'F' : 'H';
}

Result<Bytes> composeClientAttributesParcel(const ClientAttributesInput& in) {
  const ConParams& p = in.params;
  std::string sProgram = getOSProgramName(p.M_uLog);
  if (!p.M_sClientStack.empty()) sProgram += " " + p.M_sClientStack;
  if (const std::string sModules = simpleCallStack(" "); !sModules.empty()) sProgram += " " + sModules;

  // Without a socket both addresses are empty, so both port attributes become 0.
  const std::string sLocal = in.pSocket ? in.pSocket->localAddr() : std::string();
  const std::string sRemote = in.pSocket ? in.pSocket->remoteAddr() : std::string();

  Bytes aby;
  aby.reserve(1024);
  serializeStringAttribute(aby, 7, p.M_sHostName);
  serializeStringAttribute(aby, 8, fmt::format("{}", getOSProcessID()));
  serializeStringAttribute(aby, 9, getOSUserName());
  serializeStringAttribute(aby, 10, sProgram);
  serializeStringAttribute(aby, 11, coalesce(p.M_sClientOsName, G_sPlatform));
  serializeStringAttribute(aby, 22, coalesce(p.M_sClientVmName, G_sRuntime));
  serializeStringAttribute(aby, 28, coalesce(p.M_sClientKind, "G"));
  serializeStringAttribute(aby, 29, getVersionNumber());
  serializeStringAttribute(aby, 30, composeClientSettingsText(in));
  serializeStringAttribute(aby, 31, hostFromAddr(sLocal));
  appendNumberAttribute(aby, 32, portOf(sLocal));
  serializeStringAttribute(aby, 33, hostFromAddr(sRemote));
  appendNumberAttribute(aby, 34, portOf(sRemote));
  // Attribute 45 is sent only when the host actually connected to differs from the configured host
  // name.
  if (!in.sConnectedHostName.empty() && in.sConnectedHostName != p.M_sHostName)
    serializeStringAttribute(aby, 45, in.sConnectedHostName);
  appendLetterAttribute(aby, 58,
                        clientProtectionLetter(p.m_nSSLModeLevel, in.pSocket && in.pSocket->isTLS(), p.M_bEncryptData));
  // The end marker has a zero length and no value.
  appendU16(aby, kClientAttributesEnd);
  appendU16(aby, 0);
  return makeParcelEx(false, PCLCLIENTATTRIBUTES, {ByteView(aby)});
}

}  // namespace ostrelda
