// The request and result calls: create rows, metadata, POSIXlt, fetch in the
// three families, next result and close rows.
#define OSTRELDA_BUILDING_LIBRARY 1
#include "ostrelda.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "boundary/BindBuffer.h"
#include "boundary/CallFrame.h"
#include "boundary/GoSideLog.h"
#include "boundary/HandleMaps.h"
#include "boundary/Out.h"
#include "boundary/RowBuffer.h"
#include "base/BigEndian.h"
#include "base/Logging.h"
#include "base/PausePoint.h"
#include "driver/request/OstreldaRows.h"
#include "driver/session/OstreldaConnection.h"
#include "driver/value/ShortCopy.h"

namespace ostrelda {
namespace {

// The driver's form of what the generic cursor reports by itself when the
// request's context ended: the context's own error, or "rows are closed" for
// rows that the end of the context closed meanwhile.
Error driverCursorError(sql::Cursor& cursor, const OstreldaRows& rows, const Error& err) {
  if (!rows.hasConnection()) return err;  // a rows object of no connection
  Error e = err;
  if (e == sql::Cursor::ErrClosed()) {
    if (Error why = cursor.Err()) e = why;
  }
  if (e == sql::Context::Canceled() || e == sql::Context::DeadlineExceeded()) {
    return cursor.WithRows([&](sql::DriverRows&) { return rows.cutByContextError(e); });
  }
  if (e == sql::Cursor::ErrClosed()) return rows.con().makeDriverError(e, "The rows have been closed");
  return e;
}

// The rows object for a DEBUG line, read under the lock of the rows' steps.
std::string rowsText(const activeRow& row) {
  return row.m_rows->WithRows([&](sql::DriverRows&) { return row.m_ostreldaRows->String(); });
}

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A DEBUG line followed by the hex dump of the bytes, without a line prefix.
void debugHexDump(uint64_t uLog, std::string_view sLine, std::span<const uint8_t> aby,
                  const SourceLocation& loc = SourceLocation::current()) {
  if ((uLog & kGoSideDebug) == 0) return;
  goSideLog("DEBUG", sLine, loc);
  writeLogText(hexDump(aby));
}

Error notARowsHandle(uint64_t uRowsHandle) {
  return Error::make(fmt::format("{} is not a valid rows handle", uRowsHandle));
}

// The handle's record, or null after the DEBUG line of an unknown handle.
// Borrowed: valid until this thread looks up or removes a rows handle again.
const activeRow* lookUpRows(uint64_t uLog, std::string_view sFunction, uint64_t uRowsHandle) {
  const activeRow* row = borrowRowsHandle(uRowsHandle);
  if (row == nullptr) GOSIDE_DEBUG(uLog, "{} {} is not a valid rows handle", sFunction, uRowsHandle);
  return row;
}

// A buffer whose byte count must fit the caller's i32.
Error checkInt32ByteCount(std::string_view sWhat, size_t uByteCount) {
  if (uByteCount <= size_t(std::numeric_limits<int32_t>::max())) return Error();
  return Error::make(fmt::format("{} of {} bytes exceeds the largest byte count that can be returned ({})", sWhat,
                                 uByteCount, std::numeric_limits<int32_t>::max()));
}

// ---- Create rows -------------------------------------------------------------

// True when the request text names a bulk load's escape (any letter case):
// its bind buffer is handed over undecoded. A mention elsewhere in the text
// only costs the request a later decode.
bool asksForBulkLoad(std::string_view sText) {
  constexpr std::string_view kWord = "brimfill";
  for (size_t i = 0; i + kWord.size() <= sText.size(); ++i) {
    size_t k = 0;
    while (k < kWord.size() && (sText[i + k] | 0x20) == kWord[k]) ++k;
    if (k == kWord.size()) return true;
  }
  return false;
}

// What a create made, before its rows handle is registered: the handle,
// the connection handle, whether the caller's destination names it (it
// received the handle), and the request's rows.
struct CreatedRows {
  uint64_t uConnHandle = 0;
  uint64_t uRowsHandle = 0;
  bool bNamed = false;
  std::shared_ptr<sql::Cursor> rows;
  std::shared_ptr<OstreldaRows> ostreldaRows;
};

std::shared_ptr<activeRow> newRowRecord(const CreatedRows& created) {
  auto row = std::make_shared<activeRow>();
  row->m_uConnHandle = created.uConnHandle;
  row->m_rows = created.rows;
  row->m_ostreldaRows = created.ostreldaRows;
  return row;
}

// The request has done its work, but the connection's close began
// meanwhile and waits for this create's turn to end (HandleMaps.h). The
// cursor is closed here. When it has no row to give (a load, a batch, an
// export into files: its first step meets the end of its last result set),
// the call succeeds and, given a destination that names it, the handle
// answers what the request did from then on: its activity, its columns, the
// end of the data (with none, nothing is registered: nobody could close it).
// Otherwise the call fails saying that the request completed but its rows
// were not read (the step taken to see that loses nothing the call could
// still hand out).
Error settleWithClosingConnection(const CreatedRows& created) {
  sql::Cursor& cursor = *created.rows;
  Result<std::vector<sql::ColumnType>> columns = cursor.ColumnTypes();
  const bool bRead = columns && !cursor.Next() && cursor.IsClosed() && !cursor.Err();
  cursor.Close();  // its close error concerns nothing the request kept
  if (columns && bRead) {
    if (created.bNamed) {
      std::shared_ptr<activeRow> kept = newRowRecord(created);
      kept->m_columnsKept = std::move(*columns);
      insertRowsHandle(created.uRowsHandle, std::move(kept));
    }
    return Error();
  }
  const OstreldaRows& r = *created.ostreldaRows;
  if (!r.hasConnection()) return notAConnection(created.uConnHandle);  // rows of no connection of ours
  return r.rowsUnreadError(sql::Conn::ErrDone());
}

// The request's arguments made from its bind buffer, or the error (nothing
// at all when the caller broke the entry contract: bAbandoned).
struct BoundArguments {
  std::vector<sql::Value> aArgs;
  Error err;
  bool bAbandoned = false;
};

BoundArguments bindArguments(uint64_t uLog, uint64_t uConnHandle, std::string_view sRequestText,
                             std::span<const uint8_t> abyBindValues, bool bLittleEndian, char** ppcError) {
  const Clock::time_point tDecode = Clock::now();
  BoundArguments bound;
  // A bulk load reads the rows of a buffer in place: it gets the buffer
  // undecoded (any other request decodes it first).
  if (!bLittleEndian && asksForBulkLoad(sRequestText)) {
    if (std::optional<BindBufferRows> raw = scanBindBufferRows(abyBindValues); raw && raw->nRows > 1) {
      raw->decode = [uLog, abyBindValues]() -> Result<std::vector<sql::Row>> {
        DecodedBindValues d = deserializeBindValues(uLog, abyBindValues, false, nullptr);
        if (d.err) return d.err;
        return std::move(d.rows);
      };
      GOSIDE_DEBUG(uLog, "createRows {} bound rows handed over undecoded for connection {}", raw->nRows, uConnHandle);
      bound.aArgs.push_back(sql::Value::typed(std::move(*raw)));
      GOSIDE_TIMING(uLog, "createRows deserialize bind values took {:.0f} ms", millisecondsSince(tDecode));
      return bound;
    }
  }
  DecodedBindValues decoded = deserializeBindValues(uLog, abyBindValues, bLittleEndian, ppcError);
  if (decoded.bAbandoned || decoded.err) {
    bound.err = decoded.err;
    bound.bAbandoned = decoded.bAbandoned;
    return bound;
  }
  GOSIDE_DEBUG(uLog, "createRows bound row count {} for connection {}", decoded.rows.size(), uConnHandle);
  GOSIDE_TIMING(uLog, "createRows deserialize bind values took {:.0f} ms", millisecondsSince(tDecode));
  if (decoded.rows.size() == 1) {
    bound.aArgs = std::move(decoded.rows.front());
  } else if (decoded.rows.size() > 1) {
    bound.aArgs.emplace_back(sql::Batch(std::move(decoded.rows)));
  }
  return bound;
}

// Runs the request (in the create's turn) and finds its rows object through
// the cursor: the rows, or the request's error.
Result<CreatedRows> runRequest(uint64_t uLog, sql::Conn& con, const sql::ContextPtr& ctx,
                               const std::string& sRequestText, std::vector<sql::Value> aArgs, uint64_t uRowsHandle) {
  const Clock::time_point tQuery = Clock::now();
  auto cursor = con.QueryContext(ctx, sRequestText, std::move(aArgs));
  GOSIDE_TIMING(uLog, "createRows call to QueryContext took {:.0f} ms", millisecondsSince(tQuery));
  if (!cursor) {
    GOSIDE_DEBUG(uLog, "createRows con.QueryContext returned error {}", cursor.error().text());
    return cursor.error();
  }
  CreatedRows created;
  created.uRowsHandle = uRowsHandle;
  created.rows = std::move(*cursor);
  sql::Cursor& rows = *created.rows;
  GOSIDE_DEBUG(uLog, "createRows uRowsHandle={} rows={}", uRowsHandle, fmt::ptr(&rows));
  created.ostreldaRows =
      rows.WithRows([&](sql::DriverRows&) { return OstreldaRowsFromHandle(uLog, uRowsHandle, rows.RawUnlocked()); });
  GOSIDE_DEBUG(uLog, "createRows uRowsHandle={} ostreldaRows={}", uRowsHandle,
               created.ostreldaRows ? created.ostreldaRows->String() : std::string("<nil>"));
  if (created.ostreldaRows) return created;
  GOSIDE_DEBUG(uLog, "createRows missing OstreldaRows for rows handle {}, calling rows.Close rows={}", uRowsHandle,
               fmt::ptr(&rows));
  if (Error err = rows.Close()) GOSIDE_DEBUG(uLog, "createRows rows.Close returned error {}", err.text());
  // The end of the request's context closed the control rows of a bulk
  // export (which then no longer lead to the request's own) before they
  // were looked up.
  if (auto pClosed = std::dynamic_pointer_cast<OstreldaRows>(rows.RawUnlocked());
      pClosed && pClosed->hasConnection() && ctx->Err()) {
    return rows.WithRows([&](sql::DriverRows&) { return pClosed->cutByContextError(ctx->Err()); });
  }
  return Error::make(fmt::format("Missing OstreldaRows for rows handle {}", uRowsHandle));
}

// The end of a create's turn: its rows handle registered and the turn ended
// in one step, unless the connection's close began meanwhile (the close,
// which waits for the turn, then leaves the handle to the create, which
// settles with it). Rows that no destination names can never be read: they
// are closed now (the server drops its response), and the call answers as
// it would with a destination.
Error settleCreate(uint64_t uLog, sql::Conn::Turn& turn, const CreatedRows& created) {
  if (!created.bNamed && !turn.Closing()) {
    GOSIDE_DEBUG(uLog, "createRows no rows handle destination, calling rows.Close rows={}",
                 fmt::ptr(created.rows.get()));
    if (Error err = created.rows->Close()) GOSIDE_DEBUG(uLog, "createRows rows.Close returned error {}", err.text());
    return Error();
  }
  std::shared_ptr<activeRow> row = newRowRecord(created);
  pausePoint("create-rows.publishes");
  if (turn.EndUnlessClosing([&] { insertRowsHandle(created.uRowsHandle, std::move(row)); })) return Error();
  GOSIDE_DEBUG(uLog, "createRows connection {} is being closed, calling rows.Close rows={}", created.uConnHandle,
               fmt::ptr(created.rows.get()));
  return settleWithClosingConnection(created);
}

// The body of the three create-rows members. Stores its own error
// destination: the error text, NULL at success, or nothing at all when the
// caller broke the entry contract (the destination not NULL on entry),
// whatever the bind buffer holds.
void createRows(uint64_t uLog, uint64_t uConnHandle, const char* pcRequestText, uint64_t uBindValuesByteCount,
                const void* pcBindValues, char** ppcError, uint64_t* puRowsHandle, bool bLittleEndian) {
  auto fail = [&](const Error& err) { storeError(ppcError, err); };
  const std::string sRequestText(textOf(pcRequestText));
  GOSIDE_TRACE(uLog, "> enter createRows uConnHandle={} sRequestText={}", uConnHandle, sRequestText);
  GOSIDE_LEAVE(uLog, "< leave createRows uConnHandle={}", uConnHandle);

  if (ppcError != nullptr && *ppcError != nullptr) return;
  if (Error err = checkCreateRowsArguments(sRequestText, uBindValuesByteCount)) return fail(err);
  // Decoded in place: the caller's buffer stays valid for the whole call, and
  // the decoded byte arrays refer to it.
  std::span<const uint8_t> abyBindValues;
  if (pcBindValues != nullptr) {
    abyBindValues = std::span<const uint8_t>(static_cast<const uint8_t*>(pcBindValues), size_t(uBindValuesByteCount));
  }
  if (uLog & kGoSideDebug) {
    debugHexDump(uLog, fmt::format("createRows uBindValuesByteCount={} abyBindValues=", uBindValuesByteCount),
                 abyBindValues);
  }

  std::shared_ptr<leasedConnection> lc = findConnHandle(uConnHandle);
  if (!lc) {
    GOSIDE_DEBUG(uLog, "createRows {} is not a valid connection pool handle", uConnHandle);
    return fail(notAConnection(uConnHandle));
  }
  const sql::ContextPtr ctx = lc->m_ctxCancel;  // copied once; a later cancel swaps the record's

  BoundArguments bound = bindArguments(uLog, uConnHandle, sRequestText, abyBindValues, bLittleEndian, ppcError);
  if (bound.bAbandoned) return;
  if (bound.err) return fail(bound.err);

  const uint64_t uRowsHandle = nextRowsHandle();
  storeOut(puRowsHandle, uRowsHandle);
  GOSIDE_DEBUG(uLog, "createRows uRowsHandle={} context={} cancel={} sRequestText={}", uRowsHandle,
               fmt::ptr(ctx.get()), fmt::ptr(ctx.get()), sRequestText);
  // The request carries its rows handle from the start; its rows object is
  // then found through the cursor.
  bound.aArgs.push_back(givenRowsHandleValue(uRowsHandle));
  // The turn that a close of the connection waits for before it sweeps the
  // connection's rows handles; a close that came first refuses it.
  pausePoint("create-rows.takes-turn");
  Result<sql::Conn::Turn> turn = lc->m_con->TakeTurn();
  if (!turn) {
    GOSIDE_DEBUG(uLog, "createRows connection {} is being closed", uConnHandle);
    return fail(turn.error());
  }
  Result<CreatedRows> created = runRequest(uLog, *lc->m_con, ctx, sRequestText, std::move(bound.aArgs), uRowsHandle);
  if (!created) return fail(created.error());
  created->uConnHandle = uConnHandle;
  created->bNamed = puRowsHandle != nullptr;
  storeError(ppcError, settleCreate(uLog, *turn, *created));
}

// ---- Metadata and POSIXlt ----------------------------------------------------

Error resultMetaData(uint64_t uLog, uint64_t uRowsHandle, uint64_t* puActivityCount, uint16_t* puActivityType,
                     char** ppcActivityName, int32_t* pnColumnMetaDataByteCount, char** ppcColumnMetaData) {
  GOSIDE_TRACE(uLog, "> enter goResultMetaData uRowsHandle={}", uRowsHandle);
  GOSIDE_LEAVE(uLog, "< leave goResultMetaData uRowsHandle={}", uRowsHandle);
  const activeRow* row = lookUpRows(uLog, "goResultMetaData", uRowsHandle);
  if (!row) return notARowsHandle(uRowsHandle);

  // Read under the lock of the rows' steps: a fetch on another thread may move the rows meanwhile.
  const OstreldaRows::Activity activity =
      row->m_rows->WithRows([&](sql::DriverRows&) { return row->m_ostreldaRows->ActivityCount(); });
  storeOut(puActivityCount, activity.uActivityCount);
  storeOut(puActivityType, activity.uActivityType);
  if (ppcActivityName != nullptr) storeBuffer(ppcActivityName, newCText(activity.sActivityName));
  GOSIDE_DEBUG(uLog, "goResultMetaData uRowsHandle={} uActivityCount={} uActivityType={} sActivityName={} ostreldaRows={}",
               uRowsHandle, activity.uActivityCount, activity.uActivityType, activity.sActivityName, rowsText(*row));

  GOSIDE_DEBUG(uLog, "goResultMetaData uRowsHandle={} rows={}", uRowsHandle, fmt::ptr(row->m_rows.get()));
  auto columns = row->m_columnsKept ? Result<std::vector<sql::ColumnType>>(*row->m_columnsKept)
                                    : row->m_rows->ColumnTypes();
  if (!columns) {
    GOSIDE_DEBUG(uLog, "goResultMetaData rows.ColumnTypes returned error {}", columns.error().text());
    return driverCursorError(*row->m_rows, *row->m_ostreldaRows, columns.error());
  }
  RowBuffer buf;
  serializeColumnMetadata(buf, *columns);
  if (Error err = checkInt32ByteCount("Column metadata", buf.size())) return err;
  const int32_t nByteCount = int32_t(buf.size());
  storeBuffer(ppcColumnMetaData, buf.release());
  storeOut(pnColumnMetaDataByteCount, nByteCount);
  return Error();
}

Error resultPOSIXlt(uint64_t uLog, uint64_t uRowsHandle, int32_t* pnPOSIXlt) {
  GOSIDE_TRACE(uLog, "> enter goResultPOSIXlt uRowsHandle={}", uRowsHandle);
  GOSIDE_LEAVE(uLog, "< leave goResultPOSIXlt uRowsHandle={}", uRowsHandle);
  const activeRow* row = lookUpRows(uLog, "goResultPOSIXlt", uRowsHandle);
  if (!row) return notARowsHandle(uRowsHandle);
  const int32_t nPOSIXlt = row->m_ostreldaRows->ResultPOSIXlt() ? 1 : 0;
  storeOut(pnPOSIXlt, nPOSIXlt);
  GOSIDE_DEBUG(uLog, "goResultPOSIXlt uRowsHandle={} nPOSIXlt={} ostreldaRows={}", uRowsHandle, nPOSIXlt,
               rowsText(*row));
  return Error();
}

// ---- Fetch -------------------------------------------------------------------

// What every fetch does first: the closed test, then (with DEBUG lines) the
// column list. Nothing (after its DEBUG line) when the rows object is
// closed, which answers end of data; else the column count (0 without DEBUG
// lines: the fetch itself reads the columns then, under its one lock). The R
// family also logs its desired row count (pnDesiredRowCount) before it reads
// the column list. The column list is asked for after the closed test, and
// another thread may close the rows in between (a fetch that meets their
// end, a close): the only error of the list is that of closed rows, which
// answers as the closed test does.
std::optional<size_t> startFetch(uint64_t uLog, std::string_view sFunction, uint64_t uRowsHandle,
                                 const activeRow& row, std::string_view sClosedLineEnd = "",
                                 const int64_t* pnDesiredRowCount = nullptr) {
  if (row.m_ostreldaRows->IsClosed()) {
    GOSIDE_DEBUG(uLog, "{} no more rows because ostreldaRows.IsClosed returned true{}", sFunction, sClosedLineEnd);
    return std::nullopt;
  }
  if ((uLog & kGoSideDebug) == 0) return 0;
  pausePoint("fetch.asks-for-columns");
  GOSIDE_DEBUG(uLog, "{} uRowsHandle={} rows={}", sFunction, uRowsHandle, fmt::ptr(row.m_rows.get()));
  if (pnDesiredRowCount != nullptr) GOSIDE_DEBUG(uLog, "{} nDesiredRowCount={}", sFunction, *pnDesiredRowCount);
  auto columns = row.m_rows->Columns();
  if (!columns) {
    GOSIDE_DEBUG(uLog, "{} rows.Columns returned error {}", sFunction, columns.error().text());
    GOSIDE_DEBUG(uLog, "{} no more rows because the rows were closed", sFunction);
    return std::nullopt;
  }
  return columns->size();
}

// One batch of rows of the current result set. Closed: the cursor answered
// as closed rows when the batch took its first row, after the closed test of
// startFetch (another thread met the end of the data or closed them, or the
// request's context ended: a cancel), which answers as the closed test does.
// Stopped: the batch ended before its count with the rows it took, which it
// hands out, and the next call answers what stopped it: the end of the data
// after a cancel, or the failure that the batch met after its rows (a
// damaged record, a failed exchange, the cut of a result that an Abort
// ended), which the batch leaves to the next step on the rows.
struct Batch {
  enum class End { Reached, NoMoreRows, Stopped, Closed, CursorFailed } end = End::Reached;
  int64_t nFetched = 0;
  Error err;  // the cursor's error
  bool failed() const { return end == End::CursorFailed; }
  bool handsOutRows() const { return nFetched > 0 || end == End::Reached; }
};

// After the first row of a batch: room for the rows asked for, if they are
// up to half as long again as the first (rows of varying texts), so that
// the buffer grows once instead of doubling its way up (copying itself each
// time); at most kBatchReserveMax bytes ahead, so that a large count asked
// for never allocates more than the rows need.
constexpr size_t kBatchReserveMax = size_t(16) << 20;

void reserveForBatch(RowBuffer& buf, int64_t nDesiredRowCount) {
  if (nDesiredRowCount <= 1 || buf.size() == 0) return;
  const size_t uRows = size_t(nDesiredRowCount);
  const size_t uRowBytes = buf.size() + buf.size() / 2;
  const size_t uWanted = uRows > kBatchReserveMax / uRowBytes ? kBatchReserveMax : uRows * uRowBytes;
  buf.reserve(uWanted);
}

// The end of a batch whose fetch step returned err (the end of the data, the
// rows found closed, or a failure): what the batch reports.
void endBatch(uint64_t uLog, std::string_view sFunction, const activeRow& row, const Error& err, Batch& b) {
  // At the end of a result set, what ended the cursor: the end of the
  // request's context when that cut it (a cancel that came while the batch
  // took its rows).
  const Error why = sql::IsEndOfData(err) ? row.m_rows->Err() : err;
  if (err == sql::Cursor::ErrClosed() || why == sql::Context::Canceled() ||
      why == sql::Context::DeadlineExceeded()) {
    // Closed since the closed test, or cut by the end of the request's
    // context (a cancel): the closed rows' answer, the end of the data;
    // goNextResult reports the cancel. Rows this batch took before are
    // handed out.
    b.end = b.nFetched > 0 ? Batch::End::Stopped : Batch::End::Closed;
    GOSIDE_DEBUG(uLog, "{} no more rows because the rows were closed or the request's context ended", sFunction);
    return;
  }
  b.err = driverCursorError(*row.m_rows, *row.m_ostreldaRows, why);
  b.end = b.err ? Batch::End::CursorFailed : Batch::End::NoMoreRows;
  if (b.err) GOSIDE_DEBUG(uLog, "{} rows.Err returned error {}", sFunction, b.err.text());
}

// A row step of a batch failed with err: a batch that took rows before
// stops there, hands them out and leaves the failure, whatever it is, to
// the next step on the rows (RowSteps::LeaveFailure); true then. The end
// of the data is no failure: the cursor closes at the last one.
bool leavesTheFailureAfterItsRows(sql::Cursor::RowSteps& steps, const Error& err, Batch& b) {
  if (b.nFetched == 0 || sql::IsEndOfData(err)) return false;
  steps.LeaveFailure(err);
  b.end = Batch::End::Stopped;
  return true;
}

// The next record of rows (which hand out their records) into buf as one row.
inline Error writeNextRecord(OstreldaRows& rows, bool bLittleEndian, RowBuffer& buf) {
  const DecodePlan* pPlan = nullptr;
  std::span<const uint8_t> abyRow;
  Error err = rows.nextRecord(pPlan, abyRow);
  if (err) [[unlikely]] return err;
  if (RecordFault fault = serializeRecordRow(buf, *pPlan, abyRow, bLittleEndian)) [[unlikely]] {
    return recordFaultError(fault, *pPlan, rows.con().origin());
  }
  return err;
}

// A batch without DEBUG lines: one call into the cursor (one lock) for the
// whole batch. Rows go from their records straight into the buffer when the
// rows object hands out exactly its records' values; otherwise the driver
// fills the cursor's reused value slots and they are written from there (no
// copy of the row, no allocation per row once the slots have their size).
Batch fetchBatchDirect(uint64_t uLog, std::string_view sFunction, const activeRow& row, int64_t nDesiredRowCount,
                       bool bLittleEndian, RowBuffer& buf) {
  Batch b;
  OstreldaRows& rows = *row.m_ostreldaRows;
  // Each row a step of its own as far as a cancel is concerned: after the
  // first, steps.More() (one flag while the context runs on) decides it.
  auto stop = [&](sql::Cursor::RowSteps& steps) {
    if (b.nFetched == 0 || steps.More()) return false;
    b.end = Batch::End::Stopped;
    return true;
  };
  Error err = row.m_rows->FetchDirect([&](sql::DriverRows& driverRows, sql::Row& slots,
                                          sql::Cursor::RowSteps& steps) -> Error {
    if (rows.directRowsAllowed()) {
      for (;;) {
        if (nDesiredRowCount != -1 && b.nFetched >= nDesiredRowCount) return Error();
        if (stop(steps)) return Error();
        if (Error e = writeNextRecord(rows, bLittleEndian, buf)) {
          return leavesTheFailureAfterItsRows(steps, e, b) ? Error() : e;
        }
        ++b.nFetched;
        if (b.nFetched == 1) reserveForBatch(buf, nDesiredRowCount);
      }
    }
    for (;;) {
      if (nDesiredRowCount != -1 && b.nFetched >= nDesiredRowCount) return Error();
      if (stop(steps)) return Error();
      if (Error e = driverRows.Next(slots)) return leavesTheFailureAfterItsRows(steps, e, b) ? Error() : e;
      serializeRow(buf, slots.size(), slots, false, bLittleEndian);
      ++b.nFetched;
      if (b.nFetched == 1) reserveForBatch(buf, nDesiredRowCount);
    }
  });
  pausePoint("fetch-batch.taken");
  if (err) endBatch(uLog, sFunction, row, err, b);
  return b;
}

// Reads up to nDesiredRowCount rows (-1: all that remain; other negative: none)
// into buf, each ended by 'Z'. sFunction names the caller in the DEBUG lines,
// which are written for each value outside the lock: each row is taken and
// copied out in one step, so that no other thread's step comes between.
Batch fetchBatch(uint64_t uLog, std::string_view sFunction, const activeRow& row, size_t nColumnCount,
                 int64_t nDesiredRowCount, bool bLittleEndian, RowBuffer& buf) {
  if (nDesiredRowCount < -1) return Batch();
  if ((uLog & kGoSideDebug) == 0) return fetchBatchDirect(uLog, sFunction, row, nDesiredRowCount, bLittleEndian, buf);
  Batch b;
  sql::Row values;
  for (;;) {
    if (nDesiredRowCount != -1 && b.nFetched >= nDesiredRowCount) return b;
    const Error err = row.m_rows->FetchDirect([&](sql::DriverRows& driverRows, sql::Row& slots,
                                                  sql::Cursor::RowSteps& steps) -> Error {
      Error e = driverRows.Next(slots);
      if (!e) values.assign(slots.begin(), slots.end());
      if (e && leavesTheFailureAfterItsRows(steps, e, b)) return Error();
      return e;
    });
    if (b.end == Batch::End::Stopped) return b;
    if (err) {
      endBatch(uLog, sFunction, row, err, b);
      return b;
    }
    serializeRow(buf, nColumnCount, values, true, bLittleEndian);
    ++b.nFetched;
    if (b.nFetched == 1) reserveForBatch(buf, nDesiredRowCount);
  }
}

// The general family's one row after its fetch: stored with its byte count,
// or no row, or the batch's error.
void storeFetchedRow(uint64_t uLog, const Batch& b, RowBuffer& buf, char** ppcError,
                     int32_t* pnColumnValuesByteCount, char** ppcColumnValues) {
  if (b.failed()) return storeError(ppcError, b.err);
  if (b.nFetched == 0) {
    if (b.end != Batch::End::Closed) GOSIDE_DEBUG(uLog, "goFetchRow no more rows because rows.Next returned false");
    return storeOut<char*>(ppcColumnValues, nullptr);
  }
  if (buf.size() > size_t(std::numeric_limits<int32_t>::max())) {
    return storeError(ppcError, checkInt32ByteCount("Row", buf.size()));
  }
  const int32_t nByteCount = int32_t(buf.size());
  storeError(ppcError, Error());
  if (pnColumnValuesByteCount != nullptr) {
    *pnColumnValuesByteCount = nByteCount;
    GOSIDE_DEBUG(uLog, "goFetchRow returning nColumnValuesByteCount={}", nByteCount);
  }
  if (uLog & kGoSideDebug) debugHexDump(uLog, "goFetchRow returning pcColumnValues=", buf.bytes());
  storeBuffer(ppcColumnValues, buf.release());
}

// Single rows are written into this thread's scratch buffer, kept from call
// to call, and handed out in an allocation of their exact size: one malloc
// and one copy of the row, no growth of the returned buffer. A row larger
// than kRowScratchKept is handed out as the scratch itself (no copy), and a
// scratch that grew past that size is let go, so a thread keeps at most
// that much between calls.
constexpr size_t kRowScratchKept = size_t(64) << 10;
thread_local RowBuffer t_rowScratch;

// The row written into scratch, as the buffer handed to the caller; the
// scratch is left empty and at most kRowScratchKept bytes large.
char* handOutRow(RowBuffer& scratch) {
  const size_t uSize = scratch.size();
  if (uSize > kRowScratchKept) [[unlikely]] return scratch.release();
  char* p = newCBytes(scratch.bytes());
  if (p == nullptr) [[unlikely]] throw std::bad_alloc();
  scratch.clear();
  if (size_t(scratch.limit() - scratch.data()) > kRowScratchKept) [[unlikely]] std::free(scratch.release());
  return p;
}

// Right after a row was written into scratch, under the lock: the rows that
// follow it in the same received message (up to RowsWrittenAhead::kRows of
// them, kBytes in all) are written after it and kept by the rows as rows
// written ahead, which the calls after this one hand out (see
// OstreldaRows). scratch is left as it was. A row that cannot be written (a
// fault in its record, or no memory) ends them: it is taken again by the
// call that reaches it, which reports the fault.
void writeRowsAhead(OstreldaRows& rows, RowBuffer& scratch) {
  ByteView aRecords[RowsWrittenAhead::kRows];
  const DecodePlan* pPlan = nullptr;
  const size_t nTaken = rows.takeHeldRecords(aRecords, pPlan);
  if (nTaken == 0) return;
  const size_t uFirst = scratch.size();
  uint32_t auEnd[RowsWrittenAhead::kRows];
  size_t n = 0;
  try {
    n = serializeRecordRows(scratch, *pPlan, std::span(aRecords, nTaken), uFirst + RowsWrittenAhead::kBytes, auEnd);
  } catch (const std::bad_alloc&) {
    scratch.truncate(uFirst);  // no room: the rows taken are given back, none is lost
  }
  for (size_t i = 0; i < n; ++i) auEnd[i] -= uint32_t(uFirst);
  rows.keepRowsWrittenAhead(ByteView(scratch.data() + uFirst, scratch.size() - uFirst), std::span(auEnd, n));
  scratch.truncate(uFirst);
}

// The step of goFetchRow under the lock past the rows written ahead: the
// next record written into scratch, and the rows after it written ahead.
// bRecords is cleared for rows that hand out no records (nothing is taken).
[[gnu::noinline]] Error writeRowUnderLock(OstreldaRows& rows, RowBuffer& scratch, bool& bRecords) {
  if (!rows.directRowsAllowed()) {
    bRecords = false;
    return Error();
  }
  scratch.clear();
  if (Error e = writeNextRecord(rows, false, scratch)) [[unlikely]] return e;
  writeRowsAhead(rows, scratch);
  return Error();
}

// goFetchRow past a row written ahead: the row written into scratch by the
// step under the lock (err, bRecords), or the end, the rows found closed or
// the error; rows that hand out no records go through the batch.
[[gnu::noinline]] void finishFetchedRow(uint64_t uLog, const activeRow& row, const Error& err, bool bRecords,
                                        char** ppcError, int32_t* pnColumnValuesByteCount, char** ppcColumnValues) {
  RowBuffer& scratch = t_rowScratch;
  if (bRecords && !err && scratch.size() <= size_t(std::numeric_limits<int32_t>::max())) [[likely]] {
    const int32_t nByteCount = int32_t(scratch.size());
    char* p = handOutRow(scratch);
    storeOut<char*>(ppcError, nullptr);
    storeOut(pnColumnValuesByteCount, nByteCount);
    return storeBuffer(ppcColumnValues, p);
  }
  if (bRecords && !err) {  // a row too large for the caller's byte count
    const Error errSize = checkInt32ByteCount("Row", scratch.size());
    std::free(scratch.release());
    return storeError(ppcError, errSize);
  }
  scratch.clear();
  RowBuffer buf;
  Batch b;
  if (!bRecords) {
    b = fetchBatch(uLog, "goFetchRow", row, 0, 1, false, buf);
  } else {
    endBatch(uLog, "goFetchRow", row, err, b);
  }
  storeFetchedRow(uLog, b, buf, ppcError, pnColumnValuesByteCount, ppcColumnValues);
}

// The general family's one row without TRACE or DEBUG lines, past a row
// written ahead: one step under the cursor's lock takes the next record,
// writes it and writes the rows that follow it ahead; rows that hand out no
// records go through the batch.
void fetchRowQuietly(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnColumnValuesByteCount,
                     char** ppcColumnValues) {
  const activeRow* row = borrowRowsHandle(uRowsHandle);
  if (row == nullptr) return storeError(ppcError, notARowsHandle(uRowsHandle));
  OstreldaRows& rows = *row->m_ostreldaRows;
  if (rows.IsClosed()) return storeOut<char*>(ppcColumnValues, nullptr);
  bool bRecords = true;
  const Error err = row->m_rows->FetchRecord(
      [&](sql::DriverRows&) -> Error { return writeRowUnderLock(rows, t_rowScratch, bRecords); });
  finishFetchedRow(uLog, *row, err, bRecords, ppcError, pnColumnValuesByteCount, ppcColumnValues);
}

// goFetchRow without TRACE or DEBUG lines, once started: the next row written
// ahead of the handle, copied into an allocation of its own in one step under
// the cursor's lock, and stored as the call's outputs; false when there is
// none (or no memory for it), and the call goes on in fetchRowQuietly. Every
// row is handed out by one such step, so calls on one handle from several
// threads take each row once, in the order of their steps.
[[gnu::always_inline]] inline bool handOutRowWrittenAhead(uint64_t uRowsHandle, char** ppcError,
                                                          int32_t* pnColumnValuesByteCount,
                                                          char** ppcColumnValues) noexcept {
  const activeRow* row = borrowRowsHandle(uRowsHandle);
  if (row == nullptr) [[unlikely]] return false;
  OstreldaRows& rows = *row->m_ostreldaRows;
  if (rows.IsClosed()) [[unlikely]] return false;
  char* p = nullptr;
  size_t uSize = 0;
  const bool bTaken = row->m_rows->TakeReady([&](sql::DriverRows&) noexcept {
    if (!rows.hasRowsWrittenAhead()) [[unlikely]] return false;
    const ByteView aby = rows.rowWrittenAhead();
    p = static_cast<char*>(std::malloc(aby.size()));
    if (p == nullptr) [[unlikely]] return false;  // the row stays where it is
    copyShortBytes(p, aby.data(), aby.size());
    rows.passRowWrittenAhead();
    uSize = aby.size();
    return true;
  });
  if (!bTaken) [[unlikely]] return false;
  storeOut<char*>(ppcError, nullptr);
  storeOut(pnColumnValuesByteCount, int32_t(uSize));
  if (ppcColumnValues != nullptr) [[likely]] {
    *ppcColumnValues = p;
  } else {
    std::free(p);
  }
  return true;
}

// The general family's one row. Stores its own error destination.
void fetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnColumnValuesByteCount,
              char** ppcColumnValues) {
  if ((uLog & (kGoSideTrace | kGoSideDebug)) == 0) {
    return fetchRowQuietly(uLog, uRowsHandle, ppcError, pnColumnValuesByteCount, ppcColumnValues);
  }
  GOSIDE_TRACE(uLog, "> enter goFetchRow uRowsHandle={}", uRowsHandle);
  GOSIDE_LEAVE(uLog, "< leave goFetchRow uRowsHandle={}", uRowsHandle);
  const activeRow* row = lookUpRows(uLog, "goFetchRow", uRowsHandle);
  if (!row) return storeError(ppcError, notARowsHandle(uRowsHandle));

  GOSIDE_DEBUG(uLog, "goFetchRow uRowsHandle={} ostreldaRows={}", uRowsHandle, rowsText(*row));
  const std::optional<size_t> columns = startFetch(uLog, "goFetchRow", uRowsHandle, *row);
  if (!columns) return storeOut<char*>(ppcColumnValues, nullptr);
  RowBuffer buf;
  Batch b = fetchBatch(uLog, "goFetchRow", *row, *columns, 1, false, buf);
  storeFetchedRow(uLog, b, buf, ppcError, pnColumnValuesByteCount, ppcColumnValues);
}

// The JavaScript family's batch. Stores its own error destination.
void jsFetchRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int64_t* pnColumnValuesByteCount,
                 char** ppcColumnValues, int64_t nDesiredRowCount) {
  GOSIDE_TRACE(uLog, "> enter jsgoFetchRow uRowsHandle={}", uRowsHandle);
  GOSIDE_LEAVE(uLog, "< leave jsgoFetchRow uRowsHandle={}", uRowsHandle);
  const activeRow* row = lookUpRows(uLog, "jsgoFetchRow", uRowsHandle);
  if (!row) return storeError(ppcError, notARowsHandle(uRowsHandle));

  GOSIDE_DEBUG(uLog, "jsgoFetchRow uRowsHandle={} ostreldaRows={} nDesiredRowCount={}", uRowsHandle, rowsText(*row),
               nDesiredRowCount);
  if (nDesiredRowCount == 0) {
    GOSIDE_DEBUG(uLog, "jsgoFetchRows returns no row because desired row count is zero");
    return;
  }
  const std::optional<size_t> columns = startFetch(uLog, "jsgoFetchRow", uRowsHandle, *row);
  if (!columns) return storeOut<char*>(ppcColumnValues, nullptr);
  RowBuffer buf;
  Batch b = fetchBatch(uLog, "jsgoFetchRow", *row, *columns, nDesiredRowCount, false, buf);
  if (b.failed()) return storeError(ppcError, b.err);
  if (b.end == Batch::End::Closed) return storeOut<char*>(ppcColumnValues, nullptr);
  if (b.end == Batch::End::NoMoreRows) GOSIDE_DEBUG(uLog, "jsgoFetchRow no more rows because rows.Next returned false");
  if (b.handsOutRows()) {
    serializeTerminator(buf);
    storeError(ppcError, Error());
  }
  const int64_t nByteCount = b.handsOutRows() ? int64_t(buf.size()) : 0;
  if (pnColumnValuesByteCount != nullptr) {
    *pnColumnValuesByteCount = nByteCount;
    GOSIDE_DEBUG(uLog, "jsgoFetchRow returning nColumnValuesByteCount={}", nByteCount);
  }
  if (uLog & kGoSideDebug) {
    debugHexDump(uLog, fmt::format("jsgoFetchRow returning nFetchedRowCount={} pcColumnValues=", b.nFetched),
                 buf.bytes());
  }
  if (b.handsOutRows()) storeBuffer(ppcColumnValues, buf.release());
}

