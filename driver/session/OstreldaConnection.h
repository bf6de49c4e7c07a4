// The driver object and the connection object: one database session over one
// socket.
//
// ostreldaDriver is registered under "ostrelda" at start-up; its Open parses
// the connection parameters and hands them to newOstreldaConnection (the
// logon), which constructs an ostreldaConnection and carries it to a
// logged-on session.
//
// An ostreldaConnection owns its socket, its security session and its
// registries. It serves the framework (QueryContext, Ping, Close, and the
// statement operations), the logon, request execution and the bulk managers:
//   - message building with its counters (makeMessage: every message built
//     advances m_uCryptoNonce; a request number of 0xFFFFFFFF takes the next
//     one from m_uCurrentRequestNumber);
//   - message exchange: per-message protection through the security session
//     on a plain socket, one WebSocket frame per message on a TLS socket,
//     bounded body reads, read deadlines and cancellation from a context;
//     an interrupted abortable request is followed by an Abort message;
//   - status parcels (success, failure, error, statement status) and the
//     check of a whole response by its first parcel;
//   - close with Logoff, the asynchronous abort, session commands, the
//     registry of deferred large values, and the error builders that stamp
//     the session number into every text.
// The wire state is private: the stream, the security session that protects
// messages, the WebSocket framing state of a TLS stream, the header bytes a
// timed-out read left and the storage for the next message. Other units see
// the stream through stream() and attach it and the security session once
// (the logon); they send and receive only through the exchange functions.
// What the logon learns about the session (security policy, host id,
// certificate status, host name, connect attempts) is one LogonFacts record,
// written by the logon through LogonWriter and read through logonFacts(); so
// are the session and logon sequence numbers, the config answers and the
// logged-on state, read through their accessors. The rest of the connection's
// state is private too: other units reach it through operations named for
// what they do (the transaction flags, the bulk jobs and per-row errors kept
// per request text, a bulk export's data-session settings), each with its
// thread rule at its declaration.
// Once the socket is gone (Close, a failed logon step, a lost connection)
// every operation that needs it fails with "Connection is closed"; a closed
// connection is never reopened. Logoff, Abort and Cancel exchanges wait at
// most for the request or logon time-out, else kShutdownExchangeTimeout.
//
// The framework calls one connection, and the rows made on it, from one
// thread at a time: under its driver lock (sql::Conn), and Close once every
// other user has gone. A bulk job's sessions are driven inside those calls.
// So the connection takes no lock for its own fields ("under the driver lock"
// below); the registry of deferred large values is the one exception
// (m_mutexDeferredLobs). A context's
// cancellation reaches a pending read from the cancelling thread by setting
// the socket's read deadline; that hand-off is disarmed before the read
// returns to the caller, so it never touches a later read.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "driver/net/Stream.h"
#include "driver/protocol/Errors.h"
#include "driver/protocol/Framing.h"
#include "base/Logging.h"
#include "driver/session/BulkJobs.h"
#include "driver/session/ConParams.h"
#include "driver/session/Config.h"
#include "driver/session/RequestOutcome.h"
#include "base/Context.h"
#include "framework/Driver.h"
#include "base/Error.h"
#include "framework/Value.h"
#include "security/Ostvsso.h"
#include "security/QzgssLogger.h"

