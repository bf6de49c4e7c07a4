// The driver escape functions: rows 39 to 92 of the {fn} escape-function
// table (ScalarFunctions.h), and the parser of declared parameter types.
//
// Each driver function either answers with a driver or session fact (read
// from the connection at the moment its block closes) or changes a setting of
// this request (OstreldaRowsSettings) and leaves nothing in the text. The
// two auto-commit switches change the connection for good, and this
// request's commit flag with it, except that a commit the text asks for
// holds whatever switch comes before or after it: {fn ostrelda_commit}
// anywhere in the text, and {fn ostrelda_autocommit_on}, which commits what
// is open. {fn ostrelda_parameter(n, TYPE)} declares the SQL type of bind
// parameter n (m_mapParameterDataTypes).
//
// The functions that steer the driver's own bulk sessions
// (OSTRELDA_SET_FILE_EXPORTER and the send-only and receive-only request
// scopes of OSTRELDA_PROVIDE) take effect only on a session opened by a bulk
// job (connect_function other than 0); on an application session they are
// accepted and change nothing, since there they would hand one request's
// answer to the next request or leave a read blocked with no way to cancel.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/request/ScalarFunctions.h"

namespace ostrelda {

// The 54 driver rows in table order.
std::span<const EscapeFunctionRow> driverEscapeRows();

// The keywords OSTRELDA_PROVIDE accepts and the base type names
// OSTRELDA_PARAMETER accepts, each in table order.
std::vector<std::string_view> provideKeywords();
std::vector<std::string_view> declaredParameterTypeNames();

// Compiles the patterns of the parameter-type parser. Throws on a pattern
// that does not compile.
void initEscapeParameterPatterns();

// What parseEscapeParameterMetadata finds in a declared type text.
struct EscapeParameterType {
  uint8_t uPrecision = 0;
  uint8_t uScale = 0;
  uint16_t uIntervalDigits = 0;
  uint64_t uByteCount = 0;
  std::string sBaseType;  // the type name without its parenthesised numbers
};

// Never fails: numbers that are not found take their defaults.
EscapeParameterType parseEscapeParameterMetadata(std::string_view sType);

// The data-type code of a base type name of the declared-type table (exact,
// case-sensitive), or 0 when the name is not in it.
uint16_t escapeParameterTypeCode(std::string_view sBaseType);

// Whether the row's argument is a file name: OSTRELDA_READ_CSV and
// OSTRELDA_WRITE_CSV. The scanner reads the argument of such a block as it
// stands (quotes, commas, parentheses, braces and dashes in it are part of
// the name), up to the ")" that, blanks aside, comes right before the
// block's closing brace.
bool takesFileNameArgument(const EscapeFunctionRow& row);

// The delimiter character of a field_sep / field_quote argument ('|', "|",
// '''' or """"), or false for a refused text.
bool validateFieldDelimiter(std::string_view s, std::string& sDelimiter);

}  // namespace ostrelda
