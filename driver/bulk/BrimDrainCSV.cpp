#include "driver/bulk/BrimDrainCSV.h"

#include <atomic>

#include <fmt/format.h>

#include "base/Logging.h"
#include "driver/bulk/BulkWarnings.h"
#include "driver/bulk/CsvFormat.h"
#include "driver/bulk/FileExporter.h"
#include "driver/protocol/Errors.h"
#include "driver/request/NativeSQL.h"
#include "driver/request/OstreldaRows.h"
#include "driver/session/OstreldaConnection.h"

namespace ostrelda {

namespace {

// A field delimiter of the request, or the connection's when it has none.
std::string_view delimiterOr(const std::string& s, const std::string& sConnection) {
  return s.empty() ? std::string_view(sConnection) : std::string_view(s);
}

// Keys of the exports' lent exporters: distinct within the process.
uint64_t nextExporterKey() {
  static std::atomic<uint64_t> s_uNext{1};
  return s_uNext.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

brimDrainManagerCSV::brimDrainManagerCSV(std::shared_ptr<OstreldaRows> appRows)
    : brimDrainManagerBase(std::move(appRows)), m_sExporterKey(fmt::format("export{}", nextExporterKey())) {
  // On a data session the request writes its rows into the file through the
  // exporter that the job lends that session under its key. Neither the
  // application's SQL nor the file's path travels inside the escape, so no
  // text of theirs (a line comment, a parenthesis) can end it early.
  m_sReceiveText += fmt::format("{{fn ostrelda_set_file_exporter({})}}", m_sExporterKey);
}

brimDrainManagerCSV::~brimDrainManagerCSV() = default;

std::string brimDrainManagerCSV::String() const {
  return fmt::format("bdrCSVManager={} key={} {}", fmt::ptr(this), m_sSelectStmt, m_appRows->String());
}

Error brimDrainManagerCSV::construct(const sql::ContextPtr& ctx) {
  const OstreldaRowsSettings& app = m_appRows->settings();
  if (Error err = checkFieldDelimiters(*m_appCon, delimiterOr(app.m_sFieldQuote, m_appCon->params().M_sFieldQuote),
                                       delimiterOr(app.m_sFieldSeparator, m_appCon->params().M_sFieldSeparator))) {
    return err;
  }
  return brimDrainManagerBase::construct(ctx);
}

Error brimDrainManagerCSV::refuseColumn(const columnMetadata& c, size_t iColumn) const {
  const uint16_t u = c.M_uCookedDataType;
  if (u != 688 && u != 692 && u != 696) return Error();  // VARBYTE, BYTE, LONG VARBYTE
  const std::string sText = std::string(kText533) + " when exporting to a csv file";
  return makeBulkErrorText(*m_appCon, 533,
                           fillBulkText(sText, {c.M_sTypeName, bulkArg(u), bulkArg(iColumn), c.M_sDatabaseName,
                                                c.M_sObjectName}));
}

Error brimDrainManagerCSV::executeSelect(std::vector<sql::Value> aBindValues, const sql::ContextPtr& ctx) {
  OST_TRACE_LOG(m_appCon->logMask(), "> enter executeSelect {}", String());
  Error err = [&]() -> Error {
    if (Error e = connectBrimDrain(ctx)) return e;
    if (Error e = beginBrimDrain(std::move(aBindValues), ctx)) return e;
    return writeExportedData(ctx);
  }();
  OST_TRACE_LOG(m_appCon->logMask(), "< leave executeSelect {} err={}", String(), err.text());
  return err;
}

Error brimDrainManagerCSV::writeExportedData(const sql::ContextPtr& ctx) {
  for (;;) {
    Error err = exportStatement(ctx);
    if (sql::IsEndOfData(err)) return Error();
    if (err) return err;
  }
}

void brimDrainManagerCSV::lendExporter(bool bLend) {
  std::shared_ptr<const lentFileExporter> lent;
  if (bLend) {
    lent = std::make_shared<const lentFileExporter>(m_sExporterKey, m_fileExporter, kFileTypeCSV, m_sExportPathName);
  }
  for (auto& c : m_brimdrainCon) {
    if (c) c->lend(lent);
  }
  if (bLend) return;
  for (auto& r : m_brimdrainRows) {
    if (r) r->dropFileExporter();
  }
}

Error brimDrainManagerCSV::exportStatement(const sql::ContextPtr& ctx) {
  initStatementBlock();
  if (Error err = checkStatementDescription()) return err;
  initBindMetadata();
  const std::string sPath = getExportFilePathName(m_sExportPathName, m_nColumnMetadataIndex);
  Result<std::shared_ptr<fileExporter>> made = m_appRows->createFileExporter(
      sPath, m_asColumnNames[size_t(m_nColumnMetadataIndex)],
      delimiterOr(m_appRows->settings().m_sFieldSeparator, m_appCon->params().M_sFieldSeparator),
      delimiterOr(m_appRows->settings().m_sFieldQuote, m_appCon->params().M_sFieldQuote));
  if (!made) return chainErrors(made.error(), closeBrimDrain(ctx));
  m_fileExporter = std::move(made).value();
  OST_DEBUG_LOG(m_appCon->logMask(), "BrimDrain into {} statement {} blocks {}", sPath, m_uStmtNumber, m_uBlkCount);
  lendExporter(true);
  const Error err = receiveStatementBlocks(ctx);
  lendExporter(false);
  const bool bWriteFailed = m_fileExporter->writeFailed();
  const int64_t nRows = m_fileExporter->rowsWritten();
  const Error errClose = m_fileExporter->close();
  m_fileExporter.reset();
  // Cut short by an exchange of the job (a cancel, the time limit, a lost
  // connection, the database's failure): the file holds the rows of the
  // blocks read before, the last of them perhaps in part, each row whole.
  // A failed write says so itself (and the close repeats it).
  if (err && !bWriteFailed) return incompleteExportFileError(*m_appCon, err, errClose, sPath, nRows, !m_noSpoolEnabled);
  if (err) return err;
  // The file's last records reach it only when it is closed: a failure there
  // (a full disk) leaves the file short, which is never a success.
  if (errClose) return m_appCon->makeDriverError(errClose, "The export file {} could not be written whole", sPath);

  // On to the next statement, without the control rows' cursor reaching
  // into the job (its fake result set, if any, carries nothing to write).
  std::shared_ptr<brimDrainManager> attached = m_controlRows->detachExportJob();
  Error errNext = nextExportResultSet(ctx);
  if (!errNext) errNext = m_controlRows->NextResultSet();
  m_controlRows->attachExportJob(std::move(attached));
  return errNext;
}

Error brimDrainManagerCSV::receiveStatementBlocks(const sql::ContextPtr& ctx) {
  const auto sessionInUse = [&]() {
    for (size_t i = 0; i < roundWidth(); ++i) {
      if (!m_brimdrainRowsSkip[i]) return true;
    }
    return false;
  };
  while (m_uBlkNumberReceive <= m_uBlkCount && sessionInUse()) {
    const uint64_t uBefore = m_uBlkNumberReceive;
    if (Error err = requestResults(ctx)) return err;
    if (Error err = receiveResults(ctx)) return err;
    // Every round receives a block or an end of blocks; one that does not
    // would repeat for ever.
    if (m_uBlkNumberReceive == uBefore) {
      return m_appCon->makeDriverError(Error(), "BrimDrain received no block of statement {} in a round",
                                       m_uStmtNumber);
    }
  }
  return Error();
}

Error brimDrainManagerCSV::nextExportResultSet(const sql::ContextPtr& ctx) {
  copyColMDToControlRows();
  return brimDrainManagerBase::nextExportResultSet(ctx);
}

Error brimDrainManagerCSV::nextExportRow(std::span<sql::Value>) { return sql::EndOfData(); }

}  // namespace ostrelda
