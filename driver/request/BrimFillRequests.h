// What the request unit and the bulk-load job hand each other.
//
// The request unit runs every request; the bulk unit's job decides which
// requests a bulk load makes. Neither includes the other: they meet in these
// records, and the start-up step joins them (the request unit takes the job
// factory, the job takes the request unit's converter and prepare step
// through BrimFillRequest).
//
//   - BrimFillColumn: the facts of one parameter column of the INSERT, from
//     the answer of its prepare request.
//   - BrimFillField: one USING field as the data sessions describe it.
//   - BrimFillCell and BrimFillRowSource: where the rows of one execute
//     come from. A source hands out one row at a time, each value in its
//     wire form (type code, presence, bytes); the job reads every row twice
//     (a check of types and sizes before anything is sent, then the
//     encoding), so a source can go back to its first row. A source over a
//     bind buffer or a batch reads its values in place; a source fed from a
//     file would hand out the records of one segment. A source that reads
//     the rows of a plain bind buffer in place says so (plainRows): the job
//     then checks the whole buffer by its column facts and encodes the rows
//     straight from it, without cells.
//   - BrimFillParcels: the row parcels of one data-session request, built by
//     the job straight into the session's own buffer (kept and reused from
//     request to request).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/Context.h"
#include "base/Error.h"
#include "driver/request/BrimManagers.h"
#include "framework/Value.h"

namespace ostrelda {

class ostreldaConnection;
struct BindBufferRows;

struct BrimFillColumn {
  std::string M_sName;
  std::string M_sTypeName;
  std::string M_sDatabaseName;
  std::string M_sObjectName;
  uint16_t M_uCookedDataType = 0;
  uint64_t M_uByteCount = 0;
  uint8_t M_uPrecision = 0;
  uint8_t M_uScale = 0;
};

struct BrimFillField {
  uint16_t uType = 0;
  uint64_t uByteCount = 0;
  uint8_t uPrecision = 0;
  uint8_t uScale = 0;
  // Not 0: the length of a VARCHAR field that carries texts into a column
  // of another type, which a longer text cannot pass (its column might take
  // it, where the field would refuse it as truncated).
  uint64_t uTextLimit = 0;
};

// One value of a load row as it travels: a present value's bytes (numbers
// big-endian) and its type code; a NULL has bPresent false and only the
// type its source knows for it (0 when none).
struct BrimFillCell {
  uint16_t uType = 0;
  bool bPresent = false;
  uint8_t nInline = 0;  // > 0: the bytes are abyInline[0..nInline)
  uint8_t abyInline[8] = {};
  std::span<const uint8_t> aby;  // present bytes held by the source

  std::span<const uint8_t> bytes() const {
    return nInline != 0 ? std::span<const uint8_t>(abyInline, nInline) : aby;
  }
  // A present big-endian number of n (1 to 8) bytes.
  void setNumber(uint16_t uCode, uint64_t u, uint8_t n) {
    uType = uCode;
    bPresent = true;
    nInline = n;
    for (uint8_t i = 0; i < n; ++i) abyInline[i] = uint8_t(u >> (8 * (n - 1 - i)));
  }
  void setView(uint16_t uCode, std::span<const uint8_t> abyValue) {
    uType = uCode;
    bPresent = true;
    nInline = 0;
    aby = abyValue;
  }
  void setNull(uint16_t uCode = 0) {
    uType = uCode;
    bPresent = false;
    nInline = 0;
    aby = {};
  }
};

// The rows of one execute. Cells of a row stay valid until the next call.
class BrimFillRowSource {
 public:
  virtual ~BrimFillRowSource() = default;
  virtual size_t rowCount() const = 0;
  virtual size_t columnCount() const = 0;
  // Back before the first row.
  virtual void rewind() = 0;
  // The next row's columnCount() cells; an error names the value that
  // cannot be bound.
  virtual Error next(std::span<BrimFillCell> aRow) = 0;
  // The plain bind buffer (driver/request/BindBufferRows.h) whose rows this
  // source reads in place, or nullptr.
  virtual const BindBufferRows* plainRows() const { return nullptr; }
};

// The row parcels of one data-session request, in a buffer the session
// owns: nStart bytes of room for what the session puts before the parcels,
// the parcels from nStart to nEnd, and room after nLimit for what it puts
// after them. The job appends rows while nEnd stays within nLimit, and
// sends the request once the next row would pass nFlushAt (at most nLimit):
// requests stay a size whose pages are reused, while a row as large as the
// request limit still fits an empty request. Bytes are not cleared: only
// those written are ever read.
struct BrimFillParcels {
  std::unique_ptr<uint8_t[]> pBuffer;
  size_t nSize = 0;
  size_t nStart = 0;
  size_t nEnd = 0;
  size_t nFlushAt = 0;
  size_t nLimit = 0;
  size_t nRows = 0;

  uint8_t* data() { return pBuffer.get(); }
  size_t room() const { return nLimit - nEnd; }
  // The buffer for nRoom bytes of parcels between nBefore and nAfter bytes.
  void allocate(size_t nBefore, size_t nRoom, size_t nAfter, size_t nFlushRoom) {
    nSize = nBefore + nRoom + nAfter;
    pBuffer.reset(new uint8_t[nSize]);
    nStart = nBefore;
    nLimit = nBefore + nRoom;
    nFlushAt = nBefore + std::min(nRoom, nFlushRoom);
    clear();
  }
  void clear() {
    nEnd = nStart;
    nRows = 0;
  }
};

// The size after which a data-session request is sent without waiting for
// more rows (a message limit smaller than this sends at the limit): 2 MB,
// above the default message body limit, so that a request is sent when the
// next row would pass the limit: the fewer sends, wake-ups of the peer and
// answers, the less CPU per row. The session's buffer holds a whole message
// in any case.
inline constexpr size_t kBrimFillFlushBytes = size_t{2} << 20;

// The answer of the prepare request.
struct BrimFillPrepared {
  uint16_t uActivityType = 0;
  bool bSecondStatement = false;
  std::vector<BrimFillColumn> aParams;
};

// The application request that asks for a bulk load.
struct BrimFillRequest {
  ostreldaConnection* pAppCon = nullptr;
  std::string sNativeSQL;
  bool bWantSIP = false;
  bool bSendSIP = false;
  bool bTryBrimFill = false;
  // The rows come from a CSV file (OSTRELDA_READ_CSV), not from bound values.
  bool bReadsFile = false;
  uint32_t uSessions = 0;
  bool bIsGoverned = false;
  bool bManageErrorTables = true;
  uint32_t uErrorQueryCount = 21;
  uint32_t uErrorQueryInterval = 500;
  std::string sErrorTable1Suffix;
  std::string sErrorTable2Suffix;
  std::string sErrorTableDatabase;
  // Runs the prepare request on the application connection.
  std::function<Result<BrimFillPrepared>(const sql::ContextPtr& ctx)> prepare;
  // The rows of one execute (one row, or one batch value); the values must
  // stay alive and unchanged while the source is used.
  std::function<Result<std::unique_ptr<BrimFillRowSource>>(std::vector<sql::Value>& aBindValues)> openRows;
};

// Builds the job; always returns it, also together with an error.
using BrimFillFactory =
    std::function<std::pair<std::shared_ptr<brimFillManager>, Error>(BrimFillRequest req, const sql::ContextPtr& ctx)>;

}  // namespace ostrelda
