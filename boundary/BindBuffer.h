// Decoding of the boundary's bind buffer.
//
// The buffer is a sequence of rows and one terminator: each row is one or
// more values followed by 'Z', and one more 'Z' where a row would begin ends
// the buffer (bytes after it are not read). A value is one letter and its
// payload ("len" is a u64 byte count; numbers big-endian, or little-endian
// for the R family):
//   B len bytes -> BorrowedBytes: a view of the bytes in the buffer, which
//     must therefore outlive every use of the decoded values
//                                 D 8 bytes -> double      I 4 bytes -> int32
//   L 8 bytes -> int64 (R: len and decimal text, refused when it is not
//     an integer or out of range) M len text -> NUMBER (ParseOstreldaValueNumber)
//   N -> NULL                     S len text -> text
//   U V W X Y len text -> typed value of DATE, TIME, TIME WITH TIME ZONE,
//     TIMESTAMP, TIMESTAMP WITH TIME ZONE with the text as its bytes
// Every length is checked against the bytes that remain before it is used;
// a buffer that is empty, ends early, carries an unknown letter or an R 'L'
// text that is no 64-bit integer is refused with a text naming the row, the
// column (both from 1) and the byte offset.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "driver/request/BindBufferRows.h"
#include "framework/Value.h"

namespace ostrelda {

// The largest bind buffer accepted.
inline constexpr uint64_t kMaxBindValuesByteCount = 2147483647;

struct DecodedBindValues {
  std::vector<sql::Row> rows;
  Error err;
  // The caller's error destination was not NULL before a value: the call
  // stops without an answer.
  bool bAbandoned = false;
};

// The create-rows call's own checks of its arguments: a request text that is
// not empty and a bind buffer of at most kMaxBindValuesByteCount bytes.
Error checkCreateRowsArguments(std::string_view sRequestText, uint64_t uBindValuesByteCount);

// Decodes aby. pcErrorOnEntry is tested before each value (the entry
// contract of the create-rows call); pass nullptr for no test.
DecodedBindValues deserializeBindValues(uint64_t uLog, std::span<const uint8_t> aby, bool bLittleEndian,
                                        char* const* ppcErrorOnEntry);

// The frame of a big-endian buffer checked in one pass without decoding
// it: its rows and the facts a bulk load reads them by (BindBufferRows.h;
// decode is left empty). None when the buffer is not well formed (its
// decode gives the error).
std::optional<BindBufferRows> scanBindBufferRows(std::span<const uint8_t> aby);

// The R family's decimal text of a 64-bit integer: digits with an optional
// sign, nothing else. A text that is not an integer, or one out of the 64-bit
// range, is a fault, which decoding refuses as a malformed value.
struct LongFromStr {
  enum Fault : uint8_t { kNone, kNotAnInteger, kOutOfRange };
  int64_t n = 0;
  Fault eFault = kNone;
};
LongFromStr deserializeLongFromStr(std::string_view s) noexcept;

}  // namespace ostrelda
