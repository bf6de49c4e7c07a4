// Converters for parameters whose type the request declared.
//
// Each declared type takes the value of one kind (declaredValueKind: one bind
// letter), or NULL: locators a byte array only; integers NULL or a 64-bit
// integer; byte types NULL or a byte array; every other declared type NULL
// or a text. validateMappedValue checks that; its error names the kind
// bound and the kind taken, each with its bind letter.
// checkDeclaredValueFits refuses a value its declared type cannot hold
// without changing it: an integer out of a BYTEINT's, SMALLINT's or
// INTEGER's range (naming the value and the range), and a text longer than
// a CHAR(n)'s n bytes whose cut would drop more than trailing blanks (naming
// its length in bytes, never the text). The error names the batch row (from
// 1; 0 for a request of one row), the parameter and the type.
// convertMappedValue makes the value of the declared type: texts parsed
// where the type is numeric, a date number or a period; integers in the
// declared type's width (their range checked before); CHAR and BYTE sized to
// the declared length (a CHAR cut only of the blanks that end it, checked
// before); DECIMAL rescaled to the declared scale, in the bytes
// its digits need. A text that does not parse gives a value carrying the
// parser's error. The dataset types mark the record's server type (513,
// 517); their values travel as deferred data whatever their length
// (declaredDatasetValue registers a present value's bytes with the
// connection through the rows object; convertMappedValue makes the NULL).
// Texts are copied once into the value; byte arrays of VARBYTE, LONG VARBYTE
// and the locators are referenced (declaredBytesView).
#pragma once

#include <cstdint>
#include <optional>

#include "driver/request/BindMetadata.h"
#include "driver/value/OstreldaValue.h"
#include "base/Error.h"
#include "framework/Value.h"

namespace ostrelda {

class OstreldaRows;

// The bytes of a byte-array value (a byte string or BorrowedBytes), or none.
std::optional<ByteView> byteArrayOf(const sql::Value& v);

enum class DeclaredValueKind { Integer, ByteArray, Locator, Text };
DeclaredValueKind declaredValueKind(uint16_t uDataType);

Error validateMappedValue(const ostreldaConnection& con, int nParameter, uint16_t uDataType, const sql::Value& v);
Error checkDeclaredValueFits(const ostreldaConnection& con, size_t uBatchRow, int nParameter,
                             const escParamDataTypeMetadata& declared, const sql::Value& v);

// The present value of a declared byte type that refers to the caller's
// bytes (VARBYTE, LONG VARBYTE, the locators), or none for other types and
// for NULLs.
std::optional<BindValue> declaredBytesView(const escParamDataTypeMetadata& declared, const sql::Value& v);

// The deferred value of a present value of a declared dataset type: AVRO
// bytes as a deferred BLOB (404), CSV text as a deferred CLOB (420), each
// holding the token of its registered bytes; bmd takes the server type.
// None for other types and for NULLs.
std::optional<BindValue> declaredDatasetValue(OstreldaRows& rows, const escParamDataTypeMetadata& declared,
                                              bindMetadata& bmd, const sql::Value& v);

OstreldaValue convertMappedValue(const escParamDataTypeMetadata& declared, bindMetadata& bmd, const sql::Value& v);

}  // namespace ostrelda
