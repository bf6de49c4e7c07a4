// CSV records straight from the record bytes of a result set.
#include "boundary/RecordCsv.h"

#include <algorithm>
#include <bit>
#include <string>
#include <string_view>
#include <vector>

#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Framing.h"
#include "driver/value/OstreldaValue.h"

namespace ostrelda {
namespace {

// The text of the typed value, as Next makes it for the fields whose plain
// value is that text; valid until the next call on the thread.
[[gnu::noinline]] std::string_view otherText(const ColumnPlan& c, const uint8_t* p, size_t n) {
  thread_local OstreldaValue t_ov;
  thread_local std::string t_sText;
  assignPresent(t_ov, c, p, n);
  return t_ov.textView(t_sText);
}

// The fields of one record as the CSV writer writes their plain values.
class CsvFieldSink {
 public:
  explicit CsvFieldSink(fileExporterCSV& out) noexcept : m_out(out) {}

  bool null(size_t i, const ColumnPlan&) {
    if (i != 0) m_out.writeSeparator();
    return true;
  }

  bool present(size_t i, const ColumnPlan& c, const uint8_t* p, size_t n) {
    if (i != 0) m_out.writeSeparator();
    struct Field {
      fileExporterCSV& out;
      const ColumnPlan& c;
      const uint8_t* p;
      size_t n;
      void integer(int64_t x) { out.writeInteger(x); }
      void real(double d) { out.writeDouble(d); }
      void text(std::string_view s) { out.writeField(s); }
      void bytes(std::string_view s) { out.writeField(s); }
      void other() { writeOther(out, c, p, n); }
    } field{m_out, c, p, n};
    visitPlain(c, p, n, field);
    return true;
  }

 private:
  static void writeOther(fileExporterCSV& out, const ColumnPlan& c, const uint8_t* p, size_t n) {
    out.writeField(otherText(c, p, n));
  }

  fileExporterCSV& m_out;
};

// ---- rows laid out in the buffer ----

// How a present field is written, chosen once per column from its plan.
enum class CsvOp : uint8_t {
  Int8, Int16, Int32, Int64, Double,  // a fixed field wide enough for the number
  Decimal,                            // a fixed field of up to 8 bytes: the unscaled integer
  Date,                               // a fixed field of 4 or more bytes: an integer date
  Text,                               // the bytes are the text
  Plain,                              // whatever visitPlain makes of it
};

struct CsvColumn {
  CsvOp op;
  uint8_t uScale;
  uint64_t uFixed;  // the width of a fixed field (0: read by its form)
  const ColumnPlan* pPlan;
};

CsvOp csvOpOf(const ColumnPlan& c) {
  const uint64_t uFixed = c.form == FieldForm::Fixed ? c.uWidth : 0;
  switch (c.plain) {
    case PlainForm::Int8: return uFixed >= 1 ? CsvOp::Int8 : CsvOp::Plain;
    case PlainForm::Int16: return uFixed >= 2 ? CsvOp::Int16 : CsvOp::Plain;
    case PlainForm::Int32: return uFixed >= 4 ? CsvOp::Int32 : CsvOp::Plain;
    case PlainForm::Int64: return uFixed >= 8 ? CsvOp::Int64 : CsvOp::Plain;
    case PlainForm::Double: return uFixed >= 8 ? CsvOp::Double : CsvOp::Plain;
    case PlainForm::Decimal:
      return c.form == FieldForm::Fixed && uFixed <= 8 ? CsvOp::Decimal : CsvOp::Plain;
    case PlainForm::IntegerDate: return uFixed >= 4 ? CsvOp::Date : CsvOp::Plain;
    case PlainForm::Text: return CsvOp::Text;
    default: return CsvOp::Plain;
  }
}

// What became of a row: written, refused, or left to the field-by-field
// writer (a text that would not fit the room taken for the row).
enum class RowOutcome : uint8_t { Written, Fault, Elsewhere };

class CsvRowWriter {
 public:
  CsvRowWriter(fileExporterCSV& out, const DecodePlan& plan) : m_out(out), m_plan(plan) {
    m_aColumns.reserve(plan.aColumns.size());
    for (const ColumnPlan& c : plan.aColumns) {
      m_aColumns.push_back({csvOpOf(c), c.uScale, c.form == FieldForm::Fixed ? c.uWidth : 0, &c});
    }
    // A field takes twice its bytes and its quotes at most, a number
    // kNumberRoom, and each a separator (4 bytes at most); then the LF.
    m_uRoomPerRow = m_aColumns.size() * (std::max(fileExporterCSV::kNumberRoom, out.fieldRoom(0)) + 4) + 1;
  }