namespace ostrelda {

class ostreldaConnection;
class ostreldaStatement;
class ostreldaResult;
class OstreldaRowsBase;

// Longest wait of a Logoff, Abort or Cancel exchange when neither the
// request_timeout nor the logon_timeout parameter sets one.
inline constexpr std::chrono::seconds kShutdownExchangeTimeout{30};

// Largest message body accepted before the config handshake has told the
// session its limits.
inline constexpr uint32_t kMaxBodyBeforeConfig = 1u << 20;
// Room for the per-message protection around a body (wrap header, padding, MAC).
inline constexpr uint32_t kProtectionOverhead = 64u * 1024u;
// The request number that makes makeMessage and nextMessageHeader take the
// next one from the session's counter.
inline constexpr uint32_t kTakeNextRequestNumber = 0xFFFFFFFF;

// Error codes of the connection layer.
inline constexpr int64_t kErrorStatementStatus = 549;

// Result of one exchange: the response, what became of the message (see
// RequestOutcome.h), and the error. After an Abort the response is the
// request's own answer when that arrived first and stands
// (AnsweredAcrossAbort), else the Abort's answer.
struct ExchangeResult {
  Bytes abyMessage;
  RequestOutcome outcome = RequestOutcome::NotSent;
  Error err;
  // The interruption (530, 531) when the request's context ended: it sent
  // an Abort (bAbortSent; for AnsweredAcrossAbort it ended what the
  // database still held of the response), cut the wait for the answer of a
  // request that cannot be aborted short (the connection was then closed),
  // or kept the message back (NotSent). A fact: what it means for the
  // request the call's reporter says.
  Error errInterrupt;
  bool bAbortSent = false;
  // Why an answer owed was never read, the connection being closed: for
  // NotKnown the failure that left the request (or its Abort) unanswered,
  // for AnsweredAcrossAbort the one that left the Abort unanswered.
  Error errUnanswered;
  // For AnsweredAcrossAbort: the failure the Abort's answer, read after the
  // request's own, reported (a request that this answer did not end, such as
  // a procedure segment before the last, was stopped by it).
  Error errAbortAnswer;
};

// Fields of a Failure or Error parcel.
struct ErrorParcelDetails {
  uint16_t uErrorCode = 0;
  std::string sErrorMsg;
  uint16_t uStatementNumber = 0;
};

// A warning read from a status parcel ("[Ostrelda Database] [Warning C] T").
struct WarningInfo {
  uint16_t uWarningCode = 0;
  std::string sRawWarningMsg;
  std::string sWarningMsg;  // formatted; several joined by "\n"
};

// The outcome of one statement from a Success or statement-status parcel.
struct StatementResponse {
  uint32_t uStatementNumber = 0;
  uint16_t uActivityType = 0;
  uint64_t uActivityCount = 0;
  uint32_t uFieldCount = 0;
  uint8_t uResponseMode = 0;  // statement status only
  WarningInfo warning;        // for statement status: the last warning item's code and text
};

// What the logon learns about its session, written by the logon unit only
// (through LogonWriter) and read by every other unit through logonFacts().
struct LogonFacts {
  // The security policy parcel: which messages are protected, and the
  // quality of protection asked of the security session.
  uint8_t uSecurityRequired = 0;
  uint8_t uConfidentialityRequired = 0;
  uint32_t uSecurityLevel = 0;
  uint16_t uHostID = 0;             // from the Assign response
  int nConnectAttempts = 0;         // addresses tried before one connected
  std::string sCertStatus;          // the server certificate check's outcome
  std::string sConnectedHostName;   // the name connected to (an address given as the host names itself)
  bool bBrowserAuth = false;        // the logon data came from a browser logon
};

struct LogonWriter;

// The connection's text form in log lines is String().
class ostreldaConnection final : public sql::DriverConn, public sec::QzgssLogger {
 public:
  // Construction: the first steps of the logon, before anything is sent.
  explicit ostreldaConnection(ConParams params);
  ~ostreldaConnection() override;
  ostreldaConnection(const ostreldaConnection&) = delete;
  ostreldaConnection& operator=(const ostreldaConnection&) = delete;

  // "VERSION con=0x... sess=N".
  std::string String() const;

  uint64_t logMask() const { return m_params.M_uLog; }
  bool hasTraceLog() const { return (m_params.M_uLog & kLogTrace) != 0; }
  bool hasDebugLog() const { return (m_params.M_uLog & kLogDebug) != 0; }
  bool hasDumpLog() const { return (m_params.M_uLog & kLogDump) != 0; }
  bool hasTimingLog() const { return (m_params.M_uLog & kLogTiming) != 0; }

  // ---- QzgssLogger: the security library's lines, tag "OSTVGSS" ----
  void DebugLog(std::string_view sText, sec::SourceLocation loc = sec::SourceLocation::current()) override;
  bool HasDebugLog() const override { return hasDebugLog(); }
  bool HasTimingLog() const override { return hasTimingLog(); }
  bool HasTraceLog() const override { return hasTraceLog(); }
  void TimingLog(std::string_view sText, sec::SourceLocation loc = sec::SourceLocation::current()) override;
  void TraceLog(std::string_view sText, sec::SourceLocation loc = sec::SourceLocation::current()) override;

