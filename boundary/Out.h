// Result conventions of the exported functions.
//
// Texts and buffers handed to the caller are allocated with the C allocator
// (at least one byte, so an empty result still has an address) and copied
// with a terminating NUL for texts. A NULL destination is never written and
// a NULL input text reads as the empty text. marshalOutputString gives the R
// family's (byte count including the NUL, address) pair, or (0, 0).
// Firewall runs the body of an exported function: no exception leaves it,
// and a failure becomes the plain text "<function> failed: internal error".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <malloc.h>

#include "base/Error.h"
#include "boundary/PerThread.h"

namespace ostrelda {

inline std::string_view textOf(const char* pc) { return pc != nullptr ? std::string_view(pc) : std::string_view(); }
inline std::string_view textOfRef(const char* const* ppc) { return ppc != nullptr ? textOf(*ppc) : std::string_view(); }
template <class T>
T valueOfRef(const T* p) {
  return p != nullptr ? *p : T{};
}
template <class T>
void storeOut(T* p, T v) {
  if (p != nullptr) *p = v;
}

// A new NUL-terminated copy of s, or NULL when memory is exhausted.
char* newCText(std::string_view s) noexcept;
// A new copy of the bytes (never NULL for success, even for zero bytes).
char* newCBytes(std::span<const uint8_t> aby) noexcept;

// Stores a new buffer in *pp, or frees it when there is no destination.
void storeBuffer(char** pp, char* p) noexcept;

// newRowBuffer past the kept buffers: malloc.
char* newBufferSlowly(size_t n) noexcept;

// Small buffers given back through goFreePointer are kept by the thread that
// gives them back (up to 32 of each of 8 size steps of 16 bytes) and
// handed out again by newRowBuffer, instead of going back to the C allocator
// and out of it again at once, as the rows of a fetch do. They remain C
// allocations: free() of one is as good as freeBuffer. A thread's kept
// buffers are freed when it ends.
// A kept buffer of at least n bytes, or NULL when none is kept.
inline char* takeKeptBuffer(KeptBuffers& t, size_t n) noexcept {
  const size_t k = n <= KeptBuffers::kFirstStepBytes ? 0 : (n - KeptBuffers::kFirstStepBytes + 15) >> 4;
  if (k >= KeptBuffers::kSteps) return nullptr;
  const size_t nKept = t.an[k];
  if (nKept == 0) return nullptr;
  t.an[k] = uint8_t(nKept - 1);
  return static_cast<char*>(t.ap[k][nKept - 1]);
}
// A buffer of at least n bytes (one at least), or NULL when memory is
// exhausted.
inline char* newRowBuffer(size_t n) noexcept {
  if (char* p = takeKeptBuffer(t_perThread.kept, n)) return p;
  return newBufferSlowly(n);
}
// Written into a kept buffer's first bytes: a buffer given back with it may
// be one kept already, which the list of its step then tells.
inline constexpr uint64_t kKeptMark = 0x6b657074'62756621;
// Keeps p at step k, marked, behind the n buffers kept there (n below
// kPerStep).
inline void keepBuffer(KeptBuffers& t, size_t k, size_t n, void* p) noexcept {
  std::memcpy(p, &kKeptMark, sizeof kKeptMark);
  t.ap[k][n] = p;
  t.an[k] = uint8_t(n + 1);
}
// freeBuffer past its common case: p (of uUsable usable bytes) is kept or
// freed.
void freeBufferSlowly(void* p, size_t uUsable) noexcept;
// goFreePointer's giving back: keeps a small buffer, frees the others.
// NULL is ignored, and so is a buffer given back twice while it is kept.
inline void freeBuffer(void* p) noexcept {
  if (p == nullptr) return;
  const size_t uUsable = malloc_usable_size(p);
  const size_t k = (uUsable - KeptBuffers::kFirstStepBytes) >> 4;
  if (uUsable >= KeptBuffers::kFirstStepBytes && k < KeptBuffers::kSteps) [[likely]] {
    KeptBuffers& t = t_perThread.kept;
    const size_t n = t.an[k];
    uint64_t uMark;
    std::memcpy(&uMark, p, sizeof uMark);
    if (n < KeptBuffers::kPerStep && t.state == KeptBuffers::State::Armed && uMark != kKeptMark) [[likely]] {
      return keepBuffer(t, k, n, p);
    }
  }
  freeBufferSlowly(p, uUsable);
}

// General family: *ppcError := copy of the error's text, or NULL for none.
// An error is never stored as NULL: when its text cannot be allocated, a text
// kept in reserve ("out of memory: the error text could not be allocated")
// is stored instead.
void storeError(char** ppcError, const Error& err) noexcept;
// The start-up step that allocates that reserve text.
void prepareErrorReserve() noexcept;

// R family: the pair for a text, or (0, 0) for none.
void marshalOutputString(const std::optional<std::string_view>& s, int32_t* pnByteCount, uint64_t* puPtr) noexcept;
void marshalError(const Error& err, int32_t* pnByteCount, uint64_t* puPtr) noexcept;

// The text an exported function reports when its body threw.
Error internalError(std::string_view sFunction);

template <class Body, class OnFailure>
void Firewall(std::string_view sFunction, Body&& body, OnFailure&& onFailure) noexcept {
  try {
    body();
  } catch (...) {
    try {
      onFailure(internalError(sFunction));
    } catch (...) {
    }
  }
}

}  // namespace ostrelda
