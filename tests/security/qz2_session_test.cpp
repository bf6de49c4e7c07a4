// A full QZ2 logon and per-message protection driven through the security
// session, against server tokens and protected messages made independently
// by the local gateway's QZ2 server (fixtures/qz2, testgw/make_qz2_fixtures.py).
#include <gtest/gtest.h>

#include "CryptoFixture.h"
#include "TestLogger.h"
#include "security/Gssp2Qz2.h"
#include "security/Mechanisms.h"
#include "security/Ostvsso.h"

namespace ostrelda::sec {
namespace {

// Reads and parses the fixture file once, on first use, into a function-local static. Parsing runs
// with exceptions disabled, so a missing or malformed file gives a discarded value that SetUp
// checks rather than a throw.
const nlohmann::json& qz2Fixtures() {
  static const nlohmann::json s_json = [] {
    std::ifstream f(std::filesystem::path(OST_SECURITY_FIXTURES) / "qz2" / "qz2_fixtures.json");
    std::stringstream ss;
    ss << f.rdbuf();
    return nlohmann::json::parse(ss.str(), nullptr, false);
  }();
  return s_json;
}

// QZ2 contexts whose Diffie-Hellman private value is the fixtures' client value.
std::unique_ptr<gssp> makeFixedQz2(QzgssLogger* pLogger, const mechanismInfo& info) {
  // Installing the fixtures' client private value makes the Diffie-Hellman result, and every key
  // derived from it, match the independently made server data.
  auto ctx = std::make_unique<qz2SecContext>(pLogger, info);
  ctx->protectionState().algDH.setPrivateKey(testing::hexField(qz2Fixtures(), "client_private"));
  return ctx;
}

Bytes qz2Parcel() {
  Bytes content = *encodeOidContent(oidQz2());
  // Byte 3 holds the total length, 12 header bytes plus the content, and byte 11 holds the content
  // length; both are single bytes, so the total must stay at or below 255.
  Bytes p = {0x00, 0xA7, 0x00, static_cast<uint8_t>(12 + content.size()), 0, 0, 0, 0, 0, 0, 0,
             static_cast<uint8_t>(content.size())};
  p.insert(p.end(), content.begin(), content.end());
  return p;
}

class Qz2SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(qz2Fixtures().is_discarded());
    // The factory is registered before any session call, so the QZ2 context the session creates is
    // the fixed-key one.
    setMechanismFactory("QZ2", makeFixedQz2);
    session = NewOstvsso(&logger);
    ASSERT_EQ(session->GssAppendCommonMechsList(qz2Parcel()).Major, 0u);
    ASSERT_EQ(session->GssSetUserMechInfo("QZ2", "").Major, 0u);
    uint32_t uMax = 0;
    // The quoted user and password are passed as given, and FirstTokenLayout checks that the
    // password never reaches the log.
    QzgssStatus st = session->GssInit("db.example", "\"user\"", "\"secret pw\"", &uMax);
    ASSERT_EQ(st.Major, 0u) << st.Err.text();
  }
  // Clearing the factory keeps the fixed key from leaking into tests that build QZ2 contexts
  // normally.
  void TearDown() override { setMechanismFactory("QZ2", nullptr); }

  // The first round: the 150-byte token and the QZ2 trailer.
  void firstRound() {
    Bytes out;
    // An empty input token starts the logon.
    QzgssStatus st = session->GssCall({}, &out);
    ASSERT_EQ(st.Major, kMajorContinueNeeded) << st.Err.text();
    EXPECT_EQ(st.Minor, 0x230001A4u);
    EXPECT_EQ(out, testing::hexField(qz2Fixtures(), "client_first_token"));
  }

  testing::CaptureLogger logger;
  std::unique_ptr<Ostvsso> session;
};

TEST_F(Qz2SessionTest, FirstTokenLayout) {
  Bytes out;
  ASSERT_EQ(session->GssCall({}, &out).Major, kMajorContinueNeeded);
  ASSERT_GE(out.size(), 150u);
  const Bytes kHeader = {0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x86, 0x00, 0x00, 0x00, 0x15, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), kHeader);
  // The four bytes after the header hold 0x14 = 20 in little-endian order.
  EXPECT_EQ(Bytes(out.begin() + 16, out.begin() + 20), (Bytes{0x14, 0x00, 0x00, 0x00}));
  // Bytes 80 to 149 must be exactly the 70-byte offer, and whatever follows the 150 bytes is the
  // mechanism trailer.
  EXPECT_EQ(Bytes(out.begin() + 80, out.begin() + 150), composeCipherSuites());
  Bytes trailer;
  ASSERT_EQ(qz2MechInfo().buildTrailer(nullptr, &trailer).Major, 0u);
  EXPECT_EQ(Bytes(out.begin() + 150, out.end()), trailer);
  EXPECT_EQ(out.back(), 0x01);
  EXPECT_TRUE(logger.contains("Initial token with trailer:"));
  EXPECT_FALSE(logger.contains("secret pw"));
}

