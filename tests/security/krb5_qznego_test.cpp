// The KRB5 mechanism (token headers, states, logon data, the load of the
// GSS-API library) and the QZNEGO mechanism, against the stand-in GSS-API
// library of stub/gss_stub.c, which the tests load through the library
// variable as a host would.
#include <dlfcn.h>
#include <stdlib.h>

#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "security/Gssp2Gss.h"
#include "security/Gssp2Qznego.h"
#include "security/Mechanisms.h"
#include "security/QzgssShim.h"
#include "tests/security/TestLogger.h"

namespace ostrelda::sec {
namespace {

using ::testing::HasSubstr;
using testing::CaptureLogger;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string textOf(ByteView b) { return std::string(b.begin(), b.end()); }

// gtest's ASSERT cannot be used in a function that returns a value, so a failed build is only
// flagged with EXPECT.
Bytes header(uint8_t type, uint8_t byteVar, uint32_t len, uint32_t caps) {
  Bytes h;
  EXPECT_EQ(gssIntBuildTokenHdr(nullptr, type, byteVar, 0xFF, len, caps, &h).Major, 0u);
  return h;
}

// A type-1 header carrying the token's length, then the token bytes. For example, "AP-REQ" gives
// 16 header bytes followed by 6 token bytes.
Bytes serverToken(uint8_t byteVar, uint32_t caps, std::string_view token) {
  Bytes out = header(1, byteVar, static_cast<uint32_t>(token.size()), caps);
  out.insert(out.end(), token.begin(), token.end());
  return out;
}

// The stub's steering functions, found in the library the shim loaded.
struct Stub {
  void (*setMode)(int);
  uint32_t (*lastReqFlags)();
  const char* (*lastCredName)();
  const char* (*lastTarget)();
  int (*liveObjects)();
};

class GssStubTest : public ::testing::Test {
 protected:
  // Points the library variable at the stub and configures once for the whole suite. The same file
  // is then opened again to look up its control functions by name.
  static void SetUpTestSuite() {
    ASSERT_EQ(setenv(kGssLibraryVariable, OST_GSS_STUB, 1), 0);
    ASSERT_EQ(gssConfigureLibrary(nullptr).Major, 0u);
    void* h = dlopen(OST_GSS_STUB, RTLD_NOW);
    ASSERT_NE(h, nullptr);
    s_stub.setMode = reinterpret_cast<void (*)(int)>(dlsym(h, "stub_gss_set_mode"));
    s_stub.lastReqFlags = reinterpret_cast<uint32_t (*)()>(dlsym(h, "stub_gss_last_req_flags"));
    s_stub.lastCredName = reinterpret_cast<const char* (*)()>(dlsym(h, "stub_gss_last_cred_name"));
    s_stub.lastTarget = reinterpret_cast<const char* (*)()>(dlsym(h, "stub_gss_last_target"));
    s_stub.liveObjects = reinterpret_cast<int (*)()>(dlsym(h, "stub_gss_live_objects"));
  }
  // Each test starts in mode 0, since an earlier test may have switched modes.
  void SetUp() override { s_stub.setMode(0); }

  std::unique_ptr<gssSecContext> krb5() { return std::make_unique<gssSecContext>(&log, krb5MechInfo()); }

  // One initiator step toward a fixed target. The flag and time outputs are discarded, and the
  // trailer flag is passed back only when asked for.
  QzgssStatus step(gssp& ctx, ByteView in, Bytes* pOut, bool* pbTrailer = nullptr) {
    uint32_t uFlags = 0, uTime = 0;
    bool bTrailer = false;
    QzgssStatus st = ctx.gsspInitSecContext("OSTRELDA/db.example", in, &uFlags, &uTime, &bTrailer, pOut);
    if (pbTrailer) *pbTrailer = bTrailer;
    return st;
  }

  QzgssStatus acquire(gssp& ctx, const std::string& name) {
    uint32_t uTime = 0;
    return ctx.gsspAcquireCred("KRB5", kCredInitiate, name, &uTime);
  }

