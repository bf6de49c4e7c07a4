// Process-wide compiled patterns of the base layer.
//
// Built once by startupBasePatterns() (the first step of start-up; calling it
// again does nothing) and never changed afterwards; null before that step.
#pragma once

namespace re2 {
class RE2;
}

namespace ostrelda {

extern const re2::RE2* regexNonAlphaNumeric;    // "[\W]"
extern const re2::RE2* regexBackslashAsterisk;  // "\\\*"
extern const re2::RE2* reNonDigits;             // "\D+"
extern const re2::RE2* reWhiteSpace;            // "\s+"

// Compiles the patterns above and creates the call-chain reader.
void startupBasePatterns();

}  // namespace ostrelda
