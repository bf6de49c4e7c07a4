// The TLS client against openssl s_server (each protocol version, a named
// cipher suite, no server name) and against a scripted TLS server thread
// (a body that ends without close_notify, a peer that goes away).
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "driver/net/ConnectSocket.h"
#include "driver/net/HttpClient.h"
#include "driver/net/HttpUtil.h"
#include "driver/net/Resolver.h"
#include "driver/net/TlsStream.h"
#include "tests/net/NetFixtures.h"

namespace ostrelda {
namespace {

using namespace std::chrono_literals;
using nettest::ScriptedServer;
using nettest::SslServer;

// Expands in place rather than being a function because a failing ASSERT returns only from the
// function it is in; here it ends the calling test before any server starts, with a message naming
// what is missing.
#define REQUIRE_OPENSSL()                                                                        \
  do {                                                                                           \
    ASSERT_NE(nettest::findOpenssl(), nullptr) << "the openssl program is not installed";       \
    ASSERT_TRUE(nettest::testCerts().bOk) << "could not make test certificates";                 \
  } while (0)

// Connects to the loopback address on the given port with the "https" scheme, using the hang
// guard's count as the connect timeout, so each test goes through the same TLS client path as a
// real https connection.
Result<std::unique_ptr<Stream>> connectTls(const NetOptions& p, uint16_t uPort) {
  return connectSocket(p, parseSocketAddress("https", "127.0.0.1", uPort),
                       static_cast<uint32_t>(testsupport::hangGuard().count()), nullptr);
}

// Sends a line to the -rev server and returns what comes back.
std::string roundTrip(Stream& s, const std::string& sLine) {
  // A deadline bounds the whole exchange, so a server that never answers ends the read with an
  // error instead of hanging the test.
  s.setDeadline(NetClock::now() + testsupport::hangGuard());
  if (Error err = s.writeAll(asBytes(sLine + "\n"))) return "write failed: " + err.text();
  std::string sGot;
  uint8_t buf[256];
  // A line may arrive in pieces, so the loop keeps appending until a newline shows up; any write
  // or read error comes back as text, so the comparison in the test prints it.
  while (sGot.find('\n') == std::string::npos) {
    auto r = s.read(buf);
    if (!r) return sGot + " read failed: " + r.error().text();
    sGot.append(reinterpret_cast<char*>(buf), r.value());
  }
  // Drops the newline and anything after it: "olleh\n" gives "olleh".
  return sGot.substr(0, sGot.find('\n'));
}

TEST(Tls, EachProtocolVersionWithoutServerName) {
  REQUIRE_OPENSSL();
  // Each case limits the server to one version by its switch and sets the client's lowest version
  // to the same code, so the negotiated version must equal uVersion.
  struct {
    const char* pcSwitch;
    uint16_t uVersion;
    bool bLegacy;
  } const cases[] = {
      {"-tls1", 0x0301, true}, {"-tls1_1", 0x0302, true}, {"-tls1_2", 0x0303, false}, {"-tls1_3", 0x0304, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pcSwitch);
    std::vector<std::string> asExtra = {c.pcSwitch};
    // The server accepts the two legacy versions only with its security level lowered to 0.
    if (c.bLegacy) asExtra.push_back("-cipher"), asExtra.push_back("DEFAULT@SECLEVEL=0");
    SslServer srv(asExtra);
    ASSERT_TRUE(srv.ok()) << srv.output();
    NetOptions p = nettest::baseParams();
    p.m_uTLSVersion = c.uVersion;
    auto r = connectTls(p, srv.port());
    ASSERT_TRUE(r.ok()) << r.error().text() << "\n" << srv.output();
    Stream& s = **r;
    EXPECT_TRUE(s.isTLS());
    EXPECT_EQ(s.tlsInfo().uVersion, c.uVersion);
    EXPECT_NE(s.tlsInfo().uCipherSuite, 0);
    EXPECT_EQ(roundTrip(s, "hello"), "olleh");

    // The certificates in the order sent: the server's own, then the CA.
    auto certs = s.peerCertificates();
    // Two certificates arrive, and their subject names check the order: leaf first, CA second.
    ASSERT_EQ(certs.size(), 2u);
    char buf[256];
    X509_NAME_oneline(X509_get_subject_name(certs[0].get()), buf, sizeof buf);
    EXPECT_STREQ(buf, "/CN=localhost");
    X509_NAME_oneline(X509_get_subject_name(certs[1].get()), buf, sizeof buf);
    EXPECT_STREQ(buf, "/CN=Test-CA");

    // The client is given an IP literal, and the server's debug dump must list client extensions
    // but no server name among them.
    const std::string sOut = srv.output();
    EXPECT_NE(sOut.find("TLS client extension"), std::string::npos) << sOut;  // the debug output is there ...
    EXPECT_EQ(sOut.find("server name"), std::string::npos) << sOut;           // ... without a server name
  }
}

TEST(Tls, LowestVersionIsEnforced) {
  REQUIRE_OPENSSL();
  SslServer srv({"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  ASSERT_TRUE(srv.ok());
  NetOptions p = nettest::baseParams();  // TLSv1.2 at least
  auto r = connectTls(p, srv.port());
  // The server speaks only TLSv1.1 while the default lowest version is higher, so the handshake
  // itself must fail, reported with the "tls handshake: " prefix.
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text().starts_with("tls handshake: ")) << r.error().text();
}

TEST(Tls, NamedCipherSuites) {
  REQUIRE_OPENSSL();
  SslServer srv({});
  ASSERT_TRUE(srv.ok());
  // Each case offers exactly one suite, so the negotiated suite must be that suite, with its
  // version, and its name must match the client's own table.
  struct {
    uint16_t uSuite;
    uint16_t uVersion;
  } const cases[] = {{0xC02F, 0x0303}, {0xC013, 0x0303}, {0x1302, 0x0304}, {0x1303, 0x0304}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("0x{:04X}", c.uSuite));
    NetOptions p = nettest::baseParams();
    p.m_auTLSCiphers = {c.uSuite};
    auto r = connectTls(p, srv.port());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ((*r)->tlsInfo().uCipherSuite, c.uSuite);
    EXPECT_EQ((*r)->tlsInfo().uVersion, c.uVersion);
    EXPECT_EQ((*r)->tlsInfo().sCipherName, findTlsCipherSuite(c.uSuite)->sIANA);
  }
  // A suite the TLS library no longer offers fails clearly, before anything is sent.
  NetOptions p = nettest::baseParams();
  // p keeps the base parameters; only the suite list is replaced here, and below also the lowest
  // version.
  p.m_auTLSCiphers = {0x0005};
  auto r = connectTls(p, srv.port());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "tls handshake: cipher suite TLS_RSA_WITH_RC4_128_SHA is not available");
  // A TLS 1.2 suite with TLSv1.3 as the lowest version cannot work.
  p.m_auTLSCiphers = {0xC02F};
  // A lowest version of 0x0304 with a suite that the cases above negotiate only at 0x0303 leaves
  // no usable pair; only the words "cannot be used" are checked in the text.
  p.m_uTLSVersion = 0x0304;
  r = connectTls(p, srv.port());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("cannot be used"), std::string::npos) << r.error().text();
}

