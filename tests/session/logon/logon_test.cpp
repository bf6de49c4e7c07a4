// The logon's message parts, its response readers and the token exchange and
// Connect steps, driven with a scripted server and a scripted security session.
#include "driver/session/Logon.h"
#include "driver/session/StoredPassword.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "driver/protocol/CodeTables.h"
#include "driver/session/Config.h"
#include "driver/session/OstreldaConnection.h"
#include "security/Ostvsso.h"
#include "tests/session/handshake/HandshakeFixtures.h"
#include "tests/support/ConnectionTestAccess.h"

namespace ostrelda {
namespace {

using hstest::parcel;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A response message (class Response) with the given session number.
Bytes response(uint8_t uKind, std::vector<Bytes> aParcels, uint32_t uSession = 0) {
  Bytes aby(kMessageHeaderLength, 0);
  for (const Bytes& p : aParcels) aby.insert(aby.end(), p.begin(), p.end());
  // The header is written only after the parcels are appended, so the body length is known. For
  // example, parcels of 10 and 6 bytes give a body length of 16, which is the total size minus
  // kMessageHeaderLength.
  writeMessageHeader(aby, {2, uKind, uSession, 0, 0, kCharsetCodeUTF8}, uint32_t(aby.size() - kMessageHeaderLength));
  return aby;
}

Bytes ssoResp(const Bytes& abyToken) {
  // The body is four zero bytes, then the token length as a big-endian 16-bit value, then the
  // token. For example, token {9, 8} gives body {0, 0, 0, 0, 0, 2, 9, 8}.
  Bytes body = {0, 0, 0, 0, uint8_t(abyToken.size() >> 8), uint8_t(abyToken.size())};
  body.insert(body.end(), abyToken.begin(), abyToken.end());
  return parcel(PCLSSORESP, body);
}

Bytes failure(uint16_t uFlavor, uint16_t uCode, std::string_view sText) {
  // The error code goes big-endian into bytes 4 and 5. The text length goes into bytes 6 and 7,
  // with only the low byte set. "Bad user." gives a length byte of 9, followed by the nine text
  // bytes.
  Bytes body = {0, 1, 0, 0, uint8_t(uCode >> 8), uint8_t(uCode), 0, uint8_t(sText.size())};
  body.insert(body.end(), sText.begin(), sText.end());
  return parcel(uFlavor, body);
}

Bytes assignRsp(uint16_t uHostID) {
  // The body is 94 bytes and the host ID sits big-endian in its last two bytes, so 0x1234 gives
  // 0x12 and 0x34. The 20-byte body used for the malformed case stops before those bytes.
  Bytes body(94, 0);
  body[92] = uint8_t(uHostID >> 8);
  body[93] = uint8_t(uHostID);
  return parcel(PCLASSIGNRSP, body);
}

// A success body of fourteen zero bytes is enough for the Connect tests, which read nothing from
// it.
Bytes success() { return parcel(PCLSUCCESS, Bytes(14, 0)); }

// A security session that hands out scripted tokens: every GssCall records
// its input and returns the next {major, token}.
class ScriptedSecurity final : public hstest::FakeSecurity {
 public:
  struct Step {
    uint32_t uMajor;
    Bytes abyToken;
  };
  // Steps are consumed from the front, one per GssCall. Tests fill the queue before the exchange
  // starts.
  std::deque<Step> steps;
  // Holds one entry per GssCall, in call order. This includes a call that finds the script empty,
  // so a test can see that the mechanism was asked at all.
  std::vector<Bytes> inputs;

  sec::QzgssStatus GssCall(ByteView in, Bytes* pabyOut) override {
    // The input is recorded before the empty check, so a call past the end of the script still
    // counts in inputs.
    inputs.emplace_back(in.begin(), in.end());
    if (steps.empty()) return {sec::kMajorFailure, 1, Error::make("no more scripted steps")};
    Step s = steps.front();
    steps.pop_front();
    *pabyOut = s.abyToken;
    // An error is attached only when the scripted major status is a failure. Other statuses carry
    // an empty Error with minor status 0.
    return {s.uMajor, 0, s.uMajor == sec::kMajorFailure ? Error::make("scripted failure") : Error()};
  }
};

// A connection with a scripted security session, and a server that answers
// each message with the next scripted response and records what it got.
struct LogonFixture : ::testing::Test {
  std::unique_ptr<ostreldaConnection> con;
  ScriptedSecurity* pSecurity = nullptr;
  std::deque<Bytes> replies;
  std::vector<Bytes> sent;
  // Stands in for the transport. It records every message sent, then answers with the replies in
  // order. Once replies is empty it returns an error, and the tests expect runTokenExchange to
  // pass that error back unchanged.
  LogonExchange exchange = [this](ByteView abyMessage) -> Result<Bytes> {
    sent.emplace_back(abyMessage.begin(), abyMessage.end());
    if (replies.empty()) return Error::make("the server has nothing more to say");
    Bytes r = std::move(replies.front());
    replies.pop_front();
    return r;
  };

