// The bulk-load job: construction checks, sessions, the start of loading, the
// rows dealt to the data sessions, the error tables, the end, the abort.
#include "driver/bulk/BrimFillManager.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/HexDump.h"
#include "base/Logging.h"
#include "driver/bulk/BrimFillTypes.h"
#include "driver/bulk/SessionFacts.h"
#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Errors.h"
#include "driver/request/BindBufferRows.h"
#include "driver/request/RowsExchange.h"
#include "driver/session/OstreldaConnection.h"

namespace ostrelda {

namespace {

// Server error codes the code branches on: probeLocked takes kErrTableLocked as a load still
// holding the table rather than a failure, executeCreateOrDrop repeats a DROP while it gets
// kErrDropRetry, and it counts kErrTableMissing as success.
constexpr int64_t kErrTableLocked = 2652;
constexpr int64_t kErrDropRetry = 2631;
constexpr int64_t kErrTableMissing = 3807;
// Sent by endLoad and by abortBrimFill; abortBrimFill compares step texts with it to keep the row
// count END LOADING answers as the rows committed.
constexpr std::string_view kEndLoading = "{fn ostrelda_rpo(E)}END LOADING";
// Also compared by text in abortBrimFill, so that a failed commit step, and only that step, can be
// reported as a commit whose answer was lost.
constexpr std::string_view kCommit = "{fn ostrelda_commit}";
// Longest value text and byte dump of an error-table-2 row.
constexpr size_t kMaxShownValueBytes = 64000;

// Compiled once, on first use, as a function-local static. The pattern is case-insensitive and
// lets dot match newlines. It takes an optional database qualifier, a table name that is plain or
// double-quoted with doubled quotes inside, an optional column list, an optional VALUES, then
// parentheses holding only whitespace, question marks and commas, and an optional semicolon.
// construct applies it with PartialMatch.
const re2::RE2& insertValuesPattern() {
  static const re2::RE2 re(
      R"re((?is)\s*INSERT\s+INTO\s+(?:([^"][^\s.]*|"(?:""|[^"])*")\s*\.\s*)?([^"][^\s]*|"(?:""|[^"])*")\s*(?:\((.*)\))?\s*(?:VALUES)?\s*\([\s?,]+\)\s*(?:;\s*)?)re");
  return re;
}

// "%08x" of a row number: the literal of the error-table queries.
std::string rowLiteral(uint32_t uRow) { return fmt::format("{:08x}", uRow); }

// A per-row text of the error tables: the fixed head and the message, no
// call chain (a report of thousands of rows stays readable and small).
std::string rowErrorText(uint32_t uSession, std::string_view sSource, int64_t nCode, std::string_view sMessage) {
  // For example, session 7, source "Ostrelda SQL Driver", code 519 and message M give "[Version v]
  // [Session 7] [Ostrelda SQL Driver] [Error 519] M", where v is getVersionNumber().
  return fmt::format("[Version {}] [Session {}] [{}] [Error {}] {}", getVersionNumber(), uSession, sSource, nCode,
                     sMessage);
}

// The default text form of a plain value.
std::string valueText(const sql::Value& v) {
  // A NULL reads "<nil>". Kinds not listed here, bytes among them, read "<value>";
  // selectBrimFillErrorTable2 dumps byte values itself before it would reach this. A double uses
  // fmt's default form.
  switch (v.kind()) {
    case sql::ValueKind::Null: return "<nil>";
    case sql::ValueKind::Bool: return *v.as<bool>() ? "true" : "false";
    case sql::ValueKind::Int8: return std::to_string(*v.as<int8_t>());
    case sql::ValueKind::Int16: return std::to_string(*v.as<int16_t>());
    case sql::ValueKind::Int32: return std::to_string(*v.as<int32_t>());
    case sql::ValueKind::Int64: return std::to_string(*v.as<int64_t>());
    case sql::ValueKind::Double: return fmt::format("{}", *v.as<double>());
    case sql::ValueKind::Text: return *v.as<std::string>();
    default: return "<value>";
  }
}

}  // namespace

// m_appCon refers to the connection the request points to, so that connection must outlive the
// manager; the environment is owned.
brimFillManagerBase::brimFillManagerBase(BrimFillRequest req, std::unique_ptr<BrimFillEnvironment> env)
    : m_req(std::move(req)), m_appCon(*m_req.pAppCon), m_env(std::move(env)) {}

brimFillManagerBase::~brimFillManagerBase() = default;

// A code of 0 means an error with no code. Errors made here are tied to the application
// connection, not to a bulk session.
Error brimFillManagerBase::appError(int nCode, std::string sMessage) const {
  if (nCode == 0) return m_appCon.makeDriverError(Error(), "{}", sMessage);
  return m_appCon.makeDriverErrorCode(Error(), nCode, "{}", sMessage);
}

// Attributed to the control session once it is open, else to the application session, so the
// report names the session the load actually runs on.
Error brimFillManagerBase::controlError(int nCode, std::string sMessage) const {
  const uint32_t uSession = m_controlSession ? m_controlSession->sessionNumber() : m_appCon.sessionNumber();
  if (nCode == 0) return makeSessionDriverErrorText(uSession, Error(), sMessage);
  return makeSessionDriverErrorCodeText(uSession, Error(), nCode, sMessage);
}

// In strict mode a refusal is a hard error. In try mode it becomes a warning and returns no error,
// so callers go on and look at the warning lists instead. The warning code is 527 for a bound-type
// refusal and the refusal code plus 16 otherwise, so 505 gives 521. Bound-type warnings wait in
// their own list until checkRows has chosen the USING types.
Error brimFillManagerBase::refuse(int nCode, std::string sMessage) {
  if (!m_req.bTryBrimFill) return appError(nCode, std::move(sMessage));
  const int nWarning = nCode == kRefuseBoundType ? 527 : nCode + 16;
  std::string sWarning = m_env->warning(nullptr, nWarning, sMessage);
  (nCode == kRefuseBoundType ? m_asWarningsAtTypeCast : m_asWarnings).push_back(std::move(sWarning));
  return Error();
}

// ---- construction ----

Error brimFillManagerBase::construct(const sql::ContextPtr& ctx) {
  // Both flags must be set; either one missing refuses with 504 before the statement is prepared.
  if (!m_req.bWantSIP || !m_req.bSendSIP) {
    return refuse(504, "Cannot BrimFill because StatementInfo parcel support is not available");
  }
  // A failed prepare is a real error even in try mode; only the checks after it can be refused
  // softly.
  Result<BrimFillPrepared> prepared = m_req.prepare(ctx);
  if (!prepared) return prepared.error();
  m_aParams = std::move(prepared->aParams);
  // The parameters are kept even when the statement is refused, and any activity type other than 2
  // is refused as not an INSERT.
  if (prepared->uActivityType != 2) return refuse(505, "Cannot BrimFill because statement is not an INSERT");
  if (prepared->bSecondStatement) return refuse(506, "Cannot BrimFill a multi-statement request");
  if (m_aParams.empty()) return refuse(507, "Cannot BrimFill because no metadata is available");
  if (!re2::RE2::PartialMatch(m_req.sNativeSQL, insertValuesPattern())) {
    return refuse(508, "Cannot BrimFill because the INSERT statement does not match the required syntax");
  }
  // The first parameter's database and object name the target table; the error tables below take
  // the same object name.
  const BrimFillColumn& first = m_aParams.front();
  m_sTableName = quoteIdentifier(first.M_sDatabaseName) + "." + quoteIdentifier(first.M_sObjectName);
  // This is a check only: each column's own cooked type stands in for bound values, and the chosen
  // USING types are not kept. The real choice is made on the first execute, in
  // chooseUsingInsertText.
  if (Error err = chooseColumnTypes()) return err;
  // Only refusals other than the bound-type one land in m_asWarnings. A try-mode refusal of that
  // kind stops construction here, leaving no error-table names and no BEGIN LOADING text.
  if (!m_asWarnings.empty()) return Error();  // refused in try mode
  const std::string& sDatabase =
      m_req.sErrorTableDatabase.empty() ? first.M_sDatabaseName : m_req.sErrorTableDatabase;
  // Each name is the object name plus its suffix, quoted as one identifier; object Orders with
  // suffix _E1 becomes the quoted database, a dot, then the quoted Orders_E1.
  m_sTableNameErr1 = quoteIdentifier(sDatabase) + "." + quoteIdentifier(first.M_sObjectName + m_req.sErrorTable1Suffix);
  m_sTableNameErr2 = quoteIdentifier(sDatabase) + "." + quoteIdentifier(first.M_sObjectName + m_req.sErrorTable2Suffix);
  // Sent at the start of the load, handed to sessionCount, and sent again by abortBrimFill to take
  // over a pending load on fresh sessions.
  m_sBeginLoading =
      "BEGIN LOADING " + m_sTableName + " ERRORFILES " + m_sTableNameErr1 + ", " + m_sTableNameErr2 + " WITH INTERVAL";
  return Error();
}

// True when the server's configured maximum USING data size calls for the small-row rules, which
// cap a row at kMaxUsingRowSize.
bool brimFillManagerBase::smallRows() const {
  return smallUsingRows(m_appCon.serverConfig().M_uMaxUsingDataSizeInBytes);
}

