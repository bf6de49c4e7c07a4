// A bulk-load job: the rows of one parameterised INSERT loaded into an empty
// table over sessions of its own.
//
// newBrimFillManager checks that the request can be loaded (an INSERT of
// question marks into one table, with parameters, whose columns all have a
// USING type and whose rows fit the USING data limit) and returns the job;
// in try mode a refusal is a warning in getWarnings and no error. The job is
// kept by the connection under the request text and gets every execute of
// that INSERT (executeInsert): the first execute opens the sessions (control,
// extra SQL and the data sessions), chooses the USING types from the bound
// values, clears what an unfinished earlier load of the table left behind and
// begins loading; every execute reads its rows from a row source twice: once
// to check every row (types, and that it fits one request) before anything
// is sent, then to deal them round-robin over the data sessions with
// RowNumbers 1, 2, ... over the whole job, each row encoded straight into the
// request buffer of the session that takes it. Rows of a plain bind buffer
// are checked at once by the buffer's column facts (read one by one only
// when the facts cannot pass them) and encoded straight from the buffer. A full buffer is sent at once
// (send-only) after the answer of that session's previous request was read,
// so each session has at most one request in flight and the job holds one
// request buffer per session whatever the number of rows. When rows were
// refused they are reported from error table 1, under the request text for
// {fn ostrelda_get_errors}, in place of what the execute before recorded;
// the rows error table 2 lists at the end (or the undo) of the load are
// added after them. With DEBUG on, the job logs
// the bind metadata of each execute and the type of every value it deals
// out (with the appended RowNumber), never a value; with DEBUG off this
// costs one test of the log bit per execute. endBrimFill ends the load (checkpoint, END LOADING, error table 2,
// the drop of the error tables, close); rollbackBrimFill undoes it.
//
// Soundness rules kept beyond the statement sequence:
//   - a row that does not fit an empty data-session request, or with a
//     value longer than its field's length can count (65535 bytes for a
//     VARCHAR), fails the execute, naming the row (a file's record) and the
//     column, before anything of those rows is sent;
//   - once loading, a failed execute in autocommit mode rolls the load back
//     before its error is returned, also when a data session failed, and the
//     error says so; in manual-commit mode the job is marked failed and the
//     next commit rolls it back and reports that;
//   - the end undoes the load on a failure before its final commit; from
//     the final commit on nothing deletes the committed rows: a failure
//     afterwards is returned after a first line saying how many rows were
//     loaded and committed, and a failed final commit is settled by the
//     table (still locked: the load was not committed and is undone);
//   - the abort takes a load over on fresh sessions whatever the logoff of
//     the old ones answers; it ends the load with its rows committed and
//     then empties the table, and when that fails (or its answer is lost,
//     or the answer to the commit that ended the load) the error's first
//     line says how many committed rows stay (or may stay) in the table, to
//     be removed before the load is retried;
//   - a failure inside a round still reads the answers the other data
//     sessions owe (or closes the job when it cannot), so no session falls
//     out of step;
//   - zero data sessions is an error before BEGIN LOADING;
//   - a NULL matches any USING type; a column bound only with NULLs in the
//     first execute takes its USING type from the column;
//   - waits and data-session reads end when the request's context ends
//     (also the waits of the library's BT before a request of a session and
//     of the commit after it); an undo, whatever began it, runs under a
//     context of its own (kUndoTimeout) that no cancel of the request cuts,
//     where each answer is awaited at most as long as a shutdown exchange
//     of the application connection (request_timeout, else logon_timeout,
//     else 30 s);
//   - every request of the job's sessions goes through one door, which
//     writes the first that fails, with what became of it (RequestEnd), to
//     the load's record of the call, as the job writes the end of the
//     request's context that it finds between its requests; loadError puts
//     the record, how far the load came and what the undo came to in a
//     LoadRecord, from which the call's reporter (reportLoad, CallReport.h)
//     makes the call's error, whose first line, when no answer says what a
//     request did, says what became of the load;
//   - the report of error table 2 is capped;
//   - RowNumbers and counts never wrap silently.
// The job runs on the thread of the request that drives it; it has no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/bulk/BrimFillSessions.h"
#include "driver/bulk/BrimFillTypes.h"
#include "driver/request/BrimFillRequests.h"
#include "driver/request/BrimManagers.h"

