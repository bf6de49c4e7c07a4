// The driver's rows object: one request from its SQL text to its last result
// set.
//
// newOstreldaRows builds an OstreldaRows for a statement, translates its
// text (toNativeSQL fills the request's settings, the OstreldaRowsSettings
// record the rows keep privately and hand out read-only through settings()),
// registers it under its rows handle, opens or ends
// the transaction around it as the commit flag asks, sends the request and
// reads the first statement of the response. From then on the same object is
// the framework cursor's DriverRows: Next decodes rows, NextResultSet moves to
// the next statement bundle, Close ends the response early with one Cancel.
//
// Construction that fails closes the object (a Cancel when the server still
// holds the response) and removes its rows-handle registration before the
// error is returned, so no failed request keeps its handle.
//
// Rows handles: the boundary gives each of its requests a rows handle
// directly (GivenRowsHandle after the arguments) and finds the request's rows
// object through the cursor that QueryContext returns (OstreldaRowsFromHandle
// with the cursor's rows). A request text that opens with
// "{fn ostrelda_rows_handle(N)}" and has no handle yet takes N and registers
// its rows object under it in the rows-handle map (registerOstreldaRows)
// before the request is sent; a handle that is already taken fails the
// request before anything is sent. Close removes it (unregisterOstreldaRows).
// The map (one handle per request, never looked up by handle: a request
// reaches its rows through its cursor) is process-wide, created empty at
// start-up, and safe from any thread.
//
// A rows object refers to its connection through its own copy of the
// statement; it is used by one thread at a time and must be closed before
// its connection is freed (the boundary closes the rows it still holds before
// closing their connection). The accessors are virtual so that tests of the
// boundary can stand in for the object. Its state is private: other units
// use the operations below, each with its thread rule at its declaration.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/protocol/Framing.h"
#include "driver/request/BindParcels.h"
#include "driver/request/CallRecord.h"
#include "driver/request/ColumnMetadata.h"
#include "driver/request/RecordConversion.h"
#include "driver/request/RowsExchange.h"
#include "driver/request/RowsSettings.h"
#include "driver/request/RowsWrittenAhead.h"
#include "base/Context.h"
#include "base/Error.h"
#include "driver/session/OstreldaRows.h"
#include "driver/session/RequestOutcome.h"
#include "driver/session/OstreldaStatement.h"
#include "framework/Driver.h"
#include "framework/Value.h"

namespace ostrelda {

class ostreldaConnection;
class fileImporter;  // CSV import (bulk unit)
class fileExporter;  // CSV export (bulk unit)
class brimDrainManager;  // bulk export job (bulk unit)
struct exportFileOps;  // the CSV writer's operations (ResultSetExport.h)
struct bindMetadata;  // bind metadata of a value (bind unit)
struct BindValue;     // one bind value in its wire form (bind unit)
struct BoundBatch;    // the bound rows of a batch (bind unit)
class BatchTally;     // what a batch's pieces came to (batch errors unit)
struct ErrorParcelDetails;
struct ExchangeResult;  // one exchange's answer and outcome (session unit)
struct StatementResponse;

// Largest response row of the plain record format; larger rows need the
// server's big-row support.
inline constexpr uint32_t kMaxPlainRowBytes = 64768;

// The database's reply to an elicit answer: the message and its parcels.
struct ElicitReply {
  std::shared_ptr<Bytes> pMessage;
  std::vector<ByteView> aParcels;
};
// The outcome of answering one elicit parcel: the reply to the last chunk,
// or the error that ends the request (a problem with the exchange, an
// interruption, bytes that could not be sent whole).
struct ElicitAnswer {
  ElicitReply reply;
  Error errCon;
};

// The bytes of one elicited value (a deferred value, a client file), chunk
// by chunk: the next chunk, at most the chunk size, with whether it is the
// last; or why the bytes cannot be had.
class ElicitChunks {
 public:
  virtual ~ElicitChunks() = default;
  virtual Result<ByteView> next(bool& bLast) = 0;
};

// The chunk size of an elicit answer: the smaller of the database's limit
// for the kind and max_message_body, less 100 bytes for the headers (at
// least 1), so that a chunk stays within every limit set. A limit of 0 sets
// none (smallerLimit); 4096 when neither is set.
uint32_t elicitChunkSize(uint32_t uKindLimit, uint32_t uMessageLimit);

// The rows of a batch or an import that one request message carries (from
// 1; uFirst 0: the message is the request's first, no piece).
struct PieceRows {
  uint64_t uFirst = 0;
  uint64_t uLast = 0;
};

class OstreldaRows : public OstreldaRowsBase, private OstreldaRowsSettings {
 public:
  // The fields start from the statement's connection parameters and server
  // configuration (see newOstreldaRows).
  OstreldaRows(const ostreldaStatement& stmt, bool bResultSetExpected);
  ~OstreldaRows() override;
  OstreldaRows(const OstreldaRows&) = delete;
  OstreldaRows& operator=(const OstreldaRows&) = delete;

  ostreldaConnection& con() const { return *m_stmt.m_con; }

  // ---- framework operations ----
  std::vector<std::string> Columns() override;
  size_t ColumnCount() override;
  // One row into dest (at least one slot per column), the end-of-data signal,
  // or an error.
  Error Next(std::span<sql::Value> dest) override;
  // The first call closes: removes the rows handle from the map and, unless
  // the spool is freed, tells the server to release the response (Continue
  // with Cancel) and checks its answer. Later calls return none.
  Error Close() override;
  bool HasNextResultSet() override;
  Error NextResultSet() override;
  // The cursor's context: once it has ended (a cancel), nothing more of
  // the response is asked of the database (fetchNextParcel), and the close
  // tells it to release what it still holds. Before the cursor's first step.
  // The rows of a bulk export hand it on to the rows of the export's blocks,
  // which are read under it the same way.
  void ReadUnder(const sql::ContextPtr& ctx) override;
  std::string ColumnTypeDatabaseTypeName(int iColumn) override;
  sql::ColumnLength ColumnTypeLength(int iColumn) override;
  sql::ColumnNullable ColumnTypeNullable(int iColumn) override;
  sql::ColumnPrecisionScale ColumnTypePrecisionScale(int iColumn) override;
  sql::ScanType ColumnTypeScanType(int iColumn) override;

