// Message and parcel framing.
//
// A message is a 52-byte header and a body of parcels back to back. A parcel
// is a flavor and a total length (4-byte header, or the 8-byte alternate
// header with bit 15 of the flavor set) followed by its body. All integers
// are big-endian.
//
// Building: makeParcelEx/makeParcel/makeMessage as plain functions, and a
// MessageBuilder that writes parcels straight into the one buffer of the
// outgoing message, optionally behind free head room for a transport header.
//
// Walking: a ParcelCursor steps over the parcels of a received body without
// copying. A parcel reference is a span from the parcel's first header byte
// to the end of the body. Every length is checked: a parcel area too short
// for a header, a total length below the header length or past the end of
// the body stops the walk with an error; nothing reads past the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/BigEndian.h"
#include "base/Error.h"

namespace ostrelda {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr size_t kMessageHeaderLength = 52;
inline constexpr size_t kParcelHeaderLength = 4;
inline constexpr size_t kAlternateParcelHeaderLength = 8;
inline constexpr uint16_t kAlternateParcelBit = 0x8000;
inline constexpr uint8_t kMessageProtectedBit = 0x80;
inline constexpr uint8_t kCharsetCodeUTF8 = 0xBF;

// The bytes of a text, without copying.
inline ByteView asBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string_view asText(ByteView aby) { return {reinterpret_cast<const char*>(aby.data()), aby.size()}; }

// ---- building ----

// One parcel whose body is the inputs concatenated; the alternate header when
// bForceAPH or when the body is longer than 65531 bytes. Fails only for a
// parcel longer than 4294967295 bytes.
Result<Bytes> makeParcelEx(bool bForceAPH, uint16_t uFlavor, std::initializer_list<ByteView> inputs);
Result<Bytes> makeParcel(uint16_t uFlavor, std::initializer_list<ByteView> inputs);

// Appends such a parcel to aby.
Error appendParcelEx(Bytes& aby, bool bForceAPH, uint16_t uFlavor, std::initializer_list<ByteView> inputs);

struct MessageHeaderFields {
  uint8_t uMessageClass = 1;
  uint8_t uMessageKind = 0;
  uint32_t uSessionNumber = 0;
  uint64_t uAuthenticationNonce = 0;
  uint32_t uRequestNumber = 0;
  uint8_t uCharsetCode = kCharsetCodeUTF8;
};

// Writes the 52-byte header for a body of uBodyLength bytes into abyHeader.
void writeMessageHeader(std::span<uint8_t> abyHeader, const MessageHeaderFields& h, uint32_t uBodyLength);

// A 52-byte header followed by the parcels. Fails when the body is longer
// than 4294967295 bytes.
Result<Bytes> makeMessage(uint8_t uMessageClass, uint8_t uMessageKind, uint32_t uSessionNumber,
                          uint64_t uAuthenticationNonce, uint32_t uRequestNumber, uint8_t uCharsetCode,
                          std::initializer_list<ByteView> parcels);

// Writes the header of a parcel with a body of nBody bytes at p (the
// alternate header when the standard one cannot hold the length; see
// MessageBuilder::parcelSize) and returns the header's length.
size_t writeParcelHeader(uint8_t* p, uint16_t uFlavor, size_t nBody);

// A message to send, optionally with free bytes right before it in the same
// buffer (its head room): the transport may write its own header there and
// send both at once without copying the message.
struct OutgoingMessage {
  OutgoingMessage(ByteView aby) : abyMessage(aby) {}         // NOLINT(implicit)
  OutgoingMessage(const Bytes& aby) : abyMessage(aby) {}     // NOLINT(implicit)
  OutgoingMessage(std::span<uint8_t> abyBuffer, size_t nHeadroom)
      : abyMessage(abyBuffer.subspan(nHeadroom)), abyHeadroom(abyBuffer.first(nHeadroom)) {}
  operator ByteView() const { return abyMessage; }  // NOLINT(implicit)

  ByteView abyMessage;
  std::span<uint8_t> abyHeadroom;  // writable, ends where abyMessage starts
};

// Builds one outgoing message in one buffer: nHeadroom free bytes, the
// header, then the parcels as they are added.
class MessageBuilder {
 public:
  explicit MessageBuilder(size_t nHeadroom = 0, size_t nReserveBody = 0);