  // Each test starts with a default connection. Tests that need other parameters or a fresh state
  // call makeConnection again.
  void SetUp() override { makeConnection(ConParams{}); }
  // Replaces both the connection and its security session. sent and replies are left as they are,
  // which is why some loops clear sent themselves after calling this.
  void makeConnection(ConParams params) {
    con = std::make_unique<ostreldaConnection>(std::move(params));
    auto p = std::make_unique<ScriptedSecurity>();
    // A raw pointer is kept before ownership moves to the connection. It stays valid only while
    // con owns the security session, so it must be re-read after each makeConnection.
    pSecurity = p.get();
    con->attachSecurity(std::move(p));
  }

  // Reads byte 2 of the recorded message as its kind. This is the position the tests compare
  // against kMessageKind values.
  uint8_t kindOf(size_t i) const { return sent.at(i)[2]; }
  uint32_t requestOf(size_t i) const {
    const Bytes& m = sent.at(i);
    // Reads the request number big-endian from bytes 32 to 35 of the recorded message.
    return uint32_t(m[32]) << 24 | uint32_t(m[33]) << 16 | uint32_t(m[34]) << 8 | m[35];
  }
  // Flavor, trip number and token of the PCLSSOREQ parcel of message i.
  struct SSOReq {
    uint8_t uTrip;
    Bytes abyToken;
  };
  // Only the first PCLSSOREQ parcel is read. Its body holds the trip number in byte 1, the token
  // length in bytes 2 and 3, and then the token. For the parcel {0, 132, 0, 11, 0, 4, 0, 3, 1, 2,
  // 3}, the body is {0, 4, 0, 3, 1, 2, 3}, which gives trip 4 and token {1, 2, 3}.
  SSOReq ssoReqOf(size_t i) const {
    const std::vector<ByteView> refs = getParcelHeadersFromMessage(sent.at(i)).value();
    for (ByteView ref : refs) {
      if (cookedParcelFlavor(ref) != PCLSSOREQ) continue;
      ByteView b = constrainedParcelBody(ref);
      const size_t n = size_t(b[2]) << 8 | b[3];
      // Checks that the token length fills the body exactly. A length that disagrees shows up as a
      // test failure instead of being silently cut.
      EXPECT_EQ(b.size(), 4 + n);
      return {b[1], Bytes(b.begin() + 4, b.end())};
    }
    ADD_FAILURE() << "no SSO request parcel in message " << i;
    // Returns trip 0 and an empty token after recording the failure. The caller's comparisons then
    // fail too, instead of reading garbage.
    return {};
  }
  // Lists each parcel's flavor in message order, so the tests can check both which parcels were
  // sent and their order.
  std::vector<uint16_t> flavorsOf(size_t i) const {
    std::vector<uint16_t> v;
    const std::vector<ByteView> refs = getParcelHeadersFromMessage(sent.at(i)).value();
    for (ByteView ref : refs) v.push_back(cookedParcelFlavor(ref));
    return v;
  }
};

// ---- message parts ----

TEST(LogonParts, SSORequestParcel) {
  const Bytes token = {1, 2, 3};
  // The length field 11 counts the 4-byte parcel header, the 4-byte body prefix and the 3 token
  // bytes. The empty token on the next line gives 8.
  EXPECT_EQ(composeSSORequestParcel(4, token).value(), (Bytes{0, 132, 0, 11, 0, 4, 0, 3, 1, 2, 3}));
  EXPECT_EQ(composeSSORequestParcel(0, {}).value(), (Bytes{0, 132, 0, 8, 0, 0, 0, 0}));
  // 70000 bytes cannot fit the 16-bit token length, whose maximum is 65535. The error must name
  // the size it got.
  Result<Bytes> tooLong = composeSSORequestParcel(2, Bytes(70000, 0));
  ASSERT_FALSE(tooLong);
  EXPECT_THAT(tooLong.error().text(), HasSubstr("70000 bytes"));
}

// The token must be bounded by the parcel's own length field and body, not by how many bytes
// follow in the input.
TEST(LogonParts, SSOResponseTokenIsBoundedByItsParcel) {
  const Bytes good = ssoResp({9, 8});
  const ByteView token = ssoResponseToken(good).value();
  EXPECT_EQ(Bytes(token.begin(), token.end()), (Bytes{9, 8}));
  const struct {
    Bytes aby;
    const char* pcWhy;
  } bad[] = {
      {parcel(PCLSSORESP, {0, 0, 0, 0, 0}), "body too short for the length"},
      {parcel(PCLSSORESP, {0, 0, 0, 0, 0, 5, 1, 2}), "token length past the body"},
      {Bytes{0, 134, 0, 40, 0, 0, 0, 0, 0, 1}, "parcel length past the input"},
      {Bytes{0, 134}, "not even a header"},
  };
  // Each malformed case must fail. For example, the third case's header claims 40 bytes where only
  // 10 exist, and the second claims 5 token bytes where only 2 are present.
  for (const auto& c : bad) EXPECT_FALSE(ssoResponseToken(c.aby)) << c.pcWhy;
}

TEST(LogonParts, SessionOptionsParcel) {
  const struct {
    const char* pcTMode;
    uint8_t uWorkload;
    uint8_t by0;
    uint8_t by5;
  } cases[] = {{"ANSI", 0, 'A', 0}, {"OSTV", 0, 'T', 0}, {"DEFAULT", 1, 'D', '1'}, {"DEFAULT", 7, 'D', '1'}};
  for (const auto& c : cases) {
    EXPECT_EQ(composeSessionOptionsParcel(c.pcTMode, c.uWorkload).value(),
              (Bytes{0, 114, 0, 14, c.by0, 'N', 'N', 'D', 'E', c.by5, 0, 0, 1, 0}))
        << c.pcTMode;
  }
}

TEST(LogonParts, ConnectParcelCutsThePartitionAtAWholeCharacter) {
  ConParams p;
  // Each Ä is the two UTF-8 bytes 0xC3 0x84. The partition field is 16 bytes, so eight characters
  // fill it and the ninth is dropped whole rather than split.
  p.M_sPartition = "ÄÄÄÄÄÄÄÄÄ";  // 18 bytes: the ninth character does not fit
  p.M_uLogonSequenceNumber = 0x01020304;
  p.M_uConnectFunction = 0x0506;
  // The length 28 is the 4-byte header, the 16-byte partition, the 4-byte logon sequence number,
  // the 2-byte connect function and 2 zero bytes.
  Bytes expected = {0, 88, 0, 28};
  for (int i = 0; i < 8; ++i) expected.insert(expected.end(), {0xC3, 0x84});
  // The sequence number 0x01020304 and the function 0x0506 are written big-endian.
  expected.insert(expected.end(), {1, 2, 3, 4, 5, 6, 0, 0});
  EXPECT_EQ(composeConnectParcel(p).value(), expected);

  p.M_sPartition = "DBC/SQL";
  Bytes aby = composeConnectParcel(p).value();
  // A shorter partition is padded with spaces to the full 16 bytes.
  EXPECT_EQ(std::string(aby.begin() + 4, aby.begin() + 20), "DBC/SQL         ");
}

TEST(LogonParts, ClientDataTextCutsEachField) {
  // Host, port, user and program are joined by spaces and end with " 01 LSS".
  EXPECT_EQ(composeClientDataText("db.example.com", 42, "alice", "python3"), "db.example.com 42 alice python3 01 LSS");
  const std::string sLong(40, 'h');
  // The fields are cut to 30, 20 and 32 characters. The 'é' after 25 u's is lost because the cut
  // falls inside the u's.
  EXPECT_EQ(composeClientDataText(sLong, 7, std::string(25, 'u') + "é", std::string(40, 'p')),
            std::string(30, 'h') + " 7 " + std::string(20, 'u') + " " + std::string(32, 'p') + " 01 LSS");
}

TEST(LogonParts, DatabaseCommand) {
  ConParams p;
  config cfg;
  p.M_sDatabase = "my\"db";
  p.M_sTMode = "OSTV";
  // The embedded double quote is doubled inside the quoted name.
  EXPECT_EQ(composeDatabaseCommand(p, cfg), "DATABASE \"my\"\"db\"");
  p.M_sTMode = "ANSI";
  // ANSI mode appends "; COMMIT", while OSTV mode does not.
  EXPECT_EQ(composeDatabaseCommand(p, cfg), "DATABASE \"my\"\"db\" ; COMMIT");
  p.M_sTMode = "DEFAULT";
  // DEFAULT mode follows the server config: it gets no COMMIT until the default transaction
  // semantics are set to "A" below.
  EXPECT_EQ(composeDatabaseCommand(p, cfg), "DATABASE \"my\"\"db\"");
  cfg.M_sDefaultTransactionSemantics = "A";
  EXPECT_EQ(composeDatabaseCommand(p, cfg), "DATABASE \"my\"\"db\" ; COMMIT");
}

TEST(LogonParts, ParameterLineHidesSecrets) {
  // Each secret appears both as its own parameter and, for the proxies, as a password next to a
  // user. None of the four values may reach the log line.
  Result<ConParams> p = ParseConParams(
      R"({"host":"h","user":"u","password":"pw-secret","logdata":"ld-secret","https_proxy":"http://proxy:3128",)"
      R"("https_proxy_password":"hp-secret","http_proxy":"http://proxy:3128","http_proxy_user":"x","http_proxy_password":"xp-secret","https_proxy_user":"y"})");
  ASSERT_TRUE(p) << p.error().text();
  const std::string s = formatConParamsForLog(*p);
  for (const char* pc : {"pw-secret", "ld-secret", "hp-secret", "xp-secret"}) {
    EXPECT_THAT(s, Not(HasSubstr(pc)));
  }
  EXPECT_THAT(s, StartsWith("{M_sAccount:"));
  // The member name is still printed, with an empty value.
  EXPECT_THAT(s, HasSubstr(" M_sPassword: "));
  EXPECT_THAT(s, HasSubstr(" M_sUserName:u}"));
  EXPECT_THAT(s, HasSubstr("M_sHTTPSProxy:http://proxy:3128"));

  // A proxy value with a password but no user name passes the parameter
  // checks; the log line leaves its user information out.
  p = ParseConParams(R"({"host":"h","https_proxy":"http://:pp-secret@proxy:3128"})");
  ASSERT_TRUE(p) << p.error().text();
  // The line still shows host and port after the user information is removed.
  EXPECT_THAT(formatConParamsForLog(*p), HasSubstr(" M_sHTTPSProxy:http://proxy:3128 "));
}

// The whole line for a record where every parameter differs from its
// default: each member once, in the record's order, with its name; the URLs
// without user information; the secrets and the token name empty.
TEST(LogonParts, ParameterLineShowsEveryMemberInOrder) {
  // The expected line below shows the transforms the log applies: host and proxy trimmed, logmech
  // uppercased, proxy user information dropped, and the OIDC token and every secret emptied.
  Result<ConParams> p = ParseConParams(
      R"({"account":"acct","browser":"open PLACEHOLDER","browser_tab_timeout":"-7","browser_timeout":"60",)"
      R"("client_extra":"ce","client_kind":"K","client_osname":"os","client_stack":"st","client_vmname":"vm",)"
      R"("column_name":"true","concurrent_interval":"250","concurrent_limit":"4","connect_failure_ttl":"30",)"
      R"("connect_function":"2","connect_timeout":"5000","cop":"false","coplast":"true","database":"db",)"
      R"("dbs_port":"1026","encryptdata":"true","error_query_count":"7","error_query_interval":"100",)"
      R"("error_table_1_suffix":"_E1","error_table_2_suffix":"_E2","error_table_database":"edb",)"
      R"("fake_result_sets":"true","field_quote":"'","field_sep":";","govern":"false","host":" h ",)"
      R"("http_proxy":" http://:xp-url@p1:3128 ","http_proxy_password":"xp-secret","http_proxy_user":"xu",)"
      R"("https_port":"8443","https_proxy":"http://p2:3129","https_proxy_password":"hp-secret","https_proxy_user":"hu",)"
      R"("immediate":"false","lob_support":"false","log":"18446744073709551615","logdata":"ld-secret",)"
      R"("logon_timeout":"9","logmech":" ldap ","logon_sequence_number":"12","manage_error_tables":"false",)"
      R"("max_message_body":"65536","oidc_scope":"openid","oidc_token":"id_token","partition":"EXPORT",)"
      R"("password":"pw-secret","posixlt":"true","proxy_bypass_hosts":"*.local","request_timeout":"11",)"
      R"("runstartup":"true","sessions":"3","sip_support":"false","sp_spl":"false","sslca":"/ca.pem",)"
      R"("sslcapath":"/cas","sslcipher":"TLS_AES_128_GCM_SHA256","sslcrc":"require","sslcrl":"false",)"
      R"("sslmode":"verify-ca","sslocsp":"false","sslprotocol":"TLSv1.3","ostrelda_values":"true",)"
      R"("tmode":"ANSI","user":"u"})");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(formatConParamsForLog(*p),
            "{M_sAccount:acct M_sBrowser:open PLACEHOLDER M_nBrowserTabTimeout:-7 M_uBrowserTimeout:60 "
            "M_sClientExtra:ce M_sClientKind:K M_sClientOsName:os M_sClientStack:st M_sClientVmName:vm "
            "M_bColumnName:true M_uLCCIntervalMs:250 M_uLCCLimit:4 M_uConnectFailureTTL:30 M_uConnectFunction:2 "
            "M_uConnectTimeoutMs:5000 M_bCop:false M_bCopLast:true M_sDatabase:db M_uDbsPort:1026 "
            "M_bEncryptData:true M_uErrorQueryCount:7 M_uErrorQueryInterval:100 M_sErrorTable1Suffix:_E1 "
            "M_sErrorTable2Suffix:_E2 M_sErrorTableDatabase:edb M_bFakeResultSets:true M_sFieldQuote:' "
            "M_sFieldSeparator:; M_bGovern:false M_sHostName:h M_sHTTPProxy:http://p1:3128 M_sHTTPProxyPassword: "
            "M_sHTTPProxyUser:xu M_uHTTPSPort:8443 M_sHTTPSProxy:http://p2:3129 M_sHTTPSProxyPassword: "
            "M_sHTTPSProxyUser:hu M_bImmediate:false M_bLOBSupport:false M_uLog:18446744073709551615 M_sLogData: "
            "M_uLogonTimeout:9 M_sLogMech:LDAP M_uLogonSequenceNumber:12 M_bManageErrorTables:false "
            "M_uMaxMessageBodySize:65536 M_sOIDCScope:openid M_sOIDCToken: M_sPartition:EXPORT M_sPassword: "
            "M_bPOSIXlt:true M_sProxyBypassHosts:*.local M_uRequestTimeout:11 M_bRunStartup:true M_uSessions:3 "
            "M_bSIPSupport:false M_bSaveSPL:false M_sSSLCAFile:/ca.pem M_sSSLCAPath:/cas "
            "M_sSSLCipher:TLS_AES_128_GCM_SHA256 M_sSSLCRC:require M_bSSLCRL:false M_sSSLMode:verify-ca "
            "M_bSSLOCSP:false M_sSSLProtocol:TLSv1.3 M_bOstreldaValues:true M_sTMode:ANSI M_sUserName:u}");
}

// ---- logon steps ----

TEST_F(LogonFixture, DecryptPassLeavesPlainTextAndNamesOnlyTheFileItCannotRead) {
  // Text without the encrypted-password form comes back as it was.
  EXPECT_EQ(DecryptPass(*con, "plain", true).value().view(), "plain");
  // The encrypted form names key and password files. The error must name the file that failed
  // without repeating the text before the form.
  Result<Secret> r = DecryptPass(*con, "x-secret ENCRYPTED_PASSWORD(file:/nonexistent/k,file:/nonexistent/p)", false);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("Unable to load properties file /nonexistent/k"));
  EXPECT_THAT(r.error().text(), Not(HasSubstr("x-secret")));
}

TEST_F(LogonFixture, AssignResponseGivesSessionNumberAndHostID) {
  // The session number comes from the message header (777) and the host ID from the parcel body.
  ASSERT_FALSE(parseAssignResponse(*con, response(kMessageKindAssign, {assignRsp(0x1234)}, 777)));
  EXPECT_EQ(con->sessionNumber(), 777u);
  EXPECT_EQ(con->logonFacts().uHostID, 0x1234);
  // A 20-byte assign parcel is too short to reach the host ID and must be reported as malformed.
  Error err = parseAssignResponse(*con, response(kMessageKindAssign, {parcel(PCLASSIGNRSP, Bytes(20, 0))}, 5));
  EXPECT_THAT(err.text(), HasSubstr("malformed Assign response"));
}

TEST_F(LogonFixture, MechanismCompleteAfterItsFirstCallSendsNoSSOMessage) {
  // The mechanism completes on its first call, so its token rides in the Assign message and no SSO
  // message follows. The server's empty SSO response is not passed back to the mechanism.
  pSecurity->steps = {{sec::kMajorComplete, {7, 7}}};
  replies = {response(kMessageKindAssign, {assignRsp(1), ssoResp({})}, 1000)};
  ASSERT_FALSE(runTokenExchange(*con, exchange));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(kindOf(0), kMessageKindAssign);
  EXPECT_EQ(flavorsOf(0), (std::vector<uint16_t>{PCLASSIGN, PCLSSOREQ}));
  EXPECT_EQ(ssoReqOf(0).uTrip, 0);
  EXPECT_EQ(ssoReqOf(0).abyToken, (Bytes{7, 7}));
  EXPECT_EQ(con->sessionNumber(), 1000u);
}

TEST_F(LogonFixture, AssignResponseWithoutSSOResponseFailsEvenWhenComplete) {
  pSecurity->steps = {{sec::kMajorComplete, {7}}};
  // The Assign response has no SSO response parcel, and this fails even though the mechanism
  // already reports completion.
  replies = {response(kMessageKindAssign, {assignRsp(1)}, 1000)};
  Error err = runTokenExchange(*con, exchange);
  // The error begins with the version tag and carries the session number taken from the Assign
  // response.
  EXPECT_THAT(err.text(), StartsWith("[Version "));
  EXPECT_THAT(err.text(), HasSubstr("[Session 1000] [Ostrelda SQL Driver] The Ostrelda Database did not provide the "
                                    "expected SSO Response parcel"));
}

TEST_F(LogonFixture, SSORoundsCarryTripNumbersAndPassTokensThrough) {
  pSecurity->steps = {{sec::kMajorContinueNeeded, {1}},
                      {sec::kMajorContinueNeeded, {2}},
                      {sec::kMajorContinueNeeded, {3}},
                      {sec::kMajorComplete, {4}}};
  // Four replies answer four messages. The second reply holds two SSO responses, and only the
  // last, {0xB2}, reaches the mechanism.
  replies = {response(kMessageKindAssign, {assignRsp(1), ssoResp({0xA1})}, 9),
             response(kMessageKindSSO, {ssoResp({0xB1}), ssoResp({0xB2})}, 9),  // the last one counts
             response(kMessageKindSSO, {ssoResp({0xC1})}, 9),
             response(kMessageKindSSO, {ssoResp({0xD1})}, 9)};
  ASSERT_FALSE(runTokenExchange(*con, exchange));
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(kindOf(1), kMessageKindSSO);
  // Trip numbers go up by 2 per message, starting at 0 in the Assign message.
  EXPECT_EQ((std::vector<uint8_t>{ssoReqOf(0).uTrip, ssoReqOf(1).uTrip, ssoReqOf(2).uTrip, ssoReqOf(3).uTrip}),
            (std::vector<uint8_t>{0, 2, 4, 6}));
  EXPECT_EQ(ssoReqOf(3).abyToken, (Bytes{4}));
  // The first call gets an empty input, and each later call gets the token from the previous
  // reply.
  EXPECT_EQ(pSecurity->inputs, (std::vector<Bytes>{{}, {0xA1}, {0xB2}, {0xC1}}));
  // Every logon message carries request number 0.
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(requestOf(i), 0u) << i;
}

TEST_F(LogonFixture, EmptyTokenWithoutCompletionEndsTheRounds) {
  // The second call asks to continue but yields an empty token, so no SSO message is sent and the
  // exchange ends without error.
  pSecurity->steps = {{sec::kMajorContinueNeeded, {1}}, {sec::kMajorContinueNeeded, {}}};
  replies = {response(kMessageKindAssign, {assignRsp(1), ssoResp({0xA1})}, 9)};
  ASSERT_FALSE(runTokenExchange(*con, exchange));
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(LogonFixture, FailureAndErrorParcels) {
  // Assign: a FAILURE or an ERROR parcel ends the logon with the database error.
  for (uint16_t uFlavor : {PCLFAILURE, PCLERROR}) {
    makeConnection(ConParams{});
    pSecurity->steps = {{sec::kMajorContinueNeeded, {1}}};
    // The failure parcel comes before the SSO response, and the database error wins over the
    // token.
    replies = {response(kMessageKindAssign, {assignRsp(1), failure(uFlavor, 8017, "Bad user."), ssoResp({1})}, 55)};
    EXPECT_THAT(runTokenExchange(*con, exchange).text(),
                HasSubstr("[Session 55] [Ostrelda Database] [Error 8017] Bad user."));
  }
  // SSO: an ERROR parcel is not examined, a FAILURE parcel is.
  makeConnection(ConParams{});
  pSecurity->steps = {{sec::kMajorContinueNeeded, {1}}, {sec::kMajorContinueNeeded, {2}}, {sec::kMajorComplete, {}}};
  // The ERROR parcel in an SSO reply is skipped, the token {2} is used and the third call
  // completes.
  replies = {response(kMessageKindAssign, {assignRsp(1), ssoResp({1})}, 5),
             response(kMessageKindSSO, {failure(PCLERROR, 1, "ignored"), ssoResp({2})}, 5)};
  EXPECT_FALSE(runTokenExchange(*con, exchange));
  makeConnection(ConParams{});
  pSecurity->steps = {{sec::kMajorContinueNeeded, {1}}, {sec::kMajorContinueNeeded, {2}}};
  replies = {response(kMessageKindAssign, {assignRsp(1), ssoResp({1})}, 5),
             response(kMessageKindSSO, {ssoResp({2}), failure(PCLFAILURE, 3032, "Gone.")}, 5)};
  EXPECT_THAT(runTokenExchange(*con, exchange).text(), HasSubstr("[Error 3032] Gone."));
}

TEST_F(LogonFixture, MalformedResponsesAndMechanismFailuresEndTheExchange) {
  // A token length beyond its parcel.
  pSecurity->steps = {{sec::kMajorContinueNeeded, {1}}};
  // The token length 0x7FFF goes far past the one token byte present.
  replies = {response(kMessageKindAssign, {assignRsp(1), parcel(PCLSSORESP, {0, 0, 0, 0, 0x7F, 0xFF, 1})}, 5)};
  EXPECT_THAT(runTokenExchange(*con, exchange).text(), HasSubstr("malformed Assign response"));
  // A parcel length beyond the message body.
  makeConnection(ConParams{});
  pSecurity->steps = {{sec::kMajorContinueNeeded, {1}}};
  Bytes bad = response(kMessageKindAssign, {assignRsp(1), ssoResp({1})}, 5);
  // Raises the high byte of the first parcel's length field so that the parcel runs past the
  // message body.
  bad[kMessageHeaderLength + 2] = 0x7F;
  replies = {bad};
  EXPECT_THAT(runTokenExchange(*con, exchange).text(), HasSubstr("malformed Assign response"));
  // The mechanism refuses the server's token.
  makeConnection(ConParams{});
  pSecurity->steps = {{sec::kMajorContinueNeeded, {1}}, {sec::kMajorFailure, {}}};
  replies = {response(kMessageKindAssign, {assignRsp(1), ssoResp({1})}, 5)};
  // The mechanism's own error text is returned unchanged.
  EXPECT_EQ(runTokenExchange(*con, exchange).text(), "scripted failure");
  // The transport fails: its error comes back unchanged.
  makeConnection(ConParams{});
  pSecurity->steps = {{sec::kMajorContinueNeeded, {1}}};
  // No replies are scripted, so the first exchange call fails with the transport's error.
  EXPECT_EQ(runTokenExchange(*con, exchange).text(), "the server has nothing more to say");
}

TEST_F(LogonFixture, ConnectParcelsFollowTheClientAttributesSupport) {
  const struct {
    uint8_t uSupport;
    std::vector<uint16_t> flavors;
  } cases[] = {
      {0, {PCLLOGON, PCLSESSOPT, PCLCONNECT, PCLDATA}},
      {1, {PCLLOGON, PCLSESSOPT, PCLCONNECT, PCLDATA, PCLCLIENTATTRIBUTES}},
      {2, {PCLLOGON, PCLSESSOPT, PCLCONNECT, PCLCLIENTATTRIBUTES}},
  };
  for (const auto& c : cases) {
    makeConnection(ConParams{});
    sent.clear();
    // The server config is set after makeConnection, which replaces the connection and its config,
    // and before runConnect.
    ConnectionTestAccess::serverConfig(*con).M_uClientAttributesParcelSupport = c.uSupport;
    replies = {response(kMessageKindConnect, {success()}, 5)};
    ASSERT_FALSE(runConnect(*con, exchange, "\"u\",\"p\""));
    EXPECT_EQ(flavorsOf(0), c.flavors) << int(c.uSupport);
    EXPECT_EQ(kindOf(0), kMessageKindConnect);
    EXPECT_TRUE(con->loggedOn());
  }
}

TEST_F(LogonFixture, ConnectTakesRequestNumberZeroAndReadsLSNAndSecurityPolicy) {
  ConParams p;
  p.M_uLogonSequenceNumber = 11;
  makeConnection(p.clone());
  // The LSN body {0, 0, 0x12, 0x34} gives 0x1234. The policy body's first two bytes set the two
  // required flags, and its last four bytes read big-endian give level 9.
  replies = {response(kMessageKindConnect,
                      {success(), parcel(PCLLSN, {0, 0, 0x12, 0x34}),
                       parcel(PCLSECURITYPOLICY, {1, 1, 0xEE, 0xEE, 0, 0, 0, 9})},
                      5)};
  ASSERT_FALSE(runConnect(*con, exchange, "cred"));
  EXPECT_EQ(requestOf(0), 0u);
  // Connect uses request number 0 and leaves the counter at 1 for the first request after logon.
  EXPECT_EQ(ConnectionTestAccess::currentRequestNumber(*con), 1u);
  EXPECT_EQ(con->logonSequenceNumber(), 0x1234u);
  EXPECT_EQ(con->logonFacts().uSecurityRequired, 1);
  EXPECT_EQ(con->logonFacts().uConfidentialityRequired, 1);
  EXPECT_EQ(con->logonFacts().uSecurityLevel, 9u);

  // Without an LSN parcel the parameter stays; a short policy parcel is malformed.
  makeConnection(p.clone());
  // The policy parcel has only two body bytes, so the level cannot be read.
  replies = {response(kMessageKindConnect, {success(), parcel(PCLSECURITYPOLICY, {1, 1})}, 5)};
  Error err = runConnect(*con, exchange, "cred");
  EXPECT_THAT(err.text(), HasSubstr("malformed Connect response"));
  // The sequence number stays at the parameter's 11, and the session is not marked logged on.
  EXPECT_EQ(con->logonSequenceNumber(), 11u);
  EXPECT_FALSE(con->loggedOn());

  // A parcel whose length is below its own header holds no body: nothing is
  // read past the four bytes given.
  const Bytes abyShortLSN = {0, PCLLSN, 0, 2};
  EXPECT_THAT(processLSNParcel(*con, abyShortLSN).text(), HasSubstr("malformed Connect response"));
  EXPECT_THAT(processSecurityPolicyParcel(*con, abyShortLSN).text(), HasSubstr("malformed Connect response"));
}

TEST_F(LogonFixture, ConnectFailureIsTheDatabaseError) {
  // No Assign came first, so the error reports session 0.
  replies = {response(kMessageKindConnect, {failure(PCLFAILURE, 8017, "The user name or password is not valid.")}, 5)};
  Error err = runConnect(*con, exchange, "cred");
  EXPECT_THAT(err.text(), StartsWith("[Version "));
  EXPECT_THAT(err.text(), HasSubstr("[Session 0] [Ostrelda Database] [Error 8017] The user name or password"));
  EXPECT_FALSE(con->loggedOn());
}

TEST_F(LogonFixture, MissingCredentialsFailBeforeAnyMessage) {
  const struct {
    const char* pcMech;
    const char* pcUser;
    const char* pcPassword;
    const char* pcLogData;
    // Cases that fail must do so before any message is sent.
    const char* pcExpected;  // null: proceeds to the token exchange
  } cases[] = {
      {"QZ2", "u", "", "", "[Error 544] QZ2 logon mechanism requires username and password"},
      {"QZ2", "", "p", "", "[Error 544]"},
      {"LDAP", "", "", "", "[Error 545] LDAP logon mechanism requires username and password, or logdata"},
      {"LDAP", "", "", "user=x", nullptr},
  };
  for (const auto& c : cases) {
    ConParams p;
    p.M_sLogMech = c.pcMech;
    p.M_sUserName = c.pcUser;
    p.M_sPassword = Secret(c.pcPassword);
    p.M_sLogData = Secret(c.pcLogData);
    // Each case gets a fresh connection, and sent is cleared because makeConnection leaves it as
    // it was.
    makeConnection(p.clone());
    sent.clear();
    Error err = logonConfiguredConnection(*con, exchange);
    if (c.pcExpected) {
      EXPECT_THAT(err.text(), HasSubstr(c.pcExpected)) << c.pcMech;
      EXPECT_TRUE(sent.empty());
    } else {
      // With no steps scripted, the first GssCall fails. The one recorded input shows that the
      // credential checks passed and the exchange began.
      EXPECT_EQ(pSecurity->inputs.size(), 1u) << "GssInit passed, the exchange began";
    }
  }
}

}  // namespace
}  // namespace ostrelda
