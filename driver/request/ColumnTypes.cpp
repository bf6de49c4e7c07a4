// Scan types of result columns.
#include "driver/request/ColumnMetadata.h"
#include "driver/value/OstreldaValue.h"

namespace ostrelda {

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

}  // namespace ostrelda
