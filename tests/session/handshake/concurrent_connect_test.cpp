// Concurrent connect on loopback: attempt order and staggering, the failure
// record, bounded waits on silent peers, the WebSocket upgrade, and the port
// policy of ALLOW and PREFER against the local gateway.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "driver/net/Resolver.h"
#include "driver/net/Stream.h"
#include "driver/session/ConParams.h"
#include "driver/session/ConcurrentConnect.h"
#include "driver/session/ConcurrentConnectStream.h"
#include "driver/session/ConfigStream.h"
#include "tests/support/SessionStart.h"
#include "tests/support/TimeScale.h"
#include "tests/session/handshake/HandshakeFixtures.h"

namespace ostrelda {
namespace {

using hstest::Listener;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long msSince(Clock::time_point t) {
  // Whole milliseconds elapsed since t, with any remainder truncated.
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::startSessionLayer();
    // Failure entries are shared between tests. Clearing them here keeps an earlier test's
    // failures from making this one skip addresses.
    forgetConnectFailures();
  }

  // The failure time-to-live defaults to 0 here. Tests that expect failed addresses to be skipped
  // set it to 30.
  static ConParams params(const std::string& sJson) {
    // sJson's keys replace the defaults (the parser refuses a key given twice).
    const nlohmann::json j = nlohmann::json::parse(R"({"host":"db.example.com","connect_failure_ttl":"0")" + sJson + "}");
    Result<ConParams> r = ParseConParams(j.dump());
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? std::move(*r) : ConParams{};
  }

  static std::vector<nameAddress> addrs(std::initializer_list<const char*> ips) {
    std::vector<nameAddress> v;
    for (const char* ip : ips) v.push_back({fmt::format("host-{}", ip), ip});
    return v;
  }

  Error connect(const ConParams& p, const std::vector<nameAddress>& a, ConnectOutcome& out,
                sql::ContextPtr ctx = nullptr) {
    ConnectRequest req{p, HandshakeEnv{}, &m_sec, nullptr, nullptr};
    // The certificate check counts its calls and always passes with status "OK". GatewayPortPolicy
    // reads that status back as m_sCertStatus and expects exactly one call.
    req.checkCert = [this](Stream&, const socketAddress&, std::string& sStatus) {
      ++m_nCertChecks;
      sStatus = "OK";
      return Error();
    };
    return connectToHost(req, ctx, a, out);
  }

