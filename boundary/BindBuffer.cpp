// Decoding of the boundary's bind buffer.
#include "boundary/BindBuffer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/BigEndian.h"
#include "boundary/GoSideLog.h"
#include "boundary/RowBuffer.h"
#include "driver/request/BindValues.h"
#include "driver/value/OstreldaValue.h"

namespace ostrelda {

LongFromStr deserializeLongFromStr(std::string_view s) noexcept {
  LongFromStr out;
  std::string_view sDigits = s;
  const bool bNegative = !sDigits.empty() && sDigits[0] == '-';
  if (!sDigits.empty() && (sDigits[0] == '+' || bNegative)) sDigits.remove_prefix(1);
  if (sDigits.empty() || sDigits.find_first_not_of("0123456789") != std::string_view::npos) {
    out.eFault = LongFromStr::kNotAnInteger;
    return out;
  }
  // Read with its sign, so that the lowest value fits.
  const std::string_view sSigned = bNegative ? s : sDigits;
  if (std::from_chars(sSigned.data(), sSigned.data() + sSigned.size(), out.n).ec == std::errc::result_out_of_range) {
    out.eFault = LongFromStr::kOutOfRange;
  }
  return out;
}

Error checkCreateRowsArguments(std::string_view sRequestText, uint64_t uBindValuesByteCount) {
  if (sRequestText.empty()) return Error::make("The SQL request text must not be NULL or empty");
  if (uBindValuesByteCount > kMaxBindValuesByteCount) {
    return Error::make(fmt::format("Bind values byte count {} exceeds the limit of {} bytes", uBindValuesByteCount,
                                   kMaxBindValuesByteCount));
  }
  return Error();
}

namespace {

class BindReader {
 public:
  BindReader(std::span<const uint8_t> aby, bool bLittleEndian) : m_aby(aby), m_bLittleEndian(bLittleEndian) {}

  size_t offset() const { return m_uOffset; }
  size_t remaining() const { return m_aby.size() - m_uOffset; }
  bool atEnd() const { return m_uOffset >= m_aby.size(); }
  uint8_t peek() const { return m_aby[m_uOffset]; }
  void skip(size_t n) { m_uOffset += n; }

  // A number of n bytes in the buffer's order; the caller checked remaining().
  uint64_t number(size_t n) {
    uint64_t u = 0;
    for (size_t i = 0; i < n; ++i) {
      uint64_t b = m_aby[m_uOffset + i];
      u |= m_bLittleEndian ? b << (8 * i) : b << (8 * (n - 1 - i));
    }
    m_uOffset += n;
    return u;
  }
  std::span<const uint8_t> take(size_t n) {
    std::span<const uint8_t> s = m_aby.subspan(m_uOffset, n);
    m_uOffset += n;
    return s;
  }

