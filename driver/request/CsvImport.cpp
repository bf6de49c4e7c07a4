// OSTRELDA_READ_CSV on an ordinary INSERT: the file's records sent segment
// by segment.
#include "driver/request/CsvImport.h"

#include <fmt/format.h>

#include "base/Logging.h"
#include "driver/protocol/Errors.h"
#include "driver/request/BatchErrors.h"
#include "driver/request/BindValues.h"
#include "driver/request/OstreldaRows.h"
#include "driver/request/RequestMessage.h"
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
// come to, the number of the first record whose outcome is still open, and
// why the import stops after a piece that stood (none while it goes on).
struct CsvImportRun {
  CsvImportRun(OstreldaRows& rowsImport, const sql::ContextPtr& ctxImport) : rows(rowsImport), ctx(ctxImport) {}

  OstreldaRows& rows;
  const sql::ContextPtr& ctx;
  BatchTally tally;
  int64_t nStart = 1;
  Error errStopped;

  // The error of records nFirst to nLast: "A failure occurred while VERB
  // rows F through L HOW", caused by errCause.
  Error failure(const Error& errCause, std::string_view sVerb, int64_t nFirst, int64_t nLast, std::string_view sHow);
  // Sends one piece (records nFirst to nLast; errRead: the parse errors
  // reported with it) and notes what became of it. True when nothing
  // further is to be sent.
  bool sendPiece(const BoundBatch& batch, size_t iBegin, size_t iEnd, int64_t nFirst, int64_t nLast,
                 const Error& errRead);
  // The gathered errors, followed by the error of the records from nFirst
  // on, which are not sent because of errStopped.
  Error stoppedAt(int64_t nFirst);
  // The import's pieces, segment by segment.
  Error importPieces();
};

Error CsvImportRun::failure(const Error& errCause, std::string_view sVerb, int64_t nFirst, int64_t nLast,
                            std::string_view sHow) {
  return rows.con().makeDriverErrorCode(errCause, 528, "A failure occurred while {} rows {} through {}{}", sVerb,
                                        nFirst, nLast, sHow);
}

Error CsvImportRun::stoppedAt(int64_t nFirst) {
  return chainErrors(tally.err, rows.con().makeDriverErrorCode(errStopped, 528,
                                                               "A failure occurred while executing row {} of a batch "
                                                               "request and the remaining batch request failed.",
                                                               nFirst));
}

bool CsvImportRun::sendPiece(const BoundBatch& batch, size_t iBegin, size_t iEnd, int64_t nFirst, int64_t nLast,
                             const Error& errRead) {
  ostreldaConnection& c = rows.con();
  rows.resetStatementFacts();
  const bool bInTransactionBefore = c.inTransaction();
  const Error errExec = rows.executeSQLRequest(ctx, batch.rows(iBegin, iEnd), batch.aMetadata, iEnd - iBegin);
  PieceVerdict verdict = tally.judge(rows, ctx, errExec, bInTransactionBefore);
  switch (verdict.fate) {
    case PieceFate::UndidBatch:
      // Every record from the first is gone with the transaction: that comes first.
      tally.err = chainErrors(failure(errExec, "executing", 1, nLast, " and the entire batch request failed."),
                              tally.err);
      return true;
    case PieceFate::NotKnown:
      tally.err = chainErrors(notKnownBatchError(rows, uint64_t(nFirst), uint64_t(nLast), errExec,
                                                 " The records after them were not sent."),
                              tally.err);
      return true;
    case PieceFate::Undone:
      tally.err = chainErrors(tally.err, failure(chainErrors(errExec, errRead), "executing", nFirst, nLast,
                                                 " and the remaining rows in the batch request failed"));
      return true;
    case PieceFate::FailedAlone:
      tally.err = chainErrors(tally.err, failure(chainErrors(errExec, errRead), "executing", nFirst, nLast,
                                                 " of a batch request and none of these rows were inserted."));
      break;
    case PieceFate::Stored:
      if (errRead) {
        tally.err = chainErrors(tally.err,
                                failure(errRead, "reading", nStart, nLast,
                                        " from a batch file and one or more of these rows were not inserted. "
                                        "Details of the failures can be found in this error message."));
      }
      break;
  }
  Error errRelease = verdict.bGoOn ? rows.releaseSegmentResponse() : Error();
  if (!errRelease && verdict.bGoOn) return false;
  // The piece stands as its answer says; the records after it are not sent.
  errStopped = errRelease ? errRelease : errExec && !wasInterrupted(ctx) ? errExec : stoppedBatchCause(rows, ctx);
  return false;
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
    // The last piece stood; the cancel (or the lost connection) stops the rest.
    if (errStopped && bRecords) return stoppedAt(nStart);
    if (errRead && !seg.bParseError) return c.makeDriverErrorCode(tally.err, 541, "Read error: {}", errRead.text());
    if (!bRecords) {
      // The end of the file, or a reader that makes no progress.
      if (!errRead || nLast <= nBefore) return chainErrors(tally.err, errRead);
      tally.err = chainErrors(tally.err, failure(errRead, "reading", nStart, nLast,
                                                 " from a batch file and one or more of these rows were not "
                                                 "inserted. Details of the failures can be found in this error "
                                                 "message."));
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
      if (errStopped) return stoppedAt(nFirst);
      // Parse errors of the segment are reported with its last piece, over
      // all of its records when that piece went in.
      if (sendPiece(*batch, a[i], a[i + 1], nFirst, nPieceLast, bLastPiece ? errRead : Error())) return tally.err;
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
