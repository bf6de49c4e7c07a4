// The LDAP and JWT mechanisms: whole logons through the security session
// against server tokens made independently by the local gateway
// (fixtures/ldap_jwt, fixtures/make_ldap_jwt_fixtures.py), the refusals of
// malformed or weak server answers, the JWT token codec as byte tables, and
// the Diffie-Hellman parameter checks of every mechanism (QZ2 included).
#include <gtest/gtest.h>

#include "CryptoFixture.h"
#include "TestLogger.h"
#include "security/Gssp2Jwt.h"
#include "security/Gssp2Ldap.h"
#include "security/Gssp2Qz2.h"
#include "security/JwtTokens.h"
#include "security/Mechanisms.h"
#include "security/Ostvsso.h"

namespace ostrelda::sec {
namespace {

using testing::unhex;

const nlohmann::json& fixtures() {
  static const nlohmann::json s_json = [] {
    // Reads the fixture file once into a function-local static, so every later call returns the
    // same parsed value. The third argument to parse turns exceptions off, so a parse failure
    // gives a discarded value instead of throwing. FixtureSession::SetUp asserts on exactly that
    // state.
    std::ifstream f(std::filesystem::path(OST_SECURITY_FIXTURES) / "ldap_jwt" /
                    "ldap_jwt_fixtures.json");
    std::stringstream ss;
    ss << f.rdbuf();
    return nlohmann::json::parse(ss.str(), nullptr, false);
  }();
  return s_json;
}

// Looks up a named case and decodes one of its hex fields. A missing case or field makes at()
// throw, which fails the calling test.
Bytes field(const char* pcCase, const char* pcName) { return testing::hexField(fixtures().at(pcCase), pcName); }

// Joins the parts in the order given. cat({a, b}) is a's bytes followed by b's, and an empty list
// yields an empty vector.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Big-endian four bytes, most significant first. For example, be32(0x1D) is {0x00, 0x00, 0x00,
// 0x1D}.
Bytes be32(uint32_t u) { return {uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)}; }

// The 1024-bit MODP group of RFC 2409 (odd, but shorter than the 2048 bits required).
Bytes prime1024() {
  return unhex(
      "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
      "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
      "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF");
}

// The fixture's 2048-bit prime (from the LDAP server answer).
Bytes prime2048() {
  // handshakeAnswer lays a server answer out as a 16-byte header plus a 64-byte init block, so P
  // starts at offset 16 + 64 = 80. It spans 256 bytes, which is 2048 bits.
  Bytes t = field("ldap", "server_token");
  return Bytes(t.begin() + 80, t.begin() + 80 + 256);
}

// An LDAP/QZ2 server answer rebuilt with other P, G and capabilities; the
// public value is 2 (the checks under test come before it is used).
Bytes handshakeAnswer(const Bytes& p, const Bytes& g, uint32_t uCaps) {
  const Bytes orig = field("ldap", "server_token");
  // Offset 36 is 16 header bytes plus offset 20 of the init block, the same slot that init[20] is
  // written to below. The fixture's QOP trailer length is read from there, and its last uQops
  // bytes are reused unchanged.
  const uint32_t uQops = osdaGetU32(&orig[36]);
  const Bytes qops(orig.end() - uQops, orig.end());
  // The public value has the same length as P and is all zeros except its last byte. Read
  // big-endian, it is the number 2.
  Bytes pub(p.size(), 0);
  pub.back() = 2;
  // The init block holds a leading byte of 20, the lengths of P, G and the public value at offsets
  // 4, 8 and 12, and the QOP length at offset 20. All other bytes are zero.
  Bytes init(64, 0);
  init[0] = 20;
  osdaPutU32(&init[4], static_cast<uint32_t>(p.size()));
  osdaPutU32(&init[8], static_cast<uint32_t>(g.size()));
  osdaPutU32(&init[12], static_cast<uint32_t>(pub.size()));
  osdaPutU32(&init[20], uQops);
  Bytes body = cat({init, p, g, pub, qops});
  // The 16-byte header holds four fixed bytes, the body length in big-endian, the capabilities
  // word and four zero bytes. For a 2048-bit P with G {2}, the body length is 64 + 256 + 1 + 256
  // plus the QOP length.
  Bytes hdr = cat({{1, 2, 1, 0}, be32(static_cast<uint32_t>(body.size())), be32(uCaps), Bytes(4, 0)});
  return cat({hdr, body});
}

Bytes parcelFor(const ObjectIdentifier& oid) {
  // The parcel carries one OID. Byte 3 holds the whole length (12 plus the content) and byte 11
  // the content length, each in a single byte, so the OID content has to stay small.
  Bytes content = *encodeOidContent(oid);
  Bytes p = {0x00, 0xA7, 0x00, static_cast<uint8_t>(12 + content.size()), 0, 0, 0, 0, 0, 0, 0,
             static_cast<uint8_t>(content.size())};
  p.insert(p.end(), content.begin(), content.end());
  return p;
}

std::unique_ptr<gssp> makeFixedLdap(QzgssLogger* pLogger, const mechanismInfo& info) {
  // The DH private key is pinned to the fixture's value, so the client's public value is the same
  // on every run. That is what lets the LDAP tokens be compared byte for byte with the gateway's
  // fixtures.
  auto ctx = std::make_unique<ldapSecContext>(pLogger, info);
  ctx->protectionState().algDH.setPrivateKey(testing::hexField(fixtures(), "client_private"));
  return ctx;
}

std::unique_ptr<gssp> makeFixedJwt(QzgssLogger* pLogger, const mechanismInfo& info) {
  // This is the same pinned private key for JWT, which makes the encrypted token reproducible
  // against the fixture.
  auto ctx = std::make_unique<jwtSecContext>(pLogger, info);
  ctx->protectionState().algDH.setPrivateKey(testing::hexField(fixtures(), "client_private"));
  return ctx;
}

// Each FixtureSession test swaps the LDAP and JWT factories for the fixed-key builders. TearDown
// puts back newLdapMech and newJwtMech, so tests that run later get contexts with ordinary keys.
class FixtureSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fixtures().is_discarded());
    // The factories are initialised first, so the two overrides that follow replace the built-in
    // entries instead of being overwritten by them.
    initMechanismFactories();
    setMechanismFactory("LDAP", makeFixedLdap);
    setMechanismFactory("JWT", makeFixedJwt);
  }
  void TearDown() override {
    setMechanismFactory("LDAP", newLdapMech);
    setMechanismFactory("JWT", newJwtMech);
  }
  std::unique_ptr<Ostvsso> start(const char* pcMech, const ObjectIdentifier& oid, std::string_view sLogonData,
                                 std::string_view sUser, std::string_view sPassword) {
    // The call order is: offer the OID in the common list, choose the mechanism together with its
    // logon data, then GssInit. Each step must return major 0. EXPECT is used rather than ASSERT,
    // so a session is returned even after a failure.
    auto session = NewOstvsso(&logger);
    EXPECT_EQ(session->GssAppendCommonMechsList(parcelFor(oid)).Major, 0u);
    EXPECT_EQ(session->GssSetUserMechInfo(pcMech, sLogonData).Major, 0u);
    uint32_t uMax = 0;
    QzgssStatus st = session->GssInit("db.example", sUser, sPassword, &uMax);
    EXPECT_EQ(st.Major, 0u) << st.Err.text();
    return session;
  }
  testing::CaptureLogger logger;
};

