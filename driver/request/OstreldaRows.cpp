// The rows object: construction, the life of one request (newOstreldaRows),
// Close and the accessors of the exported interface.
#include "driver/request/OstreldaRows.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Errors.h"
#include "base/Logging.h"
#include "driver/request/BindValues.h"
#include "driver/request/NativeSQL.h"
#include "driver/request/RowsExchange.h"
#include "driver/session/OstreldaConnection.h"
#include "base/Text.h"

namespace ostrelda {

namespace {

// Commit commands sent after one request before the driver gives up on a
// server that keeps reporting an open transaction.
constexpr int kMaxCommitCommands = 8;

}  // namespace

OstreldaRows::OstreldaRows() : m_stmt(nullptr, std::string()) {}

OstreldaRows::OstreldaRows(const ostreldaStatement& stmt, bool bResultSetExpected) : m_stmt(stmt) {
  const ostreldaConnection& c = con();
  const ConParams& p = c.m_params;
  const config& cfg = c.m_config;
  m_bFakeResultSets = p.M_bFakeResultSets;
  m_bColumnName = p.M_bColumnName;
  m_bPOSIXlt = p.M_bPOSIXlt;
  m_uRequestTimeout = p.M_uRequestTimeout;
  m_uErrorQueryCount = p.M_uErrorQueryCount;
  m_uErrorQueryInterval = p.M_uErrorQueryInterval;
  m_sErrorTable1Suffix = p.M_sErrorTable1Suffix;
  m_sErrorTable2Suffix = p.M_sErrorTable2Suffix;
  m_sErrorTableDatabase = p.M_sErrorTableDatabase;
  m_bManageErrorTables = p.M_bManageErrorTables;
  m_uSessions = p.M_uSessions;
  m_sFieldQuote = p.M_sFieldQuote;
  m_sFieldSeparator = p.M_sFieldSeparator;
  m_bOstreldaValues = p.M_bOstreldaValues;
  m_bIsGoverned = p.M_bGovern;
  m_byRPO = 'B';
  m_byLOBSelect = 'I';
  m_byCLOBTranslate = 'L';
  m_bUseLOB = bResultSetExpected && p.M_bLOBSupport && cfg.M_uMultipartParcelAndLOBSupport != 0;
  m_bWantSIP = p.M_bSIPSupport && cfg.M_uSIPResponseSupport != 0;
  m_bSendSIP = p.M_bSIPSupport && cfg.M_uSIPRequestSupport != 0;
  m_bWantBigRows = std::min(cfg.M_uMaxAvailableBytesInResponseRow, p.M_uMaxMessageBodySize) > kMaxPlainRowBytes;
  m_uRequestLimit = std::min(cfg.M_uMaxRequestSizeInBytes, p.M_uMaxMessageBodySize);
  m_uResponseLimit = std::min(cfg.M_uMaxResponseSizeInBytes, p.M_uMaxMessageBodySize);
  m_bCommitRequest = c.m_bAutoCommit;
}

OstreldaRows::~OstreldaRows() = default;

// ---- accessors ----

bool OstreldaRows::IsClosed() const { return m_bClosed.load(); }

void OstreldaRows::AvoidFreeingSpool() {
  if (m_stmt.m_con != nullptr) {
    OST_TRACE_LOG(con().logMask(), "> enter AvoidFreeingSpool {}", String());
  }
  m_bFreedSpool = true;
}

bool OstreldaRows::ResultPOSIXlt() const { return m_bPOSIXlt; }

OstreldaRows::Activity OstreldaRows::ActivityCount() const {
  return {m_uActivityCount, m_uActivityType, std::string(activityType(m_uActivityType))};
}

std::string OstreldaRows::String() const {
  const std::string sStatement = m_stmt.m_con != nullptr ? m_stmt.String() : std::string("<no statement>");
  return fmt::format("{} rows={} noex={} fake={} freed={} closed={} req={} stmt={} acttype={} actcnt={} params={} cols={}",
                     sStatement, fmt::ptr(this), m_bNoExecute, m_nFakeState, m_bFreedSpool, m_bClosed.load(),
                     m_uRequestNumber, m_uStatementNumber, m_uActivityType, m_uActivityCount, m_aParamMetadata.size(),
                     m_aColumnMetadata.size());
}

// ---- Close ----

Error OstreldaRows::Close() {
  ostreldaConnection& c = con();
  OST_TRACE_LOG(c.logMask(), "> enter Rows.Close {}", String());
  Error err = [&]() -> Error {
    if (!m_brimdrainManager && c.m_params.M_uConnectFunction == 1 && m_byLOBSelect == 'S') {
      OST_DEBUG_LOG(c.logMask(), "Avoiding close because this BrimDrain is still in use");
      return Error();
    }
    if (m_bClosed) return Error();
    m_bClosed = true;
    if (m_brimdrainManager) return c.makeDriverError(Error(), "Bulk export is not available in this build");
    if (m_bRegistered) {
      unregisterOstreldaRows(m_uRowsHandle);
      m_bRegistered = false;
    }
    if (m_bFreedSpool) return Error();
    m_bFreedSpool = true;
    Result<Bytes> answer = exchangeCancel(*this);
    if (!answer) return answer.error();
    if (c.hasDebugLog()) {
      if (Result<std::vector<ByteView>> parcels = getParcelHeadersFromMessage(*answer)) {
        debugLogParcelHeaders(c, "Rows.Close", *parcels);
      }
    }
    return c.processMessageSuccessOrError(*answer, false);
  }();
  // The held response is of no use any more.
  m_abyCurrentParcelHeader = {};
  m_pCurrentMessage.reset();
  OST_TRACE_LOG(c.logMask(), "< leave Rows.Close {} err={}", String(), err.text());
  return err;
}

// ---- newOstreldaRows ----

namespace {

// After the request: the commit command while the server reports an open
// transaction, a bounded number of times.
Error commitAfterRequest(OstreldaRows& rows, const sql::ContextPtr& ctx, Error err) {
  ostreldaConnection& c = rows.con();
  if (!rows.m_bCommitRequest || rows.m_bBypassTxCommands) return err;
  const std::string sCommand =
      fmt::format("{{fn ostrelda_bypass_tx_commands}}{}", c.isAnsiMode() ? "COMMIT" : "ET");
  for (int n = 0; c.m_bInTransaction; ++n) {
    if (n == kMaxCommitCommands) {
      return chainErrors(err, c.makeDriverError(Error(),
                                                "The Ostrelda Database still reports an open transaction after {} "
                                                "commit commands",
                                                kMaxCommitCommands));
    }
    if (Error errCommit = c.executeSessionCommand(ctx, sCommand)) return chainErrors(err, errCommit);
  }
  return err;
}

// The steps of newOstreldaRows after the object was made; the caller closes
// the object when this fails.
Error runRequest(const std::shared_ptr<OstreldaRows>& pRows, const sql::ContextPtr& ctxCaller,
                 std::vector<sql::Value>& aBindValues) {
  OstreldaRows& rows = *pRows;
  ostreldaConnection& c = rows.con();
  if (Error err = toNativeSQL(c, rows.m_stmt.m_sRequestText, rows)) return err;
  if (!aBindValues.empty() && !rows.m_sCSVPathName.empty()) {
    return c.makeDriverErrorCode(
        Error(), 540, "Bound parameter values cannot be specified when using escape function OSTRELDA_READ_CSV");
  }
  if (rows.m_uRowsHandle != 0) {
    // A handle is registered once: a request can never take over the rows
    // handle of another request.
    if (!registerOstreldaRows(rows.m_uRowsHandle, pRows)) {
      return c.makeDriverError(Error(), "Rows handle {} is already in use", rows.m_uRowsHandle);
    }
    rows.m_bRegistered = true;
  }
  OST_DEBUG_LOG(c.logMask(),
                "newOstreldaRows uRowsHandle={} uRequestTimeout={} bUseLOB={} bWantSIP={} bSendSIP={} "
                "uResponseLimit={} managers={}",
                rows.m_uRowsHandle, rows.m_uRequestTimeout, rows.m_bUseLOB, rows.m_bWantSIP, rows.m_bSendSIP,
                rows.m_uResponseLimit, c.m_mapRequestToManager.size());
  if (rows.m_bNoExecute) {
    rows.m_bFreedSpool = true;
    rows.m_nFakeState = 1;
    return Error();
  }

  // Nothing below is sent when a part the request needs is not in this build.
  if (!rows.m_sCSVPathName.empty()) {
    return c.makeDriverError(Error(), "Escape function OSTRELDA_READ_CSV is not available in this build");
  }
  const bool bBatch = !aBindValues.empty() && aBindValues.front().kind() == sql::ValueKind::Batch;
  if (bBatch) {
    return c.makeDriverError(Error(), "Batches of bind values are not available in this build");
  }
  if (!aBindValues.empty() && (rows.m_brimdrainManager || equalFoldAscii(c.m_params.M_sPartition, "BRIMFILL") ||
                               equalFoldAscii(c.m_params.M_sPartition, "EXPORT"))) {
    return c.makeDriverError(Error(), "Bind values on bulk sessions are not available in this build");
  }
  if (rows.m_bTryBrimFill || rows.m_bRequireBrimFill || rows.m_bTryBrimDrain || rows.m_bRequireBrimDrain) {
    return c.makeDriverError(Error(), "Bulk load and bulk export are not available in this build");
  }

  sql::ContextPtr ctx = ctxCaller;
  sql::CancelFunc cancelTimeout;
  if (rows.m_uRequestTimeout != 0) {
    std::tie(ctx, cancelTimeout) =
        sql::Context::WithTimeout(ctxCaller, std::chrono::seconds(rows.m_uRequestTimeout));
  }
  struct Release {
    sql::CancelFunc& f;
    ~Release() {
      if (f) f();
    }
  } release{cancelTimeout};

  // The values are converted before any transaction command: a value that
  // cannot be bound ends the request before anything is sent.
  BoundRow bound;
  if (!aBindValues.empty()) {
    Result<BoundRow> r = validateBindValues(rows, aBindValues);
    if (!r) return r.error();
    bound = std::move(r).value();
  }

  // Open a transaction for a request that does not commit.
  if (!rows.m_bCommitRequest && !rows.m_bBypassTxCommands && !c.isAnsiMode() && !c.m_bInTransaction) {
    if (Error err = c.executeSessionCommand(ctx, "{fn ostrelda_bypass_tx_commands}BT")) return err;
  }

  const bool bDataSession = equalFoldAscii(c.m_params.M_sPartition, "BRIMFILL") ||
                            equalFoldAscii(c.m_params.M_sPartition, "EXPORT");
  Error err;
  if (rows.m_bCommitRequest && rows.m_sNativeSQL.empty() && !rows.m_bSendRunStartupParcel && !rows.m_bSendOnly &&
      !rows.m_bReceiveOnly && !bDataSession) {
    rows.m_bFreedSpool = true;  // nothing to send
  } else if (rows.isCreateProcedure()) {
    err = rows.executeCreateProcedure(ctx);
  } else {
    err = rows.executeSQLRequest(ctx, bound.aValues, bound.aMetadata);
  }
  return commitAfterRequest(rows, ctx, std::move(err));
}

}  // namespace

Result<std::shared_ptr<OstreldaRows>> newOstreldaRows(ostreldaStatement& stmt, const sql::ContextPtr& ctx,
                                                      std::vector<sql::Value> aBindValues, bool bResultSetExpected) {
  ostreldaConnection& c = *stmt.m_con;
  OST_TRACE_LOG(c.logMask(), "> enter newOstreldaRows {} bResultSetExpected={}", stmt.String(), bResultSetExpected);
  auto rows = std::make_shared<OstreldaRows>(stmt, bResultSetExpected);
  Error err = runRequest(rows, ctx, aBindValues);
  if (err) {
    // A failed request is closed here (its callers get no object to close):
    // the server releases what it still holds, and the rows handle is free.
    // Without a response there is nothing the server holds for it.
    if (!rows->m_pCurrentMessage) rows->m_bFreedSpool = true;
    if (Error errClose = rows->Close()) {
      OST_DEBUG_LOG(c.logMask(), "newOstreldaRows close after failure: {}", errClose.text());
    }
  }
  OST_TRACE_LOG(c.logMask(), "< leave newOstreldaRows {} err={}", rows->String(), err.text());
  if (err) return err;
  return rows;
}

}  // namespace ostrelda