  static Stub s_stub;
  CaptureLogger log;
};
Stub GssStubTest::s_stub{};

TEST(Krb5Header, LayoutAndReading) {
  // Pinned byte layout: the length goes big-endian into bytes 4 to 7 (0x0102 becomes 1, 2).
  // Capabilities 2 appear at byte 12 of the type-1 header, while 0xFF leaves those bytes zero in
  // the type-3 one.
  EXPECT_EQ(header(1, 1, 0x0102, 2), (Bytes{2, 1, 1, 0, 0, 0, 1, 2, 3, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(header(3, 0xFF, 7, 0xFF), (Bytes{2, 3, 0xFF, 0, 0, 0, 0, 7, 3, 0, 0, 0, 0, 0, 0, 0}));
  Bytes h;
  gssIntBuildTokenHdr(nullptr, 1, 2, 1, 0, 0, &h);
  EXPECT_EQ(h[8], 7);  // confidentiality asked for

  gssV2TokenHeader hdr;
  Bytes ok = header(1, 4, 9, 2);
  ASSERT_EQ(gssIntRetrieveHeader(nullptr, ok, &hdr).Major, 0u);
  EXPECT_EQ(hdr.ByteVar, 4);
  EXPECT_EQ(hdr.MsgLength, 9u);
  EXPECT_EQ(hdr.Capabilities, 2u);
  // 15 bytes is one short of a header and is refused. A version byte of 1 gets its own minor code.
  QzgssStatus st = gssIntRetrieveHeader(nullptr, ByteView(ok).first(15), &hdr);
  EXPECT_EQ(st.Major, 0xD0000u);
  EXPECT_EQ(st.Minor, 0xE30002C2u);
  ok[0] = 1;
  st = gssIntRetrieveHeader(nullptr, ok, &hdr);
  EXPECT_EQ(st.Minor, 0xE30002DCu);
}

TEST(GssLoad, AHandleCountsOnlyWithTheGssFunctions) {
  void* h = nullptr;
  // An unopenable path leaves the handle null. The error text carries the loader's own message.
  QzgssStatus st = gssIntOpenLibrary("/nonexistent/libgss-missing.so", &h);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(st.Major, 0xD0000u);
  EXPECT_EQ(st.Minor, 0xA100012Bu);
  EXPECT_THAT(st.Err.text(), HasSubstr("This mechanism has failed to initialize properly and will be disabled."));
  EXPECT_THAT(st.Err.text(),
              HasSubstr("Caused by ConfigureWarning: gssp2gss: /nonexistent/libgss-missing.so: cannot open shared "
                        "object file: No such file or directory"));
  // A library that loads but is no GSS-API library does not count.
  st = gssIntOpenLibrary("libc.so.6", &h);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(st.Minor, 0xA100012Bu);
  EXPECT_THAT(st.Err.text(), HasSubstr("libc.so.6: the library provides no gss_init_sec_context"));
  st = gssIntOpenLibrary(OST_GSS_STUB, &h);
  EXPECT_EQ(st.Major, 0u);
  EXPECT_NE(h, nullptr);
}

TEST_F(GssStubTest, LaterConfiguresLoadNothingAndSucceed) {
  // SetUpTestSuite already configured the library, so this call reports success with a non-zero
  // minor code and no error.
  QzgssStatus st = krb5()->gsspConfigure();
  EXPECT_EQ(st.Major, 0u);
  EXPECT_EQ(st.Minor, 0x230002BCu);
  EXPECT_FALSE(st.Err);
}

TEST_F(GssStubTest, ExchangeWithLogonDataEstablishesAfterTheLibraryCompletes) {
  auto ctx = krb5();
  // The name is split. "usr1@sales" becomes the credential with its realm upper-cased, and
  // "user=dbusr" is kept as pending logon data with a trailing space.
  ASSERT_EQ(acquire(*ctx, "usr1@sales user=dbusr").Major, 0u);
  EXPECT_STREQ(s_stub.lastCredName(), "usr1@SALES");
  EXPECT_EQ(ctx->pendingLogdata(), "user=dbusr ");

  Bytes out;
  bool bTrailer = false;
  QzgssStatus st = step(*ctx, {}, &out, &bTrailer);
  // Major 1 is the continue status: the first token is out and a reply is needed.
  ASSERT_EQ(st.Major, 1u);
  EXPECT_TRUE(bTrailer);
  EXPECT_EQ(out, serverToken(1, 2, "AP-REQ"));
  EXPECT_STREQ(s_stub.lastTarget(), "OSTRELDA/db.example");
  // Delegation only where the realm allows it: the policy flag, never the plain one.
  EXPECT_EQ(s_stub.lastReqFlags(), 0x803Eu);
  EXPECT_FALSE(ctx->gsspIsEstablished());

  st = step(*ctx, serverToken(1, 2, "AP-REP"), &out, &bTrailer);
  ASSERT_EQ(st.Major, 0u) << st.Err.text();
  EXPECT_FALSE(bTrailer);
  EXPECT_TRUE(ctx->gsspIsEstablished());
  // Logon-data token: header (ByteVar 5) around a per-message token of the properties.
  ASSERT_EQ(out.size(), 16u + 16u + 2u + 11u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), header(1, 5, 29, 0));
  EXPECT_EQ(Bytes(out.begin() + 16, out.begin() + 32), header(3, 0xFF, 13, 0));
  EXPECT_EQ(textOf(ByteView(out).subspan(32)), "WCuser=dbusr ");

  // Established and no input: success without output.
  st = step(*ctx, {}, &out);
  EXPECT_EQ(st.Major, 0u);
  EXPECT_TRUE(out.empty());

  // Per-message protection round trip, and its refusals.
  int nConf = 0;
  uint32_t uQop = 9;
  Bytes wrapped, plain;
  // Asks for confidentiality. Unwrap must report qop 0, replacing the preset 9.
  ASSERT_EQ(ctx->gsspWrap(1, 0, bytesOf("hello"), &nConf, &wrapped).Major, 0u);
  EXPECT_EQ(nConf, 1);
  ASSERT_EQ(ctx->gsspUnwrap(wrapped, &nConf, &uQop, &plain).Major, 0u);
  EXPECT_EQ(textOf(plain), "hello");
  EXPECT_EQ(uQop, 0u);
  // 15 bytes is short of a header, 20 bytes gets past the header check with minor 0, and empty
  // input has its own code.
  EXPECT_EQ(ctx->gsspUnwrap(ByteView(wrapped).first(15), &nConf, &uQop, &plain).Minor, 0xE30002C2u);
  EXPECT_EQ(ctx->gsspUnwrap(ByteView(wrapped).first(20), &nConf, &uQop, &plain).Minor, 0u);
  EXPECT_EQ(ctx->gsspUnwrap({}, &nConf, &uQop, &plain).Minor, 0xE30002C1u);

  // After cleanup, the stub must hold no live objects, and the logon user name must never have
  // reached the log.
  ctx->gsspDeleteContext();
  ctx->gsspReleaseCred();
  ctx->gsspDeleteContext();  // twice does nothing
  ctx.reset();
  EXPECT_EQ(s_stub.liveObjects(), 0);
  EXPECT_THAT(log.all(), ::testing::Not(HasSubstr("dbusr")));
}

TEST_F(GssStubTest, RefusalsOfTheContextSteps) {
  struct Case {
    const char* pcName;
    std::string sCred;
    int nMode;
    Bytes reply;
    uint32_t uMajor;
    uint32_t uMinor;
  };
  const Case cases[] = {
      // The database claims completion before its AP-REP was checked.
      {"early completion", "usr1", 0, serverToken(4, 0, ""), 0xD0000, 0xE30002C0},
      // The library completes without mutual authentication.
      {"no mutual authentication", "usr1", 1, serverToken(1, 0, "AP-REP"), 0xD0000, 0xE30002C0},
      {"properties but no logon-data capability", "usr1 user=u", 0, serverToken(1, 0, "AP-REP"), 0xD0000, 0xE30002F9},
      {"defective token", "usr1", 0, serverToken(1, 2, "garbage"), 0xD0000, 5},
      {"old version", "usr1", 0, Bytes{1, 1, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}, 0xD0000, 0xE30002DC},
      {"empty later input", "usr1", 0, Bytes{}, 0x90000, 0xE30002C0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pcName);
    // The mode is set per case, because SetUp resets it only between tests, not between loop
    // iterations.
    s_stub.setMode(c.nMode);
    auto ctx = krb5();
    ASSERT_EQ(acquire(*ctx, c.sCred).Major, 0u);
    Bytes out;
    ASSERT_EQ(step(*ctx, {}, &out).Major, 1u);
    QzgssStatus st = step(*ctx, c.reply, &out);
    EXPECT_EQ(st.Major, c.uMajor);
    EXPECT_EQ(st.Minor, c.uMinor);
    EXPECT_FALSE(ctx->gsspIsEstablished());
  }
}

TEST_F(GssStubTest, PlainDatabaseCompletesWithoutLogonData) {
  auto ctx = krb5();
  ASSERT_EQ(acquire(*ctx, "").Major, 0u);
  // An empty name hands the library an empty credential name.
  EXPECT_STREQ(s_stub.lastCredName(), "");  // the library's default credential
  Bytes out;
  ASSERT_EQ(step(*ctx, {}, &out).Major, 1u);
  // A reply with ByteVar 1 and no capabilities completes at once with no output, as there is no
  // logon data to send.
  ASSERT_EQ(step(*ctx, serverToken(1, 0, "AP-REP"), &out).Major, 0u);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(ctx->gsspIsEstablished());

  // A database that confirms completion in a later token: accepted once the
  // library has completed the context.
  ctx = krb5();
  ASSERT_EQ(acquire(*ctx, "").Major, 0u);
  ASSERT_EQ(step(*ctx, {}, &out).Major, 1u);
  // ByteVar 2 leaves the context unestablished until the ByteVar 4 token arrives.
  ASSERT_EQ(step(*ctx, serverToken(2, 0, "AP-REP"), &out).Major, 0u);
  EXPECT_FALSE(ctx->gsspIsEstablished());
  EXPECT_EQ(step(*ctx, serverToken(4, 0, ""), &out).Major, 0u);
  EXPECT_TRUE(ctx->gsspIsEstablished());
}

TEST_F(GssStubTest, AFunctionTheLibraryLacksAnswersUnavailable) {
  auto ctx = krb5();
  ASSERT_EQ(acquire(*ctx, "usr1").Major, 0u);
  Bytes out;
  ASSERT_EQ(step(*ctx, {}, &out).Major, 1u);
  ASSERT_EQ(step(*ctx, serverToken(1, 0, "AP-REP"), &out).Major, 0u);
  // The global pointer is restored right after the one call, before any check could end the test,
  // so later tests still see the real function.
  const qzgss_wrap_fn saved = fp_gss_wrap;
  fp_gss_wrap = nullptr;
  int nConf = 0;
  QzgssStatus st = ctx->gsspWrap(1, 0, bytesOf("x"), &nConf, &out);
  fp_gss_wrap = saved;
  EXPECT_EQ(st.Major, 0x00100000u);
  EXPECT_EQ(st.Minor, 0xE1000067u);
  EXPECT_TRUE(out.empty());
}

TEST_F(GssStubTest, CredentialNames) {
  struct Case {
    std::string sName;
    uint32_t uMinor;
    std::string sPrincipal;
  };
  // A quoted name with "@@" yields the principal usr1. password= and authcid= give 0x10, while a
  // role key or an unknown principal give another code. The principal is checked only where one is
  // expected.
  for (const Case& c : {Case{"usr1", 0, "usr1"}, Case{"\"usr1@@pw\"", 0, "usr1"},
                        Case{"usr1 password=x", 0x10, ""}, Case{"authcid=a", 0x10, ""},
                        Case{"usr1 role=x", 0xE30002CA, ""}, Case{"nobody", 0xE30002CA, "nobody"}}) {
    SCOPED_TRACE(c.sName);
    auto ctx = krb5();
    QzgssStatus st = acquire(*ctx, c.sName);
    EXPECT_EQ(st.Minor, c.uMinor);
    if (!c.sPrincipal.empty()) {
      EXPECT_EQ(s_stub.lastCredName(), c.sPrincipal);
    }
  }
  auto ctx = krb5();
  int nConf = 0;
  Bytes out;
  // Wrap on a context with no credential and no exchange is refused with its own major code.
  EXPECT_EQ(ctx->gsspWrap(1, 0, bytesOf("x"), &nConf, &out).Major, 0x1080000u);
}

// ---- QZNEGO ----

TEST(QznegoNames, AuthenticationIdNeverCarriesQuotesOrPassword) {
  struct Case {
    std::string sName, sAuth, sUser, sProfile;
  };
  // Doubled quotes inside a quoted name become one quote ("al""ice" gives al"ice). Text after "@@"
  // is dropped, and an empty user= value leaves the user ID empty.
  for (const Case& c : {Case{"\"usr1@@pw\"", "usr1", "", ""}, Case{"usr1@@pw", "usr1", "", ""},
                        Case{"\"al\"\"ice@@p\\@w\" user=u2", "al\"ice", "u2", ""}, Case{"authcid=usr2", "usr2", "", ""}, Case{"authcid=usr2@@pw", "usr2", "", ""},
                        Case{"user=usr3", "", "usr3", ""}, Case{"", "", "", ""},
                        Case{"user='usr one' profile=p1", "", "'usr one'", "p1"}, Case{"x user=", "x", "", ""},
                        Case{"password=pw", "", "", ""}, Case{"usr1 other", "usr1 other", "", ""},
                        // Keys inside the password or inside a quoted value are never read.
                        Case{"\"usr1@@Cc3 authcid=Tail8SECRETy\"", "usr1", "", ""},
                        Case{"\"usr1@@a user=SECRET1\" profile=p1", "usr1", "", "p1"},
                        Case{"\"usr1@@b profile=SECRET2 x\" user=u9", "usr1", "u9", ""},
                        Case{"\"usr1@@c \"\"authcid=SECRET3\"", "usr1", "", ""},
                        Case{"usr1@@d=user=SECRET4", "usr1", "", ""},
                        Case{"usr1 password=\"e user=SECRET5\" profile=p2", "usr1", "", "p2"},
                        Case{"usr1 password=\"f authcid=SECRET6", "usr1", "", ""},
                        Case{"\"usr1@@g user=SECRET7", "usr1", "", ""}}) {
    SCOPED_TRACE(c.sName);
    qznegoNames n = qznegoIntProcessNames(c.sName);
    EXPECT_EQ(n.sAuthID, c.sAuth);
    EXPECT_EQ(n.sUserID, c.sUser);
    EXPECT_EQ(n.sProfileID, c.sProfile);
  }
}

// The entries of a first token, by mechanism name.
std::map<std::string, negMech> offeredEntries(const Bytes& token, std::vector<asn1Value>* pKeep) {
  // pKeep receives the parsed tree, owned by the caller while the map is used. readASN1Values is
  // expected to return false here, and each entry is keyed by its mechanism name.
  std::map<std::string, negMech> out;
  EXPECT_FALSE(readASN1Values(token, pKeep));
  for (const asn1Value& v : (*pKeep)[0].children[0].children) {
    negMech m;
    EXPECT_EQ(m.decodeNegMech(v).Major, 0u);
    out.emplace(m.getNegMechOidName(), std::move(m));
  }
  return out;
}

Bytes response(int nState, const ObjectIdentifier* pSelected, const std::string& sOid, int nEntryState,
               const Bytes& token) {
  negTokenResp r;
  r.m_nNegState = nState;
  if (pSelected) {
    r.m_bIsNegMechSelected = true;
    r.m_negMechSelected = *pSelected;
  }
  negMech m;
  // A mechanism name not found in gMechanisms gets the OID 1.2.3.
  m.setMechType(gMechanisms().count(sOid) ? gMechanisms().at(sOid)->mechOid : ObjectIdentifier{1, 2, 3});
  m.setNegMechState(nEntryState);
  m.setMechToken(token);
  // The answer always carries exactly one mechanism entry, whatever the overall state.
  r.m_negMechHashTable->put("x", std::move(m));
  return r.encodeNegTokenResp();
}

TEST_F(GssStubTest, QznegoSingleSignOnOffersOnlyKrb5AndFollowsTheSelection) {
  qznegoSecContext ctx(&log, qznegoMechInfo());
  ASSERT_EQ(acquire(ctx, "").Major, 0u);
  Bytes out;
  bool bTrailer = false;
  // With an empty name, the context runs single sign-on: KRB5 is offered as available with its own
  // first token, QZ2 is marked SSO required, and LDAP is left out.
  QzgssStatus st = step(ctx, {}, &out, &bTrailer);
  ASSERT_EQ(st.Major, 1u) << st.Err.text();
  EXPECT_EQ(st.Minor, 0x230003E9u);
  EXPECT_TRUE(bTrailer);
  EXPECT_TRUE(ctx.isSSO());
  std::vector<asn1Value> keep;
  auto entries = offeredEntries(out, &keep);
  ASSERT_EQ(entries.count("KRB5"), 1u);
  EXPECT_EQ(entries["KRB5"].m_nMechState, kNegMechAvailable);
  EXPECT_EQ(entries["KRB5"].m_abyMechToken, serverToken(1, 2, "AP-REQ"));
  ASSERT_EQ(entries.count("QZ2"), 1u);
  EXPECT_EQ(entries["QZ2"].m_nMechReason, kReasonSsoRequired);
  EXPECT_EQ(entries.count("LDAP"), 0u);

  // Wrap before a selection is refused.
  int nConf = 0;
  EXPECT_EQ(ctx.gsspWrap(1, 0, bytesOf("x"), &nConf, &out).Minor, 0xE30003FFu);

  const ObjectIdentifier krb5Oid = krb5MechInfo().mechOid;
  // A Completed answer that selects KRB5 and carries its AP-REP establishes the context. Later
  // wraps then go through the selected KRB5 context.
  st = step(ctx, response(kNegCompleted, &krb5Oid, "KRB5", kNegMechAvailable, serverToken(1, 0, "AP-REP")), &out);
  ASSERT_EQ(st.Major, 0u) << st.Err.text();
  EXPECT_EQ(st.Minor, 0x230003E8u);
  EXPECT_TRUE(ctx.gsspIsEstablished());
  ASSERT_NE(ctx.selectedCtx(), nullptr);
  EXPECT_EQ(ctx.selectedCtx()->gsspGetMechInfo().mechName, "KRB5");
  Bytes wrapped;
  ASSERT_EQ(ctx.gsspWrap(1, 0, bytesOf("x"), &nConf, &wrapped).Major, 0u);
  EXPECT_THAT(ctx.negotiationLog(), HasSubstr("Negotiation State set to Completed due to Server selection"));

  // A record's layout, its elapsed time left out.
  const std::string& sLog = ctx.negotiationLog();
  const size_t nRecord = sLog.find("\nRecord:1 ");
  ASSERT_NE(nRecord, std::string::npos) << sLog;
  // Compares the record only up to its elapsed time, which changes from run to run. The regex
  // accepts any of the four units.
  const size_t nElapsed = sLog.find("    Elapsed Time:", nRecord);
  ASSERT_NE(nElapsed, std::string::npos);
  EXPECT_EQ(sLog.substr(nRecord, nElapsed - nRecord),
            "\nRecord:1 InitSecContext() 1\n"
            "    Text:                 initMechData(): Mechanism is available for negotiation\n"
            "    Mechanism:            KRB5\n"
            "    MechState:            Available\n"
            "    MechReason:           Available\n"
            "    IsContextEstablished: false\n"
            "    IsPolicyApplied:      false\n"
            "    NegState:             Incomplete\n"
            "    NegStateFromPeer:     Incomplete\n");
  EXPECT_THAT(sLog.substr(nElapsed, sLog.find('\n', nElapsed) - nElapsed),
              ::testing::ContainsRegex(R"(^    Elapsed Time: +[0-9.]+(ns|µs|ms|s)$)"));
}

TEST_F(GssStubTest, QznegoAnswersOfTheDatabase) {
  const ObjectIdentifier unknown{1, 2, 3, 4};
  const ObjectIdentifier krb5Oid = krb5MechInfo().mechOid;
  struct Case {
    const char* pcName;
    Bytes answer;
    uint32_t uMajor, uMinor;
  };
  const Case cases[] = {
      {"reject", response(kNegReject, nullptr, "KRB5", kNegMechAvailable, {}), 0xD0000, 0xE3000414},
      {"unknown mechanism", response(kNegCompleted, &unknown, "KRB5", kNegMechAvailable, {}), 0xD0000, 0xE3000413},
      {"incomplete", response(kNegIncomplete, nullptr, "QZ2", kNegMechRejected, {}), 1, 0},
      {"empty", Bytes{}, 0xD0000, 0xE30001B2},
      // Completion only through an established selected mechanism.
      {"completed without a selection", response(kNegCompleted, nullptr, "KRB5", kNegMechAvailable, {}), 0xD0000,
       0xE3000411},
      {"MIC request", response(kNegRequestMic, nullptr, "KRB5", kNegMechAvailable, {}), 0xD0000, 0xE3000410},
      {"KRB5 selected without its token", response(kNegCompleted, &krb5Oid, "KRB5", kNegMechSelected, {}), 0xD0000,
       0xE3000401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pcName);
    qznegoSecContext ctx(&log, qznegoMechInfo());
    // With a named credential, not single sign-on, all three mechanisms are offered.
    ASSERT_EQ(acquire(ctx, "\"usr1@@pw\"").Major, 0u);
    EXPECT_EQ(ctx.names().sAuthID, "usr1");
    Bytes out;
    ASSERT_EQ(step(ctx, {}, &out).Major, 1u);
    std::vector<asn1Value> keep;
    auto entries = offeredEntries(out, &keep);
    EXPECT_EQ(entries.size(), 3u);  // KRB5, LDAP and QZ2 all offered
    QzgssStatus st = step(ctx, c.answer, &out);
    EXPECT_EQ(st.Major, c.uMajor);
    EXPECT_EQ(st.Minor, c.uMinor);
    EXPECT_FALSE(ctx.gsspIsEstablished());
    // A wrap must be refused after each of these answers, since none of them establishes a
    // selection.
    int nConf = 0;
    Bytes wrapped;
    EXPECT_EQ(ctx.gsspWrap(1, 0, bytesOf("x"), &nConf, &wrapped).Minor, 0xE30003FFu);
    // After the Incomplete answer, the reply is a token still in Incomplete state, whose QZ2 entry
    // now says it is not available at the server.
    if (c.uMajor == 1) {
      negTokenResp back;
      ASSERT_EQ(back.decodeNegTokenResp(out).Major, 0u);
      EXPECT_EQ(back.m_nNegState, kNegIncomplete);
      const negMech* pQz2 = back.m_negMechHashTable->get(oidToString(qz2MechInfo().mechOid));
      ASSERT_NE(pQz2, nullptr);
      EXPECT_EQ(pQz2->m_nMechReason, kReasonNotAvailableAtServer);
    }
  }
}

}  // namespace
}  // namespace ostrelda::sec
