#include "boundary/Out.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace ostrelda {

char* newCText(std::string_view s) noexcept {
  auto* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p == nullptr) return nullptr;
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

char* newCBytes(std::span<const uint8_t> aby) noexcept {
  auto* p = static_cast<char*>(std::malloc(aby.empty() ? 1 : aby.size()));
  if (p != nullptr && !aby.empty()) std::memcpy(p, aby.data(), aby.size());
  return p;
}

void storeBuffer(char** pp, char* p) noexcept {
  if (pp != nullptr) {
    *pp = p;
  } else {
    std::free(p);
  }
}

void storeError(char** ppcError, const Error& err) noexcept {
  if (ppcError == nullptr) return;
  *ppcError = err ? newCText(err.text()) : nullptr;
}

void marshalOutputString(const std::optional<std::string_view>& s, int32_t* pnByteCount, uint64_t* puPtr) noexcept {
  int32_t nCount = 0;
  uint64_t uPtr = 0;
  // A text too long for the count is cut; R texts never come near that size.
  if (s && (pnByteCount != nullptr && puPtr != nullptr)) {
    const std::string_view sText = s->substr(0, static_cast<size_t>(std::numeric_limits<int32_t>::max() - 1));
    if (char* p = newCText(sText)) {
      nCount = static_cast<int32_t>(sText.size() + 1);
      uPtr = reinterpret_cast<uintptr_t>(p);
    }
  }
  storeOut(pnByteCount, nCount);
  storeOut(puPtr, uPtr);
}

void marshalError(const Error& err, int32_t* pnByteCount, uint64_t* puPtr) noexcept {
  marshalOutputString(err ? std::optional<std::string_view>(err.text()) : std::nullopt, pnByteCount, puPtr);
}

Error internalError(std::string_view sFunction) { return Error::make(fmt::format("{} failed: internal error", sFunction)); }

}  // namespace ostrelda
