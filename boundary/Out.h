// Result conventions of the exported functions.
//
// Texts and buffers handed to the caller are allocated with the C allocator
// (at least one byte, so an empty result still has an address) and copied
// with a terminating NUL for texts. Each is the caller's alone: the
// family's free function is free(), and the caller may as well call free()
// itself, on any thread, in any order; the library keeps no buffer it
// handed out or was given back. A NULL destination is never written and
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

#include "base/Error.h"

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
