// The byte codec of the JWT mechanism's tokens.
//
// All tokens are private-class TLV items (makeASN1Value: 0xC0+n primitive,
// 0xE0+n constructed, DER definite lengths, big-endian integers):
//   header          E0 { C0 version, C1 msgType, C2 clientOrServer,
//                        C3 capabilities (minimal integer), C4 requestFlags }
//   client info     E0 { header, C1 cipher-suite offer }
//   key exchange    E1 { C0 00, E1 { C2 public key } }
//   JWT payload     E0 { C0 token }
//   encrypted JWT   E2 { header, key exchange, C2 protected payload }
//   server info     E1 { E0 header, E1 key exchange with E1 { C0 P, C1 G,
//                        C2 public key }, element of tag number 2 holding the
//                        QOP list }
// Encoders given an empty value fail with {0xD0000, 0xE10000CD}. Decoders
// never read past their input; they fail with major 0xD0000 and the JWT
// minor codes below, the views they return point into their input.
#pragma once

#include <cstdint>
#include <string_view>

#include "security/Gssp.h"
#include "security/OsdaAsn1.h"
#include "security/Qzgss.h"

namespace ostrelda::sec {

// Minor codes of the JWT mechanism.
inline constexpr uint32_t kMinorJwtContinue = 0x23000463;
inline constexpr uint32_t kMinorJwtBadArg = 0xE300044E;          // An argument was not valid.
inline constexpr uint32_t kMinorJwtEmptyServerInfo = 0xE3000454; // Empty ServerInfoToken
inline constexpr uint32_t kMinorJwtEmptyKeyExchange = 0xE3000455;
inline constexpr uint32_t kMinorJwtEmptyDhParams = 0xE3000456;
inline constexpr uint32_t kMinorJwtInputInvalid = 0xE300045B;    // The input is NULL or invalid
inline constexpr uint32_t kMinorJwtTokenNotExpected = 0xE300045C;
inline constexpr uint32_t kMinorJwtNoCred = 0xE300045E;          // JWT credentials not found.
inline constexpr uint32_t kMinorJwtTokenNotFound = 0xE300045F;   // JWT token not found.
inline constexpr uint32_t kMinorJwtInternal = 0xE3000465;        // JWT internal failure.
inline constexpr uint32_t kMinorJwtKeyExchangeAlg = 0xE3000467;
// Raw minors of jwtParseToken (no text).
inline constexpr uint32_t kMinorJwtTokenMissing = 0x10;
inline constexpr uint32_t kMinorJwtMultipleTokens = 0x1A;

struct jwtTokenHeader {
  uint8_t version = 0;
  uint8_t msgType = 0;
  uint8_t clientOrServer = 0;
  uint32_t capabilities = 0;
  uint8_t requestFlags = 0;
};

// The database's server-info token taken apart (views into the token).
struct jwtServerInfo {
  jwtTokenHeader header;
  ByteView p;
  ByteView g;
  ByteView publicKey;
  ByteView qopList;
};

Bytes jwtEncodeHdr(const jwtTokenHeader& header);
QzgssStatus jwtEncodeKeyExchange(ByteView publicKey, Bytes* pOut);
QzgssStatus jwtEncodeJWT(std::string_view token, Bytes* pOut);
QzgssStatus jwtEncodeEncryptedJWT(const jwtTokenHeader& header, ByteView publicKey, ByteView payload, Bytes* pOut);
QzgssStatus jwtEncodeClientInfo(const jwtTokenHeader& header, ByteView offer, Bytes* pOut);

QzgssStatus jwtDecodeHdr(const asn1Value& element, jwtTokenHeader* pHeader);
QzgssStatus jwtDecodeKeyExchange(const asn1Value& element, ByteView* pP, ByteView* pG, ByteView* pPublicKey);
QzgssStatus jwtDecodeServerInfo(ByteView token, jwtServerInfo* pInfo);

}  // namespace ostrelda::sec
