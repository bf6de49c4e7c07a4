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
// run. runStartupStep lets a step run sub-steps the same way, and
// compilePattern builds a process-wide pattern: one that does not compile is
// recorded as a failure and still returned (it never matches), so readers
// never meet a null pointer.
#pragma once

#include <atomic>
#include <span>
#include <string_view>

#include "base/Error.h"

namespace re2 {
class RE2;
}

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

// A pattern kept for the life of the process (see above).
const re2::RE2* compilePattern(std::string_view sName, std::string_view sPattern);

}  // namespace ostrelda
