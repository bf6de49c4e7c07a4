// The HTTP client against scripted servers: exact request bytes, status
// lines, header blocks, bounds, and the address helpers.
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "driver/net/HttpClient.h"
#include "driver/net/HttpUtil.h"
#include "driver/net/Resolver.h"
#include "driver/net/SocketAddress.h"
#include "tests/net/NetFixtures.h"

namespace ostrelda {
namespace {

using namespace std::chrono_literals;
using nettest::ScriptedServer;


// Each test in this fixture runs with a nettest::LoopbackResolver installed, so the example host
// names in its URLs are looked up through it. The resolver that was active before is put back
// afterwards.
class HttpTest : public ::testing::Test {
 protected:
  // setResolver returns the resolver it replaces. It is kept here so TearDown can reinstall it.
  void SetUp() override { m_pOld = setResolver(std::make_shared<nettest::LoopbackResolver>()); }
  // TearDown runs even when an ASSERT ends the test early, so the replacement resolver never leaks
  // into later tests.
  void TearDown() override { setResolver(m_pOld); }
  std::shared_ptr<Resolver> m_pOld;
};

struct RequestCase {
  const char* pcName;
  const char* pcMethod;
  const char* pcURL;  // {port} stands for the server's port
  HttpHeaderList headers;
  // std::nullopt sends no body and no Content-Length header. An empty string still sends
  // "Content-Length: 0", as the last row shows.
  std::optional<std::string> body;
  const char* pcExpected;  // request bytes, {port} as above
};

// The request bytes must match exactly: the header order is Host, then the caller's headers, then
// the default Accept, then Content-Length. The form row's body is 40 bytes long (11 for
// "grant_type=", 18 for "authorization_code", 11 for "&code=a%2Fb"), hence "Content-Length: 40".
// The upper-case "HTTP" scheme is accepted, and a trailing "?" with an empty query is dropped.
TEST_F(HttpTest, RequestBytesOnTheWire) {
  // The length argument keeps the fifth, NUL byte, which the const char* constructor would stop
  // at.
  const std::string sOcspBody("\x30\x03\x0a\x01\x00", 5);
  const RequestCase cases[] = {
      {"GET of a revocation list", "GET", "http://crl.example.com:{port}/ca/root.crl", {}, std::nullopt,
       "GET /ca/root.crl HTTP/1.0\r\nHost: crl.example.com:{port}\r\nAccept: */*\r\n\r\n"},
      {"form POST", "POST", "HTTP://idp.example.com:{port}/oauth/token?", 
       {{"Content-Type", "application/x-www-form-urlencoded"}}, std::string("grant_type=authorization_code&code=a%2Fb"),
       "POST /oauth/token HTTP/1.0\r\nHost: idp.example.com:{port}\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Accept: */*\r\nContent-Length: 40\r\n\r\ngrant_type=authorization_code&code=a%2Fb"},
      {"OCSP POST", "POST", "http://ocsp.example.com:{port}",
       {{"Content-Type", "application/ocsp-request"}, {"Accept", "application/ocsp-response"}}, sOcspBody,
       "POST / HTTP/1.0\r\nHost: ocsp.example.com:{port}\r\nContent-Type: application/ocsp-request\r\n"
       "Accept: application/ocsp-response\r\nContent-Length: 5\r\n\r\n\x30\x03\x0a\x01"},
      {"encoded path and query kept, fragment dropped, own accept in lower case", "GET",
       "http://h.example:{port}/a%20b/c?x=%2F&y=1#frag", {{"accept", "text/plain"}}, std::string(),
       "GET /a%20b/c?x=%2F&y=1 HTTP/1.0\r\nHost: h.example:{port}\r\naccept: text/plain\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pcName);
    std::string sGot;
    // A fresh server per case records the raw request bytes and answers a minimal 200 so the
    // client call completes.
    ScriptedServer srv([&](int fd) {
      sGot = nettest::readRequest(fd);
      nettest::sendAll(fd, "HTTP/1.0 200 OK\r\n\r\nok");
    });
    // The port is only known once the server is listening, so the URL and the expected bytes are
    // filled in per case.
    const std::string sPort = std::to_string(srv.port());
    auto subst = [&](std::string s) {
      // This replaces every "{port}" (6 characters), since the URL and the Host header may each
      // hold one.
      for (size_t i; (i = s.find("{port}")) != std::string::npos;) s.replace(i, 6, sPort);
      return s;
    };
    std::optional<std::span<const uint8_t>> body;
    // The span views the case's string, which outlives the call below.
    if (c.body) body = asBytes(*c.body);
    HttpResponse resp = DoHttpRequest(nettest::baseParams(), c.pcMethod, subst(c.pcURL), c.headers, body);
    ASSERT_FALSE(resp.err) << resp.err.text();
    EXPECT_EQ(resp.nRespCode, 200);
    std::string sExpected = subst(c.pcExpected);
    // The expected text is a C string, so its final NUL would have ended it early. The fifth body
    // byte is therefore appended here.
    if (c.body && std::string(c.pcName) == "OCSP POST") sExpected += '\x00';
    EXPECT_EQ(sGot, sExpected);
  }
}

// buildHttpRequest is called without any network. The caller supplies the port: the URL's own port
// if it has one, otherwise uDefault, and the Host header always carries that port. An IPv6 host
// keeps its brackets, the user information is dropped, and an empty query ("/x?") leaves no "?".
TEST(HttpRequestText, DefaultPortsIPv6HostAndEmptyQuery) {
  auto build = [](std::string_view sURL, uint32_t uDefault) {
    auto u = parseAbsoluteURL(sURL);
    EXPECT_TRUE(u.ok());
    // std::stoul only runs on a non-empty port; the parser is expected to have rejected non-digits
    // already.
    uint32_t uPort = u->sPort.empty() ? uDefault : static_cast<uint32_t>(std::stoul(u->sPort));
    auto aby = buildHttpRequest("GET", *u, uPort, {}, std::nullopt);
    return std::string(aby.begin(), aby.end());
  };
  EXPECT_EQ(build("http://example.com", 80), "GET / HTTP/1.0\r\nHost: example.com:80\r\nAccept: */*\r\n\r\n");
  EXPECT_EQ(build("https://example.com/x?", 443), "GET /x HTTP/1.0\r\nHost: example.com:443\r\nAccept: */*\r\n\r\n");
  EXPECT_EQ(build("http://[::1]:8080/p?q", 0), "GET /p?q HTTP/1.0\r\nHost: [::1]:8080\r\nAccept: */*\r\n\r\n");
  EXPECT_EQ(build("http://user:pw@example.com/", 80), "GET / HTTP/1.0\r\nHost: example.com:80\r\nAccept: */*\r\n\r\n");
}

// Unsupported schemes and malformed URLs return an error before any connection is attempted, so no
// server is needed. The message shows the scheme in lower case but the URL as given, and the text
// continues with a "\n at " call chain.
TEST(HttpRequestText, BadURLsFailBeforeDialling) {
  NetOptions p = nettest::baseParams();
  HttpResponse r = DoHttpRequest(p, "GET", "ldap://dir.example.com/cn=x", {}, std::nullopt);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.text().starts_with("Invalid scheme ldap specified in URL ldap://dir.example.com/cn=x\n at "))
      << r.err.text();
  r = DoHttpRequest(p, "GET", "FTP://files.example.com/", {}, std::nullopt);
  EXPECT_TRUE(r.err.text().starts_with("Invalid scheme ftp specified in URL FTP://files.example.com/")) << r.err.text();
  // Each of these fails the URL parse itself: there is no scheme, a port with a letter, an
  // unclosed IPv6 bracket, or a control byte in the path. These errors start with `parse "`.
  for (const char* pc : {"no-scheme", "http://host:8x/", "http://[::1/", "http://h/\x01"}) {
    r = DoHttpRequest(p, "GET", pc, {}, std::nullopt);
    EXPECT_TRUE(r.err) << pc;
    EXPECT_TRUE(r.err.text().starts_with("parse \"")) << r.err.text();
  }
}

struct ReplyCase {
  const char* pcName;
  std::string sReply;
  int nCode;
  const char* pcReason;
  std::string sBody;
};

TEST_F(HttpTest, ResponsesOfScriptedServers) {
  // The first row's reply says Content-Length: 3, yet the whole 100000-byte body is expected. The
  // body is therefore read until the server closes, not cut at the declared length.
  const std::string sBig(100000, 'b');
  const ReplyCase cases[] = {
      {"HTTP/1.1 status with headers and a long body", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX: y\r\n\r\n" + sBig,
       200, "OK", sBig},
      {"reason text with blanks", "HTTP/1.0 404 Not Found Here\r\n\r\nnope", 404, "Not Found Here", "nope"},
      {"status without reason but with the space", "HTTP/1.0 204 \r\n\r\n", 204, "", ""},
      {"status without the space after the code", "HTTP/1.0 200\r\n\r\nbody", 0, "", "body"},
      {"first line not a status line", "garbage\r\n\r\nbody", 0, "", "body"},
      {"blank line only", "\r\n", 0, "", ""},
      {"bare line feeds inside the block", "HTTP/1.1 200 OK\nX: y\n\r\nz", 200, "OK", "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pcName);
    ScriptedServer srv([&](int fd) {
      // The server waits for the end of the request's header block before answering.
      nettest::readUntil(fd, "\r\n\r\n");
      nettest::sendAll(fd, c.sReply);
    });
    HttpResponse r = DoHttpRequest(nettest::baseParams(), "GET",
                                   fmt::format("http://h.example:{}/x", srv.port()), {}, std::nullopt);
    // A reply whose status line does not parse is not an error: the code is left at 0 and the body
    // is still returned, as the code-0 rows expect.
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.nRespCode, c.nCode);
    EXPECT_EQ(r.sRespMessage, c.pcReason);
    EXPECT_EQ(std::string(r.abyRespBody.begin(), r.abyRespBody.end()), c.sBody);
  }
}

// With a list of required codes, the reply "\r\n" yields code 0, which is not in {200}. It becomes
// error 558, tagged with session 7 and the URL, while nRespCode still reports 0.
TEST_F(HttpTest, RequiredStatusBecomesError558) {
  ScriptedServer srv([&](int fd) {
    nettest::readUntil(fd, "\r\n\r\n");
    nettest::sendAll(fd, "\r\n");
  });
  const std::string sURL = fmt::format("http://h.example:{}/x", srv.port());
  const int anOK[] = {200};
  HttpResponse r = doSessionHttpRequest(7, nettest::baseParams(), "GET", sURL, {}, std::nullopt, anOK);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.text().find("[Session 7] [Ostrelda SQL Driver] [Error 558] Received error response code 0 from URL " +
                              sURL),
            std::string::npos)
      << r.err.text();
  EXPECT_EQ(r.nRespCode, 0);
}

TEST_F(HttpTest, FailuresAndBounds) {
  NetOptions p = nettest::baseParams();
  // A short bound where the server stays silent, a generous one where it
  // answers. A body's own bound starts only once the header block has come,
  // so the server's stall after the body's first bytes is all it can meet.
  HttpLimits quick;
  // quick: a 500 ms bound (scaled) on each read and a 1000-byte body cap. answered keeps the cap
  // but uses the hang guard for reads. stalledBody adds a separate 500 ms bound for the body.
  quick.ioTimeout = testsupport::scaled(500ms);
  quick.nMaxBodyBytes = 1000;
  HttpLimits answered = quick;
  answered.ioTimeout = testsupport::hangGuard();
  HttpLimits stalledBody = answered;
  stalledBody.bodyTimeout = testsupport::scaled(500ms);

  {  // a header block that ends with a bare "\n" line is not complete: the close ends it with an error
    // A block ending in "\n\n" has no "\r\n" blank line, so the header read continues until the
    // server closes, giving an end-of-stream error rather than a response.
    ScriptedServer srv([&](int fd) {
      nettest::readUntil(fd, "\r\n\r\n");
      nettest::sendAll(fd, "HTTP/1.1 200 OK\n\nbody");
    });
    HttpResponse r = DoHttpRequest(p, "GET", fmt::format("http://h.example:{}/", srv.port()), {}, std::nullopt, answered);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(isEOFError(r.err)) << r.err.text();
  }
  {  // a server that never answers: the header read ends at its bound
    // The request is read and never answered, so only quick's 500 ms read bound can end the call.
    ScriptedServer srv([&](int fd) { nettest::holdUntilTheClientCloses(fd); });
    HttpResponse r = DoHttpRequest(p, "GET", fmt::format("http://h.example:{}/", srv.port()), {}, std::nullopt, quick);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(isTimeoutError(r.err)) << r.err.text();
  }
  {  // a body that stalls after its first bytes
    ScriptedServer srv([&](int fd) {
      nettest::readUntil(fd, "\r\n\r\n");
      nettest::sendAll(fd, "HTTP/1.0 200 OK\r\n\r\npartial");
      nettest::holdUntilTheClientCloses(fd);
    });
    // The server stalls until the client gives up, so only a bound can end
    // the call: the body's (500 ms, scaled), not the reads' own (the hang
    // guard), which it ends long before.
    const auto t0 = NetClock::now();
    HttpResponse r =
        DoHttpRequest(p, "GET", fmt::format("http://h.example:{}/", srv.port()), {}, std::nullopt, stalledBody);
    // Finishing in under half the hang guard shows that the body's own 500 ms bound ended the
    // call, not the read bound.
    EXPECT_LT(NetClock::now() - t0, stalledBody.ioTimeout / 2);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(isTimeoutError(r.err)) << r.err.text();
    // The status line said 200, but the failed call reports 0. The bytes received before the stall
    // are still kept.
    EXPECT_EQ(r.nRespCode, 0);
    EXPECT_EQ(std::string(r.abyRespBody.begin(), r.abyRespBody.end()), "partial");
  }
  {  // a body over the cap
    ScriptedServer srv([&](int fd) {
      nettest::readUntil(fd, "\r\n\r\n");
      // 5000 bytes against the 1000-byte cap: the call fails, and the body it keeps is no longer
      // than the cap.
      nettest::sendAll(fd, "HTTP/1.0 200 OK\r\n\r\n" + std::string(5000, 'x'));
    });
    HttpResponse r = DoHttpRequest(p, "GET", fmt::format("http://h.example:{}/", srv.port()), {}, std::nullopt, answered);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.text().find("exceeds 1000 bytes"), std::string::npos) << r.err.text();
    EXPECT_LE(r.abyRespBody.size(), 1000u);
  }
  {  // a header block over 64 KiB
    ScriptedServer srv([&](int fd) {
      nettest::readUntil(fd, "\r\n\r\n");
      std::string s = "HTTP/1.0 200 OK\r\n";
      while (s.size() < 70000) s += "X-Filler: " + std::string(100, 'f') + "\r\n";
      nettest::sendAll(fd, s + "\r\n");
    });
    HttpResponse r = DoHttpRequest(p, "GET", fmt::format("http://h.example:{}/", srv.port()), {}, std::nullopt, answered);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), "HTTP header block exceeds 65536 bytes");
  }
  {  // nothing listening
    // freeLoopbackPort gives a port with no listener, so the dial is refused.
    HttpResponse r = DoHttpRequest(p, "GET", fmt::format("http://h.example:{}/", nettest::freeLoopbackPort()), {},
                                   std::nullopt, quick);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.text().find("connection refused"), std::string::npos) << r.err.text();
    // The session variant wraps the dial failure: "HTTP request failed for <URL>", followed by a
    // "\nCaused by" line holding the dial error.
    HttpResponse r2 = doSessionHttpRequest(3, p, "GET", "http://h.example:1/", {}, std::nullopt, std::nullopt, quick);
    EXPECT_NE(r2.err.text().find("HTTP request failed for http://h.example:1/"), std::string::npos) << r2.err.text();
    EXPECT_NE(r2.err.text().find("\nCaused by dial tcp"), std::string::npos) << r2.err.text();
  }
}

