// Record conversion: one row of a result set from its record bytes.
//
// A record is N null-indicator bytes (N = (columns - 1) / 8 + 1; column i is
// NULL when bit 0x80 >> (i % 8) of byte i / 8 is set) followed by one field
// per column in column order, laid out by the column's type: a u64 length
// and the bytes (BLOB, CLOB, XML, JSON), a u16 length and the bytes
// (VARCHAR, VARBYTE, locators, PERIOD(TIMESTAMP...)), a u8 length and the
// bytes (NUMBER), or exactly the column's byte count (everything else that
// is supported). A NULL still occupies its field; a NULL large object must
// announce length 0.
//
// makeDecodePlan turns a result set's descriptions into a DecodePlan once,
// when the descriptions arrive: per column the field form, its width, the
// scales and byte counts of present and NULL values, and how its plain value
// is formed. walkRecord then runs one loop over a row, handing each field's
// bytes (a view into the row, never copied) to a sink; it never reads past
// the row and reports the first fault with its column. The sinks below fill
// framework values, reusing what the slots already hold, so that a steady
// stream of rows allocates nothing. Other writers (the boundary's row
// format) supply their own sink.
//
// assembleRow gathers one row from the record parcels of a response: a
// single record parcel, or a multipart record joined into a reused buffer
// (bounded by what the plan allows for one row). The walker may fetch the
// next message while the row is assembled; the row keeps the message its
// bytes point into alive (RowBytes::pMessage) until the next row.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Framing.h"
#include "driver/request/ColumnMetadata.h"
#include "driver/value/DigitText.h"
#include "driver/value/OstreldaValue.h"
#include "driver/value/ShortCopy.h"
#include "driver/value/TimeValues.h"
#include "base/Error.h"
#include "framework/Value.h"

