// The config handshake on a candidate socket, before any connection owns it.
//
// A connect attempt for the TLS modes ALLOW and PREFER proves a socket by
// running the config handshake on it. This unit sends one message and reads
// one reply straight on the stream: on a TLS stream each message travels in
// one unmasked binary WebSocket frame (the reply's frame header is read and
// skipped). Every wait ends by the given deadline or when the context ends;
// a reply body above kMaxConfigReplyBodyBytes is refused without being
// allocated, and a protected reply is refused (no security context exists
// before the logon).
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/net/Stream.h"
#include "driver/session/Config.h"
#include "base/Context.h"

namespace ostrelda {

inline constexpr uint32_t kMaxConfigReplyBodyBytes = 4 * 1024 * 1024;

// Sends abyMessage and returns the whole reply (header and body).
Result<Bytes> exchangeOnStream(Stream& stream, ByteView abyMessage, NetDeadline tDeadline,
                               const sql::ContextPtr& ctx, const HandshakeEnv& env);

// The handshake of Config.h over exchangeOnStream.
Result<ConfigHandshakeResult> configHandshakeOnStream(Stream& stream, ByteView abyRequest, NetDeadline tDeadline,
                                                      const sql::ContextPtr& ctx, const HandshakeEnv& env,
                                                      sec::Ostvsso* pSecurity);

}  // namespace ostrelda
