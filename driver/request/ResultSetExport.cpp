// CSV export of result sets: one file per result set of a request, each
// with a header record of column names.
#include "driver/request/ResultSetExport.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/Logging.h"
#include "base/Text.h"
#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Errors.h"
#include "driver/request/BrimManagers.h"
#include "driver/request/CallReport.h"
#include "driver/request/OstreldaRows.h"
#include "driver/session/OstreldaConnection.h"

namespace ostrelda {

namespace {

constexpr int kFileTypeCSV = 1;
constexpr uint16_t kWarningNoResultSet = 547;

// Set by the start-up step before any request runs; read only afterwards.
exportFileOps g_exportFileOps{};
bool g_bExportFileOps = false;

}  // namespace

void registerExportFileOps(const exportFileOps& ops) {
  g_exportFileOps = ops;
  g_bExportFileOps = ops.open != nullptr && ops.exportRecord != nullptr && ops.close != nullptr;
}

const exportFileOps* getExportFileOps() { return g_bExportFileOps ? &g_exportFileOps : nullptr; }

std::string getExportFilePathName(const std::string& sExportPathName, int nFileExporterResultSet) {
  if (nFileExporterResultSet < 1 || sExportPathName.empty()) return sExportPathName;
  // The extension is the file's own: a dot in a folder's name, or the dots
  // that begin a hidden file's name, are no extension, so every name stays
  // in the folder of the first file.
  const std::string_view sPath = sExportPathName;
  const size_t uName = sPath.rfind('/') + 1;  // 0 without a folder
  const size_t uDot = sPath.rfind('.');
  const size_t uStem = sPath.find_first_not_of('.', uName);
  if (uDot == std::string_view::npos || uDot < uName || uStem == std::string_view::npos || uDot < uStem) {
    return fmt::format("{}_{}", sPath, nFileExporterResultSet);
  }
  return fmt::format("{}_{}{}", sPath.substr(0, uDot), nFileExporterResultSet, sPath.substr(uDot));
}

Error incompleteExportFileError(ostreldaConnection& c, const Error& errCut, const Error& errClose,
                                const std::string& sPath, int64_t nRows, bool bFirstRows) {
  const VersionTextScope scopeVersion(c.versionText());
  return makeIncompleteExportFileError(c.sessionNumber(), errCut, errClose, sPath, nRows, bFirstRows);
}

Result<std::shared_ptr<fileExporter>> OstreldaRows::createFileExporter(const std::string& sExportPathName,
                                                                       const std::vector<std::string>& asColumnNames,
                                                                       std::string_view sFieldSeparator,
                                                                       std::string_view sFieldQuote) {
  ostreldaConnection& c = con();
  m_bExportFileOpened = true;
  const exportFileOps* ops = getExportFileOps();
  if (ops == nullptr) {
    return c.makeDriverError(Error(), "Escape function OSTRELDA_WRITE_CSV is not available in this build");
  }
  Result<std::shared_ptr<fileExporter>> exporter =
      ops->open(sExportPathName, kFileTypeCSV, sFieldSeparator, sFieldQuote);
  if (!exporter) {
    return c.makeDriverErrorCode(exporter.error(), 548, "Escape function OSTRELDA_WRITE_CSV specifies an inaccessible file {}",
                                 sExportPathName);
  }
  std::vector<sql::Value> aHeader;
  aHeader.reserve(asColumnNames.size());
  for (const std::string& sName : asColumnNames) aHeader.emplace_back(sName);
  if (Error err = ops->exportRecord(**exporter, aHeader, 0, false)) {
    (void)ops->close(**exporter);  // its own error adds nothing to the write error
    return err;
  }
  return exporter;
}

Error OstreldaRows::exportResultSet(bool bPartitionBrimDrain, int nResultSet) {
  ostreldaConnection& c = con();
  OST_TRACE_LOG(c.logMask(), "> enter exportResultSet {} bPartitionBrimDrain={} nResultSet={}", String(),
                bPartitionBrimDrain, nResultSet);
  Error err;
  OST_TRACE_LEAVE(c.logMask(), "< leave exportResultSet {} err={}", String(), err.text());
  err = [&]() -> Error {
    if (!bPartitionBrimDrain && !resultSetExpected(m_uActivityType)) {
      if (!m_bFakeResultSets || m_nFakeState != 1) return Error();
      // The fake row of the statement goes to the file, carrying the warning.
      m_uWarningCode = kWarningNoResultSet;
      m_sWarningMsg = formatStackTrace(
          "",
          "[Version {}] [Session {}] [Ostrelda SQL Driver] [Warning {}] No result set was produced for statement {} "
          "(activity type '{}').\u00a0Cannot export results to file {}.",
          getVersionNumber(), c.sessionNumber(), kWarningNoResultSet, m_uStatementNumber,
          activityType(m_uActivityType), m_sExportPathName);
    }
    if (Error errColumns = checkExportedColumns()) return errColumns;
    const exportFileOps* ops = getExportFileOps();
    const std::vector<std::string> asNames = Columns();
    std::shared_ptr<fileExporter> exporter = m_exporter;
    const bool bOwn = !exporter;
    if (bOwn) {
      Result<std::shared_ptr<fileExporter>> opened = createFileExporter(
          getExportFilePathName(m_sExportPathName, nResultSet - 1), asNames, m_sFieldSeparator, m_sFieldQuote);
      if (!opened) return opened.error();
      exporter = std::move(opened).value();
      m_exporter = exporter;
      ops = getExportFileOps();
    }
    // The rows written, and whether reading them failed (the file then ends early).
    ExportProgress progress;
    Error errRows = [&]() -> Error {
      if (ops == nullptr) {
        return c.makeDriverError(Error(), "Escape function OSTRELDA_WRITE_CSV is not available in this build");
      }
      if (bOwn && directExportAllowed(*ops)) return exportRecordsDirect(*ops, *exporter, progress);
      std::vector<sql::Value> aRow(asNames.size());
      for (;; ++progress.nRows) {
        if (Error errNext = Next(aRow)) {
          progress.bReadFailed = !sql::IsEndOfData(errNext);
          return progress.bReadFailed ? errNext : Error();
        }
        if (Error errWrite = ops->exportRecord(*exporter, aRow, progress.nRows + 1, false)) return errWrite;
      }
    }();
    if (bOwn) {
      m_exporter.reset();
      const Error errClose = ops->close(*exporter);
      // Cut short by the request (a cancel, a time-out, a lost connection,
      // the database's failure): the file holds the whole rows before, and
      // its line comes first in what the call reports (CallReport.h, R5).
      if (progress.bReadFailed) {
        m_record.exportFile = ExportFileFacts{getExportFilePathName(m_sExportPathName, nResultSet - 1),
                                              progress.nRows, errRows, errClose};
        return errRows;
      }
      if (!errRows) errRows = errClose;
    }
    return errRows;
  }();
  return err;
}

void OstreldaRows::noteUnopenedExportFile(const Error& err) {
  // A bulk export's data session writes into the file its job lent.
  if (!err || !m_bExportFileChecked || m_bExportFileOpened || m_fileExporter) return;
  struct stat st {};
  if (::stat(m_sExportPathName.c_str(), &st) != 0) return;
  ExportFileFacts f;
  f.sPath = m_sExportPathName;
  f.bNeverOpened = true;
  f.bEmpty = st.st_size == 0;
  m_record.exportFile = std::move(f);
}

bool OstreldaRows::directExportAllowed(const exportFileOps& ops) const {
  if (ops.exportRecordBytes == nullptr || m_nFakeState != 0 || m_brimdrainManager || con().hasDebugLog() ||
      m_rowDecode.plan.bTyped) {
    return false;
  }
  // Byte strings are refused or, for locators, replaced by the text they
  // point to; Next makes those checks.
  for (const columnMetadata& md : m_aColumnMetadata) {
    if (plainFormOfType(md.M_uCookedDataType) == PlainForm::ByteString) return false;
  }
  return true;
}

Error OstreldaRows::exportRecordsDirect(const exportFileOps& ops, fileExporter& exporter, ExportProgress& progress) {
  ostreldaConnection& c = con();
  for (;;) {
    // The whole rows of the held message in one run, when the current
    // parcel begins them.
    if (ops.exportRecordRun != nullptr && !m_abyCurrentParcelHeader.empty() && !errorIsReallyWarning(m_uWarningCode) &&
        cookedParcelFlavor(m_abyCurrentParcelHeader) == PCLRECORD) {
      if (m_rowDecode.plan.aColumns.size() != m_aColumnMetadata.size()) rebuildDecodePlan();
      RecordFault fault;
      std::span<const uint8_t> abyRest = m_abyCurrentParcelHeader;
      Error errWrite = ops.exportRecordRun(exporter, m_rowDecode.plan, abyRest, fault, progress.nRows);
      m_abyCurrentParcelHeader = abyRest;
      if (fault) {
        progress.bReadFailed = true;
        return recordFaultError(fault, m_rowDecode.plan, c.origin());
      }
      if (errWrite) return errWrite;
    }
    // One row, which may go on in the next message.
    const DecodePlan* pPlan = nullptr;
    std::span<const uint8_t> abyRow;
    if (Error err = nextRecord(pPlan, abyRow)) {
      progress.bReadFailed = !sql::IsEndOfData(err);
      return progress.bReadFailed ? err : Error();
    }
    // A record that cannot be read is refused before any of it is written,
    // as Next refuses it.
    if (RecordFault fault = checkRecord(*pPlan, abyRow)) {
      progress.bReadFailed = true;
      return recordFaultError(fault, *pPlan, c.origin());
    }
    if (Error err = ops.exportRecordBytes(exporter, *pPlan, abyRow)) return err;
    ++progress.nRows;
  }
}

Error OstreldaRows::exportResultSets() {
  ostreldaConnection& c = con();
  if (equalFoldAscii(c.params().M_sPartition, "EXPORT")) return exportResultSet(true, 0);
  for (int n = 0;;) {
    if (resultSetExpected(m_uActivityType) || (m_bFakeResultSets && m_nFakeState == 1)) ++n;
    if (Error err = exportResultSet(false, n)) return err;
    if (Error err = NextResultSet()) return sql::IsEndOfData(err) ? Error() : err;
  }
}

}  // namespace ostrelda