// Starts from the fixed size of p fields and the appended RowNumber. The first column without a
// USING type refuses with that column's own refusal code and text.
Error brimFillManagerBase::chooseColumnTypes() {
  uint64_t uSize = initialUsingRowSize(m_aParams.size());
  for (size_t i = 0; i < m_aParams.size(); ++i) {
    const BrimFillColumn& col = m_aParams[i];
    const UsingTypeChoice choice = chooseUsingType(int(i + 1), col, columnBoundType(col.M_uCookedDataType),
                                                   col.M_uByteCount, uSize, smallRows());
    if (choice.sUsingType.empty()) return refuse(choice.nRefusalCode, choice.sRefusal);
  }
  // The 64000-byte total applies only under small rows; with larger rows, only the per-request
  // room checked in checkRowFits limits a row.
  if (smallRows() && uSize > kMaxUsingRowSize) {
    return refuse(509, fmt::format("Cannot BrimFill because the potential row data size of {} bytes exceeds 64000 bytes",
                                   uSize));
  }
  return Error();
}

// uLSN is written only when sessions are open and the control session exists; otherwise the call
// returns false and leaves it alone.
bool brimFillManagerBase::controlSessionLSN(uint32_t& uLSN) const {
  if (!m_bConnected || !m_controlSession) return false;
  uLSN = m_controlSession->logonSequenceNumber();
  return true;
}

// ---- sessions ----

Error brimFillManagerBase::connectBrimFill(const sql::ContextPtr& ctx) {
  // m_bConnected is set before anything opens, so the closeBrimFill after a partial failure closes
  // whatever sessions did open.
  if (m_bConnected) return Error();
  m_bConnected = true;
  // Every failure inside the lambda falls through to one cleanup below, whichever session failed
  // to open.
  Error err = [&]() -> Error {
    // The control session must open first: its logon sequence number is passed to each extra-SQL
    // and data session opened after it.
    Result<std::unique_ptr<BrimFillSession>> control = m_env->openSession(BrimFillRole::Control, 0);
    if (!control) return control.error();
    m_controlSession = std::move(control).value();
    const uint32_t uLSN = m_controlSession->logonSequenceNumber();
    Result<std::unique_ptr<BrimFillSession>> extra = m_env->openSession(BrimFillRole::ExtraSql, uLSN);
    if (!extra) return extra.error();
    m_ostvCon = std::move(extra).value();
    std::optional<LoadRequest> failed;
    // sessionCount may itself run a request on the control session. When it fails that way, failed
    // carries the request's name and end, so the failure becomes the call's record like any other
    // request's.
    Result<uint32_t> count = m_env->sessionCount(*m_controlSession, m_req.uSessions, m_sBeginLoading,
                                                 m_asWarnings, ctx, failed);
    if (!count && failed) return recordFailure(count.error(), std::move(failed->end), failed->sName);
    if (!count) return count.error();
    // A count of zero cannot carry rows, so it fails the connection instead of opening no data
    // sessions.
    if (*count == 0) {
      return appError(0, "Cannot BrimFill because the session count is 0");
    }
    for (uint32_t i = 0; i < *count; ++i) {
      Result<std::unique_ptr<BrimFillSession>> data = m_env->openSession(BrimFillRole::Data, uLSN);
      if (!data) return data.error();
      m_brimfillCon.push_back(std::move(data).value());
    }
    // One slot per data session: the row count of the request it has in flight, 0 when none.
    m_auOwed.assign(m_brimfillCon.size(), 0);
    return Error();
  }();
  // The error of the failed step comes first, followed by any error from closing the sessions
  // already opened.
  if (err) return chainErrors(err, closeBrimFill());
  return Error();
}

// Closes the extra-SQL session, the data sessions, then the control session. It goes on past
// failures, chaining every error, and clears the session state whatever the closes answer. It does
// nothing when nothing is connected.
Error brimFillManagerBase::closeBrimFill() {
  if (!m_bConnected) return Error();
  Error err;
  if (m_ostvCon) err = chainErrors(err, m_ostvCon->close());
  for (auto& pData : m_brimfillCon) {
    if (pData) err = chainErrors(err, pData->close());
  }
  if (m_controlSession) err = chainErrors(err, m_controlSession->close());
  m_bConnected = false;
  m_ostvCon.reset();
  m_controlSession.reset();
  m_brimfillCon.clear();
  m_auOwed.clear();
  m_apParcels.clear();
  return err;
}

// Resets only the per-load state: sessions, the chosen USING fields and the USING INSERT text are
// kept for the next load.
void brimFillManagerBase::resetLoadState() {
  m_bBrimfilling = false;
  m_uNumTotalRowsSent = 0;
  m_nCurrentRowNumber = 0;
  m_bCheckBrimfillErrorTable2 = false;
  m_bFailed = false;
  m_nBrimFillConIndex = 0;
}

// ---- the one door of the job's requests, and the load's record ----

brimFillManagerBase::UndoScope::UndoScope(brimFillManagerBase& job, const sql::ContextPtr& ctxRequest)
    : m_job(job), m_ctx(ctxRequest), m_bWasUndoing(job.m_bUndoing), m_uBoundBefore(job.m_uAnswerBound) {
  // A load is never left half done because the request ran out of time or
  // was cancelled, before its undo began or while it runs, whatever began
  // it: an undo is cleanup, bounded by its own time alone; nor does it wait
  // longer for an answer than a shutdown exchange does. A nested scope
  // runs under the outer one's context.
  if (!job.m_bUndoing) {
    // The undo context has no parent, so a timeout or cancel of the request that led to it cannot
    // cut the undo short; kUndoTimeout alone bounds it.
    std::tie(m_ctx, m_cancel) = sql::Context::WithTimeout(nullptr, kUndoTimeout);
    // While undoing, each answer is awaited for at most the connection's shutdown-exchange time,
    // in whole units of its count. answerBoundError reports that number as seconds.
    job.m_uAnswerBound = uint32_t(job.m_appCon.shutdownExchangeTimeout().count());
  }
  job.m_bUndoing = true;
}

// Restores the flags of the enclosing scope, so an inner scope leaves an outer undo running, and
// cancels the timeout only when this scope created it.
brimFillManagerBase::UndoScope::~UndoScope() {
  m_job.m_bUndoing = m_bWasUndoing;
  m_job.m_uAnswerBound = m_uBoundBefore;
  if (m_cancel) m_cancel();
}

// Keeps only the first failed request of a call, and none while undoing, so the record names what
// first went wrong and not the cleanup after it. The error passes through unchanged.
Error brimFillManagerBase::recordFailure(Error err, RequestEnd end, std::string_view sName, bool bEndsLoad) {
  if (!m_bUndoing && !m_failed) m_failed = LoadRequest{std::string(sName), std::move(end), bEndsLoad};
  return err;
}

// The first interruption of a call is kept for the load record, except during an undo, whose own
// context ended it.
Error brimFillManagerBase::noteInterruption(const sql::ContextPtr& ctx) {
  Error err = m_appCon.makeInterruptError(ctx->Err(), false);
  if (!m_bUndoing && !m_errInterrupt) m_errInterrupt = err;
  return err;
}

// Each public call starts with a clean record: the failed request and the interruption of an
// earlier call must not show in this one's report.
void brimFillManagerBase::beginCall(LoadCall call) {
  m_call = call;
  m_failed.reset();
  m_errInterrupt = Error();
}

// The error is returned unchanged when the bound context is the caller's own context, when it has
// not ended, or when the caller's context ended as well. Otherwise the answer bound alone ended
// the wait, and the error is wrapped with a text naming the request, the table and m_uAnswerBound.
Error brimFillManagerBase::answerBoundError(Error err, const BrimFillSession& session, const sql::ContextPtr& ctxAnswer,
                                            const sql::ContextPtr& ctx, std::string_view sName) const {
  if (ctxAnswer == ctx || !ctxAnswer->Ended() || (ctx && ctx->Ended())) return err;
  return makeSessionDriverErrorText(session.sessionNumber(), err,
                                    fmt::format("The Ostrelda Database did not answer the {} of the rollback of the "
                                                "bulk load of table {} within {} seconds",
                                                sName, m_sTableName, m_uAnswerBound));
}

// Runs the statement under the answer bound and recasts a timeout of that bound, but records
// nothing; executeCreateOrDrop uses it so that retried attempts do not become the load's record.
Result<uint64_t> brimFillManagerBase::exchangeRequest(BrimFillSession& session, const sql::ContextPtr& ctx,
                                                      std::string_view sText, std::string_view sName,
                                                      RequestEnd& end) {
  const RequestTimeLimit bound(m_uAnswerBound, ctx);
  Result<uint64_t> r = session.execute(bound.ctx, sText, end);
  if (r) return r;
  return answerBoundError(r.error(), session, bound.ctx, ctx, sName);
}

Error brimFillManagerBase::exchangeQuery(BrimFillSession& session, const sql::ContextPtr& ctx, std::string_view sText,
                                         std::string_view sName, const BrimFillSession::RowSink& onRow,
                                         RequestEnd& end) {
  const RequestTimeLimit bound(m_uAnswerBound, ctx);
  Error err = session.query(bound.ctx, sText, onRow, end);
  return err ? answerBoundError(std::move(err), session, bound.ctx, ctx, sName) : Error();
}

// The request's end is handed out before success is checked, so callers can ask answerNeverCame
// about a failed request as well.
Result<uint64_t> brimFillManagerBase::runRequest(BrimFillSession& session, const sql::ContextPtr& ctx,
                                                 std::string_view sText, std::string_view sName, bool bEndsLoad,
                                                 RequestEnd* pEnd) {
  RequestEnd end;
  Result<uint64_t> r = exchangeRequest(session, ctx, sText, sName, end);
  if (pEnd != nullptr) *pEnd = end;
  if (r) return r;
  return recordFailure(r.error(), std::move(end), sName, bEndsLoad);
}