 private:
  std::span<const uint8_t> m_aby;
  bool m_bLittleEndian;
  size_t m_uOffset = 0;
};

// Where a value stands, for the error texts.
struct Position {
  size_t uRow, uColumn, uOffset;
  uint8_t byLetter;
};

Error truncated(const Position& p, uint64_t uNeeded, size_t uRemaining) {
  return Error::make(fmt::format("Bind row {} column {} bind type {} at byte offset {} needs {} more bytes but {} remain",
                                 p.uRow, p.uColumn, p.byLetter, p.uOffset, uNeeded, uRemaining));
}

// The payload of a letter with a len: the len bytes after it, checked.
Result<std::span<const uint8_t>> deserializeCharacterValue(BindReader& r, const Position& p) {
  if (r.remaining() < 8) return truncated(p, 8, r.remaining());
  const uint64_t uLen = r.number(8);
  if (uLen > r.remaining()) return truncated(p, uLen, r.remaining());
  return r.take(size_t(uLen));
}

// "Bind row ..." as the continuation of a DEBUG line: "bind row ...".
std::string toLowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

std::string_view asText(std::span<const uint8_t> aby) {
  return std::string_view(reinterpret_cast<const char*>(aby.data()), aby.size());
}

// A bound text as an error names it: quoted when it is short and plain
// ASCII, else by its length.
std::string describeText(std::string_view s) {
  constexpr size_t kQuotedMax = 40;
  const bool bPlain = std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
  if (bPlain && s.size() <= kQuotedMax) return fmt::format("the text \"{}\"", s);
  return fmt::format("a text of {} bytes", s.size());
}

sql::Value textBackedValue(uint16_t uType, std::span<const uint8_t> aby) {
  return sql::Value::typed(newOstreldaValue(uType, 0, std::vector<uint8_t>(aby.begin(), aby.end())));
}

// One value after its letter (already skipped); an error for an unknown
// letter or a payload that runs past the buffer.
Result<sql::Value> deserializeValue(BindReader& r, const Position& p, bool bLittleEndian) {
  auto fixed = [&](size_t n) -> Result<uint64_t> {
    if (r.remaining() < n) return truncated(p, n, r.remaining());
    return r.number(n);
  };
  auto withLen = [&](auto&& make) -> Result<sql::Value> {
    auto payload = deserializeCharacterValue(r, p);
    if (!payload) return payload.error();
    return make(*payload);
  };
  switch (p.byLetter) {
    // Byte arrays refer to the caller's buffer, which outlives the request.
    case 'B': return withLen([](std::span<const uint8_t> a) { return sql::Value::typed(BorrowedBytes{a}); });
    case 'D': {
      auto u = fixed(8);
      if (!u) return u.error();
      double d;
      std::memcpy(&d, &*u, sizeof d);
      return sql::Value(d);
    }
    case 'I': {
      auto u = fixed(4);
      if (!u) return u.error();
      return sql::Value(int32_t(uint32_t(*u)));
    }
    case 'L':
      if (bLittleEndian) {
        return withLen([&](std::span<const uint8_t> a) -> Result<sql::Value> {
          const LongFromStr n = deserializeLongFromStr(asText(a));
          if (n.eFault == LongFromStr::kNone) return sql::Value(n.n);
          return Error::make(fmt::format("Bind row {} column {} bind type {} at byte offset {} holds {}, which {}",
                                         p.uRow, p.uColumn, p.byLetter, p.uOffset, describeText(asText(a)),
                                         n.eFault == LongFromStr::kOutOfRange
                                             ? "is outside the 64-bit range -9223372036854775808 to "
                                               "9223372036854775807"
                                             : "is not a 64-bit integer in decimal digits (with an optional sign)"));
        });
      } else {
        auto u = fixed(8);
        if (!u) return u.error();
        return sql::Value(int64_t(*u));
      }
    case 'M':
      return withLen([](std::span<const uint8_t> a) { return sql::Value::typed(ParseOstreldaValueNumber(asText(a))); });
    case 'N': return sql::Value();
    case 'S': return withLen([](std::span<const uint8_t> a) { return sql::Value(std::string(asText(a))); });
    case 'U': return withLen([](std::span<const uint8_t> a) { return textBackedValue(748, a); });
    case 'V': return withLen([](std::span<const uint8_t> a) { return textBackedValue(760, a); });
    case 'W': return withLen([](std::span<const uint8_t> a) { return textBackedValue(768, a); });
    case 'X': return withLen([](std::span<const uint8_t> a) { return textBackedValue(764, a); });
    case 'Y': return withLen([](std::span<const uint8_t> a) { return textBackedValue(772, a); });
    default:
      return Error::make(fmt::format("Bind row {} column {} unrecognized bind type {} at byte offset {}", p.uRow,
                                     p.uColumn, p.byLetter, p.uOffset));
  }
}

}  // namespace

DecodedBindValues deserializeBindValues(uint64_t uLog, std::span<const uint8_t> aby, bool bLittleEndian,
                                        char* const* ppcErrorOnEntry) {
  DecodedBindValues out;
  BindReader r(aby, bLittleEndian);
  auto missingEnd = [&](size_t uRow, size_t uColumn) {
    return Error::make(fmt::format("Bind row {} column {} missing bind type at byte offset {} (the buffer ends early)",
                                   uRow, uColumn, r.offset()));
  };
  for (;;) {
    if (r.atEnd()) {
      out.err = missingEnd(out.rows.size() + 1, 1);
      return out;
    }
    if (r.peek() == 'Z') return out;  // where a row begins: the end of the buffer
    sql::Row row;
    for (;;) {
      if (r.atEnd()) {
        out.err = missingEnd(out.rows.size() + 1, row.size() + 1);
        return out;
      }
      if (r.peek() == 'Z') {
        r.skip(1);
        out.rows.push_back(std::move(row));
        break;
      }
      if (ppcErrorOnEntry != nullptr && *ppcErrorOnEntry != nullptr) {
        out.bAbandoned = true;
        return out;
      }
      const Position p{out.rows.size() + 1, row.size() + 1, r.offset(), r.peek()};
      r.skip(1);
      Result<sql::Value> v = deserializeValue(r, p, bLittleEndian);
      if (!v) {
        GOSIDE_DEBUG(uLog, "createRows {}", toLowerFirst(v.error().text()));
        out.err = v.error();
        return out;
      }
      GOSIDE_DEBUG(uLog, "createRows bind row {} column {} byte offset {} type {} value {}", p.uRow, p.uColumn,
                   p.uOffset, p.byLetter, describeValue(*v));
      row.push_back(std::move(*v));
    }
  }
}

namespace {

// What follows a letter in the scan.
enum ScanKind : uint8_t { kUnknownLetter, kNullValue, kFixed4, kFixed8, kPlainLen, kOtherLen };

constexpr std::array<uint8_t, 256> kScanKind = [] {
  std::array<uint8_t, 256> a{};
  a['N'] = kNullValue;
  a['I'] = kFixed4;
  a['L'] = a['D'] = kFixed8;
  a['S'] = a['B'] = kPlainLen;
  for (uint8_t c : {'M', 'U', 'V', 'W', 'X', 'Y'}) a[c] = kOtherLen;
  return a;
}();

// A column as the first row predicts it: the letter of its values (or 'N')
// and that letter's kind.
struct ExpectedValue {
  uint8_t byLetter;
  uint8_t nKind;
};

// The row at *pn read as aExpect predicts it (each value the predicted
// letter or NULL, then 'Z'), adding its values to the column facts: true
// with *pn past the row; false (the row left to the general reading, which
// adds the same facts again) when it is not such a row or ends the buffer
// early, or a text is too long for a plain buffer.
bool readPredictedRow(const uint8_t* a, size_t nSize, size_t* pn, std::span<const ExpectedValue> aExpect,
                      std::vector<BindBufferColumn>& aColumn) {
  size_t n = *pn;
  BindBufferColumn* const pColumns = aColumn.data();  // a local: the stores may alias the vector's members
  for (size_t i = 0; i < aExpect.size(); ++i) {
    if (n >= nSize) return false;
    const uint8_t c = a[n++];
    BindBufferColumn& col = pColumns[i];
    if (c != aExpect[i].byLetter) {
      if (c != 'N') return false;
      col.bNull = true;
      continue;
    }
    uint64_t uNeed = 0;
    switch (aExpect[i].nKind) {
      case kNullValue:
        col.bNull = true;
        continue;
      case kFixed4: uNeed = 4; break;
      case kFixed8: uNeed = 8; break;
      default:
        if (nSize - n < 8) return false;
        uNeed = readBE64(a + n);
        n += 8;
        if (uNeed > 65535) return false;
        break;
    }
    if (uNeed > nSize - n) return false;
    n += size_t(uNeed);
    if (uNeed > col.uMaxBytes) col.uMaxBytes = uNeed;
  }
  if (n >= nSize || a[n] != 'Z') return false;
  *pn = n + 1;
  return true;
}

}  // namespace

std::optional<BindBufferRows> scanBindBufferRows(std::span<const uint8_t> aby) {
  BindBufferRows out;
  out.aby = aby;
  bool bPlain = true;
  std::vector<BindBufferColumn>& aColumn = out.aColumns;  // grows to the longest row, cut to the first's at the end
  const uint8_t* const a = aby.data();
  const size_t nSize = aby.size();
  std::vector<ExpectedValue> aExpect;  // the first row's letters
  size_t n = 0;
  for (;;) {
    if (n >= nSize) return std::nullopt;
    if (a[n] == 'Z') break;
    ++out.nRows;
    // Rows like the first take the short way.
    if (!aExpect.empty() && readPredictedRow(a, nSize, &n, aExpect, aColumn)) continue;
    size_t nColumn = 0;
    for (;;) {
      if (n >= nSize) return std::nullopt;
      const uint8_t c = a[n++];
      if (c == 'Z') break;
      uint64_t uNeed = 0;
      switch (kScanKind[c]) {
        case kNullValue: break;
        case kFixed4: uNeed = 4; break;
        case kFixed8: uNeed = 8; break;
        case kPlainLen:
        case kOtherLen:
          if (nSize - n < 8) return std::nullopt;
          uNeed = readBE64(a + n);
          n += 8;
          if (uNeed > 65535 || kScanKind[c] == kOtherLen) bPlain = false;
          break;
        default: return std::nullopt;
      }
      if (uNeed > nSize - n) return std::nullopt;
      n += size_t(uNeed);
      if (nColumn == aColumn.size()) aColumn.emplace_back();
      BindBufferColumn& col = aColumn[nColumn++];
      if (c == 'N') {
        col.bNull = true;
      } else {
        if (col.byLetter == 0) {
          col.byLetter = c;
        } else if (col.byLetter != c) {
          bPlain = false;
        }
        if (uNeed > col.uMaxBytes) col.uMaxBytes = uNeed;
      }
    }
    if (out.nRows == 1) {
      out.nColumns = nColumn;
      for (const BindBufferColumn& col : aColumn) {
        const uint8_t c = col.byLetter != 0 ? col.byLetter : uint8_t('N');
        aExpect.push_back({c, kScanKind[c]});
      }
    } else if (nColumn != out.nColumns && out.nOtherRow == 0) {
      out.nOtherRow = out.nRows;
      out.nOtherColumns = nColumn;
      bPlain = false;
    }
  }
  out.bPlain = bPlain;
  aColumn.resize(out.nColumns);
  return out;
}

}  // namespace ostrelda
