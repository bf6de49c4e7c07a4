/*
 * Formats diagnostic lines and writes each to standard output through writeLogText, which holds
 * SIGPIPE back during the write. logMsg builds a line from the timestamp, the thread's number, a
 * tag, a category and the caller's location. The level helpers fix the tag and category, and the
 * hex-dump helpers add the dump as a second write.
 */
#include "base/Logging.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>

namespace ostrelda {
namespace {

// "src/base/Logging.cpp" gives "Logging.cpp"; a path without '/' is returned whole.
std::string_view sourceFileName(std::string_view sPath) {
  size_t n = sPath.rfind('/');
  return n == std::string_view::npos ? sPath : sPath.substr(n + 1);
}

void titleAndDump(std::string_view sCategory, std::string_view s, std::span<const uint8_t> aby,
                  const SourceLocation& loc) {
  // The dump is a separate write, so another thread's line can land between title and dump; an
  // empty span writes the title only.
  logMsg("VELLQ", sCategory, s, loc);
  if (!aby.empty()) writeLogText(hexDump(aby));
}

}  // namespace

std::string ThreadName() {
  static std::atomic<uint64_t> s_uNext{1};
  // Each thread draws its number on its first call; relaxed order suffices since only distinct
  // values matter.
  thread_local const uint64_t t_uNumber = s_uNext.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("thread {}", t_uNumber);
}

std::string logTimestamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  return fmt::format("{:04}-{:02}-{:02}.{:02}:{:02}:{:02}.{:03}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                     t.tm_min, t.tm_sec, ts.tv_nsec / 1000000);
}

void writeLogText(std::string_view s) {
  // Standard output may be a pipe whose reader has gone: keep SIGPIPE from
  // this thread while writing and consume the one the write raised, so the
  // host process never sees it.
  sigset_t sigsPipe;
  sigset_t sigsOld;
  sigemptyset(&sigsPipe);
  sigaddset(&sigsPipe, SIGPIPE);
  // If blocking fails the write still goes ahead unprotected and the mask is left as it was.
  const bool bBlocked = pthread_sigmask(SIG_BLOCK, &sigsPipe, &sigsOld) == 0;
  sigset_t sigsPending;
  // A SIGPIPE already pending before the write is not this write's to consume and is left to
  // arrive when the old mask returns.
  const bool bWasPending =
      bBlocked && sigpending(&sigsPending) == 0 && sigismember(&sigsPending, SIGPIPE) == 1;
  bool bBrokenPipe = false;
  while (!s.empty()) {
    ssize_t n = ::write(1, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      bBrokenPipe = errno == EPIPE;
      break;  // nowhere to report a failed log write
    }
    s.remove_prefix(size_t(n));
  }
  if (bBlocked) {
    if (bBrokenPipe && !bWasPending) {
      const timespec tsNoWait{};
      // A zero timeout takes the SIGPIPE this thread's failed write raised without waiting, so
      // restoring the mask delivers nothing.
      while (sigtimedwait(&sigsPipe, nullptr, &tsNoWait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &sigsOld, nullptr);
  }
}

void logMsg(std::string_view sProduct, std::string_view sCategory, std::string_view s,
            const SourceLocation& loc) {
  writeLogText(fmt::format("{} [{}] {}-{} {}:{} {}\n", logTimestamp(), ThreadName(), sProduct, sCategory,
                           sourceFileName(loc.file_name()), loc.line(), s));
}

void traceLog(std::string_view s, const SourceLocation& loc) { logMsg("VELLQ", "TRACE", s, loc); }
void debugLog(std::string_view s, const SourceLocation& loc) { logMsg("VELLQ", "DEBUG", s, loc); }
void timingLog(std::string_view s, const SourceLocation& loc) { logMsg("VELLQ", "TIMING", s, loc); }

void debugLogHexDump(std::string_view s, std::span<const uint8_t> aby, const SourceLocation& loc) {
  titleAndDump("DEBUG", s, aby, loc);
}

void dumpLogHexDump(std::string_view s, std::span<const uint8_t> aby, const SourceLocation& loc) {
  titleAndDump("DUMP", s, aby, loc);
}

std::string formatDuration(std::chrono::nanoseconds d) {
  double dMs = std::chrono::duration<double, std::milli>(d).count();
  // Rounds to whole milliseconds: 2.6 ms gives "3 ms".
  return fmt::format("{:.0f} ms", dMs);
}

std::string formatElapsed(std::chrono::steady_clock::time_point tStart) {
  return formatDuration(std::chrono::steady_clock::now() - tStart);
}

std::string formatTimeout(std::chrono::steady_clock::time_point tDeadline) {
  if (tDeadline == std::chrono::steady_clock::time_point{}) return "reset";
  auto tNow = std::chrono::steady_clock::now();
  if (tDeadline > tNow) return formatDuration(tDeadline - tNow);
  // A deadline 40 ms past gives "expired 40 ms ago"; one equal to now gives "expired 0 ms ago".
  return "expired " + formatDuration(tNow - tDeadline) + " ago";
}

void traceLeaveSink(std::string_view s, const SourceLocation& loc, void*) { traceLog(s, loc); }

}  // namespace ostrelda
