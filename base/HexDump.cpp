/*
 * Formats bytes as hexdump-style lines of sixteen, building one string whose size is reserved up
 * front from a fixed full-line width.
 */
#include "base/HexDump.h"

namespace ostrelda {

std::string hexDump(std::span<const uint8_t> aby) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr size_t kLineWidth = 8 + 2 + 16 * 3 + 1 + 1 + 1 + 16 + 1 + 1;  // offset..."|...|\n"
  std::string s;
  // For 17 bytes: (17 + 15) / 16 = 2 lines, so 158 characters are reserved; an empty span reserves
  // nothing and returns an empty string.
  s.reserve((aby.size() + 15) / 16 * kLineWidth);
  for (size_t nOffset = 0; nOffset < aby.size(); nOffset += 16) {
    size_t n = aby.size() - nOffset < 16 ? aby.size() - nOffset : 16;
    for (int nShift = 28; nShift >= 0; nShift -= 4) s += kHex[(nOffset >> nShift) & 0xF];
    s += "  ";
    for (size_t i = 0; i < 16; ++i) {
      if (i < n) {
        s += kHex[aby[nOffset + i] >> 4];
        s += kHex[aby[nOffset + i] & 0xF];
        s += ' ';
      } else {
        s += "   ";
      }
      if (i == 7) s += ' ';
    }
    s += " |";
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = aby[nOffset + i];
      s += (b >= 0x20 && b <= 0x7E) ? char(b) : '.';
    }
    s += "|\n";
  }
  return s;
}

}  // namespace ostrelda