TEST_F(FixtureSession, LdapLogonMatchesTheGateway) {
  // User and password are passed with their quote characters, exactly as written.
  auto session = start("LDAP", oidLdap(), "", "\"guest\"", "\"please\"");
  Bytes out;
  // LDAP takes three legs. Empty input yields the first token, the server token yields the key
  // token, and the user-properties token completes the logon with no output.
  QzgssStatus st = session->GssCall({}, &out);
  ASSERT_EQ(st.Major, kMajorContinueNeeded) << st.Err.text();
  EXPECT_EQ(st.Minor, kMinorLdapSuccess);
  EXPECT_EQ(out, field("ldap", "client_first_token"));
  st = session->GssCall(field("ldap", "server_token"), &out);
  ASSERT_EQ(st.Major, kMajorContinueNeeded) << st.Err.text();
  EXPECT_EQ(out, field("ldap", "client_key_token"));
  st = session->GssCall(field("ldap", "user_properties_token"), &out);
  ASSERT_EQ(st.Major, kMajorComplete) << st.Err.text();
  EXPECT_TRUE(out.empty());
  // The password text must never reach the captured log.
  EXPECT_FALSE(logger.contains("please"));
}

TEST_F(FixtureSession, JwtLogonMatchesTheGateway) {
  const std::string sLogonData = fixtures().at("jwt").at("logon_data");
  // JWT logs on from logon data alone, with an empty user and password.
  auto session = start("JWT", oidJwt(), sLogonData, "", "");
  Bytes out;
  QzgssStatus st = session->GssCall({}, &out);
  ASSERT_EQ(st.Major, kMajorContinueNeeded) << st.Err.text();
  EXPECT_EQ(st.Minor, 0x23000463u);
  // The client-info token and the first-token trailer with the JWT OID.
  EXPECT_EQ(out, field("jwt", "client_first_token"));
  // The second leg both answers the server token and completes. Its output is the encrypted token.
  st = session->GssCall(field("jwt", "server_token"), &out);
  ASSERT_EQ(st.Major, kMajorComplete) << st.Err.text();
  EXPECT_EQ(st.Minor, kMinorJwtSuccess);
  EXPECT_EQ(out, field("jwt", "client_encrypted_token"));
  // This takes the 20 characters of the logon data that start at offset 6, which for logon data
  // beginning with "token=" is the start of the token itself. They must not appear in the log.
  EXPECT_FALSE(logger.contains(sLogonData.substr(6, 20)));
}