// A valid status line starts with upper-case "HTTP/", a version, a space, a numeric code and a
// space, and the reason may be empty. Without the space after the code, or with a leading blank,
// parsing fails with code 0 and an empty reason.
TEST(HttpHeaders, StatusLines) {
  struct {
    const char* pcLine;
    int nCode;
    const char* pcReason;
    bool bValid;
  } const cases[] = {
      {"HTTP/1.1 200 OK", 200, "OK", true},
      {"HTTP/1.0 407 Proxy Authentication Required", 407, "Proxy Authentication Required", true},
      {"HTTP/2 101 ", 101, "", true},
      {"HTTP/1.1 200", 0, "", false},
      {"http/1.1 200 OK", 0, "", false},
      {" HTTP/1.1 200 OK", 0, "", false},
      {"HTTP/1.1 abc OK", 0, "", false},
      {"", 0, "", false},
  };
  nettest::baseParams();  // start-up builds the pattern
  for (const auto& c : cases) {
    HttpStatusLine st = parseHttpHeader(c.pcLine);
    EXPECT_EQ(st.nRespCode, c.nCode) << c.pcLine;
    EXPECT_EQ(st.sRespMessage, c.pcReason) << c.pcLine;
    EXPECT_EQ(st.bValid, c.bValid) << c.pcLine;
  }
}