  // ---- errors with this session's number and this connection's version text ----
  const VersionText& versionText() const { return m_pVersionText; }
  // This session as the errors built away from the connection name it (valid while the connection lives).
  SessionOrigin origin() const noexcept { return {m_uSessionNumber, &m_pVersionText}; }
  template <typename... Args>
  Error makeDriverError(const Error& errCause, fmt::format_string<Args...> sFormat, Args&&... args) const {
    const VersionTextScope scopeVersion(m_pVersionText);
    return noteDriverError("makeDriverError",
                           makeSessionDriverErrorText(m_uSessionNumber, errCause,
                                                      fmt::format(sFormat, std::forward<Args>(args)...)));
  }
  template <typename... Args>
  Error makeDriverErrorCode(const Error& errCause, int64_t nErrorCode, fmt::format_string<Args...> sFormat,
                            Args&&... args) const {
    const VersionTextScope scopeVersion(m_pVersionText);
    return noteDriverError("makeDriverErrorCode",
                           makeSessionDriverErrorCodeText(m_uSessionNumber, errCause, nErrorCode,
                                                          fmt::format(sFormat, std::forward<Args>(args)...)));
  }
  Error formatDatabaseError(const Error& errCause, uint16_t uErrorCode, std::string_view sErrorMsg) const;
  // From a Failure or Error parcel (abyParcel starts at its header).
  Error makeChainedDatabaseError(const Error& errCause, ByteView abyParcel) const;
  Error makeDatabaseError(ByteView abyParcel) const { return makeChainedDatabaseError(Error(), abyParcel); }
  static std::string formatDatabaseWarning(uint16_t uWarningCode, std::string_view sWarningMsg);
  // 531 / 530 for a context that ended; none otherwise.
  Error makeInterruptError(const Error& errContext, bool bAbortSent) const;
  // 503 "Lost connection to the Ostrelda Database", caused by errCause.
  Error makeLostConnectionError(const Error& errCause) const;
  static int64_t getErrorCode(const Error& err) { return ostrelda::getErrorCode(err); }
  // "Connection is closed".
  Error connectionClosedError() const;

  // ---- framework operations ----
  Result<std::shared_ptr<sql::DriverRows>> QueryContext(const sql::ContextPtr& ctx, std::string_view sRequestText,
                                                        std::vector<sql::Value> aBindValues) override;
  Error Ping(const sql::ContextPtr& ctx) override;
  // A request cancelled (or timed out) before its turn: 530 (531), nothing sent.
  Error ContextEndedError(const Error& errContext) override { return makeInterruptError(errContext, false); }
  // Ends bulk jobs, logs off, ends the security session and closes the
  // socket (always). A second call returns none and sends nothing.
  Error Close() override;
  Result<std::shared_ptr<ostreldaStatement>> Prepare(std::string_view sRequestText);
  Result<std::shared_ptr<ostreldaStatement>> PrepareContext(const sql::ContextPtr& ctx, std::string_view sRequestText);
  Result<std::shared_ptr<ostreldaResult>> ExecContext(const sql::ContextPtr& ctx, std::string_view sRequestText,
                                                      std::vector<sql::Value> aBindValues);
  Error CheckNamedValue(int nOrdinal, const sql::Value& bindValue);
  // The deprecated form without a context: always an error.
  Result<std::shared_ptr<sql::DriverRows>> Query(std::string_view sRequestText, std::vector<sql::Value> aBindValues);

