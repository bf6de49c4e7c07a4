#include "boundary/Startup.h"

#include <array>

#include "base/Patterns.h"
#include "base/Startup.h"
#include "boundary/HandleMaps.h"
#include "boundary/Out.h"
#include "driver/net/HttpUtil.h"
#include "driver/protocol/Errors.h"
#include "driver/request/OstreldaRows.h"
#include "driver/session/CopDiscovery.h"
#include "driver/session/OstreldaConnection.h"

namespace ostrelda {
namespace {

constexpr std::array<StartupStep, 8> kStartupSteps = {{
    {"base patterns", startupBasePatterns},
    {"error-code pattern", initErrorCodePattern},
    {"net patterns", startupNetPatterns},
    {"host-name rotations", startupHostNameRotations},
    {"request execution", startupRequestExecution},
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