Error brimFillManagerBase::runQuery(BrimFillSession& session, const sql::ContextPtr& ctx, std::string_view sText,
                                    std::string_view sName, const BrimFillSession::RowSink& onRow) {
  RequestEnd end;
  Error err = exchangeQuery(session, ctx, sText, sName, onRow, end);
  return err ? recordFailure(std::move(err), std::move(end), sName) : Error();
}

// With bRecord false a failure is returned unrecorded; sendRows passes false once an earlier error
// exists, so draining the other sessions cannot displace the first failure.
Result<uint64_t> brimFillManagerBase::receiveData(size_t i, const sql::ContextPtr& ctx, bool bRecord) {
  RequestEnd end;
  Result<uint64_t> count = m_brimfillCon[i]->receiveCount(ctx, end);
  if (count || !bRecord) return count;
  return recordFailure(count.error(), std::move(end), "data request");
}

// ---- start of loading ----

Error brimFillManagerBase::beginBrimFill(const sql::ContextPtr& ctx) {
  // Nothing to do without sessions, or when this load has already begun.
  if (!m_bConnected || m_bBrimfilling) return Error();
  // The abort of an unfinished earlier load, when it failed: the rows it
  // left in the table.
  LoadUndo earlier;
  Error err = [&]() -> Error {
    // m_bBrimfilling is false here, so the abort only probes the table. If a pending load locks
    // it, that earlier load is ended and its rows deleted before this load begins.
    earlier = abortBrimFill(ctx);
    if (earlier.err) return earlier.err;
    BrimFillSession& control = *m_controlSession;
    const auto run = [&](std::string_view sText, std::string_view sName, RequestEnd* pEnd = nullptr) -> Error {
      Result<uint64_t> r = runRequest(control, ctx, sText, sName, false, pEnd);
      return r ? Error() : r.error();
    };
    // The date form is set on the control session before loading begins; a failure here leaves
    // nothing of the load begun.
    if (Error e = run("{fn ostrelda_rpo(E)}SET SESSION DateForm = IntegerDate", "SET SESSION")) return e;
    RequestEnd begin;
    // A BEGIN LOADING sent and never answered may have taken effect, so it counts as begun for the
    // undo below; one answered with an error did not.
    if (Error e = run(m_sBeginLoading, "BEGIN LOADING", &begin)) {
      // Sent and never answered, it may have begun the load.
      m_bBrimfilling = answerNeverCame(begin);
      return e;
    }
    // Set before the remaining steps so that any of them failing undoes a load that did begin.
    m_bBrimfilling = true;
    // The load runs with autocommit off; endLoad and finishCommittedLoad turn it back on.
    if (Error e = run("{fn ostrelda_nativesql}{fn ostrelda_autocommit_off}", "commit mode")) return e;
    // The USING INSERT is sent on the control session; its text comes from chooseUsingInsertText,
    // which checkRows ran before this.
    if (Error e = run("{fn ostrelda_rpo(E)}" + m_sUsingInsertValues, "USING INSERT")) return e;
    // Error table 2 is read at an abort only once the USING INSERT was accepted; before that no
    // row can be there.
    m_bCheckBrimfillErrorTable2 = true;
    return Error();
  }();
  if (!err) return Error();
  // A load that its BEGIN LOADING began, or may have begun, is undone as a
  // failed execute's is (also after a cancel), and the error says so.
  // Before it nothing of the load has begun: the sessions close, and the
  // next execute readies the table again (an unfinished earlier load, or
  // error tables left behind, are taken care of then).
  if (m_bBrimfilling) return undoLoadAfter(err, ctx);
  // When the earlier load's abort failed, its facts about rows left in the table go into the
  // report together with this failure.
  LoadUndo closed;
  closed.err = closeBrimFill();
  if (earlier.err) {
    closed.left = earlier.left;
    closed.uRowsLeft = earlier.uRowsLeft;
    closed.bEarlierLoad = earlier.bEarlierLoad;
    closed.uSessionNumber = earlier.uSessionNumber;
  }
  return loadError(LoadStage::NotBegun, err, std::move(closed));
}

// ---- one execute ----

Error brimFillManagerBase::chooseUsingInsertText(const std::vector<bool>& abColumnNull,
                                                 const std::vector<BrimFillField>& aBound) {
  // Fixes the USING field of each column from the rows of the first execute, and with them the
  // USING INSERT text and the field list that every later execute must match.
  const size_t p = m_aParams.size();
  uint64_t uSize = initialUsingRowSize(p);
  std::vector<BrimFillField> aUsing(p);
  std::vector<std::string> asTypes(p);
  for (size_t i = 0; i < p; ++i) {
    const BrimFillColumn& c = m_aParams[i];
    BrimFillField& f = aUsing[i];
    // A column that had only NULLs in the rows read takes its declared type and byte count, since
    // no bound value says otherwise.
    if (abColumnNull[i]) {
      // Only NULLs so far: the column's own type decides.
      f.uType = columnBoundType(c.M_uCookedDataType);
      f.uByteCount = c.M_uByteCount;
    } else {
      f = aBound[i];
    }
    // Precision and scale always come from the column, whatever the bound values carried.
    f.uPrecision = c.M_uPrecision;
    f.uScale = c.M_uScale;
    UsingTypeChoice choice = chooseUsingType(int(i + 1), c, f.uType, f.uByteCount, uSize, smallRows());
    // In strict mode this is refuse's error. In try mode refuse logs a warning and nothing is
    // chosen: m_aUsing and the USING INSERT text stay as they were.
    if (choice.sUsingType.empty()) {
      if (Error err = refuse(choice.nRefusalCode, choice.sRefusal)) return err;
      return Error();
    }
    asTypes[i] = std::move(choice.sUsingType);
    f.uTextLimit = choice.uTextLimit;
  }
  // Unlike the refusals, an oversized row is a hard error here even in try mode, attributed to the
  // control session.
  if (smallRows() && uSize > kMaxUsingRowSize) {
    return controlError(
        509, fmt::format("Cannot BrimFill because the potential row data size of {} bytes exceeds 64000 bytes", uSize));
  }
  // Both are set together and only when every column has a type, so an empty m_aUsing still means
  // "not chosen yet".
  m_sUsingInsertValues = usingInsertText(asTypes);
  m_aUsing = std::move(aUsing);
  return Error();
}

// Builds the USING list, the column list and the VALUES list in one pass. For columns A and B of
// table T in database D, with q for quoteIdentifier: USING q(F_A) (type), q(F_B) (type),
// q(RowNumber) (INTEGER) INSERT INTO q(D).q(T) ( q(A), q(B) ) VALUES ( :q(F_A), :q(F_B) ).
// RowNumber is declared but never inserted; it rides at the end of each row's data, where the
// error-table queries read its last 4 bytes.
std::string brimFillManagerBase::usingInsertText(const std::vector<std::string>& asTypes) const {
  std::string U = "USING ", I = " INSERT INTO ", V = " VALUES ( ";
  for (size_t i = 0; i < m_aParams.size(); ++i) {
    const BrimFillColumn& c = m_aParams[i];
    if (i == 0) {
      I += quoteIdentifier(c.M_sDatabaseName) + "." + quoteIdentifier(c.M_sObjectName) + " ( ";
    } else {
      U += ", ";
      I += ", ";
      V += ", ";
    }
    U += quoteIdentifier("F_" + c.M_sName) + " (" + asTypes[i] + ")";
    I += quoteIdentifier(c.M_sName);
    V += ":" + quoteIdentifier("F_" + c.M_sName);
  }
  U += ", " + quoteIdentifier("RowNumber") + " (INTEGER)";
  I += " )";
  V += " )";
  return U + I + V;
}

