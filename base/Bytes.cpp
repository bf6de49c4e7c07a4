/*
 * Implements the byte helpers of Bytes.h without shared state. The integer encoders fill a stack
 * array through the big-endian writers. fixedWidthBytes first cuts the text with limitWidthUTF8
 * and then pads it with padByteSlice. The hex digit rendering writes two characters per byte. The
 * hex dump rendering reshapes the log's hexDump text so that every line after the first starts
 * with the caller's prefix.
 */
#include "base/Bytes.h"

#include <algorithm>
#include <cstring>

#include "base/BigEndian.h"
#include "base/Logging.h"
#include "base/Text.h"

namespace ostrelda {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// High nibble first: 0xa7 gives "a7".
void appendHexByte(std::string& s, uint8_t by) {
  s.push_back(kHexDigits[by >> 4]);
  s.push_back(kHexDigits[by & 0x0f]);
}

}  // namespace

std::array<uint8_t, 2> twoBytes(uint16_t u) noexcept {
  std::array<uint8_t, 2> a;
  writeBE16(a.data(), u);
  return a;
}
std::array<uint8_t, 4> fourBytes(uint32_t u) noexcept {
  std::array<uint8_t, 4> a;
  writeBE32(a.data(), u);
  return a;
}
std::array<uint8_t, 8> eightBytes(uint64_t u) noexcept {
  std::array<uint8_t, 8> a;
  writeBE64(a.data(), u);
  return a;
}

std::vector<uint8_t> padByteSlice(std::vector<uint8_t> aby, uint64_t uMinByteCount, uint8_t byPad) {
  // Never shortens: 3 bytes with a minimum of 5 get 2 pad bytes, while 7 bytes stay 7.
  if (aby.size() < uMinByteCount) aby.resize(uMinByteCount, byPad);
  return aby;
}

std::vector<uint8_t> fixedWidthBytes(std::string_view sInput, uint64_t uWidthInBytes, uint8_t byPad) {
  std::string_view s = limitWidthUTF8(sInput, uWidthInBytes);
  std::vector<uint8_t> aby;
  // Reserving the whole width lets the padding that follows append without reallocating.
  aby.reserve(uWidthInBytes);
  aby.assign(s.begin(), s.end());
  return padByteSlice(std::move(aby), uWidthInBytes, byPad);
}

std::size_t copyByteSlicesInto(std::span<uint8_t> dest, std::initializer_list<std::span<const uint8_t>> pieces) noexcept {
  std::size_t uOffset = 0;
  for (std::span<const uint8_t> piece : pieces) {
    // dest.size() - uOffset cannot wrap, because the loop stops once uOffset reaches dest.size().
    // With a 6-byte dest and two 4-byte pieces, 4 bytes are copied, then 2, and 6 is returned.
    std::size_t n = std::min(piece.size(), dest.size() - uOffset);
    if (n > 0) std::memcpy(dest.data() + uOffset, piece.data(), n);
    uOffset += n;
    if (uOffset == dest.size()) break;
  }
  return uOffset;
}

std::optional<std::vector<uint8_t>> copyByteSlice(std::span<const uint8_t> aby) {
  // An empty span and an absent one both come back absent.
  if (aby.empty()) return std::nullopt;
  return std::vector<uint8_t>(aby.begin(), aby.end());
}

std::string formatByteSliceAsHexDigits(std::optional<std::span<const uint8_t>> aby, std::string_view sNilValue) {
  if (!aby) return std::string(sNilValue);
  std::string s;
  s.reserve(aby->size() * 2);
  for (uint8_t by : *aby) appendHexByte(s, by);
  return s;
}

std::string formatByteSliceAsHexDump(std::optional<std::span<const uint8_t>> aby, std::string_view sLinePrefix,
                                     std::string_view sNilValue) {
  if (!aby) return std::string(sNilValue);
  // The log's dump ends every line with a line break: drop the last one and
  // put the prefix after the others.
  const std::string sDump = hexDump(*aby);
  std::string s;
  s.reserve(sDump.size() + (aby->size() / 16) * sLinePrefix.size());
  // A dump of "A\nB\n" with prefix "  " gives "A", then "\n  B". The loop ends at the dump's end,
  // so the last line break is never copied.
  for (std::size_t uStart = 0; uStart < sDump.size();) {
    std::size_t uEnd = sDump.find('\n', uStart);
    if (uEnd == std::string::npos) uEnd = sDump.size();
    if (uStart > 0) s.append("\n").append(sLinePrefix);
    s.append(sDump, uStart, uEnd - uStart);
    uStart = uEnd + 1;
  }
  return s;
}

}  // namespace ostrelda