// A fresh LDAP context that has sent its first token.
std::unique_ptr<ldapSecContext> ldapAfterFirstToken(const std::string& sCred = "\"guest@@please\"") {
  // There is no logger here. Only the handshake from the point after the first token is of
  // interest to the callers.
  auto ctx = std::make_unique<ldapSecContext>(nullptr, ldapMechInfo());
  uint32_t uTime = 0, uFlags = 0;
  bool bTrailer = false;
  Bytes out;
  // An initiate credential gives an expiry of 0xFFFFFFFF.
  EXPECT_EQ(ctx->gsspAcquireCred("LDAP", kCredInitiate, sCred, &uTime).Major, 0u);
  EXPECT_EQ(uTime, 0xFFFFFFFFu);
  EXPECT_EQ(ctx->gsspInitSecContext("", {}, &uFlags, &uTime, &bTrailer, &out).Major, kMajorContinueNeeded);
  EXPECT_TRUE(bTrailer);
  EXPECT_EQ(uFlags, 0x3Eu);
  // Only the 16-byte header of the first token is pinned. The rest of the token is not compared.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), unhex("01010100000000860000001D00000000"));
  return ctx;
}

struct Step {
  // Step keeps one call's status, returned flags and output together. The time and trailer flag
  // are dropped.
  QzgssStatus st;
  uint32_t uFlags = 0;
  Bytes out;
};

Step step(gssp& ctx, ByteView in) {
  Step s;
  uint32_t uTime = 0;
  bool bTrailer = false;
  // Every step passes an empty target name. The output vector starts empty on each call because s
  // is newly constructed.
  s.st = ctx.gsspInitSecContext("", in, &s.uFlags, &uTime, &bTrailer, &s.out);
  return s;
}

TEST(LdapMechanism, RefusesBadServerAnswers) {
  const Bytes good = field("ldap", "server_token");
  Bytes evenP = prime2048();
  // Flipping the lowest bit of the least significant byte turns the odd prime even and leaves its
  // length unchanged.
  evenP.back() ^= 1;
  Bytes bigG = prime2048();
  // The prime is odd, so its last byte is at least 1. Subtracting 1 therefore gives P-1 with no
  // borrow.
  bigG.back() -= 1;  // P - 1
  const struct {
    const char* pcName;
    Bytes answer;
    const char* pcCause;
  } cases[] = {
      {"empty", {}, nullptr},
      {"cut short", Bytes(good.begin(), good.begin() + 100), "unexpected end of token"},
      {"no capability 0x08", handshakeAnswer(prime2048(), {2}, 0x15), "lacks capability 0x08"},
      {"no capability 0x04", handshakeAnswer(prime2048(), {2}, 0x19), nullptr},
      {"1024-bit prime", handshakeAnswer(prime1024(), {2}, 0x1D), "has 1024 bits; at least 2048 are required"},
      {"even prime", handshakeAnswer(evenP, {2}, 0x1D), "prime is even"},
      {"generator 1", handshakeAnswer(prime2048(), {1}, 0x1D), "outside 2 <= G <= P-2"},
      {"generator P-1", handshakeAnswer(prime2048(), bigG, 0x1D), "outside 2 <= G <= P-2"},
  };
  // The capability words differ only in bits 0x08 and 0x04. 0x1D = 0x10|0x08|0x04|0x01 has both,
  // 0x15 lacks 0x08 and 0x19 lacks 0x04. Cases with a null cause check only the generic message.
  for (const auto& c : cases) {
    // Each case gets its own context in the state where it waits for the server answer.
    auto ctx = ldapAfterFirstToken();
    Step s = step(*ctx, c.answer);
    EXPECT_EQ(s.st.Major, kMajorFailure) << c.pcName;
    EXPECT_EQ(s.st.Minor, kMinorLdapBadArg) << c.pcName;
    EXPECT_TRUE(s.out.empty()) << c.pcName;
    EXPECT_NE(s.st.Err.text().find("An argument was not valid."), std::string::npos) << c.pcName;
    if (c.pcCause) {
      EXPECT_NE(s.st.Err.text().find(c.pcCause), std::string::npos) << c.pcName << s.st.Err.text();
    }
    // The state is unchanged: the right answer still works.
    EXPECT_EQ(step(*ctx, good).st.Major, kMajorContinueNeeded) << c.pcName;
  }
}

TEST(LdapMechanism, KeyTokenHeaderFollowsCapability01) {
  // 0x1D has bit 0x01 and 0x1C does not, so one loop covers both key-token layouts.
  for (uint32_t uCaps : {0x1Du, 0x1Cu}) {
    auto ctx = ldapAfterFirstToken();
    Step s = step(*ctx, handshakeAnswer(prime2048(), {2}, uCaps));
    ASSERT_EQ(s.st.Major, kMajorContinueNeeded) << s.st.Err.text();
    EXPECT_EQ(s.uFlags, 0xBEu);
    const Bytes head(s.out.begin(), s.out.begin() + 4);
    const bool bV3 = uCaps & 1;
    EXPECT_EQ(head, bV3 ? Bytes({3, 5, 2, 0}) : Bytes({1, 2, 2, 0}));
    EXPECT_EQ(osdaGetU32(&s.out[8]), 0u);  // no capabilities in a later token
    // The length word counts the bytes after the 16-byte header.
    EXPECT_EQ(osdaGetU32(&s.out[4]), s.out.size() - 16);
    // With capability 0x01 both sequence numbers start at 1 (the credential took one).
    if (bV3) {
      EXPECT_EQ(ctx->protectionState().mySeqNum, 2u);
      EXPECT_EQ(ctx->protectionState().peerSeqNum, 1u);
    } else {
      // Without capability 0x01, only peerSeqNum is pinned, at 0.
      EXPECT_EQ(ctx->protectionState().peerSeqNum, 0u);
    }
  }
}