  // ---- accessors of the exported interface ----
  bool IsClosed() const override;
  // The rows handle the boundary gave the request (GivenRowsHandle), 0 when
  // it gave none.
  virtual uint64_t GivenHandle() const { return m_bGivenRowsHandle ? m_uRowsHandle : 0; }
  // The application rows of the bulk export these rows are the control rows
  // of, or null. Under the cursor's lock.
  std::shared_ptr<OstreldaRows> exportAppRows() const;
  void AvoidFreeingSpool() override;
  bool ResultPOSIXlt() const override;
  Activity ActivityCount() const override;
  bool IsSendOnly() const override { return m_bSendOnly; }
  // "STATEMENT rows=0x... noex=.. fake=.. freed=.. closed=.. req=.. stmt=..
  // acttype=.. actcnt=.. params=.. cols=..", for log lines.
  std::string String() const override;

  // ---- deferred large values ----
  // Registers the bytes with the connection and remembers the token.
  int32_t registerDeferredLob(Bytes abyDeferredLob);
  // Takes every token this object registered back from the connection (the
  // end of the request: a value never asked for does not stay behind).
  void releaseDeferredLobs();

  // ---- elicited data and client files ----
  // A deferred value asked for by its token: sent in chunks from its stored
  // bytes; each non-last chunk must be acknowledged. A token the request did
  // not register ends the request (abortUnanswerableElicit).
  ElicitAnswer processElicitDataParcel(const sql::ContextPtr& ctx, ByteView abyParcelHeader);
  // A client file: read only when the request text names it as a literal
  // and it is a regular file (opened without blocking), through one buffer
  // of one chunk. A file that cannot be sent whole (it cannot be opened or
  // read, or it ends early) ends the request (abortUnanswerableElicit).
  ElicitAnswer processElicitFileParcel(const sql::ContextPtr& ctx, ByteView abyParcelHeader);
  // One chunk, exchanged as every message of the request is
  // (the door, OstreldaRows::exchange): a cancel or the time limit aborts the request.
  Result<ElicitReply> sendElicitedChunk(const sql::ContextPtr& ctx, ByteView abyBuffer, ByteView abyElicitDataLength,
                                        bool bEOF);
  // The chunk loop of deferred values and client files alike: each chunk
  // sent (the first headed by abyLengthField) until the last, each one
  // before it acknowledged; the reply to the last, an answer that crossed an
  // Abort, or a failure the database answered with ends it in ans. Bytes
  // that cannot be had go to failSource.
  void sendElicitedValue(const sql::ContextPtr& ctx, ElicitChunks& chunks, ByteView abyLengthField,
                         const std::function<void(Error)>& failSource, ElicitAnswer& ans);
  // How many elicit parcels one response may legitimately bring: one per
  // deferred value registered and one per literal of the request text.
  size_t elicitRoundLimit() const;
  bool requestNamesFile(std::string_view sFileName) const;
  // The database asked for bytes that cannot be given whole (sWhat: which,
  // and why, with errCause): instead of an empty or cut answer, an Abort ends
  // the request, so that the database undoes the statement. errCon says so,
  // or, when the Abort could not undo it, that the statement's work stands
  // without the bytes (sWithout) or may have completed so.
  void abortUnanswerableElicit(std::string_view sWhat, const Error& errCause, std::string_view sWithout,
                               ElicitAnswer& ans);

  // ---- the request message ----
  // LOB mode with a LOB select byte other than 'I': the server keeps the
  // response after sending it.
  bool keepResponse() const { return m_bUseLOB && m_byLOBSelect != 'I'; }
  // One Start message with its first response (aBindValues: empty, or nRows
  // rows of values one after the other; aBindMetadata: one entry per value
  // of a row), a step of the call's record of its own: the request's first
  // message, or the piece of a batch or an import that holds rows uFirst to
  // uLast (PieceRows; uFirst 0: none). The error is the step's, as its
  // exchange and the reading of its answers gave it (the call's reporter
  // says what it means).
  Error executeSQLRequest(const sql::ContextPtr& ctx, std::span<const BindValue> aBindValues,
                          std::span<const bindMetadata> aBindMetadata, size_t nRows = 1, PieceRows piece = {});
  // The framed size of the Start message's parcels other than the data
  // parcels of its rows, for a request with this bind layout.
  uint64_t requestOverheadBytes(std::span<const bindMetadata> aBindMetadata) const;
  // The form of the bind parcels of this request.
  BindParcelForm bindParcelForm() const;
  // The Options parcel body, cut to the length the server's features allow
  // (with the response mode of the settings, or the one given).
  Bytes composeOptionsParcel() const;
  Bytes composeOptionsParcel(uint8_t byRPO) const;

  // True when the translated text defines a procedure: its first two words
  // (split at white space, leading white space skipped) are CREATE or
  // REPLACE and PROCEDURE, and more follows.
  bool isCreateProcedure() const;
  // Sends a procedure definition in segments (procedureSegmentLength) and
  // processes the answer of each like a first response; a failure or a
  // compile warning that is really an error stops before the next segment.
  // ctx is checked before each segment (after the first, an interrupted
  // definition is abandoned with an empty closing segment); each exchange is
  // bounded by the request's time limit when it has one.
  Error executeCreateProcedure(const sql::ContextPtr& ctx);
  // One segment message: segment parcel (8-byte header when bForceAPH),
  // Options (response mode E) on segment 1, the text, the procedure-options
  // parcel on segment 1 ('N' and 'Y' or 'N' for sp_spl), the response size.
  Result<Bytes> composeTSRStartRequestMessage(std::string_view sTSRBuffer, uint16_t uTSRSequenceNumber,
                                              bool bLastPass, bool bForceAPH);

