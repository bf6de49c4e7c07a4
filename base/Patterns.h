// Process-wide compiled patterns of the base layer.
//
// Each name is a constant pointer, fixed before any code runs and never null,
// to a pattern that startupBasePatterns() (the first step of start-up; calling
// it again does nothing) compiles; read-only from then on. Read them only after
// that step (every exported call passes the start-up gate first).
#pragma once

namespace re2 {
class RE2;
}

namespace ostrelda {

extern const re2::RE2* const regexNonAlphaNumeric;    // "[\W]"
extern const re2::RE2* const regexBackslashAsterisk;  // "\\\*"
extern const re2::RE2* const reNonDigits;             // "\D+"
extern const re2::RE2* const reWhiteSpace;            // "\s+"

// Compiles the patterns above and creates the call-chain reader.
void startupBasePatterns();

}  // namespace ostrelda