  // ---- driver operations ----
  // True when tmode is ANSI, or DEFAULT on a server whose default transaction
  // semantics are ANSI ("A").
  bool isAnsiMode() const;
  Error executeSessionCommand(const sql::ContextPtr& ctx, std::string_view sRequestText);
  // Aborts the request in flight (request number m_uCurrentRequestNumber - 1)
  // and reads the answers that follow, each bounded, deciding the request's
  // outcome from them:
  //   - the Abort's answer first: Aborted (a failure in it is the error);
  //   - the request's own answer first, one that ends the request: that
  //     answer is the outcome (AnsweredAcrossAbort), and the Abort's answer is
  //     read after it to keep the stream in step (when it cannot be, the
  //     socket is closed and the outcome stands), unless the Abort's answer
  //     reports that the transaction holding the request's work has ended:
  //     then the work is undone (Aborted, with the Abort's answer);
  //   - a request of the database for a client file or a deferred value ends
  //     nothing: the database drops it with the request, and the Abort's
  //     answer that follows decides;
  //   - no answer within the bound, or the connection lost: NotKnown, and the
  //     socket is closed (an answer still to come would be read as the next
  //     request's).
  // The Abort's exchange is bounded by tBound (0: shutdownExchangeTimeout()).
  ExchangeResult executeAsynchronousAbort(bool bUseUCAbort, std::chrono::seconds tBound = {});
  // The outcome Aborted, with the Abort's answer and the failure it reports.
  ExchangeResult abortAnswered(Bytes abyAnswer) const;
  // The next message, bounded, which must be the Abort's answer: any other
  // message, or none, closes the socket (the stream is out of step).
  Result<Bytes> receiveAbortAnswer(std::chrono::seconds tBound = {});
  // The request's own answer came before the Abort's: the outcome
  // AnsweredAcrossAbort with that answer, once the Abort's answer after it
  // was read (unless it reports that the transaction holding the work
  // ended: Aborted).
  ExchangeResult answeredAcrossAbort(Bytes abyAnswer, std::chrono::seconds tBound = {});
  // One step of the security token exchange; an empty abyInputToken means none.
  Error doGssCall(ByteView abyInputToken, bool& bComplete, Bytes& abyOutputToken);

  int32_t registerDeferredLob(Bytes abyDeferredLob);
  std::optional<Bytes> unRegisterDeferredLob(int32_t nToken);

  // A message with this session's number, message counter, the request
  // number (0xFFFFFFFF: the next one from the counter) and charset 0xBF.
  Result<Bytes> makeMessage(uint8_t uMessageClass, uint8_t uMessageKind, uint32_t uRequestNumber,
                            std::initializer_list<ByteView> aabyParcels);
  // The header fields of the next message (advances the counters as above);
  // for a message the caller lays out itself.
  MessageHeaderFields nextMessageHeader(uint8_t uMessageClass, uint8_t uMessageKind, uint32_t uRequestNumber);
  // The same from parcels already added to a builder (without head room).
  Result<Bytes> makeMessage(uint8_t uMessageClass, uint8_t uMessageKind, uint32_t uRequestNumber,
                            MessageBuilder&& builder);

  void alwaysCloseSocket(Error* perrPreserve);
  void closeSocketOnError(const Error& err);
  void freeGssMemory(Error* perrPreserve);

  // ---- status parcels (abyParcel: from the parcel's header to the end of the body) ----
  Error retrieveErrorParcelDetails(ByteView abyParcel, ErrorParcelDetails& details) const;
  // An Error parcel with code 3514 or 3747 is a warning (no error); any
  // other code gives the database error caused by errCause.
  Error processErrorParcel(const Error& errCause, ByteView abyParcel, WarningInfo& warning) const;
  Error processSuccessParcel(ByteView abyParcel, StatementResponse& resp) const;
  // A failed statement (status not 0) gives error 549 with the fields filled.
  Error processStatementStatusParcel(ByteView abyParcel, StatementResponse& resp) const;
  // The check of a whole response by its first parcel.
  Error processMessageSuccessOrError(ByteView abyMessage, bool bRequired) const;