  // This fake security session collects the mechanism parcels the connect hands it, so
  // GatewayPortPolicy can check that some arrived.
  hstest::FakeSecurity m_sec;
  std::atomic<int> m_nCertChecks{0};
};

// Listeners of the given modes on 127.0.0.2, .3, .4 ... sharing one port.
struct SamePortListeners {
  std::vector<std::unique_ptr<Listener>> v;
  uint16_t uPort = 0;
  // The first listener takes a free port, and each later one must bind that same port on the next
  // 127.0.0.x address. If any of them finds the port taken, the whole set is rebuilt, up to 20
  // times.
  explicit SamePortListeners(std::initializer_list<Listener::Mode> modes) {
    for (int nTry = 0; nTry < 20 && v.size() != modes.size(); ++nTry) {
      v.clear();
      uPort = 0;
      int i = 2;
      for (Listener::Mode m : modes) {
        v.push_back(std::make_unique<Listener>(fmt::format("127.0.0.{}", i++), m, uPort));
        if (v.back()->port() == 0) break;
        uPort = v.back()->port();
      }
      // The listener that failed to bind is dropped, so v.size() falls short of the modes given.
      // Callers assert on that size.
      if (v.back()->port() == 0) v.pop_back();
    }
  }
};

TEST_F(ConnectTest, PortsFollowTheTLSMode) {
  // Modes 0 and 1 use only the database port. Mode 2 (ALLOW, as SSL=2 in the settings text) uses
  // the database port first, then HTTPS. Mode 3 (PREFER) uses HTTPS first, then the database port.
  // Modes 4 to 6 use HTTPS only.
  EXPECT_EQ(portsForSSLMode(1, 1025, 443), (std::vector<uint32_t>{1025}));
  EXPECT_EQ(portsForSSLMode(0, 1025, 443), (std::vector<uint32_t>{1025}));
  EXPECT_EQ(portsForSSLMode(2, 1025, 443), (std::vector<uint32_t>{1025, 443}));
  EXPECT_EQ(portsForSSLMode(3, 1025, 443), (std::vector<uint32_t>{443, 1025}));
  for (int n : {4, 5, 6}) EXPECT_EQ(portsForSSLMode(n, 1025, 443), (std::vector<uint32_t>{443}));
}

TEST_F(ConnectTest, StaggeredAttemptsAndTheFirstUsableWins) {
  SamePortListeners l({Listener::Blackhole, Listener::Blackhole, Listener::Accept});
  ASSERT_EQ(l.v.size(), 3u);
  // The connect time-out is ten hang guards, so the two blackholed attempts cannot end on their
  // own within the test. With an interval of 200 ms, the third attempt starts about 400 ms in, and
  // 390 allows a little timer slack.
  const ConParams p = params(fmt::format(
      R"(,"sslmode":"DISABLE","dbs_port":"{}","concurrent_limit":"3","concurrent_interval":"200","connect_timeout":"{}")",
      l.uPort, 10 * testsupport::hangGuard().count()));
  ConnectOutcome out;
  const auto t0 = Clock::now();
  Error err = connect(p, addrs({"127.0.0.2", "127.0.0.3", "127.0.0.4"}), out);
  const long nMs = msSince(t0);
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(out.m_socket);
  EXPECT_EQ(out.m_socket->remoteAddr(), fmt::format("127.0.0.4:{}", l.uPort));
  EXPECT_EQ(out.m_sConnectedHostName, "host-127.0.0.4");
  EXPECT_EQ(out.m_nConnectAttempts, 3);
  EXPECT_EQ(out.m_nConnectFailures, 0) << "cancelled attempts are not failures";
  EXPECT_EQ(out.m_auPorts, (std::vector<uint32_t>{l.uPort}));
  auto accepts = l.v[2]->acceptTimes(1);
  ASSERT_EQ(accepts.size(), 1u);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(accepts[0] - t0).count(), 390)
      << "the third attempt starts two intervals later";
  // (the hanging attempts would end at the connect time-out, ten hang guards)
  EXPECT_LT(nMs, testsupport::hangGuard().count()) << "the hanging attempts are cancelled, not waited for";
  // The failure record stays empty, because the two hanging attempts were cancelled rather than
  // failed.
  EXPECT_EQ(formatSyncMap(), "{}");
}

TEST_F(ConnectTest, LimitOfOneRunsAttemptsInTurnAndRecordsFailures) {
  SamePortListeners l({Listener::Blackhole, Listener::Accept});
  ASSERT_EQ(l.v.size(), 2u);
  const std::string sCommon = fmt::format(
      R"(,"sslmode":"DISABLE","dbs_port":"{}","concurrent_interval":"50","connect_timeout":"400")", l.uPort);
  const std::string sBlackhole = fmt::format("127.0.0.2:{}", l.uPort);
  std::optional<FailureClock::time_point> tBlackholeFailed;
  {
    ConnectOutcome out;
    const auto t0 = Clock::now();
    Error err = connect(params(sCommon + R"(,"concurrent_limit":"1")"), addrs({"127.0.0.2", "127.0.0.3"}), out);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(out.m_nConnectAttempts, 2);
    EXPECT_EQ(out.m_nConnectFailures, 1);
    auto accepts = l.v[1]->acceptTimes(1);
    ASSERT_EQ(accepts.size(), 1u);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(accepts[0] - t0).count(), 390)
        << "the second attempt waits for the first to time out";
    // This time is kept so the next block can show that the entry was not written again.
    tBlackholeFailed = connectFailureTime(sBlackhole);
    EXPECT_TRUE(tBlackholeFailed.has_value());
  }
  {
    // A limit of 0 acts as 1; the failed address is skipped while its time-to-live lasts.
    ConnectOutcome out;
    Error err = connect(params(sCommon + R"(,"concurrent_limit":"0","connect_failure_ttl":"30")"),
                        addrs({"127.0.0.2", "127.0.0.3"}), out);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(out.m_nConnectAttempts, 1);
    ASSERT_TRUE(out.m_socket);
    EXPECT_EQ(out.m_socket->remoteAddr(), fmt::format("127.0.0.3:{}", l.uPort));
    EXPECT_EQ(connectFailureTime(sBlackhole), tBlackholeFailed) << "the failed address is not tried again";
  }
  {
    ConnectOutcome out;
    // The only address failed within the last 30 seconds, so the connect gives up before making
    // any attempt.
    Error err = connect(params(sCommon + R"(,"connect_failure_ttl":"30")"), addrs({"127.0.0.2"}), out);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("Failed to connect to db.example.com because all IP addresses for this database have "
                              "had recent connection failures within the Connect Failure Time-to-Live of 30 seconds"),
              std::string::npos)
        << err.text();
    EXPECT_EQ(out.m_nConnectAttempts, 0);
  }
}