  // The row's fields in one loop over the columns: a fixed field's width is
  // known from the plan, any other field is read by its form (the faults are
  // those walkRecord finds).
  RowOutcome write(std::span<const uint8_t> abyRow, RecordFault& fault) {
    char* pc = m_out.room(m_uRoomPerRow + 2 * abyRow.size());
    if (pc == nullptr) return RowOutcome::Elsewhere;
    RecordFields row;
    if (!openRecord(m_plan, abyRow, row)) {
      fault = {RecordFault::Short, 0};
      return RowOutcome::Fault;
    }
    const uint8_t* p = row.pFields;
    const size_t nColumns = m_aColumns.size();
    const CsvColumn* pColumn = m_aColumns.data();
    for (size_t i = 0; i < nColumns; ++i, ++pColumn) {
      if (i != 0) pc = m_out.separatorAt(pc);
      const bool bNull = row.null(i);
      size_t nHead = 0;
      uint64_t uLength = pColumn->uFixed;
      if (uLength != 0) {
        if (uLength > size_t(row.pEnd - p)) {
          fault = {RecordFault::Short, i};
          return RowOutcome::Fault;
        }
      } else if ((fault = readFieldHead(*pColumn->pPlan, i, bNull, p, row.pEnd, nHead, uLength))) {
        return RowOutcome::Fault;
      }
      if (!bNull) {
        pc = writeValue(pc, *pColumn, p + nHead, size_t(uLength));
        if (pc == nullptr) return RowOutcome::Elsewhere;
      }
      p += nHead + uLength;
    }
    *pc++ = '\n';
    m_out.commit(pc);
    return RowOutcome::Written;
  }

 private:
  // The field at pc; null when it would not fit the buffer.
  [[gnu::always_inline]] char* writeValue(char* pc, const CsvColumn& c, const uint8_t* p, size_t n) {
    switch (c.op) {
      case CsvOp::Int8: return m_out.integerAt(pc, int8_t(p[0]), 0);
      case CsvOp::Int16: return m_out.integerAt(pc, int16_t(readBigEndianN<2>(p)), 0);
      case CsvOp::Int32: return m_out.integerAt(pc, int32_t(readBigEndianN<4>(p)), 0);
      case CsvOp::Int64: return m_out.integerAt(pc, int64_t(readBigEndianN<8>(p)), 0);
      case CsvOp::Double: return m_out.doubleAt(pc, std::bit_cast<double>(readBigEndianN<8>(p)));
      case CsvOp::Decimal: return m_out.integerAt(pc, readSignedBigEndian(p, n), c.uScale);
      case CsvOp::Date: {
        fileExporterCSV::NumberText t;
        const size_t nText = writeIntegerDate(t.ac, std::span(p, n));
        if (nText != std::string_view::npos) return m_out.fieldAt(pc, std::string_view(t.ac, nText));
        return textAt(pc, otherText(*c.pPlan, p, n));
      }
      case CsvOp::Text: return m_out.fieldAt(pc, std::string_view(reinterpret_cast<const char*>(p), n));
      case CsvOp::Plain: return plainAt(pc, c, p, n);
    }
    return pc;
  }