  // ---- CSV export of result sets ----
  // Writes the current result set to its file when it has one (an UPDATE
  // with fake result sets on writes its fake row carrying warning 547;
  // without them nothing). nResultSet 1 is the named file, n the name with
  // "_<n-1>" before its extension. An exporter already present is used and
  // left open; one opened here is closed before the return.
  Error exportResultSet(bool bPartitionBrimDrain, int nResultSet);
  // Opens the CSV file (error 548 when it cannot be created) and writes the
  // header record of column names. A bulk export into files opens its files
  // through the application's rows, so that these know the export began.
  Result<std::shared_ptr<fileExporter>> createFileExporter(const std::string& sExportPathName,
                                                           const std::vector<std::string>& asColumnNames,
                                                           std::string_view sFieldSeparator,
                                                           std::string_view sFieldQuote);
  // Every result set of the response into its own file (see exportResultSet).
  Error exportResultSets();
  // A request that names an export file and failed (err) before its export
  // opened it (cut short before its first answer, or refused): the record
  // keeps what the file holds for the reporter's first line (the check of
  // the request text made the file when it was missing, so an empty file is
  // incomplete with 0 rows; one that holds data was not written).
  void noteUnopenedExportFile(const Error& err);
  // True when the rows of the current result set may go to an exporter
  // opened for them straight from their records (no fake row, no bulk
  // export, no DEBUG lines, no column that Next checks or replaces).
  bool directExportAllowed(const exportFileOps& ops) const;
  // How far the export of a result set came: the rows written to its file,
  // and whether reading the rows failed (the request was cut short).
  struct ExportProgress {
    int64_t nRows = 0;
    bool bReadFailed = false;
  };
  // The rest of the current result set through ops.exportRecordRun and
  // ops.exportRecordBytes.
  Error exportRecordsDirect(const exportFileOps& ops, fileExporter& exporter, ExportProgress& progress);

  // ---- response processing ----
  // aParcels: each entry runs from a parcel's header to the end of the message.
  void processEndRequest(std::span<const ByteView> aParcels);
  // The response's end arrived: the server has freed it unless it keeps it.
  void noteEndRequest();
  Error processResponseBundle(std::span<const ByteView> aParcels);
  Error fetchMessagesFromResultSet();

  // ---- the door: every message of the rows goes out here (RowsExchange.h) ----
  // abyMessage exchanged the way asked, and what happened appended to the
  // call's record: the request's own messages (First, Piece, Segment,
  // Commit) update the current step (beginStep); a Release or a Closing
  // segment makes a step of its own; a Continue only when it was not
  // answered and belongs to the call (an export's: a fetch's lost Continue
  // is the cursor's to report, an answered one is counted). The result
  // carries the answer or the error as the exchange gave it
  // (ExchangeResult). The request's thread, or under the cursor's lock.
  ExchangeResult exchange(CallMessage message, ExchangeWay way, const sql::ContextPtr& ctx, ByteView abyMessage,
                          std::chrono::seconds tLimit = {});

  // ---- segments of one request ----
  // Forgets the facts of the previous statement, so that a segment's
  // outcome is read from its own response only.
  void resetStatementFacts();
  // The response of a segment that is not the last must not stay with the
  // server: what is left of it is cancelled.
  Error releaseSegmentResponse();

  // ---- batch errors ----
  // The status of a batch segment's response and the errors of its single
  // rows (recorded under their row number in the whole batch).
  Error gatherBatchStatementErrors(std::span<const ByteView> aParcels);
  // The database's error of one row, into the record (by its row number in
  // the whole batch).
  void noteBatchStatementError(const ErrorParcelDetails& details);
  // The facts of a status parcel as the current statement's.
  void storeStatementResponse(const StatementResponse& resp);

  // ---- the cursor over the held message ----
  // Makes the next parcel current, asking the server for the next message
  // (Continue) when the held one is used up: at once (Now), or, for a step
  // that needs nothing past the parcel it leaves (the whole record it took),
  // by the next step that needs a parcel (WhenNeeded: nothing is held until
  // then, and the next message is due).
  enum class NextMessage { Now, WhenNeeded };
  Error fetchNextParcel(NextMessage when = NextMessage::Now);
  // Asks for the next message when a step left it due (see above).
  Error fetchMessageIfDue() { return m_bNextMessageDue ? fetchNextParcel() : Error(); }
  // Skips the rest of the current result set.
  Error consumeCurrentResultSet();
  // Makes the parcels of a received message current (all parcels after its
  // header; empty when it has none).
  void holdMessage(std::shared_ptr<Bytes> pMessage, ByteView abyFirstParcel);

  // ---- descriptions (column metadata unit) ----
  // abyParcel runs from the parcel's header; each appends to the lists below.
  Error parseDataInfoParcel(uint16_t uFlavor, ByteView abyParcel);
  Error parsePrepInfoParcel(uint16_t uFlavor, ByteView abyParcel);
  Error parseStatementInfoParcel(ByteView abyParcel);