TEST(Tls, CipherTableCoversEveryKnownSuite) {
  // The table holds exactly 25 suites, each found again by its own code under the same name, and
  // code 0x0000 finds nothing.
  EXPECT_EQ(tlsCipherSuites().size(), 25u);
  for (const auto& c : tlsCipherSuites()) EXPECT_EQ(findTlsCipherSuite(c.uCode)->sIANA, c.sIANA);
  EXPECT_FALSE(findTlsCipherSuite(0x0000).has_value());
}

// A TLS server thread with the test certificate.
struct ServerCtx {
  // Owns the server context, which the destructor frees, so a ServerCtx must outlive every SSL
  // made from it.
  SSL_CTX* p = nullptr;
  // Loads only the leaf certificate and its key, so this server sends one certificate, unlike
  // SslServer above, which yields two.
  ServerCtx() {
    p = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(p, nettest::testCerts().sLeaf.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(p, nettest::testCerts().sLeafKey.c_str(), SSL_FILETYPE_PEM);
  }
  ~ServerCtx() { SSL_CTX_free(p); }
};


TEST(Tls, HttpsBodyWithoutCloseNotifyAndTheCertificateHook) {
  REQUIRE_OPENSSL();
  // ctx is declared before srv, so it is destroyed after the scripted server whose thread uses it
  // by reference.
  ServerCtx ctx;
  const std::string sBody(50000, 'c');
  ScriptedServer srv([&](int fd) {
    SSL* ssl = SSL_new(ctx.p);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      char buf[4096];
      std::string sReq;
      // Reads until the blank line that ends the request headers; a failed read stops the loop,
      // and the response is still sent.
      while (sReq.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        sReq.append(buf, static_cast<size_t>(n));
      }
      // The response has no Content-Length, so under HTTP/1.1 the 50000-byte body ends only where
      // the TLS stream ends.
      const std::string sResp = "HTTP/1.1 200 OK\r\n\r\n" + sBody;
      SSL_write(ssl, sResp.data(), static_cast<int>(sResp.size()));
    }
    SSL_free(ssl);  // no SSL_shutdown: the stream just ends
    // Empties this thread's OpenSSL error queue, which the abrupt end may have filled.
    ERR_clear_error();
  });
  // The loopback resolver lets the host name in the URL reach the local server; the old resolver
  // is kept so it can be put back at the end.
  auto pOld = setResolver(std::make_shared<nettest::LoopbackResolver>());
  int nChecks = 0;
  size_t nCerts = 0;
  std::string sHost;
  // The hook counts its runs, records how many certificates it sees and the host name taken from
  // the URL, and accepts by returning an empty Error.
  setHttpsCertCheck([&](const NetOptions&, const socketAddress& addr, Stream& s) {
    ++nChecks;
    nCerts = s.peerCertificates().size();
    sHost = addr.m_sOriginalHostName;
    return Error();
  });
  const std::string sURL = fmt::format("https://ocsp.example.com:{}/status", srv.port());
  HttpResponse r = DoHttpRequest(nettest::baseParams(), "GET", sURL, {}, std::nullopt);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.nRespCode, 200);
  EXPECT_EQ(std::string(r.abyRespBody.begin(), r.abyRespBody.end()), sBody);
  EXPECT_EQ(nChecks, 1);
  // One certificate, because ServerCtx sends only the leaf; the host is the name from the URL, not
  // the loopback address it resolved to.
  EXPECT_EQ(nCerts, 1u);
  EXPECT_EQ(sHost, "ocsp.example.com");

  // A refusing check ends the request with its error.
  setHttpsCertCheck([](const NetOptions&, const socketAddress&, Stream&) { return Error::make("certificate refused"); });
  r = DoHttpRequest(nettest::baseParams(), "GET", sURL, {}, std::nullopt);
  EXPECT_EQ(r.err.text(), "certificate refused");

  // Without an installed check no https server is trusted.
  setHttpsCertCheck(nullptr);
  // With the hook removed, the request fails before any body is read; the error must begin with
  // the fixed text that names the scheme and the host.
  r = DoHttpRequest(nettest::baseParams(), "GET", sURL, {}, std::nullopt);
  EXPECT_EQ(r.err.text().rfind("No server certificate check is available for https:ocsp.example.com/", 0), 0u)
      << r.err.text();
  EXPECT_TRUE(r.abyRespBody.empty());
  setResolver(pOld);
}