TEST(LdapMechanism, UserPropertiesTokens) {
  // A record has a 6-byte head: the id and the frame length as big-endian 16-bit values, a zero
  // byte and the name length. The name and nFiller bytes of 0xEE follow. For example, record(1,
  // "guest", 4) has a frame of 6 + 5 + 4 = 15.
  auto record = [](uint16_t uId, const std::string& sName, int nFiller) {
    const uint16_t uFrame = static_cast<uint16_t>(6 + sName.size() + nFiller);
    Bytes r = {uint8_t(uId >> 8), uint8_t(uId), uint8_t(uFrame >> 8), uint8_t(uFrame), 0,
               static_cast<uint8_t>(sName.size())};
    r.reserve(r.size() + sName.size() + static_cast<size_t>(std::max(nFiller, 0)));
    r.insert(r.end(), sName.begin(), sName.end());
    // A negative nFiller writes no filler but still shrinks the frame: record(1, "guest", -1)
    // gives a frame of 10 over 11 written bytes.
    r.insert(r.end(), static_cast<size_t>(std::max(nFiller, 0)), 0xEE);
    return r;
  };
  auto token = [](const Bytes& records, int nLengthDelta = 0) {
    // The token header mirrors the key token: four fixed bytes, the record length adjusted by
    // nLengthDelta, and eight zero bytes. For "two" the length is 15 + 9 = 24.
    return cat({{1, 2, 2, 0}, be32(static_cast<uint32_t>(records.size() + nLengthDelta)), Bytes(8, 0), records});
  };
  const Bytes two = cat({record(1, "guest", 4), record(7, "grp", 0)});
  const Bytes shortFrame = record(1, "guest", -1);  // asks for a skip of 65535 bytes
  const struct {
    const char* pcName;
    Bytes in;
    uint32_t uMinor;  // 0xFFFFFFFF: established
    size_t nProps;
  } cases[] = {
      {"two records with filler", token(two), 0xFFFFFFFF, 2},
      {"length one more", token(two, 1), kMinorLdapBadArg, 0},
      {"length one less", token(two, -1), kMinorLdapBadArg, 0},
      {"no records", token({}), 0, 0},
      {"record cut short", token(Bytes(two.begin(), two.end() - 2)), 0, 1},
      {"frame shorter than its head", token(shortFrame), 0, 0},
      {"frame shorter, skip present", token(cat({shortFrame, Bytes(65535, 0)})), 0xFFFFFFFF, 1},
      {"empty", {}, kMinorLdapBadArg, 0},
  };
  // Every case first goes through the fixture server token. The second step therefore always meets
  // a context that is waiting for user properties.
  for (const auto& c : cases) {
    auto ctx = ldapAfterFirstToken();
    ASSERT_EQ(step(*ctx, field("ldap", "server_token")).st.Major, kMajorContinueNeeded);
    Step s = step(*ctx, c.in);
    // 0xFFFFFFFF is only a marker in the table meaning "expect completion". Several refusals
    // expect minor 0 with a failure major.
    if (c.uMinor == 0xFFFFFFFF) {
      EXPECT_EQ(s.st.Major, kMajorComplete) << c.pcName << s.st.Err.text();
      EXPECT_EQ(s.uFlags, 0x1BEu);
      EXPECT_TRUE(ctx->gsspIsEstablished());
      // Established: success again, without a token.
      Step again = step(*ctx, {});
      EXPECT_EQ(again.st.Major, kMajorComplete);
      EXPECT_EQ(again.st.Minor, kMinorLdapSuccess);
      EXPECT_TRUE(again.out.empty());
    } else {
      EXPECT_EQ(s.st.Major, kMajorFailure) << c.pcName;
      EXPECT_EQ(s.st.Minor, c.uMinor) << c.pcName;
      EXPECT_FALSE(ctx->gsspIsEstablished());
    }
    // The property count is checked on failures as well. A record cut short still leaves the one
    // full record that came before it.
    EXPECT_EQ(ctx->properties().size(), c.nProps) << c.pcName;
  }
  auto ctx = ldapAfterFirstToken();
  ASSERT_EQ(step(*ctx, field("ldap", "server_token")).st.Major, kMajorContinueNeeded);
  ASSERT_EQ(step(*ctx, token(two)).st.Major, kMajorComplete);
  ASSERT_EQ(ctx->properties().size(), 2u);
  EXPECT_EQ(ctx->properties()[0].userName, "guest");
  // This is the frame of 15 worked out for record(1, "guest", 4).
  EXPECT_EQ(ctx->properties()[0].frameLength, 15u);
  EXPECT_EQ(ctx->properties()[1].dataId, 7u);
  EXPECT_EQ(ctx->properties()[1].userName, "grp");
}

