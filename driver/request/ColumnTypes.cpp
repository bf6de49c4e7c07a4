// Column names and column types of the current result set, the fake
// description result set's included, and the scan types of result columns.
#include <array>
#include <string_view>

#include "driver/request/ColumnMetadata.h"
#include "driver/request/OstreldaRows.h"
#include "driver/request/BrimManagers.h"
#include "driver/session/OstreldaConnection.h"
#include "driver/value/OstreldaValue.h"

namespace ostrelda {
namespace {

// The description of one column of the fake description result set; nLength and bVarLength answer
// ColumnTypeLength, and scanType answers ColumnTypeScanType.
struct FakeColumn {
  std::string_view sName;
  std::string_view sTypeName;
  int64_t nLength;
  bool bVarLength;
  sql::ScanType scanType;
};

// The largest 32-bit signed value, given as the length of each VARCHAR column of the fake result
// set.
constexpr int64_t kFakeTextLength = 2147483647;

// The index in this array is the column index. Under m_bNoExecute only the first entry, NativeSQL,
// is a column.
constexpr std::array<FakeColumn, 9> kFakeColumns = {{
    {"NativeSQL", "VARCHAR", kFakeTextLength, true, sql::ScanType::String},
    {"RequestNumber", "INTEGER", 0, false, sql::ScanType::Int32},
    {"StatementNumber", "INTEGER", 0, false, sql::ScanType::Int32},
    {"ActivityType", "SMALLINT", 0, false, sql::ScanType::Int16},
    {"ActivityCount", "BIGINT", 0, false, sql::ScanType::Int64},
    {"WarningCode", "INTEGER", 0, false, sql::ScanType::Int32},
    {"WarningMessage", "VARCHAR", kFakeTextLength, true, sql::ScanType::String},
    {"ColumnMetadata", "VARCHAR", kFakeTextLength, true, sql::ScanType::String},
    {"ParameterMetadata", "VARCHAR", kFakeTextLength, true, sql::ScanType::String},
}};

}  // namespace

// The binary-string test comes before the switch, so a binary code never reaches it. Example:
// cooked 496 without bOstreldaValues gives Int32, and with it gives Typed.
sql::ScanType outboundType(bool bOstreldaValues, uint16_t uCookedDataType) noexcept {
  if (bOstreldaValues) return sql::ScanType::Typed;
  if (value_detail::isBinaryString(uCookedDataType)) return sql::ScanType::Bytes;
  switch (uCookedDataType) {
    case 480: return sql::ScanType::Float64;
    case 496: return sql::ScanType::Int32;
    case 500: return sql::ScanType::Int16;
    case 600: return sql::ScanType::Int64;
    case 756: return sql::ScanType::Int8;
    default: return sql::ScanType::String;
  }
}

// The column metadata is copied to the control rows first, whichever count follows. m_bNoExecute
// is tested before m_nFakeState, so it wins when both are set: 1 column rather than 9.
size_t OstreldaRows::ColumnCount() {
  if (m_brimdrainManager && m_stmt.m_con != nullptr && con().params().M_uConnectFunction == 1) {
    m_brimdrainManager->copyColMDToControlRows();
  }
  if (m_bNoExecute) return 1;
  if (m_nFakeState != 0) return kFakeColumns.size();
  return m_asColumnNames.size();
}

// The same order of tests as ColumnCount, so the names always match the count. Real names are
// returned as a copy of the list.
std::vector<std::string> OstreldaRows::Columns() {
  if (m_brimdrainManager && m_stmt.m_con != nullptr && con().params().M_uConnectFunction == 1) {
    m_brimdrainManager->copyColMDToControlRows();
  }
  if (m_bNoExecute) return {std::string(kFakeColumns[0].sName)};
  if (m_nFakeState != 0) {
    std::vector<std::string> as;
    for (const FakeColumn& f : kFakeColumns) as.emplace_back(f.sName);
    return as;
  }
  return m_asColumnNames;
}

// The fake column of the index, or null for an index out of range; real
// columns are looked up by the callers below.
namespace {
// The column limit comes from settings().m_bNoExecute, not from the fake state. Example: index 3
// under no-execute gives null even though the array has nine entries.
const FakeColumn* fakeColumn(const OstreldaRows& rows, int iColumn) {
  const size_t nColumns = rows.settings().m_bNoExecute ? 1 : kFakeColumns.size();
  return iColumn >= 0 && size_t(iColumn) < nColumns ? &kFakeColumns[size_t(iColumn)] : nullptr;
}
// A negative index or one at or past the number of descriptions gives null.
const columnMetadata* realColumn(const OstreldaRows& rows, int iColumn) {
  const std::span<const columnMetadata> a = rows.columnDescriptions();
  return iColumn >= 0 && size_t(iColumn) < a.size() ? &a[size_t(iColumn)] : nullptr;
}
bool isFake(bool bNoExecute, int nFakeState) { return bNoExecute || nFakeState != 0; }
}  // namespace

// An index with no column gives an empty name.
std::string OstreldaRows::ColumnTypeDatabaseTypeName(int iColumn) {
  if (isFake(m_bNoExecute, m_nFakeState)) {
    const FakeColumn* f = fakeColumn(*this, iColumn);
    return f ? std::string(f->sTypeName) : std::string();
  }
  const columnMetadata* md = realColumn(*this, iColumn);
  return md ? md->M_sTypeName : std::string();
}

// The unsigned byte count is converted to int64_t. An index with no column gives a default
// ColumnLength.
sql::ColumnLength OstreldaRows::ColumnTypeLength(int iColumn) {
  if (isFake(m_bNoExecute, m_nFakeState)) {
    const FakeColumn* f = fakeColumn(*this, iColumn);
    return f ? sql::ColumnLength{f->nLength, f->bVarLength} : sql::ColumnLength{};
  }
  const columnMetadata* md = realColumn(*this, iColumn);
  return md ? sql::ColumnLength{int64_t(md->M_uByteCount), md->m_bHasVarLength} : sql::ColumnLength{};
}

// Fake columns answer {false, true} for any index, even one out of range, unlike the calls that
// look the column up.
sql::ColumnNullable OstreldaRows::ColumnTypeNullable(int iColumn) {
  if (isFake(m_bNoExecute, m_nFakeState)) return {false, true};
  const columnMetadata* md = realColumn(*this, iColumn);
  return md ? sql::ColumnNullable{md->M_bNullable, true} : sql::ColumnNullable{};
}

// Fake columns report no precision or scale, whatever the index.
sql::ColumnPrecisionScale OstreldaRows::ColumnTypePrecisionScale(int iColumn) {
  if (isFake(m_bNoExecute, m_nFakeState)) return {0, 0, false};
  const columnMetadata* md = realColumn(*this, iColumn);
  return md ? sql::ColumnPrecisionScale{md->M_uPrecision, md->M_uScale, md->m_bHasPrecScale}
            : sql::ColumnPrecisionScale{};
}

// Real columns are read from the scan-type list that the parsers fill alongside the descriptions,
// not from the metadata. An index out of range gives Unknown.
sql::ScanType OstreldaRows::ColumnTypeScanType(int iColumn) {
  if (isFake(m_bNoExecute, m_nFakeState)) {
    const FakeColumn* f = fakeColumn(*this, iColumn);
    return f ? f->scanType : sql::ScanType::Unknown;
  }
  return iColumn >= 0 && size_t(iColumn) < m_atColumnScanTypes.size() ? m_atColumnScanTypes[size_t(iColumn)]
                                                                       : sql::ScanType::Unknown;
}

}  // namespace ostrelda
