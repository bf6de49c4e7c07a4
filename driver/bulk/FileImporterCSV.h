// The CSV file reader.
//
// Reads a CSV file (CsvFormat.h) record by record into segments. A line ends
// at LF; CRs right before the LF belong to the line end. Lines that hold only
// a line end are skipped (they get no record number) except in a file of one
// field per record, where such a line is one NULL field. The first record is
// the header: it fixes the number of fields, is numbered 1 and is never
// handed out, nor counted toward the first segment's budget. Quoted fields
// may span lines; their line ends belong to the value. Every record must
// have the header's field count.
//
// A record that cannot be parsed is a parse error "parse error in record R;
// line L: TEXT" (L: the physical line where it was found); the rest of that
// line is skipped and reading goes on with the next line. A batch INSERT
// collects the errors of a segment (the segment's error is "\nN parser
// errors:\n" and the texts joined by "\nFollowed by "); a bulk load stops at
// the first. A record longer than the reader's bound is such a parse error
// too, so a stray quote never pulls the rest of the file into memory.
//
// The file is read in 64 KB pieces into one buffer that holds the record
// being parsed; a record longer than a piece grows the buffer up to the
// bound. With a one-byte separator and quote, a record that lies whole in
// the buffer is parsed in one pass over 64-byte masks of its separators,
// quotes and line feeds; a record that does not, or that is faulty, is parsed
// again the general way, which also serves multi-byte settings. One reader
// belongs to one request and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/bulk/CsvFormat.h"
#include "driver/bulk/FileImporter.h"

namespace ostrelda {

class fileImporterCSV final : public fileImporter {
 public:
  // Takes over the open descriptor fd.
  fileImporterCSV(std::string sFileName, int fd, int64_t nFileSize, csvDelimiters delimiters,
                  uint64_t uMaxRecordBytes);
  ~fileImporterCSV() override;
  fileImporterCSV(const fileImporterCSV&) = delete;
  fileImporterCSV& operator=(const fileImporterCSV&) = delete;

  Error close() override;
  Error getBatchSegment(uint32_t nMaxSize, bool bBrimfilling, batchSegment& segment) override;
  const std::string& getFileName() const noexcept override { return m_sFileName; }
  std::string String() const override;

 private:
  enum class outcome { record, endOfFile, parseError, readError };
  enum class fillState { ok, endOfFile, readError, tooLong };

  // Parses the next record and appends it to segment.
  outcome processRecord(batchSegment& segment, Error& err);
  // The common case of processRecord, for a one-byte separator and quote:
  // parses the record from the buffer when all of it is there, with its LF,
  // and it is well formed; false leaves the fields it appended to be removed
  // and the record to the general parse.
  bool scanBufferedRecord(batchSegment& segment, size_t& uLength, size_t& uConsumed, int64_t& nLf,
                          uint64_t& uByteCount, bool& bDoubledQuotes);
  // Checks the field count of a parsed record (nLines physical lines, uLength
  // bytes before its line end, uConsumed with it) and appends it.
  outcome finishRecord(batchSegment& segment, size_t uFirstField, size_t uLength, size_t uConsumed, int64_t nLines,
                       uint64_t uByteCount, bool bDoubledQuotes, Error& err);
  // Reads more bytes behind the current record; false at the end of the
  // file, on a read error or when the record has reached the bound.
  bool fill();
  // Makes n bytes of the current record available when the file has them.
  bool need(size_t n) {
    while (m_uEnd - m_uBegin < n) {
      if (!fill()) return false;
    }
    return true;
  }
  bool matchesAt(size_t i, const std::string& s) {
    return need(i + s.size()) && std::memcmp(m_pcBuffer.get() + m_uBegin + i, s.data(), s.size()) == 0;
  }
  bool failedFill() const noexcept { return m_fill == fillState::readError || m_fill == fillState::tooLong; }
  // The error "parse error in record R; line L: TEXT".
  Error parseError(std::string_view sMessage, int64_t nLine);
  // Drops the rest of the current line from record position i on; line nLine
  // then counts as read.
  void skipLine(size_t i, int64_t nLine);
  // Appends the parsed record (uLength bytes of the buffer, its fields from
  // uFirstField on already in segment, uByteCount counted for those without
  // doubled quotes) to segment.
  void appendRecord(batchSegment& segment, size_t uFirstField, size_t uLength, uint64_t uByteCount,
                    bool bDoubledQuotes);
  // What a field of uLength bytes counts toward the byte budget.
  uint64_t countedBytes(size_t uLength) const noexcept {
    return uLength > kMaxInlineFieldBytes && !m_bBrimfilling ? kDeferredFieldBytes : uLength;
  }

  // The opened file.
  std::string m_sFileName;
  int m_fd;
  int64_t m_nFileSize;
  bool m_bBrimfilling = false;

  const csvDelimiters m_delimiters;
  const csv_detail::byteSet4 m_unquotedSpecial;  // the first bytes of S and Q, LF
  const bool m_bOneByteDelimiters;                // S and Q are one byte each
  const uint64_t m_uMaxRecordBytes;
  std::string m_sErrChain;  // parse errors of the current segment
  int64_t m_nErrorCount = 0;
  int64_t m_nLineNumber = 0;  // physical lines consumed so far
  int64_t m_nRecordNumber = 0;
  int64_t m_nSegmentNumber = 0;
  size_t m_nFieldsPerRecord = 0;
  uint64_t m_nRecordByteCount = 0;
  batchSegment m_lastRecord;  // a record kept for the next segment

  // Input bytes: [m_uBegin, m_uEnd) of m_pcBuffer are read and not consumed.
  std::unique_ptr<char[]> m_pcBuffer;
  size_t m_uCapacity = 0;
  size_t m_uBegin = 0;
  size_t m_uEnd = 0;
  fillState m_fill = fillState::ok;
  Error m_errRead;
};

}  // namespace ostrelda
