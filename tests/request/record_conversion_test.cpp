/*
 * Tests turning raw record bytes into values. makeDecodePlan builds a plan from column metadata,
 * either for plain values or for typed OstreldaValue slots. decodeRecordIntoValues then fills one
 * value per column and returns a RecordFault, which recordFaultError turns into an Error carrying
 * the session's origin. assembleRow reads record parcels through a walker, joins multipart rows in
 * a caller-owned buffer and hands a RowBytes to the decoder. The golden record supplies columns, a
 * row and the expected plain values, which these tests check in both modes.
 */
#include <deque>

#include <gtest/gtest.h>

#include "driver/request/RecordConversion.h"
#include "tests/request/GoldenRecord.h"
#include "tests/request/RecordBytes.h"

namespace ostrelda {
namespace {

using testbytes::B;
using testbytes::column;
using testbytes::golden;
using testbytes::Golden;

// A value's kind and contents as text, for comparisons.
std::string show(const sql::Value& v) {
  // Kinds not listed below show only their name, so for them the tests compare kind alone, not
  // contents.
  std::string s(sql::kindName(v));
  s += ':';
  switch (v.kind()) {
    case sql::ValueKind::Int8: return s + std::to_string(*v.as<int8_t>());
    case sql::ValueKind::Int16: return s + std::to_string(*v.as<int16_t>());
    case sql::ValueKind::Int32: return s + std::to_string(*v.as<int32_t>());
    case sql::ValueKind::Int64: return s + std::to_string(*v.as<int64_t>());
    case sql::ValueKind::Double: return s + std::to_string(*v.as<double>());
    case sql::ValueKind::Text: return s + *v.as<std::string>();
    case sql::ValueKind::Bytes:
      for (uint8_t b : *v.as<sql::Bytes>()) s += std::to_string(b) + ",";
      return s;
    default: return s;
  }
}

TEST(RecordConversion, everyFieldFormAsPlainValues) {
  const Golden g = golden();
  const DecodePlan plan = makeDecodePlan(g.aColumns, false);
  // The golden row's null indicators take 3 bytes, one bit per column.
  EXPECT_EQ(plan.nNullBytes, 3u);
  std::vector<sql::Value> dest(g.aColumns.size());
  // dest is sized to the column count before decoding; decode writes into existing slots rather
  // than appending.
  ASSERT_FALSE(decodeRecordIntoValues(plan, g.abyRow, dest));
  for (size_t i = 0; i < dest.size(); ++i) {
    EXPECT_EQ(show(dest[i]), show(g.aPlain[i])) << "column " << i << ": " << sql::kindName(dest[i]);
  }
}

TEST(RecordConversion, typedValuesCarryTypeScaleAndNullByteCounts) {
  const Golden g = golden();
  const DecodePlan plan = makeDecodePlan(g.aColumns, true);
  std::vector<sql::Value> dest(g.aColumns.size());
  ASSERT_FALSE(decodeRecordIntoValues(plan, g.abyRow, dest));
  for (size_t i = 0; i < dest.size(); ++i) {
    const OstreldaValue* pov = dest[i].typed<OstreldaValue>();
    ASSERT_NE(pov, nullptr) << i;
    EXPECT_EQ(pov->m_uCookedDataType, g.aColumns[i].M_uCookedDataType);
    // AsGoType must give the same plain value that plain-mode decoding gives for the same column.
    EXPECT_EQ(show(pov->AsGoType()), show(g.aPlain[i])) << "column " << i;  // the same plain form both ways
  }
  const OstreldaValue& dec = *dest[2].typed<OstreldaValue>();
  EXPECT_EQ(dec.m_uScale, 2);
  EXPECT_EQ(dec.m_uByteCount, 0u);
  // A decimal keeps its raw big-endian bytes plus its scale: 0x3039 is 12345, which with scale 2
  // reads as 123.45.
  EXPECT_EQ(dec.m_abyValue, (Bytes{0, 0, 0, 0, 0, 0, 0x30, 0x39}));
  // A NULL field's byte count is the bytes it takes in the row, so length-prefixed and
  // large-object fields report 0 while fixed-width ones keep their width.
  EXPECT_EQ(dest[8].typed<OstreldaValue>()->m_uByteCount, 0u);   // NULL VARCHAR: a length prefix
  EXPECT_EQ(dest[9].typed<OstreldaValue>()->m_uByteCount, 0u);   // NULL BLOB
  EXPECT_EQ(dest[18].typed<OstreldaValue>()->m_uByteCount, 4u);  // NULL INTEGER: fixed width
  EXPECT_FALSE(dest[18].typed<OstreldaValue>()->m_bPresent);
  // Column 10 is present but empty, which m_bPresent tells apart from NULL.
  const OstreldaValue& zero = *dest[10].typed<OstreldaValue>();
  EXPECT_TRUE(zero.m_bPresent);
  EXPECT_TRUE(zero.m_abyValue.empty());
}

TEST(RecordConversion, slotsAreReusedRowAfterRow) {
  const Golden g = golden();
  for (bool bTyped : {false, true}) {
    const DecodePlan plan = makeDecodePlan(g.aColumns, bTyped);
    std::vector<sql::Value> dest(g.aColumns.size());
    ASSERT_FALSE(decodeRecordIntoValues(plan, g.abyRow, dest));
    // Column 4 is checked in typed mode and column 17 in plain mode; both hold text.
    const void* pText = bTyped ? static_cast<const void*>(dest[4].typed<OstreldaValue>()->m_abyValue.data())
                               : static_cast<const void*>(dest[17].as<std::string>()->data());
    const void* pSlot = bTyped ? static_cast<const void*>(dest[4].typed<OstreldaValue>()) : nullptr;
    // Decoding the same row again into the same dest must reuse the existing value object and its
    // buffer, not allocate fresh ones.
    ASSERT_FALSE(decodeRecordIntoValues(plan, g.abyRow, dest));
    if (bTyped) {
      EXPECT_EQ(static_cast<const void*>(dest[4].typed<OstreldaValue>()), pSlot);
      EXPECT_EQ(static_cast<const void*>(dest[4].typed<OstreldaValue>()->m_abyValue.data()), pText);
    } else {
      EXPECT_EQ(static_cast<const void*>(dest[17].as<std::string>()->data()), pText);
    }
  }
}

// Nine columns need two indicator bytes; the first column takes the top bit of the first byte, so
// column 9 takes bit 0x80 of the second byte, which is clear in 0x7F.
TEST(RecordConversion, nullIndicatorsBeyondTheColumnsAreIgnored) {
  std::vector<columnMetadata> aColumns(9, column(496, 4));
  B b;
  b.raw({0x00, 0x7F});
  for (int i = 0; i < 9; ++i) b.u32(uint32_t(i));
  std::vector<sql::Value> dest(9);
  ASSERT_FALSE(decodeRecordIntoValues(makeDecodePlan(aColumns, false), b.v, dest));
  // The seven set bits past column 9 must not make any column NULL.
  EXPECT_EQ(show(dest[8]), show(sql::Value(int32_t(8))));
}

TEST(RecordConversion, faults) {
  struct Case {
    const char* sName;
    std::vector<columnMetadata> aColumns;
    Bytes abyRow;
    RecordFault::Kind kind;
    size_t iColumn;
    const char* sText;
  };
  const std::vector<Case> cases = {
      {"unsupported first column", {column(888, 4)}, B().u8(0).u32(0).v, RecordFault::Unsupported, 0,
       "Column 1 unsupported data type 888"},
      {"unsupported after a good one", {column(496, 4), column(404, 4)}, B().u8(0).u32(1).u32(0).v,
       RecordFault::Unsupported, 1, "Column 2 unsupported data type 404"},
      {"NULL BLOB with a length", {column(400, 10), column(496, 4)}, B().u8(0x80).u64(4).u32(7).v,
       RecordFault::NullLobLength, 0, "Column 1 is NULL but its large-object field announces a length"},
      {"VARCHAR longer than the row", {column(448, 10)}, B().u8(0).u16(5).text("abc").v, RecordFault::Short, 0,
       "The record ends before the field of column 1"},
      {"BLOB length beyond 64 bits of room", {column(400, 10)}, B().u8(0).u64(~uint64_t(0)).u8(1).v,
       RecordFault::Short, 0, "The record ends before the field of column 1"},
      {"no null indicators", {column(496, 4)}, Bytes{}, RecordFault::Short, 0, "ends before"},
  };
  for (const Case& c : cases) {
    const DecodePlan plan = makeDecodePlan(c.aColumns, false);
    std::vector<sql::Value> dest(c.aColumns.size());
    const RecordFault fault = decodeRecordIntoValues(plan, c.abyRow, dest);
    EXPECT_EQ(fault.kind, c.kind) << c.sName;
    EXPECT_EQ(fault.iColumn, c.iColumn) << c.sName;
    // The session's number and its connection's version text, whatever the process's text.
    const VersionText pVersion = std::make_shared<const std::string>("7.7.7-conn");
    // Every fault text starts with the bracketed version and session number, then the
    // column-specific message, which counts columns from 1.
    const Error err = recordFaultError(fault, plan, SessionOrigin{77, &pVersion});
    EXPECT_NE(err.text().find(c.sText), std::string::npos) << c.sName << ": " << err.text();
    EXPECT_TRUE(err.text().starts_with("[Version 7.7.7-conn] [Session 77] ")) << err.text();
  }
}

TEST(RecordConversion, everyTruncationIsAFaultNeverAnOverread) {
  const Golden g = golden();
  for (bool bTyped : {false, true}) {
    const DecodePlan plan = makeDecodePlan(g.aColumns, bTyped);
    // Every prefix strictly shorter than the whole row must report Short, in both plain and typed
    // modes.
    for (size_t n = 0; n < g.abyRow.size(); ++n) {
      // A copy of exactly n bytes, so that the sanitizer sees any read past it.
      const Bytes abyCut(g.abyRow.begin(), g.abyRow.begin() + long(n));
      std::vector<sql::Value> dest(g.aColumns.size());
      const RecordFault fault = decodeRecordIntoValues(plan, abyCut, dest);
      EXPECT_EQ(fault.kind, RecordFault::Short) << n;
    }
  }
}

// Walks parcels of messages handed out one at a time; a message it moves
// away from is released at once, so that only a row's own reference keeps it.
class FakeWalker {
 public:
  // Needs at least one message, because the constructor takes the first one at once.
  explicit FakeWalker(std::vector<Bytes> aMessages) {
    for (Bytes& m : aMessages) m_pending.push_back(std::make_shared<const Bytes>(std::move(m)));
    nextMessage();
  }
  ByteView current() const { return m_cur; }
  std::shared_ptr<const Bytes> message() const { return m_msg; }
  // Moves to the next parcel in the current message. When that parcel is the last one, it moves to
  // the next message, counts the switch in nContinues and releases the old one. It fails only when
  // no message remains.
  Error step() {
    const size_t n = parcelLength(m_cur);
    if (n < m_cur.size()) {
      m_cur = m_cur.subspan(n);
      return Error();
    }
    if (m_pending.empty()) return Error::make("no further message");
    ++nContinues;
    nextMessage();
    return Error();
  }
  int nContinues = 0;

