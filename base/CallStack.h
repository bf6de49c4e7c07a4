// Call chains of the running thread, for error texts and module lists.
//
// callChainLines(n) gives one "\n at FUNCTION FILE:LINE" line per frame of
// the current call chain, innermost first, at most 64 frames: FUNCTION is the
// demangled qualified name without its parameter list, FILE the base name of
// the source file. Frame 0 is the function that called callChainLines; nSkip
// drops that many frames more. Frames without debug information show their
// symbol name (or "?") and "?:0".
//
// A chain ends at the outermost frame in the code of the object that holds
// this file (the library, or a program linked with it): for a call from
// outside that is the exported function the caller entered by, and the
// caller's own frames are never shown. Frames of other objects between the
// object's own (a C library's sort calling back) stay in the chain.
//
// One process-wide libbacktrace state serves every thread; it is created on
// first use or by initCallStack(). Nothing here throws or ends the process;
// when no debug information can be read the lines simply carry less.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ostrelda {

inline constexpr size_t kMaxCallFrames = 64;

struct CallFrame {
  std::string sFunction;  // demangled qualified name without parameters, or "?"
  std::string sPath;      // source path as recorded in the debug information ("" when unknown)
  std::string sFile;      // base name of sPath, or "?"
  int nLine = 0;
};

// Creates the shared state now (idempotent); start-up calls it so the first
// error does not pay for it.
void initCallStack();

// The frames of the current call chain, innermost first: frame 0 is the
// caller of callFrames, after skipping nSkip frames.
std::vector<CallFrame> callFrames(int nSkip, size_t nMax = kMaxCallFrames);

// "\n at FUNCTION FILE:LINE" per frame, as callFrames(nSkip) orders them.
std::string callChainLines(int nSkip);

// "ns::Class::method" from a demangled "ret ns::Class::method(int) const".
std::string stripFunctionSignature(const std::string& sDemangled);

}  // namespace ostrelda
