// CSV records straight from the record bytes of a result set.
#include "boundary/RecordCsv.h"

#include <string>
#include <string_view>

#include "driver/value/OstreldaValue.h"

namespace ostrelda {
namespace {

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
  // The text of the typed value, as Next makes it for these forms.
  [[gnu::noinline]] static void writeOther(fileExporterCSV& out, const ColumnPlan& c, const uint8_t* p, size_t n) {
    thread_local OstreldaValue t_ov;
    thread_local std::string t_sText;
    assignPresent(t_ov, c, p, n);
    out.writeField(t_ov.textView(t_sText));
  }

  fileExporterCSV& m_out;
};

}  // namespace

Error writeRecordCsv(fileExporterCSV& out, const DecodePlan& plan, std::span<const uint8_t> abyRow) {
  CsvFieldSink sink(out);
  bool bStopped = false;
  (void)walkRecord(plan, abyRow, sink, bStopped);  // the caller checked the record
  return out.endRecord();
}

}  // namespace ostrelda
