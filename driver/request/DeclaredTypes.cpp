// Converters for parameters whose type the request declared.
#include "driver/request/DeclaredTypes.h"

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/Text.h"
#include "driver/protocol/CodeTables.h"
#include "driver/request/BindValues.h"
#include "driver/session/OstreldaConnection.h"

namespace ostrelda {

namespace {

// What was bound, as the bind buffer's page calls it, with its letter.
std::string boundValueText(const sql::Value& v) {
  // A byte array is tested first, so sql::Bytes and BorrowedBytes values are named "a byte string
  // (B)" before any typed or kind test runs.
  if (byteArrayOf(v)) return "a byte string (B)";
  // A typed OstreldaValue is named by its bind-letter text when typedBindLetterText has one for
  // its data type, else by the type name from dataTypeInfo.
  if (const OstreldaValue* pov = v.typed<OstreldaValue>()) {
    const std::string_view s = typedBindLetterText(pov->m_uCookedDataType);
    if (!s.empty()) return std::string(s);
    return fmt::format("a {} value", dataTypeInfo(pov->m_uCookedDataType).sTypeName);
  }
  // Each plain kind carries the same letter that sTakes in validateMappedValue pairs it with, so
  // an error reads e.g. "takes a text (S) or NULL (N), not a double (D)".
  switch (v.kind()) {
    case sql::ValueKind::Null: return "NULL (N)";
    case sql::ValueKind::Int32: return "a 32-bit integer (I)";
    case sql::ValueKind::Int64: return "a 64-bit integer (L)";
    case sql::ValueKind::Double: return "a double (D)";
    case sql::ValueKind::Text: return "a text (S)";
    default: return fmt::format("a value of kind {}", sql::kindName(v));
  }
}

// Both bounds are inclusive, as checkDeclaredValueFits compares with >= and <=.
struct IntegerRange {
  int64_t nMin, nMax;
};

// The values a declared integer type narrower than BIGINT holds.
std::optional<IntegerRange> narrowIntegerRange(uint16_t uDataType) {
  // Only these three codes give a range; 600 (made a BIGINT by convertMappedValue) and every other
  // type give none, so checkDeclaredValueFits lets any 64-bit integer through for them.
  switch (uDataType) {
    case 756: return IntegerRange{INT8_MIN, INT8_MAX};
    case 500: return IntegerRange{INT16_MIN, INT16_MAX};
    case 496: return IntegerRange{INT32_MIN, INT32_MAX};
    default: return std::nullopt;
  }
}

// Any value that is not a string, NULL included, gives an empty view, so callers may take it
// unconditionally; the view points into v and lives no longer than it.
std::string_view textOf(const sql::Value& v) {
  const std::string* ps = v.as<std::string>();
  return ps != nullptr ? std::string_view(*ps) : std::string_view();
}

}  // namespace

// The result views the value's own bytes: owned sql::Bytes or the borrowed span, never a copy.
std::optional<ByteView> byteArrayOf(const sql::Value& v) {
  if (const sql::Bytes* p = v.as<sql::Bytes>()) return ByteView(*p);
  if (const BorrowedBytes* p = v.typed<BorrowedBytes>()) return p->aby;
  return std::nullopt;
}

// The groups match convertMappedValue: 408/424/860/884 become locators, 496/500/600/756 integers,
// 512/688/692/696 byte values; 516 and all others take text.
DeclaredValueKind declaredValueKind(uint16_t uDataType) {
  switch (uDataType) {
    case 408: case 424: case 860: case 884: return DeclaredValueKind::Locator;
    case 496: case 500: case 600: case 756: return DeclaredValueKind::Integer;
    case 512: case 688: case 692: case 696: return DeclaredValueKind::ByteArray;
    default: return DeclaredValueKind::Text;
  }
}

Error validateMappedValue(const ostreldaConnection& con, int nParameter, uint16_t uDataType, const sql::Value& v) {
  bool bTaken = false;
  std::string_view sTakes;
  switch (declaredValueKind(uDataType)) {
    case DeclaredValueKind::Locator:
      // Locators admit no NULL: only a present byte array passes.
      bTaken = byteArrayOf(v).has_value();
      sTakes = "a byte string (B)";
      break;
    case DeclaredValueKind::Integer:
      // A value counts as an integer only when as<int64_t> yields one.
      bTaken = v.isNull() || v.as<int64_t>() != nullptr;
      sTakes = "a 64-bit integer (L) or NULL (N)";
      break;
    case DeclaredValueKind::ByteArray:
      bTaken = v.isNull() || byteArrayOf(v).has_value();
      sTakes = "a byte string (B) or NULL (N)";
      break;
    case DeclaredValueKind::Text:
      bTaken = v.isNull() || v.as<std::string>() != nullptr;
      sTakes = "a text (S) or NULL (N)";
      break;
  }
  // An empty Error means the value is taken; the message otherwise names the bound kind through
  // boundValueText.
  if (bTaken) return Error();
  return con.makeDriverError(Error(), "Parameter {}, declared {}, takes {}, not {}", nParameter,
                             declaredTypeName(uDataType), sTakes, boundValueText(v));
}

Error checkDeclaredValueFits(const ostreldaConnection& con, size_t uBatchRow, int nParameter,
                             const escParamDataTypeMetadata& declared, const sql::Value& v) {
  const uint16_t t = declared.m_uCookedDataType;
  // Row 0 marks a request of one row, so the message names only the parameter.
  const auto where = [&]() {
    return uBatchRow == 0 ? fmt::format("Parameter {}", nParameter)
                          : fmt::format("Batch row {} bound parameter {}", uBatchRow, nParameter);
  };
  // Integers are checked before texts; e.g. 300 declared 756 gets the range -128 to 127 and the
  // error names 300 and both bounds.
  if (const int64_t* pn = v.as<int64_t>()) {
    const std::optional<IntegerRange> range = narrowIntegerRange(t);
    if (!range || (*pn >= range->nMin && *pn <= range->nMax)) return Error();
    return con.makeDriverError(Error(), "{}, declared {}, cannot hold {}: its range is {} to {}", where(),
                               declaredTypeName(t), *pn, range->nMin, range->nMax);
  }
  const uint64_t n = declared.m_uByteCount;
  // Only 452 (CHAR) with a nonzero length and a text value is checked; everything else passes
  // here.
  if (t != 452 || n == 0 || v.as<std::string>() == nullptr) return Error();
  // The cut keeps whole characters within n bytes; past them only blanks
  // may go, which a CHAR value pads with anyway.
  const std::string_view s = textOf(v);
  // E.g. n=3: "ab  " (4 bytes) cuts to "ab " leaving one blank, so it passes; "abcd" leaves "d"
  // and fails; with n=2, "aé" (3 bytes) cuts to "a" because é needs two bytes, leaving é, so it
  // fails.
  if (s.size() <= n || s.substr(limitWidthUTF8(s, n).size()).find_first_not_of(' ') == std::string_view::npos) {
    return Error();
  }
  // The message gives sizes only, never the text itself.
  return con.makeDriverError(Error(), "{}, declared CHAR({}), cannot hold a text of {} bytes: its length is {} "
                             "{}, and only trailing blanks are cut",
                             where(), n, s.size(), n, n == 1 ? "byte" : "bytes");
}

std::optional<BindValue> declaredDatasetValue(OstreldaRows& rows, const escParamDataTypeMetadata& declared,
                                              bindMetadata& bmd, const sql::Value& v) {
  const uint16_t t = declared.m_uCookedDataType;
  // A NULL of a dataset type returns none here and is made by convertMappedValue instead.
  if ((t != 512 && t != 516) || v.isNull()) return std::nullopt;
  // The server type (513 or 517) is recorded in bmd before the value is deferred.
  bmd.m_uServerDataType = uint16_t(t + 1);
  // 512 sends its bytes as a VARBYTE view deferred as 404; deferValue registers them with the
  // connection through rows.
  if (t == 512) return deferValue(rows, BindValue::view(688, byteArrayOf(v).value_or(ByteView())), 404);
  // 516 sends its text's bytes as a VARCHAR view deferred as 420.
  return deferValue(rows, BindValue::view(448, asBytes(textOf(v))), 420);
}

std::optional<BindValue> declaredBytesView(const escParamDataTypeMetadata& declared, const sql::Value& v) {
  const uint16_t t = declared.m_uCookedDataType;
  // Only these types are passed by reference; other types return none and fall back to
  // convertMappedValue, which copies.
  if (t != 688 && t != 696 && t != 408 && t != 424 && t != 860 && t != 884) return std::nullopt;
  std::optional<ByteView> aby = byteArrayOf(v);
  // NULLs and non-byte values give none, so the caller converts them instead.
  if (!aby) return std::nullopt;
  return BindValue::view(t, *aby);
}

OstreldaValue convertMappedValue(const escParamDataTypeMetadata& declared, bindMetadata& bmd, const sql::Value& v) {
  const uint16_t t = declared.m_uCookedDataType;
  const bool bNull = v.isNull();
  // All three forms are derived up front; each case reads only the one that its declared kind
  // admits.
  const std::string_view s = textOf(v);
  const ByteView aby = byteArrayOf(v).value_or(ByteView());
  const int64_t n = v.as<int64_t>() != nullptr ? *v.as<int64_t>() : 0;
  const uint8_t uScale = declared.m_uScale;
  switch (t) {
    case 408: return NewOstreldaValueBlobLocator(aby);
    case 424: return NewOstreldaValueClobLocator(aby);
    case 860: return NewOstreldaValueXmlLocator(aby);
    case 884: return NewOstreldaValueJsonLocator(aby);
    case 448: return bNull ? NewOstreldaNullVarchar() : NewOstreldaValueVarchar(s);
    case 452:
      // A NULL CHAR keeps the declared length; a length of 0 leaves the text at its own size.
      if (bNull) return NewOstreldaNullChar(declared.m_uByteCount);
      if (declared.m_uByteCount == 0) return NewOstreldaValueChar(s);
      // The value is padded or cut to the declared bytes; checkDeclaredValueFits has already
      // refused any cut of more than blanks.
      return NewOstreldaValueChar(s).adjustByteLength(declared.m_uByteCount, 0);
    case 456: return bNull ? NewOstreldaNullLongVarchar() : NewOstreldaValueLongVarchar(s);
    case 480: return bNull ? NewOstreldaNullFloat() : ParseOstreldaValueFloat(s);
    case 484: {
      if (bNull) return NewOstreldaNullDecimal(declared.m_uPrecision, uScale);
      OstreldaValue ov = ParseOstreldaValueDecimal(s);
      // A parse failure is returned as the value carrying m_err, unadjusted.
      if (ov.m_err) return ov;
      // E.g. "1.5" parses with scale 1; a declared scale of 3 rescales it to 1.500 at the declared
      // precision.
      if (uScale > ov.m_uScale) {
        ov.adjustDecimalScale(declared.m_uPrecision, uScale);
        return ov;
      }
      // Otherwise the parsed scale is kept and only the byte length is fitted to the declared
      // precision.
      return ov.adjustByteLength(0, declared.m_uPrecision);
    }
    // These narrowing casts keep the value because checkDeclaredValueFits checked its range
    // beforehand.
    case 496: return bNull ? NewOstreldaNullInteger() : NewOstreldaValueInteger(int32_t(n));
    case 500: return bNull ? NewOstreldaNullSmallint() : NewOstreldaValueSmallint(int16_t(n));
    case 512:
    case 516:
      // The NULL; a present value is deferred by declaredDatasetValue.
      bmd.m_uServerDataType = uint16_t(t + 1);
      return NewOstreldaNullLobDeferred(t == 512 ? 404 : 420);
    case 600: return bNull ? NewOstreldaNullBigint() : NewOstreldaValueBigint(n);
    case 604: return bNull ? NewOstreldaNullNumber() : ParseOstreldaValueNumber(s);
    case 688: return bNull ? NewOstreldaNullVarbyte() : NewOstreldaValueVarbyte(aby);
    case 692:
      if (bNull) return NewOstreldaNullByte(declared.m_uByteCount);
      if (declared.m_uByteCount == 0) return NewOstreldaValueByte(aby);
      return NewOstreldaValueByte(aby).adjustByteLength(declared.m_uByteCount, 0);
    case 696: return bNull ? NewOstreldaNullLongVarbyte() : NewOstreldaValueLongVarbyte(aby);
    case 748: return bNull ? NewOstreldaNullDateANSI() : NewOstreldaValueDateANSI(s);
    case 752: return bNull ? NewOstreldaNullDateInteger() : ParseOstreldaValueDateInteger(s);
    case 756: return bNull ? NewOstreldaNullByteint() : NewOstreldaValueByteint(int8_t(n));
    case 760: return bNull ? NewOstreldaNullTime(uScale) : NewOstreldaValueTime(s);
    case 764: return bNull ? NewOstreldaNullTimestamp(uScale) : NewOstreldaValueTimestamp(s);
    case 768: return bNull ? NewOstreldaNullTimeWithTimeZone(uScale) : NewOstreldaValueTimeWithTimeZone(s);
    case 772: return bNull ? NewOstreldaNullTimestampWithTimeZone(uScale) : NewOstreldaValueTimestampWithTimeZone(s);
    case 832: return bNull ? NewOstreldaNullPeriodDate() : ParseOstreldaValuePeriodDate(s);
    case 836: return bNull ? NewOstreldaNullPeriodTime(uScale) : ParseOstreldaValuePeriodTime(s);
    case 840:
      return bNull ? NewOstreldaNullPeriodTimeWithTimeZone(uScale) : ParseOstreldaValuePeriodTimeWithTimeZone(s);
    case 844: return bNull ? NewOstreldaNullPeriodTimestamp(uScale) : ParseOstreldaValuePeriodTimestamp(s);
    case 848:
      return bNull ? NewOstreldaNullPeriodTimestampWithTimeZone(uScale)
                   : ParseOstreldaValuePeriodTimestampWithTimeZone(s);
    case 852: return bNull ? NewOstreldaNullXml() : NewOstreldaValueXml(s);
    case 880: return bNull ? NewOstreldaNullJson() : NewOstreldaValueJson(s);
    default:
      // Codes 776 to 824 are built generically from the text's bytes; their NULLs carry the
      // declared interval digits and scale.
      if (t >= 776 && t <= 824) {
        if (bNull) return newOstreldaBoundNull(t, 0, declared.m_uIntervalDigits, uScale, 0);
        return newOstreldaValue(t, 0, std::vector<uint8_t>(s.begin(), s.end()));
      }
      // Any other declared type is sent as VARCHAR.
      return bNull ? NewOstreldaNullVarchar() : NewOstreldaValueVarchar(s);
  }
}

}  // namespace ostrelda