TEST(LdapMechanism, Credentials) {
  ldapSecContext ctx(nullptr, ldapMechInfo());
  // uTime starts at 1 so the check below can see that a refused usage value resets it to 0.
  uint32_t uTime = 1;
  EXPECT_EQ(ctx.gsspAcquireCred("LDAP", 3, "x@@y", &uTime).Minor, kMinorLdapInputInvalid);
  EXPECT_EQ(uTime, 0u);
  EXPECT_EQ(ctx.gsspAcquireCred("LDAP", kCredInitiate, "", &uTime).Minor, kMinorLdapNoName);
  // An accept-only credential is acquired without error, but the next step shows it cannot start a
  // context.
  EXPECT_EQ(ctx.gsspAcquireCred("LDAP", kCredAccept, "", &uTime).Major, 0u);
  Step s = step(ctx, {});
  EXPECT_EQ(s.st.Major, kMajorFailure);
  EXPECT_EQ(s.st.Minor, kMinorLdapNoCred);
}

TEST(JwtCodec, ByteExamples) {
  const struct {
    const char* pcName;
    Bytes got;
    const char* pcHex;
  } cases[] = {
      {"client-info header", jwtEncodeHdr(kJwtClientInfoHeader), "E00FC00101C10101C20100C30115C4013C"},
      {"encrypted-JWT header", jwtEncodeHdr(kJwtEncryptedHeader), "E00FC00103C10101C20100C30101C4013C"},
      {"capabilities 0x80 need a leading zero", jwtEncodeHdr({1, 2, 1, 0x80, 0}),
       "E010C00101C10102C20101C3020080C40100"},
      {"capabilities 0xE3000414", jwtEncodeHdr({1, 2, 1, 0xE3000414, 0}),
       "E013C00101C10102C20101C30500E3000414C40100"},
  };
  // Each hex string is the full expected encoding, checked byte for byte.
  for (const auto& c : cases) EXPECT_EQ(c.got, unhex(c.pcHex)) << c.pcName;

  // out is reused across the encoders. The exact comparisons require each call to replace its
  // content instead of appending to it.
  Bytes out;
  ASSERT_EQ(jwtEncodeKeyExchange(Bytes{0xAB, 0xCD}, &out).Major, 0u);
  EXPECT_EQ(out, unhex("E109C00100E104C202ABCD"));
  ASSERT_EQ(jwtEncodeJWT("a.b.c", &out).Major, 0u);
  EXPECT_EQ(out, unhex("E007C005612E622E63"));
  ASSERT_EQ(jwtEncodeEncryptedJWT(kJwtEncryptedHeader, Bytes{0x01}, Bytes{0x02}, &out).Major, 0u);
  EXPECT_EQ(out, unhex("E21EE00FC00103C10101C20100C30101C4013CE108C00100E103C20101C20102"));
  const Bytes offer = composeCipherSuites();
  ASSERT_EQ(jwtEncodeClientInfo(kJwtClientInfoHeader, offer, &out).Major, 0u);
  // The expected client info is built as an outer 0xE0 tag with a one-byte length of 17 + 2 +
  // offer size. Then come the 17-byte header, 0xC1 with the offer's length, and the offer itself.
  EXPECT_EQ(out, cat({{0xE0, static_cast<uint8_t>(17 + 2 + offer.size())}, unhex("E00FC00101C10101C20100C30115C4013C"),
                      {0xC1, static_cast<uint8_t>(offer.size())}, offer}));
  // Each encoder is given one empty input. Every one of them must fail with the same minor
  // 0xE10000CD.
  for (QzgssStatus st : {jwtEncodeKeyExchange({}, &out), jwtEncodeJWT("", &out),
                         jwtEncodeEncryptedJWT(kJwtEncryptedHeader, {}, Bytes{1}, &out),
                         jwtEncodeEncryptedJWT(kJwtEncryptedHeader, Bytes{1}, {}, &out),
                         jwtEncodeClientInfo(kJwtClientInfoHeader, {}, &out)}) {
    EXPECT_EQ(st.Major, kMajorFailure);
    EXPECT_EQ(st.Minor, 0xE10000CDu);
  }
}

// The header of a server-info token with the given capabilities element body.
Bytes serverHeader(const Bytes& caps) {
  // Only the body of the 0xC3 element varies. The other four context elements are fixed bytes.
  Bytes body = cat({unhex("C00101C10102C20101"), makeASN1Value(0xC3, caps), unhex("C4013C")});
  return makeASN1Value(0xE0, body);
}

