// The boundary's row and column-metadata byte formats.
#include "boundary/RowBuffer.h"

#include <algorithm>
#include <charconv>
#include <new>

#include <fmt/format.h>

#include "boundary/GoSideLog.h"
#include "driver/util/Bytes.h"
#include "driver/value/ShortCopy.h"
#include "driver/value/OstreldaValue.h"

namespace ostrelda {

void RowBuffer::grow(size_t n) {
  size_t uWanted = std::max({m_uCapacity * 2, m_uSize + n, size_t(256)});
  auto* p = static_cast<uint8_t*>(std::realloc(m_p, uWanted));
  if (p == nullptr) throw std::bad_alloc();
  m_p = p;
  m_uCapacity = uWanted;
}

char* RowBuffer::release() noexcept {
  uint8_t* p = m_p;
  if (p == nullptr) p = static_cast<uint8_t*>(std::malloc(1));
  m_p = nullptr;
  m_uSize = m_uCapacity = 0;
  return reinterpret_cast<char*>(p);
}

void serializeNull(RowBuffer& buf) { buf.byte('N'); }
void serializeTerminator(RowBuffer& buf) { buf.byte('Z'); }
void serializeBool(RowBuffer& buf, bool b) { buf.byte(b ? 'T' : 'F'); }

void serializeDouble(RowBuffer& buf, double d, bool bLittleEndian) {
  uint8_t* p = buf.extend(9);
  p[0] = 'D';
  RowBuffer::put64(p + 1, std::bit_cast<uint64_t>(d), bLittleEndian);
}

void serializeInt(RowBuffer& buf, int32_t n, bool bLittleEndian) {
  uint8_t* p = buf.extend(5);
  p[0] = 'I';
  RowBuffer::put32(p + 1, uint32_t(n), bLittleEndian);
}

void serializeLongAsStr(RowBuffer& buf, int64_t n) {
  char ac[24];
  auto r = std::to_chars(ac, ac + sizeof ac, n);
  serializeCharacterValue(buf, 'L', std::string_view(ac, size_t(r.ptr - ac)), true);
}

void serializeLong(RowBuffer& buf, int64_t n, bool bLittleEndian) {
  if (bLittleEndian) {
    serializeLongAsStr(buf, n);
    return;
  }
  uint8_t* p = buf.extend(9);
  p[0] = 'L';
  RowBuffer::put64(p + 1, uint64_t(n), false);
}

void serializeCharacterValue(RowBuffer& buf, char cLetter, std::span<const uint8_t> aby, bool bLittleEndian) {
  uint8_t* p = buf.extend(9 + aby.size());
  p[0] = uint8_t(cLetter);
  RowBuffer::put64(p + 1, aby.size(), bLittleEndian);
  copyShortBytes(p + 9, aby.data(), aby.size());
}

namespace {

// The letter of a text by the data-type code it came with (0: none).
char textLetter(uint16_t uDataType) {
  switch (uDataType) {
    case 484: case 604: return 'M';
    case 748: case 752: return 'U';
    case 760: return 'V';
    case 764: return 'X';
    case 768: return 'W';
    case 772: return 'Y';
    default: return 'S';
  }
}

// Writes a plain value; false for a kind that has no item.
bool serializePlain(RowBuffer& buf, const sql::Value& v, bool bLittleEndian) {
  switch (v.kind()) {
    case sql::ValueKind::Null: serializeNull(buf); return true;
    case sql::ValueKind::Bytes: serializeCharacterValue(buf, 'B', std::span(*v.as<sql::Bytes>()), bLittleEndian); return true;
    case sql::ValueKind::Double: serializeDouble(buf, *v.as<double>(), bLittleEndian); return true;
    case sql::ValueKind::Int8: serializeInt(buf, *v.as<int8_t>(), bLittleEndian); return true;
    case sql::ValueKind::Int16: serializeInt(buf, *v.as<int16_t>(), bLittleEndian); return true;
    case sql::ValueKind::Int32: serializeInt(buf, *v.as<int32_t>(), bLittleEndian); return true;
    case sql::ValueKind::Int64: serializeLong(buf, *v.as<int64_t>(), bLittleEndian); return true;
    case sql::ValueKind::Text: serializeCharacterValue(buf, 'S', std::string_view(*v.as<std::string>()), bLittleEndian); return true;
    default: return false;
  }
}

// Writes a typed value as its plain form, without building that form.
void serializeTyped(RowBuffer& buf, const OstreldaValue& ov, bool bLittleEndian, std::string& sScratch) {
  switch (ov.PlainKind()) {
    case sql::ValueKind::Null: serializeNull(buf); return;
    case sql::ValueKind::Bytes: serializeCharacterValue(buf, 'B', std::span(ov.m_abyValue), bLittleEndian); return;
    case sql::ValueKind::Double: serializeDouble(buf, ov.PlainDouble(), bLittleEndian); return;
    case sql::ValueKind::Int64: serializeLong(buf, ov.PlainInteger(), bLittleEndian); return;
    case sql::ValueKind::Int8:
    case sql::ValueKind::Int16:
    case sql::ValueKind::Int32: serializeInt(buf, int32_t(ov.PlainInteger()), bLittleEndian); return;
    default: {
      const char cLetter = textLetter(ov.m_uCookedDataType);
      // Short text forms (DECIMAL, integer DATE) go straight into the buffer.
      uint8_t* p = buf.extend(9 + kShortTextMax);
      const size_t n = ov.writeShortText(reinterpret_cast<char*>(p + 9));
      if (n != std::string_view::npos) {
        p[0] = uint8_t(cLetter);
        RowBuffer::put64(p + 1, n, bLittleEndian);
        buf.truncate(buf.size() - (kShortTextMax - n));
        return;
      }
      buf.truncate(buf.size() - 9 - kShortTextMax);
      serializeCharacterValue(buf, cLetter, ov.textView(sScratch), bLittleEndian);
      return;
    }
  }
}

}  // namespace

void serializeRow(RowBuffer& buf, size_t nColumnCount, std::span<const sql::Value> aoColumnValues, bool bDebugLog,
                  bool bLittleEndian) {
  thread_local std::string t_sScratch;
  const uint64_t uLog = bDebugLog ? kGoSideDebug : 0;
  size_t iColumn = 0;
  for (const sql::Value& v : aoColumnValues) {
    ++iColumn;
    GOSIDE_DEBUG(uLog, "serializeRow column {} of {} type {} value {}\n", iColumn, nColumnCount,
                 describeValueKind(v), describeValue(v));
    if (v.kind() == sql::ValueKind::Typed) {
      if (const OstreldaValue* pov = v.typed<OstreldaValue>()) {
        if (bDebugLog) {
          sql::Value plain = pov->AsGoType();
          GOSIDE_DEBUG(uLog, "serializeRow column {} of {} changed to type {} value {}\n", iColumn, nColumnCount,
                       describeValueKind(plain), describeValue(plain));
        }
        serializeTyped(buf, *pov, bLittleEndian, t_sScratch);
        continue;
      }
    } else if (serializePlain(buf, v, bLittleEndian)) {
      continue;
    }
    serializeNull(buf);
    GOSIDE_DEBUG(uLog, "serializeRow column {} of {} serialize null for unknown type {} value {}\n", iColumn,
                 nColumnCount, describeValueKind(v), describeValue(v));
  }
  serializeTerminator(buf);
}

std::string_view typeCode(const sql::ColumnType& column) {
  sql::ScanType kind = column.scanType;
  if (kind == sql::ScanType::Typed) {
    const std::string& s = column.sDatabaseTypeName;
    if (s == "DATE") return "u";
    if (s == "TIME") return "v";
    if (s == "NUMBER" || s == "DECIMAL") return "m";
    if (s == "TIMESTAMP") return "x";
    if (s == "TIME WITH TIME ZONE") return "w";
    if (s == "TIMESTAMP WITH TIME ZONE") return "y";
    kind = GoTypeFromDatabaseTypeName(s);
  }
  switch (kind) {
    case sql::ScanType::Bytes: return "b";
    case sql::ScanType::Float64: return "d";
    case sql::ScanType::Int8:
    case sql::ScanType::Int16:
    case sql::ScanType::Int32: return "i";
    case sql::ScanType::Int64: return "l";
    default: return "s";
  }
}

void serializeColumnMetadata(RowBuffer& buf, std::span<const sql::ColumnType> columns) {
  for (const sql::ColumnType& c : columns) {
    serializeCharacterValue(buf, 'S', std::string_view(c.sName), false);
    serializeCharacterValue(buf, 'S', std::string_view(c.sDatabaseTypeName), false);
    serializeCharacterValue(buf, 'S', typeCode(c), false);
    serializeLong(buf, c.length.nLength, false);
    if (c.precisionScale.bOk) {
      serializeLong(buf, c.precisionScale.nPrecision, false);
      serializeLong(buf, c.precisionScale.nScale, false);
    } else {
      serializeNull(buf);
      serializeNull(buf);
    }
    serializeBool(buf, c.nullable.bOk && c.nullable.bNullable);
  }
  serializeTerminator(buf);
}

std::string describeValueKind(const sql::Value& v) {
  if (v.typed<OstreldaValue>() != nullptr) return "OstreldaValue";
  return std::string(sql::kindName(v));
}

std::string describeValue(const sql::Value& v) {
  switch (v.kind()) {
    case sql::ValueKind::Null: return "<nil>";
    case sql::ValueKind::Bool: return *v.as<bool>() ? "true" : "false";
    case sql::ValueKind::Int8: return fmt::format("{}", *v.as<int8_t>());
    case sql::ValueKind::Int16: return fmt::format("{}", *v.as<int16_t>());
    case sql::ValueKind::Int32: return fmt::format("{}", *v.as<int32_t>());
    case sql::ValueKind::Int64: return fmt::format("{}", *v.as<int64_t>());
    case sql::ValueKind::Double: {
      std::string s;
      appendFloatText(s, *v.as<double>());
      return s;
    }
    case sql::ValueKind::Text: return *v.as<std::string>();
    case sql::ValueKind::Bytes: return formatByteSliceAsHexDigits(std::span<const uint8_t>(*v.as<sql::Bytes>()), "");
    case sql::ValueKind::Batch: return fmt::format("[{} rows]", v.as<sql::Batch>()->size());
    case sql::ValueKind::Typed:
      if (const OstreldaValue* p = v.typed<OstreldaValue>()) {
        return p->Err() ? fmt::format("error {}", p->Err().text())
                        : fmt::format("{{type {} scale {} {}}}", p->m_uCookedDataType, p->m_uScale, p->String());
      }
      return "?";
  }
  return "?";
}

}  // namespace ostrelda
