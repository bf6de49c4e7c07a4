// Checks and descriptions of bind values.
#include "driver/request/BindMetadata.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "driver/protocol/CodeTables.h"
#include "driver/session/OstreldaConnection.h"
#include "driver/value/OstreldaValue.h"
#include "driver/value/TimeValues.h"

namespace ostrelda {

namespace {

constexpr bool isTimeType(uint16_t t) { return t >= 760 && t <= 772; }
constexpr bool isIntervalType(uint16_t t) { return t >= 776 && t <= 824; }

// The precision a DECIMAL of n bytes can hold.
constexpr uint8_t decimalPrecisionFromByteCount(uint64_t n) {
  if (n <= 1) return 2;
  if (n <= 2) return 4;
  if (n <= 4) return 9;
  if (n <= 8) return 18;
  return 38;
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

// The error of a time or interval text of a length that no text of its type
// has: what was bound, and the lengths its type's texts have.
Error timeTextLengthError(const ostreldaConnection& con, int p, uint16_t uType, uint64_t n,
                          const escParamDataTypeMetadata& declared) {
  const std::string_view sType = dataTypeInfo(uType).sTypeName;
  const std::string sBound = declared.m_uCookedDataType != 0
                                 ? fmt::format("declared {}", declaredTypeName(declared.m_uCookedDataType))
                                 : fmt::format("bound as {}", typedBindLetterText(uType));
  const TimeRange r = timeRanges(uType);
  const auto lengths = [](uint64_t a, uint64_t b) { return a == b ? fmt::format("{}", a) : fmt::format("{} to {}", a, b); };
  std::string sTexts = fmt::format("a text of {} characters", lengths(r.uMin, r.uMax));
  if (r.bFraction) sTexts += fmt::format(", or of {} with fractional seconds", lengths(r.uFractionMin, r.uFractionMax));
  if (const std::string_view sExample = timeTextExample(uType); !sExample.empty()) {
    sTexts += fmt::format(" ({})", sExample);
  }
  return con.makeDriverError(Error(), "Parameter {}, {}: {} {} value is {}, not one of {}", p, sBound,
                             sType.starts_with("INTERVAL") ? "an" : "a", sType, sTexts, n);
}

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
    const TimeRange r = timeRanges(uType);
    if ((n < r.uMin || n > r.uMax) && (!r.bFraction || n < r.uFractionMin || n > r.uFractionMax)) {
      return timeTextLengthError(con, p, uType, n, declared);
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
      uPrecision = decimalPrecisionFromByteCount(n);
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
        const TimeRange r = timeRanges(t);
        const uint8_t s = v.m_uScale;
        const uint16_t uValueDigits =
            s == 0 ? uint16_t(n - r.uMin + 1) : uint16_t(n - (r.uFractionMin + s) + 2);
        uScale = uLargerScale;
        uDigits = std::max(declared.m_uIntervalDigits, uValueDigits);
      }
      break;
  }
  bmd.m_uScale = std::max(bmd.m_uScale, uScale);
  bmd.m_uByteCount = std::max(bmd.m_uByteCount, uByteCount);
  bmd.m_uPrecision = std::max(bmd.m_uPrecision, uPrecision);
  bmd.m_uIntervalDigits = std::max(bmd.m_uIntervalDigits, uDigits);
}

}  // namespace ostrelda