  Error addParcelEx(bool bForceAPH, uint16_t uFlavor, std::initializer_list<ByteView> inputs);
  Error addParcel(uint16_t uFlavor, std::initializer_list<ByteView> inputs) {
    return addParcelEx(false, uFlavor, inputs);
  }
  // An already framed parcel (or several), copied as it is.
  void addParcelBytes(ByteView abyParcels);
  // A parcel whose body of nBody bytes the caller fills in place: the span
  // returned (valid until the next addition). Headers as addParcel.
  Result<std::span<uint8_t>> addParcelSpace(uint16_t uFlavor, size_t nBody);
  // The framed length of a parcel with a body of nBody bytes.
  static size_t parcelSize(size_t nBody);

  size_t headroom() const { return m_nHeadroom; }
  size_t bodyLength() const { return m_aby.size() - m_nHeadroom - kMessageHeaderLength; }

  // Fills the header and hands out the buffer: headroom(), then the message.
  Result<Bytes> finish(const MessageHeaderFields& h) &&;

 private:
  size_t m_nHeadroom;
  Bytes m_aby;
};

// ---- reading the header ----

// The body length from header offsets 3 and 8; 0 for an input shorter than 52 bytes.
uint32_t MessageBodyLength(ByteView abyMessage);

// The request number at header offset 32; 0 for an input shorter than 52 bytes.
uint32_t MessageRequestNumber(ByteView abyMessage);

// "KIND CLASS" of a message (class 1 and 2 swapped when bReverse); "" when shorter than 52 bytes.
std::string MessageTitle(ByteView abyMessage, bool bReverse);

// ---- one parcel (a parcel reference) ----
// These read what fits: too short an input gives 0 or an empty body. They
// are read for every row of a result, so they are inline.

inline uint16_t rawParcelFlavor(ByteView abyParcel) {
  return abyParcel.size() >= 2 ? readBE16(abyParcel.data()) : 0;
}
inline uint16_t cookedParcelFlavor(ByteView abyParcel) {
  return uint16_t(rawParcelFlavor(abyParcel) & ~kAlternateParcelBit);
}
inline bool isAPH(ByteView abyParcel) { return (rawParcelFlavor(abyParcel) & kAlternateParcelBit) != 0; }
inline size_t parcelHeaderLength(ByteView abyParcel) {
  return isAPH(abyParcel) ? kAlternateParcelHeaderLength : kParcelHeaderLength;
}
inline uint32_t parcelLength(ByteView abyParcel) {
  if (isAPH(abyParcel)) return abyParcel.size() >= 8 ? readBE32(&abyParcel[4]) : 0;
  return abyParcel.size() >= 4 ? readBE16(&abyParcel[2]) : 0;
}
// The body from the header's end to the total length, clamped to the input.
inline ByteView constrainedParcelBody(ByteView abyParcel) {
  const size_t nHeader = parcelHeaderLength(abyParcel);
  size_t nEnd = parcelLength(abyParcel);
  if (nEnd > abyParcel.size()) nEnd = abyParcel.size();
  if (nEnd <= nHeader) return {};
  return abyParcel.subspan(nHeader, nEnd - nHeader);
}

// ---- walking ----

class ParcelCursor {
 public:
  // Walks a message body (the bytes after the 52-byte header).
  explicit ParcelCursor(ByteView abyBody) : m_abyBody(abyBody) {}

  // Steps to the next parcel: false at the end of the body or at a malformed
  // parcel (then error() is set and the walk stays stopped). Inline: it runs
  // for every parcel of a received message.
  bool next() {
    if (m_err) return false;
    if (m_bStarted) m_nOffset += m_nLength;
    m_bStarted = true;
    m_nLength = m_nHeaderLength = 0;
    if (m_nOffset >= m_abyBody.size()) {
      m_nOffset = m_abyBody.size();
      return false;
    }
    ++m_nIndex;
    const ByteView abyRest = m_abyBody.subspan(m_nOffset);
    const size_t nHeader = parcelHeaderLength(abyRest);
    if (abyRest.size() < nHeader) return malformed(abyRest, nHeader, 0);
    const size_t nLength = parcelLength(abyRest);
    if (nLength < nHeader || nLength > abyRest.size()) return malformed(abyRest, nHeader, nLength);
    m_nLength = nLength;
    m_nHeaderLength = nHeader;
    return true;
  }