// The R family's batch, little-endian. Writes its own error pair.
void rFetchRows(uint64_t uLog, uint64_t uRowsHandle, int64_t nDesiredRowCount, int32_t* pnErrorByteCount,
                uint64_t* puErrorPtr, int64_t* pnRowCount, int64_t* pnColumnValuesByteCount, char** ppcColumnValues) {
  if (nDesiredRowCount == 0) {
    GOSIDE_DEBUG(uLog, "rgoFetchRows returns no row because desired row count is zero");
    return;
  }
  Error err;
  struct StoreErrorPair {
    Error& err;
    int32_t* pn;
    uint64_t* pu;
    ~StoreErrorPair() { marshalError(err, pn, pu); }
  } storeOnExit{err, pnErrorByteCount, puErrorPtr};
  storeOut<char*>(ppcColumnValues, nullptr);

  const activeRow* row = lookUpRows(uLog, "rgoFetchRows", uRowsHandle);
  if (!row) {
    err = notARowsHandle(uRowsHandle);
    return;
  }
  GOSIDE_DEBUG(uLog, "rgoFetchRows uRowsHandle={} ostreldaRows={}", uRowsHandle, rowsText(*row));
  const std::optional<size_t> columns = startFetch(uLog, "rgoFetchRows", uRowsHandle, *row, "\n", &nDesiredRowCount);
  if (!columns) return;
  RowBuffer buf;
  Batch b = fetchBatch(uLog, "rgoFetchRows", *row, *columns, nDesiredRowCount, true, buf);
  if (b.end == Batch::End::Closed) return;  // as the closed test answers: the counts are kept
  if (b.failed()) {
    err = b.err;  // no rows come with it: the counts are kept
    return;
  }
  storeOut(pnRowCount, b.nFetched);
  if (b.end == Batch::End::NoMoreRows) GOSIDE_DEBUG(uLog, "rgoFetchRows no more rows because rows.Next returned false");
  const bool bBuffer = b.handsOutRows();
  if (bBuffer) serializeTerminator(buf);
  const int64_t nByteCount = bBuffer ? int64_t(buf.size()) : 0;
  if (pnColumnValuesByteCount != nullptr) {
    *pnColumnValuesByteCount = nByteCount;
    GOSIDE_DEBUG(uLog, "rgoFetchRows returning nColumnValuesByteCount={}", nByteCount);
  }
  if (uLog & kGoSideDebug) {
    debugHexDump(uLog, fmt::format("rgoFetchRows nFetchedRowCount={}, returning pcColumnValues=", b.nFetched),
                 buf.bytes());
  }
  if (bBuffer) storeBuffer(ppcColumnValues, buf.release());
}