// Checks a whole execute before anything is sent: the row count, the bound counts, the types and
// the sizes. It opens the row source that sendRows reads, and only on success advances the row
// numbers.
Error brimFillManagerBase::checkRows(std::vector<sql::Value>& aBindValues, uint64_t uRowsToSend) {
  const size_t p = m_aParams.size();
  // Row numbers are int32. With 2147483600 rows numbered and 100 more to send, only 47 numbers
  // remain, so the execute fails before any row is read.
  if (uint64_t(std::numeric_limits<int32_t>::max() - m_nCurrentRowNumber) < uRowsToSend) {
    return controlError(0, fmt::format("Cannot BrimFill {} more rows: the row numbers of the bulk load of table {} "
                                       "would pass {}",
                                       uRowsToSend, m_sTableName, std::numeric_limits<int32_t>::max()));
  }
  // A raw bind buffer reports a mismatch itself: a wrong column count is blamed on row 1,
  // otherwise on the other row it names with that row's count.
  if (const BindBufferRows* pRaw = bindBufferRowsOf(aBindValues)) {
    if (pRaw->nColumns != p || pRaw->nOtherRow != 0) {
      const bool bFirst = pRaw->nColumns != p;
      return controlError(513, fmt::format("Batched row {} actual bound parameter count {} differs from expected "
                                           "bound parameter count {}",
                                           bFirst ? 1 : pRaw->nOtherRow,
                                           bFirst ? pRaw->nColumns : pRaw->nOtherColumns, p));
    }
  } else if (m_bBatchInsert) {
    // Every batched row must have exactly p values; the first that differs is reported by its
    // 1-based position.
    const sql::Batch& batch = *aBindValues.front().as<sql::Batch>();
    for (size_t r = 0; r < batch.size(); ++r) {
      if (batch[r].size() != p) {
        return controlError(513, fmt::format("Batched row {} actual bound parameter count {} differs from expected "
                                             "bound parameter count {}",
                                             r + 1, batch[r].size(), p));
      }
    }
  } else if (aBindValues.size() != p) {
    return controlError(514, fmt::format("Actual bound parameter count {} differs from expected bound parameter count {}",
                                         aBindValues.size(), p));
  }
  // Any source left from a failed earlier execute is dropped before a new one opens.
  m_pSource.reset();
  Result<std::unique_ptr<BrimFillRowSource>> opened = m_req.openRows(aBindValues);
  if (!opened) return opened.error();
  m_pSource = std::move(opened).value();
  BrimFillRowSource& source = *m_pSource;
  // The source must agree with the counts checked above; a mismatch is reported as rows read of
  // rows expected.
  if (source.rowCount() != uRowsToSend || source.columnCount() != p) {
    return controlError(0, fmt::format("BrimFill read {} of {} rows", source.rowCount(), uRowsToSend));
  }
  m_aCells.assign(p, BrimFillCell());

  // The bound types: a column's type comes from its present values; NULLs
  // match any type. Every value is read (and so checked) before anything
  // is sent.
  const bool bFirst = m_aUsing.empty();
  std::vector<bool> abColumnNull(p, true);
  std::vector<BrimFillField> aBound(p);
  // The first data session's room is used as the room of every data session.
  const uint64_t uRoom = m_brimfillCon.front()->maxRowParcelBytes();
  // A plain buffer's column facts pass the whole buffer at once; when they
  // cannot, its rows are read one by one like any source's, so the error is
  // the one of the first row that fails.
  const BindBufferRows* pPlain = source.plainRows();
  // On the first execute a plain buffer's column facts always suffice. Later, plainRowsPass may
  // reject them, and the per-row loop then finds the exact failing row.
  const bool bChecked = pPlain != nullptr && pPlain->aColumns.size() == p &&
                        (bFirst ? plainBoundTypes(*pPlain, abColumnNull, aBound) : plainRowsPass(*pPlain, uRoom));
  source.rewind();
  // Runs only when the fast check did not settle the rows; every value is read, so an unreadable
  // row fails here and not halfway through sending.
  for (size_t r = 0; r < uRowsToSend && !bChecked; ++r) {
    if (Error err = source.next(m_aCells)) return err;
    for (size_t i = 0; i < p; ++i) {
      const BrimFillCell& cell = m_aCells[i];
      if (!cell.bPresent) continue;
      BrimFillField& f = aBound[i];
      const uint64_t uBytes = cell.bytes().size();
      // On the first execute the first present value of a column sets its type and later rows must
      // match it; afterwards the chosen USING type rules. A column bound Int32 in row 1 and Int64
      // in row 2 fails with 515 on row 2.
      const uint16_t uWant = bFirst ? (abColumnNull[i] ? cell.uType : f.uType) : m_aUsing[i].uType;
      if (cell.uType != uWant) {
        return controlError(515, fmt::format("Bound parameter {} type {} ({}) differs from expected type {} ({})",
                                             i + 1, dataTypeInfo(cell.uType).sTypeName, cell.uType,
                                             dataTypeInfo(uWant).sTypeName, uWant));
      }
      if (abColumnNull[i]) {
        f.uType = cell.uType;
        f.uByteCount = uBytes;
        abColumnNull[i] = false;
      } else {
        // The column's byte count becomes its longest value; with values of 4, 10 and 7 bytes it
        // ends at 10.
        f.uByteCount = std::max(f.uByteCount, uBytes);
      }
    }
    // Later executes already know the encoding, so each row is checked against the field
    // capacities and the request room as it is read.
    if (!bFirst) {
      // The encoding is known: every row must fit its fields and an empty request.
      if (Error err = checkRowFits(r, {})) return err;
    }
  }
  // Only the first execute chooses the USING fields, after every row has been read.
  if (bFirst) {
    if (Error err = chooseUsingInsertText(abColumnNull, aBound)) {
      m_sUsingInsertValues.clear();
      return chainErrors(err, closeBrimFill());
    }
    // A try-mode bound-type refusal: its warnings join the others and the sessions close, so the
    // execute goes the ordinary way instead of a bulk load.
    if (!m_asWarningsAtTypeCast.empty()) {
      m_asWarnings.insert(m_asWarnings.end(), m_asWarningsAtTypeCast.begin(), m_asWarningsAtTypeCast.end());
      return closeBrimFill();
    }
    // The row plan encodes rows and measures them with the fields just chosen; the row sizes are
    // checked only once it exists.
    m_plan = BrimFillRowPlan(m_aUsing);
    if (Error err = checkRowSizes(source)) {
      // Nothing was sent: the next execute chooses the USING fields again.
      m_aUsing.clear();
      m_sUsingInsertValues.clear();
      return err;
    }
  }
  // Advanced only after every check passed, so a refused execute does not use up row numbers. From
  // 0, 3 rows bring it to 3, and executeInsert numbers them from 3 - 3 + 1 = 1.
  m_nCurrentRowNumber += int32_t(uRowsToSend);
  return Error();
}

// A column's letter of 0 means it had no present value and stays marked all-NULL; any other letter
// gives its type, and the column's longest value gives its byte count. It always returns true.
bool brimFillManagerBase::plainBoundTypes(const BindBufferRows& rows, std::vector<bool>& abColumnNull,
                                          std::vector<BrimFillField>& aBound) const {
  // One letter per column: its type, and the longest value its byte count.
  for (size_t i = 0; i < rows.aColumns.size(); ++i) {
    const BindBufferColumn& col = rows.aColumns[i];
    if (col.byLetter == 0) continue;
    abColumnNull[i] = false;
    aBound[i].uType = plainBindType(col.byLetter);
    aBound[i].uByteCount = col.uMaxBytes;
  }
  return true;
}

// A false answer is no error: the rows are then read one by one, which finds the failing row and
// reports it.
bool brimFillManagerBase::plainRowsPass(const BindBufferRows& rows, uint64_t uRoom) const {
  for (size_t i = 0; i < rows.aColumns.size(); ++i) {
    const uint8_t c = rows.aColumns[i].byLetter;
    if (c != 0 && plainBindType(c) != m_aUsing[i].uType) return false;
  }
  return m_plan.plainRowsFit(rows.aColumns, uRoom);
}

// The fast check covers the plain buffer's rows as a whole; otherwise each row is read into
// m_aCells and checked on its own.
Error brimFillManagerBase::checkRowSizes(BrimFillRowSource& source, std::span<const int32_t> anRowNumber) {
  const uint64_t uRoom = m_brimfillCon.front()->maxRowParcelBytes();
  if (const BindBufferRows* pPlain = source.plainRows(); pPlain != nullptr && m_plan.plainRowsFit(pPlain->aColumns, uRoom)) {
    return Error();
  }
  source.rewind();
  for (size_t r = 0; r < source.rowCount(); ++r) {
    if (Error err = source.next(m_aCells)) return err;
    if (Error err = checkRowFits(r, anRowNumber)) return err;
  }
  return Error();
}

// A failing row is named by its 1-based batch or row position, or by its record in the file when
// record numbers are given. Three texts distinguish the cases: a value that fits the field's
// carrying capacity but passes its declared byte count, a value too long for a text-limited
// VARCHAR field, and a value past what the field can carry. Then the whole row must fit one
// request's room.
Error brimFillManagerBase::checkRowFits(size_t r, std::span<const int32_t> anRowNumber) const {
  const auto rowName = [&]() {
    return anRowNumber.empty()
               ? fmt::format("{}row {}", m_bBatchInsert ? "batched " : "", r + 1)
               : fmt::format("record {} of file {}", int64_t(anRowNumber[r]) - m_nCurrentRowNumber, m_sRecordFile);
  };
  // A value longer than its field's length can count would be sent as
  // another value (and the rest of the row read as other fields).
  if (const size_t i = m_plan.overlongField(m_aCells); i != BrimFillRowPlan::npos) {
    const size_t n = m_aCells[i].bytes().size();
    const std::string_view sField = dataTypeInfo(m_aUsing[i].uType).sTypeName;
    if (n <= m_plan.fieldCapacity(i)) {
      return controlError(0, fmt::format("Cannot BrimFill {}: its value for column {} has {} bytes, where its {}({}) "
                                         "field holds {}",
                                         rowName(), quoteIdentifier(m_aParams[i].M_sName), n, sField,
                                         m_aUsing[i].uByteCount, m_aUsing[i].uByteCount));
    }
    if (const uint64_t uLimit = m_aUsing[i].uTextLimit; uLimit != 0) {
      return controlError(0, fmt::format("Cannot BrimFill {}: its value for column {} has {} bytes, more than the {} "
                                         "bytes of its VARCHAR({}) field, the longest text of a {} value",
                                         rowName(), quoteIdentifier(m_aParams[i].M_sName), n, uLimit, uLimit,
                                         m_aParams[i].M_sTypeName));
    }
    return controlError(0, fmt::format("Cannot BrimFill {}: its value for column {} has {} bytes, more than the {} "
                                       "bytes a {} field carries",
                                       rowName(), quoteIdentifier(m_aParams[i].M_sName), n, m_plan.fieldCapacity(i),
                                       sField));
  }
  const uint64_t uRoom = m_brimfillCon.front()->maxRowParcelBytes();
  if (const uint64_t uBytes = m_plan.parcelSize(m_aCells); uBytes > uRoom) {
    return controlError(0, fmt::format("Cannot BrimFill {}: its {} bytes do not fit one request of at most {} bytes "
                                       "of row data",
                                       rowName(), uBytes, uRoom));
  }
  return Error();
}

