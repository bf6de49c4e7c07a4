// The bulk load fed from a CSV file: VARCHAR casts, the segment loop.
#include "driver/bulk/BrimFillManagerCSV.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/Logging.h"
#include "driver/protocol/Errors.h"
#include "driver/session/OstreldaConnection.h"

namespace ostrelda {

namespace {

constexpr uint16_t kTypeVarChar = 448, kTypeVarByte = 688, kTypeByte = 692, kTypeLongVarByte = 696;
constexpr int kReadError = 543;

// The records of a segment as load rows: each field a VARCHAR viewing the
// segment's bytes, or a VARCHAR NULL.
class SegmentRows final : public BrimFillRowSource {
 public:
  SegmentRows(const batchSegment& segment, size_t nColumns) : m_segment(segment), m_nColumns(nColumns) {}

  size_t rowCount() const override { return m_segment.size(); }
  size_t columnCount() const override { return m_nColumns; }
  void rewind() override { m_iNext = 0; }
  Error next(std::span<BrimFillCell> aRow) override {
    for (size_t i = 0; i < m_nColumns; ++i) {
      const importField f = m_segment.field(m_iNext, i);
      if (f.bPresent) {
        aRow[i].setView(kTypeVarChar, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(f.sValue.data()),
                                                           f.sValue.size()));
      } else {
        aRow[i].setNull(kTypeVarChar);
      }
    }
    ++m_iNext;
    return Error();
  }

 private:
  const batchSegment& m_segment;
  size_t m_nColumns;
  size_t m_iNext = 0;
};

}  // namespace

VarCharCast getOstreldaTypeCast(int nColumn, const BrimFillColumn& column, uint64_t& uRowSize, bool bSmallRows) {
  VarCharCast cast;
  const uint16_t t = column.M_uCookedDataType;
  if (t == kTypeVarByte || t == kTypeByte || t == kTypeLongVarByte) {
    // Bytes cannot be written as text in a CSV field.
    cast.sRefusal = fmt::format(
        "Cannot BrimFill because a data type of {} in column {} of the destination database table is not supported",
        column.M_sTypeName, nColumn);
    return cast;
  }
  // A column takes a VARCHAR value through the cast the bound-value rules
  // choose for it; each such cast adds its length plus the two length bytes.
  const uint64_t uBefore = uRowSize;
  UsingTypeChoice choice = chooseUsingType(nColumn, column, kTypeVarChar, 0, uRowSize, bSmallRows);
  if (choice.sUsingType.empty()) {
    cast.sRefusal = std::move(choice.sRefusal);
    return cast;
  }
  cast.sCast = std::move(choice.sUsingType);
  cast.uLength = uRowSize - uBefore - 2;
  cast.uTextLimit = choice.uTextLimit;
  return cast;
}

Error brimFillManagerCSV::chooseColumnTypes() {
  const size_t p = m_aParams.size();
  uint64_t uSize = initialUsingRowSize(p);
  std::vector<std::string> asTypes(p);
  std::vector<BrimFillField> aUsing(p);
  for (size_t i = 0; i < p; ++i) {
    VarCharCast cast = getOstreldaTypeCast(int(i + 1), m_aParams[i], uSize, smallRows());
    if (cast.sCast.empty()) return refuse(kRefuseColumnType, std::move(cast.sRefusal));
    asTypes[i] = std::move(cast.sCast);
    aUsing[i].uType = kTypeVarChar;
    aUsing[i].uByteCount = cast.uLength;
    aUsing[i].uTextLimit = cast.uTextLimit;
  }
  m_sUsingInsertValues = usingInsertText(asTypes);
  m_aUsing = std::move(aUsing);
  m_plan = BrimFillRowPlan(m_aUsing);
  if (smallRows() && uSize > kMaxUsingRowSize) {
    // Also in try mode: the file's fields cannot be loaded any other way.
    return appError(509, fmt::format("Cannot BrimFill because the potential row data size of {} bytes exceeds 64000 "
                                     "bytes",
                                     uSize));
  }
  return Error();
}

