// Hex dumps for logs and descriptions.
//
// 16 bytes per line: the offset as eight lower-case hex digits, two blanks,
// the bytes as "xx " with one extra blank after the eighth, one blank, then
// "|", the printable bytes (0x20..0x7E, others as "."), "|" and a line break.
// A short last line is padded so its "|" stands in the same column. This is
// `hexdump -C` without its closing offset line; no bytes give no text.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ostrelda {

std::string hexDump(std::span<const uint8_t> aby);

}  // namespace ostrelda
