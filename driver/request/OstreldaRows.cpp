// The rows object: construction, the life of one request (newOstreldaRows),
// Close and the accessors of the exported interface.
#include "driver/request/OstreldaRows.h"
#include "driver/request/RequestMessage.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Errors.h"
#include "base/Logging.h"
#include "driver/request/BatchErrors.h"
#include "driver/request/BatchValues.h"
#include "driver/request/BindValues.h"
#include "driver/request/BrimDrainHook.h"
#include "driver/request/BindBufferRows.h"
#include "driver/request/BrimFillHooks.h"
#include "driver/request/CallReport.h"
#include "driver/request/CsvImport.h"
#include "driver/request/NativeSQL.h"
#include "driver/request/RowsExchange.h"
#include "driver/session/OstreldaConnection.h"
#include "base/Text.h"

namespace ostrelda {

OstreldaRows::OstreldaRows() : m_stmt(nullptr, std::string()) {}

OstreldaRows::OstreldaRows(const ostreldaStatement& stmt, bool bResultSetExpected) : m_stmt(stmt) {
  const ostreldaConnection& c = con();
  const ConParams& p = c.params();
  const config& cfg = c.serverConfig();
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
  m_bWantBigRows = smallerLimit(cfg.M_uMaxAvailableBytesInResponseRow, p.M_uMaxMessageBodySize) > kMaxPlainRowBytes;
  m_uRequestLimit = smallerLimit(cfg.M_uMaxRequestSizeInBytes, p.M_uMaxMessageBodySize);
  m_uResponseLimit = smallerLimit(cfg.M_uMaxResponseSizeInBytes, p.M_uMaxMessageBodySize);
  m_bCommitRequest = c.autoCommit();
  m_bOwnTxCommand = c.runningSessionCommand();
  m_uTimeLimit = m_uRequestTimeout;
  m_record.uSessionNumber = c.sessionNumber();
  m_record.pVersion = c.versionText();
  m_record.bAnsi = c.isAnsiMode();
  // A transaction command of the library's own and the requests of a bulk
  // job's sessions: their callers say what became of them.
  if (m_bOwnTxCommand || p.M_uConnectFunction != 0) m_record.kind = CallKind::OwnCommand;
  m_record.bJobSession = p.M_uConnectFunction != 0;
  m_record.steps.reserve(2);
}

OstreldaRows::~OstreldaRows() = default;

Error OstreldaRows::translateRequestText() {
  if (Error err = toNativeSQL(con(), m_stmt.m_sRequestText, *this)) return err;
  // The program's {fn ostrelda_rollback}: its answer says what it did.
  if (m_bOwnTxCommand && m_record.kind == CallKind::Request) m_record.kind = CallKind::Rollback;
  m_bExportFileChecked = !m_sExportPathName.empty();
  m_uTimeLimit = m_uRequestTimeout;
  m_exporter = m_fileExporter;
  return Error();
}

// ---- what the other units ask of the rows ----

OstreldaRows::ResultSetDescription OstreldaRows::describeResultSet() const {
  return {m_aColumnMetadata, m_asColumnNames, m_atColumnScanTypes};
}

void OstreldaRows::adoptDescription(const std::vector<columnMetadata>& aColumns,
                                    const std::vector<std::string>& asNames,
                                    const std::vector<sql::ScanType>& atScanTypes) {
  m_aColumnMetadata = aColumns;
  m_asColumnNames = asNames;
  m_atColumnScanTypes = atScanTypes;
}

void OstreldaRows::closeRecyclingMessages() {
  m_rowDecode.row = RowBytes();
  std::shared_ptr<Bytes> apMessage[] = {m_pCurrentMessage, m_pPreviousMessage};
  (void)Close();
  m_pCurrentMessage.reset();
  m_pPreviousMessage.reset();
  for (std::shared_ptr<Bytes>& p : apMessage) {
    if (p && p.use_count() == 1) con().offerReceiveStorage(std::move(*p));
  }
}

void OstreldaRows::noteOutcomeOf(const OstreldaRows& ran) {
  const CallStep* pRan = ran.m_record.requestStep();
  if (pRan == nullptr) return;
  m_record.steps.push_back(*pRan);
  m_iStep = m_record.steps.size() - 1;
  m_outcome = outcomeOf(pRan->ending);
}

RequestEnd OstreldaRows::requestEnd() const { return requestEndOf(m_record); }

std::shared_ptr<OstreldaRows> OstreldaRows::exportAppRows() const {
  return m_brimdrainManager ? m_brimdrainManager->getAppRows() : nullptr;
}

std::shared_ptr<brimDrainManager> OstreldaRows::detachExportJob() noexcept {
  m_nFakeState = 0;
  return std::move(m_brimdrainManager);
}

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

// ---- deferred large values ----

int32_t OstreldaRows::registerDeferredLob(Bytes abyDeferredLob) {
  const int32_t nToken = con().registerDeferredLob(std::move(abyDeferredLob));
  m_anDeferredLobTokens.push_back(nToken);
  return nToken;
}

void OstreldaRows::releaseDeferredLobs() {
  if (m_anDeferredLobTokens.empty()) return;
  ostreldaConnection& c = con();
  for (int32_t nToken : m_anDeferredLobTokens) c.unRegisterDeferredLob(nToken);
  m_anDeferredLobTokens.clear();
}

void OstreldaRows::resetStatementFacts() {
  m_uStatementNumber = 0;
  m_uActivityType = 0;
  m_uActivityCount = 0;
  m_uWarningCode = 0;
  m_sRawWarningMsg.clear();
  m_sWarningMsg.clear();
  m_bFreedSpool = false;
}

Error OstreldaRows::releaseSegmentResponse() {
  if (!serverHoldsResponse() || !m_pCurrentMessage) return Error();
  m_bFreedSpool = true;
  Result<Bytes> answer = releaseResponse();
  if (!answer) return answer.error();
  return con().processMessageSuccessOrError(*answer, false);
}

void OstreldaRows::ReadUnder(const sql::ContextPtr& ctx) {
  m_ctxReading = ctx;
  if (m_brimdrainManager) m_brimdrainManager->readUnder(ctx);
}

// ---- Close ----

// Close of rows that belong to a bulk export (the control rows, or the
// application rows when the export failed): the job ends, leaves the
// connection's map and the application rows close too. A rows handle this
// object holds is given back.
Error OstreldaRows::closeBulkExport() {
  OstreldaRows& rows = *this;
  std::shared_ptr<brimDrainManager> job = std::move(rows.m_brimdrainManager);
  // A cancel that ended the reading of the rows leaves a block answer still
  // owed unread, as one that ends the request does: the close does not wait
  // for what the database may take long to give.
  if (rows.m_ctxReading && rows.m_ctxReading->Ended()) job->abandonOwedAnswers();
  // The close's requests (the owed answers read, END BRIMDRAIN) run without
  // a job's context and cannot be aborted: they are bounded as every
  // exchange of a close is, by the request's time limit, else the
  // connection's shutdown bound.
  const RequestTimeLimit limit(uint32_t(rows.uncancelledExchangeBound().count()));
  const Error errJob = job->closeBrimDrain(limit.ctx);
  if (rows.m_bRegistered) {
    unregisterOstreldaRows(rows.m_uRowsHandle);
    rows.m_bRegistered = false;
  }
  std::shared_ptr<OstreldaRows> app = job->getAppRows();
  Error errApp;
  if (app) {
    app->con().forgetBulkJob(trimSpace(rows.m_sNativeSQL), *job);
    app->m_bFreedSpool = true;
    if (app.get() != &rows) errApp = app->Close();
  }
  return chainErrors(errJob, errApp);
}

Error OstreldaRows::Close() {
  ostreldaConnection& c = con();
  OST_TRACE_LOG(c.logMask(), "> enter Rows.Close {}", String());
  Error err;
  OST_TRACE_LEAVE(c.logMask(), "< leave Rows.Close {} err={}", String(), err.text());
  err = [&]() -> Error {
    settleRowsWrittenAhead();
    if (!m_brimdrainManager && c.params().M_uConnectFunction == 1 && m_byLOBSelect == 'S') {
      OST_DEBUG_LOG(c.logMask(), "Avoiding close because this BrimDrain is still in use");
      return Error();
    }
    if (m_bClosed) return Error();
    // Asked before the close: closed rows hold nothing.
    const bool bRelease = serverHoldsResponse();
    m_bClosed = true;
    if (m_brimdrainManager) return closeBulkExport();
    if (m_bRegistered) {
      unregisterOstreldaRows(m_uRowsHandle);
      m_bRegistered = false;
    }
    if (!bRelease) return Error();
    m_bFreedSpool = true;
    Result<Bytes> answer = releaseResponse();
    if (!answer) return answer.error();
    if (c.hasDebugLog()) {
      if (Result<std::vector<ByteView>> parcels = getParcelHeadersFromMessage(*answer)) {
        debugLogParcelHeaders(c, "Rows.Close", *parcels);
      }
    }
    return c.processMessageSuccessOrError(*answer, false);
  }();
  // The held response is of no use any more; the storage of a message no
  // row points into goes to the connection's next receive (fresh memory
  // costs a page fault per page).
  m_abyCurrentParcelHeader = {};
  m_bNextMessageDue = false;
  for (std::shared_ptr<Bytes>* pp : {&m_pCurrentMessage, &m_pPreviousMessage}) {
    if (*pp && pp->use_count() == 1) c.offerReceiveStorage(std::move(**pp));
    pp->reset();
  }
  return err;
}

// ---- newOstreldaRows ----

// Sends the batch segment by segment: what became of each segment is
// judged from its step in the record (judgeBatchPiece); a segment whose rows
// failed alone leaves the next segments to be sent; once the connection is
// lost, an Abort was sent or the request's context ended, no further
// segment is sent. The rows are named by the call's reporter once the call
// has ended (CallReport.h, R4). The batch's activity count is the sum of the
// counts its segments' answers gave.
Error OstreldaRows::runBatchSegments(const sql::ContextPtr& ctx, const BoundBatch& batch) {
  OstreldaRows& rows = *this;
  ostreldaConnection& c = rows.con();
  rows.m_bProcessingBatchRequest = true;
  const uint64_t uOverhead = rows.requestOverheadBytes(batch.aMetadata);
  // A request text that alone is too large fails every segment: none is sent.
  if (Error errSize = checkRequestSize(c, uOverhead)) return errSize;
  const std::vector<size_t> a =
      calculateBatchSegmentSizes(batch, rows.bindParcelForm(), uOverhead, rows.m_uRequestLimit);
  BatchTally tally(rows, RowNumbering::BatchRows);
  tally.setLastRow(batch.nRows);
  for (size_t i = 0; i + 1 < a.size(); ++i) {
    OST_DEBUG_LOG(c.logMask(), "newOstreldaRows batch segment {} of {}: rows {} through {} of {}", i + 1,
                  a.size() - 1, a[i] + 1, a[i + 1], batch.nRows);
    if (!rows.sendBatchSegment(ctx, batch, a[i], a[i + 1], tally)) break;
  }
  rows.setActivityCount(tally.uDone);
  return Error();
}

bool OstreldaRows::sendBatchSegment(const sql::ContextPtr& ctx, const BoundBatch& batch, uint64_t uBegin,
                                    uint64_t uEnd, BatchTally& tally) {
  OstreldaRows& rows = *this;
  rows.m_uBatchSegmentStartRow = uBegin;
  rows.resetStatementFacts();
  (void)rows.executeSQLRequest(ctx, batch.rows(uBegin, uEnd), batch.aMetadata, uEnd - uBegin, {uBegin + 1, uEnd});
  return tally.settlePiece(ctx, uBegin + 1, uEnd, uEnd == batch.nRows);
}

// The three description lists a bulk-export data request carries (raw data
// types, byte counts, scales) become its rows' column descriptions; nothing
// of them is sent.
Error OstreldaRows::takeExportDescription(const std::vector<sql::Value>& aBindValues) {
  OstreldaRows& rows = *this;
  ostreldaConnection& c = rows.con();
  if (aBindValues.front().kind() == sql::ValueKind::Batch) {
    return c.makeDriverErrorCode(Error(), 536, "Cannot BrimDrain batched metadata parameters");
  }
  if (aBindValues.size() != 3) {
    return c.makeDriverErrorCode(Error(), 537, "BrimDrain expected metadata parameter count 3, got {}",
                                 aBindValues.size());
  }
  const sql::Bytes* pScale = nullptr;
  const std::vector<uint16_t>* pRaw = nullptr;
  const std::vector<uint64_t>* pBytes = nullptr;
  Error err;
  for (size_t i = 0; i < aBindValues.size(); ++i) {
    const sql::Value& v = aBindValues[i];
    if (const auto* p = v.as<sql::Bytes>()) {
      pScale = p;
    } else if (const auto* p16 = v.typed<std::vector<uint16_t>>()) {
      pRaw = p16;
    } else if (const auto* p64 = v.typed<std::vector<uint64_t>>()) {
      pBytes = p64;
    } else {
      err = c.makeDriverErrorCode(Error(), 538, "BrimDrain found unexpected metadata parameter {} type {} value {}",
                                  i + 1, sql::kindName(v), sql::kindName(v));
    }
  }
  if (err) return err;
  if (pScale == nullptr || pRaw == nullptr || pBytes == nullptr || pScale->size() != pRaw->size() ||
      pRaw->size() != pBytes->size()) {
    return c.makeDriverErrorCode(Error(), 539,
                                 "BrimDrain expected equal lengths for metadata parameters, got len(uaScale)={}, "
                                 "len(uaRawDataType)={}, len(uaByteCount)={}",
                                 pScale ? pScale->size() : 0, pRaw ? pRaw->size() : 0, pBytes ? pBytes->size() : 0);
  }
  rows.m_aColumnMetadata.clear();
  rows.m_asColumnNames.clear();
  rows.m_atColumnScanTypes.clear();
  for (size_t i = 0; i < pRaw->size(); ++i) {
    columnMetadata md;
    md.M_uRawDataType = (*pRaw)[i];
    md.M_uByteCount = (*pBytes)[i];
    md.M_uScale = (*pScale)[i];
    md.M_uCookedDataType = cookedDataType(md.M_uRawDataType);
    md.M_sTypeName = std::string(dataTypeInfo(md.M_uCookedDataType).sTypeName);
    rows.m_atColumnScanTypes.push_back(outboundType(rows.m_bOstreldaValues, md.M_uCookedDataType));
    rows.m_aColumnMetadata.push_back(std::move(md));
    rows.m_asColumnNames.emplace_back();
  }
  rows.rebuildDecodePlan();
  return Error();
}

// Step of newOstreldaRows for a request marked for bulk export: the job of
// the request text runs it, and the rows handed out are the job's control
// rows (pResult). In try mode a refused job leaves pResult empty and the
// request runs the ordinary way.
Error OstreldaRows::runBulkExport(const std::shared_ptr<OstreldaRows>& pRows, const sql::ContextPtr& ctx,
                                  std::vector<sql::Value>& aBindValues, std::shared_ptr<OstreldaRows>& pResult) {
  OstreldaRows& rows = *pRows;
  ostreldaConnection& c = rows.con();
  const BrimDrainFactory factory = brimDrainFactory();
  if (factory == nullptr) return c.makeDriverError(Error(), "Bulk export is not available in this build");
  const std::string sKey = trimSpace(rows.m_sNativeSQL);
  // The rows of an export belong to the request that started it: a second
  // request of the same text never reads them.
  if (const auto running = std::dynamic_pointer_cast<brimDrainManager>(c.findBulkJob(sKey));
      running && running->isConnected()) {
    return c.makeDriverError(Error(), "A bulk export of this request text is still open; close its rows first");
  }
  BrimDrainCreated made = factory(pRows, ctx);
  if (made.err) return made.err;
  std::shared_ptr<brimDrainManager> job = std::move(made.job);
  job->setWarningsAtNew(!job->getWarnings().empty());
  c.registerBulkJob(sKey, job);
  if (!rows.m_sExportPathName.empty()) job->setFileExportPath(rows.m_sExportPathName);
  if (job->hadWarningsAtNew()) return Error();
  c.forgetRequestErrors(rows.m_sNativeSQL);
  job->setWarnings({});
  rows.m_brimdrainManager = job;
  if (Error err = job->executeSelect(std::move(aBindValues), ctx)) {
    if (ctx && ctx->Ended()) job->abandonOwedAnswers();
    return err;
  }
  pResult = job->getControlRows();
  pResult->m_brimdrainManager = job;
  return Error();
}

// The first step of a request: its rows handle (a request of the exported
// interface has its handle already and is found through its cursor; one
// whose text opens with the rows-handle escape takes that handle and is
// registered under it), its text translated, its bind values decoded
// (rows handed over undecoded are read in place by a bulk load only) and
// checked against the text's escapes.
Error OstreldaRows::takeRequestText(const std::shared_ptr<OstreldaRows>& pRows, std::vector<sql::Value>& aBindValues) {
  OstreldaRows& rows = *pRows;
  ostreldaConnection& c = rows.con();
  const uint64_t uGivenRowsHandle = takeGivenRowsHandle(aBindValues);
  rows.m_uRowsHandle = uGivenRowsHandle;
  rows.m_bGivenRowsHandle = uGivenRowsHandle != 0;
  if (Error err = rows.translateRequestText()) return err;
  if ((!rows.m_bTryBrimFill && !rows.m_bRequireBrimFill) || rows.m_bTryBrimDrain || rows.m_bRequireBrimDrain) {
    if (Error err = decodeBindBufferRows(aBindValues)) return err;
  }
  if (!aBindValues.empty() && !rows.m_sCSVPathName.empty()) {
    return c.makeDriverErrorCode(
        Error(), 540, "Bound parameter values cannot be specified when using escape function OSTRELDA_READ_CSV");
  }
  if (rows.m_uRowsHandle != 0 && !rows.m_bGivenRowsHandle) {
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
                rows.m_uResponseLimit, c.bulkJobCount());
  return Error();
}

// The parts of a request that must be in place before anything is sent: its
// CSV file, the description a bulk export's data request carries in its
// bind values; bind values where a bulk job sends the rows itself are
// refused.
Error OstreldaRows::prepareRequestParts(std::vector<sql::Value>& aBindValues) {
  ostreldaConnection& c = con();
  if (!m_sCSVPathName.empty()) {
    if (Error err = openCsvImport()) return err;
  }
  if (equalFoldAscii(c.params().M_sPartition, "EXPORT") && !aBindValues.empty()) {
    if (Error err = takeExportDescription(aBindValues)) return err;
    aBindValues.clear();
  }
  if (!aBindValues.empty() && (m_brimdrainManager || equalFoldAscii(c.params().M_sPartition, "BRIMFILL"))) {
    return c.makeDriverError(Error(), "Bind values on bulk sessions are not available in this build");
  }
  return Error();
}

// The request proper: its bind values converted (a value that cannot be
// bound ends the request before anything is sent, a transaction command
// included), a transaction opened for a request that does not commit, the
// request sent in the way its text asks for, and the commit after it, each
// a step of the call's record. A bulk load's commit hook runs first: its
// job says what became of its work, and its errors come first.
Error OstreldaRows::sendRequest(const sql::ContextPtr& ctx, std::vector<sql::Value>& aBindValues) {
  OstreldaRows& rows = *this;
  ostreldaConnection& c = rows.con();
  CallRecord& rec = rows.m_record;
  const bool bBatch = isBatch(aBindValues);
  rec.errJob = runBrimFillCommitHook(rows, ctx);
  BoundRow bound;
  BoundBatch batch;
  if (bBatch) {
    Result<BoundBatch> r = validateBatchValues(rows, aBindValues);
    if (!r) return r.error();
    batch = std::move(r).value();
  } else if (!aBindValues.empty()) {
    Result<BoundRow> r = validateBindValues(rows, aBindValues);
    if (!r) return r.error();
    bound = std::move(r).value();
  }
  if (Error err = validateBindLayout(rows, bBatch ? batch.aMetadata : bound.aMetadata)) return err;
  // Work that requests before this one left in the transaction goes with it
  // if it is rolled back.
  rec.bEarlierWork = c.inTransaction();
  if (!rows.m_bCommitRequest && !rows.m_bBypassTxCommands && !c.isAnsiMode() && !c.inTransaction()) {
    if (Error err = rows.runTransactionCommand(ctx, CallMessage::Begin, "{fn ostrelda_bypass_tx_commands}BT")) {
      return err;
    }
  }
  // A batch and an import name what became of each row; a request whose
  // text holds a commit of its own keeps what that commit kept.
  if (rec.kind == CallKind::Request && (bBatch || rows.m_fileImporter)) rec.kind = CallKind::Rows;
  if (rec.kind == CallKind::Request) {
    rec.uCommitStatement = commitStatementOf(rows.m_sNativeSQL, c.isAnsiMode(), c.inTransaction());
    rec.bOpensAfterCommit =
        rec.uCommitStatement != 0 && opensTransactionAfter(rows.m_sNativeSQL, c.isAnsiMode(), rec.uCommitStatement);
  }
  const bool bDataSession = equalFoldAscii(c.params().M_sPartition, "BRIMFILL") ||
                            equalFoldAscii(c.params().M_sPartition, "EXPORT");
  Error err;
  if (rows.m_bCommitRequest && rows.m_sNativeSQL.empty() && !rows.m_bSendRunStartupParcel && !rows.m_bSendOnly &&
      !rows.m_bReceiveOnly && !bDataSession) {
    rows.m_bFreedSpool = true;  // nothing to send
    // The text asks for the commit and nothing else: the commit is the
    // request, which a cancel or the time limit interrupts as any request.
    if (rows.m_bCommitAsked && rec.kind == CallKind::Request) {
      rec.kind = CallKind::Commit;
      return rows.commitOpenTransaction(ctx, true);
    }
  } else if (rows.isCreateProcedure()) {
    err = rows.executeCreateProcedure(ctx);
  } else if (rows.m_fileImporter) {
    err = runCsvImport(rows, ctx);
  } else if (bBatch) {
    err = rows.runBatchSegments(ctx, batch);
  } else {
    err = rows.executeSQLRequest(ctx, bound.aValues, bound.aMetadata);
  }
  return chainErrors(err, rows.commitOpenTransaction(ctx, false));
}

// The steps of newOstreldaRows after the object was made; the caller closes
// the object when this fails. Nothing is sent when a part the request needs
// is not in this build. The request's time limit bounds it from here on.
Error OstreldaRows::runRequest(const std::shared_ptr<OstreldaRows>& pRows, const sql::ContextPtr& ctxCaller,
                               std::vector<sql::Value>& aBindValues, std::shared_ptr<OstreldaRows>& pResult) {
  OstreldaRows& rows = *pRows;
  CallRecord& rec = rows.m_record;
  if (Error err = rows.takeRequestText(pRows, aBindValues)) return err;
  if (rows.m_bNoExecute) {
    rows.m_bFreedSpool = true;
    rows.m_nFakeState = 1;
    if (!rows.m_bAutoCommitSwitchedOn) return Error();
    // Switching auto-commit on commits what is open now, as the commit
    // after a request does (and ends a bulk load waiting for it).
    rec.kind = CallKind::CommitSwitch;
    rec.bEarlierWork = rows.con().inTransaction();
    const RequestTimeLimit limit(rows.m_uTimeLimit, ctxCaller);
    rec.errJob = runBrimFillCommitHook(rows, limit.ctx);
    return rows.commitOpenTransaction(limit.ctx, false);
  }
  if (Error err = rows.prepareRequestParts(aBindValues)) return err;
  const RequestTimeLimit limit(rows.m_uTimeLimit, ctxCaller);
  const sql::ContextPtr& ctx = limit.ctx;
  // A CSV export reads the whole response within the request, its Continues
  // under the caller's context (a bulk export's data session writing a
  // block into the file its job lent included).
  if (!rows.m_sExportPathName.empty()) rows.m_ctxExport = ctxCaller;
  // A bulk job says itself what became of the work it runs for the
  // request; a try-mode refusal runs the request the ordinary way.
  const CallKind kind = rec.kind;
  if (rows.m_bTryBrimDrain || rows.m_bRequireBrimDrain) {
    rec.kind = CallKind::OwnCommand;
    if (Error err = runBulkExport(pRows, ctx, aBindValues, pResult)) return err;
    if (pResult) return Error();
    rec.kind = kind;
  }
  // A bulk load takes the INSERT's rows.
  if (rows.m_bTryBrimFill || rows.m_bRequireBrimFill) {
    rec.kind = CallKind::OwnCommand;
    Result<bool> loaded = runBrimFillInsert(rows, aBindValues, ctx);
    if (!loaded) return loaded.error();
    if (*loaded) return Error();
    rec.kind = kind;
    if (Error err = decodeBindBufferRows(aBindValues)) return err;
  }
  return rows.sendRequest(ctx, aBindValues);
}

Result<std::shared_ptr<OstreldaRows>> newOstreldaRows(ostreldaStatement& stmt, const sql::ContextPtr& ctx,
                                                      std::vector<sql::Value> aBindValues, bool bResultSetExpected) {
  RequestEnd end;
  return newOstreldaRows(stmt, ctx, std::move(aBindValues), bResultSetExpected, end);
}

Result<std::shared_ptr<OstreldaRows>> newOstreldaRows(ostreldaStatement& stmt, const sql::ContextPtr& ctx,
                                                      std::vector<sql::Value> aBindValues, bool bResultSetExpected,
                                                      RequestEnd& end) {
  return OstreldaRows::make(stmt, ctx, std::move(aBindValues), bResultSetExpected, end, false);
}

Result<std::shared_ptr<OstreldaRows>> newJobRows(ostreldaStatement& stmt, const sql::ContextPtr& ctx,
                                                 bool bResultSetExpected, RequestEnd& end) {
  return OstreldaRows::make(stmt, ctx, {}, bResultSetExpected, end, true);
}

Result<std::shared_ptr<OstreldaRows>> OstreldaRows::make(ostreldaStatement& stmt, const sql::ContextPtr& ctx,
                                                         std::vector<sql::Value> aBindValues, bool bResultSetExpected,
                                                         RequestEnd& end, bool bReadByJob) {
  ostreldaConnection& c = *stmt.m_con;
  OST_TRACE_LOG(c.logMask(), "> enter newOstreldaRows {} bResultSetExpected={}", stmt.String(), bResultSetExpected);
  auto rows = std::make_shared<OstreldaRows>(stmt, bResultSetExpected);
  // A plain pointer for the leave line: the return may move from rows.
  const OstreldaRows* pRows = rows.get();
  // A job reads the response of a request of its own under its context from
  // the first Continue on: a request of a job's session within the call,
  // one of newJobRows after it too.
  if (bReadByJob || rows->m_record.bJobSession) rows->m_ctxJob = ctx;
  std::shared_ptr<OstreldaRows> pBulkExportRows;
  Error err = OstreldaRows::runRequest(rows, ctx, aBindValues, pBulkExportRows);
  rows->noteUnopenedExportFile(err);
  rows->m_ctxExport.reset();  // the export is over
  // A job session's request is read on by a cursor, under the cursor's
  // context, or by no one.
  if (!bReadByJob) rows->m_ctxJob.reset();
  // What the call returns, said once from its record, after the commit.
  rows->m_record.errCall = std::move(err);
  CallReport report = reportCall(rows->m_record);
  err = std::move(report.err);
  if (report.bRecordsRowLines) c.recordRequestErrors(rows->m_sNativeSQL, std::move(report.asRowLines));
  end = std::move(report.end);
  OST_TRACE_LEAVE(c.logMask(), "< leave newOstreldaRows {} err={}", pRows->String(), err.text());
  // Deferred values the database did not ask for do not stay with the connection.
  rows->releaseDeferredLobs();
  if (Error errClose = rows->closeCsvImport()) {
    OST_DEBUG_LOG(c.logMask(), "newOstreldaRows close of the CSV file: {}", errClose.text());
  }
  if (err) {
    // A failed request is closed here (its callers get no object to close):
    // the server releases what it still holds, and the rows handle is free.
    // Without a response there is nothing the server holds for it.
    if (!rows->m_pCurrentMessage) rows->m_bFreedSpool = true;
    if (Error errClose = rows->Close()) {
      OST_DEBUG_LOG(c.logMask(), "newOstreldaRows close after failure: {}", errClose.text());
    }
  }
  if (err) return Error(err);  // a copy: the leave line still reads err
  if (pBulkExportRows) return pBulkExportRows;
  return rows;
}

}  // namespace ostrelda
