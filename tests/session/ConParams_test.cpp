#include "driver/session/ConParams.h"

#include "driver/protocol/Errors.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ostrelda {
namespace {

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

std::string causeOf(const std::string& s) {
  const size_t u = s.find("\nCaused by ");
  return u == std::string::npos ? std::string() : s.substr(u + 11);
}

struct Case {
  const char* pcJSON;
  const char* pcMessage;  // first line of the error; "" for success
};

class ParseTable : public ::testing::TestWithParam<Case> {};

TEST_P(ParseTable, FirstLineOfOutcome) {
  const Case& c = GetParam();
  auto r = ParseConParams(c.pcJSON);
  if (*c.pcMessage == '\0') {
    EXPECT_TRUE(r.ok()) << r.error().text();
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(firstLine(r.error().text()), c.pcMessage);
    EXPECT_EQ(getErrorCode(r.error()), 0);
    EXPECT_EQ(r.error().text().find("[Ostrelda SQL Driver]"), std::string::npos);
  }
}

constexpr const char* kJSON = "Unable to parse JSON connection parameters";

INSTANTIATE_TEST_SUITE_P(
    Inputs, ParseTable,
    ::testing::Values(
        // JSON reading
        Case{"{}", "A hostname or IP address must be specified for the host connection parameter"},
        Case{R"({"host":"h"})", ""},
        Case{R"({"HOST":"h"})", ""},
        Case{R"({"Host":"h","DBS_Port":"1026"})", ""},
        Case{R"({"host":"h","dbs_port":1026})", kJSON},
        Case{R"({"host":"h","dbs_port":"1026"})", ""},
        Case{R"({"host":"h","dbs_port":"01026"})", kJSON},
        Case{R"({"host":"h","dbs_port":"1e3"})", kJSON},
        Case{R"({"host":"h","dbs_port":" 1026"})", kJSON},
        Case{R"({"host":"h","dbs_port":"-1"})", kJSON},
        Case{R"({"host":"h","dbs_port":"4294967296"})", kJSON},
        Case{R"({"host":"h","dbs_port":"4294967295"})",
             "Invalid argument 4294967295 was specified for the dbs_port connection parameter, which takes a port "
             "number from 1 to 65535"},
        Case{R"({"host":"h","connect_function":"65536"})", kJSON},
        Case{R"({"host":"h","browser_tab_timeout":"-5"})", ""},
        Case{R"({"host":"h","browser_tab_timeout":"-0"})", ""},
        Case{R"({"host":"h","browser_tab_timeout":"2147483648"})", kJSON},
        Case{R"({"host":"h","log":"18446744073709551615"})", ""},
        Case{R"({"host":"h","cop":"false"})", ""},
        Case{R"({"host":"h","cop":false})", kJSON},
        Case{R"({"host":"h","cop":"TRUE"})", kJSON},
        Case{R"({"host":"h","cop":"1"})", kJSON},
        Case{R"({"host":"h","user":5})", kJSON},
        Case{R"({"host":"h","user":{"a":"b"}})", kJSON},
        Case{R"({"host":"h","user":["a"]})", kJSON},
        Case{R"({"host":"h","nosuchkey":"x"})", kJSON},
        Case{R"({"host":"h","user":null,"dbs_port":null})", ""},
        Case{R"({"host":null})", "A hostname or IP address must be specified for the host connection parameter"},
        Case{R"(["host","h"])", kJSON},
        Case{R"("host")", kJSON},
        Case{"", kJSON},
        Case{R"({"host":"h")", kJSON},
        Case{R"({"host":"h"} trailing garbage)", kJSON},
        Case{"{\"host\":\"h\"} \r\n\t", ""},
        Case{R"({"host":"h"}{})", kJSON},
        Case{R"({"host":"a","host":" "})", kJSON},
        Case{R"({"host":" ","HOST":"b"})", kJSON},
        Case{R"({"host":"h","user":null,"User":"u"})", kJSON},
        // logmech
        Case{R"({"host":"h","logmech":"  qz2  "})", ""},
        Case{R"({"host":"h","logmech":"Qznego"})", ""},
        Case{R"({"host":"h","logmech":"   "})", "A logon mechanism must be specified for the logmech connection parameter"},
        Case{R"({"host":"h","logmech":"xyz"})", "Invalid argument XYZ was specified for the logmech connection parameter"},
        // ports
        Case{R"({"host":"h","dbs_port":"1","https_port":"65535"})", ""},
        Case{R"({"host":"h","dbs_port":"0"})",
             "Invalid argument 0 was specified for the dbs_port connection parameter, which takes a port number from 1 "
             "to 65535"},
        Case{R"({"host":"h","https_port":"65536"})",
             "Invalid argument 65536 was specified for the https_port connection parameter, which takes a port number "
             "from 1 to 65535"},
        Case{R"({"host":"h","dbs_port":"443"})",
             "Different values must be specified for the dbs_port and https_port connection parameters, but the same "
             "value 443 was specified"},
        // TLS settings
        Case{R"({"host":"h","sslcipher":"TLS_RSA_WITH_RC4_128_SHA"})", ""},
        Case{R"({"host":"h","sslcipher":"tls_aes_128_gcm_sha256"})",
             "Invalid argument tls_aes_128_gcm_sha256 was specified for the sslcipher connection parameter"},
        Case{R"({"host":"h","sslcrc":"require"})", ""},
        Case{R"({"host":"h","sslcrc":"deny"})", "Invalid argument deny was specified for the sslcrc connection parameter"},
        Case{R"({"host":"h","sslmode":"verify-full"})", ""},
        Case{R"({"host":"h","sslmode":"on"})", "Invalid argument on was specified for the sslmode connection parameter"},
        Case{R"({"host":"h","sslprotocol":"TLSv1.3"})", ""},
        Case{R"({"host":"h","sslprotocol":"SSLv3"})",
             "Invalid argument SSLv3 was specified for the sslprotocol connection parameter"},
        Case{R"({"host":"h","sslprotocol":"tlsv1.2"})",
             "Invalid argument tlsv1.2 was specified for the sslprotocol connection parameter"},
        // tmode
        Case{R"({"host":"h","tmode":"ANSI"})", ""},
        Case{R"({"host":"h","tmode":"ansi"})", "Invalid argument ansi was specified for the tmode connection parameter"},
        // CSV delimiters
        Case{"{\"host\":\"h\",\"field_sep\":\"\\t\"}", ""},
        Case{R"({"host":"h","field_sep":""})", "Invalid argument  was specified for the field_sep connection parameter"},
        Case{R"({"host":"h","field_sep":";;"})", "Invalid argument ;; was specified for the field_sep connection parameter"},
        Case{"{\"host\":\"h\",\"field_sep\":\"\\r\"}", "Invalid argument \r was specified for the field_sep connection parameter"},
        Case{"{\"host\":\"h\",\"field_sep\":\"\\u00a7\"}", ""},
        Case{"{\"host\":\"h\",\"field_sep\":\"\\ufffd\"}", "Invalid argument \xef\xbf\xbd was specified for the field_sep connection parameter"},
        Case{R"({"host":"h","field_quote":"|","field_sep":"|"})",
             "Different values must be specified for the field_quote and field_sep connection parameters, but the "
             "same value | was specified"},
        Case{R"({"host":"h","field_quote":"ab"})", "Invalid argument ab was specified for the field_quote connection parameter"},
        // proxies
        Case{R"({"host":"h","http_proxy":"http://proxy:3128"})", ""},
        Case{R"({"host":"h","https_proxy":" HTTP://proxy:3128 "})", ""},
        Case{R"({"host":"h","https_proxy":"http://[::1]:3128"})", ""},
        Case{R"({"host":"h","http_proxy":"proxy:3128"})",
             "http_proxy connection parameter value proxy:3128 contains invalid scheme proxy instead of the required scheme http"},
        Case{R"({"host":"h","http_proxy":"127.0.0.1:3128"})",
             "http_proxy connection parameter value 127.0.0.1:3128 is not a valid URI"},
        Case{R"({"host":"h","http_proxy":"//proxy:3128"})",
             "http_proxy connection parameter value //proxy:3128 is missing the required scheme http"},
        Case{R"({"host":"h","http_proxy":"https://proxy:3128"})",
             "http_proxy connection parameter value https://proxy:3128 contains invalid scheme https instead of the required scheme http"},
        Case{R"({"host":"h","http_proxy":"http://proxy"})",
             "http_proxy connection parameter value http://proxy is missing the required port number"},
        Case{R"({"host":"h","http_proxy":"http://proxy:"})",
             "http_proxy connection parameter value http://proxy: is missing the required port number"},
        Case{R"({"host":"h","http_proxy":"http://proxy:3128/"})",
             "http_proxy connection parameter value http://proxy:3128/ contains URI path / which is not permitted"},
        Case{R"({"host":"h","http_proxy":"http://proxy:3128?a=b"})",
             "http_proxy connection parameter value http://proxy:3128?a=b contains URI query a=b which is not permitted"},
        Case{R"({"host":"h","http_proxy":"http://proxy:3128#f"})",
             "http_proxy connection parameter value http://proxy:3128#f contains URI fragment f which is not permitted"},
        Case{R"({"host":"h","https_proxy":"http://bob:s3cret@proxy:3128"})",
             "https_proxy connection parameter value http://proxy:3128 contains user information bob which is not permitted"},
        Case{R"({"host":"h","https_proxy":"http://bob:s3cret@proxy:x"})",
             "https_proxy connection parameter value http://proxy:x is not a valid URI"},
        Case{R"({"host":"h","https_proxy":"bob:s3cret@proxy:3128"})",
             "https_proxy connection parameter value proxy:3128 contains invalid scheme bob instead of the required scheme http"},
        Case{R"({"host":"h","https_proxy":"http://bob:1/s3cret@proxy:3128"})",
             "https_proxy connection parameter value http://proxy:3128 contains URI path proxy:3128 which is not permitted"},
        Case{R"({"host":"h","proxy_bypass_hosts":"localhost"})", "proxy_bypass_hosts requires http_proxy or https_proxy"},
        Case{R"({"host":"h","http_proxy_user":"u","http_proxy_password":"p"})", "http_proxy_user requires http_proxy"},
        Case{R"({"host":"h","http_proxy_password":"p"})", "http_proxy_password requires http_proxy"},
        Case{R"({"host":"h","http_proxy":"http://p:1","http_proxy_user":"u"})", "http_proxy_user requires http_proxy_password"},
        Case{R"({"host":"h","http_proxy":"http://p:1","http_proxy_password":"p"})", "http_proxy_password requires http_proxy_user"},
        Case{R"({"host":"h","https_proxy_user":"u"})", "https_proxy_user requires https_proxy"},
        Case{R"({"host":"h","https_proxy":"http://p:1","https_proxy_password":"p"})",
             "https_proxy_password requires https_proxy_user"},
        Case{R"({"host":"h","http_proxy":"http://p:1","proxy_bypass_hosts":"a|b("})",
             "proxy_bypass_hosts connection parameter value a|b( contains invalid pattern"},
        Case{R"({"host":"h","http_proxy":"http://p:1","proxy_bypass_hosts":" localhost|127.*|[::1] "})", ""}));

TEST(ConParams, HostOnlyGivesEveryDefault) {
  auto r = ParseConParams(R"({"host":" db.example.com "})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const ConParams& p = *r;
  const ConParams d;
  EXPECT_EQ(p.M_sHostName, "db.example.com");
  EXPECT_EQ(p.m_nSSLModeLevel, 3);
  EXPECT_EQ(p.m_uTLSVersion, 0x0303);
  EXPECT_TRUE(p.m_auTLSCiphers.empty());
  EXPECT_FALSE(p.m_urlHTTPProxy.has_value());
  EXPECT_FALSE(p.m_urlHTTPSProxy.has_value());
  EXPECT_TRUE(p.m_bSSLCRCSoftFail);
  EXPECT_EQ(p.M_sLogMech, "QZ2");
  EXPECT_EQ(p.M_uDbsPort, 1025u);
  EXPECT_EQ(p.M_uHTTPSPort, 443u);
  EXPECT_EQ(p.M_uConnectTimeoutMs, 10000u);
  EXPECT_EQ(p.M_uMaxMessageBodySize, 2097000u);
  EXPECT_EQ(p.M_nBrowserTabTimeout, 5);
  EXPECT_EQ(p.M_sFieldQuote, "\"");
  EXPECT_EQ(p.M_sFieldSeparator, ",");
  EXPECT_EQ(p.M_sPartition, "DBC/SQL");
  EXPECT_EQ(p.M_sOIDCToken, "access_token");
  EXPECT_EQ(p.M_sErrorTable1Suffix, "_ERR_1");
  EXPECT_TRUE(p.M_bCop && p.M_bGovern && p.M_bImmediate && p.M_bLOBSupport && p.M_bSSLCRL && p.M_bSSLOCSP);
  EXPECT_FALSE(p.M_bOstreldaValues || p.M_bPOSIXlt || p.M_bCopLast);
  EXPECT_EQ(p.getDelegatedConParams(), [&] {
    ConParams q = d.clone();
    q.M_sHostName = "db.example.com";
    return q.getDelegatedConParams();
  }());
}

TEST(ConParams, DerivedFieldsAndNormalisedValues) {
  auto r = ParseConParams(
      R"({"host":"h","logmech":" ldap ","sslmode":"verify-ca","sslcrc":"Require","sslprotocol":"TLSv1.3",)"
      R"("sslcipher":"TLS_AES_256_GCM_SHA384","https_proxy":" http://PROXY.example:8080 ","password":"  pw  ",)"
      R"("log":"15"})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->M_sLogMech, "LDAP");
  EXPECT_EQ(r->M_sSSLMode, "verify-ca");  // kept as given
  EXPECT_EQ(r->m_nSSLModeLevel, 5);
  EXPECT_FALSE(r->m_bSSLCRCSoftFail);
  EXPECT_EQ(r->m_uTLSVersion, 0x0304);
  ASSERT_EQ(r->m_auTLSCiphers.size(), 1u);
  EXPECT_EQ(r->m_auTLSCiphers[0], 0x1302);
  ASSERT_TRUE(r->m_urlHTTPSProxy.has_value());
  EXPECT_EQ(r->M_sHTTPSProxy, "http://PROXY.example:8080");
  EXPECT_EQ(r->m_urlHTTPSProxy->sHostName, "PROXY.example");
  EXPECT_EQ(r->m_urlHTTPSProxy->sPort, "8080");
  EXPECT_EQ(r->M_sPassword.view(), "  pw  ");  // secrets keep their blanks
  EXPECT_TRUE(r->hasTraceLog() && r->hasDebugLog() && r->hasDumpLog() && r->hasTimingLog());
}

TEST(ConParams, SslModeLevels) {
  const char* modes[] = {"disable", "ALLOW", "Prefer", "require", "VERIFY-CA", "verify-full"};
  for (int i = 0; i < 6; ++i) {
    auto r = ParseConParams(std::string(R"({"host":"h","sslmode":")") + modes[i] + "\"}");
    ASSERT_TRUE(r.ok()) << modes[i];
    EXPECT_EQ(r->m_nSSLModeLevel, i + 1) << modes[i];
  }
}

TEST(ConParams, ErrorsNeverEchoSecrets) {
  const char* inputs[] = {
      R"({"host":"h","password":"TopSecret1")",                   // truncated JSON
      R"({"host":"h","password":"TopSecret1",})",                 // syntax error after the secret
      R"({"password":"TopSecret1","dbs_port":TopSecret1})",       // bare word
      R"({"host":"h","https_proxy":"http://u:TopSecret1@p:1"})",  // user information
      R"({"host":"h","https_proxy":"http://u:TopSecret1@p"})",    // missing port
      R"({"host":"h","https_proxy":"http://u:TopSecret1@p:1/x"})",
      R"({"host":"h","http_proxy":"http://u:TopSecret1@[::1:1"})",
      R"({"host":"h","logmech":"x","password":"TopSecret1"})",
      R"({"host":"h","cop":"TopSecret1"})",
      // a password with an unescaped "/", "?" or "#", or a value without "//"
      R"({"host":"h","https_proxy":"http://u:TopSecret1/x@p:1"})",
      R"({"host":"h","https_proxy":"http://u:TopSecret1?x@p:1"})",
      R"({"host":"h","https_proxy":"http://u:1/TopSecret1@p:1"})",
      R"({"host":"h","https_proxy":"http://u:1?TopSecret1@p:1"})",
      R"({"host":"h","https_proxy":"http://u:1#TopSecret1@p:1"})",
      R"({"host":"h","https_proxy":"u:TopSecret1@p:1"})",
      R"({"host":"h","https_proxy":"http:u:TopSecret1@p:1"})",
  };
  for (const char* pc : inputs) {
    auto r = ParseConParams(pc);
    ASSERT_FALSE(r.ok()) << pc;
    EXPECT_EQ(r.error().text().find("TopSecret1"), std::string::npos) << r.error().text();
  }
}

TEST(ConParams, JsonErrorCarriesReaderCause) {
  auto r = ParseConParams(R"({"host":"h","dbs_port":1026})");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(causeOf(r.error().text()).find("dbs_port"), std::string::npos) << r.error().text();
  auto r2 = ParseConParams(R"({"host":"h","zzz":"1"})");
  ASSERT_FALSE(r2.ok());
  EXPECT_NE(causeOf(r2.error().text()).find("zzz"), std::string::npos) << r2.error().text();
}

TEST(ConParams, JsonCauseNamesWhatIsWrong) {
  // A parameter given twice, in any letter case, even as null; text after the object.
  const std::pair<const char*, const char*> aCases[] = {
      {R"({"user":"first","USER":"second","host":"h"})", "connection parameter user is given more than once"},
      {R"({"user":"first","host":"h","user":null})", "connection parameter user is given more than once"},
      {R"({"host":"h"} x)", "text follows the JSON object at byte offset 13"},
      {R"({"host":"h",})", "invalid JSON syntax at byte offset 12"},
  };
  for (const auto& [pcIn, pcCause] : aCases) {
    auto r = ParseConParams(pcIn);
    ASSERT_FALSE(r.ok()) << pcIn;
    EXPECT_EQ(firstLine(causeOf(r.error().text())), pcCause) << pcIn;
  }
}

TEST(ConParams, DelegatedMapHoldsExactly32Keys) {
  auto r = ParseConParams(R"({"host":" h ","sslcrc":"REQUIRE","logmech":"jwt","tmode":"ANSI","password":"p w",)"
                          R"("http_proxy":"http://p:1","database":"db","log":"3","ostrelda_values":"true"})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto m = r->getDelegatedConParams();
  const std::vector<std::string> expected = {
      "account", "client_extra", "client_kind", "client_osname", "client_stack", "client_vmname",
      "concurrent_interval", "concurrent_limit", "connect_failure_ttl", "connect_timeout", "cop", "coplast",
      "dbs_port", "encryptdata", "govern", "host", "https_port", "log", "logdata", "logmech", "logon_timeout",
      "max_message_body", "ostrelda_values", "password", "sslca", "sslcapath", "sslcipher", "sslcrl", "sslmode",
      "sslocsp", "sslprotocol", "user"};
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(m.at("host").view(), "h");
  EXPECT_EQ(m.at("logmech").view(), "JWT");
  EXPECT_EQ(m.at("cop").view(), "true");
  EXPECT_EQ(m.at("log").view(), "3");
  EXPECT_EQ(m.at("dbs_port").view(), "1025");
  EXPECT_EQ(m.at("password").view(), "p w");
  EXPECT_EQ(m.at("ostrelda_values").view(), "true");

  // The map, written as JSON, parses back to the same delegated values.
  const Secret sJson = composeConParamsJson(m);
  auto back = ParseConParams(sJson.view());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_TRUE(back->getDelegatedConParams() == m);
  EXPECT_EQ(back->M_sSSLCRC, "ALLOW");
  EXPECT_EQ(back->M_sTMode, "DEFAULT");
}

TEST(ConParams, ValidFieldDelimiter) {
  struct D {
    std::string s;
    bool b;
  };
  const D cases[] = {{",", true},         {"\t", true},       {"\xc2\xa7", true},     {"\xf0\x9f\x98\x80", true},
                     {"", false},         {"\r", false},      {"\n", false},          {"ab", false},
                     {"\xff", false},     {"\xc2", false},    {"\xef\xbf\xbd", false}, {"\xed\xa0\x80", false},
                     {"\xc0\xaf", false}, {"\xc2\xa7x", false}};
  for (const D& d : cases) EXPECT_EQ(validFieldDelimiter(d.s), d.b) << d.s;
}

TEST(ConParams, SecretKeysAnyCase) {
  for (const char* k : {"password", "PASSWORD", "LogData", "http_proxy_password", "HTTPS_PROXY_PASSWORD"}) {
    EXPECT_TRUE(isSecretConParamKey(k)) << k;
  }
  for (const char* k : {"user", "http_proxy_user", "passwords", ""}) EXPECT_FALSE(isSecretConParamKey(k)) << k;
}

}  // namespace
}  // namespace ostrelda
