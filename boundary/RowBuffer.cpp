// The boundary's row and column-metadata byte formats.
#include "boundary/RowBuffer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <mutex>
#include <utility>
#include <new>
#include <type_traits>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "boundary/GoSideLog.h"
#include "base/Bytes.h"
#include "driver/request/BindValues.h"
#include "driver/value/DigitText.h"
#include "driver/value/ShortCopy.h"
#include "driver/value/TimeValues.h"
#include "driver/value/OstreldaValue.h"

namespace ostrelda {

namespace {

// Buffers handed out by release() that may come back, and the large ones
// that came back and wait for reuse. Both bounded; one lock, held for a
// scan of a few entries.
struct BufferPool {
  struct Entry {
    void* p = nullptr;
    size_t uCapacity = 0;
  };
  static constexpr size_t kOut = 32;
  static constexpr size_t kKept = 4;
  static constexpr size_t kMinKept = size_t(64) << 10;   // smaller ones are cheap to allocate
  static constexpr size_t kMaxKept = size_t(64) << 20;  // larger ones go back to the allocator

  std::mutex mu;
  std::array<Entry, kOut> aOut{};
  size_t iNextOut = 0;
  std::array<Entry, kKept> aKept{};
  // The entries of aOut in use (changed under mu). A buffer reaches the
  // thread that gives it back after it was handed out, so that thread sees
  // the count that includes it; at zero, giving back needs no lock (the
  // small buffers of single rows never enter aOut).
  std::atomic<size_t> nOut{0};

