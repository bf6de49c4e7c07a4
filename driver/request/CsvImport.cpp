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
// come to, and the number of the first record of the segment being sent.
struct CsvImportRun {
  CsvImportRun(OstreldaRows& rowsImport, const sql::ContextPtr& ctxImport)
      : rows(rowsImport), ctx(ctxImport), tally(rowsImport, RowNumbering::FileRecords) {}

  OstreldaRows& rows;
  const sql::ContextPtr& ctx;
  BatchTally tally;
  int64_t nStart = 1;

  // Sends one piece (records nFirst to nLast) and notes what became of it.
  // True when the next piece may go.
  bool sendPiece(const BoundBatch& batch, size_t iBegin, size_t iEnd, int64_t nFirst, int64_t nLast);
  // An import that errEnd ends at record nFirst: errEnd is the call's error
  // (before what the reader refused) when nothing was sent; else the
  // records from nFirst on are not sent.
  Error endedAt(int64_t nFirst, const Error& errEnd);
  // The import's pieces, segment by segment; the error of the call besides
  // what its record names of the records (CallReport.h, R4).
  Error importPieces();
};

bool CsvImportRun::sendPiece(const BoundBatch& batch, size_t iBegin, size_t iEnd, int64_t nFirst, int64_t nLast) {
  rows.resetStatementFacts();
  (void)rows.executeSQLRequest(ctx, batch.rows(iBegin, iEnd), batch.aMetadata, iEnd - iBegin,
                               {uint64_t(nFirst), uint64_t(nLast)});
  // The file may hold more: no piece is known to be the last.
  return tally.settlePiece(ctx, uint64_t(nFirst), uint64_t(nLast), false);
}

Error CsvImportRun::endedAt(int64_t nFirst, const Error& errEnd) {
  if (!tally.sentAny()) return errEnd;
  tally.noteNotSent(uint64_t(nFirst), errEnd);
  return Error();
}

Error CsvImportRun::importPieces() {
  ostreldaConnection& c = rows.con();
  const importFileOps* ops = getImportFileOps();
  importSegment seg;
  // The last record of the piece that stopped the import at the end of a
  // segment: whether the file holds records after it is read next.
  int64_t nStoppedAfter = 0;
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
    if (nStoppedAfter != 0) {
      // At the end of the file the records named to its end are those up
      // to the piece that stopped the import.
      if (!errRead && nLast <= nBefore) tally.setLastRow(uint64_t(nStoppedAfter));
      return Error();
    }
    if (errRead && !seg.bParseError) {
      return endedAt(nStart, c.makeDriverErrorCode(Error(), 541, "Read error: {}", errRead.text()));
    }
    if (!bRecords) {
      // The end of the file, or a reader that makes no progress.
      if (!errRead || nLast <= nBefore) {
        tally.setLastRow(uint64_t(nBefore));
        return errRead;
      }
      tally.noteNotRead(uint64_t(nStart), uint64_t(nLast), errRead);
      nStart = nLast + 1;
      continue;
    }
    const std::vector<int64_t> anRecords = std::move(seg.anRecordNumbers);
    const auto recordAt = [&](size_t r) { return r < anRecords.size() ? anRecords[r] : nLast; };
    Result<BoundBatch> batch = validateImportedFileValues(rows, std::move(seg.rows));
    if (!batch) return endedAt(nStart, batch.error());
    if (Error err = validateBindLayout(rows, batch->aMetadata)) return endedAt(nStart, err);
    const uint64_t uOverhead = rows.requestOverheadBytes(batch->aMetadata);
    // A request text that alone is too large fails every piece: none is sent.
    if (Error errSize = checkRequestSize(c, uOverhead)) return endedAt(nStart, errSize);
    // The segment's rows go in pieces whose encoded size fits one request
    // message, cut as a batch is.
    const std::vector<size_t> a =
        calculateBatchSegmentSizes(*batch, rows.bindParcelForm(), uOverhead, rows.requestLimit());
    bool bGoOn = true;
    for (size_t i = 0; bGoOn && i + 1 < a.size(); ++i) {
      const bool bLastPiece = i + 2 == a.size();
      const int64_t nFirst = i == 0 ? nStart : recordAt(a[i] - 1) + 1;
      const int64_t nPieceLast = bLastPiece ? nLast : recordAt(a[i + 1] - 1);
      bGoOn = sendPiece(*batch, a[i], a[i + 1], nFirst, nPieceLast);
      if (!bGoOn && bLastPiece) nStoppedAfter = nPieceLast;
    }
    // The records the reader refused are named over the whole segment.
    if (errRead) tally.noteNotRead(uint64_t(nStart), uint64_t(nLast), errRead);
    // Records of the segment after the piece that stopped the import.
    if (!bGoOn && nStoppedAfter == 0) return Error();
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
