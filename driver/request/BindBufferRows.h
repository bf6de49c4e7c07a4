// Several rows of a bind buffer handed to a request undecoded.
//
// A bulk load reads the rows of its executes in place, so the boundary hands
// a bind buffer of several rows for such a request over as it is (one bind
// value holding a BindBufferRows) after checking its frame: every length
// within the buffer, every letter known, every row ended. Every other
// request works on decoded values: decodeBindBufferRows turns the bind value
// into the rows the ordinary decode gives (a batch value).
//
// The buffer's format is the boundary's (BindBuffer.h). A plain buffer
// (bPlain) is big-endian and holds only the letters I, L, D, S, B and N,
// each column one letter (NULLs aside), no text or byte array longer than
// 65535 bytes; readPlainBindRow reads one of its rows at a time. The scan
// also gives per column of the first row the facts a bulk load checks a
// whole buffer by (aColumns): the letter of its present values, whether a
// row binds NULL there, and the largest payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/Error.h"
#include "driver/request/BrimFillRequests.h"
#include "framework/Value.h"

namespace ostrelda {

struct BindBufferColumn {
  uint8_t byLetter = 0;    // the letter of the column's present values (0: none, or several letters)
  bool bNull = false;      // some row binds NULL in the column
  uint64_t uMaxBytes = 0;  // the largest payload of a present value (without its len)
};

struct BindBufferRows {
  std::span<const uint8_t> aby;  // the caller's buffer, valid for the whole call
  size_t nRows = 0;
  size_t nColumns = 0;       // of the first row
  size_t nOtherRow = 0;      // 0, or the first row (from 1) with another number of values
  size_t nOtherColumns = 0;  // that row's number of values
  bool bPlain = false;
  std::vector<BindBufferColumn> aColumns;  // per value of the first row (exact for a plain buffer)
  // The ordinary decode of the buffer.
  std::function<Result<std::vector<sql::Row>>()> decode;
};

// The BindBufferRows held by the bind values, or nullptr.
inline const BindBufferRows* bindBufferRowsOf(const std::vector<sql::Value>& aBindValues) {
  return aBindValues.size() == 1 ? aBindValues.front().typed<BindBufferRows>() : nullptr;
}

// Replaces a BindBufferRows in aBindValues by the decoded batch; nothing
// else is changed.
Error decodeBindBufferRows(std::vector<sql::Value>& aBindValues);

// The type code of a plain buffer's letter: I 496 (INTEGER), L 600
// (BIGINT), D 480 (FLOAT), S 448 (VARCHAR), B 688 (VARBYTE); 0 for any other.
constexpr uint16_t plainBindType(uint8_t byLetter) {
  switch (byLetter) {
    case 'I': return 496;
    case 'L': return 600;
    case 'D': return 480;
    case 'S': return 448;
    case 'B': return 688;
    default: return 0;
  }
}

// A load's row source over the rows of a plain buffer, read in place
// (plainRows() gives rows, which must outlive the source).
std::unique_ptr<BrimFillRowSource> plainBindRowSource(const BindBufferRows& rows);

// The row of a plain buffer at offset *pnOffset into aRow (one cell per
// value); *pnOffset moves past the row's end.
void readPlainBindRow(std::span<const uint8_t> aby, size_t* pnOffset, std::span<BrimFillCell> aRow);

}  // namespace ostrelda
