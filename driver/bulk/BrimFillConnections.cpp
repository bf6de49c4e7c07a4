// The job's sessions as ordinary connections, its environment, and the
// factory the request path calls.
#include "driver/bulk/BrimFillConnections.h"

#include <thread>

#include "driver/bulk/BrimFillManager.h"
#include "driver/bulk/BrimFillManagerCSV.h"
#include "driver/bulk/BulkSessions.h"
#include "driver/bulk/BulkWarnings.h"
#include "driver/bulk/SessionFacts.h"
#include "driver/net/WebSocketFrame.h"
#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Framing.h"
#include "driver/request/BrimFillHooks.h"
#include "driver/request/CallReport.h"
#include "driver/request/OstreldaRows.h"
#include "driver/request/RowsExchange.h"
#include "driver/session/OstreldaConnection.h"
#include "driver/session/OstreldaStatement.h"

namespace ostrelda {

namespace {

// The response size that every data request names in its response-size parcel; sendRows writes it
// big-endian as the parcel's two body bytes.
constexpr uint16_t kBrimFillResponseSize = 0xFE50;
// Room for the response-size parcel: its header plus two body bytes. pendingRows reserves it after
// the row parcels so sendRows can append it without growing the buffer.
constexpr size_t kResponseParcelBytes = kParcelHeaderLength + 2;
// The request number handed to nextMessageHeader for every data request this session sends.
constexpr uint32_t kNextRequestNumber = 0xFFFFFFFF;

// One job session over an owned connection. sendRows and receiveCount split one data request:
// sendRows starts the call record's single step and leaves it open on success, and receiveCount
// completes that step and reports it. A failure in either ends the request through reportRequest.
class ConnectionSession final : public BrimFillSession {
 public:
  explicit ConnectionSession(std::unique_ptr<ostreldaConnection> pCon) : m_pCon(std::move(pCon)) {}
  // After close() the pointer is null, so the connection is never closed twice. The destructor's
  // close error is dropped.
  ~ConnectionSession() override {
    if (m_pCon) (void)m_pCon->Close();
  }

  // Dereferences unchecked, so it is valid only until close() has reset the connection.
  ostreldaConnection& con() { return *m_pCon; }
  const ostreldaConnection& con() const { return *m_pCon; }

  uint32_t sessionNumber() const override { return m_pCon->sessionNumber(); }
  uint32_t logonSequenceNumber() const override { return m_pCon->logonSequenceNumber(); }

  using BrimFillSession::execute;
  // Runs the text as an ordinary statement and returns its activity count. The end is reset first
  // so a failure before any exchange reports no earlier request's end. A session without a stream
  // fails at once. When the result is not send-only its rows are closed, and a close error
  // replaces the count.
  Result<uint64_t> execute(const sql::ContextPtr& ctx, std::string_view sText, RequestEnd& end) override {
    ostreldaConnection& c = *m_pCon;
    end = RequestEnd();
    const VersionTextScope scopeVersion(c.versionText());
    if (c.stream() == nullptr) return c.connectionClosedError();
    ostreldaStatement stmt(&c, std::string(sText));
    Result<std::shared_ptr<OstreldaRows>> rows = newOstreldaRows(stmt, ctx, {}, false, end);
    if (!rows) return rows.error();
    OstreldaRows& r = **rows;
    const uint64_t uCount = r.ActivityCount().uActivityCount;
    if (!r.IsSendOnly()) {
      if (Error err = r.Close()) return err;
    }
    return uCount;
  }

  // Hands each row to onRow with the column names. Reading stops at the first error from Next or
  // from onRow. The rows are closed in every case, and the close error is chained after the read
  // error.
  Error query(const sql::ContextPtr& ctx, std::string_view sText, const RowSink& onRow, RequestEnd& end) override {
    end = RequestEnd();
    const VersionTextScope scopeVersion(m_pCon->versionText());
    Result<std::shared_ptr<OstreldaRows>> rows = queryRecordingItsEnd(*m_pCon, ctx, sText, &end);
    if (!rows) return rows.error();
    OstreldaRows& r = **rows;
    const std::vector<std::string> asNames = r.Columns();
    // One vector, refilled by each Next, carries the values of every row.
    std::vector<sql::Value> aValues(asNames.size());
    Error err;
    for (;;) {
      Error errNext = r.Next(aValues);
      if (sql::IsEndOfData(errNext)) break;
      if (errNext) {
        err = errNext;
        break;
      }
      if ((err = onRow(asNames, aValues))) break;
    }
    return chainErrors(rowsReadError(r, err, &end), r.Close());
  }