// Deals the rows round-robin over the data sessions. Each session has at most one send-only
// request in flight, and its count must be received before the next request goes. uAccepted sums
// the counts the sessions report back.
Error brimFillManagerBase::sendRows(const sql::ContextPtr& ctx, uint32_t uFirstRow, uint64_t& uAccepted,
                                    std::span<const int32_t> anRowNumber) {
  const size_t n = m_brimfillCon.size();
  BrimFillRowSource& source = *m_pSource;
  // The owed counts and the pending buffers of all sessions start empty, so nothing from a failed
  // earlier execute is sent again.
  std::fill(m_auOwed.begin(), m_auOwed.end(), 0);
  m_apParcels.clear();
  for (auto& pData : m_brimfillCon) {
    m_apParcels.push_back(&pData->pendingRows());
    m_apParcels.back()->clear();
  }

  Error err;
  // The answer of session i's request in flight; a failed one whose error
  // comes first is the load's record.
  auto receive = [&](size_t i) -> Error {
    const uint64_t uSent = std::exchange(m_auOwed[i], 0);
    Result<uint64_t> count = receiveData(i, ctx, !err);
    if (!count) return count.error();
    if (*count > uSent) {
      return controlError(0, fmt::format("The Ostrelda Database reported {} rows accepted of the {} rows sent on a "
                                         "BrimFill data session",
                                         *count, uSent));
    }
    uAccepted += *count;
    return Error();
  };
  // Sends session i's rows once its request in flight was answered.
  auto flush = [&](size_t i) -> Error {
    if (m_auOwed[i] != 0) {
      if (Error e = receive(i)) return e;
    }
    BrimFillSession& con = *m_brimfillCon[i];
    const uint64_t uRows = con.pendingRows().nRows;
    RequestEnd end;
    if (Error e = con.sendRows(ctx, end)) return recordFailure(e, std::move(end), "data request");
    m_auOwed[i] = uRows;
    return Error();
  };

  // Room for a row of nBytes in session i's request: the request is sent
  // first when the row would pass its flush size.
  auto makeRoom = [&](size_t i, size_t nBytes) -> Error {
    BrimFillParcels& b = *m_apParcels[i];
    if (b.nRows != 0 && (nBytes > b.room() || b.nEnd + nBytes > b.nFlushAt)) {
      if (Error e = flush(i)) return e;
    }
    if (nBytes > b.room()) {
      return controlError(0, fmt::format("A BrimFill data session has room for {} of the {} bytes of a row", b.room(),
                                         nBytes));
    }
    return Error();
  };

  source.rewind();
  const size_t nRows = source.rowCount();
  // Dealing continues where the last execute stopped. With 3 sessions, index 2 and 5 rows, the
  // rows go to sessions 2, 0, 1, 2, 0, and the next index is (2 + 5) % 3 = 1.
  size_t iSession = m_nBrimFillConIndex;
  // The rows of a plain buffer go straight from it into the requests. No
  // row's parcel passes nBound, so a row's exact size is only needed where
  // it could decide a request's end. With DEBUG on every row is read as
  // cells, so that the values dealt can be logged.
  const bool bDebug = (m_appCon.logMask() & kLogDebug) != 0;
  // Only without record numbers and with debug logging off are a plain buffer's rows copied
  // straight in; otherwise every row is read into cells.
  const BindBufferRows* pPlain = anRowNumber.empty() && !bDebug ? source.plainRows() : nullptr;
  const size_t nBound = pPlain != nullptr ? m_plan.plainParcelBound(pPlain->aColumns) : 0;
  // The fast path needs a bound on every row's size that fits a standard parcel; otherwise rows
  // are measured one by one.
  if (pPlain != nullptr && nBound <= BrimFillRowPlan::kMaxStandardParcelBytes) {
    const uint8_t* q = pPlain->aby.data();
    BrimFillParcels* const* const apParcels = m_apParcels.data();
    for (size_t r = 0; r < nRows; ++r) {
      BrimFillParcels& b = *apParcels[iSession];
      // Within nBound of the flush size or the limit: the row's own size decides.
      if (b.nEnd + nBound > std::min(b.nFlushAt, b.nLimit)) {
        if ((err = makeRoom(iSession, m_plan.plainParcelSize(q)))) break;
      }
      // encodePlain returns the bytes it wrote, and the row number is the execute's first row plus
      // the row's place in it.
      b.nEnd += m_plan.encodePlain(q, int32_t(uFirstRow + r), b.data() + b.nEnd);
      ++b.nRows;
      if (++iSession == n) iSession = 0;
    }
  } else {
    for (size_t r = 0; r < nRows; ++r) {
      if ((err = source.next(m_aCells))) break;
      const size_t nBytes = m_plan.parcelSize(m_aCells);
      if ((err = makeRoom(iSession, nBytes))) break;
      BrimFillParcels& b = *m_apParcels[iSession];
      const int32_t nRowNumber = anRowNumber.empty() ? int32_t(uFirstRow + r) : anRowNumber[r];
      m_plan.encode(m_aCells, nRowNumber, b.data() + b.nEnd);
      b.nEnd += nBytes;
      ++b.nRows;
      if (bDebug) logDealtRow(iSession, nRowNumber);
      if (++iSession == n) iSession = 0;
    }
  }
  // After a failure no more requests are sent, but the sessions with requests in flight are still
  // drained below.
  for (size_t i = 0; i < n && !err; ++i) {
    if (m_brimfillCon[i]->pendingRows().nRows != 0) err = flush(i);
  }
  // Every session with a request in flight owes an answer: read them all,
  // also after a failure, so that no session is left a response behind.
  for (size_t i = 0; i < n; ++i) {
    if (m_auOwed[i] != 0) err = chainErrors(err, receive(i));
    m_brimfillCon[i]->pendingRows().clear();
  }
  // Moves on by the count of rows dealt, even after a failure, taken modulo the session count.
  m_nBrimFillConIndex = (m_nBrimFillConIndex + nRows) % n;
  return err;
}

// Logs each dealt row field by field, then the appended RowNumber as one more INTEGER field; it is
// called only when debug logging is on.
void brimFillManagerBase::logDealtRow(size_t iSession, int32_t nRowNumber) const {
  const uint64_t uMask = m_appCon.logMask();
  for (size_t i = 0; i < m_aCells.size(); ++i) {
    // A NULL goes as a NULL of its field's type.
    const BrimFillCell& c = m_aCells[i];
    const uint16_t uType = c.bPresent ? c.uType : m_aUsing[i].uType;
    OST_DEBUG_LOG(uMask, "BrimFill {} data session {} value {}: {} ({}){}", m_sTableName, iSession, i + 1,
                  dataTypeInfo(uType).sTypeName, uType, c.bPresent ? "" : " NULL");
  }
  OST_DEBUG_LOG(uMask, "BrimFill {} data session {} value {}: INTEGER (496) appended RowNumber {}", m_sTableName,
                iSession, m_aCells.size() + 1, nRowNumber);
}

// Logs the chosen USING fields when debug logging is on, ending with the RowNumber field that
// follows the columns.
void brimFillManagerBase::logBindMetadata() const {
  const uint64_t uMask = m_appCon.logMask();
  if ((uMask & kLogDebug) == 0) return;
  for (size_t i = 0; i < m_aUsing.size(); ++i) {
    const BrimFillField& f = m_aUsing[i];
    OST_DEBUG_LOG(uMask, "BrimFill {} bind metadata {}: {} ({}) byte count {} precision {} scale {}", m_sTableName,
                  i + 1, dataTypeInfo(f.uType).sTypeName, f.uType, f.uByteCount, f.uPrecision, f.uScale);
  }
  OST_DEBUG_LOG(uMask, "BrimFill {} bind metadata {}: INTEGER (496) byte count 4 appended RowNumber", m_sTableName,
                m_aUsing.size() + 1);
}

// The steps run in this order: check the input, start the call's record, refuse after a kept
// failure, connect, check every row, begin loading, send the rows, then finish. Nothing reaches
// the table before checkRows has read every value.
Error brimFillManagerBase::executeInsert(uint64_t* pActivityCount, std::vector<sql::Value>& aBindValues,
                                         const sql::ContextPtr& ctx) {
  const bool bAutoCommit = m_appCon.autoCommit();
  // With autocommit on, the flag is set whatever this execute does next.
  if (bAutoCommit) m_bSaveErrorsWarnings = true;
  if (aBindValues.empty()) return appError(512, "No bound parameter values specified");
  const BindBufferRows* pRaw = bindBufferRowsOf(aBindValues);
  // A raw bind buffer or a batch value makes the execute a batch; the row count comes from the
  // buffer, from the batch size, or is 1.
  m_bBatchInsert = pRaw != nullptr || aBindValues.front().kind() == sql::ValueKind::Batch;
  const uint64_t uRowsToSend =
      pRaw != nullptr ? pRaw->nRows : m_bBatchInsert ? aBindValues.front().as<sql::Batch>()->size() : 1;
  if (m_bBatchInsert && uRowsToSend == 0) return appError(500, "Empty batch contains no rows");
  beginCall(LoadCall::Execute);
  if (Error err = refuseAfterFailure()) return err;
  if (Error err = connectBrimFill(ctx)) return loadError(LoadStage::NotBegun, err);
  Error errRows = checkRows(aBindValues, uRowsToSend);
  // A try-mode bound-type refusal ends the execute here with no error, after closing the sessions
  // in checkRows.
  if (errRows || !m_asWarningsAtTypeCast.empty()) {
    m_pSource.reset();
    return errRows;
  }
  // The execute's first row number follows the numbers checkRows just advanced past; from 10 rows
  // numbered, an execute of 5 rows ends at 15 and starts at 11.
  const uint32_t uFirstRow = uint32_t(m_nCurrentRowNumber - int32_t(uRowsToSend) + 1);
  // Only the first execute of a load begins it; later executes add rows to the same load.
  if (!m_bBrimfilling) {
    if (Error err = beginBrimFill(ctx)) {
      m_pSource.reset();
      return err;
    }
  }

  // From here on the table holds rows of this load.
  logBindMetadata();
  uint64_t uAccepted = 0;
  Error err = sendRows(ctx, uFirstRow, uAccepted);
  m_pSource.reset();
  return finishExecute(std::move(err), pActivityCount, uRowsToSend, uAccepted, uFirstRow, ctx);
}

