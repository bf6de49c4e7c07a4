// The CSV file writer.
//
// Writes records in the CSV format of CsvFormat.h: fields separated by S,
// records ended by one LF (never CR LF), UTF-8 with no byte-order mark. NULL
// is an empty field (a one-field record of NULL is an empty line), an empty
// text is Q Q, and any field that holds S, Q, CR or LF, whatever its type (a
// number or a date too), is quoted with every Q inside doubled; any other
// field is written as it is. Floats take their shortest exponent form
// (1.5e+00, "Infinity", "-Infinity", "NaN"), integers their decimal text.
// All output goes through one buffer of a 256 KB block and some room beyond
// it; when it fills, the whole blocks it holds are written out, each
// at a file offset that is a multiple of the block size (few, large, aligned
// writes, which cost the file system less than writes across its pages'
// boundaries), and the rest moved to its start. The buffer is handed on to
// the next writer when this one is destroyed (fresh memory costs a page fault
// per page); fields are copied into it piece by piece, never assembled in
// memory. Nothing reaches the file before the buffer fills or close flushes
// it. One writer belongs to one request and is used by one thread at a
// time.
//
// Writers that lay out whole records themselves use the buffer in place:
// room(n) makes n bytes free and returns where they begin, the *At functions
// write a field there and return its end, and commit(pcEnd) keeps the bytes
// up to pcEnd. What is not committed is dropped, so a record found faulty
// halfway leaves nothing behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "driver/bulk/CsvFormat.h"
#include "driver/bulk/FileExporter.h"
#include "driver/value/DigitText.h"

namespace ostrelda {

class fileExporterCSV final : public fileExporter {
 public:
  static constexpr size_t kBlockSize = size_t(256) << 10;
  static constexpr size_t kBufferSize = kBlockSize + (size_t(16) << 10);
  // The most bytes a number's text takes in a field (quoted, every
  // character doubled, when it holds the separator or the quote).
  static constexpr size_t kNumberRoom = 2 * 40 + 2 * 4;

  // Takes over the open descriptor fd.
  fileExporterCSV(std::string sExportFilePath, int fd, csvDelimiters delimiters);
  ~fileExporterCSV() override;
  fileExporterCSV(const fileExporterCSV&) = delete;
  fileExporterCSV& operator=(const fileExporterCSV&) = delete;

  Error close() override;
  Error exportRecord(std::span<const sql::Value> aRecord, int64_t nRow, bool bBrimDraining) override;
  std::string String() const override;
  bool writeFailed() const override { return bool(m_err); }
  int64_t rowsWritten() const override { return m_nRowsWritten; }

  // Writes one non-NULL field.
  [[gnu::always_inline]] void writeField(std::string_view s) {
    if (fieldRoom(s.size()) <= kBufferSize - m_uUsed) {
      m_uUsed = size_t(fieldAt(m_pcBuffer + m_uUsed, s) - m_pcBuffer);
      return;
    }
    writeFieldSlow(s);
  }

  // One record written field by field, by a writer that takes its values
  // from elsewhere (the bytes are those exportRecord writes for the same
  // values): writeSeparator before every field but the first, nothing for
  // NULL, then endRecord, which returns the first write error so far.
  void writeSeparator() { commit(separatorAt(room(4))); }
  void writeInteger(int64_t n) { commit(integerAt(room(kNumberRoom), n, 0)); }
  void writeDouble(double d) { commit(doubleAt(room(kNumberRoom), d)); }
  Error endRecord() {
    putByte('\n');
    return m_err;
  }

  // ---- the buffer in place ----
  // n free bytes at the end of the buffer (when they are not free, its whole
  // blocks are written out first, and the rest too if that is not enough);
  // null when n is more than the buffer holds.
  char* room(size_t n) {
    if (n <= kBufferSize - m_uUsed) return m_pcBuffer + m_uUsed;
    return roomSlow(n);
  }
  // The end of the buffer: the bytes from a place room returned up to here are free.
  const char* bufferEnd() const { return m_pcBuffer + kBufferSize; }
  // Keeps the bytes up to pcEnd (inside the room given out).
  void commit(const char* pcEnd) { m_uUsed = size_t(pcEnd - m_pcBuffer); }
  // The first write error so far.
  const Error& error() const { return m_err; }

