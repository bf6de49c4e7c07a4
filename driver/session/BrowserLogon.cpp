// Browser logon: temporary connection, discovery, PKCE, callback server,
// browser command and token request.
#include "driver/session/BrowserLogon.h"

#include <arpa/inet.h>

#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "driver/net/HttpClient.h"
#include "driver/net/HttpUtil.h"
#include "driver/net/SocketAddress.h"
#include "base/Logging.h"
#include "base/Secret.h"
#include "driver/session/ConParams.h"
#include "driver/session/OstreldaConnection.h"
#include "base/OSUtil.h"
#include "base/Text.h"
#include "base/JsonReader.h"
#include "base/JsonWriter.h"

namespace ostrelda {

namespace {

// Appended to the provider URL unless the URL already ends with it, compared case-insensitively.
constexpr std::string_view kWellKnown = "/.well-known/openid-configuration";
// The same path is used for the redirect URI sent to the provider and, with "?" added, as the
// prefix the callback server requires on the request line.
constexpr std::string_view kCallbackPath = "/openid-callback";
// Each occurrence inside the browser command's arguments is replaced by the authorization URL.
constexpr std::string_view kPlaceholder = "PLACEHOLDER";

std::string toLower(std::string_view s) {
  std::string r(s);
  // ASCII only: adding 32 moves 'A'..'Z' to 'a'..'z'; every other byte, including UTF-8 bytes, is
  // left alone.
  for (char& c : r) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
  return r;
}

// RFC 4648 section 5 without padding.
std::string base64Url(const uint8_t* p, size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string s;
  // Every 3 bytes become 4 characters, and a remainder of 1 or 2 bytes becomes 2 or 3; for n = 32
  // that is 10 groups (40 characters) plus 3, which equals the reserved (128 + 2) / 3 = 43.
  s.reserve((n * 4 + 2) / 3);
  size_t i = 0;
  // Testing i + 2 < n, instead of subtracting from n, keeps the loop correct for n below 3.
  for (; i + 2 < n; i += 3) {
    const uint32_t u = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    s += kAlphabet[u >> 18 & 63];
    s += kAlphabet[u >> 12 & 63];
    s += kAlphabet[u >> 6 & 63];
    s += kAlphabet[u & 63];
  }
  if (n - i == 1) {
    const uint32_t u = uint32_t(p[i]) << 16;
    s += kAlphabet[u >> 18 & 63];
    s += kAlphabet[u >> 12 & 63];
  } else if (n - i == 2) {
    const uint32_t u = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
    s += kAlphabet[u >> 18 & 63];
    s += kAlphabet[u >> 12 & 63];
    s += kAlphabet[u >> 6 & 63];
  }
  return s;
}

bool isLoopbackHost(std::string_view sHost) {
  const std::string s = toLower(sHost);
  if (s == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// Identity-provider requests verify the provider's chain and host name,
// whatever the database connection's sslmode.
ConParams providerParams(const ConParams& params) {
  // A cloned copy is changed, so the caller's parameters, used for the database connection, keep
  // their own SSL mode.
  ConParams p = params.clone();
  p.M_sSSLMode = "VERIFY-FULL";
  p.m_nSSLModeLevel = 6;
  return p;
}

// The parameters of the temporary connection as one JSON object text.
Secret logMechNoneParams(const ConParams& params) {
  std::map<std::string, Secret> mapParams = params.getDelegatedConParams();
  // Any logmech the user set is replaced, so the temporary connection logs on without a mechanism.
  mapParams["logmech"] = Secret(std::string_view("NONE"));
  return composeConParamsJson(mapParams);
}

struct ProviderInfo {
  std::string sURL;
  std::string sClientID;
  std::string sScope;
};

// Opens a separate connection only to read the gateway's identity-provider URL, client ID and
// scope, then closes it; the caller's connection is not touched.
Result<ProviderInfo> makeLogMechNoneConnection(ostreldaConnection& con) {
  OST_TRACE_LOG(con.logMask(), "> enter makeLogMechNoneConnection {}", con.String());
  OST_TRACE_LEAVE(con.logMask(), "< leave makeLogMechNoneConnection {}", con.String());
  const Secret sParams = logMechNoneParams(con.params());
  Result<ConParams> params = ParseConParams(sParams.view());
  if (!params) return params.error();
  NewConnectionResult temp = newOstreldaConnection(std::move(*params));
  if (temp.err) {
    // A connection object may come back together with an error; it is closed so that no
    // half-opened session is left behind.
    if (temp.pCon) (void)temp.pCon->Close();
    return temp.err;
  }
  const gtwConfig& gtw = temp.pCon->gatewayConfig();
  ProviderInfo info{gtw.M_sIdentityProviderURL, gtw.M_sIdentityProviderClientID, gtw.M_sOIDCScope};
  (void)temp.pCon->Close();
  return info;
}

// The member of a token response named sName: the response is walked once by
// the wiping reader and only that member's value is kept, in a wiping buffer
// (a string gives its characters, any other value its JSON text). A later
// member of the same name replaces an earlier one; JSON null counts as absent.
class TokenMemberReader final : public JsonEvents {
 public:
  // Reserving the whole body's size means the value buffer does not need to grow while a member is
  // copied into it.
  TokenMemberReader(std::string_view sName, size_t nReserve) : m_sName(sName) { m_sValue.reserve(nReserve); }

  bool isObject() const { return m_bObject; }
  bool found() const { return m_bFound; }
  std::string_view value() const { return {m_sValue.data(), m_sValue.size()}; }

  void startObject() override { open('{'); }
  void endObject() override { close('}'); }
  void startArray() override { open('['); }
  void endArray() override { close(']'); }
  void key(std::string_view sKey) override {
    if (!m_bInValue) {
      // A key chooses the target only at depth 1, the top-level object: in {"a":{"t":1},"t":"x"},
      // looking for "t" takes "x" and ignores the nested one.
      m_bTarget = m_nDepth == 1 && sKey == m_sName;
      return;
    }
    // Keys inside the member's own object value are re-serialised into the kept text.
    m_writer.key(sKey);
  }
  void string(std::string_view s) override { scalar(s, true); }
  void number(std::string_view sLiteral) override { scalar(sLiteral, false); }
  void boolean(bool b) override { scalar(b ? "true" : "false", false); }
  void null() override {
    // A null for the member clears any value kept from an earlier member of the same name, so the
    // last occurrence decides, and null means not found.
    if (m_bTarget) {
      startValue();
      m_bFound = false;
      m_bTarget = false;
      return;
    }
    scalar("null", false);
  }

 private:
  // An earlier value of the member is wiped before the new one is written in its place.
  void startValue() {
    wipeMemory(m_sValue.data(), m_sValue.size());
    m_sValue.clear();
    m_bFound = true;
    m_writer.restart();
  }
  void scalar(std::string_view s, bool bString) {
    if (m_bTarget) {
      startValue();
      // A string member is kept as its decoded characters, without quotes; scalars nested inside a
      // container value go through the writer as JSON text.
      m_sValue.append(s);
      m_bTarget = false;
    } else if (m_bInValue) {
      if (bString) {
        m_writer.string(s);
      } else {
        m_writer.literal(s);
      }
    }
  }
  void open(char c) {
    // The first container opened decides isObject, so a top-level array or scalar is rejected by
    // the caller.
    if (m_nDepth == 0) m_bObject = c == '{';
    if (m_bTarget) {
      startValue();
      m_bInValue = true;
      m_bTarget = false;
    }
    if (m_bInValue) m_writer.open(c);
    ++m_nDepth;
  }
  void close(char c) {
    --m_nDepth;
    if (!m_bInValue) return;
    m_writer.close(c);
    // Coming back to depth 1 ends the member's container value; further events at that level are
    // ignored until another matching key.
    if (m_nDepth == 1) m_bInValue = false;
  }

  std::string_view m_sName;
  WipingString m_sValue;
  // Declared after m_sValue, so the buffer exists before the writer that refers to it is
  // constructed.
  JsonTextWriter<WipingString> m_writer{m_sValue};
  size_t m_nDepth = 0;
  bool m_bObject = false;
  // Set by a matching top-level key and cleared by the value that follows it.
  bool m_bTarget = false;   // the next value is the member's
  bool m_bInValue = false;  // inside the member's object or array value
  bool m_bFound = false;
};

// Parameters of the form body or the query, in the order given.
std::string formText(std::initializer_list<std::pair<std::string_view, std::string_view>> aPairs) {
  // Names are written as given and only values are escaped, joined by "&" in the order given.
  std::string s;
  for (const auto& [sName, sValue] : aPairs) {
    if (!s.empty()) s += '&';
    s.append(sName).append("=").append(queryEscape(sValue));
  }
  return s;
}

}  // namespace

// ---- pieces ----

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string r;
  r.reserve(s.size());
  for (unsigned char c : s) {
    // RFC 3986 unreserved characters are kept, space becomes "+", and every other byte becomes "%"
    // with two upper-case hex digits; for example "a b/c" becomes "a+b%2Fc".
    const bool bKeep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~';
    if (bKeep) {
      r += char(c);
    } else if (c == ' ') {
      r += '+';
    } else {
      r += '%';
      r += kHex[c >> 4];
      r += kHex[c & 15];
    }
  }
  return r;
}

std::string percentDecode(std::string_view s) {
  auto hex = hexDigitValue;
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a "%" followed by two valid hex digits is decoded; for example "%41%zz" becomes "A%zz".
    // A "+" is not turned back into a space.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      r += char(hex(s[i + 1]) << 4 | hex(s[i + 2]));
      i += 2;
    } else {
      r += s[i];
    }
  }
  return r;
}