  // ---- rows straight from their records (record conversion unit) ----
  // True when Next would hand out exactly the values of the next record (no
  // fake row, no export file, no bulk export, no DEBUG lines of its columns
  // due; never for a stand-in without a connection): a writer that encodes rows
  // itself may then take them with nextRecord.
  bool directRowsAllowed() const;
  // Moves to the next row like Next and gives its bytes and the plan to read
  // them with; the bytes stay valid until the cursor moves again. The
  // end-of-data signal or an error as Next.
  Error nextRecord(const DecodePlan*& pPlan, std::span<const uint8_t>& abyRow);
  // nextRecord past its common steps (out of line, so that they stay short).
  [[gnu::noinline]] Error nextRecordSlowly(const DecodePlan*& pPlan, std::span<const uint8_t>& abyRow);
  // nextRecord's common step, inline: when the current parcel is a record
  // with a 4-byte header followed in the held message by another parcel,
  // and the previous row came from the same message, the
  // row is taken exactly as nextRecord would take it and true returned;
  // otherwise nothing changes and false is returned (nextRecord then does
  // the rest). Never for the rows of a bulk export's job.
  bool takeHeldRecord(const DecodePlan*& pPlan, std::span<const uint8_t>& abyRow) noexcept {
    const ByteView aby = m_abyCurrentParcelHeader;
    const size_t nLength = plainRecordLength(aby);
    if (nLength == 0 || !heldRecordsReadable()) return false;
    // The caller's span is set from the record itself, not read back from
    // the row state just stored (a read of the two halves as one stalls).
    const ByteView abyRecord = aby.subspan(kParcelHeaderLength, nLength - kParcelHeaderLength);
    m_rowDecode.row.aby = abyRecord;
    m_abyCurrentParcelHeader = aby.subspan(nLength);
    pPlan = &m_rowDecode.plan;
    abyRow = abyRecord;
    return true;
  }
  // The length of the parcel at the start of aby when it is a record (a
  // whole row) with a 4-byte header, whole in aby and followed by another
  // parcel's header; else 0.
  static size_t plainRecordLength(ByteView aby) noexcept {
    if (aby.size() < 8 || readBE16(aby.data()) != PCLRECORD) return 0;
    const size_t nLength = readBE16(aby.data() + 2);
    if (nLength <= kParcelHeaderLength || nLength > aby.size() - kParcelHeaderLength) return 0;
    return nLength;
  }
  // True when the plain records of the held message are rows as they stand:
  // the previous row came from the same message, no rows written ahead wait
  // for their calls, no warning ends the rows, the plan fits the
  // descriptions, and these are not a bulk export's rows.
  bool heldRecordsReadable() const noexcept {
    return m_rowDecode.row.pMessage == m_pCurrentMessage && !m_bRowsWrittenAhead && !m_brimdrainManager &&
           !errorIsReallyWarning(m_uWarningCode) && m_rowDecode.plan.aColumns.size() == m_aColumnMetadata.size();
  }
  // Takes up to aRows.size() rows more, each as takeHeldRecord takes the
  // next one from the rows that hold it (these rows, or the bulk export's
  // block being read), all read with the plan given; returns how many. They
  // are remembered until the next call, so that giveBackHeldRecords can set
  // the rows back. Nothing else moves.
  size_t takeHeldRecords(std::span<ByteView> aRows, const DecodePlan*& pPlan) noexcept;
  // Sets the rows back after the first nUsed rows of the last
  // takeHeldRecords: the others are read again next, as if never taken, and
  // the take counts nUsed rows from then on.
  void giveBackHeldRecords(size_t nUsed) noexcept;

  // ---- rows written ahead ----
  // A caller that writes rows in a format of its own may write the rows
  // that follow the one it took ahead, in the same step, and hand them out
  // in its later steps: it takes them with takeHeldRecords, keeps the bytes
  // of the first of them with keepRowsWrittenAhead (which gives the others
  // back), and hands them out in order with rowWrittenAhead and
  // passRowWrittenAhead. Every other step that reads the rows (nextRecord,
  // Next, NextResultSet, HasNextResultSet, Close; of the control rows of a
  // bulk export too, whose rows the application rows hand out) first gives
  // back those not handed out, so that the rows read next are the same as
  // without them. All of it runs under the lock that serialises the steps
  // on the rows.
  bool hasRowsWrittenAhead() const noexcept { return m_bRowsWrittenAhead; }
  // The next row written ahead (hasRowsWrittenAhead()); its bytes stay as
  // they are until the next step on the rows.
  ByteView rowWrittenAhead() const noexcept { return m_pWrittenAhead->next(); }
  void passRowWrittenAhead() noexcept {
    m_pWrittenAhead->pass();
    if (m_pWrittenAhead->empty()) m_bRowsWrittenAhead = false;
  }
  // After takeHeldRecords: keeps the first auEnd.size() rows taken, written
  // one after the other in aby (row i ending auEnd[i] bytes after its
  // start; at most RowsWrittenAhead::kRows rows and kBytes bytes), and
  // gives the others back.
  void keepRowsWrittenAhead(ByteView aby, std::span<const uint32_t> auEnd);
  // Gives the rows written ahead that were not handed out back (of the
  // application rows, for the control rows of a bulk export).
  void settleRowsWrittenAhead() noexcept {
    if (m_bRowsWrittenAhead) [[unlikely]] giveBackRowsWrittenAhead();
    if (m_brimdrainManager) [[unlikely]] settleExportRowsWrittenAhead();
  }
  // The decode plan of the current descriptions (the parsers call it).
  void rebuildDecodePlan();
  // The fake description row into dest (nine slots, one when not executed).
  void fillFakeRow(std::span<sql::Value> dest) const;
  // A result set bound for a CSV export file whose columns hold bytes
  // (BYTE, VARBYTE, LONG VARBYTE, BLOB and its locator) is refused (546)
  // before any of its rows is written, whatever its values (NULLs too).
  Error checkExportedColumns() const;
  // A row bound for a CSV export file: a character locator is replaced by
  // the text it points to.
  Error checkExportedRow(std::span<sql::Value> dest);
  // The text behind a CLOB, XML or JSON locator (uCookedDataType 424, 860,
  // 884), read with "SELECT ?" as a request of its own on the same
  // connection (its rows closed before the return); empty when that gives
  // no row. iColumn (0-based) names the column in errors.
  Result<std::string> fetchClobForExport(std::span<const uint8_t> abyLocator, uint16_t uCookedDataType,
                                         size_t iColumn);

