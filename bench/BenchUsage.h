// The client's CPU and wall time of a benchmark section (getrusage), and
// the exit on a failed step, for the benchmarks that call the exported
// functions.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace bench {

struct Usage {
  double dCpuNs = 0;
  double dWallNs = 0;
};

class Meter {
 public:
  Meter() : m_t(std::chrono::steady_clock::now()), m_dCpu(cpuNs()) {}
  Usage done() const {
    return {cpuNs() - m_dCpu,
            double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - m_t).count())};
  }

 private:
  static double cpuNs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto ns = [](const timeval& tv) { return double(tv.tv_sec) * 1e9 + double(tv.tv_usec) * 1e3; };
    return ns(ru.ru_utime) + ns(ru.ru_stime);
  }
  std::chrono::steady_clock::time_point m_t;
  double m_dCpu;
};

// The peak resident memory of the process so far, in kB.
inline long maxRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// One result line: rows, rows per second, CPU and wall nanoseconds per row,
// peak resident memory.
inline void reportRows(const char* sName, uint64_t uRows, const Usage& u) {
  std::printf("%-44s rows=%-10llu rows_per_s=%-12.0f cpu_ns_per_row=%-8.1f wall_ns_per_row=%-8.1f max_rss_mb=%.1f\n",
              sName, static_cast<unsigned long long>(uRows), double(uRows) / (u.dWallNs / 1e9),
              u.dCpuNs / double(uRows), u.dWallNs / double(uRows), double(maxRssKb()) / 1024);
}

[[noreturn]] inline void fail(const char* sWhat, const char* sDetail) {
  std::fprintf(stderr, "%s: %s\n", sWhat, sDetail ? sDetail : "");
  std::exit(1);
}

}  // namespace bench
