// The boundary's own log lines (tag "GOSIDE").
//
// Lines have the driver's layout with the tag GOSIDE: time, thread, "GOSIDE-"
// + level, the file and line of the statement that asked for the line, and
// the message. Call sites test their bit of the caller's log mask before
// anything is formatted: use the GOSIDE_* macros, which take the mask and a
// compile-time fmt string. GOSIDE_LEAVE writes its TRACE line when the scope
// ends, on every way out of the function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/SourceLocation.h"
#include "base/TraceScope.h"

namespace ostrelda {

inline constexpr uint64_t kGoSideTrace = 1;
inline constexpr uint64_t kGoSideDebug = 2;
inline constexpr uint64_t kGoSideTiming = 8;

// Writes one GOSIDE line; tests no bits.
void goSideLog(std::string_view sCategory, std::string_view s,
               const SourceLocation& loc = SourceLocation::current());

// The sink of GOSIDE_LEAVE: writes s as a GOSIDE TRACE line at loc.
void goSideTraceSink(std::string_view s, const SourceLocation& loc, void* pUnused);

}  // namespace ostrelda

#define GOSIDE_LOG_AT_(mask, bit, cat, ...)                                              \
  do {                                                                                   \
    if (((mask) & (bit)) != 0) ::ostrelda::goSideLog(cat, fmt::format(__VA_ARGS__));     \
  } while (0)

#define GOSIDE_TRACE(mask, ...) GOSIDE_LOG_AT_(mask, ::ostrelda::kGoSideTrace, "TRACE", __VA_ARGS__)
#define GOSIDE_DEBUG(mask, ...) GOSIDE_LOG_AT_(mask, ::ostrelda::kGoSideDebug, "DEBUG", __VA_ARGS__)
#define GOSIDE_TIMING(mask, ...) GOSIDE_LOG_AT_(mask, ::ostrelda::kGoSideTiming, "TIMING", __VA_ARGS__)

// GOSIDE_LEAVE(uLog, "< leave goX uConnHandle={}", uConnHandle): the arguments
// are captured by reference and formatted only when the line is written.
#define GOSIDE_LEAVE(mask, ...)                                                                    \
  ::ostrelda::TraceScope OST_CONCAT_(goSideLeave_, __LINE__)(                                      \
      ((mask) & ::ostrelda::kGoSideTrace) != 0, ::ostrelda::goSideTraceSink, nullptr,              \
      [&]() { return fmt::format(__VA_ARGS__); }, ::ostrelda::SourceLocation::current())