// After a failed execute outside autocommit, each later execute is refused until a commit or a
// rollback undoes the load.
Error brimFillManagerBase::refuseAfterFailure() {
  if (!m_bFailed) return Error();
  return loadError(LoadStage::Loading, Error(), LoadUndo(), 0, true);
}

// Checks what the data sessions refused, then either keeps the rows in the load or undoes it, and
// commits at once under autocommit.
Error brimFillManagerBase::finishExecute(Error err, uint64_t* pActivityCount, uint64_t uRowsToSend,
                                         uint64_t uAccepted, uint32_t uFirstRow, const sql::ContextPtr& ctx) {
  const bool bAutoCommit = m_appCon.autoCommit();
  // Rows sent but not accepted must show in error table 1. With 10 sent and 8 accepted, two rows
  // numbered from uFirstRow on are expected there before they are listed.
  if (!err && uAccepted < uRowsToSend && m_req.bManageErrorTables) {
    err = verifyBrimFillErrorTable1RowCount(uRowsToSend - uAccepted, uFirstRow, ctx);
    if (!err) err = selectBrimFillErrorTable1Rows(uRowsToSend, uAccepted, uFirstRow, ctx);
  }
  if (err) {
    // A retry of this execute must not find rows of it loaded.
    if (pActivityCount != nullptr) *pActivityCount = 0;
    // Under autocommit each execute is its own load, so a failure undoes the whole load at once.
    if (bAutoCommit) {
      m_bAlreadyAutoCommitted = true;
      return undoLoadAfter(err, ctx);
    }
    // Outside autocommit the load is kept but marked; the later commit undoes it, never keeping it
    // in part.
    m_bFailed = true;
    return loadError(LoadStage::Loading, err);
  }
  // Only accepted rows count toward END LOADING's expected total.
  m_uNumTotalRowsSent += uAccepted;
  if (pActivityCount != nullptr) *pActivityCount = uAccepted;
  if (bAutoCommit) {
    m_bAlreadyAutoCommitted = true;
    bool bCommitted = false;
    // Under autocommit each successful execute ends the load; the activity count drops to 0 unless
    // its rows were committed.
    Error errEnd = endLoad(ctx, bCommitted);
    if (!bCommitted && pActivityCount != nullptr) *pActivityCount = 0;
    return errEnd;
  }
  return Error();
}

// ---- error tables ----

Result<int64_t> brimFillManagerBase::countRows(BrimFillSession& con, const std::string& sQuery, std::string_view sName,
                                               const sql::ContextPtr& ctx) {
  int64_t nCount = 0;
  Error err = runQuery(con, ctx, sQuery, sName, [&](std::span<const std::string>, std::span<const sql::Value> aValues) {
    if (aValues.empty() || aValues[0].kind() != sql::ValueKind::Int64) {
      return controlError(0, "A BrimFill error-table count is not a 64-bit integer");
    }
    nCount = *aValues[0].as<int64_t>();
    return Error();
  });
  if (err) return err;
  return nCount;
}

// Error-table rows may show up late, so the count is repeated up to uErrorQueryCount times,
// uErrorQueryInterval milliseconds apart, until it equals the rows missing. The row numbers are
// compared as 4 bytes against the 8-digit hex literal; with big-endian bytes of fixed width this
// follows numeric order, so row 26 compares as '0000001a'xb.
Error brimFillManagerBase::verifyBrimFillErrorTable1RowCount(uint64_t uExpected, uint32_t uFirstRow,
                                                              const sql::ContextPtr& ctx) {
  const std::string sQuery = "{fn ostrelda_values_off}LOCKING " + m_sTableNameErr1 +
                             " FOR ACCESS SELECT CAST(COUNT(*) AS BIGINT) FROM " + m_sTableNameErr1 +
                             " WHERE CAST(SUBSTRING(DataParcel FROM BYTES(DataParcel) - 3 FOR 4) AS BYTE(4)) >= '" +
                             rowLiteral(uFirstRow) + "'xb";
  int64_t nCount = 0;
  // nCount starts at 0 and uExpected is at least 1 here, so the count is queried at least once.
  for (uint32_t uAttempt = 1; nCount < 0 || uint64_t(nCount) != uExpected; ++uAttempt) {
    if (uAttempt > m_req.uErrorQueryCount) {
      return makeSessionDriverErrorCodeText(
          m_ostvCon->sessionNumber(), Error(), 517,
          fmt::format("Expected row count {} but obtained row count {} from BrimFill error table {}", uExpected, nCount,
                      m_sTableNameErr1));
    }
    if (uAttempt > 1) {
      // wait returns true when the request's context ended; the call then fails as an
      // interruption.
      if (m_env->wait(ctx, std::chrono::milliseconds(m_req.uErrorQueryInterval))) return noteInterruption(ctx);
    }
    Result<int64_t> count = countRows(*m_ostvCon, sQuery, "count of error table " + m_sTableNameErr1, ctx);
    if (!count) return count.error();
    nCount = *count;
  }
  return Error();
}

// Lists the refused rows of this execute in row-number order, one error text each, with the
// message shaped by the source: a file's records, batched rows, or a single row.
Error brimFillManagerBase::selectBrimFillErrorTable1Rows(uint64_t uRowsToSend, uint64_t uAccepted, uint32_t uFirstRow,
                                                          const sql::ContextPtr& ctx) {
  const std::string sQuery =
      "{fn ostrelda_values_off}LOCKING " + m_sTableNameErr1 +
      " FOR ACCESS SELECT ErrorCode, ErrorFieldName, CAST(SUBSTRING(DataParcel FROM BYTES(DataParcel) - 3 FOR 4) AS "
      "BYTE(4)) AS RowNumber FROM " +
      m_sTableNameErr1 + " WHERE RowNumber >= '" + rowLiteral(uFirstRow) + "'xb ORDER BY RowNumber";
  std::vector<std::string> asTexts;
  const uint32_t uSession = m_ostvCon->sessionNumber();
  Error err = runQuery(*m_ostvCon, ctx, sQuery, "read of error table " + m_sTableNameErr1,
                       [&](std::span<const std::string>, std::span<const sql::Value> aValues) {
    if (aValues.size() < 3 || aValues[0].kind() != sql::ValueKind::Int32 ||
        aValues[2].kind() != sql::ValueKind::Bytes || aValues[2].as<sql::Bytes>()->size() != 4) {
      return controlError(0, "A row of BrimFill error table 1 has an unexpected form");
    }
    const int32_t nCode = *aValues[0].as<int32_t>();
    std::string sField;
    // The first two characters of ErrorFieldName are dropped; a value that is shorter or not text
    // leaves the field name empty.
    if (const std::string* ps = aValues[1].as<std::string>(); ps != nullptr && ps->size() >= 2) sField = ps->substr(2);
    const sql::Bytes& abyRow = *aValues[2].as<sql::Bytes>();
    // The 4 bytes are read big-endian, the same order the hex literal compares in.
    const uint32_t uRow = uint32_t(abyRow[0]) << 24 | uint32_t(abyRow[1]) << 16 | uint32_t(abyRow[2]) << 8 | abyRow[3];
    const std::string sPlace = m_sTableName + "." + quoteIdentifier(sField);
    std::string sMessage;
    if (!m_sRecordFile.empty()) {
      // RowNumbers of a file's rows are its record numbers above the execute's first row.
      const int64_t nRecord = int64_t(uRow) - int64_t(uFirstRow) + 1;
      sMessage = fmt::format("BrimFill failed to insert {} of {} rows of file {}. Record {} failed to insert because "
                             "of Ostrelda Database error {} in {}",
                             uRowsToSend - uAccepted, uRowsToSend, m_sRecordFile, nRecord, nCode, sPlace);
    } else if (m_bBatchInsert) {
      const int64_t nBatchRow = int64_t(uRow) - int64_t(uFirstRow) + 1;
      sMessage = fmt::format("BrimFill failed to insert {} of {} batched rows. Batched row {} failed to insert because "
                             "of Ostrelda Database error {} in {}",
                             uRowsToSend - uAccepted, uRowsToSend, nBatchRow, nCode, sPlace);
    } else {
      sMessage = fmt::format("BrimFill failed to insert row because of Ostrelda Database error {} in {}", nCode, sPlace);
    }
    asTexts.push_back(rowErrorText(uSession, "Ostrelda Database", nCode, sMessage));
    return Error();
  });
  if (err) return err;
  m_appCon.recordRequestErrors(m_req.sNativeSQL, std::move(asTexts));
  return Error();
}

