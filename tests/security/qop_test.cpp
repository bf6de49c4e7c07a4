/*
 * Tests the ASN.1 encoder and reader, the integer and object-identifier payload readers, the fixed
 * cipher-suite offer and the decoding of a server's selected QOP list into algQOPEx entries. The
 * reader and payload tests feed hand-written hex through fromHex, and the offer tests read
 * composeCipherSuites output back with readASN1Values. readASN1Values returns false when it
 * succeeds and true on any error, while the payload readers report through a QzgssStatus whose
 * Major is zero on success and kMajorFailure otherwise.
 */
#include "security/GsspQop.h"

#include <gtest/gtest.h>

#include "security/OsdaAsn1.h"

namespace ostrelda::sec {
namespace {

// Turns hex text into bytes, skipping every character that is not a hex digit so spaces can
// separate bytes; for example "0a F1" gives {0x0A, 0xF1}, and a final unpaired digit is dropped.
std::vector<uint8_t> fromHex(std::string_view s) {
  std::vector<uint8_t> out;
  int nHigh = -1;
  for (char c : s) {
    int n = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (n < 0) continue;
    // nHigh holds the pending high nibble, with -1 meaning none, so digits pair up high then low.
    if (nHigh < 0) {
      nHigh = n;
    } else {
      out.push_back(static_cast<uint8_t>(nHigh * 16 + n));
      nHigh = -1;
    }
  }
  return out;
}

TEST(CipherSuiteOffer, IsTheFixedSeventyBytes) {
  const std::vector<uint8_t> kExpected = fromHex(
      "E1 44 E2 2A D0 01 02 D3 01 01 D3 01 03 D3 01 04 D3 01 02 D3 01 05 D3 01 07 D3 01 08 D3 01 09 D4 01 04 D5 02 00 "
      "80 D5 02 00 C0 D5 02 01 00 E2 03 D1 01 04 E2 03 D1 01 06 E2 03 D1 01 07 E2 07 D2 01 05 D6 02 08 00");
  ASSERT_EQ(kExpected.size(), 70u);
  EXPECT_EQ(composeCipherSuites(), kExpected);
  // Two calls must give the same bytes, so the offer carries no per-call state.
  EXPECT_EQ(composeCipherSuites(), composeCipherSuites());
}

TEST(Asn1Encoder, UsesMinimalDefiniteLengths) {
  struct Case {
    size_t nBody;
    std::vector<uint8_t> head;
  };
  // Lengths up to 127 use the one-byte short form; above that comes 0x80 plus the number of length
  // bytes, using the fewest bytes possible. For example 70000 = 0x011170 needs three bytes, so the
  // head is 0x83 01 11 70.
  const Case kCases[] = {{0, {0xC1, 0x00}},          {127, {0xC1, 0x7F}},
                         {128, {0xC1, 0x81, 0x80}},  {255, {0xC1, 0x81, 0xFF}},
                         {256, {0xC1, 0x82, 0x01, 0x00}}, {70000, {0xC1, 0x83, 0x01, 0x11, 0x70}}};
  for (const Case& c : kCases) {
    std::vector<uint8_t> body(c.nBody, 0xAB);
    std::vector<uint8_t> out = makeASN1Value(0xC1, body);
    // The output is the head followed by the body exactly, with nothing else added.
    ASSERT_EQ(out.size(), c.head.size() + c.nBody);
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), out.begin())) << c.nBody;
    // And the reader gives the body back.
    std::vector<asn1Value> values;
    ASSERT_FALSE(readASN1Values(out, &values));
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].parent.abyBody.size(), c.nBody);
    // Tag byte 0xC1 has its top two bits set, giving class 3, and its low five bits give tag 1.
    EXPECT_EQ(values[0].parent.byClass, 3);
    EXPECT_EQ(values[0].parent.uTag, 1u);
  }
}

TEST(Asn1Reader, BuildsTreeOfTheOffer) {
  std::vector<uint8_t> offer = composeCipherSuites();
  std::vector<asn1Value> values;
  ASSERT_FALSE(readASN1Values(offer, &values));
  ASSERT_EQ(values.size(), 1u);
  ASSERT_EQ(values[0].children.size(), 5u);
  EXPECT_EQ(values[0].children[0].children.size(), 13u);
  EXPECT_EQ(values[0].children[4].children[1].parent.uTag, 22u);
  // abyFull spans the whole value, header included, so the root covers all 70 bytes of the offer.
  EXPECT_EQ(values[0].parent.abyFull.size(), 70u);
}