  // ---- what the other units ask of the rows ----
  // The thread rules: while newOstreldaRows runs, only the request's thread
  // knows the rows ("the request's thread"); afterwards every step runs under
  // the lock that serialises the steps on the rows (the cursor's lock, which
  // the bulk export's steps on its control and block rows run under too).

  // The request's settings as the escape scan left them; nothing changes them
  // afterwards. Any thread that holds the rows.
  const OstreldaRowsSettings& settings() const noexcept { return *this; }
  // True for a stand-in of a test, which has no connection. Any thread.
  bool hasConnection() const noexcept { return m_stmt.m_con != nullptr; }
  // What became of the request's last message (of its last piece, for a
  // batch or an import): see RequestOutcome.h, as the door recorded it. The
  // request's thread; under the cursor's lock afterwards.
  RequestOutcome outcome() const noexcept { return m_outcome; }
  // Records as this request's own the outcome of the request that other rows
  // ran on its behalf (a bulk export's SELECT, run by its control rows):
  // the step of that request joins this call's record, which the cursor's
  // reports read. The request's thread.
  void noteOutcomeOf(const OstreldaRows& ran);
  // The call's record (CallRecord.h). The request's thread; under the
  // cursor's lock afterwards.
  const CallRecord& record() const noexcept { return m_record; }
  CallRecord& record() noexcept { return m_record; }
  // What became of the request as its record says now (the reporter's
  // RequestEnd): for a bulk job that read the rows of a request of its own
  // after the call (newJobRows), a Continue its context kept back included.
  // The request's thread.
  RequestEnd requestEnd() const;
  // The step of the call's record that the request's messages update now
  // (beginStep), or null.
  const CallStep* currentStep() const noexcept {
    return m_iStep < m_record.steps.size() ? &m_record.steps[m_iStep] : nullptr;
  }
  // Begins a step of the request's own messages in the record (its first
  // message, a piece with rows uFirst to uLast, the segments of a
  // definition, the commit that is the request): the exchanges through the
  // door update it until the next one begins. The request's thread.
  void beginStep(CallMessage message, uint64_t uFirst = 0, uint64_t uLast = 0);
  // The step's error as the request read its answers (err; none: it stood),
  // with the transaction bit and the session as they left it. The
  // request's thread.
  void settleStep(const Error& err);
  // True while the database holds more of the response for these rows, so
  // that reading on asks it for the next message and closing them early
  // tells it to release the rest: the request was answered without an
  // Abort (after one, the database dropped what it held), the response's
  // end has not arrived (or the server keeps it), nothing released it and
  // the rows are open. Under the cursor's lock.
  bool serverHoldsResponse() const noexcept {
    return m_outcome == RequestOutcome::Answered && !m_bFreedSpool && !m_bClosed;
  }
  // The error of rows whose cursor's context ended (errContext, its error)
  // before their results were read: for a request that completed, 530 or
  // 531 saying that its work stays and that the statements whose results
  // were not read ran; otherwise the interruption. Under the cursor's lock.
  Error cutByContextError(const Error& errContext) const;
  // The error of a request that completed and whose rows were not read when
  // its connection was closed (errCause: how), from the call's reporter.
  // Under the cursor's lock, or where only the request's thread knows the
  // rows.
  Error rowsUnreadError(const Error& errCause) const;
  // True when nothing more of the response is asked of the database though
  // its end has not arrived: an Abort that the answer crossed dropped the
  // rest, or the context the rows are read under has ended. Under the
  // cursor's lock.
  bool readingCut() const noexcept { return m_bRestDropped || (m_ctxReading && m_ctxReading->Ended()); }
  // The error of the step that would read past that cut. Under the
  // cursor's lock.
  Error readingCutError() const;
  // The request size the server and the parameters allow. Any thread.
  uint32_t requestLimit() const noexcept { return m_uRequestLimit; }
  // The facts of the current statement's response. Under the cursor's lock.
  struct StatementFacts {
    uint32_t uStatementNumber = 0;
    uint16_t uActivityType = 0;
    uint64_t uActivityCount = 0;
  };
  StatementFacts statementFacts() const noexcept { return {m_uStatementNumber, m_uActivityType, m_uActivityCount}; }
  // Adds rows done elsewhere on this request's behalf (the blocks of a bulk
  // export) to its activity count. Under the cursor's lock.
  void addToActivityCount(uint64_t u) noexcept { m_uActivityCount += u; }
  // Sets the kind of a request whose statements others ran on its behalf
  // (a bulk export's SELECT: the kind the same request gives without it).
  // Under the cursor's lock.
  void setActivityType(uint16_t u) noexcept { m_uActivityType = u; }
  // Sets the activity count of a request carried out in pieces to the sum
  // over them (the rounds of a bulk load, the segments of a batch or of an
  // import), replacing the count of the last piece. The request's thread.
  void setActivityCount(uint64_t u) noexcept { m_uActivityCount = u; }
  // The descriptions of the current result set's columns and of the
  // request's parameters. Under the cursor's lock; valid until the rows move
  // to another result set.
  std::span<const columnMetadata> columnDescriptions() const noexcept { return m_aColumnMetadata; }
  std::span<const columnMetadata> parameterDescriptions() const noexcept { return m_aParamMetadata; }
  // A result set's description: the columns, their names and scan types.
  struct ResultSetDescription {
    std::vector<columnMetadata> aColumns;
    std::vector<std::string> asNames;
    std::vector<sql::ScanType> atScanTypes;
  };
  // A copy of the current result set's description, and the replacement of
  // it by one read elsewhere (the control rows of a bulk export describe
  // each statement as its prepared request did). Under the cursor's lock.
  ResultSetDescription describeResultSet() const;
  void adoptDescription(const std::vector<columnMetadata>& aColumns, const std::vector<std::string>& asNames,
                        const std::vector<sql::ScanType>& atScanTypes);
  // The number of columns described for the current result set, and of
  // their names (what ColumnCount answers, without its bulk-export step).
  // Under the cursor's lock.
  size_t describedColumnCount() const noexcept { return m_aColumnMetadata.size(); }
  size_t columnNameCount() const noexcept { return m_asColumnNames.size(); }
  // A request run by a bulk load: the server keeps no response for it. The
  // request's thread.
  void noteSpoolFreed() noexcept { m_bFreedSpool = true; }
  // The time limit of the exchanges that follow (the cursor's, the close's)
  // in seconds, 0 = none; the request's own first exchange is over. Under
  // the cursor's lock.
  void limitLaterExchanges(uint32_t uSeconds) noexcept { m_uTimeLimit = uSeconds; }
  // Keeps p alive as long as the rows live (the control session of a bulk
  // export, whose job may end first). Under the cursor's lock.
  void keepAlive(std::shared_ptr<void> p) noexcept { m_pKeepAlive = std::move(p); }
  // Closes the rows (a block of a bulk export) and hands each message they
  // held, when nothing else refers to it any more, to their connection as
  // storage for its next receive (a block of fresh pages costs a page fault
  // per page, a reused one none). Under the cursor's lock.
  void closeRecyclingMessages();
  // The bulk export job these rows belong to: taken off (with a fake row
  // still pending, which the job's statement carries nothing for), so that
  // the rows' own cursor moves without reaching into the job, and put back.
  // Under the cursor's lock.
  std::shared_ptr<brimDrainManager> detachExportJob() noexcept;
  void attachExportJob(std::shared_ptr<brimDrainManager> job) noexcept { m_brimdrainManager = std::move(job); }
  // The exporter lent by a bulk export job is no longer written into by
  // these rows. Under the cursor's lock.
  void dropFileExporter() noexcept { m_exporter.reset(); }
  // The open CSV file of an INSERT fed by {fn ostrelda_read_csv}, or null.
  // The request's thread.
  const std::shared_ptr<fileImporter>& csvImporter() const noexcept { return m_fileImporter; }
  // Opens the request's CSV file (error 542 when it cannot be opened), and
  // closes it again (nothing when none is open). The request's thread.
  Error openCsvImport();
  Error closeCsvImport();
  // The rows become the template of a bulk load's bind values, which are
  // described as for requests without statement information and never
  // deferred. The request's thread, after the rows are closed.
  void describeBindsPlainly() noexcept { m_bPlainBinds = true; }
  // Whether bind values are described with statement information, and
  // whether large ones may be deferred (large-object mode). The request's
  // thread.
  bool sendsBindSIP() const noexcept { return m_bSendSIP && !m_bPlainBinds; }
  bool defersBindLOBs() const noexcept { return m_bUseLOB && !m_bPlainBinds; }

