// Connection operations: close with Logoff, the framework calls, session
// commands, the asynchronous abort, one security token step, the registry
// of deferred large values, message building and the release operations.
#include <iterator>
#include <utility>

#include "driver/protocol/CodeTables.h"
#include "base/Text.h"
#include "driver/session/OstreldaRows.h"
#include "driver/session/OstreldaConnection.h"
#include "driver/session/OstreldaStatement.h"

namespace ostrelda {

namespace {

// Byte 2 of the message header holds the message kind; the size test keeps shorter input from
// being indexed.
bool isAbortAnswer(ByteView abyMessage) { return abyMessage.size() > 2 && abyMessage[2] == kMessageKindAbort; }

// True when the message's first parcel asks for a client file or a deferred
// value, or acknowledges a chunk of one: a message of the database within a
// request, never its answer.
bool asksForData(ByteView abyMessage) {
  // A full message header plus a 4-byte parcel header is needed before a flavor can be read;
  // anything shorter does not count as a data request.
  if (abyMessage.size() < kMessageHeaderLength + 4) return false;
  const uint16_t uFlavor = cookedParcelFlavor(abyMessage.subspan(kMessageHeaderLength));
  return uFlavor == PCLELICITFILE || uFlavor == PCLELICITDATA || uFlavor == PCLELICITDATARECEIVED;
}

}  // namespace

// ---- framework operations ----

Error ostreldaConnection::Close() {
  const VersionTextScope scopeVersion(m_pVersionText);
  OST_TRACE_LOG(logMask(), "> enter Conn.Close {}", String());
  OST_TRACE_LEAVE(logMask(), "< leave Conn.Close {}", String());
  // A null socket means the connection is already closed, so a second Close returns no error and
  // sends nothing.
  if (!m_socket) {
    OST_DEBUG_LOG(logMask(), "Conn.Close: Socket is already closed {}", String());
    return {};
  }
  Error result;
  // Without a logged-on session no Logoff is sent, but the socket is still closed below.
  if (!m_bLoggedOn) {
    OST_DEBUG_LOG(logMask(), "Conn.Close: Session is already logged off {}", String());
  } else {
    // Cleared first, so the session counts as logged off even when the Logoff below fails.
    m_bLoggedOn = false;
    // Bulk jobs end before the session they belong to logs off.
    Error errManagers;
    // The loop runs over a local map, so erasures from the member map during closeWithConnection
    // cannot disturb the iteration; the clear leaves the moved-from member in a known empty state.
    RequestToManagerMap mapManagers = std::move(m_mapRequestToManager);
    m_mapRequestToManager.clear();
    for (auto& [sRequest, manager] : mapManagers) {
      OST_DEBUG_LOG(logMask(), "found in con.m_mapRequestToManager key={}", sRequest);
      sql::ContextPtr ctx;
      sql::CancelFunc cancel;
      // Each bulk job gets its own timeout context; a request timeout of 0 leaves ctx null, with
      // no deadline.
      if (m_params.M_uRequestTimeout != 0) {
        std::tie(ctx, cancel) = sql::Context::WithTimeout(nullptr, std::chrono::seconds(m_params.M_uRequestTimeout));
      }
      // Errors are chained rather than returned, so every job is closed even after an earlier one
      // fails.
      if (manager) errManagers = chainErrors(errManagers, manager->closeWithConnection(ctx));
      // Releases the timeout context as soon as its job is done, not at the end of the loop.
      if (cancel) cancel();
      OST_DEBUG_LOG(logMask(), "delete from con.m_mapRequestToManager key={}", sRequest);
    }
    Result<Bytes> parcel = makeParcel(PCLLOGOFF, {});
    // A Logoff carries one parcel with an empty body and takes the next request number from the
    // counter.
    Result<Bytes> message = parcel ? makeMessage(kMessageClassRequest, kMessageKindLogoff, kTakeNextRequestNumber, {*parcel})
                                   : Result<Bytes>(parcel.error());
    if (!message) {
      result = message.error();
    } else {
      Result<Bytes> response = sendAndReceiveBounded(*message);
      result = response ? processMessageSuccessOrError(*response, true) : response.error();
    }
    // Job errors come first in the chain, then the Logoff's own outcome.
    result = chainErrors(errManagers, result);
    // The security session ends after the Logoff; its failure is recorded only when nothing failed
    // before it.
    freeGssMemory(&result);
  }
  // Reached on every logged-on and logged-off path, so the socket is closed even when the Logoff
  // failed.
  alwaysCloseSocket(&result);
  // Nothing is received any more: the storage kept for messages goes now, not
  // with the object, which rows still held by a caller's thread keep alive.
  m_aabyReceiveStorage = {};
  return result;
}

// Prepare has no context and passes nullptr; PrepareContext below passes the caller's.
Result<std::shared_ptr<ostreldaStatement>> ostreldaConnection::Prepare(std::string_view sRequestText) {
  OST_TRACE_LOG(logMask(), "> enter Conn.Prepare {}", String());
  OST_TRACE_LEAVE(logMask(), "< leave Conn.Prepare {}", String());
  Result<std::shared_ptr<ostreldaStatement>> r =
      m_socket ? newOstreldaStatement(this, nullptr, sRequestText) : Result<std::shared_ptr<ostreldaStatement>>(connectionClosedError());
  return r;
}

Result<std::shared_ptr<ostreldaStatement>> ostreldaConnection::PrepareContext(const sql::ContextPtr& ctx,
                                                                              std::string_view sRequestText) {
  const VersionTextScope scopeVersion(m_pVersionText);
  OST_TRACE_LOG(logMask(), "> enter ConnPrepareContext.PrepareContext {}", String());
  OST_TRACE_LEAVE(logMask(), "< leave ConnPrepareContext.PrepareContext {}", String());
  Result<std::shared_ptr<ostreldaStatement>> r =
      m_socket ? newOstreldaStatement(this, ctx, sRequestText) : Result<std::shared_ptr<ostreldaStatement>>(connectionClosedError());
  return r;
}

Result<std::shared_ptr<sql::DriverRows>> ostreldaConnection::QueryContext(const sql::ContextPtr& ctx,
                                                                          std::string_view sRequestText,
                                                                          std::vector<sql::Value> aBindValues) {
  const VersionTextScope scopeVersion(m_pVersionText);
  OST_TRACE_LOG(logMask(), "> enter Conn.QueryContext {} sql={}", String(), sRequestText);
  OST_TRACE_LEAVE(logMask(), "< leave Conn.QueryContext {} sql={}", String(), sRequestText);
  // The lambda gives the body early returns while the trace-leave line still covers the whole
  // call.
  Result<std::shared_ptr<sql::DriverRows>> r = [&]() -> Result<std::shared_ptr<sql::DriverRows>> {
    if (!m_socket) return connectionClosedError();
    Result<std::shared_ptr<ostreldaStatement>> stmt = newOstreldaStatement(this, ctx, sRequestText);
    if (!stmt) return stmt.error();
    // The statement runs the query; its rows are returned through the framework's base row type.
    Result<std::shared_ptr<OstreldaRowsBase>> rows = (*stmt)->QueryContext(ctx, std::move(aBindValues));
    if (!rows) return rows.error();
    return std::shared_ptr<sql::DriverRows>(std::move(rows).value());
  }();
  return r;
}

Result<std::shared_ptr<ostreldaResult>> ostreldaConnection::ExecContext(const sql::ContextPtr& ctx,
                                                                        std::string_view sRequestText,
                                                                        std::vector<sql::Value> aBindValues) {
  const VersionTextScope scopeVersion(m_pVersionText);
  OST_TRACE_LOG(logMask(), "> enter ExecerContext.ExecContext {}", String());
  OST_TRACE_LEAVE(logMask(), "< leave ExecerContext.ExecContext {}", String());
  Result<std::shared_ptr<ostreldaResult>> r = [&]() -> Result<std::shared_ptr<ostreldaResult>> {
    if (!m_socket) return connectionClosedError();
    Result<std::shared_ptr<ostreldaStatement>> stmt = newOstreldaStatement(this, ctx, sRequestText);
    if (!stmt) return stmt.error();
    return (*stmt)->ExecContext(ctx, std::move(aBindValues));
  }();
  return r;
}

// While the connection is open every bind value is accepted and only logged; the check fails only
// on a closed connection.
Error ostreldaConnection::CheckNamedValue(int nOrdinal, const sql::Value& bindValue) {
  OST_TRACE_LOG(logMask(), "> enter NamedValueChecker.CheckNamedValue {}", String());
  OST_TRACE_LEAVE(logMask(), "< leave NamedValueChecker.CheckNamedValue {}", String());
  Error err;
  if (!m_socket) {
    err = connectionClosedError();
  } else {
    OST_DEBUG_LOG(logMask(), "CheckNamedValue: Ordinal={} TypeOf={}", nOrdinal, sql::kindName(bindValue));
  }
  return err;
}

Error ostreldaConnection::Ping(const sql::ContextPtr& ctx) {
  const VersionTextScope scopeVersion(m_pVersionText);
  OST_TRACE_LOG(logMask(), "> enter Pinger.Ping {}", String());
  OST_TRACE_LEAVE(logMask(), "< leave Pinger.Ping {}", String());
  // A ping is a full session command round trip, so it fails whenever a request would fail.
  Error err = m_socket ? executeSessionCommand(ctx, "{fn ostrelda_bypass_tx_commands}--ping") : connectionClosedError();
  return err;
}

Result<std::shared_ptr<sql::DriverRows>> ostreldaConnection::Query(std::string_view, std::vector<sql::Value>) {
  OST_TRACE_LOG(logMask(), "> enter Queryer.Query {}", String());
  OST_TRACE_LEAVE(logMask(), "< leave Queryer.Query {}", String());
  // Always returns this error; the context variants are the working entry points.
  Error err = makeDriverError(Error(), "Deprecated method driver.Queryer.Query");
  return err;
}

// ---- driver operations ----

bool ostreldaConnection::isAnsiMode() const {
  // ANSI mode is either asked for directly (case-insensitive) or taken from the database: TMode
  // "default" with default semantics "A" gives true, with "T" false.
  return equalFoldAscii(m_params.M_sTMode, "ANSI") ||
         (equalFoldAscii(m_params.M_sTMode, "DEFAULT") && m_config.M_sDefaultTransactionSemantics == "A");
}

Error ostreldaConnection::executeSessionCommand(const sql::ContextPtr& ctx, std::string_view sRequestText) {
  OST_TRACE_LOG(logMask(), "> enter executeSessionCommand {} sql={}", String(), sRequestText);
  OST_TRACE_LEAVE(logMask(), "< leave executeSessionCommand {} sql={}", String(), sRequestText);
  // The scope object lives until the function returns, across the whole ExecContext call.
  const SessionCommandScope scope(*this);
  Result<std::shared_ptr<ostreldaResult>> r = ExecContext(ctx, sRequestText, {});
  // Only the error is kept; any result of the command is dropped.
  return r.error();
}

ExchangeResult ostreldaConnection::executeAsynchronousAbort(bool bUseUCAbort, std::chrono::seconds tBound) {
  OST_TRACE_LOG(logMask(), "> enter executeAsynchronousAbort {} bUseUCAbort={}", String(), bUseUCAbort);
  ExchangeResult r;
  // Whatever happens below, an answer left unread would be read as the next
  // request's: a failure closes the stream, and the outcome is not known.
  auto lost = [&](Error err) {
    if (m_socket) alwaysCloseSocket(nullptr);
    r.outcome = RequestOutcome::NotKnown;
    r.err = std::move(err);
    return std::move(r);
  };
  // The number of the most recently numbered request; the counter stays.
  const uint32_t uRequestNumber = m_uCurrentRequestNumber == 0 ? 0 : m_uCurrentRequestNumber - 1;
  // The flag picks which of the two abort parcels is sent; both have empty bodies.
  Result<Bytes> parcel = makeParcel(bUseUCAbort ? PCLUCABORT : PCLABORT, {});
  if (!parcel) return lost(parcel.error());
  Result<Bytes> message = makeMessage(kMessageClassRequest, kMessageKindAbort, uRequestNumber, {*parcel});
  if (!message) return lost(message.error());
  Result<Bytes> response = sendAndReceiveBounded(*message, tBound);
  // A request of the database for data (or its receipt of a chunk) ends
  // nothing: the database drops it with the request, and the Abort's answer
  // must follow.
  if (response && !isAbortAnswer(*response) && asksForData(*response)) {
    OST_DEBUG_LOG(logMask(), "executeAsynchronousAbort: the database asked for data before it read the Abort");
    // receiveAbortAnswer accepts only a message of kind Abort; anything else closes the socket.
    response = receiveAbortAnswer(tBound);
  }
  if (!response) return lost(response.error());
  // The Abort's answer came first: the interrupted request counts as aborted.
  if (isAbortAnswer(*response)) return abortAnswered(std::move(response).value());
  // Any other message is the interrupted request's own answer, and the Abort's answer is still to
  // be read.
  return answeredAcrossAbort(std::move(response).value(), tBound);
}

ExchangeResult ostreldaConnection::answeredAcrossAbort(Bytes abyAnswer, std::chrono::seconds tBound) {
  // The interrupted request's own answer crossed the Abort on the wire: the
  // request ran to its end, and this answer is its outcome. The Abort's
  // answer follows; left unread it would answer the next request.
  const bool bWorkHeldOpen = m_bLoggedOn && m_bInTransaction;  // as the request's answer left it
  Result<Bytes> abortAnswer = receiveAbortAnswer(tBound);
  ExchangeResult r;
  if (!abortAnswer) {
    // The connection is closed: the request's answer stands only where no
    // open transaction held its work (the rows judge that).
    OST_DEBUG_LOG(logMask(), "executeAsynchronousAbort: the request's answer came, the Abort's was not read: {}",
                  abortAnswer.error().text());
    r.errUnanswered = abortAnswer.error();
  } else if (bWorkHeldOpen && !m_bInTransaction) {
    // The Abort ended the transaction that held the request's work: the work
    // is undone, as when the Abort's answer comes first.
    OST_DEBUG_LOG(logMask(), "executeAsynchronousAbort: the Abort ended the transaction of the request's answer");
    return abortAnswered(std::move(abortAnswer).value());
  } else if (Error errAbort = processMessageSuccessOrError(*abortAnswer, false)) {
    OST_DEBUG_LOG(logMask(), "executeAsynchronousAbort: the request's answer stands, the Abort failed: {}",
                  errAbort.text());
    r.errAbortAnswer = std::move(errAbort);
  }
  r.abyMessage = std::move(abyAnswer);
  r.outcome = RequestOutcome::AnsweredAcrossAbort;
  return r;
}

Result<Bytes> ostreldaConnection::receiveAbortAnswer(std::chrono::seconds tBound) {
  Result<Bytes> answer = receiveMessageBounded(tBound);  // closes the socket when it fails
  // A failed read has already closed the socket, so that result is returned as is.
  if (!answer || isAbortAnswer(*answer)) return answer;
  // Any other kind leaves the stream out of step with the requests, so the socket is closed before
  // the error returns.
  alwaysCloseSocket(nullptr);
  return makeDriverError(Error(), "The Ostrelda Database answered the Abort with a {} message",
                         MessageTitle(*answer, false));
}

ExchangeResult ostreldaConnection::abortAnswered(Bytes abyAnswer) const {
  ExchangeResult r;
  r.outcome = RequestOutcome::Aborted;
  // The outcome stays Aborted even when processing the answer yields an error; that error travels
  // in r.err with the message.
  r.err = processMessageSuccessOrError(abyAnswer, false);
  r.abyMessage = std::move(abyAnswer);
  return r;
}

Error ostreldaConnection::doGssCall(ByteView abyInputToken, bool& bComplete, Bytes& abyOutputToken) {
  if (abyInputToken.empty()) OST_DEBUG_LOG(logMask(), "doGssCall input token is nil");
  // The outputs are reset first, so every return leaves defined values: not complete and an empty
  // token.
  bComplete = false;
  abyOutputToken.clear();
  if (!m_pSecurity) return makeDriverError(Error(), "The security session is not available");
  sec::QzgssStatus st = m_pSecurity->GssCall(abyInputToken, &abyOutputToken);
  // Complete ends the exchange; ContinueNeeded leaves bComplete false, so another token round is
  // needed. Any other major status is a failure, reported through the session's own error when it
  // has one.
  if (st.Major == sec::kMajorComplete) {
    bComplete = true;
    OST_DEBUG_LOG(logMask(), "GssCall SUCCESS - Complete");
  } else if (st.Major == sec::kMajorContinueNeeded) {
    OST_DEBUG_LOG(logMask(), "GssCall SUCCESS - Continue needed");
  } else {
    return st.Err ? st.Err : makeDriverError(Error(), "The security session failed with major status {}", st.Major);
  }
  OST_DEBUG_LOG(logMask(), "doGssCall abyOutputToken length={}", abyOutputToken.size());
  if (abyOutputToken.empty()) OST_DEBUG_LOG(logMask(), "doGssCall output token is zero bytes");
  return {};
}

int32_t ostreldaConnection::registerDeferredLob(Bytes abyDeferredLob) {
  OST_TRACE_LOG(logMask(), "> enter registerDeferredLob {}", String());
  int32_t nToken = 0;
  OST_TRACE_LEAVE(logMask(), "< leave registerDeferredLob {} token={}", String(), nToken);
  {
    std::lock_guard lk(m_mutexDeferredLobs);
    // Pre-increment under the mutex: the first token is 1, and each call returns a different token
    // for this connection.
    nToken = ++m_nDeferredLobToken;
    m_mapDeferredLobs[nToken] = std::move(abyDeferredLob);
  }
  return nToken;
}

std::optional<Bytes> ostreldaConnection::unRegisterDeferredLob(int32_t nToken) {
  OST_TRACE_LOG(logMask(), "> enter unRegisterDeferredLob {} token={}", String(), nToken);
  OST_TRACE_LEAVE(logMask(), "< leave unRegisterDeferredLob {} token={}", String(), nToken);
  std::optional<Bytes> aby;
  {
    std::lock_guard lk(m_mutexDeferredLobs);
    auto it = m_mapDeferredLobs.find(nToken);
    // An unknown token returns an empty optional; erasing the entry means a token yields its bytes
    // at most once.
    if (it != m_mapDeferredLobs.end()) {
      aby = std::move(it->second);
      m_mapDeferredLobs.erase(it);
    }
  }
  return aby;
}

std::shared_ptr<bulkJob> ostreldaConnection::findBulkJob(const std::string& sRequest) const {
  const auto it = m_mapRequestToManager.find(sRequest);
  // Null when no job is registered under the request.
  return it == m_mapRequestToManager.end() ? nullptr : it->second;
}

void ostreldaConnection::forgetBulkJob(const std::string& sRequest, const bulkJob& job) {
  const auto it = m_mapRequestToManager.find(sRequest);
  // Erased only when the entry still points at this very job, so a newer job registered under the
  // same request key is kept.
  if (it != m_mapRequestToManager.end() && it->second.get() == &job) m_mapRequestToManager.erase(it);
}

const std::vector<std::string>& ostreldaConnection::requestErrors(const std::string& sRequest) const {
  // A static empty vector lets the reference stay valid for the caller when the request has no
  // errors.
  static const std::vector<std::string> s_none;
  const auto it = m_mapRequestToErrors.find(sRequest);
  return it == m_mapRequestToErrors.end() ? s_none : it->second;
}

void ostreldaConnection::appendRequestErrors(const std::string& sRequest, std::vector<std::string> asErrors) {
  // An empty list creates no map entry, so requestErrors keeps returning the shared empty vector.
  if (asErrors.empty()) return;
  std::vector<std::string>& asKept = m_mapRequestToErrors[sRequest];
  asKept.insert(asKept.end(), std::make_move_iterator(asErrors.begin()), std::make_move_iterator(asErrors.end()));
}

Result<Bytes> ostreldaConnection::makeMessage(uint8_t uMessageClass, uint8_t uMessageKind, uint32_t uRequestNumber,
                                              std::initializer_list<ByteView> aabyParcels) {
  size_t nBody = 0;
  // The body size is summed first so the builder can size its buffer once before the parcels are
  // copied in.
  for (ByteView p : aabyParcels) nBody += p.size();
  MessageBuilder builder(0, nBody);
  for (ByteView p : aabyParcels) builder.addParcelBytes(p);
  return makeMessage(uMessageClass, uMessageKind, uRequestNumber, std::move(builder));
}

MessageHeaderFields ostreldaConnection::nextMessageHeader(uint8_t uMessageClass, uint8_t uMessageKind,
                                                         uint32_t uRequestNumber) {
  // kTakeNextRequestNumber takes the counter and advances it: with the counter at 7 the message
  // gets 7 and the counter becomes 8. The nonce advances on every message, numbered or not.
  if (uRequestNumber == kTakeNextRequestNumber) uRequestNumber = m_uCurrentRequestNumber++;
  return {uMessageClass, uMessageKind, m_uSessionNumber, m_uCryptoNonce++, uRequestNumber, kCharsetCodeUTF8};
}

Result<Bytes> ostreldaConnection::makeMessage(uint8_t uMessageClass, uint8_t uMessageKind, uint32_t uRequestNumber,
                                              MessageBuilder&& builder) {
  OST_TRACE_LOG(logMask(), "> enter makeMessage {} {} {}", String(), nameOf(MESSAGE_KIND, uMessageKind),
                nameOf(MESSAGE_CLASS, uMessageClass));
  const MessageHeaderFields h = nextMessageHeader(uMessageClass, uMessageKind, uRequestNumber);
  // The number actually used, so the trace line shows it even when it came from the counter.
  uRequestNumber = h.uRequestNumber;
  Result<Bytes> message = std::move(builder).finish(h);
  OST_TRACE_LEAVE(logMask(), "< leave makeMessage {} req={} {} {} len={}", String(), uRequestNumber,
                  nameOf(MESSAGE_KIND, uMessageKind), nameOf(MESSAGE_CLASS, uMessageClass),
                  message ? message->size() : 0);
  return message;
}

// ---- release operations ----

void ostreldaConnection::alwaysCloseSocket(Error* /*perrPreserve: closing a stream cannot fail*/) {
  OST_TRACE_LOG(logMask(), "> enter alwaysCloseSocket {}", String());
  OST_TRACE_LEAVE(logMask(), "< leave alwaysCloseSocket {}", String());
  if (!m_socket) {
    OST_DEBUG_LOG(logMask(), "alwaysCloseSocket: Socket is already closed {}", String());
  } else {
    m_socket->close();
    // The closed stream is kept in m_retiredSocket rather than destroyed here; a null m_socket is
    // what every other operation treats as closed.
    m_retiredSocket = std::move(m_socket);
  }
}

void ostreldaConnection::closeSocketOnError(const Error& err) {
  OST_TRACE_LOG(logMask(), "> enter closeSocketOnError {}", String());
  OST_TRACE_LEAVE(logMask(), "< leave closeSocketOnError {}", String());
  // Does nothing when err holds no error.
  if (err) alwaysCloseSocket(nullptr);
}

void ostreldaConnection::freeGssMemory(Error* perrPreserve) {
  OST_TRACE_LOG(logMask(), "> enter freeGssMemory {}", String());
  OST_TRACE_LEAVE(logMask(), "< leave freeGssMemory {}", String());
  if (m_pSecurity) {
    sec::QzgssStatus st = m_pSecurity->GssTerm();
    if (st.Major == sec::kMajorComplete) {
      OST_DEBUG_LOG(logMask(), "GssTerm SUCCESS");
    } else {
      Error err = st.Err ? st.Err : makeDriverError(Error(), "Ending the security session failed with major status {}", st.Major);
      // The caller's error is filled only when it holds none yet, so an earlier failure is never
      // overwritten.
      if (perrPreserve && !*perrPreserve) *perrPreserve = err;
      OST_DEBUG_LOG(logMask(), "Failure freeing GSS memory: {}", err.text());
    }
  }
}

}  // namespace ostrelda
