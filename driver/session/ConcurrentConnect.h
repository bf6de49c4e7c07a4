// Concurrent connect: from the discovered addresses to one usable socket.
//
// connectToHost tries every address on every port the TLS mode allows
// (DISABLE: dbs_port; ALLOW: dbs_port, https_port; PREFER: https_port,
// dbs_port; REQUIRE and the VERIFY modes: https_port), at most
// concurrent_limit attempts at once (0 counts as 1), starting one every
// concurrent_interval milliseconds or as soon as an earlier one completes.
// Each attempt dials on a thread of its own (connectSocket, with
// connect_timeout); the coordinating thread then proves the first completed
// sockets usable one at a time: a TLS socket needs its certificate accepted
// and the WebSocket upgrade, and under ALLOW and PREFER every socket runs the
// config handshake and must agree with the gateway's port offer. The first
// usable socket wins; the other attempts are cancelled, their threads joined
// and their sockets closed before connectToHost returns.
//
// Each candidate's handshake fills records of its own: only the winner's are
// handed back, so one gateway's answer never judges another socket. Every
// wait of a candidate ends by connect_timeout (or the context), so a peer
// that accepts and stays silent cannot stall the connect step.
//
// A failed attempt enters a process-wide failure record under its
// "address:port"; for connect_failure_ttl seconds other connects skip it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/net/SocketAddress.h"
#include "driver/net/Stream.h"
#include "driver/session/Config.h"
#include "driver/session/CopDiscovery.h"
#include "base/Context.h"
#include "base/Error.h"

namespace ostrelda {

struct ConParams;

// What the connect step needs from its connection.
struct ConnectRequest {
  const ConParams& params;
  HandshakeEnv env;                   // log mask, session number, connection text
  sec::Ostvsso* pSecurity = nullptr;  // receives the mechanism parcels of candidate handshakes
  // Judges a TLS candidate's server certificate and sets its status text.
  // Required for TLS candidates: without it every TLS candidate is refused.
  std::function<Error(Stream& stream, const socketAddress& addr, std::string& sCertStatus)> checkCert;
  // Builds the Config request of a candidate handshake with the connection's
  // message builder; empty: makeConfigRequestMessage(env.uSessionNumber, 0).
  std::function<Result<Bytes>()> makeConfigRequest;
};

// What the connect step leaves on the connection.
struct ConnectOutcome {
  std::vector<uint32_t> m_auPorts;  // in and out: filled from the TLS mode when empty
  std::unique_ptr<Stream> m_socket;
  socketAddress m_sockAddr;
  std::string m_sCertStatus;
  std::string m_sConnectedHostName;  // the name the winning address was found under, or the address as the host
  std::chrono::nanoseconds m_durConnectTime{0};
  std::chrono::nanoseconds m_durConnectTotalTime{0};
  int m_nConnectAttempts = 0;
  int m_nConnectFailures = 0;
  // The winner's config handshake (ALLOW and PREFER only).
  std::optional<ConfigHandshakeResult> m_configResult;
};

// The ports to try for a TLS mode level (1 DISABLE .. 6 VERIFY-FULL; 0 as DISABLE).
std::vector<uint32_t> portsForSSLMode(int nSSLModeLevel, uint32_t uDbsPort, uint32_t uHTTPSPort);

// On success out holds the winning socket; on failure "Failed to connect to
// HOST" with the last attempt's error as cause, or the time-to-live error
// when the failure record skipped every candidate. The counters and times of
// out are set either way. ctx may be null.
Error connectToHost(const ConnectRequest& req, const sql::ContextPtr& ctx, const std::vector<nameAddress>& addresses,
                    ConnectOutcome& out);

// ---- the process-wide failure record ----
using FailureClock = std::chrono::system_clock;

// The process-wide failure cache holds at most kMaxConnectFailures addresses:
// storing a new one into a full cache forgets the oldest failure.
inline constexpr size_t kMaxConnectFailures = 1024;
void storeConnectFailure(std::string_view sAddressAndPort, FailureClock::time_point t);
std::optional<FailureClock::time_point> connectFailureTime(std::string_view sAddressAndPort);
// "{key=time, key=time}".
std::string formatSyncMap();
// Forgets every failure (tests only).
void forgetConnectFailures();

}  // namespace ostrelda
