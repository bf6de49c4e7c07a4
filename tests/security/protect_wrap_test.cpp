// Token headers, the server reply readers and per-message protection in both
// formats, against tokens made independently (fixtures/make_crypto_fixtures.py).
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "security/OsdaWrap.h"
#include "tests/security/CryptoFixture.h"
#include "tests/security/TestLogger.h"

namespace ostrelda::sec {
namespace {

using testing::asBytes;
using testing::cryptoKat;
using testing::hexField;
using testing::unhex;

// Lower-case two-digit hex of each byte, for comparison with expected strings.
std::string hex(ByteView b) {
  std::string s;
  for (uint8_t by : b) s += fmt::format("{:02x}", by);
  return s;
}

// A failing status must carry an error; successes are not checked for one.
void expectStatus(const QzgssStatus& st, uint32_t uMajor, uint32_t uMinor) {
  EXPECT_EQ(st.Major, uMajor) << std::hex << st.Major;
  EXPECT_EQ(st.Minor, uMinor) << std::hex << st.Minor;
  if (uMajor != 0) {
    EXPECT_TRUE(st.Err) << "a failure carries an error";
  }
}

// ---------------------------------------------------------------- token headers

TEST(TokenHeader, BuildsV1AndV3Layouts) {
  struct Case {
    uint8_t version, msgType, byteVar;
    uint32_t caps;
    uint8_t flags;
    uint32_t qop, length;
    uint64_t seq;
    const char* pcHex;  // nullptr: refused with minor 0
  } kCases[] = {
      {1, 1, 1, 0x15, 0, 0, 134, 0, "01010100000000860000001500000000"},
      {3, 1, 2, 0x1, 0, 0, 256, 0, "03010200000001000000000000000000"},
      {3, 7, 2, 0x1, 4, 2, 0, 5, "03070402000000000000000000000005"},
      {1, 7, 2, 0x1, 4, 2, 0, 5, nullptr},
      {1, 3, 2, 0xFF, 4, 2, 0, 0, "01030200000000000000000004000000"},
      {1, 2, 1, 0x15, 0, 9, 64, 0, "01020100000000400000001500000000"},
      {3, 8, 2, 0x1, 0, 1, 7, 0x0102030405060708, "03080001000000070102030405060708"},
  };
  for (const Case& c : kCases) {
    TokenHeader h;
    QzgssStatus st = osdaIntBuildTokenHdr(nullptr, c.version, c.msgType, c.byteVar, c.caps, c.flags, c.qop, c.length,
                                          c.seq, &h);
    if (c.pcHex == nullptr) {
      expectStatus(st, kMajorFailure, 0);
      continue;
    }
    expectStatus(st, 0, 0);
    EXPECT_EQ(hex(h), c.pcHex);
  }
}

// Getters choose offsets by the version byte: flags come from byte 2 of the V3 header but byte 12
// of the V1 one. osdaIntSetMsgLength writes bytes 4-7 big-endian. A 15-byte buffer is too short
// for any of them and fails with minor 0.
TEST(TokenHeader, Accessors) {
  Bytes v3 = unhex("03070402000000000000000000000005");
  Bytes v1 = unhex("01030200000000000000000904000000");
  uint8_t flags = 0;
  uint32_t u = 0;
  uint64_t seq = 0;
  osdaIntGetFlags(v3, &flags);
  EXPECT_EQ(flags, 4);
  osdaIntGetFlags(v1, &flags);
  EXPECT_EQ(flags, 4);
  osdaIntGetQOP(v3, &u);
  EXPECT_EQ(u, 2u);
  osdaIntGetQOP(v1, &u);
  EXPECT_EQ(u, 9u) << "a V1 header's QOP is bytes 8-11";
  osdaIntGetSequenceNumber(v3, &seq);
  EXPECT_EQ(seq, 5u);
  osdaIntGetVersion(v1, &u);
  EXPECT_EQ(u, 1u);
  osdaIntGetMsgType(v3, &u);
  EXPECT_EQ(u, 7u);
  ASSERT_EQ(osdaIntSetMsgLength(0x01020304, v1).Major, 0u);
  EXPECT_EQ(hex(v1), "01030200010203040000000904000000");
  Bytes shortHdr(15);
  expectStatus(osdaIntGetFlags(shortHdr, &flags), kMajorFailure, 0);
  expectStatus(osdaIntGetQOP(shortHdr, &u), kMajorFailure, 0);
  expectStatus(osdaIntSetMsgLength(1, shortHdr), kMajorFailure, 0);
}

// The 64-byte message opens with 0x14 for version 20. The lengths follow big-endian at offsets 4,
// 8, 12 and 20, the same places serverReply patches at reply offsets 20 to 39 after the 16-byte
// header.
TEST(TokenHeader, InitMessageCarriesLibraryVersion) {
  osdaInitMessage m;
  m.PKeyLength = 256;
  m.GKeyLength = 1;
  m.PublicKeyLength = 256;
  m.CipherSuitesLength = 70;
  Bytes out;
  ASSERT_EQ(osdaIntBuildInitMsg(nullptr, &m, &out).Major, 0u);
  EXPECT_EQ(m.MajorVersion, 20);
  EXPECT_EQ(hex(out), "14000000000001000000000100000100000000000000004600000000" + std::string(72, '0'));
}

// A server reply: header, init message with the given lengths, then nBody bytes.
Bytes serverReply(uint8_t version, uint8_t msgType, uint32_t msgLength, uint32_t p, uint32_t g, uint32_t pub,
                  uint32_t suites, size_t nBody) {
  // A 16-byte header and the 64-byte init message form the head; the body is 0xAB filler.
  Bytes r(kServerReplyHeadLength + nBody, 0xAB);
  TokenHeader h;
  osdaIntBuildTokenHdr(nullptr, version, msgType, 1, 0x15, 0, 0, msgLength, 0, &h);
  std::copy(h.begin(), h.end(), r.begin());
  // Zeroes the init message area so that only the four lengths below are set.
  std::fill(r.begin() + 16, r.begin() + 80, 0);
  osdaPutU32(&r[20], p);
  osdaPutU32(&r[24], g);
  osdaPutU32(&r[28], pub);
  osdaPutU32(&r[36], suites);
  return r;
}

// A reply passes with version 1 or 3 and message type 2 when it holds the full 80-byte head and
// its header length is at least 64. A length larger than the reply is not checked at this stage.
TEST(ServerReply, HeaderChecks) {
  osdaV1TokenHeader h;
  osdaInitMessage m;
  struct Case {
    Bytes in;
    bool bOk;
  } kCases[] = {
      {serverReply(1, 2, 64, 0, 0, 0, 0, 0), true},
      {serverReply(3, 2, 100000, 0, 0, 0, 0, 0), true},  // length larger than the reply is accepted
      {serverReply(1, 2, 63, 0, 0, 0, 0, 0), false},
      {serverReply(2, 2, 64, 0, 0, 0, 0, 0), false},
      {serverReply(1, 1, 64, 0, 0, 0, 0, 0), false},
      {Bytes(79, 0), false},
      {Bytes(15, 0), false},
      {Bytes(), false},
  };
  for (const Case& c : kCases) {
    QzgssStatus st = osdaIntRetrieveHeadersV1(c.in, &h, &m);
    if (c.bOk) {
      expectStatus(st, 0, 0);
      // The capability word 0x15 that serverReply puts in the header is read back as FQop.
      EXPECT_EQ(h.FQop, 0x15u);
    } else {
      expectStatus(st, kMajorFailure, 0);
    }
  }
}

// With lengths 256, 1 and 256 the key parts fill 513 bytes after the 80-byte head, so 593 bytes is
// the least the key reader accepts and 592 fails. The 40 QOP bytes follow, so the QOP reader needs
// 633 and 632 fails. The markers written at each part's first byte show the views point into the
// reply.
TEST(ServerReply, PartsNeedTheAnnouncedLengths) {
  osdaV1TokenHeader h;
  osdaInitMessage m;
  Bytes full = serverReply(1, 2, 600, 256, 1, 256, 40, 553);
  ASSERT_EQ(osdaIntRetrieveHeadersV1(full, &h, &m).Major, 0u);
  ByteView p, g, pub, qops;
  full[80] = 0x11;
  full[80 + 256] = 0x02;
  full[80 + 257] = 0x33;
  full[80 + 513] = 0x44;
  EXPECT_EQ(osdaIntRetrievePGAndPublicKeys(m, ByteView(full).first(593), &p, &g, &pub).Major, 0u);
  EXPECT_EQ(p.size(), 256u);
  EXPECT_EQ(p[0], 0x11);
  EXPECT_EQ(hex(g), "02");
  EXPECT_EQ(pub[0], 0x33);
  expectStatus(osdaIntRetrievePGAndPublicKeys(m, ByteView(full).first(592), &p, &g, &pub), kMajorFailure, 0);
  expectStatus(osdaIntRetrieveQOPs(m, ByteView(full).first(632), &qops), kMajorFailure, 0);
  ASSERT_EQ(osdaIntRetrieveQOPs(m, full, &qops).Major, 0u);
  EXPECT_EQ(qops.size(), 40u);
  EXPECT_EQ(qops[0], 0x44);
  // Announced lengths near 2^32 do not wrap around.
  m.PKeyLength = m.GKeyLength = m.PublicKeyLength = 0xFFFFFFFF;
  expectStatus(osdaIntRetrievePGAndPublicKeys(m, full, &p, &g, &pub), kMajorFailure, 0);
}

// ---------------------------------------------------------------- protection

// Protection states keyed as in the fixture, one per peer capability word.
confInteg& stateFor(uint32_t uCaps) {
  static std::map<uint32_t, confInteg> s_states;
  auto it = s_states.find(uCaps);
  if (it == s_states.end()) {
    it = s_states.emplace(uCaps, confInteg()).first;
    testing::exchangeKeys(&it->second, "full", testing::qopsFrom(cryptoKat().at("setupFull")), uCaps);
  }
  return it->second;
}

struct Wrapped {
  QzgssStatus st;
  Bytes out;
  int nConf = -1;
};

// Setting the sender counter to uSeq makes the token carry that sequence number; a successful wrap
// leaves the counter at uSeq+1.
Wrapped wrapAt(uint32_t uCaps, uint64_t uSeq, int nConf, uint32_t uQop, ByteView msg) {
  confInteg& ci = stateFor(uCaps);
  ci.mySeqNum = uSeq;
  Wrapped w;
  w.st = osdaWrap(nullptr, &ci, uCaps, nConf, uQop, msg, &w.nConf, &w.out);
  return w;
}

struct Unwrapped {
  QzgssStatus st;
  Bytes out;
  int nConf = -1;
  uint32_t uQop = 99;
};

// Sets the next expected peer number and the replay and sequence checks, which stay off unless
// asked for, then unwraps.
Unwrapped unwrapAt(uint32_t uCaps, uint64_t uExpected, ByteView token, bool bReplay = false, bool bSequence = false) {
  confInteg& ci = stateFor(uCaps);
  ci.peerSeqNum = uExpected;
  ci.replay = bReplay;
  ci.sequence = bSequence;
  Unwrapped u;
  u.st = osdaUnwrap(nullptr, &ci, uCaps, token, &u.nConf, &u.uQop, &u.out);
  return u;
}

// Each fixture row holds a token from the independent peer. Our wrap must reproduce it byte for
// byte, and unwrapping it must give back the message, the confidentiality flag and the QOP. Rows
// in the newV1 format wrap correctly but are refused on unwrap with token-not-expected.
TEST(Protection, WrapsAndUnwrapsLikeTheIndependentPeer) {
  int nCases = 0;
  for (const auto& c : cryptoKat().at("wraps")) {
    uint32_t uCaps = c.at("peer"), uQop = c.at("qop");
    int nConf = c.at("conf");
    uint64_t uSeq = c.at("seq");
    Bytes msg = hexField(c, "message"), token = hexField(c, "token");
    std::string sFormat = c.at("format");
    SCOPED_TRACE(::testing::Message() << sFormat << " qop " << uQop << " conf " << nConf << " len " << msg.size());

    Wrapped w = wrapAt(uCaps, uSeq, nConf, uQop, msg);
    if (token.empty()) {  // the older format cannot wrap in mode 9
      expectStatus(w.st, kMajorFailure, kSharedInputInvalid);
      EXPECT_EQ(stateFor(uCaps).mySeqNum, uSeq) << "a failed wrap keeps the sequence number";
      continue;
    }
    expectStatus(w.st, 0, 0);
    EXPECT_EQ(hex(w.out), hex(token));
    EXPECT_EQ(w.nConf, nConf);
    EXPECT_EQ(stateFor(uCaps).mySeqNum, uSeq + 1);

    // Both checks are on, and the expectation is exactly the number just wrapped.
    Unwrapped u = unwrapAt(uCaps, uSeq, token, true, true);
    if (sFormat == "newV1") {
      expectStatus(u.st, kMajorFailure, kSharedTokenNotExpected);
    } else if (c.contains("unwraps") && !c.at("unwraps").get<bool>()) {
      expectStatus(u.st, kMajorFailure, kSharedInputInvalid);  // the older format dropped the GCM tag
      EXPECT_EQ(stateFor(uCaps).peerSeqNum, uSeq) << "a failed unwrap keeps the sequence number";
    } else {
      expectStatus(u.st, 0, 0);
      EXPECT_EQ(u.out, msg);
      EXPECT_EQ(u.nConf, nConf);
      EXPECT_EQ(u.uQop, uQop);
      EXPECT_EQ(stateFor(uCaps).peerSeqNum, uSeq + 1);
    }
    ++nCases;
  }
  // At least 121 usable rows are required, so a shortened fixture cannot pass quietly.
  EXPECT_GT(nCases, 120);
}

TEST(Protection, PrivateTagLayoutExamples) {
  // "abc", integrity only, SHA-256 record (QOP 0), sequence number 1.
  Wrapped w = wrapAt(0x15, 1, 0, 0, asBytes("abc"));
  ASSERT_EQ(w.st.Major, 0u);
  // The outer 0xE0 element holds the 0xC0 body carrying "abc", then the 0xE1 header with six
  // children, then the 0xC2 MAC. Its length 0x3B = 59 is 5 body bytes plus 20 header bytes plus 34
  // for the MAC element with its 32-byte value.
  EXPECT_EQ(hex(ByteView(w.out).first(29)),
            "e03b"
            "c003616263"
            "e112c00103c10107c20100c30100c40123c50101"
            "c220");
  EXPECT_EQ(w.out.size(), 2u + 0x3B);
  ByteView body, mac, tag;
  TokenHeader h;
  ASSERT_EQ(osdaCryptoASN1Decode(w.out, &body, &h, &mac, &tag).Major, 0u);
  EXPECT_EQ(hex(h), "03070000000000230000000000000001");
  Bytes expectedMac;
  Bytes macInput = asBytes("abc");
  macInput.insert(macInput.end(), h.begin(), h.end());
  // The MAC is an HMAC over the message followed by the 16-byte header, using the state's digest
  // context for QOP 0.
  stateFor(0x15).algQopEx[0].legacyQOP.digestCtx->generateHMAC(nullptr, macInput, &expectedMac);
  EXPECT_EQ(Bytes(mac.begin(), mac.end()), expectedMac);

  // Confidential CBC of 10 bytes: 26 bytes of plaintext, 32 of ciphertext, length 48, MAC and no tag.
  w = wrapAt(0x15, 3, 1, 0, asBytes("0123456789"));
  ASSERT_EQ(osdaCryptoASN1Decode(w.out, &body, &h, &mac, &tag).Major, 0u);
  EXPECT_EQ(body.size(), 32u);
  EXPECT_EQ(osdaGetU32(&h[4]), 48u);
  EXPECT_EQ(mac.size(), 32u);
  EXPECT_TRUE(tag.empty());

  // Mode 9 (QOP 6): tag, no MAC.
  w = wrapAt(0x15, 3, 1, 6, asBytes("0123456789"));
  ASSERT_EQ(osdaCryptoASN1Decode(w.out, &body, &h, &mac, &tag).Major, 0u);
  EXPECT_TRUE(mac.empty());
  EXPECT_EQ(tag.size(), 16u);

  // An empty message needs confidentiality in this format.
  expectStatus(wrapAt(0x15, 3, 0, 0, {}).st, kMajorFailure, kMinorArgInvalid);
  EXPECT_EQ(stateFor(0x15).mySeqNum, 3u);
}

// Each header field becomes its own child 0xC0 to 0xC5 holding a minimal big-endian value, with a
// leading zero when the top bit would be set, so length 0x80 is written as 0080. A sequence number
// filling all eight bytes gets no ninth byte, so those rows do not decode back.
TEST(Protection, HeaderElementEncoding) {
  struct Case {
    const char* pcHdr;
    const char* pcElem;
  } kCases[] = {
      {"03070000000000800000000000000000", "e113c00103c10107c20100c30100c4020080c50100"},
      {"0307040200000000000000000000007f", "e112c00103c10107c20104c30102c40100c5017f"},
      {"03070000ffffffff8000000000000000", "e11dc00103c10107c20100c30100c40500ffffffffc5088000000000000000"},
      {"030700000000000000000000ffffffff", "e116c00103c10107c20100c30100c40100c50500ffffffff"},
  };
  for (const Case& c : kCases) {
    Bytes elem;
    ASSERT_EQ(osdaASN1EncodeHdr(unhex(c.pcHdr), &elem).Major, 0u);
    EXPECT_EQ(hex(elem), c.pcElem);
    std::vector<asn1Value> values;
    ASSERT_FALSE(readASN1Values(elem, &values));
    TokenHeader back;
    // Character 16 is the high nibble of byte 8, the first byte of the sequence number.
    if (std::string(c.pcHdr).substr(16, 1) == "8") {
      // A sequence number with its top bit set cannot be read back as a payload.
      expectStatus(osdaASN1DecodeHdr(values[0], &back), kMajorFailure, kMinorArgInvalid);
      continue;
    }
    ASSERT_EQ(osdaASN1DecodeHdr(values[0], &back).Major, 0u);
    EXPECT_EQ(hex(back), c.pcHdr);
  }
  Bytes elem;
  // A 15-byte header is refused with the argument-invalid minor.
  expectStatus(osdaASN1EncodeHdr(Bytes(15), &elem), kMajorFailure, kMinorArgInvalid);
}

TEST(Protection, RefusesMalformedPrivateTagMessages) {
  Bytes good = wrapAt(0x15, 1, 0, 0, asBytes("abc")).out;
  std::string g = hex(good);
  // Hex of one element with a computed length.
  auto tlv = [](uint8_t byTag, const std::string& sInner) { return hex(makeASN1Value(byTag, unhex(sInner))); };
  const std::string kBody = "c003616263";
  const std::string kHdr6 = "e112c00103c10107c20100c30100c40123c50101";
  struct Case {
    const char* pcName;
    std::string sHex;
    uint32_t uMinor;
  } kCases[] = {
      {"outer 0xE1", "e1" + g.substr(2), kMinorAsn1TagInvalid},
      {"truncated", g.substr(0, g.size() - 2), kMinorAsn1TagInvalid},
      {"five header children", tlv(0xE0, kBody + tlv(0xE1, "c00103c10107c20100c30100c40123")), kMinorArgInvalid},
      {"no header", tlv(0xE0, kBody), kMinorArgInvalid},
      {"empty body", tlv(0xE0, "c000" + kHdr6), kMinorArgInvalid},
      {"unknown child tag", tlv(0xE0, kBody + kHdr6 + "c400"), kMinorAsn1TagInvalid},
      {"context-class child", tlv(0xE0, "8003616263" + kHdr6), kMinorAsn1TagInvalid},
      {"primitive header", tlv(0xE0, kBody + "c1" + kHdr6.substr(2)), kMinorAsn1TagInvalid},
      {"empty header child", tlv(0xE0, kBody + tlv(0xE1, "c00103c10107c20100c30100c400c50101")), kMinorAsn1TagInvalid},
      {"header value of nine bytes",
       tlv(0xE0, kBody + tlv(0xE1, "c00103c10107c20100c30100c40123c509000000000000000001")), kMinorArgInvalid},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pcName);
    expectStatus(unwrapAt(0x15, 1, unhex(c.sHex)).st, kMajorFailure, c.uMinor);
    EXPECT_EQ(stateFor(0x15).peerSeqNum, 1u);
  }
  // A header child tagged 0xC9 is ignored and leaves bytes 8-15 zero.
  ByteView body, mac, tag;
  TokenHeader h;
  Bytes withC9 = unhex(tlv(0xE0, kBody + tlv(0xE1, "c00103c10107c20100c30100c40123c90101")));
  ASSERT_EQ(osdaCryptoASN1Decode(withC9, &body, &h, &mac, &tag).Major, 0u);
  EXPECT_EQ(hex(h), "03070000000000230000000000000000");
}

TEST(Protection, RefusesTamperedMessages) {
  struct Case {
    const char* pcName;
    uint32_t uCaps;
    int nConf;
    uint32_t uQop;
    std::function<void(Bytes&)> tamper;
    uint32_t uMinor;
  };
  // Byte positions are taken from the decoded parts of each token.
  auto partOffset = [](const Bytes& token, int nPart) {
    ByteView body, mac, tag;
    TokenHeader h;
    osdaCryptoASN1Decode(token, &body, &h, &mac, &tag);
    ByteView part = nPart == 0 ? body : nPart == 2 ? mac : tag;
    return static_cast<size_t>(part.data() - token.data());
  };
  // Rewrites the header element, keeping every other part.
  auto withHeader = [](Bytes& token, const std::function<void(TokenHeader&)>& edit) {
    ByteView body, mac, tag;
    TokenHeader h;
    osdaCryptoASN1Decode(token, &body, &h, &mac, &tag);
    edit(h);
    Bytes out;
    osdaCryptoASN1Encode(body, h, mac, tag, &out);
    token = out;
  };
  // Changes caught by a MAC or an AEAD check give the SHA-verify minor. Changes caught by
  // comparing the clear header with its protected copy, or a removed MAC, give token-not-expected.
  // Every older-format fault gives input-invalid; there the last 16 bytes are the header, so
  // offsets counted from the end reach its version and type bytes.
  Case kCases[] = {
      {"integrity: body", 0x15, 0, 0, [&](Bytes& t) { t[partOffset(t, 0)] ^= 1; }, kMinorShaVerify},
      {"integrity: MAC", 0x15, 0, 2, [&](Bytes& t) { t[partOffset(t, 2) + 3] ^= 1; }, kMinorShaVerify},
      {"integrity: header sequence", 0x15, 0, 0, [&](Bytes& t) { withHeader(t, [](TokenHeader& h) { h[15] ^= 2; }); },
       kMinorShaVerify},
      {"CBC: ciphertext", 0x15, 1, 0, [&](Bytes& t) { t[partOffset(t, 0) + 20] ^= 1; }, kMinorShaVerify},
      {"CBC: MAC removed", 0x15, 1, 0,
       [&](Bytes& t) {
         ByteView body, mac, tag;
         TokenHeader h;
         osdaCryptoASN1Decode(t, &body, &h, &mac, &tag);
         Bytes out;
         osdaCryptoASN1Encode(body, h, {}, tag, &out);
         t = out;
       },
       kSharedTokenNotExpected},
      // The MAC of a confidential message covers only the ciphertext; the
      // header is checked against its encrypted copy.
      {"CBC: header sequence", 0x15, 1, 0, [&](Bytes& t) { withHeader(t, [](TokenHeader& h) { h[15] ^= 2; }); },
       kSharedTokenNotExpected},
      {"CTR: header length", 0x15, 1, 3, [&](Bytes& t) { withHeader(t, [](TokenHeader& h) { h[7] ^= 1; }); },
       kSharedTokenNotExpected},
      {"ECB: header sequence", 0x15, 1, 1, [&](Bytes& t) { withHeader(t, [](TokenHeader& h) { h[8] ^= 0x10; }); },
       kSharedTokenNotExpected},
      {"GCM: tag", 0x15, 1, 4, [&](Bytes& t) { t[partOffset(t, 3)] ^= 1; }, kMinorShaVerify},
      {"AEADGCM: ciphertext", 0x15, 1, 5, [&](Bytes& t) { t[partOffset(t, 0)] ^= 1; }, kMinorShaVerify},
      {"AEADGCM: header (the nonce)", 0x15, 1, 5, [&](Bytes& t) { withHeader(t, [](TokenHeader& h) { h[12] ^= 1; }); },
       kMinorShaVerify},
      {"GCM96: header byte outside the nonce", 0x15, 1, 6,
       [&](Bytes& t) { withHeader(t, [](TokenHeader& h) { h[2] |= 0x40; }); }, kSharedTokenNotExpected},
      {"older: body", 0x05, 0, 0, [](Bytes& t) { t[1] ^= 1; }, kSharedInputInvalid},
      {"older: digest", 0x05, 0, 0, [](Bytes& t) { t[t.size() - 17] ^= 1; }, kSharedInputInvalid},
      {"older: trailer sequence", 0x05, 0, 0, [](Bytes& t) { t.back() ^= 2; }, kSharedInputInvalid},
      {"older CBC: ciphertext", 0x05, 1, 0, [](Bytes& t) { t[3] ^= 1; }, kSharedInputInvalid},
      {"older CBC: trailer", 0x05, 1, 0, [](Bytes& t) { t.back() ^= 2; }, kSharedInputInvalid},
      {"older: trailer version 1", 0x05, 0, 0, [](Bytes& t) { t[t.size() - 16] = 1; }, kSharedInputInvalid},
      {"older: trailer MsgType 3", 0x05, 1, 0, [](Bytes& t) { t[t.size() - 15] = 3; }, kSharedInputInvalid},
      {"older: too short", 0x05, 0, 0, [](Bytes& t) { t.erase(t.begin(), t.end() - 20); }, kSharedInputInvalid},
  };
  for (Case& c : kCases) {
    SCOPED_TRACE(c.pcName);
    Wrapped w = wrapAt(c.uCaps, 40, c.nConf, c.uQop, asBytes("a message worth protecting"));
    ASSERT_EQ(w.st.Major, 0u);
    // A first, untampered unwrap proves each token good before it is changed.
    ASSERT_EQ(unwrapAt(c.uCaps, 40, w.out).st.Major, 0u) << "untampered token unwraps";
    c.tamper(w.out);
    Unwrapped u = unwrapAt(c.uCaps, 40, w.out);
    expectStatus(u.st, kMajorFailure, c.uMinor);
    // A refused token yields no output and leaves the expectation at 40.
    EXPECT_TRUE(u.out.empty());
    EXPECT_EQ(stateFor(c.uCaps).peerSeqNum, 40u);
  }
}

TEST(Protection, SequenceChecks) {
  struct Case {
    bool bReplay, bSequence;
    uint64_t uReceived;
    uint32_t uBits;
  } kCases[] = {
      {true, false, 9, 0x2},  {true, false, 8, 0x4},  {true, false, 11, 0}, {true, false, 10, 0},
      {true, true, 9, 0x2},   {true, true, 8, 0xC},   {true, true, 11, 0x10}, {false, true, 9, 0},
      {false, false, 3, 0},   {false, false, 99, 0},
  };
  for (uint32_t uCaps : {0x15u, 0x05u}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message() << "caps " << uCaps << " received " << c.uReceived << " replay " << c.bReplay
                                        << " sequence " << c.bSequence);
      Wrapped w = wrapAt(uCaps, c.uReceived, 1, 0, asBytes("numbered"));
      Unwrapped u = unwrapAt(uCaps, 10, w.out, c.bReplay, c.bSequence);
      EXPECT_EQ(u.st.Major, c.uBits);
      EXPECT_EQ(u.out, asBytes("numbered")) << "the message is delivered";
      EXPECT_EQ(stateFor(uCaps).peerSeqNum, 11u) << "the expectation moves on by one";
    }
  }
  // A replayed message and a skipped one, in a running conversation.
  Bytes first = wrapAt(0x15, 1, 0, 0, asBytes("one")).out;
  Bytes third = wrapAt(0x15, 3, 0, 0, asBytes("three")).out;
  confInteg& ci = stateFor(0x15);
  // Unwraps with the state as the previous call left it, without resetting counters.
  auto next = [&](const Bytes& token) {
    int nConf = 0;
    uint32_t uQop = 0;
    Bytes out;
    return osdaUnwrap(nullptr, &ci, 0x15, token, &nConf, &uQop, &out).Major;
  };
  EXPECT_EQ(unwrapAt(0x15, 1, first, true, true).st.Major, 0u);
  // After the first unwrap the expectation is 2. Replaying 1 is a duplicate and still advances the
  // expectation to 3, so "three" then matches exactly.
  EXPECT_EQ(next(first), kMajorDuplicateToken) << "replayed";
  EXPECT_EQ(next(third), 0u);
  // Setting the expectation back to 2 makes the same token arrive one early.
  EXPECT_EQ(unwrapAt(0x15, 2, third, true, true).st.Major, kMajorGapToken) << "one skipped";
}

