// Stream-level steps of a connect attempt on a socket that no connection owns
// yet: bounding waits by the attempt's time-out and context, and the
// WebSocket upgrade on the HTTPS port.
//
// A candidate socket must never stall the connect step: every wait here ends
// at candidateDeadline() (connect_timeout, or the context's earlier
// deadline), and a StreamContextGuard makes a cancelled context end a blocked
// read or write at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "driver/net/SocketAddress.h"
#include "driver/net/Stream.h"
#include "base/Context.h"
#include "base/Error.h"

namespace ostrelda {

// now + uTimeoutMs (kFallbackPhaseTimeoutMs of ConnectSocket.h when 0), or
// the context's deadline when that comes first.
NetDeadline candidateDeadline(uint32_t uTimeoutMs, const sql::ContextPtr& ctx);

// Bounds the stream's calls while alive: both deadlines are tDeadline, and
// the end of ctx (cancel or deadline) moves them to now, so a blocked call
// returns within milliseconds. Destruction removes the deadlines; after it
// the context never touches the stream again. ctx may be null.
class StreamContextGuard {
 public:
  StreamContextGuard(Stream& stream, NetDeadline tDeadline, const sql::ContextPtr& ctx);
  ~StreamContextGuard();
  StreamContextGuard(const StreamContextGuard&) = delete;
  StreamContextGuard& operator=(const StreamContextGuard&) = delete;

 private:
  struct State {
    std::mutex mu;
    Stream* pStream;
  };
  std::shared_ptr<State> m_pState;
  sql::ContextPtr m_ctx;
  uint64_t m_token = 0;
};

// "GET /gateway HTTP/1.1\r\nHost: ADDR\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
// "Sec-WebSocket-Key: KEY\r\nSec-WebSocket-Version: 13\r\n\r\n".
std::string makeWebSocketUpgradeRequest(std::string_view sAddressAndPort, std::string_view sKey);

// Sends the upgrade request with a fresh random key and reads the response
// header block, all before tDeadline and within ctx. Accepted only when the
// first line is exactly "HTTP/1.1 101 Switching Protocols" and the second
// exactly "Upgrade: websocket"; bytes after the header block (the server
// speaking before the client) also refuse the socket, since the stream would
// lose them. Errors are driver errors of session uSessionNumber.
Error upgradeToWebSocket(Stream& stream, const socketAddress& addr, NetDeadline tDeadline,
                         const sql::ContextPtr& ctx, uint64_t uLog, uint32_t uSessionNumber);

}  // namespace ostrelda