// ---- Next result and close -----------------------------------------------------

Error nextResult(uint64_t uLog, uint64_t uRowsHandle, char* pcAvail) {
  GOSIDE_TRACE(uLog, "> enter goNextResult uRowsHandle={}", uRowsHandle);
  GOSIDE_LEAVE(uLog, "< leave goNextResult uRowsHandle={}", uRowsHandle);
  const activeRow* row = lookUpRows(uLog, "goNextResult", uRowsHandle);
  if (!row) return notARowsHandle(uRowsHandle);
  GOSIDE_DEBUG(uLog, "goNextResult uRowsHandle={} rows={}", uRowsHandle, fmt::ptr(row->m_rows.get()));
  const bool bAvail = row->m_rows->NextResultSet();
  if (!bAvail) {
    if (Error err = row->m_rows->Err()) {
      GOSIDE_DEBUG(uLog, "goNextResult rows.Err returned error {}", err.text());
      return driverCursorError(*row->m_rows, *row->m_ostreldaRows, err);
    }
  }
  storeOut(pcAvail, bAvail ? 'Y' : 'N');
  return Error();
}

Error closeRows(uint64_t uLog, uint64_t uRowsHandle) {
  GOSIDE_TRACE(uLog, "> enter goCloseRows uRowsHandle={}", uRowsHandle);
  GOSIDE_LEAVE(uLog, "< leave goCloseRows uRowsHandle={}", uRowsHandle);
  // Its own reference: the removal below lets go of this thread's.
  std::shared_ptr<activeRow> row = findRowsHandle(uRowsHandle);
  if (!row) {
    GOSIDE_DEBUG(uLog, "goCloseRows {} is not a valid rows handle", uRowsHandle);
    return notARowsHandle(uRowsHandle);
  }
  pausePoint("close-rows.found");
  GOSIDE_DEBUG(uLog, "goCloseRows delete from map uRowsHandle={} rows={}", uRowsHandle, fmt::ptr(row->m_rows.get()));
  // Of closes of one handle at once, the one that removes it closes the
  // rows: the others answer as a close after a close does.
  if (!removeRowsHandle(uRowsHandle)) {
    GOSIDE_DEBUG(uLog, "goCloseRows {} was removed by another close", uRowsHandle);
    return notARowsHandle(uRowsHandle);
  }
  GOSIDE_DEBUG(uLog, "goCloseRows calling rows.Close uRowsHandle={} rows={}", uRowsHandle,
               fmt::ptr(row->m_rows.get()));
  if (Error err = row->m_rows->Close()) {
    GOSIDE_DEBUG(uLog, "goCloseRows rows.Close returned error {}", err.text());
    return err;
  }
  return Error();
}

