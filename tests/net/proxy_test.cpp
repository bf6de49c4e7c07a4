// Proxies: the bypass list, the CONNECT exchange against scripted proxies
// and against tinyproxy, and bounds of a silent proxy.
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "driver/net/ConnectSocket.h"
#include "driver/net/HttpClient.h"
#include "driver/net/HttpUtil.h"
#include "driver/net/Resolver.h"
#include "tests/net/NetFixtures.h"

namespace ostrelda {
namespace {

using namespace std::chrono_literals;
using nettest::ScriptedServer;

// The empty list stands for a default that bypasses loopback names and addresses as whole names,
// ignoring case ("LocalHost"), but not look-alikes such as "localhost2" or "127.". In a given
// list, "|" separates entries, letter case is ignored, and the whole host must match. "*" needs at
// least one character ("db*" misses "db"), and "bad(" bypasses nothing, not even itself.
TEST(ProxyBypass, ListTable) {
  nettest::baseParams();
  struct {
    const char* pcList;  // "" is the default list
    const char* pcHost;
    bool bBypass;
  } const cases[] = {
      {"", "[::1]", true},         {"", "LocalHost", true},     {"", "127.0.0.1", true},
      {"", "10.127.0.1", false},   {"", "localhost2", false},   {"", "127.", false},
      {"", "db.example.com", false}, {"db*", "db1", true},      {"db*", "db", false},
      {"db1|db2", "xdb1", false},  {"db1|db2", "DB2", true},    {"*.example.com", "a.example.com", true},
      {"*.example.com", "example.com", false}, {"[fe80::1]", "[fe80::1]", true}, {"bad(", "bad(", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bypassesProxies(c.pcList, c.pcHost), c.bBypass) << "list=" << c.pcList << " host=" << c.pcHost;
}

// The destination goes into the CONNECT line as given, brackets included. Empty credentials send
// no Proxy-Authorization line; otherwise it holds the Base64 of the "user:password" text.
TEST(ProxyConnect, RequestBytes) {
  EXPECT_EQ(buildConnectRequest("[fe80::1]", 443, "").view(), "CONNECT [fe80::1]:443 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(buildConnectRequest("db.example.com", 8443, "alice:s3cret").view(),
            "CONNECT db.example.com:8443 HTTP/1.0\r\nProxy-Authorization: Basic YWpsD1J7wwRnmtZ1\r\n\r\n");
  EXPECT_EQ(base64Encode(asBytes("a")), "YQ==");
}

// A proxy that records the CONNECT request, answers sReply and then, when
// bServe, answers the tunnelled HTTP request itself.
std::unique_ptr<ScriptedServer> scriptedProxy(std::string sReply, bool bServe, std::string* psTunnelled = nullptr) {
  // Everything is captured by value because the server outlives this function. psTunnelled, when
  // given, must outlive the server.
  return std::make_unique<ScriptedServer>([sReply, bServe, psTunnelled](ScriptedServer& srv, int fd) {
    // The recorded CONNECT block is what received() returns to the test.
    srv.record(nettest::readUntil(fd, "\r\n\r\n"));
    nettest::sendAll(fd, sReply);
    // Without bServe the handler returns right after the reply.
    if (!bServe) return;
    std::string s = nettest::readRequest(fd);
    if (psTunnelled) *psTunnelled = s;
    nettest::sendAll(fd, "HTTP/1.0 200 OK\r\n\r\ntunnelled");
  });
}

// The connect's own bound where the proxy answers: the hang guard.
uint32_t hangGuardMs() { return static_cast<uint32_t>(testsupport::hangGuard().count()); }

// Both the HTTP and the HTTPS proxy point at the same loopback port, so every proxied destination
// reaches the one test proxy.
class ProxyTest : public ::testing::Test {
 protected:
  NetOptions params(uint16_t uProxyPort) {
    NetOptions p = nettest::baseParams();
    p.m_urlHTTPProxy = nettest::proxyURL("127.0.0.1", uProxyPort);
    p.m_urlHTTPSProxy = p.m_urlHTTPProxy;
    return p;
  }
};

// Even a plain http URL is tunnelled with CONNECT. The default port 80 appears in both the CONNECT
// line and the tunnelled Host header.
TEST_F(ProxyTest, HttpThroughScriptedProxyWithAndWithoutCredentials) {
  std::string sTunnelled;
  auto proxy = scriptedProxy("HTTP/1.1 200 Connection established\r\nX: y\r\n\r\n", true, &sTunnelled);
  NetOptions p = params(proxy->port());
  p.M_sHTTPProxyUser = "alice";
  p.M_sHTTPProxyPassword = Secret("s3cret");
  HttpResponse r = DoHttpRequest(p, "GET", "http://crl.example.com/x.crl", {}, std::nullopt);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.nRespCode, 200);
  EXPECT_EQ(std::string(r.abyRespBody.begin(), r.abyRespBody.end()), "tunnelled");
  EXPECT_EQ(proxy->received(),
            "CONNECT crl.example.com:80 HTTP/1.0\r\nProxy-Authorization: Basic YWpsD1J7wwRnmtZ1\r\n\r\n");
  EXPECT_EQ(sTunnelled, "GET /x.crl HTTP/1.0\r\nHost: crl.example.com:80\r\nAccept: */*\r\n\r\n");

  // A user without a password sends no authorization; an IPv6 destination is named in brackets.
  p.M_sHTTPProxyPassword.clear();
  // This second call makes a new connection to the same proxy, and received() then holds only its
  // CONNECT block.
  r = DoHttpRequest(p, "GET", "http://[fe80::1]:8080/", {}, std::nullopt);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(proxy->received(), "CONNECT [fe80::1]:8080 HTTP/1.0\r\n\r\n");
}

// Runs fn with standard output sent to a file; returns what was written.
template <class Fn>
std::string captureStdout(Fn fn) {
  // stdout is flushed before redirecting so earlier buffered output does not land in the file. dup
  // keeps the real descriptor 1 for restoring.
  nettest::TempDir dir;
  fflush(stdout);
  int fdSaved = dup(1);
  int fd = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(fd, 1);
  // Descriptor 1 now refers to the file, so the extra descriptor can be closed.
  close(fd);
  fn();
  // This flush pushes fn's buffered output into the file before descriptor 1 is switched back.
  fflush(stdout);
  dup2(fdSaved, 1);
  close(fdSaved);
  return nettest::readFile(dir.file("out"));
}

// With M_uLog at 15, the log must show the proxy and request steps, yet no password, its Base64
// form, the Proxy-Authorization header name, form-body values or the token from the response. The
// two Content-Type spellings check that form detection ignores letter case and parameters.
TEST_F(ProxyTest, FullLoggingNeverShowsCredentialsFormBodiesOrTokens) {
  std::string sTunnelled;
  auto proxy = std::make_unique<ScriptedServer>([&](int fd) {
    nettest::readUntil(fd, "\r\n\r\n");
    nettest::sendAll(fd, "HTTP/1.0 200 OK\r\n\r\n");
    sTunnelled = nettest::readRequest(fd);
    nettest::sendAll(fd, "HTTP/1.0 200 OK\r\n\r\n{\"access_token\":\"TOKEN-XYZ\"}");
  });
  NetOptions p = params(proxy->port());
  p.M_uLog = 15;
  p.M_sHTTPProxyUser = "alice";
  p.M_sHTTPProxyPassword = Secret("s3cret");
  // A form body is secret whatever the letter case of its media type and its parameters.
  for (const char* pcContentType :
       {"application/x-www-form-urlencoded", "Application/X-WWW-Form-URLEncoded; charset=UTF-8"}) {
    SCOPED_TRACE(pcContentType);
    HttpResponse r;
    const std::string sLog = captureStdout([&] {
      r = DoHttpRequest(p, "POST", "http://idp.example.com/token",
                        {{"Content-Type", pcContentType}},
                        asBytes("code=CODE-123&code_verifier=VERIFIER-456"));
    });
    ASSERT_FALSE(r.err) << r.err.text();
    // The secret did reach the server, so its absence from the log below is not due to it never
    // being sent.
    EXPECT_NE(sTunnelled.find("code_verifier=VERIFIER-456"), std::string::npos);
    EXPECT_NE(sLog.find("Transmit HTTP request to proxy socket:127.0.0.1:"), std::string::npos) << sLog;
    EXPECT_NE(sLog.find("> enter connectSocket"), std::string::npos) << sLog;
    EXPECT_NE(sLog.find("Socket connect proxy socket:127.0.0.1:"), std::string::npos) << sLog;
    EXPECT_NE(sLog.find("Transmit HTTP request http://idp.example.com/token"), std::string::npos) << sLog;
    // The character columns of the hex dumps, joined, so that a secret cut by a dump line is found too.
    std::string sDumped;
    // Each dump line's character column lies between "  |" and "|\n". The search resumes 3
    // characters past each marker, and a missing closing "|" stops the scan.
    for (size_t i = 0; (i = sLog.find("  |", i)) != std::string::npos; i += 3) {
      size_t j = sLog.find("|\n", i + 3);
      if (j == std::string::npos) break;
      sDumped += sLog.substr(i + 3, j - i - 3);
    }
    // The CONNECT line itself is found in the dumps, so the absence checks below are not vacuous.
    EXPECT_NE(sDumped.find("CONNECT idp.example.com:80 HTTP/1.0"), std::string::npos) << sDumped;
    for (const char* pcSecret : {"s3cret", "YWpsD1J7wwRnmtZ1", "Proxy-Auth", "CODE-123", "VERIFIER", "TOKEN-XYZ"}) {
      EXPECT_EQ(sLog.find(pcSecret), std::string::npos) << pcSecret << " in\n" << sLog;
      EXPECT_EQ(sDumped.find(pcSecret), std::string::npos) << pcSecret << " in\n" << sDumped;
    }
  }
}

// A 407, an empty line, a 200 without the space after the code, and a non-HTTP banner are all
// refused. Each error starts with the proxy's address, then a hex dump of the reply beginning at
// offset 00000000.
TEST_F(ProxyTest, UnexpectedRepliesFailWithTheDump) {
  const char* apcReplies[] = {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "\r\n", "HTTP/1.1 200\r\n\r\n",
                              "SSH-2.0-OpenSSH\r\n\r\n"};
  for (const char* pcReply : apcReplies) {
    SCOPED_TRACE(pcReply);
    // bServe is false: only the CONNECT answer is scripted.
    auto proxy = scriptedProxy(pcReply, false);
    NetOptions p = params(proxy->port());
    // An https destination goes through the proxy here.
    auto r = connectSocket(p, parseSocketAddress("https", "db.example.com", 443), hangGuardMs(), nullptr);
    ASSERT_FALSE(r.ok());
    const std::string sExpected = fmt::format("Unexpected response from proxy socket:127.0.0.1:{}\n00000000  ",
                                              proxy->port());
    EXPECT_TRUE(r.error().text().starts_with(sExpected)) << r.error().text();
    EXPECT_NE(r.error().text().find("\n at "), std::string::npos);  // call chain
  }
}

TEST_F(ProxyTest, DatabasePortNeverUsesAProxyAndBypassedHostsGoDirect) {
  // The direct server sends "direct" at once. Reading it proves the stream reached this server
  // rather than the proxy.
  ScriptedServer direct([](int fd) { nettest::sendAll(fd, "direct"); });
  auto proxy = scriptedProxy("HTTP/1.0 200 OK\r\n\r\n", false);
  NetOptions p = params(proxy->port());
  for (const char* pcScheme : {"socket", "https_bypassed"}) {
    SCOPED_TRACE(pcScheme);
    const bool bSocket = std::string(pcScheme) == "socket";
    // Database port: scheme "socket". Bypassed: an http destination on 127.0.0.1 (default list).
    auto r = connectSocket(p, parseSocketAddress(bSocket ? "socket" : "http", "127.0.0.1", direct.port()), hangGuardMs(),
                           nullptr);
    ASSERT_TRUE(r.ok()) << r.error().text();
    uint8_t buf[16];
    (*r)->setReadDeadline(NetClock::now() + testsupport::hangGuard());
    auto n = (*r)->read(buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n.value()), "direct");
  }
  // The proxy recorded nothing, so neither connection contacted it.
  EXPECT_EQ(proxy->received(), "");
}

TEST_F(ProxyTest, SilentProxyIsBoundedAndCancellable) {
  // The proxy reads each request and then never answers nor closes.
  int nRequests = 0;  // on the server's thread
  // The promise lets the cancelling thread wait until the proxy has read the second CONNECT. The
  // cancel then lands while the call waits for the answer, not before the request is sent.
  std::promise<void> secondRequestRead;
  ScriptedServer silent([&](int fd) {
    nettest::readUntil(fd, "\r\n\r\n");
    // The first request comes from the time-out call, so the second is the one the cancel targets.
    if (++nRequests == 2) secondRequestRead.set_value();
    nettest::holdUntilTheClientCloses(fd);
  });
  NetOptions p = params(silent.port());
  // Only the connect's own bound ends the first call (a time-out), only the
  // cancel the second, which has none: it comes while the call waits for
  // the proxy's answer.
  auto r = connectSocket(p, parseSocketAddress("https", "db.example.com", 443), 300, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isTimeoutError(r.error())) << r.error().text();

  auto [ctx, cancel] = sql::Context::WithCancel(nullptr);
  // The thread cancels after at most the hang guard, so a call that never sent its request still
  // ends.
  std::thread t([c = cancel, asked = secondRequestRead.get_future()] {
    EXPECT_EQ(asked.wait_for(testsupport::hangGuard()), std::future_status::ready) << "the request did not come";
    c();
  });
  r = connectSocket(p, parseSocketAddress("https", "db.example.com", 443), 0, ctx);
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find(kCanceledText), std::string::npos) << r.error().text();
}

