// The browser logon's pieces and its one-shot callback server, and the
// property-file reader of stored passwords. The whole flows run end to end
// (tests/e2e/test_browser_logon.py, test_stored_password.py).
#include "driver/session/BrowserLogon.h"

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/net/HttpUtil.h"
#include "driver/net/Stream.h"
#include "driver/session/OstreldaConnection.h"
#include "driver/session/StoredPassword.h"
#include "tests/support/TimeScale.h"

namespace ostrelda {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Params = std::map<std::string, std::string>;

TEST(BrowserLogonPieces, QueryEscapeAndPercentDecode) {
  EXPECT_EQ(queryEscape("aZ09-_.~ /?&=+%\xC3\xA9"), "aZ09-_.~+%2F%3F%26%3D%2B%25%C3%A9");
  struct {
    const char* in;
    const char* out;
  } aCases[] = {{"a%2Fb", "a/b"}, {"%2f%2F", "//"}, {"a+b", "a+b"}, {"%", "%"}, {"%4", "%4"},
                {"%zz1", "%zz1"}, {"%252F", "%2F"}, {"", ""}};
  for (const auto& c : aCases) EXPECT_EQ(percentDecode(c.in), c.out) << c.in;
}

TEST(BrowserLogonPieces, CallbackRequestLine) {
  const std::string sPrefix = "/openid-callback?";
  struct {
    const char* line;
    bool bValid;
    Params params;
  } aCases[] = {
      {"GET /openid-callback?code=abc&code=def HTTP/1.1", true, {{"code", "def"}}},
      {"GET /openid-callback?flag&code=a%2Fb%26c&state=1 HTTP/1.0", true, {{"code", "a/b&c"}, {"state", "1"}}},
      {"GET /openid-callback?error=access_denied HTTP/1.1", true, {{"error", "access_denied"}}},
      {"GET /openid-callback? HTTP/1.1", true, {}},
      {"POST /openid-callback?code=x HTTP/1.1", false, {}},
      {"GET /elsewhere?code=x HTTP/1.1", false, {}},
      {"GET /openid-callback HTTP/1.1", false, {}},
      {"GET /openid-callback?code=x FTP/1.1", false, {}},
      {"GET /openid-callback?code=x", false, {}},
      {"", false, {}},
  };
  for (const auto& c : aCases) {
    Params m;
    EXPECT_EQ(parseCallbackRequestLine(c.line, sPrefix, m), c.bValid) << c.line;
    if (c.bValid) {
      EXPECT_EQ(m, c.params) << c.line;
    }
  }
}

TEST(BrowserLogonPieces, PageClosesItsTabOnlyForATimeOutOfZeroOrMore) {
  EXPECT_THAT(callbackPage(-1), Not(HasSubstr("onload")));
  EXPECT_THAT(callbackPage(0), HasSubstr(" onload=\"setTimeout(window.close,0);\">"));
  EXPECT_THAT(callbackPage(5000), HasSubstr("OSTRELDA BROWSER AUTHENTICATION COMPLETED</p>\r\n</body>\r\n</html>\r\n"));
}

TEST(BrowserLogonPieces, ProviderURLs) {
  struct {
    const char* url;
    bool bLoopbackForHttp;
    const char* error;  // empty: accepted
  } aCases[] = {
      {"https://idp.example.invalid/authorize", true, ""},
      {"http://127.0.0.1:8080/token", true, ""},
      {"http://127.1.2.3/token", true, ""},
      {"http://[::1]:80/token", true, ""},
      {"http://LocalHost/x", true, ""},
      {"http://idp.example.invalid/authorize", false, ""},
      {"http://idp.example.invalid/token", true, "plain http is accepted only for a loopback host"},
      {"http://127.0.0.1.example.invalid/token", true, "plain http is accepted only for a loopback host"},
      {"https://a.invalid/x https://b.invalid/", false, "white space or a control character"},
      {"https://a.invalid/x\thttps://b.invalid/", false, "white space or a control character"},
      {"https://a.invalid/x\n", false, "white space or a control character"},
      {"file:///etc/passwd", false, "not an absolute http or https URL"},
      {"javascript:alert(1)", false, "not an absolute http or https URL"},
      {"/authorize", false, "missing protocol scheme"},
      {"", false, "missing protocol scheme"},
  };
  for (const auto& c : aCases) {
    Error err = checkProviderURL(c.url, c.bLoopbackForHttp);
    if (*c.error == 0) {
      EXPECT_FALSE(err) << c.url << ": " << err.text();
    } else {
      EXPECT_THAT(err.text(), HasSubstr(c.error)) << c.url;
    }
  }
}

// ---- the callback server ----

struct CallbackServerTest : ::testing::Test {
  ostreldaConnection con{ConParams{}};