TEST_F(ConnectTest, FailureCacheIsBoundedAndForgetsTheOldest) {
  const auto t0 = FailureClock::now() - std::chrono::hours(1);
  // This stores one entry more than kMaxConnectFailures, with times one second apart starting an
  // hour ago. Entry :0 has the earliest time.
  for (size_t i = 0; i <= kMaxConnectFailures; ++i)
    storeConnectFailure(fmt::format("10.0.0.1:{}", i), t0 + std::chrono::seconds(i));
  EXPECT_FALSE(connectFailureTime("10.0.0.1:0").has_value());  // the oldest went
  EXPECT_TRUE(connectFailureTime("10.0.0.1:1").has_value());
  EXPECT_TRUE(connectFailureTime(fmt::format("10.0.0.1:{}", kMaxConnectFailures)).has_value());
  // Storing a new time for :1 updates that entry in place. The now-oldest entry, :2, is not
  // evicted.
  storeConnectFailure("10.0.0.1:1", t0 + std::chrono::hours(2));  // a known address replaces only itself
  EXPECT_TRUE(connectFailureTime("10.0.0.1:2").has_value());
  // The record is cleared again so the filled cache does not reach later tests.
  forgetConnectFailures();
}

TEST_F(ConnectTest, FailureTimeToLive) {
  const uint16_t uPort = hstest::refusingPort("127.0.0.2");
  const std::string sKey = fmt::format("127.0.0.2:{}", uPort);
  const ConParams p = params(fmt::format(R"(,"sslmode":"DISABLE","dbs_port":"{}","connect_failure_ttl":"30")", uPort));
  struct Case {
    std::chrono::seconds ago;
    int nAttempts;
  };
  // The port refuses connections, so every attempt fails. A failure 10 s ago is within the 30 s
  // time-to-live, so the address is skipped (0 attempts). A failure 31 s ago has expired, so it is
  // tried once. A failure time 5 s in the future is also tried once.
  for (const Case c : {Case{10s, 0}, Case{31s, 1}, Case{-5s, 1}}) {
    SCOPED_TRACE(c.ago.count());
    forgetConnectFailures();
    storeConnectFailure(sKey, FailureClock::now() - c.ago);
    ConnectOutcome out;
    Error err = connect(p, addrs({"127.0.0.2"}), out);
    ASSERT_TRUE(err);
    EXPECT_EQ(out.m_nConnectAttempts, c.nAttempts);
  }
}

TEST_F(ConnectTest, RefusedPortFailsWithItsCause) {
  const uint16_t uPort = hstest::refusingPort("127.0.0.2");
  ConnectOutcome out;
  Error err = connect(params(fmt::format(R"(,"sslmode":"DISABLE","dbs_port":"{}")", uPort)), addrs({"127.0.0.2"}), out);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("[Ostrelda SQL Driver] Failed to connect to db.example.com"), std::string::npos);
  EXPECT_NE(err.text().find("Caused by "), std::string::npos);
  EXPECT_NE(err.text().find("refused"), std::string::npos) << err.text();
  EXPECT_EQ(out.m_nConnectFailures, 1);
  // The failed address appears in the record as "ip:port=" followed by its entry.
  EXPECT_NE(formatSyncMap().find(fmt::format("127.0.0.2:{}=", uPort)), std::string::npos);
}

TEST_F(ConnectTest, PreferTriesHttpsThenDatabasePortPerAddress) {
  const uint16_t uDb = hstest::refusingPort("127.0.0.2");
  uint16_t uHttps = hstest::refusingPort("127.0.0.2");
  // Two separate lookups can hand back the same unused port, so the second is moved up by one to
  // keep the two keys distinct.
  if (uHttps == uDb) uHttps = static_cast<uint16_t>(uDb + 1);
  const ConParams p = params(
      fmt::format(R"(,"sslmode":"PREFER","dbs_port":"{}","https_port":"{}","concurrent_limit":"1")", uDb, uHttps));
  ConnectOutcome out;
  Error err = connect(p, addrs({"127.0.0.2", "127.0.0.3"}), out);
  ASSERT_TRUE(err);
  // PREFER with a limit of 1 tries HTTPS and then the database port on each address in turn. That
  // gives four refused attempts whose failure times must rise strictly in that order.
  EXPECT_EQ(out.m_nConnectAttempts, 4);
  const std::vector<std::string> keys = {fmt::format("127.0.0.2:{}", uHttps), fmt::format("127.0.0.2:{}", uDb),
                                         fmt::format("127.0.0.3:{}", uHttps), fmt::format("127.0.0.3:{}", uDb)};
  for (size_t i = 1; i < keys.size(); ++i) {
    auto tPrev = connectFailureTime(keys[i - 1]);
    auto t = connectFailureTime(keys[i]);
    ASSERT_TRUE(tPrev && t) << keys[i];
    EXPECT_LT(*tPrev, *t) << keys[i - 1] << " fails before " << keys[i];
  }
}

