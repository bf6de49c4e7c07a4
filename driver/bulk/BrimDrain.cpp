#include "driver/bulk/BrimDrain.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/BigEndian.h"
#include "base/Logging.h"
#include "base/Text.h"
#include "driver/bulk/BrimDrainCSV.h"
#include "driver/bulk/BulkSessions.h"
#include "driver/bulk/BulkWarnings.h"
#include "driver/bulk/SessionFacts.h"
#include "driver/protocol/Errors.h"
#include "driver/request/OstreldaRows.h"
#include "driver/request/RowsExchange.h"
#include "driver/session/OstreldaConnection.h"
#include "driver/session/OstreldaStatement.h"

namespace ostrelda {

namespace {

constexpr std::string_view kSendOnlyPrefix = "{fn ostrelda_provide(request_scope_send_only)}{fn ostrelda_rpo(E)}";
constexpr std::string_view kReceiveOnlyText = "{fn ostrelda_provide(request_scope_receive_only)}{fn ostrelda_rpo(E)}";

std::shared_ptr<OstreldaRows> asRows(const std::shared_ptr<sql::DriverRows>& p) {
  return std::dynamic_pointer_cast<OstreldaRows>(p);
}

// The escape that gives a request of the job the application request's
// choice of values (its {fn ostrelda_values_on} or _off, else the
// connection's ostrelda_values): the job's requests are made of the
// translated text, where the request's own escapes are gone.
std::string_view valuesEscape(const OstreldaRows& app) {
  return app.settings().m_bOstreldaValues ? "{fn ostrelda_values_on}" : "{fn ostrelda_values_off}";
}

}  // namespace

bool isOstreldaTypeSupported(uint16_t u) {
  switch (u) {
    case 448: case 452: case 456:
    case 480: case 484: case 496: case 500: case 600: case 604:
    case 688: case 692: case 696:
    case 748: case 752: case 756:
    case 760: case 764: case 768: case 772:
    case 832: case 836: case 840: case 844: case 848:
      return true;
    default:
      return u >= 776 && u <= 824 && u % 4 == 0;
  }
}

std::string blockSelector(bool bNoSpool, uint32_t uStmtNumber, uint64_t uBlkNumber) {
  uint8_t aby[8];
  if (bNoSpool) {
    writeBE32(aby, uStmtNumber);
    return std::string(reinterpret_cast<const char*>(aby), 4);
  }
  writeBE64(aby, (uint64_t(uStmtNumber) << 32) + uBlkNumber);
  return std::string(reinterpret_cast<const char*>(aby), 8);
}

brimDrainManagerBase::brimDrainManagerBase(std::shared_ptr<OstreldaRows> appRows)
    : m_appRows(std::move(appRows)),
      m_appCon(&m_appRows->con()),
      m_sReceiveText(std::string(kReceiveOnlyText) + std::string(valuesEscape(*m_appRows))) {}

brimDrainManagerBase::~brimDrainManagerBase() = default;

std::string brimDrainManagerBase::String() const {
  return fmt::format("bdrManager={} key={} {}", fmt::ptr(this), m_sSelectStmt, m_appRows->String());
}

Error brimDrainManagerBase::refuse(const Error& err, std::string sWarning) {
  if (m_appRows->settings().m_bTryBrimDrain) {
    m_asWarnings.push_back(std::move(sWarning));
    return Error();
  }
  return err;
}

// ---- the job made: the SELECT described, its result sets checked before the job starts ----

BrimDrainCreated newBrimDrainManager(const std::shared_ptr<OstreldaRows>& appRows, const sql::ContextPtr& ctx) {
  std::shared_ptr<brimDrainManagerBase> job;
  if (!appRows->settings().m_sExportPathName.empty() && appRows->settings().m_nFileExporterType == 1) {
    job = std::make_shared<brimDrainManagerCSV>(appRows);
  } else {
    job = std::make_shared<brimDrainManagerBase>(appRows);
  }
  Error err = job->construct(ctx);
  return {job, std::move(err)};
}

Error brimDrainManagerBase::refuseColumn(const columnMetadata&, size_t) const { return Error(); }

Error brimDrainManagerBase::construct(const sql::ContextPtr& ctx) {
  ostreldaConnection& app = *m_appCon;
  OST_TRACE_LOG(app.logMask(), "> enter newBrimDrainManager {}", m_appRows->String());
  m_sSelectStmt = m_appRows->settings().m_sNativeSQL;
  Error err = [&]() -> Error {
    // The description of every statement, read under the request's context.
    ostreldaStatement stmt(&app, "{fn ostrelda_rpo(S)}" + std::string(valuesEscape(*m_appRows)) + m_sSelectStmt);
    RequestEnd end;
    Result<std::shared_ptr<OstreldaRows>> prepared = newJobRows(stmt, ctx, true, end);
    if (!prepared) return prepared.error();
    OstreldaRows& p = **prepared;
    struct CloseAfter {
      OstreldaRows& rows;
      ~CloseAfter() { (void)rows.Close(); }
    } closeAfter{p};
    for (;;) {
      if (p.statementFacts().uActivityType != kActivitySelect) {
        return refuse(makeBulkError(app, BulkJob::Export, 532),
                      makeBulkWarning(app, BulkJob::Export, 534));
      }
      const std::span<const columnMetadata> aColumns = p.columnDescriptions();
      for (size_t i = 0; i < aColumns.size(); ++i) {
        const columnMetadata& c = aColumns[i];
        if (Error e = refuseColumn(c, i + 1)) return e;
        if (isOstreldaTypeSupported(c.M_uCookedDataType)) continue;
        if (!m_appRows->settings().m_bTryBrimDrain) {
          return makeBulkError(app, BulkJob::Export, 533, c.M_sTypeName, c.M_uCookedDataType, i + 1,
                               c.M_sDatabaseName, c.M_sObjectName);
        }
        m_asWarnings.push_back(makeBulkWarning(app, BulkJob::Export, 535, c.M_sTypeName, c.M_uCookedDataType, i + 1,
                                               c.M_sDatabaseName, c.M_sObjectName));
        break;
      }
      OstreldaRows::ResultSetDescription d = p.describeResultSet();
      m_aColumnMetadata.push_back(std::move(d.aColumns));
      m_asColumnNames.push_back(std::move(d.asNames));
      m_atColumnScanTypes.push_back(std::move(d.atScanTypes));
      Error errNext = p.NextResultSet();
      if (sql::IsEndOfData(errNext)) return Error();
      if (errNext) return errNext;
    }
  }();
  OST_TRACE_LOG(app.logMask(), "< leave newBrimDrainManager {} warnings={} err={}", String(), m_asWarnings.size(),
                err.text());
  return err;
}

// ---- the control session and the data sessions ----

Error brimDrainManagerBase::execOnControl(const sql::ContextPtr& ctx, std::string_view sText) {
  Result<std::shared_ptr<ostreldaResult>> r = m_controlSession->ExecContext(ctx, sText, {});
  return r ? Error() : r.error();
}

Error brimDrainManagerBase::connectBrimDrain(const sql::ContextPtr& ctx) {
  if (m_bConnected) return Error();
  ostreldaConnection& app = *m_appCon;
  const uint32_t uRequested = m_appRows->settings().m_uSessions;
  m_bConnected = true;
  Error err = [&]() -> Error {
    Result<std::unique_ptr<ostreldaConnection>> control = openBulkSession(app.params(), controlSessionOverrides());
    if (!control) return control.error();
    m_controlSession = std::move(control).value();
    m_sBeginBrimDrain = "BEGIN BRIMDRAIN";
    if (m_controlSession->serverConfig().M_uBrimDrainNoSpoolSupport != 0) m_sBeginBrimDrain += " WITH NO SPOOL";
    Result<uint32_t> count = getSessionsCount(uRequested, ctx);
    if (!count) return count.error();
    if (*count == 0) return zeroSessionsError(*m_controlSession, BulkJob::Export);
    Result<ConParams> params = bulkSessionParams(
        app.params(), dataSessionOverrides(kPartitionExport, m_controlSession->logonSequenceNumber()));
    if (!params) return params.error();
    for (uint32_t i = 0; i < *count; ++i) {
      Result<std::unique_ptr<ostreldaConnection>> data = openBulkSession(params->clone());
      if (!data) return data.error();
      m_brimdrainCon.push_back(std::move(data).value());
    }
    // A data session with DEBUG lines due writes them in its own Next.
    m_bDirectRecords = std::none_of(m_brimdrainCon.begin(), m_brimdrainCon.end(),
                                    [](const auto& c) { return c->hasDebugLog(); });
    m_brimdrainRows.assign(*count, nullptr);
    m_brimdrainRowsSkip.assign(*count, false);
    m_abAwaiting.assign(*count, false);
    m_asKeptRequest.assign(*count, std::nullopt);
    return Error();
  }();
  if (err) return chainErrors(err, closeBrimDrain(ctx));
  return Error();
}

Result<uint32_t> brimDrainManagerBase::getSessionsCount(uint32_t uRequested, const sql::ContextPtr& ctx) {
  ostreldaConnection& app = *m_appCon;
  ostreldaConnection& control = *m_controlSession;
  std::optional<uint32_t> uGranted;
  Error err = [&]() -> Error {
    Result<std::vector<sql::Value>> row = executeHelpSession(app, ctx);
    if (!row) return row.error();
    const std::string sDatabase = getDefaultDatabaseFromHelpSessionResult(*row);
    const std::string sBand = getQueryBandFromHelpSessionResult(*row)[1];
    if (getUnicodePassThroughFromHelpSessionResult(*row)) {
      if (Error e = execOnControl(ctx, "{fn ostrelda_rpo(E)}SET SESSION CHARACTER SET UNICODE PASS THROUGH ON")) {
        return e;
      }
    }
    if (!sDatabase.empty()) {
      if (Error e = execOnControl(ctx, "{fn ostrelda_rpo(E)}DATABASE " + quoteIdentifier(sDatabase))) return e;
    }
    if (!workloadCheckWanted(app.serverConfig(), m_appRows->settings().m_bIsGoverned)) return Error();
    if (Error e = execOnControl(ctx, "{fn ostrelda_rpo(E)}SET QUERY_BAND='UtilityName=DUROD;' FOR SESSION")) return e;
    if (!sBand.empty()) {
      if (Error e = execOnControl(ctx, setQueryBandUpdateRequest(sBand))) return e;
    }
    if (Error e = execOnControl(ctx, "{fn ostrelda_rpo(E)}CHECK WORKLOAD FOR " + m_sBeginBrimDrain)) return e;
    if (Error e = execOnControl(ctx, "{fn ostrelda_rpo(E)}CHECK WORKLOAD FOR " + m_sSelectStmt)) return e;
    Result<WorkloadAnswer> answer = queryCheckWorkloadEnd(control, ctx, m_appRows->settings().m_bIsGoverned);
    if (!answer) return answer.error();
    const std::string sRequest = checkWorkloadEndRequest(m_appRows->settings().m_bIsGoverned);
    if (answer->uCount) {
      uGranted = answer->uCount;
    } else if (answer->bDeclined) {
      OST_TRACE_LOG(control.logMask(), "BrimDrain was told to assume default SESSIONS count by {}.", sRequest);
    } else {
      OST_TRACE_LOG(control.logMask(),
                    "BrimDrain received no valid SESSIONS count from {}, thus assuming default SESSIONS count.",
                    sRequest);
    }
    return Error();
  }();
  if (err) return err;  // the caller closes the job and chains the close's error
  const SessionCountDecision d = decideSessionCount(uRequested, control.serverConfig().M_uAMPCount, uGranted);
  if (uGranted) OST_TRACE_LOG(control.logMask(), "Permitted BrimDrain sessions count: {}", d.uCount);
  if (d.nWarningCode == 569) {
    m_asWarnings.push_back(makeBulkWarning(control, BulkJob::Export, 569, uRequested, d.uCount, m_sBeginBrimDrain));
  } else if (d.nWarningCode == 511) {
    m_asWarnings.push_back(makeBulkWarning(control, BulkJob::Export, 511, uRequested, d.uCount, m_sSelectStmt));
  }
  return d.uCount;
}

// ---- BEGIN BRIMDRAIN and the SELECT on the control session ----

Error brimDrainManagerBase::beginBrimDrain(std::vector<sql::Value> aBindValues, const sql::ContextPtr& ctx) {
  if (!m_bConnected || m_bBrimdraining) return Error();
  if (Error err = execOnControl(ctx, "{fn ostrelda_rpo(E)}" + m_sBeginBrimDrain)) return err;
  std::string sText = m_appRows->settings().m_bFakeResultSets ? "{fn ostrelda_fake_result_sets}" : "";
  sText += "{fn ostrelda_rpo(E)}{fn ostrelda_lobselect(S)}";
  sText += valuesEscape(*m_appRows);
  sText += m_sSelectStmt;
  Result<std::shared_ptr<sql::DriverRows>> rows = m_controlSession->QueryContext(ctx, sText, std::move(aBindValues));
  if (!rows) return rows.error();
  m_controlRows = asRows(*rows);
  if (!m_controlRows) return m_controlSession->makeDriverError(Error(), "The control session gave no rows object");
  // The export's outcome is its SELECT's: the request's own rows, which the
  // rows handle names, record what the control rows' exchange decided, so
  // that whatever reports on the request (goNextResult and the cut of its
  // reading once a cancel ended it, its close) reads it as for any request.
  m_appRows->noteOutcomeOf(*m_controlRows);
  // The control rows' later exchanges (their cursor, the job's close) have
  // the request's time limit.
  m_controlRows->limitLaterExchanges(m_appRows->settings().m_uRequestTimeout);
  // The application may hold these rows after the job has gone.
  m_controlRows->keepAlive(m_controlSession);
  m_bBrimdraining = true;
  return Error();
}

Error brimDrainManagerBase::executeSelect(std::vector<sql::Value> aBindValues, const sql::ContextPtr& ctx) {
  OST_TRACE_LOG(m_appCon->logMask(), "> enter executeSelect {}", String());
  Error err = [&]() -> Error {
    if (Error e = connectBrimDrain(ctx)) return e;
    if (Error e = beginBrimDrain(std::move(aBindValues), ctx)) return e;
    return startStatementBlocks(ctx);
  }();
  OST_TRACE_LOG(m_appCon->logMask(), "< leave executeSelect {} err={}", String(), err.text());
  return err;
}

// ---- each statement's block count and column descriptions ----

Error brimDrainManagerBase::startStatementBlocks(const sql::ContextPtr& ctx) {
  initStatementBlock();
  if (Error e = checkStatementDescription()) return e;
  initBindMetadata();
  if (Error e = requestResults(ctx)) return e;
  if (Error e = receiveResults(ctx)) return e;
  return requestResults(ctx);
}

void brimDrainManagerBase::initStatementBlock() {
  m_nBrimDrainRowsIndex = 0;
  const OstreldaRows::StatementFacts facts = m_controlRows->statementFacts();
  // Every statement of an export is a SELECT (the job is made for no other),
  // whatever kind the control session's answer gives it.
  m_appRows->setActivityType(kActivitySelect);
  m_noSpoolEnabled = facts.uActivityType == kActivityBrimDrainNoSpool;
  for (auto& c : m_brimdrainCon) c->setExportRequestTail(m_noSpoolEnabled ? 4 : 8);
  m_uStmtNumber = facts.uStatementNumber;
  m_uBlkNumberSend = 1;
  m_uBlkNumberReceive = 1;
  m_uBlkCount = m_noSpoolEnabled ? kNoSpoolBlockCount : facts.uActivityCount;
  std::fill(m_brimdrainRowsSkip.begin(), m_brimdrainRowsSkip.end(), false);
  OST_DEBUG_LOG(m_appCon->logMask(), "initStatementBlock uStmtNumber={} noSpool={} uBlkCount={}", m_uStmtNumber,
                m_noSpoolEnabled, m_uBlkCount);
}

Error brimDrainManagerBase::checkStatementDescription() const {
  const size_t iStmt = size_t(std::max(m_nColumnMetadataIndex, 0));
  const size_t nPrepared = iStmt < m_aColumnMetadata.size() ? m_aColumnMetadata[iStmt].size() : 0;
  if (m_controlRows->describedColumnCount() == nPrepared && nPrepared != 0) return Error();
  // Without its description no row of a block could be read right.
  return m_controlSession->makeDriverError(Error(),
                                           "The Ostrelda Database provided no column description for exported "
                                           "statement {} ({} columns expected, {} described)",
                                           m_controlRows->statementFacts().uStatementNumber, nPrepared,
                                           m_controlRows->describedColumnCount());
}

void brimDrainManagerBase::initBindMetadata() {
  std::vector<uint16_t> auRaw;
  std::vector<uint64_t> auBytes;
  sql::Bytes auScale;
  for (const columnMetadata& c : m_controlRows->columnDescriptions()) {
    auRaw.push_back(c.M_uRawDataType);
    auBytes.push_back(c.M_uByteCount);
    auScale.push_back(c.M_uScale);
  }
  m_aBindMetadata.clear();
  m_aBindMetadata.push_back(sql::Value::typed(std::move(auRaw)));
  m_aBindMetadata.push_back(sql::Value::typed(std::move(auBytes)));
  m_aBindMetadata.push_back(sql::Value(std::move(auScale)));
}

// ---- the block requests of the data sessions and their answers ----

size_t brimDrainManagerBase::roundWidth() const {
  return size_t(std::min<uint64_t>(m_uBlkCount, m_brimdrainCon.size()));
}

bool brimDrainManagerBase::blockDone(size_t i) const {
  const auto& p = m_brimdrainRows[i];
  return !p || !p->serverHoldsResponse();
}

Error brimDrainManagerBase::sendBlockRequest(size_t i, const std::string& sSelector, const sql::ContextPtr& ctx) {
  std::string sText(kSendOnlyPrefix);
  sText += sSelector;
  Result<std::shared_ptr<sql::DriverRows>> r = m_brimdrainCon[i]->QueryContext(ctx, sText, {});
  if (!r) return r.error();
  m_abAwaiting[i] = true;
  return Error();
}

Error brimDrainManagerBase::sendOrKeepBlockRequest(size_t i, std::string sSelector, const sql::ContextPtr& ctx) {
  if (blockDone(i)) return sendBlockRequest(i, sSelector, ctx);
  // The session's block still has messages to come: its next request waits
  // until the reader has read it whole.
  m_asKeptRequest[i] = std::move(sSelector);
  return Error();
}

Error brimDrainManagerBase::flushKeptRequest(size_t i, const sql::ContextPtr& ctx) {
  if (!m_asKeptRequest[i] || !blockDone(i)) return Error();
  std::string s = std::move(*m_asKeptRequest[i]);
  m_asKeptRequest[i].reset();
  return sendBlockRequest(i, s, ctx);
}

Error brimDrainManagerBase::requestResults(const sql::ContextPtr& ctx) {
  const size_t n = roundWidth();
  bool bFirst = true;
  for (size_t i = 0; i < n && m_uBlkNumberSend <= m_uBlkCount; ++i) {
    if (m_brimdrainRowsSkip[i]) continue;
    if (Error err = sendOrKeepBlockRequest(i, blockSelector(m_noSpoolEnabled, m_uStmtNumber, m_uBlkNumberSend), ctx)) {
      return err;
    }
    ++m_uBlkNumberSend;
    if (bFirst) {
      m_nBrimDrainRowsIndex = int(i);
      bFirst = false;
    }
  }
  return Error();
}

Error brimDrainManagerBase::receiveResults(const sql::ContextPtr& ctx) {
  const size_t n = roundWidth();
  for (size_t i = 0; i < n && m_uBlkNumberReceive <= m_uBlkCount; ++i) {
    if (m_brimdrainRowsSkip[i]) continue;
    if (m_asKeptRequest[i]) {
      // Only a statement change gets here with a block unread: its rest is skipped.
      if (m_brimdrainRows[i]) {
        if (Error err = m_brimdrainRows[i]->consumeCurrentResultSet()) return err;
      }
      if (Error err = flushKeptRequest(i, ctx)) return err;
    }
    if (!m_abAwaiting[i]) continue;
    m_abAwaiting[i] = false;
    if (m_brimdrainRows[i]) {
      m_brimdrainRows[i]->closeRecyclingMessages();
      m_brimdrainRows[i].reset();
    }
    Result<std::shared_ptr<sql::DriverRows>> r =
        m_brimdrainCon[i]->QueryContext(ctx, m_sReceiveText, std::vector<sql::Value>(m_aBindMetadata));
    if (!r) {
      if (m_noSpoolEnabled && getErrorCode(r.error()) == kErrorNoMoreBlocks) {
        m_brimdrainRowsSkip[i] = true;
        ++m_uBlkNumberReceive;
        continue;
      }
      return r.error();
    }
    m_brimdrainRows[i] = asRows(*r);
    // A block that spans several messages is read on under the request's
    // time limit, and under the application's reading context.
    m_brimdrainRows[i]->limitLaterExchanges(m_appRows->settings().m_uRequestTimeout);
    if (m_ctxReading) m_brimdrainRows[i]->ReadUnder(m_ctxReading);
    m_appRows->addToActivityCount(m_brimdrainRows[i]->statementFacts().uActivityCount);
    ++m_uBlkNumberReceive;
  }
  return Error();
}

// ---- the rows of the blocks, in order, for the caller ----

OstreldaRows* brimDrainManagerBase::getBrimDrainRows() {
  if (m_nBrimDrainRowsIndex < 0 || size_t(m_nBrimDrainRowsIndex) >= m_brimdrainRows.size()) return nullptr;
  return m_brimdrainRows[m_nBrimDrainRowsIndex].get();
}

OstreldaRows* brimDrainManagerBase::getNextBrimDrainRows() {
  const size_t n = roundWidth();
  for (size_t k = 0; k < n; ++k) {
    ++m_nBrimDrainRowsIndex;
    if (size_t(m_nBrimDrainRowsIndex) >= n) m_nBrimDrainRowsIndex = 0;
    const size_t i = size_t(m_nBrimDrainRowsIndex);
    if (!m_brimdrainRowsSkip[i] && m_brimdrainRows[i]) return m_brimdrainRows[i].get();
  }
  return nullptr;
}

template <class ReadRow>
[[gnu::noinline]] Error brimDrainManagerBase::nextExport(ReadRow&& readRow) {
  if (!m_bBrimdraining || !m_controlRows) return sql::EndOfData();
  for (;;) {
    OstreldaRows* pRows = getBrimDrainRows();
    if (pRows == nullptr) pRows = getNextBrimDrainRows();
    if (pRows == nullptr) {
      // No session holds a block (without spool each was told in the end
      // that none is left): the statement is read, and the next one, once
      // the rows have moved to it, starts its blocks here.
      if (m_uStmtNumber == m_controlRows->statementFacts().uStatementNumber) return sql::EndOfData();
      RequestTimeLimit limit(m_appRows->settings().m_uRequestTimeout);
      if (Error e = startStatementBlocks(limit.ctx)) return e;
      continue;
    }
    Error err = readRow(*pRows);
    if (!sql::IsEndOfData(err)) return err;
    // This block is read whole: its session may take its next request.
    RequestTimeLimit limit(m_appRows->settings().m_uRequestTimeout);
    if (Error e = flushKeptRequest(size_t(m_nBrimDrainRowsIndex), limit.ctx)) return e;
    if (m_uStmtNumber == m_controlRows->statementFacts().uStatementNumber) {
      const int nBefore = m_nBrimDrainRowsIndex;
      OstreldaRows* pNext = getNextBrimDrainRows();
      if (pNext == nullptr) return sql::EndOfData();
      if (m_nBrimDrainRowsIndex > nBefore) continue;  // the next block of this round (maybe empty)
    } else {
      initStatementBlock();
      if (Error e = checkStatementDescription()) return e;
      initBindMetadata();
      if (Error e = requestResults(limit.ctx)) return e;
    }
    if (m_uBlkCount < m_uBlkNumberReceive) return sql::EndOfData();
    if (Error e = receiveResults(limit.ctx)) return e;
    if (Error e = requestResults(limit.ctx)) return e;
  }
}

Error brimDrainManagerBase::nextExportRow(std::span<sql::Value> dest) {
  return nextExport([dest](OstreldaRows& rows) { return rows.Next(dest); });
}

bool brimDrainManagerBase::directRecordsAllowed() const { return m_bDirectRecords; }

Error brimDrainManagerBase::nextExportRecord(const DecodePlan*& pPlan, std::span<const uint8_t>& abyRow) {
  // The common step, a row of the block being read that lies in the message
  // held for it, is taken here; block ends and message ends go the long way.
  if (m_bBrimdraining && m_controlRows) {
    OstreldaRows* pRows = getBrimDrainRows();
    if (pRows != nullptr && pRows->takeHeldRecord(pPlan, abyRow)) return Error();
  }
  return nextExport([&](OstreldaRows& rows) { return rows.nextRecord(pPlan, abyRow); });
}

OstreldaRows* brimDrainManagerBase::exportRowsBeingRead() {
  return m_bBrimdraining && m_controlRows ? getBrimDrainRows() : nullptr;
}

void brimDrainManagerBase::readUnder(const sql::ContextPtr& ctx) {
  m_ctxReading = ctx;
  for (const std::shared_ptr<OstreldaRows>& p : m_brimdrainRows) {
    if (p) p->ReadUnder(ctx);
  }
}

// ---- the move to the next statement's result set ----

void brimDrainManagerBase::copyColMDToControlRows() {
  if (!m_controlRows || m_nColumnMetadataIndex < 0 || size_t(m_nColumnMetadataIndex) >= m_aColumnMetadata.size()) {
    return;
  }
  // Columns is asked for at every fetch: the copy is made once per statement.
  if (m_nCopiedColumnMetadataIndex == m_nColumnMetadataIndex && m_pCopiedToRows == m_controlRows.get() &&
      m_controlRows->columnNameCount() == m_asColumnNames[m_nColumnMetadataIndex].size()) {
    return;
  }
  m_nCopiedColumnMetadataIndex = m_nColumnMetadataIndex;
  m_pCopiedToRows = m_controlRows.get();
  const size_t i = size_t(m_nColumnMetadataIndex);
  m_controlRows->adoptDescription(m_aColumnMetadata[i], m_asColumnNames[i], m_atColumnScanTypes[i]);
}

bool brimDrainManagerBase::hasNextExportStatement() const {
  // The control rows are at the statement (numbered from 1) whose rows are
  // read until they move on; the prepare described every statement.
  return m_controlRows && m_controlRows->statementFacts().uStatementNumber < m_aColumnMetadata.size();
}

Error brimDrainManagerBase::nextExportResultSet(const sql::ContextPtr& ctx) {
  ++m_nColumnMetadataIndex;
  const size_t n = roundWidth();
  const auto consumeAll = [&]() -> Error {
    for (size_t i = 0; i < n; ++i) {
      if (!m_brimdrainRows[i]) continue;
      if (Error err = m_brimdrainRows[i]->consumeCurrentResultSet()) return err;
    }
    return Error();
  };
  if (Error err = consumeAll()) return err;
  if (Error err = receiveResults(ctx)) return err;
  return consumeAll();
}

// ---- END BRIMDRAIN and the close of the sessions ----

Error brimDrainManagerBase::endBrimDrain(const sql::ContextPtr& ctx) {
  if (!m_bConnected || !m_bBrimdraining) return Error();
  m_bBrimdraining = false;
  return execOnControl(ctx, "{fn ostrelda_rpo(E)}END BRIMDRAIN");
}

Error brimDrainManagerBase::closeBrimDrain(const sql::ContextPtr& ctx) {
  if (!m_bConnected) return Error();
  OST_TRACE_LOG(m_appCon->logMask(), "> enter closeBrimDrain {}", String());
  Error err;
  // Every data session is brought back in step first: a block read part-way
  // is cancelled and an answer still owed is read and dropped. After a
  // cancel or a time-out that answer is not waited for (the database may
  // take long to give it): the session, out of step without it, is dropped,
  // as when the cancel meets the wait for it, and the database ends it.
  for (size_t i = 0; i < m_brimdrainRows.size(); ++i) {
    if (m_brimdrainRows[i]) err = chainErrors(err, m_brimdrainRows[i]->Close());
    m_brimdrainRows[i].reset();
    if (i < m_abAwaiting.size() && m_abAwaiting[i]) {
      m_abAwaiting[i] = false;
      if (m_bAbandonOwedAnswers) {
        m_brimdrainCon[i]->alwaysCloseSocket(nullptr);
        continue;
      }
      Result<std::shared_ptr<sql::DriverRows>> r =
          m_brimdrainCon[i]->QueryContext(ctx, kReceiveOnlyText, std::vector<sql::Value>(m_aBindMetadata));
      if (r) {
        err = chainErrors(err, (*r)->Close());
      } else if (getErrorCode(r.error()) != kErrorNoMoreBlocks) {
        err = chainErrors(err, r.error());
      }
    }
  }
  err = chainErrors(err, endBrimDrain(ctx));
  m_bBrimdraining = false;
  for (auto& c : m_brimdrainCon) {
    if (c) err = chainErrors(err, c->Close());
  }
  if (m_controlSession) err = chainErrors(err, m_controlSession->Close());
  m_bConnected = false;
  // The sessions stay (closed) with the job while rows of theirs may be in
  // use: the control rows still refer to theirs.
  m_brimdrainRows.clear();
  m_brimdrainRowsSkip.clear();
  m_abAwaiting.clear();
  m_asKeptRequest.clear();
  OST_TRACE_LOG(m_appCon->logMask(), "< leave closeBrimDrain err={}", err.text());
  return err;
}

void startupBrimDrain() { registerBrimDrainFactory(&newBrimDrainManager); }

}  // namespace ostrelda
