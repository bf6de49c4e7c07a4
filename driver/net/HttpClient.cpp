/*
 * Performs one HTTP/1.0 request over a new connection. DoHttpRequest parses the absolute URL,
 * builds the whole request once with buildHttpRequest, opens the stream through connectSocket
 * under a context bound to the caller's deadline, and runs the installed server certificate check
 * for https. It then writes the request and reads headers and body with per-operation deadlines
 * until end of stream. Failures come back in HttpResponse::err, not as exceptions.
 * doSessionHttpRequest wraps them with the session number and also turns a status outside the
 * required list into error code 558. For form requests, neither the request body nor the response
 * body is hex-dumped.
 */
#include "driver/net/HttpClient.h"

#include <algorithm>
#include <tuple>
#include <mutex>

#include <fmt/format.h>

#include "driver/net/ConnectSocket.h"
#include "driver/net/HttpUtil.h"
#include "driver/protocol/Errors.h"
#include "base/Logging.h"
#include "driver/net/NetOptions.h"
#include "base/Numbers.h"

namespace ostrelda {
namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // Only ASCII letters are folded: adding 32 maps 'A' (65) to 'a' (97). Strings of different
  // lengths never match.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// A form body (media type compared without its parameters, in any letter case).
bool isFormRequest(const HttpHeaderList& aasHeaders) {
  for (const auto& [sName, sValue] : aasHeaders) {
    if (!equalsIgnoreCase(sName, "Content-Type")) continue;
    std::string_view sType(sValue);
    // Parameters after ';' are dropped and blanks trimmed, so "Application/X-WWW-Form-Urlencoded ;
    // charset=utf-8" matches. Every Content-Type header is examined, and any one match is enough.
    sType = sType.substr(0, sType.find(';'));
    while (!sType.empty() && (sType.back() == ' ' || sType.back() == '\t')) sType.remove_suffix(1);
    while (!sType.empty() && (sType.front() == ' ' || sType.front() == '\t')) sType.remove_prefix(1);
    if (equalsIgnoreCase(sType, "application/x-www-form-urlencoded")) return true;
  }
  return false;
}

Error urlError(std::string_view sURL, std::string_view sWhy) {
  return Error::make(fmt::format("parse \"{}\": {}", sURL, sWhy));
}

}  // namespace

Result<ParsedURL> parseAbsoluteURL(std::string_view sURL) {
  // Control characters are rejected anywhere in the text, the fragment included, before any
  // splitting.
  for (unsigned char c : sURL)
    if (c < 0x20 || c == 0x7F) return urlError(sURL, "invalid control character in URL");
  ParsedURL url;
  std::string_view s = sURL;
  // The fragment is cut first so a '?' or '/' inside it cannot become part of the query or path.
  if (size_t i = s.find('#'); i != std::string_view::npos) s = s.substr(0, i);

  // scheme ":"
  size_t nColon = s.find(':');
  if (nColon == std::string_view::npos || nColon == 0) return urlError(sURL, "missing protocol scheme");
  for (size_t i = 0; i < nColon; ++i) {
    char c = s[i];
    bool bAlpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool bOther = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // The scheme must start with a letter, and digits, '+', '-' and '.' may follow, so "1http:x"
    // is rejected. An empty scheme such as ":x" was already caught above.
    if (!bAlpha && !(i > 0 && bOther)) return urlError(sURL, "missing protocol scheme");
  }
  url.sScheme = std::string(s.substr(0, nColon));
  for (char& c : url.sScheme) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  s.remove_prefix(nColon + 1);

  if (size_t i = s.find('?'); i != std::string_view::npos) {
    url.sRawQuery = std::string(s.substr(i + 1));
    s = s.substr(0, i);
  }
  // For "mailto:x" the path is "x" and the host empty, which DoHttpRequest later rejects as a
  // missing host.
  if (!s.starts_with("//")) {  // no authority: the host stays empty
    url.sRawPath = std::string(s);
    return url;
  }
  s.remove_prefix(2);
  size_t nSlash = s.find('/');
  std::string_view sAuthority = s.substr(0, nSlash);
  url.sRawPath = nSlash == std::string_view::npos ? std::string() : std::string(s.substr(nSlash));
  // The user information is dropped at the last '@', so "u:p@h:80" leaves "h:80".
  if (size_t i = sAuthority.rfind('@'); i != std::string_view::npos) sAuthority.remove_prefix(i + 1);

  std::string_view sPort;
  if (sAuthority.starts_with("[")) {
    size_t j = sAuthority.find(']');
    if (j == std::string_view::npos) return urlError(sURL, "missing ']' in host");
    // A bracketed host is stored without its brackets: "[::1]:8443" gives host "::1" and port
    // "8443". Any text after ']' must begin with ':'.
    url.sHostName = std::string(sAuthority.substr(1, j - 1));
    std::string_view sRest = sAuthority.substr(j + 1);
    if (!sRest.empty()) {
      if (sRest[0] != ':') return urlError(sURL, "invalid port after host");
      sPort = sRest.substr(1);
    }
  } else if (size_t i = sAuthority.rfind(':'); i != std::string_view::npos) {
    url.sHostName = std::string(sAuthority.substr(0, i));
    sPort = sAuthority.substr(i + 1);
  } else {
    url.sHostName = std::string(sAuthority);
  }
  // Only digits are checked here. The range is checked later by parse10Uint32 in DoHttpRequest.
  for (char c : sPort)
    if (c < '0' || c > '9') return urlError(sURL, "invalid port");
  url.sPort = std::string(sPort);
  return url;
}

