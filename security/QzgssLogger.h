// Logging interface of the security library.
//
// The connection implements QzgssLogger and writes each line to the driver's
// log with the tag "OSTVGSS". The source location is that of the security
// library's statement that asked for the line. Callers test HasDebugLog /
// HasTraceLog before building any text; the macros below do exactly that.
// Secrets (passwords, logon data, keys, shared secrets) are never logged.
// A null logger means "log nothing".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/SourceLocation.h"
#include "base/TraceScope.h"

namespace ostrelda::sec {

class QzgssLogger {
 public:
  virtual ~QzgssLogger() = default;
  virtual void DebugLog(std::string_view sText, SourceLocation loc = SourceLocation::current()) = 0;
  virtual bool HasDebugLog() const = 0;
  virtual bool HasTimingLog() const = 0;
  virtual bool HasTraceLog() const = 0;
  virtual void TimingLog(std::string_view sText, SourceLocation loc = SourceLocation::current()) = 0;
  virtual void TraceLog(std::string_view sText, SourceLocation loc = SourceLocation::current()) = 0;
};

inline bool qzDebugOn(const QzgssLogger* pLogger) { return pLogger != nullptr && pLogger->HasDebugLog(); }
inline bool qzTraceOn(const QzgssLogger* pLogger) { return pLogger != nullptr && pLogger->HasTraceLog(); }

// Writes "> enter NAME TYPE:ID" on construction and "< leave NAME TYPE:ID"
// on destruction at TRACE, both with the location of the statement that made
// the scope. TYPE:ID is the object's text form (left out when pcType is
// null); nothing is formatted when TRACE is off. Every operation of the
// library that traces its entry and exit uses this one helper.
class QzTraceScope {
 public:
  QzTraceScope(QzgssLogger* pLogger, const char* pcName, const char* pcType = nullptr, const void* pObject = nullptr,
               SourceLocation loc = SourceLocation::current())
      : m_leave(qzTraceOn(pLogger), &QzTraceScope::sink, pLogger, Line{"< leave ", pcName, pcType, pObject}, loc) {
    if (qzTraceOn(pLogger)) pLogger->TraceLog(Line{"> enter ", pcName, pcType, pObject}(), loc);
  }
  QzTraceScope(const QzTraceScope&) = delete;
  QzTraceScope& operator=(const QzTraceScope&) = delete;

 private:
  struct Line {
    const char* pcPrefix;
    const char* pcName;
    const char* pcType;
    const void* pObject;
    std::string operator()() const {
      if (pcType == nullptr) return fmt::format("{}{}", pcPrefix, pcName);
      return fmt::format("{}{} {}:{}", pcPrefix, pcName, pcType, pObject);
    }
  };
  static void sink(std::string_view sLine, const SourceLocation& loc, void* pLogger) {
    static_cast<QzgssLogger*>(pLogger)->TraceLog(sLine, loc);
  }
  TraceScope<Line> m_leave;
};

// "TYPE:0x..." text form of an object for TRACE lines.
inline std::string qzObjectText(const char* pcType, const void* p) { return fmt::format("{}:{}", pcType, p); }

// Hex dump of bytes for DEBUG lines: 16 bytes per line, offset, hex and ASCII.
std::string qzgssHexDump(std::span<const uint8_t> aby);

}  // namespace ostrelda::sec

// Log a DEBUG / TRACE line with a compile-time format, formatting nothing when
// the level is off. pLogger is a QzgssLogger* (may be null).
#define QZ_DEBUG(pLogger, ...)                                   \
  do {                                                           \
    ::ostrelda::sec::QzgssLogger* qzLog_ = (pLogger);            \
    if (::ostrelda::sec::qzDebugOn(qzLog_)) qzLog_->DebugLog(fmt::format(__VA_ARGS__)); \
  } while (0)

#define QZ_TRACE(pLogger, ...)                                   \
  do {                                                           \
    ::ostrelda::sec::QzgssLogger* qzLog_ = (pLogger);            \
    if (::ostrelda::sec::qzTraceOn(qzLog_)) qzLog_->TraceLog(fmt::format(__VA_ARGS__)); \
  } while (0)