  // ---- message exchange ----
  // On the connection's own socket.
  Result<NetClock::time_point> sendMessage(ByteView abyMessage);
  Result<Bytes> receiveMessage();
  // tAbortBound bounds the Abort of an abortable exchange (0: the
  // connection's shutdownExchangeTimeout()).
  ExchangeResult sendAndReceiveContext(const sql::ContextPtr& ctx, ByteView abyMessage, bool bAbortable,
                                       bool bProcessingElicit, std::chrono::seconds tAbortBound = {});
  Result<Bytes> sendAndReceive(ByteView abyMessage);
  // Storage for the next message received (its capacity is used, its bytes
  // are overwritten), so that a stream of messages reuses memory already
  // touched. The two largest storages offered are kept (a result's reader
  // holds two messages at a time: the one its rows point into and the next)
  // until messages are received.
  void offerReceiveStorage(Bytes abyStorage) noexcept;
  // While a SendGate on ctx is in place, the first message the connection
  // sends goes out only while ctx runs, its send one step with respect to
  // the end of ctx (sql::Context::RunUnlessEnded): a cancel that ends ctx
  // waits for it while it is written, and after the end it is not sent (the
  // send fails, and refused() tells; its exchange ends not sent, with the
  // interruption, as when ctx had ended before it). The messages after it
  // (the Abort its exchange sends when ctx ends while the answer is
  // awaited) go out as usual. For a step that decides by ctx whether to
  // send and then sends through an exchange of its own (the Continue of
  // rows that a cancel ends), so that once the cancel has returned nothing
  // is asked. The gate is the caller's for the life of the object, under
  // the driver lock.
  class SendGate {
   public:
    SendGate(ostreldaConnection& con, sql::Context& ctx) noexcept : m_con(con) {
      m_con.m_pSendGate = &ctx;
      m_con.m_bSendRefused = false;
    }
    ~SendGate() {
      m_con.m_pSendGate = nullptr;
      m_con.m_bSendRefused = false;
    }
    bool refused() const noexcept { return m_con.m_bSendRefused; }
    SendGate(const SendGate&) = delete;
    SendGate& operator=(const SendGate&) = delete;

   private:
    ostreldaConnection& m_con;
  };
  // The exchange of Logoff, Abort and Cancel: no context, not abortable, and
  // bounded by tBound (0: shutdownExchangeTimeout()).
  Result<Bytes> sendAndReceiveBounded(ByteView abyMessage, std::chrono::seconds tBound = {});
  // The next message, bounded the same way; a failure closes the socket
  // (the stream is out of step).
  Result<Bytes> receiveMessageBounded(std::chrono::seconds tBound = {});
  // The exchange of a session whose request cannot be aborted (a bulk
  // session): abyMessage sent (none: nothing is sent) and the next message
  // received, both under ctx, so the context's deadline and its end (a
  // cancel) cut a held answer short. The answer is then still owed and the
  // stream out of step: the socket is closed and the outcome is not known;
  // the result gives the facts only, the interruption (errInterrupt, no
  // Abort sent) and why the answer was never read (err, errUnanswered):
  // what became of the request the call's reporter says. A context that
  // ended before abyMessage was sent sends nothing (not sent, the
  // interruption). A null ctx bounds nothing.
  ExchangeResult exchangeUnderContext(const sql::ContextPtr& ctx, std::optional<ByteView> abyMessage);
  // A message whose answer a receive of its own reads (exchangeUnderContext
  // without a message): not sent when ctx has ended (the interruption; a
  // request's number then goes to the next request), else sent, so that
  // its outcome is not known until that answer is read (a failed send:
  // why, in err and errUnanswered).
  ExchangeResult sendUnderContext(const sql::ContextPtr& ctx, OutgoingMessage message);
  std::chrono::seconds shutdownExchangeTimeout() const;

  // On a given socket (the connection's own or a candidate's).
  Result<NetClock::time_point> socketSendMessage(Stream* pSocket, OutgoingMessage message);
  // With ctxAbort (an exchange that sends an Abort once ctxAbort has ended), a
  // read that the end of ctxAbort cut short returns the stream's own error:
  // the caller replaces it, so its text and call chain are not built.
  Result<Bytes> socketReceiveMessageHeader(Stream* pSocket, const sql::ContextPtr& ctxAbort = nullptr);
  Result<Bytes> socketReceiveMessageBody(Stream* pSocket, Bytes abyHeader,
                                         std::optional<NetClock::time_point> tSendStart);
  Result<Bytes> socketReceiveMessage(Stream* pSocket, std::optional<NetClock::time_point> tSendStart);
  // A message with head room gets its frame header written there (see OutgoingMessage).
  ExchangeResult socketSendAndReceiveContext(Stream* pSocket, const sql::ContextPtr& ctx, OutgoingMessage message,
                                             bool bAbortable, bool bProcessingElicit,
                                             std::chrono::seconds tAbortBound = {});
  // The Abort of a request whose context (errCtx, its error) ended while its
  // answer was awaited, bounded by tBound, and the request's outcome with its
  // error: none when its own answer crossed the Abort; the Abort's failure
  // caused by the interruption (530, 531) when the database answered the
  // Abort; when it did not, why the answer never came (errUnanswered too).
  // The interruption is errInterrupt in every case.
  ExchangeResult abortInterruptedRequest(const Error& errCtx, bool bProcessingElicit, std::chrono::seconds tBound = {});
  Error socketSetReadDeadline(Stream* pSocket, NetDeadline tDeadline);
  Error writeToSocket(Stream* pSocket, ByteView aby);
  Error readFromSocket(Stream* pSocket, std::span<uint8_t> aby);
  // DUMP of a message, with credentials and security tokens replaced.
  void dumpMessage(std::string_view sTitle, ByteView abyMessage) const;