TEST_F(ConnectTest, SilentPeerCannotStallTheHandshake) {
  Listener silent("127.0.0.2", Listener::Silent);
  const uint16_t uHttps = hstest::refusingPort("127.0.0.2");
  for (const char* pcMode : {"PREFER", "ALLOW"}) {
    SCOPED_TRACE(pcMode);
    forgetConnectFailures();
    // The database port is the silent listener, whose connect completes but which never answers,
    // and the HTTPS port refuses. So both candidates fail in each mode, and only the 400 ms
    // time-out ends the silent one.
    const ConParams p = params(fmt::format(R"(,"sslmode":"{}","dbs_port":"{}","https_port":"{}","connect_timeout":"400")",
                                           pcMode, silent.port(), uHttps));
    ConnectOutcome out;
    Error err = connect(p, addrs({"127.0.0.2"}), out);
    ASSERT_TRUE(err);  // (the silent listener ends nothing: the time-outs did)
    EXPECT_EQ(out.m_nConnectFailures, 2);
    EXPECT_TRUE(connectFailureTime(fmt::format("127.0.0.2:{}", silent.port())).has_value());
    if (std::string_view(pcMode) == "PREFER") {  // the silent database port is the last candidate
      EXPECT_NE(err.text().find("Failure receiving message header"), std::string::npos) << err.text();
      EXPECT_NE(err.text().find("i/o timeout"), std::string::npos) << err.text();
    }
  }
}

TEST_F(ConnectTest, CancelledContextEndsASilentHandshake) {
  Listener silent("127.0.0.2", Listener::Silent);
  const uint16_t uHttps = hstest::refusingPort("127.0.0.2");
  const ConParams p = params(fmt::format(R"(,"sslmode":"PREFER","dbs_port":"{}","https_port":"{}","connect_timeout":"{}")",
                                         silent.port(), uHttps, testsupport::hangGuard().count()));
  auto [ctx, cancel] = sql::Context::WithCancel(nullptr);
  std::thread canceller([c = cancel, &silent] {
    // The cancel fires only after the listener has accepted the connection and seen the client's
    // first handshake bytes.
    EXPECT_TRUE(silent.takeOnceTheClientSpoke()) << "the handshake did not begin";
    c();
  });
  ConnectOutcome out;
  Error err = connect(p, addrs({"127.0.0.2"}), out, ctx);
  canceller.join();
  // The cancel comes while the handshake waits for the answer to its first
  // message: only the cancel ends it before the connect time-out (which
  // fails it with an i/o timeout instead).
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("context canceled"), std::string::npos) << err.text();
}