  std::unique_ptr<httpServer> start(int64_t nTimeoutMs, int64_t nTabMs = 5000) {
    Result<std::unique_ptr<httpServer>> r = httpServer::newHttpServer(con, "/openid-callback?", nTimeoutMs, nTabMs);
    EXPECT_TRUE(r) << r.error().text();
    return r ? std::move(*r) : nullptr;
  }
  Result<std::unique_ptr<TcpStream>> dial(const httpServer& s) {
    return dialTcpAddress("127.0.0.1", uint32_t(std::stoul(s.getLocalPort())), NetClock::now() + std::chrono::seconds(5),
                          nullptr);
  }
  // Sends the request and reads the whole answer.
  std::string ask(const httpServer& s, std::string_view sRequest) {
    Result<std::unique_ptr<TcpStream>> c = dial(s);
    if (!c) return "dial failed: " + c.error().text();
    (*c)->setDeadline(NetClock::now() + std::chrono::seconds(5));
    if (Error err = (*c)->writeAll(asBytes(sRequest))) return "write failed: " + err.text();
    std::string sAnswer;
    uint8_t aby[4096];
    for (;;) {
      Result<size_t> n = (*c)->read(aby);
      if (!n) break;
      sAnswer.append(reinterpret_cast<const char*>(aby), *n);
    }
    return sAnswer;
  }
};

TEST_F(CallbackServerTest, ServesOneRedirectAndThenRefusesConnections) {
  auto s = start(5000, -1);
  const std::string sAnswer = ask(*s, "GET /openid-callback?code=a%2Bb&state=x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(sAnswer, ::testing::StartsWith("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                             "Cache-Control: no-cache\r\nPragma: no-cache\r\nConnection: close\r\n\r\n"
                                             "<!DOCTYPE HTML>"));
  EXPECT_THAT(sAnswer, Not(HasSubstr("onload")));
  Result<Params> params = s->waitForRequestParams();
  ASSERT_TRUE(params) << params.error().text();
  EXPECT_EQ(*params, (Params{{"code", "a+b"}, {"state", "x"}}));
  EXPECT_FALSE(dial(*s));  // the listener is closed
}

TEST_F(CallbackServerTest, AConnectionClosedBeforeAnyByteIsNoRequest) {
  // A browser may open a connection that it never uses and close it: the redirect comes on the next.
  auto s = start(testsupport::hangGuard() / std::chrono::milliseconds(1), -1);
  {
    Result<std::unique_ptr<TcpStream>> preconnect = dial(*s);
    ASSERT_TRUE(preconnect) << preconnect.error().text();
    (*preconnect)->close();
  }
  EXPECT_THAT(ask(*s, "GET /openid-callback?code=c&state=x HTTP/1.1\r\n\r\n"), ::testing::StartsWith("HTTP/1.1 200 OK"));
  Result<Params> params = s->waitForRequestParams();
  ASSERT_TRUE(params) << params.error().text();
  EXPECT_EQ(*params, (Params{{"code", "c"}, {"state", "x"}}));

  // A part of a request line is a request cut short.
  s = start(testsupport::hangGuard() / std::chrono::milliseconds(1), -1);
  {
    Result<std::unique_ptr<TcpStream>> cut = dial(*s);
    ASSERT_TRUE(cut) << cut.error().text();
    ASSERT_FALSE((*cut)->writeAll(asBytes(std::string_view("GET /openid-callback?co"))));
    (*cut)->close();
  }
  params = s->waitForRequestParams();
  ASSERT_FALSE(params);
  EXPECT_THAT(params.error().text(), HasSubstr("[Error 560] Failed to read HTTP headers from browser"));
  EXPECT_THAT(params.error().text(), HasSubstr("EOF"));
}

TEST_F(CallbackServerTest, AnotherPathGetsNotFoundWithoutBodyAndNoParameters) {
  auto s = start(5000);
  EXPECT_EQ(ask(*s, "GET /favicon.ico HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-cache\r\n"
            "Pragma: no-cache\r\nConnection: close\r\n\r\n");
  Result<Params> params = s->waitForRequestParams();
  ASSERT_TRUE(params);
  EXPECT_TRUE(params->empty());
}

TEST_F(CallbackServerTest, DeadlinesEndTheWait) {
  auto s = start(0);
  Result<Params> r = s->waitForRequestParams();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("[Error 559] Failed to accept HTTP request from browser"));

  // The bound covers the accept too: it leaves the dial below ample time.
  s = start(testsupport::scaled(std::chrono::milliseconds(500)).count());
  Result<std::unique_ptr<TcpStream>> silent = dial(*s);
  ASSERT_TRUE(silent);
  r = s->waitForRequestParams();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("[Error 560] Failed to read HTTP headers from browser"));
  EXPECT_THAT(r.error().text(), HasSubstr("i/o timeout"));
}

TEST_F(CallbackServerTest, DroppingTheServerStopsItsThreadAtOnce) {
  // The server would wait an hour for the browser: a drop that waited for
  // that bound instead of stopping the thread would meet the hang guard.
  const auto tStart = NetClock::now();
  { auto s = start(std::chrono::milliseconds(std::chrono::hours(1)).count()); }
  EXPECT_LT(NetClock::now() - tStart, testsupport::hangGuard());
}

// ---- stored-password property files ----

TEST(StoredPasswordProperties, LinesCommentsAndRepeats) {
  EXPECT_EQ(parseProperties("# c\r\n\r\n a = 1 \r\nb=x=y\r\nflag\r\n#a=2\r\na=3\n  # not=a key\n=v"),
            (PropertyMap{{"a", "3"}, {"b", "x=y"}, {"flag", ""}, {"", "v"}}));
  EXPECT_TRUE(parseProperties("").empty());
}

TEST(StoredPasswordProperties, InputWithoutReferenceIsUnchangedAndFailuresShowNoInput) {
  ostreldaConnection con{ConParams{}};
  EXPECT_EQ(DecryptPass(con, "ENCRYPTED_PASSWORD secret", true).value().view(), "ENCRYPTED_PASSWORD secret");
  Result<Secret> r = DecryptPass(con, "top-secret@@ENCRYPTED_PASSWORD(file:/nonexistent/k,file:/p)", false);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("Unable to load properties file /nonexistent/k"));
  EXPECT_THAT(r.error().text(), HasSubstr("No such file or directory"));
  EXPECT_THAT(r.error().text(), Not(HasSubstr("top-secret")));
}

}  // namespace
}  // namespace ostrelda
