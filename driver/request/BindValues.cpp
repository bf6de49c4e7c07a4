// The bind values of one request row.
#include "driver/request/BindValues.h"

#include <bit>

#include "base/Logging.h"
#include "driver/request/DeclaredTypes.h"
#include "driver/request/OstreldaRows.h"
#include "driver/session/OstreldaConnection.h"
#include "driver/value/OstreldaValue.h"

namespace ostrelda {

namespace {

constexpr escParamDataTypeMetadata kUndeclared{};

// Types that travel as their text when the request has no statement
// information: the character dates, times and intervals.
constexpr bool sentAsTextWithoutSIP(uint16_t t) { return t == 748 || (t >= 760 && t <= 824); }

// The type a value above its threshold would be deferred as, or 0.
uint16_t deferredType(const BindValue& v) {
  if (!v.m_bPresent) return 0;
  const uint64_t n = v.bytes().size();
  switch (v.m_uCookedDataType) {
    case 688: return n > kMaxInlineVarbyte ? 404 : 0;
    case 448: return n > kMaxInlineText ? 420 : 0;
    case 852: return n > kMaxInlineText ? 856 : 0;
    case 880: return n > kMaxInlineText ? 888 : 0;
    default: return 0;
  }
}

ByteView bytesOfText(const std::string& s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

}  // namespace

Result<BoundRow> validateBindValues(OstreldaRows& rows, std::vector<sql::Value>& aBindValues) {
  const ostreldaConnection& c = rows.con();
  const size_t n = aBindValues.size();
  if (n > kMaxBindValues) return c.makeDriverError(Error(), "Too many bound parameter values: {}", n);

  BoundRow out;
  out.aMetadata.resize(n);
  out.aValues.resize(n);
  std::vector<bool> abDeclaredView;  // values already made by their declared type

  // Declared parameters, in ascending order; every number is checked before
  // any value is converted, so the first error does not depend on the values.
  if (rows.m_mapParameterDataTypes && !rows.m_mapParameterDataTypes->empty()) {
    const auto& map = *rows.m_mapParameterDataTypes;
    if (map.begin()->first < 1) {
      return c.makeDriverError(
          Error(), "Parameter number {} specified in the ostrelda_parameter escape function is below 1",
          map.begin()->first);
    }
    if (size_t(map.rbegin()->first) > n) {
      return c.makeDriverError(Error(),
                               "Parameter number {} specified in the ostrelda_parameter escape function exceeds the "
                               "parameter count {}",
                               map.rbegin()->first, n);
    }
    abDeclaredView.assign(n, false);
    for (const auto& [p, declared] : map) {
      sql::Value& v = aBindValues[size_t(p - 1)];
      if (Error err = validateMappedValue(c, p, declared.m_uCookedDataType, v)) return err;
      if ((declared.m_uCookedDataType == 512 || declared.m_uCookedDataType == 516) && !v.isNull()) {
        return c.makeDriverError(Error(),
                                 "Parameter {} of a DATASET type travels as deferred data, which is not available in "
                                 "this build",
                                 p);
      }
      if (std::optional<BindValue> view = declaredBytesView(declared, v)) {
        out.aValues[size_t(p - 1)] = *view;
        abDeclaredView[size_t(p - 1)] = true;
        continue;
      }
      v = sql::Value::typed(convertMappedValue(declared, out.aMetadata[size_t(p - 1)], v));
    }
  }

  for (size_t i = 0; i < n; ++i) {
    sql::Value& val = aBindValues[i];
    BindValue& v = out.aValues[i];
    if (abDeclaredView.empty() || !abDeclaredView[i]) {
      switch (val.kind()) {
        case sql::ValueKind::Null: v = BindValue::null(448, 0); break;
        case sql::ValueKind::Int8: v = BindValue::number(756, uint8_t(*val.as<int8_t>()), 1); break;
        case sql::ValueKind::Int16: v = BindValue::number(500, uint16_t(*val.as<int16_t>()), 2); break;
        case sql::ValueKind::Int32: v = BindValue::number(496, uint32_t(*val.as<int32_t>()), 4); break;
        case sql::ValueKind::Int64: v = BindValue::number(600, uint64_t(*val.as<int64_t>()), 8); break;
        case sql::ValueKind::Double: v = BindValue::number(480, std::bit_cast<uint64_t>(*val.as<double>()), 8); break;
        case sql::ValueKind::Text: v = BindValue::view(448, bytesOfText(*val.as<std::string>())); break;
        case sql::ValueKind::Bytes: v = BindValue::view(688, *val.as<sql::Bytes>()); break;
        case sql::ValueKind::Typed:
          if (const BorrowedBytes* pb = val.typed<BorrowedBytes>()) {
            v = BindValue::view(688, pb->aby);
            break;
          }
          if (const OstreldaValue* pov = val.typed<OstreldaValue>()) {
            if (pov->m_err) return c.makeDriverError(pov->m_err, "Parameter {} is an invalid value", i + 1);
            v = bindValueOf(*pov);
            if (!rows.m_bSendSIP && sentAsTextWithoutSIP(v.m_uCookedDataType)) {
              // Character forms: their bytes are their text.
              v = v.m_bPresent ? BindValue::view(448, v.bytes()) : BindValue::null(448, 0);
            }
            break;
          }
          [[fallthrough]];
        default:
          return c.makeDriverError(Error(), "Parameter {} is unexpected Go data type {}", i + 1,
                                   val.typed<OstreldaValue>() == nullptr && val.kind() == sql::ValueKind::Typed
                                       ? std::string_view("driver value")
                                       : sql::kindName(val));
      }
    }
    if (const uint16_t uDeferred = deferredType(v); uDeferred != 0) {
      if (!rows.m_bUseLOB) {
        // Outside large-object mode nothing is deferred: the length check
        // below decides whether the value can travel inline.
      } else {
        return c.makeDriverError(Error(),
                                 "Parameter {} of {} bytes must travel as deferred data, which is not available in "
                                 "this build",
                                 i + 1, v.bytes().size());
      }
    }
    if (Error err = validateOstreldaValue(c, v, int(i))) return err;
    const escParamDataTypeMetadata* pDeclared = &kUndeclared;
    if (rows.m_mapParameterDataTypes) {
      auto it = rows.m_mapParameterDataTypes->find(int(i + 1));
      if (it != rows.m_mapParameterDataTypes->end()) pDeclared = &it->second;
    }
    setBindMetadata(rows.m_bSendSIP, v, out.aMetadata[i], *pDeclared);
  }
  OST_DEBUG_LOG(c.logMask(), "validateBindValues {} values bSendSIP={} bUseLOB={}", n, rows.m_bSendSIP,
                rows.m_bUseLOB);
  return out;
}

}  // namespace ostrelda
