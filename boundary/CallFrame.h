// Shared frame of the exported functions.
//
// enterBoundary() waits for the library's start-up and returns its error (if
// a start-up step failed). runGo runs the body of a general or JavaScript
// family function behind the start-up gate and the firewall and stores its
// error (NULL on success unless bKeepOnSuccess); runJs wraps a JavaScript
// member's call of its general member in the member's TRACE lines. runR does the same for an R
// family function whose body writes its own error pair; callGoForR calls a
// general member and hands its error text back as the R pair.
#pragma once

#include <cstdlib>
#include <optional>
#include <string_view>

#include "boundary/GoSideLog.h"
#include "boundary/Out.h"
#include "boundary/Startup.h"
#include "base/Error.h"
#include "base/Startup.h"

namespace ostrelda {

Error enterBoundarySlowly() noexcept;
inline Error enterBoundary() noexcept { return startedCleanly() ? Error() : enterBoundarySlowly(); }

// Runs the body of a general-family function: start-up gate, firewall, and
// the error destination (NULL on success unless bKeepOnSuccess).
template <class F>
void runGo(std::string_view sName, char** ppcError, F&& body, bool bKeepOnSuccess = false) noexcept {
  Firewall(
      sName,
      [&] {
        Error err = enterBoundary();
        if (!err) err = body();
        if (err || !bKeepOnSuccess) storeError(ppcError, err);
      },
      [&](const Error& err) { storeError(ppcError, err); });
}

// A JavaScript member: its own TRACE enter and leave lines around the call of
// the general member, which stores the error itself.
template <class F>
void runJs(std::string_view sName, uint64_t uLog, char** ppcError, F&& callGo,
           const SourceLocation& loc = SourceLocation::current()) noexcept {
  runGo(
      sName, ppcError,
      [&] {
        if ((uLog & kGoSideTrace) != 0) goSideLog("TRACE", fmt::format("> enter {}", sName), loc);
        TraceScope leave((uLog & kGoSideTrace) != 0, goSideTraceSink, nullptr,
                         [&] { return fmt::format("< leave {}", sName); }, loc);
        callGo();
        return Error();
      },
      /*bKeepOnSuccess=*/true);
}

// Calls a general-family member for an R member and hands its error text back as a pair.
template <class F>
void callGoForR(int32_t* pnErrorByteCount, uint64_t* puErrorPtr, F&& callGo) {
  char* pcError = nullptr;
  callGo(&pcError);
  marshalOutputString(pcError ? std::optional<std::string_view>(pcError) : std::nullopt, pnErrorByteCount,
                      puErrorPtr);
  std::free(pcError);
}

template <class F>
void runR(std::string_view sName, int32_t* pnErrorByteCount, uint64_t* puErrorPtr, F&& body) noexcept {
  Firewall(
      sName,
      [&] {
        ensureStarted();
        body();
      },
      [&](const Error& err) { marshalError(err, pnErrorByteCount, puErrorPtr); });
}

}  // namespace ostrelda
