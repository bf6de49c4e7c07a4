// A QzgssLogger for tests: records every line, with switchable levels.
#pragma once

#include <string>
#include <vector>

#include "security/QzgssLogger.h"

namespace ostrelda::sec::testing {

// Records each log call as one line prefixed with its level. The constructor flags only change
// what HasDebugLog and HasTraceLog report, and all three log methods append whatever the flags
// say.
class CaptureLogger : public QzgssLogger {
 public:
  explicit CaptureLogger(bool bDebug = true, bool bTrace = true) : m_bDebug(bDebug), m_bTrace(bTrace) {}
  void DebugLog(std::string_view s, SourceLocation) override { m_lines.emplace_back("DEBUG " + std::string(s)); }
  bool HasDebugLog() const override { return m_bDebug; }
  bool HasTimingLog() const override { return false; }
  bool HasTraceLog() const override { return m_bTrace; }
  void TimingLog(std::string_view s, SourceLocation) override { m_lines.emplace_back("TIMING " + std::string(s)); }
  void TraceLog(std::string_view s, SourceLocation loc) override {
    m_lines.emplace_back("TRACE " + std::string(s));
    std::string_view sFile = loc.file_name();
    // find_last_of returns npos when the path has no slash, and npos + 1 wraps to 0, so a bare
    // file name is kept whole.
    m_traceFiles.emplace_back(sFile.substr(sFile.find_last_of('/') + 1));
  }

  // All lines joined by newlines.
  std::string all() const {
    std::string s;
    for (const std::string& l : m_lines) s += l + "\n";
    return s;
  }
  // Rebuilds the joined text on each call, so a search string may match across two lines through
  // the newline between them.
  bool contains(std::string_view s) const { return all().find(s) != std::string::npos; }

  std::vector<std::string> m_lines;
  std::vector<std::string> m_traceFiles;  // source file (base name) of each TRACE line

 private:
  bool m_bDebug;
  bool m_bTrace;
};

}  // namespace ostrelda::sec::testing
