// Batches of bind values and rows imported from a file.
#include "driver/request/BatchValues.h"

#include "base/Logging.h"
#include "driver/protocol/CodeTables.h"
#include "driver/request/BindValues.h"
#include "driver/request/OstreldaRows.h"
#include "driver/session/OstreldaConnection.h"

namespace ostrelda {

namespace {

constexpr escParamDataTypeMetadata kUndeclaredColumn{};

// Fixed-width types whose values are widened to their column's byte count.
constexpr bool isFixedWidthType(uint16_t t) {
  return t == 452 || t == 692 || t == 760 || t == 764 || t == 768 || t == 772 || (t >= 776 && t <= 824);
}

BindValue nullOf(uint16_t uType, uint8_t uPrecision, uint8_t uScale, uint64_t uByteCount) {
  return bindValueOf(newOstreldaBoundNull(uType, uPrecision, 0, uScale, uByteCount));
}

OstreldaValue ostreldaValueOf(const BindValue& v) {
  if (!v.m_bPresent) return newOstreldaBoundNull(v.m_uCookedDataType, 0, 0, v.m_uScale, v.m_uNullByteCount);
  const ByteView aby = v.bytes();
  return newOstreldaValue(v.m_uCookedDataType, v.m_uScale, std::vector<uint8_t>(aby.begin(), aby.end()));
}

// Keeps ov in the batch and gives the view of it.
BindValue own(BoundBatch& batch, OstreldaValue ov) {
  return bindValueOf(batch.aOwned.emplace_back(std::move(ov)));
}

// A later value of a deferrable type follows a deferred column: the value
// in the same column of the previous row decides (present values are
// registered, NULLs become NULLs of the deferred type).
void deferAlongColumn(OstreldaRows& rows, BoundBatch& batch, size_t r, size_t c, BindValue& v, bool bAboveThreshold,
                      uint16_t uDeferred) {
  if (!rows.defersBindLOBs()) return;  // only large-object mode defers
  if (bAboveThreshold) {
    v = deferValue(rows, v, uDeferred);
    return;
  }
  if (r == 0 || batch.aValues[(r - 1) * batch.nColumns + c].m_uCookedDataType != uDeferred) return;
  v = v.m_bPresent ? deferValue(rows, v, uDeferred) : nullOf(uDeferred, 0, 0, 0);
}

// Walks back over column c from row r - 1 when v's type differs from the
// column's so far. True when the column now agrees (its description is
// reset when the walk passed row 0); false at an earlier value that cannot
// be adapted (nothing of it changed).
bool agreeDownColumn(OstreldaRows& rows, BoundBatch& batch, size_t r, size_t c, const BindValue& v) {
  bindMetadata& md = batch.aMetadata[c];
  if (r == 0 || md.m_uCookedDataType == v.m_uCookedDataType) return true;
  for (size_t k = r; k-- > 0;) {
    BindValue& e = batch.aValues[k * batch.nColumns + c];
    if (!e.m_bPresent) {
      e = nullOf(v.m_uCookedDataType, 0, v.m_uScale, v.ByteCount());
      continue;
    }
    if (isDeferredLobType(v.m_uCookedDataType) && !isDeferredLobType(e.m_uCookedDataType) &&
        deferredTypeOf(e.m_uCookedDataType) == v.m_uCookedDataType) {
      e = deferValue(rows, e, v.m_uCookedDataType);
      continue;
    }
    return false;
  }
  md = bindMetadata();
  return true;
}

// A declared BYTE value is its bytes, padded to the declared length and
// never shortened, and a CHAR declared without a length is its text as it
// is, in a batch as in a single row. Such a column whose present values have
// different lengths (a BYTE value longer than the declared length, CHAR
// texts of different lengths) cannot be widened to one length without
// changing the shorter ones: it travels as the variable-length type (VARBYTE,
// VARCHAR) of its longest value, each value with its own length.
constexpr uint16_t variableLengthTypeOf(uint16_t t) {
  switch (t) {
    case 452: return 448;
    case 692: return 688;
    default: return 0;
  }
}

void varyingFixedColumnsAsVariable(BoundBatch& batch) {
  for (size_t col = 0; col < batch.nColumns; ++col) {
    bindMetadata& md = batch.aMetadata[col];
    const uint16_t uVariable = variableLengthTypeOf(md.m_uCookedDataType);
    if (uVariable == 0) continue;
    bool bVarying = false;
    for (size_t r = 0; r < batch.nRows && !bVarying; ++r) {
      const BindValue& v = batch.aValues[r * batch.nColumns + col];
      bVarying = v.m_bPresent && v.ByteCount() != md.m_uByteCount;
    }
    if (!bVarying) continue;
    md.m_uCookedDataType = uVariable;
    md.m_uNullableDataType = uint16_t(uVariable | 1);
    for (size_t r = 0; r < batch.nRows; ++r) batch.aValues[r * batch.nColumns + col].m_uCookedDataType = uVariable;
  }
}

// The widening pass over every value of the batch.
Error widenFixedWidthValues(const ostreldaConnection& c, BoundBatch& batch) {
  for (size_t r = 0; r < batch.nRows; ++r) {
    for (size_t col = 0; col < batch.nColumns; ++col) {
      BindValue& v = batch.aValues[r * batch.nColumns + col];
      const bindMetadata& md = batch.aMetadata[col];
      const uint16_t t = v.m_uCookedDataType;
      if (isFixedWidthType(t)) {
        if (v.ByteCount() < md.m_uByteCount) {
          v = own(batch,
                  ostreldaValueOf(v).adjustByteLength(md.m_uByteCount, uint8_t(md.m_uScale - v.m_uScale)));
        }
      } else if (t == 484) {
        if (v.m_bPresent && md.m_uScale > v.m_uScale) {
          OstreldaValue ov = ostreldaValueOf(v);
          ov.adjustDecimalScale(md.m_uPrecision, md.m_uScale);
          if (ov.m_err) {
            return c.makeDriverError(ov.m_err, "Batch row {} bound parameter {} is an invalid value", r + 1, col + 1);
          }
          v = own(batch, std::move(ov));
        } else if (v.ByteCount() < md.m_uByteCount) {
          v = own(batch, ostreldaValueOf(v).adjustByteLength(md.m_uByteCount, md.m_uPrecision));
        }
      }
    }
  }
  return Error();
}

}  // namespace

Result<BoundBatch> validateBatchValues(OstreldaRows& rows, std::vector<sql::Value>& aBindValues) {
  const ostreldaConnection& c = rows.con();
  sql::Batch* pBatch = aBindValues.empty() ? nullptr : aBindValues.front().as<sql::Batch>();
  if (pBatch == nullptr || pBatch->empty()) {
    return c.makeDriverErrorCode(Error(), 500, "Empty batch contains no rows");
  }
  sql::Batch& batch = *pBatch;
  const size_t m = batch.front().size();
  BoundBatch out;
  out.nColumns = m;
  out.nRows = batch.size();
  out.aMetadata.resize(m);
  if (m > kMaxBindValues) return c.makeDriverError(Error(), "Too many bound parameter values: {}", m);
  out.aValues.resize(m * batch.size());

  std::vector<bool> abDeclaredView;
  for (size_t r = 0; r < batch.size(); ++r) {
    std::vector<sql::Value>& aRow = batch[r];
    if (aRow.size() != m) {
      return c.makeDriverErrorCode(
          Error(), 501, "Batch row 1 bound parameter count {} differs from batch row {} bound parameter count {}", m,
          r + 1, aRow.size());
    }
    const std::span<BindValue> aOut = std::span<BindValue>(out.aValues).subspan(r * m, m);
    if (Error err = applyDeclaredTypes(rows, r + 1, aRow, out.aMetadata, aOut, abDeclaredView)) return err;
    for (size_t col = 0; col < m; ++col) {
      bindMetadata& md = out.aMetadata[col];
      BindValue v;
      if (!abDeclaredView.empty() && abDeclaredView[col]) {
        v = aOut[col];
      } else if (r > 0 && aRow[col].isNull()) {
        v = nullOf(md.m_uCookedDataType, md.m_uPrecision, md.m_uScale, md.m_uByteCount);
      } else {
        Result<BindValue> conv = bindValueOfKind(rows, aRow[col], col);
        if (!conv) return conv.error();
        v = *conv;
      }
      if (const uint16_t uDeferred = deferredTypeOf(v.m_uCookedDataType); uDeferred != 0) {
        deferAlongColumn(rows, out, r, col, v, deferredLobDataType(v) != 0, uDeferred);
      }
      if (!agreeDownColumn(rows, out, r, col, v)) {
        const DataTypeInfo now = dataTypeInfo(v.m_uCookedDataType);
        const DataTypeInfo was = dataTypeInfo(md.m_uCookedDataType);
        return c.makeDriverErrorCode(
            Error(), 502, "Batch row {} bound parameter {} type {} ({}) differs from batch row 1 type {} ({})", r + 1,
            col + 1, now.sTypeName, v.m_uCookedDataType, was.sTypeName, md.m_uCookedDataType);
      }
      if (Error err = validateOstreldaValue(c, v, int(col), declaredParameter(rows, int(col + 1)))) return err;
      setBindMetadata(rows.sendsBindSIP(), v, md, declaredParameter(rows, int(col + 1)));
      aOut[col] = v;
    }
  }
  varyingFixedColumnsAsVariable(out);
  if (Error err = widenFixedWidthValues(c, out)) return err;
  OST_DEBUG_LOG(c.logMask(), "validateBatchValues {} rows of {} values bSendSIP={}", out.nRows, m, rows.sendsBindSIP());
  return out;
}

Result<BoundBatch> validateImportedFileValues(OstreldaRows& rows, ImportedRows imported) {
  const ostreldaConnection& c = rows.con();
  const size_t m = imported.nColumns;
  BoundBatch out;
  out.nColumns = m;
  out.nRows = imported.nRows;
  out.aMetadata.resize(m);
  if (m > kMaxBindValues) return c.makeDriverError(Error(), "Too many bound parameter values: {}", m);
  out.aValues = std::move(imported.aValues);
  for (size_t r = 0; r < out.nRows; ++r) {
    for (size_t col = 0; col < m; ++col) {
      BindValue v = out.aValues[r * m + col];
      const bool bLong = v.m_bPresent && v.bytes().size() > kMaxInlineText;
      deferAlongColumn(rows, out, r, col, v, bLong, 420);
      // A column that cannot agree is described as it is: the database
      // reports what it cannot take.
      agreeDownColumn(rows, out, r, col, v);
      // A field that cannot travel (one longer than its length field, outside
      // large-object mode) ends the import before the segment is sent.
      if (Error err = validateOstreldaValue(c, v, int(col))) return err;
      setBindMetadata(rows.sendsBindSIP(), v, out.aMetadata[col], kUndeclaredColumn);
      out.aValues[r * m + col] = v;
    }
  }
  return out;
}

std::vector<size_t> calculateBatchSegmentSizes(const BoundBatch& batch, const BindParcelForm& form,
                                               uint64_t uFixedBytes, uint64_t uLimit) {
  std::vector<size_t> a{0};
  uint64_t uSegment = uFixedBytes;
  for (size_t r = 0; r < batch.nRows; ++r) {
    const uint64_t uRow = bindRowSize(form, batch.row(r));
    if (uLimit != 0 && r > a.back() && uSegment + uRow > uLimit) {
      a.push_back(r);
      uSegment = uFixedBytes;
    }
    // The count cut holds also where a size cut fell on the same row, so no
    // segment ever runs past the next count cut.
    if (r % kMaxBatchSegmentRows == kMaxBatchSegmentRows - 1) {
      a.push_back(r + 1);
      uSegment = uFixedBytes;
    } else {
      uSegment += uRow;
    }
  }
  if (a.back() != batch.nRows) a.push_back(batch.nRows);
  return a;
}

}  // namespace ostrelda