bool parseCallbackRequestLine(std::string_view sLine, std::string_view sExpectedPrefix,
                              std::map<std::string, std::string>& mapParams) {
  // The line must be "GET <prefix><query> HTTP/..."; any other method, path or a missing version
  // rejects it, and the caller then answers 404.
  const std::vector<std::string_view> asParts = splitAtEvery(sLine, ' ');
  if (asParts.size() < 3 || asParts[0] != "GET" || !asParts[1].starts_with(sExpectedPrefix) ||
      !asParts[2].starts_with("HTTP/")) {
    return false;
  }
  const std::string_view sQuery = asParts[1].substr(sExpectedPrefix.size());
  for (std::string_view sPiece : splitAtEvery(sQuery, '&')) {
    if (const size_t nEq = sPiece.find('='); nEq != std::string_view::npos) {
      // Pieces without "=" are skipped; a repeated name keeps its last value.
      std::string& sValue = mapParams[percentDecode(sPiece.substr(0, nEq))];
      // The value from an earlier piece with the same name is wiped before it is overwritten.
      OPENSSL_cleanse(sValue.data(), sValue.size());
      sValue = percentDecode(sPiece.substr(nEq + 1));
    }
  }
  return true;
}

std::string callbackPage(int64_t nBrowserTabTimeoutInMs) {
  std::string s =
      "<!DOCTYPE HTML>\r\n<html>\r\n<head>\r\n<title>Ostrelda Browser Authentication</title>\r\n</head>\r\n<body "
      "style=\"background-color: DimGray;\"";
  // A negative timeout leaves the tab open; otherwise the page closes its window after that many
  // milliseconds.
  if (nBrowserTabTimeoutInMs >= 0) s += fmt::format(" onload=\"setTimeout(window.close,{});\"", nBrowserTabTimeoutInMs);
  s += ">\r\n<p style=\"border-radius: 10pt;padding: 22pt;background: DarkOrange;color: white;text-align: "
       "center;font-family: sans-serif;font-weight: bolder;font-size: 24pt;\">OSTRELDA BROWSER AUTHENTICATION "
       "COMPLETED</p>\r\n</body>\r\n</html>\r\n";
  return s;
}