  uint64_t maxRowParcelBytes() const override { return brimFillRowRoom(*m_pCon); }

  // The buffer is allocated on first use, sized from the row room at that moment, and kept for the
  // session's life.
  BrimFillParcels& pendingRows() override {
    if (!m_parcels.pBuffer) {
      // One buffer for the session's life: frame and message header room,
      // the row parcels, the response-size parcel.
      m_parcels.allocate(kWebSocketMaxFrameHeaderLength + kMessageHeaderLength, size_t(maxRowParcelBytes()),
                         kResponseParcelBytes, kBrimFillFlushBytes);
    }
    return m_parcels;
  }

  // A data request goes out and its answer is read through the one door of
  // a call's messages (RowsExchange.h), in a record of the session's own,
  // one step a request, which the call's reporter reads: what became of the
  // request, and its error.
  Error sendRows(const sql::ContextPtr& ctx, RequestEnd& end) override {
    ostreldaConnection& c = *m_pCon;
    BrimFillParcels& b = pendingRows();
    // Resets the record to one fresh step, which recordExchange below fills in.
    beginRequest();
    uint8_t* p = b.data() + b.nEnd;
    // The response-size parcel goes right after the last row parcel, at nEnd.
    p += writeParcelHeader(p, PCLRESP, 2);
    p[0] = uint8_t(kBrimFillResponseSize >> 8);
    p[1] = uint8_t(kBrimFillResponseSize);
    const size_t nEnd = b.nEnd + kResponseParcelBytes;
    // The message header sits immediately before the first parcel. Its length field counts only
    // the parcels from nStart to the new end.
    const size_t nHeader = b.nStart - kMessageHeaderLength;
    const MessageHeaderFields h = c.nextMessageHeader(kMessageClassRequest, kMessageKindStart, kNextRequestNumber);
    const std::span<uint8_t> abyBuffer(b.data(), nEnd);
    writeMessageHeader(abyBuffer.subspan(nHeader, kMessageHeaderLength), h, uint32_t(nEnd - b.nStart));
    const ExchangeResult r = exchangeMessage(c, ExchangeWay::SendOnly, ctx, OutgoingMessage(abyBuffer, nHeader), {});
    // Cleared whether or not the send worked, so the rows of a failed send are never sent again.
    b.clear();
    recordExchange(m_record.steps.back(), r, c);
    // Sent: its answer, read by receiveCount, tells what it did.
    if (!r.err) return Error();
    return reportRequest(r.err, end);
  }

  Result<uint64_t> receiveCount(const sql::ContextPtr& ctx, RequestEnd& end) override {
    ostreldaConnection& c = *m_pCon;
    // The read ends when the request's context ends (its deadline, a cancel).
    ExchangeResult r = exchangeMessage(c, ExchangeWay::ReceiveOnly, ctx, ByteView(), {});
    // A receive without a preceding sendRows on this session still gets a step to record into.
    if (m_record.steps.empty()) beginRequest();
    recordExchange(m_record.steps.back(), r, c);
    if (r.err) {
      // The stream is out of step (an answer is owed or cut): the session ends.
      c.alwaysCloseSocket(nullptr);
      return reportRequest(r.err, end);
    }
    // The count comes from the answer's first parcel. The message storage is handed back to the
    // connection only after parsing, since the count is read from it.
    Result<uint64_t> count = countOfAnswer(c, r.abyMessage);
    c.offerReceiveStorage(std::move(r.abyMessage));
    // A parse or database error from the answer is what the call's reporter judges. The report's
    // error may differ from it.
    if (Error err = reportRequest(count ? Error() : count.error(), end)) return err;
    return count;
  }

  Error close() override {
    Error err = m_pCon->Close();
    // Reset so the destructor does not close again; con() must not be used afterwards.
    m_pCon.reset();
    return err;
  }

