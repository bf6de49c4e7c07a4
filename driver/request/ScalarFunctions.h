// The {fn} escape-function table and the translation of one fn block.
//
// When the scanner meets the closing brace of a {fn ...} block, the block's
// text (without "{fn" and the white space after it; inner blocks already
// translated) is the tail of the output buffer from iBlockStart on.
// processEscapeBlock cuts it into the function name and its arguments with
// the separators the scanner recorded, finds the first row of the table whose
// name pattern "(?i)^NAME\s*" accepts the name (a prefix match: CHAR_LENGTH is
// taken as CHAR), checks the argument count and lets the row's producer
// replace the block. A name that no row accepts stays in the text as written.
//
// The table has 92 rows in a fixed order: the 38 standard scalar functions
// (this unit), then the 54 driver functions (EscapeFunctions.h). Its name
// patterns are compiled once at start-up (initEscapeFunctionPatterns) into one
// pattern set, so a block costs one anchored pass over its name whatever row
// it names. The producers append their text to the output buffer; a producer's
// error ends the translation of the request.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/request/RowsSettings.h"
#include "base/Error.h"

namespace re2 {
class RE2;
}

namespace ostrelda {

class ostreldaConnection;

struct EscapeFunctionRow;

// One open escape block of the scan. Offsets and counts are 64-bit, so no
// text is too long for them.
struct blockElement {
  int64_t iBlockStart = 0;  // output length when the opening brace was met
  bool bFunc = false;       // a {fn ...} block
  bool bCall = false;       // a {call ...} block
  int64_t nParenDepth = 0;
  int64_t nParenPairCount = 0;
  // Output offsets of the top-level "(", each top-level "," and the ")".
  std::vector<int64_t> aiSeparators;
  // The brace was the first character of the request text.
  bool bTextStart = false;
  // A fn block's row, once its name is known at its top-level "(" (null: no
  // row takes the name); looked up at the closing brace otherwise.
  bool bRowLookedUp = false;
  const EscapeFunctionRow* pRow = nullptr;
};

// What a producer sees of one fn block: the connection, the request's
// settings, the argument count, the first four arguments (trimmed), the whole
// argument text (trimmed; only for rows that accept any count) and whether
// the block opens the request text.
struct EscapeCall {
  ostreldaConnection& con;
  OstreldaRowsSettings& rows;
  int64_t nArgCount = 0;
  std::string a1, a2, a3, a4;
  std::string sAllArgs;
  bool bTextStart = false;
};

// Appends the replacement text to sOutput; returns the row's error or none.
using EscapeProducer = Error (*)(EscapeCall& call, std::string& sOutput);

struct EscapeFunctionRow {
  std::string_view sName;         // canonical (upper-case) name
  int8_t anArgCounts[2];          // accepted argument counts; -1 accepts any
  uint8_t nArgCountsUsed;         // 1 or 2
  EscapeProducer fnProduce;
};

// The 38 standard rows in table order.
std::span<const EscapeFunctionRow> standardEscapeRows();

// Index of the RIGHT row in the whole table; it takes part only while the
// database version number is below kRightEscapeVersionLimit.
inline constexpr uint32_t kRightEscapeVersionLimit = 151000;

// A compiled pattern, kept for the life of the process. Throws on a pattern
// that does not compile (a start-up failure).
const re2::RE2* compileEscapePattern(std::string_view sPattern);

// Builds the name-pattern set of the whole table (standard rows, then
// driverEscapeRows()). Throws on a pattern that does not compile.
void initEscapeFunctionPatterns();

// The row a fn block of this name takes (the first, in table order, whose
// name pattern accepts it), or null when none does.
const EscapeFunctionRow* findEscapeFunctionRow(std::string_view sFuncName, uint32_t uDatabaseVersion);

// Translates one fn block whose text ends the output buffer.
Error processEscapeBlock(ostreldaConnection& con, OstreldaRowsSettings& rows, const blockElement& block,
                         std::string& sOutput);

// ---- Unicode text helpers of the escape functions ------------------------

// s without leading and trailing white space (the ASCII white space,
// U+0085, U+00A0 and the Unicode space separators, U+2028, U+2029).
std::string_view trimEscapeSpace(std::string_view s) noexcept;

// s in upper case (simple case mapping of every character; bytes that are
// not valid UTF-8 stay as they are).
std::string toUpperEscapeText(std::string_view s);

}  // namespace ostrelda
