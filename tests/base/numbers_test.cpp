/*
 * Checks the decimal parsers, the number formatters, the decimal digit count of big integers and
 * the naming of object identifiers. Each parser returns a value together with an err. On overflow,
 * the value is clamped to the largest number of its width. On any syntax error the value is 0.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/objects.h>

#include "base/Numbers.h"

namespace ostrelda {
namespace {

// Each row gives the expected value and error for the 8, 16 and 32-bit parsers. For example, "256"
// gives 255 with an error at 8 bits, and 256 without one at 16 and 32 bits. Leading zeros are
// accepted. Signs, blanks, prefixes, underscores and empty text are all syntax errors.
TEST(DecimalParsing, digitsOnlyWithClampingAtTheWidth) {
  struct Case {
    std::string_view s;
    uint32_t u8, u16, u32;  // expected values per width
    bool bErr8, bErr16, bErr32;
  } aCases[] = {
      {"0", 0, 0, 0, false, false, false},
      {"255", 255, 255, 255, false, false, false},
      {"256", 255, 256, 256, true, false, false},
      {"007", 7, 7, 7, false, false, false},
      {"65536", 255, 65535, 65536, true, true, false},
      {"4294967295", 255, 65535, 4294967295u, true, true, false},
      {"4294967296", 255, 65535, 4294967295u, true, true, true},
      {"99999999999999999999999", 255, 65535, 4294967295u, true, true, true},
      {"", 0, 0, 0, true, true, true},
      {"+1", 0, 0, 0, true, true, true},
      {" 1", 0, 0, 0, true, true, true},
      {"1 ", 0, 0, 0, true, true, true},
      {"-1", 0, 0, 0, true, true, true},
      {"0x10", 0, 0, 0, true, true, true},
      {"1_000", 0, 0, 0, true, true, true},
      {"99999999999x", 0, 0, 0, true, true, true},  // a syntax error wins over the range
  };
  for (const Case& c : aCases) {
    auto r8 = parse10Uint8(c.s);
    auto r16 = parse10Uint16(c.s);
    auto r32 = parse10Uint32(c.s);
    EXPECT_EQ(r8.value, c.u8) << c.s;
    EXPECT_EQ(r16.value, c.u16) << c.s;
    EXPECT_EQ(r32.value, c.u32) << c.s;
    EXPECT_EQ(bool(r8.err), c.bErr8) << c.s;
    EXPECT_EQ(bool(r16.err), c.bErr16) << c.s;
    EXPECT_EQ(bool(r32.err), c.bErr32) << c.s;
  }
}

TEST(DecimalParsing, sixtyFourBitsWithoutWrapping) {
  // The largest 64-bit value parses exactly without an error.
  EXPECT_EQ(parse10Uint64("18446744073709551615").value, 18446744073709551615u);
  EXPECT_FALSE(parse10Uint64("18446744073709551615").err);
  // Anything above the maximum clamps to it and sets err, so the result never wraps to a small
  // number.
  for (const char* s : {"18446744073709551616", "18446744073709551620", "99999999999999999999"}) {
    EXPECT_EQ(parse10Uint64(s).value, 18446744073709551615u) << s;
    EXPECT_TRUE(parse10Uint64(s).err) << s;
  }
  EXPECT_TRUE(parse10Uint64("-1").err);
}

TEST(DecimalParsing, allRunsAndTheirComposition) {
  // Every maximal run of ASCII digits becomes one value. Any other byte, non-ASCII ones included,
  // separates runs.
  EXPECT_EQ(parseAllUint32("Version 12.34.05a6"), (std::vector<uint32_t>{12, 34, 5, 6}));
  EXPECT_EQ(parseAllUint32("no digits"), std::vector<uint32_t>{});
  // A run too large for 32 bits clamps to 4294967295.
  EXPECT_EQ(parseAllUint32("x99999999999y"), std::vector<uint32_t>{4294967295u});
  EXPECT_EQ(parseAllUint32("\xFF" "1\xC3\xA9" "2"), (std::vector<uint32_t>{1, 2}));

  // Runs are shifted by 2 decimal digits each, and 3 runs are used: 12*10^4 + 34*10^2 + 5 =
  // 123405. The fourth run is ignored.
  EXPECT_EQ(composeParseAllUint32("12.34.5.6", 2, 3), 123405u);
  // Missing runs count as 0: 12*10^4 = 120000.
  EXPECT_EQ(composeParseAllUint32("12", 2, 3), 120000u);
  EXPECT_EQ(composeParseAllUint32("", 2, 3), 0u);
  EXPECT_EQ(composeParseAllUint32("4294967295.1", 2, 2), 4294967295u * 100u + 1u);  // wraps
  EXPECT_EQ(powUint32(10, 4), 10000u);
  // 2^32 wraps modulo 2^32 to 0.
  EXPECT_EQ(powUint32(2, 32), 0u);
  EXPECT_EQ(powUint32(3, 0), 1u);
}

TEST(NumberFormatting, basesAndDecimal) {
  // Digits above 9 are lower-case letters. Base 36 reaches "z" for 35.
  EXPECT_EQ(formatUint8(255, 16), "ff");
  EXPECT_EQ(formatUint16(0, 2), "0");
  EXPECT_EQ(formatUint32(35, 36), "z");
  EXPECT_EQ(formatUint64(UINT64_MAX, 2), std::string(64, '1'));
  EXPECT_EQ(format10Uint64(18446744073709551615ULL), "18446744073709551615");
  EXPECT_EQ(formatUint32(10, 1), "10");  // an invalid base counts as 10
}

TEST(NumberFormatting, bigIntDigitCount) {
  // The digit count leaves out the sign, and 0 still has one digit.
  for (auto [pcDec, nDigits] : std::vector<std::pair<const char*, int>>{
           {"-1000", 4}, {"0", 1}, {"9", 1}, {"123456789012345678901234567890", 30}}) {
    BIGNUM* pn = nullptr;
    // BN_dec2bn allocates the number into pn and returns the count of characters it parsed, which
    // is 0 on failure.
    ASSERT_GT(BN_dec2bn(&pn, pcDec), 0);
    EXPECT_EQ(bigIntDigitCount(pn), nDigits) << pcDec;
    BN_free(pn);
  }
  // A null number counts as one digit, like zero.
  EXPECT_EQ(bigIntDigitCount(nullptr), 1);
}

TEST(ObjectIdentifiers, nameBeforeTheDottedText) {
  // Known identifiers get their name, a space, then the dotted text. Unknown ones give the dotted
  // text alone.
  EXPECT_EQ(formatOID("2.5.29.37.0"), "CertificateExtension-AnyExtendedKeyUsage 2.5.29.37.0");
  EXPECT_EQ(formatOID("1.2.3.4"), "1.2.3.4");
  EXPECT_EQ(formatOID(std::vector<uint64_t>{1, 3, 6, 1, 5, 5, 7, 3, 1}), "KeyPurpose-ServerAuth 1.3.6.1.5.5.7.3.1");
  // The 1 makes OBJ_txt2obj accept only the dotted numeric form.
  ASN1_OBJECT* pObj = OBJ_txt2obj("2.5.29.32.0", 1);
  ASSERT_NE(pObj, nullptr);
  EXPECT_EQ(formatOID(pObj), "CertificateExtension-AnyCertificatePolicy 2.5.29.32.0");
  ASN1_OBJECT_free(pObj);
  EXPECT_EQ(formatOID(static_cast<const ASN1_OBJECT*>(nullptr)), "");
}

}  // namespace
}  // namespace ostrelda