  ByteView reference() const { return m_abyBody.subspan(m_nOffset); }  // parcel to end of body
  ByteView parcel() const { return m_abyBody.subspan(m_nOffset, m_nLength); }
  ByteView body() const { return parcel().subspan(m_nHeaderLength); }
  uint16_t flavor() const { return cookedParcelFlavor(parcel()); }
  size_t offset() const { return m_nOffset; }  // within the body
  size_t index() const { return m_nIndex; }    // 1 for the first parcel
  const Error& error() const { return m_err; }

 private:
  // Notes the error of the parcel at the offset: abyRest too short for its
  // nHeader-byte header, or its total length nLength outside it. False.
  bool malformed(ByteView abyRest, size_t nHeader, size_t nLength);

  ByteView m_abyBody;
  size_t m_nOffset = 0;
  size_t m_nLength = 0;
  size_t m_nHeaderLength = 0;
  size_t m_nIndex = 0;
  bool m_bStarted = false;
  Error m_err;
};

// The references of the parcel at the start of abyCurrent and of each parcel
// after it; an error for a malformed parcel.
Result<std::vector<ByteView>> getParcelHeadersFromCurrent(ByteView abyCurrent);

// The same for the body of a message; an empty body gives no parcels. The
// error names the message title and the offending parcel.
Result<std::vector<ByteView>> getParcelHeadersFromMessage(ByteView abyMessage);

// The same check of a message's parcels without listing them: the first
// parcel (to the end of the body; empty when the body is) and whether one
// of them has the cooked flavor uFlavor.
struct MessageParcelScan {
  ByteView abyFirst;
  bool bHasFlavor = false;
};
Result<MessageParcelScan> scanParcelsOfMessage(ByteView abyMessage, uint16_t uFlavor);

// The same check again, listing the parcels only up to the first record
// parcel (included): the rows after it are walked where they lie, so a
// message of thousands of rows costs no list of thousands. bHasFlavor as
// above, over every parcel of the body.
struct MessageLeadingParcels {
  std::vector<ByteView> aParcels;
  bool bHasFlavor = false;
};
Result<MessageLeadingParcels> getLeadingParcelsOfMessage(ByteView abyMessage, uint16_t uFlavor);

// The cooked flavor of the parcel after the referenced one; 0 when none
// follows or its header does not fit.
uint16_t peekNextCookedParcelFlavor(ByteView abyParcel);

// ---- credentials of the LOGON parcel ----

// s between two q, each q inside doubled.
std::string quoteString(std::string_view s, char q);
std::string doubleQuote(std::string_view s);
std::string singleQuote(std::string_view s);
// "user","password",'account' with the parts that are empty left out (the
// user and password too when bGeneratedCredentials).
std::string composeCredString(bool bGeneratedCredentials, std::string_view sUserName, std::string_view sPassword,
                              std::string_view sAccount);

// The same written into a string of the caller's type (a WipingString for
// texts with a password; the caller reserves credStringBound first so the
// text never moves). Nothing is copied elsewhere.
template <class S>
void appendQuoted(S& sOut, std::string_view s, char q) {
  sOut.push_back(q);
  for (char c : s) {
    if (c == q) sOut.push_back(q);
    sOut.push_back(c);
  }
  sOut.push_back(q);
}
inline size_t credStringBound(std::string_view sUserName, std::string_view sPassword, std::string_view sAccount) {
  return 2 * (sUserName.size() + sPassword.size() + sAccount.size()) + 8;
}
template <class S>
void appendCredString(S& s, bool bGeneratedCredentials, std::string_view sUserName, std::string_view sPassword,
                      std::string_view sAccount) {
  if (bGeneratedCredentials) sUserName = sPassword = {};
  if (!sUserName.empty()) appendQuoted(s, sUserName, '"');
  if (!sPassword.empty() || !sAccount.empty()) s.push_back(',');
  if (!sPassword.empty()) appendQuoted(s, sPassword, '"');
  if (!sAccount.empty()) {
    s.push_back(',');
    appendQuoted(s, sAccount, '\'');
  }
}

}  // namespace ostrelda
