/*
 * Checks the wire framing: parcels with a 4-byte standard header or an 8-byte alternate one,
 * messages with a 52-byte header, and the credential string, plus the readers that walk parcel
 * areas. The byte examples pin exact layouts. The walk tests show that each parcel view runs from
 * its parcel to the end of the body, so a view serves both as the parcel and as a place to resume
 * the walk. Tests with malformed and random input check that each reader stops with an error and
 * stays inside its input, and that the leading-parcel reader agrees with the full walk.
 */
#include "driver/protocol/Framing.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "driver/protocol/CodeTables.h"

namespace ostrelda {
namespace {

Bytes filled(size_t n, uint8_t b = 'x') { return Bytes(n, b); }

// On failure the error is recorded and an empty result is returned, so the size checks that follow
// fail with a clear mismatch.
Bytes unwrap(Result<Bytes> r) {
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? std::move(r).value() : Bytes();
}

Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Every byte example of the wire layouts: what is built, its size, and the
// bytes expected at given offsets.
struct ByteCase {
  const char* sName;
  std::function<Bytes()> build;
  size_t nSize;
  // Pairs of an offset and the bytes that must stand there; bytes outside the listed ranges are
  // not checked.
  std::vector<std::pair<size_t, Bytes>> expected;
};

TEST(Framing, ByteExamples) {
  // 65531 is the largest body the standard header can hold: 4 + 65531 = 65535, the top of its
  // 16-bit length. In the alternate header the flavor byte gains 0x80 and the length moves to a
  // 32-bit field at offset 4, as in 8 + 65532 = 65540 = 0x00010004. Lengths include the header, so
  // the empty Abort parcel is 4 bytes long.
  const Bytes abyBody65531 = filled(65531), abyBody65532 = filled(65532), abyBody70000 = filled(70000);
  // In credentials the user and password are double-quoted and the account single-quoted, with
  // quotes inside them doubled. An empty password leaves an empty field, trailing empty fields are
  // dropped, and generated credentials leave out user and password, giving ",,'a'" or nothing.
  const ByteCase cases[] = {
      {"standard header up to 65531 body bytes", [&] { return unwrap(makeParcel(PCLSUCCESS, {abyBody65531})); },
       65535, {{0, {0x00, 0x08, 0xFF, 0xFF}}, {4, {'x'}}}},
      {"alternate header from 65532 body bytes", [&] { return unwrap(makeParcel(PCLSUCCESS, {abyBody65532})); },
       65540, {{0, {0x80, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04}}, {8, {'x'}}}},
      {"forced alternate header", [] { return unwrap(makeParcelEx(true, PCLRECORD, {asBytes("abc")})); }, 11,
       {{0, {0x80, 0x0A, 0, 0, 0, 0, 0, 11, 'a', 'b', 'c'}}}},
      {"empty Abort parcel", [] { return unwrap(makeParcel(PCLABORT, {})); }, 4, {{0, {0x00, 0x06, 0x00, 0x04}}}},
      {"empty Logoff parcel from empty inputs", [] { return unwrap(makeParcel(PCLLOGOFF, {ByteView(), ByteView()})); },
       4, {{0, {0x00, 0x25, 0x00, 0x04}}}},
      {"inputs concatenated in order", [] { return unwrap(makeParcel(PCLDATA, {asBytes("ab"), {}, asBytes("c")})); },
       7, {{0, {0x00, 0x03, 0x00, 0x07, 'a', 'b', 'c'}}}},
      {"message header fields",
       [] {
         // Header bytes 20 to 35 carry the three numeric fields big-endian, then a zero byte and
         // the charset code at 37, and the 2-byte body starts at offset 52. The body length is
         // split, with its high 16 bits at offset 3 and its low 16 bits at offset 8, so 70000 =
         // 0x11170 shows as 0x0001 and 0x1170.
         return unwrap(makeMessage(kMessageClassRequest, kMessageKindStart, 0x01020304, 0x1122334455667788ull,
                                   0x0A0B0C0D, kCharsetCodeUTF8, {asBytes("PQ")}));
       },
       54,
       {{0, {3, 1, 5, 0, 0, 7, 0, 0, 0, 2}},
        {10, Bytes(10, 0)},
        {20, {1, 2, 3, 4, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0xBF}},
        {38, Bytes(14, 0)},
        {52, {'P', 'Q'}}}},
      {"message body of 70000 bytes splits its length",
       [&] { return unwrap(makeMessage(1, kMessageKindStart, 0, 0, 0, 0xBF, {abyBody70000})); }, 70052,
       {{3, {0x00, 0x01}}, {8, {0x11, 0x70}}}},
      {"message with no parcels", [] { return unwrap(makeMessage(1, kMessageKindLogoff, 9, 1, 2, 0xBF, {})); }, 52,
       {{3, {0, 0}}, {8, {0, 0}}}},
      {"builder leaves head room before the header",
       [] {
         // 14 bytes of head room stay zero in front of the 52-byte header, so the Abort parcel
         // starts at 14 + 52 = 66 and the whole is 70 bytes.
         MessageBuilder b(14);
         EXPECT_FALSE(b.addParcel(PCLABORT, {}));
         return unwrap(std::move(b).finish({kMessageClassRequest, kMessageKindAbort, 7, 0, 0, 0xBF}));
       },
       14 + 52 + 4, {{0, Bytes(14, 0)}, {14, {3, 1, 7, 0, 0, 7, 0, 0, 0, 4}}, {66, {0, 6, 0, 4}}}},
      {"credentials user, password, account",
       [] { return textBytes(composeCredString(false, "u", "p", "a")); }, 11, {{0, textBytes("\"u\",\"p\",'a'")}}},
      {"credentials user and account only", [] { return textBytes(composeCredString(false, "u", "", "a")); }, 8,
       {{0, textBytes("\"u\",,'a'")}}},
      {"credentials user only", [] { return textBytes(composeCredString(false, "u", "", "")); }, 3,
       {{0, textBytes("\"u\"")}}},
      {"generated credentials without account", [] { return textBytes(composeCredString(true, "u", "p", "")); }, 0,
       {}},
      {"generated credentials keep the account", [] { return textBytes(composeCredString(true, "u", "p", "a")); }, 5,
       {{0, textBytes(",,'a'")}}},
      {"doubled quotes in user, password and account",
       [] { return textBytes(composeCredString(false, "a\"b", "p\"", "o'k")); }, 19,
       {{0, textBytes("\"a\"\"b\",\"p\"\"\",'o''k'")}}},
  };
  for (const ByteCase& c : cases) {
    SCOPED_TRACE(c.sName);
    Bytes aby = c.build();
    ASSERT_EQ(aby.size(), c.nSize);
    for (const auto& [nOffset, abyWant] : c.expected) {
      // An expected range that runs past the built bytes fails here instead of reading out of
      // bounds.
      ASSERT_LE(nOffset + abyWant.size(), aby.size());
      EXPECT_EQ(Bytes(aby.begin() + nOffset, aby.begin() + nOffset + abyWant.size()), abyWant) << "at " << nOffset;
    }
  }
}

// Builds a response with three parcels, the second in the alternate header, for the walk tests.
Bytes threeParcelMessage() {
  MessageBuilder b;
  EXPECT_FALSE(b.addParcel(PCLSUCCESS, {asBytes("first")}));
  EXPECT_FALSE(b.addParcelEx(true, PCLRECORD, {asBytes("second")}));
  EXPECT_FALSE(b.addParcel(PCLENDREQUEST, {}));
  return unwrap(std::move(b).finish({kMessageClassResponse, kMessageKindStart, 1, 2, 3, 0xBF}));
}

TEST(Framing, WalksParcelsOfAMessage) {
  Bytes abyMessage = threeParcelMessage();
  // The body length is 9 + 14 + 4: "first" behind a 4-byte header, "second" behind an 8-byte one,
  // and an empty end parcel.
  EXPECT_EQ(MessageBodyLength(abyMessage), 9u + 14u + 4u);
  auto refs = getParcelHeadersFromMessage(abyMessage);
  ASSERT_TRUE(refs.ok()) << refs.error().text();
  ASSERT_EQ(refs->size(), 3u);
  const ByteView abyBody = ByteView(abyMessage).subspan(kMessageHeaderLength);
  // Each view ends where the body ends: it starts at its parcel and runs on, which is what lets
  // the next flavor be peeked and the walk resume from it.
  for (ByteView ref : *refs) EXPECT_EQ(ref.data() + ref.size(), abyBody.data() + abyBody.size());

  EXPECT_EQ(cookedParcelFlavor((*refs)[0]), PCLSUCCESS);
  EXPECT_EQ(asText(constrainedParcelBody((*refs)[0])), "first");
  EXPECT_EQ(peekNextCookedParcelFlavor((*refs)[0]), PCLRECORD);

  EXPECT_TRUE(isAPH((*refs)[1]));
  // The raw flavor keeps the alternate-header bit 0x8000; the cooked flavor drops it and gives
  // PCLRECORD.
  EXPECT_EQ(rawParcelFlavor((*refs)[1]), 0x800A);
  EXPECT_EQ(parcelHeaderLength((*refs)[1]), 8u);
  EXPECT_EQ(parcelLength((*refs)[1]), 14u);
  EXPECT_EQ(asText(constrainedParcelBody((*refs)[1])), "second");
  EXPECT_EQ(peekNextCookedParcelFlavor((*refs)[1]), PCLENDREQUEST);

  EXPECT_TRUE(constrainedParcelBody((*refs)[2]).empty());
  // Nothing follows the last parcel, so the peek gives 0.
  EXPECT_EQ(peekNextCookedParcelFlavor((*refs)[2]), 0);

  // From the second parcel on, the walk sees only what follows.
  auto rest = getParcelHeadersFromCurrent((*refs)[1]);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->size(), 2u);

