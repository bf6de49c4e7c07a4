// The library's start-up: every process-wide step, named explicitly.
//
// ensureStarted() runs these steps once per process, in this order, through
// the gate of base/Startup.h, and returns only when all have finished:
//   1. base: the compiled patterns of the base layer and the call-chain
//      reader                                   startupBasePatterns
//   2. protocol: regexErrorCode of the error texts   initErrorCodePattern
//   3. net: regexHttpHeader                      startupNetPatterns
//   4. session: the host-name rotation map       startupHostNameRotations
//   5. request: the rows-handle map and the rows factory   startupRequestExecution
//   6. the registration of the driver            startupDriverRegistration
//   7. the boundary's two handle maps            startupBoundaryHandleMaps
//   8. the reserve text for an error whose text cannot be allocated
//                                                prepareErrorReserve
// Constant tables (TLS, object identifiers, value kinds, platform texts) are
// compile-time data and need no step. A unit that has process-wide objects to
// build declares its step in its own header and is added to this list.
//
// A load-time constructor calls ensureStarted() when the library is loaded;
// every exported function calls it again first (cheap once done).
#pragma once

#include "base/Error.h"

namespace ostrelda {

// Runs all start-up steps once per process; every later call returns at once.
void ensureStarted() noexcept;

// None when every step succeeded; else the error of the first failed step
// ("Driver start-up failed: ..."). Valid after ensureStarted().
Error startupError() noexcept;

}  // namespace ostrelda
