// The file operations that OSTRELDA_READ_CSV on an ordinary INSERT uses.
//
// The CSV reader lives in the bulk layer, beside this one; the start-up step
// of the library registers its operations here (registerImportFileOps)
// before any request runs. Until then a request that names a file to read
// answers that the escape function is not available.
//
// A segment is what the reader hands out at once: its rows as VARCHAR values
// that view the reader's segment (kept alive by pStorage, reused by the next
// call), each row's record number in the file, the number of the last record
// processed, and whether parse errors occurred. It travels in as many
// request messages as its encoded rows need under the request limit (the
// cuts of a batch), one after the other.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "base/Context.h"
#include "driver/request/BatchValues.h"

namespace ostrelda {

class fileImporter;

struct importSegment {
  ImportedRows rows;
  std::vector<int64_t> anRecordNumbers;  // one per row
  int64_t nLastRecordProcessed = 0;
  bool bParseError = false;
  std::shared_ptr<void> pStorage;  // the reader's segment the rows view
};

struct importFileOps {
  // Opens the file of the type (1: CSV) with the separator and quote; the
  // system's error when it cannot.
  Result<std::shared_ptr<fileImporter>> (*open)(const std::string& sPath, int nFileType,
                                                std::string_view sFieldSeparator, std::string_view sFieldQuote);
  // The next segment within nMaxSize value bytes; the reader's error (a read
  // error, or the parse errors of the segment with bParseError set).
  Error (*getBatchSegment)(fileImporter& importer, uint32_t nMaxSize, importSegment& segment);
  Error (*close)(fileImporter& importer);
};

// Called once at start-up, before requests run.
void registerImportFileOps(const importFileOps& ops);
// The registered operations, or null.
const importFileOps* getImportFileOps();

class OstreldaRows;

// Sends the file's records segment by segment and turns failures into the
// batch errors of their records (numbered as in the file); once the
// connection is lost nothing further is sent. The import's activity count
// is the sum of its pieces'.
Error runCsvImport(OstreldaRows& rows, const sql::ContextPtr& ctx);

}  // namespace ostrelda
