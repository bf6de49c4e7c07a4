// Where the certificate check meets the connection: the parameters it reads,
// the HTTP exchange of its revocation downloads, and the two checks it
// installs in the network layer (ServerCertCheck.h): that of a database
// connect candidate and that of every https connection of the HTTP client.
//
// Revocation downloads go through the HTTP client with the connection's
// transport settings and stay within the caller's deadline. The https server
// of such a download has its chain and host name checked like any other, but
// never its revocation again (no nested downloads).
#pragma once

#include <string>

#include "base/Error.h"
#include "driver/cert/CertChecker.h"
#include "driver/net/NetOptions.h"
#include "driver/net/SocketAddress.h"
#include "driver/net/Stream.h"

namespace ostrelda {

CertCheckParams certCheckParams(const NetOptions& options);

// DoHttpRequest with the connection's settings, bounded by tDeadline (none:
// the HTTP client's own bounds).
RevocationFetch makeRevocationFetch(const NetOptions& options, NetDeadline tDeadline);

// The check of one TLS connect candidate: the status text goes to
// sCertStatus, the outcome is returned.
Error checkCertForThread(const NetOptions& options, const socketAddress& addr, const Stream& stream,
                         NetDeadline tDeadline, std::string& sCertStatus);

// The HTTP client's check of an https server (the status text is dropped).
Error checkHttpsServerCert(const NetOptions& options, const socketAddress& addr, const Stream& stream);

// Start-up step: builds the list cache and installs both checks (idempotent).
void startupCertChecks();

}  // namespace ostrelda