  void handedOut(void* p, size_t uCapacity) noexcept {
    if (uCapacity < kMinKept || uCapacity > kMaxKept) return;
    std::lock_guard lk(mu);
    if (aOut[iNextOut].p == nullptr) nOut.fetch_add(1, std::memory_order_release);
    aOut[iNextOut] = {p, uCapacity};  // the oldest entry is forgotten; its buffer is freed as usual
    iNextOut = (iNextOut + 1) % kOut;
  }
  bool giveBack(void* p) noexcept {
    if (p == nullptr || nOut.load(std::memory_order_acquire) == 0) return false;
    std::unique_lock lk(mu);
    for (Entry& e : aOut) {
      if (e.p != p) continue;
      const Entry taken = e;
      e = Entry();
      nOut.fetch_sub(1, std::memory_order_relaxed);
      for (Entry& k : aKept) {
        if (k.p == nullptr) {
          k = taken;
          return true;
        }
      }
      lk.unlock();
      std::free(p);
      return true;
    }
    return false;
  }
  // A kept buffer of at least uWanted bytes, or {}.
  Entry take(size_t uWanted) noexcept {
    std::lock_guard lk(mu);
    for (Entry& k : aKept) {
      if (k.p != nullptr && k.uCapacity >= uWanted) return std::exchange(k, Entry());
    }
    return {};
  }
};

BufferPool& bufferPool() {
  static BufferPool* s_pool = new BufferPool();  // never destroyed: used until the process ends
  return *s_pool;
}

}  // namespace

bool recycleRowBuffer(void* p) noexcept { return bufferPool().giveBack(p); }

void RowBuffer::grow(size_t n) {
  size_t uWanted = std::max({m_uCapacity * 2, m_uSize + n, size_t(256)});
  if (m_uSize + n >= BufferPool::kMinKept / 2) {
    const BufferPool::Entry e = bufferPool().take(m_uSize + n);
    if (e.p != nullptr) {
      if (m_uSize != 0) std::memcpy(e.p, m_p, m_uSize);
      std::free(m_p);
      m_p = static_cast<uint8_t*>(e.p);
      m_uCapacity = e.uCapacity;
      return;
    }
  }
  auto* p = static_cast<uint8_t*>(std::realloc(m_p, uWanted));
  if (p == nullptr) throw std::bad_alloc();
  m_p = p;
  m_uCapacity = uWanted;
}

char* RowBuffer::release() noexcept {
  uint8_t* p = m_p;
  if (p == nullptr) p = static_cast<uint8_t*>(std::malloc(1));
  if (p != nullptr && p == m_p) bufferPool().handedOut(p, m_uCapacity);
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

// L: 8 bytes big-endian, or (little-endian) len and the decimal text.
template <bool kLE>
[[gnu::always_inline]] inline void writeLong(RowCursor& c, int64_t n) {
  if constexpr (kLE) {
    writeShortText<true>(c, 'L', [n](char* pc) { return size_t(std::to_chars(pc, pc + 24, n).ptr - pc); });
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
      const int64_t nUnscaled = readSignedBigEndian(p, n);
      writeShortText<kLE>(c, cText, [=](char* pc) { return writeInt64WithScale(pc, nUnscaled, uScale); });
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

// Writes the fields of a record as the items its values would give: the
// plan says per column how (no lookup by type in the loop).
template <bool kLE>
class RecordItemSink {
 public:
  explicit RecordItemSink(RowCursor& c) noexcept : m_c(c) {}
  bool null(size_t, const ColumnPlan&) {
    writeLetter<kLE>(m_c, 'N');
    return true;
  }
  bool present(size_t, const ColumnPlan& col, const uint8_t* p, size_t n) {
    const char cText = kTextClassLetters[size_t(col.textClass)];
    if (!writeWire<kLE>(m_c, col.plain, cText, col.uScale, p, n)) writeOther(col, p, n, cText);
    return true;
  }

 private:
  // The rarer forms through a typed value of the field.
  [[gnu::noinline]] void writeOther(const ColumnPlan& col, const uint8_t* p, size_t n, char cText) {
    thread_local OstreldaValue t_ov;
    assignPresent(t_ov, col, p, n);
    writeTypedByPlainKind<kLE>(m_c.sync(), t_ov, cText);
    m_c.resume();
  }
  RowCursor& m_c;
};

template <bool kLE>
RecordFault writeRecordRow(RowBuffer& buf, const DecodePlan& plan, std::span<const uint8_t> abyRow) {
  const size_t uStart = buf.size();
  RowCursor c(buf);
  c.prefetch();
  RecordItemSink<kLE> sink(c);
  bool bStopped = false;
  const RecordFault fault = walkRecord(plan, abyRow, sink, bStopped);
  if (fault) {
    c.sync().truncate(uStart);
    return fault;
  }
  writeLetter<kLE>(c, 'Z');
  c.sync();
  return fault;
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
void writeRow(RowBuffer& buf, std::span<const sql::Value> aoColumnValues) {
  prefetchTypedValues(aoColumnValues);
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
  return bLittleEndian ? writeRecordRow<true>(buf, plan, abyRow) : writeRecordRow<false>(buf, plan, abyRow);
}

void streamBytes(uint8_t* dst, const uint8_t* src, size_t n) noexcept {
#if defined(__SSE2__)
  const size_t uHead = (64 - (reinterpret_cast<uintptr_t>(dst) & 63)) & 63;
  if (n >= uHead + 64) {
    std::memcpy(dst, src, uHead);
    dst += uHead;
    src += uHead;
    n -= uHead;
    for (; n >= 64; n -= 64, dst += 64, src += 64) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48));
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst), a);
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 16), b);
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 32), c);
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 48), d);
    }
  }
#endif
  if (n != 0) std::memcpy(dst, src, n);
}

void RowBatchWriter::moveStaged() {
  const size_t n = m_stage.size();
  if (n == 0) return;
  streamBytes(m_buf.extend(n), m_stage.data(), n);
  m_stage.clear();
}

void RowBatchWriter::finish() {
  if (!m_bStaging) return;
  moveStaged();
#if defined(__SSE2__)
  _mm_sfence();  // the streamed bytes are in place before anyone reads buf
#endif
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