 private:
  // The activity count of a data request's answer (its first parcel).
  static Result<uint64_t> countOfAnswer(const ostreldaConnection& c, ByteView abyMessage) {
    // The min guards an answer shorter than a message header: the body is then empty and fails the
    // parcel-size check.
    const ByteView abyBody = abyMessage.subspan(std::min(abyMessage.size(), kMessageHeaderLength));
    if (abyBody.size() < kParcelHeaderLength) {
      return c.makeDriverError(Error(), "The answer of a BrimFill data request contains no parcel");
    }
    StatementResponse resp;
    // Success and statement-status parcels yield the activity count. Failure and error parcels
    // become a database error, and any other flavour becomes a driver error naming it.
    switch (cookedParcelFlavor(abyBody)) {
      case PCLSUCCESS:
        if (Error err = c.processSuccessParcel(abyBody, resp)) return err;
        return resp.uActivityCount;
      case PCLSTMTSTATUS:
        if (Error err = c.processStatementStatusParcel(abyBody, resp)) return err;
        return resp.uActivityCount;
      case PCLFAILURE:
      case PCLERROR: return c.makeChainedDatabaseError(Error(), abyBody);
      default:
        return c.makeDriverError(Error(), "The answer of a BrimFill data request starts with unexpected parcel {}",
                                 cookedParcelFlavor(abyBody));
    }
  }

  // A data request's record: its one step (the request sent, its answer).
  // No transaction of the session holds a data request's rows (they wait
  // in the load, which END LOADING ends), so the record has no ANSI mode.
  void beginRequest() {
    const ostreldaConnection& c = *m_pCon;
    m_record.kind = CallKind::OwnCommand;
    m_record.bJobSession = true;
    m_record.uSessionNumber = c.sessionNumber();
    m_record.pVersion = c.versionText();
    m_record.errCall = Error();
    m_record.steps.clear();
    CallStep& s = m_record.steps.emplace_back();
    s.message = CallMessage::First;
    // Both transaction flags take the session's state before the exchange; nothing in a data
    // request changes it.
    s.bOpenBefore = s.bOpenAfter = c.inTransaction();
    s.bSessionUp = c.stream() != nullptr;
  }

  // The request's error (err: as its exchange and its answer ended it), and
  // what became of it, said by the call's reporter.
  Error reportRequest(const Error& err, RequestEnd& end) {
    CallStep& s = m_record.steps.back();
    s.err = err;
    // An answer that arrived but carried an error (a failure parcel, an unparsable count) is
    // recorded as failed rather than answered.
    if (err && s.ending == CallEnding::Answered) s.ending = CallEnding::Failed;
    m_record.errCall = err;
    CallReport report = reportCall(m_record);
    end = std::move(report.end);
    return std::move(report.err);
  }

  std::unique_ptr<ostreldaConnection> m_pCon;
  BrimFillParcels m_parcels;
  CallRecord m_record;
};

// Opens the job's sessions from the application connection's parameters, decides their count,
// builds warnings and waits. It holds the application connection by reference, so that connection
// must outlive the environment.
class ConnectionEnvironment final : public BrimFillEnvironment {
 public:
  ConnectionEnvironment(ostreldaConnection& appCon, bool bIsGoverned) : m_appCon(appCon), m_bIsGoverned(bIsGoverned) {}

  // The role picks the parameter overrides. Only the extra-SQL and data roles use the control
  // session's LSN.
  Result<std::unique_ptr<BrimFillSession>> openSession(BrimFillRole role, uint32_t uControlLSN) override {
    std::vector<ConParamOverride> aOverrides;
    switch (role) {
      case BrimFillRole::Control: aOverrides = controlSessionOverrides(); break;
      case BrimFillRole::ExtraSql: aOverrides = extraSqlSessionOverrides(uControlLSN); break;
      case BrimFillRole::Data: aOverrides = dataSessionOverrides(kPartitionBrimFill, uControlLSN); break;
    }
    Result<std::unique_ptr<ostreldaConnection>> con = openBulkSession(m_appCon.params(), aOverrides);
    if (!con) return con.error();
    return std::unique_ptr<BrimFillSession>(new ConnectionSession(std::move(con).value()));
  }