// An R member on a rows handle: reads the log mask and the handle through
// their references, writes its TRACE lines and calls the general member
// callGo(uLog, uRowsHandle, ppcError), handing its error back as the pair.
template <class F>
void runRForRows(std::string_view sName, const uint64_t* puLog, const uint64_t* puRowsHandle,
                 int32_t* pnErrorByteCount, uint64_t* puErrorPtr, F&& callGo) noexcept {
  runR(sName, pnErrorByteCount, puErrorPtr, [&] {
    const uint64_t uLog = valueOfRef(puLog);
    const uint64_t uRowsHandle = valueOfRef(puRowsHandle);
    GOSIDE_TRACE(uLog, "> enter {} uRowsHandle={}", sName, uRowsHandle);
    GOSIDE_LEAVE(uLog, "< leave {} uRowsHandle={}", sName, uRowsHandle);
    callGoForR(pnErrorByteCount, puErrorPtr, [&](char** ppcError) { callGo(uLog, uRowsHandle, ppcError); });
  });
}

// The desired row count of the R family: 8 bytes, big-endian.
int64_t readDesiredRowCount(const void* pc) {
  if (pc == nullptr) return 0;
  const auto* p = static_cast<const uint8_t*>(pc);
  return int64_t(readBE64(p));
}

}  // namespace
}  // namespace ostrelda

