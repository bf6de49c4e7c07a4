// Batches of bind values and rows imported from a file.
//
// A batch is one SQL text run once per row: the first bind value holds the
// rows (sql::Batch, each row a list of values of the kinds validateBindValues
// takes). validateBatchValues converts every value with the single-row rules
// and adds what many rows need: one description per column shared by every
// row, NULLs that take their column's type, large values that stay deferred
// for the whole column once one of them is, and a last pass that widens
// fixed-width values (CHAR, BYTE, times, intervals, DECIMAL) to their
// column's description. validateImportedFileValues does the same for rows
// read from a CSV file (VARCHAR texts and NULLs), without declared types or
// widening. Every value, bound or imported, passes the same length check
// before anything of the request (or of the segment) is sent.
//
// The result, BoundBatch, is what the request parcels read: the values of all
// rows one row after the other (nColumns per row) and one bindMetadata per
// column. Like BoundRow, its values refer to the bytes of the caller's rows
// (or of the imported segment) and to values it owns itself (widened values,
// deferred tokens): the caller's rows must stay unchanged and alive while the
// BoundBatch is used. Converted values of declared parameter types replace
// their entries in the caller's rows.
//
// Deferred values are registered with the connection through the rows
// object (OstreldaRows::registerDeferredLob), which remembers the tokens and
// hands them back when the request ends, sent or not.
//
// calculateBatchSegmentSizes cuts a batch into the rows of one Start message
// each: at most kMaxBatchSegmentRows rows (cuts after rows 16383, 32766, ...
// counted from the first row of the batch), and a new segment before a row
// whose encoded size would take the message past its byte limit (sizes summed
// in 64 bits). A row larger than the limit travels alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "driver/request/BindMetadata.h"
#include "driver/request/BindParcels.h"
#include "driver/value/OstreldaValue.h"
#include "base/Error.h"
#include "framework/Value.h"

namespace ostrelda {

class OstreldaRows;

// The most rows one batch segment (one Start message) carries.
inline constexpr size_t kMaxBatchSegmentRows = 16383;

struct BoundBatch {
  size_t nColumns = 0;
  size_t nRows = 0;
  std::vector<BindValue> aValues;       // nRows * nColumns, row after row
  std::vector<bindMetadata> aMetadata;  // one per column
  // Values made here that aValues refer to (stable addresses).
  std::deque<OstreldaValue> aOwned;

  std::span<const BindValue> row(size_t r) const {
    return std::span<const BindValue>(aValues).subspan(r * nColumns, nColumns);
  }
  // Rows first to last - 1.
  std::span<const BindValue> rows(size_t first, size_t last) const {
    return std::span<const BindValue>(aValues).subspan(first * nColumns, (last - first) * nColumns);
  }
};

// True when the first bind value holds a batch (an array of rows).
inline bool isBatch(const std::vector<sql::Value>& aBindValues) {
  return !aBindValues.empty() && aBindValues.front().kind() == sql::ValueKind::Batch;
}

// Converts the batch in the first bind value (any further values are not
// read). Errors: 500 for no rows, 501 for a row of another length than the
// first, 502 for a column whose types cannot agree, and the texts of the
// single-row rules. Tokens registered before a failure stay with the rows
// object until the request ends.
Result<BoundBatch> validateBatchValues(OstreldaRows& rows, std::vector<sql::Value>& aBindValues);

// The fields of rows imported from a file: nColumns values per row, each a
// present VARCHAR viewing its bytes or a VARCHAR NULL.
struct ImportedRows {
  size_t nColumns = 0;
  size_t nRows = 0;
  std::vector<BindValue> aValues;
};

// Converts imported rows (at least one) into a batch; the values keep
// referring to the imported bytes.
Result<BoundBatch> validateImportedFileValues(OstreldaRows& rows, ImportedRows imported);

// The boundaries of the segments: the first element 0, the last the row
// count, one segment between neighbours. uFixedBytes is the size of the
// message without its data parcels; uLimit the largest message body (0: no
// limit, only the count cuts).
std::vector<size_t> calculateBatchSegmentSizes(const BoundBatch& batch, const BindParcelForm& form,
                                               uint64_t uFixedBytes, uint64_t uLimit);

}  // namespace ostrelda
