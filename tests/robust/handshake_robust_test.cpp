// The config handshake's readers and the logon's response readers over
// mutated server bytes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "driver/net/WebSocketFrame.h"
#include "driver/protocol/CodeTables.h"
#include "driver/session/Config.h"
#include "driver/session/ConfigStream.h"
#include "driver/session/Logon.h"
#include "driver/session/OstreldaConnection.h"
#include "tests/session/handshake/HandshakeFixtures.h"
#include "tests/robust/MemoryStream.h"
#include "tests/robust/Robust.h"

namespace ostrelda::robust {
namespace {

using hstest::ByteBuilder;
using hstest::parcel;

// Every environment in these tests shares one connection text and differs only in its log handle.
HandshakeEnv envWithLog(uint64_t uLog) {
  HandshakeEnv env;
  env.uLog = uLog;
  env.sConnText = "robust";
  return env;
}

// The fixed part of a config response: 3 vprocs, 1 AMP, 3 charsets.
Bytes configFixedPart() {
  ByteBuilder b;
  // The builder calls chain, writing fields in the order the response reader takes them.
  b.u32(3).u32(2).u16(64);
  b.u16(3).u16(1).u8(1).u8(0).u16(16383).u8(1).u8(1).u16(30719).u8(2).u8(0);
  b.u16(1).u16(0);
  b.u8(127).u8(1);
  // Each charset entry is two bytes plus a name written to a fixed width of 30, so 32 bytes per
  // entry.
  b.u16(3).u8(191).u8(0).fixed("UTF8", 30).u8(127).u8(1).fixed("ASCII", 30).u8(63).u8(0).fixed("LATIN1_0A", 30);
  b.u8('Y').u8(1);
  return b.v;
}

// The length field counts only the body, e.g. configItem(1, {'A'}) writes length 1. Compare
// gtwItem below.
Bytes configItem(uint16_t uType, const Bytes& body) { return ByteBuilder().u16(uType).u16(body.size()).raw(body).v; }

// A config-response body with every item kind the reader knows.
Bytes configBody() {
  ByteBuilder b;
  b.raw(configFixedPart());
  b.raw(configItem(1, {'A'})).raw(configItem(6, {1, 'I'}));
  ByteBuilder seven;
  seven.u8('L').u8(0).u16(1).u32(2).u32(3).u64(0x123456789A);
  // Thirty 32-bit values follow the fixed fields of item 7.
  for (uint32_t i = 1; i <= 30; ++i) seven.u32(1000 + i);
  b.raw(configItem(7, seven.v));
  b.raw(configItem(9, {1}));
  b.raw(configItem(10, ByteBuilder().raw(std::string(12, '\1')).u8(2).u8(0).u8(0).u8(0).u8(5).u8(6).u8(99).u8(8).v));
  b.raw(configItem(11, Bytes(16, 1))).raw(configItem(12, {1, 0, 1}));
  // Two texts written to fixed widths of 30 and 32; the second carries spaces at both ends.
  b.raw(configItem(13, ByteBuilder().fixed("1.0.0-test", 30).fixed(" 1.2.3.4-test ", 32).v));
  b.raw(configItem(14, {1, 2, 3, 4})).raw(configItem(20, {1, 2, 3}));
  return b.v;
}

// Here the length also counts the 4 bytes of type and length, e.g. gtwItem(1, {2}) writes length
// 5.
Bytes gtwItem(uint16_t uType, const Bytes& body) { return ByteBuilder().u16(uType).u16(body.size() + 4).raw(body).v; }

Bytes gtwConfigParcel() {
  ByteBuilder items;
  items.u32(1);
  items.raw(gtwItem(1, {2})).raw(gtwItem(2, {20, 1, 0, 123})).raw(gtwItem(3, {})).raw(gtwItem(4, {0x12, 0x34}));
  items.raw(gtwItem(5, {})).raw(gtwItem(10, {3})).raw(gtwItem(12, {4})).raw(gtwItem(9, {1, 2, 3}));
  // Item 15 holds two texts, each preceded by a 16-bit length.
  items.raw(gtwItem(15, ByteBuilder().u16(3).raw("cid").u16(4).raw("http").v));
  items.raw(gtwItem(16, {0, 1})).raw(gtwItem(17, ByteBuilder().u16(6).raw("openid").v));
  return parcel(PCLGTWCONFIG, items.v);
}

// What a config reader hands back is valid UTF-8 all through: its JSON forms
// parse. Checked on every 8th record (the JSON forms cost more than the
// reading).
bool sample() {
  // The counter is static, so it runs on across every test in the process. Calls 0, 8, 16 and so
  // on return true, and which records are checked depends on call order.
  static unsigned n = 0;
  return n++ % 8 == 0;
}
void expectJsonForms(const config& c) {
  if (!sample()) return;
  // accept only validates the text; nothing is kept.
  EXPECT_TRUE(nlohmann::json::accept(configToJson(c)));
  (void)formatConfig(c);
}
void expectJsonForms(const gtwConfig& g) {
  if (!sample()) return;
  EXPECT_TRUE(nlohmann::json::accept(gtwConfigToJson(g)));
  (void)formatGtwConfig(g);
}

TEST(RobustConfig, ConfigResponseBodies) {
  // The unmutated body must parse with log 0 before the sweep.
  ASSERT_TRUE(parseConfigResponse(envWithLog(0), configBody()).ok());
  withAndWithoutLogs([](uint64_t uLog) {
    const HandshakeEnv env = envWithLog(uLog);
    sweep("config response", {configFixedPart(), configBody()}, budget(uLog, 750), 31, [&](ByteView aby) {
      Result<config> r = parseConfigResponse(env, aby);
      if (r) {
        expectJsonForms(*r);
        // Every counted list fits the body it came from.
        EXPECT_LE(r->M_aVProcs.size() * 4 + r->M_auAMPNumbers.size() * 2 + r->M_aCharsets.size() * 32, aby.size());
      }
    });
  });
}

TEST(RobustConfig, GatewayConfigParcels) {
  ASSERT_TRUE(parseGtwConfig(envWithLog(0), gtwConfigParcel()).ok());
  withAndWithoutLogs([](uint64_t uLog) {
    const HandshakeEnv env = envWithLog(uLog);
    sweep("gateway config", {gtwConfigParcel()}, budget(uLog, 750), 32, [&](ByteView aby) {
      Result<gtwConfig> r = parseGtwConfig(env, aby);
      if (r) {
        expectJsonForms(*r);
        // Each input byte may turn into U+FFFD, which is 3 bytes in UTF-8; hence the factor of 3.
        EXPECT_LE(r->M_sIdentityProviderURL.size(),
                  aby.size() * 3);  // U+FFFD per byte at most
      }
    });
  });
}

TEST(RobustConfig, WholeConfigReplies) {
  const Bytes mech = parcel(PCLAUTHMECH, ByteBuilder().u8(1).u8(2).u16(3).raw("QZ2").v);
  // The first seed carries every parcel kind, with the mechanism parcel twice; the second carries
  // only the fixed config part.
  const std::vector<Bytes> seeds = {
      hstest::message({parcel(PCLCONFIGRESP, configBody()), gtwConfigParcel(), mech, mech}),
      hstest::message({parcel(PCLCONFIGRESP, configFixedPart())}),
  };
  withAndWithoutLogs([&](uint64_t uLog) {
    const HandshakeEnv env = envWithLog(uLog);
    sweep("config reply", seeds, budget(uLog, 300), 33, [&](ByteView aby) {
      hstest::FakeSecurity security;
      Result<ConfigHandshakeResult> r = processConfigResponse(env, &security, aby);
      // No parcel handed to the security object may be larger than the reply it was taken from.
      for (const Bytes& p : security.aParcels) EXPECT_LE(p.size(), aby.size());
      if (r) expectJsonForms(r->m_config);
    });
  });
}

TEST(RobustConfig, ConfigHandshakeOverAStream) {
  const Bytes reply = hstest::message({parcel(PCLCONFIGRESP, configBody()), gtwConfigParcel()});
  const Bytes request = makeConfigRequestMessage(0, 0).value();
  for (bool bTLS : {false, true}) {
    SCOPED_TRACE(bTLS ? "TLS" : "plain");
    Bytes seed;
    if (bTLS) {
      // The TLS seed puts a WebSocket frame header, sized for the reply, in front of the same
      // reply bytes.
      const WebSocketFrameHeader h = makeWebSocketFrameHeader(reply.size());
      seed.assign(h.bytes().begin(), h.bytes().end());
    }
    seed.insert(seed.end(), reply.begin(), reply.end());
    // nRun is not reset between log modes, so it keeps cycling the stream's first setting through
    // 1 to 5 across all runs.
    size_t nRun = 0;
    withAndWithoutLogs([&](uint64_t uLog) {
      const HandshakeEnv env = envWithLog(uLog);
      // The frame header changes only the first bytes: the edges run on the plain stream.
      Budget b = budget(uLog, 200);
      b.bEdges = b.bEdges && !bTLS;
      sweep("config stream", {seed}, b, bTLS ? 34 : 35, [&](ByteView aby) {
        MemoryStream stream(aby, bTLS, {1 + nRun++ % 5, 512});
        hstest::FakeSecurity security;
        Result<ConfigHandshakeResult> r = configHandshakeOnStream(stream, request, {}, nullptr, env, &security);
        // The handshake may not consume more bytes than the stream holds.
        EXPECT_LE(stream.consumed(), aby.size());
        if (r) expectJsonForms(r->m_config);
      });
    });
  }
}

// ---- logon ----

Bytes logonResponse(uint8_t uKind, const std::vector<Bytes>& aParcels, uint32_t uSession) {
  // Header space is reserved first and written once the parcels are in, so the body length is
  // known. For example, one 20-byte parcel gives body length 20.
  Bytes aby(kMessageHeaderLength, 0);
  for (const Bytes& p : aParcels) aby.insert(aby.end(), p.begin(), p.end());
  writeMessageHeader(aby, {2, uKind, uSession, 0, 0, kCharsetCodeUTF8}, uint32_t(aby.size() - kMessageHeaderLength));
  return aby;
}

Bytes ssoRespParcel(const Bytes& abyToken) {
  // The token is preceded by a 32-bit zero and a 16-bit length.
  return parcel(PCLSSORESP, ByteBuilder().u32(0).u16(abyToken.size()).raw(abyToken).v);
}

Bytes assignRspParcel(uint16_t uHostID) {
  // The host ID goes big-endian into the last two bytes of a 94-byte body, e.g. 0x1234 as 0x12
  // then 0x34.
  Bytes body(94, 0);
  body[92] = uint8_t(uHostID >> 8);
  body[93] = uint8_t(uHostID);
  return parcel(PCLASSIGNRSP, body);
}

Bytes failureParcel(uint16_t uFlavor, uint16_t uCode, std::string_view sText) {
  // The text length is written as 16 bits, after three other 16-bit fields.
  return parcel(uFlavor, ByteBuilder().u16(1).u16(0).u16(uCode).u16(sText.size()).raw(sText).v);
}

struct RobustLogon : ::testing::Test {
  // Each connection gets a FakeSecurity attached, so the logon readers find a security object.
  std::unique_ptr<ostreldaConnection> newConnection(uint64_t uLog = 0) {
    ConParams params;
    params.M_uLog = uLog;
    auto con = std::make_unique<ostreldaConnection>(std::move(params));
    con->attachSecurity(std::make_unique<hstest::FakeSecurity>());
    return con;
  }
};

TEST_F(RobustLogon, ParcelReaders) {
  withAndWithoutLogs([&](uint64_t uLog) {
    // One connection per log mode is reused for every input of the sweep, so state the readers set
    // carries over between inputs.
    auto con = newConnection(uLog);
    const std::vector<Bytes> seeds = {ssoRespParcel({1, 2, 3, 4}), ssoRespParcel({}),
                                      parcel(PCLLSN, {0, 0, 0x12, 0x34}),
                                      parcel(PCLSECURITYPOLICY, {1, 1, 0xEE, 0xEE, 0, 0, 0, 9})};
    sweep("logon parcel", seeds, budget(uLog, 500), 41, [&](ByteView aby) {
      Result<ByteView> token = ssoResponseToken(aby);
      // A non-empty token must point into the parcel it was read from.
      if (token && !token->empty()) {
        ASSERT_GE(token->data(), aby.data());
        ASSERT_LE(token->data() + token->size(), aby.data() + aby.size());
      }
      (void)processLSNParcel(*con, aby);
      (void)processSecurityPolicyParcel(*con, aby);
    });
  });
}

TEST_F(RobustLogon, AssignAndConnectResponses) {
  const std::vector<Bytes> assignSeeds = {
      logonResponse(kMessageKindAssign, {assignRspParcel(0x1234), ssoRespParcel({7, 8, 9})}, 777),
      logonResponse(kMessageKindAssign, {failureParcel(PCLFAILURE, 8017, "no")}, 1),
  };
  const std::vector<Bytes> connectSeeds = {
      logonResponse(kMessageKindConnect,
                    {parcel(PCLSUCCESS, Bytes(14, 0)), parcel(PCLLSN, {0, 0, 0x12, 0x34}),
                     parcel(PCLSECURITYPOLICY, {1, 1, 0xEE, 0xEE, 0, 0, 0, 9})},
                    5),
      logonResponse(kMessageKindConnect, {failureParcel(PCLERROR, 3747, "warning only")}, 5),
  };
  {
    auto con = newConnection();
    // The call returns an error value; the intact assign seed must give none.
    ASSERT_FALSE(parseAssignResponse(*con, assignSeeds[0]));
  }
  withAndWithoutLogs([&](uint64_t uLog) {
    sweep("assign response", assignSeeds, budget(uLog, 250), 42, [&](ByteView aby) {
      // A new connection per input, so one input's effects cannot reach the next.
      auto con = newConnection(uLog);
      (void)parseAssignResponse(*con, aby);
      // A copy is needed because the callback returns Bytes by value; each exchange is answered
      // with the mutated input.
      const Bytes reply(aby.begin(), aby.end());
      (void)runTokenExchange(*con, [&](ByteView) -> Result<Bytes> { return reply; });
    });
    sweep("connect response", connectSeeds, budget(uLog, 250), 43, [&](ByteView aby) {
      auto con = newConnection(uLog);
      const Bytes reply(aby.begin(), aby.end());
      (void)runConnect(
          *con, [&](ByteView) -> Result<Bytes> { return reply; }, "cred");
    });
  });
}

}  // namespace
}  // namespace ostrelda::robust