// Reports the rows of error table 2 as errors after a committed or aborted load; an empty table,
// or a count at or below zero, adds nothing.
Error brimFillManagerBase::selectBrimFillErrorTable2(const sql::ContextPtr& ctx) {
  BrimFillSession& control = *m_controlSession;
  Result<int64_t> count = countRows(control,
                                    "{fn ostrelda_values_off}LOCKING " + m_sTableNameErr2 +
                                        " FOR ACCESS SELECT CAST(COUNT(*) AS BIGINT) FROM " + m_sTableNameErr2,
                                    "count of error table " + m_sTableNameErr2, ctx);
  if (!count) return count.error();
  if (*count <= 0) return Error();
  const int64_t nCount = *count;
  const uint32_t uSession = control.sessionNumber();
  std::vector<std::string> asTexts;
  int64_t nRow = 0;
  Error err = runQuery(
      control, ctx, "{fn ostrelda_values_off}LOCKING " + m_sTableNameErr2 + " FOR ACCESS SELECT * FROM " + m_sTableNameErr2,
      "read of error table " + m_sTableNameErr2,
      [&](std::span<const std::string> asNames, std::span<const sql::Value> aValues) {
        // Rows past kMaxErrorTable2Texts are still counted but not described; a single closing
        // text below then gives the count of rows read.
        if (++nRow > kMaxErrorTable2Texts) return Error();
        std::string sData;
        bool bAfterDump = false;
        for (size_t i = 0; i < aValues.size(); ++i) {
          // Each value normally starts on a new line, but one that follows a byte dump does not
          // get an extra line break.
          if (!bAfterDump) sData += '\n';
          const std::string& sName = i < asNames.size() ? asNames[i] : std::string();
          if (const sql::Bytes* pab = aValues[i].as<sql::Bytes>()) {
            // A byte value shows its full length, and at most kMaxShownValueBytes of it are
            // dumped; a text value is cut to the same length and says so.
            const size_t nShown = std::min(pab->size(), kMaxShownValueBytes);
            sData += fmt::format("{}: byte array length={} bytes, dump length={} bytes\n", sName, pab->size(), nShown);
            sData += hexDump(std::span<const uint8_t>(pab->data(), nShown));
            bAfterDump = true;
            continue;
          }
          const std::string sValue = valueText(aValues[i]);
          sData += sName + "=" + sValue.substr(0, kMaxShownValueBytes);
          if (sValue.size() > kMaxShownValueBytes) {
            sData += fmt::format(" (only showing string length {} of {})", kMaxShownValueBytes, sValue.size());
          }
          bAfterDump = false;
        }
        asTexts.push_back(rowErrorText(
            uSession, "Ostrelda SQL Driver", 519,
            fmt::format("A row count of {} was found in BrimFill table {}. A row count of 0 was expected. Row {} has "
                        "Unique Primary Index violation for data: {}",
                        nCount, m_sTableNameErr2, nRow, sData)));
        return Error();
      });
  if (err) return err;
  if (nRow > kMaxErrorTable2Texts) {
    asTexts.push_back(rowErrorText(uSession, "Ostrelda SQL Driver", 519,
                                   fmt::format("A row count of {} was found in BrimFill table {}; the first {} rows are "
                                               "reported",
                                               nRow, m_sTableNameErr2, kMaxErrorTable2Texts)));
  }
  // The rows the last execute's error table 1 listed stay listed before these.
  m_appCon.appendRequestErrors(m_req.sNativeSQL, std::move(asTexts));
  return Error();
}

// Repeats the statement up to kDropAttempts times while it fails with kErrDropRetry, waiting
// kDropRetryWait between attempts. A missing table counts as done, so a drop may be repeated
// safely. Only a failure that remains after the last attempt is recorded.
Error brimFillManagerBase::executeCreateOrDrop(BrimFillSession& con, const std::string& sDDL,
                                               const sql::ContextPtr& ctx) {
  Error err;
  RequestEnd end;
  for (int nAttempt = 1; nAttempt <= kDropAttempts; ++nAttempt) {
    Result<uint64_t> r = exchangeRequest(con, ctx, sDDL, sDDL, end);
    err = r ? Error() : r.error();
    if (!err || getErrorCode(err) != kErrDropRetry) break;
    if (m_env->wait(ctx, kDropRetryWait)) return chainErrors(noteInterruption(ctx), err);
  }
  if (!err || getErrorCode(err) == kErrTableMissing) return Error();
  return recordFailure(std::move(err), std::move(end), sDDL);
}

// Error table 2 is dropped only when the drop of error table 1 succeeded.
Error brimFillManagerBase::dropBrimFillErrorTables(const sql::ContextPtr& ctx) {
  if (Error err = executeCreateOrDrop(*m_controlSession, "DROP TABLE " + m_sTableNameErr1, ctx)) return err;
  return executeCreateOrDrop(*m_controlSession, "DROP TABLE " + m_sTableNameErr2, ctx);
}

// ---- end, abort, rollback ----

Error brimFillManagerBase::endBrimFill(const sql::ContextPtr& ctx) {
  // The commit of the application connection ends the load when one is running; without sessions
  // or a load it does nothing.
  beginCall(LoadCall::Commit);
  bool bCommitted = false;
  return endLoad(ctx, bCommitted);
}

// CHECKPOINT, commit and END LOADING run before the final commit, and a failure among them undoes
// the load. END LOADING's count is checked against the rows accepted. Suppose 1000 rows were
// accepted and END LOADING reports 997: that gives a warning of 3 duplicate or faulty rows, while
// a count above 1000 is an error.
Error brimFillManagerBase::endLoad(const sql::ContextPtr& ctx, bool& bCommitted) {
  bCommitted = false;
  if (!m_bConnected || !m_bBrimfilling) return Error();
  if (m_bFailed) {
    // The commit of a load whose execute failed: it is undone, never kept in
    // part.
    return loadError(LoadStage::Loading, Error(), undoLoad(ctx), 0, true);
  }
  BrimFillSession& control = *m_controlSession;
  // Up to the final commit none of the load's rows is committed: a failure
  // undoes the load.
  uint64_t uStored = 0;
  const auto run = [&](std::string_view sText, std::string_view sName, bool bEndsLoad = false) -> Result<uint64_t> {
    return runRequest(control, ctx, sText, sName, bEndsLoad);
  };
  Error err = [&]() -> Error {
    if (Result<uint64_t> r = run("{fn ostrelda_rpo(E)}CHECKPOINT LOADING END", "CHECKPOINT"); !r) return r.error();
    if (Result<uint64_t> r = run(kCommit, "commit"); !r) return r.error();
    Result<uint64_t> n = run(kEndLoading, "END LOADING", true);
    if (!n) return n.error();
    uStored = *n;
    if (*n > m_uNumTotalRowsSent) {
      return controlError(0, fmt::format("END LOADING of table {} reported a row count of {}, more than the {} rows "
                                         "accepted",
                                         m_sTableName, *n, m_uNumTotalRowsSent));
    }
    if (*n < m_uNumTotalRowsSent) {
      m_asWarnings.push_back(m_env->warning(
          &control, 518,
          fmt::format("Found {} duplicate or faulty row(s) while ending BrimFill of database table {}: expected a row "
                      "count of {}, got a row count of {}",
                      m_uNumTotalRowsSent - *n, m_sTableName, m_uNumTotalRowsSent, *n)));
    }
    return Error();
  }();
  if (err) return undoLoadAfter(err, ctx);
  // The final commit ends the load: once it took effect, the rows stay.
  if (Result<uint64_t> r = run(kCommit, "commit", true); !r) {
    return settleFailedCommit(r.error(), uStored, ctx, bCommitted);
  }
  // The rows are committed: nothing below may undo them, and a failure says
  // so, so that nobody loads them again.
  bCommitted = true;
  // A failure after the commit is reported with the rows committed, so they are not loaded again.
  Error e = finishCommittedLoad(ctx);
  return e ? loadError(LoadStage::Committed, e, LoadUndo(), uStored) : Error();
}

// Turns autocommit back on, then reports error table 2 and drops the error tables, but only when
// the mode change succeeded. The sessions close and the load state resets either way.
Error brimFillManagerBase::finishCommittedLoad(const sql::ContextPtr& ctx) {
  Error e;
  if (Result<uint64_t> r = runRequest(*m_controlSession, ctx, "{fn ostrelda_nativesql}{fn ostrelda_autocommit_on}",
                                      "commit mode");
      !r) {
    e = r.error();
  }
  if (!e && m_req.bManageErrorTables) {
    e = selectBrimFillErrorTable2(ctx);
    e = chainErrors(e, dropBrimFillErrorTables(ctx));
  }
  e = chainErrors(e, closeBrimFill());
  resetLoadState();
  return e;
}

