/*
 * Builds and walks the wire form of messages and their parcels: a parcel is a flavor-and-length
 * header then its body, and a message is a fixed header then parcels. appendParcelEx writes every
 * header of an appended parcel, and MessageBuilder gathers parcels after room for the message
 * header (and any headroom before it); finish writes that header last, once the body length is
 * known. Readers check the message header's size, then step parcel by parcel by each header's
 * length, stopping at the first that does not fit. appendParcelEx and parcelSize share one rule
 * for choosing the standard or the alternate header.
 */
#include "driver/protocol/Framing.h"

#include <cstring>
#include <limits>

#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Errors.h"
#include "base/BigEndian.h"

namespace ostrelda {
namespace {

// An alternate header holds the total length in 32 bits, so no parcel or message body may pass
// this.
constexpr uint64_t kMaxParcelLength = std::numeric_limits<uint32_t>::max();
// The standard header holds the total length in 16 bits, so a parcel that would pass this needs
// the alternate header.
constexpr size_t kMaxStandardParcelLength = 0xFFFF;


}  // namespace

// ---- building ----

Error appendParcelEx(Bytes& aby, bool bForceAPH, uint16_t uFlavor, std::initializer_list<ByteView> inputs) {
  uint64_t uBody = 0;
  for (ByteView in : inputs) uBody += in.size();
  // The total counts the header, so a body that alone fits 16 bits can still need the alternate
  // header once the standard header is added.
  bool bAPH = bForceAPH || uBody + kParcelHeaderLength > kMaxStandardParcelLength;
  uint64_t uTotal = uBody + (bAPH ? kAlternateParcelHeaderLength : kParcelHeaderLength);
  // Checked before the buffer grows, so on this error aby keeps its earlier size and contents.
  if (uTotal > kMaxParcelLength) {
    return formatError(Error(), "The {} parcel body of {} bytes is longer than a parcel can carry",
                       parcelFlavor(uFlavor), uBody);
  }
  size_t nStart = aby.size();
  aby.resize(nStart + size_t(uTotal));
  uint8_t* p = aby.data() + nStart;
  if (bAPH) {
    // The alternate header keeps the flavor's alternate bit set, zero in bytes 2-3 and the 32-bit
    // total in bytes 4-7; readers tell the two forms apart by that bit alone.
    writeBE16(p, uint16_t(uFlavor | kAlternateParcelBit));
    writeBE16(p + 2, 0);
    writeBE32(p + 4, uint32_t(uTotal));
    p += kAlternateParcelHeaderLength;
  } else {
    writeBE16(p, uint16_t(uFlavor & ~kAlternateParcelBit));
    writeBE16(p + 2, uint16_t(uTotal));
    p += kParcelHeaderLength;
  }
  for (ByteView in : inputs) {
    // An empty input may have no data pointer, and memcpy must not be given one.
    if (!in.empty()) std::memcpy(p, in.data(), in.size());
    p += in.size();
  }
  return Error();
}

Result<Bytes> makeParcelEx(bool bForceAPH, uint16_t uFlavor, std::initializer_list<ByteView> inputs) {
  Bytes aby;
  if (Error err = appendParcelEx(aby, bForceAPH, uFlavor, inputs)) return err;
  return aby;
}

Result<Bytes> makeParcel(uint16_t uFlavor, std::initializer_list<ByteView> inputs) {
  return makeParcelEx(false, uFlavor, inputs);
}

void writeMessageHeader(std::span<uint8_t> abyHeader, const MessageHeaderFields& h, uint32_t uBodyLength) {
  // A span too short for the header is left untouched and reported to nobody.
  if (abyHeader.size() < kMessageHeaderLength) return;
  uint8_t* p = abyHeader.data();
  // Zeroing first leaves every byte the fields below do not set at zero.
  std::memset(p, 0, kMessageHeaderLength);
  p[0] = 3;
  p[1] = h.uMessageClass;
  p[2] = h.uMessageKind;
  // The body length is split: its high 16 bits go at offset 3 and its low 16 bits at offset 8, so
  // 0x12345 writes 0x0001 and 0x2345. MessageBodyLength joins them again.
  writeBE16(p + 3, uint16_t(uBodyLength >> 16));
  p[5] = 7;
  writeBE16(p + 8, uint16_t(uBodyLength & 0xFFFF));
  writeBE32(p + 20, h.uSessionNumber);
  writeBE64(p + 24, h.uAuthenticationNonce);
  writeBE32(p + 32, h.uRequestNumber);
  p[37] = h.uCharsetCode;
}

MessageBuilder::MessageBuilder(size_t nHeadroom, size_t nReserveBody) : m_nHeadroom(nHeadroom) {
  // The buffer starts as headroom plus an unset message header, so parcels append straight after
  // it and finish fills the header in place.
  m_aby.reserve(nHeadroom + kMessageHeaderLength + nReserveBody);
  m_aby.resize(nHeadroom + kMessageHeaderLength);
}

Error MessageBuilder::addParcelEx(bool bForceAPH, uint16_t uFlavor, std::initializer_list<ByteView> inputs) {
  return appendParcelEx(m_aby, bForceAPH, uFlavor, inputs);
}

size_t writeParcelHeader(uint8_t* p, uint16_t uFlavor, size_t nBody) {
  // parcelSize applies the same rule as appendParcelEx, so any total other than body plus standard
  // header means the alternate form was chosen.
  const size_t nTotal = MessageBuilder::parcelSize(nBody);
  if (nTotal != nBody + kParcelHeaderLength) {
    writeBE16(p, uint16_t(uFlavor | kAlternateParcelBit));
    writeBE16(p + 2, 0);
    writeBE32(p + 4, uint32_t(nTotal));
    return kAlternateParcelHeaderLength;
  }
  writeBE16(p, uint16_t(uFlavor & ~kAlternateParcelBit));
  writeBE16(p + 2, uint16_t(nTotal));
  return kParcelHeaderLength;
}

void MessageBuilder::addParcelBytes(ByteView abyParcels) { m_aby.insert(m_aby.end(), abyParcels.begin(), abyParcels.end()); }

// For a body whose size plus the standard header exceeds 0xFFFF, the alternate header length is
// added instead.
size_t MessageBuilder::parcelSize(size_t nBody) {
  return nBody + (nBody + kParcelHeaderLength > kMaxStandardParcelLength ? kAlternateParcelHeaderLength
                                                                          : kParcelHeaderLength);
}

Result<std::span<uint8_t>> MessageBuilder::addParcelSpace(uint16_t uFlavor, size_t nBody) {
  const size_t nStart = m_aby.size();
  const size_t nTotal = parcelSize(nBody);
  // Appends only a header, with no inputs; forcing the alternate form when parcelSize chose it
  // makes the header match the full body, which appendParcelEx cannot see here.
  if (Error err = appendParcelEx(m_aby, nTotal != nBody + kParcelHeaderLength, uFlavor, {})) return err;
  const size_t nHeader = m_aby.size() - nStart;
  // On failure the header just appended is removed, so the builder keeps its earlier contents.
  if (uint64_t(nHeader) + nBody > kMaxParcelLength) {
    m_aby.resize(nStart);
    return formatError(Error(), "The {} parcel body of {} bytes is longer than a parcel can carry",
                       parcelFlavor(uFlavor), nBody);
  }
  // The header was written with a total covering itself alone; after growing, the length field is
  // patched with header plus body.
  m_aby.resize(nStart + nHeader + nBody);
  uint8_t* p = m_aby.data() + nStart;
  const uint32_t uTotal = uint32_t(nHeader + nBody);
  if (nHeader == kAlternateParcelHeaderLength) {
    p[4] = uint8_t(uTotal >> 24);
    p[5] = uint8_t(uTotal >> 16);
    p[6] = uint8_t(uTotal >> 8);
    p[7] = uint8_t(uTotal);
  } else {
    p[2] = uint8_t(uTotal >> 8);
    p[3] = uint8_t(uTotal);
  }
  // The span points into the builder's buffer, so fill it before adding more: growing the buffer
  // can move it.
  return std::span<uint8_t>(p + nHeader, nBody);
}

Result<Bytes> MessageBuilder::finish(const MessageHeaderFields& h) && {
  size_t nBody = bodyLength();
  // Checked before the header is written; on this error the message header stays unset.
  if (nBody > kMaxParcelLength) {
    return formatError(Error(), "The {} message body of {} bytes is longer than a message can carry",
                       nameOf(MESSAGE_KIND, h.uMessageKind), nBody);
  }
  // The header sits after the headroom, which is left as the caller wrote it.
  writeMessageHeader(std::span<uint8_t>(m_aby).subspan(m_nHeadroom, kMessageHeaderLength), h, uint32_t(nBody));
  return std::move(m_aby);
}

Result<Bytes> makeMessage(uint8_t uMessageClass, uint8_t uMessageKind, uint32_t uSessionNumber,
                          uint64_t uAuthenticationNonce, uint32_t uRequestNumber, uint8_t uCharsetCode,
                          std::initializer_list<ByteView> parcels) {
  size_t nBody = 0;
  for (ByteView p : parcels) nBody += p.size();
  // Reserving the summed size up front lets all the already built parcels be copied in with no
  // regrowth.
  MessageBuilder b(0, nBody);
  for (ByteView p : parcels) b.addParcelBytes(p);
  return std::move(b).finish(
      {uMessageClass, uMessageKind, uSessionNumber, uAuthenticationNonce, uRequestNumber, uCharsetCode});
}

// ---- reading the header ----

uint32_t MessageBodyLength(ByteView abyMessage) {
  if (abyMessage.size() < kMessageHeaderLength) return 0;
  // Gives 0 for a buffer shorter than the header, just as for an empty body.
  return uint32_t(readBE16(&abyMessage[3])) << 16 | readBE16(&abyMessage[8]);
}

uint32_t MessageRequestNumber(ByteView abyMessage) {
  return abyMessage.size() < kMessageHeaderLength ? 0 : readBE32(abyMessage, 32);
}

std::string MessageTitle(ByteView abyMessage, bool bReverse) {
  if (abyMessage.size() < kMessageHeaderLength) return "";
  // The class's top bit is ignored; with bReverse, classes 1 and 2 swap (3 - 1 = 2, 3 - 2 = 1) and
  // others keep their own.
  uint8_t uClass = abyMessage[1] & 0x7F;
  if (bReverse && (uClass == 1 || uClass == 2)) uClass = uint8_t(3 - uClass);
  std::string s(nameOf(MESSAGE_KIND, abyMessage[2]));
  s += ' ';
  s += nameOf(MESSAGE_CLASS, uClass);
  return s;
}

// ---- one parcel ----

// ---- walking ----

bool ParcelCursor::malformed(ByteView abyRest, size_t nHeader, size_t nLength) {
  // Records the error for the cursor and returns false, so the walk stops at this parcel; the
  // header case is told apart from a length outside header size to the bytes left.
  if (abyRest.size() < nHeader) {
    m_err = formatError(Error(), "parcel {} at body offset {} has only {} bytes, too few for its header", m_nIndex,
                        m_nOffset, abyRest.size());
  } else {
    m_err = formatError(Error(), "parcel {} ({}) at body offset {} has total length {}, outside {} to {} bytes",
                        m_nIndex, parcelFlavor(rawParcelFlavor(abyRest)), m_nOffset, nLength, nHeader,
                        abyRest.size());
  }
  return false;
}

Result<std::vector<ByteView>> getParcelHeadersFromCurrent(ByteView abyCurrent) {
  std::vector<ByteView> refs;
  ParcelCursor c(abyCurrent);
  while (c.next()) refs.push_back(c.reference());
  // Walks a bare run of parcels with no message header; the cursor's own error becomes the cause.
  if (c.error()) return formatError(c.error(), "Received a malformed parcel");
  return refs;
}

namespace {

// f(cursor) for each parcel of the message's body; the error of a message
// too short for its header or of a malformed parcel.
template <class F>
Error forEachParcelOfMessage(ByteView abyMessage, F f) {
  // Walking stops at the first bad parcel, after f has already run for every parcel before it.
  if (abyMessage.size() < kMessageHeaderLength) {
    return formatError(Error(), "Received a message of {} bytes, shorter than its {}-byte header", abyMessage.size(),
                       kMessageHeaderLength);
  }
  ParcelCursor c(abyMessage.subspan(kMessageHeaderLength));
  while (c.next()) f(c);
  if (c.error()) return formatError(c.error(), "Received a malformed {} message", MessageTitle(abyMessage, false));
  return Error();
}

}  // namespace

Result<std::vector<ByteView>> getParcelHeadersFromMessage(ByteView abyMessage) {
  std::vector<ByteView> refs;
  if (Error err = forEachParcelOfMessage(abyMessage, [&](const ParcelCursor& c) { refs.push_back(c.reference()); })) {
    return err;
  }
  return refs;
}

Result<MessageParcelScan> scanParcelsOfMessage(ByteView abyMessage, uint16_t uFlavor) {
  MessageParcelScan scan;
  Error err = forEachParcelOfMessage(abyMessage, [&](const ParcelCursor& c) {
    // The cursor counts parcels from 1, so this keeps the first parcel.
    if (c.index() == 1) scan.abyFirst = c.reference();
    if (c.flavor() == uFlavor) scan.bHasFlavor = true;
  });
  if (err) return err;
  return scan;
}

namespace {

// The walk of getLeadingParcelsOfMessage over a well-formed body, in one
// tight loop (a block of rows holds thousands of parcels): true with out
// filled, or false at the first thing the cursor would stop at, and the
// caller walks again with the cursor for its error.
bool leadingParcelsQuickly(ByteView abyBody, uint16_t uFlavor, MessageLeadingParcels& out) {
  const uint8_t* const pBody = abyBody.data();
  const size_t nBody = abyBody.size();
  bool bListing = true;
  bool bHasFlavor = false;
  for (size_t nOffset = 0; nOffset < nBody;) {
    const uint8_t* const p = pBody + nOffset;
    const size_t nRest = nBody - nOffset;
    // Each of these false returns matches a place where ParcelCursor would stop with an error.
    if (nRest < kParcelHeaderLength) return false;
    const uint16_t uRaw = readBE16(p);
    size_t nHeader = kParcelHeaderLength;
    size_t nLength = readBE16(p + 2);
    if (uRaw & kAlternateParcelBit) [[unlikely]] {
      if (nRest < kAlternateParcelHeaderLength) return false;
      nHeader = kAlternateParcelHeaderLength;
      nLength = readBE32(p + 4);
    }
    // A length shorter than its header also rules out a zero length, which would never advance the
    // offset.
    if (nLength < nHeader || nLength > nRest) return false;
    const uint16_t u = uint16_t(uRaw & ~kAlternateParcelBit);
    bHasFlavor |= u == uFlavor;
    nOffset += nLength;
    // Listing stops after the first record parcel, which is itself listed; the flavor search keeps
    // going to the end of the body.
    if (bListing) [[unlikely]] {
      // Each listed view runs from the parcel's start to the end of the body.
      out.aParcels.push_back(ByteView(p, nRest));
      bListing = u != PCLRECORD && u != PCLMULTIPARTRECORD;
    }
  }
  out.bHasFlavor = bHasFlavor;
  return true;
}

}  // namespace

Result<MessageLeadingParcels> getLeadingParcelsOfMessage(ByteView abyMessage, uint16_t uFlavor) {
  MessageLeadingParcels out;
  // A message too short for its header skips the quick walk, so the slower walk reports that
  // error.
  if (abyMessage.size() >= kMessageHeaderLength &&
      leadingParcelsQuickly(abyMessage.subspan(kMessageHeaderLength), uFlavor, out)) {
    return out;
  }
  // A failed quick walk may have listed parcels before it stopped, so out is reset before walking
  // again.
  out = MessageLeadingParcels();
  bool bListing = true;
  Error err = forEachParcelOfMessage(abyMessage, [&](const ParcelCursor& c) {
    const uint16_t u = c.flavor();
    if (bListing) out.aParcels.push_back(c.reference());
    if (u == PCLRECORD || u == PCLMULTIPARTRECORD) bListing = false;
    if (u == uFlavor) out.bHasFlavor = true;
  });
  if (err) return err;
  return out;
}

uint16_t peekNextCookedParcelFlavor(ByteView abyParcel) {
  size_t nLength = parcelLength(abyParcel);
  // Gives 0 when the given parcel's length is broken or no bytes follow it.
  if (nLength < parcelHeaderLength(abyParcel) || nLength >= abyParcel.size()) return 0;
  ByteView abyNext = abyParcel.subspan(nLength);
  // Gives 0, too, when what follows is too short for a standard header.
  return abyNext.size() >= kParcelHeaderLength ? cookedParcelFlavor(abyNext) : 0;
}

// ---- credentials ----

std::string quoteString(std::string_view s, char q) {
  // The quoting itself is appendQuoted's; this only starts it on an empty string.
  std::string sOut;
  appendQuoted(sOut, s, q);
  return sOut;
}

std::string doubleQuote(std::string_view s) { return quoteString(s, '"'); }
std::string singleQuote(std::string_view s) { return quoteString(s, '\''); }

// Builds the text with appendCredString into a fresh string.
std::string composeCredString(bool bGeneratedCredentials, std::string_view sUserName, std::string_view sPassword,
                              std::string_view sAccount) {
  std::string s;
  appendCredString(s, bGeneratedCredentials, sUserName, sPassword, sAccount);
  return s;
}

}  // namespace ostrelda
