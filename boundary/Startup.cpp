#include "boundary/Startup.h"

#include <array>

#include "base/Patterns.h"
#include "base/Startup.h"
#include "boundary/HandleMaps.h"
#include "boundary/Out.h"
#include "driver/cert/CertHooks.h"
#include "driver/net/HttpUtil.h"
#include "driver/protocol/Errors.h"
#include "driver/bulk/BrimFillConnections.h"
#include "driver/bulk/FileExporter.h"
#include "driver/request/OstreldaRows.h"
#include "driver/request/ResultSetExport.h"
#include "driver/session/CopDiscovery.h"
#include "driver/session/OstreldaConnection.h"

namespace ostrelda {
namespace {

// The CSV writer of the bulk layer serves the request layer's export of
// result sets.
void startupResultSetExport() {
  registerExportFileOps(exportFileOps{
      [](const std::string& sPath, int nFileType, std::string_view sSep,
         std::string_view sQuote) -> Result<std::shared_ptr<fileExporter>> {
        Result<std::unique_ptr<fileExporter>> r = newFileExporter(sPath, nFileType, sSep, sQuote);
        if (!r) return r.error();
        return std::shared_ptr<fileExporter>(std::move(r).value());
      },
      [](fileExporter& e, std::span<const sql::Value> aRecord, int64_t nRow, bool bBrimDraining) {
        return e.exportRecord(aRecord, nRow, bBrimDraining);
      },
      [](fileExporter& e) { return e.close(); },
  });
}

constexpr std::array<StartupStep, 11> kStartupSteps = {{
    {"base patterns", startupBasePatterns},
    {"error-code pattern", initErrorCodePattern},
    {"net patterns", startupNetPatterns},
    {"certificate checks", startupCertChecks},
    {"host-name rotations", startupHostNameRotations},
    {"request execution", startupRequestExecution},
    {"result-set export", startupResultSetExport},
    {"bulk load", startupBrimFill},
    {"driver registration", startupDriverRegistration},
    {"boundary handle maps", startupBoundaryHandleMaps},
    {"error text reserve", prepareErrorReserve},
}};

// Start-up at load time, before any exported function can be called.
__attribute__((constructor)) void startAtLoad() { ensureStarted(); }

}  // namespace

void ensureStarted() noexcept { runStartupOnce(kStartupSteps); }

Error startupError() noexcept {
  ensureStarted();
  return startupFailure();
}

}  // namespace ostrelda
