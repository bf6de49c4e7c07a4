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
//   - BrimFillRows: the rows of one execute converted to their wire form;
//     the job reads each value's presence, type and byte count, and the
//     framed size of a row's data parcel with the USING fields (NULLs take
//     their field's type) and its RowNumber.
//   - BrimFillDataRequest: the one bind value of a data-session request: the
//     rows (by index) and their RowNumbers. The request unit packs leading
//     rows while they fit one request and stores their number in *pnCarried.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/Context.h"
#include "base/Error.h"
#include "driver/session/BrimManagers.h"
#include "framework/Value.h"

namespace ostrelda {

class ostreldaConnection;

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
};

class BrimFillRows {
 public:
  struct Cell {
    bool bPresent = false;
    uint16_t uType = 0;
    uint64_t uByteCount = 0;
  };
  virtual ~BrimFillRows() = default;
  virtual size_t rowCount() const = 0;
  virtual size_t valueCount(size_t iRow) const = 0;
  virtual Cell cell(size_t iRow, size_t iValue) const = 0;
  virtual uint64_t rowParcelBytes(size_t iRow, std::span<const BrimFillField> aUsing) const = 0;
};

struct BrimFillDataRequest {
  const BrimFillRows* pRows = nullptr;
  std::span<const BrimFillField> aUsing;
  std::span<const uint32_t> aRow;
  std::span<const int32_t> aRowNumber;
  size_t* pnCarried = nullptr;
};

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
  // Converts the bind values of one execute (one row, or one batch value);
  // the values must stay alive and unchanged while the result is used.
  std::function<Result<std::unique_ptr<BrimFillRows>>(std::vector<sql::Value>& aBindValues)> convertRows;
};

// Builds the job; always returns it, also together with an error.
using BrimFillFactory =
    std::function<std::pair<std::shared_ptr<brimFillManager>, Error>(BrimFillRequest req, const sql::ContextPtr& ctx)>;

}  // namespace ostrelda