// A scripted server that records the upgrade request and answers with the given response.
TEST_F(ConnectTest, WebSocketUpgradeRequestAndResponseChecks) {
  // With a fixed key, the whole upgrade request can be compared exactly.
  EXPECT_EQ(makeWebSocketUpgradeRequest("10.0.0.1:443", "a2V5"),
            "GET /gateway HTTP/1.1\r\nHost: 10.0.0.1:443\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: a2V5\r\nSec-WebSocket-Version: 13\r\n\r\n");
  struct Case {
    std::string sResponse;
    std::string sExpectedError;  // empty: accepted
  };
  // The first case is accepted: a 101 with both the Upgrade and Connection headers. A 200 is
  // rejected; its 38 bytes are counted with the CRLFs, and the error shows the lines joined by
  // "\n". A 101 without the Upgrade header (36 bytes) is rejected. Five bytes after the blank line
  // are reported as extra. No answer at all fails the read.
  const Case cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       "The database returned an unexpected 38-byte length HTTP response HTTP/1.1 200 OK\nContent-Length: 0"},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n", "unexpected 36-byte length HTTP response"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\nEXTRA", "5 bytes after its HTTP response"},
      {"", "Failed to read HTTP response from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sResponse);
    nettest::ScriptedServer server([&](nettest::ScriptedServer& s, int fd) {
      // The server records the request up to and including the blank line that ends the headers.
      s.record(nettest::readUntil(fd, "\r\n\r\n"));
      if (c.sResponse.empty()) {
        while (!s.stopping()) std::this_thread::sleep_for(10ms);  // silent
      } else {
        nettest::sendAll(fd, c.sResponse);
      }
    });
    auto dial = dialTcpAddress("127.0.0.1", server.port(), NetDeadline(), nullptr);
    ASSERT_TRUE(dial.ok());
    const socketAddress sa = parseSocketAddress("https", "127.0.0.1", server.port());
    // A short deadline where the server stays silent (only the deadline ends
    // the call then), a generous one where it answers.
    const long nDeadlineMs = c.sResponse.empty() ? 300 : long(testsupport::hangGuard().count());
    Error err = upgradeToWebSocket(**dial, sa, candidateDeadline(static_cast<uint32_t>(nDeadlineMs), nullptr), nullptr, 0, 0);
    const std::string sRequest = server.awaitRecord();
    const std::string sPrefix = fmt::format(
        "GET /gateway HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: ",
        server.port());
    ASSERT_EQ(sRequest.substr(0, sPrefix.size()), sPrefix);
    const std::string sRest = sRequest.substr(sPrefix.size());
    // The 16 random key bytes take 24 Base64 characters. The rest is "\r\n", the 25-character
    // version header, and "\r\n\r\n": 55 characters in all.
    EXPECT_EQ(sRest.size(), 24u + 2 + 27 + 2) << "a 16-byte key in Base64";
    EXPECT_EQ(sRest.substr(24), "\r\nSec-WebSocket-Version: 13\r\n\r\n");
    if (c.sExpectedError.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.text().find(c.sExpectedError), std::string::npos) << err.text();
    }
  }
}

// ---- against the local gateway ----

TEST_F(ConnectTest, GatewayPortPolicy) {
  // Gateway node id 7 is set in the gateway's configuration so that the PREFER case can find it in
  // the gateway config the client receives.
  hstest::Gateway gw("127.0.0.2", R"({"gateway_config":{"gateway_node_id":7}})");
  ASSERT_TRUE(gw.ok()) << gw.output();
  const uint16_t uNone = hstest::refusingPort("127.0.0.2");

  {
    SCOPED_TRACE("PREFER wins on the HTTPS port");
    forgetConnectFailures();
    ConnectOutcome out;
    Error err = connect(params(fmt::format(R"(,"sslmode":"PREFER","dbs_port":"{}","https_port":"{}")", gw.dbPort(),
                                           gw.httpsPort())),
                        addrs({"127.0.0.2"}), out);
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(out.m_socket);
    // Under PREFER the HTTPS candidate comes first and wins, so the socket is TLS and the
    // certificate was checked exactly once.
    EXPECT_TRUE(out.m_socket->isTLS());
    EXPECT_EQ(out.m_sCertStatus, "OK");
    EXPECT_EQ(m_nCertChecks.load(), 1);
    ASSERT_TRUE(out.m_configResult.has_value());
    ASSERT_TRUE(out.m_configResult->m_gtwConfig.has_value());
    EXPECT_EQ(out.m_configResult->m_gtwConfig->M_uGatewayNodeId, 7u);
    EXPECT_EQ(out.m_configResult->m_config.M_uMaxSessionCount, 120u);
    EXPECT_FALSE(m_sec.aParcels.empty()) << "the mechanism parcels reach the security session";

    // The winning socket goes on speaking WebSocket frames: one more exchange
    // gets a whole reply message (this gateway answers a repeated Config with a refusal).
    Result<Bytes> req = makeConfigRequestMessage(0, 1);
    // The reply must be one whole message, header plus body, which shows that the winning socket
    // still carries framed traffic after the handshake.
    Result<Bytes> reply = exchangeOnStream(*out.m_socket, *req, candidateDeadline(static_cast<uint32_t>(testsupport::hangGuard().count()), nullptr),
                                            nullptr, HandshakeEnv{});
    ASSERT_TRUE(reply.ok()) << reply.error().text().substr(0, 300);
    EXPECT_EQ(reply->size(), kMessageHeaderLength + MessageBodyLength(*reply));
  }
  {
    SCOPED_TRACE("PREFER refuses the database port while HTTPS is offered");
    forgetConnectFailures();
    ConnectOutcome out;
    // The HTTPS port refuses. The database-port attempt is then rejected because the database
    // reports HTTPS enabled, and that rejection is also recorded as a failure for the database
    // port.
    Error err = connect(
        params(fmt::format(R"(,"sslmode":"PREFER","dbs_port":"{}","https_port":"{}")", gw.dbPort(), uNone)),
        addrs({"127.0.0.2"}), out);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find(fmt::format("sslmode=PREFER cannot use Ostrelda port {} connection because the database "
                                          "has HTTPS connections enabled, but a connection cannot be made on HTTPS "
                                          "port {}",
                                          gw.dbPort(), uNone)),
              std::string::npos)
        << err.text();
    EXPECT_TRUE(connectFailureTime(fmt::format("127.0.0.2:{}", gw.dbPort())).has_value());
  }
  {
    SCOPED_TRACE("ALLOW refuses the HTTPS port while the database port is offered");
    forgetConnectFailures();
    ConnectOutcome out;
    // This mirrors the previous block: ALLOW rejects the HTTPS candidate because the database-port
    // connections are enabled but the database port itself refuses.
    Error err = connect(
        params(fmt::format(R"(,"sslmode":"ALLOW","dbs_port":"{}","https_port":"{}")", uNone, gw.httpsPort())),
        addrs({"127.0.0.2"}), out);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find(fmt::format("sslmode=ALLOW cannot use HTTPS port {} connection because the database has "
                                          "Ostrelda port connections enabled, but a connection cannot be made on "
                                          "Ostrelda port {}",
                                          gw.httpsPort(), uNone)),
              std::string::npos)
        << err.text();
  }
  {
    SCOPED_TRACE("ALLOW keeps the database port");
    forgetConnectFailures();
    ConnectOutcome out;
    // ALLOW tries the database port first and keeps it, so the socket is plain.
    Error err = connect(params(fmt::format(R"(,"sslmode":"ALLOW","dbs_port":"{}","https_port":"{}")", gw.dbPort(),
                                           gw.httpsPort())),
                        addrs({"127.0.0.2"}), out);
    ASSERT_FALSE(err) << err.text();
    EXPECT_FALSE(out.m_socket->isTLS());
    EXPECT_TRUE(out.m_configResult.has_value());
  }
}

