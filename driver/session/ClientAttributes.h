// The client-attributes parcel of the Connect message.
//
// composeClientAttributesParcel describes the client to the database as one
// CLIENTATTRIBUTES parcel: numbered items (u16 number, u16 length, value),
// always in the same order, ending with the item 0x7FFF of length 0. Texts
// are the byte 0xBF followed by UTF-8 cut to 500 characters (a byte that does
// not decode counts as one character); numbers are u16, letters one ASCII
// byte. Nothing here fails for want of a value: unknown texts are empty, the
// program path "-", the certificate status "U", ports 0. Reads its inputs
// only; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "driver/protocol/Framing.h"
#include "base/Error.h"

namespace ostrelda {

struct ConParams;
struct config;
class Stream;

inline constexpr size_t kMaxClientAttributeChars = 500;
inline constexpr uint16_t kClientAttributesEnd = 0x7FFF;

struct ClientAttributesInput {
  const ConParams& params;
  const config& cfg;                   // the config response of the connection
  const Stream* pSocket = nullptr;     // the connection's socket: addresses and TLS
  // From the connection's logon facts.
  std::string_view sCertStatus;
  std::string_view sConnectedHostName;
  bool bBrowserAuth = false;
};

// Appends one text item: number, length (bytes of the cut text + 1), 0xBF, the cut text.
void serializeStringAttribute(Bytes& aby, uint16_t uNumber, std::string_view s);

// The settings text of attribute 30 (before its cut): "client_extraGO=...;BA=Y;".
std::string composeClientSettingsText(const ClientAttributesInput& in);

// The protection letter of attribute 58: V, C, R, E/U or F/H.
char clientProtectionLetter(int nSSLModeLevel, bool bTLSSocket, bool bEncryptData);

// The whole parcel, header included.
Result<Bytes> composeClientAttributesParcel(const ClientAttributesInput& in);

}  // namespace ostrelda