using namespace ostrelda;

extern "C" {

void goCreateRows(uint64_t uLog, uint64_t uConnHandle, const char* pcRequestText, uint64_t uBindValuesByteCount,
                  const void* pcBindValues, char** ppcError, uint64_t* puRowsHandle) {
  runGo(
      "goCreateRows", ppcError,
      [&] {
        createRows(uLog, uConnHandle, pcRequestText, uBindValuesByteCount, pcBindValues, ppcError, puRowsHandle,
                   false);
        return Error();
      },
      /*bKeepOnSuccess=*/true);
}

void jsgoCreateRows(uint64_t uLog, uint64_t uConnHandle, const char* pcRequestText, uint64_t uBindValuesByteCount,
                    const void* pcBindValues, char** ppcError, uint64_t* puRowsHandle) {
  runJs("jsgoCreateRows", uLog, ppcError, [&] {
    goCreateRows(uLog, uConnHandle, pcRequestText, uBindValuesByteCount, pcBindValues, ppcError, puRowsHandle);
  });
}

void rgoCreateRows(const uint64_t* puLog, const uint64_t* puConnHandle, const char** ppcRequestText,
                   const uint64_t* puBindValuesByteCount, const void* pcBindValues, int32_t* pnErrorByteCount,
                   uint64_t* puErrorPtr, uint64_t* puRowsHandle) {
  runR("rgoCreateRows", pnErrorByteCount, puErrorPtr, [&] {
    const uint64_t uLog = valueOfRef(puLog);
    const uint64_t uConnHandle = valueOfRef(puConnHandle);
    GOSIDE_TRACE(uLog, "> enter rgoCreateRows uConnHandle={}", uConnHandle);
    GOSIDE_LEAVE(uLog, "< leave rgoCreateRows uConnHandle={}", uConnHandle);
    const std::string sRequestText(textOfRef(ppcRequestText));
    const uint64_t uByteCount = valueOfRef(puBindValuesByteCount);
    callGoForR(pnErrorByteCount, puErrorPtr, [&](char** ppcError) {
      runGo(
          "rgoCreateRows", ppcError,
          [&] {
            createRows(uLog, uConnHandle, sRequestText.c_str(), uByteCount, pcBindValues, ppcError, puRowsHandle,
                       true);
            return Error();
          },
          /*bKeepOnSuccess=*/true);
    });
  });
}

void goResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, uint64_t* puActivityCount,
                      uint16_t* puActivityType, char** ppcActivityName, int32_t* pnColumnMetaDataByteCount,
                      char** ppcColumnMetaData) {
  runGo("goResultMetaData", ppcError, [&] {
    return resultMetaData(uLog, uRowsHandle, puActivityCount, puActivityType, ppcActivityName,
                          pnColumnMetaDataByteCount, ppcColumnMetaData);
  });
}

void jsgoResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, uint64_t* puActivityCount,
                        int32_t* pnColumnMetaDataByteCount, char** ppcColumnMetaData) {
  runJs("jsgoResultMetaData", uLog, ppcError, [&] {
    goResultMetaData(uLog, uRowsHandle, ppcError, puActivityCount, nullptr, nullptr, pnColumnMetaDataByteCount,
                     ppcColumnMetaData);
  });
}

void rgoResultMetaData(const uint64_t* puLog, const uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                       uint64_t* puErrorPtr, uint64_t* puActivityCount, int32_t* pnColumnMetaDataByteCount,
                       char** ppcColumnMetaData) {
  runRForRows("rgoResultMetaData", puLog, puRowsHandle, pnErrorByteCount, puErrorPtr,
              [&](uint64_t uLog, uint64_t uRowsHandle, char** ppcError) {
                goResultMetaData(uLog, uRowsHandle, ppcError, puActivityCount, nullptr, nullptr,
                                 pnColumnMetaDataByteCount, ppcColumnMetaData);
              });
}

void goResultPOSIXlt(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnPOSIXlt) {
  runGo("goResultPOSIXlt", ppcError, [&] { return resultPOSIXlt(uLog, uRowsHandle, pnPOSIXlt); },
        /*bKeepOnSuccess=*/true);
}

