#include "base/Patterns.h"

#include <mutex>

#include "base/CallStack.h"
#include "base/Startup.h"

namespace ostrelda {

const re2::RE2* regexNonAlphaNumeric = nullptr;
const re2::RE2* regexBackslashAsterisk = nullptr;
const re2::RE2* reNonDigits = nullptr;
const re2::RE2* reWhiteSpace = nullptr;

void startupBasePatterns() {
  static std::once_flag s_once;
  std::call_once(s_once, [] {
    regexNonAlphaNumeric = compilePattern("regexNonAlphaNumeric", R"([\W])");
    regexBackslashAsterisk = compilePattern("regexBackslashAsterisk", R"(\\\*)");
    reNonDigits = compilePattern("reNonDigits", R"(\D+)");
    reWhiteSpace = compilePattern("reWhiteSpace", R"(\s+)");
    runStartupStep("call stack", initCallStack);  // the call-chain reader of the error texts
  });
}

}  // namespace ostrelda