namespace ostrelda {

enum class FieldForm : uint8_t {
  Length8,      // u64 length, then the bytes; NULL: the length only, which must be 0
  Length2,      // u16 length, then the bytes (also for NULL)
  Length1,      // u8 length, then the bytes (also for NULL)
  Fixed,        // exactly uWidth bytes
  Unsupported,  // the row fails at this column
};

// The plain value of a present column.
enum class PlainForm : uint8_t {
  Int8, Int16, Int32, Int64, Double,
  Decimal,      // text of the unscaled integer with the scale
  IntegerDate,  // text YYYY-MM-DD of a 4-byte date
  Text,         // the bytes are the text
  ByteString,   // the bytes as they are
  Other,        // OstreldaValue::String of the value
};

// The class of a typed value's text (0: none, a plain text).
enum class TextClass : uint8_t { Plain, Number, Date, Time, TimeZone, Timestamp, TimestampZone };

// The plain form of a present value of the type (Decimal for any DECIMAL;
// writers fall back to Other for one wider than 8 bytes).
constexpr PlainForm plainFormOfType(uint16_t u) noexcept {
  if (value_detail::isBinaryString(u)) return PlainForm::ByteString;
  if (value_detail::isCharacterForm(u)) return PlainForm::Text;
  switch (u) {
    case 480: return PlainForm::Double;
    case 496: return PlainForm::Int32;
    case 500: return PlainForm::Int16;
    case 600: return PlainForm::Int64;
    case 756: return PlainForm::Int8;
    case 484: return PlainForm::Decimal;
    case 752: return PlainForm::IntegerDate;
    default: return PlainForm::Other;
  }
}

// The text class of a typed value of the type.
constexpr TextClass textClassOfType(uint16_t u) noexcept {
  switch (u) {
    case 484: case 604: return TextClass::Number;
    case 748: case 752: return TextClass::Date;
    case 760: return TextClass::Time;
    case 764: return TextClass::Timestamp;
    case 768: return TextClass::TimeZone;
    case 772: return TextClass::TimestampZone;
    default: return TextClass::Plain;
  }
}

// What a writer does with a field, chosen with the plan from its form, its
// width and its plain form, so that a row's loop makes one choice per field:
// the fixed-width numbers of their plain form's own width, the texts built
// from a fixed DECIMAL of up to 8 bytes or a 4-byte DATE, texts and byte
// strings of a fixed width or after a u16 length, and General (read by form,
// then by plain form) for every other field.
enum class FieldKind : uint8_t {
  Int8, Int16, Int32, Int64, Double, Decimal, IntegerDate,
  FixedText, FixedBytes, Length2Text, Length2Bytes,
  General,
  WordEnd,  // only in DecodePlan::aWalk
};

struct ColumnPlan {
  FieldForm form = FieldForm::Unsupported;
  FieldKind kind = FieldKind::General;
  PlainForm plain = PlainForm::Other;
  TextClass textClass = TextClass::Plain;  // Plain unless values are handed out typed
  uint8_t uScale = 0;                      // of a present value
  uint8_t uNullScale = 0;                  // of a NULL
  uint16_t uCookedDataType = 0;
  uint64_t uWidth = 0;          // Fixed: the field's byte count
  uint64_t uNullByteCount = 0;  // of a NULL
  // The fewest bytes the fields from this column on (uMinFrom) and after it
  // (uMinAfter) take, up to the end of its word of kWordColumns columns
  // (unless the plan's uMinRowBytes is UINT64_MAX).
  uint32_t uMinFrom = 0;
  uint32_t uMinAfter = 0;
};

// The columns whose null bits make one 64-bit word of a row.
inline constexpr size_t kWordColumns = 64;

struct DecodePlan {
  std::vector<ColumnPlan> aColumns;
  size_t nNullBytes = 1;
  // The most bytes a row of these columns can take (saturating); a joined
  // multipart row longer than this is refused.
  uint64_t uMaxRowBytes = 0;
  // Values are handed out as OstreldaValues (else in plain form).
  bool bTyped = false;
  // The fewest bytes a row takes up to the end of its first word of
  // columns, its null-indicator bytes included; UINT64_MAX when a fixed field
  // is too wide for the columns' uMinFrom and uMinAfter, which are then unset.
  uint64_t uMinRowBytes = UINT64_MAX;
  // The columns for a walk by words (when uMinRowBytes is set): after each
  // word of kWordColumns columns, and after the last column, an entry of the
  // WordEnd kind whose uWidth is the number of columns of the next word (0
  // after the last).
  std::vector<ColumnPlan> aWalk;
};

// bTyped: m_bOstreldaValues is set and no export file is named.
DecodePlan makeDecodePlan(std::span<const columnMetadata> aColumns, bool bTyped);

// What went wrong in a row: nothing, a field past the row's end, a NULL
// large object with a length, or a column of a type that records cannot hold.
struct RecordFault {
  enum Kind : uint8_t { None, Short, NullLobLength, Unsupported } kind = None;
  size_t iColumn = 0;  // 0-based
  explicit operator bool() const noexcept { return kind != None; }
};

// The driver error of a fault ("Column %v unsupported data type %v" for an
// unsupported type, 1-based column numbers), with the session's number and
// its connection's version text.
Error recordFaultError(const RecordFault& fault, const DecodePlan& plan, const SessionOrigin& origin);

// The field of column i at p in a row that ends at pEnd: the size of its
// length prefix and its length (that many bytes follow the prefix), or the
// fault of a field that does not fit or cannot be read.
[[gnu::always_inline]] inline RecordFault readFieldHead(const ColumnPlan& c, size_t i, bool bNull, const uint8_t* p,
                                                        const uint8_t* pEnd, size_t& nHead, uint64_t& uLength) {
  const size_t nLeft = size_t(pEnd - p);
  switch (c.form) {
    case FieldForm::Fixed:
      nHead = 0;
      uLength = c.uWidth;
      break;
    case FieldForm::Length2:
      if (nLeft < 2) return {RecordFault::Short, i};
      nHead = 2;
      uLength = readBigEndianN<2>(p);
      break;
    case FieldForm::Length8:
      if (nLeft < 8) return {RecordFault::Short, i};
      nHead = 8;
      uLength = readBigEndianN<8>(p);
      if (bNull && uLength != 0) return {RecordFault::NullLobLength, i};
      break;
    case FieldForm::Length1:
      if (nLeft < 1) return {RecordFault::Short, i};
      nHead = 1;
      uLength = p[0];
      break;
    default:
      return {RecordFault::Unsupported, i};
  }
  if (uLength > nLeft - nHead) return {RecordFault::Short, i};
  return {};
}

// A row's null-indicator bytes and the start and end of its fields; false
// when the row is shorter than its null-indicator bytes.
struct RecordFields {
  const uint8_t* pNulls = nullptr;
  const uint8_t* pFields = nullptr;
  const uint8_t* pEnd = nullptr;
  bool null(size_t i) const noexcept { return (pNulls[i >> 3] & (0x80u >> (i & 7))) != 0; }
};
[[gnu::always_inline]] inline bool openRecord(const DecodePlan& plan, std::span<const uint8_t> abyRow,
                                              RecordFields& f) noexcept {
  if (abyRow.size() < plan.nNullBytes) return false;
  f.pNulls = abyRow.data();
  f.pFields = f.pNulls + plan.nNullBytes;
  f.pEnd = abyRow.data() + abyRow.size();
  return true;
}

// Walks one row. Sink: present(i, plan, p, n) and null(i, plan), each
// returning true to go on; a sink's false stops the walk with no fault
// (the sink keeps its own reason).
template <class Sink>
[[gnu::always_inline]] inline RecordFault walkRecord(const DecodePlan& plan, std::span<const uint8_t> abyRow,
                                                     Sink& sink, bool& bStopped) {
  bStopped = false;
  RecordFields row;
  if (!openRecord(plan, abyRow, row)) return {RecordFault::Short, 0};
  const uint8_t* p = row.pFields;
  const uint8_t* const pEnd = row.pEnd;
  const size_t nColumns = plan.aColumns.size();
  const ColumnPlan* pc = plan.aColumns.data();
  for (size_t i = 0; i < nColumns; ++i, ++pc) {
    const bool bNull = row.null(i);
    size_t nHead;
    uint64_t uLength;
    if (RecordFault f = readFieldHead(*pc, i, bNull, p, pEnd, nHead, uLength)) return f;
    const bool bGoOn = bNull ? sink.null(i, *pc) : sink.present(i, *pc, p + nHead, size_t(uLength));
    if (!bGoOn) {
      bStopped = true;
      return {};
    }
    p += nHead + uLength;
  }
  return {};
}

// The text of a present field whose plain form is a text built from its
// bytes (a DECIMAL of up to 8 bytes, an integer DATE), written at pc (room
// for kShortTextMax characters): its length, or npos when the field's text
// needs the typed value instead (OstreldaValue::textView).
inline size_t writeBuiltText(const ColumnPlan& c, const uint8_t* p, size_t n, char* pc) noexcept {
  static_assert(kInt64ScaledTextMax <= kShortTextMax);
  if (c.plain == PlainForm::Decimal) {
    return n <= 8 ? writeInt64WithScale(pc, readSignedBigEndian(p, n), c.uScale) : std::string_view::npos;
  }
  if (c.plain == PlainForm::IntegerDate) return writeIntegerDate(pc, std::span(p, n));
  return std::string_view::npos;
}

// Hands a present field to the visitor as its plain value, read from the
// bytes: v.integer(x) with x an int8_t, int16_t, int32_t or int64_t,
// v.real(double), v.text(std::string_view) for texts (also those built from
// a DECIMAL or a DATE), v.bytes(std::string_view) for byte strings, and
// v.other() for the fields whose text needs the typed value (the Other
// form, a DECIMAL wider than 8 bytes, a DATE out of range, bytes too short
// for their form).
template <class Visitor>
[[gnu::always_inline]] inline void visitPlain(const ColumnPlan& c, const uint8_t* p, size_t n, Visitor& v) {
  switch (c.plain) {
    case PlainForm::Int8:
      if (n >= 1) return v.integer(int8_t(p[0]));
      break;
    case PlainForm::Int16:
      if (n >= 2) return v.integer(int16_t(readBigEndianN<2>(p)));
      break;
    case PlainForm::Int32:
      if (n >= 4) return v.integer(int32_t(readBigEndianN<4>(p)));
      break;
    case PlainForm::Int64:
      if (n >= 8) return v.integer(int64_t(readBigEndianN<8>(p)));
      break;
    case PlainForm::Double:
      if (n >= 8) return v.real(std::bit_cast<double>(readBigEndianN<8>(p)));
      break;
    case PlainForm::Text:
      return v.text(std::string_view(reinterpret_cast<const char*>(p), n));
    case PlainForm::ByteString:
      return v.bytes(std::string_view(reinterpret_cast<const char*>(p), n));
    case PlainForm::Decimal:
    case PlainForm::IntegerDate: {
      char ac[kShortTextMax];
      const size_t nText = writeBuiltText(c, p, n, ac);
      if (nText != std::string_view::npos) return v.text(std::string_view(ac, nText));
      break;
    }
    case PlainForm::Other:
      break;
  }
  v.other();
}

// The fault walkRecord meets in the row, or none (every field inside it).
inline RecordFault checkRecord(const DecodePlan& plan, std::span<const uint8_t> abyRow) {
  struct {
    bool present(size_t, const ColumnPlan&, const uint8_t*, size_t) { return true; }
    bool null(size_t, const ColumnPlan&) { return true; }
  } sink;
  bool bStopped = false;
  return walkRecord(plan, abyRow, sink, bStopped);
}

// A present OstreldaValue of the column from its field bytes, written into
// ov (its byte buffer reused).
inline void assignPresent(OstreldaValue& ov, const ColumnPlan& c, const uint8_t* p, size_t n) {
  ov.m_err = Error();
  ov.m_bPresent = true;
  ov.m_uCookedDataType = c.uCookedDataType;
  ov.m_uScale = c.uScale;
  ov.m_uByteCount = 0;
  ov.m_abyValue.assign(p, p + n);
}
inline void assignNull(OstreldaValue& ov, const ColumnPlan& c) {
  ov.m_err = Error();
  ov.m_bPresent = false;
  ov.m_uCookedDataType = c.uCookedDataType;
  ov.m_uScale = c.uNullScale;
  ov.m_uByteCount = c.uNullByteCount;
  ov.m_abyValue.clear();
}

// Fills framework values: OstreldaValues when the plan is typed, else plain
// values. A slot that already holds a value of the right kind is reused.
class ValueSlotSink {
 public:
  explicit ValueSlotSink(std::span<sql::Value> dest) noexcept : m_dest(dest) {}
  bool present(size_t i, const ColumnPlan& c, const uint8_t* p, size_t n);
  bool null(size_t i, const ColumnPlan& c);
  bool bTyped = false;

