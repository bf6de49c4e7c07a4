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

#include "base/Error.h"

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

// Copies n (at most 32) bytes with fixed-size moves that may overlap, which
// the compiler inlines instead of calling the library for each short piece.
[[gnu::always_inline]] inline void copyShort(char* pcTo, const char* pc, size_t n) noexcept {
  if (n >= 16) {
    std::memcpy(pcTo, pc, 16);
    std::memcpy(pcTo + n - 16, pc + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(pcTo, pc, 8);
    std::memcpy(pcTo + n - 8, pc + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(pcTo, pc, 4);
    std::memcpy(pcTo + n - 4, pc + n - 4, 4);
  } else {
    for (size_t i = 0; i < n; ++i) pcTo[i] = pc[i];
  }
}

// The first byte in [p, pEnd) equal to a, b, c or d; pEnd when there is none
// (also when p is past pEnd). Never reads outside [p, pEnd).
[[gnu::always_inline]] inline const char* findAnyOf4(const char* p, const char* pEnd, char a, char b, char c,
                                                     char d) noexcept {
  if (p >= pEnd) return pEnd;
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  const __m128i vc = _mm_set1_epi8(c);
  const __m128i vd = _mm_set1_epi8(d);
  auto matches = [&](const char* pc) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pc));
    const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)),
                                   _mm_or_si128(_mm_cmpeq_epi8(x, vc), _mm_cmpeq_epi8(x, vd)));
    return static_cast<unsigned>(_mm_movemask_epi8(m));
  };
  const size_t n = size_t(pEnd - p);
  if (n >= 16) {
    for (; pEnd - p >= 16; p += 16) {
      if (const unsigned uBits = matches(p); uBits != 0) return p + __builtin_ctz(uBits);
    }
    if (p == pEnd) return pEnd;
    // The last bytes: one load that ends at pEnd, the bytes already seen shifted out.
    const unsigned uBits = matches(pEnd - 16) >> (16 - (pEnd - p));
    return uBits != 0 ? p + __builtin_ctz(uBits) : pEnd;
  }
  // Fewer than 16 bytes: a padded copy; the padding is masked off.
  alignas(16) char ac[16] = {};
  copyShort(ac, p, n);
  const unsigned uBits = matches(ac) & ((1u << n) - 1);
  return uBits != 0 ? p + __builtin_ctz(uBits) : pEnd;
#else
  for (; p < pEnd; ++p) {
    const char ch = *p;
    if (ch == a || ch == b || ch == c || ch == d) return p;
  }
  return pEnd;
#endif
}

// Four bytes to look for in 16-byte blocks, prepared once.
class byteSet4 {
 public:
  byteSet4(char a, char b, char c, char d) noexcept : m_ac{a, b, c, d} {
#if defined(__SSE2__)
    m_va = _mm_set1_epi8(a);
    m_vb = _mm_set1_epi8(b);
    m_vc = _mm_set1_epi8(c);
    m_vd = _mm_set1_epi8(d);
#endif
  }
  // A bit for each of the 16 bytes at pc that is one of the four (all 16 must be readable).
  unsigned matches16(const char* pc) const noexcept {
#if defined(__SSE2__)
    return matches(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pc)));
#else
    unsigned uBits = 0;
    for (unsigned i = 0; i < 16; ++i) {
      const char ch = pc[i];
      if (isOne(ch)) uBits |= 1u << i;
    }
    return uBits;
#endif
  }
  // A bit for each of the 64 bytes at pc that is one of the four (all 64 must be readable).
  uint64_t matches64(const char* pc) const noexcept {
    return uint64_t(matches16(pc)) | uint64_t(matches16(pc + 16)) << 16 | uint64_t(matches16(pc + 32)) << 32 |
           uint64_t(matches16(pc + 48)) << 48;
  }

  // Copies n (at most 64) bytes from pc to pcTo; true when one of them is
  // one of the four. The bytes are looked at in the registers that carry
  // them, never read back from pcTo.
  [[gnu::always_inline]] bool copyShortHasAny(char* pcTo, const char* pc, size_t n) const noexcept {
#if defined(__SSE2__)
    if (n > 32) {
      // Four loads that may overlap: the first 32 bytes and the last 32.
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pc));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pc + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pc + n - 32));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pc + n - 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pcTo), a);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pcTo + 16), b);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pcTo + n - 32), c);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pcTo + n - 16), d);
      return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(found(a), found(b)), _mm_or_si128(found(c), found(d)))) != 0;
    }
    if (n >= 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pc));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pc + n - 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pcTo), a);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pcTo + n - 16), b);
      return _mm_movemask_epi8(_mm_or_si128(found(a), found(b))) != 0;
    }
    if (n >= 8) {
      const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pc));
      const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pc + n - 8));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(pcTo), a);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(pcTo + n - 8), b);
      return matches(_mm_unpacklo_epi64(a, b)) != 0;
    }
    if (n >= 4) {
      uint32_t a;
      uint32_t b;
      std::memcpy(&a, pc, 4);
      std::memcpy(&b, pc + n - 4, 4);
      std::memcpy(pcTo, &a, 4);
      std::memcpy(pcTo + n - 4, &b, 4);
      return (matches(_mm_set_epi32(0, 0, int(b), int(a))) & 0xFFu) != 0;
    }
#else
    if (n > 3) {
      std::memcpy(pcTo, pc, n);
      for (size_t i = 0; i < n; ++i) {
        if (isOne(pc[i])) return true;
      }
      return false;
    }
#endif
    bool bAny = false;
    for (size_t i = 0; i < n; ++i) {
      pcTo[i] = pc[i];
      bAny |= isOne(pc[i]);
    }
    return bAny;
  }

 private:
  bool isOne(char ch) const noexcept { return ch == m_ac[0] || ch == m_ac[1] || ch == m_ac[2] || ch == m_ac[3]; }
#if defined(__SSE2__)
  // 0xFF in each byte of x that is one of the four.
  [[gnu::always_inline]] __m128i found(__m128i x) const noexcept {
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, m_va), _mm_cmpeq_epi8(x, m_vb)),
                        _mm_or_si128(_mm_cmpeq_epi8(x, m_vc), _mm_cmpeq_epi8(x, m_vd)));
  }
  [[gnu::always_inline]] unsigned matches(__m128i x) const noexcept {
    return static_cast<unsigned>(_mm_movemask_epi8(found(x)));
  }
#endif

  char m_ac[4];
#if defined(__SSE2__)
  __m128i m_va, m_vb, m_vc, m_vd;
#endif
};

// True when the bytes at p (with pEnd - p of them readable) begin with s.
inline bool startsWith(const char* p, const char* pEnd, std::string_view s) noexcept {
  const size_t n = s.size();
  if (n == 0) return true;
  if (static_cast<size_t>(pEnd - p) < n || p[0] != s[0]) return false;
  return n == 1 || std::memcmp(p + 1, s.data() + 1, n - 1) == 0;
}

}  // namespace csv_detail
}  // namespace ostrelda