Error brimFillManagerCSV::readSegment() {
  const Error err = m_fileImporter->getBatchSegment(m_appCon.params().M_uMaxMessageBodySize, true, m_segment);
  OST_DEBUG_LOG(m_appCon.logMask(), "BrimFill CSV segment records={} last={} err={}", m_segment.size(),
                m_segment.m_nLastRecordProcessed, err.text());
  if (!err) return Error();
  m_segment.clear();
  return m_appCon.makeDriverErrorCode(err, kReadError,
                                      "Cannot BrimFill because an error occured while reading data from the file {}",
                                      m_fileImporter->getFileName());
}

Error brimFillManagerCSV::prepareSegment(int32_t nRowNumberBase) {
  const size_t p = m_aParams.size();
  const size_t n = m_segment.size();
  if (n == 0) return Error();
  // Every record of a file has the header's field count.
  if (m_segment.fieldCount(0) != p) {
    return controlError(513, fmt::format("Batched row {} actual bound parameter count {} differs from expected bound "
                                         "parameter count {}",
                                         1, m_segment.fieldCount(0), p));
  }
  const int64_t nLast = m_segment.recordNumber(n - 1);
  if (nLast > int64_t(std::numeric_limits<int32_t>::max()) - nRowNumberBase) {
    return controlError(0, fmt::format("Cannot BrimFill record {} of file {}: the row numbers of the bulk load of table "
                                       "{} would pass {}",
                                       nLast, m_fileImporter->getFileName(), m_sTableName,
                                       std::numeric_limits<int32_t>::max()));
  }
  m_anRowNumber.resize(n);
  for (size_t r = 0; r < n; ++r) m_anRowNumber[r] = nRowNumberBase + int32_t(m_segment.recordNumber(r));
  m_pSource = std::make_unique<SegmentRows>(m_segment, p);
  m_aCells.assign(p, BrimFillCell());
  return checkRowSizes(*m_pSource, m_anRowNumber);
}

Error brimFillManagerCSV::executeInsert(uint64_t* pActivityCount, std::vector<sql::Value>& aBindValues,
                                        const sql::ContextPtr& ctx) {
  if (m_appCon.autoCommit()) m_bSaveErrorsWarnings = true;
  if (!aBindValues.empty()) {
    return appError(540, "Bound parameter values cannot be specified when using escape function OSTRELDA_READ_CSV");
  }
  if (!m_fileImporter) return appError(0, "The bulk load fed from a CSV file has no file to read");
  beginCall(LoadCall::Execute);
  if (Error err = refuseAfterFailure()) return err;
  m_bBatchInsert = true;
  m_sRecordFile = m_fileImporter->getFileName();
  // RowNumbers go on from the job's earlier executes: the first record of
  // this file (number 2, after the header) has a RowNumber above them all.
  const int32_t nBase = m_nCurrentRowNumber;
  const uint32_t uFirstRow = uint32_t(nBase) + 1;

  if (Error err = readSegment()) return err;
  uint64_t uRowsToSend = m_segment.size();
  int64_t nLastRecord = m_segment.m_nLastRecordProcessed;
  if (Error err = connectBrimFill(ctx)) return loadError(LoadStage::NotBegun, err);
  Error errStart = prepareSegment(nBase);
  if (!errStart && !m_bBrimfilling) errStart = beginBrimFill(ctx);
  if (errStart) {
    m_pSource.reset();
    m_segment.clear();
    return errStart;
  }

  // From here on the table holds rows of this load.
  logBindMetadata();
  uint64_t uAccepted = 0;
  Error err;
  for (;;) {
    if ((err = sendRows(ctx, uFirstRow, uAccepted, m_anRowNumber))) break;
    // The rows view the segment: both go before the next is read.
    m_pSource.reset();
    // The request's end is noticed between segments too.
    if (wasInterrupted(ctx)) {
      err = noteInterruption(ctx);
      break;
    }
    if ((err = readSegment())) break;
    nLastRecord = std::max(nLastRecord, m_segment.m_nLastRecordProcessed);
    if (m_segment.empty()) break;
    uRowsToSend += m_segment.size();
    if ((err = prepareSegment(nBase))) break;
  }
  m_pSource.reset();
  m_segment.clear();
  m_nCurrentRowNumber = int32_t(std::min<int64_t>(int64_t(nBase) + nLastRecord, std::numeric_limits<int32_t>::max()));
  return finishExecute(std::move(err), pActivityCount, uRowsToSend, uAccepted, uFirstRow, ctx);
}

}  // namespace ostrelda
