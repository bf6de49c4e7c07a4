// The CSV file writer.
//
// Writes records in the CSV format of CsvFormat.h: fields separated by S,
// records ended by one LF (never CR LF), UTF-8 with no byte-order mark. NULL
// is an empty field (a one-field record of NULL is an empty line), an empty
// text is Q Q, a text holding S, Q, CR or LF is quoted with every Q inside
// doubled, any other text is written as it is. Floats take their shortest
// exponent form (1.5e+00, "+Inf", "-Inf", "NaN"), integers their decimal
// text. All output goes through one 64 KB buffer (large enough that system
// calls cost little beside the formatting); fields are copied into it piece
// by piece, never assembled in memory. Nothing reaches the file before the
// buffer fills or close flushes it. One writer belongs to one
// request and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "driver/bulk/CsvFormat.h"
#include "driver/bulk/FileExporter.h"

namespace ostrelda {

class fileExporterCSV final : public fileExporter {
 public:
  static constexpr size_t kBufferSize = size_t(64) << 10;

  // Takes over the open descriptor fd.
  fileExporterCSV(std::string sExportFilePath, int fd, csvDelimiters delimiters);
  ~fileExporterCSV() override;
  fileExporterCSV(const fileExporterCSV&) = delete;
  fileExporterCSV& operator=(const fileExporterCSV&) = delete;

  Error close() override;
  Error exportRecord(std::span<const sql::Value> aRecord, int64_t nRow, bool bBrimDraining) override;
  std::string String() const override;

  // Writes one non-NULL field.
  [[gnu::always_inline]] void writeField(std::string_view s) {
    // A short field is copied into the buffer first and looked at there:
    // most need no quotes and are then done.
    if (s.size() - 1 < 32 && kBufferSize - m_uUsed >= 32 &&
        !m_special.copyShortHasAny(m_acBuffer + m_uUsed, s.data(), s.size())) {
      m_uUsed += s.size();
      return;
    }
    writeFieldSlow(s);
  }

 private:
  [[gnu::always_inline]] void put(const char* pc, size_t n) {
    if (n > kBufferSize - m_uUsed) return putSlow(pc, n);
    char* pcTo = m_acBuffer + m_uUsed;
    m_uUsed += n;
    if (n <= 32) {
      csv_detail::copyShort(pcTo, pc, n);
    } else {
      std::memcpy(pcTo, pc, n);
    }
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  void putByte(char c) {
    if (m_uUsed == kBufferSize) flush();
    m_acBuffer[m_uUsed++] = c;
  }
  void putSlow(const char* pc, size_t n);
  // writeField for an empty text, a long one, one that needs quotes or a full buffer.
  void writeFieldSlow(std::string_view s);
  // Writes n bytes to the file; keeps the first error.
  void writeOut(const char* pc, size_t n);
  void flush();
  [[gnu::always_inline]] inline void writeValue(const sql::Value& val);
  // Writes a number's text; sText is never quoted when m_bPlainNumbers.
  template <class F>
  [[gnu::always_inline]] inline void writeNumber(F format);

  std::string m_sExportFilePath;
  int m_fd;
  const csvDelimiters m_delimiters;
  const csv_detail::byteSet4 m_special;  // the first bytes of S and Q, CR, LF
  const bool m_bPlainNumbers;  // no number text holds S or Q
  int m_nRecordNumber = -1;
  Error m_err;  // the first write error
  std::string m_sScratch;  // the text form of a typed value, reused
  size_t m_uUsed = 0;
  char m_acBuffer[kBufferSize];
};

}  // namespace ostrelda
