/*
 * Defines four process-wide patterns as constant-initialized StartupPattern objects, so each
 * exported pointer is fixed before any code runs. startupBasePatterns compiles them, then runs the
 * call-stack step through runStartupStep, so a throw there is recorded as a start-up failure.
 */
#include "base/Patterns.h"

#include "base/CallStack.h"
#include "base/Startup.h"

namespace ostrelda {
namespace {

constinit StartupPattern g_nonAlphaNumeric("regexNonAlphaNumeric", R"([\W])");
constinit StartupPattern g_backslashAsterisk("regexBackslashAsterisk", R"(\\\*)");
constinit StartupPattern g_nonDigits("reNonDigits", R"(\D+)");
constinit StartupPattern g_whiteSpace("reWhiteSpace", R"(\s+)");

}  // namespace

constinit const re2::RE2* const regexNonAlphaNumeric = g_nonAlphaNumeric.get();
constinit const re2::RE2* const regexBackslashAsterisk = g_backslashAsterisk.get();
constinit const re2::RE2* const reNonDigits = g_nonDigits.get();
constinit const re2::RE2* const reWhiteSpace = g_whiteSpace.get();

void startupBasePatterns() {
  for (StartupPattern* p : {&g_nonAlphaNumeric, &g_backslashAsterisk, &g_nonDigits, &g_whiteSpace}) p->compile();
  runStartupStep("call stack", initCallStack);  // the call-chain reader of the error texts
}

}  // namespace ostrelda