TEST_F(Qz2SessionTest, HandshakeAndMessagesOfEveryFixtureCase) {
  // Every fixture case runs in this one test, so SetUp is called again per case to get a fresh
  // session with the fixed-key factory in place.
  for (const auto& c : qz2Fixtures().at("cases")) {
    const std::string sName = c.at("name");
    SCOPED_TRACE(sName);
    SetUp();
    firstRound();
    Bytes out;
    QzgssStatus st = session->GssCall(testing::hexField(c, "server_token"), &out);
    if (c.contains("client_refuses_server_token")) {
      EXPECT_EQ(st.Major, kMajorFailure);
      EXPECT_EQ(st.Minor, kMinorQz2BadArg);
      EXPECT_TRUE(out.empty());
      EXPECT_TRUE(logger.contains("gsspInitSecContext legacy Qops are not supported!"));
      continue;
    }
    // Cases that ask for Diffie-Hellman key verification need a third round, so the server token
    // yields continue-needed rather than complete.
    const bool bVerify = c.at("verify_dh_key");
    ASSERT_EQ(st.Major, bVerify ? kMajorContinueNeeded : kMajorComplete) << st.Err.text();
    EXPECT_EQ(st.Minor, bVerify ? 0x230001A4u : 0x23000190u);
    EXPECT_EQ(out, testing::hexField(c, "client_key_token"));
    if (bVerify) {
      st = session->GssCall(testing::hexField(c, "verify_token"), &out);
      ASSERT_EQ(st.Major, kMajorComplete) << st.Err.text();
      EXPECT_TRUE(out.empty());
    }
    // Established: further rounds change nothing.
    EXPECT_EQ(session->GssCall({}, &out).Major, kMajorComplete);

    for (const auto& m : c.at("messages")) {
      const Bytes plain = testing::hexField(m, "plain");
      const Bytes wrapped = testing::hexField(m, "wrapped");
      const int nConfExpected = m.at("conf") ? 1 : 0;
      const uint32_t uQop = m.at("qop");
      int nConf = -1;
      // Client messages must wrap to the fixture's bytes exactly, so wrapping is checked byte for
      // byte in fixture order.
      if (m.at("direction") == "client_to_server") {
        st = session->GssWrap(nConfExpected, uQop, plain, &nConf, &out);
        ASSERT_EQ(st.Major, 0u) << st.Err.text();
        EXPECT_EQ(out, wrapped) << "qop " << uQop << " conf " << nConfExpected << " seq " << m.at("seq");
        EXPECT_EQ(nConf, nConfExpected);
      } else {
        // The 99 preset shows whether unwrap leaves the QOP state unset.
        uint32_t uQopState = 99;
        st = session->GssUnwrap(wrapped, &nConf, &uQopState, &out);
        // Messages marked not unwrappable must fail with an error attached, and the loop skips to
        // the next message.
        if (!m.at("unwrappable")) {
          EXPECT_NE(st.Major, 0u);
          EXPECT_TRUE(st.Err);
          continue;
        }
        ASSERT_EQ(st.Major, 0u) << st.Err.text();
        EXPECT_EQ(out, plain);
        EXPECT_EQ(nConf, nConfExpected);
        EXPECT_EQ(uQopState, uQop);
      }
    }
    EXPECT_EQ(session->GssTerm().Major, 0u);
    // No key material in the log.
    for (const auto& s : c.at("suites")) EXPECT_FALSE(logger.contains(s.at("key").get<std::string>()));
    // A 32-character prefix of the shared secret is enough to catch any log line that contains it.
    EXPECT_FALSE(logger.contains(c.at("shared_secret").get<std::string>().substr(0, 32)));
    TearDown();
  }
}

TEST_F(Qz2SessionTest, KeyVerificationRefused) {
  const auto& cases = qz2Fixtures().at("cases");
  // Takes the first case that needs the verification round.
  const auto it = std::find_if(cases.begin(), cases.end(), [](const auto& c) { return c.at("verify_dh_key") == true; });
  ASSERT_NE(it, cases.end());
  firstRound();
  Bytes out;
  ASSERT_EQ(session->GssCall(testing::hexField(*it, "server_token"), &out).Major, kMajorContinueNeeded);
  // A one-byte 0x01 verification token is refused with the internal minor code.
  QzgssStatus st = session->GssCall(Bytes{0x01}, &out);
  EXPECT_EQ(st.Major, kMajorFailure);
  EXPECT_EQ(st.Minor, kMinorQz2Internal);
  st = session->GssCall({}, &out);  // empty: refused, the state stays
  EXPECT_EQ(st.Major, kMajorFailure);
  EXPECT_EQ(st.Minor, 0u);
  ASSERT_TRUE(st.Err);
  // The mechanism gives this status no error of its own: one text, no cause.
  EXPECT_EQ(st.Err.text().find("Caused by"), std::string::npos) << st.Err.text();
  // After both refusals a 0x00 token still completes, which shows that neither failure moved or
  // reset the context's state.
  EXPECT_EQ(session->GssCall(Bytes{0x00}, &out).Major, kMajorComplete);
}