  // The room a field of n bytes can take: quoted, every byte doubled.
  size_t fieldRoom(size_t n) const { return 2 * n + 2 * m_delimiters.sQuote.size(); }
  // Writes a non-NULL field at pc, with fieldRoom(s.size()) bytes free.
  [[gnu::always_inline]] char* fieldAt(char* pc, std::string_view s) const {
    // A field of up to 64 bytes is copied first and looked at in the
    // registers that carry it: most need no quotes and are then done.
    if (s.size() - 1 < 64 && !m_special.copyShortHasAny(pc, s.data(), s.size())) return pc + s.size();
    return fieldAtSlow(pc, s);
  }
  // S at pc (4 bytes free).
  char* separatorAt(char* pc) const {
    if (m_bOneByteSeparator) {
      *pc = m_delimiters.sSeparator[0];
      return pc + 1;
    }
    std::memcpy(pc, m_delimiters.sSeparator.data(), m_delimiters.sSeparator.size());
    return pc + m_delimiters.sSeparator.size();
  }
  // An integer with a scale (the text of a DECIMAL), a double, the text of
  // a number or a date: with kNumberRoom bytes free. Each is a field like any
  // other, quoted when it holds S or Q (a separator "e" or "-" does occur in
  // numbers and dates).
  [[gnu::always_inline]] char* integerAt(char* pc, int64_t n, unsigned uScale) const {
    NumberText t;
    return fieldAt(pc, std::string_view(t.ac, writeInt64WithScale(t.ac, n, uScale)));
  }
  [[gnu::always_inline]] char* doubleAt(char* pc, double d) const {
    NumberText t;
    return fieldAt(pc, std::string_view(t.ac, writeDoubleExponent(t.ac, d)));
  }
  // Room for a number's or a date's text, as wide as fieldAt reads a short field.
  struct NumberText {
    static_assert(kInt64ScaledTextMax <= 64 && kDoubleTextMax <= 64);
    alignas(16) char ac[64];
  };

 private:
  [[gnu::always_inline]] void put(const char* pc, size_t n) {
    if (n > kBufferSize - m_uUsed) return putSlow(pc, n);
    char* pcTo = m_pcBuffer + m_uUsed;
    m_uUsed += n;
    if (n <= 32) {
      csv_detail::copyShort(pcTo, pc, n);
    } else {
      std::memcpy(pcTo, pc, n);
    }
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  void putByte(char c) {
    if (m_uUsed == kBufferSize) spill();
    m_pcBuffer[m_uUsed++] = c;
  }
  void putSlow(const char* pc, size_t n);
  char* roomSlow(size_t n);
  // fieldAt for any text: an empty one, a long one, one that needs quotes.
  char* fieldAtSlow(char* pc, std::string_view s) const;
  // writeField for a field too long for the buffer's free room.
  void writeFieldSlow(std::string_view s);
  // Writes n bytes to the file; keeps the first error.
  void writeOut(const char* pc, size_t n);
  // Writes out all the buffer holds.
  void flush();
  // Writes out the whole blocks the buffer holds (all of it when it holds
  // less than reaches the next block boundary) and moves the rest to its start.
  void spill();
  [[gnu::always_inline]] inline void writeValue(const sql::Value& val);

  std::string m_sExportFilePath;
  int m_fd;
  const csvDelimiters m_delimiters;
  const csv_detail::byteSet4 m_special;  // the first bytes of S and Q, CR, LF
  const bool m_bOneByteSeparator;
  int m_nRecordNumber = -1;
  int64_t m_nRowsWritten = 0;
  Error m_err;  // the first write error
  std::string m_sScratch;  // the text form of a typed value, reused
  size_t m_uUsed = 0;
  uint64_t m_uWritten = 0;  // the bytes handed to the file so far
  // kBufferSize bytes: the buffer a closed writer left, else fresh memory.
  char* const m_pcBuffer;
};

}  // namespace ostrelda
