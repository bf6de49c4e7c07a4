// Checks and descriptions of bind values.
#include "driver/request/BindMetadata.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "driver/protocol/CodeTables.h"
#include "driver/session/OstreldaConnection.h"
#include "driver/value/DecimalBytes.h"
#include "driver/value/OstreldaValue.h"
#include "driver/value/TimeValues.h"

namespace ostrelda {

namespace {

constexpr bool isTimeType(uint16_t t) { return t >= 760 && t <= 772; }
constexpr bool isIntervalType(uint16_t t) { return t >= 776 && t <= 824; }

// The fewest digits whose DECIMAL takes n bytes.
constexpr int decimalPrecisionTaking(uint64_t n) {
  if (n <= 1) return 1;
  if (n <= 2) return 3;
  if (n <= 4) return 5;
  if (n <= 8) return 10;
  return 19;
}

// The digits before the point of a present DECIMAL of up to 16 bytes.
int decimalWholeDigits(const BindValue& v) {
  const ByteView aby = v.bytes();
  if (!v.m_bPresent || aby.size() > 16) return 0;
  const __int128 n = bytesToInt128(aby);
  return n == 0 ? 0 : std::max(int128DigitCount(n) - int(v.m_uScale), 0);
}

// The precision a DECIMAL column is described with once v is merged into
// bmd: the declared precision, or more where the digits before the point
// (the most of any value so far) and after it (the largest scale) need it,
// and at least the digits that its values' byte counts take. Up to 38; a
// column whose values need more fails when its values are rescaled.
uint8_t decimalPrecision(const BindValue& v, const bindMetadata& bmd, const escParamDataTypeMetadata& declared) {
  const int nWhole = std::max(int(bmd.m_uPrecision) - int(bmd.m_uScale), decimalWholeDigits(v));
  int p = nWhole + std::max(bmd.m_uScale, v.m_uScale);
  if (declared.m_uCookedDataType == 484) p = std::max<int>(p, declared.m_uPrecision);
  p = std::max({p, decimalPrecisionTaking(v.ByteCount()), decimalPrecisionTaking(bmd.m_uByteCount), 1});
  return uint8_t(std::min(p, 38));
}

// The digits of an interval's leading field: those of its text before the
// first separator (a sign and blanks before them are none of them), or, for
// a NULL, those its byte count holds in the record form (a sign position
// and the digits).
uint16_t intervalLeadingDigits(const BindValue& v, const TimeRange& r) {
  const uint64_t n = v.ByteCount();
  if (!v.m_bPresent) {
    const uint64_t uUnscaled = v.m_uScale == 0 ? n : n - std::min<uint64_t>(n, uint64_t(v.m_uScale) + 1);
    return uint16_t(uUnscaled >= r.uMin ? uUnscaled - r.uMin + 1 : 0);
  }
  const ByteView aby = v.bytes();
  size_t i = 0;
  while (i < aby.size() && aby[i] == ' ') ++i;
  if (i < aby.size() && (aby[i] == '-' || aby[i] == '+')) ++i;
  while (i < aby.size() && aby[i] == ' ') ++i;
  size_t uDigits = 0;
  while (i + uDigits < aby.size() && aby[i + uDigits] >= '0' && aby[i + uDigits] <= '9') ++uDigits;
  return uint16_t(std::min<size_t>(uDigits, UINT16_MAX));
}

// An example of a text of a time type with a fraction of a second.
std::string_view timeTextExample(uint16_t uType) {
  switch (uType) {
    case 760: return "13:14:15.5";
    case 764: return "2024-01-02 03:04:05.5";
    case 768: return "13:14:15.5+05:30";
    case 772: return "2024-01-02 03:04:05.5-08:00";
    default: return "";
  }
}

// How a parameter came by its time or interval type, as its errors say.
std::string boundAs(uint16_t uType, const escParamDataTypeMetadata& declared) {
  return declared.m_uCookedDataType != 0 ? fmt::format("declared {}", declaredTypeName(declared.m_uCookedDataType))
                                         : fmt::format("bound as {}", typedBindLetterText(uType));
}

std::string_view withArticle(std::string_view sType) { return sType.starts_with("INTERVAL") ? "an" : "a"; }

// The error of a time or interval text shorter than any text of its type:
// what was bound, and the fewest characters its type's texts have.
Error timeTextLengthError(const ostreldaConnection& con, int p, uint16_t uType, uint64_t n,
                          const escParamDataTypeMetadata& declared) {
  const std::string_view sType = dataTypeInfo(uType).sTypeName;
  const uint64_t uShortest = shortestTimeText(uType);
  std::string sTexts = fmt::format("a text of at least {} character{}", uShortest, uShortest == 1 ? "" : "s");
  if (const std::string_view sExample = timeTextExample(uType); !sExample.empty()) {
    sTexts += fmt::format(" ({})", sExample);
  }
  return con.makeDriverError(Error(), "Parameter {}, {}: {} {} value is {}, not one of {}", p, boundAs(uType, declared),
                             withArticle(sType), sType, sTexts, n);
}

// The most fractional digits of a second a time or interval value has.
constexpr uint8_t kMaxFractionDigits = 6;

Error lengthTooLarge(const ostreldaConnection& con, int p, uint16_t uType, uint64_t n) {
  return con.makeDriverError(Error(), "Parameter {} SQL data type {} {} length {} is too large", p,
                             dataTypeInfo(uType).sTypeName, uType, n);
}

}  // namespace

BindValue bindValueOf(const OstreldaValue& ov) {
  BindValue v;
  v.m_uCookedDataType = ov.m_uCookedDataType;
  v.m_bPresent = ov.m_bPresent;
  v.m_uScale = ov.Scale();
  v.m_uNullByteCount = ov.m_uByteCount;
  if (ov.m_bPresent) v.m_aby = ov.m_abyValue;
  return v;
}

std::string_view declaredTypeName(uint16_t uType) {
  switch (uType) {
    case 748: return "DATE ANSI";
    case 752: return "DATE INTEGER";
    default: return dataTypeInfo(uType).sTypeName;
  }
}

std::string_view typedBindLetterText(uint16_t uType) {
  switch (uType) {
    case 604: return "a NUMBER value (M)";
    case 748: return "a DATE value (U)";
    case 760: return "a TIME value (V)";
    case 764: return "a TIMESTAMP value (X)";
    case 768: return "a TIME WITH TIME ZONE value (W)";
    case 772: return "a TIMESTAMP WITH TIME ZONE value (Y)";
    default: return "";
  }
}

Error validateOstreldaValue(const ostreldaConnection& con, const BindValue& v, int iParam,
                            const escParamDataTypeMetadata& declared) {
  const uint16_t uType = v.m_uCookedDataType;
  const DataTypeInfo info = dataTypeInfo(uType);
  const uint64_t n = v.ByteCount();
  const int p = iParam + 1;
  if (!info.bBindValueType) {
    return con.makeDriverError(Error(), "Parameter {} has unsupported SQL data type {} {}", p, info.sTypeName, uType);
  }
  const uint64_t uMaxLength = info.uLengthPrefixBytes == 1 ? 255 : 65535;
  if (n > uMaxLength || (uType == 604 && n > 19)) return lengthTooLarge(con, p, uType, n);
  bool bValidLength = true;
  if (uType == 484) {
    bValidLength = n == 1 || n == 2 || n == 4 || n == 8 || n == 16;
  } else if (isTimeType(uType) || isIntervalType(uType)) {
    // A text the database could read as a value of the type goes, as it
    // would bound as a text: only one shorter than any is refused here.
    if (n < shortestTimeText(uType)) return timeTextLengthError(con, p, uType, n, declared);
    // A text whose hour has one digit has room for a seventh.
    if (v.m_bPresent && v.m_uScale > kMaxFractionDigits) {
      const std::string_view sType = dataTypeInfo(uType).sTypeName;
      return con.makeDriverError(Error(), "Parameter {}, {}: {} {} value has at most {} fractional digits of a "
                                 "second, not {}", p, boundAs(uType, declared), withArticle(sType), sType,
                                 kMaxFractionDigits, v.m_uScale);
    }
  }
  if (!bValidLength) {
    return con.makeDriverError(Error(), "Parameter {} SQL data type {} {} invalid length {}", p, info.sTypeName, uType,
                               n);
  }
  return Error();
}

Error validateDataInfoLayout(const ostreldaConnection& con, std::span<const bindMetadata> aMetadata) {
  for (size_t i = 0; i < aMetadata.size(); ++i) {
    const bindMetadata& md = aMetadata[i];
    // DECIMAL, NUMBER and the periods send precision and scale instead.
    if (hasPrecisionAndScale(md.m_uCookedDataType)) continue;
    if (md.m_uByteCount > 65535) return lengthTooLarge(con, int(i + 1), md.m_uCookedDataType, md.m_uByteCount);
  }
  return Error();
}

void setBindMetadata(bool bSendSIP, const BindValue& v, bindMetadata& bmd, const escParamDataTypeMetadata& declared) {
  const uint64_t n = v.ByteCount();
  if (bmd.m_uCookedDataType == 0) {
    bmd.m_uCookedDataType = v.m_uCookedDataType;
    bmd.m_uNullableDataType = uint16_t(v.m_uCookedDataType | 1);
    bmd.m_uByteCount = n;
  }
  uint64_t uByteCount = n;
  uint8_t uPrecision = 0;
  uint8_t uScale = 0;
  uint16_t uDigits = 0;
  const uint16_t t = bmd.m_uCookedDataType;
  const uint8_t uLargerScale = std::max(declared.m_uScale, v.m_uScale);
  switch (t) {
    case 404: case 420: case 856: uByteCount = 2097088000; break;
    case 880: case 884: case 888: uByteCount = 16776192; break;
    case 448: case 688: uByteCount = std::max(n, declared.m_uByteCount); break;
    case 456: uByteCount = std::max<uint64_t>(n, 32000); break;
    case 696: uByteCount = std::max<uint64_t>(n, 64000); break;
    case 484:
      uPrecision = decimalPrecision(v, bmd, declared);
      uByteCount = std::max(n, byteCountFromDecimalPrecision(uPrecision));
      uScale = v.m_uScale;
      break;
    case 604:
      uByteCount = 19;
      uPrecision = 128;
      uScale = 128;
      break;
    case 760: case 764: case 768: case 772: case 832: case 836: case 840:
      uPrecision = uint8_t(std::min<uint64_t>(n, 255));
      uScale = uLargerScale;
      break;
    case 844:
      uByteCount = 20;
      uPrecision = 20;
      uScale = uLargerScale;
      break;
    case 848:
      uByteCount = 24;
      uPrecision = 24;
      uScale = uLargerScale;
      break;
    default:
      if (isIntervalType(t) && bSendSIP) {
        uScale = uLargerScale;
        uDigits = std::max(declared.m_uIntervalDigits, intervalLeadingDigits(v, timeRanges(t)));
      }
      break;
  }
  bmd.m_uScale = std::max(bmd.m_uScale, uScale);
  bmd.m_uByteCount = std::max(bmd.m_uByteCount, uByteCount);
  bmd.m_uPrecision = std::max(bmd.m_uPrecision, uPrecision);
  bmd.m_uIntervalDigits = std::max(bmd.m_uIntervalDigits, uDigits);
}

}  // namespace ostrelda
