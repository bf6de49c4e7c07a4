// Time bounds of the tests. A test asserts order and outcome; where a bound is
// the point (a call must end, a wait must not last for ever), the bound is
// generous and multiplied by one factor, OSTRELDA_TEST_TIME_SCALE (default 1,
// never below 1), which CI raises for the sanitizer builds and which a loaded
// machine may raise further.
#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>

namespace ostrelda::testsupport {

inline double timeScale() {
  static const double s_dScale = [] {
    const char* pc = std::getenv("OSTRELDA_TEST_TIME_SCALE");
    const double d = pc != nullptr ? std::atof(pc) : 1.0;
    return d > 1.0 ? d : 1.0;
  }();
  return s_dScale;
}

// d times the factor, in milliseconds.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) {
  return std::chrono::milliseconds(
      static_cast<long long>(std::chrono::duration<double, std::milli>(d).count() * timeScale()));
}

// The bound of a wait that only guards against a hang where the test asserts
// the order of events (a peer that holds its answer until the client gives
// up, say): two minutes, scaled, far beyond what any load makes of the time
// limits the tests set (a second or two), so that it never decides a test
// that works.
inline std::chrono::milliseconds hangGuard() { return scaled(std::chrono::minutes(2)); }

// Whether fnDone() holds within the bound (asked every dPoll): by default the
// hang guard, for a wait that an event ends. A caller asserts the answer.
template <class Fn>
bool waitUntil(Fn&& fnDone, std::chrono::milliseconds dBound = hangGuard(),
               std::chrono::milliseconds dPoll = std::chrono::milliseconds(1)) {
  const auto tEnd = std::chrono::steady_clock::now() + dBound;
  while (!fnDone()) {
    if (std::chrono::steady_clock::now() > tEnd) return fnDone();
    std::this_thread::sleep_for(dPoll);
  }
  return true;
}

}  // namespace ostrelda::testsupport
