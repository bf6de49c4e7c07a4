// Stand-ins for the rows object's column and row operations until the column
// unit defines them (ColumnTypes.cpp, RecordConversion.cpp,
// MetadataParcels.cpp). Delete this file in the commit that adds those.
#include "driver/request/OstreldaRows.h"
#include "driver/session/OstreldaConnection.h"

namespace ostrelda {

namespace {
Error notAvailable(const OstreldaRows& rows, std::string_view sWhat) {
  return rows.con().makeDriverError(Error(), "{} is not available in this build", sWhat);
}
}  // namespace

std::vector<std::string> OstreldaRows::Columns() { return m_asColumnNames; }
Error OstreldaRows::Next(std::span<sql::Value>) {
  if (m_abyCurrentParcelHeader.empty()) return sql::EndOfData();
  return notAvailable(*this, "Row fetching");
}
std::string OstreldaRows::ColumnTypeDatabaseTypeName(int) { return {}; }
sql::ColumnLength OstreldaRows::ColumnTypeLength(int) { return {}; }
sql::ColumnNullable OstreldaRows::ColumnTypeNullable(int) { return {}; }
sql::ColumnPrecisionScale OstreldaRows::ColumnTypePrecisionScale(int) { return {}; }
sql::ScanType OstreldaRows::ColumnTypeScanType(int) { return sql::ScanType::Unknown; }
Error OstreldaRows::parseDataInfoParcel(uint16_t, ByteView) { return notAvailable(*this, "Column metadata"); }
Error OstreldaRows::parsePrepInfoParcel(uint16_t, ByteView) { return notAvailable(*this, "Column metadata"); }
Error OstreldaRows::parseStatementInfoParcel(ByteView) { return notAvailable(*this, "Column metadata"); }

}  // namespace ostrelda
