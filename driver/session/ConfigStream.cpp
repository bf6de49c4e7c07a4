/*
 * Sends one message and reads one reply straight on a stream, and serves as the exchange that
 * configMessageHandshake drives. exchangeOnStream does the work in a fixed order: it checks the
 * context, binds the stream to the deadline and context, writes the message (behind a WebSocket
 * frame header on TLS), reads and skips the reply's frame header, reads the fixed message header,
 * and checks the announced body length before reading the body. readFull and transportError are
 * its helpers for filling a buffer and shaping I/O failures into driver errors.
 * configHandshakeOnStream wraps exchangeOnStream in a lambda so the handshake never sees the
 * stream itself.
 */
#include "driver/session/ConfigStream.h"

#include <vector>

#include "driver/net/WebSocketFrame.h"
#include "driver/protocol/Errors.h"
#include "base/Logging.h"
#include "driver/session/ConcurrentConnectStream.h"

namespace ostrelda {

namespace {

// Loops because one read may return fewer bytes than asked; the first read error ends the loop and
// is returned, leaving the bytes read so far in place.
Error readFull(Stream& stream, std::span<uint8_t> aby) {
  size_t n = 0;
  while (n < aby.size()) {
    Result<size_t> r = stream.read(aby.subspan(n));
    if (!r) return r.error();
    n += *r;
  }
  return {};
}

// A transport error, as the connection's exchange reports it: the end of the
// stream is a lost connection (code 503), anything else names the step.
Error transportError(const HandshakeEnv& env, const Error& errIO, const sql::ContextPtr& ctx, std::string_view sStep) {
  if (isConnectionLostError(errIO))
    return makeLostConnectionError(env.uSessionNumber, errIO);
  Error errCause = errIO;
  // When the context has already ended, its error is chained as the cause, so a deadline or
  // cancellation shows in the error rather than only the I/O failure it provoked.
  if (ctx != nullptr && ctx->Done()) errCause = causedBy(errIO, ctx->Err());
  return makeSessionDriverError(env.uSessionNumber, errCause, "{}", sStep);
}

}  // namespace

Result<Bytes> exchangeOnStream(Stream& stream, ByteView abyMessage, NetDeadline tDeadline,
                               const sql::ContextPtr& ctx, const HandshakeEnv& env) {
  const std::string sTitle = MessageTitle(abyMessage, false);
  // Checked before anything is written, so an ended context sends nothing on the socket.
  if (wasInterrupted(ctx)) return makeInterruptError(env.uSessionNumber, ctx->Err(), false);

  // The guard lives until the function returns, so the write and every read below are bound to the
  // same deadline and context.
  StreamContextGuard guard(stream, tDeadline, ctx);

  const bool bTLS = stream.isTLS();
  Bytes abyOut;
  // Extra room for the frame header that a TLS stream puts in front of the message, so the vector
  // does not grow again.
  abyOut.reserve(abyMessage.size() + 10);
  if (bTLS) {
    const WebSocketFrameHeader frame = makeWebSocketFrameHeader(abyMessage.size());
    // Frame header and message go into one buffer and leave in a single writeAll.
    abyOut.insert(abyOut.end(), frame.bytes().begin(), frame.bytes().end());
    OST_DUMP_HEX(env.uLog, ByteView(abyOut), "Transmit WebSocket frame");
  }
  abyOut.insert(abyOut.end(), abyMessage.begin(), abyMessage.end());
  OST_DUMP_HEX(env.uLog, abyMessage, "{} message dump = {} bytes", sTitle, abyMessage.size());
  const auto tStart = NetClock::now();
  if (Error err = stream.writeAll(abyOut)) {
    OST_TIMING_LOG(env.uLog, "Send message took {} and failed", formatElapsed(tStart));
    return transportError(env, err, ctx, fmt::format("Failure sending {} message", sTitle));
  }

  if (bTLS) {
    uint8_t abyFrame[kWebSocketMaxFrameHeaderLength];
    // Reads the two bytes every frame header has; the second byte decides the full header length,
    // and the remaining bytes go into the same array. The frame's payload length is not used: the
    // message header's body length decides how much is read.
    Error err = readFull(stream, std::span(abyFrame, 2));
    const size_t nFrame = err ? 2 : webSocketFrameHeaderLength(abyFrame[1]);
    if (!err && nFrame > 2) err = readFull(stream, std::span(abyFrame + 2, nFrame - 2));
    if (err) {
      OST_TIMING_LOG(env.uLog, "Receive WebSocket frame took {} and failed", formatElapsed(tStart));
      return transportError(env, err, ctx, "Failure receiving WebSocket frame");
    }
    OST_DUMP_HEX(env.uLog, ByteView(abyFrame, nFrame), "Received WebSocket frame");
  }

  Bytes abyReply(kMessageHeaderLength);
  if (Error err = readFull(stream, abyReply)) {
    OST_TIMING_LOG(env.uLog, "Receive message header took {} and failed", formatElapsed(tStart));
    return transportError(env, err, ctx, "Failure receiving message header");
  }
  const std::string sReplyTitle = MessageTitle(abyReply, false);
  const uint32_t uBody = MessageBodyLength(abyReply);
  // Checked before the buffer grows, so a reply announcing an oversized body allocates nothing;
  // with the 4 MiB cap, 4194304 is accepted and 4194305 refused.
  if (uBody > kMaxConfigReplyBodyBytes) {
    return makeLostConnectionError(
        env.uSessionNumber, Error::make(fmt::format("the {} message announces a body of {} bytes, more than {}",
                                                    sReplyTitle, uBody, kMaxConfigReplyBodyBytes)));
  }
  // Resizing keeps the header bytes already read and makes room for the body right after them.
  abyReply.resize(kMessageHeaderLength + uBody);
  const auto tBody = NetClock::now();
  if (Error err = readFull(stream, std::span(abyReply).subspan(kMessageHeaderLength))) {
    OST_TIMING_LOG(env.uLog, "Receive {} message took {} and failed", sReplyTitle, formatElapsed(tBody));
    return transportError(env, err, ctx, fmt::format("Failure receiving {} message body", sReplyTitle));
  }
  OST_TIMING_LOG(env.uLog, "Receive {} message body took {}, send and receive took {}", sReplyTitle,
                 formatElapsed(tBody), formatElapsed(tStart));
  OST_DUMP_HEX(env.uLog, ByteView(abyReply), "{} message dump = {} bytes", sReplyTitle, abyReply.size());
  // Tested only once the whole reply has been read, on the header's second byte.
  if ((abyReply[1] & kMessageProtectedBit) != 0) {
    return makeSessionDriverError(env.uSessionNumber, Error(),
                                  "The Ostrelda Database sent a protected {} message before the logon", sReplyTitle);
  }
  return abyReply;
}

Result<ConfigHandshakeResult> configHandshakeOnStream(Stream& stream, ByteView abyRequest, NetDeadline tDeadline,
                                                      const sql::ContextPtr& ctx, const HandshakeEnv& env,
                                                      sec::Ostvsso* pSecurity) {
  // The lambda captures stream, deadline, context and env by reference; they stay valid because
  // the handshake uses the exchange only during this call.
  return configMessageHandshake(env, pSecurity, abyRequest, [&](ByteView abyMessage) {
    return exchangeOnStream(stream, abyMessage, tDeadline, ctx, env);
  });
}

}  // namespace ostrelda