  // Largest body length accepted from a received header: kMaxBodyBeforeConfig
  // until the config response is known (or the session logged on), then the
  // larger of max_message_body and the server's largest response size (at
  // least kMaxBodyBeforeConfig), plus kProtectionOverhead.
  uint64_t maxAcceptedBodyLength() const;

  // ---- the wire: the stream and the security session that protects messages ----
  // The connection's stream; null before the logon connects and once closed
  // (see alwaysCloseSocket).
  Stream* stream() const noexcept { return m_socket.get(); }
  // The logon's connected stream (replacing none).
  void attachStream(std::unique_ptr<Stream> pStream) noexcept { m_socket = std::move(pStream); }
  // The security session of the logon; null before it is made and once freed.
  sec::Ostvsso* security() const noexcept { return m_pSecurity.get(); }
  void attachSecurity(std::unique_ptr<sec::Ostvsso> pSecurity) noexcept { m_pSecurity = std::move(pSecurity); }

  // What the logon learnt (see LogonFacts).
  const LogonFacts& logonFacts() const noexcept { return m_logonFacts; }
  // Bytes of a WebSocket frame still owed before the next message header on
  // a TLS stream: -1 when a frame header is next, 0 once it was read.
  int frameBytesToRead() const noexcept { return m_nFrameBytesToRead; }

  // ---- what the session is ----
  // Each of these is set at construction or by the logon (LogonWriter), on
  // the thread that makes the connection before anyone else has it, and only
  // read afterwards: by the connection's own calls, its rows and the bulk
  // jobs it runs, all under the framework's driver lock.
  const ConParams& params() const noexcept { return m_params; }
  // The connection's number in this process, in hex.
  const std::string& connectionID() const noexcept { return m_sConnectionID; }
  uint32_t sessionNumber() const noexcept { return m_uSessionNumber; }
  uint32_t logonSequenceNumber() const noexcept { return m_uLogonSequenceNumber; }
  // The Connect succeeded; false again once Close has begun.
  bool loggedOn() const noexcept { return m_bLoggedOn; }
  // The config handshake's answers: all zero until it has run.
  const config& serverConfig() const noexcept { return m_config; }
  const gtwConfig& gatewayConfig() const noexcept { return m_gtwConfig; }
  // Reported by {fn ostrelda_provide}; this driver never turns them on.
  bool rnpActive() const noexcept { return m_bRNPActive; }
  bool redriveActive() const noexcept { return m_bRedriveActive; }

  // ---- transaction state; under the driver lock ----
  // Whether a request asks to commit by itself (the autocommit escape
  // functions switch it).
  bool autoCommit() const noexcept { return m_bAutoCommit; }
  void setAutoCommit(bool bAutoCommit) noexcept { m_bAutoCommit = bAutoCommit; }
  // Whether the server reports an open transaction: taken from the header of
  // every message received while logged on.
  bool inTransaction() const noexcept { return m_bInTransaction; }
  // True while executeSessionCommand runs its command: the request is the
  // library's own transaction command, whose caller says what became of it.
  bool runningSessionCommand() const noexcept { return m_bRunningSessionCommand; }
  // While it lives, the requests made on the connection are commands of the
  // library's own (runningSessionCommand), as in executeSessionCommand.
  class SessionCommandScope {
   public:
    explicit SessionCommandScope(ostreldaConnection& con) noexcept
        : m_con(con), m_bOuter(std::exchange(con.m_bRunningSessionCommand, true)) {}
    ~SessionCommandScope() { m_con.m_bRunningSessionCommand = m_bOuter; }
    SessionCommandScope(const SessionCommandScope&) = delete;
    SessionCommandScope& operator=(const SessionCommandScope&) = delete;

