// connectSocket: the opener of every outgoing stream.
//
// Dials TCP to the destination directly or through the HTTP proxy of its
// scheme with the CONNECT method (Basic credentials when both the proxy user
// and password are set), unless the destination's host matches the bypass
// list (proxy_bypass_hosts, default "localhost|127.*|[::1]"; whole host,
// letter case ignored). Database-port destinations ("socket") never use a
// proxy. An "https" destination then gets the TLS client handshake (see
// TlsStream.h); its certificates are NOT judged here: the caller runs the
// driver's certificate check on the returned stream.
//
// Bounds: the dial waits nTimeoutMs (0: no time-out of its own); the proxy's
// reply and the TLS handshake each wait nTimeoutMs too, or
// kFallbackPhaseTimeoutMs when nTimeoutMs is 0. Cancelling ctxConnect (or its
// deadline) ends any phase at once. After an error nothing the call opened
// stays open. The returned stream has no deadlines set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "driver/net/SocketAddress.h"
#include "driver/net/Stream.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Secret.h"

namespace ostrelda {

struct NetOptions;

inline constexpr uint32_t kFallbackPhaseTimeoutMs = 60000;
inline constexpr std::string_view kDefaultProxyBypassHosts = "localhost|127.*|[::1]";

// ctxConnect may be null (never cancelled).
Result<std::unique_ptr<Stream>> connectSocket(const NetOptions& params, const socketAddress& addrDest,
                                              uint32_t nTimeoutMs, const sql::ContextPtr& ctxConnect);

// The bypass decision for a host text (IPv6 already in brackets) and the
// proxy_bypass_hosts value (empty: the default list).
bool bypassesProxies(std::string_view sProxyBypassHosts, std::string_view sDestHostWithBrackets);

// "CONNECT host:port HTTP/1.0\r\n" [+ "Proxy-Authorization: Basic ...\r\n"] + "\r\n".
// sCredentials empty: no authorization line.
Secret buildConnectRequest(std::string_view sDestHostWithBrackets, uint32_t uPort, std::string_view sCredentials);

// RFC 4648 section 4 Base64 with padding.
std::string base64Encode(std::span<const uint8_t> aby);

}  // namespace ostrelda
