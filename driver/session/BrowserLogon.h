// Browser logon: the OpenID Connect authorization-code flow with PKCE (S256)
// that turns a BROWSER logon into a JWT logon.
//
// browserAuth asks the gateway for its identity provider over a temporary
// connection that stops after the config handshake (closed again at once),
// fetches the provider's discovery document, starts a one-shot HTTP server on
// 127.0.0.1 for the browser's redirect, starts the user's browser command on
// the authorization URL, waits for the redirect's code and exchanges it at
// the token endpoint. On success the connection's parameters say JWT with the
// logon data "token=..." and the logon fact bBrowserAuth is set.
//
// What the provider sends is outside input:
//  - the browser command is split into program and arguments first, and
//    "PLACEHOLDER" is replaced inside each argument only, so no provider
//    text can add an argument or choose the program; the authorization
//    endpoint must be an absolute http(s) URL without white space or
//    control characters, else the logon fails before any browser starts;
//  - every request to the provider over https verifies its certificate chain
//    and host name (system store, or sslca/sslcapath) whatever sslmode
//    says; plain http is accepted only for a loopback provider;
//  - the redirect's parameter values are percent-decoded once.
// The code verifier, the authorization code and the token never reach a log
// line or an error text. No socket, listener or connection stays open on
// any path; the browser program itself is not tracked.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "driver/net/LoopbackListener.h"
#include "base/Error.h"

namespace ostrelda {

class ostreldaConnection;

Error browserAuth(ostreldaConnection& con);

// The one-shot callback server: serves exactly one request on its own
// thread, then closes the listener. Destroying it before the request came
// stops the serving thread at once.
class httpServer {
 public:
  static Result<std::unique_ptr<httpServer>> newHttpServer(const ostreldaConnection& con,
                                                           std::string sExpectedPrefix, int64_t nBrowserTimeoutInMs,
                                                           int64_t nBrowserTabTimeoutInMs);
  ~httpServer();
  httpServer(const httpServer&) = delete;
  httpServer& operator=(const httpServer&) = delete;

  std::string getLocalPort() const { return m_sPort; }
  // Waits for the serving thread; its error, or the parameters received.
  Result<std::map<std::string, std::string>> waitForRequestParams();

 private:
  httpServer(const ostreldaConnection& con) : m_con(con) {}
  void run() noexcept;
  Error serve();

  const ostreldaConnection& m_con;
  std::string m_sExpectedPrefix;
  int64_t m_nBrowserTimeoutInMs = 0;
  int64_t m_nBrowserTabTimeoutInMs = 0;
  std::unique_ptr<LoopbackListener> m_listener;
  std::string m_sPort;
  std::map<std::string, std::string> m_mapRequestParams;
  Error m_err;
  std::shared_ptr<CancelSignal> m_pCancel = std::make_shared<CancelSignal>();
  std::thread m_thread;
};

// Pieces, exposed for tests.
// URL query escaping: letters, digits and "-_.~" stay, a space becomes "+",
// every other byte "%XX".
std::string queryEscape(std::string_view s);
// "%XX" sequences decoded once; anything else (also "+") unchanged.
std::string percentDecode(std::string_view s);
// The query parameters of a request line "GET <prefix>... HTTP/x"; none when
// the line is not such a request.
bool parseCallbackRequestLine(std::string_view sLine, std::string_view sExpectedPrefix,
                              std::map<std::string, std::string>& mapParams);
// The answer page for a valid request.
std::string callbackPage(int64_t nBrowserTabTimeoutInMs);
// An absolute http or https URL with a host and without white space or
// control characters; with bLoopbackForHttp, "http" only for a loopback host.
Error checkProviderURL(std::string_view sURL, bool bLoopbackForHttp);

}  // namespace ostrelda
