// Named places in the library's code where a test may hold a thread, to put
// a race exactly where it must be instead of waiting for it to happen.
//
// pausePoint("name") calls the hook a test installed, with the point's name,
// and does nothing else: with no hook (always, outside the tests) it costs
// one load. The hook may block the thread until the test lets it go, or note
// that a thread got there; it must not throw. Tests install it through
// tests/support/PausePoints.h. A point is placed where its thread holds no
// lock that the test's other threads need to reach their own points, unless
// a test holds a thread there to show that the lock keeps the others out (a
// comment at the point names the lock).
#pragma once

#include <atomic>

namespace ostrelda {

using PausePointHook = void (*)(const char* pcName) noexcept;

inline constinit std::atomic<PausePointHook> g_pfnPausePointHook{nullptr};

inline void pausePoint(const char* pcName) noexcept {
  if (PausePointHook pfn = g_pfnPausePointHook.load(std::memory_order_acquire)) [[unlikely]] pfn(pcName);
}

}  // namespace ostrelda