TEST(Asn1Reader, RefusesMalformedInput) {
  const char* kBad[] = {
      "C1",                 // no length
      "C1 05 00",           // body truncated
      "C1 80",              // indefinite length
      "C1 81 05 00 00 00 00 00",  // non-minimal long form
      "C1 82 00 80",        // leading zero in length
      "C1 85 01 00 00 00 00",  // length too large
      "E1 03 C1 05 00",     // child overruns its parent
      "DF 80 01 00",        // non-minimal high tag
      "DF 05 00",           // high-tag form for a low tag
  };
  for (const char* pc : kBad) {
    std::vector<asn1Value> values;
    EXPECT_TRUE(readASN1Values(fromHex(pc), &values)) << pc;
  }
  // Items completed before the error are returned.
  std::vector<asn1Value> values;
  // "C1 01 07" is a complete value and "C2 05" then claims five bytes that are absent.
  const std::vector<uint8_t> partial = fromHex("C1 01 07 C2 05");  // values view into it
  // The vector is left holding the one item read before the error, even though the call reports
  // failure.
  EXPECT_TRUE(readASN1Values(partial, &values));
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].parent.abyBody[0], 7);
}

TEST(Asn1Reader, BoundsNestingDepth) {
  // Nesting beyond the bound is refused; at the bound it is read.
  std::vector<uint8_t> nested = makeASN1Value(0xC1, {});
  // Each pass wraps the previous encoding in one more constructed value, so depth grows by one per
  // iteration.
  for (int i = 0; i < kMaxAsn1Depth + 5; ++i) nested = makeASN1Value(0xE1, nested);
  std::vector<asn1Value> values;
  EXPECT_TRUE(readASN1Values(nested, &values));
  std::vector<uint8_t> ok = makeASN1Value(0xC1, {});
  // Exactly kMaxAsn1Depth wrappers around the primitive value is still accepted, and the vector
  // from the refused call is reused here.
  for (int i = 0; i < kMaxAsn1Depth; ++i) ok = makeASN1Value(0xE1, ok);
  EXPECT_FALSE(readASN1Values(ok, &values));
}

TEST(Asn1Payloads, ReadIntegers) {
  uint64_t u64 = 0;
  // A leading 00 byte before a set high bit is accepted as sign padding, giving 255.
  EXPECT_EQ(readASN1Uint64Payload(fromHex("00 FF"), &u64).Major, 0u);
  EXPECT_EQ(u64, 255u);
  EXPECT_EQ(readASN1Uint64Payload(fromHex("7F FF FF FF FF FF FF FF"), &u64).Major, 0u);
  EXPECT_EQ(u64, 0x7FFFFFFFFFFFFFFFull);
  // Empty input, a value with its high bit set, and a nine-byte value are each refused with minor
  // code 0 and an error attached.
  for (const char* pc : {"", "80", "00 00 00 00 00 00 00 00 01"}) {
    QzgssStatus st = readASN1Uint64Payload(fromHex(pc), &u64);
    EXPECT_EQ(st.Major, kMajorFailure) << pc;
    EXPECT_EQ(st.Minor, 0u);
    EXPECT_TRUE(st.Err);
  }
  uint32_t u32 = 0;
  // Only the first four bytes are read, in big-endian order, and the fifth is ignored.
  EXPECT_EQ(readASN1Uint32(fromHex("01 02 03 04 05"), &u32).Major, 0u);
  EXPECT_EQ(u32, 0x01020304u);
  // Unlike the 64-bit reader, a set high bit is not refused here: FF 01 reads as 0xFF01.
  EXPECT_EQ(readASN1Uint32(fromHex("FF 01"), &u32).Major, 0u);
  EXPECT_EQ(u32, 0xFF01u);
  EXPECT_EQ(readASN1Uint32({}, &u32).Major, kMajorFailure);
}

TEST(Asn1Payloads, ReadObjectIdentifiers) {
  ObjectIdentifier oid;
  // The first byte packs two arcs as 40 times the first plus the second (0x2A = 42 gives 1.2), and
  // later arcs are base-128 groups with the high bit marking continuation (86 48 gives 6*128 + 72
  // = 840).
  ASSERT_EQ(readASN1ObjectIdentifier(fromHex("2A 86 48 86 F7 12 01 02 02"), &oid).Major, 0u);
  EXPECT_EQ(oidToString(oid), "1.2.840.113554.1.2.2");
  EXPECT_EQ(readASN1ObjectIdentifier({}, &oid).Major, kMajorFailure);
  EXPECT_EQ(readASN1ObjectIdentifier(fromHex("2A 86"), &oid).Major, kMajorFailure);    // truncated arc
  EXPECT_EQ(readASN1ObjectIdentifier(fromHex("2A 80 01"), &oid).Major, kMajorFailure);  // non-minimal arc
  // Content of 128 one-byte arcs is refused while 127 is accepted, which bounds the content
  // length.
  std::vector<uint8_t> big(128, 0x01);
  EXPECT_EQ(readASN1ObjectIdentifier(big, &oid).Major, kMajorFailure);
  big.resize(127);
  EXPECT_EQ(readASN1ObjectIdentifier(big, &oid).Major, 0u);
}