TEST(JwtCodec, DecodeHeaders) {
  const struct {
    const char* pcName;
    Bytes element;
    uint32_t uMinor;  // 0: success
    uint32_t uCaps;
  } cases[] = {
      {"one byte", serverHeader({0x01}), 0, 0x01},
      {"little-endian four bytes", serverHeader({0x15, 0, 0, 0}), 0, 0x15},
      {"little-endian, more bytes", serverHeader({0x15, 0, 0, 0, 9}), 0, 0x15},
      {"big-endian with a leading zero", serverHeader({0, 0x80, 0, 0, 0}), 0, 0x80000000},
      {"little-endian top bit set", serverHeader({0x15, 0, 0, 0x80}), kMinorJwtInputInvalid, 0},
      {"two bytes, first not zero", serverHeader({0x15, 0}), kMinorJwtInputInvalid, 0},
      {"three bytes, first not zero", serverHeader({0x15, 0, 0}), kMinorJwtInputInvalid, 0},
      {"nine bytes", serverHeader(Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8}), kMinorJwtInputInvalid, 0},
      {"empty element", serverHeader({}), kMinorAsn1TagInvalid, 0},
      {"four elements", unhex("E00CC00101C10102C20101C30101"), kMinorJwtBadArg, 0},
      {"universal element", unhex("E00F020101C10102C20101C30101C4013C"), kMinorAsn1TagInvalid, 0},
  };
  // Worked cases: {0x15,0,0,0} reads as 0x15, a fifth byte is ignored, and {0,0x80,0,0,0} with its
  // leading zero reads as 0x80000000. A fourth byte with its top bit set, or two, three or nine
  // bytes whose first byte is nonzero, are refused.
  for (const auto& c : cases) {
    std::vector<asn1Value> v;
    // A false return means the element was read. v[0] is then the header element handed to the
    // decoder.
    ASSERT_FALSE(readASN1Values(c.element, &v)) << c.pcName;
    jwtTokenHeader h;
    QzgssStatus st = jwtDecodeHdr(v[0], &h);
    if (c.uMinor == 0) {
      ASSERT_EQ(st.Major, 0u) << c.pcName << st.Err.text();
      EXPECT_EQ(h.capabilities, c.uCaps) << c.pcName;
      EXPECT_EQ(h.version, 1);
      EXPECT_EQ(h.msgType, 2);
      EXPECT_EQ(h.clientOrServer, 1);
      EXPECT_EQ(h.requestFlags, 0x3C);
    } else {
      EXPECT_EQ(st.Major, kMajorFailure) << c.pcName;
      EXPECT_EQ(st.Minor, c.uMinor) << c.pcName;
    }
  }
}

// A server-info token with the given key exchange and QOP element.
Bytes serverInfo(const Bytes& keyExchange, const Bytes& qops, const Bytes& header = serverHeader({0x15})) {
  // A server info is an outer 0xE1 holding exactly three parts: header, key exchange and QOPs. By
  // default the header carries capabilities 0x15.
  return makeASN1Value(0xE1, cat({header, keyExchange, qops}));
}

Bytes keyExchange(uint8_t uAlg, const Bytes& dh) {
  // The algorithm byte goes in 0xC0, and the DH values are nested in their own 0xE1.
  return makeASN1Value(0xE1, cat({makeASN1Value(0xC0, Bytes{uAlg}), makeASN1Value(0xE1, dh)}));
}

Bytes dhValues(const Bytes& p, const Bytes& g) {
  // The public value has the same length as P, and its last byte is 5.
  Bytes pub(p.size(), 0);
  pub.back() = 5;
  return cat({makeASN1Value(0xC0, p), makeASN1Value(0xC1, g), makeASN1Value(0xC2, pub)});
}

TEST(JwtCodec, DecodeServerInfo) {
  // The 0xE2 element wraps 27 content bytes. The good case expects qopList to hold exactly those
  // 27, not the wrapper.
  const Bytes qops = makeASN1Value(0xE2, unhex("E319E517D00102D10106D20105D30105D40104D5020100D6020800"));
  const Bytes kx = keyExchange(0, dhValues(prime2048(), {2}));
  const struct {
    const char* pcName;
    Bytes token;
    uint32_t uMinor;
  } cases[] = {
      {"good", serverInfo(kx, qops), 0},
      {"empty", {}, kMinorJwtBadArg},
      {"not TLV", unhex("E105C0"), kMinorAsn1TagInvalid},
      {"universal SEQUENCE", unhex("3003020101"), kMinorAsn1TagInvalid},
      {"tag 0 outside", makeASN1Value(0xE0, cat({serverHeader({0x15}), kx, qops})), kMinorAsn1TagInvalid},
      {"two parts", makeASN1Value(0xE1, cat({serverHeader({0x15}), kx})), kMinorJwtEmptyServerInfo},
      {"four parts", makeASN1Value(0xE1, cat({serverHeader({0x15}), kx, qops, qops})), kMinorJwtEmptyServerInfo},
      {"part of tag 3", serverInfo(kx, makeASN1Value(0xE3, {})), kMinorAsn1TagInvalid},
      {"primitive header", serverInfo(kx, qops, unhex("C00101")), kMinorAsn1TagInvalid},
      {"algorithm 1", serverInfo(keyExchange(1, dhValues(prime2048(), {2})), qops), kMinorJwtKeyExchangeAlg},
      {"no DH values", serverInfo(keyExchange(0, {}), qops), kMinorJwtEmptyDhParams},
      {"DH value of tag 3", serverInfo(keyExchange(0, unhex("C30101")), qops), kMinorAsn1TagInvalid},
      {"empty DH value", serverInfo(keyExchange(0, unhex("C000")), qops), kMinorAsn1TagInvalid},
      {"key exchange of one part", serverInfo(makeASN1Value(0xE1, unhex("C00100")), qops),
       kMinorJwtEmptyKeyExchange},
      {"algorithm element empty",
       serverInfo(makeASN1Value(0xE1, cat({unhex("C000"), makeASN1Value(0xE1, dhValues({3}, {2}))})), qops),
       kMinorJwtInputInvalid},
  };
  // Only the good case inspects the decoded fields. Refusals check the major and minor alone, so
  // the state of info after a failure is left unchecked.
  for (const auto& c : cases) {
    jwtServerInfo info;
    QzgssStatus st = jwtDecodeServerInfo(c.token, &info);
    if (c.uMinor == 0) {
      ASSERT_EQ(st.Major, 0u) << c.pcName << st.Err.text();
      EXPECT_EQ(info.header.capabilities, 0x15u);
      EXPECT_EQ(Bytes(info.p.begin(), info.p.end()), prime2048());
      EXPECT_EQ(Bytes(info.g.begin(), info.g.end()), Bytes{2});
      EXPECT_EQ(info.publicKey.size(), 256u);
      EXPECT_EQ(info.qopList.size(), 27u);
    } else {
      EXPECT_EQ(st.Major, kMajorFailure) << c.pcName;
      EXPECT_EQ(st.Minor, c.uMinor) << c.pcName;
    }
  }
}