TEST(Protection, StateAndQopChecks) {
  confInteg notReady;
  int nConf = 0;
  uint32_t uQop = 0;
  Bytes out;
  // A state not yet marked ready refuses both directions with not-ready.
  expectStatus(osdaWrap(nullptr, &notReady, 0x15, 0, 0, asBytes("x"), &nConf, &out), kMajorFailure, kSharedNotReady);
  expectStatus(osdaUnwrap(nullptr, &notReady, 0x15, asBytes("x"), &nConf, &uQop, &out), kMajorFailure,
               kSharedNotReady);
  confInteg& ci = stateFor(0x15);
  expectStatus(osdaUnwrap(nullptr, &ci, 0x15, {}, &nConf, &uQop, &out), kMajorFailure, kSharedInputInvalid);
  expectStatus(osdaUnwrap(nullptr, &ci, 0x05, asBytes("short"), &nConf, &uQop, &out), kMajorFailure,
               kSharedInputInvalid);
  // Capability word 0x11 is refused for wrapping with invalid input, and QOP 7 falls outside the
  // state's list.
  expectStatus(osdaWrap(nullptr, &ci, 0x11, 0, 0, asBytes("x"), &nConf, &out), kMajorFailure, kSharedInputInvalid);
  expectStatus(wrapAt(0x15, 1, 0, 7, asBytes("x")).st, kMajorBadQop, kSharedInputInvalid);

  // A received message naming a QOP number beyond the list.
  Bytes token = wrapAt(0x15, 1, 0, 0, asBytes("abc")).out;
  ByteView body, mac, tag;
  TokenHeader h;
  osdaCryptoASN1Decode(token, &body, &h, &mac, &tag);
  // Byte 3 of the header is the QOP number, so the re-encoded token names QOP 9, and unwrap
  // reports that number through its QOP output.
  h[3] = 9;
  Bytes renamed;
  osdaCryptoASN1Encode(body, h, mac, tag, &renamed);
  Unwrapped u = unwrapAt(0x15, 1, renamed);
  expectStatus(u.st, kMajorBadQop, kSharedInputInvalid);
  EXPECT_EQ(u.uQop, 9u);

  // A record whose crypto contexts were never made.
  confInteg bare;
  // One CBC with SHA-256 entry is marked ready but has no crypto contexts. The new format fails
  // with function-not-loaded, and the older one (0x05) with input-invalid. Copying in only the
  // digest context still leaves a confidential wrap without its cipher.
  bare.algQopEx.push_back(testing::makeQop(kModeCBC, 128, kDigestSHA256));
  bare.protReady = true;
  expectStatus(osdaWrap(nullptr, &bare, 0x15, 1, 0, asBytes("x"), &nConf, &out), kMajorFailure,
               kMinorFunctionNotLoaded);
  expectStatus(osdaUnwrap(nullptr, &bare, 0x15, token, &nConf, &uQop, &out), kMajorFailure, kMinorFunctionNotLoaded);
  expectStatus(osdaWrap(nullptr, &bare, 0x05, 1, 0, asBytes("x"), &nConf, &out), kMajorFailure, kSharedInputInvalid);
  bare.algQopEx[0].legacyQOP.digestCtx = stateFor(0x15).algQopEx[0].legacyQOP.digestCtx;
  expectStatus(osdaWrap(nullptr, &bare, 0x15, 1, 0, asBytes("x"), &nConf, &out), kMajorFailure,
               kMinorFunctionNotLoaded);
  // None of the failed wraps advanced the counter.
  EXPECT_EQ(bare.mySeqNum, 0u);
}