void rgoResultPOSIXlt(const uint64_t* puLog, const uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                      uint64_t* puErrorPtr, int32_t* pnPOSIXlt) {
  runRForRows("rgoResultPOSIXlt", puLog, puRowsHandle, pnErrorByteCount, puErrorPtr,
              [&](uint64_t uLog, uint64_t uRowsHandle, char** ppcError) {
                goResultPOSIXlt(uLog, uRowsHandle, ppcError, pnPOSIXlt);
              });
}

// goFetchRow with its TRACE or DEBUG lines, or before the start-up finished;
// out of line, so that the common case keeps a small stack frame.
[[gnu::noinline]] static void fetchRowGuarded(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                              int32_t* pnColumnValuesByteCount, char** ppcColumnValues) {
  runGo(
      "goFetchRow", ppcError,
      [&] {
        fetchRow(uLog, uRowsHandle, ppcError, pnColumnValuesByteCount, ppcColumnValues);
        return Error();
      },
      /*bKeepOnSuccess=*/true);
}

// goFetchRow without TRACE or DEBUG lines past a row written ahead; out of
// line, so that the common case keeps a small stack frame.
[[gnu::noinline]] static void fetchRowQuietlyGuarded(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                                     int32_t* pnColumnValuesByteCount, char** ppcColumnValues) {
  Firewall(
      "goFetchRow",
      [&] { fetchRowQuietly(uLog, uRowsHandle, ppcError, pnColumnValuesByteCount, ppcColumnValues); },
      [&](const Error& err) { storeError(ppcError, err); });
}

void goFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnColumnValuesByteCount,
                char** ppcColumnValues) {
  if ((uLog & (kGoSideTrace | kGoSideDebug)) == 0 && startedCleanly()) [[likely]] {
    if (handOutRowWrittenAhead(uRowsHandle, ppcError, pnColumnValuesByteCount, ppcColumnValues)) [[likely]] return;
    return fetchRowQuietlyGuarded(uLog, uRowsHandle, ppcError, pnColumnValuesByteCount, ppcColumnValues);
  }
  fetchRowGuarded(uLog, uRowsHandle, ppcError, pnColumnValuesByteCount, ppcColumnValues);
}

void jsgoFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int64_t* pnColumnValuesByteCount,
                  char** ppcColumnValues, int64_t nDesiredRowCount) {
  runGo(
      "jsgoFetchRow", ppcError,
      [&] {
        jsFetchRows(uLog, uRowsHandle, ppcError, pnColumnValuesByteCount, ppcColumnValues, nDesiredRowCount);
        return Error();
      },
      /*bKeepOnSuccess=*/true);
}

void rgoFetchRows(const uint64_t* puLog, const uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                  uint64_t* puErrorPtr, int64_t* pnRowCount, const void* pcDesiredRowCount,
                  int64_t* pnColumnValuesByteCount, char** ppcColumnValues) {
  runR("rgoFetchRows", pnErrorByteCount, puErrorPtr, [&] {
    const uint64_t uLog = valueOfRef(puLog);
    const uint64_t uRowsHandle = valueOfRef(puRowsHandle);
    const int64_t nDesiredRowCount = readDesiredRowCount(pcDesiredRowCount);
    GOSIDE_TRACE(uLog, "> enter rgoFetchRows uRowsHandle={}", uRowsHandle);
    GOSIDE_LEAVE(uLog, "< leave rgoFetchRows uRowsHandle={} nRowCount={}", uRowsHandle, nDesiredRowCount);
    if (Error err = enterBoundary()) return marshalError(err, pnErrorByteCount, puErrorPtr);
    rFetchRows(uLog, uRowsHandle, nDesiredRowCount, pnErrorByteCount, puErrorPtr, pnRowCount,
               pnColumnValuesByteCount, ppcColumnValues);
  });
}

void goNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, char* pcAvail) {
  runGo("goNextResult", ppcError, [&] { return nextResult(uLog, uRowsHandle, pcAvail); });
}

void jsgoNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, char* pcAvail) {
  runJs("jsgoNextResult", uLog, ppcError, [&] { goNextResult(uLog, uRowsHandle, ppcError, pcAvail); });
}

void rgoNextResult(const uint64_t* puLog, const uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                   uint64_t* puErrorPtr, char** ppcAvail) {
  char* pcAvail = ppcAvail != nullptr ? *ppcAvail : nullptr;
  runRForRows("rgoNextResult", puLog, puRowsHandle, pnErrorByteCount, puErrorPtr,
              [&](uint64_t uLog, uint64_t uRowsHandle, char** ppcError) {
                goNextResult(uLog, uRowsHandle, ppcError, pcAvail);
              });
}

void goCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError) {
  runGo("goCloseRows", ppcError, [&] { return closeRows(uLog, uRowsHandle); });
}

void jsgoCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError) {
  runJs("jsgoCloseRows", uLog, ppcError, [&] { goCloseRows(uLog, uRowsHandle, ppcError); });
}

void rgoCloseRows(const uint64_t* puLog, const uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                  uint64_t* puErrorPtr) {
  runRForRows("rgoCloseRows", puLog, puRowsHandle, pnErrorByteCount, puErrorPtr,
              [&](uint64_t uLog, uint64_t uRowsHandle, char** ppcError) { goCloseRows(uLog, uRowsHandle, ppcError); });
}

}  // extern "C"
