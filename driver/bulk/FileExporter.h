// An output file written record by record.
//
// The caller creates the exporter, writes the header record of column names
// and then one record per row with exportRecord, and calls close at the end;
// the exporter is not used after close. Records are buffered: a failed write
// is kept and returned by every later exportRecord and by close, so a full
// disk or a closed file never passes as a complete file. The exporter counts
// the rows exportRecord wrote whole, so that an export cut short can say how
// many rows its file holds, whichever session wrote them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "framework/Value.h"

namespace ostrelda {

class fileExporter {
 public:
  virtual ~fileExporter() = default;

  // Flushes and closes the file (closed in every case): the flush error, else
  // the close error, else none.
  virtual Error close() = 0;

  // Writes one record of values of any plain kind (NULL, text, integers,
  // float; a typed value by its text form). nRow is the record's number: 0
  // for the header record, from 1 for rows. bBrimDraining is not used.
  // Returns the first write error seen so far, or none.
  virtual Error exportRecord(std::span<const sql::Value> aRecord, int64_t nRow, bool bBrimDraining) = 0;

  // The debug text.
  virtual std::string String() const = 0;

  // True once a write failed (close then fails with that error too); never
  // for an exporter that writes nowhere.
  virtual bool writeFailed() const { return false; }

  // The rows (records numbered from 1) that exportRecord wrote while no
  // write had failed; rows written past exportRecord are not counted. None
  // for an exporter that writes nowhere.
  virtual int64_t rowsWritten() const { return 0; }
};

// Creates or truncates the file (mode 0666 less the umask) for the file type
// (1: CSV) with the separator and quote settings (the first character of each
// is used). The system's error when the file cannot be created.
Result<std::unique_ptr<fileExporter>> newFileExporter(const std::string& sFilePath, int nFileType,
                                                      std::string_view sFieldSeparator, std::string_view sFieldQuote);

}  // namespace ostrelda