  // The cursor walks the same parcels without building a list.
  ParcelCursor c(abyBody);
  // next() advances and reports whether a parcel was read, and error() tells a clean end apart
  // from a stop on bad input.
  std::vector<uint16_t> auFlavors;
  while (c.next()) auFlavors.push_back(c.flavor());
  EXPECT_FALSE(c.error());
  EXPECT_EQ(auFlavors, (std::vector<uint16_t>{PCLSUCCESS, PCLRECORD, PCLENDREQUEST}));
}

TEST(Framing, EmptyBodyAndSingleParcel) {
  Bytes abyEmpty = unwrap(makeMessage(2, kMessageKindLogoff, 0, 0, 0, 0xBF, {}));
  auto refs = getParcelHeadersFromMessage(abyEmpty);
  ASSERT_TRUE(refs.ok());
  EXPECT_TRUE(refs->empty());

  Bytes abyOne = unwrap(makeParcel(PCLOK, {asBytes("z")}));
  auto one = getParcelHeadersFromCurrent(abyOne);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].size(), abyOne.size());
}

TEST(Framing, MalformedParcelsStopTheWalk) {
  struct Case {
    const char* sName;
    Bytes abyBody;
    size_t nGoodParcels;
  };
  // Each body holds some good parcels and then bad bytes, and nGoodParcels is how many the cursor
  // yields before it stops; the empty 4-byte parcel before three stray bytes counts 1.
  const Case cases[] = {
      {"length below the header", {0x00, 0x08, 0x00, 0x02, 0xAA}, 0},
      {"length zero", {0x00, 0x08, 0x00, 0x00}, 0},
      {"length past the end", {0x00, 0x08, 0x00, 0x09, 0x01}, 0},
      {"stray bytes after a parcel", {0x00, 0x08, 0x00, 0x04, 0x00, 0x01, 0x00}, 1},
      {"alternate header cut short", {0x80, 0x08, 0x00, 0x00, 0x00}, 0},
      {"alternate length below its header", {0x80, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04}, 0},
      {"alternate length past the end", {0x80, 0x08, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
      {"one byte", {0x00}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    ParcelCursor cur(c.abyBody);
    size_t n = 0;
    while (cur.next()) ++n;
    EXPECT_EQ(n, c.nGoodParcels);
    // A walk that stops early must leave an error, and next() keeps returning false after that.
    ASSERT_TRUE(cur.error());
    EXPECT_FALSE(cur.next());  // stays stopped

    auto r = getParcelHeadersFromCurrent(c.abyBody);
    EXPECT_FALSE(r.ok());

    Bytes abyMessage = unwrap(makeMessage(2, kMessageKindStart, 0, 0, 0, 0xBF, {c.abyBody}));
    auto m = getParcelHeadersFromMessage(abyMessage);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().text().rfind("Received a malformed Start Response message", 0), 0u) << m.error().text();
    // The message error names the failing parcel counting from 1, which is one past the good ones.
    EXPECT_NE(m.error().text().find("\nCaused by parcel " + std::to_string(c.nGoodParcels + 1)), std::string::npos);
  }
  // 51 bytes is one short of a message header.
  EXPECT_FALSE(getParcelHeadersFromMessage(Bytes(51, 0)).ok());
}

TEST(Framing, ReadersNeverLeaveTheInput) {
  // Random parcel areas: the walk ends, and what it hands out lies inside the input.
  std::mt19937 rng(7);
  // Bytes are mostly small or 0x80, so short lengths and alternate headers turn up often enough to
  // reach the edge cases.
  for (int i = 0; i < 20000; ++i) {
    Bytes aby(rng() % 40);
    for (auto& b : aby) b = uint8_t(rng() % 4 == 0 ? 0x80 : rng() % 12);
    ParcelCursor c(aby);
    size_t nSteps = 0;
    while (c.next()) {
      ASSERT_LE(c.offset() + c.parcel().size(), aby.size());
      ASSERT_GE(c.parcel().size(), parcelHeaderLength(c.parcel()));
      (void)constrainedParcelBody(c.reference());
      (void)peekNextCookedParcelFlavor(c.reference());
      // Each step must consume at least one byte, so the walk can take no more steps than the
      // input has bytes.
      ASSERT_LE(++nSteps, aby.size());
    }
    ByteView v(aby);
    (void)constrainedParcelBody(v);
    (void)peekNextCookedParcelFlavor(v);
  }
}

// An error text without the lines of its call chains (" at ...").
std::string withoutCallChain(const std::string& s) {
  std::string sOut;
  size_t nFrom = 0;
  // The <= keeps the text after the last newline, so a text that ends in a newline yields one
  // extra empty line; each kept line gets a newline.
  while (nFrom <= s.size()) {
    size_t nEnd = s.find('\n', nFrom);
    if (nEnd == std::string::npos) nEnd = s.size();
    const std::string_view sLine(s.data() + nFrom, nEnd - nFrom);
    // Call-chain lines follow a newline and start with " at "; dropping them leaves only messages
    // and causes, which the two readers must share even though their frames differ.
    if (sLine.rfind(" at ", 0) != 0) sOut.append(sLine).push_back('\n');
    nFrom = nEnd + 1;
  }
  return sOut;
}

TEST(Framing, LeadingParcelsAgreeWithTheFullWalk) {
  // Bodies of whole parcels (some in the alternate header), every few of them
  // cut or with a byte changed: the leading parcels are those of the full
  // walk up to the first record, and a malformed body fails with its text.
  std::mt19937 rng(11);
  const uint16_t auFlavors[] = {PCLSUCCESS, PCLRECORD, PCLMULTIPARTRECORD, PCLENDSTATEMENT, PCLENDREQUEST, PCLOK};
  // Both record kinds are among the flavors, so many bodies hold a record somewhere.
  for (int i = 0; i < 5000; ++i) {
    Bytes abyBody;
    const size_t nParcels = rng() % 8;
    for (size_t k = 0; k < nParcels; ++k) {
      Bytes abyParcel = unwrap(makeParcelEx(rng() % 5 == 0, auFlavors[rng() % std::size(auFlavors)],
                                            {filled(rng() % 6)}));
      abyBody.insert(abyBody.end(), abyParcel.begin(), abyParcel.end());
    }
    // About one body in four gets a random byte changed and about one in four is cut short, so
    // some bodies come out malformed.
    if (!abyBody.empty() && rng() % 4 == 0) abyBody[rng() % abyBody.size()] = uint8_t(rng());
    if (!abyBody.empty() && rng() % 4 == 0) abyBody.resize(rng() % abyBody.size());
    const Bytes abyMessage = unwrap(makeMessage(2, kMessageKindStart, 0, 0, 0, 0xBF, {abyBody}));

    const auto all = getParcelHeadersFromMessage(abyMessage);
    // The two readers must succeed or fail together, and on failure only their messages, not their
    // frames, must match.
    const auto leading = getLeadingParcelsOfMessage(abyMessage, PCLENDREQUEST);
    ASSERT_EQ(all.ok(), leading.ok());
    if (!all.ok()) {
      EXPECT_EQ(withoutCallChain(all.error().text()), withoutCallChain(leading.error().text()));
      continue;
    }
    std::vector<ByteView> aExpected;
    bool bHasEndRequest = false;
    for (ByteView ref : *all) {
      const uint16_t u = cookedParcelFlavor(ref);
      // A parcel is expected only while the last one taken is not a record, so the list ends at
      // the first record or multipart record, which is included.
      if (aExpected.empty() || (cookedParcelFlavor(aExpected.back()) != PCLRECORD &&
                                cookedParcelFlavor(aExpected.back()) != PCLMULTIPARTRECORD)) {
        aExpected.push_back(ref);
      }
      // bHasFlavor must report an end-request parcel anywhere in the body, even after the first
      // record.
      bHasEndRequest = bHasEndRequest || u == PCLENDREQUEST;
    }
    ASSERT_EQ(leading->aParcels.size(), aExpected.size());
    for (size_t k = 0; k < aExpected.size(); ++k) {
      EXPECT_EQ(leading->aParcels[k].data(), aExpected[k].data());
      EXPECT_EQ(leading->aParcels[k].size(), aExpected[k].size());
    }
    EXPECT_EQ(leading->bHasFlavor, bHasEndRequest);
  }
  EXPECT_FALSE(getLeadingParcelsOfMessage(Bytes(51, 0), PCLENDREQUEST).ok());
}

TEST(Framing, ConstrainedBodyIsClampedToTheInput) {
  const Bytes aby = {0x00, 0x09, 0x00, 0x20, 'a', 'b'};  // claims 32 bytes, has 6
  // The 4-byte header leaves "ab", though it claims 0x20 = 32 bytes.
  EXPECT_EQ(asText(constrainedParcelBody(aby)), "ab");
  // A 2-byte input, shorter than a header, gives an empty body.
  EXPECT_TRUE(constrainedParcelBody(Bytes{0x00, 0x09}).empty());
}

TEST(Framing, MessageTitle) {
  Bytes aby(52, 0);
  // Byte 1 is the message class and byte 2 the kind: class 1 with kind 5 reads as a Start Request,
  // and the flag swaps Request and Response.
  aby[1] = 1;
  aby[2] = 5;
  EXPECT_EQ(MessageTitle(aby, false), "Start Request");
  EXPECT_EQ(MessageTitle(aby, true), "Start Response");
  aby[1] = 0x82;  // protected Response
  EXPECT_EQ(MessageTitle(aby, false), "Start Response");
  EXPECT_EQ(MessageTitle(aby, true), "Start Request");
  aby[1] = 1;
  aby[2] = 99;
  EXPECT_EQ(MessageTitle(aby, false), "unknown Request");
  // An unknown class and an unknown kind each print as "unknown".
  aby[1] = 9;
  aby[2] = 0;
  EXPECT_EQ(MessageTitle(aby, true), "unknown unknown");
  // Fewer than 52 bytes give an empty title.
  EXPECT_EQ(MessageTitle(ByteView(aby).first(51), false), "");
}

}  // namespace
}  // namespace ostrelda
