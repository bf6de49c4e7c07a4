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
// over 64000 bytes, texts, XML and JSON over 32000) are deferred: their bytes
// are registered with the connection through the rows object and the request
// carries a 4-byte token instead, which the database asks for during the
// request (ElicitData.h).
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

// Deferral thresholds: a present value of a byte type (VARBYTE, BYTE, LONG
// VARBYTE) or a character type (VARCHAR, CHAR, LONG VARCHAR, and XML and
// JSON) longer than this many bytes travels as deferred data, declared or
// not, in the large-object mode.
inline constexpr uint64_t kMaxInlineVarbyte = 64000;
inline constexpr uint64_t kMaxInlineText = 32000;

struct BoundRow {
  std::vector<BindValue> aValues;
  std::vector<bindMetadata> aMetadata;
};

Result<BoundRow> validateBindValues(OstreldaRows& rows, std::vector<sql::Value>& aBindValues);

// The descriptions of an ordinary request's values checked against the
// layout parcel it sends them in (validateDataInfoLayout when that is
// DataInfo), before anything is sent. (A bulk load sends no layout parcel.)
Error validateBindLayout(const OstreldaRows& rows, std::span<const bindMetadata> aMetadata);

// The declared parameter types of one row (ascending parameter order): the
// numbers checked against the row's length, each value checked and converted
// in place; byte types that refer to the caller's bytes and the deferred
// values of dataset types are put straight into aValues and flagged in
// abDeclaredView (left empty when nothing is declared). aMetadata receives
// what the converters note. uBatchRow is the row's number in its batch (from
// 1; 0 for a request of one row), which a value its declared type cannot
// hold (checkDeclaredValueFits) is refused with.
Error applyDeclaredTypes(OstreldaRows& rows, size_t uBatchRow, std::vector<sql::Value>& aRow,
                         std::span<bindMetadata> aMetadata, std::span<BindValue> aValues,
                         std::vector<bool>& abDeclaredView);

// The declared type of parameter p (from 1), or an all-zero record.
const escParamDataTypeMetadata& declaredParameter(const OstreldaRows& rows, int p);

// One value by its kind (i is the 0-based parameter number of the texts).
Result<BindValue> bindValueOfKind(const OstreldaRows& rows, const sql::Value& val, size_t i);

// The deferred type a present value above its threshold travels as, or 0.
uint16_t deferredLobDataType(const BindValue& v);
// The deferred type of the byte types (404), the character types (420), XML
// (856) and JSON (888), or 0.
uint16_t deferredTypeOf(uint16_t uType);
constexpr bool isDeferredLobType(uint16_t t) { return t == 404 || t == 420 || t == 856 || t == 888; }
// Registers v's bytes and gives the deferred value of type uDeferredType
// (its token as 4 bytes).
BindValue deferValue(OstreldaRows& rows, const BindValue& v, uint16_t uDeferredType);

}  // namespace ostrelda
