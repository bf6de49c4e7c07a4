// Where the certificate check meets the connection: the parameters it reads,
// the HTTP exchange of its revocation downloads, the check of a connect
// candidate and the check the HTTP client runs on every https connection.
//
// Revocation downloads go through the HTTP client with the connection's
// transport settings and stay within the caller's deadline. The https server
// of such a download has its chain and host name checked like any other, but
// never its revocation again (no nested downloads).
//
// The start-up step (startupCrlCache) builds the list cache and installs the
// HTTP client's https check.
#pragma once

#include <string>
#include <string_view>

#include "driver/cert/CertChecker.h"
#include "driver/net/SocketAddress.h"
#include "driver/net/Stream.h"
#include "framework/Error.h"

namespace ostrelda {

struct ConParams;

CertCheckParams certCheckParams(const ConParams& params);

// DoHttpRequest with the connection's settings, bounded by tDeadline (none:
// the HTTP client's own bounds).
RevocationFetch makeRevocationFetch(const ConParams& params, NetDeadline tDeadline);

// The check of one TLS connect candidate of the connection sConnText: the
// status text goes to sCertStatus, the outcome is returned.
Error checkCertForThread(std::string_view sConnText, const ConParams& params, const Stream& stream,
                         const socketAddress& addr, NetDeadline tDeadline, std::string& sCertStatus);

// The HTTP client's check of an https server (the status text is dropped).
Error checkHttpsServerCert(const ConParams& params, const socketAddress& addr, const Stream& stream);

}  // namespace ostrelda
