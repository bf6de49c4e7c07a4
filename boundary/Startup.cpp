/*
 * Connects the bulk layer's CSV exporter and importer to the request layer by registering tables
 * of callbacks, then lists every start-up step in order and runs them through runStartupOnce.
 * Start-up is triggered by a load-time constructor and also by ensureStarted, which each public
 * entry can call. startupError makes sure start-up has been attempted before it reports any
 * failure.
 */
#include "boundary/Startup.h"

#include <array>
#include <typeinfo>

#include <fmt/format.h>

#include "base/Patterns.h"
#include "base/Startup.h"
#include "boundary/HandleMaps.h"
#include "boundary/Out.h"
#include "boundary/RecordCsv.h"
#include "driver/cert/CertHooks.h"
#include "driver/net/HttpUtil.h"
#include "driver/protocol/Errors.h"
#include "driver/bulk/BrimFillConnections.h"
#include "driver/bulk/BrimDrain.h"
#include "driver/bulk/FileExporter.h"
#include "driver/bulk/FileImporter.h"
#include "driver/request/CsvImport.h"
#include "driver/request/OstreldaRows.h"
#include "driver/request/ResultSetExport.h"
#include "driver/session/CopDiscovery.h"
#include "driver/session/OstreldaConnection.h"

namespace ostrelda {
namespace {

// The CSV writer of the bulk layer serves the request layer's export of
// result sets.
void startupResultSetExport() {
  // The table's entries, in order: open a file, export a row of values, close, write one record as
  // CSV, and write a run of records as CSV.
  registerExportFileOps(exportFileOps{
      [](const std::string& sPath, int nFileType, std::string_view sSep,
         std::string_view sQuote) -> Result<std::shared_ptr<fileExporter>> {
        // newFileExporter yields a unique_ptr, which is moved into the shared_ptr the ops table
        // expects.
        Result<std::unique_ptr<fileExporter>> r = newFileExporter(sPath, nFileType, sSep, sQuote);
        if (!r) return r.error();
        return std::shared_ptr<fileExporter>(std::move(r).value());
      },
      [](fileExporter& e, std::span<const sql::Value> aRecord, int64_t nRow, bool bBrimDraining) {
        return e.exportRecord(aRecord, nRow, bBrimDraining);
      },
      [](fileExporter& e) { return e.close(); },
      [](fileExporter& e, const DecodePlan& plan, std::span<const uint8_t> abyRow) -> Error {
        // open makes only CSV exporters.
        if (typeid(e) != typeid(fileExporterCSV)) return Error::make("the export file is not a CSV file");
        // The static_cast relies on the typeid check above, which matches the exact type
        // fileExporterCSV and no class derived from it.
        return writeRecordCsv(static_cast<fileExporterCSV&>(e), plan, abyRow);
      },
      [](fileExporter& e, const DecodePlan& plan, std::span<const uint8_t>& abyParcels, RecordFault& fault,
         int64_t& nWritten) -> Error {
        if (typeid(e) != typeid(fileExporterCSV)) return Error::make("the export file is not a CSV file");
        return writeRecordRunCsv(static_cast<fileExporterCSV&>(e), plan, abyParcels, fault, nWritten);
      },
  });
}

// The CSV reader of the bulk layer serves OSTRELDA_READ_CSV on an ordinary
// INSERT: each segment's fields become VARCHAR values that view the reader's
// segment, which the request keeps until the next one.
Error importSegmentOf(fileImporter& importer, uint32_t nMaxSize, importSegment& out) {
  // The segment storage is made on the first call and reused after that. The rows built from it
  // view its bytes, so it has to live until the next segment.
  if (!out.pStorage) out.pStorage = std::make_shared<batchSegment>();
  batchSegment& seg = *static_cast<batchSegment*>(out.pStorage.get());
  // The error is held rather than returned at once, so the last record number and the parse flag
  // are still reported for a failed read.
  Error err = importer.getBatchSegment(nMaxSize, false, seg);
  out.nLastRecordProcessed = seg.m_nLastRecordProcessed;
  out.bParseError = seg.m_bParseError;
  // If the rows cannot be built, the parse flag is cleared and that error wins over err.
  // anRecordNumbers is then left as the previous call set it.
  if (Error errRows = importedRowsOf(seg, out.rows)) {
    out.bParseError = false;
    return errRows;
  }
  // One record number per row, in the segment's row order.
  out.anRecordNumbers.resize(seg.size());
  for (size_t r = 0; r < seg.size(); ++r) out.anRecordNumbers[r] = seg.recordNumber(r);
  return err;
}

void startupCsvImport() {
  registerImportFileOps(importFileOps{
      [](const std::string& sPath, int nFileType, std::string_view sSep,
         std::string_view sQuote) -> Result<std::shared_ptr<fileImporter>> {
        Result<std::unique_ptr<fileImporter>> r = newFileImporter(sPath, nFileType, sSep, sQuote);
        if (!r) return r.error();
        return std::shared_ptr<fileImporter>(std::move(r).value());
      },
      importSegmentOf,
      [](fileImporter& i) { return i.close(); },
  });
}

// The steps run in this order, and the array's size must equal the number of entries.
constexpr std::array<StartupStep, 13> kStartupSteps = {{
    {"base patterns", startupBasePatterns},
    {"error-code pattern", initErrorCodePattern},
    {"net patterns", startupNetPatterns},
    {"certificate checks", startupCertChecks},
    {"host-name rotations", startupHostNameRotations},
    {"request execution", startupRequestExecution},
    {"result-set export", startupResultSetExport},
    {"bulk load", startupBrimFill},
    {"CSV import", startupCsvImport},
    {"bulk export", startupBrimDrain},
    {"driver registration", startupDriverRegistration},
    {"boundary handle maps", startupBoundaryHandleMaps},
    {"error text reserve", prepareErrorReserve},
}};

// Start-up at load time, before any exported function can be called.
__attribute__((constructor)) void startAtLoad() { ensureStarted(); }

}  // namespace

void ensureStarted() noexcept { runStartupOnce(kStartupSteps); }

// Calling ensureStarted first means the failure reported comes from a start-up that has at least
// been attempted.
Error startupError() noexcept {
  ensureStarted();
  return startupFailure();
}

}  // namespace ostrelda