TEST(HttpHeaders, BlockLinesAndWhatFollows) {
  // The server sends at once without reading: a block with a bare "\n" blank line, then a "\r\n"
  // blank line, then "REST", and then it closes.
  ScriptedServer srv([](int fd) { nettest::sendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\n\n\r\nREST"); });
  auto s = dialTcp("127.0.0.1", srv.port(), NetClock::now() + testsupport::hangGuard(), nullptr);
  ASSERT_TRUE(s.ok());
  (*s)->setReadDeadline(NetClock::now() + testsupport::hangGuard());
  // The headers are read through a BufferedReader, which may pull bytes past the end of the block
  // from the socket.
  BufferedReader r(**s);
  HttpHeaderBlock h = readHttpHeaders(r);
  ASSERT_FALSE(h.err) << h.err.text();
  // The bare "\n" line stays in the block as an empty entry. Only the "\r\n" blank line ends the
  // block, and that line is not among the split lines, though it is kept in the raw bytes.
  EXPECT_EQ(h.asSplitHeaders, (std::vector<std::string>{"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", ""}));
  EXPECT_EQ(std::string(h.abyRawHeaders.begin(), h.abyRawHeaders.end()),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\n\n\r\n");
  uint8_t buf[8];
  // "REST" was already pulled into the buffer and the server has closed, so a direct socket read
  // gets an error. Whatever follows the header block must be read through r.
  SocketReadResult rr = socketRead(**s, std::span<uint8_t>(buf, 2));  // the stream itself is behind the buffer
  EXPECT_TRUE(rr.err);
  auto n = r.read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n.value()), "REST");
}

// The split is at the port colon. A bracketed IPv6 host loses its brackets and keeps its zone, an
// address without a port gives two empty strings, and text between "]" and ":" makes the host
// empty. ":80" still yields the port.
TEST(Addresses, HostAndPortOfAddressTexts) {
  struct {
    const char* pcAddr;
    const char* pcHost;
    const char* pcPort;
  } const cases[] = {
      {"[::1]:1025", "::1", "1025"},       {"127.0.0.1:443", "127.0.0.1", "443"}, {"db.example.com:1025", "db.example.com", "1025"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"}, {"::1", "", ""},          {"[::1]", "", ""},
      {"host", "", ""},                    {"[::1]x:80", "", ""},                 {":80", "", "80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostFromAddr(c.pcAddr), c.pcHost) << c.pcAddr;
    EXPECT_EQ(portFromAddr(c.pcAddr), c.pcPort) << c.pcAddr;
  }
}

// String() has the form "scheme:name/address:port" for a host name, and "scheme:address:port" with
// IPv6 in brackets for a literal IP. getHostString gives the host without brackets.
TEST(Addresses, SocketAddressTextsAndDatabaseEndpoints) {
  socketAddress a = parseSocketAddress("https", "db.example.com", 443);
  EXPECT_FALSE(a.m_bLiteralIP);
  EXPECT_TRUE(a.m_bUseHTTPS);
  EXPECT_EQ(a.String(), "https:db.example.com/db.example.com:443");
  EXPECT_EQ(a.getHostString(), "db.example.com");

  a = parseSocketAddress("socket", "fe80::1", 1025);
  EXPECT_TRUE(a.m_bLiteralIP);
  EXPECT_FALSE(a.m_bUseHTTPS);
  EXPECT_EQ(a.m_sAddressAndPort, "[fe80::1]:1025");
  EXPECT_EQ(a.String(), "socket:[fe80::1]:1025");
  EXPECT_EQ(a.getHostString(), "fe80::1");

  NetOptions p = nettest::baseParams();
  p.M_sHostName = "db";
  p.M_uHTTPSPort = 8443;
  // The port decides the scheme: 8443 equals M_uHTTPSPort and gives "https", while 1025 gives
  // "socket". M_sHostName becomes the original name and the first argument the resolved name. When
  // that name is the literal IP itself, the original name stays empty and String() shows no name
  // part.
  a = makeDatabaseSocketAddress(p, "dbcop1", "10.0.0.5", 8443);
  EXPECT_EQ(a.m_sScheme, "https");
  EXPECT_EQ(a.m_sOriginalHostName, "db");
  EXPECT_EQ(a.m_sResolvedHostName, "dbcop1");
  EXPECT_EQ(a.String(), "https:dbcop1/10.0.0.5:8443");
  a = makeDatabaseSocketAddress(p, "10.0.0.5", "10.0.0.5", 1025);
  EXPECT_EQ(a.m_sScheme, "socket");
  EXPECT_TRUE(a.m_bLiteralIP);
  EXPECT_EQ(a.m_sOriginalHostName, "");
  EXPECT_EQ(a.String(), "socket:10.0.0.5:1025");
}

}  // namespace
}  // namespace ostrelda
