// Per-message protection of the Diffie-Hellman mechanisms (QZ2, LDAP, JWT).
//
// osdaWrap protects one message with a negotiated QOP record and osdaUnwrap
// reverses it. Peers with capability 0x10 get the private-tag format:
//   0xE0 { 0xC0 body, 0xE1 { 0xC0..0xC5 header parts }, [0xC2 MAC], [0xC3 GCM tag] }
// where the body is the message (integrity only, MAC over message ‖ header)
// or the encryption of message ‖ header (MAC over the ciphertext except in
// modes 8 and 9, GCM tag in modes 5, 8, 9; the IV is the header, or header
// bytes 4-15 in mode 9). Other peers get the older format, in which the
// 16-byte header travels as a trailer and integrity rests on a digest of
// message ‖ hashKey ‖ header; it requires capability 0x1.
//
// Peers with capability 0x1 get V3 headers carrying mySeqNum; a successful
// wrap advances mySeqNum and a successful unwrap advances peerSeqNum by one,
// reporting replays and gaps in the supplementary major bits (0x2 duplicate,
// 0x4 old, 0x8 unsequenced, 0x10 gap) with the message delivered. A failure
// changes neither number and returns no message.
//
// An encrypted message carries an encrypted copy of its header; unwrap
// refuses a message whose received header differs from that copy.
// Statuses follow the GSS-API convention (Qzgss.h); minors are shared minor
// indexes or crypto-layer codes. The wrap writes its output in one buffer.
#pragma once

#include <cstdint>
#include <span>

#include "security/OsdaAsn1.h"
#include "security/OsdaUtil.h"

namespace ostrelda::sec {

// Minors of this layer besides the shared indexes.
inline constexpr uint32_t kMinorArgInvalid = 0xE10000CD;

QzgssStatus osdaWrap(QzgssLogger* myLogger, confInteg* myCI, uint32_t peerCapabilities, int confReqFlag,
                     uint32_t qopReq, ByteView in, int* pConfState, Bytes* pOut);

QzgssStatus osdaUnwrap(QzgssLogger* myLogger, confInteg* myCI, uint32_t peerCapabilities, ByteView in,
                       int* pConfState, uint32_t* pQopState, Bytes* pOut);

// A mechanism's gsspWrap / gsspUnwrap over the layer above: the minor
// passes through the mechanism's map, and a failure gets an error and the
// DEBUG line pcFailText.
QzgssStatus osdaMechWrap(QzgssLogger* logger, confInteg* cI, uint32_t peerCapabilities, const MinorStatusMap& map,
                         const char* pcFailText, int confReqFlag, uint32_t qopReq, ByteView in, int* pConfState,
                         Bytes* pOut);
QzgssStatus osdaMechUnwrap(QzgssLogger* logger, confInteg* cI, uint32_t peerCapabilities, const MinorStatusMap& map,
                           const char* pcFailText, ByteView in, int* pConfState, uint32_t* pQopState, Bytes* pOut);

// The cryptographic work of the private-tag format. The header's length
// field is set in place.
QzgssStatus osdaGenericNewWrap(QzgssLogger* logger, std::span<uint8_t> tokenHdr, const algQOP& qop, ByteView inMsg,
                               Bytes* pOutMsg, Bytes* pOutMac, Bytes* pAuthTag);
QzgssStatus osdaGenericNewUnwrap(QzgssLogger* logger, ByteView tokenHdr, const algQOP& qop, ByteView inMsg,
                                 ByteView inMac, ByteView authTag, Bytes* pOutMsg);

// The TLV layer of the private-tag format. Decoding returns views into the
// input (message, MAC, tag; possibly empty MAC and tag) and the header's 16 bytes.
QzgssStatus osdaCryptoASN1Encode(ByteView message, ByteView tokenHdr, ByteView hmac, ByteView authTag,
                                 Bytes* pWrappedMsg);
QzgssStatus osdaCryptoASN1Decode(ByteView wrappedMsg, ByteView* pMessage, TokenHeader* pTokenHdr, ByteView* pHmac,
                                 ByteView* pAuthTag);
QzgssStatus osdaASN1EncodeHdr(ByteView tokenHdr, Bytes* pWrappedHdr);
QzgssStatus osdaASN1DecodeHdr(const asn1Value& tokenHdrParcel, TokenHeader* pTokenHdr);

// The opening checks of either format's wrap and unwrap: the header's flags
// ({0xD0000, 2} when the header is short) and the record's digest context
// ({0xD0000, 0xE40000CB}); the names label the DEBUG lines.
QzgssStatus osdaFlagsAndDigest(QzgssLogger* logger, ByteView tokenHdr, const algQOP& qop, const char* pcFlagsWho,
                               const char* pcDigestWho, uint8_t* pFlags);

// The older format. The wrap sets the header's length field in place.
QzgssStatus osdaGenericOldWrap(QzgssLogger* logger, std::span<uint8_t> tokenHdr, const algQOP& qop, ByteView inMsg,
                               ByteView hashKey, uint32_t peerCapabilities, Bytes* pOutMsg);
QzgssStatus osdaGenericOldUnwrap(QzgssLogger* logger, const algQOP& qop, ByteView inMsg, ByteView hashKey,
                                 uint32_t peerCapabilities, Bytes* pOutMsg);

}  // namespace ostrelda::sec
