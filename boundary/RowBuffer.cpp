// The boundary's row and column-metadata byte formats.
#include "boundary/RowBuffer.h"

#include <algorithm>
#include <array>
#include <utility>
#include <new>
#include <type_traits>

#include <fmt/format.h>

#include "boundary/GoSideLog.h"
#include "base/Bytes.h"
#include "driver/request/BindValues.h"
#include "driver/value/DigitText.h"
#include "driver/value/ShortCopy.h"
#include "driver/value/TimeValues.h"
#include "driver/value/OstreldaValue.h"

namespace ostrelda {

// Out of line: the writers that inline everything they call keep this rare path apart.
[[gnu::noinline]] void RowBuffer::grow(size_t n) {
  const size_t uWanted = std::max({m_uCapacity * 2, m_uSize + n, size_t(256)});
  auto* p = static_cast<uint8_t*>(std::realloc(m_p, uWanted));
  if (p == nullptr) throw std::bad_alloc();
  m_p = p;
  m_uCapacity = uWanted;
}

char* RowBuffer::release() noexcept {
  uint8_t* p = m_p;
  if (p == nullptr) p = static_cast<uint8_t*>(std::malloc(1));
  m_p = nullptr;
  m_uSize = m_uCapacity = 0;
  return reinterpret_cast<char*>(p);
}

namespace {

// The write position of a row, held in registers while the row's items are
// written (stores through byte pointers would otherwise make every item
// reload the buffer's fields); sync() brings the buffer's size up to date.
class RowCursor {
 public:
  explicit RowCursor(RowBuffer& buf) noexcept : m_buf(buf) { resume(); }

  // Room for n bytes at the returned position; advance(k) counts the k written.
  uint8_t* need(size_t n) {
    if (size_t(m_pLimit - m_p) < n) [[unlikely]] {
      const Room r = growRoom(m_buf, m_p, n);
      m_p = r.p;
      m_pLimit = r.pLimit;
    }
    return m_p;
  }
  void advance(size_t n) noexcept { m_p += n; }
  // Asks for the cache lines a few rows ahead, so that writing them later
  // does not wait for memory (a prefetch past the room is harmless).
  void prefetch() const noexcept {
    for (size_t i = 8; i < 12; ++i) __builtin_prefetch(m_p + 64 * i, 1, 3);
  }
  RowBuffer& sync() noexcept {
    m_buf.setEnd(m_p);
    return m_buf;
  }
  void resume() noexcept {
    m_p = m_buf.room(0);
    m_pLimit = m_buf.limit();
  }

 private:
  struct Room {
    uint8_t* p;
    uint8_t* pLimit;
  };
  [[gnu::noinline]] static Room growRoom(RowBuffer& buf, uint8_t* pAt, size_t n) {
    buf.setEnd(pAt);
    uint8_t* p = buf.room(n);
    return {p, buf.limit()};
  }

