#include "boundary/Out.h"

#include <atomic>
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

namespace {

constexpr std::string_view kNoMemoryText = "out of memory: the error text could not be allocated";

// A text kept ready for the moment the error text itself cannot be
// allocated, so an error never reads as success. Used up once, made again
// by the next error that finds memory.
std::atomic<char*> g_pcNoMemoryReserve{nullptr};

void refillNoMemoryReserve() noexcept {
  if (g_pcNoMemoryReserve.load(std::memory_order_relaxed) != nullptr) return;
  char* p = newCText(kNoMemoryText);
  char* pExpected = nullptr;
  if (p != nullptr && !g_pcNoMemoryReserve.compare_exchange_strong(pExpected, p)) std::free(p);
}

}  // namespace

void prepareErrorReserve() noexcept { refillNoMemoryReserve(); }

void storeError(char** ppcError, const Error& err) noexcept {
  if (ppcError == nullptr) return;
  if (!err) {
    *ppcError = nullptr;
    return;
  }
  char* p = newCText(err.text());
  if (p == nullptr) p = g_pcNoMemoryReserve.exchange(nullptr);
  if (p == nullptr) p = newCText(kNoMemoryText);
  if (p == nullptr) p = newCText("out of memory");
  *ppcError = p;
  refillNoMemoryReserve();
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
