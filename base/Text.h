// Small text helpers.
//
// Cutting texts to a byte or character budget without splitting a UTF-8
// character (a byte that does not begin a valid sequence counts as one
// character of one byte), a few conveniences, proxy bypass lists as patterns,
// and a case-insensitive whole-text pattern match. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace ostrelda {

// One decoded UTF-8 character: its code point (U+FFFD for a byte that does
// not begin a valid sequence) and its length in bytes (1 for such a byte).
struct DecodedRune {
  char32_t cRune;
  std::size_t uByteCount;
};
// Decodes the character at the start of s (s must not be empty).
DecodedRune decodeRune(std::string_view s) noexcept;

// The longest beginning of sInput that ends between two characters and holds
// at most uMaxByteCount bytes (a view into sInput).
std::string_view limitWidthUTF8(std::string_view sInput, uint64_t uMaxByteCount) noexcept;

// The beginning of s that holds at most n characters (none for n <= 0).
std::string_view substringToRune(std::string_view s, int64_t n) noexcept;

template <class T>
constexpr T ternary(bool b, T x, T y) {
  return b ? std::move(x) : std::move(y);
}

// True when a and b are equal with ASCII letter case ignored.
bool equalFoldAscii(std::string_view a, std::string_view b) noexcept;

// s without leading and trailing ASCII white space.
std::string trimSpace(std::string_view s);

// s when it is not empty, else sDefault.
std::string coalesce(std::string_view s, std::string_view sDefault);

// "Y" or "N".
constexpr std::string_view yn(bool b) noexcept { return b ? "Y" : "N"; }

// Byte position of the first sSub in s that begins at or after nFrom, or -1
// (also -1 when nFrom lies beyond the end; a negative nFrom counts as 0).
int64_t indexOf(std::string_view s, std::string_view sSub, int64_t nFrom) noexcept;

// A proxy bypass list ("localhost|127.*|[::1]") as pattern text: in this
// order "." -> "\.", "[" -> "\[", "]" -> "\]", "*" -> ".+"; "|" and every
// other character pass through.
std::string convertProxyBypassHostsToRegex(std::string_view s);

// True when the whole of s matches sPattern, letter case ignored (the pattern
// "(?i)^" + sPattern + "$" is compiled for the call); false for a pattern
// that does not compile.
bool matchesPatternIgnoreCase(std::string_view s, std::string_view sPattern);

}  // namespace ostrelda
