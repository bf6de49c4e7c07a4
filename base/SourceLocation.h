// The source location type of log lines and status calls.
//
// It is std::source_location wherever the standard library provides it (g++,
// the library's compiler). A compiler whose standard library lacks it (for
// example clang 14 with libstdc++ 12, used for fuzz builds) gets a small
// stand-in with the same members, filled by the compiler's builtins.
#pragma once

#include <cstdint>
#include <source_location>

namespace ostrelda {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* pcFile = __builtin_FILE(), const char* pcFunction = __builtin_FUNCTION(),
                                          uint_least32_t uLine = __builtin_LINE()) noexcept {
    SourceLocation loc;
    loc.m_pcFile = pcFile;
    loc.m_pcFunction = pcFunction;
    loc.m_uLine = uLine;
    return loc;
  }
  constexpr const char* file_name() const noexcept { return m_pcFile; }
  constexpr const char* function_name() const noexcept { return m_pcFunction; }
  constexpr uint_least32_t line() const noexcept { return m_uLine; }
  constexpr uint_least32_t column() const noexcept { return 0; }

 private:
  const char* m_pcFile = "";
  const char* m_pcFunction = "";
  uint_least32_t m_uLine = 0;
};
#endif

}  // namespace ostrelda

namespace ostrelda::sec {
using ::ostrelda::SourceLocation;
}  // namespace ostrelda::sec
