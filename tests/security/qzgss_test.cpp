/*
 * Checks how QZGSS status pairs are turned into text, the minor-status lookup table, the
 * translation of shared minor indexes through the per-mechanism maps, and how qzgssError builds
 * error texts with a call chain and an optional cause. The formatters get fixed major and minor
 * numbers and are compared with whole expected strings. The location variant must also put the
 * caller's file name and line in front. The error tests follow one error, built in a helper that
 * is never inlined, through wrapping and into a failed status, and check where each chain begins.
 */
#include "security/Qzgss.h"

#include <gtest/gtest.h>

namespace ostrelda::sec {
namespace {

// One input pair for the combined formatter and the exact string it must give.
struct FormatCase {
  uint32_t uMajor;
  uint32_t uMinor;
  const char* pcExpected;
};

// The expected strings show the layout: bracketed major names with no separator, then the minor
// number in decimal and hex, a severity word and the table text. A minor code with no table row
// gives "ERROR: UNKNOWN MINORSTATUS CODE".
TEST(QzgssStatusFormat, FormatsMajorAndMinorTexts) {
  const FormatCase kCases[] = {
      {0x0, 0x23000190, "majorStatus=0 (0x0) [Successful]minorStatus=587202960 (0x23000190) SUCCESS: Successful"},
      {0xD0000, 0xE100010B,
       "majorStatus=851968 (0xD0000) [Failure]minorStatus=3774873867 (0xE100010B) ERROR: Invalid or null security "
       "context."},
      {0x1, 0x230001A4,
       "majorStatus=1 (0x1) [Successful][Continue needed]minorStatus=587202980 (0x230001A4) SUCCESS: Continue needed. "
       "Application needs to call this API again with a new input token."},
      {0x1000000, 0xE10000CD,
       "majorStatus=16777216 (0x1000000) [Inaccessible read][Successful]minorStatus=3774873805 (0xE10000CD) ERROR: An "
       "argument was not valid."},
      // The session's own number: routine part successful, supplementary bits 0-5, 7 and 10.
      {0x4BF, 0,
       "majorStatus=1215 (0x4BF) [Successful][Continue needed][Duplicate token][Old token][Unsequenced token][Gap "
       "token][UNUSED SUPPLEMENTAL BIT 5][UNUSED SUPPLEMENTAL BIT 7][UNUSED SUPPLEMENTAL BIT 10]minorStatus=0 (0x0) "
       "ERROR: UNKNOWN MINORSTATUS CODE"},
      {0x4B1, 0x4B1,
       "majorStatus=1201 (0x4B1) [Successful][Continue needed][Gap token][UNUSED SUPPLEMENTAL BIT 5][UNUSED "
       "SUPPLEMENTAL BIT 7][UNUSED SUPPLEMENTAL BIT 10]minorStatus=1201 (0x4B1) ERROR: UNKNOWN MINORSTATUS CODE"},
      // Unknown routine and calling parts.
      {0x7F0000, 0x10, "majorStatus=8323072 (0x7F0000) [UNKNOWN MAJORSTATUS ERROR]minorStatus=16 (0x10) ERROR: UNKNOWN "
                        "MINORSTATUS CODE"},
      {0x5000000, 0x61000000 + 0xFFFF,
       "majorStatus=83886080 (0x5000000) [UNKNOWN CALLING ERROR][Successful]minorStatus=1627455487 (0x6100FFFF) "
       "ERROR: UNKNOWN MINORSTATUS CODE"},
  };
  for (const FormatCase& c : kCases) {
    // Err is left default-constructed: the ErrOnly formatter's expected output holds only the two
    // numbers' texts.
    QzgssStatus st{c.uMajor, c.uMinor, Error()};
    std::string sText = formatQzgssStatusErrOnly(st);
    // On failure the pair is printed in hex, so the failing case can be found.
    EXPECT_EQ(sText, c.pcExpected) << std::hex << c.uMajor << " " << c.uMinor;
  }
}

// The major-only formatter stops after the bracket list and adds no minorStatus part.
TEST(QzgssStatusFormat, MajorOnlyExamples) {
  EXPECT_EQ(formatMajorStatusErrOnly({1, 0, {}}), "majorStatus=1 (0x1) [Successful][Continue needed]");
  EXPECT_EQ(formatMajorStatusErrOnly({0x1000000, 0, {}}), "majorStatus=16777216 (0x1000000) [Inaccessible read][Successful]");
  EXPECT_EQ(formatMajorStatusErrOnly({0x130000, 0, {}}), "majorStatus=1245184 (0x130000) [Continue]");
}

// The severity word is expected to follow from the minor code alone: 0xA300019A must give WARNING,
// and 0xE30001B2 must give ERROR with its table text.
TEST(QzgssStatusFormat, SeverityComesFromTheCode) {
  EXPECT_NE(formatMinorStatusErrOnly({0, 0xA300019A, {}}).find("(0xA300019A) WARNING: "), std::string::npos);
  EXPECT_NE(formatMinorStatusErrOnly({0, 0xE30001B2, {}}).find("ERROR: An argument was not valid."), std::string::npos);
}

TEST(QzgssStatusFormat, FormatWithLocationNamesTheCaller) {
  // The expected line is the one that holds the call, so adding any line between these two
  // statements breaks the test.
  const unsigned uLine = __LINE__ + 1;
  std::string s = formatQzgssStatus({0xD0000, 0xE100010B, {}});
  // Only the file's base name, not its directory, is expected before the line number; the rest
  // matches the ErrOnly form.
  EXPECT_EQ(s, fmt::format("qzgss_test.cpp:{} majorStatus=851968 (0xD0000) [Failure]minorStatus=3774873867 "
                           "(0xE100010B) ERROR: Invalid or null security context.",
                           uLine));
}

// The table must hold exactly 746 rows, and texts are compared byte for byte, including a trailing
// blank and a misspelling.
TEST(MinorStatusTable, HoldsAllRowsVerbatim) {
  EXPECT_EQ(minorStatusCount(), 746u);
  struct Row {
    uint32_t uCode;
    const char* pcText;
  };
  const Row kRows[] = {
      {0x21000064, "Successful"},
      {0x23000190, "Successful"},
      {0xE10000CD, "An argument was not valid."},
      {0xE30001B2, "An argument was not valid."},
      {0xE300022E, "An argument was not valid."},
      {0xE100010B, "Invalid or null security context."},
      {0xE10000FE, "The mech index was invalid or out of range."},
      {0xE30001A7, "QZ2 Trailer Generation Failed."},
      {0xE4000188, "CURL library intialization failed. "},  // trailing blank and typo kept
      {0xE40001A4, "A call to curl_easy_setopt failed."},
  };
  for (const Row& r : kRows) {
    const char* pc = minorStatusText(r.uCode);
    // ASSERT ends the test at the first code with no row instead of going on to compare against
    // null.
    ASSERT_NE(pc, nullptr) << std::hex << r.uCode;
    EXPECT_STREQ(pc, r.pcText);
  }
  // Codes with no row, here 0 and 0x4B1, give nullptr rather than an empty string.
  EXPECT_EQ(minorStatusText(0), nullptr);
  EXPECT_EQ(minorStatusText(0x4B1), nullptr);
}

// translateMinor maps a shared index through a mechanism's map. An index with no entry in that
// map, or a value that is not an index, comes back unchanged.
TEST(MinorStatusMaps, TranslateSharedIndexes) {
  EXPECT_EQ(translateMinor(qz2MinorStatusMap, kSharedLegacyQop), 0xE30001B0u);
  EXPECT_EQ(translateMinor(jwtMinorStatusMap, kSharedLegacyQop), 5u);  // no entry: unchanged
  EXPECT_EQ(translateMinor(ldapMinorStatusMap, kSharedContinue), 0x230001F4u);
  EXPECT_EQ(translateMinor(qz2MinorStatusMap, 0xE30001A0), 0xE30001A0u);  // not an index
}

// noinline keeps buildInner as its own frame, so its name shows up in the captured call chain.
__attribute__((noinline)) Error buildInner() { return qzgssError(Error(), "inner {}", 7); }

TEST(QzgssError, CarriesCallChainAndCause) {
  Error inner = buildInner();
  // rfind with position 0 tests for a prefix: the formatted message comes first, then the chain
  // lines, each starting with " at ".
  EXPECT_EQ(inner.text().rfind("inner 7\n at ", 0), 0u) << inner.text();
  EXPECT_NE(inner.text().find("buildInner qzgss_test.cpp:"), std::string::npos) << inner.text();
  // A default Error passed as the cause adds no "Caused by" section.
  EXPECT_EQ(inner.text().find("Caused by"), std::string::npos);

  // Status texts are data: a percent sign or braces stay as they are.
  Error outer = qzgssErrorText(inner, "100% {}");
  EXPECT_EQ(outer.text().rfind("100% {}\n at ", 0), 0u);
  // The cause's whole text follows the outer chain, after a line that starts with "Caused by".
  size_t nCause = outer.text().find("\nCaused by inner 7\n at ");
  ASSERT_NE(nCause, std::string::npos) << outer.text();
  // The search starts at nCause, so the buildInner it finds must be in the cause's chain.
  EXPECT_NE(outer.text().find("buildInner", nCause), std::string::npos);

  // qzgssFail makes a status whose error text begins with that same status formatted.
  QzgssStatus st = qzgssFail(kMajorFailure, kMinorNullContext, inner);
  EXPECT_EQ(st.Err.text().rfind(formatQzgssStatusErrOnly(st) + "\n at ", 0), 0u);
  // The chain starts at the caller of the builder.
  const std::string& sText = st.Err.text();
  // The first frame line must name TestBody, the caller of qzgssFail; qzgssFail itself must not
  // appear anywhere in the text.
  size_t nFirst = sText.find("\n at ");
  ASSERT_NE(nFirst, std::string::npos);
  EXPECT_EQ(sText.substr(nFirst, sText.find('\n', nFirst + 1) - nFirst).find("TestBody qzgss_test.cpp:") != std::string::npos, true)
      << sText;
  EXPECT_EQ(st.Err.text().find("qzgssFail"), std::string::npos);
}

}  // namespace
}  // namespace ostrelda::sec