TEST(Protection, OlderFormatLengths) {
  // Integrity only, "abc" with the SHA-1 record (QOP 1): message, 20 digest bytes, header of length 39.
  Wrapped w = wrapAt(0x05, 1, 0, 1, asBytes("abc"));
  ASSERT_EQ(w.st.Major, 0u);
  ASSERT_EQ(w.out.size(), 39u);
  EXPECT_EQ(hex(ByteView(w.out).first(3)), "616263");
  // The trailing 16-byte header stores length 0x27 = 39, the whole token of 3 message bytes, 20
  // digest bytes and 16 header bytes.
  EXPECT_EQ(hex(ByteView(w.out).last(16)), "03070001000000270000000000000001");
  // Confidential CBC of 10 bytes with the SHA-256 record: F = 58, E = 64, token 80 bytes.
  w = wrapAt(0x05, 2, 1, 0, asBytes("0123456789"));
  ASSERT_EQ(w.out.size(), 80u);
  // Here the stored length is 0x40, the E above, and the token is that plus the 16-byte header.
  EXPECT_EQ(hex(ByteView(w.out).last(16)), "03070400000000400000000000000002");
  // Without capability 0x1 the older format is refused.
  expectStatus(wrapAt(0x04, 1, 0, 0, asBytes("abc")).st, kMajorFailure, kSharedInputInvalid);
}