   private:
    ostreldaConnection& m_con;
    bool m_bOuter;
  };

  // ---- what is kept per request text; under the driver lock ----
  // The bulk jobs, by the trimmed request text that started them (null when
  // none is registered). Close ends every job still registered before the
  // session logs off.
  std::shared_ptr<bulkJob> findBulkJob(const std::string& sRequest) const;
  void registerBulkJob(const std::string& sRequest, std::shared_ptr<bulkJob> job) {
    m_mapRequestToManager[sRequest] = std::move(job);
  }
  // Forgets the job of sRequest when it is job.
  void forgetBulkJob(const std::string& sRequest, const bulkJob& job);
  // Every job registered, in request-text order.
  const RequestToManagerMap& bulkJobs() const noexcept { return m_mapRequestToManager; }
  size_t bulkJobCount() const noexcept { return m_mapRequestToManager.size(); }
  // The per-row error texts of the last batch or bulk load of a request
  // text, read by {fn ostrelda_get_errors}; empty when there are none.
  const std::vector<std::string>& requestErrors(const std::string& sRequest) const;
  void recordRequestErrors(const std::string& sRequest, std::vector<std::string> asErrors) {
    m_mapRequestToErrors[sRequest] = std::move(asErrors);
  }
  // Adds texts after those recorded for sRequest (the rows the end of a bulk
  // load refused go after those its last execute recorded); none adds no
  // entry.
  void appendRequestErrors(const std::string& sRequest, std::vector<std::string> asErrors);
  void forgetRequestErrors(const std::string& sRequest) { m_mapRequestToErrors.erase(sRequest); }

  // ---- a data session of a bulk export; set by its job, under the driver lock ----
  // Bytes at the end of a send-only request text that are raw data (0: none).
  int exportRequestTail() const noexcept { return m_nBrimDrainReqMsgLen; }
  void setExportRequestTail(int nBytes) noexcept { m_nBrimDrainReqMsgLen = nBytes; }
  // What the bulk job of this data session lends it (BulkJobs.h); null takes
  // it back.
  const sessionLoan* loan() const noexcept { return m_loan.get(); }
  void lend(std::shared_ptr<const sessionLoan> loan) { m_loan = std::move(loan); }

 private:
  friend struct LogonWriter;
  friend struct ConnectionTestAccess;  // the tests' own access (tests/support)
  Error noteDriverError(std::string_view sBuilder, Error err) const;
  // A request message that its context kept back: the server never sees it,
  // so its number goes to the next request.
  void takeBackRequestNumber(ByteView abyMessage) noexcept;

  // Declared order of the connection record. The registry of deferred large
  // values is reached only under m_mutexDeferredLobs (registerDeferredLob,
  // unRegisterDeferredLob); everything else under the driver lock.
  std::string m_sConnectionID;
  ConParams m_params;
  std::vector<uint32_t> m_auPorts;  // the ports the logon's connect tried
  bool m_bAutoCommit = true;
  config m_config;
  gtwConfig m_gtwConfig;
  uint64_t m_uCryptoNonce = 0;           // advanced by every message built
  uint32_t m_uSessionNumber = 0;
  uint32_t m_uCurrentRequestNumber = 0;  // the next request number
  uint32_t m_uLogonSequenceNumber = 0;
  bool m_bLoggedOn = false;
  bool m_bInTransaction = false;
  bool m_bRunningSessionCommand = false;
  bool m_bRNPActive = false;
  bool m_bRedriveActive = false;
  std::mutex m_mutexDeferredLobs;
  int32_t m_nDeferredLobToken = 0;
  std::map<int32_t, Bytes> m_mapDeferredLobs;
  std::map<std::string, std::vector<std::string>> m_mapRequestToErrors;
  RequestToManagerMap m_mapRequestToManager;
  int m_nBrimDrainReqMsgLen = 0;
  std::shared_ptr<const sessionLoan> m_loan;

