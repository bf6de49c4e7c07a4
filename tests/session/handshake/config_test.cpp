// The config request bytes, config-response and gateway-config decoding, and
// the reading of a whole Config reply.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "driver/protocol/CodeTables.h"
#include "driver/session/Config.h"
#include "tests/session/handshake/HandshakeFixtures.h"

namespace ostrelda {
namespace {

using hstest::ByteBuilder;

// Default environment passed to every parse call in this file; no test here sets any of its
// fields.
const HandshakeEnv kEnv{};

// Session and counter arguments use distinct byte values so their positions in the header can be
// checked one byte at a time; 0x01020304 must appear as 01 02 03 04, most significant byte first.
TEST(ConfigRequest, IsTheExpected106Bytes) {
  Result<Bytes> msg = makeConfigRequestMessage(0x01020304, 0x1112131415161718);
  ASSERT_TRUE(msg.ok());
  // clang-format off
  const Bytes expected = {
      // message header
      3, 1, 10, 0, 0, 7, 0, 0, 0, 54, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0x01, 0x02, 0x03, 0x04,                          // session
      0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,  // message counter
      0, 0, 0, 0,                                      // request number
      0, 0xBF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      // CLIENTCONFIG parcel
      0, 166, 0, 54,
      0, 0, 0, 1,
      0, 2, 0, 4, 20, 0, 0, 0,
      0, 1, 0, 12, 'Q', 'X', 'V', ' ', '1', '5', '.', '0', '0', '.', '0', '0',
      0, 4, 0, 0,
      0, 8, 0, 1, 1,
      0, 11, 0, 1, 1,
      0, 14, 0, 0,
      0, 15, 0, 0};
  // clang-format on
  ASSERT_EQ(expected.size(), 106u);
  // The size assertion above checks the literal, so a mistyped table fails before this comparison;
  // here every byte of the produced message must match, including the client version text and the
  // order of its fields.
  EXPECT_EQ(*msg, expected);
}

// The fixed part of a config response: 2 vprocs, 3 AMPs, 2 charsets.
ByteBuilder fixedPart() {
  ByteBuilder b;
  // FixedPartOnly reads these back as first session number 7, first request number 1 and maximum
  // session count 120.
  b.u32(7).u32(1).u16(120);
  // Vproc count 2, then each vproc as a u16 number, a u8 state and one further byte; the second
  // vproc reads back as number 30719 with state 2.
  b.u16(2).u16(16383).u8(1).u8(0).u16(30719).u8(2).u8(0);
  // AMP count 3 followed by three u16 AMP numbers, read back as {0, 1, 2}.
  b.u16(3).u16(0).u16(1).u16(2);
  // Default charset code 191 and one further byte.
  b.u8(191).u8(0);
  // Charset count 2, then each charset as code byte, international hash byte and a 30-byte name; "
  // UTF8" reads back as "UTF8", so the parser strips the padding, and the second charset gives
  // code 127 with hash 1.
  b.u16(2).u8(191).u8(0).fixed("  UTF8", 30).u8(127).u8(1).fixed("ASCII", 30);
  // In-doubt flag 'N' then extension-area flag 1; OneCharacterItemsAreUTF8 overwrites the 'N' at
  // size() - 2.
  b.u8('N').u8(1);
  return b;
}

// Config Response item: u16 type, then a u16 length that counts only the body; gtwItem below
// counts the 4-byte header too.
Bytes item(uint16_t uType, const Bytes& body) { return ByteBuilder().u16(uType).u16(body.size()).raw(body).v; }

// With no items after the fixed part, every item-only field keeps its default, e.g. empty
// transaction semantics and a zero maximum row size.
TEST(ConfigResponse, FixedPartOnly) {
  Result<config> r = parseConfigResponse(kEnv, fixedPart().v);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const config& c = *r;
  EXPECT_EQ(c.M_uFirstSessionNumber, 7u);
  EXPECT_EQ(c.M_uFirstRequestNumber, 1u);
  EXPECT_EQ(c.M_uMaxSessionCount, 120u);
  ASSERT_EQ(c.M_aVProcs.size(), 2u);
  EXPECT_EQ(c.M_aVProcs[1].M_uVProcNumber, 30719u);
  EXPECT_EQ(c.M_aVProcs[1].M_uVProcState, 2u);
  EXPECT_EQ(c.M_auAMPNumbers, (std::vector<uint16_t>{0, 1, 2}));
  EXPECT_EQ(c.M_uDefaultCharsetCode, 191u);
  ASSERT_EQ(c.M_aCharsets.size(), 2u);
  EXPECT_EQ(c.M_aCharsets[0].M_sCharsetName, "UTF8");
  EXPECT_EQ(c.M_aCharsets[1].M_uCharsetCode, 127u);
  EXPECT_EQ(c.M_aCharsets[1].m_uInternationalHash, 1u);
  EXPECT_EQ(c.M_sInDoubtSessionsExist, "N");
  EXPECT_EQ(c.m_uExtensionAreaFollows, 1u);
  EXPECT_EQ(c.M_sDefaultTransactionSemantics, "");
  EXPECT_EQ(c.M_uMaxRowSizeInBytes, 0u);
}

// One table row: items appended after fixedPart() and a check run on the parsed config.
struct ItemCase {
  const char* pcName;
  std::vector<Bytes> items;
  std::function<void(const config&)> check;
};

// Besides field decoding, the rows pin the walk rules: unknown types 5, 8 and 20 are skipped by
// their length, a repeated item 1 overwrites the earlier value, and three trailing bytes, too few
// for a 4-byte item header, are ignored rather than rejected.
TEST(ConfigResponse, ItemsTable) {
  const ItemCase cases[] = {
      {"item 1 transaction semantics", {item(1, {'A'})},
       [](const config& c) { EXPECT_EQ(c.M_sDefaultTransactionSemantics, "A"); }},
      {"item 6 date form", {item(6, {1, 'I'})},
       [](const config& c) {
         EXPECT_EQ(c.M_uANSIDateTimeSupport, 1u);
         EXPECT_EQ(c.M_sDefaultDateForm, "I");
       }},
      {"item 7 of 8 bytes sets the required fields only",
       {item(7, ByteBuilder().u8('L').u8(0).u16(5000).u32(65104).v)},
       [](const config& c) {
         // Eight bytes are 'L', one byte, u16 5000 and u32 65104; the short item is accepted and
         // every later field stays zero.
         EXPECT_EQ(c.M_sDefaultRowSize, "L");
         EXPECT_EQ(c.M_uMaxMultiTSRSegmentCount, 5000u);
         EXPECT_EQ(c.M_uMaxMultiTSRSegmentSize, 65104u);
         EXPECT_EQ(c.M_uMaxRowSizeInBytes, 0u);
         EXPECT_EQ(c.M_uMaxRequestSizeInBytes, 0u);
       }},
      {"item 7 of 18 bytes passes over the LOB size that does not fit and reads the request size",
       {item(7, ByteBuilder().u8('L').u8(0).u16(1).u32(2).u32(1048500).u32(7340032).u16(0xFFFF).v)},
       [](const config& c) {
         // Layout is 1+1+2+4 bytes, u32 1048500 as row size, then 6 bytes left; the 8-byte LOB
         // size cannot fit so it stays 0, and the next u32, 7340032, is read from where the LOB
         // size would start as the request size.
         EXPECT_EQ(c.M_uMaxRowSizeInBytes, 1048500u);
         EXPECT_EQ(c.M_uMaxLOBSizeInBytes, 0u);
         EXPECT_EQ(c.M_uMaxRequestSizeInBytes, 7340032u) << "bytes 13 to 16 of the item";
         // The final u16 0xFFFF is too short for another u32, so the response size stays 0.
         EXPECT_EQ(c.M_uMaxResponseSizeInBytes, 0u) << "the last 2 bytes are ignored";
       }},
      {"item 7 full",
       {item(7, [] {
          ByteBuilder b;
          b.u8('L').u8(0).u16(1).u32(2).u32(3).u64(0x123456789A);
          // Thirty u32 limits with values 1001 to 1030, so each value gives its position: request
          // size is the 1st, JSON byte count the 28th, iterated-request record count the 30th.
          for (uint32_t i = 1; i <= 30; ++i) b.u32(1000 + i);
          return b.v;
        }())},
       [](const config& c) {
         // The u64 after the row size carries a value above 32 bits, so truncation to u32 would
         // fail this check.
         EXPECT_EQ(c.M_uMaxLOBSizeInBytes, 0x123456789Au);
         EXPECT_EQ(c.M_uMaxRequestSizeInBytes, 1001u);
         EXPECT_EQ(c.M_uMaxJsonByteCount, 1028u);
         EXPECT_EQ(c.M_uMaxRecordCountInIteratedRequest, 1030u);
       }},
      {"item 10 with the byte not used",
       {item(10, ByteBuilder().raw(std::string(12, '\1')).u8(2).u8(0).u8(0).u8(0).u8(5).u8(6).u8(99).u8(8).v)},
       [](const config& c) {
         // Bytes 1–12 are all 1, then 2, 0, 0, 0, 5, 6, 99, 8: user-defined index takes byte 13,
         // XML byte 17, temporal byte 18, partition locking byte 20, and the 99 in byte 19 reaches
         // none of the checked fields.
         EXPECT_EQ(c.M_uQueryBandProxyUserSupport, 1u);
         EXPECT_EQ(c.M_uUserDefinedIndexSupport, 2u);
         EXPECT_EQ(c.M_uXMLDataTypeAndXQuerySupport, 5u);
         EXPECT_EQ(c.M_uTemporalEnabledLevel, 6u);
         EXPECT_EQ(c.M_uPartitionLevelLockingSupport, 8u);
         EXPECT_EQ(c.M_uBooleanDataTypeSupport, 0u);
       }},
      {"item 11 client attributes support",
       {item(11, ByteBuilder().u8(1).u8(1).u8(1).u8(0).u8(0).u8(77).u8(0).u8(1).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0)
                     .u8(0).u8(2).v)},
       [](const config& c) {
         // The 77 in byte 6 must not land in any checked field; the last byte, 2, becomes
         // client-attributes parcel support.
         EXPECT_EQ(c.M_uMultipartParcelAndLOBSupport, 1u);
         EXPECT_EQ(c.M_uAPHResponseSupport, 0u);
         EXPECT_EQ(c.M_uSIPResponseSupport, 1u);
         EXPECT_EQ(c.M_uClientAttributesParcelSupport, 2u);
         EXPECT_EQ(c.M_uAmbrixCDCSupport, 0u);
       }},
      {"item 12", {item(12, {1, 0, 1})},
       [](const config& c) {
         // The middle 0 of {1, 0, 1} belongs to neither checked field.
         EXPECT_EQ(c.M_uLoadIdentityColumnSupport, 1u);
         EXPECT_EQ(c.M_uCheckWorkloadSupport, 1u);
       }},
      {"item 13 with four numbers uses three",
       {item(13, ByteBuilder().fixed("1.0.0-test", 30).fixed(" 1.2.3.4-test ", 32).v)},
       [](const config& c) {
         EXPECT_EQ(c.M_sPDEVersion, "1.0.0-test");
         EXPECT_EQ(c.M_sDatabaseVersion, "1.2.3.4-test");
         EXPECT_EQ(c.M_uDatabaseVersionNumber, 10203u);
       }},
      {"item 13 with two numbers", {item(13, ByteBuilder().fixed("x", 30).fixed("V1.2-test", 32).v)},
       [](const config& c) { EXPECT_EQ(c.M_uDatabaseVersionNumber, 10200u); }},
      {"item 13 with bytes that are not UTF-8", {item(13, ByteBuilder().fixed("a\xff", 30).fixed("17\xc3", 32).v)},
       [](const config& c) {
         // Invalid UTF-8, a lone 0xFF or a truncated 0xC3, becomes U+FFFD (EF BF BD) instead of
         // failing the parse.
         EXPECT_EQ(c.M_sPDEVersion, "a\xEF\xBF\xBD");
         EXPECT_EQ(c.M_sDatabaseVersion, "17\xEF\xBF\xBD");
       }},
      {"item 14", {item(14, {1, 2, 3, 4})},
       [](const config& c) { EXPECT_EQ(c.M_uExtendedObjectNamesInParcels, 4u); }},
      {"items 5, 8 and 20 are skipped with their bodies",
       {item(5, {'X', 'Y'}), item(20, {1, 2, 3}), item(8, {}), item(1, {'T'})},
       [](const config& c) { EXPECT_EQ(c.M_sDefaultTransactionSemantics, "T"); }},
      {"a repeated item sets its fields again", {item(1, {'A'}), item(1, {'T'})},
       [](const config& c) { EXPECT_EQ(c.M_sDefaultTransactionSemantics, "T"); }},
      {"three bytes after the last item are ignored", {item(9, {1}), Bytes{0, 1, 0}},
       [](const config& c) { EXPECT_EQ(c.M_uSSOSupported, 1u); }},
  };
  // Each row parses a fresh fixedPart(), so no row's fields carry into the next; SCOPED_TRACE
  // names the failing row.
  for (const ItemCase& tc : cases) {
    SCOPED_TRACE(tc.pcName);
    ByteBuilder b = fixedPart();
    for (const Bytes& i : tc.items) b.raw(i);
    Result<config> r = parseConfigResponse(kEnv, b.v);
    ASSERT_TRUE(r.ok()) << r.error().text();
    tc.check(*r);
  }
}

TEST(ConfigResponse, OneCharacterItemsAreUTF8) {
  ByteBuilder b = fixedPart();
  // The extension-area flag is the last byte, so size() - 2 is the in-doubt byte.
  b.v[b.v.size() - 2] = 0xE9;  // in-doubt byte
  b.raw(item(1, {0xC4}));
  Result<config> r = parseConfigResponse(kEnv, b.v);
  ASSERT_TRUE(r.ok());
  // Here a lone high byte is taken as the code point of the same value and encoded as UTF-8 (0xE9
  // to C3 A9, 0xC4 to C3 84), unlike the U+FFFD replacement used for item 13.
  EXPECT_EQ(r->M_sInDoubtSessionsExist, "\xC3\xA9");
  EXPECT_EQ(r->M_sDefaultTransactionSemantics, "\xC3\x84");
  // Exported JSON must still parse, which raw high bytes would prevent.
  EXPECT_TRUE(nlohmann::json::accept(configToJson(*r)));
}

TEST(ConfigResponse, MalformedBodiesAreErrors) {
  const Bytes fixed = fixedPart().v;
  // Rows in order: 11 bytes stop inside the fixed part; 1000 vprocs with nothing after the count;
  // an item declaring 9 bytes holding 1; item 7 under its 8 required bytes; item 13 with 40 of 62
  // bytes; item 10 one byte short of 12.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"ends inside the fixed part", Bytes(fixed.begin(), fixed.begin() + 11)},
      {"vproc count beyond the body", ByteBuilder().u32(0).u32(0).u16(0).u16(1000).v},
      {"item running past the end", ByteBuilder().raw(fixed).u16(1).u16(9).u8('A').v},
      {"item 7 without its required fields", ByteBuilder().raw(fixed).raw(item(7, {'L', 0, 1})).v},
      {"item 13 too short", ByteBuilder().raw(fixed).raw(item(13, Bytes(40, ' '))).v},
      {"item 10 with 11 required bytes", ByteBuilder().raw(fixed).raw(item(10, Bytes(11, 1))).v},
  };
  for (const auto& [pcName, body] : cases) {
    SCOPED_TRACE(pcName);
    Result<config> r = parseConfigResponse(kEnv, body);
    // Every malformed body must fail with the Config Response wording.
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("[Ostrelda SQL Driver] The Ostrelda Database sent a malformed Config Response parcel"),
              std::string::npos)
        << r.error().text();
  }
}

