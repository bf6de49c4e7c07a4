/*
 * Encodes and decodes ASN.1 DER items and object identifiers over byte spans. readASN1Values
 * drives readValues, which calls readOneItem repeatedly to split one tag, length and body off the
 * input and recurses into the body of each constructed item, one depth level per nesting. The
 * resulting items are views into the caller's buffer. makeASN1Value is the writing side and takes
 * single-byte tags only. OID content is decoded through readBase128 and encoded through
 * appendBase128, with the first two arcs folded into one number: 40 times the first plus the
 * second.
 */
#include "security/OsdaAsn1.h"

#include <climits>

namespace ostrelda::sec {
namespace {

// Reads one item at abyIn[*pnPos]; on success advances *pnPos.
Error readOneItem(std::span<const uint8_t> abyIn, size_t* pnPos, asn1Item* pItem) {
  // Works on a local copy of the position, so a failed read leaves *pnPos untouched; nStart marks
  // the tag byte so that abyFull can span the whole item.
  size_t nPos = *pnPos;
  const size_t nStart = nPos;
  const size_t nSize = abyIn.size();
  if (nPos >= nSize) return Error::make("asn1: truncated tag");
  uint8_t byTag = abyIn[nPos++];
  // The top two bits are the class and bit 0x20 is the constructed flag; all five low bits set
  // announce the multi-byte tag-number form.
  pItem->byClass = byTag >> 6;
  pItem->bConstructed = (byTag & 0x20) != 0;
  uint64_t uTag = byTag & 0x1F;
  if (uTag == 0x1F) {
    // High tag number form: base-128, minimal, at least 31, at most 4 bytes.
    uTag = 0;
    int nBytes = 0;
    for (;;) {
      if (nPos >= nSize) return Error::make("asn1: truncated tag");
      uint8_t by = abyIn[nPos++];
      // A first byte of 0x80 would only contribute a leading zero group. The four-byte limit caps
      // the tag number at 28 bits.
      if (nBytes == 0 && by == 0x80) return Error::make("asn1: non-minimal tag");
      if (++nBytes > 4) return Error::make("asn1: tag number too large");
      uTag = (uTag << 7) | (by & 0x7F);
      if ((by & 0x80) == 0) break;
    }
    // Numbers below 31 fit the one-byte form, so DER forbids their long form; for example 1F 1E is
    // refused.
    if (uTag < 0x1F) return Error::make("asn1: non-minimal tag");
  }
  pItem->uTag = uTag;

  if (nPos >= nSize) return Error::make("asn1: truncated length");
  uint8_t byLen = abyIn[nPos++];
  size_t nLen = 0;
  // Short form: a byte below 0x80 is the length itself. Long form: its low seven bits count the
  // length octets that follow, so 82 01 2C gives 300.
  if (byLen < 0x80) {
    nLen = byLen;
  } else {
    size_t nOctets = byLen & 0x7F;
    if (nOctets == 0) return Error::make("asn1: indefinite length found (not DER)");
    if (nOctets > sizeof(uint32_t)) return Error::make("asn1: length too large");
    // Comparing against the remaining bytes by subtraction cannot overflow, because nPos never
    // exceeds nSize here.
    if (nSize - nPos < nOctets) return Error::make("asn1: truncated length");
    // A leading zero octet, or a long-form value below 0x80, means a shorter encoding existed; 81
    // 7F is refused because 7F fits the short form.
    if (abyIn[nPos] == 0) return Error::make("asn1: superfluous leading zeros in length");
    for (size_t i = 0; i < nOctets; ++i) nLen = (nLen << 8) | abyIn[nPos++];
    if (nLen < 0x80) return Error::make("asn1: non-minimal length");
  }
  // The body must fit in the bytes that remain; this is written as a subtraction so that a huge
  // nLen cannot wrap the sum.
  if (nLen > nSize - nPos) return Error::make("asn1: data truncated");
  pItem->abyBody = abyIn.subspan(nPos, nLen);
  pItem->abyFull = abyIn.subspan(nStart, nPos + nLen - nStart);
  *pnPos = nPos + nLen;
  return Error();
}

Error readValues(std::span<const uint8_t> abyIn, int nDepth, std::vector<asn1Value>* pValues) {
  // The top level is depth 0 and each constructed body is read at nDepth + 1, so bodies nested
  // down to depth 32 parse and one level deeper fails.
  if (nDepth > kMaxAsn1Depth) return Error::make("asn1: nesting too deep");
  size_t nPos = 0;
  while (nPos < abyIn.size()) {
    asn1Value value;
    // On any error the half-built value is dropped, so *pValues keeps only items that were parsed
    // completely, children included.
    if (Error err = readOneItem(abyIn, &nPos, &value.parent)) return err;
    if (value.parent.bConstructed) {
      if (Error err = readValues(value.parent.abyBody, nDepth + 1, &value.children)) return err;
    }
    pValues->push_back(std::move(value));
  }
  return Error();
}

// One base-128 arc at aby[*pnPos]: minimal, at most 31 bits.
Error readBase128(std::span<const uint8_t> aby, size_t* pnPos, uint64_t* puValue) {
  uint64_t u = 0;
  for (int nShifted = 0; *pnPos < aby.size(); ++nShifted) {
    // At most five bytes (35 bits) are read; the check below then limits the arc to 31 bits.
    if (nShifted == 5) return Error::make("asn1: base 128 integer too large");
    uint8_t by = aby[(*pnPos)++];
    if (nShifted == 0 && by == 0x80) return Error::make("asn1: integer is not minimally encoded");
    u = (u << 7) | (by & 0x7F);
    if ((by & 0x80) == 0) {
      // Running out of bytes while the continuation bit is still set falls through to the
      // truncation error.
      if (u > static_cast<uint64_t>(INT32_MAX)) return Error::make("asn1: base 128 integer too large");
      *puValue = u;
      return Error();
    }
  }
  return Error::make("asn1: truncated base 128 integer");
}

// Splits the value into 7-bit groups, least significant first, and writes them in reverse with
// 0x80 set on all but the last; 840 becomes 86 48 and 0 becomes a single 00. Ten slots hold every
// group of a 64-bit value.
void appendBase128(std::vector<uint8_t>* pOut, uint64_t u) {
  uint8_t aby[10];
  int n = 0;
  do {
    aby[n++] = static_cast<uint8_t>(u & 0x7F);
    u >>= 7;
  } while (u != 0);
  while (n > 0) {
    --n;
    pOut->push_back(static_cast<uint8_t>(aby[n] | (n > 0 ? 0x80 : 0)));
  }
}

}  // namespace

std::vector<uint8_t> makeASN1Value(uint8_t byTag, std::span<const uint8_t> abyBody) {
  std::vector<uint8_t> out;
  out.reserve(abyBody.size() + 10);
  out.push_back(byTag);
  const size_t nLen = abyBody.size();
  if (nLen < 0x80) {
    out.push_back(static_cast<uint8_t>(nLen));
  } else {
    // Counts the significant bytes of the length: 300 needs two and is written 82 01 2C.
    int nOctets = 0;
    for (size_t n = nLen; n != 0; n >>= 8) ++nOctets;
    out.push_back(static_cast<uint8_t>(0x80 + nOctets));
    for (int i = nOctets - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(nLen >> (8 * i)));
  }
  out.insert(out.end(), abyBody.begin(), abyBody.end());
  return out;
}

Error readASN1Values(std::span<const uint8_t> abyInput, std::vector<asn1Value>* pValues) {
  pValues->clear();
  return readValues(abyInput, 0, pValues);
}

QzgssStatus readASN1Uint64Payload(std::span<const uint8_t> aby, uint64_t* puValue) {
  *puValue = 0;
  // The top-bit rule refuses payloads that a DER INTEGER reading would treat as negative; more
  // than 8 bytes cannot fit a uint64_t.
  if (aby.empty() || aby.size() > 8 || (aby[0] & 0x80) != 0) return qzgssFail(kMajorFailure, 0);
  uint64_t u = 0;
  for (uint8_t by : aby) u = (u << 8) | by;
  *puValue = u;
  return qzgssOk();
}

std::vector<uint8_t> minimalUintBytes(uint64_t uValue) {
  std::vector<uint8_t> out(8);
  for (int i = 7; i >= 0; --i, uValue >>= 8) out[static_cast<size_t>(i)] = static_cast<uint8_t>(uValue);
  size_t nDrop = 0;
  while (out.size() - nDrop > 1 && out[nDrop] == 0 && (out[nDrop + 1] & 0x80) == 0) ++nDrop;
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(nDrop));
  return out;
}