WipingBytes buildHttpRequest(std::string_view sMethod, const ParsedURL& url, uint32_t uPort,
                                      const HttpHeaderList& aasHeaders,
                                      std::optional<std::span<const uint8_t>> abyRequestBody) {
  // An empty path is sent as "/".
  std::string sTarget = url.sRawPath.empty() ? std::string("/") : url.sRawPath;
  if (!url.sRawQuery.empty()) sTarget += "?" + url.sRawQuery;
  // The Host header always carries the port, even the default one, for example "h:443".
  std::string s = fmt::format("{} {} HTTP/1.0\r\nHost: {}\r\n", sMethod, sTarget,
                              joinHostPort(url.sHostName, std::to_string(uPort)));
  bool bAccept = false;
  for (const auto& [sName, sValue] : aasHeaders) {
    s += fmt::format("{}: {}\r\n", sName, sValue);
    bAccept = bAccept || equalsIgnoreCase(sName, "Accept");
  }
  if (!bAccept) s += "Accept: */*\r\n";
  // Content-Length is written whenever a body is given, so an empty span sends "Content-Length:
  // 0". Without a body there is no such header.
  if (abyRequestBody) s += fmt::format("Content-Length: {}\r\n", abyRequestBody->size());
  s += "\r\n";
  // The body may hold a secret (a form with an authorization code): the
  // request is laid out once in a wiping buffer of its final size.
  WipingBytes aby;
  aby.reserve(s.size() + (abyRequestBody ? abyRequestBody->size() : 0));
  aby.insert(aby.end(), s.begin(), s.end());
  if (abyRequestBody) aby.insert(aby.end(), abyRequestBody->begin(), abyRequestBody->end());
  return aby;
}

