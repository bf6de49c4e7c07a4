/*
 * Translates one {fn ...} escape block at the end of the output buffer into database SQL. The 38
 * standard rows here and the driver rows form one table in a fixed order. compileNamePatterns puts
 * one case-insensitive, start-anchored pattern per row into a single RE2 set whose indexes equal
 * the table indexes, and findRow picks the lowest matching index, passing over RIGHT on newer
 * databases. processEscapeBlock cuts the name and the trimmed arguments out of the buffer at the
 * scanner's separator offsets, checks the count, cuts the buffer back to the block's start and
 * lets the row's producer append the replacement. The pattern set and the UTF-8 locale are
 * function-local statics, built by initEscapeFunctionPatterns at start-up and only read
 * afterwards.
 */
#include "driver/request/ScalarFunctions.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

#include "base/Logging.h"
#include "driver/request/EscapeFunctions.h"
#include "driver/session/OstreldaConnection.h"
#include "base/Text.h"

namespace ostrelda {

namespace {

// ---- Unicode helpers ---------------------------------------------------------

bool isUnicodeSpace(char32_t c) noexcept {
  // The explicit cases are the ASCII controls, space, NEL, NBSP and the scattered separators; the
  // default branch covers the run of spaces from U+2000 to U+200A.
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Byte length of the white-space character that ends s, or 0. Every white
// space character is at most 3 bytes long and starts with a byte that cannot
// continue another sequence, so a backward look finds what a forward walk
// would.
size_t trailingSpaceWidth(std::string_view s) noexcept {
  // A width counts only when decoding the last w bytes takes exactly w bytes: if w stops on a
  // continuation byte or on part of a longer sequence, the decode does not give a space of that
  // width.
  for (size_t w = 1; w <= 3 && w <= s.size(); ++w) {
    const DecodedRune r = decodeRune(s.substr(s.size() - w));
    if (r.uByteCount == w && isUnicodeSpace(r.cRune)) return w;
  }
  return 0;
}

// Standard UTF-8 encoding chosen by code-point range; for example U+00E9 is below 0x800, so it
// becomes 0xC3 (0xC0 | 0xE9>>6) followed by 0xA9 (0x80 | the low six bits).
void appendUTF8(std::string& s, char32_t c) {
  if (c < 0x80) {
    s.push_back(char(c));
  } else if (c < 0x800) {
    s.push_back(char(0xC0 | (c >> 6)));
    s.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    s.push_back(char(0xE0 | (c >> 12)));
    s.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(char(0x80 | (c & 0x3F)));
  } else {
    s.push_back(char(0xF0 | (c >> 18)));
    s.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    s.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(char(0x80 | (c & 0x3F)));
  }
}

// The locale whose case mapping covers Unicode, made on first use (start-up
// makes it); null when the system has none (then only ASCII letters change
// case).
locale_t localeUTF8() {
  // Function-local static initialisation runs once even with concurrent callers; newlocale gives
  // (locale_t)0 when "C.UTF-8" cannot be made.
  static const locale_t s_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return s_locale;
}

// ---- the name patterns ---------------------------------------------------------

// Every row name is at most 32 characters, and a character that folds onto
// an ASCII letter takes at most 3 bytes: this many bytes of a name decide.
constexpr size_t kNameBytesThatDecide = 128;

// Maps a whole-table index to a row: indexes below the standard count select standard rows, and
// higher indexes select driverEscapeRows() shifted by that count.
const EscapeFunctionRow& rowAt(size_t i) {
  const auto aStandard = standardEscapeRows();
  return i < aStandard.size() ? aStandard[i] : driverEscapeRows()[i - aStandard.size()];
}

size_t rowCount() { return standardEscapeRows().size() + driverEscapeRows().size(); }

// One set of all 92 name patterns, and the index of the RIGHT row. Match
// reports every row that accepts a name and the lowest index is the first in
// table order.
struct NamePatterns {
  // Set index i is row i, because compileNamePatterns adds the patterns in table order.
  std::unique_ptr<const re2::RE2::Set> pSet;
  size_t uRightRow = 0;
};

// The optional trailing white space lets a name written with spaces before its "(" still match.
// Options turn off RE2's own logging, because errors are thrown with their reason instead.
NamePatterns compileNamePatterns() {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto pSet = std::make_unique<re2::RE2::Set>(opts, re2::RE2::ANCHOR_START);
  NamePatterns names;
  for (size_t i = 0; i < rowCount(); ++i) {
    const std::string sPattern = "(?i)^" + std::string(rowAt(i).sName) + R"(\s*)";
    std::string sWhy;
    // RE2::Set::Add returns the new pattern's index or -1 on error; anything other than i would
    // break the equality of set index and row index, so start-up fails here.
    if (pSet->Add(sPattern, &sWhy) != int(i)) throw std::runtime_error(sPattern + ": " + sWhy);
    // The RIGHT row is located by name, so findRow can exclude it by index without comparing
    // strings at request time.
    if (rowAt(i).sName == "RIGHT") names.uRightRow = i;
  }
  if (!pSet->Compile()) throw std::runtime_error("escape-function name patterns do not compile");
  names.pSet = std::move(pSet);
  return names;
}

// Compiled on first use (start-up compiles them) and read-only afterwards;
// never deleted, as requests may still run while the process exits.
const NamePatterns& namePatterns() {
  // The heap object is never freed, so the reference stays valid through static destruction at
  // exit.
  static const NamePatterns* s_pNames = new NamePatterns(compileNamePatterns());
  return *s_pNames;
}

// ---- the standard producers ------------------------------------------------------

template <class... Parts>
Error put(std::string& s, const Parts&... parts) {
  (s.append(parts), ...);
  return Error();
}

// a1 in upper case without a leading "SQL_TSI_".
std::string timestampUnit(std::string_view a1) {
  // Example: "sql_tsi_month" becomes "SQL_TSI_MONTH" and then "MONTH"; 8 is the length of
  // "SQL_TSI_".
  std::string s = toUpperEscapeText(a1);
  if (s.starts_with("SQL_TSI_")) s.erase(0, 8);
  return s;
}

// a2 in upper case without a leading "SQL_", in the database's words.
std::string convertType(std::string_view a2) {
  std::string s = toUpperEscapeText(a2);
  if (s.starts_with("SQL_")) s.erase(0, 4);
  // Exact names are tested before the prefix rules, so "SQL_VARBINARY(10)" becomes "VARBINARY(10)"
  // and then "VARBYTE(10)": the length suffix is kept after the prefix is replaced.
  if (s == "DOUBLE") return "DOUBLE PRECISION";
  if (s == "LONGVARBINARY") return "VARBYTE(64000)";
  if (s == "LONGVARCHAR") return "LONG VARCHAR";
  if (s == "NUMERIC") return "NUMBER";
  if (s == "TINYINT") return "BYTEINT";
  if (s.starts_with("BINARY")) return "BYTE" + s.substr(6);
  if (s.starts_with("VARBINARY")) return "VARBYTE" + s.substr(9);
  return s;
}

using C = EscapeCall;
using S = std::string;

// Because names match as prefixes and the lowest index wins, order matters: "LOG10" sits before
// "LOG", so {fn LOG10(x)} reaches LOG10 even though the LOG pattern also accepts that name. Some
// producers reorder arguments: ATAN2 and LOCATE emit a2 before a1.
constexpr EscapeFunctionRow kStandardRows[] = {
    {"ATAN2", {2}, 1, [](C& c, S& s) { return put(s, "ATAN2(", c.a2, ",", c.a1, ")"); }},
    {"CHAR", {1}, 1, [](C& c, S& s) { return put(s, "CHR(", c.a1, ")"); }},
    {"CONCAT", {2}, 1, [](C& c, S& s) { return put(s, "(", c.a1, " || ", c.a2, ")"); }},
    {"COT", {1}, 1, [](C& c, S& s) { return put(s, "(1 / TAN(", c.a1, "))"); }},
    {"CURDATE", {0}, 1, [](C&, S& s) { return put(s, "CURRENT_DATE"); }},
    {"CURTIME", {0}, 1, [](C&, S& s) { return put(s, "CURRENT_TIME(0)"); }},
    {"DAYOFMONTH", {1}, 1, [](C& c, S& s) { return put(s, "EXTRACT(DAY FROM ", c.a1, ")"); }},
    {"DIFFERENCE", {2}, 1,
     [](C& c, S& s) { return put(s, "(4 - EDITDISTANCE(SOUNDEX(", c.a1, "),SOUNDEX(", c.a2, ")))"); }},
    {"HOUR", {1}, 1, [](C& c, S& s) { return put(s, "EXTRACT(HOUR FROM ", c.a1, ")"); }},
    {"IFNULL", {2}, 1, [](C& c, S& s) { return put(s, "COALESCE(", c.a1, ",", c.a2, ")"); }},
    {"INSERT", {4}, 1,
     [](C& c, S& s) { return put(s, "VEZEDUV.ESCINSERT(", c.a1, ",", c.a2, ",", c.a3, ",", c.a4, ")"); }},
    {"LCASE", {1}, 1, [](C& c, S& s) { return put(s, "LOWER(", c.a1, ")"); }},
    {"LEFT", {2}, 1, [](C& c, S& s) { return put(s, "SUBSTRING(", c.a1, " FROM 1 FOR ", c.a2, ")"); }},
    {"LENGTH", {1}, 1, [](C& c, S& s) { return put(s, "CHARACTER_LENGTH(", c.a1, ")"); }},
    {"LOCATE", {2}, 1, [](C& c, S& s) { return put(s, "INDEX(", c.a2, ",", c.a1, ")"); }},
    {"LOG10", {1}, 1, [](C& c, S& s) { return put(s, "LOG(", c.a1, ")"); }},
    {"LOG", {1}, 1, [](C& c, S& s) { return put(s, "LN(", c.a1, ")"); }},
    {"LTRIM", {1}, 1, [](C& c, S& s) { return put(s, "TRIM(LEADING FROM ", c.a1, ")"); }},
    {"MINUTE", {1}, 1, [](C& c, S& s) { return put(s, "EXTRACT(MINUTE FROM ", c.a1, ")"); }},
    {"MOD", {2}, 1, [](C& c, S& s) { return put(s, "(", c.a1, " MOD ", c.a2, ")"); }},
    {"MONTH", {1}, 1, [](C& c, S& s) { return put(s, "EXTRACT(MONTH FROM ", c.a1, ")"); }},
    {"NOW", {0}, 1, [](C&, S& s) { return put(s, "CURRENT_TIMESTAMP(0)"); }},
    {"PI", {0}, 1, [](C&, S& s) { return put(s, "3.14159265358979323"); }},
    {"RAND", {1, 0}, 2,
     [](C&, S& s) { return put(s, "(CAST(RANDOM(0, 999999999) AS FLOAT) / 1000000000.0)"); }},
    {"REPEAT", {2}, 1, [](C& c, S& s) { return put(s, "VEZEDUV.ESCREPEAT(", c.a1, ",", c.a2, ")"); }},
    {"REPLACE", {3}, 1, [](C& c, S& s) { return put(s, "OREPLACE(", c.a1, ",", c.a2, ",", c.a3, ")"); }},
    {"RIGHT", {2}, 1, [](C& c, S& s) { return put(s, "VEZEDUV.ESCRIGHT(", c.a1, ",", c.a2, ")"); }},
    {"RTRIM", {1}, 1, [](C& c, S& s) { return put(s, "TRIM(TRAILING FROM ", c.a1, ")"); }},
    {"SECOND", {1}, 1, [](C& c, S& s) { return put(s, "EXTRACT(SECOND FROM ", c.a1, ")"); }},
    {"SPACE", {1}, 1, [](C& c, S& s) { return put(s, "RPAD('', ", c.a1, ")"); }},
    {"SUBSTRING", {3}, 1,
     [](C& c, S& s) { return put(s, "SUBSTRING(", c.a1, " FROM ", c.a2, " FOR ", c.a3, ")"); }},
    {"TRUNCATE", {2}, 1, [](C& c, S& s) { return put(s, "TRUNC(", c.a1, ",", c.a2, ")"); }},
    {"UCASE", {1}, 1, [](C& c, S& s) { return put(s, "UPPER(", c.a1, ")"); }},
    {"WEEK", {1}, 1, [](C& c, S& s) { return put(s, "EXTRACT(WEEK FROM ", c.a1, ")"); }},
    {"YEAR", {1}, 1, [](C& c, S& s) { return put(s, "EXTRACT(YEAR FROM ", c.a1, ")"); }},
    {"CONVERT", {2}, 1, [](C& c, S& s) { return put(s, "CAST(", c.a1, " AS ", convertType(c.a2), ")"); }},
    {"TIMESTAMPADD", {3}, 1,
     [](C& c, S& s) {
       const std::string sUnit = timestampUnit(c.a1);
       // Months are added with ADD_MONTHS(timestamp, count). Every other unit becomes an interval
       // product, e.g. (SQL_TSI_DAY, 3, t) gives "((t) + (3) * INTERVAL '1' DAY)".
       if (sUnit == "MONTH") return put(s, "ADD_MONTHS(", c.a3, ",", c.a2, ")");
       return put(s, "((", c.a3, ") + (", c.a2, ") * INTERVAL '1' ", sUnit, ")");
     }},
    {"TIMESTAMPDIFF", {3}, 1,
     [](C& c, S& s) { return put(s, "CAST((((", c.a3, ") - (", c.a2, ")) ", timestampUnit(c.a1), ") AS INTEGER)"); }},
};
// Keeps the array in step with the count of 38 standard rows given in the header.
static_assert(sizeof kStandardRows / sizeof kStandardRows[0] == 38);

bool acceptsArgCount(const EscapeFunctionRow& row, int64_t nArgCount) {
  // Only the first nArgCountsUsed entries count; RAND lists both 1 and 0, so {fn RAND(5)} and {fn
  // RAND()} are both accepted.
  for (uint8_t i = 0; i < row.nArgCountsUsed; ++i)
    if (row.anArgCounts[i] == -1 || row.anArgCounts[i] == nArgCount) return true;
  return false;
}

// The first row, in table order, whose pattern accepts the name; -1 for none.
int findRow(std::string_view sFuncName, uint32_t uDatabaseVersion) {
  // One vector per thread is reused across calls, so concurrent requests do not share it and a
  // lookup does not allocate again once the vector has grown.
  thread_local std::vector<int> aiMatches;
  aiMatches.clear();
  // Only this many leading bytes take part in the match; a longer name is still decided by its
  // prefix.
  const std::string_view sDecides = sFuncName.substr(0, std::min(sFuncName.size(), kNameBytesThatDecide));
  const NamePatterns& names = namePatterns();
  if (!names.pSet->Match(re2::StringPiece(sDecides.data(), sDecides.size()), &aiMatches)) return -1;
  int iFirst = -1;
  for (int i : aiMatches) {
    // On a database at or above the limit a RIGHT match is ignored, so the name falls to the next
    // matching row or to -1.
    if (size_t(i) == names.uRightRow && uDatabaseVersion >= kRightEscapeVersionLimit) continue;
    if (iFirst < 0 || i < iFirst) iFirst = i;
  }
  return iFirst;
}

}  // namespace

std::span<const EscapeFunctionRow> standardEscapeRows() { return kStandardRows; }

const EscapeFunctionRow* findEscapeFunctionRow(std::string_view sFuncName, uint32_t uDatabaseVersion) {
  const int iRow = findRow(sFuncName, uDatabaseVersion);
  return iRow < 0 ? nullptr : &rowAt(size_t(iRow));
}

// Building both statics here moves the cost, and any pattern exception, to start-up instead of the
// first request.
void initEscapeFunctionPatterns() {
  namePatterns();
  localeUTF8();
}

Error processEscapeBlock(ostreldaConnection& con, OstreldaRowsSettings& rows, const blockElement& block,
                         std::string& sOutput) {
  const std::string_view sOut(sOutput);
  const std::vector<int64_t>& ai = block.aiSeparators;
  EscapeCall call{con, rows};
  call.bTextStart = block.bTextStart;
  std::string_view sFuncName;
  // Two or more separators mean the block had a top-level "(" and ")"; a block without them, such
  // as {fn CURDATE}, takes its whole text as the name and keeps a count of 0.
  if (ai.size() >= 2) {
    sFuncName = sOut.substr(size_t(block.iBlockStart), size_t(ai[0] - block.iBlockStart));
    // The separators are "(", each top-level ",", and ")", so n separators give n-1 arguments;
    // only the first four are copied, but the count keeps the rest.
    call.nArgCount = int64_t(ai.size()) - 1;
    std::string* apArgs[] = {&call.a1, &call.a2, &call.a3, &call.a4};
    for (int64_t k = 1; k <= std::min<int64_t>(call.nArgCount, 4); ++k)
      *apArgs[k - 1] = trimEscapeSpace(sOut.substr(size_t(ai[k - 1]) + 1, size_t(ai[k] - ai[k - 1] - 1)));
  } else {
    sFuncName = sOut.substr(size_t(block.iBlockStart));
  }
  // An empty pair of parentheses records two separators and one blank argument; for example {fn
  // NOW()} gives count 1 with a1 empty, which is corrected to 0.
  if (call.nArgCount == 1 && call.a1.empty()) call.nArgCount = 0;

  OST_DEBUG_LOG(con.logMask(), "processEscapeBlock: abyFuncName={} nActualArgCount={} a1={} a2={} a3={} a4={}",
                sFuncName, call.nArgCount, call.a1, call.a2, call.a3, call.a4);

  // A row found when the scanner met the top-level "(" is reused, including a null from that
  // lookup.
  const EscapeFunctionRow* pRow = block.bRowLookedUp
                                      ? block.pRow
                                      : findEscapeFunctionRow(sFuncName, con.serverConfig().M_uDatabaseVersionNumber);
  if (pRow == nullptr) return Error();  // not a function of the table: stays as written
  const EscapeFunctionRow& row = *pRow;
  // The message quotes the row's first accepted count, even for rows that list two.
  if (!acceptsArgCount(row, call.nArgCount))
    return con.makeDriverError(Error(), "Escape function {} expected {} argument(s) but {} argument(s) were provided",
                               sFuncName, row.anArgCounts[0], call.nArgCount);
  // sAllArgs is the trimmed text from just after the first "(" to just before the final ")",
  // filled only for rows whose first count is -1.
  if (ai.size() >= 2 && row.anArgCounts[0] == -1)
    call.sAllArgs = trimEscapeSpace(sOut.substr(size_t(ai.front()) + 1, size_t(ai.back() - ai.front() - 1)));
  // sOut and sFuncName view sOutput's buffer, so every argument is copied into call before this
  // resize drops the block text; the producer then appends where the block began.
  sOutput.resize(size_t(block.iBlockStart));
  return row.fnProduce(call, sOutput);
}

// Leading space is stripped by decoding forwards; trailing space by the backward width check. An
// invalid byte decodes to something that is not a space and stops either side.
std::string_view trimEscapeSpace(std::string_view s) noexcept {
  while (!s.empty()) {
    const DecodedRune r = decodeRune(s);
    if (!isUnicodeSpace(r.cRune)) break;
    s.remove_prefix(r.uByteCount);
  }
  while (size_t w = trailingSpaceWidth(s)) s.remove_suffix(w);
  return s;
}

// ASCII bytes are upper-cased directly, without the locale or a decode.
std::string toUpperEscapeText(std::string_view s) {
  std::string sUpper;
  sUpper.reserve(s.size());
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      sUpper.push_back(c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : char(c));
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune r = decodeRune(s);
    const locale_t locale = localeUTF8();
    // A one-byte U+FFFD marks an undecodable byte, which is copied unchanged; without a locale,
    // all non-ASCII characters are copied unchanged.
    if ((r.cRune == 0xFFFD && r.uByteCount == 1) || locale == nullptr) {
      sUpper.append(s.substr(0, r.uByteCount));
    } else {
      // towupper_l gives the simple upper-case mapping, which is re-encoded; for example "é"
      // becomes "É", and a character with no mapping comes back as itself.
      appendUTF8(sUpper, static_cast<char32_t>(towupper_l(static_cast<wint_t>(r.cRune), locale)));
    }
    s.remove_prefix(r.uByteCount);
  }
  return sUpper;
}

}  // namespace ostrelda