// A Failure or Error parcel's body: statement 1, no info, the code and the text.
Bytes failureBody(uint16_t uCode, std::string_view sText) {
  // Statement number 1 and info 0 precede the code; the text length is cast to u16.
  return ByteBuilder().u16(1).u16(0).u16(uCode).u16(uint16_t(sText.size())).raw(sText).v;
}

// The Gateway Config body begins with a u32, 1 by default; with 0 the items that follow are
// ignored.
Bytes gtwParcel(const Bytes& items, uint32_t uFirst = 1) {
  return hstest::parcel(PCLGTWCONFIG, ByteBuilder().u32(uFirst).raw(items).v);
}
// Unlike item(), the length includes the 4-byte header, so lengths under 4 are malformed.
Bytes gtwItem(uint16_t uType, const Bytes& body) { return ByteBuilder().u16(uType).u16(body.size() + 4).raw(body).v; }

TEST(GatewayConfig, ItemsTable) {
  struct Case {
    const char* pcName;
    Bytes parcel;
    std::function<void(const gtwConfig&)> check;
  };
  const Case cases[] = {
      {"no items: TLS offer absent", gtwParcel({}),
       [](const gtwConfig& g) {
         // Without item 16 the legacy port counts as available and the HTTPS port does not.
         EXPECT_TRUE(g.isLegacyPortAvailable());
         EXPECT_FALSE(g.isHTTPSPortAvailable());
       }},
      {"first u32 0 ignores the items", gtwParcel(gtwItem(1, {3}), 0),
       [](const gtwConfig& g) { EXPECT_EQ(g.M_uSSOSupport, 0u); }},
      {"scalars and flags",
       gtwParcel(ByteBuilder().raw(gtwItem(1, {2})).raw(gtwItem(3, {})).raw(gtwItem(4, {0x12, 0x34}))
                     .raw(gtwItem(5, {})).raw(gtwItem(6, {})).raw(gtwItem(7, {})).raw(gtwItem(10, {3}))
                     .raw(gtwItem(12, {4})).raw(gtwItem(9, {1, 2, 3})).raw(gtwItem(99, {})).v),
       [](const gtwConfig& g) {
         // Items 3, 5, 6 and 7 have empty bodies and set their flags by presence; item 4 reads as
         // big-endian 0x1234; items 9 and 99 pass without error.
         EXPECT_EQ(g.M_uSSOSupport, 2u);
         EXPECT_TRUE(g.M_bUTF16Credentials);
         EXPECT_EQ(g.M_uGatewayNodeId, 0x1234u);
         EXPECT_TRUE(g.M_bRecoverableProtocol && g.M_bControlData && g.M_bRedrive);
         EXPECT_EQ(g.M_uSecurityPolicy, 3u);
         EXPECT_EQ(g.M_uNegoMech, 4u);
       }},
      {"version", gtwParcel(gtwItem(2, {1, 2, 0, 123})),
       [](const gtwConfig& g) {
         EXPECT_EQ(g.M_sQZGSSVersion, "01.02.00.123");
         EXPECT_EQ(g.m_abyQZGSSVersion, (Bytes{1, 2, 0, 123}));
       }},
      {"identity provider and scope",
       gtwParcel(ByteBuilder().raw(gtwItem(15, ByteBuilder().u16(3).raw("cid").u16(4).raw("ht\xfft").v))
                     .raw(gtwItem(17, ByteBuilder().u16(6).raw("openid").v)).v),
       [](const gtwConfig& g) {
         // Item 15 holds two u16-length texts, client ID then URL; item 17 holds one.
         EXPECT_EQ(g.M_sIdentityProviderClientID, "cid");
         EXPECT_EQ(g.M_sIdentityProviderURL, "ht\xEF\xBF\xBDt");
         EXPECT_EQ(g.M_sOIDCScope, "openid");
       }},
      {"TLS offer of both ports", gtwParcel(gtwItem(16, {0, 1})),
       [](const gtwConfig& g) {
         // Item 16 with bytes 0 and 1 sets TLS support, with the legacy port off and the HTTPS
         // port on.
         EXPECT_TRUE(g.M_bSupportsTLS);
         EXPECT_FALSE(g.isLegacyPortAvailable());
         EXPECT_TRUE(g.isHTTPSPortAvailable());
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.pcName);
    Result<gtwConfig> r = parseGtwConfig(kEnv, tc.parcel);
    ASSERT_TRUE(r.ok()) << r.error().text();
    tc.check(*r);
    // Each parsed case must export JSON that parses, including the one with a replaced byte.
    EXPECT_TRUE(nlohmann::json::accept(gtwConfigToJson(*r)));
  }
}

TEST(GatewayConfig, MalformedParcelsAreErrors) {
  // Rows: item 16 missing its port bytes; length 3 under the header size; length 9 with 1 byte;
  // text length 10 with 3 bytes; item 15 with one text; a 2-byte body that cannot hold the leading
  // u32.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"TLS offer without its port bytes", gtwParcel(gtwItem(16, {}))},
      {"item length below 4", gtwParcel(ByteBuilder().u16(1).u16(3).u8(0).v)},
      {"item running past the parcel", gtwParcel(ByteBuilder().u16(1).u16(9).u8(0).v)},
      {"text longer than its item", gtwParcel(gtwItem(17, ByteBuilder().u16(10).raw("abc").v))},
      {"second text missing", gtwParcel(gtwItem(15, ByteBuilder().u16(1).raw("a").v))},
      {"body shorter than its first u32", hstest::parcel(PCLGTWCONFIG, {0, 1})},
  };
  for (const auto& [pcName, p] : cases) {
    SCOPED_TRACE(pcName);
    Result<gtwConfig> r = parseGtwConfig(kEnv, p);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("malformed Gateway Config parcel"), std::string::npos) << r.error().text();
  }
}