  RowBuffer& m_buf;
  uint8_t* m_p = nullptr;
  uint8_t* m_pLimit = nullptr;
};

// The item writers, for one byte order each.
template <bool kLE>
[[gnu::always_inline]] inline void writeLetter(RowCursor& c, char cLetter) {
  *c.need(1) = uint8_t(cLetter);
  c.advance(1);
}

template <bool kLE>
[[gnu::always_inline]] inline void writeInt(RowCursor& c, int32_t n) {
  uint8_t* p = c.need(5);
  p[0] = 'I';
  RowBuffer::put32(p + 1, uint32_t(n), kLE);
  c.advance(5);
}

template <bool kLE>
[[gnu::always_inline]] inline void writeDouble(RowCursor& c, double d) {
  uint8_t* p = c.need(9);
  p[0] = 'D';
  RowBuffer::put64(p + 1, std::bit_cast<uint64_t>(d), kLE);
  c.advance(9);
}

// Letter, len and the bytes.
template <bool kLE>
[[gnu::always_inline]] inline void writeBytes(RowCursor& c, char cLetter, const uint8_t* pby, size_t n) {
  uint8_t* p = c.need(9 + n);
  p[0] = uint8_t(cLetter);
  RowBuffer::put64(p + 1, n, kLE);
  copyShortBytes(p + 9, pby, n);
  c.advance(9 + n);
}

// Letter, len and a text of at most kShortTextMax characters that write(pc)
// puts straight into the buffer and whose length it returns. False (nothing
// appended) when write returns std::string_view::npos.
template <bool kLE, class F>
[[gnu::always_inline]] inline bool writeShortText(RowCursor& c, char cLetter, F write) {
  uint8_t* p = c.need(9 + kShortTextMax);
  const size_t n = write(reinterpret_cast<char*>(p + 9));
  if (n == std::string_view::npos) return false;
  p[0] = uint8_t(cLetter);
  RowBuffer::put64(p + 1, n, kLE);
  c.advance(9 + n);
  return true;
}

// The ten digits of u (leading zeros included) ending just before pcEnd,
// without a branch on how many there are.
[[gnu::always_inline]] inline void writeTenDigits(char* pcEnd, uint32_t u) noexcept {
  const uint32_t uHigh = u / 100000000, uLow = u - uHigh * 100000000;
  const uint32_t a = uLow / 10000, b = uLow - a * 10000;
  const uint32_t a1 = a / 100, b1 = b / 100;
  std::memcpy(pcEnd - 10, kDigitPairs + 2 * uHigh, 2);
  std::memcpy(pcEnd - 8, kDigitPairs + 2 * a1, 2);
  std::memcpy(pcEnd - 6, kDigitPairs + 2 * (a - a1 * 100), 2);
  std::memcpy(pcEnd - 4, kDigitPairs + 2 * b1, 2);
  std::memcpy(pcEnd - 2, kDigitPairs + 2 * (b - b1 * 100), 2);
}

// The item of a DECIMAL's text at the scale (an integer's at scale 0):
// letter, len and the text writeInt64WithScale writes, at out, which has
// room for 9 + kInt64ScaledTextMax bytes. Returns the end of the item. The integer digits
// of a value below 2^32 are stored as ten digits ending before the point;
// their leading zeros fall on the bytes before the text (at least out), which
// the sign, the letter and the length overwrite after them.
// The scale may be a std::integral_constant, for a writer made for one scale.
template <bool kLE, class Scale = unsigned>
[[gnu::always_inline]] inline uint8_t* writeDecimalItem(uint8_t* out, char cLetter, int64_t n, Scale scale) {
  const unsigned uScale = scale;
  uint64_t u = n < 0 ? 0 - uint64_t(n) : uint64_t(n);
  const unsigned uDigits = decimalDigitCount(u);
  const size_t uLength = size_t(n < 0) + (uScale == 0 ? uDigits : uScale >= uDigits ? 1 + uScale : uDigits + 1);
  char* const pcText = reinterpret_cast<char*>(out + 9);
  char* p = pcText + uLength;  // the text is written from its end
  if (uScale != 0) p = writeFractionBackward(p, u, uScale);
  if (uScale < uDigits) {
    if (u <= UINT32_MAX) [[likely]] {
      writeTenDigits(p, uint32_t(u));
    } else {
      writeDigitsBackward(p, u);
    }
  }
  if (n < 0) *pcText = '-';
  out[0] = uint8_t(cLetter);
  RowBuffer::put64(out + 1, uLength, kLE);
  return out + 9 + uLength;
}

// L: 8 bytes big-endian, or (little-endian) len and the decimal text.
template <bool kLE>
[[gnu::always_inline]] inline void writeLong(RowCursor& c, int64_t n) {
  if constexpr (kLE) {
    uint8_t* const p = c.need(9 + kInt64ScaledTextMax);
    c.advance(size_t(writeDecimalItem<true>(p, 'L', n, 0) - p));
  } else {
    uint8_t* p = c.need(9);
    p[0] = 'L';
    RowBuffer::put64(p + 1, uint64_t(n), false);
    c.advance(9);
  }
}

// The text letters of the text classes, and the class of each type code
// below kClassifiedTypes, so that choosing costs one load.
constexpr char kTextClassLetters[] = "SMUVWXY";
static_assert(kTextClassLetters[size_t(TextClass::Number)] == 'M' && kTextClassLetters[size_t(TextClass::Date)] == 'U' &&
              kTextClassLetters[size_t(TextClass::Time)] == 'V' && kTextClassLetters[size_t(TextClass::TimeZone)] == 'W' &&
              kTextClassLetters[size_t(TextClass::Timestamp)] == 'X' &&
              kTextClassLetters[size_t(TextClass::TimestampZone)] == 'Y');

struct TypeWriting {
  PlainForm plain = PlainForm::Other;
  char cText = 'S';
};
constexpr size_t kClassifiedTypes = 1024;
constexpr std::array<TypeWriting, kClassifiedTypes> kTypeWritings = [] {
  std::array<TypeWriting, kClassifiedTypes> a{};
  for (size_t i = 0; i < kClassifiedTypes; ++i) {
    a[i] = {plainFormOfType(uint16_t(i)), kTextClassLetters[size_t(textClassOfType(uint16_t(i)))]};
  }
  return a;
}();

inline TypeWriting typeWritingOf(uint16_t uType) noexcept {
  return uType < kClassifiedTypes ? kTypeWritings[uType] : TypeWriting{};
}

// Writes a plain value; false for a kind that has no item.
template <bool kLE>
[[gnu::always_inline]] inline bool writePlain(RowCursor& c, const sql::Value& v) {
  switch (v.kind()) {
    case sql::ValueKind::Null: writeLetter<kLE>(c, 'N'); return true;
    case sql::ValueKind::Bytes: {
      const sql::Bytes& aby = *v.as<sql::Bytes>();
      writeBytes<kLE>(c, 'B', aby.data(), aby.size());
      return true;
    }
    case sql::ValueKind::Double: writeDouble<kLE>(c, *v.as<double>()); return true;
    case sql::ValueKind::Int8: writeInt<kLE>(c, *v.as<int8_t>()); return true;
    case sql::ValueKind::Int16: writeInt<kLE>(c, *v.as<int16_t>()); return true;
    case sql::ValueKind::Int32: writeInt<kLE>(c, *v.as<int32_t>()); return true;
    case sql::ValueKind::Int64: writeLong<kLE>(c, *v.as<int64_t>()); return true;
    case sql::ValueKind::Text: {
      const std::string& s = *v.as<std::string>();
      writeBytes<kLE>(c, 'S', reinterpret_cast<const uint8_t*>(s.data()), s.size());
      return true;
    }
    default: return false;
  }
}

// Writes a typed value as its plain form in general. Takes the buffer, not
// the caller's cursor, so that the caller's cursor can stay in registers.
template <bool kLE>
[[gnu::noinline]] void writeTypedByPlainKind(RowBuffer& buf, const OstreldaValue& ov, char cLetter) {
  RowCursor c(buf);
  switch (ov.PlainKind()) {
    case sql::ValueKind::Null: writeLetter<kLE>(c, 'N'); break;
    case sql::ValueKind::Bytes: writeBytes<kLE>(c, 'B', ov.m_abyValue.data(), ov.m_abyValue.size()); break;
    case sql::ValueKind::Double: writeDouble<kLE>(c, ov.PlainDouble()); break;
    case sql::ValueKind::Int64: writeLong<kLE>(c, ov.PlainInteger()); break;
    case sql::ValueKind::Int8:
    case sql::ValueKind::Int16:
    case sql::ValueKind::Int32: writeInt<kLE>(c, int32_t(ov.PlainInteger())); break;
    default: {
      if (writeShortText<kLE>(c, cLetter, [&](char* pc) { return ov.writeShortText(pc); })) break;
      thread_local std::string t_sScratch;
      const std::string_view s = ov.textView(t_sScratch);
      writeBytes<kLE>(c, cLetter, reinterpret_cast<const uint8_t*>(s.data()), s.size());
      break;
    }
  }
  c.sync();
}

// Writes a present value of the plain form from its wire bytes with cText
// as the letter of its texts: the common forms straight from the bytes.
// False (nothing written) for the forms that need the typed value: Other, a
// DECIMAL wider than 8 bytes and bytes too short for their form.
template <bool kLE>
[[gnu::always_inline]] inline bool writeWire(RowCursor& c, PlainForm plain, char cText, unsigned uScale,
                                             const uint8_t* p, size_t n) {
  switch (plain) {
    case PlainForm::Text: writeBytes<kLE>(c, cText, p, n); return true;
    case PlainForm::ByteString: writeBytes<kLE>(c, 'B', p, n); return true;
    case PlainForm::Int32:
      if (n < 4) return false;
      writeInt<kLE>(c, int32_t(readBigEndianN<4>(p)));
      return true;
    case PlainForm::Int16:
      if (n < 2) return false;
      writeInt<kLE>(c, int16_t(readBigEndianN<2>(p)));
      return true;
    case PlainForm::Int8:
      if (n < 1) return false;
      writeInt<kLE>(c, int8_t(p[0]));
      return true;
    case PlainForm::Int64:
      if (n < 8) return false;
      writeLong<kLE>(c, int64_t(readBigEndianN<8>(p)));
      return true;
    case PlainForm::Double:
      if (n < 8) return false;
      writeDouble<kLE>(c, std::bit_cast<double>(readBigEndianN<8>(p)));
      return true;
    case PlainForm::Decimal: {
      if (n > 8 || uScale > 38) return false;
      uint8_t* const pOut = c.need(9 + kInt64ScaledTextMax);
      c.advance(size_t(writeDecimalItem<kLE>(pOut, cText, readSignedBigEndian(p, n), uScale) - pOut));
      return true;
    }
    case PlainForm::IntegerDate:
      return writeShortText<kLE>(c, cText, [=](char* pc) { return writeIntegerDate(pc, std::span(p, n)); });
    case PlainForm::Other: return false;
  }
  return false;
}

// Writes a typed value as its plain form without building that form: the
// common types straight from their wire bytes, the rest by their plain kind.
template <bool kLE>
[[gnu::always_inline]] inline void writeTyped(RowCursor& c, const OstreldaValue& ov) {
  if (!ov.m_bPresent) {
    writeLetter<kLE>(c, 'N');
    return;
  }
  const TypeWriting w = typeWritingOf(ov.m_uCookedDataType);
  if (writeWire<kLE>(c, w.plain, w.cText, ov.m_uScale, ov.m_abyValue.data(), ov.m_abyValue.size())) return;
  writeTypedByPlainKind<kLE>(c.sync(), ov, w.cText);
  c.resume();
}

// A field through a typed value of it (the forms the writers do not read
// straight from the bytes). Takes the buffer, not a cursor, so that the
// caller's write position can stay in registers.
template <bool kLE>
[[gnu::noinline]] void writeFieldAsTyped(RowBuffer& buf, const ColumnPlan& col, const uint8_t* p, size_t n,
                                         char cText) {
  thread_local OstreldaValue t_ov;
  assignPresent(t_ov, col, p, n);
  writeTypedByPlainKind<kLE>(buf, t_ov, cText);
}

// A field of the General kind, read by its form: its item written at out
// (the buffer's bytes end there). Returns the new write position and the
// position past the field, or the fault of a field that cannot be read.
struct GeneralField {
  uint8_t* out = nullptr;
  const uint8_t* p = nullptr;
  RecordFault fault;
};
template <bool kLE>
[[gnu::noinline]] GeneralField writeGeneralField(RowBuffer& buf, uint8_t* out, const ColumnPlan& col, size_t i,
                                                 bool bNull, const uint8_t* p, const uint8_t* pEnd) {
  GeneralField r;
  size_t nHead;
  uint64_t uLength;
  r.fault = readFieldHead(col, i, bNull, p, pEnd, nHead, uLength);
  if (r.fault) return r;
  const uint8_t* const pField = p + nHead;
  const size_t n = size_t(uLength);
  r.p = pField + n;
  buf.setEnd(out);
  RowCursor c(buf);
  if (bNull) {
    writeLetter<kLE>(c, 'N');
    r.out = c.sync().room(0);
    return r;
  }
  const char cText = kTextClassLetters[size_t(col.textClass)];
  if (writeWire<kLE>(c, col.plain, cText, col.uScale, pField, n)) {
    r.out = c.sync().room(0);
    return r;
  }
  writeFieldAsTyped<kLE>(c.sync(), col, pField, n, cText);
  r.out = buf.room(0);
  return r;
}

// The room a row's items take at most beyond the bytes they copy from the
// row: per column a letter, a length and a built text (a DECIMAL's is the
// longest); then the row's end letter and the slack of the fixed-size copies
// of short fields. Wide rows reserve a block of columns at a time.
constexpr size_t kItemRoom = 9 + kInt64ScaledTextMax;
constexpr size_t kBlockColumns = 32;
constexpr size_t kCopySlack = 64;

[[gnu::always_inline]] inline uint8_t* reserveColumns(RowBuffer& buf, uint8_t* out, size_t nColumns,
                                                      size_t nRowBytes) {
  buf.setEnd(out);
  return buf.room(nColumns * kItemRoom + nRowBytes + 1 + kCopySlack);
}

// Copies the n bytes of a field to dest, which has kCopySlack bytes of room
// past them; nLeft bytes of the row start at p. A field of up to 32 (or 64)
// bytes with as many bytes of the row from its start is copied by one move
// of that size, so that its length chooses nothing; the shorter move first,
// as most fields fit it.
[[gnu::always_inline]] inline void copyField(uint8_t* dest, const uint8_t* p, size_t n, size_t nLeft) noexcept {
  static_assert(kCopySlack >= 64);
  if (n <= 8 && nLeft >= 8) {
    std::memcpy(dest, p, 8);
  } else if (n <= 32 && nLeft >= 32) {
    std::memcpy(dest, p, 32);
  } else if (n <= 64 && nLeft >= 64) {
    std::memcpy(dest, p, 64);
  } else {
    copyShortBytes(dest, p, n);
  }
}

// Letter, length and the n bytes of a field at p; a NULL's item is its
// letter alone (the bytes are written past it all the same, and later items
// overwrite them).
template <bool kLE>
[[gnu::always_inline]] inline uint8_t* writeCopiedField(uint8_t* out, bool bNull, char cLetter, const uint8_t* p,
                                                        size_t n, size_t nLeft) {
  out[0] = uint8_t(bNull ? 'N' : cLetter);
  RowBuffer::put64(out + 1, n, kLE);
  copyField(out + 9, p, n, nLeft);
  return out + (bNull ? 1 : 9 + n);
}

// The null bits of the columns from column i (a multiple of 8) on, the first
// in the top bit; bits past the last column are left to chance.
[[gnu::always_inline]] inline uint64_t nullWord(const uint8_t* pNulls, const uint8_t* pEnd, size_t i) noexcept {
  const uint8_t* const p = pNulls + (i >> 3);
  if (pEnd - p >= 8) return readBigEndianN<8>(p);
  uint64_t u = 0;
  for (size_t k = 0; k < 8 && p + k < pEnd; ++k) u |= uint64_t(p[k]) << (56 - 8 * k);
  return u;
}

// Writes the fields of a record as the items its values would give, one
// choice per field by the kind the plan chose for its column. The room for
// a block of columns is made once, so the items are stored without checks;
// every field is checked against the row before it is read. The text
// writers are inlined into the loop (flatten), the rare paths stay apart.
template <bool kLE>
[[gnu::flatten, gnu::noinline]] RecordFault writeRecordRow(RowBuffer& buf, const DecodePlan& plan,
                                                           std::span<const uint8_t> abyRow) {
  RecordFields row;
  if (!openRecord(plan, abyRow, row)) return {RecordFault::Short, 0};
  const uint8_t* p = row.pFields;
  const uint8_t* const pEnd = row.pEnd;
  const size_t nColumns = plan.aColumns.size();
  const ColumnPlan* const pColumns = plan.aColumns.data();
  const size_t uStart = buf.size();
  uint8_t* out = buf.room(0);
  auto cut = [&](RecordFault f) {  // a row that cannot be read leaves the buffer as it was
    buf.truncate(uStart);
    return f;
  };
  static_assert(64 % kBlockColumns == 0);
  for (size_t iBlock = 0; iBlock < nColumns; iBlock += kBlockColumns) {
    const size_t iBlockEnd = std::min(nColumns, iBlock + kBlockColumns);
    out = reserveColumns(buf, out, iBlockEnd - iBlock, size_t(pEnd - p));
    // The null bits of the block's columns, the current column's in the top bit.
    uint64_t uNulls = nullWord(row.pNulls, pEnd, iBlock);
    for (size_t i = iBlock; i < iBlockEnd; ++i, uNulls <<= 1) {
      const ColumnPlan& col = pColumns[i];
      const bool bNull = int64_t(uNulls) < 0;
      const size_t nLeft = size_t(pEnd - p);
      switch (col.kind) {
        case FieldKind::Int8:
          if (nLeft < 1) return cut({RecordFault::Short, i});
          out[0] = bNull ? 'N' : 'I';
          RowBuffer::put32(out + 1, uint32_t(int32_t(int8_t(p[0]))), kLE);
          out += bNull ? 1 : 5;
          p += 1;
          break;
        case FieldKind::Int16:
          if (nLeft < 2) return cut({RecordFault::Short, i});
          out[0] = bNull ? 'N' : 'I';
          RowBuffer::put32(out + 1, uint32_t(int32_t(int16_t(readBigEndianN<2>(p)))), kLE);
          out += bNull ? 1 : 5;
          p += 2;
          break;
        case FieldKind::Int32:
          if (nLeft < 4) return cut({RecordFault::Short, i});
          out[0] = bNull ? 'N' : 'I';
          RowBuffer::put32(out + 1, uint32_t(readBigEndianN<4>(p)), kLE);
          out += bNull ? 1 : 5;
          p += 4;
          break;
        case FieldKind::Double:
          if (nLeft < 8) return cut({RecordFault::Short, i});
          out[0] = bNull ? 'N' : 'D';
          RowBuffer::put64(out + 1, readBigEndianN<8>(p), kLE);
          out += bNull ? 1 : 9;
          p += 8;
          break;
        case FieldKind::Int64:
          if (nLeft < 8) return cut({RecordFault::Short, i});
          if (kLE && !bNull) {
            out = writeDecimalItem<kLE>(out, 'L', int64_t(readBigEndianN<8>(p)), 0);
          } else {
            out[0] = bNull ? 'N' : 'L';
            RowBuffer::put64(out + 1, readBigEndianN<8>(p), kLE);
            out += bNull ? 1 : 9;
          }
          p += 8;
          break;
        case FieldKind::Decimal: {
          const size_t n = size_t(col.uWidth);
          if (nLeft < n) return cut({RecordFault::Short, i});
          if (bNull) {
            *out++ = 'N';
          } else {
            const int64_t nUnscaled = n == 8 ? int64_t(readBigEndianN<8>(p)) : readSignedBigEndian(p, n);
            out = writeDecimalItem<kLE>(out, kTextClassLetters[size_t(col.textClass)], nUnscaled, col.uScale);
          }
          p += n;
          break;
        }
        case FieldKind::IntegerDate: {
          if (nLeft < 4) return cut({RecordFault::Short, i});
          const char cText = kTextClassLetters[size_t(col.textClass)];
          if (bNull) {
            *out++ = 'N';
          } else if (const size_t nText = writeIntegerDate(reinterpret_cast<char*>(out + 9), std::span(p, 4));
                     nText != std::string_view::npos) [[likely]] {
            out[0] = uint8_t(cText);
            RowBuffer::put64(out + 1, nText, kLE);
            out += 9 + nText;
          } else {
            buf.setEnd(out);
            writeFieldAsTyped<kLE>(buf, col, p, 4, cText);
            out = reserveColumns(buf, buf.room(0), iBlockEnd - i, nLeft);  // the block's room may be used up
          }
          p += 4;
          break;
        }
        case FieldKind::FixedText:
        case FieldKind::FixedBytes: {
          const size_t n = size_t(col.uWidth);
          if (nLeft < n) return cut({RecordFault::Short, i});
          const char cLetter = col.kind == FieldKind::FixedBytes ? 'B' : kTextClassLetters[size_t(col.textClass)];
          out = writeCopiedField<kLE>(out, bNull, cLetter, p, n, nLeft);
          p += n;
          break;
        }
        case FieldKind::Length2Text:
        case FieldKind::Length2Bytes: {
          if (nLeft < 2) return cut({RecordFault::Short, i});
          const size_t n = readBigEndianN<2>(p);
          if (n > nLeft - 2) return cut({RecordFault::Short, i});
          const char cLetter = col.kind == FieldKind::Length2Bytes ? 'B' : kTextClassLetters[size_t(col.textClass)];
          out = writeCopiedField<kLE>(out, bNull, cLetter, p + 2, n, nLeft - 2);
          p += 2 + n;
          break;
        }
        default: {
          const GeneralField g = writeGeneralField<kLE>(buf, out, col, i, bNull, p, pEnd);
          if (g.fault) return cut(g.fault);
          p = g.p;
          out = reserveColumns(buf, g.out, iBlockEnd - i, size_t(pEnd - p));  // the block's room may be used up
          break;
        }
      }
    }
  }
  buf.setEnd(out);
  buf.byte('Z');
  return {};
}

// The write position and the position past the field of writeGeneralColumn
// (returned in registers); p null when the row is to be written by the
// checked walk.
struct Written {
  uint8_t* out;
  const uint8_t* p;
};

// A General field for writeRecordRowFast: its item, then the room for the
// columns of a word. Fails (its fault left to the checked walk to find) when
// the field cannot be read or the bytes left are fewer than the later fields
// of the word take.
template <bool kLE>
[[gnu::noinline]] Written writeGeneralColumn(RowBuffer& buf, uint8_t* out, const ColumnPlan& col, bool bNull,
                                             const uint8_t* p, const uint8_t* pEnd) {
  const GeneralField g = writeGeneralField<kLE>(buf, out, col, 0, bNull, p, pEnd);
  if (g.fault || size_t(pEnd - g.p) < col.uMinAfter) return {nullptr, nullptr};
  return {reserveColumns(buf, g.out, kWordColumns, size_t(pEnd - g.p)), g.p};  // the room may be used up
}

// The same items as writeRecordRow, with fewer checks: the null bits of a
// word of columns are read at once and choose the writer along with the
// field's kind, and the row's length is checked once per word against the
// fewest bytes its fields take (and again after each field of a length of
// its own), so that the fields of a fixed width are read unchecked. A row
// that fails a check, or holds a field these writers do not build, is
// written again by writeRecordRow, which finds the fault and its column.
// Each writer jumps straight to the next field's (labels as values), so
// that every jump is predicted by the writer it comes from.
//
// With kMany, writes the rows of aRows one after the other instead (abyRow
// unused): each row as the single walk writes it, its end in auEnd, until a
// row has a fault or ends past uLimit bytes of the buffer; that row is not
// kept (the buffer ends where the row before it ended) and its fault, if it
// has one, is returned with the count of rows kept in nKept.
template <bool kLE, bool kMany = false>
[[gnu::flatten]] RecordFault writeRecordRowFast(
    RowBuffer& buf, const DecodePlan& plan, std::span<const uint8_t> abyRow,
    std::span<const std::span<const uint8_t>> aRows = {}, size_t uLimit = 0, uint32_t* auEnd = nullptr,
    size_t* pnKept = nullptr) {
  static_assert(size_t(FieldKind::Int8) == 0 && size_t(FieldKind::Int16) == 1 && size_t(FieldKind::Int32) == 2 &&
                size_t(FieldKind::Int64) == 3 && size_t(FieldKind::Double) == 4 && size_t(FieldKind::Decimal) == 5 &&
                size_t(FieldKind::IntegerDate) == 6 && size_t(FieldKind::FixedText) == 7 &&
                size_t(FieldKind::FixedBytes) == 8 && size_t(FieldKind::Length2Text) == 9 &&
                size_t(FieldKind::Length2Bytes) == 10 && size_t(FieldKind::General) == 11 &&
                size_t(FieldKind::WordEnd) == 12);
  // By kind, the writer of a present field and of a NULL.
  static const void* const kWriters[] = {
      &&int8, &&nullFixed, &&int16, &&nullFixed, &&int32, &&nullFixed, &&int64, &&nullFixed,
      &&real, &&nullFixed, &&decimal, &&nullFixed, &&date, &&nullFixed, &&fixedText, &&nullFixed,
      &&fixedBytes, &&nullFixed, &&length2Text, &&nullLength2, &&length2Bytes, &&nullLength2, &&general, &&general,
      &&word, &&word};
  size_t iRow = 0;
  size_t uStart;
  const uint8_t* pNulls;
  const uint8_t* p;
  const uint8_t* pEnd;
  const ColumnPlan* pc;
  size_t iWord;  // the first column of the word
  uint8_t* out;
  uint64_t uNulls;
  if constexpr (kMany) {
    if (aRows.empty()) {
      *pnKept = 0;
      return {};
    }
  }
nextRow:
  if constexpr (kMany) abyRow = aRows[iRow];
  uStart = buf.size();
  if (abyRow.size() < plan.uMinRowBytes || plan.aColumns.empty()) [[unlikely]] goto checked;
  pNulls = abyRow.data();
  p = pNulls + plan.nNullBytes;
  pEnd = pNulls + abyRow.size();
  pc = plan.aWalk.data();
  iWord = 0;
  out = buf.room(std::min(plan.aColumns.size(), kWordColumns) * kItemRoom + size_t(pEnd - p) + 1 + kCopySlack);
  // The null bits of the word's columns, the current column's in the top bit.
  uNulls = nullWord(pNulls, pEnd, 0);
  // The cache lines a few rows ahead, asked for now so that writing them later does not wait for memory.
  __builtin_prefetch(out + 1024, 1, 3);
  __builtin_prefetch(out + 1088, 1, 3);
  // From a word's check on, the bytes left are at least the current column's uMinFrom.
#define OST_NEXT_FIELD()                                   \
  do {                                                     \
    ++pc;                                                  \
    uNulls <<= 1;                                          \
    goto* kWriters[size_t(pc->kind) * 2 + (uNulls >> 63)]; \
  } while (false)
  goto* kWriters[size_t(pc->kind) * 2 + (uNulls >> 63)];
word: {  // at the end of a word of columns
  const size_t nColumns = size_t(pc->uWidth);  // of the next word
  if (nColumns == 0) goto done;
  ++pc;
  iWord += kWordColumns;
  if (size_t(pEnd - p) < pc->uMinFrom) goto checked;
  out = reserveColumns(buf, out, nColumns, size_t(pEnd - p));
  uNulls = nullWord(pNulls, pEnd, iWord);
  goto* kWriters[size_t(pc->kind) * 2 + (uNulls >> 63)];
}
int8:
  out[0] = 'I';
  RowBuffer::put32(out + 1, uint32_t(int32_t(int8_t(p[0]))), kLE);
  out += 5;
  p += 1;
  OST_NEXT_FIELD();
int16:
  out[0] = 'I';
  RowBuffer::put32(out + 1, uint32_t(int32_t(int16_t(readBigEndianN<2>(p)))), kLE);
  out += 5;
  p += 2;
  OST_NEXT_FIELD();
int32:
  out[0] = 'I';
  RowBuffer::put32(out + 1, uint32_t(readBigEndianN<4>(p)), kLE);
  out += 5;
  p += 4;
  OST_NEXT_FIELD();
real:
  out[0] = 'D';
  RowBuffer::put64(out + 1, readBigEndianN<8>(p), kLE);
  out += 9;
  p += 8;
  OST_NEXT_FIELD();
int64:
  if constexpr (kLE) {
    out = writeDecimalItem<kLE>(out, 'L', int64_t(readBigEndianN<8>(p)), 0);
  } else {
    out[0] = 'L';
    RowBuffer::put64(out + 1, readBigEndianN<8>(p), kLE);
    out += 9;
  }
  p += 8;
  OST_NEXT_FIELD();
decimal: {
  const size_t n = size_t(pc->uWidth);
  const int64_t nUnscaled = n == 8 ? int64_t(readBigEndianN<8>(p)) : readSignedBigEndian(p, n);
  const char cLetter = kTextClassLetters[size_t(pc->textClass)];
  if (pc->uScale == 2) {  // the commonest scale, its digits split with constants
    out = writeDecimalItem<kLE>(out, cLetter, nUnscaled, std::integral_constant<unsigned, 2>());
  } else {
    out = writeDecimalItem<kLE>(out, cLetter, nUnscaled, unsigned(pc->uScale));
  }
  p += n;
  OST_NEXT_FIELD();
}
date: {
  const size_t nText = writeIntegerDate(reinterpret_cast<char*>(out + 9), std::span(p, 4));
  if (nText == std::string_view::npos) [[unlikely]] goto checked;  // built from the typed value
  out[0] = uint8_t(kTextClassLetters[size_t(pc->textClass)]);
  RowBuffer::put64(out + 1, nText, kLE);
  out += 9 + nText;
  p += 4;
  OST_NEXT_FIELD();
}
fixedText: {
  const size_t n = size_t(pc->uWidth);
  out = writeCopiedField<kLE>(out, false, kTextClassLetters[size_t(pc->textClass)], p, n, size_t(pEnd - p));
  p += n;
  OST_NEXT_FIELD();
}
fixedBytes: {
  const size_t n = size_t(pc->uWidth);
  out = writeCopiedField<kLE>(out, false, 'B', p, n, size_t(pEnd - p));
  p += n;
  OST_NEXT_FIELD();
}
nullFixed:
  *out++ = 'N';
  p += pc->uWidth;  // the width of every fixed kind
  OST_NEXT_FIELD();
length2Text: {
  const size_t n = readBigEndianN<2>(p);
  const size_t nLeft = size_t(pEnd - p);
  if (n > nLeft - pc->uMinFrom) goto checked;  // the later fields would not fit
  out = writeCopiedField<kLE>(out, false, kTextClassLetters[size_t(pc->textClass)], p + 2, n, nLeft - 2);
  p += 2 + n;
  OST_NEXT_FIELD();
}
length2Bytes: {
  const size_t n = readBigEndianN<2>(p);
  const size_t nLeft = size_t(pEnd - p);
  if (n > nLeft - pc->uMinFrom) goto checked;
  out = writeCopiedField<kLE>(out, false, 'B', p + 2, n, nLeft - 2);
  p += 2 + n;
  OST_NEXT_FIELD();
}
nullLength2: {
  const size_t n = readBigEndianN<2>(p);
  if (n > size_t(pEnd - p) - pc->uMinFrom) goto checked;
  *out++ = 'N';
  p += 2 + n;
  OST_NEXT_FIELD();
}
general: {
  const Written w = writeGeneralColumn<kLE>(buf, out, *pc, int64_t(uNulls) < 0, p, pEnd);
  if (w.p == nullptr) goto checked;
  out = w.out;
  p = w.p;
  OST_NEXT_FIELD();
}
#undef OST_NEXT_FIELD
done:
  *out++ = 'Z';
  buf.setEnd(out);
  if (!kMany) return {};
rowWritten:
  if (buf.size() > uLimit) [[unlikely]] {
    buf.truncate(uStart);
    *pnKept = iRow;
    return {};
  }
  auEnd[iRow] = uint32_t(buf.size());
  if (++iRow < aRows.size()) goto nextRow;
  *pnKept = iRow;
  return {};
checked:
  buf.truncate(uStart);
  if (!kMany) return writeRecordRow<kLE>(buf, plan, abyRow);
  if (RecordFault fault = writeRecordRow<kLE>(buf, plan, abyRow)) {
    *pnKept = iRow;
    return fault;
  }
  goto rowWritten;
}

// One column value, with the DEBUG lines.
template <bool kLE>
void writeValueLogged(RowCursor& c, size_t iColumn, size_t nColumnCount, const sql::Value& v) {
  const uint64_t uLog = kGoSideDebug;
  GOSIDE_DEBUG(uLog, "serializeRow column {} of {} type {} value {}\n", iColumn, nColumnCount, describeValueKind(v),
               describeValue(v));
  if (const OstreldaValue* pov = v.typed<OstreldaValue>()) {
    sql::Value plain = pov->AsGoType();
    GOSIDE_DEBUG(uLog, "serializeRow column {} of {} changed to type {} value {}\n", iColumn, nColumnCount,
                 describeValueKind(plain), describeValue(plain));
    writeTyped<kLE>(c, *pov);
    return;
  }
  if (writePlain<kLE>(c, v)) return;
  writeLetter<kLE>(c, 'N');
  GOSIDE_DEBUG(uLog, "serializeRow column {} of {} serialize null for unknown type {} value {}\n", iColumn,
               nColumnCount, describeValueKind(v), describeValue(v));
}

template <bool kLE>
[[gnu::noinline]] void writeRowLogged(RowBuffer& buf, size_t nColumnCount, std::span<const sql::Value> aoColumnValues) {
  RowCursor c(buf);
  size_t iColumn = 0;
  for (const sql::Value& v : aoColumnValues) writeValueLogged<kLE>(c, ++iColumn, nColumnCount, v);
  writeLetter<kLE>(c, 'Z');
  c.sync();
}

// Typed values and their bytes live apart from the row, each behind a
// pointer: asking for all of a row's values first, then for all their
// bytes, lets the memory latencies of the row overlap instead of adding up.
inline void prefetchTypedValues(std::span<const sql::Value> aoColumnValues) noexcept {
  for (const sql::Value& v : aoColumnValues) {
    if (const OstreldaValue* pov = v.typed<OstreldaValue>()) __builtin_prefetch(pov);
  }
  for (const sql::Value& v : aoColumnValues) {
    if (const OstreldaValue* pov = v.typed<OstreldaValue>()) __builtin_prefetch(pov->m_abyValue.data());
  }
}

template <bool kLE>
[[gnu::flatten]] void writeRow(RowBuffer& buf, std::span<const sql::Value> aoColumnValues) {
  // The values of a row are all typed or all plain (a result set hands them
  // out one way): a row whose first value is plain has none to ask for.
  if (!aoColumnValues.empty() && aoColumnValues[0].kind() == sql::ValueKind::Typed) {
    prefetchTypedValues(aoColumnValues);
  }
  RowCursor c(buf);
  c.prefetch();
  for (const sql::Value& v : aoColumnValues) {
    if (const OstreldaValue* pov = v.typed<OstreldaValue>()) {
      writeTyped<kLE>(c, *pov);
    } else if (!writePlain<kLE>(c, v)) {
      writeLetter<kLE>(c, 'N');
    }
  }
  writeLetter<kLE>(c, 'Z');
  c.sync();
}

// Runs write(cursor, byte order as a type) over buf.
template <class F>
void withCursor(RowBuffer& buf, bool bLittleEndian, F write) {
  RowCursor c(buf);
  if (bLittleEndian) {
    write(c, std::true_type());
  } else {
    write(c, std::false_type());
  }
  c.sync();
}

}  // namespace

void serializeNull(RowBuffer& buf) { buf.byte('N'); }
void serializeTerminator(RowBuffer& buf) { buf.byte('Z'); }
void serializeBool(RowBuffer& buf, bool b) { buf.byte(b ? 'T' : 'F'); }

void serializeDouble(RowBuffer& buf, double d, bool bLittleEndian) {
  withCursor(buf, bLittleEndian, [d](RowCursor& c, auto le) { writeDouble<le()>(c, d); });
}

void serializeInt(RowBuffer& buf, int32_t n, bool bLittleEndian) {
  withCursor(buf, bLittleEndian, [n](RowCursor& c, auto le) { writeInt<le()>(c, n); });
}

void serializeLongAsStr(RowBuffer& buf, int64_t n) { serializeLong(buf, n, true); }

void serializeLong(RowBuffer& buf, int64_t n, bool bLittleEndian) {
  withCursor(buf, bLittleEndian, [n](RowCursor& c, auto le) { writeLong<le()>(c, n); });
}

void serializeCharacterValue(RowBuffer& buf, char cLetter, std::span<const uint8_t> aby, bool bLittleEndian) {
  withCursor(buf, bLittleEndian,
             [&](RowCursor& c, auto le) { writeBytes<le()>(c, cLetter, aby.data(), aby.size()); });
}

void serializeRow(RowBuffer& buf, size_t nColumnCount, std::span<const sql::Value> aoColumnValues, bool bDebugLog,
                  bool bLittleEndian) {
  if (bDebugLog) {
    if (bLittleEndian) {
      writeRowLogged<true>(buf, nColumnCount, aoColumnValues);
    } else {
      writeRowLogged<false>(buf, nColumnCount, aoColumnValues);
    }
  } else if (bLittleEndian) {
    writeRow<true>(buf, aoColumnValues);
  } else {
    writeRow<false>(buf, aoColumnValues);
  }
}

RecordFault serializeRecordRow(RowBuffer& buf, const DecodePlan& plan, std::span<const uint8_t> abyRow,
                               bool bLittleEndian) {
  return bLittleEndian ? writeRecordRowFast<true>(buf, plan, abyRow) : writeRecordRowFast<false>(buf, plan, abyRow);
}

RecordFault serializeRecordRowChecked(RowBuffer& buf, const DecodePlan& plan, std::span<const uint8_t> abyRow,
                                      bool bLittleEndian) {
  return bLittleEndian ? writeRecordRow<true>(buf, plan, abyRow) : writeRecordRow<false>(buf, plan, abyRow);
}

size_t serializeRecordRows(RowBuffer& buf, const DecodePlan& plan, std::span<const std::span<const uint8_t>> aRows,
                           size_t uLimit, uint32_t* auEnd) {
  size_t nKept = 0;
  writeRecordRowFast<false, true>(buf, plan, {}, aRows, uLimit, auEnd, &nKept);
  return nKept;
}

std::string_view typeCode(const sql::ColumnType& column) {
  sql::ScanType kind = column.scanType;
  if (kind == sql::ScanType::Typed) {
    const std::string& s = column.sDatabaseTypeName;
    if (s == "DATE") return "u";
    if (s == "TIME") return "v";
    if (s == "NUMBER" || s == "DECIMAL") return "m";
    if (s == "TIMESTAMP") return "x";
    if (s == "TIME WITH TIME ZONE") return "w";
    if (s == "TIMESTAMP WITH TIME ZONE") return "y";
    kind = GoTypeFromDatabaseTypeName(s);
  }
  switch (kind) {
    case sql::ScanType::Bytes: return "b";
    case sql::ScanType::Float64: return "d";
    case sql::ScanType::Int8:
    case sql::ScanType::Int16:
    case sql::ScanType::Int32: return "i";
    case sql::ScanType::Int64: return "l";
    default: return "s";
  }
}

void serializeColumnMetadata(RowBuffer& buf, std::span<const sql::ColumnType> columns) {
  for (const sql::ColumnType& c : columns) {
    serializeCharacterValue(buf, 'S', std::string_view(c.sName), false);
    serializeCharacterValue(buf, 'S', std::string_view(c.sDatabaseTypeName), false);
    serializeCharacterValue(buf, 'S', typeCode(c), false);
    serializeLong(buf, c.length.nLength, false);
    if (c.precisionScale.bOk) {
      serializeLong(buf, c.precisionScale.nPrecision, false);
      serializeLong(buf, c.precisionScale.nScale, false);
    } else {
      serializeNull(buf);
      serializeNull(buf);
    }
    serializeBool(buf, c.nullable.bOk && c.nullable.bNullable);
  }
  serializeTerminator(buf);
}

std::string describeValueKind(const sql::Value& v) {
  if (v.typed<OstreldaValue>() != nullptr) return "OstreldaValue";
  return std::string(sql::kindName(v));
}

std::string describeValue(const sql::Value& v) {
  switch (v.kind()) {
    case sql::ValueKind::Null: return "<nil>";
    case sql::ValueKind::Bool: return *v.as<bool>() ? "true" : "false";
    case sql::ValueKind::Int8: return fmt::format("{}", *v.as<int8_t>());
    case sql::ValueKind::Int16: return fmt::format("{}", *v.as<int16_t>());
    case sql::ValueKind::Int32: return fmt::format("{}", *v.as<int32_t>());
    case sql::ValueKind::Int64: return fmt::format("{}", *v.as<int64_t>());
    case sql::ValueKind::Double: {
      std::string s;
      appendFloatText(s, *v.as<double>());
      return s;
    }
    case sql::ValueKind::Text: return *v.as<std::string>();
    case sql::ValueKind::Bytes: return formatByteSliceAsHexDigits(std::span<const uint8_t>(*v.as<sql::Bytes>()), "");
    case sql::ValueKind::Batch: return fmt::format("[{} rows]", v.as<sql::Batch>()->size());
    case sql::ValueKind::Typed:
      if (const OstreldaValue* p = v.typed<OstreldaValue>()) {
        return p->Err() ? fmt::format("error {}", p->Err().text())
                        : fmt::format("{{type {} scale {} {}}}", p->m_uCookedDataType, p->m_uScale, p->String());
      }
      if (const BorrowedBytes* p = v.typed<BorrowedBytes>()) return formatByteSliceAsHexDigits(p->aby, "");
      return "?";
  }
  return "?";
}

}  // namespace ostrelda