  // The version text its creator gave (see VersionTextScope).
  const VersionText m_pVersionText = currentVersionText();
  // Protects (when the kind and socket ask for it) and frames one message:
  // the bytes to write, which are the message itself, the message with its
  // frame header in its head room, or a new buffer left in abyOwned.
  Result<ByteView> prepareOutgoing(Stream* pSocket, OutgoingMessage message, std::string_view sTitle,
                                   Bytes& abyOwned);
  Error lostConnection(Stream* pSocket, const Error& errSocket);

  LogonFacts m_logonFacts;
  std::unique_ptr<Stream> m_socket;
  std::unique_ptr<sec::Ostvsso> m_pSecurity;
  // See frameBytesToRead().
  int m_nFrameBytesToRead = -1;

  // The socket closed last: kept until the next close or the end of the
  // connection, so that an exchange still holding it never sees it freed.
  std::unique_ptr<Stream> m_retiredSocket;
  // Message-header bytes already read when a read timed out, kept for the next read.
  std::array<uint8_t, kMessageHeaderLength> m_abyPendingHeader{};
  size_t m_nPendingHeaderBytes = 0;
  // What offerReceiveStorage left for the next received messages.
  std::array<Bytes, 2> m_aabyReceiveStorage;
  // The context of the SendGate in place whose message has not gone yet
  // (null: none), and whether the gate refused its message.
  sql::Context* m_pSendGate = nullptr;
  bool m_bSendRefused = false;
};

// The logon's write access to what it learns about its session; no other
// unit writes it. The logon writes on the thread that makes the connection,
// before the connection is handed to anyone.
struct LogonWriter {
  static LogonFacts& facts(ostreldaConnection& con) noexcept { return con.m_logonFacts; }
  // The Assign response's session number.
  static void recordSessionNumber(ostreldaConnection& con, uint32_t u) noexcept { con.m_uSessionNumber = u; }
  // The parameter's, then the Connect response's (its LSN parcel).
  static void recordLogonSequenceNumber(ostreldaConnection& con, uint32_t u) noexcept {
    con.m_uLogonSequenceNumber = u;
  }
  // The ports the connect tried.
  static const std::vector<uint32_t>& ports(const ostreldaConnection& con) noexcept { return con.m_auPorts; }
  static void recordPorts(ostreldaConnection& con, std::vector<uint32_t> auPorts) {
    con.m_auPorts = std::move(auPorts);
  }
  // The config handshake's answer; the gateway config only when one came.
  static void recordConfig(ostreldaConnection& con, config cfg, std::optional<gtwConfig> gtw) {
    con.m_config = std::move(cfg);
    if (gtw) con.m_gtwConfig = std::move(*gtw);
  }
  // The Connect succeeded.
  static void markLoggedOn(ostreldaConnection& con) noexcept { con.m_bLoggedOn = true; }
  // A browser logon goes on as a logon of mechanism sLogMech with the
  // provider's token as its logon data.
  static void useBrowserToken(ostreldaConnection& con, std::string sLogMech, Secret sLogData) {
    con.m_params.M_sLogMech = std::move(sLogMech);
    con.m_params.M_sLogData = std::move(sLogData);
    con.m_logonFacts.bBrowserAuth = true;
  }
};

// True when the error is the end of the stream or a lost connection.
bool socketErrorEOF(const Error& err);
bool isTLSSocket(const Stream* pSocket);

// A copy of a message for dumps with the bodies of the logon, extended-logon
// and SSO request/response parcels replaced by "<redacted N bytes>"; a body
// that cannot be walked is replaced whole.
Bytes redactMessageForDump(ByteView abyMessage);

// The driver object registered under "ostrelda".
class ostreldaDriver final : public sql::Driver {
 public:
  Result<std::unique_ptr<sql::DriverConn>> Open(std::string_view sConParams) override;
};

// What the logon returns: the connection, the error, or both (a start-up
// command failed after logon; the socket is then already closed).
struct NewConnectionResult {
  std::unique_ptr<ostreldaConnection> pCon;
  Error err;
};

// The logon: constructs a connection with the parameters and logs it on.
// Defined by the logon unit.
NewConnectionResult newOstreldaConnection(ConParams params);

// Start-up step: registers the driver under "ostrelda" (once; later calls do nothing).
void startupDriverRegistration();

}  // namespace ostrelda
