// Handshake token layer and key set-up shared by the Diffie-Hellman
// mechanisms (QZ2, LDAP, JWT).
//
// Fixes the byte layouts of the 16-byte token headers (V1 for handshake
// tokens and for per-message tokens of peers without capability 0x1, V3 with
// a sequence number otherwise) and of the 64-byte init message, reads the
// server's first reply apart, runs the Diffie-Hellman computation and turns
// the shared secret into keys: each negotiated QOP record, in list order,
// takes the next keySize/8 bytes of the secret as both its AES key and its
// HMAC key, and (capability 0x1) the plain digest of that slice as its hash
// key. All integers on the wire are big-endian.
//
// Statuses follow the GSS-API convention: {0, 0} on success, major 0xD0000
// on failure with a shared minor index (SharedMinor) or the crypto layer's
// minor, and an error that wraps the lower layer's error. The readers return
// views into their input, which must outlive them. No key, secret or hash key
// is ever logged.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "security/GsspQop.h"
#include "security/OsdaCrypto.h"
#include "security/Qzgss.h"
#include "security/QzgssLogger.h"
#include "base/BigEndian.h"

namespace ostrelda::sec {

// Peer capability bits.
inline constexpr uint32_t kCapUniqueIvKeyedMic = 0x1;  // "UNIQUEIVKEYEDMIC": V3 headers, hash keys
inline constexpr uint32_t kCapNegotiatedQop = 0x4;     // negotiated (non-legacy) QOP records
inline constexpr uint32_t kCapPrivateTagFormat = 0x10; // private-tag protected messages
inline constexpr uint32_t kOsdaClientCapabilities = 0x15;

inline constexpr size_t kTokenHeaderLength = 16;
inline constexpr size_t kInitMessageLength = 64;
inline constexpr size_t kServerReplyHeadLength = kTokenHeaderLength + kInitMessageLength;

// Header field values.
inline constexpr uint8_t kMsgTypeClientHandshake = 1;
inline constexpr uint8_t kMsgTypeServerReply = 2;
inline constexpr uint8_t kMsgTypePerMessageV1 = 3;
inline constexpr uint8_t kMsgTypePerMessageV3 = 7;
inline constexpr uint8_t kMsgTypePerMessageV3Alt = 8;
inline constexpr uint8_t kByteVarFirst = 1;
inline constexpr uint8_t kByteVarLater = 2;
inline constexpr uint8_t kFlagConfidential = 0x4;

using TokenHeader = std::array<uint8_t, kTokenHeaderLength>;

struct osdaV1TokenHeader {
  uint8_t Version = 0;
  uint8_t MsgType = 0;
  uint8_t ByteVar = 0;
  uint8_t ClientOrServer = 0;
  uint32_t MsgLength = 0;
  uint32_t FQop = 0;
  uint8_t Flags = 0;
};

struct osdaV3TokenHeader {
  uint8_t Version = 0;
  uint8_t MsgType = 0;
  uint8_t Flags = 0;
  uint8_t FQop = 0;
  uint32_t UlMsgLength = 0;
  uint64_t SeqNum = 0;
};

struct osdaInitMessage {
  uint8_t MajorVersion = 0;
  uint8_t MinorVersion = 0;
  uint8_t MaintVersion = 0;
  uint8_t EfixVersion = 0;
  uint32_t PKeyLength = 0;
  uint32_t GKeyLength = 0;
  uint32_t PublicKeyLength = 0;
  uint32_t VerifyDHKeyFlag = 0;
  uint32_t CipherSuitesLength = 0;
  uint32_t EncLogDataLength = 0;
};

// The protection state of one security context.
struct confInteg {
  algDHCtx algDH;
  std::vector<algQOPEx> algQopEx;  // position = QOP number of protected messages
  uint64_t mySeqNum = 0;           // next number this side sends
  uint64_t peerSeqNum = 0;         // next number expected from the peer
  uint32_t cbPKeySize = 0;
  bool conf = false;
  bool integ = false;
  bool verifyDHKey = false;
  bool replay = false;
  bool sequence = false;
  bool deleg = false;
  bool mutual = false;
  bool protReady = false;
};

// Builds a 16-byte header: the V3 layout when fCapabilities has 0x1 and
// msgType is 7 or 8 (version must then be 3), else the V1 layout, whose FQop
// carries fCapabilities only in a side's first handshake token.
QzgssStatus osdaIntBuildTokenHdr(QzgssLogger* logger, uint8_t version, uint8_t msgType, uint8_t byteVar,
                                 uint32_t fCapabilities, uint8_t reqFlags, uint32_t fQop, uint32_t tokenLength,
                                 uint64_t seqNum, TokenHeader* pTokenHdr);

// Writes the library version into *osdaInitMsg and serialises it (64 bytes).
QzgssStatus osdaIntBuildInitMsg(QzgssLogger* logger, osdaInitMessage* osdaInitMsg, Bytes* pInitMsg);

// The first handshake token of QZ2 and LDAP: V1 header (type 1, byte
// variable 1, fCapabilities, length 64 + offer), the init message with the
// offer's length and the fixed cipher-suite offer. Failure: {0xD0000,
// 0xE1000089} with the builder's error.
QzgssStatus osdaIntBuildFirstToken(QzgssLogger* logger, uint32_t fCapabilities, Bytes* pOut);

// Reads and checks the first 80 bytes of a server handshake reply.
QzgssStatus osdaIntRetrieveHeadersV1(ByteView in, osdaV1TokenHeader* pTokHdr, osdaInitMessage* pInitMsg);
// P, G and the server's public key (views into in).
QzgssStatus osdaIntRetrievePGAndPublicKeys(const osdaInitMessage& initMsg, ByteView in, ByteView* pValue,
                                           ByteView* gValue, ByteView* peerPublicKey);
// The QOP list that follows the server's public key (a view into in).
QzgssStatus osdaIntRetrieveQOPs(const osdaInitMessage& initMsg, ByteView in, ByteView* qOPs);

// The smallest Diffie-Hellman prime accepted from a server, in bits (the
// size the client's offer asks for).
inline constexpr int kMinDhPrimeBits = 2048;

// Checks the Diffie-Hellman values a server sends before any key is made:
// P odd and at least kMinDhPrimeBits bits, 2 <= G <= P-2 (the upper bound of
// P is the crypto context's, see algDHCtx::storeKeys). Returns the fault
// (never a value) or none; each mechanism reports it with its own
// bad-argument status.
Error osdaCheckDHParams(ByteView pValue, ByteView gValue);

// Stores P and G, makes the key pair and the shared secret; *pPublicKey is
// the client public key, len(P) bytes.
QzgssStatus osdaComputeKeys(QzgssLogger* logger, algDHCtx* algDH, ByteView pValue, ByteView gValue,
                            ByteView peerPublicKey, Bytes* pPublicKey);

// Key set-up over the negotiated list (algDH may be null: minor 3).
QzgssStatus osdaIntSetAlgCtx(QzgssLogger* logger, algDHCtx* algDH, std::vector<algQOPEx>* algQopEx,
                             uint32_t peerCapabilities);

// Header accessors; each needs at least 16 bytes.
QzgssStatus osdaIntSetMsgLength(uint32_t msgLength, std::span<uint8_t> tokenHdr);
QzgssStatus osdaIntGetFlags(ByteView tokenHdr, uint8_t* pFlags);
QzgssStatus osdaIntGetVersion(ByteView tokenHdr, uint32_t* pVersion);
QzgssStatus osdaIntGetMsgType(ByteView tokenHdr, uint32_t* pMsgType);
QzgssStatus osdaIntGetSequenceNumber(ByteView tokenHdrV3, uint64_t* pSeqNum);
QzgssStatus osdaIntGetQOP(ByteView tokenHdr, uint32_t* pQop);

// The algorithm fields of a record by name, for DEBUG lines (never keys).
std::string osdaQopText(const algQOPEx& qop);
std::string osdaAlgQopText(const algQOP& qop);

// Big-endian helpers.
inline uint32_t osdaGetU32(const uint8_t* p) {
  return readBE32(p);
}
inline void osdaPutU32(uint8_t* p, uint32_t u) {
  writeBE32(p, u);
}
inline uint64_t osdaGetU64(const uint8_t* p) { return (uint64_t{osdaGetU32(p)} << 32) | osdaGetU32(p + 4); }
inline void osdaPutU64(uint8_t* p, uint64_t u) {
  osdaPutU32(p, static_cast<uint32_t>(u >> 32));
  osdaPutU32(p + 4, static_cast<uint32_t>(u));
}

}  // namespace ostrelda::sec