QzgssStatus readASN1Uint32(std::span<const uint8_t> aby, uint32_t* puValue) {
  *puValue = 0;
  if (aby.empty()) return qzgssFail(kMajorFailure, 0);
  uint32_t u = 0;
  // Bytes after the fourth are ignored; the payload 01 02 yields 0x0102.
  size_t n = aby.size() < 4 ? aby.size() : 4;
  for (size_t i = 0; i < n; ++i) u = (u << 8) | aby[i];
  *puValue = u;
  return qzgssOk();
}

Result<ObjectIdentifier> decodeOidContent(std::span<const uint8_t> aby) {
  if (aby.empty()) return Error::make("asn1: zero length OBJECT IDENTIFIER");
  ObjectIdentifier oid;
  size_t nPos = 0;
  uint64_t u = 0;
  if (Error err = readBase128(aby, &nPos, &u)) return err;
  // The first arc number holds two arcs: 0x2A (42) becomes 1.2, and values of 80 or more belong to
  // arc 2, so 0x51 (81) becomes 2.1.
  if (u < 80) {
    oid.push_back(u / 40);
    oid.push_back(u % 40);
  } else {
    oid.push_back(2);
    oid.push_back(u - 80);
  }
  while (nPos < aby.size()) {
    if (Error err = readBase128(aby, &nPos, &u)) return err;
    oid.push_back(u);
  }
  return oid;
}

