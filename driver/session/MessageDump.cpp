// The copy of a message that DUMP logging shows: the logon credentials and
// the security tokens are replaced by a marker with their length.
#include "driver/protocol/CodeTables.h"
#include "driver/session/OstreldaConnection.h"

namespace ostrelda {

namespace {

bool holdsSecret(uint16_t uFlavor) {
  switch (uFlavor) {
    case PCLLOGON:
    case PCLEXTLOGON:
    case PCLSSOREQ:
    case PCLSSORESP:
      return true;
    default:
      return false;
  }
}

void appendMarker(Bytes& aby, size_t nLength) {
  std::string s = fmt::format("<redacted {} bytes>", nLength);
  aby.insert(aby.end(), s.begin(), s.end());
}

}  // namespace

Bytes redactMessageForDump(ByteView abyMessage) {
  if (abyMessage.size() <= kMessageHeaderLength) return Bytes(abyMessage.begin(), abyMessage.end());
  // A protected message shows only ciphertext after its clear prefix.
  if ((abyMessage[1] & kMessageProtectedBit) != 0) return Bytes(abyMessage.begin(), abyMessage.end());
  Bytes aby(abyMessage.begin(), abyMessage.begin() + kMessageHeaderLength);
  ByteView abyBody = abyMessage.subspan(kMessageHeaderLength);
  ParcelCursor c(abyBody);
  size_t nEnd = 0;
  while (c.next()) {
    ByteView parcel = c.parcel();
    if (holdsSecret(c.flavor())) {
      const size_t nHeader = parcelHeaderLength(parcel);
      aby.insert(aby.end(), parcel.begin(), parcel.begin() + nHeader);
      appendMarker(aby, parcel.size() - nHeader);
    } else {
      aby.insert(aby.end(), parcel.begin(), parcel.end());
    }
    nEnd = c.offset() + parcel.size();
  }
  // Bytes that do not walk as parcels may hold anything: shown as a length only.
  if (nEnd < abyBody.size()) appendMarker(aby, abyBody.size() - nEnd);
  return aby;
}

}  // namespace ostrelda