TEST(GatewayConfig, ReadsOnlyItsOwnParcel) {
  // The parcel reference runs on into the next parcel; its bytes are not items.
  Bytes p = gtwParcel(gtwItem(1, {5}));
  const Bytes next = gtwItem(10, {9});
  p.insert(p.end(), next.begin(), next.end());
  Result<gtwConfig> r = parseGtwConfig(kEnv, p);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->M_uSSOSupport, 5u);
  EXPECT_EQ(r->M_uSecurityPolicy, 0u);
}

TEST(ConfigReply, WalksAllParcels) {
  hstest::FakeSecurity sec;
  const Bytes mech1 = hstest::parcel(PCLAUTHMECH, {1, 2, 3});
  const Bytes mech2 = hstest::parcel(PCLAUTHMECH, {4});
  // Config Response, gateway config, mechanism, Success, gateway config, mechanism: the walk goes
  // past the Success parcel, and each mechanism parcel is handed to the security object in order.
  const Bytes reply = hstest::message({hstest::parcel(PCLCONFIGRESP, ByteBuilder(fixedPart()).raw(item(1, {'A'})).v),
                                       gtwParcel(gtwItem(1, {1})), mech1, hstest::parcel(PCLSUCCESS, {}),
                                       gtwParcel(gtwItem(1, {2})), mech2});
  Result<ConfigHandshakeResult> r = processConfigResponse(kEnv, &sec, reply);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->m_config.M_sDefaultTransactionSemantics, "A");
  ASSERT_TRUE(r->m_gtwConfig.has_value());
  EXPECT_EQ(r->m_gtwConfig->M_uSSOSupport, 2u) << "a later gateway config replaces an earlier one";
  ASSERT_EQ(sec.aParcels.size(), 2u);
  EXPECT_EQ(sec.aParcels[0], mech1) << "the whole parcel, header included";
  EXPECT_EQ(sec.aParcels[1], mech2);
}

