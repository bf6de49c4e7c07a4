/*
 * Decodes UTF-8 one character at a time and builds byte- and character-bounded cuts on that
 * decoder, next to ASCII case and space helpers and two pattern helpers over RE2. decodeRune alone
 * decides where a character ends, and limitWidthUTF8 and substringToRune step through it, so an
 * invalid byte always advances by exactly one. No function keeps state between calls.
 */
#include "base/Text.h"

#include <re2/re2.h>

namespace ostrelda {

DecodedRune decodeRune(std::string_view s) noexcept {
  constexpr DecodedRune kInvalid{U'\uFFFD', 1};
  // s[0] is read unchecked, so an empty s breaks the precondition.
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t uLen;
  char32_t c;
  char32_t cMin;
  // Lead bytes 0xc0 and 0xc1 could only start overlong two-byte forms, and 0xf5 and up would pass
  // U+10FFFF, so they fall to the invalid branch.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    uLen = 2, c = b0 & 0x1f, cMin = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    uLen = 3, c = b0 & 0x0f, cMin = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    uLen = 4, c = b0 & 0x07, cMin = 0x10000;
  } else {
    return kInvalid;
  }
  // A truncated sequence counts as one invalid byte, so the caller resumes at the next byte.
  if (s.size() < uLen) return kInvalid;
  for (std::size_t i = 1; i < uLen; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xc0) != 0x80) return kInvalid;
    c = (c << 6) | (b & 0x3f);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values past U+10FFFF and UTF-16
  // surrogates.
  if (c < cMin || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return kInvalid;
  return {c, uLen};
}

std::string_view limitWidthUTF8(std::string_view sInput, uint64_t uMaxByteCount) noexcept {
  if (sInput.size() <= uMaxByteCount) return sInput;
  std::size_t uEnd = 0;
  while (uEnd < sInput.size()) {
    // Each step adds at least one byte, so the loop ends. For example, "aé" (61 C3 A9) with a
    // budget of 2 stops at uEnd 1, because é would end at byte 3.
    std::size_t uNext = uEnd + decodeRune(sInput.substr(uEnd)).uByteCount;
    if (uNext > uMaxByteCount) break;
    uEnd = uNext;
  }
  return sInput.substr(0, uEnd);
}

std::string_view substringToRune(std::string_view s, int64_t n) noexcept {
  std::size_t uEnd = 0;
  // An n of zero or less runs no step and yields an empty view.
  for (int64_t i = 0; i < n && uEnd < s.size(); ++i) uEnd += decodeRune(s.substr(uEnd)).uByteCount;
  return s.substr(0, uEnd);
}

bool equalFoldAscii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string coalesce(std::string_view s, std::string_view sDefault) { return std::string(s.empty() ? sDefault : s); }

int64_t indexOf(std::string_view s, std::string_view sSub, int64_t nFrom) noexcept {
  if (nFrom < 0) nFrom = 0;
  // An nFrom equal to the size is allowed, so an empty sSub is found at the end.
  if (static_cast<uint64_t>(nFrom) > s.size()) return -1;
  std::size_t u = s.find(sSub, static_cast<std::size_t>(nFrom));
  return u == std::string_view::npos ? -1 : static_cast<int64_t>(u);
}

std::string convertProxyBypassHostsToRegex(std::string_view s) {
  // The four replacements of the rule touch disjoint characters and none
  // produces a character a later one replaces, so one pass gives the same text.
  std::string sOut;
  sOut.reserve(s.size() * 2);
  for (char c : s) {
    switch (c) {
      case '.': sOut += "\\."; break;
      case '[': sOut += "\\["; break;
      case ']': sOut += "\\]"; break;
      // A wildcard needs at least one character, so "127.*" becomes "127\..+".
      case '*': sOut += ".+"; break;
      default: sOut += c; break;
    }
  }
  return sOut;
}

bool matchesPatternIgnoreCase(std::string_view s, std::string_view sPattern) {
  std::string sFull;
  sFull.reserve(sPattern.size() + 6);
  sFull.append("(?i)^").append(sPattern).append("$");
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  re2::RE2 re(sFull, opts);
  // The pattern is compiled on every call, and one that RE2 rejects gives false without logging.
  if (!re.ok()) return false;
  return re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re);
}

}  // namespace ostrelda
