// The USING types of a bulk load and the potential size of one load row.
//
// A bulk load declares every bound field of its USING INSERT text with a
// USING type chosen from the target column and the type of the value bound to
// it. chooseUsingType makes that choice for one column: it gives the USING
// type text and adds the field's largest size in bytes to the caller's running
// row size, or it refuses the pairing (510: the column's type cannot be
// loaded at all; 516: the bound type cannot be loaded into that column) with
// the refusal's message text and adds nothing. Whether a refusal is an error
// or a warning is the caller's (the job's mode) to decide.
//
// Row size: a load row starts at initialUsingRowSize(n) bytes for n fields
// (their null-indicator bytes and those of the trailing RowNumber field, plus
// its four bytes) and grows by each field's bytes. A row over
// kMaxUsingRowSize bytes cannot be loaded on a server whose USING data limit
// is at most kSmallUsingDataLimit. The running size never wraps: additions
// saturate at the largest 64-bit value.
//
// Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <string>

namespace ostrelda {

struct BrimFillColumn;

inline constexpr uint64_t kMaxUsingRowSize = 64000;
inline constexpr uint32_t kSmallUsingDataLimit = 64230;

// Refusal codes of the choice (their try-mode warnings are code + 16 and 527).
inline constexpr int kRefuseColumnType = 510;
inline constexpr int kRefuseBoundType = 516;

struct UsingTypeChoice {
  std::string sUsingType;  // empty when refused
  int nRefusalCode = 0;    // 0, kRefuseColumnType or kRefuseBoundType
  std::string sRefusal;    // the refusal's message
};

// (n + 8) / 8 + 4.
uint64_t initialUsingRowSize(uint64_t nFields);

// The VARCHAR length that holds a numeric column's values as text (0 for a
// type that is not numeric).
uint16_t preferredVarCharLength(uint16_t uColumnType, uint8_t uPrecision, uint8_t uScale);

// The type a column is bound as when no value tells: CHAR and LONG VARCHAR
// as VARCHAR, DECIMAL as NUMBER, BYTE and LONG VARBYTE as VARBYTE.
uint16_t columnBoundType(uint16_t uColumnType);

// nColumn counts from 1 (it is only named in the refusal text).
UsingTypeChoice chooseUsingType(int nColumn, const BrimFillColumn& column, uint16_t uBoundType,
                                uint64_t uBoundByteCount, uint64_t& uRowSize);

}  // namespace ostrelda
