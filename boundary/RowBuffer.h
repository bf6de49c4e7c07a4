// The boundary's row and column-metadata byte formats.
//
// Items are one ASCII letter and a payload: N (NULL), B (len, bytes),
// D (8 bytes of a double), I (4 bytes of an int32), L (8 bytes of an int64;
// in little-endian order instead len and the decimal text), M U V W X Y S
// (len, text: NUMBER/DECIMAL, DATE, TIME, TIME WITH TIME ZONE, TIMESTAMP,
// TIMESTAMP WITH TIME ZONE, any other text), T and F (booleans) and Z (end of
// a row, and of a batch). len is a u64 byte count. Numbers are big-endian for
// the general and JavaScript families and little-endian for the R family;
// the column-metadata buffer is always big-endian.
//
// RowBuffer is one growable buffer from the C allocator; release() hands it
// to the caller as it is (no copy). Values are written straight from the
// values' own bytes; the text forms of typed DECIMAL and DATE values are
// written straight into the buffer, and the rarer text forms through one
// scratch text that is reused, so a row costs no allocation once the buffer
// has grown.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/request/RecordConversion.h"
#include "framework/Cursor.h"
#include "framework/Value.h"

namespace ostrelda {

class RowBuffer {
 public:
  RowBuffer() = default;
  ~RowBuffer() { std::free(m_p); }
  RowBuffer(const RowBuffer&) = delete;
  RowBuffer& operator=(const RowBuffer&) = delete;

  size_t size() const noexcept { return m_uSize; }
  const uint8_t* data() const noexcept { return m_p; }
  std::span<const uint8_t> bytes() const noexcept { return {m_p, m_uSize}; }
  void clear() noexcept { m_uSize = 0; }
  // Forgets the bytes after uSize (to drop a row that could not be written whole).
  void truncate(size_t uSize) noexcept {
    if (uSize < m_uSize) m_uSize = uSize;
  }

  void byte(uint8_t b) { *extend(1) = b; }
  void append(const void* p, size_t n) {
    if (n != 0) std::memcpy(extend(n), p, n);
  }
  // Makes room for n more bytes and returns where they go.
  uint8_t* extend(size_t n) {
    uint8_t* p = room(n);
    m_uSize += n;
    return p;
  }
  // For writers that keep their own position: room() makes room for at
  // least n more bytes and returns the end of the bytes, limit() the end of
  // the room, and setEnd() counts the bytes written up to pEnd (between the
  // two).
  uint8_t* room(size_t n) {
    if (m_uCapacity - m_uSize < n) grow(n);
    return m_p + m_uSize;
  }
  uint8_t* limit() const noexcept { return m_p + m_uCapacity; }
  void setEnd(uint8_t* pEnd) noexcept { m_uSize = size_t(pEnd - m_p); }
  // Room for at least uTotal bytes in all, so that writes up to there never move the buffer.
  void reserve(size_t uTotal) {
    if (uTotal > m_uSize) room(uTotal - m_uSize);
  }

  // The integer at p in 4 or 8 bytes of the given order.
  static void put32(uint8_t* p, uint32_t u, bool bLittleEndian) noexcept {
    if (bLittleEndian != (std::endian::native == std::endian::little)) u = __builtin_bswap32(u);
    std::memcpy(p, &u, 4);
  }
  static void put64(uint8_t* p, uint64_t u, bool bLittleEndian) noexcept {
    if (bLittleEndian != (std::endian::native == std::endian::little)) u = __builtin_bswap64(u);
    std::memcpy(p, &u, 8);
  }

  // Hands the buffer to the caller (at least one byte allocated, so an empty
  // buffer still has an address) and starts a new empty one. Null when
  // memory is exhausted. The caller frees it (goFreePointer or free()).
  char* release() noexcept;

 private:
  void grow(size_t n);

  uint8_t* m_p = nullptr;
  size_t m_uSize = 0;
  size_t m_uCapacity = 0;
};

// The letter and payload writers.
void serializeNull(RowBuffer& buf);
void serializeTerminator(RowBuffer& buf);
void serializeBool(RowBuffer& buf, bool b);
void serializeDouble(RowBuffer& buf, double d, bool bLittleEndian);
void serializeInt(RowBuffer& buf, int32_t n, bool bLittleEndian);
// L: 8 bytes big-endian, or (little-endian) len and the decimal text.
void serializeLong(RowBuffer& buf, int64_t n, bool bLittleEndian);
void serializeLongAsStr(RowBuffer& buf, int64_t n);
// letter, len, bytes (B, M, S, U, V, W, X, Y).
void serializeCharacterValue(RowBuffer& buf, char cLetter, std::span<const uint8_t> aby, bool bLittleEndian);
inline void serializeCharacterValue(RowBuffer& buf, char cLetter, std::string_view s, bool bLittleEndian) {
  serializeCharacterValue(buf, cLetter, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()),
                          bLittleEndian);
}

// Appends one row: an item per value in column order, then 'Z'. A typed
// value (OstreldaValue) is written as its plain value, its data-type code
// choosing M, U, V, W, X or Y for texts. nColumnCount only appears in the
// DEBUG lines, which are written when bDebugLog is set.
void serializeRow(RowBuffer& buf, size_t nColumnCount, std::span<const sql::Value> aoColumnValues, bool bDebugLog,
                  bool bLittleEndian);

// Appends one row straight from its record bytes, read by the decode plan:
// the same items serializeRow writes for the values Next would make of the
// record, then 'Z'. Each field is written by the kind its column's plan
// chose, with the buffer's room made once per row (once per block of columns
// for a wide row). A record the plan cannot read leaves the buffer as it was
// and returns the fault.
RecordFault serializeRecordRow(RowBuffer& buf, const DecodePlan& plan, std::span<const uint8_t> abyRow,
                               bool bLittleEndian);
// The same row written by the checked walk alone, which the one above
// falls back to for a row its checks once per word do not pass: the
// reference the faster walk must agree with, byte for byte and fault for
// fault.
RecordFault serializeRecordRowChecked(RowBuffer& buf, const DecodePlan& plan, std::span<const uint8_t> abyRow,
                                      bool bLittleEndian);
// Appends the rows of aRows (big-endian) as serializeRecordRow appends each,
// one after the other, up to the first whose record the plan cannot read or
// that would end past uLimit bytes of the buffer: that row and those after
// it are left out. auEnd[i] is the buffer's size after row i. Returns how
// many rows were appended.
size_t serializeRecordRows(RowBuffer& buf, const DecodePlan& plan, std::span<const std::span<const uint8_t>> aRows,
                           size_t uLimit, uint32_t* auEnd);

// The one-letter type code of a column: u v m x w y for the typed scan type
// with those database type names, else b d i l s by the kind of value.
std::string_view typeCode(const sql::ColumnType& column);

// The column-metadata buffer (big-endian): per column S name, S database
// type name, S type code, L length, L L precision and scale (or N N), T or F
// nullable; then 'Z'.
void serializeColumnMetadata(RowBuffer& buf, std::span<const sql::ColumnType> columns);

// A value's kind and text for the DEBUG lines.
std::string describeValueKind(const sql::Value& v);
std::string describeValue(const sql::Value& v);

}  // namespace ostrelda
