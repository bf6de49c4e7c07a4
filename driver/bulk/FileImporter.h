// An input file read in segments of records, and the segment it fills.
//
// A request whose rows come from a file reads it with getBatchSegment until a
// segment comes back empty without an error (or an error ends the request),
// then closes it. A segment holds what one request message (batch INSERT) or
// one load step (bulk load) sends: at most kMaxSegmentRecords records and,
// when a byte budget is given, no more value bytes than the budget (a single
// larger record travels alone). Each record is an array of fields in file
// order; a field is its bytes or NULL, and becomes a VARCHAR value (or a
// VARCHAR NULL) through value(). The field bytes live in the segment: the
// views stay valid until the segment is cleared, refilled or destroyed.
// Records keep their number in the file (the header is record 1), for error
// texts and the row numbers of a bulk load. Memory is bounded by one segment
// and one record, never by the size of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/value/OstreldaValue.h"
#include "base/Error.h"

namespace ostrelda {

struct ImportedRows;  // request unit

// The most records one segment holds (the rows of one batch message).
inline constexpr size_t kMaxSegmentRecords = 16383;

// A field longer than this is sent as a deferred large value by a batch
// INSERT and counts kDeferredFieldBytes toward the segment's byte budget.
inline constexpr size_t kMaxInlineFieldBytes = 32000;
inline constexpr size_t kDeferredFieldBytes = 4;

struct importField {
  std::string_view sValue;  // the bytes as in the file (doubled quotes made single)
  bool bPresent = false;    // false: NULL (an empty unquoted field)
};

class batchSegment {
 public:
  // Records in file order.
  size_t size() const noexcept { return m_aRecords.size(); }
  bool empty() const noexcept { return m_aRecords.empty(); }
  size_t fieldCount(size_t iRecord) const noexcept { return m_aRecords[iRecord].uFieldCount; }
  importField field(size_t iRecord, size_t iField) const noexcept {
    const fieldRef& f = m_aFields[m_aRecords[iRecord].uFirstField + iField];
    return {std::string_view(m_sData).substr(f.uOffset, f.uLength), f.bPresent};
  }
  // The field as a typed value: a present VARCHAR holding its bytes, or a VARCHAR NULL.
  OstreldaValue value(size_t iRecord, size_t iField) const {
    const importField f = field(iRecord, iField);
    return f.bPresent ? NewOstreldaValueVarchar(f.sValue) : NewOstreldaNullVarchar();
  }
  // The record's number in the file (the header is record 1).
  int64_t recordNumber(size_t iRecord) const noexcept { return m_aRecords[iRecord].nRecordNumber; }
  // The bytes the record counts toward the segment's budget.
  uint64_t recordByteCount(size_t iRecord) const noexcept { return m_aRecords[iRecord].uByteCount; }

  // Facts of the last getBatchSegment: the number of the last record it
  // processed (0 when it failed at once) and whether parse errors occurred.
  int64_t m_nLastRecordProcessed = 0;
  bool m_bParseError = false;

  void clear() noexcept {
    m_sData.clear();
    m_aFields.clear();
    m_aRecords.clear();
    m_nLastRecordProcessed = 0;
    m_bParseError = false;
  }

 private:
  friend class fileImporterCSV;

  struct fieldRef {
    uint64_t uOffset;
    uint32_t uLength;
    bool bPresent;
    bool bDoubledQuotes;  // while the record is parsed
  };
  struct recordRef {
    uint64_t uDataOffset;
    uint32_t uFirstField;
    uint32_t uFieldCount;
    int64_t nRecordNumber;
    uint64_t uByteCount;
  };

  // Removes the last record (its bytes and fields).
  void popRecord() noexcept {
    const recordRef& r = m_aRecords.back();
    m_sData.resize(r.uDataOffset);
    m_aFields.resize(r.uFirstField);
    m_aRecords.pop_back();
  }
  // Appends record iRecord of other.
  void appendRecordOf(const batchSegment& other, size_t iRecord);

  std::string m_sData;
  std::vector<fieldRef> m_aFields;
  std::vector<recordRef> m_aRecords;
};

class fileImporter {
 public:
  virtual ~fileImporter() = default;

  // Closes the file; the system's close error, or none.
  virtual Error close() = 0;

  // Fills segment with the next records (clearing it first). nMaxSize is the
  // byte budget (0: none); bBrimfilling says that a bulk load is fed (a parse
  // error then ends the segment at once, and long fields count their full
  // length). Returns a read error, a parse error, the collected parse errors
  // of a batch INSERT, "the file NAME contains no records", or none. After
  // the end of the file every call gives an empty segment and none.
  virtual Error getBatchSegment(uint32_t nMaxSize, bool bBrimfilling, batchSegment& segment) = 0;

  // The file name as given (for the callers' error texts).
  virtual const std::string& getFileName() const noexcept = 0;

  // The debug text.
  virtual std::string String() const = 0;
};

// The records of a segment as the request parcels take them: per field a
// VARCHAR viewing the segment's bytes, or a VARCHAR NULL. The views stay
// valid while the segment is unchanged. An error when the records differ in
// their number of fields.
Error importedRowsOf(const batchSegment& segment, ImportedRows& out);

// The largest record (its bytes in the file) a reader accepts unless told otherwise.
inline constexpr uint64_t kDefaultMaxRecordBytes = uint64_t(64) << 20;

// Opens the file read-only for the file type (1: CSV) with the separator and
// quote settings (the first character of each is used). A longer record is a
// parse error. The open or file-information error as the system gives it.
Result<std::unique_ptr<fileImporter>> newFileImporter(const std::string& sFileName, int nFileType,
                                                      std::string_view sFieldSeparator, std::string_view sFieldQuote,
                                                      uint64_t uMaxRecordBytes = kDefaultMaxRecordBytes);

}  // namespace ostrelda