 protected:
  // For stand-ins in tests: no connection; only the accessors may be used.
  OstreldaRows();

 private:
  friend struct OstreldaRowsTestAccess;  // the unit tests' narrow access
  // Helpers of the rows' own files (RowsExchange.h, BatchErrors.h).
  friend bool sentWithStatementIndependence(const OstreldaRows& rows);
  friend bool rowOutcomesRead(const OstreldaRows& rows);
  friend class BatchTally;  // names the rows from their recorded errors
  friend Result<std::shared_ptr<OstreldaRows>> newOstreldaRows(ostreldaStatement& stmt, const sql::ContextPtr& ctx,
                                                               std::vector<sql::Value> aArgs, bool bResultSetExpected,
                                                               RequestEnd& end);
  friend Result<std::shared_ptr<OstreldaRows>> newJobRows(ostreldaStatement& stmt, const sql::ContextPtr& ctx,
                                                          bool bResultSetExpected, RequestEnd& end);

  // ---- state (the settings are the private base; the state below
  // changes under the rules of the operations above) ----
  ostreldaStatement m_stmt;  // a copy: the caller's statement may end first
  // The record of the call (CallRecord.h): every step of its exchanges and
  // what the call learnt besides. The door and settleStep write it; the
  // reporter reads it.
  CallRecord m_record;
  // The step of the record the request's messages update (beginStep), and
  // the statement a failure of the current step named.
  size_t m_iStep = SIZE_MAX;
  uint32_t m_uFailedStatement = 0;
  // What became of the request's (last) message, as the door recorded it
  // in the current step (kept beside the record for the hot steps that ask).
  RequestOutcome m_outcome = RequestOutcome::NotSent;
  // The response held for the rows was released: its end arrived (and the
  // server keeps nothing), a failure ended it, a Cancel released it, or the
  // rows leave it to the close of their connection.
  bool m_bFreedSpool = false;
  // An Abort ended the response after the request's own answer (or a
  // Continue's) had arrived, and the database dropped the rest: the step
  // that would ask for it fails (the reporter says how).
  bool m_bRestDropped = false;
  // The context of the cursor that reads the rows (null: none); once it
  // has ended, nothing more of the response is asked for.
  sql::ContextPtr m_ctxReading;
  // Read by IsClosed from the fetching thread while a cursor whose context
  // ended closes the rows from a thread of its own.
  std::atomic<bool> m_bClosed{false};
  uint32_t m_uRequestLimit = 0;
  uint32_t m_uResponseLimit = 0;
  uint32_t m_uRequestNumber = 0;
  std::shared_ptr<fileImporter> m_fileImporter;
  uint32_t m_uStatementNumber = 0;
  uint16_t m_uActivityType = 0;
  uint64_t m_uActivityCount = 0;
  uint16_t m_uWarningCode = 0;
  std::string m_sRawWarningMsg;
  std::string m_sWarningMsg;
  std::vector<columnMetadata> m_aParamMetadata;
  std::vector<columnMetadata> m_aColumnMetadata;
  std::vector<std::string> m_asColumnNames;
  std::vector<sql::ScanType> m_atColumnScanTypes;
  int m_nFakeState = 0;  // 0 no fake row, 1 pending, 2 delivered
  bool m_bProcessingBatchRequest = false;
  uint64_t m_uBatchSegmentStartRow = 0;
  // Tokens of the deferred values this request registered.
  std::vector<int32_t> m_anDeferredLobTokens;
  // The current parcel to the end of the held message (empty: none held).
  ByteView m_abyCurrentParcelHeader;
  // The held message is used up and the next one has not been asked for
  // yet: the next step that needs a parcel asks (fetchNextParcel).
  bool m_bNextMessageDue = false;