TEST(ConfigReply, WithoutGatewayConfigLeavesItUnset) {
  Result<ConfigHandshakeResult> r =
      processConfigResponse(kEnv, nullptr, hstest::message({hstest::parcel(PCLCONFIGRESP, fixedPart().v)}));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->m_gtwConfig.has_value());
}

TEST(ConfigReply, Failures) {
  const std::string kMissing = "The Ostrelda Database did not provide the expected Config Response parcel";
  hstest::FakeSecurity refusing;
  // Status whose error text must come back from processConfigResponse when the mechanism list is
  // handed over.
  refusing.status = {sec::kMajorFailure, sec::kMinorQz2BadArg, Error::make("mechanism list refused")};
  struct Case {
    const char* pcName;
    Bytes reply;
    sec::Ostvsso* pSec;
    std::string sExpected;
  };
  const Case cases[] = {
      {"no parcel", hstest::message({}), nullptr, kMissing},
      {"short message", Bytes(20, 0), nullptr, kMissing},
      {"gateway config first", hstest::message({gtwParcel({}), hstest::parcel(PCLCONFIGRESP, fixedPart().v)}), nullptr,
       kMissing},
      {"malformed parcel walk", [] {
         Bytes m = hstest::message({hstest::parcel(PCLCONFIGRESP, fixedPart().v)});
         m.push_back(0);  // a parcel area too short for a header
         // Raises the header byte at index 9 by one so the appended byte is counted and the walk
         // meets a single trailing byte.
         m[9] += 1;
         return m;
       }(), nullptr, "malformed Config Response message"},
      {"failure parcel", hstest::message({hstest::parcel(PCLFAILURE, failureBody(9002, "Config refused."))}), nullptr,
       "[Ostrelda Database] [Error 9002] Config refused."},
      {"error parcel", hstest::message({hstest::parcel(PCLERROR, failureBody(3110, "Busy."))}), nullptr,
       "[Ostrelda Database] [Error 3110] Busy."},
      {"failure parcel too short for its text",
       hstest::message({hstest::parcel(PCLFAILURE, {0, 1, 0, 0, 0x23, 0x2a, 0, 50, 'x'})}), nullptr,
       "Received a malformed"},
      {"mechanism hand-over refused",
       hstest::message({hstest::parcel(PCLCONFIGRESP, fixedPart().v), hstest::parcel(PCLAUTHMECH, {1})}), &refusing,
       "mechanism list refused"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.pcName);
    // Failure and Error parcels both give "[Ostrelda Database] [Error code] text"; a text length
    // past the parcel gives a malformed-parcel error.
    Result<ConfigHandshakeResult> r = processConfigResponse(kEnv, tc.pSec, tc.reply);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find(tc.sExpected), std::string::npos) << r.error().text();
  }
}

