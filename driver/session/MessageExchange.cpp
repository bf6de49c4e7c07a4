// Message send and receive: per-message protection, WebSocket frames,
// bounded body reads, deadlines, cancellation and the abort of an
// interrupted request.
#include <algorithm>
#include <cstring>
#include <utility>

#include "driver/net/WebSocketFrame.h"
#include "driver/protocol/CodeTables.h"
#include "driver/session/ConcurrentConnectStream.h"
#include "driver/session/OstreldaConnection.h"
#include "base/BigEndian.h"
#include "base/PausePoint.h"

namespace ostrelda {

namespace {

constexpr size_t kProtectedClearLength = 24;  // header bytes that stay in the clear


void putBodyLength(std::span<uint8_t> abyMessage, size_t nBody) {
  writeBE16(&abyMessage[3], uint16_t(nBody >> 16));
  writeBE16(&abyMessage[8], uint16_t(nBody));
}

// Whether a message of this kind is protected on a plain socket, and with
// confidentiality.
struct Protection {
  bool bProtect = false;
  bool bConfidential = false;
};

Protection protectionFor(uint8_t uKind, bool bEncryptData, uint8_t uSecurityRequired, uint8_t uConfidentialityRequired) {
  switch (uKind) {
    case kMessageKindAssign:
    case kMessageKindReassign:
    case kMessageKindConfig:
    case kMessageKindAuthMethods:
    case kMessageKindSSO:
      return {};
    case kMessageKindConnect:
    case kMessageKindReconnect:
      return {true, true};
    default:
      return {bEncryptData || uSecurityRequired != 0, bEncryptData || uConfidentialityRequired != 0};
  }
}

// A read of an abortable exchange that ended because its context ended: the
// Abort goes out next and its outcome replaces the read's error. (A context
// once ended stays ended, so the caller sees the same.)
bool cutShortForAbort(const sql::ContextPtr& ctxAbort, const Error& err) {
  return ctxAbort && isTimeoutError(err) && ctxAbort->Err();
}

}  // namespace

bool socketErrorEOF(const Error& err) { return isConnectionLostError(err); }

bool isTLSSocket(const Stream* pSocket) { return pSocket != nullptr && pSocket->isTLS(); }

uint64_t ostreldaConnection::maxAcceptedBodyLength() const {
  const uint32_t uServerLimit = m_config.M_uMaxResponseSizeInBytes;
  if (uServerLimit == 0 && !m_bLoggedOn) return kMaxBodyBeforeConfig;
  uint64_t uLimit = std::max<uint64_t>({m_params.M_uMaxMessageBodySize, uServerLimit, kMaxBodyBeforeConfig});
  return uLimit + kProtectionOverhead;
}

std::chrono::seconds ostreldaConnection::shutdownExchangeTimeout() const {
  if (m_params.M_uRequestTimeout != 0) return std::chrono::seconds(m_params.M_uRequestTimeout);
  if (m_params.M_uLogonTimeout != 0) return std::chrono::seconds(m_params.M_uLogonTimeout);
  return kShutdownExchangeTimeout;
}

void ostreldaConnection::dumpMessage(std::string_view sTitle, ByteView abyMessage) const {
  if (!hasDumpLog()) return;
  dumpLogHexDump(fmt::format("{} message dump = {} bytes", sTitle, abyMessage.size()), redactMessageForDump(abyMessage));
}

Error ostreldaConnection::lostConnection(Stream* pSocket, const Error& errSocket) {
  if (pSocket == m_socket.get()) alwaysCloseSocket(nullptr);
  return makeLostConnectionError(errSocket);
}

Error ostreldaConnection::writeToSocket(Stream* pSocket, ByteView aby) {
  OST_TRACE_LOG(logMask(), "> enter writeToSocket {} len={}", String(), aby.size());
  OST_TRACE_LEAVE(logMask(), "< leave writeToSocket {}", String());
  Error err;
  if (pSocket == nullptr) {
    err = connectionClosedError();
  } else if (Error errWrite = pSocket->writeAll(aby)) {
    err = socketErrorEOF(errWrite) ? lostConnection(pSocket, errWrite) : errWrite;
  }
  return err;
}

Error ostreldaConnection::readFromSocket(Stream* pSocket, std::span<uint8_t> aby) {
  OST_TRACE_LOG(logMask(), "> enter readFromSocket {} len={}", String(), aby.size());
  OST_TRACE_LEAVE(logMask(), "< leave readFromSocket {}", String());
  Error err;
  if (pSocket == nullptr) err = connectionClosedError();
  size_t nDone = 0;
  while (!err && nDone < aby.size()) {
    Result<size_t> n = pSocket->read(aby.subspan(nDone));
    if (!n) {
      err = socketErrorEOF(n.error()) ? lostConnection(pSocket, n.error()) : n.error();
      break;
    }
    nDone += *n;
  }
  return err;
}

Error ostreldaConnection::socketSetReadDeadline(Stream* pSocket, NetDeadline tDeadline) {
  OST_TRACE_LOG(logMask(), "> enter socketSetReadDeadline {} timeout={}", String(), formatTimeout(tDeadline));
  Error err;
  OST_TRACE_LEAVE(logMask(), "< leave socketSetReadDeadline {} err={}", String(), err.text());
  if (pSocket == nullptr) {
    err = connectionClosedError();
  } else {
    pSocket->setReadDeadline(tDeadline);
  }
  return err;
}

Result<ByteView> ostreldaConnection::prepareOutgoing(Stream* pSocket, OutgoingMessage message, std::string_view sTitle,
                                                     Bytes& abyOwned) {
  const ByteView abyMessage = message.abyMessage;
  const bool bTLS = isTLSSocket(pSocket);
  Protection prot;
  if (!isTLSSocket(pSocket)) {
    prot = protectionFor(abyMessage[2], m_params.M_bEncryptData, m_logonFacts.uSecurityRequired,
                         m_logonFacts.uConfidentialityRequired);
  }
  Bytes abyWrapped;
  ByteView abyPayload = abyMessage;
  if (prot.bProtect) {
    dumpMessage(sTitle, abyMessage);
    if (!m_pSecurity) return makeDriverError(Error(), "The {} message cannot be protected without a security session", sTitle);
    int nConfApplied = 0;
    Bytes abyOut;
    sec::QzgssStatus st = m_pSecurity->GssWrap(prot.bConfidential ? 1 : 0, m_logonFacts.uSecurityLevel,
                                               abyMessage.subspan(kProtectedClearLength), &nConfApplied, &abyOut);
    if (st.Major != sec::kMajorComplete) {
      return st.Err ? st.Err : makeDriverError(Error(), "Protecting the {} message failed", sTitle);
    }
    OST_DEBUG_LOG(logMask(), "GssWrap SUCCESS nConfidentialityDesired={} nConfidentialityApplied={} nQOPDesired={}",
                  prot.bConfidential ? 1 : 0, nConfApplied, m_logonFacts.uSecurityLevel);
    if (kProtectedClearLength + abyOut.size() < kMessageHeaderLength) {
      return makeDriverError(Error(), "Protecting the {} message gave too few bytes", sTitle);
    }
    // remakeEncryptedRequestMessage: the clear prefix, then the wrap output.
    abyWrapped.reserve(kWebSocketMaxFrameHeaderLength + kProtectedClearLength + abyOut.size());
    abyWrapped.assign(abyMessage.begin(), abyMessage.begin() + kProtectedClearLength);
    abyWrapped.insert(abyWrapped.end(), abyOut.begin(), abyOut.end());
    abyWrapped[1] |= kMessageProtectedBit;
    putBodyLength(abyWrapped, abyWrapped.size() - kMessageHeaderLength);
    abyPayload = abyWrapped;
  }
  ByteView abyWire = abyPayload;
  if (bTLS) {
    WebSocketFrameHeader frame = makeWebSocketFrameHeader(abyPayload.size());
    OST_DUMP_HEX(logMask(), frame.bytes(), "Transmit WebSocket frame");
    if (!prot.bProtect && message.abyHeadroom.size() >= frame.nLength) {
      // The frame header goes into the message's head room: no copy.
      uint8_t* pFrame = message.abyHeadroom.data() + message.abyHeadroom.size() - frame.nLength;
      std::memcpy(pFrame, frame.aby.data(), frame.nLength);
      abyWire = ByteView(pFrame, frame.nLength + abyPayload.size());
    } else {
      abyOwned.reserve(frame.nLength + abyPayload.size());
      abyOwned.assign(frame.bytes().begin(), frame.bytes().end());
      abyOwned.insert(abyOwned.end(), abyPayload.begin(), abyPayload.end());
      abyWire = abyOwned;
    }
  } else if (prot.bProtect) {
    abyOwned = std::move(abyWrapped);
    abyWire = abyOwned;
  }
  if (hasDumpLog()) dumpMessage(MessageTitle(abyPayload, false), abyPayload);
  return abyWire;
}

Result<NetClock::time_point> ostreldaConnection::socketSendMessage(Stream* pSocket, OutgoingMessage message) {
  const ByteView abyMessage = message.abyMessage;
  const std::string sTitle = MessageTitle(abyMessage, false);
  const uint32_t uRequestNumber = MessageRequestNumber(abyMessage);
  OST_TRACE_LOG(logMask(), "> enter socketSendMessage {} req={} {} len={}", String(), uRequestNumber, sTitle,
                abyMessage.size());
  OST_TRACE_LEAVE(logMask(), "< leave socketSendMessage {} req={}", String(), uRequestNumber);
  auto send = [&]() -> Result<NetClock::time_point> {
    if (abyMessage.size() < kMessageHeaderLength) {
      return makeDriverError(Error(), "Refusing to send a message of {} bytes without a whole header", abyMessage.size());
    }
    if (pSocket == nullptr) return connectionClosedError();
    Bytes abyOwned;
    Result<ByteView> outgoing = prepareOutgoing(pSocket, message, sTitle, abyOwned);
    if (!outgoing) return outgoing.error();
    const NetClock::time_point tStart = NetClock::now();
    Error err = writeToSocket(pSocket, *outgoing);
    if (err) {
      OST_TIMING_LOG(logMask(), "Send message took {} and failed", formatElapsed(tStart));
      if (err.code() == kErrorLostConnection) return err;
      return makeDriverError(err, "Failure sending {} message", sTitle);
    }
    return tStart;
  };
  if (m_pSendGate == nullptr) [[likely]] return send();
  // The first message sent under a SendGate: sent only while its context
  // runs, the whole send one step as far as the end of that context is
  // concerned. What the exchange sends after it (the Abort of an export's
  // Continue whose context ended while its answer was awaited) is not gated.
  sql::Context& ctxGate = *std::exchange(m_pSendGate, nullptr);
  NetClock::time_point tStart{};
  Error err;
  const bool bSent = ctxGate.RunUnlessEnded([&] {
    pausePoint("connection.sends-gated");
    Result<NetClock::time_point> sent = send();
    if (sent) {
      tStart = *sent;
    } else {
      err = sent.error();
    }
  });
  if (!bSent) {
    m_bSendRefused = true;
    OST_DEBUG_LOG(logMask(), "The {} message was not sent: the context it goes out under has ended", sTitle);
    return makeInterruptError(ctxGate.EndReason(), false);
  }
  if (err) return err;
  return tStart;
}

Result<Bytes> ostreldaConnection::socketReceiveMessageHeader(Stream* pSocket, const sql::ContextPtr& ctxAbort) {
  OST_TRACE_LOG(logMask(), "> enter socketReceiveMessageHeader {} con.m_nFrameBytesToRead={}", String(),
                m_nFrameBytesToRead);
  const NetClock::time_point tStart = NetClock::now();
  if (pSocket == nullptr) return connectionClosedError();
  if (isTLSSocket(pSocket) && m_nFrameBytesToRead != 0) {
    std::array<uint8_t, kWebSocketMaxFrameHeaderLength> abyFrame{};
    size_t nFrameLength = 0;
    Error err;
    if (m_nFrameBytesToRead == -1) {
      err = readFromSocket(pSocket, std::span(abyFrame).first(2));
      if (!err) nFrameLength = webSocketFrameHeaderLength(abyFrame[1]);
    } else {
      nFrameLength = size_t(m_nFrameBytesToRead) + 2;
    }
    if (!err && nFrameLength > 2) {
      err = readFromSocket(pSocket, std::span(abyFrame).subspan(2, nFrameLength - 2));
      if (err && isTimeoutError(err)) m_nFrameBytesToRead = int(nFrameLength - 2);
    }
    if (err) {
      OST_TIMING_LOG(logMask(), "Receive WebSocket frame took {} and failed", formatElapsed(tStart));
      if (err.code() == kErrorLostConnection || cutShortForAbort(ctxAbort, err)) return err;
      return makeDriverError(err, "Failure receiving WebSocket frame");
    }
    OST_DUMP_HEX(logMask(), std::span(abyFrame).first(nFrameLength), "Received WebSocket frame");
    m_nFrameBytesToRead = 0;  // the frame header is consumed; the message header is next
  }
  // Bytes of a header that a timed-out read left behind come first. The
  // body goes into the storage offered for it, when there is one.
  Bytes abyHeader(kMessageHeaderLength);
  std::memcpy(abyHeader.data(), m_abyPendingHeader.data(), m_nPendingHeaderBytes);
  size_t nHave = m_nPendingHeaderBytes;
  m_nPendingHeaderBytes = 0;
  Error err;
  while (nHave < kMessageHeaderLength) {
    Result<size_t> n = pSocket->read(std::span(abyHeader).subspan(nHave));
    if (!n) {
      err = socketErrorEOF(n.error()) ? lostConnection(pSocket, n.error()) : n.error();
      break;
    }
    nHave += *n;
  }
  if (err) {
    OST_TIMING_LOG(logMask(), "Receive message header took {} and failed", formatElapsed(tStart));
    if (isTimeoutError(err)) {
      std::memcpy(m_abyPendingHeader.data(), abyHeader.data(), nHave);
      m_nPendingHeaderBytes = nHave;
    }
    if (err.code() == kErrorLostConnection || cutShortForAbort(ctxAbort, err)) return err;
    return makeDriverError(err, "Failure receiving message header");
  }
  m_nFrameBytesToRead = -1;
  const std::string sTitle = MessageTitle(abyHeader, false);
  OST_TIMING_LOG(logMask(), "Receive header {} message took {}", sTitle, formatElapsed(tStart));
  OST_TRACE_LOG(logMask(),
                "< leave socketReceiveMessageHeader {} req={} sTitle={} nMessageBodyLength={} con.m_nFrameBytesToRead={}",
                String(), MessageRequestNumber(abyHeader), sTitle, MessageBodyLength(abyHeader), m_nFrameBytesToRead);
  return abyHeader;
}

Result<Bytes> ostreldaConnection::socketReceiveMessageBody(Stream* pSocket, Bytes abyHeader,
                                                           std::optional<NetClock::time_point> tSendStart) {
  OST_TRACE_LOG(logMask(), "> enter socketReceiveMessageBody {}", String());
  if (abyHeader.size() != kMessageHeaderLength) {
    return makeDriverError(Error(), "Received a message header of {} bytes", abyHeader.size());
  }
  const std::string sTitle = MessageTitle(abyHeader, false);
  const uint32_t uBodyLength = MessageBodyLength(abyHeader);
  if (uBodyLength > maxAcceptedBodyLength()) {
    // A body this long is not a message of this session: the stream cannot
    // be trusted any more.
    Error errTooLong = makeDriverError(Error(), "The {} message body of {} bytes exceeds the largest accepted length {}",
                                       sTitle, uBodyLength, maxAcceptedBodyLength());
    return lostConnection(pSocket, errTooLong);
  }
  if (m_bLoggedOn) m_bInTransaction = (abyHeader[5] & 1) != 0;

  // The message goes into the storage offered for reuse, with the length it
  // had: the bytes it holds are overwritten, not cleared first (clearing a
  // message of a megabyte before the socket fills it costs about as much as
  // the receive itself), and only what lies past them is cleared on growth.
  Bytes abyMessage = std::move(abyHeader);
  Bytes& abyOffered = m_aabyReceiveStorage[0].capacity() >= m_aabyReceiveStorage[1].capacity()
                          ? m_aabyReceiveStorage[0]
                          : m_aabyReceiveStorage[1];
  if (abyOffered.capacity() > abyMessage.capacity()) {
    Bytes abyStorage = std::exchange(abyOffered, Bytes());
    if (abyStorage.size() < kMessageHeaderLength) abyStorage.resize(kMessageHeaderLength);
    std::memcpy(abyStorage.data(), abyMessage.data(), kMessageHeaderLength);
    abyMessage = std::move(abyStorage);
  }
  const NetClock::time_point tStart = NetClock::now();
  // The buffer grows with the bytes that arrive, so a header that only claims
  // a large body costs no more memory than the body really sent. Its
  // capacity is rounded up, so that storage offered for reuse also holds
  // the next message when that is a little longer.
  constexpr size_t kBodyChunk = size_t{1} << 20;
  constexpr size_t kCapacityStep = size_t{64} << 10;
  Error err;
  for (size_t nHave = 0; nHave < uBodyLength && !err;) {
    const size_t nChunk = std::min<size_t>(kBodyChunk, uBodyLength - nHave);
    const size_t nSize = kMessageHeaderLength + nHave + nChunk;
    if (nSize > abyMessage.size()) {
      if (nSize > abyMessage.capacity()) abyMessage.reserve((nSize + kCapacityStep - 1) / kCapacityStep * kCapacityStep);
      abyMessage.resize(nSize);
    }
    err = readFromSocket(pSocket, std::span(abyMessage).subspan(kMessageHeaderLength + nHave, nChunk));
    nHave += nChunk;
  }
  abyMessage.resize(kMessageHeaderLength + size_t(uBodyLength));  // only ever shortens here
  if (err) {
    OST_TIMING_LOG(logMask(), "Receive {} message took {} and failed", sTitle, formatElapsed(tStart));
    if (err.code() == kErrorLostConnection) return err;
    // The stream stopped inside a message: nothing after it can be framed.
    if (pSocket == m_socket.get()) alwaysCloseSocket(nullptr);
    return makeDriverError(err, "Failure receiving {} message body", sTitle);
  }
  if (hasTimingLog()) {
    std::string s = fmt::format("Receive {} message body took {}", sTitle, formatElapsed(tStart));
    if (tSendStart) s += fmt::format(", send and receive took {}", formatElapsed(*tSendStart));
    timingLog(s);
  }
  if ((abyMessage[1] & kMessageProtectedBit) != 0) {
    dumpMessage(sTitle, abyMessage);
    if (!m_pSecurity) return makeDriverError(Error(), "Received a protected {} message without a security session", sTitle);
    int nConfApplied = 0;
    uint32_t uQopApplied = 0;
    Bytes abyOut;
    sec::QzgssStatus st = m_pSecurity->GssUnwrap(ByteView(abyMessage).subspan(kProtectedClearLength), &nConfApplied,
                                                 &uQopApplied, &abyOut);
    if (st.Major != sec::kMajorComplete) {
      return st.Err ? st.Err : makeDriverError(Error(), "Removing the protection of the {} message failed", sTitle);
    }
    OST_DEBUG_LOG(logMask(), "GssUnwrap SUCCESS nConfidentialityApplied={} nQOPApplied={}", nConfApplied, uQopApplied);
    if (kProtectedClearLength + abyOut.size() < kMessageHeaderLength) {
      return makeDriverError(Error(), "The protected {} message holds too few bytes for a message header", sTitle);
    }
    // remakeDecryptedResponseMessage: the clear prefix, then the unwrap output.
    abyMessage.resize(kProtectedClearLength);
    abyMessage.insert(abyMessage.end(), abyOut.begin(), abyOut.end());
    abyMessage[1] &= uint8_t(~kMessageProtectedBit);
    putBodyLength(abyMessage, abyMessage.size() - kMessageHeaderLength);
  }
  dumpMessage(sTitle, abyMessage);
  OST_TRACE_LOG(logMask(),
                "< leave socketReceiveMessageBody {} req={} title={} nMessageBodyLength={}, nActualMsgBodyLength={}",
                String(), MessageRequestNumber(abyMessage), sTitle, uBodyLength, abyMessage.size() - kMessageHeaderLength);
  return abyMessage;
}

Result<Bytes> ostreldaConnection::socketReceiveMessage(Stream* pSocket, std::optional<NetClock::time_point> tSendStart) {
  Result<Bytes> header = socketReceiveMessageHeader(pSocket);
  if (!header) return header.error();
  return socketReceiveMessageBody(pSocket, std::move(header).value(), tSendStart);
}

ExchangeResult ostreldaConnection::socketSendAndReceiveContext(Stream* pSocket, const sql::ContextPtr& ctx,
                                                               OutgoingMessage message, bool bAbortable,
                                                               bool bProcessingElicit, std::chrono::seconds tAbortBound) {
  OST_TRACE_LOG(logMask(), "> enter socketSendAndReceiveContext {} len={}", String(), message.abyMessage.size());
  ExchangeResult r;
  OST_TRACE_LEAVE(logMask(), "< leave socketSendAndReceiveContext {} err={}", String(), r.err.text());
  if (wasInterrupted(ctx)) {
    Error errCtx = ctx->Err();
    OST_DEBUG_LOG(logMask(), "Message was interrupted before being sent, context err = {}", errCtx.text());
    takeBackRequestNumber(message.abyMessage);
    r.err = r.errInterrupt = makeInterruptError(errCtx, false);
    r.outcome = RequestOutcome::NotSent;
    return r;
  }
  // From here on the database may see the message: without an answer, what
  // it did is not known.
  r.outcome = RequestOutcome::NotKnown;
  Result<NetClock::time_point> tStart = socketSendMessage(pSocket, message);
  if (!tStart) {
    if (m_bSendRefused) {
      // The gate's context had ended: nothing went out, as when the
      // context had ended before.
      takeBackRequestNumber(message.abyMessage);
      r.outcome = RequestOutcome::NotSent;
      r.err = r.errInterrupt = tStart.error();
      return r;
    }
    r.err = r.errUnanswered = tStart.error();
    return r;
  }
  const std::optional<sql::Context::Clock::time_point> tDeadline = ctx ? ctx->Deadline() : std::nullopt;
  Result<Bytes> header = [&] {
    // The context's deadline bounds the header read, and its end (cancel or
    // deadline) ends a blocked read at once. The socket object outlives a
    // close during the read (see alwaysCloseSocket).
    std::optional<StreamContextGuard> guard;
    if (ctx) guard.emplace(*pSocket, tDeadline.value_or(NetDeadline{}), ctx);
    return socketReceiveMessageHeader(pSocket, bAbortable ? ctx : nullptr);
  }();
  if (!header) {
    Error errCtx = ctx ? ctx->Err() : Error();
    if (bAbortable && errCtx) {
      r = abortInterruptedRequest(errCtx, bProcessingElicit, tAbortBound);
      return r;
    }
    r.err = r.errUnanswered = header.error();
    return r;
  }
  // The context's deadline, if any, also bounds the body that follows a header.
  if (tDeadline) {
    if ((r.err = r.errUnanswered = socketSetReadDeadline(pSocket, *tDeadline))) return r;
  }
  Result<Bytes> response = socketReceiveMessageBody(pSocket, std::move(header).value(), *tStart);
  if (tDeadline) pSocket->setReadDeadline(NetDeadline{});
  if (response) {
    r.abyMessage = std::move(response).value();
    r.outcome = RequestOutcome::Answered;
  } else {
    r.err = r.errUnanswered = response.error();
  }
  return r;
}

ExchangeResult ostreldaConnection::abortInterruptedRequest(const Error& errCtx, bool bProcessingElicit,
                                                           std::chrono::seconds tBound) {
  ExchangeResult r = executeAsynchronousAbort(bProcessingElicit, tBound);
  OST_DEBUG_LOG(logMask(), "Request was interrupted: {}, errAbort is {}", outcomeName(r.outcome),
                r.err ? r.err.text() : "<nil>");
  r.errInterrupt = makeInterruptError(errCtx, true);
  r.bAbortSent = true;
  switch (r.outcome) {
    case RequestOutcome::AnsweredAcrossAbort:
      // The request's own answer, whatever it says; the Abort ended the rest.
      break;
    case RequestOutcome::NotKnown:
      // Neither answer came: what that means the call's reporter says.
      r.errUnanswered = r.err;
      break;
    default:
      // The database answered the Abort: the request ends with the
      // interruption (after the Abort's own failure, when it reported one).
      r.err = r.err ? causedBy(r.err, r.errInterrupt) : r.errInterrupt;
      r.abyMessage.clear();
      break;
  }
  return r;
}

void ostreldaConnection::takeBackRequestNumber(ByteView abyMessage) noexcept {
  if (abyMessage.size() >= kMessageHeaderLength && abyMessage[2] == kMessageKindStart &&
      MessageRequestNumber(abyMessage) + 1 == m_uCurrentRequestNumber) {
    --m_uCurrentRequestNumber;
  }
}

Result<NetClock::time_point> ostreldaConnection::sendMessage(ByteView abyMessage) {
  return socketSendMessage(m_socket.get(), abyMessage);
}

void ostreldaConnection::offerReceiveStorage(Bytes abyStorage) noexcept {
  Bytes& abySmaller = m_aabyReceiveStorage[0].capacity() < m_aabyReceiveStorage[1].capacity()
                          ? m_aabyReceiveStorage[0]
                          : m_aabyReceiveStorage[1];
  if (abyStorage.capacity() > abySmaller.capacity()) abySmaller = std::move(abyStorage);
}

Result<Bytes> ostreldaConnection::receiveMessage() { return socketReceiveMessage(m_socket.get(), std::nullopt); }

ExchangeResult ostreldaConnection::sendAndReceiveContext(const sql::ContextPtr& ctx, ByteView abyMessage,
                                                         bool bAbortable, bool bProcessingElicit,
                                                         std::chrono::seconds tAbortBound) {
  return socketSendAndReceiveContext(m_socket.get(), ctx, abyMessage, bAbortable, bProcessingElicit, tAbortBound);
}

Result<Bytes> ostreldaConnection::sendAndReceive(ByteView abyMessage) {
  ExchangeResult r = socketSendAndReceiveContext(m_socket.get(), nullptr, abyMessage, false, false);
  if (r.err) return r.err;
  return std::move(r.abyMessage);
}

Result<Bytes> ostreldaConnection::receiveMessageBounded(std::chrono::seconds tBound) {
  Stream* pSocket = m_socket.get();
  if (pSocket == nullptr) return connectionClosedError();
  pSocket->setReadDeadline(NetClock::now() + (tBound.count() != 0 ? tBound : shutdownExchangeTimeout()));
  Result<Bytes> message = socketReceiveMessage(pSocket, std::nullopt);
  if (m_socket.get() != pSocket) return message;  // lost: closed already
  pSocket->setReadDeadline(NetDeadline{});
  if (!message) {
    // What is left of the answer would be read as the next request's.
    alwaysCloseSocket(nullptr);
    return makeLostConnectionError(message.error());
  }
  return message;
}

ExchangeResult ostreldaConnection::exchangeUnderContext(const sql::ContextPtr& ctx, std::optional<ByteView> abyMessage) {
  ExchangeResult r;
  // A message not sent changed nothing; an answer owed to a request sent
  // before (a receive only) is what the database did.
  r.outcome = abyMessage ? RequestOutcome::NotSent : RequestOutcome::NotKnown;
  Stream* pSocket = m_socket.get();
  if (pSocket == nullptr) {
    r.err = connectionClosedError();
    return r;
  }
  if (abyMessage && wasInterrupted(ctx)) {
    takeBackRequestNumber(*abyMessage);
    r.err = r.errInterrupt = makeInterruptError(ctx->Err(), false);
    return r;
  }
  r.outcome = RequestOutcome::NotKnown;
  Result<Bytes> answer = [&]() -> Result<Bytes> {
    // The socket object outlives a close during the calls (see alwaysCloseSocket).
    std::optional<sql::Context::Clock::time_point> tDeadline = ctx ? ctx->Deadline() : std::nullopt;
    const StreamContextGuard guard(*pSocket, tDeadline.value_or(NetDeadline{}), ctx);
    std::optional<NetClock::time_point> tStart;
    if (abyMessage) {
      Result<NetClock::time_point> sent = socketSendMessage(pSocket, *abyMessage);
      if (!sent) return sent.error();
      tStart = *sent;
    }
    return socketReceiveMessage(pSocket, tStart);
  }();
  if (answer) {
    r.outcome = RequestOutcome::Answered;
    r.abyMessage = std::move(answer).value();
    return r;
  }
  r.err = r.errUnanswered = answer.error();
  if (ctx && ctx->Err()) {
    // The answer is still owed: the stream is out of step. The context's
    // end is a fact of the exchange; no Abort went.
    if (m_socket.get() == pSocket) alwaysCloseSocket(nullptr);
    r.errInterrupt = makeInterruptError(ctx->Err(), false);
  }
  return r;
}

ExchangeResult ostreldaConnection::sendUnderContext(const sql::ContextPtr& ctx, OutgoingMessage message) {
  ExchangeResult r;
  if (m_socket == nullptr) {
    r.err = connectionClosedError();
    return r;
  }
  if (wasInterrupted(ctx)) {
    takeBackRequestNumber(message.abyMessage);
    r.err = r.errInterrupt = makeInterruptError(ctx->Err(), false);
    return r;
  }
  // From here on the database may see the message: only its answer tells
  // what it did.
  r.outcome = RequestOutcome::NotKnown;
  Result<NetClock::time_point> sent = socketSendMessage(m_socket.get(), message);
  if (!sent) r.err = r.errUnanswered = sent.error();
  return r;
}

Result<Bytes> ostreldaConnection::sendAndReceiveBounded(ByteView abyMessage, std::chrono::seconds tBound) {
  auto [ctx, cancel] = sql::Context::WithTimeout(nullptr, tBound.count() != 0 ? tBound : shutdownExchangeTimeout());
  ExchangeResult r = socketSendAndReceiveContext(m_socket.get(), ctx, abyMessage, false, false);
  cancel();
  if (r.err) return r.err;
  return std::move(r.abyMessage);
}

}  // namespace ostrelda
