// The lock that serialises the calls into one driver connection and its
// rows (a fetch takes it once per call).
//
// A mutex that meets the standard Lockable requirements (std::lock_guard,
// std::unique_lock): taking it free and giving it back without waiters are
// one atomic instruction each, inline; a thread that finds it taken marks it
// contended and sleeps on the state word (std::atomic::wait) until the
// holder gives it back and wakes one sleeper. Not recursive; every taking
// is paired with a giving back on the same thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace ostrelda::sql {

class DriverLock {
 public:
  DriverLock() = default;
  DriverLock(const DriverLock&) = delete;
  DriverLock& operator=(const DriverLock&) = delete;

  void lock() noexcept {
    uint32_t u = kFree;
    if (!m_uState.compare_exchange_strong(u, kTaken, std::memory_order_acquire, std::memory_order_relaxed))
        [[unlikely]] {
      lockContended();
    }
  }
  bool try_lock() noexcept {
    uint32_t u = kFree;
    return m_uState.compare_exchange_strong(u, kTaken, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() noexcept {
    if (m_uState.exchange(kFree, std::memory_order_release) == kContended) [[unlikely]] m_uState.notify_one();
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kTaken = 1;      // taken, nobody waits
  static constexpr uint32_t kContended = 2;  // taken, someone may wait

  // Marks the lock contended and sleeps until it is free; whoever takes it
  // this way leaves it marked, so that its giving back wakes the next one.
  void lockContended() noexcept {
    while (m_uState.exchange(kContended, std::memory_order_acquire) != kFree) {
      m_uState.wait(kContended, std::memory_order_relaxed);
    }
  }

  std::atomic<uint32_t> m_uState{kFree};
};

}  // namespace ostrelda::sql
