// Where the network layer and the session reach the driver's check of a TLS
// server's certificates, which a higher layer (the certificate unit) installs
// at start-up.
//
// Two checks: the one the HTTP client runs on every https connection, and the
// one a database connect candidate runs, which also yields the status text
// sent in the client attributes and bounds its revocation downloads by the
// caller's deadline. Until a check is installed every server is refused: no
// server is trusted unchecked. Thread-safe.
#pragma once

#include <functional>
#include <string>

#include "base/Error.h"
#include "driver/net/NetOptions.h"
#include "driver/net/SocketAddress.h"
#include "driver/net/Stream.h"

namespace ostrelda {

// The HTTP client's check; returns none to accept.
using HttpsCertCheck = std::function<Error(const NetOptions&, const socketAddress&, Stream&)>;
void setHttpsCertCheck(HttpsCertCheck fn);
// The installed check, or an empty function.
HttpsCertCheck currentHttpsCertCheck();

// A connect candidate's check: sets sCertStatus, returns the outcome.
// tDeadline (default: none) bounds the revocation downloads.
using ServerCertCheck = std::function<Error(const NetOptions&, const socketAddress&, const Stream&,
                                            NetDeadline tDeadline, std::string& sCertStatus)>;
void setServerCertCheck(ServerCertCheck fn);
// Runs the installed check; refuses the server when none is installed.
Error checkServerCert(const NetOptions& options, const socketAddress& addr, const Stream& stream, NetDeadline tDeadline,
                      std::string& sCertStatus);

}  // namespace ostrelda