Error brimFillManagerBase::settleFailedCommit(const Error& errCommit, uint64_t uStored, const sql::ContextPtr& ctxRequest,
                                              bool& bCommitted) {
  // The final commit may have taken effect before its answer was lost. The
  // table tells, seen from fresh sessions: a load still pending keeps it
  // locked, and only then is the load undone (the probe's abort); a readable
  // table holds the committed rows, which stay.
  LoadUndo undo;
  bool bLocked = false;
  {
    // The settling runs under the undo's own timeout and answer bound, whatever state the
    // request's context is in.
    const UndoScope scope(*this, ctxRequest);
    const sql::ContextPtr& ctx = scope.ctx();
    // With the load marked not running, a later abortBrimFill probes and ends it only if the table
    // is still locked.
    m_bBrimfilling = false;
    logCloseError(closeBrimFill());
    Error err = connectBrimFill(ctx);
    // The probe goes through fresh sessions: the old ones may be out of step after the lost
    // answer.
    if (!err) err = probeLocked(ctx, bLocked);
    // When the probe cannot run, it is unknown whether the rows stayed, and the undo says so.
    if (err) {
      undo.bRan = true;
      undo.bUnsettled = true;
      undo.err = err;
      logCloseError(closeBrimFill());
      resetLoadState();
    } else if (bLocked) {
      undo = abortBrimFill(ctx);
      logCloseError(closeBrimFill());
      resetLoadState();
    } else {
      bCommitted = true;
      undo.err = finishCommittedLoad(ctx);
    }
  }
  // The rows are in the table: the commit's error and any error of finishing are reported together
  // with the stored count.
  if (bCommitted) return loadError(LoadStage::Committed, chainErrors(errCommit, undo.err), LoadUndo(), uStored);
  return loadError(LoadStage::Loading, errCommit, std::move(undo));
}

// Every undo runs inside an UndoScope, and so gets its own time limit and answer bound.
LoadUndo brimFillManagerBase::undoLoad(const sql::ContextPtr& ctxRequest) {
  const UndoScope scope(*this, ctxRequest);
  return rollbackLoad(scope.ctx());
}

Error brimFillManagerBase::undoLoadAfter(const Error& errCause, const sql::ContextPtr& ctx) {
  return loadError(LoadStage::Loading, errCause, undoLoad(ctx));
}

// Collects the call, the stage, the first failed request, the interruption, the cause and the
// undo's outcome into one record; reportLoad turns it into the error the caller sees.
Error brimFillManagerBase::loadError(LoadStage stage, const Error& errCause, LoadUndo undo, uint64_t uRows,
                                     bool bFailedEarlier) const {
  LoadRecord rec;
  rec.uSessionNumber = m_controlSession ? m_controlSession->sessionNumber() : m_appCon.sessionNumber();
  rec.pVersion = m_appCon.versionText();
  rec.sTable = m_sTableName;
  rec.call = m_call;
  rec.bAutoCommit = m_appCon.autoCommit();
  rec.stage = stage;
  rec.bFailedEarlier = bFailedEarlier;
  rec.failed = m_failed;
  rec.errInterrupt = m_errInterrupt;
  rec.errCause = errCause;
  rec.uRowsCommitted = uRows;
  rec.undo = std::move(undo);
  return reportLoad(rec);
}

void brimFillManagerBase::logCloseError(const Error& err) const {
  if (err) OST_DEBUG_LOG(m_appCon.logMask(), "BrimFill {}: closing the sessions: {}", m_sTableName, err.text());
}

// The query never returns a row; what matters is whether the table can be read. kErrTableLocked
// means a pending load holds the table and is reported as locked, not as an error.
Error brimFillManagerBase::probeLocked(const sql::ContextPtr& ctx, bool& bLocked) {
  bLocked = false;
  RequestEnd end;
  const std::string_view sName = "probe of the table";
  Error err = exchangeQuery(*m_controlSession, ctx, "SELECT 1 FROM " + m_sTableName + " WHERE 1=2", sName,
                            [](std::span<const std::string>, std::span<const sql::Value>) { return Error(); }, end);
  if (err && getErrorCode(err) == kErrTableLocked) {
    bLocked = true;
    return Error();
  }
  return err ? recordFailure(std::move(err), std::move(end), sName) : Error();
}

// abortBrimFill passes true when the load was found by the probe, so the names of its requests
// show it was not this load.
std::string brimFillManagerBase::abortRequestName(std::string_view sName, bool bEarlier) {
  return bEarlier ? fmt::format("{} of an unfinished earlier load", sName) : std::string(sName);
}

// Ends a load and deletes its rows. While this load runs, fresh sessions take it over; otherwise
// the table is probed for a pending earlier load. The load is resumed with BEGIN LOADING, ended
// and committed, its rows deleted, and the error tables dropped.
LoadUndo brimFillManagerBase::abortBrimFill(const sql::ContextPtr& ctx) {
  LoadUndo undo;
  undo.bRan = true;
  // Without sessions nothing is ended, so bEnded stays false.
  if (!m_bConnected) return undo;
  bool bLocked = false;
  if (m_bBrimfilling) {
    // Fresh sessions take the load over; the old ones, which the failure may
    // have left out of step, are closed whatever their logoff answers.
    logCloseError(closeBrimFill());
    undo.err = connectBrimFill(ctx);
  } else {
    undo.err = probeLocked(ctx, bLocked);
  }
  if (undo.err) return undo;
  BrimFillSession& control = *m_controlSession;
  Error report;
  if (m_bBrimfilling || bLocked) {
    // The load ends with its rows committed in the table, and the DELETE
    // empties the table of them.
    uint64_t uCommitted = 0;
    const std::string sAutoCommitOn = "{fn ostrelda_nativesql}{fn ostrelda_autocommit_on}";
    // BEGIN LOADING is sent again so that the fresh control session takes the pending load over;
    // autocommit is switched off around END LOADING, whose count gives the rows then committed.
    const std::pair<std::string, std::string_view> aSteps[] = {
        {sAutoCommitOn, "commit mode"},
        {m_sBeginLoading, "BEGIN LOADING"},
        {"{fn ostrelda_nativesql}{fn ostrelda_autocommit_off}", "commit mode"},
        {std::string(kEndLoading), "END LOADING"},
        {std::string(kCommit), "commit"}};
    for (const auto& [sText, sName] : aSteps) {
      RequestEnd end;
      Result<uint64_t> r = runRequest(control, ctx, sText, abortRequestName(sName, bLocked), false, &end);
      if (!r) {
        // A commit whose answer was lost may have taken effect: the rows END
        // LOADING counted may be in the table for good.
        undo.err = r.error();
        // Only a lost answer to the commit, after END LOADING counted rows, means those rows may
        // be in the table for good.
        if (sText == kCommit && answerNeverCame(end) && uCommitted > 0) {
          noteRowsLeft(undo, !bLocked, uCommitted, RowsLeft::CommitLost);
        }
        return undo;
      }
      // END LOADING's row count is the number of rows the DELETE below must remove.
      if (sText == kEndLoading) uCommitted = *r;
    }
    Error err;
    RequestEnd deleteEnd;
    // With autocommit back on, the DELETE takes effect as soon as it is answered; error table 2 is
    // read first, and only for this load, once its USING INSERT was accepted.
    if (Result<uint64_t> r = runRequest(control, ctx, sAutoCommitOn, abortRequestName("commit mode", bLocked)); !r) {
      err = r.error();
    } else {
      if (m_bCheckBrimfillErrorTable2 && !bLocked && m_req.bManageErrorTables) {
        report = selectBrimFillErrorTable2(ctx);
      }
      if (Result<uint64_t> r2 = runRequest(control, ctx, "{fn ostrelda_rpo(E)}DELETE " + m_sTableName + " ALL",
                                           abortRequestName("DELETE", bLocked), false, &deleteEnd);
          !r2) {
        err = r2.error();
      }
    }
    // The DELETE's answer decides the report: after a lost answer the rows may have been removed,
    // after an answered failure they stay.
    if (err) {
      // The committed rows stay unless a DELETE whose answer was lost
      // removed them.
      undo.err = chainErrors(report, err);
      if (uCommitted > 0) {
        noteRowsLeft(undo, !bLocked, uCommitted, answerNeverCame(deleteEnd) ? RowsLeft::DeleteLost : RowsLeft::Stay);
      }
      return undo;
    }
  }
  // No load holds the table any more (or none did): what fails after this
  // leaves none of a load's rows in it.
  undo.err = chainErrors(report, dropBrimFillErrorTables(ctx));
  undo.bEnded = true;
  return undo;
}

// bOwnLoad false marks the rows as those of an earlier load that was found locked; the session is
// the control session when one is open.
void brimFillManagerBase::noteRowsLeft(LoadUndo& undo, bool bOwnLoad, uint64_t uRows, RowsLeft how) const {
  undo.left = how;
  undo.uRowsLeft = uRows;
  undo.bEarlierLoad = !bOwnLoad;
  undo.uSessionNumber = m_controlSession ? m_controlSession->sessionNumber() : m_appCon.sessionNumber();
}

// A connection with no load running counts as ended at once.
LoadUndo brimFillManagerBase::rollbackLoad(const sql::ContextPtr& ctx) {
  if (!m_bConnected || !m_bBrimfilling) {  // no load to end
    LoadUndo none;
    none.bRan = none.bEnded = true;
    return none;
  }
  LoadUndo undo = abortBrimFill(ctx);
  // Also after a failed abort the sessions are closed: one of them may be
  // lost, and the next execute of the request opens fresh ones.
  if (undo.err) {
    // After a failed abort the close's own errors are only logged, so the abort's error stays the
    // one reported.
    logCloseError(closeBrimFill());
  } else {
    undo.err = closeBrimFill();
  }
  resetLoadState();
  return undo;
}

// A rollback undoes a running load and always reports through loadError, whose record gives the
// undo's outcome.
Error brimFillManagerBase::rollbackBrimFill(const sql::ContextPtr& ctx) {
  beginCall(LoadCall::Rollback);
  return loadError(LoadStage::Loading, Error(), undoLoad(ctx));
}

}  // namespace ostrelda
