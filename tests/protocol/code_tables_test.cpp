/*
 * Checks the driver's code-to-name tables and its data-type lookups, first against fixed samples
 * and then by scanning every 16-bit code. Names must match the stored text exactly, trailing
 * spaces and odd spellings included, and each code with no entry reads "unknown". The
 * statement-kind table is also checked row by row against the formats page in the docs, so the
 * page and the table must change together.
 */
#include "driver/protocol/CodeTables.h"

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace ostrelda {
namespace {

// Counts the slots that have a name; an empty slot inside a table is a code that reads "unknown".
size_t namedSlots(NameTable t) {
  size_t n = 0;
  for (std::string_view s : t) n += !s.empty();
  return n;
}

TEST(CodeTables, NamesByCode) {
  struct Case {
    std::string_view sGot, sWant;
  };
  // Codes past the end of a table (216 for FLAVOR, 251 for activities) and empty slots inside one
  // (91, 0) both read "unknown"; parcelFlavor(0x8000 + 8) shows that the 0x8000 bit does not
  // change the name.
  const Case cases[] = {
      {nameOf(FLAVOR, 216), "unknown"},
      {nameOf(FLAVOR, 91), "unknown"},
      {nameOf(FLAVOR, 0), "unknown"},
      {nameOf(FLAVOR, 1), "PCLREQUEST"},
      {nameOf(FLAVOR, 215), "PCLINLINELOBRESPONSE"},
      {parcelFlavor(0x8000 + 8), "PCLSUCCESS"},
      {parcelFlavor(65), "PCLHUTIDx"},
      {parcelFlavor(147), "PCLMUTIPARTRUNSTARTUP"},
      {parcelFlavor(176), "PCLELICTDATABYNAME"},
      {parcelFlavor(186), "PCLAUTHINFOEON"},
      {parcelFlavor(187), "unknown"},
      {activityType(234), "Grant Map "},
      {activityType(203), "unknown"},
      {activityType(4), "Update...Retrieving"},
      {activityType(61), "Set Session/Set Time Zone"},
      {activityType(250), "Execute Function"},
      {activityType(251), "unknown"},
      {nameOf(MESSAGE_KIND, 5), "Start"},
      {nameOf(MESSAGE_KIND, 15), "MessageReceived"},
      {nameOf(MESSAGE_KIND, 16), "unknown"},
      {nameOf(MESSAGE_CLASS, 2), "Response"},
      {nameOf(MESSAGE_CLASS, 3), "unknown"},
      {layoutType(5), "StructContent"},
      {layoutType(6), "unknown"},
      {contentType(8), "ParamValue"},
      {contentType(0), "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.sGot, c.sWant);
  EXPECT_EQ(namedSlots(FLAVOR), 197u);
  EXPECT_EQ(namedSlots(ACTIVITY), 238u);
  EXPECT_EQ(PCLSUCCESS, 8);
  EXPECT_EQ(PCLINLINELOBRESPONSE, 215);
}

TEST(CodeTables, DataTypes) {
  // Different raw codes can cook to the same code: 949 and 449 both give 448.
  EXPECT_EQ(cookedDataType(949), 448);
  EXPECT_EQ(cookedDataType(449), 448);
  EXPECT_EQ(cookedDataType(1389), 888);
  EXPECT_EQ(cookedDataType(899), 896);

  DataTypeInfo v = dataTypeInfo(448);
  EXPECT_EQ(v.uLengthPrefixBytes, 2);
  EXPECT_TRUE(v.bVariableLength);
  EXPECT_FALSE(v.bPrecisionScale);
  EXPECT_TRUE(v.bBindValueType);
  EXPECT_EQ(v.sTypeName, "VARCHAR");

  DataTypeInfo n = dataTypeInfo(604);
  EXPECT_EQ(n.uLengthPrefixBytes, 1);
  EXPECT_TRUE(n.bVariableLength && n.bPrecisionScale && n.bBindValueType);
  EXPECT_EQ(n.sTypeName, "NUMBER");

  // dataTypeInfo has no entry for 449, even though 449 cooks to 448, so every field is empty and
  // the name reads "unknown".
  DataTypeInfo u = dataTypeInfo(449);
  EXPECT_EQ(u.uLengthPrefixBytes, 0);
  EXPECT_FALSE(u.bVariableLength || u.bPrecisionScale || u.bBindValueType);
  EXPECT_EQ(u.sTypeName, "unknown");

  EXPECT_EQ(dataTypeInfo(400).sTypeName, "BLOB");
  EXPECT_EQ(dataTypeInfo(888).sTypeName, "JSON");
  EXPECT_EQ(dataTypeInfo(848).uLengthPrefixBytes, 2);
  EXPECT_FALSE(dataTypeInfo(848).bVariableLength);

  size_t nKnown = 0;
  // The counter is 32-bit because a uint16_t loop variable would wrap to 0 and never pass 0xFFFF.
  for (uint32_t uType = 0; uType <= 0xFFFF; ++uType) nKnown += dataTypeInfo(uint16_t(uType)).sTypeName != "unknown";
  EXPECT_EQ(nKnown, 59u);
}

TEST(CodeTables, MessagesResultSet) {
  EXPECT_FALSE(messagesResultSet(1));
  EXPECT_TRUE(messagesResultSet(6));
  EXPECT_FALSE(messagesResultSet(152));
  EXPECT_FALSE(messagesResultSet(153));
  EXPECT_TRUE(messagesResultSet(244));
  size_t n = 0;
  // Exactly 92 of the 65536 codes are marked as giving a result set.
  for (uint32_t u = 0; u <= 0xFFFF; ++u) n += messagesResultSet(uint16_t(u));
  EXPECT_EQ(n, 92u);
}

// The table of statement kinds on the formats page ("| number | `name` |"
// rows after its heading) holds every named kind with the name the library
// gives; every other number is unknown.
TEST(CodeTables, StatementKindsPage) {
  std::ifstream in(OST_DOCS_DIR "/formats.md");
  ASSERT_TRUE(in.good()) << "cannot read " OST_DOCS_DIR "/formats.md";
  std::map<uint32_t, std::string> page;
  bool bInSection = false;
  for (std::string sLine; std::getline(in, sLine);) {
    // Each "## " heading resets the section flag, so only rows under the heading that contains
    // "Statement kinds" are read.
    if (sLine.rfind("## ", 0) == 0) bInSection = sLine.find("Statement kinds") != std::string::npos;
    // A row counts only if it starts with "| " and a digit, which skips the header and separator
    // rows of the table.
    if (!bInSection || sLine.rfind("| ", 0) != 0 || sLine.size() < 3 || sLine[2] < '0' || sLine[2] > '9') continue;
    const size_t uOpen = sLine.find('`');
    const size_t uClose = sLine.find('`', uOpen + 1);
    ASSERT_NE(uClose, std::string::npos) << sLine;
    // stoul reads the leading digits after "| " and stops at the space that follows; the name is
    // the text between the first two backquotes.
    const uint32_t uNumber = uint32_t(std::stoul(sLine.substr(2)));
    EXPECT_EQ(page.count(uNumber), 0u) << "two rows for " << uNumber;
    page[uNumber] = sLine.substr(uOpen + 1, uClose - uOpen - 1);
  }
  // The page must have as many rows as the table has named slots, and each code, named or not,
  // must agree with it.
  EXPECT_EQ(page.size(), namedSlots(ACTIVITY));
  for (uint32_t u = 0; u <= 0xFFFF; ++u) {
    const auto it = page.find(u);
    EXPECT_EQ(activityType(uint16_t(u)), it != page.end() ? it->second : "unknown") << "statement kind " << u;
  }
}

}  // namespace
}  // namespace ostrelda
