// The CSV format shared by the file reader and the file writer.
//
// A file is UTF-8 text of records, one per line, whose fields are separated
// by a separator character S; a field holding S, the quote character Q, CR or
// LF is written between two Q with every Q inside doubled, an empty text is
// Q Q and NULL is an empty unquoted field. S and Q are each the first
// character of their setting and are compared as whole UTF-8 sequences.
// csvDelimitersFromSettings refuses settings that would make a file
// ambiguous (empty, invalid UTF-8, S equal to Q, CR or LF), so whatever the
// writer writes the reader reads back. findAnyOf4 is the byte search both
// hot loops are built on: 16 bytes per step where SSE2 exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "framework/Error.h"

namespace ostrelda {

// The file type number of CSV files (the only type there is).
inline constexpr int kFileTypeCSV = 1;

struct csvDelimiters {
  char32_t rFieldSeparator = U',';
  char32_t rFieldQuote = U'"';
  std::string sSeparator = ",";  // the separator's UTF-8 bytes
  std::string sQuote = "\"";     // the quote's UTF-8 bytes
};

// The first character of each setting, or an error naming what is wrong.
Result<csvDelimiters> csvDelimitersFromSettings(std::string_view sFieldSeparator, std::string_view sFieldQuote);

// The error of a failed file operation: "OP PATH: TEXT" with the system's text for nErrno.
Error fileSystemError(std::string_view sOp, std::string_view sPath, int nErrno);

namespace csv_detail {

// The first byte in [p, pEnd) equal to a, b, c or d; pEnd when there is none.
inline const char* findAnyOf4(const char* p, const char* pEnd, char a, char b, char c, char d) noexcept {
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  const __m128i vc = _mm_set1_epi8(c);
  const __m128i vd = _mm_set1_epi8(d);
  while (pEnd - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)),
                                   _mm_or_si128(_mm_cmpeq_epi8(x, vc), _mm_cmpeq_epi8(x, vd)));
    const int nBits = _mm_movemask_epi8(m);
    if (nBits != 0) return p + __builtin_ctz(static_cast<unsigned>(nBits));
    p += 16;
  }
#endif
  for (; p < pEnd; ++p) {
    const char ch = *p;
    if (ch == a || ch == b || ch == c || ch == d) return p;
  }
  return pEnd;
}

// True when the bytes at p (with pEnd - p of them readable) begin with s.
inline bool startsWith(const char* p, const char* pEnd, std::string_view s) noexcept {
  return static_cast<size_t>(pEnd - p) >= s.size() && std::memcmp(p, s.data(), s.size()) == 0;
}

}  // namespace csv_detail
}  // namespace ostrelda
