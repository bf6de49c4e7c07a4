// The driver's diagnostic log.
//
// One line per event on standard output, written with a single write:
//   "2006-01-02.15:04:05.000 [thread N] TAG-LEVEL file.cpp:LINE message\n"
// The location is that of the statement that asked for the line. Call sites
// test their log bit before they format anything: use the OST_*_LOG macros,
// which take the log mask (ConParams::M_uLog or the connection's) and a
// compile-time fmt string.
#pragma once

#include <chrono>
#include <cstdint>
#include "base/SourceLocation.h"
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/HexDump.h"
#include "base/TraceScope.h"

namespace ostrelda {

inline constexpr uint64_t kLogTrace = 1;
inline constexpr uint64_t kLogDebug = 2;
inline constexpr uint64_t kLogDump = 4;
inline constexpr uint64_t kLogTiming = 8;

// "thread N": stable for a thread, different between live threads.
std::string ThreadName();

// Writes one line; tests no bits.
void logMsg(std::string_view sProduct, std::string_view sCategory, std::string_view s,
            const SourceLocation& loc = SourceLocation::current());

void traceLog(std::string_view s, const SourceLocation& loc = SourceLocation::current());
void debugLog(std::string_view s, const SourceLocation& loc = SourceLocation::current());
void timingLog(std::string_view s, const SourceLocation& loc = SourceLocation::current());

// A DEBUG or DUMP title line, then the hex dump of the bytes as a second write.
void debugLogHexDump(std::string_view s, std::span<const uint8_t> aby,
                     const SourceLocation& loc = SourceLocation::current());
void dumpLogHexDump(std::string_view s, std::span<const uint8_t> aby,
                    const SourceLocation& loc = SourceLocation::current());


// The sink of OST_TRACE_LEAVE: traceLog(s, loc).
void traceLeaveSink(std::string_view s, const SourceLocation& loc, void* pUnused);

// Local time as "2006-01-02.15:04:05.000" (milliseconds truncated).
std::string logTimestamp();

// Writes s to standard output in one write (retrying only the unwritten rest
// after a short write or EINTR); for line writers of their own. A standard
// output whose reader has gone fails quietly, without SIGPIPE.
void writeLogText(std::string_view s);

// "1500 ms"; the time since a start; "reset" / "N ms" / "expired N ms ago" for a deadline
// (a default-constructed time_point means no deadline).
std::string formatDuration(std::chrono::nanoseconds d);
std::string formatElapsed(std::chrono::steady_clock::time_point tStart);
std::string formatTimeout(std::chrono::steady_clock::time_point tDeadline);

}  // namespace ostrelda

#define OST_LOG_AT_(mask, bit, fn, ...)                                           \
  do {                                                                            \
    if (((mask) & (bit)) != 0) ::ostrelda::fn(fmt::format(__VA_ARGS__));          \
  } while (0)

#define OST_TRACE_LOG(mask, ...) OST_LOG_AT_(mask, ::ostrelda::kLogTrace, traceLog, __VA_ARGS__)
#define OST_DEBUG_LOG(mask, ...) OST_LOG_AT_(mask, ::ostrelda::kLogDebug, debugLog, __VA_ARGS__)
#define OST_TIMING_LOG(mask, ...) OST_LOG_AT_(mask, ::ostrelda::kLogTiming, timingLog, __VA_ARGS__)
// OST_TRACE_LEAVE(uLog, "< leave f {}", x): writes its TRACE line when the
// enclosing scope ends, on every way out; the arguments are captured by
// reference and formatted only then, and only when the bit was set.
#define OST_TRACE_LEAVE(mask, ...)                                                                  \
  ::ostrelda::TraceScope OST_CONCAT_(ostTraceLeave_, __LINE__)(                                    \
      ((mask) & ::ostrelda::kLogTrace) != 0, ::ostrelda::traceLeaveSink, nullptr,                  \
      [&]() { return fmt::format(__VA_ARGS__); }, ::ostrelda::SourceLocation::current())

#define OST_DUMP_HEX(mask, bytes, ...)                                            \
  do {                                                                            \
    if (((mask) & ::ostrelda::kLogDump) != 0)                                     \
      ::ostrelda::dumpLogHexDump(fmt::format(__VA_ARGS__), (bytes));              \
  } while (0)