TEST(ConfigReply, TransportErrorComesBackUnchanged) {
  const Error errIO = Error::make(ErrorKind::Timeout, "read tcp: i/o timeout");
  Result<ConfigHandshakeResult> r =
      configMessageHandshake(kEnv, nullptr, {}, [&](ByteView) -> Result<Bytes> { return errIO; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), errIO.text());
}

TEST(ConfigJson, ExportedNamesInFieldOrder) {
  config c;
  c.M_aVProcs = {{5, 1}};
  c.M_aCharsets = {{"UTF8", 191, 9}};
  c.M_u1MBExtendedResponseSupport = 1;
  c.M_uDatabaseVersionNumber = 172003;
  // ordered_json keeps the exported key order, which the position checks below rely on.
  auto j = nlohmann::ordered_json::parse(configToJson(c));
  EXPECT_EQ(j.begin().key(), "FirstSessionNumber");
  EXPECT_EQ(j["VProcs"].dump(), R"([{"Number":5,"State":1}])");
  // The international hash (9) is not exported for a charset.
  EXPECT_EQ(j["Charsets"].dump(), R"([{"Name":"UTF8","Code":191}])");
  EXPECT_EQ(j["1MBExtendedResponseSupport"], 1);
  // The extension-area flag is parsed but not exported.
  EXPECT_FALSE(j.contains("ExtensionAreaFollows"));
  EXPECT_EQ(j.size(), 120u);  // every exported field: 22 of the fixed part and items, 30 limits, 64 features, 4 names
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // A missing key yields keys.size(), past every present key, so two missing keys fail EXPECT_LT.
  auto pos = [&](const char* k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_LT(pos("MaxLOBSizeInBytes"), pos("MaxRequestSizeInBytes"));
  EXPECT_LT(pos("DatabaseVersion"), pos("DatabaseVersionNumber"));
  EXPECT_LT(pos("DatabaseVersionNumber"), pos("ExtendedObjectNamesOnDisk"));

  // A default gateway config exports 15 keys, starting with SSOSupport.
  auto g = nlohmann::ordered_json::parse(gtwConfigToJson(gtwConfig{}));
  EXPECT_EQ(g.size(), 15u);
  EXPECT_TRUE(g.contains("QZGSSVersion"));
  EXPECT_EQ(g.begin().key(), "SSOSupport");
}

}  // namespace
}  // namespace ostrelda
