// USING types of a bulk load: one row per column type, as the header says.
#include "driver/bulk/BrimFillTypes.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/BigEndian.h"

#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Framing.h"
#include "driver/request/BrimFillRequests.h"
#include "driver/value/ShortCopy.h"
#include "driver/value/TimeValues.h"

namespace ostrelda {

namespace {

constexpr uint16_t kVarChar = 448, kChar = 452, kLongVarChar = 456, kFloat = 480, kDecimal = 484, kInteger = 496,
                   kSmallInt = 500, kBigInt = 600, kNumber = 604, kVarByte = 688, kByte = 692, kLongVarByte = 696,
                   kDateText = 748, kDate = 752, kByteInt = 756, kTime = 760, kTimestampTz = 772,
                   kIntervalFirst = 776, kIntervalLast = 824, kPeriodDate = 832, kPeriodTime = 836,
                   kPeriodTimeTz = 840, kPeriodTimestamp = 844, kPeriodTimestampTz = 848;

bool isText(uint16_t u) { return u == kVarChar || u == kChar || u == kLongVarChar; }
bool isBytes(uint16_t u) { return u == kVarByte || u == kByte || u == kLongVarByte; }
bool isNumeric(uint16_t u) {
  return u == kFloat || u == kDecimal || u == kInteger || u == kSmallInt || u == kBigInt || u == kNumber ||
         u == kByteInt;
}
// A numeric type a bound value may have (DECIMAL values are bound as NUMBER).
bool isBoundNumeric(uint16_t u) { return isNumeric(u) && u != kDecimal; }
bool isPeriod(uint16_t u) {
  return u == kPeriodDate || u == kPeriodTime || u == kPeriodTimeTz || u == kPeriodTimestamp || u == kPeriodTimestampTz;
}
bool isTimeOrInterval(uint16_t u) {
  return (u >= kTime && u <= kTimestampTz) || (u >= kIntervalFirst && u <= kIntervalLast);
}

std::string_view sqlName(uint16_t u) { return dataTypeInfo(u).sTypeName; }

// The blanks around a value's text that the database drops: one on each
// side, as in a CSV field written after ", ".
constexpr uint64_t kBlanksAround = 2;
// The digits of the longest number text: a DECIMAL's 38 after a leading zero.
constexpr uint64_t kNumberDigits = 38 + 1;
// A sign, a point and an exponent of three digits with its letter and sign.
constexpr uint64_t kNumberMarks = 1 + 1 + 5;
// The fractional-second digits a time holds (microseconds).
constexpr uint64_t kTimeFractionDigits = 6;

void addBytes(uint64_t& uRowSize, uint64_t uBytes) {
  uRowSize = uBytes > std::numeric_limits<uint64_t>::max() - uRowSize ? std::numeric_limits<uint64_t>::max()
                                                                       : uRowSize + uBytes;
}

}  // namespace

uint64_t initialUsingRowSize(uint64_t nFields) { return (nFields + 8) / 8 + 4; }

uint64_t preferredVarCharLength(uint16_t uColumnType, uint8_t uPrecision) {
  if (!isNumeric(uColumnType)) return 0;
  // A NUMBER reported with precision 40 holds numbers of up to 130 digits.
  const uint64_t uDigits = (uColumnType == kDecimal || uColumnType == kNumber) && uPrecision == 40 ? 130 : uPrecision;
  return kBlanksAround + kNumberMarks + std::max<uint64_t>(uDigits + 1, kNumberDigits);
}

uint64_t textFieldLength(const BrimFillColumn& column) {
  const uint16_t t = column.M_uCookedDataType;
  if (isNumeric(t)) return preferredVarCharLength(t, column.M_uPrecision);
  if (t == kDateText || t == kDate) return 10 + kBlanksAround;
  if (isTimeOrInterval(t)) {
    // The texts a single row takes for a value of the type (TimeValues.h):
    // with a fraction, those of six digits are the longest.
    const TimeRange r = timeRanges(t);
    return std::max(column.M_uByteCount, r.bFraction ? r.uFractionMax : r.uMax) + kBlanksAround;
  }
  // The PERIOD types: their two ends, each time with six fractional digits.
  constexpr uint64_t f = 2 * (kTimeFractionDigits + 1);
  switch (t) {
    case kPeriodDate: return 28 + kBlanksAround;
    case kPeriodTime: return 24 + f + kBlanksAround;
    case kPeriodTimeTz: return 36 + f + kBlanksAround;
    case kPeriodTimestamp: return 46 + f + kBlanksAround;
    case kPeriodTimestampTz: return 58 + f + kBlanksAround;
    default: return 0;
  }
}

uint16_t columnBoundType(uint16_t uColumnType) {
  if (uColumnType == kChar || uColumnType == kLongVarChar) return kVarChar;
  if (uColumnType == kDecimal) return kNumber;
  if (uColumnType == kByte || uColumnType == kLongVarByte) return kVarByte;
  return uColumnType;
}

UsingTypeChoice chooseUsingType(int nColumn, const BrimFillColumn& column, uint16_t uBoundType,
                                uint64_t uBoundByteCount, uint64_t& uRowSize, bool bSmallRows) {
  const uint16_t t = column.M_uCookedDataType;
  const uint64_t c = column.M_uByteCount;
  UsingTypeChoice choice;
  auto take = [&](std::string sType, uint64_t uBytes) {
    choice.sUsingType = std::move(sType);
    addBytes(uRowSize, uBytes);
    return choice;
  };
  auto varchar = [&](uint64_t uLength, uint64_t uBytes) { return take(fmt::format("VARCHAR({})", uLength), uBytes); };

  // A text into a column of another type is read by the database: its field
  // holds the longest text of the column's values, and no longer text.
  const uint64_t uText = textFieldLength(column);
  auto textField = [&]() {
    choice.uTextLimit = uText;
    return varchar(uText, uText + 2);
  };
  if (isText(t)) {
    if (uBoundType == kVarChar) {
      const uint64_t n = std::min<uint64_t>(c, bSmallRows ? 32000 : 64000);
      return varchar(n, n + 2);
    }
    // A value of a declared CHAR keeps its type: its field is its length.
    if (uBoundType == kChar && uBoundByteCount != 0) {
      return take(fmt::format("CHAR({})", uBoundByteCount), uBoundByteCount);
    }
  } else if (isBytes(t)) {
    if (uBoundType == kVarByte || isText(uBoundType)) return take(fmt::format("VARBYTE({})", c), c + 2);
  } else if (t == kDateText || t == kDate) {
    if (uBoundType == kDateText) return take("CHAR(10)", 10);
    if (uBoundType == kDate) return take(std::string(sqlName(kDate)), uBoundByteCount);
    if (uBoundType == kVarChar) return textField();
  } else if (isNumeric(t)) {
    if (isBoundNumeric(uBoundType)) return take(std::string(sqlName(uBoundType)), uBoundByteCount);
    if (isText(uBoundType)) return textField();
  } else if (isTimeOrInterval(t)) {
    if (uBoundType == t) return take(fmt::format("CHAR({})", c), c);
    if (uBoundType == kVarChar) return textField();
  } else if (isPeriod(t)) {
    if (uBoundType == t) return take(std::string(sqlName(t)), uBoundByteCount);
    if (uBoundType == kVarChar) return textField();
  } else {
    choice.nRefusalCode = kRefuseColumnType;
    choice.sRefusal = fmt::format(
        "Cannot BrimFill because a data type of {} in column {} of the destination database table is not supported",
        column.M_sTypeName, nColumn);
    return choice;
  }
  choice.nRefusalCode = kRefuseBoundType;
  choice.sRefusal = fmt::format("Bound parameter {} type {} ({}) is not supported with target column type {} ({})",
                                nColumn, sqlName(uBoundType), uBoundType, column.M_sTypeName, t);
  return choice;
}

}  // namespace ostrelda

