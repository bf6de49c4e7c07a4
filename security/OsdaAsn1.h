// Tag-length-value items in ASN.1 DER form and object identifiers.
//
// makeASN1Value writes one item with a definite, minimal length.
// readASN1Values splits bytes into consecutive DER items, recursing into
// constructed ones. The reader accepts only definite, minimally encoded
// lengths, bounds the nesting depth (kMaxAsn1Depth) and checks every length
// against the bytes that remain, so malformed input yields an error and never
// a crash. Tags above 30 (multi-byte tag numbers) are accepted as in DER.
//
// Object identifiers are lists of arcs; their DER content encoding and dotted
// text are provided here for the trailer and the mechanism registry.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "security/Qzgss.h"

namespace ostrelda::sec {

inline constexpr int kMaxAsn1Depth = 32;
// The class number of a private tag (asn1Item::byClass).
inline constexpr uint8_t kAsn1ClassPrivate = 3;

// One parsed DER item.
struct asn1Item {
  uint8_t byClass = 0;          // 0 universal, 1 application, 2 context, 3 private
  uint64_t uTag = 0;            // tag number
  bool bConstructed = false;
  std::span<const uint8_t> abyBody;  // content bytes (view into the input)
  std::span<const uint8_t> abyFull;  // tag, length and content (view into the input)
};

// One node of a parsed tree: the item and, for a constructed item, its content parsed.
struct asn1Value {
  asn1Item parent;
  std::vector<asn1Value> children;
};

// Tag byte, DER definite length, body.
std::vector<uint8_t> makeASN1Value(uint8_t byTag, std::span<const uint8_t> abyBody);
// Appends encoded items to a body being built.
inline void appendASN1(std::vector<uint8_t>* pOut, std::span<const uint8_t> aby) {
  pOut->insert(pOut->end(), aby.begin(), aby.end());
}

// Parses consecutive DER items until the input is used up. On the first
// error, *pValues holds the items completed so far and the error is returned.
// The views in the result point into abyInput, which must outlive them.
Error readASN1Values(std::span<const uint8_t> abyInput, std::vector<asn1Value>* pValues);

// The smallest big-endian form of an unsigned value: its 8 bytes with
// leading zero bytes dropped while more than one byte is left and the byte
// after the zero has its top bit clear (0 -> 00, 0xD0000 -> 0D 00 00,
// 0xE3000414 -> 00 E3 00 04 14).
std::vector<uint8_t> minimalUintBytes(uint64_t uValue);

// Unsigned big-endian payload of 1..8 bytes whose first byte has its top bit clear.
QzgssStatus readASN1Uint64Payload(std::span<const uint8_t> aby, uint64_t* puValue);
// First four bytes big-endian (shorter payloads left-padded with zeros); empty is refused.
QzgssStatus readASN1Uint32(std::span<const uint8_t> aby, uint32_t* puValue);

using ObjectIdentifier = std::vector<uint64_t>;

// Decodes the content bytes of a DER OBJECT IDENTIFIER (wrapped as tag 0x06
// with a one-byte length, so 128 bytes or more never decode).
QzgssStatus readASN1ObjectIdentifier(std::span<const uint8_t> aby, ObjectIdentifier* pOid);
// Strict decoding of OID content bytes (minimal base-128 arcs, at least one byte).
Result<ObjectIdentifier> decodeOidContent(std::span<const uint8_t> aby);
// The DER content bytes of an identifier with at least two arcs (first arc 0..2).
Result<std::vector<uint8_t>> encodeOidContent(const ObjectIdentifier& oid);
// Dotted text, e.g. "1.2.840.113554.1.2.2".
std::string oidToString(const ObjectIdentifier& oid);

}  // namespace ostrelda::sec
