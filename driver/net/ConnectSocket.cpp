/*
 * Opens one outgoing stream. connectSocket checks the destination host against the bypass list and
 * the destination's scheme to decide whether to dial the destination itself or the HTTP proxy for
 * that scheme. It dials TCP, and when going through a proxy it sends a CONNECT request from
 * buildConnectRequest and needs a valid status line with code 200 before going on. An "https"
 * destination is then passed to TlsStream::handshake with a minimum version and the configured
 * cipher list. A ContextLink connects the caller's context to one CancelSignal that the dial, the
 * proxy exchange and the handshake all watch, and it unregisters itself when the call returns.
 */
#include "driver/net/ConnectSocket.h"

#include <optional>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "driver/net/HttpUtil.h"
#include "driver/net/Resolver.h"
#include "driver/net/TlsStream.h"
#include "driver/protocol/Errors.h"
#include "base/Logging.h"
#include "driver/net/NetOptions.h"
#include "base/Numbers.h"
#include "base/Text.h"

namespace ostrelda {
namespace {

std::string proxyUrlText(const std::optional<ConParamURL>& url) {
  if (!url) return "<nil>";
  // Only the scheme and host reach the debug log, and a proxy that is not set prints as "<nil>".
  return fmt::format("{}://{}", url->sScheme, url->sHost);  // never the user information
}

std::string withBrackets(std::string_view sHost) {
  // Any colon is taken to mean an IPv6 literal, so "::1" becomes "[::1]", the form the bypass list
  // and the CONNECT line use, while "localhost" is returned unchanged.
  if (sHost.find(':') != std::string_view::npos) return fmt::format("[{}]", sHost);
  return std::string(sHost);
}

// Links a context to a cancel signal for the duration of one call.
class ContextLink {
 public:
  // With a null context the signal stays null, so nothing can cancel the call. The callback keeps
  // only a weak pointer, so if the context ends after the link is gone, lock fails and nothing is
  // touched.
  explicit ContextLink(const sql::ContextPtr& ctx) : m_ctx(ctx) {
    if (!m_ctx) return;
    m_pCancel = std::make_shared<CancelSignal>();
    std::weak_ptr<CancelSignal> w = m_pCancel;
    m_token = m_ctx->OnDone([w] {
      if (auto p = w.lock()) p->cancel();
    });
  }
  // Removes the callback so a context that outlives this call stops reaching its signal. A token
  // of 0 means nothing was registered.
  ~ContextLink() {
    if (m_ctx && m_token != 0) m_ctx->RemoveOnDone(m_token);
  }
  const std::shared_ptr<CancelSignal>& signal() const { return m_pCancel; }
  // The context's error once it has ended, else none.
  Error contextError() const { return m_ctx ? m_ctx->Err() : Error(); }

