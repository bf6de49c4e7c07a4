// What a thread keeps between its calls into the library, in one
// thread-local record, so that a call on the hot path reaches all of it with
// one look-up of the thread's storage:
//   - the rows handle it looked up last, with its record (HandleMaps): a
//     fetch loop names the same handle call after call;
//   - the small buffers given back to it through goFreePointer, kept for
//     the buffers it hands out next (Out).
// The record is trivially destructible, so reaching it needs no test of a
// thread-local constructor; what must end with the thread (the reference
// that keeps the looked-up record alive, the kept buffers) is let go by
// thread-local owners of their own in those units.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrelda {

struct activeRow;

struct RowsLookup {
  uint64_t uRowsHandle = 0;
  uint64_t uRemovals = 0;
  const activeRow* pRow = nullptr;
};

// The buffers kept by the thread, by size step: step k holds buffers of at
// least kFirstStepBytes + 16k usable bytes.
struct KeptBuffers {
  static constexpr size_t kSteps = 8;
  static constexpr size_t kPerStep = 32;
  static constexpr size_t kFirstStepBytes = 24;
  enum class State : uint8_t { Unarmed, Armed, Released };
  void* ap[kSteps][kPerStep];
  uint8_t an[kSteps];
  State state;
};

struct PerThread {
  RowsLookup lastRows;
  KeptBuffers kept;
};

extern constinit thread_local PerThread t_perThread;

}  // namespace ostrelda
