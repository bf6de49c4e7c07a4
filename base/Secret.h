// Secrets in memory: passwords, logon data, tokens, keys and credential texts.
//
// A Secret owns its bytes in one heap block that it overwrites with zeros
// when it is destroyed, reassigned or cleared. It is move-only (a move hands
// over the block, so no copy is left behind); clone() makes the one explicit
// copy a caller needs. It has no formatter and no stream output, so it cannot
// reach a log line or an error text by accident: view() is the only way to
// its text. Taking a secret from a std::string wipes that string.
//
// WipingAllocator makes containers that overwrite their storage before they
// release it; WipingBytes and WipingString are the usual ones (reserve the
// final size up front: a growing container leaves no unwiped copy, but it
// costs a copy per growth).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrelda {

// Overwrites n bytes at p with zeros in a way the compiler keeps.
inline void wipeMemory(void* p, size_t n) noexcept {
  if (p != nullptr && n != 0) ::explicit_bzero(p, n);
}
inline void wipeString(std::string& s) noexcept {
  wipeMemory(s.data(), s.size());
  s.clear();
}
// Overwrites a buffer (an array, or a contiguous container as large as it is
// then) with zeros when it goes out of scope.
template <class C>
struct WipeOnExit {
  C& buffer;
  ~WipeOnExit() { wipeMemory(std::data(buffer), std::size(buffer) * sizeof(*std::data(buffer))); }
};
template <class C>
WipeOnExit(C&) -> WipeOnExit<C>;
// A text built with std::string's own operations, its bytes overwritten when
// it goes out of scope.
struct WipedText {
  std::string s;
  ~WipedText() { wipeMemory(s.data(), s.size()); }
};

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT(implicit)
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    wipeMemory(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

using WipingBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;
using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

class Secret {
 public:
  Secret() noexcept = default;
  explicit Secret(std::string_view s) { assign(s); }
  explicit Secret(const char* psz) { assign(std::string_view(psz)); }
  // Takes the text of s and wipes s.
  explicit Secret(std::string&& s) {
    assign(s);
    wipeString(s);
  }
  ~Secret() { clear(); }

  Secret(Secret&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)), m_n(std::exchange(o.m_n, 0)) {}
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      clear();
      m_p = std::exchange(o.m_p, nullptr);
      m_n = std::exchange(o.m_n, 0);
    }
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  Secret clone() const { return Secret(view()); }

  std::string_view view() const noexcept { return m_p ? std::string_view(m_p, m_n) : std::string_view(); }
  bool empty() const noexcept { return m_n == 0; }
  size_t size() const noexcept { return m_n; }

  void clear() noexcept {
    if (m_p != nullptr) {
      wipeMemory(m_p, m_n);
      delete[] m_p;
    }
    m_p = nullptr;
    m_n = 0;
  }

  friend bool operator==(const Secret& a, const Secret& b) noexcept { return a.view() == b.view(); }

 private:
  void assign(std::string_view s) {
    if (s.empty()) return;
    m_p = new char[s.size()];
    std::memcpy(m_p, s.data(), s.size());
    m_n = s.size();
  }
  char* m_p = nullptr;
  size_t m_n = 0;
};

}  // namespace ostrelda
