// The bind values of one request row.
//
// validateBindValues turns the framework's values of one row (the values of
// the question marks, in order) into their compact wire form and one
// description per value. Accepted kinds: NULL (a NULL VARCHAR), 8/16/32/64-bit
// integers (BYTEINT, SMALLINT, INTEGER, BIGINT), doubles (FLOAT), texts
// (VARCHAR), byte arrays and BorrowedBytes (VARBYTE) and typed values
// (OstreldaValue, kept); anything else is refused. Parameters declared with
// {fn ostrelda_parameter} are first checked against and converted to their
// declared type, in ascending parameter order; a declared number below 1 or
// beyond the values is refused before any value is looked at.
//
// Without statement information, typed date, time and interval values travel
// as their text (VARCHAR). Values above the deferral thresholds (byte arrays
// over 64000 bytes, texts, XML and JSON over 32000) would be fetched by the
// database during the request in large-object mode; this build refuses them
// with a "not available in this build" error, and outside that mode no value
// is deferred (larger values fail the length check).
//
// Texts and byte arrays are not copied: the row's values refer to them, so
// aBindValues must stay unchanged and alive while the result is used.
// Converted values (declared types, date texts) replace their entries in
// aBindValues.
#pragma once

#include <span>
#include <vector>

#include "driver/request/BindMetadata.h"
#include "base/Error.h"
#include "framework/Value.h"

namespace ostrelda {

class OstreldaRows;

// A byte array that the caller keeps alive for the whole request: bound as
// VARBYTE without a copy.
struct BorrowedBytes {
  ByteView aby;
};

// The largest number of values in one row.
inline constexpr size_t kMaxBindValues = 65535;

// Deferral thresholds: a present value of these types longer than this many
// bytes travels as deferred data.
inline constexpr uint64_t kMaxInlineVarbyte = 64000;
inline constexpr uint64_t kMaxInlineText = 32000;

struct BoundRow {
  std::vector<BindValue> aValues;
  std::vector<bindMetadata> aMetadata;
};

Result<BoundRow> validateBindValues(OstreldaRows& rows, std::vector<sql::Value>& aBindValues);

}  // namespace ostrelda