TEST(JwtMechanism, LogonDataAndCredentials) {
  const struct {
    const char* pcLogonData;
    uint32_t uMinor;  // 0: success
    const char* pcToken;
  } cases[] = {
      {"token=abc.def.ghi", 0, "abc.def.ghi"},
      {"user=x token=abc.def more text", 0, "abc.def"},
      {"token=", 0, ""},
      {"token=a token=b", kMinorJwtMultipleTokens, ""},
      {"token=atoken=b", kMinorJwtMultipleTokens, ""},
      {"tok=abc", kMinorJwtTokenMissing, ""},
  };
  // sToken is reset to "stale" each time. The expectations require it to be overwritten on success
  // and cleared to empty on every refusal.
  for (const auto& c : cases) {
    std::string sToken = "stale";
    // The token runs from after "token=" up to the next space, and a bare "token=" yields an empty
    // token. A second "token=" is refused even when it is glued to the first value, as in
    // "atoken=b".
    QzgssStatus st = jwtParseToken(nullptr, c.pcLogonData, &sToken);
    EXPECT_EQ(st.Major, c.uMinor ? kMajorFailure : 0u) << c.pcLogonData;
    EXPECT_EQ(st.Minor, c.uMinor) << c.pcLogonData;
    EXPECT_EQ(sToken, c.pcToken) << c.pcLogonData;
  }
  jwtSecContext ctx(nullptr, jwtMechInfo());
  uint32_t uTime = 0;
  // Usage 5 is refused as invalid input.
  EXPECT_EQ(ctx.gsspAcquireCred("JWT", 5, "token=x", &uTime).Minor, kMinorJwtInputInvalid);
  EXPECT_EQ(ctx.gsspAcquireCred("JWT", kCredAccept, "", &uTime).Major, 0u);
  // Empty logon data and logon data without the token key give two different minors.
  EXPECT_EQ(ctx.gsspAcquireCred("JWT", kCredInitiate, "", &uTime).Minor, kMinorJwtTokenNotFound);
  QzgssStatus st = ctx.gsspAcquireCred("JWT", kCredInitiate, "no token here", &uTime);
  EXPECT_EQ(st.Minor, kMinorJwtTokenMissing);
  // After a failed acquisition, JWT reports the NoCred major. LDAP in the same situation reports a
  // failure major with its own NoCred minor.
  Step s = step(ctx, {});
  EXPECT_EQ(s.st.Major, kMajorNoCred);
  EXPECT_EQ(s.st.Minor, kMinorJwtNoCred);
}

std::unique_ptr<jwtSecContext> jwtAfterClientInfo() {
  auto ctx = std::make_unique<jwtSecContext>(nullptr, jwtMechInfo());
  uint32_t uTime = 0;
  // The credential needs only a token entry. a.b.c is enough to build the client info.
  EXPECT_EQ(ctx->gsspAcquireCred("JWT", kCredInitiate, "token=a.b.c", &uTime).Major, 0u);
  Step s = step(*ctx, {});
  EXPECT_EQ(s.st.Major, kMajorContinueNeeded);
  EXPECT_EQ(s.uFlags, 0x30u);
  return ctx;
}

