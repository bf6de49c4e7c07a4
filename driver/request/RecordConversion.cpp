// Record conversion: decode plans, the value-slot sink and the row faults.
#include "driver/request/RecordConversion.h"

#include <algorithm>
#include <limits>

#include "driver/protocol/Errors.h"
#include "driver/value/DigitText.h"
#include "driver/value/TimeValues.h"

namespace ostrelda {
namespace {

// A large-object code is one of four listed values; fieldFormOf tests this before its switch, so
// these codes always get an eight-byte length prefix.
bool isLargeObject(uint16_t u) noexcept { return u == 400 || u == 416 || u == 852 || u == 880; }

// Maps a cooked type code to the layout of its field in a record. Any code neither listed nor in
// the range 776 to 824 is Unsupported, and recordFaultError reports that as an unsupported data
// type.
FieldForm fieldFormOf(uint16_t u) noexcept {
  if (isLargeObject(u)) return FieldForm::Length8;
  switch (u) {
    case 408: case 424: case 688: case 696: case 844: case 848: case 860: case 884:
    case 448: case 456:
      return FieldForm::Length2;
    case 604:
      return FieldForm::Length1;
    case 452: case 748: case 760: case 764: case 768: case 772:
    case 480: case 484: case 496: case 500: case 600: case 692: case 752: case 756: case 832: case 836: case 840:
      return FieldForm::Fixed;
    default:
      return u >= 776 && u <= 824 ? FieldForm::Fixed : FieldForm::Unsupported;
  }
}

// The scale a present value uses; only the five listed types keep the column's scale, and every
// other type reads as scale zero.
uint8_t presentScaleOf(const columnMetadata& md) noexcept {
  switch (md.M_uCookedDataType) {
    case 484: case 836: case 840: case 844: case 848: return md.M_uScale;
    default: return 0;
  }
}

// The scale a NULL value gets. This list has four types that presentScaleOf lacks, so a NULL of
// those types keeps the column scale while a present value of the same type gets zero.
uint8_t nullScaleOf(const columnMetadata& md) noexcept {
  switch (md.M_uCookedDataType) {
    case 484: case 800: case 812: case 820: case 824: case 836: case 840: case 844: case 848: return md.M_uScale;
    default: return 0;
  }
}

// Adds without wrapping: if a plus b would exceed the uint64 maximum, the maximum itself is
// returned, so max-3 plus 5 gives max.
uint64_t addSaturating(uint64_t a, uint64_t b) noexcept {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The most bytes the column's field can take.
uint64_t maxFieldBytes(const ColumnPlan& c, uint64_t uByteCount) noexcept {
  switch (c.form) {
    case FieldForm::Fixed: return c.uWidth;
    case FieldForm::Length1: return 1 + 255;
    case FieldForm::Length2: return 2 + 65535;
    // A large object's bound is its eight-byte prefix plus the column's byte count. The sum
    // saturates, so a huge count cannot wrap around to a small bound.
    case FieldForm::Length8: return addSaturating(8, uByteCount);
    default: return 0;
  }
}

// The fewest bytes the column's field takes: a fixed width, or its length prefix.
uint64_t minFieldBytes(const ColumnPlan& c) noexcept {
  switch (c.form) {
    case FieldForm::Fixed: return c.uWidth;
    case FieldForm::Length1: return 1;
    case FieldForm::Length2: return 2;
    case FieldForm::Length8: return 8;
    default: return 0;
  }
}

// Sets uMinFrom and uMinAfter of the columns, word by word from the back;
// false when a fixed field is too wide for them.
bool setMinimums(std::vector<ColumnPlan>& aColumns) noexcept {
  constexpr uint64_t kWidest = 0xFFFF;  // 64 of them still fit 32 bits
  for (const ColumnPlan& c : aColumns) {
    if (minFieldBytes(c) > kWidest) return false;
  }
  // Minimums restart for each group of kWordColumns columns, so a column's uMinFrom counts only
  // the fields from it to the end of its own group, not to the end of the row.
  for (size_t iWord = 0; iWord < aColumns.size(); iWord += kWordColumns) {
    uint32_t uAfter = 0;
    // Walks the group backwards. uMinAfter sums the later fields in the group, and uMinFrom adds
    // the column's own minimum. For fixed widths 4, 2, 8 this gives uMinAfter 10, 8, 0 and
    // uMinFrom 14, 10, 8.
    for (size_t i = std::min(aColumns.size(), iWord + kWordColumns); i-- > iWord;) {
      aColumns[i].uMinAfter = uAfter;
      uAfter += uint32_t(minFieldBytes(aColumns[i]));
      aColumns[i].uMinFrom = uAfter;
    }
  }
  return true;
}

// A specialised kind is chosen only when the plain form and the width agree; for example, Int32
// needs a width of 4. Any mismatch, and any prefixed form other than Length2 text or bytes, falls
// back to General.
FieldKind fieldKindOf(const ColumnPlan& c) noexcept {
  if (c.form == FieldForm::Length2) {
    if (c.plain == PlainForm::Text) return FieldKind::Length2Text;
    if (c.plain == PlainForm::ByteString) return FieldKind::Length2Bytes;
    return FieldKind::General;
  }
  if (c.form != FieldForm::Fixed) return FieldKind::General;
  switch (c.plain) {
    case PlainForm::Int8: return c.uWidth == 1 ? FieldKind::Int8 : FieldKind::General;
    case PlainForm::Int16: return c.uWidth == 2 ? FieldKind::Int16 : FieldKind::General;
    case PlainForm::Int32: return c.uWidth == 4 ? FieldKind::Int32 : FieldKind::General;
    case PlainForm::Int64: return c.uWidth == 8 ? FieldKind::Int64 : FieldKind::General;
    case PlainForm::Double: return c.uWidth == 8 ? FieldKind::Double : FieldKind::General;
    case PlainForm::Decimal: return c.uWidth >= 1 && c.uWidth <= 8 ? FieldKind::Decimal : FieldKind::General;
    case PlainForm::IntegerDate: return c.uWidth == 4 ? FieldKind::IntegerDate : FieldKind::General;
    case PlainForm::Text: return FieldKind::FixedText;
    case PlainForm::ByteString: return FieldKind::FixedBytes;
    default: return FieldKind::General;
  }
}

// Assigns into the string the slot already holds, if any, instead of replacing the variant.
void setText(sql::Value& v, const char* p, size_t n) {
  if (std::string* ps = v.as<std::string>()) {
    ps->assign(p, n);
  } else {
    v.v.emplace<std::string>(p, n);
  }
}

void setBytes(sql::Value& v, const uint8_t* p, size_t n) {
  if (sql::Bytes* pb = v.as<sql::Bytes>()) {
    pb->assign(p, p + n);
  } else {
    v.v.emplace<sql::Bytes>(p, p + n);
  }
}

// Returns the OstreldaValue in the slot, first overwriting the slot with a default OstreldaValue
// when it holds something else.
OstreldaValue& typedSlot(sql::Value& v) {
  if (OstreldaValue* pov = v.typed<OstreldaValue>()) return *pov;
  v = sql::Value::typed(OstreldaValue());
  return *v.typed<OstreldaValue>();
}

}  // namespace

DecodePlan makeDecodePlan(std::span<const columnMetadata> aColumns, bool bTyped) {
  DecodePlan plan;
  plan.bTyped = bTyped;
  // One null bit per column, rounded up to whole bytes, with at least one byte even for no
  // columns: 8 columns need 1 byte, 9 need 2.
  plan.nNullBytes = aColumns.empty() ? 1 : (aColumns.size() - 1) / 8 + 1;
  plan.uMaxRowBytes = plan.nNullBytes;
  plan.aColumns.reserve(aColumns.size());
  for (const columnMetadata& md : aColumns) {
    ColumnPlan c;
    c.uCookedDataType = md.M_uCookedDataType;
    c.form = fieldFormOf(md.M_uCookedDataType);
    // Only fixed fields have a width; prefixed fields keep 0, and their size comes from the record
    // itself.
    c.uWidth = c.form == FieldForm::Fixed ? md.M_uByteCount : 0;
    c.uScale = presentScaleOf(md);
    c.uNullScale = nullScaleOf(md);
    // A type without a length prefix keeps its byte count for NULL values; a prefixed type gets 0.
    c.uNullByteCount = dataTypeInfo(md.M_uCookedDataType).uLengthPrefixBytes == 0 ? md.M_uByteCount : 0;
    c.plain = plainFormOfType(md.M_uCookedDataType);
    // A decimal is decoded directly only when it fits in 8 bytes with a scale of at most 38;
    // otherwise it takes the Other path.
    if (c.plain == PlainForm::Decimal && (c.uWidth > 8 || c.uScale > 38)) c.plain = PlainForm::Other;
    c.textClass = bTyped ? textClassOfType(md.M_uCookedDataType) : TextClass::Plain;
    c.kind = fieldKindOf(c);
    // uMaxRowBytes starts at the null-byte count and adds each column's largest field, saturating
    // rather than wrapping.
    plan.uMaxRowBytes = addSaturating(plan.uMaxRowBytes, maxFieldBytes(c, md.M_uByteCount));
    plan.aColumns.push_back(c);
  }
  // If setMinimums rejects a width, uMinRowBytes and aWalk are left as DecodePlan
  // default-constructs them.
  if (setMinimums(plan.aColumns)) {
    // uMinFrom of column 0 covers only the first group of columns, so later groups add nothing to
    // this minimum.
    plan.uMinRowBytes = plan.nNullBytes + (plan.aColumns.empty() ? 0 : plan.aColumns[0].uMinFrom);
    const size_t nColumns = plan.aColumns.size();
    plan.aWalk.reserve(nColumns + nColumns / kWordColumns + 1);
    // aWalk copies the columns group by group, each group followed by a WordEnd marker whose
    // uWidth is the size of the next group. With a group size of 64 and 70 columns, the markers
    // get 6 and then 0.
    for (size_t i = 0; i < nColumns; i += kWordColumns) {
      const size_t iEnd = std::min(nColumns, i + kWordColumns);
      plan.aWalk.insert(plan.aWalk.end(), plan.aColumns.begin() + ptrdiff_t(i), plan.aColumns.begin() + ptrdiff_t(iEnd));
      ColumnPlan end;
      end.kind = FieldKind::WordEnd;
      end.uWidth = std::min(nColumns - iEnd, kWordColumns);
      plan.aWalk.push_back(end);
    }
  }
  return plan;
}

Error recordFaultError(const RecordFault& fault, const DecodePlan& plan, const SessionOrigin& origin) {
  // Column numbers in messages are one-based, and a fault index beyond the plan reports type 0.
  const size_t nColumn = fault.iColumn + 1;
  const uint16_t uType = fault.iColumn < plan.aColumns.size() ? plan.aColumns[fault.iColumn].uCookedDataType : 0;
  switch (fault.kind) {
    case RecordFault::Unsupported:
      return makeSessionDriverError(origin, Error(), "Column {} unsupported data type {}", nColumn, uType);
    case RecordFault::NullLobLength:
      return makeSessionDriverError(origin, Error(),
                                    "Column {} is NULL but its large-object field announces a length", nColumn);
    case RecordFault::Short:
      return makeSessionDriverError(origin, Error(),
                                    "The record ends before the field of column {} (data type {})", nColumn, uType);
    // Any other fault kind yields a default Error.
    default:
      return Error();
  }
}

Error joinedRowTooLong(const SessionOrigin& origin, uint64_t uMaxRowBytes) {
  return makeSessionDriverError(origin, Error(),
                                "A multipart record is longer than the {} bytes its columns allow", uMaxRowBytes);
}

bool ValueSlotSink::present(size_t i, const ColumnPlan& c, const uint8_t* p, size_t n) {
  sql::Value& v = m_dest[i];
  // Typed plans store an OstreldaValue in each slot they fill. Untyped plans store plain variant
  // alternatives, which visitPlain picks through the Slot callbacks below.
  if (bTyped) {
    assignPresent(typedSlot(v), c, p, n);
    return true;
  }
  struct Slot {
    sql::Value& v;
    ValueSlotSink& sink;
    const ColumnPlan& c;
    const uint8_t* p;
    size_t n;
    void integer(int8_t x) { v.v.emplace<int8_t>(x); }
    void integer(int16_t x) { v.v.emplace<int16_t>(x); }
    void integer(int32_t x) { v.v.emplace<int32_t>(x); }
    void integer(int64_t x) { v.v.emplace<int64_t>(x); }
    void real(double d) { v.v.emplace<double>(d); }
    void text(std::string_view s) { setText(v, s.data(), s.size()); }
    void bytes(std::string_view s) { setBytes(v, reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
    // A value without a plain form is decoded into the sink's scratch OstreldaValue and stored as
    // text. The thread_local string handed to textView lives as long as the thread.
    void other() {
      assignPresent(sink.m_scratch, c, p, n);
      thread_local std::string t_sText;
      text(sink.m_scratch.textView(t_sText));
    }
  } slot{v, *this, c, p, n};
  visitPlain(c, p, n, slot);
  return true;
}

// An untyped NULL becomes std::monostate; a typed slot keeps an OstreldaValue, which is handed to
// assignNull.
bool ValueSlotSink::null(size_t i, const ColumnPlan& c) {
  sql::Value& v = m_dest[i];
  if (bTyped) {
    assignNull(typedSlot(v), c);
  } else {
    v.v.emplace<std::monostate>();
  }
  return true;
}

RecordFault decodeRecordIntoValues(const DecodePlan& plan, std::span<const uint8_t> abyRow,
                                   std::span<sql::Value> dest) {
  // present and null index dest by the column position they receive, so dest needs one slot per
  // planned column.
  ValueSlotSink sink(dest);
  sink.bTyped = plan.bTyped;
  // bStopped is local and then dropped; the caller sees only the returned RecordFault.
  bool bStopped = false;
  return walkRecord(plan, abyRow, sink, bStopped);
}

}  // namespace ostrelda