// tinyproxy as a real CONNECT proxy with Basic authentication.
class Tinyproxy {
 public:
  // Without the program the port stays 0. The config makes tinyproxy listen on a free loopback
  // port and require Basic authentication.
  Tinyproxy() {
    if (!nettest::programExists("/usr/bin/tinyproxy")) return;
    m_uPort = nettest::freeLoopbackPort();
    nettest::writeFile(m_dir.file("tinyproxy.conf"), fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                                                 "BasicAuth alice s3cret\n",
                                                                 m_uPort));
    // With -d, tinyproxy stays in the foreground. Its output goes to a file that is searched for
    // "Accepting connections".
    m_proc = nettest::ChildProcess::start({"/usr/bin/tinyproxy", "-d", "-c", m_dir.file("tinyproxy.conf")},
                                          m_dir.file("tinyproxy.out"));
    // A port of 0 tells the test that tinyproxy failed to start or never reported it was ready.
    if (!m_proc || !m_proc->waitForOutput("Accepting connections")) m_uPort = 0;
  }
  uint16_t port() const { return m_uPort; }

 private:
  nettest::TempDir m_dir;
  std::unique_ptr<nettest::ChildProcess> m_proc;
  uint16_t m_uPort = 0;
};

// Three calls are made in turn: no credentials, a wrong password, and the right one. Only the last
// gets through to the origin server.
TEST_F(ProxyTest, Tinyproxy) {
  ASSERT_TRUE(nettest::programExists("/usr/bin/tinyproxy")) << "tinyproxy is not installed (/usr/bin/tinyproxy)";
  Tinyproxy tp;
  ASSERT_NE(tp.port(), 0) << "tinyproxy did not start";
  ScriptedServer origin([](int fd) {
    nettest::readRequest(fd);
    nettest::sendAll(fd, "HTTP/1.0 200 OK\r\n\r\nfrom origin");
  });
  NetOptions p = params(tp.port());
  p.M_sProxyBypassHosts = "nothing.invalid";  // loopback destinations must not bypass the proxy here
  const std::string sURL = fmt::format("http://127.0.0.1:{}/x", origin.port());

  HttpResponse r = DoHttpRequest(p, "GET", sURL, {}, std::nullopt);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.text().starts_with(fmt::format("Unexpected response from proxy socket:127.0.0.1:{}\n", tp.port())))
      << r.err.text();
  // tinyproxy 1.11 refuses a CONNECT without valid credentials with 401 (407 for plain proxy requests).
  auto refusedForAuth = [](const Error& err) {
    // The "|" marks the start of a dump line's character column, so this matches a refusal status
    // at the very start of the proxy's reply.
    return err.text().find("|HTTP/1.0 407 ") != std::string::npos ||
           err.text().find("|HTTP/1.0 401 ") != std::string::npos;
  };
  EXPECT_TRUE(refusedForAuth(r.err)) << r.err.text();

  p.M_sHTTPProxyUser = "alice";
  p.M_sHTTPProxyPassword = Secret("wrong");
  r = DoHttpRequest(p, "GET", sURL, {}, std::nullopt);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(refusedForAuth(r.err)) << r.err.text();

  p.M_sHTTPProxyPassword = Secret("s3cret");
  r = DoHttpRequest(p, "GET", sURL, {}, std::nullopt);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.nRespCode, 200);
  EXPECT_EQ(std::string(r.abyRespBody.begin(), r.abyRespBody.end()), "from origin");
}

}  // namespace
}  // namespace ostrelda
