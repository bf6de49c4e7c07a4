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

ByteView bytesOfText(const std::string& s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The error of a typed value that could not be built (p counts from 1).
Error invalidValueError(const ostreldaConnection& c, const Error& errValue, size_t p) {
  return c.makeDriverError(errValue, "Parameter {} is an invalid value", p);
}

}  // namespace

Result<BindValue> bindValueOfKind(const OstreldaRows& rows, const sql::Value& val, size_t i) {
  const ostreldaConnection& c = rows.con();
  switch (val.kind()) {
    case sql::ValueKind::Null: return BindValue::null(448, 0);
    case sql::ValueKind::Int8: return BindValue::number(756, uint8_t(*val.as<int8_t>()), 1);
    case sql::ValueKind::Int16: return BindValue::number(500, uint16_t(*val.as<int16_t>()), 2);
    case sql::ValueKind::Int32: return BindValue::number(496, uint32_t(*val.as<int32_t>()), 4);
    case sql::ValueKind::Int64: return BindValue::number(600, uint64_t(*val.as<int64_t>()), 8);
    case sql::ValueKind::Double: return BindValue::number(480, std::bit_cast<uint64_t>(*val.as<double>()), 8);
    case sql::ValueKind::Text: return BindValue::view(448, bytesOfText(*val.as<std::string>()));
    case sql::ValueKind::Bytes: return BindValue::view(688, *val.as<sql::Bytes>());
    case sql::ValueKind::Typed:
      if (const BorrowedBytes* pb = val.typed<BorrowedBytes>()) return BindValue::view(688, pb->aby);
      if (const OstreldaValue* pov = val.typed<OstreldaValue>()) {
        if (pov->m_err) return invalidValueError(c, pov->m_err, i + 1);
        BindValue v = bindValueOf(*pov);
        if (!rows.sendsBindSIP() && sentAsTextWithoutSIP(v.m_uCookedDataType)) {
          // Character forms: their bytes are their text. The value is
          // checked as the value of its type it is (a TIME's seventh
          // fractional digit), as it is where it travels as itself.
          if (Error err = validateOstreldaValue(c, v, int(i), declaredParameter(rows, int(i + 1)))) return err;
          v = v.m_bPresent ? BindValue::view(448, v.bytes()) : BindValue::null(448, 0);
        }
        return v;
      }
      return c.makeDriverError(Error(), "Parameter {} is unexpected Go data type {}", i + 1, "driver value");
    default:
      return c.makeDriverError(Error(), "Parameter {} is unexpected Go data type {}", i + 1, sql::kindName(val));
  }
}

uint16_t deferredLobDataType(const BindValue& v) {
  if (!v.m_bPresent) return 0;
  const uint64_t n = v.bytes().size();
  switch (v.m_uCookedDataType) {
    case 688: case 692: case 696: return n > kMaxInlineVarbyte ? 404 : 0;
    case 448: case 452: case 456: return n > kMaxInlineText ? 420 : 0;
    case 852: return n > kMaxInlineText ? 856 : 0;
    case 880: return n > kMaxInlineText ? 888 : 0;
    default: return 0;
  }
}

uint16_t deferredTypeOf(uint16_t uType) {
  switch (uType) {
    case 688: case 692: case 696: return 404;
    case 448: case 452: case 456: return 420;
    case 852: return 856;
    case 880: return 888;
    default: return 0;
  }
}

BindValue deferValue(OstreldaRows& rows, const BindValue& v, uint16_t uDeferredType) {
  const ByteView aby = v.bytes();
  const int32_t nToken = rows.registerDeferredLob(Bytes(aby.begin(), aby.end()));
  BindValue d = BindValue::number(uDeferredType, uint32_t(nToken), 4);
  return d;
}

const escParamDataTypeMetadata& declaredParameter(const OstreldaRows& rows, int p) {
  if (rows.settings().m_mapParameterDataTypes) {
    auto it = rows.settings().m_mapParameterDataTypes->find(p);
    if (it != rows.settings().m_mapParameterDataTypes->end()) return it->second;
  }
  return kUndeclared;
}