 private:
  std::span<sql::Value> m_dest;
  OstreldaValue m_scratch;  // for plain texts built by OstreldaValue::String
};

// One row into framework value slots (dest holds a slot per column).
RecordFault decodeRecordIntoValues(const DecodePlan& plan, std::span<const uint8_t> abyRow,
                                   std::span<sql::Value> dest);

// ---- assembling a row from its parcels ----

// The bytes of one row and the message (or joined buffer) they live in.
struct RowBytes {
  std::span<const uint8_t> aby;
  std::shared_ptr<const Bytes> pMessage;  // keeps aby alive when it points into a message
};

// What a cursor keeps between rows.
struct RowDecodeState {
  DecodePlan plan;
  Bytes abyJoin;
  RowBytes row;
};

// A walker over the parcels of a response: current() is the current parcel
// to the end of its message, message() the message it lives in, and step()
// makes the next parcel current (fetching the next message when needed).
// assembleRow is called with the current parcel a PCLRECORD or
// PCLMULTIPARTRECORD; it leaves the walker on the first parcel after the
// row. abyJoin is the reused buffer of a multipart row. origin goes into
// the driver error of a joined row longer than uMaxRowBytes.
template <class Walker>
Error assembleRow(Walker& walker, uint64_t uMaxRowBytes, Bytes& abyJoin, RowBytes& out, const SessionOrigin& origin);

Error joinedRowTooLong(const SessionOrigin& origin, uint64_t uMaxRowBytes);

template <class Walker>
Error assembleRow(Walker& walker, uint64_t uMaxRowBytes, Bytes& abyJoin, RowBytes& out, const SessionOrigin& origin) {
  // A PCLRECORD is a whole row: only a row that begins with a
  // PCLMULTIPARTRECORD goes on in the PCLMULTIPARTRECORD parcels after it
  // (another right after a PCLRECORD begins the next row).
  const bool bMultipart = cookedParcelFlavor(walker.current()) == PCLMULTIPARTRECORD;
  out.aby = constrainedParcelBody(walker.current());
  // Rows of one message share its reference: taken once, not row by row.
  if (out.pMessage.get() != walker.message().get()) out.pMessage = walker.message();
  if (Error err = walker.step()) return err;
  bool bJoined = false;
  while (bMultipart && cookedParcelFlavor(walker.current()) == PCLMULTIPARTRECORD) {
    const std::span<const uint8_t> abyPart = constrainedParcelBody(walker.current());
    if (!bJoined) {
      abyJoin.assign(out.aby.begin(), out.aby.end());
      bJoined = true;
    }
    if (abyPart.size() > uMaxRowBytes || abyJoin.size() > uMaxRowBytes - abyPart.size()) {
      return joinedRowTooLong(origin, uMaxRowBytes);
    }
    abyJoin.insert(abyJoin.end(), abyPart.begin(), abyPart.end());
    if (Error err = walker.step()) return err;
  }
  if (bJoined) {
    out.aby = abyJoin;
    out.pMessage.reset();
  }
  return Error();
}

}  // namespace ostrelda