 private:
  void nextMessage() {
    m_msg = m_pending.front();
    m_pending.pop_front();
    m_cur = *m_msg;
  }
  std::deque<std::shared_ptr<const Bytes>> m_pending;
  std::shared_ptr<const Bytes> m_msg;
  ByteView m_cur;
};

TEST(AssembleRow, recordThatEndsItsMessageOutlivesTheMessage) {
  const std::vector<columnMetadata> aColumns = {column(448, 100)};
  // One null byte, a u16 length of 11, then the text: the whole row in a single PCLRECORD.
  const Bytes abyRow = B().u8(0).u16(11).text("first value").v;
  FakeWalker w({testbytes::parcel(PCLRECORD, abyRow),
                testbytes::concat({testbytes::parcel(PCLENDSTATEMENT, {}), testbytes::parcel(PCLENDREQUEST, {})})});
  const DecodePlan plan = makeDecodePlan(aColumns, false);
  Bytes abyJoin;
  RowBytes row;
  ASSERT_FALSE(assembleRow(w, plan.uMaxRowBytes, abyJoin, row, SessionOrigin{1}));
  // assembleRow stepped past the record into the second message, so the walker no longer holds the
  // first.
  EXPECT_EQ(w.nContinues, 1);
  EXPECT_EQ(cookedParcelFlavor(w.current()), PCLENDSTATEMENT);
  std::vector<sql::Value> dest(1);
  ASSERT_FALSE(decodeRecordIntoValues(plan, row.aby, dest));  // the first message lives on in row.pMessage
  EXPECT_EQ(show(dest[0]), show(sql::Value("first value")));
}

TEST(AssembleRow, multipartRowAcrossMessages) {
  const std::vector<columnMetadata> aColumns = {column(448, 100), column(496, 4)};
  // The row is split at bytes 5 and 20, so both the text and the integer cross part borders.
  const Bytes abyRow = B().u8(0).u16(26).text("abcdefghijklmnopqrstuvwxyz").u32(42).v;
  const Bytes p1(abyRow.begin(), abyRow.begin() + 5), p2(abyRow.begin() + 5, abyRow.begin() + 20),
      p3(abyRow.begin() + 20, abyRow.end());
  FakeWalker w({testbytes::parcel(PCLMULTIPARTRECORD, p1), testbytes::parcel(PCLMULTIPARTRECORD, p2),
                testbytes::concat({testbytes::parcel(PCLMULTIPARTRECORD, p3),
                                   testbytes::parcel(PCLENDMULTIPARTRECORD, {}), testbytes::parcel(PCLENDREQUEST, {})})});
  const DecodePlan plan = makeDecodePlan(aColumns, false);
  Bytes abyJoin;
  RowBytes row;
  ASSERT_FALSE(assembleRow(w, plan.uMaxRowBytes, abyJoin, row, SessionOrigin{1}));
  // The walker stops on the end parcel rather than after it.
  EXPECT_EQ(cookedParcelFlavor(w.current()), PCLENDMULTIPARTRECORD);  // the next call steps past it
  EXPECT_EQ(Bytes(row.aby.begin(), row.aby.end()), abyRow);
  std::vector<sql::Value> dest(2);
  ASSERT_FALSE(decodeRecordIntoValues(plan, row.aby, dest));
  EXPECT_EQ(show(dest[1]), show(sql::Value(int32_t(42))));
}

// A PCLRECORD is a whole row even when a multipart row follows it at once:
// the next row's parts are its own, not the end of the one before.
TEST(AssembleRow, recordFollowedByAMultipartRowStaysWhole) {
  const std::vector<columnMetadata> aColumns = {column(448, 100), column(496, 4)};
  const Bytes abyFirst = B().u8(0).u16(3).text("abc").u32(7).v;
  const Bytes abySecond = B().u8(0).u16(10).text("0123456789").u32(8).v;
  const Bytes p1(abySecond.begin(), abySecond.begin() + 6), p2(abySecond.begin() + 6, abySecond.end());
  FakeWalker w({testbytes::concat({testbytes::parcel(PCLRECORD, abyFirst), testbytes::parcel(PCLMULTIPARTRECORD, p1),
                                   testbytes::parcel(PCLMULTIPARTRECORD, p2),
                                   testbytes::parcel(PCLENDMULTIPARTRECORD, {}),
                                   testbytes::parcel(PCLENDREQUEST, {})})});
  const DecodePlan plan = makeDecodePlan(aColumns, false);
  Bytes abyJoin;
  RowBytes row;
  ASSERT_FALSE(assembleRow(w, plan.uMaxRowBytes, abyJoin, row, SessionOrigin{1}));
  // The first call returns only the single record and leaves the walker on the first part of the
  // next row.
  EXPECT_EQ(Bytes(row.aby.begin(), row.aby.end()), abyFirst);
  ASSERT_EQ(cookedParcelFlavor(w.current()), PCLMULTIPARTRECORD);
  ASSERT_FALSE(assembleRow(w, plan.uMaxRowBytes, abyJoin, row, SessionOrigin{1}));
  EXPECT_EQ(Bytes(row.aby.begin(), row.aby.end()), abySecond);
  EXPECT_EQ(cookedParcelFlavor(w.current()), PCLENDMULTIPARTRECORD);
}

TEST(AssembleRow, partsWithoutEndAreRefused) {
  const std::vector<columnMetadata> aColumns = {column(448, 100)};
  const DecodePlan plan = makeDecodePlan(aColumns, false);
  // The plan's limit is one null byte, a two-byte length and the 65535 largest text bytes: 65538.
  EXPECT_EQ(plan.uMaxRowBytes, 1u + 2 + 65535);
  std::vector<Bytes> aMessages;
  // 40 parts of 2000 bytes total 80000, more than the 65538 limit, and no end parcel arrives.
  for (int i = 0; i < 40; ++i) aMessages.push_back(testbytes::parcel(PCLMULTIPARTRECORD, Bytes(2000, 'x')));
  FakeWalker w(std::move(aMessages));
  Bytes abyJoin;
  RowBytes row;
  const Error err = assembleRow(w, plan.uMaxRowBytes, abyJoin, row, SessionOrigin{5});
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("A multipart record is longer than the 65538 bytes its columns allow"),
            std::string::npos)
      << err.text();
  // The join buffer never grows past the limit while parts are being refused.
  EXPECT_LE(abyJoin.size(), plan.uMaxRowBytes);
}

}  // namespace
}  // namespace ostrelda
