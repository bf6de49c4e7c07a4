#include "base/Startup.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <new>

#include <fmt/format.h>

namespace ostrelda {
namespace {

std::once_flag g_onceStartup;
// Set once every step has run: later calls (every exported call makes one)
// pass the gate with one load instead of the once-flag's call.
constinit std::atomic<bool> g_bStarted{false};
std::mutex g_muFailure;
Error g_errStartup;  // the first failure
// Set (after g_errStartup, under its lock) once a failure is noted, so that
// asking for the failure takes the lock only when there is one.
constinit std::atomic<bool> g_bFailed{false};

void noteFailure(std::string_view sStep, std::string_view sWhy) {
  std::lock_guard lock(g_muFailure);
  if (!g_errStartup) g_errStartup = Error::make(fmt::format("Driver start-up failed: {}: {}", sStep, sWhy));
  g_bFailed.store(true, std::memory_order_release);
  startup_detail::g_bStartedCleanly.store(false, std::memory_order_release);
}

}  // namespace

constinit std::atomic<bool> startup_detail::g_bStartedCleanly{false};

void runStartupStep(std::string_view sStep, void (*fn)()) noexcept {
  if (fn == nullptr) return;
  try {
    fn();
  } catch (const std::exception& e) {
    noteFailure(sStep, e.what());
  } catch (...) {
    noteFailure(sStep, "unknown failure");
  }
}

void runStartupOnce(std::span<const StartupStep> aSteps) noexcept {
  if (g_bStarted.load(std::memory_order_acquire)) return;
  try {
    std::call_once(g_onceStartup, [&] {
      for (const StartupStep& step : aSteps) runStartupStep(step.sName, step.fn);
      if (!g_bFailed.load(std::memory_order_acquire)) {
        startup_detail::g_bStartedCleanly.store(true, std::memory_order_release);
      }
      g_bStarted.store(true, std::memory_order_release);
    });
  } catch (...) {
    // call_once itself failed (no thread support); nothing more can be done here.
  }
}

Error startupFailure() noexcept {
  if (!g_bFailed.load(std::memory_order_acquire)) return Error();
  std::lock_guard lock(g_muFailure);
  return g_errStartup;
}

void StartupPattern::compile() {
  std::call_once(m_once, [this] {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    new (&m_re) re2::RE2(re2::StringPiece(m_sPattern.data(), m_sPattern.size()), opts);
    if (!m_re.ok()) noteFailure(m_sName, m_re.error());
  });
}

}  // namespace ostrelda
