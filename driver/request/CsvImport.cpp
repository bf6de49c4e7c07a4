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

// The records of an import, named for what became of one of its pieces
// (records nFirst to nLast; errRead: the parse errors reported with it).
class ImportPieceNaming final : public PieceNaming {
 public:
  ImportPieceNaming(CsvImportRun& run, int64_t nFirst, int64_t nLast, const Error& errRead)
      : m_run(run), m_nFirst(nFirst), m_nLast(nLast), m_errRead(errRead) {}

  Error wholeRequest(const Error& errPiece) override {
    return m_run.failure(errPiece, "executing", 1, m_nLast, " and the entire batch request failed.");
  }
  Error notKnown(const Error& errPiece) override {
    return notKnownBatchError(m_run.rows, uint64_t(m_nFirst), uint64_t(m_nLast), errPiece,
                              " The records after them were not sent.");
  }
  Error notSentAfter(const Error&) override { return Error(); }  // said with the piece
  Error fromPieceOn(const Error& errPiece) override {
    return m_run.failure(chainErrors(errPiece, m_errRead), "executing", m_nFirst, m_nLast,
                         " and the remaining rows in the batch request failed");
  }
  Error failedAlone(const Error& errPiece) override {
    return m_run.failure(chainErrors(errPiece, m_errRead), "executing", m_nFirst, m_nLast,
                         " of a batch request and none of these rows were inserted.");
  }
  Error stored() override {
    if (!m_errRead) return Error();
    return m_run.failure(m_errRead, "reading", m_run.nStart, m_nLast,
                         " from a batch file and one or more of these rows were not inserted. Details of the "
                         "failures can be found in this error message.");
  }

 private:
  CsvImportRun& m_run;
  const int64_t m_nFirst, m_nLast;
  const Error& m_errRead;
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
  rows.resetStatementFacts();
  const Error errExec = rows.executeSQLRequest(ctx, batch.rows(iBegin, iEnd), batch.aMetadata, iEnd - iBegin);
  ImportPieceNaming naming(*this, nFirst, nLast, errRead);
  PieceStop stop = tally.settlePiece(rows, ctx, errExec, false, naming);
  if (stop.bGoOn) return false;
  // The records after the piece are named when they are read.
  if (stop.errStop) {
    errStopped = std::move(stop.errStop);
    return false;
  }
  return true;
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
