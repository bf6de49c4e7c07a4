// OSTRELDA_READ_CSV on an ordinary INSERT: the file's records sent segment
// by segment.
#include "driver/request/CsvImport.h"

#include <fmt/format.h>

#include "base/Logging.h"
#include "driver/protocol/Errors.h"
#include "driver/request/OstreldaRows.h"
#include "driver/session/OstreldaConnection.h"

namespace ostrelda {

namespace {

constexpr int kImportFileTypeCSV = 1;

importFileOps g_importFileOps{};
bool g_bImportFileOps = false;

}  // namespace

void registerImportFileOps(const importFileOps& ops) {
  g_importFileOps = ops;
  g_bImportFileOps = ops.open != nullptr && ops.getBatchSegment != nullptr && ops.close != nullptr;
}

const importFileOps* getImportFileOps() { return g_bImportFileOps ? &g_importFileOps : nullptr; }

Error openCsvImport(OstreldaRows& rows) {
  ostreldaConnection& c = rows.con();
  const importFileOps* ops = getImportFileOps();
  if (ops == nullptr) {
    return c.makeDriverError(Error(), "Escape function OSTRELDA_READ_CSV is not available in this build");
  }
  Result<std::shared_ptr<fileImporter>> importer =
      ops->open(rows.m_sCSVPathName, kImportFileTypeCSV, rows.m_sFieldSeparator, rows.m_sFieldQuote);
  if (!importer) {
    return c.makeDriverErrorCode(importer.error(), 542, "Escape function OSTRELDA_READ_CSV specifies an inaccessible file {}",
                                 rows.m_sCSVPathName);
  }
  rows.m_fileImporter = std::move(importer).value();
  return Error();
}

Error closeCsvImport(OstreldaRows& rows) {
  if (!rows.m_fileImporter) return Error();
  const importFileOps* ops = getImportFileOps();
  Error err = ops != nullptr ? ops->close(*rows.m_fileImporter) : Error();
  rows.m_fileImporter.reset();
  return err;
}

Error runCsvImport(OstreldaRows& rows, const sql::ContextPtr& ctx) {
  ostreldaConnection& c = rows.con();
  const importFileOps* ops = getImportFileOps();
  const bool bAnsi = c.isAnsiMode();
  Error errGathered;
  int64_t nStart = 1;
  importSegment seg;
  for (;;) {
    seg.rows = ImportedRows();
    const int64_t nBefore = seg.nLastRecordProcessed;
    seg.bParseError = false;
    const Error errRead = ops->getBatchSegment(*rows.m_fileImporter, c.m_params.M_uMaxMessageBodySize, seg);
    const bool bRecords = seg.rows.nRows > 0;
    const int64_t nLast = seg.nLastRecordProcessed;
    OST_DEBUG_LOG(c.logMask(), "newOstreldaRows CSV segment records={} last={} parseError={} err={}", seg.rows.nRows,
                  nLast, seg.bParseError, errRead.text());
    if (rows.m_bAbortSent && bRecords) {
      errGathered = chainErrors(
          errGathered, c.makeDriverErrorCode(c.makeInterruptError(ctx ? ctx->Err() : Error(), true), 528,
                                             "A failure occurred while executing row {} of a batch request and the "
                                             "remaining batch request failed.",
                                             nStart));
      break;
    }
    if (errRead && !seg.bParseError) {
      errGathered = c.makeDriverErrorCode(errGathered, 541, "Read error: {}", errRead.text());
      break;
    }
    Error errExec;
    if (bRecords) {
      Result<BoundBatch> batch = validateImportedFileValues(rows, std::move(seg.rows));
      if (!batch) {
        errGathered = chainErrors(errGathered, batch.error());
        break;
      }
      rows.resetStatementFacts();
      errExec = rows.executeSQLRequest(ctx, batch->aValues, batch->aMetadata, batch->nRows);
      if (Error errRelease = rows.releaseSegmentResponse(); errRelease && !errExec) errExec = errRelease;
    } else if (!errRead || nLast <= nBefore) {
      // The end of the file, or a reader that makes no progress.
      if (errRead) errGathered = chainErrors(errGathered, errRead);
      break;
    }
    if (!errExec && !errRead) {
      nStart = nLast + 1;
      continue;
    }
    const Error errCombined = chainErrors(errExec, errRead);
    const bool bInterrupted = wasInterrupted(ctx);
    // The first that matches: the whole batch failed, the rest of it failed,
    // this segment failed, or only records of it could not be read.
    std::string_view sVerb = "executing";
    std::string_view sHow;
    bool bStop = true;
    if (errExec && ((bInterrupted && rows.m_bAbortSent && bAnsi) || (!bAnsi && !rows.m_bCommitRequest))) {
      sHow = " and the entire batch request failed.";
    } else if (bInterrupted || rows.m_bAbortSent) {
      sHow = " and the remaining rows in the batch request failed";
    } else if (errExec) {
      sHow = " of a batch request and none of these rows were inserted.";
      bStop = false;
    } else {
      sVerb = "reading";
      sHow = " from a batch file and one or more of these rows were not inserted. Details of the failures can be "
             "found in this error message.";
      bStop = false;
    }
    errGathered = chainErrors(errGathered, c.makeDriverErrorCode(errCombined, 528,
                                                                 "A failure occurred while {} rows {} through {}{}",
                                                                 sVerb, nStart, nLast, sHow));
    if (bStop) break;
    nStart = nLast + 1;
  }
  return errGathered;
}

}  // namespace ostrelda
