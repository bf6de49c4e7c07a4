#include "driver/startup/Startup.h"

#include <exception>
#include <mutex>
#include <string_view>

#include <fmt/format.h>
#include <re2/re2.h>

#include "driver/protocol/Errors.h"
#include "driver/startup/DriverTables.h"
#include "base/CallStack.h"

namespace ostrelda {

const re2::RE2* regexNonAlphaNumeric = nullptr;
const re2::RE2* regexBackslashAsterisk = nullptr;
const re2::RE2* regexHttpHeader = nullptr;
const re2::RE2* reNonDigits = nullptr;
const re2::RE2* reWhiteSpace = nullptr;

namespace {

std::once_flag g_onceStartup;
Error g_errStartup;  // written only inside the once-call, read after it

void noteFailure(std::string_view sStep, std::string_view sWhy) {
  if (!g_errStartup) g_errStartup = Error::make(fmt::format("Driver start-up failed: {}: {}", sStep, sWhy));
}

// Runs one step; an absent hook is skipped, a throwing one is recorded.
void runStep(std::string_view sStep, void (*fnStep)()) {
  if (fnStep == nullptr) return;
  try {
    fnStep();
  } catch (const std::exception& e) {
    noteFailure(sStep, e.what());
  } catch (...) {
    noteFailure(sStep, "unknown failure");
  }
}

// Compiled once, kept for the life of the process. A pattern that does not
// compile is a program defect: it is recorded and the object (which then
// never matches) is still published, so readers never meet a null pointer.
const re2::RE2* compilePattern(std::string_view sName, std::string_view sPattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto* pRE = new re2::RE2(re2::StringPiece(sPattern.data(), sPattern.size()), opts);
  if (!pRE->ok()) noteFailure(sName, pRE->error());
  return pRE;
}

void startAll() {
  runStep("security library tables", startupSecurityTables);
  runStep("driver tables", ostreldaDriverStartup);
  runStep("driver registration", startupDriverRegistration);
  runStep("boundary handle maps", startupBoundaryHandleMaps);
}

// Start-up at load time, before any exported function can be called.
__attribute__((constructor)) void startAtLoad() { ensureStarted(); }

}  // namespace

void ostreldaDriverStartup() {
  runStep("CRL cache", startupCrlCache);
  regexNonAlphaNumeric = compilePattern("regexNonAlphaNumeric", R"([\W])");
  regexBackslashAsterisk = compilePattern("regexBackslashAsterisk", R"(\\\*)");
  runStep("host-name rotations", startupHostNameRotations);
  runStep("bulk-load patterns", startupBrimFillPatterns);
  runStep("error-code pattern", initErrorCodePattern);  // regexErrorCode, kept by the error texts
  runStep("call stack", initCallStack);                 // the call-chain reader of the error texts
  runStep("escape patterns", startupEscapePatterns);
  regexHttpHeader = compilePattern("regexHttpHeader", R"(^HTTP/[0-9.]+ ([0-9]+) (.*)$)");
  reNonDigits = compilePattern("reNonDigits", R"(\D+)");
  runStep("rows-handle map", startupRowsHandleMap);
  reWhiteSpace = compilePattern("reWhiteSpace", R"(\s+)");
  runStep("big numbers", startupBigNumbers);
}

void ensureStarted() noexcept {
  try {
    std::call_once(g_onceStartup, startAll);
  } catch (...) {
    // call_once itself failed (no thread support); nothing more can be done here.
  }
}

Error startupError() noexcept {
  ensureStarted();
  return g_errStartup;
}

}  // namespace ostrelda
