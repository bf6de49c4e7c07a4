// The process's start-up gate and the helpers its steps use.
//
// runStartupOnce(aSteps) runs the given steps exactly once per process, in
// order, and returns only when all have finished (concurrent callers wait for
// the first; the steps of later calls are ignored). The layer at the top
// names every step explicitly (boundary/Startup.h); a lower layer's step is
// a plain function declared in that layer's header, and it may also be called
// on its own (tests do): every step is idempotent.
//
// A step that throws is caught: the first such failure is kept as the start-up
// error ("Driver start-up failed: STEP: WHY") and the remaining steps still
// run. runStartupStep lets a step run sub-steps the same way, and a
// StartupPattern is a process-wide pattern that a step compiles: one that does
// not compile is recorded as a failure and still usable (it never matches).
#pragma once

#include <atomic>
#include <mutex>
#include <span>
#include <string_view>

#include <re2/re2.h>

#include "base/Error.h"

namespace ostrelda {

struct StartupStep {
  std::string_view sName;
  void (*fn)();
};

void runStartupOnce(std::span<const StartupStep> aSteps) noexcept;

// None when every step run so far succeeded; else the first failure.
Error startupFailure() noexcept;

namespace startup_detail {
// Set once every step has run without a failure, cleared by a failure
// noted at any time.
extern constinit std::atomic<bool> g_bStartedCleanly;
}  // namespace startup_detail

// True when start-up has finished and no failure was noted: one load, for
// the gate that every exported call passes.
inline bool startedCleanly() noexcept {
  return startup_detail::g_bStartedCleanly.load(std::memory_order_acquire);
}

// Runs fn (when not null) as a step named sStep, recording a throw.
void runStartupStep(std::string_view sStep, void (*fn)()) noexcept;

// A process-wide pattern compiled by a start-up step. The object is
// initialized as a constant, so its address is fixed before any code runs: a
// name for the pattern can be a constant pointer that is never null. compile()
// builds the pattern in place the first time it is called (concurrent callers
// wait; later calls return at once); readers use it after its step has run,
// read-only. It is never destroyed: errors may be made while the process exits.
class StartupPattern {
 public:
  constexpr StartupPattern(std::string_view sName, std::string_view sPattern) noexcept
      : m_sName(sName), m_sPattern(sPattern), m_cNotBuilt() {}
  StartupPattern(const StartupPattern&) = delete;
  StartupPattern& operator=(const StartupPattern&) = delete;
  ~StartupPattern() {}

  void compile();
  constexpr const re2::RE2* get() const noexcept { return &m_re; }

 private:
  std::string_view m_sName;  // the name a compile failure is recorded under
  std::string_view m_sPattern;
  std::once_flag m_once;
  union {
    char m_cNotBuilt;
    re2::RE2 m_re;  // from compile() on
  };
};

}  // namespace ostrelda
