// OSTRELDA_READ_CSV on an ordinary INSERT: the file's records sent segment
// by segment.
#include "driver/request/CsvImport.h"

#include <fmt/format.h>

#include "base/Logging.h"
#include "driver/protocol/Errors.h"
#include "driver/request/BatchErrors.h"
#include "driver/request/BindValues.h"
#include "driver/request/OstreldaRows.h"
#include "driver/request/RowsExchange.h"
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

Error OstreldaRows::openCsvImport() {
  ostreldaConnection& c = con();
  const importFileOps* ops = getImportFileOps();
  if (ops == nullptr) {
    return c.makeDriverError(Error(), "Escape function OSTRELDA_READ_CSV is not available in this build");
  }
  Result<std::shared_ptr<fileImporter>> importer =
      ops->open(m_sCSVPathName, kImportFileTypeCSV, m_sFieldSeparator, m_sFieldQuote);
  if (!importer) {
    return c.makeDriverErrorCode(importer.error(), 542, "Escape function OSTRELDA_READ_CSV specifies an inaccessible file {}",
                                 m_sCSVPathName);
  }
  m_fileImporter = std::move(importer).value();
  return Error();
}

Error OstreldaRows::closeCsvImport() {
  if (!m_fileImporter) return Error();
  const importFileOps* ops = getImportFileOps();
  Error err = ops != nullptr ? ops->close(*m_fileImporter) : Error();
  m_fileImporter.reset();
  return err;
}

namespace {

// The running state of an import: its rows and context, what its pieces have
// come to, and the number of the first record whose outcome is still open.
struct CsvImportRun {
  CsvImportRun(OstreldaRows& rowsImport, const sql::ContextPtr& ctxImport) : rows(rowsImport), ctx(ctxImport) {}

  OstreldaRows& rows;
  const sql::ContextPtr& ctx;
  BatchTally tally;
  int64_t nStart = 1;

  // One piece of a reader's segment that failed, or whose records could not
  // all be read: the 528 error for records nFirst to nLast is chained to the
  // gathered errors. True when nothing further is to be sent (the first that
  // matches: the whole batch failed, the rest of it failed, this piece
  // failed, or only records of it could not be read).
  bool noteFailedPiece(const Error& errExec, const Error& errRead, int64_t nFirst, int64_t nLast);
  // The import's pieces, segment by segment.
  Error importPieces();
};

bool CsvImportRun::noteFailedPiece(const Error& errExec, const Error& errRead, int64_t nFirst, int64_t nLast) {
  ostreldaConnection& c = rows.con();
  const BatchFailureReach reach = tally.reachOfFailure(rows, ctx, bool(errExec));
  std::string_view sVerb = "executing";
  std::string_view sHow;
  bool bStop = true;
  if (reach == BatchFailureReach::Batch) {
    sHow = " and the entire batch request failed.";
  } else if (reach == BatchFailureReach::Rest) {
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
  tally.err = chainErrors(tally.err, c.makeDriverErrorCode(chainErrors(errExec, errRead), 528,
                                                           "A failure occurred while {} rows {} through {}{}", sVerb,
                                                           nFirst, nLast, sHow));
  return bStop;
}

Error CsvImportRun::importPieces() {
  ostreldaConnection& c = rows.con();
  const importFileOps* ops = getImportFileOps();
  importSegment seg;
  for (;;) {
    seg.rows = ImportedRows();
    seg.anRecordNumbers.clear();
    const int64_t nBefore = seg.nLastRecordProcessed;
    seg.bParseError = false;
    const Error errRead = ops->getBatchSegment(*rows.csvImporter(), c.params().M_uMaxMessageBodySize, seg);
    const bool bRecords = seg.rows.nRows > 0;
    const int64_t nLast = seg.nLastRecordProcessed;
    OST_DEBUG_LOG(c.logMask(), "newOstreldaRows CSV segment records={} last={} parseError={} err={}", seg.rows.nRows,
                  nLast, seg.bParseError, errRead.text());
    if (rows.abortSent() && bRecords) {
      // The last piece's own answer came before its Abort's: it stands, and
      // the cancel stops the rest.
      return chainErrors(
          tally.err, c.makeDriverErrorCode(c.makeInterruptError(ctx ? ctx->Err() : Error(), true), 528,
                                           "A failure occurred while executing row {} of a batch request and the "
                                           "remaining batch request failed.",
                                           nStart));
    }
    if (errRead && !seg.bParseError) return c.makeDriverErrorCode(tally.err, 541, "Read error: {}", errRead.text());
    if (!bRecords) {
      // The end of the file, or a reader that makes no progress.
      if (!errRead || nLast <= nBefore) return chainErrors(tally.err, errRead);
      if (noteFailedPiece(Error(), errRead, nStart, nLast)) return tally.err;
      nStart = nLast + 1;
      continue;
    }
    const std::vector<int64_t> anRecords = std::move(seg.anRecordNumbers);
    const auto recordAt = [&](size_t r) { return r < anRecords.size() ? anRecords[r] : nLast; };
    Result<BoundBatch> batch = validateImportedFileValues(rows, std::move(seg.rows));
    if (!batch) return chainErrors(tally.err, batch.error());
    if (Error err = validateBindLayout(rows, batch->aMetadata)) return chainErrors(tally.err, err);
    const uint64_t uOverhead = rows.requestOverheadBytes(batch->aMetadata);
    // A request text that alone is too large fails every piece: none is sent.
    if (Error errSize = checkRequestSize(c, uOverhead)) return chainErrors(tally.err, errSize);
    // The segment's rows go in pieces whose encoded size fits one request
    // message, cut as a batch is.
    const std::vector<size_t> a =
        calculateBatchSegmentSizes(*batch, rows.bindParcelForm(), uOverhead, rows.requestLimit());
    for (size_t i = 0; i + 1 < a.size(); ++i) {
      const bool bLastPiece = i + 2 == a.size();
      const int64_t nFirst = i == 0 ? nStart : recordAt(a[i] - 1) + 1;
      const int64_t nPieceLast = bLastPiece ? nLast : recordAt(a[i + 1] - 1);
      rows.resetStatementFacts();
      Error errExec = rows.executeSQLRequest(ctx, batch->rows(a[i], a[i + 1]), batch->aMetadata, a[i + 1] - a[i]);
      tally.uDone += rows.statementFacts().uActivityCount;
      if (Error errRelease = rows.releaseSegmentResponse(); errRelease && !errExec) errExec = errRelease;
      // Parse errors of the segment are reported with its last piece, over
      // all of its records when that piece went in.
      const Error errPieceRead = bLastPiece ? errRead : Error();
      if (!errExec && !errPieceRead) continue;
      if (noteFailedPiece(errExec, errPieceRead, errExec ? nFirst : nStart, nPieceLast)) return tally.err;
    }
    nStart = nLast + 1;
  }
}

}  // namespace

Error runCsvImport(OstreldaRows& rows, const sql::ContextPtr& ctx) {
  CsvImportRun run(rows, ctx);
  Error err = run.importPieces();
  rows.setActivityCount(run.tally.uDone);
  return err;
}

}  // namespace ostrelda