TEST(JwtMechanism, ServerInfoRefusals) {
  const Bytes qops = makeASN1Value(0xE2, unhex("E319E517D00102D10106D20105D30105D40104D5020100D6020800"));
  const struct {
    const char* pcName;
    Bytes token;
    uint32_t uMajor;
    uint32_t uMinor;
  } cases[] = {
      {"empty", {}, kMajorDefectiveToken, kMinorJwtTokenNotExpected},
      {"two parts", makeASN1Value(0xE1, cat({serverHeader({0x15}), qops})), kMajorFailure, kMinorJwtEmptyServerInfo},
      {"1024-bit prime", serverInfo(keyExchange(0, dhValues(prime1024(), {2})), qops), kMajorFailure,
       kMinorJwtBadArg},
      {"generator 0", serverInfo(keyExchange(0, dhValues(prime2048(), {0})), qops), kMajorFailure, kMinorJwtBadArg},
      // An empty QOP list reaches the key set-up: its shared index 4 in the JWT codes.
      {"no QOPs", serverInfo(keyExchange(0, dhValues(prime2048(), {2})), makeASN1Value(0xE2, unhex("E300"))),
       kMajorFailure, 0xE3000464},
  };
  // Every refusal must leave the output empty and the context not established.
  for (const auto& c : cases) {
    auto ctx = jwtAfterClientInfo();
    Step s = step(*ctx, c.token);
    EXPECT_EQ(s.st.Major, c.uMajor) << c.pcName;
    EXPECT_EQ(s.st.Minor, c.uMinor) << c.pcName << s.st.Err.text();
    EXPECT_TRUE(s.out.empty());
    EXPECT_FALSE(ctx->gsspIsEstablished());
  }
  // Established: success without a token.
  auto ctx = jwtAfterClientInfo();
  // The same three-part server info used in the codec tests completes the JWT logon in one step.
  Step s = step(*ctx, serverInfo(keyExchange(0, dhValues(prime2048(), {2})), qops));
  ASSERT_EQ(s.st.Major, kMajorComplete) << s.st.Err.text();
  EXPECT_EQ(s.uFlags, 0xB0u);
  // As with LDAP capability 0x01, this leaves mySeqNum at 2 and peerSeqNum at 1.
  EXPECT_EQ(ctx->protectionState().mySeqNum, 2u);
  EXPECT_EQ(ctx->protectionState().peerSeqNum, 1u);
  Step again = step(*ctx, {});
  EXPECT_EQ(again.st.Major, kMajorComplete);
  EXPECT_EQ(again.st.Minor, kMinorJwtSuccess);
  EXPECT_TRUE(again.out.empty());
}

TEST(DiffieHellmanParameters, CheckedForEveryMechanism) {
  const Bytes p = prime2048();
  Bytes pMinus2 = p;
  pMinus2.back() -= 2;
  Bytes even = p;
  even.back() ^= 1;
  const struct {
    const char* pcName;
    Bytes p, g;
    bool bOk;
  } cases[] = {
      {"2048 bits, G 2", p, {2}, true},
      {"G = P-2", p, pMinus2, true},
      {"G = 1", p, {1}, false},
      {"G = 0", p, {0}, false},
      {"G empty", p, {}, false},
      {"G = P-1", p, [&] { Bytes b = p; b.back() -= 1; return b; }(), false},
      {"P even", even, {2}, false},
      {"1024 bits", prime1024(), {2}, false},
      {"2047 bits", [&] { Bytes b = p; b[0] = 0x7F; return b; }(), {2}, false},
      {"P empty", {}, {2}, false},
      // Too long a prime is the crypto context's to refuse (with its own status).
      {"P longer than the crypto context takes", Bytes(kMaxDhPrimeBytes + 1, 0xFF), {2}, true},
  };
  // The check returns a falsy value when it accepts, hence the negation. 2047 bits comes from
  // setting the top byte to 0x7F, which clears the top bit of a 256-byte prime.
  for (const auto& c : cases) EXPECT_EQ(!osdaCheckDHParams(c.p, c.g), c.bOk) << c.pcName;

  // QZ2 refuses a 1024-bit prime with its own bad-argument status.
  qz2SecContext qz2(nullptr, qz2MechInfo());
  uint32_t uTime = 0;
  ASSERT_EQ(qz2.gsspAcquireCred("QZ2", kCredInitiate, "", &uTime).Major, 0u);
  ASSERT_EQ(step(qz2, {}).st.Major, kMajorContinueNeeded);
  // Capabilities 0x15 are sent with the 1024-bit prime. The expected refusal text names the bit
  // count.
  Step s = step(qz2, handshakeAnswer(prime1024(), {2}, 0x15));
  EXPECT_EQ(s.st.Major, kMajorFailure);
  EXPECT_EQ(s.st.Minor, kMinorQz2BadArg);
  EXPECT_NE(s.st.Err.text().find("The Diffie-Hellman prime has 1024 bits; at least 2048 are required"),
            std::string::npos);
  EXPECT_TRUE(s.out.empty());
}

TEST(MechanismFactory, LdapAndJwtAreBuiltIn) {
  // Names are normalised before lookup, so the spaced, lower-case " jwt " still finds the built-in
  // JWT factory.
  for (const char* pc : {"LDAP", " jwt "}) {
    std::unique_ptr<gssp> ctx;
    QzgssStatus st = newSecContext(nullptr, pc, &ctx);
    ASSERT_EQ(st.Major, 0u) << pc;
    ASSERT_NE(ctx, nullptr);
    // The context's mechanism name must equal the normalised form of the name that was asked for.
    EXPECT_EQ(ctx->gsspGetMechInfo().mechName, normalizeMechName(pc));
  }
}

}  // namespace
}  // namespace ostrelda::sec