  // The held message that m_abyCurrentParcelHeader points into. Shared, so
  // that a row being decoded keeps its message when the cursor moves on.
  std::shared_ptr<Bytes> m_pCurrentMessage;
  // The message held before it: its storage receives the next message once
  // no row points into it any more (the rows hold the only reference).
  std::shared_ptr<Bytes> m_pPreviousMessage;
  // True while this object holds its rows handle's registration.
  bool m_bRegistered = false;
  // Keeps an object this one depends on alive as long as it lives (the
  // control session of a bulk export, whose job may end first).
  std::shared_ptr<void> m_pKeepAlive;
  // The decode plan of the current result set, the buffer of a joined
  // multipart row and the message the last row's bytes point into.
  RowDecodeState m_rowDecode;
  // The last takeHeldRecords: whose rows, where the first taken one's parcel
  // began, where the last one's ended, the row held before, and how many.
  struct HeldRecordsTaken {
    OstreldaRows* pFrom = nullptr;
    ByteView abyFirst;
    const uint8_t* pAfter = nullptr;
    ByteView abyRowBefore;
    size_t nTaken = 0;
  } m_heldTaken;
  // The rows written ahead from the records taken (made at the first), and
  // whether some of them wait to be handed out.
  std::unique_ptr<RowsWrittenAhead> m_pWrittenAhead;
  bool m_bRowsWrittenAhead = false;
  // The bulk export job the rows belong to (the application rows and the
  // job's control rows), or null.
  std::shared_ptr<brimDrainManager> m_brimdrainManager;
  // The CSV file the current result set is written into: the one a bulk
  // export job lent (settings().m_fileExporter) or one the rows opened.
  std::shared_ptr<fileExporter> m_exporter;
  // The time limit of the exchanges after the first, in seconds (0: none):
  // the request's, or the one a bulk export job gave.
  uint32_t m_uTimeLimit = 0;
  // While a request writes its result sets to CSV files: the caller's
  // context. The export's Continues go out only while it runs, one act with
  // its end as a fetch's are with the cursor's (fetchNextParcel), and on an
  // ordinary session their exchanges run under it, so that a cancel aborts
  // them as it aborts the request's first; a bulk job's data session, which
  // cannot be aborted, bounds them as a fetch does (null otherwise: they run
  // without a context).
  sql::ContextPtr m_ctxExport;
  // While a bulk job reads the response of a request of its own: the job's
  // context (the caller's). The request's Continues go out only while it
  // runs, as an export's do, and are bounded as a fetch's; one it kept back
  // ends the request with the interruption (recorded as a step), and the
  // job says what became of its work. A request of a job's session has it
  // within its call (the head of its response, a block read into a file);
  // one of newJobRows also after it, while the job reads its rows.
  sql::ContextPtr m_ctxJob;
  // The request text names an export file that the check of the text found
  // writable, and whether an export file of the request was opened since
  // (or tried: a file that cannot be opened has an error of its own).
  bool m_bExportFileChecked = false;
  bool m_bExportFileOpened = false;
  // Set when the boundary gave the request its rows handle (it is then in
  // no map).
  bool m_bGivenRowsHandle = false;
  // Set when the rows serve as a bulk load's bind template (see
  // describeBindsPlainly).
  bool m_bPlainBinds = false;

