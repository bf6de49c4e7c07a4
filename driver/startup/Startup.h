// The library's start-up gate.
//
// ensureStarted() runs every start-up step of the process exactly once, in
// this order, and returns only when all have finished (concurrent callers
// wait for the first):
//   1. the security library's tables            hook startupSecurityTables
//   2. the driver's step, ostreldaDriverStartup, which builds in order:
//        the CRL cache                           hook startupCrlCache
//        regexNonAlphaNumeric, regexBackslashAsterisk (G_sRuntime is constant)
//        the host-name rotation map              hook startupHostNameRotations
//        the bulk-load INSERT pattern            hook startupBrimFillPatterns
//        regexErrorCode and the call-chain reader (of the error texts)
//        the escape-syntax patterns              hook startupEscapePatterns
//        (TLS tables: constant data)
//        regexHttpHeader, (g_mapOIDs: constant), reNonDigits
//        the driver's rows-handle map            hook startupRowsHandleMap
//        reWhiteSpace
//        the big numbers                         hook startupBigNumbers
//        (value kinds and scan types: constant)
//   3. the registration of the driver            hook startupDriverRegistration
//   4. the boundary's two handle maps            hook startupBoundaryHandleMaps
//
// A load-time constructor calls ensureStarted() when the library is loaded;
// every exported function calls it again first (cheap once done).
//
// Hooks: each unit that has process-wide objects to build defines the hook
// named for it above (a plain function in namespace ostrelda). A hook that no
// unit defines is skipped, so units join the start-up simply by defining
// theirs. A hook runs before the dynamic initialisation of some other units
// may have happened: it must build what it fills itself (or use function-local
// statics) and must not rely on namespace-scope objects with constructors.
// A hook that throws is caught; the first such failure is kept as the
// start-up error and the remaining steps still run.
#pragma once

#include "base/Error.h"

namespace ostrelda {

// Runs all start-up steps once per process; every later call returns at once.
void ensureStarted() noexcept;

// None when every step succeeded; else the error of the first failed step
// ("Driver start-up failed: ..."). Valid after ensureStarted().
Error startupError() noexcept;

// The driver's own step (step 2 above). Called by ensureStarted(); tests may
// call it only through ensureStarted().
void ostreldaDriverStartup();

// Start-up hooks, defined by their owners (weak: an undefined hook is null).
[[gnu::weak]] void startupSecurityTables();
[[gnu::weak]] void startupCrlCache();
[[gnu::weak]] void startupHostNameRotations();
[[gnu::weak]] void startupBrimFillPatterns();
[[gnu::weak]] void startupEscapePatterns();
[[gnu::weak]] void startupRowsHandleMap();
[[gnu::weak]] void startupBigNumbers();
[[gnu::weak]] void startupDriverRegistration();
[[gnu::weak]] void startupBoundaryHandleMaps();

}  // namespace ostrelda