TEST(SelectedQops, DecodesTheExampleSuite) {
  std::vector<uint8_t> list = fromHex("E3 19 E5 17 D0 01 02 D1 01 06 D2 01 05 D3 01 05 D4 01 04 D5 02 01 00 D6 02 08 00");
  std::vector<algQOPEx> qops;
  QzgssStatus st = gsspGetSelectedQops(list, &qops);
  ASSERT_EQ(st.Major, 0u) << st.Err.text();
  EXPECT_EQ(st.Minor, kMinorLibSuccess);
  ASSERT_EQ(qops.size(), 1u);
  const algQOPEx& q = qops[0];
  EXPECT_EQ(q.mechQOP, 1u);
  EXPECT_EQ(q.legacyQOP.version, 1u);
  EXPECT_EQ(q.legacyQOP.cipher, 2u);
  EXPECT_EQ(q.legacyQOP.digest, 6u);
  EXPECT_EQ(q.keyExchAlg, 5u);
  EXPECT_EQ(q.legacyQOP.mode, 5u);
  EXPECT_EQ(q.legacyQOP.padding, 4u);
  // Field values are read big-endian, so the two bytes 01 00 give a key size of 256 and 08 00 give
  // 2048.
  EXPECT_EQ(q.legacyQOP.keySize, 256u);
  EXPECT_EQ(q.pKeySize, 2048u);
}

// Err must be set exactly when Major is nonzero; empty input has its own major and minor codes,
// while every structural fault shares one pair.
TEST(SelectedQops, StatusesOfListCases) {
  struct Case {
    const char* pcInput;
    uint32_t uMajor;
    uint32_t uMinor;
    size_t nCount;
  };
  const Case kCases[] = {
      {"", 0x1000000, 0xE10000CD, 0},
      {"E3 00", 0, 0x21000064, 0},
      {"E3 00 C1 01 00", 0, 0x21000064, 0},                  // further top-level values ignored
      {"E3 06 E4 02 D0 01 E7 00", 0xD0000, 0xE10000E1, 0},   // malformed inner length
      {"E2 00", 0xD0000, 0xE10000E1, 0},                     // wrong list tag
      {"C3 00", 0xD0000, 0xE10000E1, 0},                     // primitive list
      {"E3 02 E8 00", 0xD0000, 0xE10000E1, 0},               // suite tag 8
      {"E3 05 E4 03 D7 01 01", 0xD0000, 0xE10000E1, 0},      // child tag 23
      {"E3 05 E4 03 F0 01 01", 0xD0000, 0xE10000E1, 0},      // constructed child
      {"E3 05 E4 03 D5 01 80", 0xD0000, 0xE10000E1, 0},      // key size too short
      {"E3 04 E4 02 D0 00", 0xD0000, 0xE10000E1, 0},         // empty field
      {"E3 06 E4 04 D0 02 00 02", 0, 0x21000064, 1},         // two content bytes: last one counts
      {"E3 04 E4 00 E7 00", 0, 0x21000064, 2},
  };
  for (const Case& c : kCases) {
    std::vector<algQOPEx> qops;
    QzgssStatus st = gsspGetSelectedQops(fromHex(c.pcInput), &qops);
    EXPECT_EQ(st.Major, c.uMajor) << c.pcInput;
    EXPECT_EQ(st.Minor, c.uMinor) << c.pcInput;
    EXPECT_EQ(static_cast<bool>(st.Err), c.uMajor != 0) << c.pcInput;
    EXPECT_EQ(qops.size(), c.nCount) << c.pcInput;
  }
  // The same vector is passed to both calls, and the second check reads index 1 after the call
  // that decodes two suites.
  std::vector<algQOPEx> qops;
  ASSERT_EQ(gsspGetSelectedQops(fromHex("E3 06 E4 04 D0 02 00 02"), &qops).Major, 0u);
  EXPECT_EQ(qops[0].legacyQOP.cipher, 2u);
  ASSERT_EQ(gsspGetSelectedQops(fromHex("E3 04 E4 00 E7 00"), &qops).Major, 0u);
  EXPECT_EQ(qops[1].mechQOP, 3u);
}

}  // namespace
}  // namespace ostrelda::sec
