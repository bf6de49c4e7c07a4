// Column and parameter descriptions, and the three parcels that carry them.
//
// A columnMetadata describes one result column or one parameter marker as
// the database sent it. A record holds only what its parcel carried (and
// M_bNullable, which every parcel gives, by a flag or by the raw type code);
// every other field stays zero, false or empty. The fields keep their declared
// order; all but the first two are written as JSON (the fake description
// result set prints them) under the names in kColumnMetadataJsonNames.
//
// The parsers read a parcel body (the bytes after the 4- or 8-byte parcel
// header) and append to the lists of a DescriptionLists in parcel order: one record,
// one name and one scan type per result column; parameter markers go to the
// parameter list only. A parcel whose fields run past its body is a driver
// error and nothing of the item that did not fit is appended; items already
// read stay. Summary items are refused with "Summary items are not supported".
// The parsers never read outside the span they are given.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Errors.h"
#include "base/Error.h"
#include "framework/Value.h"

namespace ostrelda {

struct columnMetadata {
  bool m_bHasPrecScale = false;  // the type has precision and scale
  bool m_bHasVarLength = false;  // the type has a variable length
  uint16_t M_uRawDataType = 0;     // as the database sent it
  uint16_t M_uCookedDataType = 0;  // cookedDataType of the raw code
  bool M_bNullable = false;
  std::string M_sTypeName;
  std::string M_sName;
  std::string M_sTitle;
  std::string M_sFormat;
  uint64_t M_uByteCount = 0;  // maximum length in bytes
  uint8_t M_uPrecision = 0;
  uint8_t M_uScale = 0;
  uint8_t M_uServerCharsetCode = 0;
  bool M_bCaseSensitive = false;
  std::string M_sDatabaseName;
  std::string M_sObjectName;
  uint16_t M_uPosition = 0;
  std::string M_sAsClauseName;
  std::string M_sDefaultValue;
  bool M_bIdentityColumn = false;
  bool M_bDefinitelyWritable = false;
  bool M_bMayBeNull = false;
  bool M_bSearchable = false;
  bool M_bWritable = false;
  uint16_t M_uUDTKind = 0;
  std::string M_sUDTName;
  std::string M_sDataTypeMiscInfo;
  uint16_t M_uIntervalDigits = 0;
  uint64_t M_uMaxCharacterCount = 0;  // maximum length in characters
  bool M_bSigned = false;
  bool M_bKeyColumn = false;
  bool M_bUnique = false;
  bool M_bExpression = false;
  bool M_bSortable = false;
  uint8_t M_uSPParameterDirection = 0;  // the byte as sent
  uint16_t M_uServerDataType = 0;       // of a structured item, 0 when none

  bool operator==(const columnMetadata&) const = default;
};

// The JSON member names of fields 3 to 36, in declared order.
inline constexpr std::array<std::string_view, 34> kColumnMetadataJsonNames = {
    "RawDataType",     "CookedDataType",     "Nullable",        "TypeName",          "Name",
    "Title",           "Format",             "ByteCount",       "Precision",         "Scale",
    "ServerCharsetCode", "CaseSensitive",    "DatabaseName",    "ObjectName",        "Position",
    "AsClauseName",    "DefaultValue",       "IdentityColumn",  "DefinitelyWritable", "MayBeNull",
    "Searchable",      "Writable",           "UDTKind",         "UDTName",           "DataTypeMiscInfo",
    "IntervalDigits",  "MaxCharacterCount",  "Signed",          "KeyColumn",         "Unique",
    "Expression",      "Sortable",           "SPParameterDirection", "ServerDataType"};

// Where the parsers append: the description of the current result set (three
// parallel lists, one entry per result column) and the request's parameter
// markers. The lists are the rows object's own.
struct DescriptionLists {
  std::vector<columnMetadata>& m_aColumnMetadata;
  std::vector<std::string>& m_asColumnNames;
  std::vector<sql::ScanType>& m_atColumnScanTypes;
  std::vector<columnMetadata>& m_aParamMetadata;
};

// The scan type of a column: Typed for every column when bOstreldaValues is
// set, else by the cooked type: Bytes for binary strings and locators,
// Float64 for 480, Int32 496, Int16 500, Int64 600, Int8 756, String otherwise.
sql::ScanType outboundType(bool bOstreldaValues, uint16_t uCookedDataType) noexcept;

// True for a raw code of 900 or more whose two low bits are 0: an input
// parameter of a procedure call, which is not a result column.
constexpr bool isInParam(uint16_t uRawDataType) noexcept {
  return uRawDataType >= 900 && (uRawDataType & 3) == 0;
}

// Whether a raw code below 900 is the NULL-able form of its type: its lowest
// bit is set (449 is a VARCHAR that may hold NULL, 448 one that may not). The
// descriptions without a NULL flag of their own (data-information and
// prepare-information parcels, limited-content items) answer M_bNullable
// from it. The codes of procedure parameters (900 and above) carry the
// parameter's direction in their low bits as well and answer false.
constexpr bool isNullableRawType(uint16_t uRawDataType) noexcept {
  return uRawDataType < 900 && (uRawDataType & 1) != 0;
}

// 1 byte for up to 2 digits, 2 up to 4, 4 up to 9, 8 up to 18, else 16.
constexpr uint64_t byteCountFromDecimalPrecision(uint8_t uPrecision) noexcept {
  return uPrecision <= 2 ? 1 : uPrecision <= 4 ? 2 : uPrecision <= 9 ? 4 : uPrecision <= 18 ? 8 : 16;
}

// What the parsers need besides the parcel: the scan-type choice and the
// naming rule of statement-info columns (m_bColumnName: the column's own
// name, else the first non-empty of AS-clause name, name and title).
// origin goes into the driver errors.
struct DescriptionOptions {
  bool bOstreldaValues = false;
  bool bColumnName = false;
  SessionOrigin origin;
};

// uKind: PCLDATAINFO or PCLDATAINFOX (the cooked flavor).
Error parseDataInfoBody(uint16_t uKind, std::span<const uint8_t> body, const DescriptionOptions& opts,
                        const DescriptionLists& out);
// uKind: PCLPREPINFO or PCLPREPINFOX.
Error parsePrepInfoBody(uint16_t uKind, std::span<const uint8_t> body, const DescriptionOptions& opts,
                        const DescriptionLists& out);
Error parseStatementInfoBody(std::span<const uint8_t> body, const DescriptionOptions& opts, const DescriptionLists& out);

// The JSON text of a list of descriptions: an array of objects with the
// exported fields under their JSON names in declared order; <, >, & and
// U+2028/U+2029 escaped, invalid UTF-8 as U+FFFD; "null" for an empty list
// (one that no parcel filled).
std::string columnMetadataJson(std::span<const columnMetadata> list);

}  // namespace ostrelda