Error checkProviderURL(std::string_view sURL, bool bLoopbackForHttp) {
  for (unsigned char c : sURL) {
    // Every byte is checked before parsing, so space, control characters and DEL anywhere in the
    // URL reject it.
    if (c <= 0x20 || c == 0x7F) {
      return Error::make(fmt::format("The URL {:?} holds white space or a control character", sURL));
    }
  }
  Result<ParsedURL> url = parseAbsoluteURL(sURL);
  if (!url) return url.error();
  if ((url->sScheme != "http" && url->sScheme != "https") || url->sHostName.empty()) {
    return Error::make(fmt::format("The URL {} is not an absolute http or https URL", sURL));
  }
  // With bLoopbackForHttp, plain http is allowed only for localhost or a loopback address; https
  // always passes this check.
  if (bLoopbackForHttp && url->sScheme == "http" && !isLoopbackHost(url->sHostName)) {
    return Error::make(fmt::format("The URL {} must use https: plain http is accepted only for a loopback host", sURL));
  }
  return {};
}

// ---- the callback server ----

Result<std::unique_ptr<httpServer>> httpServer::newHttpServer(const ostreldaConnection& con,
                                                              std::string sExpectedPrefix,
                                                              int64_t nBrowserTimeoutInMs,
                                                              int64_t nBrowserTabTimeoutInMs) {
  OST_TRACE_LOG(con.logMask(), "> enter newHttpServer {}", con.String());
  OST_TRACE_LEAVE(con.logMask(), "< leave newHttpServer {}", con.String());
  // The listener is bound to a loopback address; its port goes into the redirect URL through
  // getLocalPort.
  Result<std::unique_ptr<LoopbackListener>> listener = LoopbackListener::listen();
  if (!listener) {
    return con.makeDriverErrorCode(listener.error(), 563, "Failed to create HTTP listener for Browser Authentication");
  }
  std::unique_ptr<httpServer> server(new httpServer(con));
  server->m_sExpectedPrefix = std::move(sExpectedPrefix);
  server->m_nBrowserTimeoutInMs = nBrowserTimeoutInMs;
  server->m_nBrowserTabTimeoutInMs = nBrowserTabTimeoutInMs;
  server->m_listener = std::move(*listener);
  server->m_sPort = portFromAddr(server->m_listener->addr());
  try {
    // The thread keeps a raw pointer to the heap object; moving the unique_ptr into the result
    // does not move the object, so the pointer stays valid until the destructor joins.
    server->m_thread = std::thread([p = server.get()] { p->run(); });
  } catch (...) {
    // If the thread cannot start, the server is destroyed here; its thread is not joinable, so the
    // destructor skips cancel and join.
    return con.makeDriverErrorCode(Error::make("cannot start the serving thread"), 563,
                                   "Failed to create HTTP listener for Browser Authentication");
  }
  return server;
}