namespace ostrelda {

BrimFillRowPlan::BrimFillRowPlan(std::span<const BrimFillField> aUsing) {
  m_aField.resize(aUsing.size());
  for (size_t i = 0; i < aUsing.size(); ++i) {
    Field& f = m_aField[i];
    f.nPrefix = dataTypeInfo(aUsing[i].uType).uLengthPrefixBytes;
    f.nNullBytes = f.nPrefix != 0 ? f.nPrefix : uint32_t(aUsing[i].uByteCount);
    const uint8_t n = f.nPrefix;
    f.uCapacity = n == 0 || n >= 8 ? std::numeric_limits<uint64_t>::max() : (uint64_t(1) << (8 * n)) - 1;
    if (aUsing[i].uTextLimit != 0) f.uCapacity = std::min(f.uCapacity, aUsing[i].uTextLimit);
  }
  m_nIndicators = (aUsing.size() + 1 + 7) / 8;
  m_nFixedBody = m_nIndicators + 4;
}

size_t BrimFillRowPlan::overlongField(std::span<const BrimFillCell> aRow) const {
  for (size_t i = 0; i < aRow.size() && i < m_aField.size(); ++i) {
    const BrimFillCell& c = aRow[i];
    if (!c.bPresent) continue;
    const size_t n = c.bytes().size();
    // A fixed-size field takes a value of its size alone (a NULL's zeros are as many).
    if (n > fieldCapacity(i) || (m_aField[i].nPrefix == 0 && n != m_aField[i].nNullBytes)) return i;
  }
  return npos;
}

bool BrimFillRowPlan::plainFieldsFit(std::span<const BindBufferColumn> aColumns) const {
  for (size_t i = 0; i < aColumns.size() && i < m_aField.size(); ++i) {
    if (aColumns[i].byLetter != 0 && aColumns[i].uMaxBytes > fieldCapacity(i)) return false;
  }
  return true;
}

namespace {

// A present value's length prefix of n bytes (0, 1, 2 or 8) at p.
inline uint8_t* writeLengthPrefix(uint8_t* p, uint8_t nPrefix, uint64_t n) {
  switch (nPrefix) {
    case 1: *p++ = uint8_t(n); break;
    case 2:
      writeBE16(p, uint16_t(n));
      p += 2;
      break;
    case 8:
      writeBE64(p, n);
      p += 8;
      break;
    default: break;
  }
  return p;
}

// The payload of the plain value after its letter c at q: its bytes and,
// for a text or byte array, the 8 bytes of its len before them.
inline size_t plainPayload(uint8_t c, const uint8_t*& q) {
  switch (c) {
    case 'I': return 4;
    case 'L':
    case 'D': return 8;
    default: {
      const size_t n = size_t(readBE64(q));
      q += 8;
      return n;
    }
  }
}

}  // namespace

size_t BrimFillRowPlan::plainParcelBound(std::span<const BindBufferColumn> aColumns) const {
  size_t n = m_nFixedBody;
  for (size_t i = 0; i < aColumns.size() && i < m_aField.size(); ++i) {
    const BindBufferColumn& col = aColumns[i];
    const size_t nPresent = col.byLetter != 0 ? m_aField[i].nPrefix + size_t(col.uMaxBytes) : 0;
    const size_t nNull = col.bNull ? m_aField[i].nNullBytes : 0;
    n += std::max(nPresent, nNull);
  }
  return framed(n);
}

size_t BrimFillRowPlan::plainParcelSize(const uint8_t* q) const {
  size_t n = m_nFixedBody;
  for (const Field& f : m_aField) {
    const uint8_t c = *q++;
    if (c == 'N') {
      n += f.nNullBytes;
      continue;
    }
    const size_t nBytes = plainPayload(c, q);
    q += nBytes;
    n += f.nPrefix + nBytes;
  }
  return framed(n);
}

size_t BrimFillRowPlan::encodePlain(const uint8_t*& q, int32_t nRowNumber, uint8_t* pParcel) const {
  uint8_t* p = pParcel + kParcelHeaderLength;
  uint8_t* const pIndicators = p;
  if (m_nIndicators == 1) {
    *p = 0;
  } else {
    std::memset(pIndicators, 0, m_nIndicators);
  }
  p += m_nIndicators;
  const uint8_t* s = q;
  // Locals: the stores through p may alias the plan's members.
  const Field* const pFields = m_aField.data();
  const size_t nFields = m_aField.size();
  for (size_t i = 0; i < nFields; ++i) {
    const Field& f = pFields[i];
    const uint8_t c = *s++;
    size_t n = 0;
    switch (c) {
      case 'N':
        pIndicators[i / 8] |= uint8_t(0x80 >> (i % 8));
        std::memset(p, 0, f.nNullBytes);
        p += f.nNullBytes;
        continue;
      case 'I':
        p = writeLengthPrefix(p, f.nPrefix, 4);
        std::memcpy(p, s, 4);
        p += 4;
        s += 4;
        continue;
      case 'L':
      case 'D':
        p = writeLengthPrefix(p, f.nPrefix, 8);
        std::memcpy(p, s, 8);
        p += 8;
        s += 8;
        continue;
      default:  // 'S', 'B'
        n = size_t(readBE64(s));
        s += 8;
        p = writeLengthPrefix(p, f.nPrefix, n);
        copyShortBytes(p, s, n);
        p += n;
        s += n;
        break;
    }
  }
  q = s + 1;  // past the row's 'Z'
  writeBE32(p, uint32_t(nRowNumber));
  const size_t nTotal = size_t(p + 4 - pParcel);
  writeBE16(pParcel, PCLINDICDATA);
  writeBE16(pParcel + 2, uint16_t(nTotal));
  return nTotal;
}

void BrimFillRowPlan::encode(std::span<const BrimFillCell> aRow, int32_t nRowNumber, uint8_t* p) const {
  const size_t nTotal = parcelSize(aRow);
  p += writeParcelHeader(p, PCLINDICDATA, nTotal - (nTotal > 65535 ? 8 : 4));
  uint8_t* pIndicators = p;
  std::memset(pIndicators, 0, m_nIndicators);
  p += m_nIndicators;
  for (size_t i = 0; i < aRow.size(); ++i) {
    const BrimFillCell& c = aRow[i];
    const Field& f = m_aField[i];
    if (!c.bPresent) {
      pIndicators[i / 8] |= uint8_t(0x80 >> (i % 8));
      std::memset(p, 0, f.nNullBytes);
      p += f.nNullBytes;
      continue;
    }
    const std::span<const uint8_t> aby = c.bytes();
    const uint64_t n = aby.size();
    p = writeLengthPrefix(p, f.nPrefix, n);
    if (n != 0) std::memcpy(p, aby.data(), n);
    p += n;
  }
  writeBE32(p, uint32_t(nRowNumber));
}

}  // namespace ostrelda