namespace ostrelda {

// Largest number of error-table-2 rows reported as texts; one closing text
// gives the total beyond it.
inline constexpr int64_t kMaxErrorTable2Texts = 1000;
// Attempts and wait of a DROP TABLE the database refuses with 2631.
inline constexpr int kDropAttempts = 5;
inline constexpr std::chrono::seconds kDropRetryWait{5};
// The bound of an undo (it runs on after the request's context ended).
inline constexpr std::chrono::seconds kUndoTimeout{60};

class brimFillManagerBase : public brimFillManager {
 public:
  brimFillManagerBase(BrimFillRequest req, std::unique_ptr<BrimFillEnvironment> env);
  ~brimFillManagerBase() override;

  // The construction checks: statement information, the prepare request,
  // its activity type, a second statement, parameters, the INSERT's form,
  // USING types and row size. A try-mode refusal leaves a warning and
  // returns none.
  Error construct(const sql::ContextPtr& ctx);

  // ---- brimFillManager ----
  bool brimfilling() const override { return m_bBrimfilling; }
  Error rollbackBrimFill(const sql::ContextPtr& ctx) override;
  Error closeBrimFill() override;
  bool alreadyAutoCommitted() const override { return m_bAlreadyAutoCommitted; }
  Error endBrimFill(const sql::ContextPtr& ctx) override;
  Error executeInsert(uint64_t* pActivityCount, std::vector<sql::Value>& aBindValues,
                      const sql::ContextPtr& ctx) override;
  ostreldaConnection& getAppCon() const { return m_appCon; }
  bool controlSessionLSN(uint32_t& uLSN) const override;
  const std::vector<std::string>& getWarnings() const override { return m_asWarnings; }
  const std::vector<std::string>& getWarningsAtTypeCast() const override { return m_asWarningsAtTypeCast; }
  bool hadWarningsAtNew() const override { return m_bWarningsAtNew; }
  bool isBatchInsert() const override { return m_bBatchInsert; }
  bool isConnected() const override { return m_bConnected; }
  bool saveErrorsAndWarnings() const override { return m_bSaveErrorsWarnings; }
  void setFileImporter(std::shared_ptr<fileImporter>) override {}
  void setWarnings(std::vector<std::string> asWarnings) override { m_asWarnings = std::move(asWarnings); }
  void setWarningsAtNew(bool b) override { m_bWarningsAtNew = b; }

  // ---- facts for tests and log lines ----
  const std::string& tableName() const { return m_sTableName; }
  const std::string& beginLoadingText() const { return m_sBeginLoading; }
  const std::string& usingInsertText() const { return m_sUsingInsertValues; }
  size_t dataSessionCount() const { return m_brimfillCon.size(); }
  bool failed() const { return m_bFailed; }
  // Moves the RowNumber counter (tests of its limit).
  void skipRowNumbersForTest(int32_t n) { m_nCurrentRowNumber = n; }