QzgssStatus readASN1ObjectIdentifier(std::span<const uint8_t> aby, ObjectIdentifier* pOid) {
  pOid->clear();
  // The content must fit behind a one-byte short-form length, so 128 bytes or more are refused
  // before decoding.
  if (aby.size() >= 0x80) {
    return qzgssFail(kMajorFailure, 0, Error::make("asn1: object identifier too long"));
  }
  Result<ObjectIdentifier> oid = decodeOidContent(aby);
  if (!oid) return qzgssFail(kMajorFailure, 0, oid.error());
  *pOid = std::move(*oid);
  return qzgssOk();
}

Result<std::vector<uint8_t>> encodeOidContent(const ObjectIdentifier& oid) {
  // Arcs 0 and 1 allow only second arcs below 40, and the last test keeps oid[0] * 40 + oid[1]
  // from wrapping when the first arc is 2.
  if (oid.size() < 2 || oid[0] > 2 || (oid[0] < 2 && oid[1] >= 40) || oid[1] > UINT64_MAX - 80) {
    return Error::make("asn1: invalid object identifier");
  }
  std::vector<uint8_t> out;
  appendBase128(&out, oid[0] * 40 + oid[1]);
  for (size_t i = 2; i < oid.size(); ++i) appendBase128(&out, oid[i]);
  return out;
}

std::string oidToString(const ObjectIdentifier& oid) {
  std::string s;
  for (size_t i = 0; i < oid.size(); ++i) {
    if (i) s += '.';
    s += std::to_string(oid[i]);
  }
  return s;
}

}  // namespace ostrelda::sec
