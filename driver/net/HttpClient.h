// The driver's minimal HTTP/1.0 client (revocation lists, OCSP, identity
// provider).
//
// DoHttpRequest sends one request on a new connection made by connectSocket
// (so the proxy and TLS settings of the parameters apply), runs the
// installed certificate check for "https" URLs, reads the header block and
// then the body until the server ends the stream (Content-Length and
// transfer codings of the response are not interpreted), and closes the
// connection on every path. The status line yields the code and reason text;
// a first line that is not a status line gives code 0 without an error.
//
// Bounds (HttpLimits): the dial waits 15 s; the TLS handshake, the write and
// the header block each 15 s; every body read 15 s and the whole body 120 s;
// the header block at most 64 KiB, the body at most 32 MiB; every wait also
// ends at HttpLimits::tDeadline when one is set. Passing a bound is an error
// (with the bytes read so far and code 0 for the body).
//
// Requests that carry "Content-Type: application/x-www-form-urlencoded" hold
// secrets (authorization code, verifier; tokens in the reply): their bodies
// are never dumped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Secret.h"
#include "driver/net/ServerCertCheck.h"
#include "driver/net/SocketAddress.h"
#include "driver/net/Stream.h"
#include "base/Error.h"

namespace ostrelda {

struct NetOptions;

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpLimits {
  uint32_t nDialTimeoutMs = 15000;
  std::chrono::milliseconds ioTimeout{15000};      // handshake, write, header block, each body read
  std::chrono::milliseconds bodyTimeout{120000};   // the whole body
  size_t nMaxBodyBytes = 32u * 1024u * 1024u;
  // When set, no phase waits past this point (a caller's own deadline, such
  // as the logon's, for the revocation downloads of a connect).
  NetDeadline tDeadline{};
};

struct HttpResponse {
  int nRespCode = 0;
  std::string sRespMessage;
  WipingBytes abyRespBody;  // may hold a token: wiped as it grows and when it goes
  Error err;
};

// An absolute URL split as written (path and query keep their encoding).
struct ParsedURL {
  std::string sScheme;    // lower case
  std::string sHostName;  // without brackets
  std::string sPort;      // digits, or empty
  std::string sRawPath;
  std::string sRawQuery;
};
Result<ParsedURL> parseAbsoluteURL(std::string_view sURL);

// The request bytes: text (request line, Host, given headers, Accept unless
// given, Content-Length when a body is present, blank line) then the body.
WipingBytes buildHttpRequest(std::string_view sMethod, const ParsedURL& url, uint32_t uPort,
                                      const HttpHeaderList& aasHeaders,
                                      std::optional<std::span<const uint8_t>> abyRequestBody);

HttpResponse DoHttpRequest(const NetOptions& params, std::string_view sMethod, std::string_view sURL,
                           const HttpHeaderList& aasHeaders, std::optional<std::span<const uint8_t>> abyRequestBody,
                           const HttpLimits& limits = {});

// The connection-bound form: a failure becomes the driver error
// "HTTP request failed for URL" (cause: the failure); a status not in
// anRequiredRespCodes (when given) becomes error 558. Code, reason and body
// are returned in every case.
HttpResponse doSessionHttpRequest(uint32_t uSessionNumber, const NetOptions& params, std::string_view sMethod,
                                  std::string_view sURL, const HttpHeaderList& aasHeaders,
                                  std::optional<std::span<const uint8_t>> abyRequestBody,
                                  std::optional<std::span<const int>> anRequiredRespCodes,
                                  const HttpLimits& limits = {});

}  // namespace ostrelda