 protected:
  // The construction step after the form checks: the USING type of every
  // column (a refusal per the mode) and the row-size limit.
  virtual Error chooseColumnTypes();
  // Whether the server limits a load row to kMaxUsingRowSize bytes.
  bool smallRows() const;
  // The USING INSERT text with asTypes[i] the USING type of parameter i.
  std::string usingInsertText(const std::vector<std::string>& asTypes) const;
  // Every row of source must fit its fields (no value longer than its
  // field's length counts) and an empty data-session request; a row that
  // does not is named by its number in the execute, or with anRowNumber
  // given (a file's rows), by its record.
  Error checkRowSizes(BrimFillRowSource& source, std::span<const int32_t> anRowNumber = {});
  // Row r of the execute (its cells in m_aCells) fits its fields and an
  // empty data-session request; named as checkRowSizes names it.
  Error checkRowFits(size_t r, std::span<const int32_t> anRowNumber) const;
  // Sends the rows of m_pSource round-robin over the data sessions, row r
  // with RowNumber uFirstRow + r, or anRowNumber[r] when given. A failed
  // data request whose error is the first one is the load's record.
  Error sendRows(const sql::ContextPtr& ctx, uint32_t uFirstRow, uint64_t& uAccepted,
                 std::span<const int32_t> anRowNumber = {});
  // DEBUG lines (the caller tests the bit for logDealtRow): the values of
  // the row in m_aCells dealt to a data session, its RowNumber appended; the
  // bind metadata of the execute's fields. Types only, never a value.
  void logDealtRow(size_t iSession, int32_t nRowNumber) const;
  void logBindMetadata() const;
  // The error of an execute after an earlier one failed, or none.
  Error refuseAfterFailure();
  // The end of an execute whose rows were sent (err: the first failure):
  // refused rows from error table 1, then the failure handling of the mode,
  // or the count and, in autocommit mode, the end of the load.
  Error finishExecute(Error err, uint64_t* pActivityCount, uint64_t uRowsToSend, uint64_t uAccepted,
                      uint32_t uFirstRow, const sql::ContextPtr& ctx);

  // ---- the one door of the job's requests, and the load's record ----
  // sText run on session under ctx (a query's rows go to onRow), each
  // answer awaited at most m_uAnswerBound seconds while an undo runs after
  // the request's context ended (a wait that bound ends fails naming it and
  // sName); end: what became of the request.
  Result<uint64_t> exchangeRequest(BrimFillSession& session, const sql::ContextPtr& ctx, std::string_view sText,
                                   std::string_view sName, RequestEnd& end);
  Error exchangeQuery(BrimFillSession& session, const sql::ContextPtr& ctx, std::string_view sText,
                      std::string_view sName, const BrimFillSession::RowSink& onRow, RequestEnd& end);
  // The same, where a failure is the load's record (recordFailure), named
  // sName (bEndsLoad: END LOADING); pEnd, when given, is told what became of
  // the request. A request whose failure the job takes as an answer (a DROP
  // retried, the probe's 2652) runs through the forms above and records
  // only the failure that stands.
  Result<uint64_t> runRequest(BrimFillSession& session, const sql::ContextPtr& ctx, std::string_view sText,
                              std::string_view sName, bool bEndsLoad = false, RequestEnd* pEnd = nullptr);
  Error runQuery(BrimFillSession& session, const sql::ContextPtr& ctx, std::string_view sText,
                 std::string_view sName, const BrimFillSession::RowSink& onRow);
  // The answer of data session i's request in flight (bRecord: a failure
  // may be the load's record, there being no earlier failure).
  Result<uint64_t> receiveData(size_t i, const sql::ContextPtr& ctx, bool bRecord);
  // A request that failed (end: what became of it) is the load's record
  // unless one is there or an undo runs; err is returned.
  Error recordFailure(Error err, RequestEnd end, std::string_view sName, bool bEndsLoad = false);
  // The request's context (ctx) has ended between the load's requests: the
  // interruption, which the load's record keeps unless an undo runs.
  Error noteInterruption(const sql::ContextPtr& ctx);
  // A call of the load begins (an execute, its commit, its rollback): its
  // record is empty.
  void beginCall(LoadCall call);
  // The error of a request of session under ctxAnswer, the answer bound
  // within ctx: err, or when that bound ended the wait, an error naming it
  // (with err as its cause).
  Error answerBoundError(Error err, const BrimFillSession& session, const sql::ContextPtr& ctxAnswer,
                         const sql::ContextPtr& ctx, std::string_view sName) const;
  // The scope of an undo (or the settling of a failed final commit): its
  // requests never become the load's record; they run under a context of
  // their own, which no cancel or time limit of the request ends, bounded
  // by kUndoTimeout, each answer awaited at most the application
  // connection's shutdown bound. Scopes nest (an inner one keeps the outer
  // one's context).
  class UndoScope {
   public:
    UndoScope(brimFillManagerBase& job, const sql::ContextPtr& ctxRequest);
    ~UndoScope();
    const sql::ContextPtr& ctx() const { return m_ctx; }
    UndoScope(const UndoScope&) = delete;
    UndoScope& operator=(const UndoScope&) = delete;