httpServer::~httpServer() {
  // Only when waitForRequestParams never joined: cancelling wakes a blocked accept or read so the
  // join does not wait until the deadline.
  if (m_thread.joinable()) {
    m_pCancel->cancel();
    m_thread.join();
  }
  // Any received parameters that were not moved out are wiped before the map is freed.
  for (auto& [k, v] : m_mapRequestParams) OPENSSL_cleanse(v.data(), v.size());
}

void httpServer::run() noexcept {
  try {
    // serve's result is stored for waitForRequestParams, which reads it only after join;
    // exceptions become error 559, because the thread function must not throw.
    m_err = serve();
  } catch (...) {
    m_err = m_con.makeDriverErrorCode(Error::make("internal error in the serving thread"), 559,
                                      "Failed to accept HTTP request from browser");
  }
  m_listener->close();
}

Error httpServer::serve() {
  const uint64_t uLog = m_con.logMask();
  OST_TRACE_LOG(uLog, "> enter httpServer.run {}", m_con.String());
  OST_TRACE_LEAVE(m_con.logMask(), "< leave httpServer.run {}", m_con.String());
  OST_DEBUG_LOG(uLog, "httpServer listening on port {}", m_sPort);
  // One deadline covers waiting for the browser, all accepts and the header read; a negative
  // timeout is clamped to 0, so the deadline is already reached.
  const NetDeadline tDeadline = NetClock::now() + std::chrono::milliseconds(std::max<int64_t>(m_nBrowserTimeoutInMs, 0));

  // A browser may open a connection that it never uses (a preconnect) and close it without a byte:
  // that is no request, and the next connection is awaited within the same bound.
  std::unique_ptr<TcpStream> pStream;
  HttpHeaderBlock block;
  while (!pStream) {
    auto tStart = NetClock::now();
    Result<std::unique_ptr<TcpStream>> accepted = m_listener->accept(tDeadline, m_pCancel.get());
    OST_TIMING_LOG(uLog, "Waiting for httpServer.m_listener.Accept took {}", formatElapsed(tStart));
    if (!accepted) {
      return m_con.makeDriverErrorCode(accepted.error(), 559, "Failed to accept HTTP request from browser");
    }
    TcpStream& stream = **accepted;
    stream.setCancelSignal(m_pCancel);
    OST_DEBUG_LOG(uLog, "httpServer.m_listener.Accept returned: {}->{}", stream.localAddr(), stream.remoteAddr());
    stream.setDeadline(tDeadline);

    tStart = NetClock::now();
    BufferedReader reader(stream);
    block = readHttpHeaders(reader);
    OST_TIMING_LOG(uLog, "Waiting to read HTTP headers took {}", formatElapsed(tStart));
    // Only end-of-file with no bytes at all counts as an unused connection; any other read error
    // leaves the loop and is reported below.
    if (block.err && isEOFError(block.err) && block.abyRawHeaders.empty()) {
      OST_DEBUG_LOG(uLog, "httpServer: the connection closed before a request: waiting for the next one");
      stream.close();
      continue;
    }
    pStream = std::move(*accepted);
  }
  m_listener->close();  // exactly one request is served
  TcpStream& stream = *pStream;
  if (block.err) {
    // Partial headers may hold the authorization code, so they are wiped before the error is
    // returned.
    OPENSSL_cleanse(block.abyRawHeaders.data(), block.abyRawHeaders.size());
    for (std::string& s : block.asSplitHeaders) OPENSSL_cleanse(s.data(), s.size());
    return m_con.makeDriverErrorCode(block.err, 560, "Failed to read HTTP headers from browser");
  }
  if ((uLog & kLogDump) != 0) {
    // The query of the request line carries the authorization code: left out.
    std::string sShown(block.abyRawHeaders.begin(), block.abyRawHeaders.end());
    const size_t nLineEnd = sShown.find('\n');
    const size_t nQuery = sShown.find('?');
    // The request line is the text before the first newline; a "?" after it belongs to a later
    // header and is left alone.
    if (nQuery != std::string::npos && nQuery < nLineEnd) {
      const size_t nQueryEnd = sShown.find(' ', nQuery);
      // The query is cut up to the space before the HTTP version, or up to the line end; for
      // example "GET /openid-callback?code=x HTTP/1.1" is logged as "GET /openid-callback
      // HTTP/1.1".
      sShown.erase(nQuery, (nQueryEnd == std::string::npos || nQueryEnd > nLineEnd ? nLineEnd : nQueryEnd) - nQuery);
    }
    dumpLogHexDump("Received HTTP response", asBytes(sShown));
    OPENSSL_cleanse(sShown.data(), sShown.size());
  }
  OPENSSL_cleanse(block.abyRawHeaders.data(), block.abyRawHeaders.size());

  // The first split header is the request line; with no headers an empty line is parsed and
  // rejected.
  const std::string sRequestLine = block.asSplitHeaders.empty() ? std::string() : block.asSplitHeaders[0];
  const bool bValid = parseCallbackRequestLine(sRequestLine, m_sExpectedPrefix, m_mapRequestParams);
  for (std::string& s : block.asSplitHeaders) OPENSSL_cleanse(s.data(), s.size());
  // A rejected request line still gets an answer, 404 with no body; the success page is sent only
  // with 200.
  std::string sAnswer = std::string("HTTP/1.1 ") + (bValid ? "200 OK" : "404 Not Found") +
                        "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-cache\r\nPragma: "
                        "no-cache\r\nConnection: close\r\n\r\n";
  if (bValid) sAnswer += callbackPage(m_nBrowserTabTimeoutInMs);
  Error errWrite = socketWrite(stream, asBytes(sAnswer));
  // The stream is closed whether or not the write succeeded.
  stream.close();
  if (errWrite) return m_con.makeDriverErrorCode(errWrite, 562, "Failed to transmit HTTP response to browser");
  return {};
}