HttpResponse DoHttpRequest(const NetOptions& params, std::string_view sMethod, std::string_view sURL,
                           const HttpHeaderList& aasHeaders, std::optional<std::span<const uint8_t>> abyRequestBody,
                           const HttpLimits& limits) {
  const uint64_t uLog = params.M_uLog;
  OST_TRACE_LOG(uLog, "> enter DoHttpRequest sMethod={} sURL={}", sMethod, sURL);
  OST_TRACE_LEAVE(uLog, "< leave DoHttpRequest sMethod={} sURL={}", sMethod, sURL);

  HttpResponse resp;
  auto rURL = parseAbsoluteURL(sURL);
  if (!rURL) {
    resp.err = rURL.error();
    return resp;
  }
  const ParsedURL& url = rURL.value();
  if (url.sScheme != "http" && url.sScheme != "https") {
    resp.err = formatError(Error(), "Invalid scheme {} specified in URL {}", url.sScheme, sURL);
    return resp;
  }
  // The defaults are 443 for https and 80 for http. An explicit port must parse as a 32-bit
  // decimal.
  uint32_t uPort = url.sScheme == "https" ? 443 : 80;
  if (!url.sPort.empty()) {
    auto n = parse10Uint32(url.sPort);
    if (n.err) {
      resp.err = urlError(sURL, "invalid port");
      return resp;
    }
    uPort = n.value;
  }
  if (url.sHostName.empty()) {
    resp.err = urlError(sURL, "missing host");
    return resp;
  }
  const WipingBytes abyRequest = buildHttpRequest(sMethod, url, uPort, aasHeaders, abyRequestBody);

  const socketAddress addr = parseSocketAddress(url.sScheme, url.sHostName, uPort);
  // The caller's deadline bounds every phase: the dial, proxy and handshake
  // through a context, the reads and writes through their own deadlines.
  const bool bDeadline = limits.tDeadline != NetDeadline{};
  const auto capped = [&](NetDeadline t) { return bDeadline ? std::min(t, limits.tDeadline) : t; };
  // If the deadline has already passed, no connection is attempted and a time-out error is
  // returned.
  if (bDeadline && NetClock::now() >= limits.tDeadline) {  // nothing is opened once the time is up
    resp.err = Error::make(fmt::format("request to {}: {}", addr.String(), kTimeoutText));
    return resp;
  }
  sql::ContextPtr ctxDial;
  sql::CancelFunc cancelDial;
  // The deadline context exists only when a deadline is set. Otherwise ctxDial stays null and only
  // nDialTimeoutMs and the phase fallbacks bound connectSocket.
  if (bDeadline) std::tie(ctxDial, cancelDial) = sql::Context::WithDeadline(nullptr, limits.tDeadline);
  // Releases the deadline context on every return path. It is declared after cancelDial, so it
  // runs before cancelDial is destroyed.
  struct CancelOnReturn {
    sql::CancelFunc& cancel;
    ~CancelOnReturn() {
      if (cancel) cancel();
    }
  } cancelOnReturn{cancelDial};
  auto rStream = connectSocket(params, addr, limits.nDialTimeoutMs, ctxDial);
  if (!rStream) {
    resp.err = rStream.error();
    return resp;
  }
  std::unique_ptr<Stream> stream = std::move(rStream.value());  // closed on every return

  if (addr.m_bUseHTTPS) {
    // No server is trusted unchecked: without an installed check the request stops here.
    HttpsCertCheck fn = currentHttpsCertCheck();
    Error err = fn ? fn(params, addr, *stream)
                   : formatError(Error(), "No server certificate check is available for {}", addr.String());
    if (err) {
      resp.err = err;
      return resp;
    }
  }

  const bool bSecret = isFormRequest(aasHeaders);
  if ((uLog & kLogDump) != 0) {
    // For a form request only the header part is dumped, which is the request length minus the
    // body length.
    const size_t nShown = bSecret && abyRequestBody ? abyRequest.size() - abyRequestBody->size() : abyRequest.size();
    dumpLogHexDump(fmt::format("Transmit HTTP request {}", sURL),
                   std::span<const uint8_t>(abyRequest.data(), nShown));
  }

  auto tStart = NetClock::now();
  // The write may take ioTimeout from now, but never past the caller's deadline.
  stream->setWriteDeadline(capped(NetClock::now() + limits.ioTimeout));
  Error errWrite = socketWrite(*stream, abyRequest);
  OST_TIMING_LOG(uLog, "Transmit HTTP request {} took {} and {}", sURL, formatElapsed(tStart),
                 errWrite ? "failed" : "succeeded");
  if (errWrite) {
    resp.err = errWrite;
    return resp;
  }

  tStart = NetClock::now();
  stream->setReadDeadline(capped(NetClock::now() + limits.ioTimeout));
  BufferedReader reader(*stream);
  HttpHeaderBlock headers = readHttpHeaders(reader);
  OST_TIMING_LOG(uLog, "Read HTTP response headers {} took {} and {}", sURL, formatElapsed(tStart),
                 headers.err ? "failed" : "succeeded");
  if (headers.err) {
    resp.err = headers.err;
    return resp;
  }
  OST_DUMP_HEX(uLog, std::span<const uint8_t>(headers.abyRawHeaders), "Received HTTP response headers {}", sURL);

  tStart = NetClock::now();
  // Each read waits at most ioTimeout, and no read goes past bodyTimeout after the headers. With a
  // 30 s body limit and 10 s io limit, a read starting at 25 s waits at most 5 s.
  const NetDeadline tBodyEnd = capped(tStart + limits.bodyTimeout);
  Error errBody;
  uint8_t aby[16384];
  // The stack buffer is wiped whichever way the loop is left.
  WipeOnExit wipeReadBuffer{aby};  // the body may be a token response
  for (;;) {
    stream->setReadDeadline(std::min(tBodyEnd, NetClock::now() + limits.ioTimeout));
    auto r = reader.read(aby);
    if (!r) {
      // End of stream marks the end of the body, and Content-Length is not consulted. Any other
      // read error fails the request.
      if (!isEOFError(r.error())) errBody = r.error();
      break;
    }
    // A read that would push the total past nMaxBodyBytes fails the whole request. A body of
    // exactly nMaxBodyBytes is accepted.
    if (resp.abyRespBody.size() + r.value() > limits.nMaxBodyBytes) {
      errBody = Error::make(fmt::format("HTTP response body from {} exceeds {} bytes", sURL, limits.nMaxBodyBytes));
      break;
    }
    resp.abyRespBody.insert(resp.abyRespBody.end(), aby, aby + r.value());
  }
  OST_TIMING_LOG(uLog, "Read HTTP response body {} took {} and {}", sURL, formatElapsed(tStart),
                 errBody ? "failed" : "succeeded");
  if (errBody) {
    resp.err = errBody;
    return resp;
  }
  // The response body of a form request is never dumped.
  if (!bSecret) OST_DUMP_HEX(uLog, std::span<const uint8_t>(resp.abyRespBody), "Received HTTP response body {}", sURL);

  // The status is parsed only after the full body is read. With no header lines, nRespCode and
  // sRespMessage keep their default values.
  if (!headers.asSplitHeaders.empty()) {
    HttpStatusLine st = parseHttpHeader(headers.asSplitHeaders.front());
    resp.nRespCode = st.nRespCode;
    resp.sRespMessage = std::move(st.sRespMessage);
  }
  return resp;
}

HttpResponse doSessionHttpRequest(uint32_t uSessionNumber, const NetOptions& params, std::string_view sMethod,
                                  std::string_view sURL, const HttpHeaderList& aasHeaders,
                                  std::optional<std::span<const uint8_t>> abyRequestBody,
                                  std::optional<std::span<const int>> anRequiredRespCodes, const HttpLimits& limits) {
  // Transport and parse errors get the session wrapper. The status code is checked only when a
  // list of required codes is given, so with no list any code, including an error status, is
  // returned as success.
  HttpResponse resp = DoHttpRequest(params, sMethod, sURL, aasHeaders, abyRequestBody, limits);
  if (resp.err) {
    resp.err = makeSessionDriverError(uSessionNumber, resp.err, "HTTP request failed for {}", sURL);
  } else if (anRequiredRespCodes &&
             std::find(anRequiredRespCodes->begin(), anRequiredRespCodes->end(), resp.nRespCode) ==
                 anRequiredRespCodes->end()) {
    resp.err = makeSessionDriverErrorCode(uSessionNumber, Error(), 558, "Received error response code {} from URL {}",
                                          resp.nRespCode, sURL);
  }
  return resp;
}

}  // namespace ostrelda