 private:
  sql::ContextPtr m_ctx;
  std::shared_ptr<CancelSignal> m_pCancel;
  sql::Context::Token m_token = 0;
};

// An argument of 0 gives a default NetDeadline, meaning no deadline. An argument of 1500 gives now
// plus 1.5 seconds.
NetDeadline deadlineAfter(uint32_t nMs) {
  return nMs == 0 ? NetDeadline{} : NetClock::now() + std::chrono::milliseconds(nMs);
}

}  // namespace

bool bypassesProxies(std::string_view sProxyBypassHosts, std::string_view sDestHostWithBrackets) {
  // Empty text selects the default list. The converted alternatives are wrapped in one group
  // before the case-ignoring match.
  const std::string_view sList = sProxyBypassHosts.empty() ? kDefaultProxyBypassHosts : sProxyBypassHosts;
  return matchesPatternIgnoreCase(sDestHostWithBrackets, "(" + convertProxyBypassHostsToRegex(sList) + ")");
}

std::string base64Encode(std::span<const uint8_t> aby) {
  // The output has room for 4*ceil(n/3) characters, so 5 bytes get 4*((5+2)/3) = 8. The string is
  // then cut to the count EVP_EncodeBlock reports, or to empty if that count is negative.
  std::string s(4 * ((aby.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(s.data()), aby.data(), static_cast<int>(aby.size()));
  s.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return s;
}

Secret buildConnectRequest(std::string_view sDestHostWithBrackets, uint32_t uPort, std::string_view sCredentials) {
  constexpr std::string_view kAuthorization = "Proxy-Authorization: Basic ";
  const std::string sLine = fmt::format("CONNECT {}:{} HTTP/1.0\r\n", sDestHostWithBrackets, uPort);
  const size_t nEncoded = 4 * ((sCredentials.size() + 2) / 3);
  // Sized up front: the credentials are written once and never moved.
  WipingString s;
  // The reserve covers the request line, the header name, the Base64 text, the NUL that
  // EVP_EncodeBlock writes after it, and both CRLFs.
  s.reserve(sLine.size() + kAuthorization.size() + nEncoded + 1 + 4);
  s += sLine;
  if (!sCredentials.empty()) {
    s += kAuthorization;
    const size_t nAt = s.size();
    // One extra byte holds the NUL that EVP_EncodeBlock writes. For "u:p" (3 bytes) the string
    // grows by 5, and the resize below trims it back to the 4 Base64 characters.
    s.resize(nAt + nEncoded + 1);
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(s.data() + nAt),
                                  reinterpret_cast<const unsigned char*>(sCredentials.data()),
                                  static_cast<int>(sCredentials.size()));
    s.resize(nAt + (n < 0 ? 0 : static_cast<size_t>(n)));
    s += "\r\n";
  }
  s += "\r\n";
  return Secret(std::string_view(s));
}

Result<std::unique_ptr<Stream>> connectSocket(const NetOptions& params, const socketAddress& addrDest,
                                              uint32_t nTimeoutMs, const sql::ContextPtr& ctxConnect) {
  const uint64_t uLog = params.M_uLog;
  OST_TRACE_LOG(uLog, "> enter connectSocket addrDest={} nTimeoutMs={}", addrDest.String(), nTimeoutMs);
  OST_TRACE_LEAVE(uLog, "< leave connectSocket addrDest={} nTimeoutMs={}", addrDest.String(), nTimeoutMs);

  // The bracketed form is used both for bypass matching and for the CONNECT line.
  const std::string sDestHostWithBrackets = withBrackets(addrDest.getHostString());
  // The default is resolved here as well as in bypassesProxies so the debug log shows the list and
  // pattern actually applied.
  const std::string sProxyBypassHosts =
      params.M_sProxyBypassHosts.empty() ? std::string(kDefaultProxyBypassHosts) : params.M_sProxyBypassHosts;
  const bool bBypassProxy = bypassesProxies(sProxyBypassHosts, sDestHostWithBrackets);
  OST_DEBUG_LOG(uLog,
                "connectSocket: addrDest={} nTimeoutMs={} M_sProxyBypassHosts={} sProxyBypassHosts={} "
                "sProxyBypassPattern={} sDestHostWithBrackets={} bBypassProxy={} m_urlHTTPProxy={} m_urlHTTPSProxy={}",
                addrDest.String(), nTimeoutMs, params.M_sProxyBypassHosts, sProxyBypassHosts,
                convertProxyBypassHostsToRegex(sProxyBypassHosts), sDestHostWithBrackets, bBypassProxy,
                proxyUrlText(params.m_urlHTTPProxy), proxyUrlText(params.m_urlHTTPSProxy));

  // Which endpoint to dial, whether to tunnel, and with which credentials.
  socketAddress addrConnect = addrDest;
  bool bConnectMethod = false;
  WipingString sCredentials;
  // A "socket" destination never uses a proxy. Only http and https with a configured proxy for
  // that scheme are tunnelled.
  if (!bBypassProxy && addrDest.m_sScheme != "socket") {
    const std::optional<ConParamURL>* pProxy = nullptr;
    const std::string* psUser = nullptr;
    const Secret* psPassword = nullptr;
    if (addrDest.m_sScheme == "http" && params.m_urlHTTPProxy) {
      pProxy = &params.m_urlHTTPProxy;
      psUser = &params.M_sHTTPProxyUser;
      psPassword = &params.M_sHTTPProxyPassword;
    } else if (addrDest.m_sScheme == "https" && params.m_urlHTTPSProxy) {
      pProxy = &params.m_urlHTTPSProxy;
      psUser = &params.M_sHTTPSProxyUser;
      psPassword = &params.M_sHTTPSProxyPassword;
    }
    if (pProxy != nullptr) {
      // The dial goes to the proxy's host and port as plain TCP. addrDest still supplies the host
      // and port for the CONNECT line and the TLS decision.
      addrConnect = parseSocketAddress("socket", (*pProxy)->sHostName, parse10Uint32((*pProxy)->sPort).value);
      bConnectMethod = true;
      // The authorization line is sent only when both user and password are set, as
      // "user:password". A user without a password sends none.
      if (!psUser->empty() && !psPassword->empty()) {
        sCredentials.reserve(psUser->size() + 1 + psPassword->size());
        sCredentials.append(*psUser).append(":").append(psPassword->view());
      }
    }
  }
  OST_DEBUG_LOG(uLog, "connectSocket: addrConnect={} bConnectMethod={}", addrConnect.String(), bConnectMethod);

  ContextLink link(ctxConnect);
  // If nTimeoutMs is 0, the dial has no time-out of its own, but the proxy reply and the handshake
  // each still wait at most 60000 ms.
  const uint32_t nPhaseMs = nTimeoutMs != 0 ? nTimeoutMs : kFallbackPhaseTimeoutMs;

  // Dial.
  auto tStart = NetClock::now();
  // The dial deadline comes from nTimeoutMs, not nPhaseMs, so with 0 only the context can cut the
  // dial short.
  auto rDial = dialTcp(addrConnect.m_sAddress, addrConnect.m_uPort, deadlineAfter(nTimeoutMs), link.signal());
  if ((uLog & kLogTiming) != 0) {
    const std::string sDesc = bConnectMethod ? fmt::format("proxy {} to {}", addrConnect.String(), addrDest.String())
                                             : fmt::format("direct to {}", addrConnect.String());
    timingLog(fmt::format("Socket connect {} with timeout {} ms took {} and {}", sDesc, nTimeoutMs,
                          formatElapsed(tStart), rDial ? "succeeded" : "failed"));
  }
  if (!rDial) return rDial.error();
  std::unique_ptr<TcpStream> tcp = std::move(rDial.value());

  // Tunnel.
  if (bConnectMethod) {
    // The cancel signal and deadline apply only to the tunnel exchange and are cleared again once
    // the proxy has answered 200.
    tcp->setCancelSignal(link.signal());
    tcp->setDeadline(deadlineAfter(nPhaseMs));
    const Secret sRequest = buildConnectRequest(sDestHostWithBrackets, addrDest.m_uPort, sCredentials);
    if ((uLog & kLogDump) != 0) {
      // The dump never shows the credentials.
      const Secret sShown = buildConnectRequest(sDestHostWithBrackets, addrDest.m_uPort, "");
      dumpLogHexDump(fmt::format("Transmit HTTP request to proxy {}", addrConnect.String()), asBytes(sShown.view()));
    }
    tStart = NetClock::now();
    Error errWrite = socketWrite(*tcp, asBytes(sRequest.view()));
    OST_TIMING_LOG(uLog, "HTTPS CONNECT send took {} and {}", formatElapsed(tStart), errWrite ? "failed" : "succeeded");
    if (errWrite) return errWrite;

    tStart = NetClock::now();
    BufferedReader reader(*tcp);
    HttpHeaderBlock reply = readHttpHeaders(reader);
    OST_TIMING_LOG(uLog, "HTTPS CONNECT receive took {} and {}", formatElapsed(tStart),
                   reply.err ? "failed" : "succeeded");
    if (reply.err) return reply.err;
    OST_DUMP_HEX(uLog, std::span<const uint8_t>(reply.abyRawHeaders), "Received HTTP response from proxy {}",
                 addrConnect.String());
    const HttpStatusLine st =
        reply.asSplitHeaders.empty() ? HttpStatusLine{} : parseHttpHeader(reply.asSplitHeaders.front());
    if (!st.bValid || st.nRespCode != 200)
      return formatError(Error(), "Unexpected response from proxy {}\n{}", addrConnect.String(),
                         hexDump(reply.abyRawHeaders));
    // Cleared so the returned stream has no deadline and no link to a signal the destroyed
    // ContextLink no longer drives.
    tcp->setCancelSignal(nullptr);
    tcp->setDeadline(NetDeadline{});
  }

  // A plain destination gets the TCP stream, tunnelled or not, with no TLS.
  if (!addrDest.m_bUseHTTPS) return std::unique_ptr<Stream>(std::move(tcp));

  TlsClientSettings tls;
  // 0x0303 is the TLS 1.2 version code and is used when no minimum is configured.
  tls.uMinVersion = params.m_uTLSVersion != 0 ? params.m_uTLSVersion : 0x0303;
  tls.auCipherSuites = params.m_auTLSCiphers;
  auto rTls = TlsStream::handshake(std::move(tcp), tls, deadlineAfter(nPhaseMs), link.signal());
  if (!rTls) {
    // If the context has ended, its error is reported instead of the handshake's, so a
    // cancellation or context deadline shows as such.
    if (Error errCtx = link.contextError()) return errCtx;
    return rTls.error();
  }
  return std::unique_ptr<Stream>(std::move(rTls.value()));
}

}  // namespace ostrelda