   private:
    brimFillManagerBase& m_job;
    sql::ContextPtr m_ctx;
    sql::CancelFunc m_cancel;
    bool m_bWasUndoing;
    uint32_t m_uBoundBefore;
  };

  Error refuse(int nCode, std::string sMessage);
  Error connectBrimFill(const sql::ContextPtr& ctx);
  Error beginBrimFill(const sql::ContextPtr& ctx);
  // The abort (the undo of a load, or of an unfinished earlier one): what it
  // came to (LoadUndo, CallRecord.h): its failure, the rows it left
  // committed in the table (or may have), and whether it ended the load
  // with none of its rows in the table (or found none to end), whatever
  // failed after that (the report of error table 2, the DROPs, the close).
  LoadUndo abortBrimFill(const sql::ContextPtr& ctx);
  // The end of the load; bCommitted: its rows were committed (whatever
  // failed after that, which the error then says).
  Error endLoad(const sql::ContextPtr& ctx, bool& bCommitted);
  // After the final commit: autocommit back on, the report of error table 2
  // and the drop of the error tables, the close; the first failure, or none.
  Error finishCommittedLoad(const sql::ContextPtr& ctx);
  // The final commit failed (the load's record): whether it took effect is
  // read from the table (locked: the load is still pending and is undone;
  // readable: committed).
  Error settleFailedCommit(const Error& errCommit, uint64_t uStored, const sql::ContextPtr& ctx, bool& bCommitted);
  // Rolls the load back in an UndoScope; the rollback's outcome.
  LoadUndo undoLoad(const sql::ContextPtr& ctx);
  // The load rolled back after a failure (errCause), with the error
  // loadError makes.
  Error undoLoadAfter(const Error& errCause, const sql::ContextPtr& ctx);
  // The rollback of rollbackBrimFill, with the abort's outcome.
  LoadUndo rollbackLoad(const sql::ContextPtr& ctx);
  // The error of the call of the load that failed (errCause; none for a
  // rollback asked for), which had come as far as stage (bFailedEarlier:
  // the commit of a load whose execute failed), and the undo that followed
  // (undo; Committed: uRows rows stay): the load's record (the request that
  // failed first, the interruption found between requests) in a LoadRecord,
  // from which the call's reporter makes it (reportLoad, CallReport.h).
  Error loadError(LoadStage stage, const Error& errCause, LoadUndo undo = LoadUndo(), uint64_t uRows = 0,
                  bool bFailedEarlier = false) const;
  // The undo left uRows rows of the load (the job's own, or an unfinished
  // earlier one) committed in the table (how), or may have.
  void noteRowsLeft(LoadUndo& undo, bool bOwnLoad, uint64_t uRows, RowsLeft how) const;
  void logCloseError(const Error& err) const;
  // The probe of the target table: bLocked when a pending load holds it.
  Error probeLocked(const sql::ContextPtr& ctx, bool& bLocked);
  // The names of a request of an abort in the errors: sName, of an
  // unfinished earlier load when bEarlier.
  static std::string abortRequestName(std::string_view sName, bool bEarlier);
  Error checkRows(std::vector<sql::Value>& aBindValues, uint64_t uRowsToSend);
  // The check of a plain buffer by its column facts: the bound types of a
  // first execute (always known), or whether every row of a later one
  // passes (false: the rows must be read to find the first that fails).
  bool plainBoundTypes(const BindBufferRows& rows, std::vector<bool>& abColumnNull,
                       std::vector<BrimFillField>& aBound) const;
  bool plainRowsPass(const BindBufferRows& rows, uint64_t uRoom) const;
  Error chooseUsingInsertText(const std::vector<bool>& abColumnNull, const std::vector<BrimFillField>& aBound);
  Error verifyBrimFillErrorTable1RowCount(uint64_t uExpected, uint32_t uFirstRow, const sql::ContextPtr& ctx);
  Error selectBrimFillErrorTable1Rows(uint64_t uRowsToSend, uint64_t uAccepted, uint32_t uFirstRow,
                                      const sql::ContextPtr& ctx);
  Error selectBrimFillErrorTable2(const sql::ContextPtr& ctx);
  Error dropBrimFillErrorTables(const sql::ContextPtr& ctx);
  Error executeCreateOrDrop(BrimFillSession& con, const std::string& sDDL, const sql::ContextPtr& ctx);
  Result<int64_t> countRows(BrimFillSession& con, const std::string& sQuery, std::string_view sName,
                            const sql::ContextPtr& ctx);
  void resetLoadState();
  Error appError(int nCode, std::string sMessage) const;
  Error controlError(int nCode, std::string sMessage) const;

