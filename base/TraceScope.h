// The one helper that writes a TRACE leave line when a scope ends.
//
// A TraceScope made with bOn true calls fnSink(fnLine(), loc, pSinkArg) when
// it is destroyed, on every way out of the scope (returns, early returns and
// exceptions alike); with bOn false it formats and writes nothing. fnLine is
// called only then, so it may read values the scope changed. A failure while
// writing the line is swallowed: a log line never ends a call. Each log
// (driver, boundary, security library) wraps it in its own macro.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/SourceLocation.h"

namespace ostrelda {

using TraceSink = void (*)(std::string_view sLine, const SourceLocation& loc, void* pSinkArg);

template <class F>
class TraceScope {
 public:
  TraceScope(bool bOn, TraceSink fnSink, void* pSinkArg, F fnLine, const SourceLocation& loc)
      : m_bOn(bOn), m_fnSink(fnSink), m_pSinkArg(pSinkArg), m_fnLine(std::move(fnLine)), m_loc(loc) {}
  ~TraceScope() {
    if (!m_bOn) return;
    try {
      m_fnSink(m_fnLine(), m_loc, m_pSinkArg);
    } catch (...) {  // a log line never ends the call
    }
  }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  bool m_bOn;
  TraceSink m_fnSink;
  void* m_pSinkArg;
  F m_fnLine;
  SourceLocation m_loc;
};

}  // namespace ostrelda

#define OST_CONCAT2_(a, b) a##b
#define OST_CONCAT_(a, b) OST_CONCAT2_(a, b)
