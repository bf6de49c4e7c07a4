/*
 * Tests for the byte helpers: big-endian integers as fixed arrays, padding and fixed-width fields
 * that never split a multi-byte character, copying slices into a bounded buffer, and hex text. The
 * hex dump is checked both against literal text and against the output of the hexdump program, run
 * through a temporary file.
 */
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Bytes.h"
#include "tests/support/TempFolder.h"

namespace ostrelda {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies a string's characters as bytes so expected values can be written as text.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ByteFields, bigEndianIntegers) {
  EXPECT_EQ(twoBytes(0x0102), (std::array<uint8_t, 2>{1, 2}));
  EXPECT_EQ(fourBytes(0xA1B2C3D4), (std::array<uint8_t, 4>{0xA1, 0xB2, 0xC3, 0xD4}));
  EXPECT_EQ(eightBytes(0x0102030405060708ULL), (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(ByteFields, paddingAndFixedWidth) {
  EXPECT_EQ(padByteSlice(Bytes{1, 2, 3, 4, 5}, 3, ' '), (Bytes{1, 2, 3, 4, 5}));  // never shortened
  EXPECT_EQ(padByteSlice(Bytes{}, 4, ' '), bytesOf("    "));

  // A character that would not fit whole in the width is dropped and the rest padded; two
  // three-byte euro signs in width 5 keep one euro sign and two spaces.
  struct Case {
    std::string_view sInput;
    uint64_t uWidth;
    std::string_view sExpected;
  } aCases[] = {
      {"ab\xC3\xA9", 3, "ab "},            // the two-byte character does not fit
      {"ab\xC3\xA9", 4, "ab\xC3\xA9"},     // exactly fits
      {"ab\xC3\xA9", 6, "ab\xC3\xA9  "},   // padded
      {"DBC", 16, "DBC             "},     // a blank-padded partition name
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC  "},
      {"", 0, ""},
  };
  for (const Case& c : aCases) EXPECT_EQ(fixedWidthBytes(c.sInput, c.uWidth, ' '), bytesOf(c.sExpected)) << c.sInput;
}

TEST(ByteFields, copyingPieces) {
  Bytes dest(7, 0xEE);
  Bytes a{1, 2, 3}, b{4, 5, 6}, c{7, 8};
  // Pieces are copied in order until the destination is full: 3 + 3 + 1 = 7, so c's second byte is
  // left out.
  EXPECT_EQ(copyByteSlicesInto(dest, {a, b, c}), 7u);
  EXPECT_EQ(dest, (Bytes{1, 2, 3, 4, 5, 6, 7}));  // the last piece is cut at the end
  Bytes small(2, 0);
  // An empty destination takes nothing and 0 is returned.
  EXPECT_EQ(copyByteSlicesInto(std::span<uint8_t>(small).subspan(2), {a}), 0u);

  // An empty slice gives no value at all, not an empty vector.
  EXPECT_FALSE(copyByteSlice({}).has_value());
  EXPECT_EQ(copyByteSlice(a), a);
}

TEST(HexText, digitsAndAbsentValues) {
  EXPECT_EQ(formatByteSliceAsHexDigits(Bytes{0x00, 0xAB, 0x7F}, "nil"), "00ab7f");
  EXPECT_EQ(formatByteSliceAsHexDigits(Bytes{}, "nil"), "");
  // A missing slice gives the absent text, while an empty one gives empty text.
  EXPECT_EQ(formatByteSliceAsHexDigits(std::nullopt, "nil"), "nil");
  EXPECT_EQ(formatByteSliceAsHexDump(std::nullopt, "> ", "not present"), "not present");
  EXPECT_EQ(formatByteSliceAsHexDump(Bytes{}, "> ", "not present"), "");
}

TEST(HexText, dumpLayout) {
  Bytes aby = bytesOf("0123456789abcdef\x01");
  EXPECT_EQ(formatByteSliceAsHexDump(aby, "    ", "-"),
            "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
            "    00000010  01                                                |.|");
  std::string sOne = formatByteSliceAsHexDump(Bytes(16, 0x7E), "", "-");
  // One full line is 8 offset digits, 2 spaces, two groups of 23 characters joined by 2 spaces, 2
  // spaces and 18 characters for the text column: 78, with no line break.
  EXPECT_EQ(sOne.size(), 78u);
}

// The layout is that of `hexdump -C` without its closing offset line.
TEST(HexText, dumpMatchesHexdumpProgram) {
  ASSERT_EQ(std::system("command -v hexdump > /dev/null 2>&1"), 0) << "hexdump is not installed";
  const testsupport::TempFolder folder("hexdump_");
  // Sizes below, at and past the 8-byte half and the 16-byte line, plus several full lines.
  for (std::size_t uSize : {1u, 7u, 8u, 9u, 15u, 16u, 33u, 300u}) {
    Bytes aby(uSize);
    // i * 37 + 11, taken modulo 256, gives varied bytes, printable and not.
    for (std::size_t i = 0; i < uSize; ++i) aby[i] = static_cast<uint8_t>(i * 37 + 11);
    std::string sPath = folder.file("hexdump_in.bin");
    FILE* f = std::fopen(sPath.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(aby.data(), 1, aby.size(), f);
    std::fclose(f);
    // -v: no "*" for repeated lines.
    FILE* p = popen(("hexdump -Cv " + sPath).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string sOut;
    char ac[4096];
    // Reads the whole output of the pipe in chunks.
    for (std::size_t n; (n = std::fread(ac, 1, sizeof ac, p)) > 0;) sOut.append(ac, n);
    pclose(p);
    // Drop the closing offset line and the line break before it.
    sOut.resize(sOut.rfind('\n', sOut.size() - 2));
    EXPECT_EQ(formatByteSliceAsHexDump(aby, "", "-"), sOut) << uSize;
  }
}

}  // namespace
}  // namespace ostrelda
