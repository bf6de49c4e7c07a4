/*
 * Bounds the blocking steps of a connect attempt on a candidate socket, and runs the WebSocket
 * upgrade over it. candidateDeadline picks the end time of a step. StreamContextGuard applies that
 * time to a Stream for as long as the guard lives, and ties it to the end of an optional context.
 * upgradeToWebSocket writes the upgrade request and reads the response headers inside one such
 * guard, then accepts or refuses the socket.
 */
#include "driver/session/ConcurrentConnectStream.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "driver/net/ConnectSocket.h"
#include "driver/net/HttpUtil.h"
#include "driver/protocol/Errors.h"
#include "base/Logging.h"

namespace ostrelda {

// Example: uTimeoutMs 5000 with a context whose deadline is 2 s away gives the context's deadline;
// uTimeoutMs 0 and a null context give now plus the fallback.
NetDeadline candidateDeadline(uint32_t uTimeoutMs, const sql::ContextPtr& ctx) {
  const uint32_t uMs = uTimeoutMs != 0 ? uTimeoutMs : kFallbackPhaseTimeoutMs;
  NetDeadline t = NetClock::now() + std::chrono::milliseconds(uMs);
  if (ctx != nullptr) {
    if (const auto tCtx = ctx->Deadline()) t = std::min(t, *tCtx);
  }
  return t;
}

// The callback captures only a weak_ptr to the shared State, so a context that ends after the
// guard is gone finds nothing to lock and does nothing.
StreamContextGuard::StreamContextGuard(Stream& stream, NetDeadline tDeadline, const sql::ContextPtr& ctx)
    : m_pState(std::make_shared<State>()), m_ctx(ctx) {
  m_pState->pStream = &stream;
  stream.setDeadline(tDeadline);
  if (m_ctx == nullptr) return;
  std::weak_ptr<State> wState = m_pState;
  // The returned token is kept so the destructor can unregister the callback; a token of 0 is
  // treated as never registered.
  m_token = m_ctx->OnDone([wState] {
    if (auto p = wState.lock()) {
      std::lock_guard<std::mutex> lock(p->mu);
      if (p->pStream != nullptr) p->pStream->setDeadline(NetClock::now());
    }
  });
}

// The callback is unregistered first; then pStream is cleared under the same mutex the callback
// takes, so a callback already running finishes before the stream loses its deadline.
StreamContextGuard::~StreamContextGuard() {
  if (m_ctx != nullptr && m_token != 0) m_ctx->RemoveOnDone(m_token);
  std::lock_guard<std::mutex> lock(m_pState->mu);
  m_pState->pStream->setDeadline(NetDeadline());
  m_pState->pStream = nullptr;
}

std::string makeWebSocketUpgradeRequest(std::string_view sAddressAndPort, std::string_view sKey) {
  std::string s = "GET /gateway HTTP/1.1\r\nHost: ";
  s += sAddressAndPort;
  s += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
  s += sKey;
  s += "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  return s;
}

Error upgradeToWebSocket(Stream& stream, const socketAddress& addr, NetDeadline tDeadline,
                         const sql::ContextPtr& ctx, uint64_t uLog, uint32_t uSessionNumber) {
  const std::string& sAddr = addr.m_sAddressAndPort;
  // RFC 6455 asks for a 16-byte random nonce, sent base64-encoded as 24 characters.
  uint8_t abyKey[16];
  if (RAND_bytes(abyKey, sizeof abyKey) != 1) {
    char acReason[256] = {0};
    ERR_error_string_n(ERR_get_error(), acReason, sizeof acReason);
    return makeSessionDriverError(uSessionNumber, Error::make(acReason), "Failed to obtain random bytes for WebSocket key");
  }
  const std::string sRequest = makeWebSocketUpgradeRequest(sAddr, base64Encode(abyKey));

  // The guard is created only after the key is made, so its deadline bounds just the write and the
  // header read; it is destroyed on every return below.
  StreamContextGuard guard(stream, tDeadline, ctx);

  OST_DUMP_HEX(uLog, asBytes(sRequest), "Transmit HTTP request to {}", sAddr);
  auto tStart = NetClock::now();
  if (Error err = socketWrite(stream, asBytes(sRequest))) {
    OST_TIMING_LOG(uLog, "Transmit HTTP request to {} took {} and failed", sAddr, formatElapsed(tStart));
    return makeSessionDriverError(uSessionNumber, err, "Failed to transmit HTTP request to {}", sAddr);
  }
  OST_TIMING_LOG(uLog, "Transmit HTTP request to {} took {}", sAddr, formatElapsed(tStart));

  tStart = NetClock::now();
  BufferedReader reader(stream);
  HttpHeaderBlock h = readHttpHeaders(reader);
  if (h.err) {
    OST_TIMING_LOG(uLog, "Read HTTP response from {} took {} and failed", sAddr, formatElapsed(tStart));
    return makeSessionDriverError(uSessionNumber, h.err, "Failed to read HTTP response from {}", sAddr);
  }
  OST_TIMING_LOG(uLog, "Read HTTP response from {} took {}", sAddr, formatElapsed(tStart));
  OST_DUMP_HEX(uLog, h.abyRawHeaders, "Received HTTP response from {}", sAddr);

  // Both lines are compared as exact strings, so a different status text, another header first, or
  // different letter case all refuse the socket.
  if (h.asSplitHeaders.size() < 2 || h.asSplitHeaders[0] != "HTTP/1.1 101 Switching Protocols" ||
      h.asSplitHeaders[1] != "Upgrade: websocket") {
    std::string sLines;
    for (size_t i = 0; i < h.asSplitHeaders.size(); ++i) {
      if (i) sLines += '\n';
      sLines += h.asSplitHeaders[i];
    }
    return makeSessionDriverError(uSessionNumber, Error(),
                                  "The database returned an unexpected {}-byte length HTTP response {}",
                                  h.abyRawHeaders.size(), sLines);
  }
  // The reader is local, so any bytes it already holds past the header block would be gone once
  // this function returns.
  if (reader.buffered() != 0) {
    return makeSessionDriverError(uSessionNumber, Error(),
                                  "The database sent {} bytes after its HTTP response from {} before any request",
                                  reader.buffered(), sAddr);
  }
  return {};
}

}  // namespace ostrelda
