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
// Encoding: BrimFillRowPlan is made once per execute from the USING fields
// (the width of each field's length prefix and of its NULL) and writes a
// row's data parcel straight into a request buffer: the NULL indicator bits
// (the RowNumber field included, most significant bit first), each field with
// its length prefix or, for a NULL, zeros, then the RowNumber as a 4-byte
// INTEGER. A present value's type must be its field's, and its bytes must
// not pass the field's capacity (the caller checks both).
// The rows of a plain bind buffer (driver/request/BindBufferRows.h) are
// encoded straight from the buffer, without cells, to the same bytes:
// plainParcelBound gives from the buffer's column facts a size no row's
// parcel passes, plainParcelSize one row's exact size, encodePlain the row.
//
// Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "driver/request/BindBufferRows.h"
#include "driver/request/BrimFillRequests.h"

namespace ostrelda {


inline constexpr uint64_t kMaxUsingRowSize = 64000;
inline constexpr uint32_t kSmallUsingDataLimit = 64230;

// Refusal codes of the choice (their try-mode warnings are code + 16 and 527).
inline constexpr int kRefuseColumnType = 510;
inline constexpr int kRefuseBoundType = 516;

struct UsingTypeChoice {
  std::string sUsingType;   // empty when refused
  int nRefusalCode = 0;     // 0, kRefuseColumnType or kRefuseBoundType
  std::string sRefusal;     // the refusal's message
  uint64_t uTextLimit = 0;  // a text field of a column of another type: its length (textFieldLength)
};

// (n + 8) / 8 + 4.
uint64_t initialUsingRowSize(uint64_t nFields);

// The VARCHAR length that holds every text of a number that a numeric
// column reads (0 for a type that is not numeric): a blank before and after
// it, a sign, 38 digits after a leading zero (more where the column's values
// have more: a NUMBER reported with precision 40 holds 130), a point and an
// exponent of three digits with its letter and sign, such as
// " -0.12345678901234567890123456789012345678E-308 " (48 characters). Every
// numeric column reads the same texts, whatever its precision: its own
// values' texts are among them, so are those of any other number column
// (an INTEGER reads "-02147483648", "2.147483647E9" and "7.0000").
uint64_t preferredVarCharLength(uint16_t uColumnType, uint8_t uPrecision);

// The length of the VARCHAR field that carries a text into a column of
// numbers, dates, times, intervals or periods (0 for any other column): the
// longest text of the column's values that a single row gives the
// database to read, with a blank on each side, which the database drops.
// Numbers as preferredVarCharLength; a date's 10 characters; a time,
// timestamp or interval at its longest with six fractional digits (the
// texts a single row takes for a value of the type, timeRanges in
// driver/value/TimeValues.h), or the column's own length where that is
// more; a PERIOD's two ends, each with six fractional digits. A longer text
// (more padding) does not fit its field; it fails the execute before its
// rows are sent (BrimFillField::uTextLimit).
uint64_t textFieldLength(const BrimFillColumn& column);

// The type a column is bound as when no value tells: CHAR and LONG VARCHAR
// as VARCHAR, DECIMAL as NUMBER, BYTE and LONG VARBYTE as VARBYTE.
uint16_t columnBoundType(uint16_t uColumnType);

// True when the server limits a load row to kMaxUsingRowSize bytes (its
// USING data limit is at most kSmallUsingDataLimit).
inline bool smallUsingRows(uint32_t uMaxUsingDataSize) { return uMaxUsingDataSize <= kSmallUsingDataLimit; }

// nColumn counts from 1 (it is only named in the refusal text). A text
// column takes a VARCHAR field of its own length (at most 64000, the longest
// VARCHAR), so that every value the column holds can be loaded; where the
// rows are small (bSmallRows) at most 32000, half a row. A text into a
// column of another type takes a VARCHAR field of textFieldLength, which
// the choice's uTextLimit gives too.
UsingTypeChoice chooseUsingType(int nColumn, const BrimFillColumn& column, uint16_t uBoundType,
                                uint64_t uBoundByteCount, uint64_t& uRowSize, bool bSmallRows);

class BrimFillRowPlan {
 public:
  BrimFillRowPlan() = default;
  explicit BrimFillRowPlan(std::span<const BrimFillField> aUsing);

  // The framed size of the row's data parcel.
  size_t parcelSize(std::span<const BrimFillCell> aRow) const {
    size_t n = m_nFixedBody;
    for (size_t i = 0; i < aRow.size(); ++i) {
      const BrimFillCell& c = aRow[i];
      n += c.bPresent ? m_aField[i].nPrefix + (c.nInline != 0 ? c.nInline : c.aby.size()) : m_aField[i].nNullBytes;
    }
    return framed(n);
  }
  // Writes the framed parcel of parcelSize(aRow) bytes at p.
  void encode(std::span<const BrimFillCell> aRow, int32_t nRowNumber, uint8_t* p) const;

  // The most bytes field i carries: what its length prefix counts (a VARCHAR
  // or VARBYTE field at most 65535), or its text limit where it has one; no
  // limit for a fixed-size field.
  uint64_t fieldCapacity(size_t i) const { return m_aField[i].uCapacity; }
  // The first present value longer than its field carries (or, in a field
  // of a fixed size, of another size), or npos; such a row must not be
  // encoded.
  size_t overlongField(std::span<const BrimFillCell> aRow) const;
  // True when no value of a plain buffer with these column facts is longer
  // than its field carries.
  bool plainFieldsFit(std::span<const BindBufferColumn> aColumns) const;

  // ---- rows of a plain bind buffer, one value per field ----
  // The largest framed parcel of a row whose columns have these facts.
  size_t plainParcelBound(std::span<const BindBufferColumn> aColumns) const;
  // True when every row of a plain buffer with these column facts can be
  // sent as it stands: its values fit their fields and its framed parcel
  // takes at most uRoom bytes.
  bool plainRowsFit(std::span<const BindBufferColumn> aColumns, uint64_t uRoom) const {
    return plainFieldsFit(aColumns) && plainParcelBound(aColumns) <= uRoom;
  }
  // The framed parcel size of the row at q.
  size_t plainParcelSize(const uint8_t* q) const;
  // Writes the parcel of the row at q at p and returns its size; q moves
  // past the row's 'Z'. The parcel must take a standard header (a bound of
  // at most kMaxStandardParcelBytes).
  size_t encodePlain(const uint8_t*& q, int32_t nRowNumber, uint8_t* p) const;

  static constexpr size_t kMaxStandardParcelBytes = 65535;
  static constexpr size_t npos = size_t(-1);

 private:
  struct Field {
    uint8_t nPrefix = 0;     // 0 (fixed size), 1, 2 or 8
    uint32_t nNullBytes = 0;  // the zeros a NULL sends
    uint64_t uCapacity = 0;   // fieldCapacity
  };
  static size_t framed(size_t nBody) { return nBody + (nBody + 4 > kMaxStandardParcelBytes ? 8 : 4); }

  std::vector<Field> m_aField;
  size_t m_nIndicators = 1;
  size_t m_nFixedBody = 0;  // indicators and the RowNumber
};

}  // namespace ostrelda