Error applyDeclaredTypes(OstreldaRows& rows, size_t uBatchRow, std::vector<sql::Value>& aRow,
                         std::span<bindMetadata> aMetadata, std::span<BindValue> aValues,
                         std::vector<bool>& abDeclaredView) {
  const ostreldaConnection& c = rows.con();
  const size_t n = aRow.size();
  abDeclaredView.clear();
  if (!rows.settings().m_mapParameterDataTypes || rows.settings().m_mapParameterDataTypes->empty()) return Error();
  const auto& map = *rows.settings().m_mapParameterDataTypes;
  // Every number is checked before any value is converted, so the first
  // error does not depend on the values.
  if (map.begin()->first < 1) {
    return c.makeDriverError(Error(), "Parameter number {} specified in the ostrelda_parameter escape function is below 1",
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
    sql::Value& v = aRow[size_t(p - 1)];
    if (Error err = validateMappedValue(c, p, declared.m_uCookedDataType, v)) return err;
    if (Error err = checkDeclaredValueFits(c, uBatchRow, p, declared, v)) return err;
    std::optional<BindValue> made = declaredBytesView(declared, v);
    if (!made) made = declaredDatasetValue(rows, declared, aMetadata[size_t(p - 1)], v);
    if (made) {
      aValues[size_t(p - 1)] = *made;
      abDeclaredView[size_t(p - 1)] = true;
      continue;
    }
    v = sql::Value::typed(convertMappedValue(declared, aMetadata[size_t(p - 1)], v));
    // The value of the declared type is checked here, as the value goes on
    // (in a bulk load as a text, which the checks of its descriptions no
    // longer see), with the errors those checks give; a value that may yet
    // be deferred is checked once it is.
    const OstreldaValue& ov = *v.typed<OstreldaValue>();
    if (ov.m_err) return invalidValueError(c, ov.m_err, size_t(p));
    if (deferredTypeOf(ov.m_uCookedDataType) == 0) {
      if (Error err = validateOstreldaValue(c, bindValueOf(ov), p - 1, declared)) return err;
    }
  }
  return Error();
}

Result<BoundRow> validateBindValues(OstreldaRows& rows, std::vector<sql::Value>& aBindValues) {
  const ostreldaConnection& c = rows.con();
  const size_t n = aBindValues.size();
  if (n > kMaxBindValues) return c.makeDriverError(Error(), "Too many bound parameter values: {}", n);

  BoundRow out;
  out.aMetadata.resize(n);
  out.aValues.resize(n);
  std::vector<bool> abDeclaredView;  // values already made by their declared type

  if (Error err = applyDeclaredTypes(rows, 0, aBindValues, out.aMetadata, out.aValues, abDeclaredView)) return err;

  for (size_t i = 0; i < n; ++i) {
    sql::Value& val = aBindValues[i];
    BindValue& v = out.aValues[i];
    if (abDeclaredView.empty() || !abDeclaredView[i]) {
      Result<BindValue> r = bindValueOfKind(rows, val, i);
      if (!r) return r.error();
      v = *r;
    }
    // Only large-object mode defers: outside it the data parcels carry 16-bit
    // lengths, so the length check below decides whether a value can travel.
    if (const uint16_t uDeferred = deferredLobDataType(v); uDeferred != 0 && rows.defersBindLOBs()) {
      v = deferValue(rows, v, uDeferred);
    }
    if (Error err = validateOstreldaValue(c, v, int(i), declaredParameter(rows, int(i + 1)))) return err;
    setBindMetadata(rows.sendsBindSIP(), v, out.aMetadata[i], declaredParameter(rows, int(i + 1)));
  }
  OST_DEBUG_LOG(c.logMask(), "validateBindValues {} values bSendSIP={} bUseLOB={}", n, rows.sendsBindSIP(),
                rows.defersBindLOBs());
  return out;
}

Error validateBindLayout(const OstreldaRows& rows, std::span<const bindMetadata> aMetadata) {
  const BindParcelForm form = rows.bindParcelForm();
  if (form.bSendSIP || form.bUseLOB || !form.bLayout) return Error();
  return validateDataInfoLayout(rows.con(), aMetadata);
}

}  // namespace ostrelda