TEST_F(ConnectTest, EachCandidateIsJudgedByItsOwnGateway) {
  // Two gateways on one pair of ports: .2 offers HTTPS (so its database port is
  // refused under PREFER); .3 sends no gateway config at all. Both refuse the
  // WebSocket upgrade, so only the database ports remain.
  hstest::Gateway gwA("127.0.0.2", R"({"faults":[{"kind":"Upgrade","action":"failure"}],
                                       "gateway_config":{"gateway_node_id":2}})");
  ASSERT_TRUE(gwA.ok()) << gwA.output();
  hstest::Gateway gwB("127.0.0.3", R"({"faults":[{"kind":"Upgrade","action":"failure"}],
                                       "gateway_config":{"present":false},
                                       "config_response":{"max_session_count":33}})",
                      gwA.dbPort(), gwA.httpsPort());
  ASSERT_TRUE(gwB.ok()) << gwB.output();
  ConnectOutcome out;
  // The attempts run in turn: .2 HTTPS (upgrade refused), .2 database (refused under PREFER
  // because .2 offers HTTPS), .3 HTTPS (upgrade refused), and then .3 database, which wins. That
  // gives 4 attempts and 3 failures.
  Error err = connect(params(fmt::format(R"(,"sslmode":"PREFER","dbs_port":"{}","https_port":"{}","concurrent_limit":"1")",
                                         gwA.dbPort(), gwA.httpsPort())),
                      addrs({"127.0.0.2", "127.0.0.3"}), out);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(out.m_nConnectAttempts, 4);
  EXPECT_EQ(out.m_nConnectFailures, 3);
  EXPECT_EQ(out.m_socket->remoteAddr(), fmt::format("127.0.0.3:{}", gwA.dbPort()));
  ASSERT_TRUE(out.m_configResult.has_value());
  // The value 33 comes from gwB's own config response, not from gwA.
  EXPECT_EQ(out.m_configResult->m_config.M_uMaxSessionCount, 33u);
  EXPECT_FALSE(out.m_configResult->m_gtwConfig.has_value()) << "the winner's own reply had no gateway config";
  EXPECT_TRUE(connectFailureTime(fmt::format("127.0.0.2:{}", gwA.httpsPort())).has_value())
      << "a refused upgrade enters the failure record";
}

}  // namespace
}  // namespace ostrelda