Result<std::map<std::string, std::string>> httpServer::waitForRequestParams() {
  const uint64_t uLog = m_con.logMask();
  OST_TRACE_LOG(uLog, "> enter waitForRequestParams {}", m_con.String());
  OST_TRACE_LEAVE(m_con.logMask(), "< leave waitForRequestParams {}", m_con.String());
  const auto tStart = NetClock::now();
  // Blocks until serve has finished: one request, the deadline or a cancel.
  if (m_thread.joinable()) m_thread.join();
  OST_TIMING_LOG(uLog, "Waiting for httpServer took {}", formatElapsed(tStart));
  if (m_err) {
    OST_DEBUG_LOG(uLog, "httpServer returned error: {}", m_err.text());
    return m_err;
  }
  if ((uLog & kLogDebug) != 0) {
    std::vector<std::string_view> asNames;
    for (const auto& [k, v] : m_mapRequestParams) asNames.push_back(k);
    debugLog(fmt::format("httpServer received parameters: [{}]", fmt::join(asNames, " ")));
  }
  // The parameters are moved out, so a second call would return an empty map.
  return std::move(m_mapRequestParams);
}

// ---- the logon step ----

Error browserAuth(ostreldaConnection& con) {
  const ConParams& params = con.params();
  const uint64_t uLog = con.logMask();
  OST_TRACE_LOG(uLog, "> enter browserAuth {}", con.String());
  OST_TRACE_LEAVE(con.logMask(), "< leave browserAuth {}", con.String());

  // User, password and logdata are refused because the identity comes from the provider's token; a
  // browser command is required because the login page is opened with it.
  if (!params.M_sUserName.empty()) {
    return con.makeDriverErrorCode(Error(), 552, "Do not specify user with the Browser Authentication Mechanism");
  }
  if (!params.M_sPassword.empty()) {
    return con.makeDriverErrorCode(Error(), 553, "Do not specify password with the Browser Authentication Mechanism");
  }
  if (!params.M_sLogData.empty()) {
    return con.makeDriverErrorCode(Error(), 554, "Do not specify logdata with the Browser Authentication Mechanism");
  }
  if (params.M_sBrowser.empty()) {
    return con.makeDriverErrorCode(Error(), 555,
                                   "Browser Authentication Mechanism requires browser to be specified for {}", "linux");
  }

  // The provider's URL, client ID and scope come from the gateway configuration reported to a
  // logon with no mechanism.
  Result<ProviderInfo> provider = makeLogMechNoneConnection(con);
  if (!provider) return provider.error();
  std::string sIdProURL = provider->sURL;
  const std::string sClientID = provider->sClientID;
  if (sIdProURL.empty() || sClientID.empty()) {
    return con.makeDriverErrorCode(Error(), 556, "Browser Authentication Mechanism not supported by this database");
  }
  OST_DEBUG_LOG(uLog, "sIdProURL={}", sIdProURL);
  OST_DEBUG_LOG(uLog, "sClientID={}", sClientID);
  while (!sIdProURL.empty() && sIdProURL.back() == '/') sIdProURL.pop_back();
  if (sIdProURL.empty()) {
    return con.makeDriverErrorCode(Error(), 557,
                                   "This database has not been configured with Identity Provider information for the "
                                   "Browser Authentication Mechanism");
  }
  if (!toLower(sIdProURL).ends_with(kWellKnown)) {
    sIdProURL += kWellKnown;
    OST_DEBUG_LOG(uLog, "Modified sIdProURL={}", sIdProURL);
  }

  const ConParams paramsProvider = providerParams(params);
  const int anOK[] = {200};
  // Every provider request first passes checkProviderURL with the loopback rule, and only status
  // 200 counts as success.
  auto providerRequest = [&](std::string_view sMethod, const std::string& sURL, const HttpHeaderList& aasHeaders,
                             std::optional<std::span<const uint8_t>> abyBody) -> HttpResponse {
    if (Error err = checkProviderURL(sURL, true)) {
      HttpResponse r;
      r.err = con.makeDriverError(err, "HTTP request failed for {}", sURL);
      return r;
    }
    return doSessionHttpRequest(con.sessionNumber(), paramsProvider, sMethod, sURL, aasHeaders, abyBody,
                                std::span<const int>(anOK));
  };

  HttpResponse discovery = providerRequest("GET", sIdProURL, {}, std::nullopt);
  if (discovery.err) {
    return con.makeDriverErrorCode(discovery.err, 566,
                                   "Failed to obtain metadata from Identity Provider for Browser Authentication");
  }
  const std::string sDiscovery(discovery.abyRespBody.begin(), discovery.abyRespBody.end());
  std::string sAuthURL;
  std::string sTokenURL;
  {
    // Parsing without exceptions gives a discarded value on bad JSON, which is not an object, so
    // bOk starts false.
    const nlohmann::json j = nlohmann::json::parse(sDiscovery, nullptr, false);
    bool bOk = j.is_object();
    for (auto [pcKey, ps] : {std::pair{"authorization_endpoint", &sAuthURL}, std::pair{"token_endpoint", &sTokenURL}}) {
      if (!bOk) break;
      auto it = j.find(pcKey);
      // A missing or null endpoint leaves its URL empty, and a later URL check rejects it; a value
      // of any other non-string type fails the parse at once.
      if (it == j.end() || it->is_null()) continue;
      if (!it->is_string()) {
        bOk = false;
        break;
      }
      *ps = it->get<std::string>();
    }
    if (!bOk) return con.makeDriverError(Error(), "Failed to parse metadata JSON from Identity Provider");
  }

  // PKCE: 32 random bytes become a 43-character base64url verifier, and the challenge is the
  // base64url of its SHA-256 digest, also 43 characters, matching code_challenge_method=S256.
  uint8_t abyRandom[32];
  if (RAND_bytes(abyRandom, sizeof abyRandom) != 1) {
    return con.makeDriverError(Error(), "Failed to obtain random bytes for Code Verifier");
  }
  WipedText sCodeVerifier{base64Url(abyRandom, sizeof abyRandom)};
  OPENSSL_cleanse(abyRandom, sizeof abyRandom);
  uint8_t abyDigest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(sCodeVerifier.s.data()), sCodeVerifier.s.size(), abyDigest);
  const std::string sCodeChallenge = base64Url(abyDigest, sizeof abyDigest);

  // The timeouts are given in seconds and the server works in milliseconds.
  const int64_t nBrowserTimeoutInMs = int64_t(params.M_uBrowserTimeout) * 1000;
  const int64_t nBrowserTabTimeoutInMs = int64_t(params.M_nBrowserTabTimeout) * 1000;
  OST_TIMING_LOG(uLog, "Starting HttpServer with Browser Authentication timeout {} ms and browser tab timeout {} ms",
                 nBrowserTimeoutInMs, nBrowserTabTimeoutInMs);

  // The authorization endpoint goes to the browser: it must be one absolute
  // URL before anything is started.
  if (Error err = checkProviderURL(sAuthURL, false)) {
    return con.makeDriverError(err, "The Identity Provider's authorization endpoint is not a valid URL");
  }

  // The server is listening before the browser starts, so the browser's callback cannot arrive
  // before there is a listener.
  Result<std::unique_ptr<httpServer>> server = httpServer::newHttpServer(
      con, std::string(kCallbackPath) + "?", nBrowserTimeoutInMs, nBrowserTabTimeoutInMs);
  if (!server) return server.error();
  const std::string sRedirectURL = "http://127.0.0.1:" + (*server)->getLocalPort() + std::string(kCallbackPath);

  // Scope precedence: the connection parameter, then the gateway's scope, then "openid".
  std::string sOIDCScope = !params.M_sOIDCScope.empty()   ? params.M_sOIDCScope
                           : !provider->sScope.empty()    ? provider->sScope
                                                          : std::string("openid");
  OST_DEBUG_LOG(uLog, "abyJSON={}", sDiscovery);
  OST_DEBUG_LOG(uLog, "idp.M_sAuthURL={}", sAuthURL);
  OST_DEBUG_LOG(uLog, "idp.M_sTokenURL={}", sTokenURL);
  OST_DEBUG_LOG(uLog, "sCodeChallenge={}", sCodeChallenge);
  OST_DEBUG_LOG(uLog, "sRedirectURL={}", sRedirectURL);
  OST_DEBUG_LOG(uLog, "con.m_params.M_sOIDCScope={} conTemp.m_gtwConfig.M_sOIDCScope={}", params.M_sOIDCScope,
                provider->sScope);
  OST_DEBUG_LOG(uLog, "sOIDCScope={}", sOIDCScope);
  OST_DEBUG_LOG(uLog, "(before PLACEHOLDER swap) sBrowser={}", params.M_sBrowser);

  // response_type and code_challenge_method are fixed literals; the other values are
  // percent-escaped by formText.
  const std::string sAuthorizationURL =
      sAuthURL + "?response_type=code&" +
      formText({{"client_id", sClientID}, {"redirect_uri", sRedirectURL}, {"code_challenge", sCodeChallenge}}) +
      "&code_challenge_method=S256&" + formText({{"scope", sOIDCScope}});

  // Split first, then substitute inside each argument: the URL stays one
  // argument and never names the program.
  Result<OSCommand> command = parseCommandLine(params.M_sBrowser);
  std::string sCommand = params.M_sBrowser;
  Error errStart;
  if (command) {
    for (std::string& sArg : command->asArgs) {
      // The search resumes after the inserted URL, so a URL that itself contains the placeholder
      // text is not replaced again.
      for (size_t n = sArg.find(kPlaceholder); n != std::string::npos; n = sArg.find(kPlaceholder, n)) {
        sArg.replace(n, kPlaceholder.size(), sAuthorizationURL);
        n += sAuthorizationURL.size();
      }
    }
    // sCommand is only the text for the log and the error message; execCommand receives the
    // separated program and arguments.
    sCommand = command->sProgram;
    for (const std::string& sArg : command->asArgs) sCommand += " " + sArg;
    OST_TIMING_LOG(uLog, "Launching browser {}", sCommand);
    errStart = execCommand(*command);
  } else {
    errStart = command.error();
  }
  if (errStart) {
    return con.makeDriverErrorCode(errStart, 564, "Cannot start browser command {}", sCommand);
  }

  Result<std::map<std::string, std::string>> received = (*server)->waitForRequestParams();
  if (!received) return received.error();
  WipedText sCode;
  // The code is copied into a WipedText, and every received value, the code included, is wiped in
  // the map.
  if (auto it = received->find("code"); it != received->end()) sCode.s = it->second;
  for (auto& [k, v] : *received) OPENSSL_cleanse(v.data(), v.size());
  if (sCode.s.empty()) {
    return con.makeDriverErrorCode(Error(), 565, "Did not receive authorization code for Browser Authentication Mechanism");
  }

  // The token request repeats the client ID and the redirect URI and sends the PKCE verifier in
  // place of a client secret.
  WipedText sBody{formText({{"grant_type", "authorization_code"},
                            {"client_id", sClientID},
                            {"code", sCode.s},
                            {"redirect_uri", sRedirectURL},
                            {"code_verifier", sCodeVerifier.s}})};
  OST_DEBUG_LOG(uLog, "sClientID={}", sClientID);
  OST_DEBUG_LOG(uLog, "sRedirectURL={}", sRedirectURL);
  HttpResponse tokenResponse =
      providerRequest("POST", sTokenURL, {{"Content-Type", "application/x-www-form-urlencoded"}}, asBytes(sBody.s));
  if (tokenResponse.err) {
    return con.makeDriverErrorCode(tokenResponse.err, 567,
                                   "Failed to obtain token from Identity Provider for Browser Authentication");
  }
  OST_DEBUG_LOG(uLog, "m_params.M_sOIDCToken={}", params.M_sOIDCToken);
  // The response body (a wiping buffer) is read in place: no other copy of
  // the token is made than the one the logon data needs.
  const std::string_view sTokenJSON(reinterpret_cast<const char*>(tokenResponse.abyRespBody.data()),
                                    tokenResponse.abyRespBody.size());
  // params.M_sOIDCToken names the token member to take from the response.
  TokenMemberReader token(params.M_sOIDCToken, sTokenJSON.size());
  // readJson returns an error value on malformed JSON; a top-level value that is not an object is
  // rejected the same way.
  if (readJson(sTokenJSON, token) || !token.isObject()) {
    return con.makeDriverError(Error(), "Failed to parse token JSON from Identity Provider");
  }
  if (!token.found()) {
    return con.makeDriverErrorCode(Error(), 568, "Missing {} in response from Identity Provider {}", params.M_sOIDCToken,
                                   sTokenURL);
  }

  WipingString sLogData;
  // The 6 reserved bytes are the length of "token=", so appending does not reallocate the wiping
  // buffer.
  sLogData.reserve(6 + token.value().size());
  sLogData.append("token=").append(token.value());
  // The logon data "token=<value>" is handed over as a JWT for the connection's logon.
  LogonWriter::useBrowserToken(con, "JWT", Secret(std::string_view(sLogData)));
  return {};
}

}  // namespace ostrelda
