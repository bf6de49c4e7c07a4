// Byte fields for the wire formats and hex text for logs.
//
// Big-endian integers of fixed width, padded fixed-width fields, copying of
// byte pieces, and the two hexadecimal renderings used in log lines and
// certificate descriptions. Nothing here keeps state; everything may be called
// from any thread. The integer encoders return std::array (no allocation).
//
// "Absent" bytes (a null byte array as opposed to an empty one) are modelled
// as std::nullopt where the difference matters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelda {

// u as 2, 4 and 8 bytes, big-endian.
std::array<uint8_t, 2> twoBytes(uint16_t u) noexcept;
std::array<uint8_t, 4> fourBytes(uint32_t u) noexcept;
std::array<uint8_t, 8> eightBytes(uint64_t u) noexcept;

// aby itself when it holds at least uMinByteCount bytes (never shortened);
// otherwise aby followed by byPad bytes up to exactly uMinByteCount bytes.
std::vector<uint8_t> padByteSlice(std::vector<uint8_t> aby, uint64_t uMinByteCount, uint8_t byPad);

// The bytes of limitWidthUTF8(sInput, uWidthInBytes), padded with byPad to
// exactly uWidthInBytes bytes (a multi-byte character that does not fit is
// left out whole).
std::vector<uint8_t> fixedWidthBytes(std::string_view sInput, uint64_t uWidthInBytes, uint8_t byPad);

// Copies the pieces into dest one after another from its start, never past
// its end (the piece that reaches the end is cut). Returns the bytes copied.
std::size_t copyByteSlicesInto(std::span<uint8_t> dest, std::initializer_list<std::span<const uint8_t>> pieces) noexcept;

// Absent for an empty aby; otherwise a new array with the same bytes.
std::optional<std::vector<uint8_t>> copyByteSlice(std::span<const uint8_t> aby);

// sNilValue when aby is absent; else two lower-case hex digits per byte.
std::string formatByteSliceAsHexDigits(std::optional<std::span<const uint8_t>> aby, std::string_view sNilValue);

// sNilValue when aby is absent; otherwise the canonical hex-and-characters
// dump (16 bytes a line: 8-digit offset, two blanks, "xx " per byte with one
// extra blank after the eighth, one blank, "|chars|"), lines joined by "\n"
// and sLinePrefix, no line break at the end; empty for an empty aby.
std::string formatByteSliceAsHexDump(std::optional<std::span<const uint8_t>> aby, std::string_view sLinePrefix,
                                     std::string_view sNilValue);

}  // namespace ostrelda