  // Translates the request text into the settings (toNativeSQL) and takes
  // from them what may change while the request runs.
  Error translateRequestText();
  // Steps of newOstreldaRows and Close (OstreldaRows.cpp).
  static Error runRequest(const std::shared_ptr<OstreldaRows>& pRows, const sql::ContextPtr& ctxCaller,
                          std::vector<sql::Value>& aBindValues, std::shared_ptr<OstreldaRows>& pResult);
  // The body of newOstreldaRows and newJobRows (bReadByJob: the job reads the
  // rows under ctx after the call, m_ctxJob staying).
  static Result<std::shared_ptr<OstreldaRows>> make(ostreldaStatement& stmt, const sql::ContextPtr& ctx,
                                                    std::vector<sql::Value> aBindValues, bool bResultSetExpected,
                                                    RequestEnd& end, bool bReadByJob);
  static Error runBulkExport(const std::shared_ptr<OstreldaRows>& pRows, const sql::ContextPtr& ctx,
                             std::vector<sql::Value>& aBindValues, std::shared_ptr<OstreldaRows>& pResult);
  Error takeRequestText(const std::shared_ptr<OstreldaRows>& pRows, std::vector<sql::Value>& aBindValues);
  Error prepareRequestParts(std::vector<sql::Value>& aBindValues);
  Error sendRequest(const sql::ContextPtr& ctx, std::vector<sql::Value>& aBindValues);
  Error takeExportDescription(const std::vector<sql::Value>& aBindValues);
  // The batch's segments, each a step of the record; the tally records the
  // rows their fates name.
  Error runBatchSegments(const sql::ContextPtr& ctx, const BoundBatch& batch);
  // Rows uBegin to uEnd of the batch (from 0, uEnd excluded) as one request
  // message, judged and named in tally; false when nothing more is sent.
  bool sendBatchSegment(const sql::ContextPtr& ctx, const BoundBatch& batch, uint64_t uBegin, uint64_t uEnd,
                        BatchTally& tally);
  // The request message exchanged through the door as the session and the
  // request ask (send or receive only, abortable, under a bulk job's context
  // or without one), in the current step: its answer or error.
  Result<Bytes> exchangeRequestMessage(const sql::ContextPtr& ctx, ByteView abyMessage);
  // A Continue of a CSV export on an ordinary session, under the caller's
  // context (m_ctxExport), which a cancel aborts; a fetch's, without it,
  // bounded by the time limit of the exchanges after the first.
  Result<Bytes> exchangeExportContinue(ByteView abyMessage);
  Result<Bytes> fetchContinue(ByteView abyMessage);
  // The Cancel that tells the database to release what it holds of the
  // response, through the door (a Release step): its answer.
  Result<Bytes> releaseResponse();
  // The commit of the open transaction while the server reports one (ET,
  // or COMMIT in ANSI mode), each command a Commit step of the record: after
  // the request (bAsRequest false), under a bound of its own that no cancel
  // ends; or as the request itself ({fn ostrelda_commit} alone), under the
  // request's context and time limit. The error: as the request, the
  // commit's; after the request, only one of the call's own (a server that
  // keeps reporting an open transaction), what each commit came to being
  // the reporter's to say.
  Error commitOpenTransaction(const sql::ContextPtr& ctxRequest, bool bAsRequest);
  // A transaction command of the library's own on the rows' connection
  // (sText), recorded as a step (message) of this call from what its own
  // call reported; its error.
  Error runTransactionCommand(const sql::ContextPtr& ctx, CallMessage message, const std::string& sText);
  // The bound of an exchange that no cancel ends (a Cancel, the commit after
  // a request), and of the wait for an Abort's answer: the request's time
  // limit, else the connection's bound of its shutdown exchanges.
  std::chrono::seconds uncancelledExchangeBound() const;
  Error closeBulkExport();
  // The lists the description parsers fill.
  DescriptionLists descriptionLists();
  void giveBackRowsWrittenAhead() noexcept;
  // settleRowsWrittenAhead of the application rows of the bulk export.
  void settleExportRowsWrittenAhead() noexcept;
};

// Segments of a procedure text: the remainder goes whole when it is at most
// kProcedureSegmentMax bytes; otherwise the segment is kProcedureSegmentCut
// bytes, extended past UTF-8 continuation bytes.
inline constexpr size_t kProcedureSegmentMax = 999500;
inline constexpr size_t kProcedureSegmentCut = 999496;
size_t procedureSegmentLength(std::string_view sRest);

// The file name of the n-th exported result set: the name itself for n < 1
// or an empty name; else "_<n>" before the last '.' of the file's own name
// (out.csv, 2: out_2.csv), or appended when that name has none, or only the
// dots a hidden file's name begins with (data.old/report, 1:
// data.old/report_1; .env, 1: .env_1): always in the first file's folder.
std::string getExportFilePathName(const std::string& sExportPathName, int nFileExporterResultSet);

// The line of a CSV export cut short (makeIncompleteExportFileError,
// CallReport.h) in the session and version text of c: for a bulk export,
// whose job says itself what became of its files.
Error incompleteExportFileError(ostreldaConnection& c, const Error& errCut, const Error& errClose,
                                const std::string& sPath, int64_t nRows, bool bFirstRows);

// Runs one request on the statement's connection up to the processing of its
// first response. bResultSetExpected: true from QueryContext, false from
// newOstreldaResult (only then may the large-object transfer mode be used).
// On error the rows object is already closed and unregistered.
Result<std::shared_ptr<OstreldaRows>> newOstreldaRows(ostreldaStatement& stmt, const sql::ContextPtr& ctx,
                                                      std::vector<sql::Value> aArgs, bool bResultSetExpected);
// The same, also saying in end what became of the request (RequestOutcome.h),
// whether or not it failed: for a job that runs requests on sessions of its
// own and says itself what became of their work.
Result<std::shared_ptr<OstreldaRows>> newOstreldaRows(ostreldaStatement& stmt, const sql::ContextPtr& ctx,
                                                      std::vector<sql::Value> aArgs, bool bResultSetExpected,
                                                      RequestEnd& end);
// A request of a bulk job's own whose rows the job reads itself, under ctx,
// and closes before ctx ends (a HELP SESSION, a prepare, a query of its
// sessions), on the application session or one of the job's: as above, and
// every Continue of its response goes out only while ctx runs, within the
// call and after it, one act with a cancel as a fetch's is (m_ctxJob): a
// cancel waits for one being written, none goes out once it has returned,
// and one it kept back ends the request (the call, or the step of the rows
// that needed it) with the interruption, what the rows' requestEnd then
// says. No program's request is made so.
Result<std::shared_ptr<OstreldaRows>> newJobRows(ostreldaStatement& stmt, const sql::ContextPtr& ctx,
                                                 bool bResultSetExpected, RequestEnd& end);

// The rows object of the request that was given uRowsHandle and answered
// with pCursorRows (the cursor's driver rows: the request's own rows object,
// or the control rows of its bulk export), also when the end of the
// request's context has closed it meanwhile; else null. With
// TRACE in uLog it writes "> enter OstreldaRowsFromHandle uRowsHandle=N".
// Under the cursor's lock.
std::shared_ptr<OstreldaRows> OstreldaRowsFromHandle(uint64_t uLog, uint64_t uRowsHandle,
                                                     const std::shared_ptr<sql::DriverRows>& pCursorRows);

// Registers rows under uRowsHandle (replacing nothing: false when the handle
// is already taken) and removes it again. Handle 0 is never registered.
bool registerOstreldaRows(uint64_t uRowsHandle, std::shared_ptr<OstreldaRows> rows);
// (The map holds a reference: a rows object that unregisters itself is kept
// alive by its caller's reference, e.g. the cursor's.)
void unregisterOstreldaRows(uint64_t uRowsHandle);

// The start-up step of request execution: compiles the escape patterns,
// builds the rows-handle map and registers newOstreldaRows as the
// connection's rows factory (idempotent; tests call it directly).
void startupRequestExecution();

}  // namespace ostrelda
