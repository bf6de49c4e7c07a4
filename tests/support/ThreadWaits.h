// What another thread of this test program waits in, read from the kernel
// (/proc/self/task/<tid>/syscall): a test that must know that a thread has
// come to sleep on a lock or a condition variable (a futex wait), or on its
// sockets (a poll), asks here, where the library offers no place to note it.
// The kernel tells no one when a thread goes to sleep, so the wait looks
// every millisecond; it gives up only at the hang guard.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <thread>

#include "tests/support/TimeScale.h"

namespace ostrelda::testsupport {

// The calling thread's id, as /proc names it.
inline pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The system call thread nTid of this process is in, or -1 (running, or not
// in one).
inline long systemCallOf(pid_t nTid) {
  const std::string sPath = "/proc/self/task/" + std::to_string(nTid) + "/syscall";
  std::FILE* pf = std::fopen(sPath.c_str(), "r");
  if (pf == nullptr) return -1;
  char ac[64] = {};
  const size_t n = std::fread(ac, 1, sizeof ac - 1, pf);
  std::fclose(pf);
  // "running", or the number of the call followed by its arguments.
  return n > 0 && ac[0] >= '0' && ac[0] <= '9' ? std::strtol(ac, nullptr, 10) : -1;
}

// Waits until thread nTid is in one of the system calls; false after the hang guard.
inline bool waitUntilItSleepsIn(pid_t nTid, std::initializer_list<long> alCalls) {
  const auto tEnd = std::chrono::steady_clock::now() + hangGuard();
  while (std::find(alCalls.begin(), alCalls.end(), systemCallOf(nTid)) == alCalls.end()) {
    if (std::chrono::steady_clock::now() > tEnd) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits until thread nTid sleeps on a lock or a condition variable.
inline bool waitUntilItWaitsOnALock(pid_t nTid) { return waitUntilItSleepsIn(nTid, {SYS_futex}); }

// Waits until thread nTid sleeps in a poll of its descriptors (a stream's
// read or write waiting for its socket).
inline bool waitUntilItWaitsOnItsSockets(pid_t nTid) {
#ifdef SYS_poll
  return waitUntilItSleepsIn(nTid, {SYS_poll, SYS_ppoll});
#else
  return waitUntilItSleepsIn(nTid, {SYS_ppoll});
#endif
}

}  // namespace ostrelda::testsupport