  BrimFillRequest m_req;
  ostreldaConnection& m_appCon;
  std::unique_ptr<BrimFillEnvironment> m_env;
  std::vector<BrimFillColumn> m_aParams;

  std::unique_ptr<BrimFillSession> m_controlSession;
  std::unique_ptr<BrimFillSession> m_ostvCon;
  std::vector<std::unique_ptr<BrimFillSession>> m_brimfillCon;
  // The USING fields every row is described with (fixed by the first execute).
  std::vector<BrimFillField> m_aUsing;
  size_t m_nBrimFillConIndex = 0;
  std::vector<std::string> m_asWarnings;
  bool m_bWarningsAtNew = false;
  std::vector<std::string> m_asWarningsAtTypeCast;
  bool m_bSaveErrorsWarnings = false;
  std::string m_sTableName;
  std::string m_sTableNameErr1;
  std::string m_sTableNameErr2;
  std::string m_sBeginLoading;
  std::string m_sUsingInsertValues;
  bool m_bConnected = false;
  bool m_bBrimfilling = false;
  bool m_bCheckBrimfillErrorTable2 = false;
  int32_t m_nCurrentRowNumber = 0;
  uint64_t m_uNumTotalRowsSent = 0;
  bool m_bAlreadyAutoCommitted = false;
  bool m_bBatchInsert = false;
  // A loading job whose execute failed: the next commit rolls it back.
  bool m_bFailed = false;
  // A load fed from this file: error table 1 names records of it.
  std::string m_sRecordFile;

  // The execute's rows (released when the execute ends), the encoding made
  // for them, one row's cells, and per data session the rows of its request
  // in flight.
  std::unique_ptr<BrimFillRowSource> m_pSource;
  BrimFillRowPlan m_plan;
  std::vector<BrimFillCell> m_aCells;
  std::vector<uint64_t> m_auOwed;
  // Per data session its request buffer (pendingRows), for the execute.
  std::vector<BrimFillParcels*> m_apParcels;

  // The load's record of the call under way (an execute, the end, a
  // rollback): which call, the first of its requests that failed outside an
  // undo, and the end of the request's context found between requests.
  LoadCall m_call = LoadCall::Execute;
  std::optional<LoadRequest> m_failed;
  Error m_errInterrupt;
  // An undo runs (UndoScope), and the bound of each answer then (0: none).
  bool m_bUndoing = false;
  uint32_t m_uAnswerBound = 0;
};

// Builds a job for the application request with its sessions opened as
// ordinary connections. Always returns the job, also together with an error.
std::pair<std::shared_ptr<brimFillManager>, Error> newBrimFillManager(BrimFillRequest req, const sql::ContextPtr& ctx);

}  // namespace ostrelda
