// The CSV file writer.
//
// Writes records in the CSV format of CsvFormat.h: fields separated by S,
// records ended by one LF (never CR LF), UTF-8 with no byte-order mark. NULL
// is an empty field (a one-field record of NULL is an empty line), an empty
// text is Q Q, a text holding S, Q, CR or LF is quoted with every Q inside
// doubled, any other text is written as it is. Floats take their shortest
// exponent form (1.5e+00, "+Inf", "-Inf", "NaN"), integers their decimal
// text. All output goes through one 10240-byte buffer; fields are copied into
// it piece by piece, never assembled in memory. One writer belongs to one
// request and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "driver/bulk/CsvFormat.h"
#include "driver/bulk/FileExporter.h"

namespace ostrelda {

class fileExporterCSV final : public fileExporter {
 public:
  static constexpr size_t kBufferSize = 10240;

  // Takes over the open descriptor fd.
  fileExporterCSV(std::string sExportFilePath, int fd, csvDelimiters delimiters);
  ~fileExporterCSV() override;
  fileExporterCSV(const fileExporterCSV&) = delete;
  fileExporterCSV& operator=(const fileExporterCSV&) = delete;

  Error close() override;
  Error exportRecord(std::span<const sql::Value> aRecord, int64_t nRow, bool bBrimDraining) override;
  std::string String() const override;

  // Writes one non-NULL field.
  void writeField(std::string_view s);

 private:
  void put(const char* pc, size_t n) {
    if (n <= kBufferSize - m_uUsed) {
      std::memcpy(m_acBuffer + m_uUsed, pc, n);
      m_uUsed += n;
    } else {
      putSlow(pc, n);
    }
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  void putSlow(const char* pc, size_t n);
  // Writes n bytes to the file; keeps the first error.
  void writeOut(const char* pc, size_t n);
  void flush();
  void writeValue(const sql::Value& val);

  std::string m_sExportFilePath;
  int m_fd;
  const csvDelimiters m_delimiters;
  int m_nRecordNumber = -1;
  Error m_err;  // the first write error
  size_t m_uUsed = 0;
  char m_acBuffer[kBufferSize];
};

}  // namespace ostrelda