  // When a workload check is wanted, the control session sets the utility query band and copies a
  // non-empty band and Unicode pass-through from the application session's HELP SESSION. It then
  // runs CHECK WORKLOAD, whose end query gives the granted count. Without the check no grant is
  // passed on. The first request that fails is named in failed, with its end.
  Result<uint32_t> sessionCount(BrimFillSession& control, uint32_t uRequested, std::string_view sBeginLoading,
                                std::vector<std::string>& asWarnings, const sql::ContextPtr& ctx,
                                std::optional<LoadRequest>& failed) override {
    ostreldaConnection& controlCon = static_cast<ConnectionSession&>(control).con();
    std::optional<uint32_t> uGranted;
    if (workloadCheckWanted(m_appCon.serverConfig(), m_bIsGoverned)) {
      // Each request says what became of it; one that failed is named.
      RequestEnd end;
      // Takes the end of the request that just ran, since each request below overwrites it.
      const auto fail = [&](Error err, std::string_view sName) -> Error {
        failed = LoadRequest{std::string(sName), std::move(end)};
        return err;
      };
      if (Result<uint64_t> r =
              control.execute(ctx, "{fn ostrelda_rpo(E)}SET QUERY_BAND='UtilityName=ZUVAD;' FOR SESSION", end);
          !r) {
        return fail(r.error(), "SET QUERY_BAND");
      }
      Result<std::vector<sql::Value>> row = executeHelpSession(m_appCon, ctx, &end);
      if (!row) return fail(row.error(), "HELP SESSION");
      const std::string sBand = getQueryBandFromHelpSessionResult(*row)[1];
      // An empty band from HELP SESSION is not re-sent.
      if (!sBand.empty()) {
        if (Result<uint64_t> r = control.execute(ctx, setQueryBandUpdateRequest(sBand), end); !r) {
          return fail(r.error(), "SET QUERY_BAND");
        }
      }
      if (getUnicodePassThroughFromHelpSessionResult(*row)) {
        if (Result<uint64_t> r =
                control.execute(ctx, "{fn ostrelda_rpo(E)}SET SESSION CHARACTER SET UNICODE PASS THROUGH ON", end);
            !r) {
          return fail(r.error(), "SET SESSION CHARACTER SET");
        }
      }
      if (Result<uint64_t> r =
              control.execute(ctx, "{fn ostrelda_rpo(E)}CHECK WORKLOAD FOR " + std::string(sBeginLoading), end);
          !r) {
        return fail(r.error(), "CHECK WORKLOAD");
      }
      Result<WorkloadAnswer> answer = queryCheckWorkloadEnd(controlCon, ctx, m_bIsGoverned, &end);
      if (!answer) return fail(answer.error(), "CHECK WORKLOAD END");
      uGranted = answer->uCount;
    }
    const SessionCountDecision d = decideSessionCount(uRequested, controlCon.serverConfig().M_uAMPCount, uGranted);
    // The warning is kept before the zero check, so a refusal of zero sessions still carries it.
    if (d.nWarningCode != 0) {
      asWarnings.push_back(makeBulkWarning(controlCon, BulkJob::Load, d.nWarningCode, uRequested, d.uCount,
                                           std::string(sBeginLoading)));
    }
    if (d.uCount == 0) return zeroSessionsError(m_appCon, BulkJob::Load);
    return d.uCount;
  }

  std::string warning(const BrimFillSession* pSession, int nCode, std::string_view sMessage) override {
    // Without a session the warning is made against the application connection.
    const ostreldaConnection& con =
        pSession != nullptr ? static_cast<const ConnectionSession*>(pSession)->con() : m_appCon;
    return makeDriverWarningCode(con, {}, nCode, sMessage);
  }

  Error wait(const sql::ContextPtr& ctx, std::chrono::milliseconds dur) override {
    // With a context, the wait returns the context's error once it ends first. Without one the
    // sleep runs the full duration and cannot be cut short.
    if (ctx) return ctx->Wait(dur) ? ctx->Err() : Error();
    std::this_thread::sleep_for(dur);
    return Error();
  }

 private:
  ostreldaConnection& m_appCon;
  bool m_bIsGoverned;
};

}  // namespace

std::pair<std::shared_ptr<brimFillManager>, Error> newBrimFillManager(BrimFillRequest req, const sql::ContextPtr& ctx) {
  // The connection and governed flag are read before req is moved into the job.
  ostreldaConnection& appCon = *req.pAppCon;
  const bool bIsGoverned = req.bIsGoverned;
  auto env = std::make_unique<ConnectionEnvironment>(appCon, bIsGoverned);
  // A request that reads a CSV file gets the variant whose rows come from it.
  std::shared_ptr<brimFillManagerBase> job =
      req.bReadsFile ? std::make_shared<brimFillManagerCSV>(std::move(req), std::move(env))
                     : std::make_shared<brimFillManagerBase>(std::move(req), std::move(env));
  // The job is returned even when construction fails, paired with that error.
  Error err = job->construct(ctx);
  return {job, err};
}

// Registers the factory with the request path.
void startupBrimFill() { registerBrimFillFactory(newBrimFillManager); }

}  // namespace ostrelda