TEST(Tls, PeerThatGoesAwayEndsReadsAndWritesWithoutSigpipe) {
  REQUIRE_OPENSSL();
  ServerCtx ctx;
  ScriptedServer srv([&](int fd) {
    SSL* ssl = SSL_new(ctx.p);
    SSL_set_fd(ssl, fd);
    // The scripted peer completes the handshake, then frees the connection without a TLS shutdown.
    SSL_accept(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  });
  auto r = connectTls(nettest::baseParams(), srv.port());
  ASSERT_TRUE(r.ok()) << r.error().text();
  Stream& s = **r;
  s.setDeadline(NetClock::now() + testsupport::hangGuard());
  uint8_t buf[16];
  // The first read must fail and be classed as a lost connection.
  auto n = s.read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(isConnectionLostError(n.error())) << n.error().text();
  std::vector<uint8_t> aby(64 * 1024, 'w');
  Error err;
  // Early writes can still succeed while the kernel buffers them, so up to 50 writes of 64 KiB are
  // tried until one fails. If a write had raised SIGPIPE with its default action, the test process
  // would have ended here.
  for (int i = 0; i < 50 && !err; ++i) err = s.writeAll(aby);
  ASSERT_TRUE(err);
  EXPECT_TRUE(isConnectionLostError(err)) << err.text();
}

TEST(Tls, BlockedReadEndsWhenADeadlineIsSetFromAnotherThread) {
  REQUIRE_OPENSSL();
  SslServer srv({});
  ASSERT_TRUE(srv.ok());
  auto r = connectTls(nettest::baseParams(), srv.port());
  ASSERT_TRUE(r.ok()) << r.error().text();
  Stream& s = **r;
  // The helper blocks in a read on the quiet server while another thread sets a deadline; the read
  // must end with a timeout error.
  const Error errRead = nettest::readEndedByADeadlineFromAnotherThread(s);
  EXPECT_TRUE(isTimeoutError(errRead)) << errRead.text();
  // The stream goes on working after the interrupted read.
  s.setReadDeadline(NetDeadline{});
  EXPECT_EQ(roundTrip(s, "abc"), "cba");
}

}  // namespace
}  // namespace ostrelda