TEST(Protection, LogsNoKeysAndTracesEntries) {
  testing::CaptureLogger log;
  confInteg& ci = stateFor(0x15);
  int nConf = 0;
  uint32_t uQop = 0;
  Bytes out, back;
  ASSERT_EQ(osdaWrap(&log, &ci, 0x15, 1, 0, asBytes("logged"), &nConf, &out).Major, 0u);
  // The wrap just advanced the counter, so the expectation is set one behind it to match the
  // token.
  ci.peerSeqNum = ci.mySeqNum - 1;
  ASSERT_EQ(osdaUnwrap(&log, &ci, 0x15, out, &nConf, &uQop, &back).Major, 0u);
  for (const char* pc : {"> enter osdaWrap", "< leave osdaWrap", "> enter osdaGenericNewWrap", "> enter osdaUnwrap",
                         "> enter osdaGenericNewUnwrap", "osdaWrap QOP 0 {version:1 cipher:2 digest:6"}) {
    EXPECT_TRUE(log.contains(pc)) << pc;
  }
  // Each TRACE line names the file of the operation that traced, never a header.
  ASSERT_FALSE(log.m_traceFiles.empty());
  for (const std::string& sFile : log.m_traceFiles) EXPECT_EQ(sFile.substr(sFile.size() - 4), ".cpp") << sFile;
  // A 16-character prefix of the fixture's shared secret is searched for anywhere in the log.
  std::string secret = cryptoKat().at("dh").at("full").at("secret").get<std::string>().substr(0, 16);
  EXPECT_EQ(log.all().find(secret), std::string::npos);
}

}  // namespace
}  // namespace ostrelda::sec
