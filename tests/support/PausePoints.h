// The test side of the library's pause points (base/PausePoint.h): a test
// holds the next threads that reach a named point until it lets them go,
// waits until a thread is held there or has passed a point, and so puts a
// race exactly where it must be. The registry installs itself as the
// library's hook when first used and is never destroyed: a thread of the
// library may reach a point while the process exits. Every wait is bounded
// (the hang guard) only so that a test that goes wrong fails instead of
// hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/PausePoint.h"
#include "tests/support/TimeScale.h"

namespace ostrelda::testsupport {

class PausePoints {
 public:
  static PausePoints& get() {
    static PausePoints* s_p = [] {
      auto* p = new PausePoints();
      g_pfnPausePointHook.store(&PausePoints::hook, std::memory_order_release);
      return p;
    }();
    return *s_p;
  }

  // The next nThreads threads that reach sName wait there until release(sName).
  void hold(std::string_view sName, int nThreads = 1) {
    std::lock_guard lk(m_mu);
    point(sName).nToHold += nThreads;
  }
  // Lets every thread held at sName go on; later ones pass.
  void release(std::string_view sName) {
    {
      std::lock_guard lk(m_mu);
      Point& p = point(sName);
      p.nToHold = 0;
      ++p.uReleases;
    }
    m_cv.notify_all();
  }
  // Lets every thread held at sName go on and holds the next nThreads that
  // reach it, as one step (no thread passes in between).
  void passOn(std::string_view sName, int nThreads = 1) {
    {
      std::lock_guard lk(m_mu);
      Point& p = point(sName);
      p.nToHold = nThreads;
      ++p.uReleases;
    }
    m_cv.notify_all();
  }
  // True once nThreads threads are held at sName.
  bool waitHeld(std::string_view sName, int nThreads = 1) {
    return waitFor([&] { return point(sName).nHeld >= nThreads; });
  }
  // True once threads have reached sName nTimes in all (held there or not).
  bool waitArrivals(std::string_view sName, int nTimes = 1) {
    return waitFor([&] { return point(sName).nArrivals >= nTimes; });
  }
  int held(std::string_view sName) {
    std::lock_guard lk(m_mu);
    return point(sName).nHeld;
  }
  int arrivals(std::string_view sName) {
    std::lock_guard lk(m_mu);
    return point(sName).nArrivals;
  }

 private:
  struct Point {
    int nArrivals = 0;
    int nToHold = 0;
    int nHeld = 0;
    uint64_t uReleases = 0;
  };

  PausePoints() = default;

  Point& point(std::string_view sName) {
    auto it = m_points.find(sName);
    if (it == m_points.end()) it = m_points.emplace(std::string(sName), Point()).first;
    return it->second;
  }

  template <class Pred>
  bool waitFor(Pred&& pred) {
    std::unique_lock lk(m_mu);
    return m_cv.wait_for(lk, hangGuard(), pred);
  }

  static void hook(const char* pcName) noexcept {
    try {
      get().arrive(pcName);
    } catch (...) {
    }
  }

  void arrive(std::string_view sName) {
    std::unique_lock lk(m_mu);
    Point& p = point(sName);
    ++p.nArrivals;
    if (p.nToHold > 0) {
      --p.nToHold;
      ++p.nHeld;
      m_cv.notify_all();
      const uint64_t uRelease = p.uReleases;
      m_cv.wait(lk, [&] { return p.uReleases != uRelease; });
      --p.nHeld;
    }
    m_cv.notify_all();
  }

  std::mutex m_mu;
  std::condition_variable m_cv;
  std::map<std::string, Point, std::less<>> m_points;  // a node never moves: references stay good
};

}  // namespace ostrelda::testsupport
