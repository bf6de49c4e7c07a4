/*
 * Tests that metadata parcel bodies are parsed into column descriptions, and that columnMetadata
 * is rendered as JSON. The parcel kinds covered are the short and extended data-info forms, the
 * prep-info forms and statement-info item lists. Each test builds a body with the B byte builder
 * and passes it, with options, to a parse function. That function appends columns, names, scan
 * types and parameters to the vectors of a Lists. A returned Error is true on failure, and the
 * tests check that columns finished before a fault stay while a partly read column is never added.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "driver/request/ColumnMetadata.h"
#include "tests/request/RecordBytes.h"

namespace ostrelda {
namespace {

using testbytes::B;

// Collects the four outputs of a parse call; each test reads its results back from these vectors
// after handing out() to the parser.
struct Lists {
  std::vector<columnMetadata> aColumns, aParams;
  std::vector<std::string> asNames;
  std::vector<sql::ScanType> atScanTypes;
  // The order is columns, names, scan types, then parameters; the parsers fill aParams only from
  // statement-info marker items.
  DescriptionLists out() { return {aColumns, asNames, atScanTypes, aParams}; }
};

// The short form is a u16 count, then per column a u16 raw code and a two-byte length field; for
// decimal codes that field holds precision then scale.
TEST(DataInfo, typesLengthsAndDecimalPrecision) {
  // count 5: DECIMAL(10,2), DECIMAL(19,0), VARCHAR(40) nullable, PERIOD(TIME(3)), INTEGER
  const auto body = B().u16(5).u16(484).raw({10, 2}).u16(485).raw({19, 0}).u16(449).u16(40).u16(836).raw({12, 3})
                        .u16(496).u16(4).v;
  Lists l;
  ASSERT_FALSE(parseDataInfoBody(PCLDATAINFO, body, {}, l.out()));
  ASSERT_EQ(l.aColumns.size(), 5u);
  EXPECT_EQ(l.aColumns[0].M_uPrecision, 10);
  EXPECT_EQ(l.aColumns[0].M_uScale, 2);
  // Byte counts follow precision: precision 10 gives 8 bytes here, 19 gives 16 in the next column,
  // and precision 5 in the prep-info test gives 4.
  EXPECT_EQ(l.aColumns[0].M_uByteCount, 8u);
  EXPECT_EQ(l.aColumns[0].M_sTypeName, "DECIMAL");
  EXPECT_EQ(l.aColumns[1].M_uRawDataType, 485);
  // Raw 485 cooks to 484 (and 449 to 448 below), so the cooked code drops the low bit that marks
  // the column nullable.
  EXPECT_EQ(l.aColumns[1].M_uCookedDataType, 484);
  EXPECT_EQ(l.aColumns[1].M_uByteCount, 16u);
  EXPECT_EQ(l.aColumns[2].M_uCookedDataType, 448);
  EXPECT_EQ(l.aColumns[2].M_uByteCount, 40u);
  EXPECT_TRUE(l.aColumns[2].m_bHasVarLength);
  EXPECT_EQ(l.aColumns[2].M_sTypeName, "VARCHAR");
  EXPECT_EQ(l.aColumns[3].M_uByteCount, 12u);
  EXPECT_EQ(l.aColumns[3].M_uScale, 3);
  EXPECT_EQ(l.aColumns[4].M_uByteCount, 4u);
  EXPECT_FALSE(l.aColumns[4].m_bHasPrecScale);  // DataInfo carries no such flag
  // Data-info carries no names, so each column still gets an empty entry and asNames stays the
  // same length as aColumns.
  EXPECT_EQ(l.asNames, std::vector<std::string>(5, ""));
  EXPECT_EQ(l.atScanTypes[4], sql::ScanType::Int32);
  EXPECT_EQ(l.atScanTypes[2], sql::ScanType::String);
  // The parcel has no NULL flag: the lowest bit of each raw code tells.
  std::vector<bool> abNullable;
  for (const columnMetadata& md : l.aColumns) abNullable.push_back(md.M_bNullable);
  EXPECT_EQ(abNullable, (std::vector<bool>{false, true, true, false, false}));
}

TEST(DataInfo, extendedFormAndTypedScanTypes) {
  // The extended form widens the count to u32, decimal precision and scale to u32 each, and a
  // character length to u64, so 70000 fits; code 844 reads length 20 then scale 6.
  const auto body = B().u32(3).u16(484).u32(18).u32(2).u16(448).u64(70000).u16(844).u32(20).u32(6).v;
  Lists l;
  // With bOstreldaValues set, every scan type becomes Typed whatever the column's code.
  ASSERT_FALSE(parseDataInfoBody(PCLDATAINFOX, body, {.bOstreldaValues = true}, l.out()));
  ASSERT_EQ(l.aColumns.size(), 3u);
  EXPECT_EQ(l.aColumns[0].M_uPrecision, 18);
  EXPECT_EQ(l.aColumns[0].M_uScale, 2);
  EXPECT_EQ(l.aColumns[0].M_uByteCount, 8u);
  EXPECT_EQ(l.aColumns[1].M_uByteCount, 70000u);
  EXPECT_EQ(l.aColumns[2].M_uByteCount, 20u);
  EXPECT_EQ(l.aColumns[2].M_uScale, 6);
  for (sql::ScanType t : l.atScanTypes) EXPECT_EQ(t, sql::ScanType::Typed);
}

TEST(DataInfo, truncatedParcelKeepsWholeColumnsOnly) {
  // Column 1 (496, length 4) is whole; column 2 has its raw code but only one of its two length
  // bytes.
  const auto body = B().u16(2).u16(496).u16(4).u16(448).u8(0).v;  // second length field cut
  Lists l;
  Error err = parseDataInfoBody(PCLDATAINFO, body, {}, l.out());
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("PCLDATAINFO parcel ends inside the description of column 2"), std::string::npos)
      << err.text();
  // Only the finished first column is appended, and names stay in step with columns.
  EXPECT_EQ(l.aColumns.size(), 1u);
  EXPECT_EQ(l.asNames.size(), 1u);
  // A one-byte body cannot even hold the u16 column count, so the parse fails before any column.
  EXPECT_TRUE(parseDataInfoBody(PCLDATAINFO, B().u8(0).v, {}, l.out()));
}

// Builds one prep-info column: raw code, the two-byte length field, a charset byte, a case byte,
// then name, format and title as varchars.
B prepColumn(uint16_t uRaw, std::initializer_list<uint8_t> length, uint8_t uCharset, uint8_t uCase,
             std::string_view sName, std::string_view sFormat, std::string_view sTitle) {
  B b;
  b.u16(uRaw).raw(length).u8(uCharset).u8(uCase).varchar(sName).varchar(sFormat).varchar(sTitle);
  return b;
}

TEST(PrepInfo, namesFormatsTitlesAndInputParametersSkipped) {
  B body;
  // Eight header bytes, then a u16 summary count that must be 0, then a u16 column count of 3.
  body.raw({0, 0, 0, 0, 0, 0, 0, 0}).u16(0).u16(3);
  // Case byte 0x80 makes the column case sensitive; a case byte of 0 leaves it insensitive.
  body.bytes(prepColumn(449, {0, 20}, 3, 0x80, "a", "X(20)", "Title A").v);
  body.bytes(prepColumn(900, {0, 8}, 0, 0, "in", "", "").v);  // an input parameter: not a column
  body.bytes(prepColumn(484, {5, 1}, 0, 0, "d", "-(4).9", "D").v);
  Lists l;
  // Prep-info has no AS name to choose, so even with bColumnName false the names come from each
  // column's name field.
  ASSERT_FALSE(parsePrepInfoBody(PCLPREPINFO, body.v, {.bColumnName = false}, l.out()));
  EXPECT_EQ(l.asNames, (std::vector<std::string>{"a", "d"}));
  ASSERT_EQ(l.aColumns.size(), 2u);
  EXPECT_EQ(l.aColumns[0].M_sFormat, "X(20)");
  EXPECT_EQ(l.aColumns[0].M_sTitle, "Title A");
  EXPECT_EQ(l.aColumns[0].M_uServerCharsetCode, 3);
  EXPECT_TRUE(l.aColumns[0].M_bCaseSensitive);
  EXPECT_EQ(l.aColumns[0].M_uByteCount, 20u);
  EXPECT_EQ(l.aColumns[1].M_uPrecision, 5);
  EXPECT_EQ(l.aColumns[1].M_uScale, 1);
  EXPECT_EQ(l.aColumns[1].M_uByteCount, 4u);
  EXPECT_FALSE(l.aColumns[1].M_bCaseSensitive);
  EXPECT_TRUE(l.aColumns[0].M_bNullable);  // 449
  EXPECT_FALSE(l.aColumns[1].M_bNullable);  // 484
}

TEST(PrepInfo, summaryItemsAndShortParcelsAreErrors) {
  Lists l;
  Error err = parsePrepInfoBody(PCLPREPINFO, B().raw({0, 0, 0, 0, 0, 0, 0, 0}).u16(1).u16(0).v, {}, l.out());
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("Summary items are not supported"), std::string::npos);
  B cut;
  // The extended form is used here; its title varchar claims 5 bytes but only "ab" follows, so the
  // parse fails and the half-read column is dropped.
  cut.raw({0, 0, 0, 0, 0, 0, 0, 0}).u16(0).u16(1).u16(448).u16(10).u8(0).u8(0).u16(5).text("ab");
  EXPECT_TRUE(parsePrepInfoBody(PCLPREPINFOX, cut.v, {}, l.out()));
  EXPECT_TRUE(l.aColumns.empty());
}

// Field values for one statement-info item; the defaults give a nullable column with raw code 449
// and byte count 10.
struct FullItem {
  std::string sDatabase = "db", sObject = "t", sName, sAs, sTitle;
  uint16_t uRaw = 449;
  uint64_t uByteCount = 10;
  uint16_t uPrecision = 0, uScale = 0;
  bool bNullable = true;
  uint8_t uDirection = 0;
  bool bExtension = false;
  uint16_t uServerDataType = 0;
};

// Writes a full item: database, object and name varchars, a u16 position, then AS name, title,
// format and default, six flags, type fields, charset, a max character count of half the byte
// count, six more flags and the direction byte.
B fullItem(uint16_t uContent, const FullItem& f) {
  B b;
  b.varchar(f.sDatabase).varchar(f.sObject).varchar(f.sName).u16(7).varchar(f.sAs).varchar(f.sTitle).varchar("fmt")
      .varchar("dflt");
  b.flag(true).flag(false).flag(f.bNullable).flag(true).flag(true).flag(false);
  b.u16(f.uRaw).u16(2).varchar("udt").varchar("misc").u64(f.uByteCount).u16(f.uPrecision).u16(3).u16(f.uScale);
  b.u8(0xBF).u64(f.uByteCount / 2).flag(true).flag(true).flag(false).flag(true).flag(false).flag(true);
  b.u8(f.uDirection);
  // An extension block is appended only when requested; its u16 server data type is what the
  // parser uses to choose the type name.
  if (f.bExtension) b.u16(1).u8(2).varchar("x").u16(f.uServerDataType).u16(1).u32(5).u32(6);
  // The item header is a u16 of 1, the content code, then the body length; the tests route content
  // 1 to aParams, 2 and 5 to columns, and treat 3 as a summary.
  return B().u16(1).u16(uContent).u16(b.v.size()).bytes(b.v);
}

TEST(StatementInfo, fullContentFieldsAndNamingRule) {
  FullItem f;
  f.sName = "a";
  f.sAs = "b";
  f.sTitle = "T";
  const auto body = fullItem(2, f).v;
  // The same body is parsed twice, so the only difference between the two runs is which name the
  // naming rule picks.
  for (bool bColumnName : {false, true}) {
    Lists l;
    ASSERT_FALSE(parseStatementInfoBody(body, {.bColumnName = bColumnName}, l.out()));
    ASSERT_EQ(l.aColumns.size(), 1u);
    // With bColumnName set, the column name wins; otherwise the AS name does.
    EXPECT_EQ(l.asNames[0], bColumnName ? "a" : "b");
    const columnMetadata& md = l.aColumns[0];
    EXPECT_EQ(md.M_sDatabaseName, "db");
    EXPECT_EQ(md.M_sObjectName, "t");
    EXPECT_EQ(md.M_uPosition, 7);
    EXPECT_EQ(md.M_sFormat, "fmt");
    EXPECT_EQ(md.M_sDefaultValue, "dflt");
    EXPECT_TRUE(md.M_bIdentityColumn);
    EXPECT_FALSE(md.M_bDefinitelyWritable);
    EXPECT_TRUE(md.M_bNullable);
    EXPECT_EQ(md.M_uUDTKind, 2);
    EXPECT_EQ(md.M_sUDTName, "udt");
    EXPECT_EQ(md.M_sDataTypeMiscInfo, "misc");
    EXPECT_EQ(md.M_uByteCount, 10u);
    EXPECT_EQ(md.M_uIntervalDigits, 3);
    EXPECT_EQ(md.M_uServerCharsetCode, 0xBF);
    EXPECT_EQ(md.M_uMaxCharacterCount, 5u);
    EXPECT_TRUE(md.M_bCaseSensitive);
    EXPECT_FALSE(md.M_bKeyColumn);
    EXPECT_TRUE(md.M_bUnique);
    EXPECT_TRUE(md.M_bSortable);
    EXPECT_EQ(md.M_sTypeName, "VARCHAR");
    EXPECT_TRUE(md.m_bHasVarLength);
  }
  // With the AS name empty, the column name is used even under default options.
  f.sAs = "";
  Lists l;
  ASSERT_FALSE(parseStatementInfoBody(fullItem(2, f).v, {}, l.out()));
  EXPECT_EQ(l.asNames[0], "a");
  f.sName = "";
  // l is reused, so this second column lands at index 1; with both names empty, the title becomes
  // the name.
  ASSERT_FALSE(parseStatementInfoBody(fullItem(2, f).v, {}, l.out()));
  EXPECT_EQ(l.asNames[1], "T");
}

TEST(StatementInfo, numberOpenPrecisionMarkersParametersAndSkippedItems) {
  FullItem number;
  number.sName = "n";
  number.uRaw = 605;
  number.uPrecision = 128;
  number.uScale = 128;
  FullItem marker;
  marker.sName = "p";
  marker.uRaw = 497;
  FullItem inParam;
  inParam.sName = "i";
  inParam.uRaw = 996;  // 900 or more, low bits 0: an input parameter
  FullItem inOut;
  inOut.sName = "io";
  inOut.uRaw = 997;
  inOut.uDirection = 'B';
  FullItem structured;
  structured.sName = "s";
  structured.bExtension = true;
  structured.uServerDataType = 600;
  structured.bNullable = false;  // the item's flag decides, not its raw code (449)
  // A limited item (first word 2, content 6, length 16) holds only the raw code, a u64 byte count,
  // precision, a u16 of 0 and scale: 2+8+2+2+2 = 16 bytes.
  const auto limited = B().u16(2).u16(6).u16(16).u16(485).u64(8).u16(18).u16(0).u16(2).v;
  // An item with first word 4 and zero length ends the list without adding a column.
  const auto endOfList = B().u16(4).u16(0).u16(0).v;
  const auto body = testbytes::concat({fullItem(2, number).v, fullItem(1, marker).v, fullItem(5, inParam).v,
                                       fullItem(5, inOut).v, fullItem(2, structured).v, limited, endOfList});
  Lists l;
  ASSERT_FALSE(parseStatementInfoBody(body, {}, l.out()));
  ASSERT_EQ(l.aParams.size(), 1u);
  EXPECT_EQ(l.aParams[0].M_sName, "p");
  // The marker goes to aParams and the input parameter (996) is skipped, so four of the seven
  // items become columns; the limited item has no name field, so its name is empty.
  EXPECT_EQ(l.asNames, (std::vector<std::string>{"n", "io", "s", ""}));
  ASSERT_EQ(l.aColumns.size(), 4u);
  EXPECT_EQ(l.aColumns[0].M_sTypeName, "NUMBER");
  // Raw 605 with precision and scale both 128 is reported as precision 40 and scale 0.
  EXPECT_EQ(l.aColumns[0].M_uPrecision, 40);
  EXPECT_EQ(l.aColumns[0].M_uScale, 0);
  EXPECT_EQ(l.aColumns[1].M_uSPParameterDirection, 'B');
  EXPECT_EQ(l.aColumns[2].M_uServerDataType, 600);
  EXPECT_EQ(l.aColumns[2].M_sTypeName, "BIGINT");  // the server data type decides
  EXPECT_FALSE(l.aColumns[2].M_bNullable);
  EXPECT_TRUE(l.aColumns[3].M_bNullable);  // a limited item has no flag: its raw code 485 tells
  EXPECT_EQ(l.aColumns[3].M_uCookedDataType, 484);
  EXPECT_EQ(l.aColumns[3].M_uPrecision, 18);
  EXPECT_EQ(l.aColumns[3].M_uScale, 2);
  EXPECT_TRUE(l.aColumns[3].m_bHasPrecScale);
}

TEST(StatementInfo, summaryAndTruncatedItemsStopTheParse) {
  FullItem f;
  f.sName = "a";
  const auto first = fullItem(2, f).v;
  Lists l;
  // A summary item (content 3) between two good items stops the parse at that item.
  Error err = parseStatementInfoBody(testbytes::concat({first, B().u16(1).u16(3).u16(0).v, first}), {}, l.out());
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("Summary items are not supported"), std::string::npos);
  EXPECT_EQ(l.aColumns.size(), 1u);  // what came before stays

  auto cut = first;
  cut[5] = uint8_t(cut[5] + 1);  // the item claims one byte more than the parcel holds
  Lists l2;
  // An item that claims more bytes than the body holds is refused.
  EXPECT_TRUE(parseStatementInfoBody(cut, {}, l2.out()));
  auto inner = first;
  inner[5] = uint8_t(inner[5] - 40);  // fields run past the item's own length
  inner.resize(inner.size() - 40);
  EXPECT_TRUE(parseStatementInfoBody(inner, {}, l2.out()));
  // l2 was used for both failed parses and still holds no column, so a rejected item adds nothing.
  EXPECT_TRUE(l2.aColumns.empty());
}

TEST(ColumnMetadataJson, membersInDeclaredOrderWithEscapes) {
  // An empty column list renders as null rather than an empty array.
  EXPECT_EQ(columnMetadataJson({}), "null");
  columnMetadata md;
  md.M_uRawDataType = 449;
  md.M_uCookedDataType = 448;
  // The name holds <, >, &, a UTF-8 encoded U+2028 and a lone 0xff byte, which is not valid UTF-8.
  md.M_sName = "a<b>&\xe2\x80\xa8\xff";
  md.M_uByteCount = 40;
  md.M_bSortable = true;
  const std::string s = columnMetadataJson(std::vector<columnMetadata>{md, columnMetadata()});
  EXPECT_EQ(s.substr(0, s.find(",\"Title")),
            "[{\"RawDataType\":449,\"CookedDataType\":448,\"Nullable\":false,\"TypeName\":\"\",\"Name\":\"a\\u003cb\\u003e\\u0026\\u2028\\ufffd\"");
  auto j = nlohmann::json::parse(s, nullptr, false);
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 2u);
  std::vector<std::string> asKeys;
  for (auto it = j[0].begin(); it != j[0].end(); ++it) asKeys.push_back(it.key());
  // Every member is written, 34 in all, even when left at its default.
  EXPECT_EQ(asKeys.size(), 34u);
  EXPECT_EQ(j[0]["Sortable"], true);
  EXPECT_EQ(j[0]["ByteCount"], 40);
  const size_t iFirst = s.find("RawDataType"), iLast = s.find("ServerDataType");
  EXPECT_LT(iFirst, iLast);
}

}  // namespace
}  // namespace ostrelda
