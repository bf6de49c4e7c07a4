// One record with a field of every form, its column descriptions and the
// plain values it holds, for the tests of record conversion and of the rows
// written straight from records.
#pragma once

#include <vector>

#include "driver/request/ColumnMetadata.h"
#include "framework/Value.h"
#include "tests/request/RecordBytes.h"

namespace ostrelda::testbytes {

inline columnMetadata column(uint16_t uType, uint64_t uByteCount, uint8_t uScale = 0) {
  columnMetadata md;
  md.M_uRawDataType = uType;
  md.M_uCookedDataType = uType;
  md.M_uByteCount = uByteCount;
  md.M_uScale = uScale;
  return md;
}

// One row of every field form, with its expected plain values.
struct Golden {
  std::vector<columnMetadata> aColumns;
  Bytes abyRow;
  std::vector<sql::Value> aPlain;
};

inline Golden golden() {
  Golden g;
  g.aColumns = {column(496, 4),       column(600, 8),  column(484, 8, 2), column(480, 8),   column(448, 40),
                column(452, 4),       column(752, 4),  column(764, 26),   column(448, 10),  column(400, 1000),
                column(604, 18),      column(756, 1),  column(500, 2),    column(688, 10),  column(400, 100),
                column(832, 8),       column(604, 18), column(416, 100),  column(496, 4)};
  B b;
  b.raw({0x00, 0xC0, 0x20});  // columns 8, 9 and 18 are NULL
  b.u32(0xFFFFFFFE).u64(1234567890123).u64(12345).u64(0x3FF8000000000000);
  b.u16(6).text("h\xc3\xa9llo").text("ab  ").u32(1240101).text("2024-01-02 03:04:05.123456");
  b.u16(3).text("xyz").u64(0);
  b.u8(0).u8(0xFB).u16(300).u16(2).raw({0x0A, 0xFF}).u64(3).raw({1, 2, 3});
  b.u32(1240101).u32(1241231).u8(3).raw({0xFF, 0xFE, 0x01}).u64(9).text("clob text").u32(0);
  g.abyRow = b.v;
  g.aPlain = {sql::Value(int32_t(-2)), sql::Value(int64_t(1234567890123)), sql::Value("123.45"), sql::Value(1.5),
              sql::Value("h\xc3\xa9llo"), sql::Value("ab  "), sql::Value("2024-01-01"),
              sql::Value("2024-01-02 03:04:05.123456"), sql::Value(), sql::Value(), sql::Value("0"),
              sql::Value(int8_t(-5)), sql::Value(int16_t(300)), sql::Value(sql::Bytes{0x0A, 0xFF}),
              sql::Value(sql::Bytes{1, 2, 3}), sql::Value("2024-01-01,2024-12-31"), sql::Value("100"),
              sql::Value("clob text"), sql::Value()};
  return g;
}

}  // namespace ostrelda::testbytes
