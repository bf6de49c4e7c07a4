// The logon: from a parsed parameter record to a logged-on session.
//
// newOstreldaConnection (declared in OstreldaConnection.h) constructs a
// connection, creates its security session, finds the host's addresses,
// connects, runs the config handshake and, unless the mechanism is NONE,
// drives the security mechanism through the Assign and SSO messages and logs
// on with the Connect message. The logon_timeout parameter bounds the connect
// step, the config handshake and every logon message. From the connect step
// on, every failure closes the socket before the call returns, and nothing
// is sent to the server after a failure (no Logoff).
//
// With the mechanism BROWSER the browser logon (BrowserLogon.h) runs first and
// turns the parameters into a JWT logon; stored-password references in the
// password and logon data (StoredPassword.h) are resolved before the
// mechanism sees them, except in a token obtained through the browser.
//
// The pieces below are the logon's own message parts and response readers,
// exposed for tests. Every reader checks every length against the received
// bytes; a malformed response is a driver error and nothing reads past it.
// Credentials and tokens are never logged or put into an error text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "driver/protocol/Framing.h"
#include "driver/session/ConParams.h"
#include "base/Error.h"

namespace ostrelda {

class ostreldaConnection;
struct config;

// One request message out (with head room the transport may use), its whole
// response (header and body) back.
using LogonExchange = std::function<Result<Bytes>(OutgoingMessage message)>;

// ---- message parts ----

// PCLSSOREQ: 0, the trip number, the token length (16 bits), the token.
Result<Bytes> composeSSORequestParcel(uint8_t uTripNumber, ByteView abyToken);

// The token of a PCLSSORESP parcel (abyParcel from its header): bytes 0-3 of
// the body not interpreted, 4-5 the token length, then the token.
Result<ByteView> ssoResponseToken(ByteView abyParcel);

// PCLSESSOPT (10 bytes): transaction mode 'A', 'T' or 'D', "NNDE", '1' or 0
// for the workload check, 0, 0, 1, 0.
Result<Bytes> composeSessionOptionsParcel(std::string_view sTMode, uint8_t uCheckWorkloadSupport);

// PCLCONNECT (24 bytes): partition (16 bytes, space padded, cut at a whole
// character), logon sequence number, connect function, 0.
Result<Bytes> composeConnectParcel(const ConParams& params);

// The text of the PCLDATA parcel: host (30 bytes at most), process id, OS
// user (20), program base name (32), " 01 LSS"; cuts keep whole characters.
std::string composeClientDataText(std::string_view sHost, int64_t nProcessID, std::string_view sOSUser,
                                  std::string_view sProgram);

// "DATABASE \"name\"" (inner quotes doubled), with " ; COMMIT" in ANSI mode.
std::string composeDatabaseCommand(const ConParams& params, const config& cfg);

// ---- logon steps on a connection ----

// Session number (header bytes 20-23) and, from a leading PCLASSIGNRSP, the host id.
Error parseAssignResponse(ostreldaConnection& con, ByteView abyMessage);

// The LSN and security-policy parcels of the Connect response.
Error processLSNParcel(ostreldaConnection& con, ByteView abyParcel);
Error processSecurityPolicyParcel(ostreldaConnection& con, ByteView abyParcel);

// The Assign message and the SSO rounds, through con.doGssCall.
Error runTokenExchange(ostreldaConnection& con, const LogonExchange& exchange);

// The Connect message with the credential text, and the reading of its
// response (LSN, security policy); sets m_bLoggedOn on success. The message
// is laid out once in a wiping buffer of its final size with head room for a
// frame header, so the credentials are neither copied nor left behind.
Error runConnect(ostreldaConnection& con, const LogonExchange& exchange, std::string_view sCredentials);

// The logon proper on a configured connection (security session created,
// config handshake done): mechanism set-up, credentials, GssInit, the token
// exchange and Connect.
Error logonConfiguredConnection(ostreldaConnection& con, const LogonExchange& exchange);

}  // namespace ostrelda