TEST_F(Qz2SessionTest, BadServerTokens) {
  // Each bad token below is made from the first case's good server token.
  const Bytes good = testing::hexField(qz2Fixtures().at("cases")[0], "server_token");
  struct Case {
    const char* pcName;
    Bytes token;
    uint32_t uMinor;
  };
  Bytes wrongType = good;
  // Only byte 1 is changed, giving the "wrong message type" case.
  wrongType[1] = 1;
  Bytes badQops = good;
  // The length field sits right after the 16-byte header and 20 more bytes, and the QOP list ends
  // the token, so it starts at size minus that length.
  const uint32_t uSuitesLength = osdaGetU32(&good[16 + 20]);  // CipherSuitesLength of the init message
  ASSERT_EQ(good[good.size() - uSuitesLength], 0xE3);
  // Replacing the list tag 0xE3 with 0xE2 is decoded by the QOP parser and refused, so this case
  // reports the parcel-decode minor code rather than the bad-argument one.
  badQops[good.size() - uSuitesLength] = 0xE2;  // not a QOP list
  Bytes longQopLength = good;
  // Setting one byte of the length field to 0xFF makes the length larger than the token.
  longQopLength[16 + 20 + 3] = 0xFF;  // CipherSuitesLength beyond the token
  const Case kCases[] = {
      {"empty", {}, kMinorQz2BadArg},
      {"short", Bytes(good.begin(), good.begin() + 40), kMinorQz2BadArg},
      {"wrong message type", wrongType, kMinorQz2BadArg},
      {"truncated keys", Bytes(good.begin(), good.begin() + 200), kMinorQz2BadArg},
      {"QOP list overruns", longQopLength, kMinorQz2BadArg},
      {"malformed QOP list", badQops, kMinorQopParcelDecode},
  };
  for (const Case& c : kCases) {
    SetUp();
    firstRound();
    Bytes out;
    QzgssStatus st = session->GssCall(c.token, &out);
    EXPECT_EQ(st.Major, kMajorFailure) << c.pcName;
    EXPECT_EQ(st.Minor, c.uMinor) << c.pcName;
    EXPECT_TRUE(st.Err);
    EXPECT_TRUE(out.empty()) << c.pcName;
    // The state stays at 1: the good token still completes the logon.
    EXPECT_EQ(session->GssCall(good, &out).Major, kMajorComplete) << c.pcName;
    TearDown();
  }
}

TEST(Qz2Context, DirectOperations) {
  // The context is driven directly, without a session, and with a null logger.
  qz2SecContext ctx(nullptr, qz2MechInfo());
  uint32_t uTime = 1;
  // A credential usage of 3 is refused, while 1 with an empty name succeeds and sets the lifetime
  // to 0.
  EXPECT_EQ(ctx.gsspAcquireCred("QZ2", 3, "x", &uTime).Minor, kMinorQz2InputInvalid);
  EXPECT_EQ(ctx.gsspAcquireCred("QZ2", 1, "", &uTime).Major, 0u);
  EXPECT_EQ(uTime, 0u);
  EXPECT_EQ(ctx.gsspConfigure().Major, 0u);
  EXPECT_FALSE(ctx.gsspIsEstablished());
  // Calling rfind at position 0 tests that the text starts with the prefix.
  EXPECT_EQ(ctx.toString().rfind("qz2SecContext:0x", 0), 0u);
  uint32_t uFlags = 0;
  bool bTrailer = false;
  Bytes out;
  // Run directly, the first token is exactly 150 bytes and bTrailer asks the caller to append the
  // trailer, which the session does in FirstTokenLayout.
  EXPECT_EQ(ctx.gsspInitSecContext("", {}, &uFlags, &uTime, &bTrailer, &out).Major, kMajorContinueNeeded);
  EXPECT_TRUE(bTrailer);
  EXPECT_EQ(uFlags, 0x30u);
  EXPECT_EQ(uTime, 0xFFFFFFFFu);
  EXPECT_EQ(out.size(), 150u);
  // Wrapping before the keys are in place is refused.
  int nConf = 0;
  QzgssStatus st = ctx.gsspWrap(1, 0, Bytes{1}, &nConf, &out);
  EXPECT_EQ(st.Major, kMajorFailure);
  EXPECT_TRUE(st.Err);
  // With the fixture's server answer (capabilities 0x15) the context completes at once.
  ctx.protectionState().algDH.setPrivateKey(testing::hexField(qz2Fixtures(), "client_private"));
  st = ctx.gsspInitSecContext("", testing::hexField(qz2Fixtures().at("cases")[0], "server_token"), &uFlags, &uTime,
                              &bTrailer, &out);
  EXPECT_EQ(st.Major, 0u);
  // Once complete, the flags change to 0x1BC and no trailer is requested.
  EXPECT_EQ(uFlags, 0x1BCu);
  EXPECT_FALSE(bTrailer);
  EXPECT_TRUE(ctx.gsspIsEstablished());
}

}  // namespace
}  // namespace ostrelda::sec