  [[gnu::noinline]] char* plainAt(char* pc, const CsvColumn& c, const uint8_t* p, size_t n) {
    struct Field {
      const fileExporterCSV& out;
      const ColumnPlan& c;
      const uint8_t* p;
      size_t n;
      char* pc;
      void integer(int64_t x) { pc = out.integerAt(pc, x, 0); }
      void real(double d) { pc = out.doubleAt(pc, d); }
      void text(std::string_view s) { pc = textAt(out, pc, s); }
      void bytes(std::string_view s) { pc = textAt(out, pc, s); }
      void other() { pc = textAt(out, pc, otherText(c, p, n)); }
    } field{m_out, *c.pPlan, p, n, pc};
    visitPlain(*c.pPlan, p, n, field);
    return field.pc;
  }

  // A text not taken from the row (which the room per row need not cover):
  // null when it does not fit the buffer.
  static char* textAt(const fileExporterCSV& out, char* pc, std::string_view s) {
    if (pc == nullptr || out.fieldRoom(s.size()) > size_t(out.bufferEnd() - pc)) return nullptr;
    return out.fieldAt(pc, s);
  }
  char* textAt(char* pc, std::string_view s) const { return textAt(m_out, pc, s); }

  fileExporterCSV& m_out;
  const DecodePlan& m_plan;
  size_t m_uRoomPerRow = 0;
  std::vector<CsvColumn> m_aColumns;
};

// The flavor and total length of the parcel at p (nLeft bytes from p on),
// read as the framing reads them; false when its header does not fit.
[[gnu::always_inline]] inline bool parcelAt(const uint8_t* p, size_t nLeft, uint16_t& uFlavor, size_t& nHeader,
                                            size_t& nLength) {
  if (nLeft < kParcelHeaderLength) return false;
  const uint16_t uRaw = readBigEndianN<2>(p);
  uFlavor = uint16_t(uRaw & ~kAlternateParcelBit);
  if ((uRaw & kAlternateParcelBit) != 0) {
    if (nLeft < kAlternateParcelHeaderLength) return false;
    nHeader = kAlternateParcelHeaderLength;
    nLength = readBigEndianN<4>(p + 4);
  } else {
    nHeader = kParcelHeaderLength;
    nLength = readBigEndianN<2>(p + 2);
  }
  return true;
}

}  // namespace

Error writeRecordRunCsv(fileExporterCSV& out, const DecodePlan& plan, std::span<const uint8_t>& abyParcels,
                        RecordFault& fault, int64_t& nWritten) {
  CsvRowWriter writer(out, plan);
  const uint8_t* p = abyParcels.data();
  const uint8_t* const pEnd = p + abyParcels.size();
  for (;;) {
    uint16_t uFlavor = 0;
    size_t nHeader = 0, nLength = 0;
    if (!parcelAt(p, size_t(pEnd - p), uFlavor, nHeader, nLength) || uFlavor != PCLRECORD || nLength < nHeader ||
        nLength >= size_t(pEnd - p)) {
      break;
    }
    // The row is whole when the parcel after it does not continue it.
    const uint8_t* const pNext = p + nLength;
    if (pEnd - pNext < 2 || uint16_t(readBigEndianN<2>(pNext) & ~kAlternateParcelBit) == PCLMULTIPARTRECORD) break;
    const std::span<const uint8_t> abyRow(p + nHeader, nLength - nHeader);
    const RowOutcome outcome = writer.write(abyRow, fault);
    if (outcome == RowOutcome::Fault) break;
    if (outcome == RowOutcome::Elsewhere) {
      if ((fault = checkRecord(plan, abyRow))) break;
      (void)writeRecordCsv(out, plan, abyRow);
    }
    // A row during which a write failed is not counted, and the run stops at it.
    if (out.error()) break;
    p = pNext;
    ++nWritten;
  }
  abyParcels = abyParcels.subspan(size_t(p - abyParcels.data()));
  return out.error();
}

Error writeRecordCsv(fileExporterCSV& out, const DecodePlan& plan, std::span<const uint8_t> abyRow) {
  CsvFieldSink sink(out);
  bool bStopped = false;
  (void)walkRecord(plan, abyRow, sink, bStopped);  // the caller checked the record
  return out.endRecord();
}

}  // namespace ostrelda
